// Taking the temporary readback channel down again, from its journal alone. Each operation
// re-proves what it relies on before every change, writes an intent phase before the change and
// a hold phase after a failed one, and resumes from any phase of its own after an interruption:
//   detach   removes the drop-in and reloads systemd; the running process keeps its hold
//   finalize removes the control file and the socket once the caller proved the old processes
//            retired
//   recover  removes the drop-in, makes sure the service runs a process without the channel
//            (restarting it at most once per journal), then removes the control file and socket
// Where no bind recorded a socket, or once the restored service runs, whatever the runtime user
// left at the socket path is not a held runtime's: recover removes it as stale and records the
// removal as an event of the journal. A socket a bind recorded is removed only while it is still
// the one recorded.
#pragma once

#include <string>
#include <string_view>

#include "host/readback/files.hpp"
#include "host/readback/ops.hpp"
#include "host/records/activation.hpp"
#include "host/records/files.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::readback {

// Each takes the journal's directory and the plan's from the command's `places`: a directory is
// opened once for all the acts of the command in it.
sys::Status detachLinuxNativePolicyReadbackActivation(
    const sys::fs::PlanDirectories& places, const std::string& current_unit_sha256,
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivation& activation);

sys::Status finalizeLinuxNativePolicyReadbackActivation(
    const sys::fs::PlanDirectories& places, const std::string& candidate_unit_sha256,
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivation& activation);

sys::Status recoverLinuxNativePolicyReadback(const sys::fs::PlanDirectories& places,
                                             const std::string& journal_path,
                                             const std::string& current_unit_sha256,
                                             const linuxNativePolicyReadbackActivationOps& ops);

// After a detach: the service runs from the plan's unit and the unit no longer names either
// temporary variable. Reads only.
sys::Status verifyDetachedActivationEnvironment(
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivationPlan& plan);

// The service's main process during recovery, with the properties it was read from. A temporary
// variable in the unit's environment is accepted only for the activated process itself.
struct linuxNativePolicyRecoveryProcess {
  long long PID = 0;
  std::string Start;
  systemd::UnitProperties Properties;
};
sys::Result<linuxNativePolicyRecoveryProcess> recoveryServiceProcess(
    const records::linuxPolicyActivationPlaces& at,
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivationPlan& plan,
    const records::linuxPolicyActivationJournal& journal);

// Whether recover takes a journal in `phase` (its own phases, the two active ones, and the
// phases of an activation that never reached its restart).
bool linuxNativePolicyRecoverAccepts(std::string_view phase);

}  // namespace harbex::host::readback
