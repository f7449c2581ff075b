// The protected-record store: rules judged on descriptors, and a judged directory's handle.
#include "sys/fs_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <vector>

#include "sys/crypto.hpp"
#include "sys/fs_internal.hpp"
#include "sys/path.hpp"

namespace harbex::sys::fs {

namespace {

using detail::pathError;

// The trusted open's judgement of the rule's owner, mode, links and size (and, for a directory
// rule, its kind).
TrustOptions judgement(const RecordRule& rule, FileKind kind) {
  TrustOptions options;
  options.kind = kind;
  options.owner = rule.owner.uid;
  options.group = rule.owner.gid;
  options.other_owner = rule.owner.also;
  options.forbidden_bits = rule.forbidden_bits;
  options.exact_mode = rule.exact_mode;
  if (kind != FileKind::kDirectory) {
    options.max_links = rule.max_links;
    options.max_size = rule.max_size;
  }
  return options;
}

bool statusRefusal(const Error& error) {
  for (int code : {kTrustType, kTrustOwner, kTrustMode, kTrustLinks, kTrustSize}) {
    if (error.Code() == code) return true;
  }
  return false;
}

// A refusal in the rule's words, keeping the code and path of the refusal it replaces (and that
// refusal as its cause, unless the rule's texts stand `alone`).
std::unexpected<Error> inRuleWords(const Error& refused, const std::string& text,
                                   bool alone = false) {
  if (text.empty()) return std::unexpected(refused);
  return std::unexpected(
      Error::AtPath(text, refused.Code(), refused.Path(), alone ? nullptr : &refused));
}

// A file that is not the one judged any more, in `text` (empty: sys::fs words).
std::unexpected<Error> changedRefusal(const std::string& text, const std::string& path,
                                      const Error* cause = nullptr) {
  return std::unexpected(
      Error::AtPath(text.empty() ? fmt::format("{} changed while reading", path) : text,
                    kTrustChanged, path, cause));
}

std::unexpected<Error> changedRefusal(const RecordRule& rule, const std::string& path,
                                      const Error* cause = nullptr) {
  return changedRefusal(rule.texts.changed, path, cause);
}

// An open error in the rule's words; a refusal of the judge of the way (`judged`) stands as it is
// where the rule rewords system errors.
std::unexpected<Error> openFailure(const RecordRule& rule, Error error, bool judged = false) {
  if (rule.reword)
    return std::unexpected(judged ? std::move(error) : rule.reword(std::move(error)));
  if (rule.texts.open_context.empty()) return std::unexpected(std::move(error));
  return std::unexpected(Error::Wrap(rule.texts.open_context, std::move(error)));
}

// A failed read (or digest) in the rule's words.
std::unexpected<Error> readFailure(const RecordRule& rule, Error error) {
  if (!rule.texts.unreadable.empty()) {
    return std::unexpected(Error::WithCause(rule.texts.unreadable, std::move(error)));
  }
  if (rule.reword) return std::unexpected(rule.reword(std::move(error)));
  return std::unexpected(std::move(error));
}

// A status refusal in the rule's words: a size over the bound in its own, where it has them.
std::unexpected<Error> statusRefusalInRuleWords(const RecordRule& rule, const Error& refused) {
  if (refused.Code() == kTrustSize && !rule.texts.too_large.empty()) {
    return inRuleWords(refused, rule.texts.too_large, rule.texts.alone);
  }
  return inRuleWords(refused, rule.texts.unsafe, rule.texts.alone);
}

// `judge` (none: none), noting in `refused` that it refused.
DirJudge noting(const DirJudge& judge, bool& refused) {
  if (!judge) return nullptr;
  return [&refused, judge](const std::string& dir, const FileInfo& info) -> Status {
    Status verdict = judge(dir, info);
    refused = !verdict;
    return verdict;
  };
}

Status judgeDirectory(const TrustedFile& dir, const RecordRule& rule) {
  auto judged = detail::judgeFinal(dir, judgement(rule, FileKind::kDirectory));
  if (!judged) return inRuleWords(judged.error(), rule.texts.unsafe);
  return Ok();
}

// An entry opened whatever it is (so that what cannot be opened fails with its own error), then
// judged by the rule.
Result<TrustedFile> openEntry(const std::string& path, const TrustedFile* from,
                              const RecordRule& rule) {
  TrustOptions open;
  open.from = from;
  open.kind = FileKind::kAny;
  bool judged = false;        // the judge of the way below "/" refused, not the system
  bool root_refused = false;  // the judge of "/" refused: that refusal stands as it is
  if (from == nullptr) {
    open.root = noting(rule.root, root_refused);
    open.judge = noting(rule.ancestors, judged);
  }
  auto file = OpenTrusted(path, open);
  if (!file && root_refused) return std::unexpected(std::move(file.error()));
  if (!file) return openFailure(rule, std::move(file.error()), judged);
  HX_TRY(JudgeRecord(file->info, file->path, rule));
  return std::move(*file);
}

// A judge that never refuses on the walk but keeps its first refusal in `held`.
DirJudge holdingBack(const DirJudge& judge, std::optional<Error>& held) {
  if (!judge) return nullptr;
  return [&held, judge](const std::string& dir, const FileInfo& info) -> Status {
    if (held) return Ok();
    if (auto judged = judge(dir, info); !judged) held = std::move(judged.error());
    return Ok();
  };
}

// The entry at `path` (absolute) walked from "/": "/" (on the walk's own descriptor) and the
// ancestors judged as the rule says, before the entry or, with entry_first, after it.
Result<TrustedFile> openEntryByPath(const std::string& path, const RecordRule& rule) {
  if (!rule.entry_first) return openEntry(path, nullptr, rule);
  std::optional<Error> held_root;
  std::optional<Error> held;
  RecordRule entry = rule;
  entry.root = holdingBack(rule.root, held_root);
  entry.ancestors = holdingBack(rule.ancestors, held);
  TrustedFile file = HX_TRY(openEntry(path, nullptr, entry));
  if (held) return std::unexpected(std::move(*held));
  if (held_root) return std::unexpected(std::move(*held_root));
  return file;
}

bool sameSingleFile(const FileInfo& a, const FileInfo& b) {
  return a.nlink == 1 && b.nlink == 1 && a.dev == b.dev && a.ino == b.ino && a.mode == b.mode &&
         a.uid == b.uid && a.gid == b.gid;
}

bool sameStatus(const FileInfo& a, const FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.nlink == b.nlink &&
         a.uid == b.uid && a.gid == b.gid && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

// The second status of a read: what the rule requires it to still show.
Result<FileInfo> statusAfter(const TrustedFile& file, const RecordRule& rule, uint64_t count) {
  auto after = Fstat(file.fd.get(), file.path);
  if (!after) return changedRefusal(rule, file.path, &after.error());
  const FileInfo& judged = file.info;
  bool same = after->size >= 0 && static_cast<uint64_t>(after->size) == count &&
              after->size == judged.size && after->mtime_ns == judged.mtime_ns;
  if (rule.after_read == AfterRead::kSameFile) same = same && sameSingleFile(judged, *after);
  if (rule.after_read == AfterRead::kSameStatus) same = same && sameStatus(judged, *after);
  if (!same) return changedRefusal(rule, file.path);
  return *after;
}

uint64_t limitOf(const RecordRule& rule) { return rule.max_size.value_or(SIZE_MAX); }

std::unexpected<Error> overflowRefusal(const RecordRule& rule, const Error& refused) {
  return inRuleWords(refused,
                     rule.texts.overflow.empty() ? rule.texts.changed : rule.texts.overflow,
                     rule.texts.alone);
}

Result<Record> readOpened(TrustedFile& file, const RecordRule& rule) {
  auto bytes = ReadTrusted(file, static_cast<size_t>(limitOf(rule)));
  if (!bytes) {
    const Error& error = bytes.error();
    if (error.Code() == kTrustChanged) {
      return inRuleWords(error, rule.texts.changed, rule.texts.alone);
    }
    if (error.Code() == kTrustSize) return overflowRefusal(rule, error);
    return readFailure(rule, std::move(bytes.error()));
  }
  Record record;
  record.judged = file.info;
  record.after = HX_TRY(statusAfter(file, rule, bytes->size()));
  record.bytes = std::move(*bytes);
  return record;
}

Result<RecordDigest> digestOpened(TrustedFile& file, const RecordRule& rule) {
  const uint64_t limit = limitOf(rule);
  auto digest = FdSHA256HexBounded(file.fd.get(), limit, file.path);
  if (!digest) return readFailure(rule, std::move(digest.error()));
  if (digest->bytes > limit) {
    const Error refused = Error::AtPath(fmt::format("{} is larger than {} bytes", file.path, limit),
                                        kTrustSize, file.path);
    return overflowRefusal(rule, refused);
  }
  RecordDigest out;
  out.judged = file.info;
  out.after = HX_TRY(statusAfter(file, rule, digest->bytes));
  out.sha256 = std::move(digest->hex);
  out.size = digest->bytes;
  return out;
}

// The read of a record its owner reads by path (PathWalk): ReadBoundedFile's open and judgement,
// its refusals (kind, size) in the rule's words.
Result<Record> readByPath(const std::string& path, const RecordRule& rule) {
  auto file = ReadBoundedFile(path, static_cast<size_t>(limitOf(rule)),
                              rule.walk == PathWalk::kFollowLinks);
  if (!file) {
    const Error& error = file.error();
    if (error.Code() == kTrustType || error.Code() == kTrustSize) {
      return statusRefusalInRuleWords(rule, error);
    }
    if (rule.reword) return std::unexpected(rule.reword(std::move(file.error())));
    return std::unexpected(std::move(file.error()));
  }
  Record record;
  record.bytes = std::move(file->data);
  record.judged = file->info;
  record.after = file->info;
  return record;
}

}  // namespace

RecordRule AnyDirectory() {
  RecordRule rule;
  rule.kind = FileKind::kDirectory;
  return rule;
}

Status JudgeRecord(const FileInfo& info, const std::string& path, const RecordRule& rule) {
  TrustedFile view;
  view.info = info;
  view.path = path;
  auto judged = detail::judgeFinal(view, judgement(rule, rule.kind));
  if (!judged) {
    if (statusRefusal(judged.error())) return statusRefusalInRuleWords(rule, judged.error());
    return judged;
  }
  if (rule.judge) return rule.judge(info);
  return Ok();
}

Result<RecordDirectory> RecordDirectory::Open(const std::string& path, const RecordRule& rule) {
  std::vector<TrustedFile> way;
  TrustOptions open;
  open.kind = FileKind::kDirectory;
  open.root = rule.root;
  open.judge = rule.ancestors;
  open.way = &way;
  TrustedFile dir = HX_TRY(OpenTrusted(path, open));
  HX_TRY(judgeDirectory(dir, rule));
  return RecordDirectory(below(nullptr, std::move(way), std::move(dir)));
}

Result<RecordDirectory> RecordDirectory::OpenHolding(const std::string& path,
                                                     const RecordRule& rule) {
  std::vector<TrustedFile> way;
  TrustOptions open;
  open.root = rule.root;
  open.judge = rule.ancestors;
  open.way = &way;
  TrustedFile dir = HX_TRY(OpenTrustedParent(path, open));
  HX_TRY(judgeDirectory(dir, rule));
  return RecordDirectory(below(nullptr, std::move(way), std::move(dir)));
}

Result<RecordDirectory> RecordDirectory::OpenDirectory(const std::string& name,
                                                       const RecordRule& rule) const {
  if (!detail::validName(name)) return pathError("open", EntryPath(name), EINVAL);
  TrustOptions open;
  open.from = &node_->dir;
  open.kind = FileKind::kDirectory;
  TrustedFile dir = HX_TRY(OpenTrusted(name, open));
  HX_TRY(judgeDirectory(dir, rule));
  return RecordDirectory(below(node_, {}, std::move(dir)));
}

std::shared_ptr<const RecordDirectory::Node> RecordDirectory::below(
    std::shared_ptr<const Node> above, std::vector<TrustedFile> way, TrustedFile dir) {
  for (TrustedFile& passed : way) {
    above = std::make_shared<const Node>(Node{std::move(passed), std::move(above)});
  }
  return std::make_shared<const Node>(Node{std::move(dir), std::move(above)});
}

bool RecordDirectory::StillAt() const {
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->parent == nullptr) return node->dir.path == "/";
    auto now = LstatAt(node->parent->dir, path::Base(node->dir.path));
    if (!now || now->dev != node->dir.info.dev || now->ino != node->dir.info.ino) return false;
  }
  return false;
}

