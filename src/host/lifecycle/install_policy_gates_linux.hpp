// The native-policy gates that installation passes besides the predecessor capture and the
// binding of a candidate to its published release slot and bundle (verifyLinuxBundleCandidate,
// with the preservation proofs): a pending uninstall lifecycle (its receipt, the candidate
// startup hold around the first start and the verification of the held candidate's readback).
// Installation calls them at fixed points and nothing else does yet.
//
// This build keeps no uninstall lifecycles: the loader never finds a pending receipt, so the hold
// and the reinstall verification are never reached, and they refuse if they were.
#pragma once

#include <optional>
#include <string>

#include "host/config/config.hpp"
#include "host/lifecycle/install_unix.hpp"
#include "host/policy/native_policy_preservation_linux.hpp"
#include "host/policy/native_policy_uninstall_receipt_linux.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction_linux.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host {

sys::Result<std::optional<linuxPolicyUninstallPreservation>> loadLinuxNativePolicyUninstallReceipt(
    const AgentConfig& config);

sys::Result<linuxNativePolicyPreservation> preservedPolicyFromReceipt(
    const AgentConfig& config, const linuxPolicyUninstallPreservation& receipt);

sys::Status installLinuxNativePolicyUninstallCandidateHold(
    const AgentConfig& config, linuxPolicyUninstallPreservation& receipt,
    bool check_unit_environment, const HostReleaseRecord& candidate,
    const HostInstallOptions& options);

}  // namespace harbex::host
