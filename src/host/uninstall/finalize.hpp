// The end of an uninstall lifecycle after the reinstall was verified and committed: the proof
// that the candidate verified under the startup hold is the one the installer committed and
// attested, then the release of the hold (drop-in, reload, marker) and the phase "installed".
// A release cut short resumes from phase "releasing".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "host/release/host_release_state.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host::uninstall {

// The command: no pending lifecycle gives {"schema":1,"status":"no_pending_lifecycle"}; otherwise
// the consume of the pending receipt with its own values.
sys::Result<sys::Json> LinuxNativePolicyUninstallFinalize();

// The consume of the pending receipt `transaction_id`, through the private directory the command
// opened for its configuration.
sys::Result<sys::Json> LinuxNativePolicyUninstallConsume(
    const linuxPolicyPrivateDirectory& private_dir, std::string_view transaction_id,
    std::string_view host_sha256, unsigned long long sequence, std::string_view bundle_sha256);

// The three release steps, run in order up to the first failure, which is returned as it is.
using linuxPolicyReleaseStep = std::function<sys::Status()>;
sys::Status runLinuxPolicyUninstallConsumeRelease(const linuxPolicyUninstallPreservation* receipt,
                                                  const linuxPolicyReleaseStep& retained,
                                                  const linuxPolicyReleaseStep& high_water,
                                                  const linuxPolicyReleaseStep& release);

using linuxPolicyReceiptLoader =
    std::function<sys::Result<std::optional<linuxPolicyUninstallPreservation>>(
        const config::AgentConfig*)>;
// The pending receipt, loaded again, is still exactly the receipt in hand.
sys::Status validateLinuxPolicyUninstallRetainedReceipt(
    const config::AgentConfig* config, const linuxPolicyUninstallPreservation* in_hand,
    const linuxPolicyReceiptLoader& loader);

// The release step: "releasing" recorded (from "verified"), the drop-in removed, systemd
// reloaded, the marker removed, "installed" recorded; `receipt` follows what was written. A hold
// file already gone is passed over, one whose digest differs from the receipt is left in place.
sys::Status releaseLinuxPolicyCandidateHold(const linuxPolicyPrivateDirectory& private_dir,
                                            linuxPolicyUninstallPreservation& receipt);

// The checks of the consume that only look at the receipt and the configuration, in their
// order (the phase, the lifecycle, the candidate values and the hold fields); the transaction,
// attestation and pointer proofs are the consume's own.
struct linuxPolicyConsumeRequest {
  std::string TransactionID;
  std::string HostSHA256;
  unsigned long long Sequence = 0;
  std::string BundleSHA256;
};
sys::Status validateLinuxPolicyConsumable(const config::AgentConfig& config,
                                          const linuxPolicyUninstallPreservation& receipt,
                                          const linuxPolicyConsumeRequest& request);
// The candidate the installer transaction must have committed: the receipt's sequence, host
// digest and runtime path.
release::HostReleaseRecord linuxPolicyCandidateRecord(
    const linuxPolicyUninstallPreservation& receipt);

}  // namespace harbex::host::uninstall
