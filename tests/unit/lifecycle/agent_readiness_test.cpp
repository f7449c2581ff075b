/*
 * Checks when a restarted agent counts as ready: its unit must run the expected image, and its
 * health file must hold a recent, connected report for the right device and a live process. The
 * pure checks for freshness and path equality come first, then the waiting loop, then the reader
 * of the health file. The loop runs against a fake systemctl that names this test process as the
 * main one, and a fake clock that advances when the loop sleeps, so a 45 second limit costs no
 * real time. Reads that might block or never end run in a child process with a time limit.
 */
#include "host/lifecycle/agent_readiness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/service_fixture.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// For valid times only; texts that are meant to fail parsing go into a report as strings.
sys::TimePoint at(const char* text) { return sys::ParseRFC3339(text).value(); }

// The defaults describe a report that can pass, so a case names just what it changes. The process
// id is this test's own, which is certain to exist, and the time stays unparsed text so that a
// case can hold something that is no time at all.
lifecycle::linuxAgentHealth report(std::string at_text, std::string device_id = "dev-1",
                                   bool connected = true, long long pid = ::getpid()) {
  lifecycle::linuxAgentHealth health;
  health.Schema = 1;
  health.DeviceID = std::move(device_id);
  health.Connected = connected;
  health.PID = pid;
  health.At = std::move(at_text);
  return health;
}

// A pid that no process has: a child that has been reaped.
long long deadPid() {
  // Waiting for the child is what frees its process id. Without that it would remain as a zombie,
  // which still counts as an existing process.
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers the child inherited from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(AgentHealthReady, FreshnessEdgesAndTheOtherConditions) {
  const sys::TimePoint start = at("2026-03-01T10:00:00Z");
  // The oldest accepted report is one second before the start, inclusive: with a start of 10:00:00
  // that is 09:59:59. Offsets are converted before comparing, so 11:59:59+02:00 is 09:59:59Z and
  // passes, while 04:59:58.999999999-05:00 is one nanosecond short of it and fails.
  const struct {
    const char* name;
    lifecycle::linuxAgentHealth health;
    bool ready;
  } cases[] = {
      {"exactly one second before the start", report("2026-03-01T09:59:59Z"), true},
      {"one nanosecond earlier", report("2026-03-01T09:59:58.999999999Z"), false},
      {"after the start", report("2026-03-01T10:00:03.25Z"), true},
      {"a numeric offset denoting the same instant as the edge",
       report("2026-03-01T11:59:59+02:00"), true},
      {"a numeric offset one nanosecond too early", report("2026-03-01T04:59:58.999999999-05:00"),
       false},
      {"no zone", report("2026-03-01T10:00:00"), false},
      {"not a time", report("soon"), false},
      {"not connected", report("2026-03-01T10:00:00Z", "dev-1", false, ::getpid()), false},
      {"another device", report("2026-03-01T10:00:00Z", "dev-2", true, ::getpid()), false},
      {"device id differing only in case",
       report("2026-03-01T10:00:00Z", "DEV-1", true, ::getpid()), false},
      {"pid 0", report("2026-03-01T10:00:00Z", "dev-1", true, 0), false},
      {"negative pid", report("2026-03-01T10:00:00Z", "dev-1", true, -1), false},
      {"a pid no process has", report("2026-03-01T10:00:00Z", "dev-1", true, deadPid()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lifecycle::linuxAgentHealthReady(c.health, "dev-1", start), c.ready) << c.name;
  }
}

// Paths are compared as cleaned text: ".", "..", doubled and trailing slashes vanish, while letter
// case still counts.
TEST(LinuxPathsEqual, LexicalOnly) {
  EXPECT_TRUE(lifecycle::linuxPathsEqual("/opt/harbex/agent/x", "/opt/harbex/./agent//x/"));
  EXPECT_TRUE(lifecycle::linuxPathsEqual("/opt/harbex/agent/x", "/opt/harbex/other/../agent/x"));
  EXPECT_FALSE(lifecycle::linuxPathsEqual("/opt/harbex/agent/x", "/opt/harbex/agent/X"));
  // A link to the same file is another path: nothing is resolved.
  std::string dir = ::testing::TempDir() + "/paths-equal";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/file") << "x";
  // The directory can survive an earlier run, and create_symlink throws if the name is already
  // taken.
  std::filesystem::remove(dir + "/link");
  std::filesystem::create_symlink(dir + "/file", dir + "/link");
  EXPECT_FALSE(lifecycle::linuxPathsEqual(dir + "/file", dir + "/link"));
}

// Sets up an agent that looks healthy apart from its report: a config, a state root and an active
// unit. Tests then add a report with health(), or replace the systemctl answer to break the unit
// side.
class ReadinessTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    writeFile("agent.json",
              R"({"device_id":"dev-1","device_token":"t","install_profile":"tallix"})", 0600);
    ::setenv("HARBEX_CONFIG", (dir_ + "/agent.json").c_str(), 1);
    ::setenv("HARBEX_STATE_ROOT", dir_.c_str(), 1);
    // The main unit runs this very test binary.
    fakeSystemctl(fmt::format("LoadState=loaded\nActiveState=active\nMainPID={}\n", ::getpid()), 0);
    // The path of the running test binary. Since the fake unit reports this process as its main
    // one, passing self_ as the target satisfies the image check.
    self_ = sys::fs::Readlink("/proc/self/exe").value();
  }

  // Replaces the report that the wait looks for directly under the state root.
  void health(const std::string& text) { writeFile("agent-health.json", text); }

  // A clock that only moves when the wait sleeps; counts the probes (one per sleep).
  sys::Clock fakeTime() {
    // The callbacks hold a pointer to the fixture, so the clock must not outlive it. Both times
    // advance by the same amount, and sleep returns at once with true, without looking at the
    // cancel token.
    sys::Clock clock;
    clock.now = [this] { return wall_; };
    clock.monotonic = [this] { return steady_; };
    clock.sleep = [this](sys::Duration d, const sys::CancelToken&) {
      wall_ += d;
      steady_ += d;
      ++sleeps_;
      return true;
    };
    return clock;
  }

  // Takes args.txt as the trace that the fake systemctl was run.
  bool systemctlCalled() { return std::filesystem::exists(dir_ + "/args.txt"); }

  std::string self_;
  sys::TimePoint wall_ = sys::ParseRFC3339("2026-03-01T10:00:00Z").value();
  // Starts at the clock's zero point, which is enough because just the elapsed time matters.
  std::chrono::steady_clock::time_point steady_{};
  // Must be set back to 0 before a second wait in the same test is counted.
  int sleeps_ = 0;
};

