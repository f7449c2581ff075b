#include "host/service/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "host/config/paths.hpp"
#include "host/service/registration.hpp"
#include "host/trust/file_safety.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::service {

sys::Result<std::string> runLockKey(const config::AgentConfig* config) {
  if (config == nullptr) return sys::Failf("Harbex run lock requires agent configuration");
  std::string_view device_id = sys::TrimSpace(config->DeviceID);
  if (device_id.empty()) return sys::Failf("Harbex run lock requires device identity");
  return sys::SHA256Hex(device_id).substr(0, 32);
}

sys::Result<std::string> platformRunLockPath(const config::AgentConfig* config) {
  // "Set" means non-empty here: an operator's blank value still names a (strange) file.
  std::string file = sys::process::Getenv("HARBEX_RUN_LOCK_FILE");
  if (!file.empty()) return sys::path::Clean(file);
  std::string key = HX_TRY(runLockKey(config));
  return sys::path::Join({config::linuxRunLockRoot(), "agent-run-" + key + ".lock"});
}

namespace {

namespace fs = sys::fs;

sys::Error notRegular(const std::string& path) {
  return sys::Error::Format("Harbex run lock must be a regular non-symlink file: {}", path);
}

// The lock file's refusals. A second hard link would make the owner change below hand some
// other root file (the link's original) to the service user.
sys::Error lockFileRefusal(const sys::Error& error, const std::string& path,
                           std::string_view open_failure) {
  if (error.Code() == fs::kTrustType) return notRegular(path);
  if (error.Code() == fs::kTrustLinks) {
    return sys::Error::Format("Harbex run lock must not have more than one link: {}", path);
  }
  if (error.Is(fs::kTrustSymlink)) return error;
  return sys::Error::Wrap(open_failure, error);
}

// A non-negative decimal id from the user database, as Go's strconv.Atoi accepts it.
std::optional<unsigned> parseId(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 0xFFFFFFFFLL) {
    return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

// Gives the lock file to the service user, so a Standard service without root can open it.
sys::Status giveToServiceUser(const config::AgentConfig* config, const fs::TrustedFile& file) {
  if (config == nullptr) return sys::Failf("Harbex run lock requires agent configuration");
  ServiceIdentity identity = HX_TRY(linuxServiceIdentity(*config));
  auto user = fs::LookupUser(identity.User);
  if (!user) {
    return sys::Fail(sys::Error::Wrap(
        fmt::format("lookup Harbex run-lock owner {}", sys::Quote(identity.User)), user.error()));
  }
  auto uid = parseId(user->uid);
  auto gid = parseId(user->gid);
  if (!uid || !gid) return sys::Failf("Harbex run-lock owner identity is invalid");
  return fs::ChangeOwner(file, *uid, *gid);
}

fs::TrustOptions lockFileOptions() {
  fs::TrustOptions options;
  options.access = O_RDWR;
  options.max_links = 1;
  return options;
}

bool runLockOverridden() {
  for (const char* name : {"HARBEX_RUN_LOCK_FILE", "HARBEX_RUN_LOCK_ROOT", "HARBEX_STATE_ROOT"}) {
    if (!sys::process::Getenv(name).empty()) return true;
  }
  return false;
}

}  // namespace

sys::Result<std::string> prepareRunLock(const config::AgentConfig* config) {
  std::string path = HX_TRY(platformRunLockPath(config));
  std::string abs = HX_TRY(sys::path::Abs(path));
  // Everything below happens through descriptors opened without following links: with a
  // Standard state root the service user owns the directory above "run-locks" and could swap
  // the name for a link to a directory of its own between any check and a change by path.
  auto dir = trust::openLifecycleDirectory(sys::path::Dir(abs), 0755, 0755);
  if (!dir) {
    if (dir.error().Is(fs::kTrustSymlink)) return sys::Fail(dir.error());
    return sys::Fail(sys::Error::Wrap("create Harbex run lock directory", dir.error()));
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    HX_TRY(fs::ChangeOwner(*dir, 0, 0));
    HX_TRY(fs::ChangeMode(*dir, 0755));
  }
  // An existing file keeps its content: it names the last holder for operators.
  fs::TrustOptions options = lockFileOptions();
  options.from = &*dir;
  options.create = 0600;
  auto file = fs::OpenTrusted(sys::path::Base(abs), options);
  if (!file) {
    return sys::Fail(trust::lifecyclePathError(
        lockFileRefusal(file.error(), path, "provision Harbex run lock")));
  }
  if (root) HX_TRY(giveToServiceUser(config, *file));
  HX_TRY(fs::ChangeMode(*file, 0600));
  if (int err = file->fd.close(); err != 0) {
    return sys::Fail(sys::Error::FromErrno("close", path, err));
  }
  return path;
}

sys::Result<RunLock> AcquireRunLock(const config::AgentConfig* config) {
  std::string path = HX_TRY(platformRunLockPath(config));
  std::string abs = HX_TRY(sys::path::Abs(path));
  auto opened = fs::OpenTrusted(abs, lockFileOptions());
  if (!opened && opened.error().IsNotExist()) {
    // Provisioning is root's (or registration's) job, unless an override points the lock at a
    // tree the caller owns.
    if (::geteuid() != 0 && !runLockOverridden()) {
      return sys::Failf("Harbex run lock is not provisioned: {}", path);
    }
    HX_TRY(prepareRunLock(config));
    opened = fs::OpenTrusted(abs, lockFileOptions());
  }
  if (!opened) {
    const sys::Error& error = opened.error();
    // A link as the lock file itself is not a regular file; one above it is a lifecycle path
    // through a link.
    if (const sys::Error* link = error.Find(fs::kTrustSymlink); link && link->Path() == abs) {
      return sys::Fail(notRegular(path));
    }
    return sys::Fail(
        trust::lifecyclePathError(lockFileRefusal(error, path, "open Harbex host run lock")));
  }
  sys::UniqueFd fd = std::move(opened->fd);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return sys::Failf("another Harbex host already owns device {}",
                        config ? config->DeviceID : "");
    }
    return sys::Fail(
        sys::Error::Wrap("acquire Harbex host run lock", sys::Error(sys::ErrnoText(err), err)));
  }
  // The pid is only for operators; failing to record it must not cost the lock.
  if (::ftruncate(fd.get(), 0) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (fs::WriteAll(fd.get(), pid, path)) (void)fs::Fsync(fd.get(), path);
  }
  return RunLock(std::move(fd), path);
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    result_ = std::move(other.result_);
    other.result_.reset();
  }
  return *this;
}

sys::Status RunLock::Release() {
  if (result_) return *result_;
  if (!fd_.valid()) return sys::Ok();  // never held (default or moved-from)
  sys::Status result = sys::Ok();
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    int err = errno;
    result = sys::Fail(sys::Error(sys::ErrnoText(err), err));
  }
  if (int err = fd_.close(); err != 0 && result) {
    result = sys::Fail(sys::Error::FromErrno("close", path_, err));
  }
  result_ = result;
  return result;
}

}  // namespace harbex::host::service
