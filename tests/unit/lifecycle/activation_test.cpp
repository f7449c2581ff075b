/*
 * Covers three parts of host activation: the JSON form of a result, the check that release state
 * and runtime attestation agree, and the systemd unit that runs the updater. The first two work on
 * values built in memory. The unit tests create an executable below a temporary install root,
 * render a unit for it and compare the complete text or the exact refusal. A final test hands the
 * rendered unit to systemd's own checker where that is available.
 */
#include "host/lifecycle/activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/service_fixture.hpp"
#include "support/systemd_lint.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;

// ---- the result document and the projection check ------------------------------------------

TEST(HostActivationResult, KeysInOrderAndEmptyOptionalsLeftOut) {
  // The initializer is positional, so its order must follow the order of the struct's members.
  lifecycle::HostActivationResult r{
      1, "updater_started", "dev-1", "/t", "/p", "/s", "harbex-agent-update.service"};
  EXPECT_EQ(sys::EncodeCompact(r.ToJson()),
            R"({"schema":1,"status":"updater_started","device_id":"dev-1","target_path":"/t",)"
            R"("previous_path":"/p","release_state_path":"/s",)"
            R"("updater_service":"harbex-agent-update.service"})");
  // An empty string stands for "not present": clearing the two optional members must remove their
  // keys, not write empty values.
  r.PreviousPath.clear();
  r.UpdaterService.clear();
  EXPECT_EQ(sys::EncodeCompact(r.ToJson()),
            R"({"schema":1,"status":"updater_started","device_id":"dev-1","target_path":"/t",)"
            R"("release_state_path":"/s"})");
}

// The character fills the digest and ends the path, so releases made with 'a' and 'b' differ in
// both. The function shares its name with a namespace; `release::` still finds the namespace
// because lookup before `::` ignores functions.
release::HostReleaseRecord release(unsigned long long sequence, char digit,
                                   std::string admitted = "x") {
  return release::HostReleaseRecord{sequence, "1.0.0", std::string(64, digit),
                                    std::string("/opt/harbex/agent/releases/") + digit,
                                    std::move(admitted)};
}

// Agreement needs no pending release, equal high-water marks, and the same release as active and
// desired on both sides, or no release on either side. The mark may lie above the active release:
// release a has sequence 3 and still agrees at mark 4.
TEST(LinuxAbortProjectionConsistent, StateAndAttestationMustAgree) {
  const release::HostReleaseRecord a = release(3, 'a'), b = release(4, 'b');
  struct Case {
    const char* name;
    release::HostReleaseState state;
    release::LinuxRuntimeAttestation attestation;
    bool consistent;
  };
  // Takes desired before active, the reverse of attested() below. In state(4, b, a) the desired
  // release is b and the active one is a.
  auto state = [](unsigned long long hw, release::OptionalRelease desired,
                  release::OptionalRelease active,
                  release::OptionalRelease pending = std::nullopt) {
    release::HostReleaseState s;
    s.HighWater = hw;
    s.Desired = std::move(desired);
    s.Active = std::move(active);
    s.Pending = std::move(pending);
    return s;
  };
  // Takes active before desired. In attested(4, {}, a) nothing is active and a is desired, which
  // must be refused although the desired release matches the state.
  auto attested = [](unsigned long long hw, release::OptionalRelease active,
                     release::OptionalRelease desired) {
    release::LinuxRuntimeAttestation t;
    t.HighWater = hw;
    t.Active = std::move(active);
    t.Desired = std::move(desired);
    return t;
  };
  // In the second case release a carries the admission times "x", "later" and "other". Sequence,
  // version, digest and path are equal, and that is enough for agreement.
  const Case cases[] = {
      {"one active release on both sides", state(4, a, a), attested(4, a, a), true},
      {"admission times are not compared", state(4, a, release(3, 'a', "later")),
       attested(4, release(3, 'a', "other"), a), true},
      {"nothing active anywhere, same high-water", state(4, {}, {}), attested(4, {}, {}), true},
      {"a pending release", state(4, a, a, b), attested(4, a, a), false},
      {"another high-water", state(4, a, a), attested(3, a, a), false},
      {"nothing active but a desired release", state(4, a, {}), attested(4, {}, {}), false},
      {"nothing active but an attested one", state(4, {}, {}), attested(4, a, a), false},
      {"desired is not active", state(4, b, a), attested(4, a, a), false},
      {"attestation names another release", state(4, a, a), attested(4, b, b), false},
      {"attestation without an active release", state(4, a, a), attested(4, {}, a), false},
      {"attestation whose active is not its desired", state(4, a, a), attested(4, a, b), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lifecycle::linuxAbortProjectionConsistent(c.state, c.attestation), c.consistent)
        << c.name;
  }
}

// ---- the updater unit ------------------------------------------------------------------------

class UpdaterUnitTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ::setenv("HARBEX_HOST_INSTALL_ROOT", (dir_ + "/agent").c_str(), 1);
    // The file holds plain text, so rendering accepts it for its place and type and not for being
    // a real program. The install root set above is its ancestor, which the location check needs.
    exe_ = writeFile("agent/releases/abc/harbex-agent", "binary", 0755);
    config_.Path = "/etc/harbex/agent.json";
    config_.DeviceID = "dev-1";
  }

  // The digest of 64 c's also appears in the expected ExecStart line; change both together.
  std::vector<std::string> args() const {
    return {"update-transaction", "--expected-sha256=" + std::string(64, 'c'),
            "--activation-delay-ms=5000"};
  }

  std::string exe_;
  config::AgentConfig config_;
};

