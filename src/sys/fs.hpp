// File system primitives with Go-style path errors ("open /x: no such file or directory").
// Descriptors are always opened with O_CLOEXEC and owned by UniqueFd.
#pragma once

#include <fcntl.h>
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

// Whole-file reads of files that are not records (/proc entries, a test's own files). ReadFile
// follows links (os.ReadFile). ReadFileLimit reads at most `limit` bytes (callers ask for one
// byte more than their bound to detect overflow). Both open non-blocking, so that a FIFO or a
// file lease held by someone else cannot stall the open. A record goes through one of the read
// disciplines below (ReadBounded, or the trusted open and read).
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

// ---- Trusted opens, bounded reads and replacements ---------------------------------------------
//
// Root must never be steered by a path that someone else can change between a check and its use.
// So a protected file is opened once, without following any link, and everything about it (its
// type, owner, mode, links, size) is judged on the open descriptor; owner and mode changes then
// go through that same descriptor (fchown/fchmod), and replacements happen relative to a
// descriptor of the directory. No by-path check precedes a by-path act.

// Why OpenTrusted, ReadTrusted or ReplaceFile refused. Each refusal's Error carries one of these
// as its code (Error::Find(code) gives it, Error::Path() the path concerned), so that a caller
// can map it to a message of its own; failing system calls keep their errno (ENOENT, EACCES,
// ENOTDIR for a non-directory in the middle of the path, ...). Negative, so never an errno.
inline constexpr int kTrustSymlink = -20;  // a component is a symbolic link (the cause is ELOOP)
inline constexpr int kTrustType = -21;     // the last component is not of the wanted type
inline constexpr int kTrustOwner = -22;    // not owned by the required uid
inline constexpr int kTrustMode = -23;     // forbidden permission bits set, or not the exact mode
inline constexpr int kTrustLinks = -24;    // more hard links than allowed
inline constexpr int kTrustSize = -25;     // larger than the bound (by its status or by reading)
inline constexpr int kTrustChanged = -26;  // the file changed while it was read

enum class FileKind { kAny, kRegular, kDirectory };

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// An open descriptor of a judged file, its status as judged (fstat of the descriptor) and the
// absolute path it was reached by (for messages only: never reopen by it).
struct TrustedFile {
  UniqueFd fd;
  FileInfo info;
  std::string path;
  bool created = false;  // OpenTrusted made the last component (see TrustOptions::create)
};

struct TrustOptions {
  // Start of the walk: "/" (the path must be absolute) or this directory (the path must be
  // relative to it, without ".."). Must outlive the call only.
  const TrustedFile* from = nullptr;
  FileKind kind = FileKind::kRegular;
  // O_RDONLY, O_WRONLY or O_RDWR for the last component; a directory is always opened O_RDONLY
  // (never O_PATH, so that fchown/fchmod and directory listings work on it).
  int access = O_RDONLY;
  // Create a missing last component with this mode (a file: O_CREAT, never truncating an
  // existing one; a directory: mkdirat). The creation mask applies, as for open(2); callers
  // that need the exact mode set it on the descriptor.
  std::optional<mode_t> create;
  // Create missing intermediate directories with this mode (as MkdirAll does, but never
  // through a link: each is made with mkdirat and opened O_NOFOLLOW relative to its parent).
  std::optional<mode_t> create_parents;
  std::optional<uid_t> owner;  // required owner of the last component
  std::optional<gid_t> group;  // required group of the last component, with `owner`
  // One more owner pair the last component may have instead (a record of root or of one service
  // user); uid and gid both exact.
  std::optional<FileOwner> other_owner;
  mode_t forbidden_bits = 0;  // permission bits that must be clear (022: no group/other write)
  std::optional<mode_t> exact_mode;  // required permission bits (07777 part of st_mode)
  nlink_t max_links = 0;             // 0: any number of hard links
  std::optional<uint64_t> max_size;  // larger files are refused by their status, before any read
  // Sees every directory on the way below the start (not the start, not the last component),
  // with its path and the status of its open descriptor, and may refuse it.
  DirJudge judge;
  // Sees "/" itself, on the very descriptor a walk from "/" starts from, before anything below
  // it is opened (not used with `from`): the root judged is the root walked.
  DirJudge root;
  // Given, receives the directories the walk passed on its way to the last component, kept open
  // (O_PATH) with their statuses and paths instead of closed, from the top: "/" first for a walk
  // from "/", the first below `from` for a walk from it. For a caller that keeps a directory and
  // must later judge the way to it again, or prove that the way still leads to it.
  std::vector<TrustedFile>* way = nullptr;
};

