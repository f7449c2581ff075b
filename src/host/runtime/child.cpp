#include "host/runtime/child.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace harbex::host::runtime {

sys::Status childSupervisor::Assign(sys::process::Child child) {
  if (child.Pid() < 1) return sys::Failf("child pid must be positive");
  pid_t pgid = ::getpgid(child.Pid());
  if (pgid < 0) return sys::Fail(sys::Error::FromErrno("getpgid", "", errno));
  if (pgid != child.Pid() || !child.LeadsGroup()) {
    return sys::Failf("child process is not isolated in its own process group");
  }
  child_ = std::move(child);
  return sys::Ok();
}

void childSupervisor::Close() {
  // Whatever waiting there was to do is done by now (the grace after a cancellation included):
  // kill, reap what is already gone, and do not wait again.
  (void)child_.Terminate(std::chrono::nanoseconds(0));
}

}  // namespace harbex::host::runtime
