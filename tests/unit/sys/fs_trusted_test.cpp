// The trusted open, the bounded read and the file replacer, against a scratch tree: links at
// every component, files of the wrong kind, and changes made exactly between a check and a use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sys/fs.hpp"

namespace harbex::sys::fs {
namespace {

class TrustedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/harbex-trusted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    testing::SetHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    auto fd = Open(P(rel), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    ASSERT_TRUE(WriteAll(fd->get(), data, P(rel)).has_value());
    ASSERT_EQ(::fchmod(fd->get(), mode), 0);
  }
  std::string Read(const std::string& rel) { return *ReadFile(P(rel)); }
  std::vector<std::string> Names(const std::string& rel = "") {
    return *ReadDirNames(rel.empty() ? dir_ : P(rel));
  }
  std::string dir_;
};

TEST_F(TrustedTest, RefusesALinkAtEveryComponentNamingIt) {
  Write("a/b/file", "data");
  ASSERT_EQ(::symlink(P("a").c_str(), P("la").c_str()), 0);
  ASSERT_EQ(::symlink(P("a/b").c_str(), P("a/lb").c_str()), 0);
  ASSERT_EQ(::symlink(P("a/b/file").c_str(), P("a/b/lfile").c_str()), 0);
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("a/b/dangling").c_str()), 0);
  struct Case {
    std::string path;
    FileKind kind;
    std::string named;
  };
  const Case cases[] = {
      {P("la/b/file"), FileKind::kRegular, P("la")},
      {P("a/lb/file"), FileKind::kRegular, P("a/lb")},
      {P("a/b/lfile"), FileKind::kRegular, P("a/b/lfile")},
      {P("a/b/lfile"), FileKind::kAny, P("a/b/lfile")},
      {P("a/lb"), FileKind::kDirectory, P("a/lb")},
      {P("a/b/dangling"), FileKind::kRegular, P("a/b/dangling")},
  };
  for (const Case& c : cases) {
    TrustOptions options;
    options.kind = c.kind;
    auto r = OpenTrusted(c.path, options);
    ASSERT_FALSE(r.has_value()) << c.path;
    const Error* refusal = r.error().Find(kTrustSymlink);
    ASSERT_NE(refusal, nullptr) << r.error().Message();
    EXPECT_EQ(refusal->Path(), c.named);
    EXPECT_EQ(r.error().Message(), "open " + c.named + ": too many levels of symbolic links");
    EXPECT_TRUE(r.error().Is(ELOOP));
  }
  // Creating through a dangling link at the last component makes nothing at its target.
  TrustOptions create;
  create.create = 0600;
  auto created = OpenTrusted(P("a/b/dangling"), create);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Is(kTrustSymlink));
  EXPECT_FALSE(Exists(P("nowhere")));

  auto ok = OpenTrusted(P("a/b/file"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->path, P("a/b/file"));
  EXPECT_EQ(*ReadTrusted(*ok, 100), "data");
}

