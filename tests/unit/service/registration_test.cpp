#include "host/service/registration.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/planted_links.hpp"
#include "support/service_fixture.hpp"
#include "support/systemd_lint.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/text.hpp"

namespace harbex::host {
namespace {

using testing::ServiceTest;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// ---- identity and unit text ----------------------------------------------------------------

class UnitTextTest : public ServiceTest {
 protected:
  // The install root is pointed at the scratch directory before any rendering, because only
  // executables under its agent/releases tree are accepted. The Standard values are untidy on
  // purpose: blanks surround the user name, and an empty and a relative directory come before the
  // first usable one.
  void SetUp() override {
    ServiceTest::SetUp();
    ::setenv("HARBEX_HOST_INSTALL_ROOT", (dir_ + "/agent").c_str(), 1);
    exe_ = writeFile("agent/releases/abc/harbex-agent", "binary", 0755);
    standard_.Path = "/etc/harbex/agent.json";
    standard_.DeviceID = "device-1";
    standard_.EnrollmentSHA256 = std::string(64, 'a');
    standard_.ExecutionUser = " nobody ";
    standard_.AllowedDirectories =
        std::vector<std::string>{"", "relative", "/srv/data/", "/srv/other"};
    privileged_ = standard_;
    privileged_.Path = "/etc/tovrel/agent.json";
    privileged_.InstallProfile = "TALLIX";
    privileged_.ExecutionUser.clear();
  }
  std::string exe_;
  config::AgentConfig standard_, privileged_;
};

// The opening lines are the same for both profiles; what differs between them is spelled out in
// each test.
constexpr const char* kUnitHead =
    "[Unit]\n"
    "Description=Harbex native endpoint host\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n";

constexpr const char* kUnitTail =
    "Restart=always\n"
    "RestartSec=5\n"
    "TimeoutStopSec=20\n"
    "KillMode=control-group\n"
    "UMask=0077\n";

// Compares the whole unit, so the order of its lines counts as well as their content. " nobody "
// is trimmed, and the home is the first absolute allowed directory without its trailing slash,
// /srv/data. The caller's extra variable stands after the built-in ones and before the enrollment
// pin, and predecessor 0 leaves the command at plain "run".
TEST_F(UnitTextTest, StandardProfile) {
  auto text = service::renderLinuxServiceUnitWithPolicy(exe_, 0, standard_,
                                                        {"HARBEX_NATIVE_CONFIG=/etc/p.json"});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            std::string(kUnitHead) +
                "User=nobody\n"
                "Group=nogroup\n"
                "WorkingDirectory=/srv/data\n"
                "Environment=\"HOME=/srv/data\"\n"
                "Environment=\"HARBEX_CONFIG=/etc/harbex/agent.json\"\n"
                "Environment=\"TOVREL_CONFIG=/etc/harbex/agent.json\"\n"
                "Environment=\"HARBEX_HEALTH_PATH=/var/lib/harbex/agent-health.json\"\n"
                "Environment=\"TOVREL_HEALTH_PATH=/var/lib/harbex/agent-health.json\"\n"
                "Environment=\"HARBEX_RUNTIME_ATTESTATION_PATH=/var/lib/harbex-runtime-attestation/"
                "standard/runtime-release-attestation.json\"\n"
                "Environment=\"TOVREL_RUNTIME_ATTESTATION_PATH=/var/lib/harbex-runtime-attestation/"
                "standard/runtime-release-attestation.json\"\n"
                "Environment=\"KWEN_PROCESS_CWD=/srv/data\"\n"
                "Environment=\"HARBEX_NATIVE_CONFIG=/etc/p.json\"\n"
                "Environment=\"HARBEX_PRO_ENROLLMENT_SHA256=" +
                std::string(64, 'a') +
                "\"\n"
                "ExecStart=" +
                exe_ + " run\n" + kUnitTail +
                "NoNewPrivileges=true\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
}

// The profile is recognised in upper case. The allowed directories copied from the Standard
// configuration have no effect here: the service runs as root, starts in / and has /root as its
// home. A predecessor pid is passed on as --wait-for-pid=4242.
TEST_F(UnitTextTest, PrivilegedProfileWithAPredecessor) {
  auto text = service::renderLinuxServiceUnitWithPolicy(exe_, 4242, privileged_, {});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            std::string(kUnitHead) +
                "User=root\n"
                "Group=root\n"
                "WorkingDirectory=/\n"
                "Environment=\"HOME=/root\"\n"
                "Environment=\"HARBEX_CONFIG=/etc/tovrel/agent.json\"\n"
                "Environment=\"TOVREL_CONFIG=/etc/tovrel/agent.json\"\n"
                "Environment=\"HARBEX_HEALTH_PATH=/var/lib/tovrel/agent-health.json\"\n"
                "Environment=\"TOVREL_HEALTH_PATH=/var/lib/tovrel/agent-health.json\"\n"
                "Environment=\"HARBEX_RUNTIME_ATTESTATION_PATH=/var/lib/harbex-runtime-attestation/"
                "pro/runtime-release-attestation.json\"\n"
                "Environment=\"TOVREL_RUNTIME_ATTESTATION_PATH=/var/lib/harbex-runtime-attestation/"
                "pro/runtime-release-attestation.json\"\n"
                "Environment=\"KWEN_PROCESS_CWD=/\"\n"
                "Environment=\"HARBEX_PRO_ENROLLMENT_SHA256=" +
                std::string(64, 'a') +
                "\"\n"
                "ExecStart=" +
                exe_ + " run --wait-for-pid=4242\n" + kUnitTail +
                "NoNewPrivileges=false\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
}

// systemd expands '%' specifiers in unit files, so each percent sign has to be doubled: /srv/100%
// is written as /srv/100%%. Without that, systemd would read the character as the start of a
// specifier.
TEST_F(UnitTextTest, PercentInPathsStaysLiteral) {
  standard_.Path = "/etc/harbex/100%/agent.json";
  standard_.AllowedDirectories = std::vector<std::string>{"/srv/100%"};
  std::string text = service::renderLinuxServiceUnitWithPolicy(exe_, 0, standard_, {}).value();
  EXPECT_NE(text.find("\nWorkingDirectory=/srv/100%%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"HOME=/srv/100%%\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"HARBEX_CONFIG=/etc/harbex/100%%/agent.json\"\n"),
            std::string::npos);
}

// Each row must be refused before any unit text is returned. The first rows fail on the user and
// the last ones on the home, which is taken from the allowed directory and written unquoted.
TEST_F(UnitTextTest, RefusedIdentities) {
  struct Case {
    std::string user;
    std::vector<std::string> dirs;
    std::string error;
  } cases[] = {
      {" root ", {}, "Standard Linux service must not run as root"},
      {"", {}, "Standard Linux service requires a valid execution_user"},
      {"no body", {}, "Standard Linux service requires a valid execution_user"},
      {"a/b", {}, "Standard Linux service requires a valid execution_user"},
      {"no-such-user-hx", {}, "lookup Standard Linux execution user \"no-such-user-hx\": "},
      // A line break in a value written unescaped would add directives to the unit.
      {"nobody",
       {"/srv/a\nExecStartPre=/bin/evil"},
       "Standard Linux execution user home is invalid"},
      {"nobody", {"/srv/\x7f"}, "Standard Linux execution user home is invalid"},
      {"nobody", {"/srv/tab\there"}, "Standard Linux execution user home is invalid"},
  };
  for (const auto& c : cases) {
    standard_.ExecutionUser = c.user;
    standard_.AllowedDirectories = c.dirs;
    auto text = service::renderLinuxServiceUnitWithPolicy(exe_, 0, standard_, {});
    ASSERT_FALSE(text) << c.user;
    // Only the start is compared, because the lookup error goes on with text from the system.
    EXPECT_TRUE(text.error().Message().starts_with(c.error)) << text.error().Message();
  }
  // Without an allowed directory the home comes from the user database: nobody's is fine.
  standard_.ExecutionUser = "nobody";
  standard_.AllowedDirectories.reset();
  EXPECT_EQ(service::linuxServiceIdentity(standard_).value().Home, "/nonexistent");
}

// The home stands unquoted on the WorkingDirectory= line. systemd splits unit lines on the line
// feed alone: what could end or continue that line is refused, Unicode separators and C1
// controls are bytes of a valid home.
TEST_F(UnitTextTest, HomesJudgedByWhatBreaksAUnitLine) {
  struct Case {
    std::string home;
    bool accepted;
  } cases[] = {
      {"/srv/a\u2028b", true}, {"/srv/a\u2029b", true}, {"/srv/a\u0085b", true},
      {"/srv/a\u009bb", true}, {"/srv/a b", true},      {"/srv/a\nb", false},
      {"/srv/a\rb", false},    {"/srv/a\tb", false},    {"/srv/a\x1b[31m", false},
      {"/srv/a\x7f", false},   {"/srv/a\\b", false},    {"/srv/data\\", false},
  };
  standard_.ExecutionUser = "nobody";
  for (const auto& c : cases) {
    standard_.AllowedDirectories = std::vector<std::string>{c.home};
    auto text = service::renderLinuxServiceUnitWithPolicy(exe_, 0, standard_, {});
    if (c.accepted) {
      ASSERT_TRUE(text) << sys::Quote(c.home) << ": " << text.error().Message();
      // An accepted home has to appear byte for byte, followed directly by the line feed.
      EXPECT_NE(text->find("\nWorkingDirectory=" + c.home + "\n"), std::string::npos);
    } else {
      ASSERT_FALSE(text) << sys::Quote(c.home);
      EXPECT_EQ(text.error().Message(), "Standard Linux execution user home is invalid");
    }
  }
}

// systemd's own reading of a unit whose home holds the Unicode separators: one line each, no
// complaint (the lint fails on any output, warnings included).
TEST_F(UnitTextTest, SystemdReadsAHomeWithUnicodeSeparatorsAsOneLine) {
  if (std::string why = testing::systemdLintUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Not nobody, of whom systemd warns.
  if (!sys::fs::LookupUser("daemon")) GTEST_SKIP() << "needs the account daemon";
  // The home contains three characters that some readers treat as line ends. The unit is then
  // given to systemd's own parser, so the check does not rest on this code's idea of what a line
  // is.
  standard_.ExecutionUser = "daemon";
  standard_.AllowedDirectories = std::vector<std::string>{"/srv/a\u2028b\u2029c\u0085d"};
  auto text = service::renderLinuxServiceUnitWithPolicy(exe_, 0, standard_, {});
  ASSERT_TRUE(text) << text.error().Message();
  testing::expectSystemdAccepts(dir_, writeFile("units/harbex-agent.service", *text));
}

// Three different reasons for refusal: a real file outside the release root, a link inside the
// root whose target would be accepted by itself, and a missing file, whose error keeps its
// not-exist kind for callers to test.
TEST_F(UnitTextTest, RefusedExecutables) {
  auto outside = service::renderLinuxServiceUnitWithPolicy("/usr/bin/env", 0, standard_, {});
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Message().find("outside the canonical host release root"),
            std::string::npos);
  stdfs::create_symlink(exe_, dir_ + "/agent/releases/link");
  EXPECT_EQ(
      service::renderLinuxServiceUnitWithPolicy(dir_ + "/agent/releases/link", 0, standard_, {})
          .error()
          .Message(),
      "service executable must be a regular non-symlink file");
  EXPECT_TRUE(
      service::renderLinuxServiceUnitWithPolicy(dir_ + "/agent/releases/none", 0, standard_, {})
          .error()
          .IsNotExist());
}

// The second write goes over an existing 0644 file and must leave 0600, so the mode comes from the
// call and not from the file being replaced. Counting the directory entries would reveal a
// forgotten temporary file.
TEST_F(ServiceTest, AtomicWriteFileReplacesWithTheModeAndLeavesNoTemporary) {
  std::string target = dir_ + "/units/x.service";
  ASSERT_TRUE(service::atomicWriteFile(target, "one\n", 0644));
  ASSERT_TRUE(service::atomicWriteFile(target, "two\n", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ + "/units"), {}), 1);
  // A write that cannot rename leaves nothing behind either.
  stdfs::create_directories(dir_ + "/units/dir.service/x");
  // A file cannot be renamed over a directory, so the last step of the write fails. The two
  // entries left are x.service and dir.service.
  EXPECT_FALSE(service::atomicWriteFile(dir_ + "/units/dir.service", "x", 0644));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ + "/units"), {}), 2);
}

