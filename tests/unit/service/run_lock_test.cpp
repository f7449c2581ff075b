/*
 * Exercises the host run lock, a lock file that lets one process at a time own a device. The tests
 * work on real files, permissions and forked processes under the fixture's directory, with the
 * environment choosing where the lock goes. Path computation feeds two operations: prepareRunLock,
 * which sets the file's owner and mode, and AcquireRunLock, which takes the lock and writes the
 * holder's pid into the file. Later tests plant symlinks, a FIFO, hard links and a mid-call
 * directory swap, then check both the exact error text and that the planted target is unchanged.
 */
#include "host/service/run_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/planted_links.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than throwing, so a missing lock
// file shows up as a failed comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RunLockTest : public testing::TempEnvTest {
 protected:
  RunLockTest()
      : TempEnvTest({"HARBEX_RUN_LOCK_FILE", "HARBEX_RUN_LOCK_ROOT", "HARBEX_STATE_ROOT"}) {}
  // Pointing the root under dir_ makes the default path dir_/locks/agent-run-<key>.lock. Tests
  // that need another layout set the variable again before computing a path.
  void SetUp() override {
    TempEnvTest::SetUp();
    ::setenv("HARBEX_RUN_LOCK_ROOT", (dir_ + "/locks").c_str(), 1);
    config_.DeviceID = "device-1";
    config_.InstallProfile = "tallix";  // root owns the file: no execution user to look up
  }

  config::AgentConfig config_;
};

TEST_F(RunLockTest, KeyIsTheTrimmedDeviceIdsDigestPrefix) {
  config::AgentConfig padded = config_;
  // Padding with a space, a tab and a newline must give the same lock; otherwise two spellings of
  // one device id could be held by two hosts at once.
  padded.DeviceID = " \tdevice-1\n";
  // SHA-256("device-1"), first 16 bytes.
  EXPECT_EQ(service::runLockKey(&config_).value(), "03204de92e11fc8c528139be41906592");
  EXPECT_EQ(service::platformRunLockPath(&padded).value(),
            service::platformRunLockPath(&config_).value());
  EXPECT_EQ(service::platformRunLockPath(&config_).value(),
            dir_ + "/locks/agent-run-03204de92e11fc8c528139be41906592.lock");
}

TEST_F(RunLockTest, KeyErrors) {
  EXPECT_EQ(service::runLockKey(nullptr).error().Message(),
            "Harbex run lock requires agent configuration");
  config::AgentConfig blank = config_;
  // Whitespace alone trims to nothing, so it is refused like a missing id instead of being hashed
  // into a key.
  blank.DeviceID = " \t ";
  EXPECT_EQ(service::runLockKey(&blank).error().Message(),
            "Harbex run lock requires device identity");
  // The file override needs no key, so a blank device id still gets that lock.
  ::setenv("HARBEX_RUN_LOCK_FILE", (dir_ + "//x/../file.lock").c_str(), 1);
  // The override is normalised as text: the doubled slash collapses and "x/.." cancels out,
  // although this test creates no directory named x.
  EXPECT_EQ(service::platformRunLockPath(&blank).value(), dir_ + "/file.lock");
  auto lock = service::AcquireRunLock(&blank);
  ASSERT_TRUE(lock) << lock.error().Message();
}

