// The protected-record store against a scratch tree: every property of a rule refused with its
// code and its text, the judges of "/" and of the directories on the way, what a second status
// must still show, and a handle that keeps acting on the directory it judged after the path was
// swapped for a link.
#include "sys/fs_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_env_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"

namespace harbex::sys::fs {
namespace {

// Fixture over the scratch directory dir_ of its base class. Files are planted with Write, a
// RecordDirectory is opened on them with Dir, and P turns a relative name into the full path that
// the expected error texts quote.
class StoreTest : public harbex::testing::TempEnvTest {
 protected:
  StoreTest() : TempEnvTest({}) {}
  // A failed assertion leaves a test before its own clean-up, and the growing-file check in the
  // second-status test never clears its hook. The hooks capture locals of the test body by
  // reference, and those are gone by now, so the hook and any armed fault are dropped here before
  // the base class tears down.
  void TearDown() override {
    testing::SetHook(nullptr);
    faults::Disarm();
    TempEnvTest::TearDown();
  }
  // An empty name would give the directory with a trailing slash, which is why Dir passes dir_
  // itself in that case.
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // A file of this process with `data` and exactly `mode`, its directories made as needed.
  void Write(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    // Directories that exist already are left as they are, so a test may call Write again for the
    // same name to put fresh content there.
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    ReplaceOptions options;
    options.mode = mode;
    // A failed assertion returns from this helper only. The test is marked as failed but carries
    // on with its next line.
    ASSERT_TRUE(ReplaceFile(P(rel), data, options).has_value());
  }
  RecordDirectory Dir(const std::string& rel = "") {
    // AnyDirectory is the rule here, so tests that want the directory's owner or mode judged open
    // it themselves with a stricter one. The check below is an EXPECT because an ASSERT needs a
    // function that returns void.
    auto dir = RecordDirectory::Open(rel.empty() ? dir_ : P(rel), AnyDirectory());
    EXPECT_TRUE(dir.has_value()) << dir.error().Message();
    return std::move(*dir);
  }
};

// A rule that admits what Write makes: a regular 0644 file of this process, one link.
RecordRule Admitting() {
  // Tests take this rule as their baseline and change one property at a time, so a refusal can be
  // put down to that property.
  RecordRule rule;
  rule.owner = OwnedBy(::geteuid(), ::getegid());
  // Write permission for group and others. The default 0644 of Write has neither bit (0644 & 022
  // is 0) and passes.
  rule.forbidden_bits = 022;
  rule.max_links = 1;
  // The ten-byte files of these tests fit, and the 32-byte "big" files do not.
  rule.max_size = 16;
  return rule;
}

// Each row changes one property of the admitting rule. It is then run with the default text and
// with the rule's own text, through a directory handle and by path, and all of these must agree.
TEST_F(StoreTest, EachPropertyOfARuleIsRefusedWithItsCodeAndText) {
  Write("file", "0123456789");
  ASSERT_EQ(::mkdir(P("sub").c_str(), 0755), 0);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  struct Case {
    std::string name;
    std::string entry;
    std::function<void(RecordRule&)> change;
    int code;  // 0: admitted
    std::string text;
  };
  const std::string f = P("file");
  // The file has mode 0644 and ten bytes. Forbidding 044 therefore hits its read bits, and an
  // exact mode of 0600 differs. The size bound is inclusive: 9 refuses the file and 10 admits it.
  const Case cases[] = {
      {"admitted", "file", [](RecordRule&) {}, 0, ""},
      {"another owner", "file", [&](RecordRule& r) { r.owner = OwnedBy(uid + 1, gid); },
       kTrustOwner, fmt::format("{} is owned by {}:{}, not {}:{}", f, uid, gid, uid + 1, gid)},
      {"another group", "file", [&](RecordRule& r) { r.owner = OwnedBy(uid, gid + 1); },
       kTrustOwner, fmt::format("{} is owned by {}:{}, not {}:{}", f, uid, gid, uid, gid + 1)},
      {"another user only", "file", [&](RecordRule& r) { r.owner = OwnedByUser(uid + 1); },
       kTrustOwner, fmt::format("{} is owned by uid {}, not {}", f, uid, uid + 1)},
      {"any group of the user", "file", [&](RecordRule& r) { r.owner = OwnedByUser(uid); }, 0, ""},
      {"the other pair", "file",
       [&](RecordRule& r) {
         // An owner can name an alternative pair. The first choice, uid + 1 with no group given,
         // does not match this file, but the pair uid:gid does, so the file is admitted.
         r.owner = {uid + 1, std::nullopt, FileOwner{uid, gid}};
       },
       0, ""},
      {"neither pair", "file",
       [&](RecordRule& r) {
         // Here the pair misses by its group. The refusal lists both choices, the first as a bare
         // uid because it has no group, the second as uid:gid.
         r.owner = {uid + 1, std::nullopt, FileOwner{uid, gid + 1}};
       },
       kTrustOwner,
       fmt::format("{} is owned by {}:{}, not {} or {}:{}", f, uid, gid, uid + 1, uid, gid + 1)},
      {"anyone", "file", [](RecordRule& r) { r.owner = AnyOwner(); }, 0, ""},
      {"forbidden bits", "file", [](RecordRule& r) { r.forbidden_bits = 044; }, kTrustMode,
       f + " has unsafe mode 0644"},
      {"exact mode", "file", [](RecordRule& r) { r.exact_mode = 0600; }, kTrustMode,
       f + " has mode 0644, not 0600"},
      {"size bound", "file", [](RecordRule& r) { r.max_size = 9; }, kTrustSize,
       f + " is larger than 9 bytes"},
      {"size at the bound", "file", [](RecordRule& r) { r.max_size = 10; }, 0, ""},
      {"kind", "sub", [](RecordRule&) {}, kTrustType, P("sub") + " is not a regular file"},
  };
  RecordDirectory dir = Dir();
  for (const Case& c : cases) {
    for (bool own_words : {false, true}) {
      SCOPED_TRACE(c.name + (own_words ? " (own words)" : ""));
      // Built anew for each run, so a change made by one row cannot reach the next.
      RecordRule rule = Admitting();
      c.change(rule);
      // Own words replace the message only. The code and the path checked below must stay the
      // same, so callers can still tell the refusals apart.
      if (own_words) rule.texts.unsafe = "unsafe record";
      auto read = dir.Read(c.entry, rule);
      auto by_path = ReadRecord(P(c.entry), rule);
      if (c.code == 0) {
        ASSERT_TRUE(read.has_value()) << read.error().Message();
        EXPECT_EQ(read->bytes, "0123456789");
        ASSERT_TRUE(by_path.has_value()) << by_path.error().Message();
        EXPECT_EQ(by_path->bytes, read->bytes);
        continue;
      }
      // Both results go through the same checks, so reading through the handle and reading by path
      // cannot drift apart in code, path or text.
      for (const auto* r : {&read, &by_path}) {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().Code(), c.code);
        EXPECT_EQ(r->error().Path(), P(c.entry));
        EXPECT_EQ(r->error().Message(), own_words ? "unsafe record" : c.text);
      }
    }
  }

