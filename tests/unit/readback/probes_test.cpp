/*
 * Checks the probes that read process identities, child PIDs, protected files, the current-release
 * link and Unix sockets, mostly by the exact message of each refusal. Process tests use forked
 * children or a made-up process tree in a temporary directory. Tests that need particular owners
 * and modes under /tmp run their rows in a child with its own /tmp and need root; the child sends
 * back texts, and the parent compares them with the table. Tables change one condition at a time
 * from a state that is accepted, so a row's message points at one rule.
 */
#include "host/readback/probes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/records/checks.hpp"
#include "readback/private_tmp.hpp"
#include "support/outcome.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"
#include "sys/process.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;

// Creates missing parent directories first. The mode is set by a separate chmod because the umask
// would cut bits from a mode given at creation, and rows such as 0664 need theirs exactly.
void writeBytes(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the chmod and before a probe reads the file.
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

// ---- process identity ------------------------------------------------------------------------

// A forked copy of this process whose command name is `name`; killed and reaped on destruction.
class NamedChild {
 public:
  // Returns once the new name shows in the child's stat, or after 500 tries 2 ms apart, about one
  // second, even if it has not shown up.
  explicit NamedChild(const char* name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, name);
      // The child must not leave the constructor, or it would go on running the test as a second
      // copy. It sleeps here until the destructor kills it.
      for (;;) ::pause();
    }
    // Until the child has renamed itself its stat still shows our name.
    for (int i = 0; i < 500; ++i) {
      auto stat = sys::proc::ReadStat(pid_);
      if (stat && stat->find(name) != std::string::npos) break;
      ::usleep(2000);
    }
  }
  ~NamedChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The kernel puts the command name in stat between parentheses without escaping it, so the line
// reads like "123 (a) b ) (c) S 45 ...". A parser that stopped at the first closing parenthesis
// would take "b" for the state; the name ends at the last one.
TEST(ReadbackProcess, CommandNameWithParenthesesAndBlanks) {
  NamedChild child("a) b ) (c");
  auto identity = readback::linuxPolicyReadbackProcessFor(child.pid());
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->PID, child.pid());
  // The parent PID comes after the name in stat, so a wrong split of the name would show here.
  EXPECT_EQ(identity->PPID, ::getpid());
  auto stat = sys::proc::ParseStat(*sys::proc::ReadStat(child.pid()));
  ASSERT_TRUE(stat);
  EXPECT_EQ(identity->Start, stat->start_ticks);
  EXPECT_FALSE(identity->Start.empty());
  EXPECT_EQ(identity->UID, ::getuid());
  EXPECT_EQ(identity->EUID, ::geteuid());
  // The child was forked without an exec, so it still runs this test's own executable.
  EXPECT_EQ(identity->Executable, *sys::process::Executable());
  ASSERT_FALSE(identity->Args.empty());
  EXPECT_FALSE(identity->Cgroup.empty());
  // Taken again, the same process gives the same identity, field by field.
  auto again = readback::linuxPolicyReadbackProcessFor(child.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(*identity, *again);
}

// PIDs up to 1 are refused by value, before any lookup could matter, with a message of their own.
// A process that has gone gives a not-exist error instead, so callers can tell the two apart.
TEST(ReadbackProcess, RefusalsAndVanishedProcesses) {
  for (long long pid : {-1LL, 0LL, 1LL}) {
    auto identity = readback::linuxPolicyReadbackProcessFor(pid);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().Message(), "invalid PID");
  }
  // The child is reaped before the probe runs. Until then it would be a zombie, which still has an
  // entry in /proc.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto identity = readback::linuxPolicyReadbackProcessFor(gone);
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().IsNotExist()) << identity.error().Message();
}

TEST(ReadbackProcess, KernelThreadHasOneEmptyArgument) {
  // kthreadd, where this runs in the host's pid namespace.
  auto cmdline = sys::fs::ReadFile("/proc/2/cmdline");
  auto comm = sys::fs::ReadFile("/proc/2/comm");
  // In a container PID 2 may be absent or an ordinary process, so both the empty command line and
  // the name must match before the test goes on.
  if (!cmdline || !cmdline->empty() || !comm || *comm != "kthreadd\n") {
    GTEST_SKIP() << "no kernel thread visible";
  }
  auto identity = readback::linuxPolicyReadbackProcessFor(2);
  // Its executable link cannot be read; the refusal says so.
  if (!identity) {
    EXPECT_EQ(identity.error().Message(), "executable unavailable");
    return;
  }
  // An empty command line gives a list with one empty string, not an empty list.
  EXPECT_EQ(identity->Args, std::vector<std::string>{""});
}