TEST_F(RunLockTest, HeldLockRefusesASecondHolderAndRecordsThePid) {
  auto first = service::AcquireRunLock(config_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(slurp(first->Path()), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(first->Path().c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
  // sticky, so a stray special bit fails the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A lock belongs to an open file, so even this process cannot take it twice.
  auto second = service::AcquireRunLock(config_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another Harbex host already owns device device-1");

  // Releasing leaves the file and its pid line in place. The acquisition at the end succeeds while
  // `first` is still in scope, which shows that Release itself dropped the lock, not the
  // destructor.
  EXPECT_TRUE(first->Release());
  EXPECT_TRUE((*first)());  // every later call gives the first result
  EXPECT_EQ(slurp(first->Path()), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(service::AcquireRunLock(config_));
}

// Forks a holder that takes the lock, optionally starts a long-running program (as `run` starts
// the runtime), reports on a pipe and holds the lock until killed. Returns the holder's pid and
// the program's pid (0 when none).
std::pair<pid_t, pid_t> holdInChild(const config::AgentConfig& config, bool start_program) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, 0};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child never returns from this function, so `lock` stays alive until the process is
    // killed and no test code runs twice.
    auto lock = service::AcquireRunLock(config);
    pid_t program = 0;
    if (lock && start_program) {
      program = ::fork();
      if (program == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    // One number carries the outcome: -1 for no lock or a failed second fork, 0 for a lock without
    // a program, and a positive pid for a lock with one.
    pid_t report = lock ? program : -1;
    (void)!::write(fds[1], &report, sizeof report);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t program = -1;
  // The parent has closed its own write end by now, so a child that dies before reporting gives
  // end of file here instead of a hang. A short read counts as failure.
  if (::read(fds[0], &program, sizeof program) != sizeof program) program = -1;
  ::close(fds[0]);
  if (program < 0) return {-1, 0};
  return {pid, program};
}

TEST_F(RunLockTest, ExcludesAnotherProcessUntilItExits) {
  auto [holder, none] = holdInChild(config_, false);
  ASSERT_GT(holder, 0);
  // The forked child inherited the same configuration and environment, so the path computed here
  // is the one it locked.
  std::string path = service::platformRunLockPath(&config_).value();
  EXPECT_EQ(slurp(path), std::to_string(holder) + "\n");

  auto refused = service::AcquireRunLock(config_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "another Harbex host already owns device device-1");

  // However the holder ends, the kernel drops its lock.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Reaping the holder first matters: once waitpid returns, its descriptors are closed, so this
  // attempt cannot race with its exit.
  auto taken = service::AcquireRunLock(config_);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(slurp(path), std::to_string(::getpid()) + "\n");
}

TEST_F(RunLockTest, AProgramStartedByTheHolderDoesNotKeepTheLockAfterItDies) {
  auto [holder, program] = holdInChild(config_, true);
  ASSERT_GT(holder, 0);
  ASSERT_GT(program, 0);
  // Until the program has exec'd it is a copy of the holder with the descriptor still open:
  // wait for the exec itself (its executable changes), not for a guessed time.
  const std::string exe = "/proc/" + std::to_string(program) + "/exe";
  // Up to 1000 tries of 10 ms wait about 10 seconds, well inside the program's 30, so it is still
  // running when the lock is taken again. With the error_code overload, an unreadable link gives
  // an empty path and another try instead of an exception.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (stdfs::read_symlink(exe, ec).filename() == "sleep") break;
    ::usleep(10 * 1000);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Had the program inherited the descriptor, it would hold the lock for as long as it lives,
  // and a restarted agent could never take over its device.
  auto again = service::AcquireRunLock(config_);
  // EXPECT, not ASSERT, so that a failure still reaches the kill below and leaves no program
  // behind.
  EXPECT_TRUE(again) << again.error().Message();
  ::kill(program, SIGKILL);
}

TEST_F(RunLockTest, RefusesSymlinksAndNonRegularFiles) {
  std::string path = service::platformRunLockPath(&config_).value();
  stdfs::create_directories(dir_ + "/locks");
  std::ofstream(dir_ + "/real") << "x";
  // The link leads to an ordinary file, so a check that followed links would find nothing wrong.
  stdfs::create_symlink(dir_ + "/real", path);
  auto linked = service::AcquireRunLock(config_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "Harbex run lock must be a regular non-symlink file: " + path);
  auto provisioned = service::prepareRunLock(&config_);
  ASSERT_FALSE(provisioned);
  EXPECT_EQ(provisioned.error().Message(), "refusing lifecycle path through symlink: " + path);

  stdfs::remove(path);
  // Opening a FIFO can block until the other end is opened, so this also shows that the refusal
  // comes back without waiting for a peer.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(service::AcquireRunLock(config_).error().Message(),
            "Harbex run lock must be a regular non-symlink file: " + path);

  stdfs::remove(path);
  stdfs::remove_all(dir_ + "/locks");
  stdfs::create_symlink(dir_, dir_ + "/locks");
  EXPECT_EQ(service::prepareRunLock(&config_).error().Message(),
            "refusing lifecycle path through symlink: " + dir_ + "/locks");
}

TEST_F(RunLockTest, NeitherProvisionNorTakeActsThroughALink) {
  ::setenv("HARBEX_RUN_LOCK_ROOT", (dir_ + "/state/run-locks").c_str(), 1);
  const std::string path = service::platformRunLockPath(&config_).value();
  const std::string rel = "state/run-locks/" + stdfs::path(path).filename().string();
  testing::forEachComponentAsLink(
      dir_, rel,
      [&] {
        stdfs::create_directories(dir_ + "/state/run-locks");
        std::ofstream(path) << "4242\n";
        for (const std::string& p : {dir_ + "/state", dir_ + "/state/run-locks", path}) {
          // Mode 0700 differs from the 0755 and 0600 that provisioning sets, and as root the owner
          // differs too, so a change made through a link would show in the decoy's mark.
          ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
          if (::geteuid() == 0) {
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
          }
        }
      },
      [&](const std::string& link, const std::string& decoy) {
        const testing::Mark before = testing::markOf(decoy);
        auto provisioned = service::prepareRunLock(&config_);
        ASSERT_FALSE(provisioned);
        EXPECT_EQ(provisioned.error().Message(),
                  "refusing lifecycle path through symlink: " + link);
        auto taken = service::AcquireRunLock(config_);
        ASSERT_FALSE(taken);
        // Taking the lock words its refusal differently when the lock file itself is the link; a
        // linked parent directory gets the same message as provisioning.
        EXPECT_EQ(taken.error().Message(),
                  link == path ? "Harbex run lock must be a regular non-symlink file: " + path
                               : "refusing lifecycle path through symlink: " + link);
        EXPECT_TRUE(testing::markOf(decoy) == before);
        // Reading follows the link, so this sees the linked file's content: a take that got
        // through would have replaced 4242 with this process's pid.
        EXPECT_EQ(slurp(path), "4242\n");
      });
}

TEST_F(RunLockTest, ALockFileWithASecondHardLinkIsRefused) {
  const std::string path = service::platformRunLockPath(&config_).value();
  stdfs::create_directories(dir_ + "/locks");
  // What a user who can write the lock directory plants: a link to a file root cares about.
  std::ofstream(dir_ + "/precious") << "secret\n";
  ASSERT_EQ(::chmod((dir_ + "/precious").c_str(), 0640), 0);
  // A hard link is a regular file and passes any symlink check; only the link count, now 2, gives
  // it away.
  ASSERT_EQ(::link((dir_ + "/precious").c_str(), path.c_str()), 0);
  const std::string refusal = "Harbex run lock must not have more than one link: " + path;
  EXPECT_EQ(service::prepareRunLock(&config_).error().Message(), refusal);
  EXPECT_EQ(service::AcquireRunLock(config_).error().Message(), refusal);
  // Provisioning through the link would have turned 0640 into 0600, and taking the lock would have
  // written a pid over the content.
  EXPECT_EQ(testing::markOf(dir_ + "/precious").mode, 0640u);
  EXPECT_EQ(slurp(dir_ + "/precious"), "secret\n");
}

TEST_F(RunLockTest, ADirectorySwappedAfterItWasOpenedIsNotTheOneChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  config::AgentConfig standard = config_;
  standard.InstallProfile.clear();
  standard.ExecutionUser = "nobody";
  const std::string locks = dir_ + "/locks";
  const std::string theirs = dir_ + "/theirs";
  stdfs::create_directories(locks);
  stdfs::create_directories(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // Right after the directory was judged, the name is exchanged for a link to the user's own.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != locks) return;
    stdfs::rename(locks, dir_ + "/locks.judged");
    stdfs::create_directory_symlink(theirs, locks);
  });
  auto provisioned = service::prepareRunLock(&standard);
  // The hook captures local variables by reference, so it is cleared before the ASSERT below can
  // leave the test early.
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(provisioned) << provisioned.error().Message();
  EXPECT_TRUE((testing::markOf(theirs) == testing::Mark{0700, 65534, 65534}));
  EXPECT_TRUE(stdfs::is_empty(theirs));
  EXPECT_TRUE((testing::markOf(dir_ + "/locks.judged") == testing::Mark{0755, 0, 0}));
  // The returned path goes through the swapped name, so only its file name is reused, to look
  // inside the directory that was actually opened.
  const std::string file = dir_ + "/locks.judged/" + stdfs::path(*provisioned).filename().string();
  EXPECT_TRUE((testing::markOf(file) == testing::Mark{0600, 65534, 65534}));
}

TEST_F(RunLockTest, ProvisioningAsRootGivesTheFileToTheServiceUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  config::AgentConfig standard = config_;
  standard.InstallProfile.clear();
  standard.ExecutionUser = "nobody";
  std::string path = service::platformRunLockPath(&standard).value();
  stdfs::create_directories(dir_ + "/locks");
  // Starting from existing content and mode 0644 shows that provisioning adjusts a leftover file
  // in place instead of recreating it.
  std::ofstream(path) << "4242\n";
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(service::prepareRunLock(&standard).value(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(path), "4242\n");  // the last holder's pid stays for operators

  standard.ExecutionUser = "root";
  EXPECT_EQ(service::prepareRunLock(&standard).error().Message(),
            "Standard Linux service must not run as root");
}

}  // namespace
}  // namespace harbex::host