  // A second link.
  ASSERT_EQ(::link(f.c_str(), P("second").c_str()), 0);
  // The link count belongs to the file and not to the name, so "file" is refused with two links
  // although its own name never changed. This comes after the table because the extra link would
  // make the admitted rows fail.
  RecordRule rule = Admitting();
  rule.texts.unsafe = "unsafe record";
  auto linked = dir.Read("file", rule);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Code(), kTrustLinks);
  EXPECT_EQ(linked.error().Message(), "unsafe record");
}

TEST_F(StoreTest, WhatCannotBeOpenedFailsWithItsOwnErrorAndALinkIsNeverFollowed) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  Write("real", "x");
  ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  RecordRule rule = Admitting();
  rule.texts.unsafe = "unsafe record";
  RecordDirectory dir = Dir();
  // A FIFO opens at once (non-blocking) and is refused by its kind.
  auto fifo = dir.Read("fifo", rule);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "unsafe record");
  auto missing = dir.Read("missing", rule);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Message(), "open " + P("missing") + ": no such file or directory");
  // The final link is not followed although its target would pass the rule. The error carries the
  // store's own symlink code, while its text is the system's for ELOOP.
  auto link = dir.Read("link", rule);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().Is(kTrustSymlink));
  EXPECT_EQ(link.error().Message(), "open " + P("link") + ": too many levels of symbolic links");
  // The caller's context wraps open errors, not refusals of the status.
  rule.texts.open_context = "cannot be read safely";
  EXPECT_EQ(dir.Read("missing", rule).error().Message(),
            "cannot be read safely: open " + P("missing") + ": no such file or directory");
  // The FIFO did open and was refused by its status afterwards, so the context for open errors
  // must not appear.
  EXPECT_EQ(dir.Read("fifo", rule).error().Message(), "unsafe record");
  // Exists and Lstat look without following.
  EXPECT_TRUE(*dir.Exists("link"));
  EXPECT_FALSE(*dir.Exists("missing"));
  // Exists counted the link itself as an entry, and Lstat describes the link, not the file it
  // points to.
  EXPECT_TRUE(dir.Lstat("link")->IsSymlink());
}