// A link at any component: nothing behind it is written; a link as the unit itself is replaced,
// never written through.
TEST_F(ServiceTest, AtomicWriteFileNeverWritesThroughALink) {
  const std::string base = dir_ + "/tree";
  stdfs::create_directories(base);
  const std::string target = base + "/etc/units/x.service";
  // The first callback lays out the tree with an old unit; the second runs with one component of
  // the path turned into a link, once for etc, units and the unit file itself.
  testing::forEachComponentAsLink(
      base, "etc/units/x.service",
      [&] {
        stdfs::create_directories(base + "/etc/units");
        std::ofstream(target) << "old\n";
      },
      [&](const std::string& link, const std::string& decoy) {
        auto written = service::atomicWriteFile(target, "new\n", 0644);
        // Finds the old unit behind the link. If the link is base/etc, the rest of the target,
        // "/units/x.service", is appended to the decoy; if the link is the unit itself, the decoy
        // is the file.
        const std::string decoy_unit = link == target ? decoy : decoy + target.substr(link.size());
        std::ifstream in(decoy_unit);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old\n");
        if (link == target) {
          // Renaming over a link replaces the link, so this is the one position where the write
          // may succeed, and the target must then be a regular file.
          ASSERT_TRUE(written) << written.error().Message();
          EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(target)));
        } else {
          ASSERT_FALSE(written);
          EXPECT_EQ(written.error().Message(), "refusing lifecycle path through symlink: " + link);
        }
      });

  // The unit directory exchanged for a link right after it was opened: the unit lands in the
  // directory that was judged.
  stdfs::remove_all(base + "/etc");
  stdfs::create_directories(base + "/etc/units");
  stdfs::create_directories(base + "/elsewhere");
  // The hook fires between opening the directory and writing into it, the moment when a check made
  // by path would already be out of date. The other opens are passed over, so only the unit
  // directory is swapped.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != base + "/etc/units") return;
    stdfs::rename(base + "/etc/units", base + "/etc/judged");
    stdfs::create_directory_symlink(base + "/elsewhere", base + "/etc/units");
  });
  auto swapped = service::atomicWriteFile(target, "unit\n", 0644);
  // The hook is cleared before any assertion can leave the test, since it refers to local
  // variables and would stay installed for later tests.
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(swapped) << swapped.error().Message();
  // The unit follows the directory that was opened, now called judged, although its old path leads
  // elsewhere. So the write must go through the open directory and not look the path up again.
  EXPECT_TRUE(stdfs::is_regular_file(base + "/etc/judged/x.service"));
  EXPECT_TRUE(stdfs::is_empty(base + "/elsewhere"));
}

