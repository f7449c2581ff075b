// Facts the native-policy commands prove from the kernel and from root-protected files before
// they trust them: which process runs and under whom, its children, the bytes of a protected
// file, where the current-release link points and who owns a Unix socket; and the predicates
// every native-policy record is validated with. Everything here only reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::readback {

// ---- process identity ------------------------------------------------------------------------

// One process as the proc file system shows it. A pid can be reused, so a process is named by
// its pid together with `Start`; identities taken at different times compare whole.
struct linuxPolicyReadbackProcess {
  long long PID = 0;
  long long PPID = 0;             // field 4 of the stat line
  std::string Start;              // field 22, the start time in clock ticks, as the kernel wrote it
  long long UID = 0;              // real uid
  long long EUID = 0;             // effective uid
  std::string Executable;         // the image, without the " (deleted)" of a replaced file
  std::vector<std::string> Args;  // cmdline split at NUL (one trailing NUL dropped)
  std::string Cgroup;             // the whole cgroup file
  bool operator==(const linuxPolicyReadbackProcess&) const = default;
};

inline constexpr size_t kLinuxPolicyCgroupMaxBytes = 16384;

sys::Result<linuxPolicyReadbackProcess> linuxPolicyReadbackProcessFor(long long pid);
// The process's children, each once whichever of its threads lists it, in no fixed order.
sys::Result<std::vector<long long>> linuxPolicyReadbackChildPIDs(long long pid);
// The same read under another proc root (a fixture tree in tests).
sys::Result<std::vector<long long>> linuxPolicyReadbackChildPIDsUnder(const std::string& proc_root,
                                                                      long long pid);

// ---- protected files -------------------------------------------------------------------------

inline constexpr size_t kLinuxPolicyScriptMaxBytes = 8388608;        // .js, .mjs
inline constexpr size_t kLinuxPolicyUnitMaxBytes = 1048576;          // .conf, .service
inline constexpr size_t kLinuxPolicyExecutableMaxBytes = 268435456;  // anything else
inline constexpr size_t kLinuxPolicyReadbackControlMaxBytes = 1024;

// The bound of the protected hash, chosen by the extension of the last path element.
size_t linuxPolicyReadbackHashLimit(std::string_view path);

struct linuxPolicyProtectedBytes {
  std::string bytes;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The protected read: walked from "/" without following any link, every directory on the way
// owned by root and not writable by group or others, the file regular, root's, single-linked,
// not group/other writable, at most `limit` bytes, and unchanged across the read. With a
// temporary root (the installer's private directory directly under "/tmp"), "/tmp" itself may
// be the sticky world-writable directory of mode 1777; nothing else is relaxed.
sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackProtectedFileWithInstallerTemp(
    const std::string& path, size_t limit, const std::string& temporary_root);
sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackProtectedFile(const std::string& path,
                                                                        size_t limit);
// The same read of a file that may belong to uid:gid (both) as well as to root: a Standard
// configuration, which its hand-over gives to the execution user. Every other rule stays.
sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackProtectedFileOwnedBy(
    const std::string& path, size_t limit, uid_t uid, gid_t gid);
// The hold control file, at most 1,024 bytes.
sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackControl(const std::string& path);
// The same of the entry `name` of a directory of the command's plan.
sys::Result<linuxPolicyProtectedBytes> linuxPolicyReadbackControlIn(
    const sys::fs::PlanDirectory& dir, const std::string& name);
// The SHA-256 of a protected file bounded by its extension.
sys::Result<std::string> linuxPolicyReadbackHash(const std::string& path);
// The same of the entry `name` of a directory of the command's plan, walked to and judged as the
// read by its path is.
sys::Result<std::string> linuxPolicyReadbackHashIn(const sys::fs::PlanDirectory& dir,
                                                   const std::string& name);
// The same of the file `path`, its directory taken from the command's plan.
sys::Result<std::string> linuxPolicyReadbackHashIn(const sys::fs::PlanDirectories& places,
                                                   const std::string& path);
// The directory holding the protected file `path`, walked as the protected read walks to the
// file ("/" and every directory on the way judged, with the read's messages), for a caller that
// reads or hashes an entry of it and then acts on that entry through the same descriptor.
sys::Result<sys::fs::RecordDirectory> linuxPolicyProtectedDirectory(const std::string& path);
// The protected-file rule for the entry `name` of such a directory, bounded by its extension,
// under which it is read, hashed or removed (RecordDirectory::Remove) through the directory.
sys::fs::RecordRule linuxPolicyProtectedRule(const std::string& name);
// The same for a file of the installer's candidate slot under its private temporary directory
// ("/tmp/harbex-install.XXXXXX/.../preflight-release").
sys::Result<std::string> linuxPolicyReadbackHashForInstallerTemp(const std::string& path,
                                                                 const std::string& slot);

// ---- the current-release link ----------------------------------------------------------------

// What a readback binding says of the current-release link.
struct linuxPolicyReadbackCurrentLinkBinding {
  std::string CurrentLink;
  std::string CurrentTarget;
  std::string CurrentTargetSHA256;  // of the target text
  std::string ReleaseEntry;         // the entry script the target must contain
};
sys::Status linuxPolicyReadbackCurrentLink(const linuxPolicyReadbackCurrentLinkBinding& binding);
// The same with the link's directory taken from the command's plan (`dir` is that directory).
sys::Status linuxPolicyReadbackCurrentLinkIn(const sys::fs::PlanDirectory& dir,
                                             const linuxPolicyReadbackCurrentLinkBinding& binding);

// ---- Unix sockets ----------------------------------------------------------------------------

struct linuxPolicyReadbackSocketID {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t ParentDevice = 0;
  uint64_t ParentInode = 0;
  bool operator==(const linuxPolicyReadbackSocketID&) const = default;
};
// A socket reached without a link, in a directory of `uid` closed to group and others, itself
// `uid`'s and closed to group and others.
sys::Result<linuxPolicyReadbackSocketID> linuxPolicyReadbackSocketIdentity(const std::string& path,
                                                                           uid_t uid);
// The same of the socket `name` of a directory of the command's plan.
sys::Result<linuxPolicyReadbackSocketID> linuxPolicyReadbackSocketIdentityIn(
    const sys::fs::PlanDirectory& dir, const std::string& name, uid_t uid);
sys::Status linuxPolicyReadbackSocket(const std::string& path, uid_t uid);

struct linuxPolicyReadbackPeerID {
  long long PID = 0;
  long long UID = 0;
};
// The kernel's record of who connected a Unix stream socket.
sys::Result<linuxPolicyReadbackPeerID> linuxPolicyReadbackPeer(int connection);

}  // namespace harbex::host::readback
