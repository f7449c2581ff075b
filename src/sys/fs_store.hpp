// The protected-record store: one rule per read discipline, and a handle on a judged directory
// through which every act on its entries goes.
//
// Root reads a record only after it has judged it, and it must act on what it judged, not on
// whatever a path names a moment later. So a directory is opened once, link-free from "/" and
// judged on its descriptor, and everything done to an entry of it (read, digest, first-version
// create, replace, look, remove) goes relative to that descriptor, as systemd acts with *at()
// on what chase() returned: a directory swapped for a link after the judgement redirects
// nothing. The path a handle keeps is for messages only.
//
// A rule says what a record must be: who may own it, which permission bits must be clear (or its
// exact mode), how many links and bytes it may have, its kind, which directories above it are
// judged and how, what a second status after the read must still show, and how each refusal
// reads (the caller's own texts; an empty text keeps the refusal as sys::fs words it). Errors of
// the system calls (open, status, read, create, rename, unlink, sync) come back unchanged, so a
// caller can still tell "does not exist".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::sys::fs {

// Who may own what a rule admits.
struct OwnerRule {
  std::optional<uid_t> uid;       // the owner (none: anyone)
  std::optional<gid_t> gid;       // the group, with that owner (none: any group)
  std::optional<FileOwner> also;  // one more owner pair admitted besides them, uid and gid exact
};
inline OwnerRule AnyOwner() { return {}; }
inline OwnerRule OwnedBy(uid_t uid, gid_t gid) { return {uid, gid, std::nullopt}; }
inline OwnerRule OwnedByUser(uid_t uid) { return {uid, std::nullopt, std::nullopt}; }
// Root (whatever the group), or exactly `pair`.
inline OwnerRule RootOr(FileOwner pair) { return {0, std::nullopt, pair}; }

// What the status taken again after a read must still show against the status judged at the
// open. Every level includes ReadTrusted's own check (the same size and modification time, and
// as many bytes as the size).
enum class AfterRead {
  kUnchanged,
  // And the same single-linked file: device, inode, mode, owner and group equal, one link each.
  kSameFile,
  // And every field of the status equal, the link count and the change time included.
  kSameStatus,
};

// How a rule's refusals read. Each refusal keeps its code (kTrustType ... kTrustChanged) and the
// entry's path whatever its text, and the refusal in sys::fs words it replaces as its cause
// unless the texts stand `alone` (for an owner whose refusals are its fixed texts and nothing
// more).
struct RuleTexts {
  std::string unsafe;      // the status fails the rule: kind, owner, mode, links or size
  std::string too_large;   // the status shows more bytes than the bound (empty: as `unsafe`)
  std::string changed;     // the file changed during the read (the second status differs)
  std::string overflow;    // more bytes came than the bound (empty: as `changed`)
  std::string unreadable;  // the read itself failed (empty: the system call's error unchanged)
  // Open errors (not refusals of the status) are wrapped "<open_context>: <error>" (empty: left
  // unchanged).
  std::string open_context;
  // For a removal (RecordDirectory::Remove): the name no longer holds the file that was verified
  // (empty: as `changed`); and the look at the name before the unlink, or the unlink itself,
  // failed: this text, the error its cause (empty: a failed look reads as `replaced` with the
  // error as its cause, a failed unlink as its error).
  std::string replaced;
  std::string unremovable;
  bool alone = false;
};

// How a read by path (ReadRecord) reaches its entry. The store's own walk follows no link from
// "/"; a record that its owner reads by path, as any program opening it would (the configuration,
// the unit files, the installer's journal outside the recoveries), is opened once by its path
// instead, following links (or all but a final one), and judged as sys::fs::ReadBoundedFile
// judges it: a regular file within the rule's bound, nothing else (owner, mode, links, the
// judges of the way and the second status do not apply). A handle's acts always walk link-free.
enum class PathWalk {
  kNoLinks,
  kFollowLinks,
  kFollowAllButFinalLink,
};