TEST(PlatformServiceInfo, LeavesOutEmptyFields) {
  // The fields are name, installed, state, process id and binary path. Empty strings and a zero
  // pid are dropped from the JSON, while "installed" is written even when false.
  service::PlatformServiceInfo unknown{"harbex-agent.service", false, "", 0, ""};
  EXPECT_EQ(sys::EncodeCompact(unknown.ToJson()),
            R"({"name":"harbex-agent.service","installed":false})");
  service::PlatformServiceInfo running{"harbex-tallix.service", true, "running", 4242,
                                       "/opt/harbex/agent/x"};
  EXPECT_EQ(
      sys::EncodeCompact(running.ToJson()),
      R"({"name":"harbex-tallix.service","installed":true,"state":"running","process_id":4242,)"
      R"("binary_path":"/opt/harbex/agent/x"})");
}

// ---- the predecessor wait ------------------------------------------------------------------

const service::ServicePolling kFast{.start_timeout = 1s,
                                    .start_interval = 10ms,
                                    .stop_interval = 10ms,
                                    .predecessor_interval = 10ms};

// Cancels `token` from another thread after `delay`; join the returned thread.
std::thread cancelAfter(const sys::CancelToken& token, std::chrono::nanoseconds delay) {
  // The thread works on its own copy of the token. Cancelling the copy has to be seen through the
  // original, since that is the one the caller is waiting on.
  return std::thread([token, delay] {
    std::this_thread::sleep_for(delay);
    token.Cancel();
  });
}