TEST_F(UpdaterUnitTest, TwentyLinesEndingInOneNewline) {
  // The path holds a percent sign and a blank on purpose. systemd expands % specifiers in
  // Environment=, so a literal one must be doubled, and the quotes keep the blank inside the
  // value: "100% agent" becomes "100%% agent".
  config_.Path = "/srv/100% agent.json";
  const std::string want =
      "[Unit]\n"
      "Description=Harbex native host activation transaction\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "Group=root\n"
      "WorkingDirectory=/\n"
      "Environment=\"HOME=/root\"\n"
      "Environment=\"HARBEX_CONFIG=/srv/100%% agent.json\"\n"
      "Environment=\"TOVREL_CONFIG=/srv/100%% agent.json\"\n"
      "Environment=\"HARBEX_UPDATE_TRANSACTION=1\"\n"
      "ExecStart=" +
      exe_ + " update-transaction --expected-sha256=" + std::string(64, 'c') +
      " --activation-delay-ms=5000\n"
      "Restart=no\n"
      "TimeoutStopSec=20\n"
      "UMask=0077\n"
      "NoNewPrivileges=false\n";
  auto text = lifecycle::renderLinuxUpdateUnit(exe_, args(), config_);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, want);
  // Nineteen lines, each ended by a newline, split into 20 pieces. A second newline at the end
  // would give 21, and a missing one 19.
  EXPECT_EQ(sys::Split(*text, "\n").size(), 20u);  // the last one empty

  // A relative executable is made absolute against the working directory.
  const std::string cwd = stdfs::current_path();
  stdfs::current_path(dir_ + "/agent/releases");
  auto relative = lifecycle::renderLinuxUpdateUnit("abc/harbex-agent", args(), config_);
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test early.
  stdfs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_EQ(*relative, want);
}

TEST_F(UpdaterUnitTest, Names) {
  EXPECT_EQ(lifecycle::linuxUpdateServiceNameForConfig(config_), "harbex-agent-update.service");
  config::AgentConfig privileged = config_;
  // The profile is given with a capital letter, while the service name must contain it in lower
  // case.
  privileged.InstallProfile = "Tallix";
  EXPECT_EQ(lifecycle::linuxUpdateServiceNameForConfig(privileged), "harbex-tallix-update.service");
}

TEST_F(UpdaterUnitTest, RefusedExecutablesAndWords) {
  const std::string root = dir_ + "/agent";
  // A real file with mode 0755, so that its location is the reason for the refusal.
  std::string outside = writeFile("elsewhere/harbex-agent", "binary", 0755);
  // The link points at the accepted executable. Refusing it shows that the path itself is
  // examined, not what it leads to.
  stdfs::create_symlink(exe_, dir_ + "/agent/releases/link");
  stdfs::create_directories(dir_ + "/agent/releases/dir");
  // This file lies below the root and is regular, but systemd splits ExecStart at blanks, so its
  // path would be read as two words.
  std::string blank = writeFile("agent/releases/a b/harbex-agent", "binary", 0755);
  // The root itself is refused too: an executable must lie strictly below it. The line break case
  // matters because the rest of the argument would become a directive of its own; the error shows
  // it escaped, which keeps the message on one line.
  const struct {
    const char* name;
    std::string executable;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"outside the install root", outside, args(),
       "updater executable " + outside + " is outside the host release root " + root},
      {"the install root itself", root, args(),
       "updater executable " + root + " is outside the host release root " + root},
      {"a link", root + "/releases/link", args(),
       "updater executable must be a regular non-symlink file"},
      {"a directory", root + "/releases/dir", args(),
       "updater executable must be a regular non-symlink file"},
      {"missing", root + "/releases/none", args(),
       "lstat " + root + "/releases/none: no such file or directory"},
      {"a blank in the executable", blank, args(),
       "updater command word \"" + blank + "\" cannot be written into a unit"},
      {"a line break in an argument",
       exe_,
       {"update-transaction\nExecStartPre=/bin/x"},
       "updater command word \"update-transaction\\nExecStartPre=/bin/x\" cannot be written into "
       "a unit"},
  };
  for (const auto& c : cases) {
    auto r = lifecycle::renderLinuxUpdateUnit(c.executable, c.args, config_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

// systemd's own reading of the unit: the lint fails on any complaint, warnings included.
TEST_F(UpdaterUnitTest, SystemdAnalyzeVerifyAcceptsIt) {
  // An empty reason means the checker can run; otherwise the reason becomes the skip message.
  if (std::string why = testing::systemdLintUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto text = lifecycle::renderLinuxUpdateUnit(exe_, args(), config_);
  ASSERT_TRUE(text);
  // The executable made in SetUp matters here as well, because systemd-analyze verify also
  // complains about a command that is missing or not executable.
  testing::expectSystemdAccepts(dir_, writeFile("units/harbex-agent-update.service", *text));
}

}  // namespace
}  // namespace harbex::host
