// The temporaries of the first-version writers and of the fixed-name replacement: a writer
// killed before its rename leaves one, named after its own file (an attempt's journal, a
// journal's transaction), which no later writer of that name may ever come to remove. So the
// next writer in the directory removes every dead one there, whatever it names, and nothing
// else: not a live writer's, not another owner's, not a link, not a name that only looks alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/child_processes.hpp"
#include "sys/fs.hpp"

namespace harbex::sys::fs {
namespace {

namespace stdfs = std::filesystem;

class FirstVersionTemporaries : public ::testing::Test {
 protected:
  // The attempt that died, the attempt that writes next, and a third that is still writing.
  inline static const std::string kDied = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  inline static const std::string kNext = "7a6b5c4d-3e2f-4011-8293-a4b5c6d7e8f9";
  inline static const std::string kLive = "11111111-2222-4333-8444-555555555555";
  inline static const std::string kHex = "0123456789abcdef";

  void SetUp() override {
    char tmpl[] = "/tmp/harbex-first-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    faults::Disarm();
    testing::SetHook(nullptr);
    for (int fd : held_) ::close(fd);
    stdfs::remove_all(root_);
  }

  // A fresh directory under the scratch root, opened as the writers get theirs.
  TrustedFile Fresh(const std::string& name) {
    stdfs::remove_all(root_ + "/" + name);
    stdfs::create_directory(root_ + "/" + name);
    TrustOptions options;
    options.kind = FileKind::kDirectory;
    auto dir = OpenTrusted(root_ + "/" + name, options);
    EXPECT_TRUE(dir) << dir.error().Message();
    return std::move(*dir);
  }
  std::set<std::string> Names(const TrustedFile& dir) {
    auto names = ReadDirNamesAt(dir);
    EXPECT_TRUE(names) << names.error().Message();
    return {names->begin(), names->end()};
  }
  void File(const std::string& path, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  // Holds `path` locked as its live writer does, until the test ends.
  void Hold(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    held_.push_back(fd);
  }

  // What each writer leaves when it is killed just before its rename, made in a directory of
  // its own and moved into `into` under the name the writer gave it.
  std::vector<std::string> DeadWriters(const TrustedFile& into) {
    const std::string journal = "uninstall-activation-" + kDied + ".json";
    const std::vector<std::function<void(const TrustedFile&)>> writers = {
        [&](const TrustedFile& d) { (void)CreateFirstVersion(d, journal, "{}"); },
        [&](const TrustedFile& d) {
          FixedTemporaryOptions options;
          options.stale_owner = ::geteuid();
          (void)ReplaceThroughTemporary(d, journal, journal + ".tmp-" + kDied, "{}", options);
        },
        [&](const TrustedFile& d) { (void)CreateFirstDirectory(d, "archive-" + kDied); },
    };
    std::vector<std::string> left;
    for (const auto& writer : writers) {
      const TrustedFile dead = Fresh("dead");
      EXPECT_TRUE(harbex::testing::killedAt(faults::Step::kRename, 1, [&] { writer(dead); }));
      const std::set<std::string> names = Names(dead);
      EXPECT_EQ(names.size(), 1u);
      for (const std::string& name : names) {
        EXPECT_EQ(::renameat(dead.fd.get(), name.c_str(), into.fd.get(), name.c_str()), 0);
        left.push_back(name);
      }
    }
    return left;
  }

  // Entries that no writer may remove, in `dir` (at `path`).
  void Keepers(const std::string& path) {
    const std::string p = path + "/";
    // Live writers: a first version, another journal's phase, a directory being made.
    File(p + ".receipt.json.first-" + kHex);
    Hold(p + ".receipt.json.first-" + kHex, O_RDONLY);
    File(p + "other.json.tmp-" + kLive);
    Hold(p + "other.json.tmp-" + kLive, O_RDONLY);
    stdfs::create_directory(p + ".made.firstdir-" + kHex);
    Hold(p + ".made.firstdir-" + kHex, O_RDONLY | O_DIRECTORY);
    // Links, reached only by following them; a second name of a file; the wrong kind of entry;
    // a directory something was put into.
    File(p + "outside");
    stdfs::create_directory(p + "outside-dir");
    stdfs::create_symlink("outside", p + ".linked.json.first-" + kHex);
    stdfs::create_symlink("outside", p + "linked.json.tmp-" + kDied);
    stdfs::create_directory_symlink("outside-dir", p + ".linked.firstdir-" + kHex);
    File(p + "twice");
    stdfs::create_hard_link(p + "twice", p + ".twice.json.first-" + kHex);
    stdfs::create_directory(p + ".dir.json.first-" + kHex);
    stdfs::create_directory(p + "dir.json.tmp-" + kDied);
    File(p + ".file.firstdir-" + kHex);
    stdfs::create_directory(p + ".full.firstdir-" + kHex);
    File(p + ".full.firstdir-" + kHex + "/kept");
    // Names that only look like a temporary of these writers.
    for (const char* name : {
             ".a.json.first-0123456789abcde",                     // 15 digits
             ".a.json.first-0123456789abcdef0",                   // 17
             ".a.json.first-0123456789ABCDEF",                    // upper case
             ".a.json.first-0123456789abcdeg",                    // not hexadecimal
             "a.json.first-0123456789abcdef",                     // no leading dot
             "..first-0123456789abcdef",                          // no name
             ".a.json.frist-0123456789abcdef",                    // another marker
             "a.json.tmp-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",   // upper case
             "a.json.tmp-0f1e2d3c4b5a49788695a4b3c2d1e0f9",       // no dashes
             "a.json.tmp-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",    // one digit short
             "a.json.tmp-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9x",  // something after it
             "a.json.tmp-0f1e2d3c-4b5a4-978-8695-a4b3c2d1e0f9",   // a dash moved
             ".tmp-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",         // no name
             "a.json.tmp_0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",   // another marker
             ".harbex-12.tmp",                                    // another writer's
             "uninstall-activation-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.json.held",
         }) {
      File(p + name);
    }
    stdfs::create_directory(p + ".a.firstdir-0123456789abcde");
    if (::geteuid() == 0) {
      // Another owner's, whom none of these writers writes for.
      for (const std::string& name : {".theirs.json.first-" + kHex, "theirs.json.tmp-" + kDied}) {
        File(p + name);
        ASSERT_EQ(::chown((p + name).c_str(), 4242, 4242), 0);
      }
      stdfs::create_directory(p + ".theirs.firstdir-" + kHex);
      ASSERT_EQ(::chown((p + ".theirs.firstdir-" + kHex).c_str(), 4242, 4242), 0);
    }
  }

  // The sweeps of dead writers' temporaries, each run by the next writer of its kind in the
  // directory: the name a dead writer's leftover has there, and that next writer. `made` is what
  // the writer leaves; empty, the writer must fail with EEXIST (the leftover holds its own
  // temporary's name and is not a dead temporary it may remove).
  struct Sweep {
    std::string name;
    std::string leftover;
    std::function<Status(const TrustedFile&)> write;
    std::string made;
  };
  std::vector<Sweep> Sweeps() const {
    const std::string next = "next-" + kNext + ".json";
    auto fixed = [next](const TrustedFile& d) {
      FixedTemporaryOptions options;
      options.stale_owner = ::geteuid();
      return ReplaceThroughTemporary(d, next, next + ".tmp-" + kNext, "{}", options);
    };
    return {
        {"the next first version", ".receipt.json.first-" + kHex,
         [next](const TrustedFile& d) { return CreateFirstVersion(d, next, "{}"); }, next},
        {"the next first directory", ".receipt.json.first-" + kHex,
         [](const TrustedFile& d) { return CreateFirstDirectory(d, "archive-" + kNext); },
         "archive-" + kNext},
        {"the next fixed-name replacement", "journal.json.tmp-" + kDied, fixed, next},
        {"the next fixed-name replacement, at its own temporary's name", next + ".tmp-" + kNext,
         fixed, ""},
        {"the next replacement", ".harbex-12.tmp",
         [](const TrustedFile& d) {
           ReplaceOptions options;
           options.directory = &d;
           options.remove_stale_temporaries = true;
           return ReplaceFile("agent.json", "{}\n", options);
         },
         "agent.json"},
    };
  }
  // Runs the sweep's writer in `dir` and checks what it made; then the names of `dir` must be
  // `before` and what it made.
  void ExpectWritten(const Sweep& sweep, const TrustedFile& dir, std::set<std::string> before) {
    const Status written = sweep.write(dir);
    if (sweep.made.empty()) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().Is(EEXIST)) << written.error().Message();
    } else {
      ASSERT_TRUE(written) << written.error().Message();
      before.insert(sweep.made);
    }
    EXPECT_EQ(Names(dir), before);
  }