TEST_F(StoreTest, TheRootAndEveryDirectoryOnTheWayAreJudged) {
  Write("a/b/file", "data");
  std::vector<std::string> seen;
  RecordRule rule = Admitting();
  // Refuses only the directory that holds the file. The directories above it pass and are
  // recorded, so the last one seen shows how far the walk came.
  rule.ancestors = [&](const std::string& dir, const FileInfo& info) -> Status {
    EXPECT_TRUE(info.IsDir());
    seen.push_back(dir);
    if (dir == P("a/b")) return Failf("untrusted ancestor");
    return Ok();
  };
  bool root_seen = false;
  rule.root = [&](const std::string& dir, const FileInfo& info) -> Status {
    EXPECT_EQ(dir, "/");
    // Comparing inode numbers shows that the judge was handed the status of the real root
    // directory and not that of some directory on the way.
    EXPECT_EQ(info.ino, Lstat("/")->ino);
    root_seen = true;
    return Ok();
  };
  auto read = ReadRecord(P("a/b/file"), rule);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "untrusted ancestor");
  EXPECT_TRUE(root_seen);
  EXPECT_EQ(seen.back(), P("a/b"));
  // The directory holding an entry is one of the entry's ancestors; a directory opened as itself
  // is judged by the rule, not by the judge of those above it.
  seen.clear();
  EXPECT_EQ(RecordDirectory::OpenHolding(P("a/b/file"), rule).error().Message(),
            "untrusted ancestor");
  RecordRule as_itself = AnyDirectory();
  as_itself.ancestors = rule.ancestors;
  // The borrowed judge would refuse "a/b", yet the open succeeds, because that judge is asked only
  // about the directories above the one being opened.
  EXPECT_TRUE(RecordDirectory::Open(P("a/b"), as_itself).has_value());
  // The judge of ancestors is still set and would refuse "a/b" too. Getting the root's text shows
  // that the root is judged before the directories below it when the entry does not come first.
  rule.root = [](const std::string&, const FileInfo&) -> Status { return Failf("untrusted root"); };
  EXPECT_EQ(ReadRecord(P("a/b/file"), rule).error().Message(), "untrusted root");

  // A directory rule judges the directory's owner and mode on its descriptor.
  RecordRule strict = AnyDirectory();
  strict.owner = OwnedBy(::geteuid(), ::getegid());
  // No access at all for group and others. Mode 0750 leaves 050 under this mask and is refused,
  // 0700 leaves nothing and passes, and 0755 leaves 055.
  strict.forbidden_bits = 077;
  strict.texts.unsafe = "directory unsafe";
  ASSERT_EQ(::chmod(P("a").c_str(), 0750), 0);
  auto judged = RecordDirectory::Open(P("a"), strict);
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error().Code(), kTrustMode);
  EXPECT_EQ(judged.error().Message(), "directory unsafe");
  ASSERT_EQ(::chmod(P("a").c_str(), 0700), 0);
  auto a = RecordDirectory::Open(P("a"), strict);
  ASSERT_TRUE(a.has_value());
  // The handle can be judged again at any time without a new open. The check after the next chmod
  // relies on this, since the handle was opened while the mode was still 0700.
  EXPECT_TRUE(a->Judge(strict).has_value());
  // Judged again on the descriptor as it is now.
  ASSERT_EQ(::chmod(P("a").c_str(), 0755), 0);
  EXPECT_EQ(a->Judge(strict).error().Message(), "directory unsafe");
}

TEST_F(StoreTest, WithTheEntryFirstTheWayIsToldOnlyAfterTheEntryPassed) {
  Write("a/file", "data");
  Write("a/big", std::string(32, 'x'));
  RecordRule rule = Admitting();
  // The judge of ancestors and the judge of the root both refuse in this test, so the text that
  // comes back tells which check was reported first.
  rule.entry_first = true;
  rule.ancestors = [&](const std::string& dir, const FileInfo&) -> Status {
    if (dir == P("a")) return Failf("untrusted ancestor");
    return Ok();
  };
  rule.root = [](const std::string&, const FileInfo&) -> Status { return Failf("untrusted root"); };
  struct Case {
    std::string entry;
    std::string text;
  };
  const Case cases[] = {
      // What is wrong with the entry itself comes first: its absence, then its status.
      {"a/missing", fmt::format("open {}: no such file or directory", P("a/missing"))},
      {"a/big", fmt::format("{} is larger than 16 bytes", P("a/big"))},
      // The first refusal of the way, then the root's.
      {"a/file", "untrusted ancestor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ReadRecord(P(c.entry), rule).error().Message(), c.text);
    // The digest takes its own path through the file's bytes but must report refusals in the same
    // order as the read.
    EXPECT_EQ(DigestRecord(P(c.entry), rule).error().Message(), c.text);
  }
  // With the judge of ancestors gone, the root's refusal shows, which the ancestor's had hidden in
  // the table above. With both gone, the read succeeds, so nothing was wrong with the entry
  // itself.
  rule.ancestors = nullptr;
  EXPECT_EQ(ReadRecord(P("a/file"), rule).error().Message(), "untrusted root");
  rule.root = nullptr;
  EXPECT_EQ(ReadRecord(P("a/file"), rule)->bytes, "data");
}

TEST_F(StoreTest, ARuleWordsASizeOverItsBoundAndTheSystemsErrorsInItsOwnWay) {
  Write("a/file", "0123456789");
  Write("a/big", std::string(32, 'x'));
  RecordRule rule = Admitting();
  rule.texts.unsafe = "unsafe record";
  rule.texts.too_large = "record too large";
  // The specific wording wins over the general "unsafe" one. The code stays that of a size
  // refusal, and the default text with the path and the bound is kept as the cause.
  EXPECT_EQ(ReadRecord(P("a/big"), rule).error().Message(), "record too large");
  EXPECT_EQ(ReadRecord(P("a/big"), rule).error().Code(), kTrustSize);
  ASSERT_NE(ReadRecord(P("a/big"), rule).error().Cause(), nullptr);
  EXPECT_EQ(ReadRecord(P("a/big"), rule).error().Cause()->Message(),
            P("a/big") + " is larger than 16 bytes");
  // Asks for the rule's text without a cause, so the path and the bound can no longer be reached
  // through the error.
  rule.texts.alone = true;
  EXPECT_EQ(ReadRecord(P("a/big"), rule).error().Cause(), nullptr);
  rule.max_links = 0;
  rule.forbidden_bits = 044;
  // The file is within the size bound and is refused for its mode (0644 & 044 is not 0), so the
  // general wording applies and not the one for size.
  EXPECT_EQ(ReadRecord(P("a/file"), rule).error().Message(), "unsafe record");

  // The system's errors go through the rule's own wording; the judge of the way keeps its words.
  rule = Admitting();
  // The system's error is kept as the cause, which is how IsNotExist still answers true below
  // although the message no longer mentions a missing file.
  rule.reword = [](Error error) { return Error::WithCause("record unavailable", error); };
  auto missing = ReadRecord(P("a/missing"), rule);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "record unavailable");
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(Dir("a").Read("missing", rule).error().Message(), "record unavailable");
  rule.ancestors = [&](const std::string& dir, const FileInfo&) -> Status {
    return dir == P("a") ? Failf("untrusted ancestor") : Ok();
  };
  EXPECT_EQ(ReadRecord(P("a/file"), rule).error().Message(), "untrusted ancestor");
  // Without entry_first the way is judged before the entry, so a refused directory hides that the
  // entry is missing. With entry_first set, the absence would be told first.
  EXPECT_EQ(ReadRecord(P("a/missing"), rule).error().Message(), "untrusted ancestor");
  rule.ancestors = nullptr;
  rule.max_size = 4;
  // Only errors of the system are reworded. A refusal by the rule, here ten bytes against a bound
  // of four, keeps its own text even though reword is set.
  EXPECT_EQ(ReadRecord(P("a/file"), rule).error().Message(),
            P("a/file") + " is larger than 4 bytes");
}