TEST_F(TrustedTest, JudgesTheDescriptorWithADistinctReasonEach) {
  Write("plain", "0123456789", 0644);
  Write("open", "x", 0666);
  Write("linked", "x", 0600);
  ASSERT_EQ(::link(P("linked").c_str(), P("second").c_str()), 0);
  Write("sparse", "", 0600);
  ASSERT_EQ(::truncate(P("sparse").c_str(), 8LL << 30), 0);  // 8 GiB of nothing
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);

  struct Case {
    std::string name;
    std::string path;
    TrustOptions options;
    int code;
    std::string message;
  };
  auto with = [](auto set) {
    TrustOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"directory for a file", P("dir"), {}, kTrustType, P("dir") + " is not a regular file"},
      {"file for a directory", P("plain"), with([](auto& o) { o.kind = FileKind::kDirectory; }),
       kTrustType, P("plain") + " is not a directory"},
      // A FIFO must not hang the open: O_NONBLOCK returns at once and the type refuses it.
      {"fifo", P("fifo"), {}, kTrustType, P("fifo") + " is not a regular file"},
      {"fifo for writing", P("fifo"), with([](auto& o) { o.access = O_WRONLY; }), kTrustType,
       P("fifo") + " is not a regular file"},
      {"device", "/dev/zero", {}, kTrustType, "/dev/zero is not a regular file"},
      {"owner", P("plain"), with([](auto& o) { o.owner = 4242; }), kTrustOwner,
       fmt::format("{} is owned by uid {}, not 4242", P("plain"), ::geteuid())},
      {"writable by others", P("open"), with([](auto& o) { o.forbidden_bits = 022; }), kTrustMode,
       P("open") + " has unsafe mode 0666"},
      {"exact mode", P("plain"), with([](auto& o) { o.exact_mode = 0600; }), kTrustMode,
       P("plain") + " has mode 0644, not 0600"},
      {"second hard link", P("linked"), with([](auto& o) { o.max_links = 1; }), kTrustLinks,
       P("linked") + " has 2 hard links"},
      {"sparse giant", P("sparse"), with([](auto& o) { o.max_size = 1 << 20; }), kTrustSize,
       P("sparse") + " is larger than 1048576 bytes"},
  };
  ::alarm(20);  // a blocking open would otherwise hang the whole run
  for (const Case& c : cases) {
    auto r = OpenTrusted(c.path, c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Code(), c.code) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_EQ(r.error().Path(), c.path) << c.name;
  }
  ::alarm(0);

  TrustOptions any;
  any.kind = FileKind::kAny;
  EXPECT_TRUE(OpenTrusted(P("fifo"), any).has_value());
  TrustOptions passing;
  passing.owner = ::geteuid();
  passing.forbidden_bits = 022;
  passing.exact_mode = 0644;
  passing.max_links = 1;
  passing.max_size = 10;
  auto ok = OpenTrusted(P("plain"), passing);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->info.size, 10);
  // Missing files and non-directories on the way keep their errno.
  EXPECT_TRUE(OpenTrusted(P("missing")).error().IsNotExist());
  EXPECT_TRUE(OpenTrusted(P("plain/x")).error().Is(ENOTDIR));
  EXPECT_FALSE(OpenTrusted("relative/path").has_value());
}

TEST_F(TrustedTest, CreatesMissingComponentsWithoutFollowingLinks) {
  TrustOptions dir;
  dir.kind = FileKind::kDirectory;
  dir.create = 0700;
  dir.create_parents = 0755;
  std::vector<std::string> judged;
  dir.judge = [&](const std::string& d, const FileInfo& info) {
    judged.push_back(d);
    EXPECT_TRUE(info.IsDir());
    return Ok();
  };
  auto made = OpenTrusted(P("x/y/private"), dir);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(made->info.IsDir());
  EXPECT_EQ(Lstat(P("x/y"))->Perm() & ~0755u, 0u);
  EXPECT_EQ(Lstat(P("x/y/private"))->Perm() & ~0700u, 0u);
  EXPECT_EQ(std::vector<std::string>(judged.end() - 2, judged.end()),
            (std::vector<std::string>{P("x"), P("x/y")}));
  auto again = OpenTrusted(P("x/y/private"), dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);

  // A file relative to the opened directory: created once, then opened as it is.
  TrustOptions file;
  file.from = &*made;
  file.access = O_RDWR;
  file.create = 0600;
  auto f = OpenTrusted("lock", file);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE(f->created);
  EXPECT_EQ(f->path, P("x/y/private/lock"));
  ASSERT_TRUE(WriteAll(f->fd.get(), "kept", f->path).has_value());
  auto existing = OpenTrusted("lock", file);
  ASSERT_TRUE(existing.has_value());
  EXPECT_FALSE(existing->created);
  EXPECT_EQ(existing->info.size, 4);
  EXPECT_TRUE(OpenTrusted("../escape", file).error().Is(EINVAL));

  // A link where a parent would be created is refused, and nothing appears behind it.
  ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("x/link").c_str()), 0);
  auto through = OpenTrusted(P("x/link/private"), dir);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().Find(kTrustSymlink)->Path(), P("x/link"));
  EXPECT_TRUE(Names("elsewhere").empty());
  // The judge may refuse a directory before anything below it is made.
  dir.judge = [&](const std::string& d, const FileInfo&) -> Status {
    if (d == P("x")) return Failf("unsafe {}", d);
    return Ok();
  };
  auto refused = OpenTrusted(P("x/new/private"), dir);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unsafe " + P("x"));
  EXPECT_FALSE(Exists(P("x/new")));
  // So may the judge of "/", which sees the very root the walk starts from, before anything.
  dir.judge = nullptr;
  dir.root = [&](const std::string& d, const FileInfo& info) -> Status {
    EXPECT_EQ(d, "/");
    EXPECT_EQ(info.ino, Lstat("/")->ino);
    return Failf("untrusted root");
  };
  EXPECT_EQ(OpenTrusted(P("x/newer/private"), dir).error().Message(), "untrusted root");
  EXPECT_FALSE(Exists(P("x/newer")));
}