// Where directories are made (create_parents, or create of a directory), a file in their way
// reads as MkdirAll reports it: "mkdir /a/f: not a directory" (ENOTDIR; kTrustType when it is
// the last component).
//
// Walks `path` one component at a time with openat(O_NOFOLLOW|O_CLOEXEC): intermediates O_PATH|
// O_DIRECTORY, the last O_NONBLOCK|O_NOCTTY (a FIFO or device there returns at once and is then
// refused by its type), and judges the last on its descriptor in this order: type, owner, mode,
// links, size. Default messages name the path and the reason ("open /a/l: too many levels of
// symbolic links", "/a/f is not a regular file", "/a/f is owned by uid 1000, not 0", ...) and
// never contain file content.
Result<TrustedFile> OpenTrusted(const std::string& path, const TrustOptions& options = {});

// The directory that holds `path` (its last component is neither opened nor looked at), opened
// as the walk to `path` goes, so that it fails as OpenTrusted(path) would on the way: an open
// error names `path` ("open /d/f: no such file or directory" for a missing /d, "open /d/f: not
// a directory" for a /d that is none), a link is refused naming it, and `judge` sees every
// directory below the start up to and including this one. The directory is then judged on its
// descriptor by `owner`, `forbidden_bits` and `exact_mode` (`kind`, `access`, `create` and the
// size and link bounds do not apply). The descriptor is O_RDONLY, or O_PATH where this process
// may search the directory but not read it (entries can then be opened, looked at and removed
// relative to it, but it cannot be listed or synced).
Result<TrustedFile> OpenTrustedParent(const std::string& path, const TrustOptions& options = {});

// Reads a regular TrustedFile from its start: at most `limit` bytes are accepted (limit + 1 are
// asked for, so that a larger file is seen: kTrustSize), and a second fstat afterwards must show
// the same size and modification time as the status OpenTrusted judged and as many bytes as
// were read (kTrustChanged, "/a/f changed while reading"): a rewrite in place of the same size
// moves the modification time.
Result<std::string> ReadTrusted(TrustedFile& file, size_t limit);

// ---- The read by path ---------------------------------------------------------------------------
//
// What a root command reads by path (its configuration, the release state of a non-root caller,
// the unit files, the installer's journal outside the recoveries, the health file): the path is
// opened once, following links unless `follow_final_link` is false (then a link as the last
// component fails with kTrustSymlink), O_NONBLOCK|O_NOCTTY|O_CLOEXEC, so that neither a FIFO nor a
// device nor a file lease held by another user can make the open wait (a held lease fails at once
// with "open <path>: resource temporarily unavailable"). The descriptor must be a regular file
// (kTrustType, "<path> is not a regular file": no device can feed an endless read) of at most
// `limit` bytes by its status and by what is read (limit + 1 bytes are asked for; kTrustSize,
// "<path> is larger than <limit> bytes"). Open and read errors are the system call's, naming
// the path, so that a caller can still tell "does not exist".
Result<std::string> ReadBounded(const std::string& path, size_t limit,
                                bool follow_final_link = true);
// The same read, with the status of the descriptor the bytes came from, for a caller that judges
// who owns what it read.
struct BoundedFile {
  std::string data;
  FileInfo info;
};
Result<BoundedFile> ReadBoundedFile(const std::string& path, size_t limit,
                                    bool follow_final_link = true);

// The names in an opened directory without "." and "..", sorted (ReadDirNames of the directory
// the descriptor holds, whatever its path has become since). Errors name dir.path.
Result<std::vector<std::string>> ReadDirNamesAt(const TrustedFile& dir);

