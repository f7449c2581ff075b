/*
 * Starts real child processes and checks how they are launched, waited for, ended and how their
 * output is collected. The helpers probe, command and shell build the options, and mustRun
 * performs a whole run and hands back its result. The ChildOwner tests work one level lower, on
 * the object that owns a single child, and run twice: with a pidfd and with a thread in its place.
 * Several tests change the signal handling of the test process itself and put it back before they
 * check results. Time limits are set well below the sleep times of the children, so a missed kill
 * or a wait on the wrong thing shows up as a failure.
 */
#include "sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/child_processes.hpp"

namespace harbex::sys::process {
namespace {

using namespace std::chrono_literals;

// Runs the probe program, whose first argument selects what it reports about itself. The
// environment is fixed so that the result does not depend on the caller's, and the timeout keeps a
// stuck child from hanging the suite.
RunOptions probe(std::vector<std::string> args) {
  RunOptions options;
  options.spawn.argv = {HARBEX_PROBE};
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.spawn.env = {"PATH=/usr/bin:/bin"};
  options.timeout = 20s;
  return options;
}

// Options for Start alone, with no timeout: a caller that gets a child back has to wait for it,
// end it or let its owner do so.
SpawnOptions command(std::vector<std::string> argv, std::string cwd = "") {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = std::move(cwd);
  return options;
}

// A run that cannot start is recorded as a failure, and an empty result is returned so that the
// caller's remaining checks can still execute. A child that exits with an error is not a failure
// here.
RunResult mustRun(const RunOptions& options) {
  auto r = process::Run(options);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(RunResult{});
}

using harbex::testing::running;

TEST(Process, ChildGetsOnlyDescriptorsZeroToTwo) {
  // Two descriptors that would survive exec, one just above the standard three and one at 200, so
  // closing only the first few would not be enough.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  int leaked_high = ::dup2(leaked, 200);
  ASSERT_EQ(leaked_high, 200);
  RunResult r = mustRun(probe({"fds"}));
  ::close(leaked);
  ::close(leaked_high);
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
  // The probe lists its open descriptors; a 3 or a 200 in the list would mean that one was
  // inherited.
  EXPECT_EQ(r.output, "0 1 2\n");
}

TEST(Process, ChildGetsDefaultSignalsEvenWhenTheParentIgnoresOrBlocksThem) {
  struct sigaction ignore {
  }, old_term{}, old_pipe{};
  // Ignored signals and the signal mask both survive exec, so the child starts clean only if the
  // launch resets them. SIGTERM and SIGPIPE cover the first kind, SIGINT and SIGHUP the second.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The child has to start while the changed settings are in force. They are restored right after
  // the run, before the check.
  RunResult r = mustRun(probe({"sigs"}));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(r.output, "ignored=0 blocked=0\n");
}

TEST(Process, NewProcessGroupMakesTheChildItsLeader) {
  RunOptions options = probe({"pgid"});
  options.spawn.new_process_group = true;
  RunResult grouped = mustRun(options);
  int pid = 0, pgid = 0;
  // The probe prints its process id and its group id. A group leader is the process for which the
  // two are equal.
  ASSERT_EQ(std::sscanf(grouped.output.c_str(), "%d %d", &pid, &pgid), 2) << grouped.output;
  EXPECT_EQ(pid, pgid);

  // Without the option the child stays in the group of the test process.
  RunResult shared = mustRun(probe({"pgid"}));
  ASSERT_EQ(std::sscanf(shared.output.c_str(), "%d %d", &pid, &pgid), 2);
  EXPECT_EQ(pgid, ::getpgrp());
}

TEST(Process, StartErrorsReadLikeGo) {
  char dir[] = "/tmp/harbex-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/plain";
  // The file is created without execute permission, so the launch finds it but may not run it.
  std::ofstream(plain) << "not a program";
  struct Case {
    SpawnOptions options;
    std::string message;
  };
  // A bare name is looked up in PATH and fails there, while a name with a slash goes straight to
  // exec. A bad working directory is reported as a chdir error even though /bin/true exists, and
  // an empty argument list is refused with a message of its own.
  const Case cases[] = {
      {command({"harbex-no-such-program"}),
       "exec: \"harbex-no-such-program\": executable file not found in $PATH"},
      {command({"/nonexistent/prog"}), "fork/exec /nonexistent/prog: no such file or directory"},
      {command({plain}), "fork/exec " + plain + ": permission denied"},
      {command({"/bin/true"}, "/nonexistent-dir"),
       "chdir /nonexistent-dir: no such file or directory"},
      {command({}), "exec: no command"},
  };
  for (const Case& c : cases) {
    auto child = Start(c.options);
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(child.error().Message(), c.message);
  }
  std::remove(plain.c_str());
  ::rmdir(dir);
}

TEST(Process, ExitStatusTexts) {
  // Either an exit code or a signal decides the text. The core dump note is added only after a
  // signal.
  EXPECT_EQ((ExitStatus{.exited = true, .code = 3}).Text(), "exit status 3");
  EXPECT_EQ((ExitStatus{.exited = true, .code = 0}).Text(), "exit status 0");
  EXPECT_EQ((ExitStatus{.signal = SIGKILL}).Text(), "signal: killed");
  EXPECT_EQ((ExitStatus{.signal = SIGTERM}).Text(), "signal: terminated");
  EXPECT_EQ((ExitStatus{.signal = SIGABRT, .core_dumped = true}).Text(),
            "signal: aborted (core dumped)");
}

// ---- the owner, with a pidfd and with the thread that stands in for one ----

class ChildOwner : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter true switches pidfds off, which makes the owner use its waiter thread. TearDown
  // switches them on again so that later tests are not affected.
  void SetUp() override { testing::DisablePidFd(GetParam()); }
  void TearDown() override { testing::DisablePidFd(false); }