TEST_F(TrustedTest, ActsOnTheJudgedFileWhenThePathIsSwappedAfterTheCheck) {
  Write("file", "judged", 0600);
  Write("other", "planted", 0600);
  testing::SetHook([&](testing::Point point, const std::string& path) {
    if (point != testing::Point::kOpened || path != P("file")) return;
    // What an attacker with write access to the directory does right after the check.
    ASSERT_EQ(::rename(P("file").c_str(), P("moved").c_str()), 0);
    ASSERT_EQ(::rename(P("other").c_str(), P("file").c_str()), 0);
  });
  TrustOptions options;
  options.exact_mode = 0600;
  auto f = OpenTrusted(P("file"), options);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  testing::SetHook(nullptr);
  EXPECT_EQ(*ReadTrusted(*f, 100), "judged");
  ASSERT_TRUE(ChangeMode(*f, 0640).has_value());
  EXPECT_EQ(Lstat(P("moved"))->Perm(), 0640u);
  EXPECT_EQ(Lstat(P("file"))->Perm(), 0600u);
}

TEST_F(TrustedTest, ReadIsBoundedAndSeesAChangeDuringTheRead) {
  Write("exact", std::string(1000, 'a'));
  auto f = OpenTrusted(P("exact"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(ReadTrusted(*f, 1000)->size(), 1000u);
  auto over = ReadTrusted(*f, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Code(), kTrustSize);
  EXPECT_EQ(over.error().Message(), P("exact") + " is larger than 999 bytes");

  // The file grows after the status was judged: the read refuses instead of returning a mix.
  testing::SetHook([&](testing::Point point, const std::string& path) {
    if (point != testing::Point::kRead) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "b", 1), 1);
    ::close(fd);
  });
  auto changed = ReadTrusted(*f, 5000);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Code(), kTrustChanged);
  EXPECT_EQ(changed.error().Message(), P("exact") + " changed while reading");

  TrustOptions dir;
  dir.kind = FileKind::kDirectory;
  auto d = OpenTrusted(dir_, dir);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(ReadTrusted(*d, 10).error().Code(), kTrustType);
}

TEST_F(TrustedTest, ARewriteInPlaceOfTheSameSizeIsSeenWhileReading) {
  // Same size, same inode, other bytes: only the modification time can tell. It is set in the
  // past first, so that the rewrite surely moves it.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  {
    Write("inplace", std::string(4096, 'a'));
    ASSERT_EQ(::utimensat(AT_FDCWD, P("inplace").c_str(), past, 0), 0);
    auto f = OpenTrusted(P("inplace"));
    ASSERT_TRUE(f.has_value());
    testing::SetHook([&](testing::Point point, const std::string& path) {
      if (point != testing::Point::kRead) return;
      int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, std::string(4096, 'b').data(), 4096, 0), 4096);
      ::close(fd);
    });
    auto read = ReadTrusted(*f, 8192);
    testing::SetHook(nullptr);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Code(), kTrustChanged);
    EXPECT_EQ(read.error().Message(), P("inplace") + " changed while reading");
    EXPECT_EQ(Lstat(P("inplace"))->size, 4096);
  }
}