// Runs `body` in a child process that may take at most `limit` and 1 GiB of address space; true
// when it exited 0 in time. A read that blocks or grows without bound fails the test instead of
// hanging it or exhausting the machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The nested test is needed because a preprocessor without __has_feature could not parse the call,
// even behind a defined() check in the same condition.
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// The body runs in a forked copy. What it changes in the fixture, and any test failure it records,
// stays in the child, so it must report its verdict through its return value.
template <typename F>
bool finishesWithin(std::chrono::seconds limit, F body) {
  pid_t child = ::fork();
  if (child == 0) {
    // AddressSanitizer reserves its shadow memory beyond any such cap; the uninstrumented build
    // keeps the cap that stops a read growing without bound.
    if (!kAddressSanitized) {
      // 1ul << 30 bytes is 1 GiB, set as both the soft and the hard limit.
      struct rlimit cap = {1ul << 30, 1ul << 30};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    ::alarm(static_cast<unsigned>(limit.count()));
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // SIGALRM kills the child when the time is up. It then counts as signalled, not exited, and the
  // result is false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Such a file must count as one failed probe, after which the loop goes on until its ordinary
// timeout.
TEST_F(ReadinessTest, AFifoOrADeviceAtTheHealthPathIsAFailedProbeAndTheDeadlineHolds) {
  const std::string path = dir_ + "/agent-health.json";
  const std::string timeout =
      "Harbex Linux agent did not meet image and broker-readiness checks before timeout";
  // Demands the timeout message and exactly four sleeps, 1000 ms at 250 ms each. An early abort
  // with another error would fail this as well as a hang. The counter is read inside the child,
  // where the loop changed it.
  auto waitFails = [&] {
    sleeps_ = 0;
    auto r = lifecycle::waitAgentServiceReady(self_, "dev-1", wall_, seconds(1), fakeTime());
    return !r && r.error().Message() == timeout && sleeps_ == 4;
  };
  // A FIFO without a writer would hold a blocking open for ever.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_TRUE(finishesWithin(seconds(10), waitFails)) << "FIFO";
  // A link to an endless device must not be followed, nor read.
  std::filesystem::remove(path);
  // The FIFO had to be removed first, since both use the same path.
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_TRUE(finishesWithin(seconds(10), waitFails)) << "link to /dev/zero";
}

TEST_F(ReadinessTest, ReadyWhenTheImageAndTheReportProveIt) {
  // The report is half a second newer than the start and carries a key, inflight, that the check
  // does not need.
  health(fmt::format(R"({{"schema":1,"device_id":"dev-1","pid":{},"connected":true,
                          "at":"2026-03-01T10:00:00.5Z","inflight":3}})",
                     ::getpid()));
  EXPECT_TRUE(lifecycle::waitAgentServiceReady(self_, "dev-1", wall_, seconds(45), fakeTime()));
  // No sleep at all: the first probe happens before the first pause.
  EXPECT_EQ(sleeps_, 0);
  // The target written another way is the same path.
  EXPECT_TRUE(
      lifecycle::waitAgentServiceReady(self_ + "/.", "dev-1", wall_, seconds(45), fakeTime()));
}

