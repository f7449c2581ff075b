// The link-free walk, the trusted open and read, and the one file replacer.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/fs.hpp"
#include "sys/fs_internal.hpp"
#include "sys/path.hpp"

namespace harbex::sys::fs {

namespace {

testing::Hook& hook() {
  static testing::Hook h;
  return h;
}

void fire(testing::Point point, const std::string& path) { detail::FireHook(point, path); }

using detail::pathError;
using detail::retryEintr;

std::unexpected<Error> refusal(int code, const std::string& path, std::string message) {
  return std::unexpected(Error::AtPath(std::move(message), code, path));
}

// A link where none may be: "open /a/link: too many levels of symbolic links", ELOOP kept.
std::unexpected<Error> symlinkRefusal(const std::string& component) {
  Error cause = Error::FromErrno("open", component, ELOOP);
  return std::unexpected(Error::AtPath(cause.Message(), kTrustSymlink, component, &cause));
}

bool isSymlinkAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string joinForMessage(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// Where a walk stands before its last component: the parent's descriptor (O_PATH) and the
// last name, "." when the path names the start itself.
struct Walked {
  UniqueFd parent;
  FileInfo parent_info;         // its status, where the walk keeps its way
  std::string parent_path;      // for messages
  bool parent_is_start = true;  // the parent is still where the walk began
  std::string name;
  std::string path;  // the whole path, for messages
};

// Hands the walk's current parent to the kept way (TrustOptions::way), unless it is the start
// of a walk from a directory the caller holds already.
void keepParent(Walked& w, const TrustOptions& options) {
  if (options.way == nullptr || (w.parent_is_start && options.from != nullptr)) return;
  TrustedFile kept;
  kept.fd = std::move(w.parent);
  kept.info = w.parent_info;
  kept.path = w.parent_path;
  options.way->push_back(std::move(kept));
}

// Splits the path into components and opens every intermediate directory relative to the one
// before, without following links; see TrustOptions for `from`, `judge`, `root`, `way` and
// `create_parents`.
Result<Walked> walkToParent(const std::string& path, const TrustOptions& options) {
  const TrustedFile* from = options.from;
  Walked w;
  std::string rest;
  if (from != nullptr) {
    if (path.empty() || path[0] == '/') return pathError("open", path, EINVAL);
    int fd = ::fcntl(from->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return pathError("open", from->path, errno);
    w.parent.reset(fd);
    w.parent_path = from->path;
    rest = path;
    w.path = joinForMessage(from->path, path);
  } else {
    if (path.empty() || path[0] != '/') return pathError("open", path, EINVAL);
    w.parent.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w.parent) return pathError("open", "/", errno);
    w.parent_path = "/";
    if (options.root || options.way != nullptr) {
      w.parent_info = HX_TRY(Fstat(w.parent.get(), "/"));
    }
    if (options.root) HX_TRY(options.root("/", w.parent_info));
    rest = path::Clean(path);
    w.path = rest;
  }

  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= rest.size();) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string::npos) slash = rest.size();
    std::string part = rest.substr(pos, slash - pos);
    if (part == ".." && from != nullptr) return pathError("open", w.path, EINVAL);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  if (parts.empty()) {
    w.name = ".";
    return w;
  }

