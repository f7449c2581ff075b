/*
 * Exercises the file-system and user-lookup helpers of `harbex::sys::fs` against the real system,
 * with no mocks. Each `FsTest` case gets its own new directory under /tmp, builds paths in it with
 * `P` and fills it with `Write`, and the directory is deleted afterwards. Since `Write` goes
 * through `Open` and `WriteAll`, a break in either shows up across many tests. Failures are
 * checked by exact message text as well as errno, so the wording of errors is part of the
 * contract. The `FsUsers` test needs no directory and reads the host's user and group database
 * instead.
 */
#include "sys/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

namespace harbex::sys::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so this must be a writable array; `dir_` is copied
    // from it only after the call has filled in the real name.
    char tmpl[] = "/tmp/harbex-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // Replaces any existing content, but the parent directory must already exist. A failed ASSERT
  // returns from this helper only, not from the test that called it.
  void Write(const std::string& rel, const std::string& data) {
    auto fd = Open(P(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    ASSERT_TRUE(WriteAll(fd->get(), data, P(rel)).has_value());
  }
  std::string dir_;
};

TEST_F(FsTest, ErrorsPrintLikeGoAndKeepTheErrno) {
  Write("file", "x");
  // The name "file" is relative, so it resolves against the link's own directory. The link is
  // there to make the later `Symlink` call collide with an existing name.
  ASSERT_EQ(::symlink("file", P("link").c_str()), 0);
  const std::string missing = P("missing");
  struct Case {
    std::function<Status()> op;
    std::string message;
    int err;
  };
  // Drops the success value and keeps the error, so calls with different result types all fit the
  // one `std::function<Status()>` in the table.
  auto status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  // The operation word names the step that failed: `ReadFile` on a missing path reports "open",
  // but on a directory the open succeeds and the read fails, giving "read" and EISDIR. `MkdirAll`
  // names the component that blocks it, so "file/sub" reports "file". An existing non-directory
  // gives ENOTDIR, not EEXIST.
  const Case cases[] = {
      {[&] { return status(Open(missing, O_RDONLY)); },
       "open " + missing + ": no such file or directory", ENOENT},
      {[&] { return status(Stat(missing)); }, "stat " + missing + ": no such file or directory",
       ENOENT},
      {[&] { return status(Lstat(missing)); }, "lstat " + missing + ": no such file or directory",
       ENOENT},
      {[&] { return status(ReadFile(missing)); }, "open " + missing + ": no such file or directory",
       ENOENT},
      {[&] { return status(ReadFile(dir_)); }, "read " + dir_ + ": is a directory", EISDIR},
      {[&] { return MkdirAll(P("file/sub"), 0755); }, "mkdir " + P("file") + ": not a directory",
       ENOTDIR},
      {[&] { return MkdirAll(P("file"), 0755); }, "mkdir " + P("file") + ": not a directory",
       ENOTDIR},
      {[&] { return Chown(missing, 0, 0); }, "chown " + missing + ": no such file or directory",
       ENOENT},
      {[&] { return Chmod(missing, 0600); }, "chmod " + missing + ": no such file or directory",
       ENOENT},
      {[&] { return Rename(missing, P("b")); },
       "rename " + missing + " " + P("b") + ": no such file or directory", ENOENT},
      {[&] { return Remove(missing); }, "remove " + missing + ": no such file or directory",
       ENOENT},
      {[&] { return Symlink("x", P("link")); }, "symlink x " + P("link") + ": file exists", EEXIST},
      {[&] { return status(Readlink(P("file"))); }, "readlink " + P("file") + ": invalid argument",
       EINVAL},
  };
  for (const Case& c : cases) {
    Status s = c.op();
    // Must be fatal, because calling `error()` on a result that holds a value is undefined.
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_TRUE(s.error().Is(c.err)) << c.message;
  }
}

TEST_F(FsTest, MkdirAllCreatesParentsAndAcceptsExistingDirectories) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0750).has_value());
  auto info = Stat(P("a/b/c"));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsDir());
  // The umask may clear bits, so the test only demands that none are added: 0700 passes, while
  // 0755 leaves 0005 and fails.
  EXPECT_EQ(info->Perm() & ~0750, 0u);
  EXPECT_TRUE(MkdirAll(P("a/b"), 0700).has_value());
  // A link to a directory counts as the directory, as Stat follows it.
  ASSERT_EQ(::symlink(P("a").c_str(), P("toa").c_str()), 0);
  EXPECT_TRUE(MkdirAll(P("toa/b/d"), 0755).has_value());
  EXPECT_TRUE(Stat(P("a/b/d")).has_value());
}

