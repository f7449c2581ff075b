/*
 * Ends a verified lifecycle by removing the candidate's two startup hold files and recording the
 * phase "installed". Finalize finds the pending receipt and passes its values to Consume, which
 * binds the receipt to the request, the committed runtime transaction and the attested release.
 * Consume then runs three steps in a fixed order: the receipt is loaded again and compared, the
 * high-water record is checked, and the hold is released. The phase moves from "verified" through
 * "releasing" to "installed", and a run that finds "releasing" takes up the removal again.
 */
#include "host/uninstall/finalize.hpp"

#include <unistd.h>

#include "host/readback/probes.hpp"
#include "host/records/checks.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/uninstall/loader.hpp"
#include "host/uninstall/records.hpp"
#include "host/uninstall/retry.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"

namespace harbex::host::uninstall {

namespace {

using Receipt = linuxPolicyUninstallPreservation;

sys::Json statusDocument(std::string_view status) {
  sys::Json doc = sys::Json::object();
  doc["schema"] = 1;
  doc["status"] = std::string(status);
  return doc;
}

// All four fields must agree: the same version and digest under another path is a different
// release.
bool sameRelease(const release::HostReleaseRecord& a, const release::HostReleaseRecord& b) {
  return a.Sequence == b.Sequence && a.Version == b.Version && a.SHA256 == b.SHA256 &&
         a.Path == b.Path;
}

// Removes one hold file that still holds the recorded bytes; a file already gone is passed
// over, a file whose digest differs is left in place.
sys::Status releaseHoldFile(const std::string& path, const std::string& sha256,
                            std::string_view changed, std::string_view not_removed) {
  // Read and removed through the one descriptor of the directory that holds it (the store's
  // verified removal): the file removed is the file whose digest was compared.
  auto opened = readback::linuxPolicyProtectedDirectory(path);
  // A missing directory means the hold file in it is gone as well, which counts as released.
  if (!opened && opened.error().IsNotExist()) return sys::Ok();
  const sys::fs::RecordDirectory dir = HX_TRY(std::move(opened));
  const std::string name = sys::path::Base(path);
  sys::fs::RecordRule rule = readback::linuxPolicyProtectedRule(name);
  rule.texts.replaced = std::string(changed);
  rule.texts.unremovable = std::string(not_removed);
  // Set once the removal has handed over the file's contents. It separates a file that was already
  // missing, which is fine, from a not-found error after the digest check, which is returned as a
  // failure.
  bool read = false;
  auto removed = dir.Remove(name, rule, [&](const sys::fs::Record& held) -> sys::Status {
    read = true;
    if (sys::SHA256Hex(held.bytes) != sha256) return sys::Failf("{}", changed);
    return sys::Ok();
  });
  // Gone before it could be read: nothing is left to release.
  if (!removed && !read && removed.error().IsNotExist()) return sys::Ok();
  return removed;
}

}  // namespace

// "releasing" is recorded before the first hold file is touched, and the drop-in removed and
// systemd reloaded before the marker, so that a run cut short anywhere resumes from "releasing"
// and never leaves a unit that names a marker already gone.
sys::Status releaseLinuxPolicyCandidateHold(const linuxPolicyPrivateDirectory& private_dir,
                                            Receipt& receipt) {
  if (receipt.Phase == kLinuxPolicyVerified) {
    HX_TRY(validateLinuxPolicyUninstallTransition(receipt.Phase, kLinuxPolicyReleasing));
    Receipt next = receipt;
    next.Phase = std::string(kLinuxPolicyReleasing);
    HX_TRY(writeLinuxPolicyUninstallRecord(private_dir, next, false));
    // The caller's receipt advances only after the write succeeded, so it never shows a phase that
    // was not recorded.
    receipt = std::move(next);
  } else if (receipt.Phase != kLinuxPolicyReleasing) {
    // Nothing is removed for a lifecycle that was never verified.
    return sys::Failf("uninstall policy receipt cannot be consumed");
  }
  HX_TRY(releaseHoldFile(receipt.HoldDropInPath, receipt.HoldDropInSHA256,
                         "candidate hold environment changed before release",
                         "candidate hold environment could not be removed"));
  // Runs even when the drop-in was already gone, because an earlier run may have stopped between
  // the removal and the reload. On failure the phase stays "releasing" and the marker stays in
  // place, so the next run tries the reload again.
  if (!systemd::systemctlDo({"daemon-reload"})) {
    return sys::Failf("candidate hold environment removal reload failed; hold marker remains");
  }
  HX_TRY(releaseHoldFile(receipt.HoldControlPath, receipt.HoldControlSHA256,
                         "candidate hold marker changed before release",
                         "candidate hold marker could not be released"));
  HX_TRY(validateLinuxPolicyUninstallTransition(receipt.Phase, kLinuxPolicyInstalled));
  Receipt next = receipt;
  next.Phase = std::string(kLinuxPolicyInstalled);
  // If this write fails, both hold files are already gone but the record still says "releasing".
  // Another release passes over the missing files, reloads and tries the write again.
  if (!writeLinuxPolicyUninstallRecord(private_dir, next, false)) {
    return sys::Failf("released candidate lifecycle could not be recorded");
  }
  receipt = std::move(next);
  return sys::Ok();
}

// Fills in only the sequence, host digest and path. The version is not set, and the bundle digest
// has to be compared separately by the caller.
release::HostReleaseRecord linuxPolicyCandidateRecord(const Receipt& receipt) {
  release::HostReleaseRecord record;
  record.Sequence = receipt.CandidateReleaseSequence;
  record.SHA256 = receipt.CandidateHostSHA256;
  record.Path = receipt.CandidateRuntimePath;
  return record;
}

// Accepts "verified" for a first run and "releasing" for one that was cut short. Of the request
// only the transaction id is compared here; Consume checks the host digest, sequence and bundle
// digest itself.
sys::Status validateLinuxPolicyConsumable(const config::AgentConfig& config, const Receipt& r,
                                          const linuxPolicyConsumeRequest& q) {
  if (r.Schema != kLinuxPolicySchema ||
      (r.Phase != kLinuxPolicyVerified && r.Phase != kLinuxPolicyReleasing) ||
      r.TransactionID != q.TransactionID || r.DeviceID != config.DeviceID ||
      r.EnrollmentSHA256 != config.EnrollmentSHA256) {
    return sys::Failf("uninstall policy receipt cannot be consumed");
  }
  return sys::Ok();
}

sys::Status runLinuxPolicyUninstallConsumeRelease(const Receipt* receipt,
                                                  const linuxPolicyReleaseStep& retained,
                                                  const linuxPolicyReleaseStep& high_water,
                                                  const linuxPolicyReleaseStep& release) {
  // Every step is tested before the first one runs, so a missing release step is found before any
  // work is done.
  if (receipt == nullptr || !retained || !high_water || !release) {
    return sys::Failf("candidate release preflight is incomplete");
  }
  // Each check returns early on failure, so the release, the step that removes files, is reached
  // only after both have passed.
  HX_TRY(retained());
  HX_TRY(high_water());
  return release();
}

sys::Status validateLinuxPolicyUninstallRetainedReceipt(const config::AgentConfig* config,
                                                        const Receipt* in_hand,
                                                        const linuxPolicyReceiptLoader& loader) {
  if (config == nullptr || in_hand == nullptr || !loader) {
    return sys::Failf("retained uninstall policy authority is unavailable");
  }
  // Loads the pending receipt afresh and compares it as a whole with the one already validated. A
  // failed load, no pending receipt and a differing one all refuse the release.
  auto pending = loader(config);
  if (!pending || !*pending || **pending != *in_hand) {
    return sys::Failf("retained uninstall policy authority changed before hold release");
  }
  return sys::Ok();
}

sys::Result<sys::Json> LinuxNativePolicyUninstallConsume(
    const linuxPolicyPrivateDirectory& private_dir, std::string_view transaction_id,
    std::string_view host_sha256, unsigned long long sequence, std::string_view bundle_sha256) {
  if (::geteuid() != 0 || !records::policyUUID(transaction_id)) {
    return sys::Failf("uninstall policy consumption binding is invalid");
  }
  const config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  const std::string receipt_path =
      HX_TRY(linuxPolicyUninstallPreservationPath(config, transaction_id));
  linuxPolicyRecordRead read =
      readLinuxPolicyRecord(private_dir, sys::path::Base(receipt_path), false);
  // A malformed record is reported as not consumable, while any other read failure is passed on
  // unchanged.
  if (!read) {
    if (read.failure->fault == linuxPolicyReadFault::kMalformed) {
      return sys::Failf("uninstall policy receipt cannot be consumed");
    }
    return sys::Fail(read.failure->error);
  }
  Receipt receipt = std::move(read.receipt);
  const linuxPolicyConsumeRequest request{std::string(transaction_id), std::string(host_sha256),
                                          sequence, std::string(bundle_sha256)};
  HX_TRY(validateLinuxPolicyConsumable(config, receipt, request));
  auto pointer = readLinuxPolicyUninstallActive(private_dir);
  if (!pointer || !*pointer || (*pointer)->TransactionID != transaction_id) {
    return sys::Failf("uninstall policy lifecycle index cannot be consumed");
  }
  // When Finalize is the caller, these values come from the receipt it has just loaded, so a
  // mismatch means the record differs between the two reads.
  if (receipt.CandidateHostSHA256 != host_sha256 || receipt.CandidateReleaseSequence != sequence ||
      receipt.CandidateBundleSHA256 != bundle_sha256 ||
      !records::sha256Hex(receipt.ReinstallReportSHA256) ||
      !records::absClean(receipt.CandidateTransactionRoot) ||
      !records::absClean(receipt.CandidateTransactionHelper) ||
      !records::policyUUID(receipt.CandidateTransactionID)) {
    return sys::Failf("verified policy receipt is bound to another candidate");
  }
  auto committed = release::validateLinuxRuntimeTransactionStatus(
      receipt.CandidateTransactionRoot, receipt.CandidateTransactionHelper,
      receipt.CandidateTransactionID, release::LinuxInstallerStatus::kCommitted,
      linuxPolicyCandidateRecord(receipt));
  // The archive digest is compared here because the candidate record passed above carries no
  // bundle digest.
  if (!committed || committed->ArchiveSHA256 != receipt.CandidateBundleSHA256) {
    return sys::Failf("candidate runtime transaction is not finally committed");
  }
  auto attestation = release::loadLinuxRuntimeAttestation(&config);
  // The active release must be the candidate and also the desired one. With sequence 7 active and
  // sequence 8 desired, a switch is still outstanding and the hold stays.
  if (!attestation || !attestation->Active || !attestation->Desired ||
      attestation->Active->SHA256 != receipt.CandidateHostSHA256 ||
      !sameRelease(*attestation->Active, *attestation->Desired)) {
    return sys::Failf("installed candidate runtime is not attested");
  }
  // Checked before the phase is changed, since the removal needs both paths and both digests to
  // identify the files.
  if (receipt.HoldControlPath.empty() || receipt.HoldDropInPath.empty() ||
      !records::sha256Hex(receipt.HoldControlSHA256) ||
      !records::sha256Hex(receipt.HoldDropInSHA256) || !records::policyUUID(receipt.HoldLeaseID)) {
    return sys::Failf("candidate startup hold receipt is incomplete");
  }
  // A separate copy, because the release step advances the receipt through a reference while the
  // comparison needs it as it was validated.
  const Receipt in_hand = receipt;
  const release::LinuxRuntimeTransaction transaction = *committed;
  HX_TRY(runLinuxPolicyUninstallConsumeRelease(
      &receipt,
      [&] {
        return validateLinuxPolicyUninstallRetainedReceipt(
            &config, &in_hand, [&](const config::AgentConfig* c) {
              return loadLinuxNativePolicyUninstallReceipt(c, private_dir);
            });
      },
      [&] {
        return readLinuxPolicyUninstallHighWaterOfRoot(
            transaction.Root, receipt.CandidateReleaseSequence, receipt.CandidateBundleSHA256);
      },
      [&] { return releaseLinuxPolicyCandidateHold(private_dir, receipt); }));
  // The release step has updated the receipt by now, so the phase reported is "installed".
  sys::Json doc = statusDocument(receipt.Phase);
  doc["transaction_id"] = receipt.TransactionID;
  doc["device_id"] = receipt.DeviceID;
  doc["candidate_host_sha256"] = receipt.CandidateHostSHA256;
  return sys::SortKeys(std::move(doc));
}

sys::Result<sys::Json> LinuxNativePolicyUninstallFinalize() {
  if (::geteuid() != 0) return sys::Failf("native policy uninstall finalization requires root");
  const config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  const linuxPolicyPrivateDirectory private_dir = linuxPolicyPrivateDirectory::Open(config);
  const std::optional<Receipt> pending =
      HX_TRY(loadLinuxNativePolicyUninstallReceipt(&config, private_dir));
  // An "installed" lifecycle counts as nothing pending, so finalizing again after success changes
  // nothing. Phases too early to consume, such as "captured", go on to Consume and are refused
  // there.
  if (!pending || pending->Phase == kLinuxPolicyInstalled) {
    return sys::SortKeys(statusDocument("no_pending_lifecycle"));
  }
  return LinuxNativePolicyUninstallConsume(
      private_dir, pending->TransactionID, pending->CandidateHostSHA256,
      pending->CandidateReleaseSequence, pending->CandidateBundleSHA256);
}

}  // namespace harbex::host::uninstall
