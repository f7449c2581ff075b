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

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/lifecycle/activation_journal.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_attestation.hpp"
#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

// The document printed by activate-host, rollback-host, abort-linux-activation and the fresh and
// unregistered install aborts.
struct HostActivationResult {
  long long Schema = 1;
  std::string Status;  // "already_active", "updater_started", "rolled_back", ...
  std::string DeviceID;
  std::string TargetPath;
  std::string PreviousPath;
  std::string ReleaseStatePath;
  std::string UpdaterService;

  static constexpr auto Fields() {
    using R = HostActivationResult;
    return sys::Record<R>("HostActivationResult", "host.HostActivationResult",
                          sys::Field("schema", &R::Schema), sys::Field("status", &R::Status),
                          sys::Field("device_id", &R::DeviceID),
                          sys::Field("target_path", &R::TargetPath),
                          sys::Field("previous_path", &R::PreviousPath).OmitEmpty(),
                          sys::Field("release_state_path", &R::ReleaseStatePath),
                          sys::Field("updater_service", &R::UpdaterService).OmitEmpty());
  }
  sys::Json ToJson() const;
};

// The release state and its public attestation say the same thing: nothing pending, the same
// high-water, and either no active release anywhere or one active release that is also desired
// on both sides.
bool linuxAbortProjectionConsistent(const release::HostReleaseState& state,
                                    const release::LinuxRuntimeAttestation& attestation);

// ---- the updater unit ---------------------------------------------------------------------

// "harbex-tallix-update.service" for the privileged profile, "harbex-agent-update.service"
// otherwise.
std::string linuxUpdateServiceNameForConfig(const config::AgentConfig& config);

// The updater unit's twenty lines. The executable must be a regular file (not a link) inside the
// host install root; it and the arguments are written into ExecStart= as they are.
sys::Result<std::string> renderLinuxUpdateUnit(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const config::AgentConfig& config);

// The waits of activation, the update transaction and the rollbacks; replaceable by tests.
struct HostActivationTiming {
  sys::Clock clock = sys::Clock::Real();
  sys::Duration admission_timeout = std::chrono::seconds(10);
  sys::Duration admission_interval = std::chrono::milliseconds(100);
  sys::Duration stop_budget = std::chrono::seconds(20);
  sys::Duration readiness_limit = std::chrono::seconds(45);
};

// ---- activate-host and the update transaction ----------------------------------------------

// The default cut-over delay, used for any delay below one nanosecond.
inline constexpr sys::Duration kDefaultActivationDelay = std::chrono::seconds(5);
// The command line's `activation-delay-ms` as a duration; a value whose nanoseconds do not fit
// is treated like a non-positive one (0, which the callees read as the default).
sys::Duration activationDelayFromMilliseconds(long long milliseconds);

// An attempt left "pending" by an updater that ended without recording an outcome (killed, or
// dead with the host) would block every later activation, possibly with the service stopped. While
// the updater unit is neither active nor activating, activate-host resolves it first: nothing was
// cut over when the old image still runs ("failed_before_cutover"); the target was cut over when
// it runs and is the active release ("completed"); anything in between is rolled back (resumed)
// and this activation is refused with the rollback's outcome.
sys::Result<HostActivationResult> ActivateHost(const std::string& expected_sha256,
                                               sys::Duration delay,
                                               const std::string& transaction_root,
                                               const std::string& transaction_helper,
                                               const std::string& transaction_id,
                                               const HostActivationTiming& timing = {});

// The updater-mode guard. Not in updater mode (HARBEX_UPDATE_TRANSACTION other than "1"): false
// and nothing runs. Otherwise the process must be root under systemd (INVOCATION_ID), and
// `operation` runs under a context cancelled by SIGINT or SIGTERM; its error is returned.
sys::Result<bool> MaybeRunAsPlatformUpdateService(
    const std::function<sys::Status(const sys::CancelToken&)>& operation);

sys::Status RunHostUpdateTransaction(const sys::CancelToken& cancel,
                                     const std::string& expected_sha256, sys::Duration delay,
                                     const HostActivationTiming& timing = {});

// ---- the way back --------------------------------------------------------------------------

// What an earlier run of the same rollback, killed before it recorded an outcome, may already
// have done. A rollback resumed for an attempt whose updater died leaves a predecessor that runs
// again in place instead of stopping it, does not run the installer's helper again once the
// installer's journal records the transaction rolled back, and takes a release state that already
// shows the rollback as it is; every other step is the same again.
struct RollbackResumption {
  bool predecessor_running = false;  // the main unit runs the journal's previous path
};

// `abort-linux-activation`: undoes a completed activation bound to its installer transaction and
// reports success only from what it reads back from disk afterwards.
sys::Result<HostActivationResult> AbortLinuxActivation(const std::string& expected_sha256,
                                                       const std::string& transaction_root,
                                                       const std::string& transaction_helper,
                                                       const std::string& transaction_id,
                                                       const HostActivationTiming& timing = {});

}  // namespace harbex::host::lifecycle