Status RecordDirectory::judgeWay(const RecordRule& rule, bool itself) const {
  if (!rule.root && !rule.ancestors) return Ok();
  std::vector<const TrustedFile*> way;
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    way.push_back(&node->dir);
  }
  std::reverse(way.begin(), way.end());
  // way.front() is "/": judged by `root` only, as a walk from it judges it.
  const size_t end = itself ? way.size() : way.size() - 1;
  for (size_t i = 0; i < way.size(); ++i) {
    if (i > 0 && (i >= end || !rule.ancestors)) break;
    if (i == 0 && !rule.root) continue;
    const TrustedFile& dir = *way[i];
    const FileInfo info = HX_TRY(Fstat(dir.fd.get(), dir.path));
    HX_TRY(i == 0 ? rule.root(dir.path, info) : rule.ancestors(dir.path, info));
  }
  return Ok();
}

std::string RecordDirectory::EntryPath(std::string_view name) const {
  return detail::join(node_->dir.path, name);
}

Status RecordDirectory::Judge(const RecordRule& rule) const {
  HX_TRY(judgeNow(rule));
  return Ok();
}

Result<FileInfo> RecordDirectory::judgeNow(const RecordRule& rule) const {
  TrustedFile now;
  now.path = node_->dir.path;
  now.info = HX_TRY(Fstat(node_->dir.fd.get(), node_->dir.path));
  HX_TRY(judgeDirectory(now, rule));
  return now.info;
}