// The status of `name` (one component) in an opened directory, not following a link: lstat
// relative to the descriptor. Errors print like Lstat's ("lstat /d/name: ...").
Result<FileInfo> LstatAt(const TrustedFile& dir, const std::string& name);
// The target text of the symbolic link `name` (one component) in an opened directory:
// readlink relative to the descriptor. Errors print like Readlink's ("readlink /d/name: ...").
Result<std::string> ReadlinkAt(const TrustedFile& dir, const std::string& name);

// Owner and mode changes on the judged descriptor; the owner change is retried while EINTR.
Status ChangeOwner(const TrustedFile& file, uid_t uid, gid_t gid);
Status ChangeMode(const TrustedFile& file, mode_t mode);

struct ReplaceOptions {
  mode_t mode = 0600;              // set on the temporary (fchmod) before any data is written
  std::optional<FileOwner> owner;  // set on the temporary (fchown) before the mode, when given
  // The temporary's name: prefix, decimal random part, suffix (".harbex-" ".tmp";
  // ".harbex-unit-" ".tmp"; ".harbex-runtime-attestation-" ".tmp").
  std::string_view temp_prefix = ".harbex-";
  std::string_view temp_suffix = ".tmp";
  // The target's directory, already opened (and judged) by the caller; `path` is then the
  // target's name in it (one component). Without it the directory of `path` (absolute, or made
  // so) is opened with OpenTrusted as a directory: no link anywhere is followed.
  const TrustedFile* directory = nullptr;
  // First remove stale temporaries of this very pattern from the directory: regular files with
  // one link, owned by `owner` (which every temporary is given before its data) or by this
  // process's user, that no live writer holds (the rule of RemoveStaleTemporaries).
  bool remove_stale_temporaries = false;
  // Never replace an existing target: the move is renameat2(RENAME_NOREPLACE) (link and unlink
  // where the file system lacks it) and an existing target fails with EEXIST.
  bool keep_existing_target = false;
};

// Replaces (or creates) a file atomically: a new temporary in the target's directory
// (O_CREAT|O_EXCL|O_NOFOLLOW, owner and mode set on its descriptor), write, fsync, renameat
// over the target, fsync of the directory. Readers see the whole old or the whole new file;
// the temporary is removed on every failure this process sees, and a writer killed mid-way
// leaves one that the next writer with remove_stale_temporaries removes.
Status ReplaceFile(const std::string& path, std::string_view data,
                   const ReplaceOptions& options = {});

// Removes, best effort, the dead temporaries "prefix<digits>suffix" in `directory`: regular,
// single-link, owned by this process's user, and not locked by a live writer (every writer of
// ReplaceFile holds an flock on its temporary until the rename). Returns how many it removed.
int RemoveStaleTemporaries(const TrustedFile& directory, std::string_view prefix,
                           std::string_view suffix);

// Removes, best effort, what killed first-version, first-directory and fixed-name writers left in
// `directory` (CreateFirstVersion, CreateFirstDirectory, ReplaceThroughTemporary sweep it
// themselves), whichever file they were for: of `owner` or of this process's user, not held by a
// live writer. For a writer of another kind in the same directory (ReplaceFile sweeps only its
// own pattern).
void RemoveDeadFirstTemporaries(const TrustedFile& directory, uid_t owner);

// Test seams: called at fixed points so that a test can change the file system exactly
// between a check and a use. Never set outside tests.
namespace testing {
enum class Point {
  kOpened,  // OpenTrusted judged the last component and is about to return it (its path); also a
            // directory of a plan taken again from its kept handle (PlanDirectory::Open)
  kRead,    // ReadTrusted has read and is about to take the second status (the file's path)
  kBeforeRename,     // ReplaceFile wrote and synced the temporary and is about to move it (target)
  kBeforeTemporary,  // ReplaceThroughTemporary is about to make its fixed temporary (target)
  kSweepOpened,      // a sweep opened a dead writer's temporary and is about to lock it (its path)
};
using Hook = std::function<void(Point point, const std::string& path)>;
void SetHook(Hook hook);  // an empty hook clears it
}  // namespace testing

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

