// Owner and mode hand-overs. The identity directory belongs to the Standard service user, who
// can plant links in it; every owner or mode change inside it (and on the Standard
// configuration) therefore goes through a descriptor opened with O_NOFOLLOW, never by path.
#include "host/config/security_unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "host/config/capabilities.hpp"
#include "host/config/paths_linux.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host {

namespace fs = sys::fs;

namespace {

// Decimal id text as the user database gives it; false when it does not parse.
bool parseId(const std::string& text, long long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

sys::Status handOver(int fd, const std::string& path, const StandardOwner& owner, mode_t mode) {
  HX_TRY(fs::Fchown(fd, owner.uid, owner.gid, path));
  return fs::Fchmod(fd, mode, path);
}

}  // namespace

sys::Result<StandardOwner> lookupStandardOwner(const AgentConfig& config,
                                               std::string_view subject) {
  std::string user(sys::TrimSpace(config.ExecutionUser));
  if (user.empty() || user == "root") {
    return sys::Failf("Standard Linux {} requires a non-root execution_user", subject);
  }
  auto info = fs::LookupUser(user);
  if (!info) {
    return sys::Fail(sys::Error::Wrap(
        fmt::format("lookup Standard Linux {} owner {}", subject, sys::Quote(user)), info.error()));
  }
  long long uid = 0;
  long long gid = 0;
  if (!parseId(info->uid, uid) || uid < 1) {
    return sys::Failf("Standard Linux {} owner uid is invalid", subject);
  }
  if (!parseId(info->gid, gid) || gid < 0) {
    return sys::Failf("Standard Linux {} owner gid is invalid", subject);
  }
  return StandardOwner{static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
}

sys::Result<sys::UniqueFd> openForOwnerChange(const std::string& path, bool directory) {
  // O_NONBLOCK: a planted FIFO must not hang the open; the type check below refuses it.
  int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
  sys::UniqueFd fd = HX_TRY(fs::Open(path, flags));
  auto info = HX_TRY(fs::Fstat(fd.get(), path));
  if (directory ? !info.IsDir() : !info.IsRegular()) {
    return sys::Failf("refusing owner change of {}: not a {}", path,
                      directory ? "directory" : "regular file");
  }
  return fd;
}

sys::Status setFileModeNoFollow(const std::string& path, mode_t mode) {
  sys::UniqueFd fd = HX_TRY(openForOwnerChange(path, false));
  return fs::Fchmod(fd.get(), mode, path);
}

sys::Status secureDirectory(const std::string& path) {
  // Only the directory itself is private. Its missing parents (on a fresh host the state root
  // above "Secrets") are ordinary 0755 directories: created 0700, they would lock the Standard
  // service user out of its run lock and health file beside the identity.
  HX_TRY(fs::MkdirAll(sys::path::Dir(path), 0755));
  HX_TRY(fs::MkdirAll(path, 0700));
  return fs::Chmod(path, 0700);
}

sys::Status secureIdentityRuntimeAccess(const AgentConfig* config,
                                        const std::string& identity_path) {
  if (::geteuid() != 0) return sys::Ok();
  std::string dir = sys::path::Dir(identity_path);
  bool privileged = config == nullptr || isPrivilegedProfile(*config);
  StandardOwner owner;  // root:root for the privileged profile
  if (!privileged) owner = HX_TRY(lookupStandardOwner(*config, "identity"));

  sys::UniqueFd dir_fd = HX_TRY(openForOwnerChange(dir, true));
  sys::UniqueFd file_fd = HX_TRY(openForOwnerChange(identity_path, false));
  if (privileged) {
    HX_TRY(fs::Fchown(dir_fd.get(), 0, 0, dir));
    return fs::Fchown(file_fd.get(), 0, 0, identity_path);
  }
  HX_TRY(handOver(dir_fd.get(), dir, owner, 0700));
  return handOver(file_fd.get(), identity_path, owner, 0600);
}

sys::Status secureLinuxStandardConfigRuntimeAccess(const AgentConfig* config,
                                                   const std::string& path) {
  if (::geteuid() != 0 || config == nullptr || isPrivilegedProfile(*config)) return sys::Ok();
  std::string cleaned = sys::path::Clean(path);
  if (cleaned != kLinuxConfigPath || sys::path::Clean(config->Path) != cleaned) {
    return sys::Failf("refusing Standard Linux config ownership change outside its canonical path");
  }
  HX_TRY(rejectSymlinkComponents(path));
  if (auto trusted = validateRootOwnedPublicDirectory(sys::path::Dir(cleaned), false); !trusted) {
    return sys::Fail(
        sys::Error::Wrap("Standard Linux config parent is not trusted", trusted.error()));
  }
  auto fd = openForOwnerChange(path, false);
  if (!fd) {
    return sys::Fail(
        sys::Error::WithCause("Standard Linux config is not a regular file", fd.error()));
  }
  StandardOwner owner = HX_TRY(lookupStandardOwner(*config, "config"));
  return handOver(fd->get(), path, owner, 0600);
}

bool standardConfigNeedsHandOver(const AgentConfig& config, const std::string& path) {
  if (::geteuid() != 0 || isPrivilegedProfile(config)) return false;
  std::string cleaned = sys::path::Clean(path);
  if (cleaned != kLinuxConfigPath || sys::path::Clean(config.Path) != cleaned) return false;
  std::string_view user = sys::TrimSpace(config.ExecutionUser);
  if (user.empty() || user == "root") return false;
  auto owner = lookupStandardOwner(config, "config");
  auto info = fs::Stat(path);
  // An unknown owner or an unreadable file is left to the hand-over to report.
  if (!owner || !info) return true;
  return info->uid != owner->uid || info->gid != owner->gid;
}

}  // namespace harbex::host
