// Ownership of the runtime child's process group: whatever way a run ends, every process left
// in the child's group is killed, so a runtime cannot leave helpers behind across restarts.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "sys/error.hpp"

namespace harbex::host {

class childSupervisor {
 public:
  childSupervisor() = default;
  childSupervisor(const childSupervisor&) = delete;
  childSupervisor& operator=(const childSupervisor&) = delete;
  ~childSupervisor() { Close(); }

  // Takes charge of the group led by `pid`; refuses a child that is not its group's leader,
  // since killing its group would hit the agent's own.
  sys::Status Assign(pid_t pid);
  // Sends SIGKILL to the whole group once; later calls do nothing. Errors (the group already
  // gone included) are ignored.
  void Close();

 private:
  std::mutex mu_;
  pid_t pgid_ = 0;
};

}  // namespace harbex::host
