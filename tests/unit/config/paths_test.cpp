/*
 * Checks the resolvers that turn environment variables and a configuration's path into file
 * locations. The first suite is table driven: a scoped guard installs a row's variables, the
 * resolver runs, and its string is compared exactly before the guard puts the process's own
 * environment back. The second suite writes and deletes real files under /etc, because the legacy
 * rule reads fixed paths, and skips itself outside the sandbox. Environment and /etc are shared by
 * the whole process or machine, so cases run one after another and each must start from a reset.
 */
#include "host/config/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "sys/process.hpp"

namespace harbex::host {
namespace {

// Every variable a resolver reads; each case starts with all of them unset.
const char* const kVariables[] = {
    "HARBEX_CONFIG",
    "TOVREL_CONFIG",
    "HARBEX_STATE_ROOT",
    "HARBEX_IDENTITY_FILE",
    "HARBEX_HOST_STATE_FILE",
    "HARBEX_ACTIVATION_JOURNAL",
    "HARBEX_HOST_INSTALL_ROOT",
    "HARBEX_SYSTEMD_UNIT_DIR",
    "HARBEX_SYSTEMD_RUNTIME_UNIT_DIR",
    "HARBEX_SYSTEMCTL",
    "HARBEX_RUN_LOCK_ROOT",
    "HARBEX_RUN_LOCK_FILE",
    "HARBEX_RUNTIME_ATTESTATION_ROOT",
};

// Gives a block of code a known environment and restores the old one on exit. Only names in
// kVariables are saved and cleared: a new variable that a resolver reads must be added there, or a
// value from the host leaks into the cases and a value set by a case outlives it.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      // The value is copied into a string before the unset, since the pointer from getenv need not
      // stay valid after it. A variable that was set but empty is saved as empty, while an absent
      // one gets no entry and so stays absent after the restore.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Clearing comes before restoring, otherwise a variable that the case set and the process
    // never had would survive the guard.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Builds a configuration in memory without reading a file. The other fields keep their defaults,
// so a result can depend only on the path and the profile given here.
config::AgentConfig configAt(const std::string& path, const std::string& install_profile = "") {
  config::AgentConfig config;
  config.Path = path;
  config.InstallProfile = install_profile;
  return config;
}

// The resolver is held as a callable, not as a finished string, because it must run after the
// row's environment is installed. That also lets plain functions and lambdas bound to a
// configuration share one table.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::function<std::string()> resolve;
  std::string want;
};

// The explicit configuration path keeps these cases independent of the host's /etc: the
// default-path rules are exercised in the sandbox by the command-line tests.
const std::string kExplicit = "/srv/scratch/agent.json";

// Overrides are not all treated alike, and the rows fix which treatment each gets. State root,
// install root, unit directories and attestation root are trimmed and cleaned: " /i//r/ " gives
// "/i/r". Configuration paths and systemctl are trimmed only. Identity, host state and journal are
// taken as they are, blanks included. The run-lock root is cleaned but not trimmed, so two spaces
// count as a value.
TEST(PathsLinux, OverrideTreatments) {
  // Cleans to /etc/tovrel/agent.json, which selects /var/lib/tovrel even when HARBEX_CONFIG names
  // another place. The profile is left empty and the heartbeat row expects "standard" for it.
  const config::AgentConfig legacy = configAt("/etc/tovrel/x/../agent.json");
  // A path of blanks counts as no path, so the resolver falls back to the environment's
  // configuration path.
  const config::AgentConfig blank_path = configAt("  ");
  // The upper-case spelling shows that the profile is matched without regard to case: the results
  // carry "pro" in the heartbeat name and the attestation directory.
  const config::AgentConfig privileged = configAt("/etc/harbex/agent.json", "TALLIX");
  const Case cases[] = {
      {"config blank falls through to TOVREL, trimmed not cleaned",
       {{"HARBEX_CONFIG", " \t"}, {"TOVREL_CONFIG", " /a//b.json "}},
       config::explicitLinuxConfigPath,
       "/a//b.json"},
      {"config both blank",
       {{"HARBEX_CONFIG", " "}, {"TOVREL_CONFIG", "\n"}},
       config::explicitLinuxConfigPath,
       ""},
      {"HARBEX_CONFIG wins",
       {{"HARBEX_CONFIG", "/h.json"}, {"TOVREL_CONFIG", "/t.json"}},
       config::explicitLinuxConfigPath,
       "/h.json"},
      {"canonical is the explicit path",
       {{"HARBEX_CONFIG", " ./x//agent.json "}},
       config::platformCanonicalConfigPath,
       "./x//agent.json"},
      {"state root under /etc/tovrel/",
       {{"HARBEX_CONFIG", "/etc/tovrel/site/agent.json"}},
       config::linuxDefaultStateRoot,
       "/var/lib/tovrel"},
      {"state root of a look-alike directory",
       {{"HARBEX_CONFIG", "/etc/tovrelx/agent.json"}},
       config::linuxDefaultStateRoot,
       "/var/lib/harbex"},
      {"state root of the cleaned legacy file",
       {{"TOVREL_CONFIG", "/etc//tovrel/agent.json"}},
       config::linuxDefaultStateRoot,
       "/var/lib/tovrel"},
      {"state root override trimmed and cleaned",
       {{"HARBEX_CONFIG", "/etc/tovrel/agent.json"}, {"HARBEX_STATE_ROOT", " /srv/h/./ "}},
       config::linuxDefaultStateRoot,
       "/srv/h"},
      {"identity unchanged, relative",
       {{"HARBEX_IDENTITY_FILE", "relative/id.json"}},
       config::platformIdentityPath,
       "relative/id.json"},
      {"identity unchanged, blanks kept",
       {{"HARBEX_IDENTITY_FILE", " /a//id.json"}},
       config::platformIdentityPath,
       " /a//id.json"},
      {"identity follows the explicit path",
       {{"HARBEX_CONFIG", "/etc/tovrel/a.json"}},
       config::platformIdentityPath,
       "/var/lib/tovrel/Secrets/device-identity.json"},
      {"identity under the state root",
       {{"HARBEX_CONFIG", kExplicit}, {"HARBEX_STATE_ROOT", "/s"}},
       config::platformIdentityPath,
       "/s/Secrets/device-identity.json"},
      {"host state unchanged",
       {{"HARBEX_HOST_STATE_FILE", "x//s.json "}},
       config::platformHostStatePath,
       "x//s.json "},
      {"host state default",
       {{"HARBEX_CONFIG", kExplicit}},
       config::platformHostStatePath,
       "/var/lib/harbex/agent-host-state.json"},
      {"journal unchanged",
       {{"HARBEX_ACTIVATION_JOURNAL", "j.json"}},
       config::platformActivationJournalPath,
       "j.json"},
      {"journal default",
       {{"HARBEX_CONFIG", "/etc/tovrel/agent.json"}},
       config::platformActivationJournalPath,
       "/var/lib/tovrel/agent-host-activation.json"},
      {"state root for a loaded legacy config",
       {{"HARBEX_CONFIG", kExplicit}},
       [&] { return config::linuxStateRootForConfig(&legacy); },
       "/var/lib/tovrel"},
      {"state root for a blank config path follows the default",
       {{"HARBEX_CONFIG", "/etc/tovrel/agent.json"}},
       [&] { return config::linuxStateRootForConfig(&blank_path); },
       "/var/lib/tovrel"},
      {"state root for a config, override wins",
       {{"HARBEX_STATE_ROOT", " /o "}},
       [&] { return config::linuxStateRootForConfig(&legacy); },
       "/o"},
      {"health follows the loaded config",
       {{"HARBEX_CONFIG", kExplicit}},
       [&] { return config::linuxHealthPathForConfig(&legacy); },
       "/var/lib/tovrel/agent-health.json"},
      {"heartbeat of the privileged profile",
       {},
       [&] { return config::linuxControlHeartbeatPath(&privileged); },
       "/var/lib/harbex/runtime/control-connected-pro.heartbeat"},
      {"heartbeat of the Standard profile",
       {},
       [&] { return config::linuxControlHeartbeatPath(&legacy); },
       "/var/lib/tovrel/runtime/control-connected-standard.heartbeat"},
      {"service backup",
       {{"HARBEX_STATE_ROOT", "/s"}},
       [&] { return config::serviceBackupPath(&legacy, "harbex-agent.service"); },
       "/s/service-backups/harbex-agent.service.pre-go"},
      {"install root default", {}, config::linuxHostInstallRoot, "/opt/harbex/agent"},
      {"install root trimmed and cleaned",
       {{"HARBEX_HOST_INSTALL_ROOT", " /i//r/ "}},
       config::linuxHostInstallRoot,
       "/i/r"},
      {"attestation without a config",
       {},
       [] { return config::linuxRuntimeAttestationPath(nullptr); },
       "/var/lib/harbex-runtime-attestation/standard/runtime-release-attestation.json"},
      {"attestation of a privileged config, root trimmed",
       {{"HARBEX_RUNTIME_ATTESTATION_ROOT", " /r//a/ "}},
       [&] { return config::linuxRuntimeAttestationPath(&privileged); },
       "/r/a/pro/runtime-release-attestation.json"},
      {"unit dir trimmed and cleaned",
       {{"HARBEX_SYSTEMD_UNIT_DIR", " /u//d/ "}},
       [] { return config::serviceUnitPath("harbex-agent.service"); },
       "/u/d/harbex-agent.service"},
      {"unit dir default", {}, config::systemdUnitDir, "/etc/systemd/system"},
      {"runtime unit dir default", {}, config::systemdRuntimeUnitDir, "/run/systemd/system"},
      {"runtime unit dir trimmed and cleaned",
       {{"HARBEX_SYSTEMD_RUNTIME_UNIT_DIR", " /srv/run//units/ \n"}},
       config::systemdRuntimeUnitDir,
       "/srv/run/units"},
      {"systemctl trimmed, not cleaned",
       {{"HARBEX_SYSTEMCTL", " /x//bin/systemctl "}},
       config::systemctlBinary,
       "/x//bin/systemctl"},
      {"systemctl default", {{"HARBEX_SYSTEMCTL", "  "}}, config::systemctlBinary, "systemctl"},
      {"run-lock root default", {}, config::linuxRunLockRoot, "/var/lib/harbex/run-locks"},
      {"run-lock root from an untrimmed state root",
       {{"HARBEX_STATE_ROOT", " /srv/h "}},
       config::linuxRunLockRoot,
       " /srv/h /run-locks"},
      {"run-lock root override cleaned",
       {{"HARBEX_RUN_LOCK_ROOT", "/a//b/../c/"}, {"HARBEX_STATE_ROOT", "/s"}},
       config::linuxRunLockRoot,
       "/a/c"},
      {"run-lock root of blanks counts as set",
       {{"HARBEX_RUN_LOCK_ROOT", "  "}},
       config::linuxRunLockRoot,
       "  "},
      {"run-lock root ignores a legacy config",
       {{"HARBEX_CONFIG", "/etc/tovrel/agent.json"}},
       config::linuxRunLockRoot,
       "/var/lib/harbex/run-locks"},
  };
  for (const Case& c : cases) {
    // The guard lives for one iteration, so it covers the resolver call below and is undone before
    // the next row installs its own values.
    ScopedEnv env(c.env);
    EXPECT_EQ(c.resolve(), c.want) << c.name;
  }
}

// Only a path below one of the two known roots yields that root; the root itself, a look-alike
// such as /opt/harbexx/a and a relative path yield an empty string. Cleaning happens before the
// match: /opt/harbex/../tovrel/a becomes /opt/tovrel/a and so belongs to /opt/tovrel.
TEST(PathsLinux, InstallRootAndPathEquality) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/harbex", ""},
      {"/opt/harbex/current/dist/src/agent-cli.js", "/opt/harbex"},
      {"/opt/harbexx/a", ""},
      {"/opt/tovrel/pro/current/x.js", "/opt/tovrel"},
      {"/opt/harbex/../tovrel/a", "/opt/tovrel"},
      {"opt/harbex/a", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(config::platformInstallRoot(path), want) << path;

  // Equality is judged on the cleaned spelling: "/a/./c/../b" loses "." and "c/.." and becomes
  // "/a/b". Letter case still counts, as the last line shows.
  EXPECT_TRUE(config::platformPathsEqual("/a//b/", "/a/b"));
  EXPECT_TRUE(config::platformPathsEqual("/a/./c/../b", "/a/b"));
  EXPECT_FALSE(config::platformPathsEqual("/a/b", "/a/B"));
}

}  // namespace
}  // namespace harbex::host