TEST_F(StoreTest, ARecordReadByPathIsOpenedAsAnyProgramWouldOpenIt) {
  Write("a/file", "0123456789");
  ASSERT_EQ(::symlink(P("a/file").c_str(), P("a/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("a/fifo").c_str(), 0644), 0);
  RecordRule rule;
  rule.walk = PathWalk::kFollowLinks;
  rule.max_size = 16;
  // Nothing but the kind and the bound is judged: not the owner, nor the links on the way.
  rule.owner = OwnedByUser(::geteuid() + 1);
  auto linked = ReadRecord(P("a/link"), rule);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(linked->bytes, "0123456789");
  // The status that was judged is that of the file the link leads to, not that of the link.
  EXPECT_EQ(linked->judged.ino, Lstat(P("a/file"))->ino);
  EXPECT_EQ(ReadRecord(P("a/fifo"), rule).error().Message(),
            P("a/fifo") + " is not a regular file");
  rule.max_size = 4;
  EXPECT_EQ(ReadRecord(P("a/file"), rule).error().Message(),
            P("a/file") + " is larger than 4 bytes");
  rule.texts.too_large = "record too large";
  rule.texts.unsafe = "unsafe record";
  EXPECT_EQ(ReadRecord(P("a/file"), rule).error().Message(), "record too large");
  EXPECT_EQ(ReadRecord(P("a/fifo"), rule).error().Message(), "unsafe record");
  EXPECT_EQ(ReadRecord(P("a/missing"), rule).error().Message(),
            "open " + P("a/missing") + ": no such file or directory");
  // A final link refused where the rule says so.
  rule.walk = PathWalk::kFollowAllButFinalLink;
  // Raised again so that the ten-byte target would pass. The refusal below can then come only from
  // the final link.
  rule.max_size = 16;
  auto final_link = ReadRecord(P("a/link"), rule);
  ASSERT_FALSE(final_link.has_value());
  EXPECT_TRUE(final_link.error().Is(kTrustSymlink));
}

TEST_F(StoreTest, TheCallersJudgeSeesWhatTheRulePassedBeforeAnyRead) {
  Write("file", "0123456789");
  Write("big", std::string(32, 'x'));
  RecordRule rule = Admitting();
  std::vector<std::string> judged;
  // Records each call, so the test can tell a judge that was never asked from one that was asked
  // and agreed.
  rule.judge = [&](const FileInfo& info) -> Status {
    judged.push_back(std::to_string(info.size));
    if (info.size == 10) return Failf("refused in the owner's words");
    return Ok();
  };
  EXPECT_EQ(ReadRecord(P("big"), rule).error().Code(), kTrustSize);
  // The 32-byte file fails the size bound first, so the caller's judge never sees a file that the
  // rule itself refuses.
  EXPECT_TRUE(judged.empty());
  EXPECT_EQ(ReadRecord(P("file"), rule).error().Message(), "refused in the owner's words");
  EXPECT_EQ(Dir().Digest("file", rule).error().Message(), "refused in the owner's words");
  // The same judge also runs when a caller brings a status it already has and no file is opened.
  EXPECT_EQ(JudgeRecord(*Lstat(P("file")), P("file"), rule).error().Message(),
            "refused in the owner's words");
  EXPECT_EQ(OpenRecord(P("file"), rule).error().Message(), "refused in the owner's words");
  rule.judge = [](const FileInfo&) -> Status { return Ok(); };
  EXPECT_EQ(ReadRecord(P("file"), rule)->bytes, "0123456789");
  // Opened and judged, the rest left to the caller's own read.
  auto opened = OpenRecord(P("file"), rule);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->info.size, 10);
  // All ten bytes still come from the descriptor, so opening and judging used none of them up. The
  // limit of 64 is only this read's own bound.
  EXPECT_EQ(*ReadFd(opened->fd.get(), 64, opened->path), "0123456789");
}

TEST_F(StoreTest, TheDirectoryOfAnEntryFailsAsTheWalkToTheEntryWould) {
  Write("file", "x");
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("d").c_str(), P("ld").c_str()), 0);
  struct Case {
    std::string entry;
    std::string holding;  // what it fails with, as OpenTrusted of the entry does
  };
  // The path named in the error depends on the failure. A missing directory or a file in its place
  // is reported with the full path of the entry, but a link on the way is reported under its own
  // path.
  const Case cases[] = {
      {P("missing/f"), "open " + P("missing/f") + ": no such file or directory"},
      {P("file/f"), "open " + P("file/f") + ": not a directory"},
      {P("ld/f"), "open " + P("ld") + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The plain walk to the entry is the reference. Opening the holding directory must give the
    // same text and the same answer to IsNotExist, so a caller can use either.
    auto walk = OpenTrusted(c.entry);
    ASSERT_FALSE(walk.has_value());
    EXPECT_EQ(walk.error().Message(), c.holding);
    auto holding = RecordDirectory::OpenHolding(c.entry, AnyDirectory());
    ASSERT_FALSE(holding.has_value());
    EXPECT_EQ(holding.error().Message(), c.holding);
    EXPECT_EQ(holding.error().IsNotExist(), walk.error().IsNotExist());
  }
  // No entry named "anything" exists. Only its directory is opened, so a missing last component is
  // no error here.
  auto d = RecordDirectory::OpenHolding(P("d/anything"), AnyDirectory());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Path(), P("d"));
  EXPECT_EQ(d->EntryPath("f"), P("d/f"));
  // As itself, a missing directory is named.
  EXPECT_EQ(RecordDirectory::Open(P("missing"), AnyDirectory()).error().Message(),
            "open " + P("missing") + ": no such file or directory");
}

