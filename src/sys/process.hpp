// Child processes: started with an explicit argv, environment and working directory, never
// through a shell; held by a move-only owner (Child) that waits, kills and reaps; and run to
// completion with a deadline and bounded output (Run). The child gets only descriptors 0-2
// (others are closed) and default signal dispositions and mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"

namespace harbex::sys::process {

struct SpawnOptions {
  std::vector<std::string> argv;   // argv[0] is the program; looked up on PATH when it has no "/"
  std::vector<std::string> env;    // "NAME=value" entries, exactly the child's environment
  std::string cwd;                 // empty: inherit
  bool new_process_group = false;  // the child leads a new group, which dies with it (Child)
  // Descriptors that become the child's 0-2 (-1: /dev/null). Nothing else is inherited.
  int stdin_fd = 0, stdout_fd = 1, stderr_fd = 2;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit with `code`
  int code = 0;
  int signal = 0;  // killed by this signal
  bool core_dumped = false;
  bool Success() const { return exited && code == 0; }
  // Go's ProcessState text: "exit status 3" or "signal: killed".
  std::string Text() const;
};
ExitStatus FromWaitStatus(int wait_status);

// The owner of one started child: move-only, like UniqueFd for processes.
//
// The child is reaped only through its owner, so for as long as the owner holds it the pid (and,
// for a child that leads its own group, the group id) cannot be reused: every signal the owner
// sends reaches the process it started, never a stranger that inherited the number.
//
// A child started with `new_process_group` leads a group that belongs to it: whenever the owner
// reaps it, whatever is left of the group is sent SIGKILL first, so a child cannot leave helpers
// running behind it. Destroying (or assigning over) an owner that still holds a child kills the
// group and the child and reaps it, waiting up to kReapGrace; a child that is still not gone by
// then (stuck in the kernel) is given up and stays a zombie until the agent ends.
//
// Waiting costs no wake-ups: with a pidfd (Linux 5.3 and later) the exit is a descriptor that
// polls readable, so a wait is one poll together with the cancellation token. Without one, a
// thread per child blocks in waitid without reaping and raises an eventfd instead; it ends when
// the child exits. Either way ExitFd() can go into the caller's own poll set.
//
//   auto child = HX_TRY(process::Start(options));
//   auto ended = HX_TRY(child.Wait(cancel, 5s));   // nullopt: cancelled or timed out
//   if (!ended) (void)child.Terminate(std::nullopt);
inline constexpr std::chrono::seconds kReapGrace{1};

class Child {
 public:
  Child() = default;  // holds nothing
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Holds a child that has not been reaped yet.
  explicit operator bool() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }  // 0 when it holds none
  bool LeadsGroup() const { return leads_group_; }

  // Polls readable once the child has exited (it is then still unreaped); -1 when no such
  // descriptor could be had or the owner holds no child.
  int ExitFd();

  // Sends `sig` to the child alone; errors as from Kill().
  Status Signal(int sig) const;

  // Waits until the child exits, `cancel` fires or `timeout` passes (none: no limit). On exit the
  // child's group is killed (when it leads one), the child reaped and its status returned; the
  // owner then holds nothing. nullopt: it is still running (cancelled or timed out). Waiting on
  // an empty owner is an error.
  Result<std::optional<ExitStatus>> Wait(const CancelToken& cancel = CancelToken::Never(),
                                         std::optional<std::chrono::nanoseconds> timeout = {});

  // Sends SIGKILL to the group (when it leads one) and to the child, then waits up to `grace`
  // (none: no limit) and reaps it. nullopt: it did not end in time and has been given up. An
  // empty owner gives nullopt at once.
  Result<std::optional<ExitStatus>> Terminate(std::optional<std::chrono::nanoseconds> grace);

 private:
  friend Result<Child> Start(const SpawnOptions& options);
  struct Watcher;  // the exit thread of kernels without pidfd
  Result<ExitStatus> reap();
  bool exitedNow() const;  // a zombie waits to be reaped; nothing is reaped here
  void killAll() const;
  void abandon();
  void release();

  pid_t pid_ = 0;
  bool leads_group_ = false;
  UniqueFd pidfd_;
  std::shared_ptr<Watcher> watcher_;
};

// Starts a program. Start errors read like Go's: `exec: "x": executable file not found in
// $PATH` (argv[0] is looked up on the agent's own PATH, as exec.Command does), "fork/exec /x:
// permission denied", "chdir /x: no such file or directory".
Result<Child> Start(const SpawnOptions& options);

namespace testing {
// Makes Start behave as on a kernel without pidfd, so the fallback is exercised here too.
void DisablePidFd(bool disabled);
}  // namespace testing

// Sends `sig` to `pid` (or the group when `group`); errors as errno-carrying Errors whose text
// is the bare errno text ("no such process"). Signal 0 probes. For processes this one does not
// own (a predecessor to wait for); a child of ours is signalled through its Child.
Status Kill(pid_t pid, int sig, bool group = false);

// Runs a program to completion with a deadline and a bound on captured output (stdout and
// stderr together, unless stderr is given a bound of its own). Past the deadline (or on
// cancellation) the child is killed with SIGKILL; one started in a group of its own takes the
// group with it however it ends. Standard input is `input` through a pipe when given, else
// /dev/null unless spawn.stdin_fd names another descriptor than 0. The run ends when the child
// exits; output that descendants write after that is not waited for. A token already cancelled
// fails with "context canceled" before anything starts; start errors are returned as errors,
// everything after the start is reported in the result.
struct RunOptions {
  SpawnOptions spawn;
  std::optional<std::chrono::nanoseconds> timeout;
  CancelToken cancel = CancelToken::Never();
  size_t max_output = 1 << 20;  // bytes kept; the rest is read and discarded
  // Written to the child's standard input while the run goes on (a child that stops reading
  // does not stall it), which is then closed. The agent does not die of SIGPIPE meanwhile.
  std::optional<std::string> input;
  // Standard error collected apart, in RunResult::error_output, keeping at most this many
  // bytes; max_output then bounds standard output alone.
  std::optional<size_t> max_error_output;
  // Output beyond a bound ends the run at once (`overflowed`): the child, and its group when it
  // leads one, is killed, as for a deadline.
  bool stop_on_overflow = false;
};
struct RunResult {
  ExitStatus status;
  std::string output;
  std::string error_output;  // with max_error_output only
  bool timed_out = false;
  bool canceled = false;
  bool truncated = false;        // output beyond max_output was read and dropped
  bool error_truncated = false;  // error output beyond max_error_output was read and dropped
  bool overflowed = false;       // stop_on_overflow ended the run
  // Success when the child exited with status 0 and was not cut short; otherwise the status
  // text ("exit status 3", "signal: killed") as an error, coded kDeadlineExceeded or kCanceled
  // when the run was cut short.
  Status Outcome() const;
};
Result<RunResult> Run(const RunOptions& options);

// The agent's own environment as "NAME=value" entries.
std::vector<std::string> Environ();
// One variable of the agent's own environment; "" when unset. The only reader of the
// environment, so that what the agent takes from it can be found in one place.
std::string Getenv(const char* name);
// The image a process runs: its /proc/<pid>/exe link without the " (deleted)" that the kernel
// appends once the file was replaced or removed on disk (an upgrade does exactly that).
Result<std::string> ExecutableOf(pid_t pid);
// The running executable.
Result<std::string> Executable();

}  // namespace harbex::sys::process