namespace harbex::host {
namespace {

// The legacy privileged rule reads the host's fixed configuration paths, so it runs only inside
// the test sandbox, where /etc/harbex and /etc/tovrel are throw-away (tests/cli/test_paths.py
// runs this binary there).
void writeFile(const std::string& path, const std::string& data) {
  // An output stream does not create missing directories, and the test below removes the whole
  // parent directory before each row.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on disk when a
  // resolver reads the file next.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The variable alone is not trusted: this test deletes /etc/harbex, so it also wants /etc to be
// the sandbox's throw-away overlay.
bool insideSandbox() {
  if (sys::process::Getenv("HARBEX_SANDBOX_ACTIVE") != "1") return false;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // The spaces around /etc keep a mount on a longer path such as /etc/hosts from matching, and
    // the type follows the " - " separator in mountinfo. Both must be on the same line. If the
    // file cannot be opened, the loop sees no line and the answer is false.
    if (line.find(" /etc ") != std::string::npos && line.find(" - overlay ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The legacy path is chosen only when no explicit path is set, no canonical file exists, and the
// legacy file parses, carries the device identity and names the privileged profile. Each row after
// the first two spoils or completes one of these conditions. The default state root moves together
// with the chosen path.
TEST(PathsLinuxSandbox, LegacyPrivilegedRule) {
  // The skip returns from the test body, so it has to stand before the first remove_all below.
  if (!insideSandbox()) GTEST_SKIP() << "only inside the test sandbox";
  const std::string kIdentityTail = "/Secrets/device-identity.json";
  const std::string standard = R"({"device_id":"d","device_token":"t"})";
  // Differs from the Standard text only by the profile, so the profile alone explains the
  // different result. Its mixed case must still be recognised.
  const std::string privileged =
      R"({"device_id":"d","device_token":"t","install_profile":"Tallix"})";
  // The content columns point into the strings above, which must therefore outlive the table. A
  // null pointer means that no file is written, which is not the same as a file with broken
  // content.
  const struct {
    const char* name;
    const char* harbex;  // content of /etc/harbex/agent.json, nullptr: absent
    const char* tovrel;  // content of /etc/tovrel/agent.json, nullptr: absent
    std::map<std::string, std::string> env;
    std::string config, state_root;
  } cases[] = {
      {"nothing present", nullptr, nullptr, {}, "/etc/harbex/agent.json", "/var/lib/harbex"},
      {"legacy Standard",
       nullptr,
       standard.c_str(),
       {},
       "/etc/harbex/agent.json",
       "/var/lib/harbex"},
      {"legacy privileged",
       nullptr,
       privileged.c_str(),
       {},
       "/etc/tovrel/agent.json",
       "/var/lib/tovrel"},
      {"legacy privileged, but the canonical file exists (even broken)",
       "{",
       privileged.c_str(),
       {},
       "/etc/harbex/agent.json",
       "/var/lib/harbex"},
      {"legacy file does not parse",
       nullptr,
       "{not json",
       {},
       "/etc/harbex/agent.json",
       "/var/lib/harbex"},
      {"legacy file lacks the device identity",
       nullptr,
       R"({"install_profile":"tallix"})",
       {},
       "/etc/harbex/agent.json",
       "/var/lib/harbex"},
      {"an explicit path switches the rule off",
       nullptr,
       privileged.c_str(),
       {{"HARBEX_CONFIG", "/srv/scratch/agent.json"}},
       "/srv/scratch/agent.json",
       "/var/lib/harbex"},
  };
  for (const auto& c : cases) {
    // Both directories go before every row, so a file written for one row cannot decide the next.
    std::filesystem::remove_all("/etc/harbex");
    std::filesystem::remove_all("/etc/tovrel");
    if (c.harbex != nullptr) writeFile("/etc/harbex/agent.json", c.harbex);
    if (c.tovrel != nullptr) writeFile("/etc/tovrel/agent.json", c.tovrel);
    // Needed even for rows with an empty map, since the guard also clears a HARBEX_CONFIG
    // inherited from the process, and an explicit path would switch the rule off.
    ScopedEnv env(c.env);
    EXPECT_EQ(config::platformCanonicalConfigPath(), c.config) << c.name;
    EXPECT_EQ(config::linuxDefaultStateRoot(), c.state_root) << c.name;
    // The identity and host state files are derived from the state root column, so they must
    // follow the same decision: the legacy privileged row expects
    // /var/lib/tovrel/Secrets/device-identity.json.
    EXPECT_EQ(config::platformIdentityPath(), c.state_root + kIdentityTail) << c.name;
    EXPECT_EQ(config::platformHostStatePath(), c.state_root + "/agent-host-state.json") << c.name;
    // The run lock never follows a legacy configuration.
    EXPECT_EQ(config::linuxRunLockRoot(), "/var/lib/harbex/run-locks") << c.name;
  }
  // Evaluated afresh on every call: removing the legacy file changes the answer at once.
  std::filesystem::remove_all("/etc/harbex");
  // The last row's guard is gone by now, so these calls see the process's own environment and need
  // both configuration variables to be unset there.
  writeFile("/etc/tovrel/agent.json", privileged);
  EXPECT_EQ(config::platformCanonicalConfigPath(), "/etc/tovrel/agent.json");
  std::filesystem::remove_all("/etc/tovrel");
  EXPECT_EQ(config::platformCanonicalConfigPath(), "/etc/harbex/agent.json");
}

}  // namespace
}  // namespace harbex::host