// ---- Entries of a judged directory --------------------------------------------------------------
//
// Root removes and links entries of a directory it has opened and judged (OpenTrusted with
// FileKind::kDirectory), by name relative to that descriptor: a directory swapped for a link
// after the judgement cannot redirect the act. `name` is one component.

// unlinkat(name) in `dir` (a directory entry with AT_REMOVEDIR, as Remove does); errors print
// like Remove's ("remove /d/name: ...").
Status RemoveAt(const TrustedFile& dir, const std::string& name);
// symlinkat(target, dir, name), retried while a signal interrupts it; errors print like
// Symlink's ("symlink <target> /d/name: ...").
Status SymlinkAt(const std::string& target, const TrustedFile& dir, const std::string& name);
// Removes `path` (absolute) by its name in its directory, which is opened with OpenTrusted as a
// directory: no link anywhere on the way is followed, so a directory re-pointed after the
// caller judged the entry cannot redirect the removal.
Status RemoveNoFollow(const std::string& path);

// ---- First versions and fixed-name temporaries (fs_first.cpp) -----------------------------------
//
// A file that must appear exclusively under its final name (a journal, a receipt, a marker, a
// drop-in) is never created there directly: a kill between that create and its write would
// leave an empty or partial file that every later reader refuses for ever. Instead it is written
// whole under a temporary name in the same directory, synced, given its owner and mode, and then
// moved to the final name with renameat2(RENAME_NOREPLACE), so the final name is absent or
// complete and an existing name still fails. Every temporary is held with an flock for as long
// as its writer lives, so that the next writer tells a dead writer's leftover (lock free) from a
// live one's (lock held) and removes only the first.
//
// A temporary is named after the file it was for, and a writer that died may be the last of that
// name (an attempt's journal, a journal an operator put aside). So each of these writers first
// removes every dead temporary of all of them in its directory, whatever file or attempt it
// names: an entry named exactly "." <file> ".first-" <16 lower-case hexadecimal digits>,
// "." <directory> ".firstdir-" <16 lower-case hexadecimal digits> or <file> ".tmp-" <lower-case
// UUID text>, reached without following a link, a regular single-link file (a directory: an
// empty one), owned by the writer's owner or by this process, whose lock is free and which is
// still that entry once locked. Nothing else there is ever removed.

struct FirstVersionOptions {
  mode_t mode = 0600;  // exact permission bits (fchmod, so no creation mask)
  // fchown to this pair (a gid of (gid_t)-1 keeps the group); none: the creating process's ids.
  std::optional<FileOwner> owner;
  // Given, it receives the status of the new file, taken on the writer's own descriptor once
  // the file has its name (so it is the file this call made, whatever the name shows later);
  // left as it was when the file did not get its name.
  FileInfo* created = nullptr;
};

// Creates `name` (one component) in the opened directory `dir` with `data` as a first version:
// the dead temporaries in `dir` (of `owner`) are removed first; an existing `name` fails with
// EEXIST reading "open <dir>/<name>: file exists", as an exclusive create of it would. Every
// failure before the move removes the temporary; after the move only the status and the
// directory sync can fail, and the complete file then stays.
Status CreateFirstVersion(const TrustedFile& dir, const std::string& name, std::string_view data,
                          const FirstVersionOptions& options = {});

struct FirstDirectoryOptions {
  mode_t mode = 0700;  // exact permission bits (fchmod, so no creation mask)
  // fchown to this pair (a gid of (gid_t)-1 keeps the group); none: the creating process's ids.
  std::optional<FileOwner> owner;
};

// Creates the directory `name` (one component) in the opened directory `parent` as a first
// version: made under a temporary name in `parent` (held with an flock while it is being made),
// given its owner and mode, synced, then moved to `name` with renameat2(RENAME_NOREPLACE), and
// `parent` synced. A kill at any step leaves `name` absent or complete (its owner and mode
// given); an existing `name` fails with EEXIST reading "mkdir <parent>/<name>: file exists", as
// an exclusive mkdir would. The dead temporaries in `parent` (of `owner`; directories only while
// empty) are removed first. Every failure before the move removes the temporary; after it only
// the parent's sync can fail, and the directory then stays.
Status CreateFirstDirectory(const TrustedFile& parent, const std::string& name,
                            const FirstDirectoryOptions& options = {});