// Builds a small imitation of /proc under the temporary directory, so that the child listing can
// be tested with thread and child numbers that no live process has to provide.
class ReadbackChildren : public testing::TempEnvTest {
 protected:
  ReadbackChildren() : TempEnvTest({}) {}
  // Writes one thread's children file at pid/task/tid/children. The kernel's format is PIDs
  // separated by blanks, with a blank after the last one too.
  void task(const std::string& pid, const std::string& tid, const std::string& children) {
    writeBytes(dir_ + "/" + pid + "/task/" + tid + "/children", children);
  }
};

// Child 401 is listed by threads 300 and 301, so four entries must come out as three PIDs. Thread
// 302 has an empty file, which adds nothing and is no error.
TEST_F(ReadbackChildren, ChildListedUnderTwoThreadsAppearsOnce) {
  task("300", "300", "400 401 ");
  task("300", "301", "401 402 ");
  task("300", "302", "");
  auto children = readback::linuxPolicyReadbackChildPIDsUnder(dir_, 300);
  ASSERT_TRUE(children) << children.error().Message();
  // Sorted here so that the test does not depend on the order in which the thread directories are
  // read.
  std::sort(children->begin(), children->end());
  EXPECT_EQ(*children, (std::vector<long long>{400, 401, 402}));
}