// Each row changes the file from a hook that fires once it is open, then asks whether the status
// taken after reading may still pass. The three levels differ in strictness: kUnchanged lets a
// mode change through but not growth, kSameFile refuses a new mode or owner but not a new change
// time alone, and kSameStatus refuses that too.
TEST_F(StoreTest, TheSecondStatusMustShowWhatTheRuleAsks) {
  struct Case {
    std::string name;
    AfterRead after;
    std::function<void(const std::string&)> during;
    bool refused;
  };
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const Case cases[] = {
      {"nothing changes", AfterRead::kSameStatus, [](const std::string&) {}, false},
      {"mode while reading", AfterRead::kUnchanged,
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }, false},
      {"mode while reading", AfterRead::kSameFile,
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }, true},
      {"owner while reading", AfterRead::kSameFile,
       [&](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), uid, gid + 1), 0); }, true},
      // Only the change time moves (the access time set alone).
      {"change time while reading", AfterRead::kSameFile,
       [](const std::string& p) {
         // The access time is set to one second and UTIME_OMIT leaves the modification time alone.
         // The kernel then updates the change time by itself, which no call can set directly.
         const struct timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"change time while reading", AfterRead::kSameStatus,
       [](const std::string& p) {
         const struct timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       true},
      {"grows while reading", AfterRead::kUnchanged,
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "b", 1), 1);
         ::close(fd);
       },
       true},
  };
  for (const Case& c : cases) {
    // Giving the file to group gid + 1 needs root, so without it the row is left out instead of
    // failing.
    if (c.name == "owner while reading" && ::geteuid() != 0) continue;
    for (bool digest : {false, true}) {
      SCOPED_TRACE(c.name + (digest ? " (digest)" : ""));
      // Every run needs a fresh file, because the run before it may have changed the mode, the
      // group or the length.
      Write("file", "0123456789");
      RecordRule rule = Admitting();
      rule.owner = AnyOwner();
      rule.after_read = c.after;
      rule.texts.changed = "record changed";
      testing::SetHook([&](testing::Point point, const std::string& p) {
        // The hook is called for other points and paths as well, so both are compared before the
        // file is touched.
        if (point == testing::Point::kOpened && p == P("file")) c.during(p);
      });
      RecordDirectory dir = Dir();
      // Read and Digest return different types. Keeping only the error in one Status lets both
      // share the checks below.
      Status got = Ok();
      if (digest) {
        auto r = dir.Digest("file", rule);
        if (!r) got = Fail(r.error());
      } else {
        auto r = dir.Read("file", rule);
        if (!r) got = Fail(r.error());
      }
      testing::SetHook(nullptr);
      if (!c.refused) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Code(), kTrustChanged);
      EXPECT_EQ(got.error().Message(), "record changed");
      ASSERT_EQ(::unlink(P("file").c_str()), 0);
    }
  }
  // More bytes than the bound by reading (a file that grew between its status and the read) read
  // as the rule's overflow.
  Write("file", "0123456789");
  RecordRule rule = Admitting();
  // Exactly the file's size, so the first status passes. The hook then appends one byte, and the
  // read meets an eleventh byte. In the table above the same growth stayed within the bound of 16
  // and was reported as a change.
  rule.max_size = 10;
  rule.texts.changed = "record changed";
  rule.texts.overflow = "record overflows";
  testing::SetHook([&](testing::Point point, const std::string& p) {
    if (point != testing::Point::kOpened || p != P("file")) return;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "b", 1), 1);
    ::close(fd);
  });
  auto over = Dir().Read("file", rule);
  ASSERT_FALSE(over.has_value());
  // The overflow keeps the code of a size refusal, and its text wins over "record changed"
  // although the file did change.
  EXPECT_EQ(over.error().Code(), kTrustSize);
  EXPECT_EQ(over.error().Message(), "record overflows");
}

TEST_F(StoreTest, ADigestIsStreamedAndMatchesTheBytes) {
  Write("file", "0123456789");
  RecordDirectory dir = Dir();
  auto digest = dir.Digest("file", Admitting());
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  // Checked against a hash computed in one go over the same ten bytes, so a chunk lost or repeated
  // while reading would show.
  EXPECT_EQ(digest->sha256, SHA256Hex("0123456789"));
  EXPECT_EQ(digest->size, 10u);
  EXPECT_EQ(DigestRecord(P("file"), Admitting())->sha256, digest->sha256);
}

