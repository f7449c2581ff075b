// Owner and mode hand-overs. The identity directory belongs to the Standard service user, who
// can plant links in it; every owner or mode change inside it (and on the Standard
// configuration) therefore goes through a descriptor opened with O_NOFOLLOW, never by path.
#include "host/config/security.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::config {

namespace fs = sys::fs;

namespace {

// Decimal id text as the user database gives it; false when it does not parse.
bool parseId(const std::string& text, long long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

sys::Status handOver(const fs::TrustedFile& file, const StandardOwner& owner, mode_t mode) {
  HX_TRY(fs::ChangeOwner(file, owner.uid, owner.gid));
  return fs::ChangeMode(file, mode);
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

sys::Status judgeRootConfigOwner(
    const AgentConfig& config, const std::string& path, const ConfigFileOwner& file,
    const std::function<sys::Result<StandardOwner>()>& standard_owner) {
  const std::string found =
      fmt::format("refusing config {} owned by uid {} gid {}", path, file.uid, file.gid);
  if (isPrivilegedProfile(config)) {
    if (file.uid == 0 && (file.mode & 022) == 0) return sys::Ok();
    return sys::Failf(
        "{} mode {:04o}: a privileged configuration must be owned by root and not writable by "
        "group or others",
        found, file.mode & 07777);
  }
  if (file.uid == 0) return sys::Ok();
  auto owner = standard_owner();
  if (!owner) return sys::Fail(sys::Error::Wrap(found, owner.error()));
  if (file.uid == owner->uid && file.gid == owner->gid) return sys::Ok();
  return sys::Failf(
      "{}: a Standard configuration belongs to root or to its execution user {} (uid {} gid {})",
      found, sys::Quote(std::string(sys::TrimSpace(config.ExecutionUser))), owner->uid, owner->gid);
}

sys::Result<fs::TrustedFile> openForOwnerChange(const fs::TrustedFile* from,
                                                const std::string& path, bool directory) {
  fs::TrustOptions options;
  options.from = from;
  options.kind = directory ? fs::FileKind::kDirectory : fs::FileKind::kRegular;
  if (!directory) options.max_links = 1;
  std::string target = from != nullptr ? path : HX_TRY(sys::path::Abs(path));
  auto file = fs::OpenTrusted(target, options);
  if (!file) {
    const sys::Error& error = file.error();
    if (error.Code() == fs::kTrustType) {
      return sys::Failf("refusing owner change of {}: not a {}", error.Path(),
                        directory ? "directory" : "regular file");
    }
    if (error.Code() == fs::kTrustLinks) {
      return sys::Failf("refusing owner change of {}: more than one link", error.Path());
    }
    return sys::Fail(error);
  }
  return file;
}

sys::Status setFileModeNoFollow(const std::string& path, mode_t mode) {
  fs::TrustedFile file = HX_TRY(openForOwnerChange(nullptr, path, false));
  return fs::ChangeMode(file, mode);
}

sys::Result<fs::TrustedFile> openSecureDirectory(const std::string& path) {
  // Only the directory itself is private. Its missing parents (on a fresh host the state root
  // above "Secrets") are ordinary 0755 directories: created 0700, they would lock the Standard
  // service user out of its run lock and health file beside the identity.
  fs::TrustedFile dir = HX_TRY(trust::openLifecycleDirectory(path, 0700, 0755));
  HX_TRY(fs::ChangeMode(dir, 0700));
  return dir;
}

sys::Status secureDirectory(const std::string& path) {
  HX_TRY(openSecureDirectory(path));
  return sys::Ok();
}

sys::Status secureIdentityRuntimeAccess(const AgentConfig* config, const fs::TrustedFile& dir,
                                        const fs::TrustedFile& file) {
  if (::geteuid() != 0) return sys::Ok();
  bool privileged = config == nullptr || isPrivilegedProfile(*config);
  if (privileged) {
    HX_TRY(fs::ChangeOwner(dir, 0, 0));
    return fs::ChangeOwner(file, 0, 0);
  }
  StandardOwner owner = HX_TRY(lookupStandardOwner(*config, "identity"));
  HX_TRY(handOver(dir, owner, 0700));
  return handOver(file, owner, 0600);
}

sys::Status secureIdentityRuntimeAccess(const AgentConfig* config,
                                        const std::string& identity_path) {
  if (::geteuid() != 0) return sys::Ok();
  std::string abs = HX_TRY(sys::path::Abs(identity_path));
  if (config != nullptr && !isPrivilegedProfile(*config)) {
    HX_TRY(lookupStandardOwner(*config, "identity"));  // its refusals come before any open
  }
  fs::TrustedFile dir = HX_TRY(openForOwnerChange(nullptr, sys::path::Dir(abs), true));
  fs::TrustedFile file = HX_TRY(openForOwnerChange(&dir, sys::path::Base(abs), false));
  return secureIdentityRuntimeAccess(config, dir, file);
}

sys::Status secureLinuxStandardConfigRuntimeAccess(const AgentConfig* config,
                                                   const std::string& path) {
  if (::geteuid() != 0 || config == nullptr || isPrivilegedProfile(*config)) return sys::Ok();
  std::string cleaned = sys::path::Clean(path);
  if (cleaned != kLinuxConfigPath || sys::path::Clean(config->Path) != cleaned) {
    return sys::Failf("refusing Standard Linux config ownership change outside its canonical path");
  }
  // One link-free open of the file, made first: a link anywhere on its path is refused as a
  // lifecycle path through a link before anything is said of the directories above it, and the
  // hand-over acts on this descriptor.
  fs::TrustOptions options;
  options.kind = fs::FileKind::kAny;
  auto file = fs::OpenTrusted(HX_TRY(sys::path::Abs(path)), options);
  if (!file && file.error().Is(fs::kTrustSymlink)) {
    return sys::Fail(trust::lifecyclePathError(file.error()));
  }
  if (!file && file.error().Code() == ENOTDIR) {
    // The config's directory is a file: the path through it has no status.
    return sys::Fail(sys::Error::FromErrno("lstat", cleaned, ENOTDIR));
  }
  if (auto trusted = trust::validateRootOwnedPublicDirectory(sys::path::Dir(cleaned), false);
      !trusted) {
    return sys::Fail(
        sys::Error::Wrap("Standard Linux config parent is not trusted", trusted.error()));
  }
  fs::RecordRule single_file;
  single_file.max_links = 1;
  if (file) {
    if (auto judged = fs::JudgeRecord(file->info, file->path, single_file); !judged) {
      file = sys::Fail(judged.error());
    }
  }
  if (!file) {
    return sys::Fail(
        sys::Error::WithCause("Standard Linux config is not a regular file", file.error()));
  }
  StandardOwner owner = HX_TRY(lookupStandardOwner(*config, "config"));
  return handOver(*file, owner, 0600);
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

}  // namespace harbex::host::config