// One bad entry fails the whole listing: in "400 1" the valid 400 is not returned, because 1 is
// refused as a child PID. Task IDs follow the same rule, so 1 is refused there although it is a
// number.
TEST_F(ReadbackChildren, Refusals) {
  struct Case {
    std::string tid, children, message;
  } cases[] = {
      {"1", "", "invalid task ID"},
      {"x7", "", "invalid task ID"},
      {"301", "400 1", "invalid child PID"},
      {"301", "400 4o1", "invalid child PID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tid + " " + c.children);
    // Each row needs a tree with its own thread only. A leftover task 1 could make the rows about
    // child PIDs fail on the task ID instead.
    stdfs::remove_all(dir_ + "/300");
    task("300", c.tid, c.children);
    auto children = readback::linuxPolicyReadbackChildPIDsUnder(dir_, 300);
    ASSERT_FALSE(children);
    EXPECT_EQ(children.error().Message(), c.message);
  }
  // A process without a directory is reported as not existing, not as one that has no children.
  auto missing = readback::linuxPolicyReadbackChildPIDsUnder(dir_, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(ReadbackChildrenLive, ChildrenOfThisProcess) {
  NamedChild first("first");
  NamedChild second("second");
  auto children = readback::linuxPolicyReadbackChildPIDs(::getpid());
  ASSERT_TRUE(children) << children.error().Message();
  // Counts each child instead of comparing the whole list, since this process may have other
  // children as well.
  EXPECT_EQ(std::count(children->begin(), children->end(), first.pid()), 1);
  EXPECT_EQ(std::count(children->begin(), children->end(), second.pid()), 1);
}

// ---- the protected read ----------------------------------------------------------------------

TEST(ReadbackProtectedFile, LimitByExtension) {
  // Scripts ending in .js or .mjs may have 8 MiB.
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a/agent-cli.js"), 8388608u);
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a/b.mjs"), 8388608u);
  // Unit and configuration files may have 1 MiB.
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a/harbex-agent.service"), 1048576u);
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a/35-x.conf"), 1048576u);
  // Other names, with or without an extension, get 256 MiB. The last case shows that the extension
  // is taken from the file name and not from a directory above it.
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a/harbex-agent"), 268435456u);
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a/run.sh"), 268435456u);
  EXPECT_EQ(readback::linuxPolicyReadbackHashLimit("/a.js/run"), 268435456u);
}

// Every refusal of the protected read, each row built afresh under a private /tmp whose mode the
// row chooses.
TEST(ReadbackProtectedFile, Refusals) {
  if (!testing::canUsePrivateTmp()) GTEST_SKIP() << "needs root for a private /tmp";
  const std::string base = "/tmp/t";
  const std::string file = base + "/dir/harbex-agent.service";
  // Exactly the default limit of a row, 1,048,576 bytes. The file of this size is accepted, and
  // with one more byte it is refused.
  const std::string mib(1048576, 'x');
  // The setup runs inside the private /tmp. The limit is passed to the read as it stands, so a row
  // for a larger kind of file has to give its own; tmp_mode is applied after the setup.
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string path;
    std::string temp_root;
    std::string expected;  // "ok" or the message
    size_t limit = 1048576;
    mode_t tmp_mode = 0755;
  };
  // The accepted state that most rows start from: a four-byte file with mode 0644, owned by root
  // because the test runs as root.
  auto plain = [&] { writeBytes(file, "unit"); };
  const std::string installer = "/tmp/harbex-install.Ab12z9";
  const std::string installed = installer + "/preflight-release/dist/agent-cli.js";
  // The installer's directory gets mode 0700. With it named as temporary root, /tmp is accepted at
  // mode 1777, but not at 1775; without it, 1777 is refused like any other writable ancestor.
  auto installer_tree = [&] {
    writeBytes(installed, "entry");
    ::chmod(installer.c_str(), 0700);
  };
  std::vector<Row> rows = {
      {"a protected file", plain, file, "", "ok"},
      {"group-writable ancestor",
       [&] {
         plain();
         ::chmod((base + "/dir").c_str(), 0775);
       },
       file, "", "untrusted protected path ancestor"},
      {"other-writable sticky ancestor",
       [&] {
         // The sticky bit does not make up for write permission on an ordinary ancestor.
         plain();
         ::chmod((base + "/dir").c_str(), 01777);
       },
       file, "", "untrusted protected path ancestor"},
      {"ancestor of another owner",
       [&] {
         // The mode stays as it was, so the owner alone is the reason for the refusal.
         plain();
         ::chown((base + "/dir").c_str(), 1000, 0);
       },
       file, "", "untrusted protected path ancestor"},
      {"two links",
       [&] {
         // A second hard link raises the link count to two. The file can then be reached by a name
         // outside the checked path, so a count other than one is refused.
         plain();
         ::link(file.c_str(), (base + "/dir/second").c_str());
       },
       file, "", "not a bounded protected regular file"},
      {"another owner",
       [&] {
         plain();
         ::chown(file.c_str(), 1000, 0);
       },
       file, "", "not a bounded protected regular file"},
      {"group writable", [&] { writeBytes(file, "unit", 0664); }, file, "",
       "not a bounded protected regular file"},
      {"other writable", [&] { writeBytes(file, "unit", 0646); }, file, "",
       "not a bounded protected regular file"},
      {"group ignored",
       [&] {
         // The group alone does not matter: mode 0644 gives it no write permission.
         plain();
         ::chown(file.c_str(), 0, 1000);
       },
       file, "", "ok"},
      {"a directory", plain, base + "/dir", "", "not a bounded protected regular file"},
      {"a link at the end",
       [&] {
         plain();
         // The target is the accepted file itself, so the refusal is about the link and not about
         // what it leads to.
         stdfs::create_symlink(file, base + "/dir/link.service");
       },
       base + "/dir/link.service", "",
       "open /tmp/t/dir/link.service: too many levels of symbolic links"},
      {"a link on the way",
       [&] {
         plain();
         // The error names /tmp/t/via and not the full path, which shows that the path is opened
         // one component at a time and stops at the link.
         stdfs::create_symlink(base + "/dir", base + "/via");
       },
       base + "/via/harbex-agent.service", "",
       "open /tmp/t/via: too many levels of symbolic links"},
      {"missing", [&] { stdfs::create_directories(base); }, file, "",
       "open /tmp/t/dir/harbex-agent.service: no such file or directory"},
      {"noncanonical", plain, base + "/dir/./harbex-agent.service", "", "noncanonical file path"},
      {"relative", plain, "tmp/t", "", "noncanonical file path"},
      {"trailing slash", plain, base + "/dir/", "", "noncanonical file path"},
      {"the root itself", plain, "/", "", "invalid path component"},
      {".service of exactly 1 MiB", [&] { writeBytes(file, mib); }, file, "", "ok"},
      {".service one byte over", [&] { writeBytes(file, mib + "x"); }, file, "",
       "not a bounded protected regular file"},
      {"no extension one byte over 1 MiB", [&] { writeBytes(base + "/dir/agent", mib + "x"); },
       base + "/dir/agent", "", "ok", 268435456},
      {".sh one byte over 1 MiB", [&] { writeBytes(base + "/dir/run.sh", mib + "x"); },
       base + "/dir/run.sh", "", "ok", 268435456},
      {"installer temporary root under /tmp 1777", installer_tree, installed, installer, "ok",
       8388608, 01777},
      {"installer temporary root under /tmp 1775", installer_tree, installed, installer,
       "untrusted protected path ancestor", 8388608, 01775},
      {"/tmp 1777 without a temporary root", installer_tree, installed, "",
       "untrusted protected path ancestor", 8388608, 01777},
      {"temporary root not directly in /tmp", installer_tree, installed,
       installer + "/preflight-release", "invalid installer temporary protected-file root", 8388608,
       01777},
      {"path outside the temporary root", installer_tree, "/tmp/other/x", installer,
       "invalid installer temporary protected-file root", 8388608, 01777},
      {"the temporary root itself", installer_tree, installer, installer,
       "invalid installer temporary protected-file root", 8388608, 01777},
  };
  // The body runs in a forked child, where a failed expectation would not reach the parent's test
  // result. It therefore returns one text per row, and the parent does the comparing.
  std::vector<std::string> got = testing::inPrivateTmp([&] {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      // Owners, modes and files of the previous row must be gone before the next setup.
      testing::clearPrivateTmp();
      ::chmod("/tmp", 0755);
      row.setup();
      ::chmod("/tmp", row.tmp_mode);
      auto read = readback::linuxPolicyReadbackProtectedFileWithInstallerTemp(row.path, row.limit,
                                                                              row.temp_root);
      out.push_back(read ? "ok" : read.error().Message());
    }
    return out;
  });
  // Must hold before the loop indexes got: when the child fails, the helper returns an empty
  // vector.
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].name;
}