  std::string root_;
  std::vector<int> held_;
};

// Killed before its rename, each writer leaves a temporary named after its own file; the next
// writer of any file in the directory, of each kind, removes all of them, and only them.
TEST_F(FirstVersionTemporaries, TheNextWriterRemovesEveryDeadTemporaryOfTheDirectory) {
  struct Writer {
    std::string name;
    std::function<Status(const TrustedFile&)> write;
    std::string made;
  };
  const std::string journal = "uninstall-activation-" + kNext + ".json";
  const std::vector<Writer> writers = {
      {"first version of another name",
       [&](const TrustedFile& d) { return CreateFirstVersion(d, journal, "{}"); }, journal},
      {"phase write of another journal",
       [&](const TrustedFile& d) {
         FixedTemporaryOptions options;
         options.stale_owner = ::geteuid();
         return ReplaceThroughTemporary(d, journal, journal + ".tmp-" + kNext, "{}", options);
       },
       journal},
      {"first directory of another name",
       [&](const TrustedFile& d) { return CreateFirstDirectory(d, "archive-" + kNext); },
       "archive-" + kNext},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    for (int fd : held_) ::close(fd);
    held_.clear();
    const TrustedFile dir = Fresh("dir");
    Keepers(dir.path);
    std::set<std::string> expected = Names(dir);
    const std::vector<std::string> dead = DeadWriters(dir);
    ASSERT_EQ(dead.size(), 3u);
    EXPECT_TRUE(dead[0].starts_with(".uninstall-activation-" + kDied + ".json.first-"));
    EXPECT_EQ(dead[1], "uninstall-activation-" + kDied + ".json.tmp-" + kDied);
    EXPECT_TRUE(dead[2].starts_with(".archive-" + kDied + ".firstdir-"));

    const Status written = writer.write(dir);
    ASSERT_TRUE(written) << written.error().Message();
    expected.insert(writer.made);
    const std::set<std::string> now = Names(dir);
    std::vector<std::string> left, lost;
    std::set_difference(now.begin(), now.end(), expected.begin(), expected.end(),
                        std::back_inserter(left));
    std::set_difference(expected.begin(), expected.end(), now.begin(), now.end(),
                        std::back_inserter(lost));
    EXPECT_EQ(left, std::vector<std::string>{}) << "left behind";
    EXPECT_EQ(lost, std::vector<std::string>{}) << "removed";
  }
}

// A FIFO, a socket or a device node under a dead temporary's name, of the expected owner and
// with nothing holding it, is still no temporary of these writers: every sweep leaves it as it
// is. (Opened, a FIFO or a device node would pass every other test of the sweep; a socket
// cannot be opened at all.)
TEST_F(FirstVersionTemporaries, NoSweepRemovesAnEntryThatIsNotARegularFile) {
  struct Kind {
    std::string name;
    mode_t type;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Kind> kinds = {
      {"a FIFO", S_IFIFO, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a socket", S_IFSOCK,
       [](const std::string& p) {
         // Bound at a short name (a socket address holds 107 bytes) and moved to the long one.
         const std::string bound = stdfs::path(p).parent_path().string() + "/s";
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(s, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(bound.size(), sizeof address.sun_path) << bound;
         bound.copy(address.sun_path, bound.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << bound;
         ::close(s);
         ASSERT_EQ(::rename(bound.c_str(), p.c_str()), 0) << p;
       }},
      // The numbers of /dev/null: opening it reads nothing and writes nowhere.
      {"a character device", S_IFCHR,
       [](const std::string& p) {
         ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << p;
       }},
  };
  for (const Sweep& sweep : Sweeps()) {
    for (const Kind& kind : kinds) {
      if (kind.type == S_IFCHR && ::geteuid() != 0) continue;  // mknod of a device needs root
      SCOPED_TRACE(kind.name + " in the way of " + sweep.name);
      [&] {
        const TrustedFile dir = Fresh("dir");
        const std::string path = dir.path + "/" + sweep.leftover;
        kind.make(path);
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        ASSERT_EQ(before.st_uid, ::geteuid());
        ASSERT_EQ(before.st_nlink, 1u);

        ExpectWritten(sweep, dir, Names(dir));
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
        EXPECT_EQ(after.st_mode & S_IFMT, kind.type);
        EXPECT_EQ(after.st_ino, before.st_ino);
      }();
    }
  }
}

// A sweep removes only the file it judged and locked: a file renamed onto the leftover's name
// between the sweep's open and its lock (by a writer of the directory) is a file the sweep
// never judged, and it stays, with everything else there.
TEST_F(FirstVersionTemporaries, ASweepLeavesAFileRenamedOntoTheNameBetweenItsOpenAndItsLock) {
  for (const Sweep& sweep : Sweeps()) {
    if (sweep.made.empty()) continue;  // the writer's own name: tried again, as a leftover
    SCOPED_TRACE(sweep.name);
    [&] {
      const TrustedFile dir = Fresh("dir");
      const std::string leftover = dir.path + "/" + sweep.leftover;
      const std::string newcomer = dir.path + "/newcomer";
      File(leftover);
      const std::set<std::string> expected = Names(dir);
      // A dead temporary by every other test: regular, one link, ours, held by no one.
      std::ofstream(newcomer) << "newcomer";
      struct stat planted;
      ASSERT_EQ(::stat(newcomer.c_str(), &planted), 0);
      int swaps = 0;
      testing::SetHook([&](testing::Point point, const std::string& p) {
        if (point != testing::Point::kSweepOpened || p != leftover || swaps++ > 0) return;
        ASSERT_EQ(::rename(newcomer.c_str(), leftover.c_str()), 0);
      });
      ExpectWritten(sweep, dir, expected);
      testing::SetHook(nullptr);
      EXPECT_EQ(swaps, 1) << "the sweep never reached the leftover";
      struct stat now;
      ASSERT_EQ(::stat(leftover.c_str(), &now), 0) << "the renamed file was removed";
      EXPECT_EQ(now.st_ino, planted.st_ino);
      std::ifstream kept(leftover);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "newcomer");
    }();
  }
}

}  // namespace
}  // namespace harbex::sys::fs