// Zero and negative pids name no process to wait for, so the answer comes at once. Waiting for
// one's own pid could never end, and is therefore an error and not a wait.
TEST(WaitForPredecessor, NothingToWaitForAndNotOneself) {
  EXPECT_EQ(service::WaitForPredecessor(sys::CancelToken::Never(), 0).value(),
            service::PredecessorWait::Gone);
  EXPECT_EQ(service::WaitForPredecessor(sys::CancelToken::Never(), -5).value(),
            service::PredecessorWait::Gone);
  EXPECT_EQ(service::WaitForPredecessor(sys::CancelToken::Never(), ::getpid()).error().Message(),
            "refusing to wait on the current process");
}

TEST(WaitForPredecessor, EndsWhenTheProcessIsGone) {
  // The child leaves through _exit, which skips the exit handlers and buffered output it copied
  // from the test program.
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(100 * 1000);
    ::_exit(0);
  }
  // Reaped here so that the probe sees "no such process", not a zombie.
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  ::testing::internal::CaptureStderr();
  auto r = service::waitForPredecessor(sys::CancelToken::Never(), child, kFast);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Joining after the wait is enough: the reaper thread blocks in waitpid on its own and collects
  // the child as soon as it exits.
  reaper.join();
  EXPECT_EQ(r.value(), service::PredecessorWait::Gone);
  // The first line is printed when the wait begins and the second only once the process is gone;
  // the cancellation test below expects the first alone.
  EXPECT_EQ(err, fmt::format("Harbex service waiting for predecessor pid {} to exit\n"
                             "Harbex predecessor pid {} exited; service taking ownership\n",
                             child, child));
}