// The file's status is compared before and after the read, so a change in between makes the read
// fail instead of returning bytes that belong to no single state of the file.
TEST(ReadbackProtectedFile, BytesDigestAndChangeDuringRead) {
  if (!testing::canUsePrivateTmp()) GTEST_SKIP() << "needs root for a private /tmp";
  std::vector<std::string> got = testing::inPrivateTmp([] {
    std::vector<std::string> out;
    writeBytes("/tmp/d/harbex-agent.service", "[Unit]\n");
    auto read = readback::linuxPolicyReadbackProtectedFile("/tmp/d/harbex-agent.service", 1048576);
    out.push_back(read ? read->bytes + "|" + read->sha256 : read.error().Message());
    // The hash alone must equal the digest returned with the bytes, although its limit is chosen
    // from the file's extension.
    auto hash = readback::linuxPolicyReadbackHash("/tmp/d/harbex-agent.service");
    out.push_back(hash ? *hash : hash.error().Message());
    // A writer that appends while the file is read.
    sys::fs::testing::SetHook([](sys::fs::testing::Point point, const std::string& p) {
      // The hook runs inside the read, so the seven-byte file has grown by the time its status is
      // taken again.
      if (point == sys::fs::testing::Point::kRead) std::ofstream(p, std::ios::app) << "x";
    });
    auto changed =
        readback::linuxPolicyReadbackProtectedFile("/tmp/d/harbex-agent.service", 1048576);
    // The hook stays set until it is cleared, and would also alter the file in later reads.
    sys::fs::testing::SetHook(nullptr);
    out.push_back(changed ? "ok" : changed.error().Message());
    // Mode changed under the read: the second status differs in mode and change time.
    sys::fs::testing::SetHook([](sys::fs::testing::Point point, const std::string& p) {
      if (point == sys::fs::testing::Point::kRead) ::chmod(p.c_str(), 0600);
    });
    // The byte appended earlier is already there when this read begins, so the chmod makes the
    // only difference. The content stays the same, and the read is still refused.
    auto chmodded =
        readback::linuxPolicyReadbackProtectedFile("/tmp/d/harbex-agent.service", 1048576);
    sys::fs::testing::SetHook(nullptr);
    out.push_back(chmodded ? "ok" : chmodded.error().Message());
    // The hold control file is bounded at 1,024 bytes.
    writeBytes("/tmp/d/hold.json", std::string(1025, 'x'));
    auto control = readback::linuxPolicyReadbackControl("/tmp/d/hold.json");
    out.push_back(control ? "ok" : control.error().Message());
    return out;
  });
  const std::string digest = sys::SHA256Hex("[Unit]\n");
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "[Unit]\n|" + digest, digest, "protected file changed during read",
                "protected file changed during read", "not a bounded protected regular file"}));
}