  const std::optional<mode_t> create_parents = options.create_parents;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    std::string walked = joinForMessage(w.parent_path, name);
    auto open_dir = [&] {
      return retryEintr([&] {
        return ::openat(w.parent.get(), name.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    };
    int fd = open_dir();
    if (fd < 0 && errno == ENOENT && create_parents) {
      // Made here and opened below without following a link, so a link raced into its place
      // between the two is refused like any other.
      if (::mkdirat(w.parent.get(), name.c_str(), *create_parents) != 0 && errno != EEXIST) {
        return pathError("mkdir", walked, errno);
      }
      fd = open_dir();
    }
    if (fd < 0) {
      int err = errno;
      // A link met where a directory is wanted reports ENOTDIR or ELOOP; say what it really is.
      if ((err == ENOTDIR || err == ELOOP) && isSymlinkAt(w.parent.get(), name)) {
        return symlinkRefusal(walked);
      }
      // Where directories are being made, a file in the way reads as MkdirAll reports it;
      // otherwise the error names the whole path, as open(2) of it would.
      if (create_parents && err == ENOTDIR) return pathError("mkdir", walked, err);
      return pathError("open", w.path, err);
    }
    UniqueFd next(fd);
    FileInfo info;
    if (options.judge || options.way != nullptr) info = HX_TRY(Fstat(next.get(), walked));
    if (options.judge) HX_TRY(options.judge(walked, info));
    keepParent(w, options);
    w.parent = std::move(next);
    w.parent_info = info;
    w.parent_path = std::move(walked);
    w.parent_is_start = false;
  }
  w.name = parts.back();
  return w;
}

std::string_view kindText(FileKind kind) {
  return kind == FileKind::kDirectory ? "a directory" : "a regular file";
}

bool kindMatches(FileKind kind, const FileInfo& info) {
  switch (kind) {
    case FileKind::kAny:
      return true;
    case FileKind::kRegular:
      return info.IsRegular();
    case FileKind::kDirectory:
      return info.IsDir();
  }
  return false;
}

// Explains a failed open of the last component: a link or a file of the wrong type is a
// refusal; anything else is the system call's error.
std::unexpected<Error> finalOpenError(const Walked& w, const TrustOptions& options, int err) {
  const FileKind kind = options.kind;
  struct stat st;
  if (::fstatat(w.parent.get(), w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return symlinkRefusal(w.path);
    if (!kindMatches(kind, FromStat(st))) {
      // A file where a directory was to be made reads as MkdirAll reports it.
      if (kind == FileKind::kDirectory && options.create) {
        Error cause = Error::FromErrno("mkdir", w.path, ENOTDIR);
        return std::unexpected(Error::AtPath(cause.Message(), kTrustType, w.path, &cause));
      }
      return refusal(kTrustType, w.path, fmt::format("{} is not {}", w.path, kindText(kind)));
    }
  }
  return pathError("open", w.path, err);
}

// Opens (and, when asked, creates) the last component relative to its parent.
Result<UniqueFd> openFinal(const Walked& w, const TrustOptions& options, bool& created) {
  const bool directory = options.kind == FileKind::kDirectory;
  const int flags = (directory ? (O_RDONLY | O_DIRECTORY) : options.access) | O_NOFOLLOW |
                    O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int parent = w.parent.get();
  const char* name = w.name.c_str();
  created = false;
  if (options.create && directory && w.name != ".") {
    if (::mkdirat(parent, name, *options.create) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return pathError("mkdir", w.path, errno);
    }
  }
  // A file is created exclusively first, so that `created` is true only for our own; an
  // existing one is then opened as it is (never truncated). Should it vanish in between, try
  // again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (options.create && !directory) {
      int fd = retryEintr(
          [&] { return ::openat(parent, name, flags | O_CREAT | O_EXCL, *options.create); });
      if (fd >= 0) {
        created = true;
        return UniqueFd(fd);
      }
      if (errno != EEXIST) return finalOpenError(w, options, errno);
    }
    int fd = retryEintr([&] { return ::openat(parent, name, flags); });
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOENT || !options.create || directory) {
      return finalOpenError(w, options, errno);
    }
  }
  return pathError("open", w.path, ENOENT);
}

bool ownerAdmitted(const FileInfo& info, const TrustOptions& options) {
  if (options.other_owner && info.uid == options.other_owner->uid &&
      info.gid == options.other_owner->gid) {
    return true;
  }
  if (options.owner && info.uid != *options.owner) return false;
  if (options.group && info.gid != *options.group) return false;
  return (options.owner || options.group || !options.other_owner);
}

// "uid 1000", or "1000:1000" where the group is judged too.
std::string ownerText(const FileInfo& info, const TrustOptions& options) {
  if (options.group || options.other_owner) return fmt::format("{}:{}", info.uid, info.gid);
  return fmt::format("uid {}", info.uid);
}

std::string wantedOwnerText(const TrustOptions& options) {
  std::string wanted;
  if (options.owner && options.group) {
    wanted = fmt::format("{}:{}", *options.owner, *options.group);
  } else if (options.owner) {
    wanted = std::to_string(*options.owner);
  } else if (options.group) {
    wanted = fmt::format("group {}", *options.group);
  }
  if (options.other_owner) {
    const std::string other =
        fmt::format("{}:{}", options.other_owner->uid, options.other_owner->gid);
    wanted = wanted.empty() ? other : wanted + " or " + other;
  }
  return wanted;
}

}  // namespace

