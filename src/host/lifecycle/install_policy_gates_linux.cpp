/*
 * Translates between installation's types and the native-policy uninstall functions. A found
 * receipt is reduced to the five values of a pending receipt, and the candidate with its
 * transaction options is gathered into one request for the hold. Errors from either callee go back
 * unchanged.
 */
#include "host/lifecycle/install_policy_gates_linux.hpp"

#include "host/uninstall/hold.hpp"
#include "host/uninstall/loader.hpp"

namespace harbex::host {

sys::Result<std::optional<linuxNativePolicyPendingReceipt>> uninstalledLinuxNativePolicyPending(
    const AgentConfig& config) {
  std::optional<linuxPolicyUninstallPreservation> receipt =
      HX_TRY(uninstalledLinuxNativePolicyReceipt(&config));
  if (!receipt) return std::optional<linuxNativePolicyPendingReceipt>();
  return linuxNativePolicyPendingReceipt{receipt->DeviceID, receipt->PolicyPath,
                                         receipt->PolicySHA256, receipt->ScopeFingerprint,
                                         receipt->DeviceEpoch};
}

sys::Status installLinuxNativePolicyUninstallCandidateHold(
    const AgentConfig& config, linuxPolicyUninstallPreservation& receipt,
    bool check_unit_environment, const HostReleaseRecord& candidate,
    const HostInstallOptions& options) {
  linuxPolicyUninstallCandidateRequest request;
  request.Record = candidate;
  request.BundleSHA256 = options.BundleSHA256;
  request.TransactionRoot = options.RuntimeTransactionRoot;
  request.TransactionHelper = options.RuntimeTransactionHelper;
  request.TransactionID = options.RuntimeTransactionID;
  // Passing the address of the config picks the overload that takes a pointer and a request; this
  // function takes a reference, so the call does not recurse.
  return installLinuxNativePolicyUninstallCandidateHold(&config, receipt, check_unit_environment,
                                                        request, options.ReleaseSequence);
}

}  // namespace harbex::host