TEST_F(StoreTest, TheHandleActsOnTheJudgedDirectoryAfterItsPathIsSwappedForALink) {
  Write("d/old", "old");
  Write("d/gone", "gone");
  Write("elsewhere/old", "planted");
  Write("elsewhere/gone", "gone");
  // Opened before the swap below, so the handle holds the descriptor of the directory that becomes
  // "judged". The same names exist in "elsewhere" so that an operation going by path would succeed
  // there and be noticed.
  RecordDirectory dir = Dir("d");
  // What an attacker who may rename in the parent does once the directory was judged.
  ASSERT_EQ(::rename(P("d").c_str(), P("judged").c_str()), 0);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("d").c_str()), 0);

  EXPECT_EQ(dir.Read("old", Admitting())->bytes, "old");
  EXPECT_EQ(dir.Digest("old", Admitting())->sha256, SHA256Hex("old"));
  ASSERT_TRUE(dir.Create("first", "first version").has_value());
  ASSERT_TRUE(dir.Replace("old", "replaced").has_value());
  FixedTemporaryOptions fixed;
  ASSERT_TRUE(dir.ReplaceThrough("fixed", "fixed.tmp-00000000-0000-0000-0000-000000000000",
                                 "through", fixed)
                  .has_value());
  // The verifier gets the record as it was read and decides whether the entry may go. The "gone"
  // in the other directory has the same bytes, so only the checks at the end can tell which of the
  // two was removed.
  ASSERT_TRUE(dir.Remove("gone", Admitting(),
                         [](const Record& r) -> Status {
                           return r.bytes == "gone" ? Ok() : Failf("not the snapshot");
                         })
                  .has_value());
  ASSERT_TRUE(dir.Sync().has_value());
  EXPECT_TRUE(*dir.Exists("first"));

  // The results are looked up under the directory's new name, since "d" now leads elsewhere.
  EXPECT_EQ(*ReadFile(P("judged/first")), "first version");
  EXPECT_EQ(*ReadFile(P("judged/old")), "replaced");
  EXPECT_EQ(*ReadFile(P("judged/fixed")), "through");
  EXPECT_FALSE(Exists(P("judged/gone")));
  // Nothing reached through the link.
  EXPECT_EQ(*ReadFile(P("elsewhere/old")), "planted");
  EXPECT_TRUE(Exists(P("elsewhere/gone")));
  EXPECT_FALSE(Exists(P("elsewhere/first")));
  EXPECT_FALSE(Exists(P("elsewhere/fixed")));
  // A subdirectory is opened relative to the handle too.
  ASSERT_EQ(::mkdir(P("judged/sub").c_str(), 0755), 0);
  auto sub = dir.OpenDirectory("sub", AnyDirectory());
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  // The path of a handle is the one it was opened by, extended by the entry's name. It still says
  // "d" although the directory is now at "judged", so it serves for messages and must not be
  // opened again in place of the descriptor.
  EXPECT_EQ(sub->Path(), P("d/sub"));
}

TEST_F(StoreTest, RemoveTakesOnlyTheEntryThatWasVerified) {
  RecordDirectory dir = Dir();
  RecordRule rule = Admitting();
  rule.texts.changed = "record changed";
  // Stands for a caller that removes a file only if it still holds the bytes it expects.
  auto snapshot = [](const Record& r) -> Status {
    return r.bytes == "snapshot" ? Ok() : Failf("file identity changed");
  };

  // Refused by the verifier: nothing is removed.
  Write("file", "other");
  auto refused = dir.Remove("file", rule, snapshot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "file identity changed");
  EXPECT_TRUE(Exists(P("file")));

  // Replaced by another file after it was verified: the other file stays.
  Write("file", "snapshot");
  Write("planted", "planted");
  // The verifier runs between the read and the unlink, so renaming from inside it puts another
  // file at the name in just that gap. The bytes had already passed, so only a new look at the
  // name can stop the removal.
  auto swapped = dir.Remove("file", rule, [&](const Record& r) -> Status {
    HX_TRY(snapshot(r));
    EXPECT_EQ(::rename(P("planted").c_str(), P("file").c_str()), 0);
    return Ok();
  });
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().Code(), kTrustChanged);
  EXPECT_EQ(swapped.error().Message(), "record changed");
  EXPECT_EQ(*ReadFile(P("file")), "planted");

  // In the rule's own words for a removal: another file at the name, and a name that is gone or
  // cannot be unlinked.
  RecordRule worded = rule;
  // The copied rule still has its text for a change, so the result below shows that the wording
  // for a replaced entry wins over it.
  worded.texts.replaced = "record replaced";
  worded.texts.unremovable = "record not removed";
  Write("file", "snapshot");
  Write("planted", "planted");
  EXPECT_EQ(dir.Remove("file", worded,
                       [&](const Record& r) -> Status {
                         HX_TRY(snapshot(r));
                         EXPECT_EQ(::rename(P("planted").c_str(), P("file").c_str()), 0);
                         return Ok();
                       })
                .error()
                .Message(),
            "record replaced");
  Write("file", "snapshot");
  auto gone = dir.Remove("file", worded, [&](const Record& r) -> Status {
    HX_TRY(snapshot(r));
    EXPECT_EQ(::unlink(P("file").c_str()), 0);
    return Ok();
  });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "record not removed");
  // The rewording keeps the system's error reachable, so a caller can still treat an entry that is
  // already gone as a case of its own.
  EXPECT_TRUE(gone.error().IsNotExist());
  Write("file", "snapshot");
  faults::Arm(faults::Step::kUnlink, 1);
  // This time the name is there but the unlink itself fails. It gets the same wording as a name
  // that has vanished.
  EXPECT_EQ(dir.Remove("file", worded, snapshot).error().Message(), "record not removed");
  faults::Disarm();

  // Accepted: unlinked and the directory synced, each a durable step of the crash seams.
  Write("file", "snapshot");
  faults::Arm(faults::Step::kUnlink, 1);
  auto cut = dir.Remove("file", rule, snapshot);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "remove " + P("file") + ": input/output error");
  EXPECT_TRUE(Exists(P("file")));
  // The fault now hits the sync, which comes after the unlink. The call reports a failure, yet the
  // file is already gone, so an error from Remove does not mean that the entry is still there.
  faults::Arm(faults::Step::kDirSync, 1);
  auto unsynced = dir.Remove("file", rule, snapshot);
  ASSERT_FALSE(unsynced.has_value());
  EXPECT_EQ(unsynced.error().Message(), "sync " + dir_ + ": input/output error");
  faults::Disarm();
  EXPECT_FALSE(Exists(P("file")));

  // An entry judged by its status alone (what cannot be opened).
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  // Only the status is passed to the judge and nothing is read, so this works for a FIFO too. A
  // refusal comes back in the judge's words and leaves the entry in place.
  EXPECT_EQ(dir.RemoveIf("fifo",
                         [](const FileInfo& info) -> Status {
                           return info.IsSocket() ? Ok() : Failf("unsafe socket");
                         })
                .error()
                .Message(),
            "unsafe socket");
  EXPECT_TRUE(Exists(P("fifo")));
  ASSERT_TRUE(dir.RemoveIf("fifo", [](const FileInfo&) { return Ok(); }).has_value());
  EXPECT_FALSE(Exists(P("fifo")));
  // Whatever is there, a tree included.
  Write("tree/a/b", "x");
  ASSERT_TRUE(dir.RemoveWhatever("tree").has_value());
  EXPECT_FALSE(Exists(P("tree")));
}

