/*
 * Closes a captured uninstall by checking the machine against the receipt and then rewriting that
 * receipt as "uninstalled". Both entry points end in completeLifecycle, which reads the receipt
 * through the private directory, compares service, policy, configuration and active pointer with
 * it, and writes last, so a refusal on the way leaves the phase at "captured" and the call can be
 * repeated. The direct call is given the transaction id and looks at no processes. The resume
 * takes the id from the pending receipt and first demands proof that both recorded processes are
 * gone.
 */
#include "host/uninstall/complete.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/config/paths.hpp"
#include "host/policy/predecessor.hpp"
#include "host/readback/probes.hpp"
#include "host/records/checks.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/uninstall/loader.hpp"
#include "host/uninstall/records.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"

namespace harbex::host::uninstall {

namespace {

using Receipt = linuxPolicyUninstallPreservation;

constexpr std::string_view kBindingInvalid = "uninstall policy receipt binding is invalid";
constexpr std::string_view kCommitFailed =
    "protected uninstall policy receipt phase could not be committed";

// The path is built from the same service name that loadState queries, so the file check and the
// systemd check concern one unit.
std::string unitPathFor(const config::AgentConfig& config) {
  return config::serviceUnitPath(systemd::linuxServiceNameForConfig(config));
}

// Only a not-found error proves absence. A unit that can be read, or a read that fails for another
// reason, gives false and stops the completion.
bool unitFileAbsent(const config::AgentConfig& config) {
  auto unit = policy::readProtectedNativePolicyUnit(unitPathFor(config));
  return !unit && unit.error().IsNotExist();
}

// A failed read counts as no answer, which is not "not-found".
std::string loadState(const config::AgentConfig& config) {
  auto props =
      systemd::systemctlProperties(systemd::linuxServiceNameForConfig(config), {"LoadState"});
  return props ? systemd::unitProperty(*props, "LoadState") : std::string();
}

// Reads the receipt and binds it to this transaction, device and enrollment. A malformed record
// gets the same error as a wrong binding, while other read failures keep their cause.
sys::Result<Receipt> readCapturedReceipt(const config::AgentConfig& config,
                                         const linuxPolicyPrivateDirectory& dir,
                                         const std::string& receipt_path,
                                         const std::string& transaction_id) {
  linuxPolicyRecordRead read = readLinuxPolicyRecord(dir, sys::path::Base(receipt_path), true);
  if (!read) {
    if (read.failure->fault == linuxPolicyReadFault::kMalformed) {
      return sys::Failf("{}", kBindingInvalid);
    }
    return sys::Fail(sys::Error::WithCause("protected uninstall policy receipt is unavailable",
                                           read.failure->error));
  }
  const Receipt& r = read.receipt;
  // The phase must still be "captured", so a second direct completion of a lifecycle already
  // "uninstalled" is refused here; the resume reports that case instead.
  if (r.Phase != kLinuxPolicyCaptured || r.TransactionID != transaction_id ||
      r.DeviceID != config.DeviceID || r.EnrollmentSHA256 != config.EnrollmentSHA256 ||
      !records::sha256Hex(r.PolicySHA256) || !records::sha256Hex(r.ConfigSHA256)) {
    return sys::Failf("{}", kBindingInvalid);
  }
  return r;
}

// The policy the uninstaller had to leave alone: the captured bytes, in the very file captured,
// outside every tree the uninstaller removes.
bool policyKept(const Receipt& r) {
  auto bytes = sys::Base64Decode(r.PolicyBytes);
  if (!bytes || sys::SHA256Hex(*bytes) != r.PolicySHA256 ||
      !policy::validateExplicitNativePolicyBytes(*bytes)) {
    return false;
  }
  return linuxPolicyUninstallPolicyFileUnchanged(r, *bytes) &&
         !linuxPolicyInRuntimeTree(r.PolicyPath);
}

sys::Json completionDocument(const Receipt& r) {
  // In sorted key order, as the document is printed.
  return sys::Json{{"device_epoch", r.DeviceEpoch},
                   {"device_id", r.DeviceID},
                   {"policy_sha256", r.PolicySHA256},
                   {"schema", 1},
                   {"status", std::string(kLinuxPolicyUninstalled)},
                   {"transaction_id", r.TransactionID}};
}

// With a recorded start of 5000, a process now showing 5000 is still the old one, and one showing
// 9000 merely reuses the id. An observation that was not probed proves nothing and counts as not
// gone.
bool gone(const linuxPolicyProcessObservation& seen, const std::string& recorded_start) {
  if (!seen.Probed) return false;
  return !seen.Present || seen.Start != recorded_start;
}

}  // namespace

// Gives three outcomes: present with its start time, proven absent, or unprobed. An error other
// than not-found stays unprobed, so gone() never takes a failed probe for an exit.
linuxPolicyProcessObservation observeLinuxPolicyProcess(long long pid) {
  auto process = readback::linuxPolicyReadbackProcessFor(pid);
  if (process) return {true, true, process->Start};
  if (process.error().IsNotExist()) return {true, false, ""};
  return {};
}

sys::Status validateLinuxPolicyUninstallAbsenceProof(
    const Receipt* r, bool unit_file_absent, const std::string& load_state,
    const linuxPolicyProcessObservation& host, const linuxPolicyProcessObservation& runtime_child) {
  // The null test comes first because the later terms dereference the receipt. A receipt that
  // names no processes is refused too, since the two observations would then prove nothing about
  // the predecessor.
  if (r == nullptr || r->Phase != kLinuxPolicyCaptured || !records::policyUUID(r->TransactionID) ||
      !unit_file_absent || load_state != "not-found" || !r->ProcessesNamed()) {
    return sys::Failf("captured uninstall absence proof is incomplete");
  }
  if (!gone(host, r->HostStart) || !gone(runtime_child, r->NodeStart)) {
    return sys::Failf("captured predecessor process absence is not proven");
  }
  return sys::Ok();
}

namespace {

// The completion, through the private directory the resume already opened (`opened`), or else
// through the one it opens for the configuration it loads.
sys::Result<sys::Json> completeLifecycle(const std::string& transaction_id,
                                         const linuxPolicyPrivateDirectory* opened) {
  // Refused before anything is read: the caller and the id are the whole binding.
  if (::geteuid() != 0 || !records::policyUUID(transaction_id)) {
    return sys::Failf("native policy uninstall completion binding is invalid");
  }
  const config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  const std::string receipt_path =
      HX_TRY(linuxPolicyUninstallPreservationPath(config, transaction_id));
  const linuxPolicyPrivateDirectory dir = linuxPolicyPrivateDirectory::Of(config, opened);
  const Receipt captured = HX_TRY(readCapturedReceipt(config, dir, receipt_path, transaction_id));
  if (!unitFileAbsent(config)) return sys::Failf("uninstall did not remove the bound service unit");
  // Checked apart from the file because systemd can keep a unit loaded after its file is deleted,
  // until it reloads.
  if (loadState(config) != "not-found") {
    return sys::Failf("uninstall service registration remains present");
  }
  {
    // policyKept repeats these tests; making them here first gives damaged receipt bytes their own
    // error, distinct from a policy file that changed on disk.
    auto bytes = sys::Base64Decode(captured.PolicyBytes);
    if (!bytes || sys::SHA256Hex(*bytes) != captured.PolicySHA256 ||
        !policy::validateExplicitNativePolicyBytes(*bytes)) {
      return sys::Failf("uninstall policy receipt bytes are invalid");
    }
  }
  if (!policyKept(captured)) {
    return sys::Failf("authoritative policy changed or was removed during uninstall");
  }
  auto config_sha256 = linuxPolicyConfigSHA256(config);
  if (!config_sha256 || *config_sha256 != captured.ConfigSHA256) {
    return sys::Failf("retained enrollment config changed during uninstall");
  }
  // An unreadable pointer, a missing one and one naming another transaction are all refused, so
  // only the active lifecycle is completed.
  auto pointer = readLinuxPolicyUninstallActive(dir);
  if (!pointer || !*pointer || (*pointer)->TransactionID != transaction_id) {
    return sys::Failf("protected active policy lifecycle index changed");
  }
  HX_TRY(validateLinuxPolicyUninstallTransition(kLinuxPolicyCaptured, kLinuxPolicyUninstalled));
  Receipt uninstalled = captured;
  uninstalled.Phase = std::string(kLinuxPolicyUninstalled);
  // Only the copy read and checked above is replaced: a receipt another run changed meanwhile
  // is left as it is.
  if (!linuxPolicyRecordUnchanged(dir, captured) ||
      !writeLinuxPolicyUninstallRecord(dir, uninstalled, false)) {
    return sys::Failf("{}", kCommitFailed);
  }
  return completionDocument(uninstalled);
}

}  // namespace

sys::Result<sys::Json> LinuxNativePolicyUninstallComplete(const std::string& transaction_id) {
  return completeLifecycle(transaction_id, nullptr);
}

sys::Result<sys::Json> LinuxNativePolicyUninstallResumeComplete() {
  if (::geteuid() != 0) return sys::Failf("native policy uninstall recovery requires root");
  const config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  const linuxPolicyPrivateDirectory dir = linuxPolicyPrivateDirectory::Open(config);
  const std::optional<Receipt> pending =
      HX_TRY(loadLinuxNativePolicyUninstallReceipt(&config, dir));
  if (!pending) return sys::Json{{"schema", 1}, {"status", "no_pending_lifecycle"}};
  // Already completed, so the resume reports the phase and writes nothing; it can be run again
  // after success.
  if (pending->Phase == kLinuxPolicyUninstalled) {
    return sys::Json{{"schema", 1},
                     {"status", std::string(kLinuxPolicyUninstalled)},
                     {"transaction_id", pending->TransactionID}};
  }
  if (pending->Phase != kLinuxPolicyCaptured) {
    return sys::Failf("only a captured uninstall lifecycle can be resumed");
  }
  // The four observations are collected first and judged together, so the proof itself does no
  // probing.
  const bool absent = unitFileAbsent(config);
  const std::string state = loadState(config);
  const linuxPolicyProcessObservation host = observeLinuxPolicyProcess(pending->HostPID);
  const linuxPolicyProcessObservation child = observeLinuxPolicyProcess(pending->NodePID);
  HX_TRY(validateLinuxPolicyUninstallAbsenceProof(&*pending, absent, state, host, child));
  // The open directory is handed on, while completeLifecycle loads the configuration again and
  // repeats the unit file and registration checks before it commits.
  return completeLifecycle(pending->TransactionID, &dir);
}

}  // namespace harbex::host::uninstall