// Runs `body` in a child that may take at most 10 s; true when it returned true in time. A read
// that would block fails the test instead of hanging it.
bool finishesInTime(const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TrustedTest, ReadBoundedReadsARegularFileByPathWithinItsBound) {
  Write("dir/exact", std::string(100, 'a'));
  ASSERT_EQ(::symlink(P("dir/exact").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  EXPECT_EQ(*ReadBounded(P("dir/exact"), 100), std::string(100, 'a'));
  EXPECT_EQ(*ReadBounded(P("link"), 100), std::string(100, 'a'));  // by path: links followed

  auto over = ReadBounded(P("dir/exact"), 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Code(), kTrustSize);
  EXPECT_EQ(over.error().Message(), P("dir/exact") + " is larger than 99 bytes");
  // A file that reports no size but yields more is cut at the bound and refused.
  auto proc = ReadBounded("/proc/self/maps", 10);
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().Code(), kTrustSize);

  auto final_link = ReadBounded(P("link"), 100, /*follow_final_link=*/false);
  ASSERT_FALSE(final_link.has_value());
  EXPECT_EQ(final_link.error().Code(), kTrustSymlink);
  EXPECT_EQ(final_link.error().Message(),
            "open " + P("link") + ": too many levels of symbolic links");
  auto device = ReadBounded("/dev/zero", 100);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().Code(), kTrustType);
  EXPECT_EQ(device.error().Message(), "/dev/zero is not a regular file");
  EXPECT_TRUE(ReadBounded(P("missing"), 100).error().IsNotExist());
  // A FIFO without a writer would hold a blocking open for ever.
  EXPECT_TRUE(finishesInTime([&] {
    auto fifo = ReadBounded(P("fifo"), 100);
    return !fifo && fifo.error().Code() == kTrustType;
  }));
}

// Another process holds a write lease on `path` (and ignores the signal that asks it to give the
// lease up) until the returned guard is destroyed.
struct LeaseHolder {
  pid_t pid = -1;
  int release = -1;
  explicit LeaseHolder(const std::string& path) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(done[1]);  // so that the parent's close is the end of the pipe
      ::signal(SIGIO, SIG_IGN);
      int fd = ::open(path.c_str(), O_RDONLY);
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    release = done[1];
    char ok = '0';
    held = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool held = false;
};

TEST_F(TrustedTest, AFileLeaseHeldByAnotherProcessFailsEveryReadAtOnce) {
  Write("leased", "{}");
  LeaseHolder lease(P("leased"));
  ASSERT_TRUE(lease.held);
  const std::string refused = "open " + P("leased") + ": resource temporarily unavailable";
  const std::pair<const char*, std::function<Result<std::string>()>> reads[] = {
      {"by path", [&] { return ReadBounded(P("leased"), 100); }},
      {"by path, no final link", [&] { return ReadBounded(P("leased"), 100, false); }},
      {"trusted",
       [&]() -> Result<std::string> {
         TrustedFile file = HX_TRY(OpenTrusted(P("leased")));
         return ReadTrusted(file, 100);
       }},
      {"plain", [&] { return ReadFileLimit(P("leased"), 100); }},
  };
  for (const auto& [name, read] : reads) {
    EXPECT_TRUE(finishesInTime([&] {
      auto r = read();
      return !r && r.error().Message() == refused;
    })) << name;
  }
}