Result<TrustedFile> RecordDirectory::OpenEntry(const std::string& name,
                                               const RecordRule& rule) const {
  if (!detail::validName(name)) return pathError("open", EntryPath(name), EINVAL);
  return openEntry(name, &node_->dir, rule);
}

Result<Record> RecordDirectory::Read(const std::string& name, const RecordRule& rule) const {
  TrustedFile file = HX_TRY(OpenEntry(name, rule));
  return readOpened(file, rule);
}

Result<RecordDigest> RecordDirectory::Digest(const std::string& name,
                                             const RecordRule& rule) const {
  TrustedFile file = HX_TRY(OpenEntry(name, rule));
  return digestOpened(file, rule);
}

Result<FileInfo> RecordDirectory::Lstat(const std::string& name) const {
  return LstatAt(node_->dir, name);
}

Result<bool> RecordDirectory::Exists(const std::string& name) const {
  auto info = Lstat(name);
  if (info) return true;
  if (info.error().IsNotExist()) return false;
  return std::unexpected(info.error());
}

Status RecordDirectory::Create(const std::string& name, std::string_view data,
                               const FirstVersionOptions& options) const {
  return CreateFirstVersion(node_->dir, name, data, options);
}

Status RecordDirectory::Replace(const std::string& name, std::string_view data,
                                ReplaceOptions options) const {
  options.directory = &node_->dir;
  return ReplaceFile(name, data, options);
}