TEST_F(ReadinessTest, EveryUnprovenProbeWaitsOnUntilTheTimeout) {
  const std::string timeout =
      "Harbex Linux agent did not meet image and broker-readiness checks before timeout";
  const std::string fresh = "2026-03-01T10:00:00Z";
  // Failed proofs are not told apart. A wrong image, a missing file and an unsuitable report all
  // end in the same timeout message.
  struct Case {
    const char* name;
    std::string health;  // empty: no health file
    std::string target;
  };
  const Case cases[] = {
      {"another image runs",
       fmt::format(R"({{"schema":1,"device_id":"dev-1","pid":{},"connected":true,"at":"{}"}})",
                   ::getpid(), fresh),
       "/opt/harbex/agent/releases/x/harbex-agent"},
      {"no health file", "", self_},
      {"schema 2",
       fmt::format(R"({{"schema":2,"device_id":"dev-1","pid":{},"connected":true,"at":"{}"}})",
                   ::getpid(), fresh),
       self_},
      {"never connected",
       fmt::format(R"({{"schema":1,"device_id":"dev-1","pid":{},"connected":false,"at":"{}"}})",
                   ::getpid(), fresh),
       self_},
      {"a stale report",
       fmt::format(
           R"({{"schema":1,"device_id":"dev-1","pid":{},"connected":true,"at":"2026-03-01T09:00:00Z"}})",
           ::getpid()),
       self_},
      {"another device",
       fmt::format(R"({{"schema":1,"device_id":"dev-9","pid":{},"connected":true,"at":"{}"}})",
                   ::getpid(), fresh),
       self_},
      {"pid 0",
       fmt::format(R"({{"schema":1,"device_id":"dev-1","pid":0,"connected":true,"at":"{}"}})",
                   fresh),
       self_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the report of the previous case; otherwise "no health file" would find one.
    std::filesystem::remove(dir_ + "/agent-health.json");
    if (!c.health.empty()) health(c.health);
    sleeps_ = 0;
    auto r = lifecycle::waitAgentServiceReady(c.target, "dev-1", wall_, seconds(1), fakeTime());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), timeout);
    EXPECT_EQ(sleeps_, 4);  // one probe every 250 ms
  }
  // The installer's limit: about 180 probes.
  sleeps_ = 0;
  // The limit of 45 s divided by 250 ms gives the 180 sleeps expected below.
  EXPECT_FALSE(lifecycle::waitAgentServiceReady(self_, "dev-9", wall_, seconds(45), fakeTime()));
  EXPECT_EQ(sleeps_, 180);
}

// The report here is a good one, so the failure must come from systemctl's answer.
TEST_F(ReadinessTest, AStoppedUnitOrAFailingSystemctlOnlyDelaysTheTimeout) {
  health(fmt::format(
      R"({{"schema":1,"device_id":"dev-1","pid":{},"connected":true,"at":"2026-03-01T10:00:00Z"}})",
      ::getpid()));
  fakeSystemctl("LoadState=loaded\nActiveState=inactive\nMainPID=0\n", 0);
  EXPECT_FALSE(lifecycle::waitAgentServiceReady(self_, "dev-1", wall_, seconds(1), fakeTime()));
  // An inactive unit does not end the wait early, because it may still be starting; the full four
  // pauses pass.
  EXPECT_EQ(sleeps_, 4);
  fakeSystemctl("Failed to connect to bus", 1);
  EXPECT_FALSE(lifecycle::waitAgentServiceReady(self_, "dev-1", wall_, seconds(1), fakeTime()));
}

