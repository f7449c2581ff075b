// Starting programs: explicit argv, environment and working directory, never a shell. The child
// gets only descriptors 0-2 (others are closed) and default signal dispositions and mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sys/cancel.hpp"
#include "sys/error.hpp"

namespace harbex::sys::process {

struct SpawnOptions {
  std::vector<std::string> argv;   // argv[0] is the program; looked up on PATH when it has no "/"
  std::vector<std::string> env;    // "NAME=value" entries, exactly the child's environment
  std::string cwd;                 // empty: inherit
  bool new_process_group = false;  // setpgid(0, 0) in the child
  // Descriptors that become the child's 0-2 (-1: /dev/null). Nothing else is inherited.
  int stdin_fd = 0, stdout_fd = 1, stderr_fd = 2;
};

// Start errors read like Go's: `exec: "x": executable file not found in $PATH` (argv[0] is
// looked up on the agent's own PATH, as exec.Command does), "fork/exec /x: permission denied",
// "chdir /x: no such file or directory".
Result<pid_t> Spawn(const SpawnOptions& options);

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
Result<ExitStatus> Wait(pid_t pid);  // waitpid, retried on EINTR
ExitStatus FromWaitStatus(int wait_status);

// Sends `sig` to `pid` (or the group when `group`); errors as errno-carrying Errors whose text
// is the bare errno text ("no such process"). Signal 0 probes.
Status Kill(pid_t pid, int sig, bool group = false);

// Runs a program to completion with a deadline and a bound on captured output (stdout and
// stderr together). Past the deadline (or on cancellation) the child is killed with SIGKILL,
// its whole group first when it was started in a group of its own. Standard input is /dev/null
// unless spawn.stdin_fd names another descriptor than 0. The run ends when the child exits;
// output that descendants write after that is not waited for. A token already cancelled
// fails with "context canceled" before anything starts; start errors are returned as errors,
// everything after the start is reported in the result.
struct RunOptions {
  SpawnOptions spawn;
  std::optional<std::chrono::nanoseconds> timeout;
  CancelToken cancel = CancelToken::Never();
  size_t max_output = 1 << 20;  // bytes kept; the rest is read and discarded
};
struct RunResult {
  ExitStatus status;
  std::string output;
  bool timed_out = false;
  bool canceled = false;
  bool truncated = false;  // output beyond max_output was read and dropped
};
Result<RunResult> Run(const RunOptions& options);

// The agent's own environment as "NAME=value" entries.
std::vector<std::string> Environ();
// The running executable (/proc/self/exe).
Result<std::string> Executable();

}  // namespace harbex::sys::process
