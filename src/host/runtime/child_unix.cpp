/*
 * Records the process group a child leads and later kills that whole group, with a mutex guarding
 * the stored id.
 */
#include "host/runtime/child_unix.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace harbex::host {

sys::Status childSupervisor::Assign(pid_t pid) {
  if (pid < 1) return sys::Failf("child pid must be positive");
  pid_t pgid = ::getpgid(pid);
  if (pgid < 0) return sys::Fail(sys::Error::FromErrno("getpgid", "", errno));
  if (pgid != pid) return sys::Failf("child process is not isolated in its own process group");
  std::lock_guard lock(mu_);
  pgid_ = pgid;
  return sys::Ok();
}

void childSupervisor::Close() {
  pid_t pgid;
  {
    std::lock_guard lock(mu_);
    pgid = pgid_;
    // Zeroing the id under the lock makes a later call find 0 and send nothing.
    pgid_ = 0;
  }
  if (pgid >= 1) ::kill(-pgid, SIGKILL);
}

}  // namespace harbex::host