struct RecordRule {
  // A directory rule (kDirectory) judges a directory a handle is opened on; any other kind is a
  // rule for an entry. An entry is always opened whatever it is (a FIFO or device returns at once)
  // and then judged by its kind, so that a socket at its path fails with the open's own error.
  FileKind kind = FileKind::kRegular;
  OwnerRule owner;
  mode_t forbidden_bits = 0;         // permission bits that must be clear (022, 077)
  std::optional<mode_t> exact_mode;  // the permission bits (07777 part) exactly
  nlink_t max_links = 0;             // 0: any number
  std::optional<uint64_t> max_size;  // the bound of the status and of every read
  // Judges "/" itself, on the descriptor the walk from it starts from, before anything below it.
  DirJudge root;
  // Judges every directory a walk from "/" passes: for a handle opened on a directory, those
  // above it; for one opened on the directory holding an entry (OpenHolding), that directory too.
  DirJudge ancestors;
  // The caller's own judgement of an entry's status, made after the rule's (kind, owner, mode,
  // links, size) and before anything is read, its refusal standing as it is: for a record whose
  // owner words each property's refusal differently.
  std::function<Status(const FileInfo&)> judge;
  AfterRead after_read = AfterRead::kUnchanged;
  // For a read by path (ReadRecord, DigestRecord): a refusal of `root` or `ancestors` is held
  // back until the entry has been opened and judged, so that a caller asking about a file hears
  // first what is wrong with the file (or that it does not exist), and about the way to it only
  // once the file itself passed.
  bool entry_first = false;
  PathWalk walk = PathWalk::kNoLinks;
  RuleTexts texts;
  // How an error of a system call reads (the open of the entry, a read of it where
  // `texts.unreadable` is empty), for a record whose owner words them in its own way: given, it
  // takes the place of `texts.open_context`. A refusal of the rule, of `root`, `ancestors` or
  // `judge` is never passed to it.
  std::function<Error(Error)> reword;
};

// A rule for directories judged only by the link-free walk.
RecordRule AnyDirectory();

// What a read returns: the bytes and the statuses around them.
struct Record {
  std::string bytes;
  FileInfo judged;  // as judged at the open
  FileInfo after;   // taken after the read
};

// What a streamed digest returns: the bytes never held, only their SHA-256.
struct RecordDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;
  FileInfo judged;
  FileInfo after;
};

class PlanDirectories;

// An opened and judged directory. Copies share the one descriptor. It keeps, besides, the
// directories its open passed on the way from "/" (O_PATH descriptors, their statuses as then),
// so that the way can be judged again, and proved to still lead to it, without a walk.
class RecordDirectory {
 public:
  // `path` itself (absolute), walked link-free from "/" under a directory rule: `rule.root`
  // judges "/", `rule.ancestors` the directories above it, and the rule's owner and mode bits
  // the directory on its descriptor. Open errors name the directory ("open /d: ...").
  static Result<RecordDirectory> Open(const std::string& path, const RecordRule& rule);
  // The directory that holds the entry `path` (absolute), walked as the walk to the entry goes
  // (OpenTrustedParent): open errors name the entry, and `rule.ancestors` judges the directory
  // itself too. For a caller that starts from an entry's path, so that it fails as reading the
  // entry by its path would.
  static Result<RecordDirectory> OpenHolding(const std::string& path, const RecordRule& rule);
  // The subdirectory `name` (one component) of this one, opened relative to it and judged by the
  // rule's owner and mode bits. Open errors name it ("open /d/name: ...").
  Result<RecordDirectory> OpenDirectory(const std::string& name, const RecordRule& rule) const;

  const std::string& Path() const { return node_->dir.path; }  // for messages only
  // As judged at the open (of a PlanDirectory taken again from its kept handle, as judged then).
  const FileInfo& Info() const { return judged_; }
  // For the primitives of sys::fs that take a judged directory.
  const TrustedFile& File() const { return node_->dir; }
  std::string EntryPath(std::string_view name) const;

  // The directory's status now (fstat of the descriptor), judged by a directory rule: for an
  // act that needs the directory to be what it is at the moment of the act.
  Status Judge(const RecordRule& rule) const;

