// Owner and mode hand-overs of the identity and of the Standard configuration.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::host::config {

// The Standard profile's service account: uid and primary gid of the trimmed execution user.
struct StandardOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
// `subject` names what is handed over ("identity" or "config") in the error texts
// ("Standard Linux identity requires a non-root execution_user", ...).
sys::Result<StandardOwner> lookupStandardOwner(const AgentConfig& config, std::string_view subject);

// The owner and permission bits of a configuration file, as its read descriptor reports them.
struct ConfigFileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

// Whether root may act on `config` as loaded from a file with `file`'s owner and mode. After
// the hand-over the Standard service user owns its configuration and may write anything in it:
// a privileged profile there would have root register and start a root service on that user's
// word, another "execution_user" would move the service to another account. So a privileged
// configuration must be root's alone (owned by uid 0, not writable by group or others), and a
// Standard one owned by root or by its own execution user (uid and primary group, as the
// hand-over leaves it). `standard_owner` gives that user; it is asked only for a Standard file
// root does not own, so a root-owned configuration loads as it always did. The refusal names
// `path` and the owner found.
sys::Status judgeRootConfigOwner(const AgentConfig& config, const std::string& path,
                                 const ConfigFileOwner& file,
                                 const std::function<sys::Result<StandardOwner>()>& standard_owner);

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

}  // namespace harbex::host::config