  // Starts `sh -c script` in a group of its own; what the script prints first (a pid) is read
  // back from a pipe.
  Child startShell(const std::string& script, pid_t* printed = nullptr) {
    // Close-on-exec keeps both pipe ends out of the child except for the copy that becomes its
    // standard output. The parent closes its own write end after the start; otherwise the read
    // below could not see end of file when a script ends without printing.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions options = command({"/bin/sh", "-c", script});
    options.new_process_group = true;
    options.stdout_fd = fds[1];
    auto child = Start(options);
    ::close(fds[1]);
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    if (printed != nullptr) {
      char buffer[32] = {};
      // One byte of the zeroed buffer stays unused, so the text is terminated for atoi. The read
      // blocks until the script prints its pid, so the helper has been started by the time this
      // returns. End of file or an error gives 0, which callers reject.
      ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
      *printed = n > 0 ? std::atoi(buffer) : 0;
    }
    ::close(fds[0]);
    return child ? std::move(*child) : Child();
  }
  // Polls for up to 250 times 20 ms, which is 5 seconds. A zombie counts as not running, which
  // lets a test see that its child has died before it reaps it.
  static bool diesSoon(pid_t pid) {
    for (int i = 0; i < 250 && running(pid); ++i) std::this_thread::sleep_for(20ms);
    return !running(pid);
  }
  // ECHILD means that the pid is no longer a child of this process. A child still running gives 0,
  // and a zombie would be reaped by this very call and give its pid, so both count as not reaped.
  static bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }
  // Linux keeps one entry in /proc/self/task for each thread of the process.
  static size_t threads() {
    size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
};

TEST_P(ChildOwner, WaitsForTheExitWithATimeoutOrACancellation) {
  // Counted before the first child starts, to be compared at the end, when the canceller thread
  // has been joined and both children have been reaped.
  const size_t threads_before = threads();
  Child quick = startShell("exit 3");
  ASSERT_TRUE(quick);
  pid_t pid = quick.Pid();
  // Wait has two layers: the outer result tells whether waiting worked, and the inner optional
  // holds a status only if the child has ended. A timeout or a cancellation is therefore a success
  // with an empty optional, while waiting on an empty owner is an error.
  auto ended = quick.Wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->Text(), "exit status 3");
  EXPECT_FALSE(quick);  // reaped: holds nothing any more
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(quick.Wait().has_value());

  // With exec the shell becomes sleep, so the pid, the signal and the status below belong to one
  // process.
  Child slow = startShell("exec sleep 30");
  auto timed_out = slow.Wait(CancelToken::Never(), 50ms);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_FALSE(timed_out->has_value());
  // Giving up on the wait must leave the child alone, since it is used again below.
  EXPECT_TRUE(running(slow.Pid()));

  CancelToken token = CancelToken::Make();
  // The lambda holds a copy of the token, and cancelling the copy has to end the wait on the
  // original.
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = slow.Wait(token);
  canceller.join();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(slow.Signal(SIGTERM));
  // The token is already cancelled, so the next Wait returns a status only if the exit is there
  // when it looks. Waiting for the death first removes that race.
  ASSERT_TRUE(diesSoon(slow.Pid()));   // a zombie now, still ours to reap
  auto terminated = slow.Wait(token);  // an exit that is there wins over the cancellation
  ASSERT_TRUE(terminated.has_value() && terminated->has_value());
  EXPECT_EQ((*terminated)->Text(), "signal: terminated");
  // The stand-in thread of a kernel without pidfd ends with its child.
  EXPECT_EQ(threads(), threads_before);
}

