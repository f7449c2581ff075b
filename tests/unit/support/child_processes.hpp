// What tests that start processes ask about them: whether one still runs, and how a child that
// an armed fault seam may kill ended.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "sys/fs.hpp"

namespace harbex::testing {

// A process that is gone or a zombie no longer runs.
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Runs `body` in a child that the seam kills with SIGKILL at the `nth` durable step of kind
// `step`; true when the child died of it (false: it had fewer such steps and ended).
inline bool killedAt(sys::fs::faults::Step step, int nth, const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    sys::fs::faults::Arm(step, nth, sys::fs::faults::Action::kKill);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace harbex::testing