TEST_F(FsTest, ReadFileLimitStopsAtTheLimit) {
  std::string data(200000, 'q');
  // A distinct last byte makes a lost or misplaced tail visible, which a run of equal letters
  // would hide.
  data[199999] = 'z';
  Write("big", data);
  EXPECT_EQ(*ReadFile(P("big")), data);
  EXPECT_EQ(*ReadFileLimit(P("big"), 10), std::string(10, 'q'));
  // A limit above the file size is no error and adds no padding: 200001 still returns 200000
  // bytes.
  EXPECT_EQ(ReadFileLimit(P("big"), 200001)->size(), 200000u);
  EXPECT_EQ(*ReadFileLimit(P("big"), 0), "");
}

TEST_F(FsTest, RemoveHandlesFilesAndDirectories) {
  Write("f", "");
  ASSERT_TRUE(MkdirAll(P("d"), 0755).has_value());
  Write("d/inner", "");
  EXPECT_TRUE(Remove(P("f")).has_value());
  // The directory still holds "inner", so removal must fail rather than recurse; it succeeds once
  // that file is gone.
  auto full = Remove(P("d"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "remove " + P("d") + ": directory not empty");
  ASSERT_TRUE(Remove(P("d/inner")).has_value());
  EXPECT_TRUE(Remove(P("d")).has_value());
  EXPECT_FALSE(Exists(P("d")));
}

TEST_F(FsTest, CreateTempMakesNewPrivateFilesOnly) {
  std::set<std::string> names;
  // The files stay on disk between rounds, so each new name has to avoid all the earlier ones.
  for (int i = 0; i < 200; ++i) {
    auto temp = CreateTemp(dir_, ".harbex-", ".tmp");
    ASSERT_TRUE(temp.has_value()) << temp.error().Message();
    EXPECT_TRUE(temp->path.starts_with(dir_ + "/.harbex-"));
    EXPECT_TRUE(temp->path.ends_with(".tmp"));
    auto info = Fstat(temp->fd.get(), temp->path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Perm(), 0600u);
    EXPECT_EQ(info->size, 0);
    EXPECT_TRUE(names.insert(temp->path).second) << "reused " << temp->path;
  }
  // Exclusive: an existing file is never reused, so a link planted under a likely name is
  // never written through.
  for (const std::string& name : names)
    ASSERT_TRUE(WriteAll(Open(name, O_WRONLY)->get(), "old", name).has_value());
  auto again = CreateTemp(dir_, ".harbex-", ".tmp");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(names.count(again->path));
  EXPECT_FALSE(CreateTemp(dir_, "a/b", "").has_value());
  EXPECT_FALSE(CreateTemp(P("missing"), "x", "").has_value());
}

TEST_F(FsTest, OpenNoFollowRefusesLinksAnywhere) {
  ASSERT_TRUE(MkdirAll(P("real/sub"), 0755).has_value());
  Write("real/sub/file", "data");
  ASSERT_EQ(::symlink(P("real").c_str(), P("mid").c_str()), 0);
  ASSERT_EQ(::symlink(P("real/sub/file").c_str(), P("real/sub/end").c_str()), 0);

  auto ok = OpenNoFollow(P("real/sub/file"), O_RDONLY);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ReadFd(ok->get(), 100, "x"), "data");
  auto dir = OpenNoFollow(P("real/sub"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(Fstat(dir->get(), "x")->IsDir());
  EXPECT_TRUE(OpenNoFollow("/", O_PATH | O_DIRECTORY).has_value());

  struct Case {
    std::string path;
    int flags;
    std::string named;
  };
  // The error names the component that is a link, not the whole path: "mid/sub/file" reports
  // "mid". The `O_PATH` case on "end" matters because a plain `open` with `O_PATH | O_NOFOLLOW`
  // would succeed and return a descriptor for the link itself.
  const Case refused[] = {
      {P("mid/sub/file"), O_RDONLY, P("mid")},
      {P("mid/sub"), O_PATH | O_DIRECTORY, P("mid")},
      {P("real/sub/end"), O_RDONLY, P("real/sub/end")},
      {P("real/sub/end"), O_PATH, P("real/sub/end")},
  };
  for (const Case& c : refused) {
    auto r = OpenNoFollow(c.path, c.flags);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), "open " + c.named + ": too many levels of symbolic links");
    EXPECT_TRUE(r.error().Is(ELOOP));
  }
  auto missing = OpenNoFollow(P("real/none/file"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  // A regular file in the middle of the path is ENOTDIR, distinct from the ELOOP given for links.
  auto through_file = OpenNoFollow(P("real/sub/file/x"), O_RDONLY);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_TRUE(through_file.error().Is(ENOTDIR));
  EXPECT_FALSE(OpenNoFollow("relative/path", O_RDONLY).has_value());
}

TEST_F(FsTest, OpenNoFollowCreatesWithTheModeAndLetsTheCallerJudgeEachDirectory) {
  ASSERT_TRUE(MkdirAll(P("a/b"), 0755).has_value());
  auto created = OpenNoFollow(P("a/b/new"), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(Fstat(created->get(), "x")->Perm() & ~0640u, 0u);
  EXPECT_TRUE(OpenNoFollow(P("a/b/new"), O_WRONLY | O_CREAT | O_EXCL).error().Is(EEXIST));

  std::vector<std::string> seen;
  // The callback receives the path and info of the directories on the way down. The last two
  // entries are the file's parents, outer one first, so the file itself is not passed as the final
  // entry.
  auto judged =
      OpenNoFollow(P("a/b/new"), O_RDONLY, 0, [&](const std::string& d, const FileInfo& info) {
        seen.push_back(d);
        EXPECT_TRUE(info.IsDir());
        return Ok();
      });
  ASSERT_TRUE(judged.has_value());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{P("a"), P("a/b")}));
  EXPECT_EQ(seen.front().find('/', 1), std::string::npos);  // the first below "/", not "/"

  // An error from the callback ends the open and reaches the caller unchanged, without an "open"
  // prefix.
  auto refused =
      OpenNoFollow(P("a/b/new"), O_RDONLY, 0, [&](const std::string& d, const FileInfo&) -> Status {
        if (d == P("a")) return Failf("unsafe ancestor {}", d);
        return Ok();
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unsafe ancestor " + P("a"));
}

TEST_F(FsTest, ReadDirNamesIsSorted) {
  // Created out of order, and with a directory among the files, so the result can't simply mirror
  // creation order.
  Write("b", "");
  Write("a", "");
  ASSERT_TRUE(MkdirAll(P("c"), 0755).has_value());
  EXPECT_EQ(*ReadDirNames(dir_), (std::vector<std::string>{"a", "b", "c"}));
}

// Depends on the host: root must have home /root and a group named root, and id 3999999 must be
// unassigned for both users and groups.
TEST(FsUsers, LookupsAndGoTexts) {
  auto root = LookupUser("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, "0");
  EXPECT_EQ(root->gid, "0");
  EXPECT_EQ(root->home, "/root");
  EXPECT_EQ(LookupUserId(0)->name, "root");
  EXPECT_EQ(*LookupGroupName("0"), "root");

  EXPECT_EQ(LookupUser("no-such-user-hx").error().Message(), "user: unknown user no-such-user-hx");
  EXPECT_EQ(LookupUserId(3999999).error().Message(), "user: unknown userid 3999999");
  EXPECT_EQ(LookupGroupName("3999999").error().Message(), "group: unknown groupid 3999999");
  // Group ids are passed as text, so one that isn't a number must come back as an error.
  EXPECT_FALSE(LookupGroupName("x1").has_value());
}

}  // namespace
}  // namespace harbex::sys::fs
