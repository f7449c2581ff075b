/*
 * Checks the guards on lifecycle files and directories: path containment, version and digest
 * patterns, hashing, refusal of symlinks, directory repair, and the readers of recovery records.
 * Apart from the pure string checks, the tests build real trees in a temporary directory and plant
 * links, wrong modes or foreign owners there. Exact messages are compared, because they show which
 * check fired first when several could. Tests that must change owners or read root's files skip
 * themselves when not run as root.
 */
#include "host/trust/file_safety.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/release/runtime_attestation.hpp"
#include "host/trust/record_reads.hpp"
#include "support/planted_links.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

// A private scratch directory, removed with everything below it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place and returns the same buffer, so the pattern has to be a
    // writable string and path_ takes its copy before the pattern goes out of scope.
    std::string pattern = (std::filesystem::temp_directory_path() / "harbex-unit-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  // Plain joining without normalisation, so a name may hold several components or a part that does
  // not exist yet.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses lstat, so a link is reported as itself and not as its target. The mask keeps the setuid,
// setgid and sticky bits, so a stray one makes a comparison fail. ASSERT cannot be used in a
// function that returns a value; after a failed lstat the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Containment is strict: the root is not within itself, with or without a trailing slash. Dots and
// doubled slashes are resolved before whole components are compared, so /opt/harbexx is outside
// /opt/harbex. Two relative paths are accepted, so this check alone does not prove a path
// absolute.
TEST(FileSafety, PathWithin) {
  const struct {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/opt/harbex", "/opt/harbex", false},
      {"/opt/harbex", "/opt/harbex/", false},
      {"/opt/harbex", "/opt/harbex/../harbex/a", true},
      {"/opt/harbex", "/opt/harbexx", false},
      {"/opt/harbex", "/opt", false},
      {"/opt/harbex", "opt/harbex/a", false},
      {"/opt/harbex/", "/opt//harbex/a/b", true},
      {"rel", "rel/a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust::pathWithin(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(FileSafety, ValidationPatterns) {
  // Three numbers, then optionally a dash and a non-empty suffix of letters, digits, dots and
  // dashes. In 0.0.0-- the second dash is the suffix, while 1.2.3- has none and is refused below.
  for (const char* good : {"1.2.3", "10.0.0-rc.1", "1.2.3-a-b", "0.0.0--"}) {
    EXPECT_TRUE(trust::matchesVersionPattern(good)) << good;
  }
  // The entry with a final newline matters because some regex engines let an end anchor match just
  // before it; the whole string has to match.
  for (const char* bad :
       {"1.2", "v1.2.3", "1.2.3-", "1.2.3+build", "1.2.3\n", "1.2.3-a_b", "1..3", ""}) {
    EXPECT_FALSE(trust::matchesVersionPattern(bad)) << bad;
  }
  // Exactly 64 lower-case hexadecimal digits. With upper case refused, one digest has one accepted
  // spelling and can be compared as a string.
  const std::string digest(64, 'a');
  EXPECT_TRUE(trust::matchesSHA256HexPattern(digest));
  EXPECT_TRUE(trust::matchesSHA256HexPattern("0123456789abcdef" + std::string(48, '0')));
  EXPECT_FALSE(trust::matchesSHA256HexPattern(std::string(64, 'A')));
  EXPECT_FALSE(trust::matchesSHA256HexPattern(std::string(63, 'a')));
  EXPECT_FALSE(trust::matchesSHA256HexPattern(digest + "\n"));
  EXPECT_FALSE(trust::matchesSHA256HexPattern(std::string(63, 'a') + "g"));
}

TEST(FileSafety, FileSHA256) {
  ScratchDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(dir / "f") << "abc";
  auto digest = trust::fileSHA256(dir / "f");
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = trust::fileSHA256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(FileSafety, RejectSymlinkComponents) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");

  EXPECT_TRUE(trust::rejectSymlinkComponents(dir / "real"));
  // Components that do not exist yet are no reason to refuse, so a path can be checked before it
  // is created.
  EXPECT_TRUE(trust::rejectSymlinkComponents(dir / "real/not/yet/there"));
  auto through = trust::rejectSymlinkComponents(dir / "link/a");
  ASSERT_FALSE(through);
  // The message names the link itself, not the longer path that was asked for.
  EXPECT_EQ(through.error().Message(),
            "refusing lifecycle path through symlink: " + (dir / "link"));
  // The last element is examined too.
  EXPECT_FALSE(trust::rejectSymlinkComponents(dir / "link"));
}

TEST(FileSafety, EnsureDirectoryModeRepairsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  std::string target = dir / "releases";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // A separate chmod, because the mode given to mkdir is cut by the umask and 0775 would usually
  // lose its group write bit.
  ASSERT_EQ(::chmod(target.c_str(), 0775), 0);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);

  // One call has to correct both the mode and the owner of a directory that already exists.
  ASSERT_TRUE(trust::ensureDirectoryMode(target, 0755));
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  // Created with its parents; a file in the way is refused.
  ASSERT_TRUE(trust::ensureDirectoryMode(dir / "a/b", 0750));
  EXPECT_EQ(modeOf(dir / "a/b"), 0750u);
  std::ofstream(dir / "file") << "x";
  auto not_dir = trust::ensureDirectoryMode(dir / "file", 0755);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(),
            "lifecycle directory is not a real directory: " + (dir / "file"));
}

TEST(FileSafety, EnsureDirectoryModeNeverActsThroughALink) {
  ScratchDir dir;
  const std::string target = dir / "a/b/releases";
  // The first callback lays down real directories with mode 0700. The second receives the planted
  // link and the decoy, and expects a refusal that names that link. The requested 0755 differs
  // from 0700, so a chmod that followed the link would show on the decoy.
  testing::forEachComponentAsLink(
      dir.path(), "a/b/releases",
      [&] {
        std::filesystem::create_directories(target);
        for (const char* p : {"a", "a/b", "a/b/releases"}) ::chmod((dir / p).c_str(), 0700);
      },
      [&](const std::string& link, const std::string& decoy) {
        auto refused = trust::ensureDirectoryMode(target, 0755);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Message(), "refusing lifecycle path through symlink: " + link);
        EXPECT_EQ(modeOf(decoy), 0700u);
      });

  // The directory is swapped for a link right after it was judged: the repair still lands on
  // the judged directory, never on the link's target.
  std::filesystem::remove_all(dir / "a");
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(dir / "elsewhere");
  ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0700), 0);
  // The hook acts once the target has been opened: it renames the directory away and puts a link
  // in its place. A repair that used the path again would change elsewhere, while one bound to the
  // opened directory follows it to a/b/moved. The filter on point and path keeps the swap from
  // running at another step.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& path) {
    if (point != sys::fs::testing::Point::kOpened || path != target) return;
    std::filesystem::rename(target, dir / "a/b/moved");
    std::filesystem::create_directory_symlink(dir / "elsewhere", target);
  });
  // create_directories usually leaves 0755 already, so without this reset the check on the moved
  // directory could pass with nothing repaired.
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  auto repaired = trust::ensureDirectoryMode(target, 0755);
  // Cleared before the next ASSERT, which may leave the test early: the hook refers to local
  // variables and must not outlive them.
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(modeOf(dir / "a/b/moved"), 0755u);
  EXPECT_EQ(modeOf(dir / "elsewhere"), 0700u);
}