TEST(WaitForPredecessor, CancellationEndsTheWaitWithoutTheSecondLine) {
  auto token = sys::CancelToken::Make();
  // The delay is several poll intervals of 10 ms, so the cancellation arrives while the wait is
  // under way and not before it starts.
  std::thread canceller = cancelAfter(token, 50ms);
  ::testing::internal::CaptureStderr();
  auto r = service::waitForPredecessor(token, 1, kFast);  // pid 1 never exits
  std::string err = ::testing::internal::GetCapturedStderr();
  canceller.join();
  EXPECT_EQ(r.value(), service::PredecessorWait::Cancelled);
  EXPECT_EQ(err, "Harbex service waiting for predecessor pid 1 to exit\n");
}

// The probing side must be an unprivileged process, so it runs in a forked child while the test
// itself stays root and serves as the process being probed.
TEST(WaitForPredecessor, AProcessOfAnotherUserCountsAsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  // The group is changed before the user, because after giving up root the process could no longer
  // change its group. Failed checks in the child would not reach the parent's test result, so the
  // outcome travels as an exit status: 10 for a failed switch of identity, 11 for a wrong result,
  // 0 for success.
  if (child == 0) {
    // As nobody, probing a root process fails with EPERM: it must keep waiting.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto token = sys::CancelToken::Make();
    std::thread canceller = cancelAfter(token, 100ms);
    auto r = service::waitForPredecessor(token, parent, kFast);
    canceller.join();
    ::_exit(r && *r == service::PredecessorWait::Cancelled ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- start, against the stand-in systemctl ------------------------------------------------

// The stand-in systemctl of the command-line tests, with a unit whose state a test pins.
class StartTest : public ServiceTest {
 protected:
  // The tallix profile in this configuration is what makes the service name harbex-tallix.service,
  // the name of the unit written below.
  void SetUp() override {
    ServiceTest::SetUp();
    useStandinSystemctl();
    ::setenv("HARBEX_CONFIG",
             writeFile("agent.json",
                       R"({"device_id":"d","device_token":"t",)"
                       R"("install_profile":"tallix"})",
                       0600)
                 .c_str(),
             1);
    writeFile("units/harbex-tallix.service", "[Service]\nExecStart=/bin/sleep 5\n");
  }
  void TearDown() override {
    (void)systemd::systemctlOutput({"stop", "harbex-tallix.service"});
    ServiceTest::TearDown();
  }
  // Pins properties the stand-in reports, whatever the unit does.
  void pin(const std::string& json) {
    writeFile("systemctl/unit-harbex-tallix.service.json", R"({"pinned":)" + json + "}");
  }
};

TEST_F(StartTest, RunningWithAPidIsStarted) {
  auto started = service::startPlatformService(kFast);
  EXPECT_TRUE(started) << started.error().Message();
}

// A clock whose waits pass no real time: each sleep moves it on by what was asked and is noted,
// and `cancel_at` (when set) cancels `token` at that sleep instead.
struct SteppedClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::optional<size_t> cancel_at;
  sys::CancelToken token = sys::CancelToken::Make();

  // The returned object points back to this clock, which must outlive it and stay in place. The
  // poll intervals are left at their defaults, and the tests below pin those: 250 ms for a start
  // and 200 ms for a stop.
  service::ServicePolling polling(std::chrono::nanoseconds start_timeout = 1s) {
    service::ServicePolling p;
    p.start_timeout = start_timeout;
    p.clock.monotonic = [this] { return now; };
    p.clock.sleep = [this](sys::Duration d, const sys::CancelToken& cancel) {
      // A cancelled sleep returns before it is recorded and without moving the clock. With
      // cancel_at = 2 the list therefore holds two sleeps, and it is the third one that was cut
      // short.
      if (cancel_at && sleeps.size() == *cancel_at) token.Cancel();
      if (cancel.Cancelled()) return false;
      sleeps.push_back(d);
      now += d;
      return true;
    };
    p.cancel = token;
    return p;
  }
};

using Sleeps = std::vector<std::chrono::nanoseconds>;

// A failed unit is reported at the first poll, since waiting longer would not help. The other two
// states could still turn into a running service, so they are polled until the timeout; an active
// unit without a main pid is not counted as running.
TEST_F(StartTest, AUnitThatFailsOrNeverRunsIsAnError) {
  pin(R"({"ActiveState":"failed"})");
  SteppedClock failed;
  EXPECT_EQ(service::startPlatformService(failed.polling()).error().Message(),
            "Harbex systemd service entered failed state during startup");
  EXPECT_EQ(failed.sleeps, Sleeps());  // at the first poll
  pin(R"({"ActiveState":"activating"})");
  SteppedClock activating;
  EXPECT_EQ(service::startPlatformService(activating.polling()).error().Message(),
            "Harbex systemd service did not reach running state before timeout");
  EXPECT_EQ(activating.sleeps, Sleeps(4, 250ms));    // polls at 0, 250, 500, 750 and 1000 ms
  pin(R"({"ActiveState":"active","MainPID":"0"})");  // running, but no main process yet
  SteppedClock no_pid;
  EXPECT_EQ(service::startPlatformService(no_pid.polling()).error().Message(),
            "Harbex systemd service did not reach running state before timeout");
}

// A budget of 1 s at 200 ms a poll allows five sleeps, after which the unit is still deactivating
// and the stop is reported as timed out.
TEST_F(StartTest, TheStopPollGivesUpAtItsBudget) {
  pin(R"({"ActiveState":"deactivating"})");
  SteppedClock stop;
  EXPECT_EQ(service::stopLinuxServiceBounded(1s, stop.polling()).error().Message(),
            "service harbex-tallix.service did not stop before timeout");
  EXPECT_EQ(stop.sleeps, Sleeps(5, 200ms));
}

// The timeouts of one hour are far beyond the few stepped sleeps, so only the cancellation can end
// these calls. The error must be of the cancelled kind, which lets callers tell it from a timeout.
TEST_F(StartTest, ACancellationEndsTheStartAndTheStopPoll) {
  pin(R"({"ActiveState":"activating"})");
  SteppedClock start;
  start.cancel_at = 2;
  auto started = service::startPlatformService(start.polling(1h));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().IsCanceled()) << started.error().Message();
  EXPECT_EQ(start.sleeps.size(), 2u);

  pin(R"({"ActiveState":"deactivating"})");
  SteppedClock stop;
  stop.cancel_at = 1;
  auto stopped = service::stopLinuxServiceBounded(1h, stop.polling());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCanceled()) << stopped.error().Message();
  EXPECT_EQ(stop.sleeps.size(), 1u);

  // A token already ended stops the start before systemctl is asked anything.
  SteppedClock cancelled;
  // Cancelled before polling() copies the token, so the start sees it ended from the beginning.
  cancelled.token.Cancel();
  auto refused = service::startPlatformService(cancelled.polling());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsCanceled()) << refused.error().Message();
}