Status RecordDirectory::ReplaceThrough(const std::string& name, const std::string& temp_name,
                                       std::string_view data,
                                       const FixedTemporaryOptions& options) const {
  return ReplaceThroughTemporary(node_->dir, name, temp_name, data, options);
}

Status RecordDirectory::Remove(const std::string& name, const RecordRule& rule,
                               const std::function<Status(const Record&)>& verify) const {
  TrustedFile file = HX_TRY(OpenEntry(name, rule));
  const Record record = HX_TRY(readOpened(file, rule));
  HX_TRY(verify(record));
  // The name must still be the file that was verified: an entry renamed over it since is not
  // one this removal may take.
  const RuleTexts& texts = rule.texts;
  auto unremovable = [&](const Error& error) -> std::unexpected<Error> {
    return std::unexpected(Error::WithCause(texts.unremovable, error));
  };
  const std::string& replaced = texts.replaced.empty() ? texts.changed : texts.replaced;
  auto now = Lstat(name);
  if (!now) {
    if (!texts.unremovable.empty()) return unremovable(now.error());
    return changedRefusal(replaced, file.path, &now.error());
  }
  if (now->dev != record.after.dev || now->ino != record.after.ino) {
    return changedRefusal(replaced, file.path);
  }
  if (auto unlinked = UnlinkAt(node_->dir, name); !unlinked) {
    if (texts.unremovable.empty()) return unlinked;
    return unremovable(unlinked.error());
  }
  return SyncDirectory(node_->dir);
}

