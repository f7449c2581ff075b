// How every step after the capture finds the pending uninstall lifecycle: through the active
// pointer, a scan of the private directory and a full re-validation of the receipt against the
// current enrollment, the policy file and the stored environment; the gate that admits only a
// lifecycle at its "uninstalled" boundary; and the preserved policy rebuilt from a receipt for
// the reinstalled service. All of it only reads.
#pragma once

#include <optional>

#include "host/config/agent_config.hpp"
#include "host/policy/predecessor.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "sys/error.hpp"

namespace harbex::host::uninstall {

// The pending receipt, in phase "captured", "uninstalled", "verified" or "releasing"; none when
// no pointer (and no orphan) exists, the private directory does not, or the pointed lifecycle is
// "installed". `config` must be given, with its enrollment digest; `private_dir` is its private
// directory as the command opened it, through which the pointer and every receipt are read.
sys::Result<std::optional<linuxPolicyUninstallPreservation>> loadLinuxNativePolicyUninstallReceipt(
    const config::AgentConfig* config, const linuxPolicyPrivateDirectory& private_dir);

// The loader, admitting only a lifecycle in phase "uninstalled": for a command whose one look
// into the private directory this is, which it opens for it.
sys::Result<std::optional<linuxPolicyUninstallPreservation>> uninstalledLinuxNativePolicyReceipt(
    const config::AgentConfig* config);

// The preserved policy a receipt carries: its environment, the policy file (which must still
// hold the captured bytes) and the receipt itself. The configuration is not used.
sys::Result<policy::linuxNativePolicyPreservation> preservedPolicyFromReceipt(
    const config::AgentConfig* config, const linuxPolicyUninstallPreservation* receipt);

}  // namespace harbex::host::uninstall
