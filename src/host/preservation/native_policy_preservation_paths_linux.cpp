/*
 * Builds the path strings of one policy preservation from the configuration's profile and unit
 * name. The functions only join text, and SocketDir lies under a different root from the profile's
 * other files.
 */
#include "host/preservation/native_policy_preservation_paths_linux.hpp"

#include "host/config/capabilities.hpp"
#include "host/config/paths_linux.hpp"
#include "host/systemd/systemctl_unix.hpp"
#include "sys/path.hpp"

namespace harbex::host {

linuxPolicyPreparationPathSet linuxPolicyPreparationPaths(const AgentConfig& config) {
  const std::string profile = isPrivilegedProfile(config) ? "pro" : "standard";
  const std::string unit = linuxServiceNameForConfig(config);
  linuxPolicyPreparationPathSet paths;
  paths.ProfileRoot = sys::path::Join({kLinuxPolicyPreservationRoot, profile});
  paths.JournalPath = sys::path::Join({paths.ProfileRoot, "private", "preservation.json"});
  paths.SocketDir = sys::path::Join({kLinuxPolicyReadbackSocketRoot, profile});
  // systemd reads drop-ins from the unit's name plus ".d" in file-name order, so "35-" applies
  // after lower-numbered ones.
  paths.DropInPath =
      sys::path::Join({systemdUnitDir(), unit + ".d", "35-harbex-policy-readback.conf"});
  return paths;
}

}  // namespace harbex::host
