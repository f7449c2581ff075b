/*
 * Wraps POSIX file, directory and account calls so that a failure comes back as an Error with
 * Go-style text and the errno behind it. Whole-file reads pass from ReadFile through ReadFileLimit
 * to Open and ReadFd, both directory listings end in namesOf, and the account lookups share
 * lookupEntry. Functions taking a descriptor use their path argument only for messages. Nothing is
 * kept between calls, and new descriptors are handed to a UniqueFd, so early returns close them.
 */
#include "sys/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sys/fs_internal.hpp"

namespace harbex::sys::fs {

namespace {

// Widening before the multiplication keeps the arithmetic in 64 bits: 1 s and 500 ns give
// 1000000500.
int64_t toNs(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

using detail::pathError;
using detail::retryEintr;

// Go's LinkError: "op old new: text".
std::unexpected<Error> linkError(std::string_view op, std::string_view from, std::string_view to,
                                 int err) {
  return std::unexpected(Error(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(err)), err));
}

// The name service functions want a caller buffer; grow it while they report ERANGE.
template <typename Entry, typename F>
int lookupEntry(F&& call, Entry& entry, std::vector<char>& buffer, Entry*& found) {
  // Doubles from 1024 bytes. A buffer of exactly 1 MiB may still grow, so 2 MiB is the last size
  // tried before ERANGE is returned. The caller owns the buffer because the strings of `entry`
  // point into it and must be copied before it goes.
  buffer.resize(1024);
  for (;;) {
    int rc = call(&entry, buffer.data(), buffer.size(), &found);
    if (rc != ERANGE || buffer.size() > (1u << 20)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// Copies the strings out of the lookup buffer, so the result outlives it; null fields become empty
// text.
UserInfo fromPasswd(const struct passwd& pw) {
  return UserInfo{pw.pw_name ? pw.pw_name : "", std::to_string(pw.pw_uid),
                  std::to_string(pw.pw_gid), pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace

FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.nlink = st.st_nlink;
  info.size = st.st_size;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mtime_ns = toNs(st.st_mtim);
  info.ctime_ns = toNs(st.st_ctim);
  return info;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (retryEintr([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return pathError("stat", path, errno);
  }
  return FromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (retryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return pathError("lstat", path, errno);
  }
  return FromStat(st);
}

// Reports the operation as "stat", so the message does not show that a descriptor was used.
Result<FileInfo> Fstat(int fd, const std::string& path_for_errors) {
  struct stat st;
  if (retryEintr([&] { return ::fstat(fd, &st); }) != 0) {
    return pathError("stat", path_for_errors, errno);
  }
  return FromStat(st);
}

// Reads from the descriptor's current position until end of file or `limit`. A result of exactly
// `limit` bytes does not tell whether more followed.
Result<std::string> ReadFd(int fd, size_t limit, const std::string& path_for_errors) {
  std::string out;
  // Regular files say how much to expect; others grow as they come.
  struct stat st;
  // Only a hint for the allocation: a failed fstat or a wrong size changes nothing in the result,
  // as the loop relies on read alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(limit, static_cast<size_t>(st.st_size) + 1));
  }
  char buffer[65536];
  while (out.size() < limit) {
    // Never asks beyond the limit: with 70000 the first request is for 65536 bytes and, if that is
    // filled, the next for 4464.
    size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path_for_errors, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimit(path, std::string().max_size());
}

Result<std::string> ReadFileLimit(const std::string& path, size_t limit) {
  // O_NONBLOCK stays set on the descriptor, so a read that would have to wait, as on a FIFO with a
  // silent writer, fails with EAGAIN. O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd = HX_TRY(Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  return ReadFd(fd.get(), limit, path);
}

// A write may take only part of the data, so the loop drops what was accepted and goes on. On an
// error the earlier parts are already in the file.
Status WriteAll(int fd, std::string_view data, const std::string& path_for_errors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_for_errors, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// O_CLOEXEC is part of the open itself, leaving no moment in which another thread's fork and exec
// could inherit the descriptor. `mode` matters only when the flags create a file.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd = retryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return pathError("open", path, errno);
  return UniqueFd(fd);
}

// Recurses up to the nearest existing directory and creates on the way back. A link to a directory
// counts as one in the first check, because stat follows it.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: strip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "/a/b/c/", i ends at 6 and j at 5, so the parent is "/a/b". The recursion stops at j <= 1,
  // where the parent is "/" or the working directory.
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) HX_TRY(MkdirAll(path.substr(0, j - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below overwrites errno, and the mkdir failure is the one to report.
    int err = errno;
    // Someone else may have made it in between; that is fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", path, err);
  }
  return Ok();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (retryEintr([&] { return ::chmod(path.c_str(), mode); }) != 0) {
    return pathError("chmod", path, errno);
  }
  return Ok();
}

Status Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (retryEintr([&] { return ::chown(path.c_str(), uid, gid); }) != 0) {
    return pathError("chown", path, errno);
  }
  return Ok();
}

Status Fchown(int fd, uid_t uid, gid_t gid, const std::string& path_for_errors) {
  if (retryEintr([&] { return ::fchown(fd, uid, gid); }) != 0) {
    return pathError("chown", path_for_errors, errno);
  }
  return Ok();
}

Status Fchmod(int fd, mode_t mode, const std::string& path_for_errors) {
  if (retryEintr([&] { return ::fchmod(fd, mode); }) != 0) {
    return pathError("chmod", path_for_errors, errno);
  }
  return Ok();
}

// Replaces an existing target in one step, but fails across file systems (EXDEV). Surviving a
// crash also takes an FsyncDir of the directory.
Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return linkError("rename", from, to, errno);
  return Ok();
}

// Tries both calls instead of checking the type first, so no check can go stale. A non-empty
// directory reports rmdir's ENOTEMPTY; a file that may not be unlinked keeps its EACCES, since
// rmdir answers ENOTDIR.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // The unlink error speaks for a non-directory, the rmdir error for a directory.
  if (errno != ENOTDIR) err = errno;
  return pathError("remove", path, err);
}

Result<std::string> Readlink(const std::string& path) {
  return detail::readLink(AT_FDCWD, path.c_str(), path);
}

// The result is absolute even for a relative `path`. An error names the path as given, not the
// component that failed.
Result<std::string> EvalSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return pathError("lstat", path, errno);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// `target` is stored as text and need not exist; a relative one is resolved from the link's own
// directory.
Status Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return linkError("symlink", target, link, errno);
  }
  return Ok();
}

Status Fsync(int fd, const std::string& path_for_errors) {
  if (retryEintr([&] { return ::fsync(fd); }) != 0)
    return pathError("sync", path_for_errors, errno);
  return Ok();
}

// Makes created, renamed or removed entries of `dir` durable; syncing a file does not cover its
// name.
Status FsyncDir(const std::string& dir) {
  UniqueFd fd = HX_TRY(Open(dir, O_RDONLY | O_DIRECTORY));
  return Fsync(fd.get(), dir);
}

// True for a dangling link. Any lstat failure, such as a directory that may not be searched, reads
// as false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The sorted names of the directory open on `fd`, which the listing consumes.
Result<std::vector<std::string>> namesOf(UniqueFd fd, const std::string& dir) {
  // On failure `fd` still owns the descriptor and closes it. On success closedir will close it, so
  // it must be released or it would be closed twice.
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return pathError("open", dir, errno);
  fd.release();  // the stream owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir can change it. After an error the partial list is discarded.
  int err = errno;
  ::closedir(stream);
  if (err != 0) return pathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  return namesOf(HX_TRY(Open(dir, O_RDONLY | O_DIRECTORY)), dir);
}

// Opening "." yields a separate read position, which a dup would share with `dir`, so repeated
// listings start from the beginning.
Result<std::vector<std::string>> ReadDirNamesAt(const TrustedFile& dir) {
  // A descriptor of its own: the listing stream takes over the one it reads.
  UniqueFd fd(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return pathError("open", dir.path, errno);
  return namesOf(std::move(fd), dir.path);
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix) {
  // A slash would place the file in some directory other than `dir`.
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos) {
    return Failf("pattern contains path separator");
  }
  // An empty `dir` means the working directory: prefix "a-", number 7 and suffix ".tmp" give
  // "./a-7.tmp".
  std::string base = dir.empty() ? "." : dir;
  if (base.back() != '/') base += '/';
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
      // Fallback when getrandom gives no full number. Adding the attempt makes a retry use a new
      // name; uniqueness itself comes from O_EXCL below.
      random = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
    }
    std::string path = fmt::format("{}{}{}{}", base, prefix, random, suffix);
    int fd = retryEintr([&] {
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    // Only a name collision is worth another attempt; other errors would repeat.
    if (errno != EEXIST) return pathError("open", path, errno);
  }
  return pathError("createtemp", fmt::format("{}{}*{}", base, prefix, suffix), EEXIST);
}

Result<UserInfo> LookupUser(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer;
  int rc = lookupEntry([&](struct passwd* e, char* b, size_t n,
                           struct passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); },
                       pw, buffer, found);
  // `found` decides, not rc: a missing user also returns 0, with `found` null. The strings of `pw`
  // are copied while `buffer` is still alive.
  if (found != nullptr) return fromPasswd(pw);
  // Name services differ in how they report a missing entry, so these codes count as "unknown
  // user" and the rest as a failed lookup.
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
    return Failf("user: unknown user {}", name);
  }
  return std::unexpected(
      Error(fmt::format("user: lookup username {}: {}", name, ErrnoText(rc)), rc));
}

Result<UserInfo> LookupUserId(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer;
  int rc = lookupEntry([&](struct passwd* e, char* b, size_t n,
                           struct passwd** f) { return ::getpwuid_r(uid, e, b, n, f); },
                       pw, buffer, found);
  if (found != nullptr) return fromPasswd(pw);
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
    return Failf("user: unknown userid {}", uid);
  }
  return std::unexpected(Error(fmt::format("user: lookup userid {}: {}", uid, ErrnoText(rc)), rc));
}

Result<std::string> LookupGroupName(const std::string& gid) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(gid.data(), gid.data() + gid.size(), value);
  // The whole text must be a plain decimal number that fits gid_t. "12x" stops before the end, and
  // with a 32-bit gid_t 4294967296 is refused.
  if (gid.empty() || ec != std::errc() || end != gid.data() + gid.size() ||
      value > static_cast<unsigned long>(static_cast<gid_t>(-1))) {
    return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", gid);
  }
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buffer;
  int rc = lookupEntry(
      [&](struct group* e, char* b, size_t n, struct group** f) {
        return ::getgrgid_r(static_cast<gid_t>(value), e, b, n, f);
      },
      gr, buffer, found);
  if (found != nullptr) return std::string(gr.gr_name ? gr.gr_name : "");
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
    return Failf("group: unknown groupid {}", gid);
  }
  return std::unexpected(
      Error(fmt::format("group: lookup groupid {}: {}", gid, ErrnoText(rc)), rc));
}

}  // namespace harbex::sys::fs