TEST_P(ChildOwner, ReapingALeaderTakesWhatIsLeftOfItsGroup) {
  pid_t helper = 0;
  // The shell exits at once and leaves its background sleep behind in the group. Reaping the
  // leader has to end that helper long before its 300 seconds are over.
  Child child = startShell("sleep 300 & echo $!", &helper);
  ASSERT_GT(helper, 0);
  auto ended = child.Wait();
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_TRUE((*ended)->Success());
  EXPECT_TRUE(diesSoon(helper)) << "helper " << helper << " survived its leader";
}

TEST_P(ChildOwner, DestroyingOrReplacingAnOwnerKillsAndReapsTheChildAndItsGroup) {
  struct Case {
    const char* name;
    std::function<void(Child&)> end;
  };
  // Three ways to give up a child. The first moves it into a local that dies at the end of the
  // lambda, the second assigns an empty owner over it, and the third calls Terminate with no grace
  // period, which is why its status shows a kill.
  const Case cases[] = {
      {"destroyed", [](Child& c) { Child gone = std::move(c); }},
      {"assigned over", [](Child& c) { c = Child(); }},
      {"terminated",
       [](Child& c) {
         auto status = c.Terminate(std::nullopt);
         ASSERT_TRUE(status.has_value() && status->has_value());
         EXPECT_EQ((*status)->Text(), "signal: killed");
       }},
  };
  for (const Case& c : cases) {
    pid_t helper = 0;
    // Neither the leader nor its helper listens to SIGTERM.
    Child child = startShell("trap '' TERM; sleep 300 & echo $!; wait", &helper);
    // A pid of 0 would mean that the script printed nothing, and the survival check below would
    // then look at no real helper.
    ASSERT_GT(helper, 0) << c.name;
    // Saved now because the owner is empty after c.end and can no longer tell which process it
    // held.
    pid_t pid = child.Pid();
    c.end(child);
    EXPECT_FALSE(child) << c.name;
    EXPECT_TRUE(reaped(pid)) << c.name << ": left a zombie or a running child";
    EXPECT_TRUE(diesSoon(helper)) << c.name << ": helper " << helper << " survived";
  }
}

TEST_P(ChildOwner, AChildInTheAgentsGroupIsEndedAloneAndAnEmptyOwnerIsHarmless) {
  // No group of its own is requested, so the child shares the group of the test process. A signal
  // sent to that whole group would end the test run too.
  SpawnOptions options = command({"sleep", "30"});  // found on the agent's own PATH
  auto child = Start(options);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_FALSE(child->LeadsGroup());
  auto status = child->Terminate(std::nullopt);  // must not signal the group we are in
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->Text(), "signal: killed");

  // An owner without a child has no descriptor and no process to signal. Wait reports an error,
  // but Terminate succeeds with an empty status because there is nothing to end.
  Child empty;
  EXPECT_EQ(empty.ExitFd(), -1);
  EXPECT_TRUE(empty.Signal(SIGKILL).error().Is(ESRCH));
  EXPECT_FALSE(empty.Wait().has_value());
  auto nothing = empty.Terminate(1s);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

