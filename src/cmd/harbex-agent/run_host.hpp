// The top of `run`, the long-lived host service: the predecessor wait, the run lock around
// reconcile, control-plane convergence, the printed Status and the hand-over to the supervisor.
#pragma once

#include "sys/cancel.hpp"
#include "sys/error.hpp"

namespace harbex::cmd {

sys::Status runOwnedHost(const sys::CancelToken& cancel, long long wait_pid, bool dry_run);
sys::Status runHost(const sys::CancelToken& cancel, bool dry_run);

}  // namespace harbex::cmd