// The outcome of an open or read, for comparing two ways to it: the error's text and code, or
// what it reached.
std::string Outcome(const Result<RecordDirectory>& dir) {
  // The code is part of the string, so two errors with the same text but different codes do not
  // compare equal.
  if (!dir) return fmt::format("{} ({})", dir.error().Message(), dir.error().Code());
  return "dir " + dir->Path();
}
std::string Outcome(const Result<Record>& read) {
  if (!read) return fmt::format("{} ({})", read.error().Message(), read.error().Code());
  return "read " + read->bytes;
}
std::string Outcome(const Result<RecordDigest>& digest) {
  if (!digest) return fmt::format("{} ({})", digest.error().Message(), digest.error().Code());
  return "digest " + digest->sha256;
}

// Every case is run through a PlanDirectory of its own and through one of a shared plan, and both
// must match the plain calls that walk from "/". Keeping directories open may save work but must
// not change any result or error.
TEST_F(StoreTest, APlanDirectoryFailsAndPassesAsTheWalkFromTheRootWould) {
  Write("a/b/file", "data");
  Write("a/b/big", std::string(32, 'x'));
  Write("a/file", "x");
  ASSERT_EQ(::symlink(P("a/b").c_str(), P("a/link").c_str()), 0);
  RecordRule refusing = Admitting();
  // Refuses "a/b" and nothing else, so the last case, which reads from "a" itself, passes under
  // the same rule.
  refusing.ancestors = [&](const std::string& dir, const FileInfo&) -> Status {
    if (dir == P("a/b")) return Failf("untrusted ancestor");
    return Ok();
  };
  RecordRule entry_first = refusing;
  entry_first.entry_first = true;
  entry_first.texts.open_context = "reading the record";
  RecordRule root_refused = Admitting();
  root_refused.root = [](const std::string&, const FileInfo&) -> Status {
    return Failf("untrusted root");
  };
  struct Case {
    std::string dir;
    std::string name;
    RecordRule rule;
  };
  // Besides plain hits and misses, the rows put a missing directory, a regular file and a link
  // where the directory should be. The others combine a bad entry with a bad way, where the order
  // of the checks decides which error is told.
  const Case cases[] = {
      {"a/b", "file", Admitting()},    {"a/b", "big", Admitting()},
      {"a/b", "missing", Admitting()}, {"a/missing", "file", Admitting()},
      {"a/file", "f", Admitting()},    {"a/link", "file", Admitting()},
      {"a/b", "file", refusing},       {"a/b", "big", entry_first},
      {"a/b", "file", entry_first},    {"a/b", "missing", entry_first},
      {"a/b", "file", root_refused},   {"a", "file", refusing},
  };
  // Alone, then once the plan holds directories above and at it: the same outcome every time.
  PlanDirectories plan;
  // Gives the plan an open directory above all the cases, so that even the first round can start
  // from a kept handle.
  ASSERT_TRUE(plan.At(dir_).Open(AnyDirectory()).has_value());
  // What one round opened through the plan may be reused in the next, and the later rounds check
  // that reuse gives the same outcome as a first open.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("round {}: {}/{}", round, c.dir, c.name));
      const PlanDirectory own(P(c.dir));
      const PlanDirectory planned = plan.At(P(c.dir));
      const std::string entry = P(c.dir + "/" + c.name);
      for (const PlanDirectory* dir : {&own, &planned}) {
        EXPECT_EQ(Outcome(dir->Read(c.name, c.rule)), Outcome(ReadRecord(entry, c.rule)));
        EXPECT_EQ(Outcome(dir->Digest(c.name, c.rule)), Outcome(DigestRecord(entry, c.rule)));
        EXPECT_EQ(Outcome(dir->OpenFor(c.name, c.rule)),
                  Outcome(RecordDirectory::OpenHolding(entry, c.rule)));
        EXPECT_EQ(Outcome(dir->Open(c.rule)), Outcome(RecordDirectory::Open(P(c.dir), c.rule)));
      }
    }
  }
}