// The hash is given only for a path below the preflight-release directory of an installer
// directory directly in /tmp.
TEST(ReadbackProtectedFile, InstallerTemporaryHash) {
  if (!testing::canUsePrivateTmp()) GTEST_SKIP() << "needs root for a private /tmp";
  const std::string slot = "/tmp/harbex-install.Ab12z9/preflight-release";
  const std::string entry = slot + "/dist/src/agent-cli.js";
  struct Row {
    std::string path, slot, expected;
  };
  // Several refused rows name paths that do not exist, and their messages are still about the
  // path: the names are judged before anything is opened. Length and characters of the suffix are
  // judged apart: "Ab12z" has five characters and counts as outside, while "Ab1-z9" has six and is
  // an invalid name because of the dash.
  std::vector<Row> rows = {
      {entry, slot, sys::SHA256Hex("entry")},
      {entry, "/tmp/harbex-install.Ab12z9/release",
       "preactivation hash path is outside the exact installer candidate"},
      {slot, slot, "preactivation hash path is outside the exact installer candidate"},
      {"/tmp/x/preflight-release/a", "/tmp/x/preflight-release",
       "preactivation hash path is outside the Standard installer temporary directory"},
      {"/tmp/harbex-install.Ab12z/preflight-release/a",
       "/tmp/harbex-install.Ab12z/preflight-release",
       "preactivation hash path is outside the Standard installer temporary directory"},
      {"/tmp/harbex-install.Ab1-z9/preflight-release/a",
       "/tmp/harbex-install.Ab1-z9/preflight-release",
       "preactivation hash temporary directory name is invalid"},
  };
  std::vector<std::string> got = testing::inPrivateTmp([&] {
    // Built once for the whole table, since the rows only read it.
    writeBytes(entry, "entry");
    ::chmod("/tmp/harbex-install.Ab12z9", 0700);
    ::chmod("/tmp", 01777);
    std::vector<std::string> out;
    for (const Row& row : rows) {
      auto hash = readback::linuxPolicyReadbackHashForInstallerTemp(row.path, row.slot);
      out.push_back(hash ? *hash : hash.error().Message());
    }
    return out;
  });
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].path;
}

// ---- the current-release link ----------------------------------------------------------------