TEST_F(TrustedTest, ReplaceFileSetsModeAndOwnerFirstAndLeavesNoTemporary) {
  ::umask(077);
  ReplaceOptions options;
  options.mode = 0644;
  if (::geteuid() == 0) options.owner = FileOwner{4242, 4343};
  ASSERT_TRUE(ReplaceFile(P("target"), "one\n", options).has_value());
  ::umask(022);
  FileInfo info = *Lstat(P("target"));
  EXPECT_EQ(info.Perm(), 0644u);
  if (::geteuid() == 0) {
    EXPECT_EQ(info.uid, 4242u);
    EXPECT_EQ(info.gid, 4343u);
  }
  ASSERT_TRUE(ReplaceFile(P("target"), "two\n").has_value());
  EXPECT_EQ(Read("target"), "two\n");
  EXPECT_EQ(Lstat(P("target"))->Perm(), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});

  // Never replacing: an existing target stays as it is and the refusal says EEXIST.
  ReplaceOptions keep;
  keep.keep_existing_target = true;
  auto refused = ReplaceFile(P("target"), "three\n", keep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(EEXIST));
  EXPECT_EQ(Read("target"), "two\n");
  ASSERT_TRUE(ReplaceFile(P("fresh"), "new\n", keep).has_value());
  EXPECT_EQ(Read("fresh"), "new\n");

  // A failing move (the target became a non-empty directory) removes the temporary.
  testing::SetHook([&](testing::Point point, const std::string& path) {
    if (point == testing::Point::kBeforeRename) std::filesystem::create_directories(path + "/x");
  });
  EXPECT_FALSE(ReplaceFile(P("blocked"), "data").has_value());
  testing::SetHook(nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"blocked", "fresh", "target"}));
  EXPECT_TRUE(ReplaceFile(P("missing/target"), "x").error().IsNotExist());
  EXPECT_FALSE(ReplaceFile(P("target"), "x",
                           [] {
                             ReplaceOptions bad;
                             bad.temp_prefix = "a/b";
                             return bad;
                           }())
                   .has_value());
}

TEST_F(TrustedTest, ReplaceFileNeverWritesThroughALinkedOrSwappedDirectory) {
  ASSERT_EQ(::mkdir(P("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("link").c_str()), 0);
  auto through = ReplaceFile(P("link/target"), "x");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().Find(kTrustSymlink)->Path(), P("link"));
  EXPECT_TRUE(Names("elsewhere").empty());

  // The directory is swapped for a link after it was opened: the file still lands in the
  // directory that was judged, never behind the link.
  TrustOptions options;
  options.kind = FileKind::kDirectory;
  auto dir = OpenTrusted(P("real"), options);
  ASSERT_TRUE(dir.has_value());
  testing::SetHook([&](testing::Point point, const std::string&) {
    if (point != testing::Point::kBeforeRename) return;
    ASSERT_EQ(::rename(P("real").c_str(), P("real-moved").c_str()), 0);
    ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("real").c_str()), 0);
  });
  ReplaceOptions in_dir;
  in_dir.directory = &*dir;
  ASSERT_TRUE(ReplaceFile("target", "judged\n", in_dir).has_value());
  EXPECT_EQ(Read("real-moved/target"), "judged\n");
  EXPECT_EQ(LstatAt(*dir, "target")->size, 7);  // in the judged directory, whatever its name
  EXPECT_EQ(LstatAt(*dir, "missing").error().Message(),
            "lstat " + P("real") + "/missing: no such file or directory");
  EXPECT_TRUE(Names("elsewhere").empty());
  EXPECT_FALSE(ReplaceFile("a/b", "x", in_dir).has_value());
}

