// Where the native policy commands keep their state on the host: one profile root and one
// readback socket directory per installation profile, and the paths of the profile.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"

namespace harbex::host::records {

inline constexpr std::string_view kLinuxPolicyPreservationRoot =
    "/var/lib/harbex-native-policy-preservation";
inline constexpr std::string_view kLinuxPolicyReadbackSocketRoot =
    "/run/harbex-native-policy-readback";
// The socket directory's form, which root keeps: owned by the runtime's uid:gid, this mode.
inline constexpr mode_t kLinuxPolicyReadbackSocketDirectoryMode = 0700;

// The four paths of the configuration's profile ("pro" for the privileged profile, else
// "standard").
struct linuxPolicyPreparationPathSet {
  std::string ProfileRoot;  // preservation root joined with the profile word
  std::string JournalPath;  // profile root, "private", "preservation.json"
  std::string SocketDir;    // socket root joined with the profile word
  std::string DropInPath;   // the main unit's ".d" directory, "35-harbex-policy-readback.conf"
};
linuxPolicyPreparationPathSet linuxPolicyPreparationPaths(const config::AgentConfig& config);

}  // namespace harbex::host::records