TEST(TrustedPublicDirectory, Checks) {
  ScratchDir dir;
  std::string group_writable = dir / "gw";
  // mkdir alone could lose the group write bit to the umask, hence the chmod that follows.
  ASSERT_EQ(::mkdir(group_writable.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(group_writable.c_str(), 0775), 0);
  // With 0750 others cannot enter or list the directory, so it is not public even though nobody
  // else can write to it.
  std::string private_dir = dir / "private";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0750), 0);
  std::string foreign = dir / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  // Owned by the unprivileged account (or, run unprivileged, by the caller): not root either way.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  // The link leads to a real system directory, so the refusal in the table comes from the link and
  // not from its target.
  std::filesystem::create_directory_symlink("/usr", dir / "link");

  const std::string kNotTrusted =
      "runtime attestation parent is not a root-owned non-writable directory";
  // The wanted texts hold with and without root. Run unprivileged, the group-writable and private
  // directories also have a wrong owner, yet the mode message is expected, so type and mode are
  // judged before ownership. The foreign directory has mode 0755 and therefore gets as far as the
  // owner check.
  const struct {
    std::string path;
    bool tolerate;
    std::string want;  // "" for success
  } cases[] = {
      {"/usr/bin", false, ""},
      {"/usr/bin/harbex-missing/x", true, ""},
      {"relative/dir", true, "runtime attestation path must be absolute"},
      {"", true, "runtime attestation path must be absolute"},
      {group_writable, false, kNotTrusted},
      {private_dir, false, kNotTrusted},
      {dir / "link", false, kNotTrusted},
      {foreign, false, "runtime attestation parent is not owned by root"},
  };
  for (const auto& c : cases) {
    auto got = trust::validateRootOwnedPublicDirectory(c.path, c.tolerate);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(got) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }
  // The same path passes in the table with tolerate set; without it the caller can still recognise
  // the error as a missing path.
  auto missing = trust::validateRootOwnedPublicDirectory("/usr/bin/harbex-missing/x", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

// The recoveries' readers of installer-written files, in the words their callers print: what is
// wrong with the file is told before what is wrong with the way to it, and a link on the way is
// a lifecycle path refusal.
class RecordReadsTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body, but TearDown still runs.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the readers admit root's files only";
    std::string pattern = (std::filesystem::temp_directory_path() / "harbex-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // mkdtemp creates the directory with mode 0700; this opens it to the mode of an ordinary
    // public directory.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // dir_ stays empty after a skip or a failed mkdtemp, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // The parents are created on the way. A failed ASSERT leaves only this helper, so the test body
  // would continue without the file.
  void Write(const std::string& rel, const std::string& data, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    sys::fs::ReplaceOptions options;
    options.mode = mode;
    ASSERT_TRUE(sys::fs::ReplaceFile(P(rel), data, options).has_value());
  }
  std::string dir_;
};

TEST_F(RecordReadsTest, FreshRecoveryMetadataIsJudgedFileFirst) {
  Write("real/ok.json", "{\"a\":1}", 0644);
  Write("real/open.json", "{}", 0666);
  // One byte above the limit, the smallest size that has to be refused.
  Write("real/big.json", std::string(trust::kLinuxRecoveryMetadataLimit + 1, ' '), 0644);
  std::filesystem::create_directory_symlink(P("real"), P("link"));
  std::filesystem::create_symlink(P("real/ok.json"), P("real/last.json"));
  constexpr std::string_view unbounded =
      "fresh install recovery metadata is not a root-owned bounded regular file";
  struct Case {
    std::string rel;
    std::string text;
  };
  // The files lie under the same untrusted parent, yet open.json and big.json report their own
  // fault. That fixes the order: links first, then the file, then its parents. The link last.json
  // is refused although its target is sound.
  const Case cases[] = {
      {"real/missing.json", "open " + P("real/missing.json") + ": no such file or directory"},
      {"link/ok.json", "refusing lifecycle path through symlink: " + P("link")},
      {"real/last.json", "refusing lifecycle path through symlink: " + P("real/last.json")},
      {"real/open.json", std::string(unbounded)},
      {"real/big.json", std::string(unbounded)},
      // A sound file under the scratch tree: "/tmp" above it is everybody's.
      {"real/ok.json", "fresh install recovery metadata has an untrusted parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto read = trust::readLinuxFreshTrustedJSON(P(c.rel));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), c.text);
  }
  EXPECT_TRUE(trust::readLinuxFreshTrustedJSON(P("real/missing.json")).error().IsNotExist());
}

TEST_F(RecordReadsTest, UnregisteredContextKeepsItsJudgeAndItsOwnWords) {
  Write("ctx/file", "bytes", 0644);
  Write("ctx/open", "bytes", 0666);
  // Accepts whatever directory it is shown, so a refusal with this judge comes from the reader's
  // own rules about the file or the path.
  const sys::fs::DirJudge anything =
      [](const std::string&, const sys::fs::FileInfo&) -> sys::Status { return sys::Ok(); };
  auto read = trust::linuxUnregisteredReadFile(P("ctx/file"), anything, true);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->Bytes, "bytes");
  // Equal inode numbers show that the returned information belongs to the file whose bytes were
  // read.
  EXPECT_EQ(read->Info.ino, sys::fs::Lstat(P("ctx/file"))->ino);

  // Refuses just the directory that holds the file. The reader has to consult the judge about it
  // and pass the judge's words on unchanged.
  const sys::fs::DirJudge refusing = [&](const std::string& dir,
                                         const sys::fs::FileInfo&) -> sys::Status {
    if (dir == P("ctx")) return sys::Failf("state root is not the recovery's");
    return sys::Ok();
  };
  EXPECT_EQ(trust::linuxUnregisteredReadFile(P("ctx/file"), refusing, true).error().Message(),
            "state root is not the recovery's");
  EXPECT_EQ(trust::linuxUnregisteredReadFile(P("ctx/open"), anything, true).error().Message(),
            "unregistered context is not a bounded protected regular file");
  // This spelling leads to the same readable file, so the refusal rests on the path text alone.
  EXPECT_EQ(
      trust::linuxUnregisteredReadFile(P("ctx/../ctx/file"), anything, true).error().Message(),
      "unregistered context path is not canonical");
  EXPECT_TRUE(trust::linuxUnregisteredReadFile(P("ctx/none"), anything, true).error().IsNotExist());
}

}  // namespace
}  // namespace harbex::host
