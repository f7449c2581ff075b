/*
 * Runs the host in two layers. The outer one waits for a predecessor when given a process ID, then
 * holds the run lock while the inner one works. The inner one reconciles, prints the status and
 * hands over to the supervisor. A dry run takes no lock and ends after printing.
 */
#include "cmd/harbex-agent/run_host.hpp"

#include "cmd/harbex-agent/dispatch.hpp"
#include "host/config/agent_config.hpp"
#include "host/runtime/controlplane.hpp"
#include "host/runtime/reconcile.hpp"
#include "host/runtime/supervisor.hpp"
#include "host/service/registration.hpp"
#include "host/service/run_lock.hpp"

namespace harbex::cmd {

sys::Status runOwnedHost(const sys::CancelToken& cancel, long long wait_pid, bool dry_run) {
  if (wait_pid > 0) {
    host::service::PredecessorWait waited =
        HX_TRY(host::service::WaitForPredecessor(cancel, wait_pid));
    // Stopped while the predecessor still ran: it keeps ownership, so nothing is taken over.
    if (waited == host::service::PredecessorWait::Cancelled) return sys::Ok();
  }
  if (dry_run) return runHost(cancel, true);
  host::config::AgentConfig config = HX_TRY(host::config::LoadAgentConfig());
  host::service::RunLock lock = HX_TRY(host::service::AcquireRunLock(config));
  // An error is held here, not returned at once, so that the lock is released either way.
  sys::Status result = runHost(cancel, false);
  (void)lock.Release();
  return result;
}

sys::Status runHost(const sys::CancelToken& cancel, bool dry_run) {
  host::runtime::ReconcileResult reconciled = HX_TRY(host::runtime::Reconcile(dry_run));
  // Filled in before Emit, so the printed status carries the outcome; a dry run skips the
  // convergence.
  if (!dry_run)
    reconciled.status.ControlPlane = host::runtime::ConvergeControlPlane(reconciled.config);
  Emit(reconciled.status.ToJson());
  if (dry_run) return sys::Ok();
  return host::runtime::RunSupervisedRuntime(cancel, reconciled.config,
                                             reconciled.status.Paths.ConfigPath,
                                             reconciled.status.Capabilities);
}

}  // namespace harbex::cmd
