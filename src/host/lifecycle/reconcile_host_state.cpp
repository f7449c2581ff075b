/*
 * Refuses host-state reconciliation on every call; the sequence only selects the message, so 0 and
 * 7 both fail.
 */
#include "host/lifecycle/reconcile_host_state.hpp"

namespace harbex::host::lifecycle {

sys::Status ReconcileHostStateForRelease(uint64_t release_sequence) {
  if (release_sequence != 0) {
    return sys::Failf("sequence-bound host reconciliation is Windows-only");
  }
  return sys::Failf("host-state reconciliation is currently supported only on Windows");
}

}  // namespace harbex::host::lifecycle