INSTANTIATE_TEST_SUITE_P(Process, ChildOwner, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WaiterThread" : "PidFd"; });

TEST(Process, KillProbesAndSignalsProcessesWeDoNotOwn) {
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
  EXPECT_TRUE(Kill(::getpid(), 0).has_value());
  auto child = Start(command({"/bin/true"}));
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->Pid();
  // A zombie still accepts signal 0, so the child has to be reaped before its pid counts as gone.
  ASSERT_TRUE(child->Wait().has_value());
  auto gone = Kill(pid, 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "no such process");
  EXPECT_TRUE(gone.error().Is(ESRCH));
}

TEST(Process, RunCapturesCombinedOutputWithExactEnvAndCwd) {
  RunOptions options;
  // echo and pwd are built into the shell, so the script works although the environment holds
  // nothing but ONLY.
  options.spawn.argv = {"/bin/sh", "-c", "echo out; echo err >&2; pwd; echo \"$ONLY\"; exit 3"};
  options.spawn.env = {"ONLY=this"};
  options.spawn.cwd = "/usr";
  RunResult r = mustRun(options);
  // "err" lands between the lines of standard output, so both streams went to one capture in the
  // order written. The last two lines show the working directory and the variable.
  EXPECT_EQ(r.output, "out\nerr\n/usr\nthis\n");
  EXPECT_EQ(r.status.Text(), "exit status 3");
  EXPECT_FALSE(r.timed_out || r.canceled || r.truncated);
}

TEST(Process, RunTimeoutKillsTheWholeGroup) {
  RunOptions options;
  // The shell waits for its background sleep, so both are alive when the 300 ms are over. The
  // printed pid is the only handle on the grandchild.
  options.spawn.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
  options.spawn.new_process_group = true;
  options.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  RunResult r = mustRun(options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.Text(), "signal: killed");
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  // The grandchild is not a child of this process and cannot be waited for here, so its death is
  // polled for, up to 2 seconds.
  for (int i = 0; i < 100 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(grandchild));
}

TEST(Process, RunEndsWhenTheChildExitsEvenIfADescendantHoldsTheOutput) {
  // A quiet descendant, and one that never stops writing.
  for (const char* script : {"sleep 30 & echo $!", "yes & echo $!"}) {
    RunOptions options;
    // The background process inherits the output pipe, so end of file does not come when the shell
    // exits. A run that waited for it would last until the sleep ends, and with yes it would keep
    // reading until the timeout.
    options.spawn.argv = {"/bin/sh", "-c", script};
    options.timeout = 20s;
    auto start = std::chrono::steady_clock::now();
    RunResult r = mustRun(options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << script;
    EXPECT_TRUE(r.status.Success()) << script;
    EXPECT_FALSE(r.timed_out) << script;
    pid_t descendant = std::atoi(r.output.c_str());
    // The descendant was not started in a killable group of its own, so the test cleans it up. The
    // guard matters because kill with pid 0 would signal the test's own group.
    if (descendant > 0) ::kill(descendant, SIGKILL);
  }
}

TEST(Process, RunBoundsOutputWithoutBlockingTheChild) {
  // 3 << 20 is 3145728 bytes, far more than a pipe holds. The child can exit normally only if the
  // run goes on reading and discards what lies beyond the first 1000 bytes.
  RunOptions options = probe({"spew", std::to_string(3 << 20)});
  options.max_output = 1000;
  RunResult r = mustRun(options);
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
  EXPECT_EQ(r.output, std::string(1000, 'x'));
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, RunStopsOnCancellation) {
  // Cancelled from another thread after 100 ms, while the run is waiting for a sleep of 30
  // seconds.
  CancelToken token = CancelToken::Make();
  RunOptions options;
  options.spawn.argv = {"/bin/sleep", "30"};
  options.cancel = token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  RunResult r = mustRun(options);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The run itself still counts as carried out: the cancellation is a flag in the result beside
  // the status of the killed child. Only a token cancelled before the start, as in the second
  // call, gives an error.
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.status.Text(), "signal: killed");

  auto again = process::Run(options);  // already cancelled: nothing starts
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().IsCanceled());
}

TEST(Process, EnvironAndExecutable) {
  ::setenv("HARBEX_PROCESS_TEST", "1", 1);
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "HARBEX_PROCESS_TEST=1"), env.end());
  auto exe = Executable();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to the name of the test binary; renaming that target means changing this line.
  EXPECT_TRUE(exe->ends_with("/unit_tests")) << *exe;
}

TEST(Process, TheImageOfAProcessWhoseFileWasReplacedIsItsPath) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in place, so it needs a writable string. A private copy
  // of sleep can be deleted while it runs without touching the system's own.
  std::string pattern = (fs::temp_directory_path() / "harbex-exe-XXXXXX").string();
  std::string dir = ::mkdtemp(pattern.data());
  std::string copy = dir + "/sleep";
  fs::copy_file("/bin/sleep", copy);
  auto child = Start(command({copy, "30"}));
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto before = ExecutableOf(child->Pid());
  // Replaced on disk, as an upgrade does: the kernel now says "<path> (deleted)".
  fs::remove(copy);
  // Both answers are gathered first and checked only after the child is ended and the directory
  // removed, so a failed assertion leaves neither behind.
  auto after = ExecutableOf(child->Pid());
  (void)child->Terminate(std::nullopt);
  fs::remove_all(dir);
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_EQ(*before, copy);
  EXPECT_EQ(*after, copy);
}

// ---- standard input, standard error apart, and a run ended by a bound ------------------------

