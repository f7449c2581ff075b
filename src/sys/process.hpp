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
  std::vector<std::string> argv;        // argv[0] is the program; looked up on PATH when it has no "/"
  std::vector<std::string> env;         // "NAME=value" entries, exactly the child's environment
  std::string cwd;                      // empty: inherit
  bool new_process_group = false;       // setpgid(0, 0) in the child
  int stdin_fd = 0, stdout_fd = 1, stderr_fd = 2;  // descriptors that become the child's 0-2
};

Result<pid_t> Spawn(const SpawnOptions& options);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit with `code`
  int code = 0;
  int signal = 0;       // killed by this signal
  bool Success() const { return exited && code == 0; }
  // Go's ProcessState text: "exit status 3" or "signal: killed".
  std::string Text() const;
};
Result<ExitStatus> Wait(pid_t pid);

// Sends `sig` to `pid` (or the group when `group`); errors as errno-carrying Errors.
Status Kill(pid_t pid, int sig, bool group = false);

// Runs a program to completion with a deadline and a bound on captured output (stdout and
// stderr together). Past the deadline (or on cancellation) the child is killed with SIGKILL.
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
  bool truncated = false;
};
Result<RunResult> Run(const RunOptions& options);

// The agent's own environment as "NAME=value" entries.
std::vector<std::string> Environ();
// The running executable (/proc/self/exe).
Result<std::string> Executable();

}  // namespace harbex::sys::process
