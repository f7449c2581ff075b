// The native-policy gates that installation passes besides the predecessor capture and the
// binding of a candidate to its published release slot and bundle (verifyLinuxBundleCandidate,
// with the preservation proofs) when a pending uninstall lifecycle hands its receipt over: the
// candidate startup hold around the first start and the verification of the held candidate's
// readback. The receipt itself is found by the uninstall loader.
#pragma once

#include <optional>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/lifecycle/install.hpp"
#include "host/policy/predecessor.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/uninstall/hold.hpp"
#include "host/uninstall/receipt.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host::lifecycle {

// The pending lifecycle at its "uninstalled" boundary, found by the uninstall loader, as the
// preflight reports it and prepare carries it.
sys::Result<std::optional<policy::linuxNativePolicyPendingReceipt>>
uninstalledLinuxNativePolicyPending(const config::AgentConfig& config);

// The candidate hold for the installation's candidate release and its runtime transaction
// options, through the installation's uninstall directories. On success `receipt` is the
// receipt on disk.
sys::Status installLinuxNativePolicyUninstallCandidateHold(
    const config::AgentConfig& config, uninstall::linuxPolicyReinstallDirectories& dirs,
    uninstall::linuxPolicyUninstallPreservation& receipt, bool check_unit_environment,
    const release::HostReleaseRecord& candidate, const HostInstallOptions& options);

}  // namespace harbex::host::lifecycle
