// The uninstaller's first call, while the predecessor service still runs: prove through a
// temporary held readback which explicit native policy the running runtime enforces, and record
// it with its file metadata and the restored service's identity in a new uninstall receipt
// ("captured"). Run again on a lifecycle that is still "captured" and unchanged, it reports the
// same lifecycle and writes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/preservation/runtime.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host::uninstall {

// The restarted runtime of a `Type=simple` unit comes up after systemd reports the restart
// done: the capture waits for it, and for the restored one, this long, polling this often.
inline constexpr std::chrono::seconds kLinuxPolicyReadinessDeadline{45};
inline constexpr std::chrono::milliseconds kLinuxPolicyReadinessPoll{100};

// The name an attempt's activation journal is kept under in the private directory:
// "uninstall-activation-", a UUID text, ".json".
std::string linuxPolicyActivationJournalName(std::string_view uuid);
// Whether a directory entry is such a journal (the UUID in lower case).
bool linuxPolicyActivationJournalNamed(std::string_view name);

// The predecessor's files and identity are the same in both snapshots (processes aside).
bool sameLinuxPolicyPreparationRuntimeStatic(const preservation::linuxPolicyPreparationRuntime& a,
                                             const preservation::linuxPolicyPreparationRuntime& b);
// The same, and the same processes.
bool sameLinuxPolicyPreparationRuntime(const preservation::linuxPolicyPreparationRuntime& a,
                                       const preservation::linuxPolicyPreparationRuntime& b);

// The readback's raw scope fingerprint as the receipt keeps it: the JSON null as "", a JSON
// string as its text; anything else is "authenticated readback fingerprint is malformed".
sys::Result<std::string> linuxPolicyScopeFingerprint(std::string_view raw);

// The result document of a capture or of its resume.
sys::Json linuxPolicyCapturedDocument(const linuxPolicyUninstallPreservation& receipt,
                                      const std::string& receipt_path);

// `linux-native-policy-uninstall-capture`.
sys::Result<sys::Json> LinuxNativePolicyUninstallCapture();
// With no receipt, the capture; a receipt (its candidate fields set) asks for the reinstall
// verification of the held candidate instead.
sys::Result<sys::Json> linuxNativePolicyUninstallCapture(
    const linuxPolicyUninstallPreservation* receipt, const sys::Clock& clock);

// Reports a "captured" lifecycle again once everything it recorded still holds; reads only, the
// pointer through the private directory the capture opened.
sys::Result<sys::Json> linuxNativePolicyUninstallResumeCaptured(
    const config::AgentConfig& config, const linuxPolicyPrivateDirectory& private_dir,
    const std::string& receipt_path, const linuxPolicyUninstallPreservation& receipt);

}  // namespace harbex::host::uninstall