TEST_F(StoreTest, APlanDirectoryIsOpenedOnceAndJudgedAgainOnItsDescriptor) {
  Write("a/b/file", "data");
  PlanDirectories plan;
  const PlanDirectory b = plan.At(P("a/b"));
  RecordRule strict = AnyDirectory();
  strict.owner = OwnedBy(::geteuid(), ::getegid());
  strict.forbidden_bits = 077;
  strict.texts.unsafe = "directory unsafe";
  ASSERT_EQ(::chmod(P("a/b").c_str(), 0700), 0);
  auto first = b.Open(strict);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->StillAt());
  // Taken again: the very descriptor, shared with every directory of the plan at that path.
  auto again = plan.At(P("a/b")).Open(AnyDirectory());
  ASSERT_TRUE(again.has_value());
  // Comparing addresses proves that the same open file object is shared. Equal inode numbers would
  // also be true of a second open.
  EXPECT_EQ(&again->File(), &first->File());
  EXPECT_EQ(&b.OpenFor("file", AnyDirectory())->File(), &first->File());
  // Judged as it is now, and so is the way to it.
  ASSERT_EQ(::chmod(P("a/b").c_str(), 0755), 0);
  // Reusing the descriptor does not reuse the earlier verdict. The directory passed at 0700 and is
  // refused at 0755, because 0755 & 077 is 055.
  EXPECT_EQ(b.Open(strict).error().Message(), "directory unsafe");
  ASSERT_EQ(::chmod(P("a/b").c_str(), 0700), 0);
  RecordRule way = AnyDirectory();
  way.ancestors = [&](const std::string& dir, const FileInfo& info) -> Status {
    // Looks only at write permission for others on "a": 0755 has no such bit and passes, 0757 has
    // it and is refused.
    if (dir == P("a") && (info.Perm() & 02) != 0) return Failf("{} is writable", dir);
    return Ok();
  };
  ASSERT_TRUE(b.Open(way).has_value());
  ASSERT_EQ(::chmod(P("a").c_str(), 0757), 0);
  // The directories above are judged again as well, although "b" itself is already open and has
  // not changed.
  EXPECT_EQ(b.Open(way).error().Message(), P("a") + " is writable");
  EXPECT_EQ(Outcome(b.Open(way)), Outcome(RecordDirectory::Open(P("a/b"), way)));
  ASSERT_EQ(::chmod(P("a").c_str(), 0755), 0);
}

TEST_F(StoreTest, APlanDirectoryWhoseWayChangedIsWalkedToFromTheRootAgain) {
  Write("a/b/file", "judged");
  Write("elsewhere/b/file", "planted");
  PlanDirectories plan;
  const PlanDirectory b = plan.At(P("a/b"));
  auto judged = b.Open(AnyDirectory());
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(b.Read("file", Admitting())->bytes, "judged");
  // A directory on the way swapped for a link: the kept handle no longer is at the path, and the
  // plan walks as the walk from "/" does, which refuses the link.
  ASSERT_EQ(::rename(P("a").c_str(), P("moved").c_str()), 0);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("a").c_str()), 0);
  // The path still leads to a directory called "b", but through the link and to another one, so
  // the kept handle must not be taken for what the path names.
  EXPECT_FALSE(judged->StillAt());
  EXPECT_EQ(Outcome(b.Read("file", Admitting())), Outcome(ReadRecord(P("a/b/file"), Admitting())));
  EXPECT_EQ(Outcome(b.Open(AnyDirectory())),
            Outcome(RecordDirectory::Open(P("a/b"), AnyDirectory())));
  // Another directory put at the path: that one is what the path names now, opened and kept.
  ASSERT_EQ(::unlink(P("a").c_str()), 0);
  ASSERT_EQ(::rename(P("elsewhere").c_str(), P("a").c_str()), 0);
  EXPECT_EQ(b.Read("file", Admitting())->bytes, "planted");
  auto now = b.Open(AnyDirectory());
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->StillAt());
  // The first directory still exists under "moved", so the two inode numbers cannot be equal by
  // reuse.
  EXPECT_NE(now->Info().ino, judged->Info().ino);
  // A sibling below a directory the plan holds is reached from there, as the walk would reach it.
  Write("a/c/file", "sibling");
  EXPECT_EQ(plan.At(P("a/c")).Read("file", Admitting())->bytes, "sibling");
  // Holding is given the path of an entry and stands for the directory around it, so what opens
  // here is "a/c" and not the file.
  EXPECT_TRUE(plan.Holding(P("a/c/file")).Open(AnyDirectory())->StillAt());
}

}  // namespace
}  // namespace harbex::sys::fs
