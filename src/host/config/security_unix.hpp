// Owner and mode hand-overs of the identity and of the Standard configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/config/config.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"

namespace harbex::host {

// The Standard profile's service account: uid and primary gid of the trimmed execution user.
struct StandardOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
// `subject` names what is handed over ("identity" or "config") in the error texts
// ("Standard Linux identity requires a non-root execution_user", ...).
sys::Result<StandardOwner> lookupStandardOwner(const AgentConfig& config, std::string_view subject);

// Opens `path` for fchown/fchmod without following a link in its last component, and checks on
// the descriptor that it is a directory (`directory`) or a regular file.
sys::Result<sys::UniqueFd> openForOwnerChange(const std::string& path, bool directory);

// Sets the mode of an existing regular file through a descriptor opened without following links.
sys::Status setFileModeNoFollow(const std::string& path, mode_t mode);

// Whether, as root, a Standard configuration at "/etc/harbex/agent.json" is owned by someone
// other than its execution user and so must be handed over even without a rewrite.
bool standardConfigNeedsHandOver(const AgentConfig& config, const std::string& path);

}  // namespace harbex::host