Status RecordDirectory::RemoveIf(const std::string& name,
                                 const std::function<Status(const FileInfo&)>& verify) const {
  const FileInfo info = HX_TRY(Lstat(name));
  HX_TRY(verify(info));
  HX_TRY(UnlinkAt(node_->dir, name));
  return SyncDirectory(node_->dir);
}

Status RecordDirectory::RemoveWhatever(const std::string& name) const {
  HX_TRY(RemoveEntryNoFollow(node_->dir, name));
  return SyncDirectory(node_->dir);
}

Status RecordDirectory::Sync() const { return SyncDirectory(node_->dir); }

Result<Record> ReadRecord(const std::string& path, const RecordRule& rule) {
  if (rule.walk != PathWalk::kNoLinks) return readByPath(path, rule);
  TrustedFile file = HX_TRY(openEntryByPath(path, rule));
  return readOpened(file, rule);
}

Result<TrustedFile> OpenRecord(const std::string& path, const RecordRule& rule) {
  return openEntryByPath(path, rule);
}

Result<RecordDigest> DigestRecord(const std::string& path, const RecordRule& rule) {
  TrustedFile file = HX_TRY(openEntryByPath(path, rule));
  return digestOpened(file, rule);
}

// ---- the directories of a command's plan ----------------------------------------------------

struct PlanDirectory::Handles {
  // The directories opened for acts, by path, and those their walks passed (O_PATH, kept only
  // to walk on from), by path.
  std::map<std::string, RecordDirectory> opened;
  std::map<std::string, RecordDirectory> passed;
};

namespace {

// The path as a walk from "/" takes it, or none for a path such a walk refuses (the walk itself
// then says why).
std::optional<std::string> walkable(const std::string& p) {
  if (!path::IsAbs(p)) return std::nullopt;
  std::string clean = path::Clean(p);
  if (clean == "/") return std::nullopt;
  return clean;
}

}  // namespace

Result<RecordDirectory> PlanDirectories::open(PlanDirectory::Handles& handles,
                                              const std::string& path, const std::string& entry,
                                              const RecordRule& rule) {
  const bool holding = !entry.empty();
  // Opened already and still there: judged again as the walk would judge it now.
  if (auto it = handles.opened.find(path); it != handles.opened.end() && it->second.StillAt()) {
    RecordDirectory dir = it->second;
    HX_TRY(dir.judgeWay(rule, holding));
    dir.judged_ = HX_TRY(dir.judgeNow(rule));
    // Judged again as the open of it judged it: the test seam sees it as such an open.
    if (!holding) detail::FireHook(testing::Point::kOpened, dir.Path());
    return dir;
  }
  // The nearest directory above it that the command holds and that is still there: the walk
  // goes on from it, that directory and the way to it judged as the walk would judge them. "/"
  // itself is never where a walk goes on from: a directory in a tree the command holds nothing
  // of is walked to from "/" afresh.
  const RecordDirectory* base = nullptr;
  for (std::string up = path::Dir(path); base == nullptr && up != "/"; up = path::Dir(up)) {
    for (auto* held : {&handles.opened, &handles.passed}) {
      auto it = held->find(up);
      if (it != held->end() && it->second.StillAt()) {
        base = &it->second;
        break;
      }
    }
  }
  std::optional<RecordDirectory> opened;
  if (base == nullptr) {
    opened = holding ? HX_TRY(RecordDirectory::OpenHolding(entry, rule))
                     : HX_TRY(RecordDirectory::Open(path, rule));
  } else {
    HX_TRY(base->judgeWay(rule, /*itself=*/true));
    const std::string& target = holding ? entry : path;
    const std::string rest = target.substr(base->Path() == "/" ? 1 : base->Path().size() + 1);
    std::vector<TrustedFile> way;
    TrustOptions walk;
    walk.from = &base->node_->dir;
    walk.judge = rule.ancestors;
    walk.way = &way;
    TrustedFile dir;
    if (holding) {
      dir = HX_TRY(OpenTrustedParent(rest, walk));
    } else {
      walk.kind = FileKind::kDirectory;
      dir = HX_TRY(OpenTrusted(rest, walk));
    }
    HX_TRY(judgeDirectory(dir, rule));
    opened = RecordDirectory(RecordDirectory::below(base->node_, std::move(way), std::move(dir)));
  }
  keep(handles, *opened);
  return std::move(*opened);
}

