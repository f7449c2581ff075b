/*
 * Checks how the profile names, the configured list and the platform of an agent configuration
 * decide its remote capabilities. Tables of cases build configurations with profileConfig and pass
 * them to isPrivilegedProfile or ConvergeCapabilities. Capability lists are compared as vectors,
 * so the order of names counts as much as their presence. The tests share only constant expected
 * lists and do not depend on running in a given order.
 */
#include "host/config/capabilities.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace harbex::host {
namespace {

using List = std::vector<std::string>;

// Leaving out the last argument keeps RemoteCapabilities unset, which is a different input from an
// empty List{}. The Convergence table uses both: unset for a standard profile, empty for a
// privileged one.
config::AgentConfig profileConfig(std::string install, std::string authority,
                                  std::optional<List> capabilities = std::nullopt) {
  config::AgentConfig config;
  config.InstallProfile = std::move(install);
  config.AuthorityProfile = std::move(authority);
  config.RemoteCapabilities = std::move(capabilities);
  return config;
}

// Either name alone can make a profile privileged: "standard" still counts once the authority
// matches. Letter case is ignored for both names, but only the authority is trimmed, so "
// Linux_Root_FULL_send\t" matches while " tallix" does not. "linux_root" shows that the beginning
// of a privileged authority name is not enough.
TEST(Capabilities, PrivilegedProfileTest) {
  const struct {
    const char* install;
    const char* authority;
    bool want;
  } cases[] = {
      {"tallix", "", true},
      {"TALLIX", "", true},
      {" tallix", "", false},  // the install profile is not trimmed
      {"standard", " Linux_Root_FULL_send\t", true},
      {"", "system_full_send", true},
      {"", "linux_root", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::isPrivilegedProfile(profileConfig(c.install, c.authority)), c.want)
        << "install=" << c.install << " authority=" << c.authority;
  }
}

// The order here is the order in which the baseline is granted when no usable name is configured.
const List kBaseline = {"files", "processes", "search", "diagnostics"};
// Starts with the four baseline names and ends with the one tied to the platform; on Windows the
// expected lists have windows_admin in that last place.
const List kPrivilegedLinux = {"files",
                               "processes",
                               "search",
                               "diagnostics",
                               "software_admin",
                               "service_admin",
                               "network_admin",
                               "security_admin",
                               "certificate_admin",
                               "backup_admin",
                               "infrastructure_admin",
                               "fleet_admin",
                               "linux_admin"};

// An example with a privileged Linux profile: the configured "fleet_admin", "files" stay in front,
// the other eleven names of kPrivilegedLinux follow in their own order, and grants has thirteen
// entries. The added list holds just those eleven.
TEST(Capabilities, Convergence) {
  const struct {
    const char* name;
    config::AgentConfig config;
    std::string platform;
    // What is granted and what is advertised can differ: on Linux "browser" stays in grants but is
    // missing from advertised.
    List grants, advertised, added;
  } cases[] = {
      {"standard trims, skips blanks and repeats; browser not advertised on linux",
       profileConfig("", "", List{" files ", "files", "", "browser"}),
       "linux",
       {"files", "browser"},
       {"files"},
       {}},
      {"standard without capabilities gets the baseline",
       profileConfig("", ""),
       "linux",
       kBaseline,
       kBaseline,
       {}},
      {"standard with only unsupported names gets the baseline",
       profileConfig("", "", List{"windows_admin"}),
       "linux",
       kBaseline,
       kBaseline,
       {}},
      {"browser is advertised on windows",
       profileConfig("", "", List{"browser", "workers"}),
       "windows",
       {"browser", "workers"},
       {"browser", "workers"},
       {}},
      {"workers are dropped on other platforms",
       profileConfig("", "", List{"workers", "search"}),
       "darwin",
       {"search"},
       {"search"},
       {}},
      {"privileged without capabilities gets all thirteen",
       profileConfig("tallix", "", List{}),
       "linux",
       kPrivilegedLinux,
       kPrivilegedLinux,
       {"backup_admin", "certificate_admin", "diagnostics", "files", "fleet_admin",
        "infrastructure_admin", "linux_admin", "network_admin", "processes", "search",
        "security_admin", "service_admin", "software_admin"}},
      {"privileged keeps its own order first",
       profileConfig("", "system_full_send", List{"fleet_admin", "files"}),
       "linux",
       {"fleet_admin", "files", "processes", "search", "diagnostics", "software_admin",
        "service_admin", "network_admin", "security_admin", "certificate_admin", "backup_admin",
        "infrastructure_admin", "linux_admin"},
       {"fleet_admin", "files", "processes", "search", "diagnostics", "software_admin",
        "service_admin", "network_admin", "security_admin", "certificate_admin", "backup_admin",
        "infrastructure_admin", "linux_admin"},
       {"backup_admin", "certificate_admin", "diagnostics", "infrastructure_admin", "linux_admin",
        "network_admin", "processes", "search", "security_admin", "service_admin",
        "software_admin"}},
      {"privileged on windows adds windows_admin and browser",
       profileConfig("tallix", "", List{"browser"}),
       "windows",
       {"browser", "files", "processes", "search", "diagnostics", "software_admin", "service_admin",
        "network_admin", "security_admin", "certificate_admin", "backup_admin",
        "infrastructure_admin", "fleet_admin", "windows_admin"},
       {"browser", "files", "processes", "search", "diagnostics", "software_admin", "service_admin",
        "network_admin", "security_admin", "certificate_admin", "backup_admin",
        "infrastructure_admin", "fleet_admin", "windows_admin"},
       {"backup_admin", "certificate_admin", "diagnostics", "files", "fleet_admin",
        "infrastructure_admin", "network_admin", "processes", "search", "security_admin",
        "service_admin", "software_admin", "windows_admin"}},
  };
  for (const auto& c : cases) {
    auto got = config::ConvergeCapabilities(c.config, c.platform);
    // Stops at the first case that fails, because the result holds no lists to compare when it
    // carries an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->grants, c.grants) << c.name;
    EXPECT_EQ(got->advertised, c.advertised) << c.name;
    // The added names are expected in alphabetical order, unlike grants. For a standard profile
    // the list is empty even when the baseline was filled in.
    EXPECT_EQ(got->added, c.added) << c.name;
  }
}

// One unknown name rejects the list although "files" is valid. A known name that the platform
// lacks, such as "windows_admin" on Linux, is dropped without an error instead. The message quotes
// the name after trimming, so " shell " appears as "shell".
TEST(Capabilities, UnknownNameFailsTheWholeList) {
  auto got = config::ConvergeCapabilities(profileConfig("", "", List{"files", " shell "}), "linux");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unknown Harbex remote capability \"shell\"");
}

}  // namespace
}  // namespace harbex::host
