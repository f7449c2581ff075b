/*
 * Adapts the uninstall side's receipt loader and candidate hold to the types that installation
 * works with. One function narrows a found receipt to the five values of a pending receipt. The
 * other packs the candidate and the runtime transaction options into one request and passes it on
 * with the caller's directories and receipt, which the callee may update.
 */
#include "host/lifecycle/install_policy_gates.hpp"

#include "host/uninstall/hold.hpp"
#include "host/uninstall/loader.hpp"

namespace harbex::host::lifecycle {

sys::Result<std::optional<policy::linuxNativePolicyPendingReceipt>>
uninstalledLinuxNativePolicyPending(const config::AgentConfig& config) {
  std::optional<uninstall::linuxPolicyUninstallPreservation> receipt =
      HX_TRY(uninstall::uninstalledLinuxNativePolicyReceipt(&config));
  // Finding no receipt is a successful empty result, which keeps it apart from a loader error that
  // HX_TRY has already returned.
  if (!receipt) return std::optional<policy::linuxNativePolicyPendingReceipt>();
  return policy::linuxNativePolicyPendingReceipt{receipt->DeviceID, receipt->PolicyPath,
                                                 receipt->PolicySHA256, receipt->ScopeFingerprint,
                                                 receipt->DeviceEpoch};
}

sys::Status installLinuxNativePolicyUninstallCandidateHold(
    const config::AgentConfig& config, uninstall::linuxPolicyReinstallDirectories& dirs,
    uninstall::linuxPolicyUninstallPreservation& receipt, bool check_unit_environment,
    const release::HostReleaseRecord& candidate, const HostInstallOptions& options) {
  uninstall::linuxPolicyCandidateRequest request;
  request.Record = candidate;
  request.BundleSHA256 = options.BundleSHA256;
  request.TransactionRoot = options.RuntimeTransactionRoot;
  request.TransactionHelper = options.RuntimeTransactionHelper;
  request.TransactionID = options.RuntimeTransactionID;
  return uninstall::installLinuxNativePolicyUninstallCandidateHold(
      &config, dirs, receipt, check_unit_environment, request, options.ReleaseSequence);
}

}  // namespace harbex::host::lifecycle