TEST(ReadbackCurrentLink, RelativeTargetBindsTheSlotBesideTheLink) {
  if (!testing::canUsePrivateTmp()) GTEST_SKIP() << "needs root for a private /tmp";
  const std::string link = "/tmp/opt/current";
  const std::string target = "releases/7";
  // The target is relative, so it is resolved from the link's directory: /tmp/opt and releases/7
  // give /tmp/opt/releases/7, and the entry must be the agent script below that. The hash covers
  // the text of the target, not the files in the release.
  readback::linuxPolicyReadbackCurrentLinkBinding good{link, target, sys::SHA256Hex(target),
                                                       "/tmp/opt/releases/7/dist/src/agent-cli.js"};
  struct Row {
    std::string name;
    readback::linuxPolicyReadbackCurrentLinkBinding binding;
    std::function<void()> change;
    std::string expected;
  };
  // Returns a copy of the good binding with one edit, so that the rows do not affect each other.
  auto with = [&](auto edit) {
    readback::linuxPolicyReadbackCurrentLinkBinding b = good;
    edit(b);
    return b;
  };
  std::vector<Row> rows = {
      {"bound", good, [] {}, "ok"},
      {"absolute target", with([&](auto& b) {
         // The hash must change together with the target, as it is taken over the target's text.
         // The link on disk is replaced to match.
         b.CurrentTarget = "/tmp/opt/releases/7";
         b.CurrentTargetSHA256 = sys::SHA256Hex(b.CurrentTarget);
       }),
       [&] {
         stdfs::remove(link);
         stdfs::create_symlink("/tmp/opt/releases/7", link);
       },
       "ok"},
      {"owned by another user", good, [&] { ::lchown(link.c_str(), 1000, 0); },
       "current release link owner mismatch"},
      {"other target", with([](auto& b) { b.CurrentTarget = "releases/8"; }), [] {},
       "current release link target mismatch"},
      {"other hash", with([](auto& b) { b.CurrentTargetSHA256 = sys::SHA256Hex("x"); }), [] {},
       "current release link hash mismatch"},
      {"upper-case hash", with([&](auto& b) {
         // The hash is compared as text in lower case, so the same digest in capitals does not
         // match.
         std::string h = sys::SHA256Hex(target);
         std::transform(h.begin(), h.end(), h.begin(), ::toupper);
         b.CurrentTargetSHA256 = h;
       }),
       [] {}, "current release link hash mismatch"},
      {"other entry", with([](auto& b) { b.ReleaseEntry = "/tmp/opt/releases/7/agent-cli.js"; }),
       [] {}, "current release link does not bind protected release"},
      {"not a link", good,
       [&] {
         // A directory under the link's name is refused: the entry has to be a link itself.
         stdfs::remove(link);
         stdfs::create_directories(link);
       },
       "current release link unavailable"},
      {"writable parent", good, [] { ::chmod("/tmp/opt", 0775); },
       "current release parent is untrusted"},
      {"parent through a link", good,
       [] {
         // The whole tree stays reachable under its old path, so the link in place of the parent
         // directory is the only thing wrong.
         stdfs::rename("/tmp/opt", "/tmp/real");
         stdfs::create_symlink("/tmp/real", "/tmp/opt");
       },
       "current release parent unavailable"},
  };
  std::vector<std::string> got = testing::inPrivateTmp([&] {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      testing::clearPrivateTmp();
      // Only directories are made, not the agent script. The first row still passes, so the entry
      // is checked as a path and the file need not exist.
      stdfs::create_directories("/tmp/opt/releases/7/dist/src");
      stdfs::create_symlink(target, link);
      row.change();
      out.push_back(outcome(readback::linuxPolicyReadbackCurrentLink(row.binding)));
    }
    return out;
  });
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].name;
}

// ---- Unix sockets ----------------------------------------------------------------------------

class ReadbackSocket : public testing::TempEnvTest {
 protected:
  ReadbackSocket() : TempEnvTest({}) {}
  // Leaves a listening socket with mode 0600 in a directory with mode 0700, which is the state the
  // probe accepts for the current effective user.
  void SetUp() override {
    TempEnvTest::SetUp();
    socket_dir_ = dir_ + "/sock";
    socket_ = socket_dir_ + "/readback.sock";
    ASSERT_EQ(::mkdir(socket_dir_.c_str(), 0700), 0);
    ::chmod(socket_dir_.c_str(), 0700);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path is an array of fixed size, so the temporary directory's path must be short enough
    // for the whole name and its closing zero byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    // The bind creates the socket's file with a mode that depends on the umask, which is why the
    // mode is set afterwards.
    ASSERT_EQ(::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd_, 1), 0);
    ::chmod(socket_.c_str(), 0600);
  }
  void TearDown() override {
    ::close(fd_);
    TempEnvTest::TearDown();
  }
  std::string socket_dir_, socket_;
  int fd_ = -1;
};

TEST_F(ReadbackSocket, PrivateSocketInPrivateDirectory) {
  auto id = readback::linuxPolicyReadbackSocketIdentity(socket_, ::geteuid());
  ASSERT_TRUE(id) << id.error().Message();
  // The expected numbers come from lstat, which describes the entry itself and does not follow a
  // link. The identity holds device and inode of the socket first, then those of its directory.
  struct stat socket_stat {
  }, dir_stat{};
  ::lstat(socket_.c_str(), &socket_stat);
  ::lstat(socket_dir_.c_str(), &dir_stat);
  EXPECT_EQ(*id, (readback::linuxPolicyReadbackSocketID{socket_stat.st_dev, socket_stat.st_ino,
                                                        dir_stat.st_dev, dir_stat.st_ino}));
  EXPECT_TRUE(readback::linuxPolicyReadbackSocket(socket_, ::geteuid()));
}