Status detail::judgeFinal(const TrustedFile& file, const TrustOptions& options) {
  const FileInfo& info = file.info;
  const std::string& path = file.path;
  if (info.IsSymlink()) return symlinkRefusal(path);  // O_PATH|O_NOFOLLOW would open the link
  if (!kindMatches(options.kind, info)) {
    return refusal(kTrustType, path, fmt::format("{} is not {}", path, kindText(options.kind)));
  }
  if (!ownerAdmitted(info, options)) {
    return refusal(kTrustOwner, path,
                   fmt::format("{} is owned by {}, not {}", path, ownerText(info, options),
                               wantedOwnerText(options)));
  }
  if ((info.Perm() & options.forbidden_bits) != 0) {
    return refusal(kTrustMode, path, fmt::format("{} has unsafe mode {:04o}", path, info.Perm()));
  }
  if (options.exact_mode && info.Perm() != *options.exact_mode) {
    return refusal(
        kTrustMode, path,
        fmt::format("{} has mode {:04o}, not {:04o}", path, info.Perm(), *options.exact_mode));
  }
  if (options.max_links != 0 && info.nlink > options.max_links) {
    return refusal(kTrustLinks, path, fmt::format("{} has {} hard links", path, info.nlink));
  }
  if (options.max_size && info.size >= 0 && static_cast<uint64_t>(info.size) > *options.max_size) {
    return refusal(kTrustSize, path,
                   fmt::format("{} is larger than {} bytes", path, *options.max_size));
  }
  return Ok();
}

namespace {

uint32_t randomPart(int attempt) {
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    random = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
  }
  return random;
}

