// Activation of a staged host release without the asking command taking part in the cut-over.
// `activate-host` checks the desired release, the running image, the installer's runtime
// transaction and the predecessor's native policy, records a "pending" attempt in the host
// activation journal, writes the updater unit into the runtime unit directory and starts it. The
// updater unit runs the target executable itself with `update-transaction`, which re-checks
// everything, waits the cut-over delay, stops the old service, registers and starts the target,
// proves it ready, marks it active and publishes the attestation. A failure after the old service
// was stopped is undone by the post-activation rollback, which `abort-linux-activation` also runs
// to undo an activation that completed.
#pragma once

#include <string>
#include <vector>

#include "host/config/config.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_attestation_unix.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host {

// The document printed by activate-host, rollback-host, abort-linux-activation and the fresh and
// unregistered install aborts.
struct HostActivationResult {
  long long Schema = 1;
  std::string Status;  // "already_active", "updater_started", "rolled_back", ...
  std::string DeviceID;
  std::string TargetPath;
  std::string PreviousPath;  // "previous_path", left out when empty
  std::string ReleaseStatePath;
  std::string UpdaterService;  // "updater_service", left out when empty

  sys::Json ToJson() const;
};

// The release state and its public attestation say the same thing: nothing pending, the same
// high-water, and either no active release anywhere or one active release that is also desired
// on both sides.
bool linuxAbortProjectionConsistent(const HostReleaseState& state,
                                    const LinuxRuntimeAttestation& attestation);

// ---- the updater unit ---------------------------------------------------------------------

// HARBEX_SYSTEMD_RUNTIME_UNIT_DIR trimmed and cleaned, else "/run/systemd/system".
std::string systemdRuntimeUnitDir();
// "harbex-tallix-update.service" for the privileged profile, "harbex-agent-update.service"
// otherwise.
std::string linuxUpdateServiceNameForConfig(const AgentConfig& config);

// The updater unit's twenty lines. The executable must be a regular file (not a link) inside the
// host install root; it and the arguments are written into ExecStart= as they are.
sys::Result<std::string> renderLinuxUpdateUnit(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const AgentConfig& config);

}  // namespace harbex::host
