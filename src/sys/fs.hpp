// File system primitives with Go-style path errors ("open /x: no such file or directory").
// Descriptors are always opened with O_CLOEXEC and owned by UniqueFd.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/fd.hpp"

namespace harbex::sys::fs {

// The fields of struct stat the agent judges.
struct FileInfo {
  mode_t mode = 0;  // st_mode: type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  off_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  bool IsSocket() const { return S_ISSOCK(mode); }
  mode_t Perm() const { return mode & 07777; }
};
FileInfo FromStat(const struct stat& st);

Result<FileInfo> Stat(const std::string& path);   // follows links; error "stat <path>: ..."
Result<FileInfo> Lstat(const std::string& path);  // does not follow; error "lstat <path>: ..."
Result<FileInfo> Fstat(int fd, const std::string& path_for_errors);

// Whole-file reads. ReadFile follows links (os.ReadFile). ReadFileLimit reads at most `limit`
// bytes (callers ask for one byte more than their bound to detect overflow).
Result<std::string> ReadFile(const std::string& path);
Result<std::string> ReadFileLimit(const std::string& path, size_t limit);
Result<std::string> ReadFd(int fd, size_t limit, const std::string& path_for_errors);
Status WriteAll(int fd, std::string_view data, const std::string& path_for_errors);

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);  // O_CLOEXEC added

// os.MkdirAll: creates missing parents with `mode` (subject to umask, like Go).
Status MkdirAll(const std::string& path, mode_t mode);
Status Chmod(const std::string& path, mode_t mode);
// chown following links, retried while it fails with EINTR; error "chown <path>: ...".
Status Chown(const std::string& path, uid_t uid, gid_t gid);
Status Fchown(int fd, uid_t uid, gid_t gid, const std::string& path_for_errors);
Status Fchmod(int fd, mode_t mode, const std::string& path_for_errors);
Status Rename(const std::string& from, const std::string& to);
// A rename that never replaces: EEXIST when `to` exists (renameat2 with RENAME_NOREPLACE; on a
// file system without it, a hard link and the removal of `from`, which never replace either).
Status RenameNoReplace(const std::string& from, const std::string& to);
Status Remove(const std::string& path);  // unlink, or rmdir for a directory (os.Remove)
Result<std::string> Readlink(const std::string& path);
// filepath.EvalSymlinks: the path with every link resolved; a dangling link or a missing
// component keeps its "does not exist" error.
Result<std::string> EvalSymlinks(const std::string& path);
Status Symlink(const std::string& target, const std::string& link);
Status Fsync(int fd, const std::string& path_for_errors);
Status FsyncDir(const std::string& dir);
bool Exists(const std::string& path);  // lstat succeeds
// The names in `dir` without "." and "..", sorted (os.ReadDir's order).
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Creates a new file exclusively in `dir` named prefix + random + suffix (Go's os.CreateTemp
// pattern "prefix*suffix"), mode 0600. Returns the descriptor and the full path.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                            std::string_view suffix);

// Link-free walk: opens `path` (absolute, cleaned) from "/" one component at a time with
// O_NOFOLLOW, so no symbolic link anywhere in it is followed. `final_flags` are the open flags
// of the last component (O_RDONLY, O_DIRECTORY|O_RDONLY, O_PATH, O_WRONLY|O_CREAT|O_EXCL, ...);
// `mode` is used when they create. A link in the path fails with ELOOP; the error names the
// link ("open /a/link: too many levels of symbolic links"); other errors name the whole path.
// `judge`, when given, sees every directory below "/" on the way (its path and the status of
// the open descriptor) before the walk goes on, and may refuse it.
using DirJudge = std::function<Status(const std::string& dir, const FileInfo& info)>;
Result<UniqueFd> OpenNoFollow(const std::string& path, int final_flags, mode_t mode = 0600,
                              const DirJudge& judge = nullptr);

// The user and group database.
struct UserInfo {
  std::string name;
  std::string uid;  // decimal text, as Go's os/user gives it
  std::string gid;
  std::string home;
};
// os/user.Lookup: error "user: unknown user <name>" when absent.
Result<UserInfo> LookupUser(const std::string& name);
Result<UserInfo> LookupUserId(uid_t uid);
// os/user.LookupGroupId: error "group: unknown groupid <gid>" when absent; returns the name.
Result<std::string> LookupGroupName(const std::string& gid);

}  // namespace harbex::sys::fs