struct FixedTemporaryOptions {
  mode_t mode = 0600;
  // The owner a dead writer's temporary must have to be removed (the owner of the file it was
  // to replace).
  uid_t stale_owner = 0;
  // Called once the temporary is held (created exclusively and locked) and before anything is
  // written into it; an error removes the temporary and is returned. While the temporary is
  // held no other writer of this pattern can move a file over `name`, so a compare made here
  // cannot be overtaken.
  std::function<Status()> held;
};

// Replaces `name` in `dir` through the temporary `temp_name` of the same directory (named
// <name> ".tmp-" <UUID>, as a journal's <journal> ".tmp-" <transaction>): the dead temporaries in
// `dir` (of `stale_owner`) are removed first; then it is created exclusively (a live writer's
// temporary makes this fail with its EEXIST error; a dead writer's of a name outside that form,
// a regular single-link file of `stale_owner` whose lock is free, is removed and the create
// tried once more), locked, written, synced, renamed over `name`, directory synced. Every
// failure before the rename removes the temporary.
Status ReplaceThroughTemporary(const TrustedFile& dir, const std::string& name,
                               const std::string& temp_name, std::string_view data,
                               const FixedTemporaryOptions& options);

// ---- Whatever another user left in a judged directory (fs_remove.cpp) --------------------------
//
// A directory that root judged (a service user's own, closed to everyone else) holds whatever
// that user put there: a file, a socket, a FIFO, a link to anything, a tree of any depth. Root
// removes such an entry by its name relative to the judged descriptor and follows no link on the
// way: a link goes, never its target; a directory is emptied through descriptors opened
// O_NOFOLLOW relative to their own parents, never by a path and never through "..", so nothing
// outside the entry is reached.

inline constexpr uint64_t kRemoveEntryMaxSteps = 1000000;

// Removes `name` (one component) of the opened directory `dir`, whatever it is: a non-directory
// by unlinkat, a directory with everything in it. A tree is flattened rather than descended:
// each subdirectory of the entry is emptied of its files and its own subdirectories are moved up
// into the entry (fresh names, the same file system), so at most two of its directories are open
// at a time whatever its depth, and no recursion follows its shape. A directory on another file
// system than `dir` (a mount in the tree) stops the removal with EXDEV before anything in it is
// touched; more than `max_steps` unlinks, moves and looks (a tree that grows as fast as it is
// removed) stop it with "remove <path>: more than <max_steps> entries". An entry already gone
// counts as removed; one replaced by another type while it is removed goes as what it is then.
// Every unlink, rmdir and move is a durable step of the crash seams (faults: kUnlink, kRename);
// `dir` is not synced (SyncDirectory).
Status RemoveEntryNoFollow(const TrustedFile& dir, const std::string& name,
                           uint64_t max_steps = kRemoveEntryMaxSteps);
// unlinkat(name, 0) in `dir` (never a directory), a durable step of the crash seams (kUnlink);
// errors print like Remove's ("remove /d/name: ...").
Status UnlinkAt(const TrustedFile& dir, const std::string& name);
// fsync of an opened directory, a durable step of the crash seams (kDirSync).
Status SyncDirectory(const TrustedFile& dir);

// Crash seams of the primitives above: the Nth durable step of a kind (counted from 1 across
// all of them since the last Arm) fails with EIO, or the process kills itself with SIGKILL just
// before it. Never armed outside tests.
namespace faults {
enum class Step { kWrite, kSync, kOwner, kMode, kRename, kLink, kDirSync, kUnlink };
enum class Action { kFail, kKill };
void Arm(Step step, int nth, Action action = Action::kFail);
void Disarm();
}  // namespace faults

}  // namespace harbex::sys::fs