RunOptions shell(const std::string& script) {
  // PATH is set because the scripts run programs such as cat, sleep and yes by bare name.
  RunOptions options;
  options.spawn.argv = {"/bin/sh", "-c", script};
  options.spawn.env = {"PATH=/usr/bin:/bin"};
  options.timeout = 20s;
  return options;
}

TEST(Process, RunFeedsInputLargerThanThePipeWhileTheChildWrites) {
  std::string input;
  // Lines of rising numbers, so a lost, repeated or swapped block changes the text. The loop stops
  // just past 3 MiB, which stays under the 4 MiB output bound set below.
  for (int i = 0; input.size() < (3u << 20); ++i) input += std::to_string(i) + "\n";
  RunOptions options = shell("cat");
  options.input = input;
  options.max_output = 4 << 20;
  // cat writes while it reads. If the run wrote its whole input before reading output, both pipes
  // would fill up and both sides would block until the timeout.
  RunResult r = mustRun(options);
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
  // Compared with == inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of
  // text.
  EXPECT_TRUE(r.output == input) << r.output.size() << " bytes of " << input.size();

  options = shell("cat >/dev/null");
  // cat ends only at end of file, so an empty input still has to close the child's standard input.
  options.input = "";
  EXPECT_TRUE(mustRun(options).status.Success());
}

TEST(Process, RunInputToAChildThatReadsNothingDoesNotTakeTheAgentWithIt) {
  // Under the default disposition a write to the closed pipe would kill this test with SIGPIPE.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  RunOptions options = shell("exit 4");
  // 4 MiB cannot fit into the pipe, so part of the input is still unwritten when the child exits
  // without reading.
  options.input = std::string(4 << 20, 'x');
  RunResult r = mustRun(options);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.status.Text(), "exit status 4");
  // Blocking SIGPIPE during the write would also keep the process alive, but a signal left pending
  // would strike once it is unblocked. None may remain.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, RunCollectsAndBoundsErrorOutputApart) {
  RunOptions options = shell("echo out; echo err >&2; printf 12345678 >&2");
  // The error stream carries "err\n" and eight digits, 12 bytes in all, and the bound of 6 keeps
  // "err\n12". Its text no longer appears in output. Without stop_on_overflow the cut only sets a
  // flag, so the outcome is still a success.
  options.max_error_output = 6;
  RunResult r = mustRun(options);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error_output, "err\n12");
  EXPECT_TRUE(r.error_truncated);
  EXPECT_FALSE(r.truncated || r.overflowed);
  EXPECT_TRUE(r.Outcome().has_value());
}

TEST(Process, RunStopOnOverflowEndsTheRunAndItsGroupAtOnce) {
  struct Case {
    const char* script;
    bool error_stream;
  };
  // The helper's pid is printed before exec turns the shell into an endless writer, so it stands
  // at the start of the captured output in both cases. The flag tells which stream is flooded.
  for (const Case c : {Case{"sleep 60 & echo $!; exec yes", false},
                       Case{"sleep 60 & echo $!; exec yes >&2", true}}) {
    SCOPED_TRACE(c.script);
    RunOptions options = shell(c.script);
    options.spawn.new_process_group = true;
    // Three times the 20 seconds allowed below, so a run that finishes in time was ended by the
    // overflow and not by the timeout.
    options.timeout = 60s;
    options.max_output = 1000;
    options.max_error_output = 1000;
    options.stop_on_overflow = true;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = mustRun(options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(r.overflowed);
    EXPECT_FALSE(r.timed_out);
    // Only the flooded stream has to be marked as cut.
    EXPECT_EQ(c.error_stream ? r.error_truncated : r.truncated, true);
    EXPECT_FALSE(r.Outcome().has_value());
    // atoi stops at the newline after the pid, so the "y" lines that follow in the first case do
    // no harm.
    const pid_t helper = std::atoi(r.output.c_str());
    ASSERT_GT(helper, 0) << r.output.substr(0, 40);
    for (int i = 0; i < 100 && running(helper); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(helper));
  }

  // Exactly the bound is not an overflow.
  RunOptions options = shell("printf 1234");
  // Four bytes against a bound of four: the run is stopped only by a byte beyond the bound, not by
  // reaching it.
  options.max_output = 4;
  options.max_error_output = 4;
  options.stop_on_overflow = true;
  RunResult r = mustRun(options);
  EXPECT_EQ(r.output, "1234");
  EXPECT_FALSE(r.overflowed || r.truncated);
  EXPECT_TRUE(r.Outcome().has_value());
}

}  // namespace
}  // namespace harbex::sys::process