TEST_F(TrustedTest, StaleTemporariesOfTheOwnPatternAreRemovedOnlyWhenDead) {
  const std::vector<std::string> dead = {".harbex-12.tmp", ".harbex-4294967295.tmp"};
  for (const std::string& name : dead) Write(name, "token", 0600);
  Write(".harbex-77.tmp", "live", 0600);  // its writer still holds it
  int live = ::open(P(".harbex-77.tmp").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  const std::vector<std::string> kept = {
      ".harbex-unit-5.tmp",  // another writer's pattern
      ".harbex-x1.tmp",      // not a random part of ours
      ".harbex-.tmp",       ".harbex-3.json", "agent.json",
  };
  for (const std::string& name : kept) Write(name, "x", 0600);
  Write("elsewhere", "x", 0600);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P(".harbex-8.tmp").c_str()), 0);
  Write("root-file", "x", 0600);
  ASSERT_EQ(::link(P("root-file").c_str(), P(".harbex-9.tmp").c_str()), 0);  // two links
  ASSERT_EQ(::mkdir(P(".harbex-10.tmp").c_str(), 0700), 0);
  if (::geteuid() == 0) {
    Write(".harbex-11.tmp", "x", 0600);
    ASSERT_EQ(::chown(P(".harbex-11.tmp").c_str(), 4242, 4242), 0);  // not ours
  }

  ReplaceOptions options;
  options.remove_stale_temporaries = true;
  ASSERT_TRUE(ReplaceFile(P("agent.json"), "{}\n", options).has_value());
  ::close(live);
  std::vector<std::string> names = Names();
  for (const std::string& name : dead)
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  std::vector<std::string> expected = kept;
  for (const char* name : {".harbex-77.tmp", ".harbex-8.tmp", ".harbex-9.tmp", ".harbex-10.tmp",
                           "elsewhere", "root-file"}) {
    expected.emplace_back(name);
  }
  if (::geteuid() == 0) expected.emplace_back(".harbex-11.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Read("agent.json"), "{}\n");
}

// A replacement that gives its file an owner gives its temporary that owner before any data:
// a dead temporary of that owner is one of its own writers' and goes too; a third owner's stays.
TEST_F(TrustedTest, StaleTemporariesOfTheOwnerTheWriterGivesAreRemovedToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  for (const auto& [name, owner] :
       {std::pair{".harbex-unit-21.tmp", 4242}, std::pair{".harbex-unit-22.tmp", 4343}}) {
    Write(name, "[Unit]\n", 0600);
    ASSERT_EQ(::chown(P(name).c_str(), owner, owner), 0);
  }
  ReplaceOptions options;
  options.temp_prefix = ".harbex-unit-";
  options.owner = FileOwner{4242, 4242};
  options.remove_stale_temporaries = true;
  ASSERT_TRUE(ReplaceFile(P("unit.service"), "[Unit]\n", options).has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{".harbex-unit-22.tmp", "unit.service"}));
}

// Root removes and links entries through the directory it walked: re-pointing the directory's
// path afterwards (the parent renamed away, a link put in its place) does not move the act.
TEST_F(TrustedTest, EntriesChangeInTheDirectoryThatWasWalked) {
  Write("units/unit.service", "walked");
  Write("elsewhere/unit.service", "other");
  TrustOptions options;
  options.kind = FileKind::kDirectory;
  auto dir = OpenTrusted(P("units"), options);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  ASSERT_EQ(::rename(P("units").c_str(), P("walked").c_str()), 0);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("units").c_str()), 0);

  ASSERT_TRUE(RemoveAt(*dir, "unit.service").has_value());
  EXPECT_FALSE(Exists(P("walked/unit.service")));
  EXPECT_EQ(Read("elsewhere/unit.service"), "other");
  ASSERT_TRUE(SymlinkAt("/opt/slot", *dir, "current").has_value());
  EXPECT_EQ(*Readlink(P("walked/current")), "/opt/slot");
  EXPECT_FALSE(Exists(P("elsewhere/current")));

  // Errors read like Remove's and Symlink's, naming the entry by the walked path.
  auto again = RemoveAt(*dir, "unit.service");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "remove " + P("units/unit.service") + ": no such file or directory");
  auto twice = SymlinkAt("/opt/slot", *dir, "current");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "symlink /opt/slot " + P("units/current") + ": file exists");
  EXPECT_FALSE(RemoveAt(*dir, "../elsewhere").has_value());

  // By path, a link on the way is refused and nothing is removed.
  auto through = RemoveNoFollow(P("units/unit.service"));
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(through.error().Is(kTrustSymlink));
  EXPECT_EQ(Read("elsewhere/unit.service"), "other");
  ASSERT_TRUE(RemoveNoFollow(P("elsewhere/unit.service")).has_value());
  EXPECT_FALSE(Exists(P("elsewhere/unit.service")));
}

}  // namespace
}  // namespace harbex::sys::fs