TEST_F(ReadinessTest, ALimitOfZeroFailsWithoutAProbeAndAConfigErrorComesFirst) {
  health(fmt::format(
      R"({{"schema":1,"device_id":"dev-1","pid":{},"connected":true,"at":"2026-03-01T10:00:00Z"}})",
      ::getpid()));
  // Report and unit are both in order, yet a limit of zero must fail: the deadline is looked at
  // before the first probe, so systemctl is not even run.
  auto r = lifecycle::waitAgentServiceReady(self_, "dev-1", wall_, nanoseconds(0), fakeTime());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Harbex Linux agent did not meet image and broker-readiness checks before timeout");
  EXPECT_FALSE(systemctlCalled());

  ::setenv("HARBEX_CONFIG", (dir_ + "/missing.json").c_str(), 1);
  // With no config the wait returns the config error at once instead of using up its 45 seconds
  // and reporting a timeout.
  auto missing = lifecycle::waitAgentServiceReady(self_, "dev-1", wall_, seconds(45), fakeTime());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no Harbex agent config found");
  EXPECT_EQ(sleeps_, 0);
}

// Reading and judging are separate steps. A process id of -4 or a time of "x" passes the reader
// and is left to the readiness check, and a missing connected key reads as false.
TEST(ReadLinuxAgentHealth, OnlySchemaAndDeviceAreJudged) {
  std::string path = ::testing::TempDir() + "/agent-health.json";
  // Truncates the file on each call, so nothing of a longer earlier text remains.
  auto read = [&](const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    return lifecycle::readLinuxAgentHealth(path);
  };
  auto ok = read(R"({"schema":1,"device_id":"d","pid":-4,"at":"x","active_sessions":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PID, -4);
  EXPECT_FALSE(ok->Connected);
  EXPECT_EQ(ok->At, "x");
  for (const char* text : {R"({"schema":2,"device_id":"d"})", R"({"schema":1,"device_id":""})",
                           R"({"device_id":"d"})", "null"}) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "agent health file is malformed") << text;
  }
  // More than the bound is a read error, whatever it holds.
  auto large = read(R"({"schema":1,"device_id":"d","pad":")" +
                    std::string(lifecycle::kMaxAgentHealthBytes, 'x') + R"("})");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Code(), sys::fs::kTrustSize);
  // A value of the wrong type gets the decoder's message naming the field, not the general
  // "malformed" one.
  auto wrong = read(R"({"schema":1,"device_id":"d","connected":"yes"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal string into Go struct field linuxAgentHealth.connected of type "
            "bool");
}

TEST(ReadLinuxAgentHealth, ALinkADeviceOrAFifoIsRefusedAtOnce) {
  const std::string dir = ::testing::TempDir() + "/health-kinds";
  // Starts from an empty directory, because create_symlink and mkfifo both fail on a name that
  // exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string good = dir + "/good.json";
  std::ofstream(good) << R"({"schema":1,"device_id":"d"})";
  // Reading the file directly must work first; only then does refusing the link to it show that
  // the link is the cause.
  ASSERT_TRUE(lifecycle::readLinuxAgentHealth(good));
  const std::string link = dir + "/link.json";
  std::filesystem::create_symlink(good, link);
  auto linked = lifecycle::readLinuxAgentHealth(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Code(), sys::fs::kTrustSymlink);
  EXPECT_EQ(linked.error().Message(), "open " + link + ": too many levels of symbolic links");
  // The device itself, not through a link: refused by its type before a byte is read.
  auto device = lifecycle::readLinuxAgentHealth("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Message(), "/dev/zero is not a regular file");
  const std::string fifo = dir + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Runs in a child because opening a FIFO for reading blocks until a writer appears, and a reader
  // that did so would hang the whole test run.
  EXPECT_TRUE(finishesWithin(std::chrono::seconds(10), [&] {
    auto r = lifecycle::readLinuxAgentHealth(fifo);
    return !r && r.error().Message() == fifo + " is not a regular file";
  }));
}

}  // namespace
}  // namespace harbex::host
