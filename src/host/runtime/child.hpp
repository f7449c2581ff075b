// Ownership of the runtime child's process group: whatever way a run ends, every process left
// in the child's group is killed, so a runtime cannot leave helpers behind across restarts.
#pragma once

#include "sys/error.hpp"
#include "sys/process.hpp"

namespace harbex::host::runtime {

// One thread starts, waits for and ends the child, so no lock guards the group: the owner
// itself is the only state, and it is only ever touched by the thread that runs `run`.
class childSupervisor {
 public:
  childSupervisor() = default;
  childSupervisor(const childSupervisor&) = delete;
  childSupervisor& operator=(const childSupervisor&) = delete;
  ~childSupervisor() { Close(); }

  // Takes charge of `child` and of the group it leads; refuses (and so kills and reaps) a child
  // that is not its group's leader, since killing its group would hit the agent's own.
  sys::Status Assign(sys::process::Child child);
  // The child in charge, for waiting on it and signalling it.
  sys::process::Child& child() { return child_; }
  // Sends SIGKILL to the whole group once, and reaps the child when it is gone; later calls do
  // nothing. Errors (the group already gone included) are ignored.
  void Close();

 private:
  sys::process::Child child_;
};

}  // namespace harbex::host::runtime
