#include "host/lifecycle/install_policy_gates_linux.hpp"

namespace harbex::host {

namespace {

sys::Error uninstallPreservationUnavailable() {
  return sys::Error("native policy uninstall preservation is not available in this build");
}

}  // namespace

// No lifecycle is ever pending in this build. That cannot let a proof be skipped: the only
// caller asks for a receipt when it requires a predecessor policy and has none, and refuses
// the installation when none is found.
sys::Result<std::optional<linuxPolicyUninstallPreservation>> loadLinuxNativePolicyUninstallReceipt(
    const AgentConfig&) {
  return std::optional<linuxPolicyUninstallPreservation>{};
}

sys::Result<linuxNativePolicyPreservation> preservedPolicyFromReceipt(
    const AgentConfig&, const linuxPolicyUninstallPreservation&) {
  return sys::Fail(uninstallPreservationUnavailable());
}

sys::Status installLinuxNativePolicyUninstallCandidateHold(const AgentConfig&,
                                                           linuxPolicyUninstallPreservation&, bool,
                                                           const HostReleaseRecord&,
                                                           const HostInstallOptions&) {
  return sys::Fail(uninstallPreservationUnavailable());
}

}  // namespace harbex::host