// ---- restore, inside the command-line sandbox --------------------------------------------

// Runs only inside the sandbox of tests/cli/test_service_unit.py, where the fixed paths are
// throw-away and HARBEX_SYSTEMCTL names the stand-in: restore writes the real unit directory.
class ServiceSandbox : public ::testing::Test {
 protected:
  // Skipping returns from SetUp, so outside the sandbox the configuration under /etc is never
  // written and the test body does not run.
  void SetUp() override {
    if (std::getenv("HARBEX_SANDBOX_ACTIVE") == nullptr ||
        std::getenv("HARBEX_SYSTEMCTL") == nullptr) {
      GTEST_SKIP() << "runs inside the command-line sandbox";
    }
    put("/etc/harbex/agent.json",
        R"({"device_id":"d","device_token":"t","install_profile":"tallix"})", 0600);
  }
  // The mode is set explicitly afterwards, because a new file is created subject to the umask and
  // an existing one keeps the mode it had.
  static void put(const std::string& p, const std::string& text, mode_t mode = 0644) {
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  // A file that cannot be opened reads as an empty string, so comparing before and after also
  // works while no unit exists.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static constexpr const char* kUnit = "/etc/systemd/system/harbex-tallix.service";
  static constexpr const char* kBackup =
      "/var/lib/harbex/service-backups/harbex-tallix.service.pre-go";
};

// The steps build on each other. A release of the agent's own is rendered anew; a path under
// neither root is refused; a legacy executable needs the saved unit, first missing, then present
// but naming another program, and finally matching.
TEST_F(ServiceSandbox, RestorePutsBackAPriorRegistration) {
  // A release of our own is registered afresh, without a predecessor to wait for.
  std::string release = "/opt/harbex/agent/releases/prior/harbex-agent";
  put(release, "binary", 0755);
  ASSERT_TRUE(service::restorePlatformServiceRegistration(release));
  // The line ends right after "run", so no --wait-for-pid was added.
  EXPECT_NE(slurp(kUnit).find("\nExecStart=" + release + " run\n"), std::string::npos);

  EXPECT_EQ(service::restorePlatformServiceRegistration("/usr/bin/harbex-agent").error().Message(),
            "prior service executable is not lifecycle-owned");
  EXPECT_EQ(service::restorePlatformServiceRegistration("/opt/tovrel/bin/agent").error().Message(),
            std::string("legacy service rollback registration is unavailable: open ") + kBackup +
                ": no such file or directory");
  std::string legacy = "[Service]\nExecStart=/opt/tovrel/bin/agent run\n";
  put(kBackup, legacy, 0600);
  EXPECT_EQ(service::restorePlatformServiceRegistration("/opt/tovrel/bin/other").error().Message(),
            "legacy service rollback registration does not match the previous executable");
  EXPECT_NE(slurp(kUnit), legacy);  // refusals leave the unit alone

  // The path is normalised before it is compared: /opt/tovrel/bin/../bin/agent becomes
  // /opt/tovrel/bin/agent, the program in the backup's ExecStart line.
  ASSERT_TRUE(service::restorePlatformServiceRegistration("/opt/tovrel/bin/../bin/agent"));
  EXPECT_EQ(slurp(kUnit), legacy);
  struct stat st {};
  ASSERT_EQ(::stat(kUnit, &st), 0);
  // The backup is 0600, but the restored unit gets the ordinary unit mode and does not inherit the
  // backup's.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(kBackup), legacy);  // the backup stays
}

// With a Standard state root the service user can replace "service-backups" by a directory of
// its own with a unit of its making in it; a restore must not install that as root's unit.
TEST_F(ServiceSandbox, RestoreBelievesOnlyTheBackupRootWrote) {
  const std::string unit_before = slurp(kUnit);
  // ExecStart names the very executable that is asked for below, so the comparison of programs
  // would accept this text. Only the ownership or the link can be the reason for refusing it.
  const std::string crafted = "[Service]\nUser=root\nExecStart=/opt/tovrel/bin/agent run\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::string dir = stdfs::path(kBackup).parent_path();
  const Case cases[] = {
      {"directory of the service user's",
       [&] {
         // The file itself keeps its owner here and only the directory changes hands. Whoever owns
         // a directory can replace the files in it, so a good owner on the file alone is not
         // enough.
         put(kBackup, crafted, 0600);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }},
      {"file of the service user's",
       [&] {
         put(kBackup, crafted, 0600);
         ASSERT_EQ(::chown(kBackup, 65534, 65534), 0);
       }},
      {"directory through a link",
       [&] {
         put("/var/lib/harbex/theirs/harbex-tallix.service.pre-go", crafted, 0600);
         // The link takes the place of the directory that the loop has just removed, while the
         // file behind it stays as put() created it.
         stdfs::create_directory_symlink("/var/lib/harbex/theirs", dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from nothing. If the last row left a link here, remove_all deletes the link
    // itself and not what it leads to, which is why the target is removed separately.
    stdfs::remove_all(dir);
    stdfs::remove_all("/var/lib/harbex/theirs");
    c.plant();
    auto restored = service::restorePlatformServiceRegistration("/opt/tovrel/bin/agent");
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().Message().starts_with(
        "legacy service rollback registration is unavailable: "))
        << restored.error().Message();
    EXPECT_EQ(slurp(kUnit), unit_before);
  }
  // Removes what the last row planted, so that no other test in the sandbox finds a backup there.
  stdfs::remove_all(dir);
}

TEST_F(ServiceSandbox, APreservedPolicyIsCarriedAndCheckedAgainstItsFileOnly) {
  // A policy rebuilt from an uninstall receipt: no unit names it, only its file stands behind it.
  const std::string policy = "/etc/harbex/native-policy.json";
  put(policy, R"({"allowedDirectories":["/srv"]})");
  policy::NativePolicyFileSnapshot snapshot = policy::readNativePolicySnapshot(policy).value();
  policy::linuxNativePolicyPreservation preserved;
  preserved.environment = {"HARBEX_NATIVE_CONFIG=" + policy,
                           R"(KWEN_BLOCKED_COMMANDS_JSON=["rm"])"};
  preserved.path = policy;
  // Hash, bytes and file information all come from the one snapshot, so the record agrees with
  // itself and any later difference must come from the file.
  preserved.hash = sys::SHA256Raw(snapshot.bytes);
  preserved.bytes = snapshot.bytes;
  preserved.info = snapshot.info;
  std::string release = "/opt/harbex/agent/releases/preserved/harbex-agent";
  put(release, "binary", 0755);

  // Without a capture in front, the ownership of the unit it would replace is what refuses.
  put(kUnit, "[Service]\nExecStart=/usr/bin/harbex-agent run\n");
  EXPECT_EQ(service::RegisterPlatformService(release, 0, &preserved).error().Message(),
            "refusing to replace Harbex service registration that is not lifecycle-owned");
  // With no unit in the way the same call succeeds, which shows that the refusal above came from
  // the unit and not from the record.
  stdfs::remove(kUnit);
  ASSERT_TRUE(service::RegisterPlatformService(release, 0, &preserved));
  EXPECT_NE(
      slurp(kUnit).find("Environment=\"KWEN_PROCESS_CWD=/\"\n"
                        "Environment=\"HARBEX_NATIVE_CONFIG=/etc/harbex/native-policy.json\"\n"
                        "Environment=\"KWEN_BLOCKED_COMMANDS_JSON=[\\\"rm\\\"]\"\n"),
      std::string::npos)
      << slurp(kUnit);

  // The file changed since the record was taken: refused before the unit is touched.
  std::string before = slurp(kUnit);
  // The new text is as long as the old one, "/srw" for "/srv", so a comparison of sizes would not
  // notice the change.
  put(policy, R"({"allowedDirectories":["/srw"]})");
  EXPECT_EQ(service::RegisterPlatformService(release, 7, &preserved).error().Message(),
            "native policy preservation CAS conflict; no stale policy will be restored");
  EXPECT_EQ(slurp(kUnit), before);
}

// ---- against the real systemd ---------------------------------------------------------------

// Runs only inside the e2e suite's systemd (tests/e2e/test_service_registration.py), where
// harbex-tallix.service is registered with a main process that ignores SIGTERM and a drop-in
// that makes systemd kill it 3 s into a stop.
class RealSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HARBEX_E2E_SYSTEMD") == nullptr) GTEST_SKIP() << "runs inside the e2e systemd";
  }
};

// The steps share one live unit and depend on their order: a stop cut off by a short budget leaves
// the unit still stopping, and the next call waits for that same stop to finish.
TEST_F(RealSystemd, StartWaitsForRunningAndTheBoundedStopKeepsItsBudget) {
  auto started = service::startPlatformService(kFast);
  ASSERT_TRUE(started) << started.error().Message();
  auto running = service::PlatformServiceStatus().value();
  EXPECT_EQ(running.State, "running");
  EXPECT_GT(running.ProcessID, 0u);

  // systemd's kill comes later than the budget: systemctl is cut off at the budget, the poll
  // gives up after another one.
  auto t0 = std::chrono::steady_clock::now();
  auto cut = service::stopLinuxServiceBounded(500ms, kFast);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "service harbex-tallix.service did not stop before timeout");
  // The lower bound is the sum of both 500 ms parts. The upper bound lies below the 3 s after
  // which systemd kills the process, so the call must have ended by its own budget.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  // Giving up does not cancel the stop; systemd goes on with it.
  EXPECT_EQ(service::PlatformServiceStatus().value().State, "stop_pending");

  // A budget that outlasts systemd's kill: done as soon as the unit is down.
  t0 = std::chrono::steady_clock::now();
  auto stopped = service::stopLinuxServiceBounded(10s, kFast);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto down = service::PlatformServiceStatus().value();
  // Both states are accepted, as a service that had to be killed may be listed as failed. Either
  // way no main process may be left.
  EXPECT_TRUE(down.State == "failed" || down.State == "stopped") << down.State;
  EXPECT_EQ(down.ProcessID, 0u);

  // Started again and stopped within the budget by systemd's kill alone.
  ASSERT_TRUE(service::startPlatformService(kFast));
  EXPECT_TRUE(service::stopLinuxServiceBounded(10s, kFast));
}

}  // namespace
}  // namespace harbex::host