void PlanDirectories::keep(PlanDirectory::Handles& handles, const RecordDirectory& dir) {
  for (auto node = dir.node_->parent; node != nullptr; node = node->parent) {
    handles.passed.insert_or_assign(node->dir.path, RecordDirectory(node));
  }
  handles.opened.insert_or_assign(dir.Path(), dir);
}

PlanDirectory PlanDirectories::Keep(const RecordDirectory& dir) const {
  keep(*handles_, dir);
  return At(dir.Path());
}

PlanDirectories::PlanDirectories() : handles_(std::make_shared<PlanDirectory::Handles>()) {}

PlanDirectory PlanDirectories::At(std::string path) const {
  return PlanDirectory(handles_, std::move(path));
}

PlanDirectory PlanDirectories::Holding(const std::string& path) const {
  return At(path::Dir(path));
}

PlanDirectory::PlanDirectory(std::string path)
    : handles_(std::make_shared<Handles>()), path_(std::move(path)) {}

PlanDirectories PlanDirectory::Plan() const { return PlanDirectories(handles_); }

std::string PlanDirectory::EntryPath(std::string_view name) const {
  return detail::join(path_, name);
}

Result<RecordDirectory> PlanDirectory::Open(const RecordRule& rule) const {
  const auto at = walkable(path_);
  if (!at) return RecordDirectory::Open(path_, rule);
  return PlanDirectories::open(*handles_, *at, "", rule);
}

Result<RecordDirectory> PlanDirectory::OpenFor(const std::string& name,
                                               const RecordRule& rule) const {
  const std::string entry = EntryPath(name);
  const auto at = walkable(entry);
  if (!at) return RecordDirectory::OpenHolding(entry, rule);
  return PlanDirectories::open(*handles_, path::Dir(*at), *at, rule);
}

Result<TrustedFile> PlanDirectory::openEntry(const std::string& name,
                                             const RecordRule& rule) const {
  const std::string entry = EntryPath(name);
  const auto at = walkable(entry);
  if (!at) return openEntryByPath(entry, rule);
  // The entry's directory as the walk to the entry passes it, judged only as that walk judges
  // it (the rule's root and ancestors), its failures those of the entry's open.
  const auto entryIn = [&](const RecordRule& entry_rule) -> Result<TrustedFile> {
    RecordRule way = AnyDirectory();
    way.root = entry_rule.root;
    way.ancestors = entry_rule.ancestors;
    auto dir = PlanDirectories::open(*handles_, path::Dir(*at), *at, way);
    if (!dir) return openFailure(entry_rule, std::move(dir.error()));
    return ::harbex::sys::fs::openEntry(path::Base(*at), &dir->File(), entry_rule);
  };
  if (!rule.entry_first) return entryIn(rule);
  std::optional<Error> held_root;
  std::optional<Error> held;
  RecordRule entry_rule = rule;
  entry_rule.root = holdingBack(rule.root, held_root);
  entry_rule.ancestors = holdingBack(rule.ancestors, held);
  TrustedFile file = HX_TRY(entryIn(entry_rule));
  if (held) return std::unexpected(std::move(*held));
  if (held_root) return std::unexpected(std::move(*held_root));
  return file;
}

Result<Record> PlanDirectory::Read(const std::string& name, const RecordRule& rule) const {
  // A record its owner reads by path is read so here too: no handle reaches it.
  if (rule.walk != PathWalk::kNoLinks) return readByPath(EntryPath(name), rule);
  TrustedFile file = HX_TRY(openEntry(name, rule));
  return readOpened(file, rule);
}

Result<RecordDigest> PlanDirectory::Digest(const std::string& name, const RecordRule& rule) const {
  TrustedFile file = HX_TRY(openEntry(name, rule));
  return digestOpened(file, rule);
}

}  // namespace harbex::sys::fs
