// Owner and mode hand-overs of the identity and of the Standard configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/config/config.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::host {

// The Standard profile's service account: uid and primary gid of the trimmed execution user.
struct StandardOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Opens `path` (relative to `from` when given, else absolute or made so) for fchown/fchmod
// without following a link anywhere in it, and checks on the descriptor that it is a directory
// (`directory`) or a regular file with a single link: an owner change through a second hard
// link would hand over the file it shares its inode with.
sys::Result<sys::fs::TrustedFile> openForOwnerChange(const sys::fs::TrustedFile* from,
                                                     const std::string& path, bool directory);

// Sets the mode of an existing regular file through a descriptor opened without following links.
sys::Status setFileModeNoFollow(const std::string& path, mode_t mode);

// secureDirectory, returning the directory's descriptor (opened without links, mode 0700 set on
// it) for the files to be made in it and the owner change to follow.
sys::Result<sys::fs::TrustedFile> openSecureDirectory(const std::string& path);

// secureIdentityRuntimeAccess on the identity's directory and file as already opened.
sys::Status secureIdentityRuntimeAccess(const AgentConfig* config, const sys::fs::TrustedFile& dir,
                                        const sys::fs::TrustedFile& file);

// Whether, as root, a Standard configuration at "/etc/harbex/agent.json" is owned by someone
// other than its execution user and so must be handed over even without a rewrite.
bool standardConfigNeedsHandOver(const AgentConfig& config, const std::string& path);

}  // namespace harbex::host
