// Removal of whatever another user left under a name of a judged directory, a whole tree
// included, without following a link and without ever holding more than two of its directories
// open.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "sys/fs.hpp"
#include "sys/fs_internal.hpp"

namespace harbex::sys::fs {

namespace {

using detail::durable;
using detail::join;
using detail::pathError;
using detail::validName;

// One removal: the steps it has taken so far against its bound, and the name of the next
// directory moved up into the entry.
class Removal {
 public:
  Removal(dev_t device, std::string top_path, uint64_t max_steps)
      : device_(device), top_path_(std::move(top_path)), max_steps_(max_steps) {}

  // Removes `name` of the directory `parent` as whatever it is now.
  Status removeTop(int parent, const std::string& name) {
    return removeWhole(parent, name, top_path_, [&](int top) { return emptyTop(top); });
  }

 private:
  Status step() {
    if (++steps_ > max_steps_) {
      return std::unexpected(
          Error(fmt::format("remove {}: more than {} entries", top_path_, max_steps_)));
    }
    return Ok();
  }

  // Removes `name` of `parent`: a non-directory by its unlink, a directory by `empty` on its
  // descriptor and then its rmdir. An entry replaced meanwhile (a directory by a file, or one
  // filled again) is looked at again.
  Status removeWhole(int parent, const std::string& name, const std::string& path,
                     const std::function<Status(int)>& empty) {
    for (;;) {
      const std::optional<struct stat> dir = HX_TRY(directoryLeft(parent, name, path));
      if (!dir) return Ok();
      UniqueFd fd = HX_TRY(openDirectory(parent, name, path));
      if (!fd) continue;  // not a directory any more, or gone: looked at again
      HX_TRY(empty(fd.get()));
      fd.reset();
      HX_TRY(durable(faults::Step::kUnlink, "remove", path));
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
      if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
        return pathError("remove", path, errno);
      }
    }
  }

  // Looks at `name` of `dir` once more: gone, or a non-directory (then unlinked), leaves nothing;
  // a directory gives its status. A name that became a directory meanwhile is looked at again.
  Result<std::optional<struct stat>> directoryLeft(int dir, const std::string& name,
                                                   const std::string& path) {
    for (;;) {
      HX_TRY(step());
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return pathError("lstat", path, errno);
      }
      if (S_ISDIR(st.st_mode)) return st;
      auto gone = unlinkFile(dir, name, path);
      if (gone) return std::nullopt;
      if (!gone.error().Is(EISDIR)) return std::unexpected(gone.error());
    }
  }

  // unlinkat(name, 0); a name already gone is removed. EISDIR comes back for the caller to
  // take the entry as the directory it has become.
  Status unlinkFile(int dir, const std::string& name, const std::string& path) {
    HX_TRY(durable(faults::Step::kUnlink, "remove", path));
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
    return pathError("remove", path, errno);
  }

  // A directory of this removal, opened without following a link, on the removal's own file
  // system. An empty descriptor when the name is gone or no longer a directory.
  Result<UniqueFd> openDirectory(int parent, const std::string& name, const std::string& path) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return UniqueFd();
      return pathError("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
    // A mount in the tree is another file system's content, which no removal here may touch.
    if (st.st_dev != device_) return pathError("remove", path, EXDEV);
    return fd;
  }

  // Calls `each` with every name in the directory `fd` (from its start), a batch of entries at a
  // time, so that a directory of any size is listed in bounded memory. Returns whether it named
  // any entry. The directory may change while it is listed; a caller that needs it empty lists
  // it again until a listing names nothing.
  Result<bool> forEachEntry(int fd, const std::string& path,
                            const std::function<Status(const std::string&)>& each) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return pathError("seek", path, errno);
    bool any = false;
    alignas(struct dirent64) char buffer[32768];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n < 0) return pathError("readdirent", path, errno);
      if (n == 0) return any;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        any = true;
        HX_TRY(each(name));
      }
    }
  }

  // Empties the entry itself: its files go, and each subdirectory is flattened into it and then
  // removed, until a listing finds nothing.
  Status emptyTop(int top) {
    for (;;) {
      const bool any = HX_TRY(forEachEntry(
          top, top_path_, [&](const std::string& name) { return removeInTop(top, name); }));
      if (!any) return Ok();
    }
  }

  Status removeInTop(int top, const std::string& name) {
    const std::string path = join(top_path_, name);
    return removeWhole(top, name, path, [&](int sub) { return flatten(top, sub, path); });
  }

  // A subdirectory of the entry, emptied: its files go, its own subdirectories move up into the
  // entry (where a later listing of the entry finds them), until a listing finds nothing.
  Status flatten(int top, int sub, const std::string& path) {
    for (;;) {
      const bool any = HX_TRY(forEachEntry(sub, path, [&](const std::string& name) {
        return removeOrMoveUp(top, sub, name, join(path, name));
      }));
      if (!any) return Ok();
    }
  }

  Status removeOrMoveUp(int top, int sub, const std::string& name, const std::string& path) {
    for (;;) {
      const std::optional<struct stat> dir = HX_TRY(directoryLeft(sub, name, path));
      if (!dir) return Ok();
      // Checked before it moves: a mount point must stop the removal here, not be carried along.
      if (dir->st_dev != device_) return pathError("remove", path, EXDEV);
      auto moved = moveUp(top, sub, name, path);
      if (moved || !moved.error().Is(ENOTDIR)) return moved;
    }
  }

  // Moves the directory `name` of `sub` into the entry under a name not taken there.
  Status moveUp(int top, int sub, const std::string& name, const std::string& path) {
    for (;;) {
      const std::string fresh = ".harbex-removing-" + std::to_string(++moved_);
      HX_TRY(durable(faults::Step::kRename, "rename", path));
      if (::renameat2(sub, name.c_str(), top, fresh.c_str(), RENAME_NOREPLACE) == 0) return Ok();
      int err = errno;
      if ((err == EINVAL || err == ENOSYS) &&
          ::renameat(sub, name.c_str(), top, fresh.c_str()) == 0) {
        return Ok();  // over at most an empty directory of the entry's own: it goes anyway
      }
      if (err == EINVAL || err == ENOSYS) err = errno;
      if (err == ENOENT) return Ok();
      if (err != EEXIST && err != ENOTEMPTY && err != EISDIR) return pathError("rename", path, err);
      HX_TRY(step());  // the fresh name was taken: another one
    }
  }

  dev_t device_;
  std::string top_path_;
  uint64_t max_steps_;
  uint64_t steps_ = 0;
  uint64_t moved_ = 0;
};

}  // namespace

Status RemoveEntryNoFollow(const TrustedFile& dir, const std::string& name, uint64_t max_steps) {
  const std::string path = join(dir.path, name);
  if (!validName(name)) return pathError("remove", path, EINVAL);
  Removal removal(dir.info.dev, path, max_steps);
  return removal.removeTop(dir.fd.get(), name);
}

Status UnlinkAt(const TrustedFile& dir, const std::string& name) {
  const std::string path = join(dir.path, name);
  if (!validName(name)) return pathError("remove", path, EINVAL);
  HX_TRY(durable(faults::Step::kUnlink, "remove", path));
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) return Ok();
  return pathError("remove", path, errno);
}

}  // namespace harbex::sys::fs
