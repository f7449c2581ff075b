// First versions and fixed-name temporaries: files that appear whole or not at all, written
// through temporaries that an flock marks as owned by a live writer.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_internal.hpp"

namespace harbex::sys::fs {

namespace {

using detail::durable;
using detail::join;
using detail::pathError;
using detail::retryEintr;
using detail::validName;

struct Armed {
  bool on = false;
  faults::Step step = faults::Step::kWrite;
  int remaining = 0;
  faults::Action action = faults::Action::kFail;
};

Armed& armed() {
  static Armed a;
  return a;
}

bool sameEntry(int dir, const std::string& name, int fd) {
  struct stat by_name;
  struct stat by_fd;
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// A temporary that this process created and holds locked; removed unless disarmed (a directory,
// still empty then, with AT_REMOVEDIR as `unlink_flags`).
class HeldTemporary {
 public:
  HeldTemporary(const TrustedFile& dir, std::string name, UniqueFd fd, int unlink_flags = 0)
      : dir_(dir),
        name_(std::move(name)),
        path_(join(dir.path, name_)),
        fd_(std::move(fd)),
        unlink_flags_(unlink_flags) {}
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  ~HeldTemporary() {
    if (armed_) (void)::unlinkat(dir_.fd.get(), name_.c_str(), unlink_flags_);
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  void moved() { armed_ = false; }

 private:
  const TrustedFile& dir_;
  std::string name_;
  std::string path_;
  UniqueFd fd_;
  int unlink_flags_;
  bool armed_ = true;
};

// Creates `name` exclusively and locks it. Should a sweep of another writer have taken the
// lock and removed the entry before our lock, the name is no longer ours: EEXIST, as if a live
// writer held it.
Result<UniqueFd> createLocked(const TrustedFile& dir, const std::string& name) {
  const std::string path = join(dir.path, name);
  int raw = retryEintr([&] {
    return ::openat(dir.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  });
  if (raw < 0) return pathError("open", path, errno);
  UniqueFd fd(raw);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return pathError("open", path, EEXIST);
  }
  if (!sameEntry(dir.fd.get(), name, fd.get())) return pathError("open", path, EEXIST);
  return fd;
}

std::string firstVersionPrefix(const std::string& name) { return "." + name + ".first-"; }

struct NewTemporary {
  std::string name;
  UniqueFd fd;
};

Result<NewTemporary> createFirstVersionTemporary(const TrustedFile& dir, const std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string random = HX_TRY(RandomBytes(8));
    std::string temp = firstVersionPrefix(name) + HexEncode(random);
    auto fd = createLocked(dir, temp);
    if (fd) return NewTemporary{std::move(temp), std::move(*fd)};
    if (!fd.error().Is(EEXIST)) return std::unexpected(fd.error());
  }
  return pathError("open", join(dir.path, firstVersionPrefix(name) + "*"), EEXIST);
}

std::string firstDirectoryPrefix(const std::string& name) { return "." + name + ".firstdir-"; }

// The names these writers give their temporaries, and nothing else, so that no other entry is
// ever taken for one:
//   a first version       "." <file> ".first-" <16 lower-case hexadecimal digits>
//   a first directory     "." <directory> ".firstdir-" <16 lower-case hexadecimal digits>
//   a fixed-name replace  <file> ".tmp-" <lower-case UUID text> (a journal's transaction)
constexpr std::string_view kFirstVersionMarker = ".first-";
constexpr std::string_view kFirstDirectoryMarker = ".firstdir-";
constexpr std::string_view kFixedMarker = ".tmp-";
constexpr size_t kRandomDigits = 16;
constexpr size_t kUUIDLength = 36;

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool lowerUUID(std::string_view text) {
  if (text.size() != kUUIDLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !lowerHex(text[i])) return false;
  }
  return true;
}

// "." <name> <marker> <16 hexadecimal digits>, with a name the writer could have been given.
bool randomTemporary(std::string_view entry, std::string_view marker) {
  if (entry.size() <= 1 + marker.size() + kRandomDigits || entry.front() != '.') return false;
  const size_t random_at = entry.size() - kRandomDigits;
  const std::string_view random = entry.substr(random_at);
  if (!std::all_of(random.begin(), random.end(), lowerHex)) return false;
  const size_t marker_at = random_at - marker.size();
  return entry.substr(marker_at, marker.size()) == marker &&
         validName(entry.substr(1, marker_at - 1));
}

// <name> ".tmp-" <UUID>, with a name the writer could have been given.
bool fixedTemporary(std::string_view entry) {
  if (entry.size() <= kFixedMarker.size() + kUUIDLength) return false;
  const size_t id_at = entry.size() - kUUIDLength;
  const size_t marker_at = id_at - kFixedMarker.size();
  return lowerUUID(entry.substr(id_at)) &&
         entry.substr(marker_at, kFixedMarker.size()) == kFixedMarker &&
         validName(entry.substr(0, marker_at));
}

struct Leftover {
  std::string name;
  detail::TemporaryKind kind;
};

// The entries of `dir` named as a temporary of these writers, whatever file or attempt they
// name: one listing of the directory.
std::vector<Leftover> temporariesIn(const TrustedFile& dir) {
  std::vector<Leftover> found;
  int list_fd = ::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return found;
  DIR* stream = ::fdopendir(list_fd);
  if (stream == nullptr) {
    ::close(list_fd);
    return found;
  }
  while (struct dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (randomTemporary(name, kFirstVersionMarker) || fixedTemporary(name)) {
      found.push_back({std::string(name), detail::TemporaryKind::kFile});
    } else if (randomTemporary(name, kFirstDirectoryMarker)) {
      found.push_back({std::string(name), detail::TemporaryKind::kDirectory});
    }
  }
  ::closedir(stream);
  return found;
}

// Removes what killed writers left in `dir`: every temporary of these writers there, named
// after whichever file or attempt it was (a writer that died takes its name with it, and no
// later writer of that very name need ever come), of `owner` or of this process, that no live
// writer holds. A directory goes only while empty.
void removeDeadTemporaries(const TrustedFile& dir, uid_t owner) {
  for (const Leftover& leftover : temporariesIn(dir)) {
    (void)detail::removeDeadTemporary(dir, leftover.name, owner, leftover.kind);
  }
}

// Makes a directory of a fresh temporary name, mode 0700 until its own mode is given, and locks
// it. Should a sweep of another creator have removed it before our lock, another name is tried.
Result<NewTemporary> createFirstDirectoryTemporary(const TrustedFile& parent,
                                                   const std::string& name) {
  const int d = parent.fd.get();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string random = HX_TRY(RandomBytes(8));
    std::string temp = firstDirectoryPrefix(name) + HexEncode(random);
    const std::string path = join(parent.path, temp);
    if (retryEintr([&] { return ::mkdirat(d, temp.c_str(), 0700); }) != 0) {
      if (errno == EEXIST) continue;
      return pathError("mkdir", path, errno);
    }
    UniqueFd fd(::openat(d, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;
      return pathError("open", path, errno);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !sameEntry(d, temp, fd.get())) continue;
    return NewTemporary{std::move(temp), std::move(fd)};
  }
  return pathError("mkdir", join(parent.path, firstDirectoryPrefix(name) + "*"), EEXIST);
}

// The temporary moves to `name` only while `name` does not exist.
Status moveNoReplace(const TrustedFile& dir, const HeldTemporary& temp, const std::string& name,
                     const std::string& target) {
  const int d = dir.fd.get();
  HX_TRY(durable(faults::Step::kRename, "rename", target));
  if (::renameat2(d, temp.name().c_str(), d, name.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EEXIST) return pathError("open", target, EEXIST);
  if (err != EINVAL && err != ENOSYS) return pathError("rename", target, err);
  // A file system that cannot refuse a rename over an existing name can refuse a link.
  HX_TRY(durable(faults::Step::kLink, "link", target));
  if (::linkat(d, temp.name().c_str(), d, name.c_str(), 0) != 0) {
    err = errno;
    return pathError(err == EEXIST ? "open" : "link", target, err);
  }
  return Ok();
}

Status writeAndSync(const HeldTemporary& temp, std::string_view data) {
  HX_TRY(durable(faults::Step::kWrite, "write", temp.path()));
  HX_TRY(WriteAll(temp.fd(), data, temp.path()));
  HX_TRY(durable(faults::Step::kSync, "sync", temp.path()));
  return Fsync(temp.fd(), temp.path());
}

// The temporary's owner (when given) and exact mode, made durable before it takes its name.
Status giveOwnerAndMode(const HeldTemporary& temp, const std::optional<FileOwner>& owner,
                        mode_t mode) {
  if (owner) {
    HX_TRY(durable(faults::Step::kOwner, "chown", temp.path()));
    HX_TRY(Fchown(temp.fd(), owner->uid, owner->gid, temp.path()));
  }
  HX_TRY(durable(faults::Step::kMode, "chmod", temp.path()));
  HX_TRY(Fchmod(temp.fd(), mode, temp.path()));
  HX_TRY(durable(faults::Step::kSync, "sync", temp.path()));
  return Fsync(temp.fd(), temp.path());
}

Status syncDirectory(const TrustedFile& dir) {
  HX_TRY(durable(faults::Step::kDirSync, "sync", dir.path));
  return Fsync(dir.fd.get(), dir.path);
}

}  // namespace

bool detail::removeDeadTemporary(const TrustedFile& dir, const std::string& name, uid_t owner,
                                 TemporaryKind kind) {
  const bool directory = kind == TemporaryKind::kDirectory;
  const int d = dir.fd.get();
  // O_NONBLOCK: a FIFO under a temporary's name must not hang the sweep (it is refused below).
  UniqueFd fd(::openat(
      d, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || (st.st_uid != owner && st.st_uid != ::geteuid())) {
    return false;
  }
  if (directory ? !S_ISDIR(st.st_mode) : (!S_ISREG(st.st_mode) || st.st_nlink != 1)) return false;
  FireHook(testing::Point::kSweepOpened, join(dir.path, name));
  // A live writer holds its temporary locked until it is moved or removed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have been given to another file between the open and the lock: what goes is
  // only the file that was judged and locked. A window stays between this look and the
  // unlinkat, which acts on a name, not on a file (no call removes a directory entry only while
  // it is a given inode): a rename onto the name in that instant loses the file renamed there.
  // Only a writer of the directory can make that rename, and none of these writers ever
  // renames onto a temporary's name.
  if (!sameEntry(d, name, fd.get())) return false;
  return ::unlinkat(d, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
}

Status detail::durable(faults::Step step, std::string_view op, const std::string& path) {
  Armed& a = armed();
  if (!a.on || a.step != step || --a.remaining > 0) return Ok();
  a.on = false;
  if (a.action == faults::Action::kKill) ::raise(SIGKILL);
  return pathError(op, path, EIO);
}

Status SyncDirectory(const TrustedFile& dir) { return syncDirectory(dir); }

void faults::Arm(Step step, int nth, Action action) { armed() = Armed{true, step, nth, action}; }

void faults::Disarm() { armed() = Armed{}; }

void RemoveDeadFirstTemporaries(const TrustedFile& directory, uid_t owner) {
  removeDeadTemporaries(directory, owner);
}

Status CreateFirstVersion(const TrustedFile& dir, const std::string& name, std::string_view data,
                          const FirstVersionOptions& options) {
  const std::string target = join(dir.path, name);
  if (!validName(name)) return pathError("open", target, EINVAL);
  // An existing name fails before anything is made, as the exclusive create of it would.
  struct stat st;
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return pathError("open", target, EEXIST);
  }
  removeDeadTemporaries(dir, options.owner ? options.owner->uid : ::geteuid());

  NewTemporary made = HX_TRY(createFirstVersionTemporary(dir, name));
  HeldTemporary temp(dir, std::move(made.name), std::move(made.fd));
  HX_TRY(writeAndSync(temp, data));
  HX_TRY(giveOwnerAndMode(temp, options.owner, options.mode));
  HX_TRY(moveNoReplace(dir, temp, name, target));
  // The link fallback leaves the temporary as a second name of the file; the rename does not.
  if (::fstatat(dir.fd.get(), temp.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)::unlinkat(dir.fd.get(), temp.name().c_str(), 0);
  }
  temp.moved();
  if (options.created != nullptr) *options.created = HX_TRY(Fstat(temp.fd(), target));
  return syncDirectory(dir);
}

Status CreateFirstDirectory(const TrustedFile& parent, const std::string& name,
                            const FirstDirectoryOptions& options) {
  const std::string target = join(parent.path, name);
  if (!validName(name)) return pathError("mkdir", target, EINVAL);
  struct stat st;
  if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return pathError("mkdir", target, EEXIST);
  }
  removeDeadTemporaries(parent, options.owner ? options.owner->uid : ::geteuid());

  NewTemporary made = HX_TRY(createFirstDirectoryTemporary(parent, name));
  HeldTemporary temp(parent, std::move(made.name), std::move(made.fd), AT_REMOVEDIR);
  HX_TRY(giveOwnerAndMode(temp, options.owner, options.mode));
  const int d = parent.fd.get();
  HX_TRY(durable(faults::Step::kRename, "rename", target));
  // A directory cannot be linked and a plain rename would replace an existing empty directory,
  // so only a rename that refuses an existing name keeps the create exclusive.
  if (::renameat2(d, temp.name().c_str(), d, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    return pathError(err == EEXIST ? "mkdir" : "rename", target, err);
  }
  temp.moved();
  return syncDirectory(parent);
}

Status ReplaceThroughTemporary(const TrustedFile& dir, const std::string& name,
                               const std::string& temp_name, std::string_view data,
                               const FixedTemporaryOptions& options) {
  const std::string target = join(dir.path, name);
  if (!validName(name)) return pathError("open", target, EINVAL);
  if (!validName(temp_name)) return pathError("open", join(dir.path, temp_name), EINVAL);
  // Those of other files too: a journal put aside, or never written again, would leave its
  // temporary for ever.
  removeDeadTemporaries(dir, options.stale_owner);
  detail::FireHook(testing::Point::kBeforeTemporary, target);
  auto fd = createLocked(dir, temp_name);
  // A temporary left by a killed writer would otherwise exclude every later one for ever (one
  // of a name outside the pattern the sweep knows); and should another writer's sweep have
  // removed ours between its create and its lock, the name is free again.
  if (!fd && fd.error().Is(EEXIST)) {
    (void)detail::removeDeadTemporary(dir, temp_name, options.stale_owner,
                                      detail::TemporaryKind::kFile);
    fd = createLocked(dir, temp_name);
  }
  if (!fd) return std::unexpected(fd.error());
  HeldTemporary temp(dir, temp_name, std::move(*fd));
  HX_TRY(Fchmod(temp.fd(), options.mode, temp.path()));
  if (options.held) HX_TRY(options.held());
  HX_TRY(writeAndSync(temp, data));
  HX_TRY(durable(faults::Step::kRename, "rename", target));
  if (::renameat(dir.fd.get(), temp_name.c_str(), dir.fd.get(), name.c_str()) != 0) {
    return pathError("rename", target, errno);
  }
  temp.moved();
  return syncDirectory(dir);
}

}  // namespace harbex::sys::fs
