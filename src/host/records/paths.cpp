/*
 * Builds the state paths of one configuration from two inputs: the profile word, which keeps the
 * two profiles' directories apart, and the unit name, which places the drop-in.
 */
#include "host/records/paths.hpp"

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/path.hpp"

namespace harbex::host::records {

linuxPolicyPreparationPathSet linuxPolicyPreparationPaths(const config::AgentConfig& config) {
  const std::string profile = config::isPrivilegedProfile(config) ? "pro" : "standard";
  const std::string unit = systemd::linuxServiceNameForConfig(config);
  linuxPolicyPreparationPathSet paths;
  paths.ProfileRoot = sys::path::Join({kLinuxPolicyPreservationRoot, profile});
  paths.JournalPath = sys::path::Join({paths.ProfileRoot, "private", "preservation.json"});
  paths.SocketDir = sys::path::Join({kLinuxPolicyReadbackSocketRoot, profile});
  // systemd reads a unit's overrides from the directory named after the full unit name plus ".d":
  // "x.service" gets "x.service.d".
  paths.DropInPath =
      sys::path::Join({config::systemdUnitDir(), unit + ".d", "35-harbex-policy-readback.conf"});
  return paths;
}

}  // namespace harbex::host::records