  // The entry `name` (one component) opened relative to the directory and judged by `rule`, not
  // read.
  Result<TrustedFile> OpenEntry(const std::string& name, const RecordRule& rule) const;
  // The entry read whole under `rule`: at most rule.max_size bytes (one more is asked for).
  Result<Record> Read(const std::string& name, const RecordRule& rule) const;
  // The entry's SHA-256, streamed under `rule` (never held in memory).
  Result<RecordDigest> Digest(const std::string& name, const RecordRule& rule) const;

  // The entry's status, not following a link (fstatat relative to the directory); errors print
  // like Lstat's ("lstat /d/name: ...").
  Result<FileInfo> Lstat(const std::string& name) const;
  // Whether anything is there, a dangling link included; a status error other than "does not
  // exist" comes back unchanged.
  Result<bool> Exists(const std::string& name) const;

  // A first version of `name` (CreateFirstVersion): absent or complete, never torn.
  Status Create(const std::string& name, std::string_view data,
                const FirstVersionOptions& options = {}) const;
  // `name` replaced through a temporary of this directory (ReplaceFile with the directory).
  Status Replace(const std::string& name, std::string_view data, ReplaceOptions options = {}) const;
  // `name` replaced through the fixed temporary `temp_name` (ReplaceThroughTemporary).
  Status ReplaceThrough(const std::string& name, const std::string& temp_name,
                        std::string_view data, const FixedTemporaryOptions& options) const;

  // Removes `name` once `verify` accepts what is there: the entry is read under `rule` on a
  // descriptor opened relative to the directory, `verify` judges that read, the entry must still
  // be that very file (device and inode, looked at relative to the directory; else
  // `rule.texts.replaced`), and it is then unlinked relative to the same descriptor (UnlinkAt)
  // and the directory synced (SyncDirectory), both durable steps of the crash seams.
  Status Remove(const std::string& name, const RecordRule& rule,
                const std::function<Status(const Record&)>& verify) const;
  // The same for an entry that is judged by its status only (a socket, which cannot be opened):
  // `verify` sees its status (fstatat, no link followed), then unlink and sync as Remove.
  Status RemoveIf(const std::string& name,
                  const std::function<Status(const FileInfo&)>& verify) const;
  // Removes whatever `name` is, a tree included, without following a link
  // (RemoveEntryNoFollow), and syncs the directory.
  Status RemoveWhatever(const std::string& name) const;
  // fsync of the directory (SyncDirectory: a durable step of the crash seams).
  Status Sync() const;

  // Whether the directory's path still leads to it: each directory from "/" down, looked at by
  // its name (no link followed) in the one above it as kept since the open, is still the very
  // directory (device and inode) the open passed. Opens nothing: a walk from "/" now would reach
  // the same directories, unless the way changes after this look. (The kept descriptors hold
  // their inodes, so a number cannot be reused by another directory while they are kept.)
  bool StillAt() const;

 private:
  friend class PlanDirectories;
  struct Node {
    TrustedFile dir;
    std::shared_ptr<const Node> parent;  // the directory above, as the open passed it
  };
  explicit RecordDirectory(std::shared_ptr<const Node> node)
      : node_(std::move(node)), judged_(node_->dir.info) {}
  // `dir` reached from `above` (none: from "/") through `way`, the directories it passed.
  static std::shared_ptr<const Node> below(std::shared_ptr<const Node> above,
                                           std::vector<TrustedFile> way, TrustedFile dir);
  // Judges the kept way as a walk to this directory (itself = false) or through it (true)
  // judges it: "/" by `rule.root`, every directory below it by `rule.ancestors`, on the status
  // of its kept descriptor now.
  Status judgeWay(const RecordRule& rule, bool itself) const;
  // The directory's status now, judged by a directory rule.
  Result<FileInfo> judgeNow(const RecordRule& rule) const;
  std::shared_ptr<const Node> node_;
  FileInfo judged_;
};