// The directory is judged before the socket. In the row with a parent of another owner nothing is
// changed and only the expected user is one higher; both entries then have the wrong owner, and
// the message is about the parent.
TEST_F(ReadbackSocket, Refusals) {
  const uid_t self = ::geteuid();
  struct Row {
    std::string name;
    std::function<void()> change;
    uid_t uid;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"socket 0660", [&] { ::chmod(socket_.c_str(), 0660); }, self, "socket is not private"},
      {"socket 0604", [&] { ::chmod(socket_.c_str(), 0604); }, self, "socket is not private"},
      {"parent 0750", [&] { ::chmod(socket_dir_.c_str(), 0750); }, self,
       fmt::format("socket parent is not private: owner={} expected={} mode=0750", self, self)},
      {"parent of another owner", [] {}, self + 1,
       fmt::format("socket parent is not private: owner={} expected={} mode=0700", self, self + 1)},
      {"socket of another owner", [&] { ::chown(socket_.c_str(), self + 1, -1); }, self,
       "socket owner mismatch"},
  };
  // The accepted modes and owner are restored before each change. Without this the 0750 of one row
  // would still be there in the next, whose message expects mode=0700.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::chmod(socket_.c_str(), 0600);
    ::chmod(socket_dir_.c_str(), 0700);
    ::chown(socket_.c_str(), self, -1);
    row.change();
    EXPECT_EQ(outcome(readback::linuxPolicyReadbackSocket(socket_, row.uid)), row.expected);
  }
}

TEST_F(ReadbackSocket, LinksAndOtherFiles) {
  // The directory behind the link is private and holds the good socket, so the link on the way is
  // the reason for the refusal.
  stdfs::create_directory_symlink(socket_dir_, dir_ + "/via");
  EXPECT_EQ(outcome(readback::linuxPolicyReadbackSocket(dir_ + "/via/readback.sock", ::geteuid())),
            "link in socket path");
  // The same holds for a link as the last component, even inside the private directory.
  stdfs::create_symlink(socket_, socket_dir_ + "/link.sock");
  EXPECT_EQ(outcome(readback::linuxPolicyReadbackSocket(socket_dir_ + "/link.sock", ::geteuid())),
            "link in socket path");
  // Owner and mode are right here, but the file is not a socket. The refusal uses the same message
  // as for a mode that is too open.
  writeBytes(socket_dir_ + "/plain", "", 0600);
  EXPECT_EQ(outcome(readback::linuxPolicyReadbackSocket(socket_dir_ + "/plain", ::geteuid())),
            "socket is not private");
  // A missing socket must remain recognizable as not existing, so the kind of the error is checked
  // and not its text.
  auto missing =
      readback::linuxPolicyReadbackSocketIdentity(socket_dir_ + "/none.sock", ::geteuid());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(ReadbackPeer, CredentialsOfTheConnectingProcess) {
  int pair[2];
  // Both ends belong to this process, so the peer's credentials must be its own PID and effective
  // user.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto peer = readback::linuxPolicyReadbackPeer(pair[0]);
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_EQ(peer->PID, ::getpid());
  EXPECT_EQ(peer->UID, ::geteuid());
  ::close(pair[0]);
  ::close(pair[1]);

  // A datagram pair is of the Unix family too, yet it is refused: the probe wants a stream socket,
  // and the message does not tell the two reasons apart.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  auto datagram = readback::linuxPolicyReadbackPeer(pair[0]);
  ASSERT_FALSE(datagram);
  EXPECT_EQ(datagram.error().Message(), "not a Unix socket");
  ::close(pair[0]);
  ::close(pair[1]);

  // The socket is not connected to anything; its family is enough for the refusal.
  int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto tcp = readback::linuxPolicyReadbackPeer(inet);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Message(), "not a Unix socket");
  ::close(inet);
}

}  // namespace
}  // namespace harbex::host