bool sameFile(int dir, const std::string& name, int fd) {
  struct stat by_name;
  struct stat by_fd;
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// A temporary of ours, held with an flock for as long as it lives, so that the stale sweep of
// another writer can tell it from one whose writer died.
struct Temporary {
  UniqueFd fd;
  std::string name;
  std::string path;  // for messages
};

Result<Temporary> createTemporary(const TrustedFile& dir, std::string_view prefix,
                                  std::string_view suffix) {
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos) {
    return Failf("pattern contains path separator");
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}{}{}", prefix, randomPart(attempt), suffix);
    std::string path = joinForMessage(dir.path, name);
    int fd = retryEintr([&] {
      return ::openat(dir.fd.get(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return pathError("open", path, errno);
    }
    Temporary temp{UniqueFd(fd), std::move(name), std::move(path)};
    if (::flock(temp.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Held by a sweep that found it before our lock: it is going away; take another name.
      if (errno == EWOULDBLOCK) continue;
      // No locks on this file system: the sweep cannot lock it either, so it stays ours.
      return temp;
    }
    // A sweep may have locked, removed and released it before our lock: then the name is no
    // longer ours.
    if (!sameFile(dir.fd.get(), temp.name, temp.fd.get())) continue;
    return temp;
  }
  return pathError("createtemp", joinForMessage(dir.path, fmt::format("{}*{}", prefix, suffix)),
                   EEXIST);
}

bool matchesTemporaryPattern(std::string_view name, std::string_view prefix,
                             std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  std::string_view random = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(random.begin(), random.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Moves the temporary to the target's name in the same directory.
Status moveIntoPlace(const TrustedFile& dir, const Temporary& temp, const std::string& name,
                     const std::string& target, bool keep_existing) {
  const int d = dir.fd.get();
  auto linkError = [&](std::string_view op, int err) {
    return std::unexpected(Error::AtPath(
        fmt::format("{} {} {}: {}", op, temp.path, target, ErrnoText(err)), err, target));
  };
  if (!keep_existing) {
    if (::renameat(d, temp.name.c_str(), d, name.c_str()) != 0) return linkError("rename", errno);
    return Ok();
  }
  if (::renameat2(d, temp.name.c_str(), d, name.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  if (errno != EINVAL && errno != ENOSYS) return linkError("rename", errno);
  // The file system cannot refuse a rename over an existing name; a link can.
  if (::linkat(d, temp.name.c_str(), d, name.c_str(), 0) != 0) return linkError("link", errno);
  (void)::unlinkat(d, temp.name.c_str(), 0);
  return Ok();
}

}  // namespace

void testing::SetHook(Hook h) { hook() = std::move(h); }

void detail::FireHook(testing::Point point, const std::string& path) {
  if (hook()) hook()(point, path);
}

Result<UniqueFd> OpenNoFollow(const std::string& path, int final_flags, mode_t mode,
                              const DirJudge& judge) {
  TrustOptions walk;
  walk.judge = judge;
  Walked w = HX_TRY(walkToParent(path, walk));
  int fd = retryEintr([&] {
    return ::openat(w.parent.get(), w.name.c_str(), final_flags | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd < 0) {
    int err = errno;
    if ((err == ENOTDIR || err == ELOOP) && isSymlinkAt(w.parent.get(), w.name)) {
      return symlinkRefusal(w.path);
    }
    return pathError("open", path, err);
  }
  UniqueFd next(fd);
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing: refuse it here.
  struct stat st;
  if (::fstat(next.get(), &st) == 0 && S_ISLNK(st.st_mode)) return symlinkRefusal(w.path);
  return next;
}

Result<TrustedFile> OpenTrusted(const std::string& path, const TrustOptions& options) {
  Walked w = HX_TRY(walkToParent(path, options));
  TrustedFile file;
  file.fd = HX_TRY(openFinal(w, options, file.created));
  file.path = w.path;
  file.info = HX_TRY(Fstat(file.fd.get(), file.path));
  HX_TRY(detail::judgeFinal(file, options));
  // A path that names the start itself passed nothing on its way.
  if (w.name != ".") keepParent(w, options);
  fire(testing::Point::kOpened, file.path);
  return file;
}

Result<TrustedFile> OpenTrustedParent(const std::string& path, const TrustOptions& options) {
  TrustOptions walk = options;
  walk.create_parents = std::nullopt;
  Walked w = HX_TRY(walkToParent(path, walk));
  // The path names the start itself: it has no directory holding it.
  if (w.name == ".") return pathError("open", w.path, EINVAL);
  TrustedFile dir;
  // The walk holds the directory as O_PATH; a descriptor that can be synced and listed is taken
  // from it, relative to it, so it is the very directory the walk judged.
  int fd =
      retryEintr([&] { return ::openat(w.parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd >= 0) {
    dir.fd.reset(fd);
  } else if (errno == EACCES) {
    dir.fd = std::move(w.parent);
  } else {
    return pathError("open", w.path, errno);
  }
  dir.path = w.parent_path;
  dir.info = HX_TRY(Fstat(dir.fd.get(), dir.path));
  TrustOptions final_options;
  final_options.kind = FileKind::kDirectory;
  final_options.owner = options.owner;
  final_options.group = options.group;
  final_options.other_owner = options.other_owner;
  final_options.forbidden_bits = options.forbidden_bits;
  final_options.exact_mode = options.exact_mode;
  HX_TRY(detail::judgeFinal(dir, final_options));
  return dir;
}

Result<std::string> ReadTrusted(TrustedFile& file, size_t limit) {
  if (!file.info.IsRegular()) {
    return refusal(kTrustType, file.path, fmt::format("{} is not a regular file", file.path));
  }
  const size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  // The judged size says how much to expect; a file that grew is caught below either way.
  out.reserve(std::min(want, static_cast<size_t>(std::max<off_t>(file.info.size, 0)) + 1));
  char buffer[65536];
  while (out.size() < want) {
    size_t chunk = std::min(sizeof buffer, want - out.size());
    ssize_t n = ::pread(file.fd.get(), buffer, chunk, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", file.path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (out.size() > limit) {
    return refusal(kTrustSize, file.path,
                   fmt::format("{} is larger than {} bytes", file.path, limit));
  }
  fire(testing::Point::kRead, file.path);
  FileInfo after = HX_TRY(Fstat(file.fd.get(), file.path));
  // A writer that changed the file while it was read leaves a mix of old and new bytes. (The
  // change time is not compared: a rename or a new link changes it, not the bytes.)
  if (after.size != file.info.size || after.mtime_ns != file.info.mtime_ns ||
      static_cast<size_t>(after.size) != out.size()) {
    return refusal(kTrustChanged, file.path, fmt::format("{} changed while reading", file.path));
  }
  return out;
}

Result<BoundedFile> ReadBoundedFile(const std::string& path, size_t limit, bool follow_final_link) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_final_link ? 0 : O_NOFOLLOW);
  auto fd = Open(path, flags);
  if (!fd) {
    if (!follow_final_link && fd.error().Code() == ELOOP) return symlinkRefusal(path);
    return std::unexpected(fd.error());
  }
  const FileInfo info = HX_TRY(Fstat(fd->get(), path));
  // A directory fails as reading it would (os.ReadFile's text); only what could block or never
  // end (a FIFO, a device, a socket) is refused by type.
  if (info.IsDir()) return pathError("read", path, EISDIR);
  if (!info.IsRegular()) {
    return refusal(kTrustType, path, fmt::format("{} is not a regular file", path));
  }
  auto too_large = [&] {
    return refusal(kTrustSize, path, fmt::format("{} is larger than {} bytes", path, limit));
  };
  if (info.size >= 0 && static_cast<uint64_t>(info.size) > limit) return too_large();
  std::string out = HX_TRY(ReadFd(fd->get(), limit == SIZE_MAX ? limit : limit + 1, path));
  if (out.size() > limit) return too_large();
  return BoundedFile{std::move(out), info};
}

Result<std::string> ReadBounded(const std::string& path, size_t limit, bool follow_final_link) {
  BoundedFile file = HX_TRY(ReadBoundedFile(path, limit, follow_final_link));
  return std::move(file.data);
}

Result<FileInfo> LstatAt(const TrustedFile& dir, const std::string& name) {
  const std::string path = joinForMessage(dir.path, name);
  if (name.empty() || name.find('/') != std::string::npos) return pathError("lstat", path, EINVAL);
  struct stat st;
  if (retryEintr([&] { return ::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return pathError("lstat", path, errno);
  }
  return FromStat(st);
}

Result<std::string> ReadlinkAt(const TrustedFile& dir, const std::string& name) {
  const std::string path = joinForMessage(dir.path, name);
  if (name.empty() || name.find('/') != std::string::npos) {
    return pathError("readlink", path, EINVAL);
  }
  return detail::readLink(dir.fd.get(), name.c_str(), path);
}

Status ChangeOwner(const TrustedFile& file, uid_t uid, gid_t gid) {
  return Fchown(file.fd.get(), uid, gid, file.path);
}

Status ChangeMode(const TrustedFile& file, mode_t mode) {
  return Fchmod(file.fd.get(), mode, file.path);
}

namespace {

// The dead temporaries of one ReplaceFile pattern in `directory`, of `owner` or of this process.
int removeStaleTemporaries(const TrustedFile& directory, std::string_view prefix,
                           std::string_view suffix, uid_t owner) {
  const int dir = directory.fd.get();
  int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* stream = ::fdopendir(list_fd);
  if (stream == nullptr) {
    ::close(list_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(stream)) {
    if (matchesTemporaryPattern(entry->d_name, prefix, suffix)) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);

  int removed = 0;
  for (const std::string& name : names) {
    if (detail::removeDeadTemporary(directory, name, owner, detail::TemporaryKind::kFile)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

int RemoveStaleTemporaries(const TrustedFile& directory, std::string_view prefix,
                           std::string_view suffix) {
  return removeStaleTemporaries(directory, prefix, suffix, ::geteuid());
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  TrustedFile opened;
  const TrustedFile* dir = options.directory;
  std::string name;
  std::string target;
  if (dir != nullptr) {
    if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos) {
      return pathError("open", joinForMessage(dir->path, path), EINVAL);
    }
    name = path;
    target = joinForMessage(dir->path, name);
  } else {
    target = HX_TRY(path::Abs(path));
    name = path::Base(target);
    TrustOptions directory_options;
    directory_options.kind = FileKind::kDirectory;
    opened = HX_TRY(OpenTrusted(path::Dir(target), directory_options));
    dir = &opened;
  }
  if (options.remove_stale_temporaries) {
    // A temporary gets the file's owner before its data: a dead one of that owner is ours too.
    (void)removeStaleTemporaries(*dir, options.temp_prefix, options.temp_suffix,
                                 options.owner ? options.owner->uid : ::geteuid());
  }

  Temporary temp = HX_TRY(createTemporary(*dir, options.temp_prefix, options.temp_suffix));
  struct RemoveTemp {
    const TrustedFile& dir;
    const std::string& name;
    bool armed = true;
    ~RemoveTemp() {
      if (armed) (void)::unlinkat(dir.fd.get(), name.c_str(), 0);
    }
  } remove_temp{*dir, temp.name};

  // Owner and mode come before the data, so the content never exists in another form.
  if (options.owner)
    HX_TRY(Fchown(temp.fd.get(), options.owner->uid, options.owner->gid, temp.path));
  HX_TRY(Fchmod(temp.fd.get(), options.mode, temp.path));
  HX_TRY(WriteAll(temp.fd.get(), data, temp.path));
  HX_TRY(Fsync(temp.fd.get(), temp.path));
  fire(testing::Point::kBeforeRename, target);
  HX_TRY(moveIntoPlace(*dir, temp, name, target, options.keep_existing_target));
  remove_temp.armed = false;
  // The data was synced above; the close only gives up the sweep lock.
  (void)temp.fd.close();
  return Fsync(dir->fd.get(), dir->path);
}

Status RemoveAt(const TrustedFile& dir, const std::string& name) {
  const std::string path = joinForMessage(dir.path, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return pathError("remove", path, EINVAL);
  }
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) == 0) return Ok();
  // The unlink error speaks for a non-directory, the rmdir error for a directory.
  if (errno != ENOTDIR) err = errno;
  return pathError("remove", path, err);
}

Status SymlinkAt(const std::string& target, const TrustedFile& dir, const std::string& name) {
  const std::string path = joinForMessage(dir.path, name);
  int err = EINVAL;
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
    if (retryEintr([&] { return ::symlinkat(target.c_str(), dir.fd.get(), name.c_str()); }) == 0) {
      return Ok();
    }
    err = errno;
  }
  return std::unexpected(
      Error(fmt::format("symlink {} {}: {}", target, path, ErrnoText(err)), err));
}

Status RemoveNoFollow(const std::string& path) {
  TrustOptions options;
  options.kind = FileKind::kDirectory;
  const TrustedFile dir = HX_TRY(OpenTrusted(path::Dir(path), options));
  return RemoveAt(dir, path::Base(path));
}

}  // namespace harbex::sys::fs