// The directory of one command's plan, named by its path and opened at its first act: the
// handle the command's steps and seams take for what they do in that directory. Every open
// through it goes as the walk from "/" it stands for (RecordDirectory::Open, OpenHolding,
// ReadRecord, DigestRecord) would go, with the same judgements and the same errors in the same
// order, but a directory the command has opened already is taken again from its kept handle when
// that handle is still at the path (StillAt), its way and itself judged again on their
// descriptors now; a directory below one the command holds is walked to from there. The way
// changed since (a directory renamed, replaced or mounted over), the walk from "/" is taken
// again. Copies share the command's handles.
class PlanDirectory {
 public:
  // A directory of no plan (one of its own, holding nothing yet): for a caller whose one act in
  // that directory is all it does there, and for tests.
  explicit PlanDirectory(std::string path);

  const std::string& Path() const { return path_; }
  std::string EntryPath(std::string_view name) const;
  // The plan it is a directory of.
  PlanDirectories Plan() const;

  // As RecordDirectory::Open(Path(), rule).
  Result<RecordDirectory> Open(const RecordRule& rule) const;
  // As RecordDirectory::OpenHolding(EntryPath(name), rule).
  Result<RecordDirectory> OpenFor(const std::string& name, const RecordRule& rule) const;
  // As ReadRecord(EntryPath(name), rule) and DigestRecord(EntryPath(name), rule).
  Result<Record> Read(const std::string& name, const RecordRule& rule) const;
  Result<RecordDigest> Digest(const std::string& name, const RecordRule& rule) const;

 private:
  friend class PlanDirectories;
  struct Handles;
  PlanDirectory(std::shared_ptr<Handles> handles, std::string path)
      : handles_(std::move(handles)), path_(std::move(path)) {}
  Result<TrustedFile> openEntry(const std::string& name, const RecordRule& rule) const;
  std::shared_ptr<Handles> handles_;
  std::string path_;
};

// The handles of one command's run: every PlanDirectory taken from it shares what the others
// opened. Made once by the command and dropped with it.
class PlanDirectories {
 public:
  PlanDirectories();
  // The directory at `path` (absolute): nothing is opened yet.
  PlanDirectory At(std::string path) const;
  // The directory that holds the entry `path`, for the acts on that entry by its name.
  PlanDirectory Holding(const std::string& path) const;
  // A directory its caller opened and judged, as a directory of the plan: taken again from that
  // handle like any the plan opened itself.
  PlanDirectory Keep(const RecordDirectory& dir) const;

 private:
  friend class PlanDirectory;
  explicit PlanDirectories(std::shared_ptr<PlanDirectory::Handles> handles)
      : handles_(std::move(handles)) {}
  // The directory at `path` (clean, absolute) under `rule` as the walk from "/" would open it:
  // `entry` names the entry the walk goes to when it is opened as that entry's holder
  // (OpenHolding), empty when it is opened as itself (Open).
  static Result<RecordDirectory> open(PlanDirectory::Handles& handles, const std::string& path,
                                      const std::string& entry, const RecordRule& rule);
  static void keep(PlanDirectory::Handles& handles, const RecordDirectory& dir);
  std::shared_ptr<PlanDirectory::Handles> handles_;
};

// A record read by its path, link-free from "/" under `rule` (root and ancestors judged as the
// rule says), or opened by path as `rule.walk` says: for a reader that acts on nothing else
// there. DigestRecord always walks link-free.
Result<Record> ReadRecord(const std::string& path, const RecordRule& rule);
// The entry at `path` opened as ReadRecord opens it (link-free) and judged under `rule`, not
// read: for a reader whose read is its own, such as a report its writer rewrites in place while
// it is being read, which is taken as the read finds it.
Result<TrustedFile> OpenRecord(const std::string& path, const RecordRule& rule);
Result<RecordDigest> DigestRecord(const std::string& path, const RecordRule& rule);
// The status of an opened entry judged by `rule` (kind, owner, mode, links, size), with the
// rule's refusal text: for a caller that judges a file it opened in more than one step.
Status JudgeRecord(const FileInfo& info, const std::string& path, const RecordRule& rule);

}  // namespace harbex::sys::fs
