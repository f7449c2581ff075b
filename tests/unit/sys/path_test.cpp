/*
 * Checks the path functions, first the ones that work on text alone and then Glob, which reads
 * real directories. Tables of cases drive Clean, Dir, Base, Rel, Within and Match, while Holds
 * unwraps the results of calls that can fail. Only Abs and Glob depend on the machine, so their
 * expected values are built from the current working directory. GlobTest makes a fresh directory
 * tree for each of its tests and removes it afterwards.
 */
#include "sys/path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace harbex::sys::path {
namespace {

// Whether `r` succeeded with `want`; otherwise what it held instead.
template <typename T>
::testing::AssertionResult Holds(const Result<T>& r, const T& want) {
  // The error is tested first because *r may be read only when r holds a value. Returning an
  // AssertionResult lets EXPECT_TRUE print the error or the value found instead of a bare "false".
  if (!r) return ::testing::AssertionFailure() << "error: " << r.error().Message();
  if (*r != want) return ::testing::AssertionFailure() << ::testing::PrintToString(*r);
  return ::testing::AssertionSuccess();
}

// One input and its expected output, shared by the tables for Clean, Dir and Base.
struct PathCase {
  std::string in;
  std::string want;
};

TEST(Path, Clean) {
  // A ".." removes the name before it. With no name left, a relative path keeps it ("a/../.."
  // gives "..") and a rooted path drops it ("/../a" gives "/a"). Only whole elements count, so
  // "..." and "..b" are ordinary names. A path that cancels out entirely becomes "." or "/", not
  // an empty string.
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"a//b", "a/b"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"a/../..", ".."},
      {"abc/def/../../..", ".."},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"/a/.../..b/.c", "/a/.../..b/.c"},
      {"/opt/harbex/../harbex/a/", "/opt/harbex/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Path, JoinDirBase) {
  // Join skips empty elements and cleans the rest. With nothing left it returns "", unlike Clean,
  // which turns "" into ".".
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"/var/lib/harbex", "", "Secrets", "device-identity.json"}),
            "/var/lib/harbex/Secrets/device-identity.json");
  // The slashes collapse and ".." cancels "b", which leaves "a/c".
  EXPECT_EQ(Join({"a/", "/b/", "../c"}), "a/c");
  EXPECT_EQ(Join({"/", "."}), "/");

  // A trailing slash means the last element is empty, so Dir("/a/b/") only loses the slash and
  // gives "/a/b".
  const PathCase dirs[] = {{"", "."},   {".", "."},        {"/.", "/"},     {"/", "/"}, {"a", "."},
                           {"a/", "a"}, {"/a/b/", "/a/b"}, {"/a//b", "/a"}, {"/a", "/"}};
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;
  // Dir cleans what is left of the last separator; Clean("a/b/..") is "a".
  EXPECT_EQ(Dir("a/b/../c"), "a");
  // Base drops trailing slashes before it looks for the last name, so "/a/b//" gives "b" where Dir
  // would keep the whole path.
  const PathCase bases[] = {{"", "."},    {".", "."},    {"/", "/"},      {"////", "/"},
                            {"a/b", "b"}, {"a/b/", "b"}, {"/a/b//", "b"}, {"x", "x"}};
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
}

TEST(Path, AbsResolvesAgainstTheWorkingDirectory) {
  // Read at run time because the expected paths depend on where the test binary is started.
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_TRUE(Holds(Abs("/x/../y/"), std::string("/y")));
  EXPECT_TRUE(Holds(Abs("a/./b"), std::string(cwd + "/a/b")));
  EXPECT_TRUE(Holds(Abs(""), std::string(cwd)));
}

TEST(Path, Rel) {
  // Both sides are cleaned and the leading elements they share are dropped. Each element left in
  // the base becomes one "..", followed by what is left of the target: "a/b/c" to "a/c/d" shares
  // "a", so two steps up and then "c/d". Elements are compared whole, so "ab/cd" and "ab/cde"
  // share only "ab".
  const struct {
    std::string base, target, want;
  } ok[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/a/b", "/c/d", "../../c/d"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const auto& c : ok) {
    EXPECT_TRUE(Holds(Rel(c.base, c.target), std::string(c.want))) << c.base << " " << c.target;
  }
  // After the shared part is dropped, a ".." left in the base cannot be undone, since the name of
  // the directory it climbed out of is unknown. A rooted and a relative path have no common start
  // either, so both mixes fail.
  const struct {
    std::string base, target;
  } bad[] = {{"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"}};
  for (const auto& c : bad) {
    auto r = Rel(c.base, c.target);
    ASSERT_FALSE(r) << c.base << " " << c.target;
    EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.target + " relative to " + c.base);
  }
}

