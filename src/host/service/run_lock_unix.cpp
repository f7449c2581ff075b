/*
 * Creates the per-device run lock file and takes the lock, working by path. AcquireRunLock
 * resolves the path, calls prepareRunLock when the file is missing and the caller may create it,
 * then puts a non-blocking flock on the opened descriptor and hands that descriptor to a RunLock.
 * Provisioning and locking are separate steps: prepareRunLock settles directory, owner and mode
 * but neither locks nor writes. The RunLock then owns the descriptor until Release, which stores
 * its first result for later calls.
 */
#include "host/service/run_lock_unix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "host/trust/file_safety.hpp"
#include "host/config/paths_linux.hpp"
#include "host/service/run_lock.hpp"
#include "host/service/service_unix.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host {

namespace {

namespace fs = sys::fs;

sys::Error notRegular(const std::string& path) {
  return sys::Error::Format("Harbex run lock must be a regular non-symlink file: {}", path);
}

// Lstat looks at the name itself, so a symlink fails here even when its target is a regular file.
// A missing file comes back as the Lstat error, not as notRegular.
sys::Status requireRegularNoFollow(const std::string& path) {
  fs::FileInfo info = HX_TRY(fs::Lstat(path));
  if (!info.IsRegular()) return sys::Fail(notRegular(path));
  return sys::Ok();
}

// A non-negative decimal id from the user database, as Go's strconv.Atoi accepts it.
std::optional<unsigned> parseId(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text, so "1000" parses and "1000x" does not. The upper bound
  // keeps the cast below from dropping bits: 4294967296 would otherwise become 0, root's id.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 0xFFFFFFFFLL) {
    return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

// Gives the lock file to the service user, so a Standard service without root can open it.
sys::Status giveToServiceUser(const AgentConfig* config, const std::string& path) {
  if (config == nullptr) return sys::Failf("Harbex run lock requires agent configuration");
  ServiceIdentity identity = HX_TRY(linuxServiceIdentity(*config));
  auto user = fs::LookupUser(identity.User);
  if (!user) {
    return sys::Fail(sys::Error::Wrap(
        fmt::format("lookup Harbex run-lock owner {}", sys::Quote(identity.User)), user.error()));
  }
  // Both ids come from the user's database entry, so the file gets that entry's group and
  // identity.Group plays no part.
  auto uid = parseId(user->uid);
  auto gid = parseId(user->gid);
  if (!uid || !gid) return sys::Failf("Harbex run-lock owner identity is invalid");
  return fs::Chown(path, *uid, *gid);
}

bool runLockOverridden() {
  for (const char* name : {"HARBEX_RUN_LOCK_FILE", "HARBEX_RUN_LOCK_ROOT", "HARBEX_STATE_ROOT"}) {
    if (!envValue(name).empty()) return true;
  }
  return false;
}

}  // namespace

sys::Result<std::string> prepareRunLock(const AgentConfig* config) {
  std::string path = HX_TRY(platformRunLockPath(config));
  std::string dir = sys::path::Dir(path);
  // Runs before MkdirAll, so a refused path leaves no new directories behind.
  HX_TRY(rejectSymlinkComponents(dir));
  if (auto made = fs::MkdirAll(dir, 0755); !made) {
    return sys::Fail(sys::Error::Wrap("create Harbex run lock directory", made.error()));
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    HX_TRY(fs::Chown(dir, 0, 0));
    HX_TRY(fs::Chmod(dir, 0755));
  }
  // Checked again, now with the file name included, because O_NOFOLLOW below refuses a link only
  // in the last component.
  HX_TRY(rejectSymlinkComponents(path));
  {
    // An existing file keeps its content: it names the last holder for operators.
    auto file = fs::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!file) return sys::Fail(sys::Error::Wrap("provision Harbex run lock", file.error()));
    if (int err = file->close(); err != 0)
      return sys::Fail(sys::Error::FromErrno("close", path, err));
  }
  // An O_RDWR open can also succeed on a FIFO or a device, so the type is checked before owner and
  // mode are changed.
  HX_TRY(requireRegularNoFollow(path));
  if (root) HX_TRY(giveToServiceUser(config, path));
  // The 0600 given to the open applies only to a file it creates; this also corrects one that
  // already existed.
  HX_TRY(fs::Chmod(path, 0600));
  return path;
}

sys::Result<RunLock> AcquireRunLock(const AgentConfig* config) {
  std::string path = HX_TRY(platformRunLockPath(config));
  if (auto info = fs::Lstat(path); !info) {
    // Only a missing file leads to provisioning; another failure, such as a denied directory, is
    // returned unchanged.
    if (!info.error().IsNotExist()) return sys::Fail(info.error());
    // Provisioning is root's (or registration's) job, unless an override points the lock at a
    // tree the caller owns.
    if (::geteuid() != 0 && !runLockOverridden()) {
      return sys::Failf("Harbex run lock is not provisioned: {}", path);
    }
    HX_TRY(prepareRunLock(config));
  }
  HX_TRY(requireRegularNoFollow(path));
  auto opened = fs::Open(path, O_RDWR | O_NOFOLLOW);
  if (!opened) return sys::Fail(sys::Error::Wrap("open Harbex host run lock", opened.error()));
  sys::UniqueFd fd = std::move(*opened);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == EWOULDBLOCK) {
      // The configuration can be null here: with HARBEX_RUN_LOCK_FILE set, platformRunLockPath
      // succeeds without one.
      return sys::Failf("another Harbex host already owns device {}",
                        config ? config->DeviceID : "");
    }
    return sys::Fail(
        sys::Error::Wrap("acquire Harbex host run lock", sys::Error(sys::ErrnoText(err), err)));
  }
  // The pid is only for operators; failing to record it must not cost the lock.
  if (::ftruncate(fd.get(), 0) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0) {
    // Reached only with the flock held, so a process that lost leaves the holder's pid alone. The
    // truncation keeps digits of a longer old pid from trailing a shorter new one.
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
    // A moved-from optional still counts as filled, so without the reset other.Release() would
    // return a stale result.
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
  // The close runs even when the unlock failed, but its error is reported only if the unlock
  // succeeded, so the first failure wins.
  if (int err = fd_.close(); err != 0 && result) {
    result = sys::Fail(sys::Error::FromErrno("close", path_, err));
  }
  result_ = result;
  return result;
}

}  // namespace harbex::host
