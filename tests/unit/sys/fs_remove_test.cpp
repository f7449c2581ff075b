// Removing whatever another user left under a name of a judged directory: any kind of entry, a
// tree of any depth through at most two open directories, never through a link, never across a
// mount, within a bound of work, and at the crash seams like every other durable step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sys/fs.hpp"

namespace harbex::sys::fs {
namespace {

namespace stdfs = std::filesystem;

class RemoveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a memory file system where there is one: the deep tree is thousands of directories.
    char shm[] = "/dev/shm/harbex-remove-XXXXXX";
    char tmp[] = "/tmp/harbex-remove-XXXXXX";
    const char* made = ::mkdtemp(shm);
    if (made == nullptr) made = ::mkdtemp(tmp);
    ASSERT_NE(made, nullptr);
    root_ = made;
    ASSERT_EQ(::mkdir(P("dir").c_str(), 0700), 0);
    write(P("outside"), "someone else's");
  }
  void TearDown() override {
    faults::Disarm();
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  static void write(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TrustedFile open() {
    TrustOptions options;
    options.kind = FileKind::kDirectory;
    auto dir = OpenTrusted(P("dir"), options);
    EXPECT_TRUE(dir) << dir.error().Message();
    return dir ? std::move(*dir) : TrustedFile{};
  }
  bool present(const std::string& rel) const {
    return stdfs::exists(stdfs::symlink_status(P(rel)));
  }
  void bindSocket(const std::string& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
  }
  // A tree of every kind of entry, three levels deep, with links out of it at each level.
  void plantTree(const std::string& rel) {
    stdfs::create_directories(P(rel + "/a/b/c"));
    stdfs::create_directories(P(rel + "/a/d"));
    write(P(rel + "/top-file"), "x");
    write(P(rel + "/a/b/file"), "x");
    ASSERT_EQ(::mkfifo(P(rel + "/a/b/c/fifo").c_str(), 0600), 0);
    bindSocket(P(rel + "/a/d/sock"));
    stdfs::create_symlink(P("outside"), P(rel + "/link-to-file"));
    stdfs::create_symlink(root_, P(rel + "/a/link-to-dir"));
    stdfs::create_symlink(P("nowhere"), P(rel + "/a/b/c/dangling"));
  }
  std::string root_;
};

TEST_F(RemoveEntryTest, EveryKindGoesAndNothingItNames) {
  struct Row {
    std::string name;
    std::function<void(const std::string&)> plant;
  } rows[] = {
      {"a regular file", [&](const std::string& p) { write(p, "x"); }},
      {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a listening socket", [&](const std::string& p) { bindSocket(p); }},
      {"a link to a file", [&](const std::string& p) { stdfs::create_symlink(P("outside"), p); }},
      {"a link to a directory", [&](const std::string& p) { stdfs::create_symlink(root_, p); }},
      {"a dangling link", [&](const std::string& p) { stdfs::create_symlink(P("nowhere"), p); }},
      {"an empty directory", [&](const std::string& p) { stdfs::create_directory(p); }},
      {"a tree", [&](const std::string&) { plantTree("dir/x"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.plant(P("dir/x"));
    ASSERT_TRUE(present("dir/x"));
    TrustedFile dir = open();
    auto removed = RemoveEntryNoFollow(dir, "x");
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_FALSE(present("dir/x"));
    EXPECT_TRUE(stdfs::is_empty(P("dir")));
    EXPECT_EQ(read(P("outside")), "someone else's");
    // Gone already: nothing to do.
    EXPECT_TRUE(RemoveEntryNoFollow(dir, "x"));
  }
}

TEST_F(RemoveEntryTest, ADeepTreeTakesTwoDescriptorsAndNoRecursion) {
  // Deeper than any path may be long, made through descriptors as its owner would.
  constexpr int kDepth = 3000;
  int fd = ::open(P("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // A child with room for a few descriptors beyond its standard ones and the judged directory.
  pid_t child = ::fork();
  if (child == 0) {
    // Only the standard descriptors below the judged directory: whatever else the test process
    // holds open (other tests' fixtures) would leave holes the limit below does not allow for.
    ::close_range(3, ~0U, 0);
    TrustOptions options;
    options.kind = FileKind::kDirectory;
    auto dir = OpenTrusted(P("dir"), options);
    if (!dir) ::_exit(2);
    const struct rlimit few = {static_cast<rlim_t>(dir->fd.get() + 3),
                               static_cast<rlim_t>(dir->fd.get() + 3)};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
    ::_exit(RemoveEntryNoFollow(*dir, "d") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(present("dir/d"));
}

TEST_F(RemoveEntryTest, WorkIsBounded) {
  stdfs::create_directory(P("dir/x"));
  for (int i = 0; i < 20; ++i) write(P("dir/x/f" + std::to_string(i)), "x");
  TrustedFile dir = open();
  auto refused = RemoveEntryNoFollow(dir, "x", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "remove " + P("dir/x") + ": more than 10 entries");
  EXPECT_TRUE(present("dir/x"));
  // Within the bound, what the refused run left goes.
  EXPECT_TRUE(RemoveEntryNoFollow(dir, "x", 100));
  EXPECT_FALSE(present("dir/x"));
}

TEST_F(RemoveEntryTest, OneComponentOnly) {
  TrustedFile dir = open();
  for (const std::string name : {"", ".", "..", "a/b"}) {
    auto refused = RemoveEntryNoFollow(dir, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().Is(EINVAL)) << name;
  }
  EXPECT_TRUE(present("outside"));
}

TEST_F(RemoveEntryTest, FailsAtTheCrashSeams) {
  plantTree("dir/x");
  TrustedFile dir = open();
  faults::Arm(faults::Step::kUnlink, 1);
  auto unlinked = RemoveEntryNoFollow(dir, "x");
  ASSERT_FALSE(unlinked);
  EXPECT_TRUE(unlinked.error().Is(EIO)) << unlinked.error().Message();
  faults::Arm(faults::Step::kRename, 1);
  auto moved = RemoveEntryNoFollow(dir, "x");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(EIO)) << moved.error().Message();
  EXPECT_TRUE(present("dir/x"));
  faults::Disarm();
  EXPECT_TRUE(RemoveEntryNoFollow(dir, "x"));
  EXPECT_FALSE(present("dir/x"));
}

// Killed before any of its unlinks or moves: what is left is a smaller tree (or nothing), and
// the next removal takes it whole.
TEST_F(RemoveEntryTest, KilledAtEachStepTheNextRemovalEndsIt) {
  for (faults::Step step : {faults::Step::kUnlink, faults::Step::kRename}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::to_string(static_cast<int>(step)) + " #" + std::to_string(n));
      plantTree("dir/x");
      pid_t child = ::fork();
      if (child == 0) {
        TrustOptions options;
        options.kind = FileKind::kDirectory;
        auto dir = OpenTrusted(P("dir"), options);
        faults::Arm(step, n, faults::Action::kKill);
        ::_exit(dir && RemoveEntryNoFollow(*dir, "x") ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_GT(n, 1);
        break;
      }
      TrustedFile dir = open();
      ASSERT_TRUE(RemoveEntryNoFollow(dir, "x"));
      EXPECT_FALSE(present("dir/x"));
      EXPECT_EQ(read(P("outside")), "someone else's");
      ASSERT_LT(n, 100);
    }
  }
}

// A mount inside the tree is another file system's content: the removal stops there with EXDEV
// and leaves what is mounted untouched. A mount needs root and a mount namespace of its own.
TEST_F(RemoveEntryTest, NeverCrossesAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount needs root";
  for (const std::string at : {"x", "x/a/b"}) {
    SCOPED_TRACE(at);
    stdfs::create_directories(P("dir/x/a/b"));
    write(P("dir/x/file"), "x");
    pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", P("dir/" + at).c_str(), "tmpfs", 0, "mode=0700") != 0) {
        ::_exit(2);
      }
      write(P("dir/" + at + "/mounted"), "on the mount");
      TrustOptions options;
      options.kind = FileKind::kDirectory;
      auto dir = OpenTrusted(P("dir"), options);
      if (!dir) ::_exit(3);
      auto removed = RemoveEntryNoFollow(*dir, "x");
      const bool refused = !removed && removed.error().Is(EXDEV);
      const bool kept = read(P("dir/" + at + "/mounted")) == "on the mount";
      ::_exit(refused && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::error_code ignored;
    stdfs::remove_all(P("dir/x"), ignored);
  }
}

TEST_F(RemoveEntryTest, UnlinkAtAndSyncDirectoryAreDurableSteps) {
  write(P("dir/f"), "x");
  stdfs::create_directory(P("dir/d"));
  TrustedFile dir = open();
  auto of_directory = UnlinkAt(dir, "d");
  ASSERT_FALSE(of_directory);
  EXPECT_TRUE(of_directory.error().Is(EISDIR));
  faults::Arm(faults::Step::kUnlink, 1);
  auto failed = UnlinkAt(dir, "f");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "remove " + P("dir/f") + ": input/output error");
  EXPECT_TRUE(present("dir/f"));
  EXPECT_TRUE(UnlinkAt(dir, "f"));
  EXPECT_FALSE(present("dir/f"));

  EXPECT_TRUE(SyncDirectory(dir));
  faults::Arm(faults::Step::kDirSync, 1);
  auto sync = SyncDirectory(dir);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Message(), "sync " + P("dir") + ": input/output error");
}

}  // namespace
}  // namespace harbex::sys::fs