TEST(Path, WithinIsStrictLexicalContainment) {
  // The root is not within itself, and the next element has to start right after it, so
  // "/opt/harbexx" is outside "/opt/harbex". Paths are cleaned before the comparison, which is why
  // "/opt/harbex/../harbex/a" is inside. The root "/" needs its own case because it already ends
  // in a separator; adding another would look for "//".
  const struct {
    std::string root, path;
    bool want;
  } cases[] = {
      {"/opt/harbex", "/opt/harbex", false},
      {"/opt/harbex", "/opt/harbex/", false},
      {"/opt/harbex", "/opt/harbex/../harbex/a", true},
      {"/opt/harbex", "/opt/harbex/current/dist/src/agent-cli.js", true},
      {"/opt/harbex/", "/opt/harbex//a", true},
      {"/opt/harbex", "/opt/harbexx", false},
      {"/opt/harbex", "/opt/harbex/..", false},
      {"/opt/harbex", "/opt/harbex/../tovrel/a", false},
      {"/opt/harbex", "/opt", false},
      {"/opt/harbex", "opt/harbex/a", false},
      {"opt", "/opt/a", false},
      {"a", "a/..b", true},  // "..b" is a name, not a parent reference
      {"/", "/etc", true},
      {"/", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(Path, Match) {
  const struct {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", ".hidden", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"*x", "xxx", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u263ab", true},
      {"a???b", "a\u263ab", false},
      {"[a-\u03b6]*", "\u03b1", true},
      {"a?b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[x\\-]", "-", true},
      {"[\\-x]", "a", false},
      {"node-v*-linux-*", "node-v22.1.0-linux-x64", true},
      {"node-v*-linux-*", "node-v22.1.0-darwin-x64", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Holds(Match(c.pattern, c.name), c.want)) << c.pattern << " " << c.name;
  }
  // Malformed patterns fail even when the name already decides the answer.
  const std::pair<std::string, std::string> bad[] = {
      {"[]a]", "]"}, {"[-]", "-"}, {"[x-]", "x"}, {"[-x]", "x"}, {"\\", "a"},   {"[a-b-c]", "a"},
      {"[", "a"},    {"[^", "a"},  {"[^bc", "a"}, {"a[", "ab"},  {"a/b[", "x"}, {"*[", "zz"}};
  // An unescaped "]" or "-" that stands for itself in a bracket is an error, so "[]a]" fails here
  // while "[\\]a]" matches above.
  for (const auto& [pattern, name] : bad) {
    auto r = Match(pattern, name);
    ASSERT_FALSE(r) << pattern;
    EXPECT_EQ(r.error().Message(), "syntax error in pattern");
  }
}

// Builds four runtime directories, a plain file named README beside them and a link whose target
// does not exist. The names differ in version, platform and architecture so that one pattern can
// pick some and leave others.
class GlobTest : public ::testing::Test {
 protected:
  // Under the build tree: the trusted-directory checks elsewhere refuse world-writable /tmp,
  // and keeping every fixture in one place keeps them alike.
  void SetUp() override {
    // The process id keeps test runs that go on at the same time out of each other's tree.
    // Removing the tree first clears what an earlier run with the same id may have left.
    root_ = std::filesystem::current_path() / ("glob-fixture-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* d : {"node-v9.1.0-linux-x64", "node-v22.1.0-linux-x64",
                          "node-v18.0.0-linux-arm64", "node-v20.0.0-darwin-x64"}) {
      std::filesystem::create_directories(root_ / "runtimes" / d / "bin");
    }
    // The arm64 directory gets no bin/node, so a pattern ending in that literal part has to drop
    // it even though its directory name matches.
    for (const char* d :
         {"node-v9.1.0-linux-x64", "node-v22.1.0-linux-x64", "node-v20.0.0-darwin-x64"}) {
      std::ofstream(root_ / "runtimes" / d / "bin" / "node") << "#!/bin/sh\n";
    }
    std::ofstream(root_ / "runtimes" / "README") << "x";
    // The target is never created, so a check that follows the link would call it absent.
    std::filesystem::create_symlink(root_ / "missing", root_ / "dangling");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  std::filesystem::path root_;
};

TEST_F(GlobTest, MatchesInLexicalOrderPerDirectory) {
  using V = std::vector<std::string>;
  auto nodes = Glob(at("runtimes/node-v*-linux-*/bin/node"));
  ASSERT_TRUE(nodes);
  // Names sort by bytes: "2" comes before "9", so v22.1.0 precedes v9.1.0. The darwin directory
  // fails the pattern, and the arm64 one has no node file.
  EXPECT_EQ(*nodes, (V{at("runtimes/node-v22.1.0-linux-x64/bin/node"),
                       at("runtimes/node-v9.1.0-linux-x64/bin/node")}));
  // Callers that want the highest name first sort descending by bytes, not by version.
  std::sort(nodes->begin(), nodes->end(), std::greater<>());
  EXPECT_EQ(nodes->front(), at("runtimes/node-v9.1.0-linux-x64/bin/node"));

  // README comes first because upper-case letters sort before lower-case ones in byte order.
  EXPECT_TRUE(Holds(Glob(at("runtimes/*")),
                    V{at("runtimes/README"), at("runtimes/node-v18.0.0-linux-arm64"),
                      at("runtimes/node-v20.0.0-darwin-x64"), at("runtimes/node-v22.1.0-linux-x64"),
                      at("runtimes/node-v9.1.0-linux-x64")}));
  // A file where a directory is expected, or a missing directory, yields nothing.
  EXPECT_TRUE(Holds(Glob(at("runtimes/README/*")), V{}));
  EXPECT_TRUE(Holds(Glob(at("nowhere/*/bin")), V{}));
}

TEST_F(GlobTest, LiteralPatternsAndErrors) {
  using V = std::vector<std::string>;
  // Without meta characters the pattern names itself when it exists, even as a dangling link.
  EXPECT_TRUE(Holds(Glob(at("runtimes/README")), V{at("runtimes/README")}));
  EXPECT_TRUE(Holds(Glob(at("dangling")), V{at("dangling")}));
  EXPECT_TRUE(Holds(Glob(at("absent")), V{}));
  // The syntax error is reported wherever the bad part stands: in the last element, in a directory
  // element before a good "*", or as a lone trailing backslash.
  for (const std::string& pattern : {at("runtimes/["), at("[/*"), std::string("a\\")}) {
    auto r = Glob(pattern);
    ASSERT_FALSE(r) << pattern;
    EXPECT_EQ(r.error().Message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace harbex::sys::path
