/*
 * Proves that a reinstalled candidate, running under its hold, enforces exactly the policy an
 * uninstall receipt kept, and records that proof in the receipt. Verification binds the pending
 * receipt to the candidate, proves the running candidate, then replaces the receipt with one in
 * the verified phase; confirmation takes the same first two steps on a receipt already verified
 * and writes nothing. The proof gets its readback from the held collector, which checks the hold
 * files and the unit before collecting, and the policy file and the configuration again
 * afterwards. Host access such as loading, inspecting and committing goes through tables of
 * callables, whose default versions supply the real calls. The commit has to stay last, because
 * its new phase states that each earlier check passed.
 */
#include "host/uninstall/reinstall.hpp"

#include <unistd.h>

#include <utility>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/probes.hpp"
#include "host/readback/report.hpp"
#include "host/records/checks.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/trust/rules.hpp"
#include "host/uninstall/hold.hpp"
#include "host/uninstall/loader.hpp"
#include "host/uninstall/records.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"

namespace harbex::host::uninstall {

namespace {

namespace path = sys::path;
using Receipt = linuxPolicyUninstallPreservation;

// Carried as the Reason of the readback binding, which both the marker validation and the
// collector receive.
constexpr std::string_view kHoldReason = "owner_file_policy_recovery";

// ---- the held readback -----------------------------------------------------------------------

// Everything the readback is bound to must come from a receipt the hold itself completed: a
// lease, the digests of both hold files, the bound candidate and the captured epoch.
bool heldReceiptComplete(const Receipt& r,
                         const preservation::linuxPolicyPreparationRuntime& snapshot) {
  // These are checks of form, except for the host digest, which must equal that of the inspected
  // runtime. A receipt bound to another candidate therefore stops here, before a hold file is
  // read.
  return !r.HoldLeaseID.empty() && records::policyUUID(r.HoldLeaseID) &&
         records::sha256Hex(r.HoldControlSHA256) && records::sha256Hex(r.HoldDropInSHA256) &&
         r.CandidateHostSHA256 == snapshot.HostSHA256 && !r.DeviceEpoch.empty() &&
         records::policyToken(r.DeviceEpoch);
}

// ---- the verification ------------------------------------------------------------------------

sys::Json verifiedDocument(const Receipt& receipt,
                           const readback::linuxPolicyReadbackObservation& readback,
                           const preservation::linuxPolicyPreparationRuntime& snapshot) {
  // A map's members print in sorted order.
  sys::Json doc = sys::Json::object();
  // The members come from three sources: the inspected runtime, the fresh readback and the
  // receipt. proveHeldCandidate has already required the readback's epoch and device to equal the
  // receipt's, so taking them from the readback cannot contradict the receipt. The report digest
  // is left out of this document and kept in the receipt.
  doc["candidate_host_sha256"] = snapshot.HostSHA256;
  doc["device_epoch"] = readback.DeviceEpoch;
  doc["device_id"] = readback.DeviceID;
  doc["policy_sha256"] = receipt.PolicySHA256;
  doc["schema"] = 1;
  doc["status"] = "reinstall_verified";
  doc["transaction_id"] = receipt.TransactionID;
  return doc;
}

// The preparation that once held this device's implicit policy, as the receipt recorded its
// authority: what the expected policy of a versionless file is built against.
records::linuxPolicyPreparationJournal preparationAuthority(
    const config::AgentConfig& config, const policy::linuxNativePolicyPreservation& captured,
    const Receipt& r) {
  // This journal is built in memory and handed to the policy builder, not written. Path and bytes
  // are those captured now, while the hash, scope, session and report digest are the receipt's.
  // ObservedEpoch takes the preparation's epoch, which the receipt keeps apart from the
  // DeviceEpoch that the readback must match.
  records::linuxPolicyPreparationJournal journal;
  journal.Phase = records::linuxPolicyPreparationPhase::kMaterializedHeld;
  journal.DeviceID = config.DeviceID;
  journal.PolicyPath = captured.path;
  journal.PolicyHash = r.PreparationPolicySHA256;
  journal.PolicyBytes = captured.bytes;
  journal.ScopeFingerprint = r.ScopeFingerprint;
  journal.ObservedEpoch = r.PreparationEpoch;
  journal.ObservedSession = r.RuntimeSessionID;
  journal.ReportHash = r.PreparationReportSHA256;
  return journal;
}

// The candidate's own policy capture and the checks an uninstall capture makes of it: an
// explicit policy in a safe file outside the trees an uninstall removes, a configuration that
// can be bound, and a preservation journal that needs no recovery.
struct candidatePolicy {
  // The capture's bytes and file information are kept whole, because the held readback compares
  // the policy file with them again after collecting.
  policy::linuxNativePolicyPreservation captured;
  std::string config_sha256;
};
// Takes the capture first, since the keepable check needs its result, and ends at the first
// failure. The result is a snapshot of this moment; whether it belongs to the receipt is decided
// later by authorityMatches.
sys::Result<candidatePolicy> captureCandidatePolicy(const linuxPolicyReinstallOps& ops,
                                                    const config::AgentConfig& config) {
  candidatePolicy out;
  out.captured = HX_TRY(ops.capture(config));
  HX_TRY(linuxPolicyKeepablePolicy(out.captured));
  auto digest = ops.configDigest(config);
  if (!digest) {
    return sys::Fail(
        sys::Error::WithCause("protected enrollment config cannot be bound", digest.error()));
  }
  out.config_sha256 = std::move(*digest);
  // What counts is whether the journal can be read, not what it holds. With the default ops a
  // missing journal passes, and any other read failure is refused here.
  if (auto journal = ops.journal(config); !journal) {
    return sys::Fail(
        sys::Error::Wrap("native policy preparation journal requires recovery", journal.error()));
  }
  return out;
}

// The receipt's authority is this enrollment's and these bytes'.
bool authorityMatches(const Receipt& r, const config::AgentConfig& config,
                      const candidatePolicy& policy,
                      const readback::linuxPolicyReadbackExpectedPolicy& expected) {
  // Two members share the name ConfigSHA256 but cover different files: the expected policy's is
  // compared with the policy digest, the receipt's with the digest of the agent configuration
  // file. An empty scope fingerprint is refused because the receipt's scope is later copied into
  // the expected policy.
  return r.DeviceID == config.DeviceID && r.EnrollmentSHA256 == config.EnrollmentSHA256 &&
         r.PolicyPath == policy.captured.path && r.PolicySHA256 == expected.ConfigSHA256 &&
         r.ConfigSHA256 == policy.config_sha256 && !r.ScopeFingerprint.empty() &&
         records::policyToken(r.DeviceEpoch);
}

bool verificationBindingValid(const std::string& transaction_id, const std::string& bundle_sha256,
                              const release::HostReleaseRecord& candidate,
                              const release::LinuxRuntimeTransaction& transaction) {
  // Tests form alone and needs no file access, so malformed arguments are refused before the
  // configuration or the receipt is loaded. Sequence 0 counts as no release, as it does for the
  // receipt's own sequence in proveHeldCandidate.
  return records::policyUUID(transaction_id) && records::sha256Hex(candidate.SHA256) &&
         records::sha256Hex(bundle_sha256) && candidate.Sequence != 0 &&
         !transaction.Root.empty() && !transaction.Helper.empty() &&
         !transaction.TransactionID.empty();
}

// The running executable is the native host of the candidate's own release slot: a verifier
// started from anywhere else could vouch for a release it is not.
sys::Status runningFromCandidateSlot(const release::HostReleaseRecord& candidate,
                                     const std::string& bundle_sha256) {
  constexpr std::string_view refused =
      "reinstall verifier is not running from the exact recorded candidate release slot";
  // The path is needed as well as the digest below: a byte-identical copy of the host in another
  // directory has the same SHA-256, and its location is what tells it apart.
  auto executable = sys::process::Executable();
  if (!executable)
    return sys::Fail(sys::Error::WithCause(std::string(refused), executable.error()));
  auto self = preservation::nativePolicyPreparationCandidate();
  if (!self) return sys::Fail(sys::Error::WithCause(std::string(refused), self.error()));
  if (self->HostSHA256 != candidate.SHA256) return sys::Failf("{}", refused);
  // Ties the executable's path to the host digest, the sequence and the bundle digest together.
  // All refusals in this function share one text; where an underlying error exists it is attached
  // as the cause, so a plain digest mismatch carries none.
  if (auto bound = preservation::verifyLinuxBundleCandidate(*executable, candidate.SHA256,
                                                            candidate.Sequence, bundle_sha256);
      !bound) {
    return sys::Fail(sys::Error::WithCause(std::string(refused), bound.error()));
  }
  return sys::Ok();
}

// `in_hand` must be the receipt as it stood before the phase change and `next` the version to
// store. Passing `next` for both would make the comparison fail, since the stored receipt still
// has the old phase.
sys::Status commitVerifiedReceipt(const linuxPolicyPrivateDirectory& dir, const Receipt& in_hand,
                                  const Receipt& next) {
  // Another writer of the receipt since it was loaded wins: its version is never overwritten.
  if (!linuxPolicyRecordUnchanged(dir, in_hand)) {
    return sys::Failf("lifecycle receipt changed before reinstall verification commit");
  }
  // The receipt already exists, so this is a replacement and not an exclusive creation, which
  // would refuse the existing file. If the write fails, the earlier version with its earlier phase
  // stays.
  return writeLinuxPolicyUninstallRecord(dir, next, false);
}

// What one proof of the held candidate established: the enrollment it was made under, the
// candidate's snapshot and its fresh readback.
struct heldCandidateProof {
  config::AgentConfig config;
  // Optional because the directory type has no default constructor, so the proof can be declared
  // before the directory is known. proveHeldCandidate fills it before its first use, and every
  // proof it returns has it set, which the dereference at the commit relies on.
  std::optional<linuxPolicyPrivateDirectory> private_dir;  // the config's
  preservation::linuxPolicyPreparationRuntime snapshot;
  readback::linuxPolicyReadbackObservation readback;
};

// The candidate running under its hold, bound to the receipt, reads back exactly the policy the
// receipt kept, in a report the capture never saw. Reads only.
sys::Result<heldCandidateProof> proveHeldCandidate(const linuxPolicyReinstallOps& ops,
                                                   const linuxPolicyPrivateDirectory* opened,
                                                   const Receipt& receipt) {
  // Checked here as well as in boundCandidateReceipt, because verifyLinuxNativePolicyCandidate
  // reaches this point without passing through that function.
  if (!ops.root()) return sys::Failf("native policy uninstall capture requires root");
  heldCandidateProof proof;
  // The configuration is loaded afresh rather than taken from the caller, so the proof is made
  // against the enrollment in force now. It is kept in the proof because the verification still
  // needs it after this function returns.
  proof.config = HX_TRY(ops.loadConfig());
  const config::AgentConfig& config = proof.config;
  proof.private_dir = linuxPolicyPrivateDirectory::Of(config, opened);
  // An unreadable pointer, an absent one and one that names another lifecycle end in the same
  // refusal: the receipt must belong to the lifecycle that is active now.
  auto pointer = ops.pointer(*proof.private_dir);
  if (!pointer || !*pointer || (*pointer)->TransactionID != receipt.TransactionID) {
    return sys::Failf("candidate lifecycle pointer changed");
  }
  const candidatePolicy policy = HX_TRY(captureCandidatePolicy(ops, config));

  std::optional<records::linuxPolicyPreparationJournal> authority;
  // A receipt without a preparation report digest gets no authority, and the policy builder below
  // then receives null in its place.
  if (!receipt.PreparationReportSHA256.empty()) {
    authority = preparationAuthority(config, policy.captured, receipt);
  }
  // The expected policy is derived from the bytes on disk now, not from the receipt, so that the
  // comparison after it can show a policy file that differs from the recorded one.
  readback::linuxPolicyReadbackExpectedPolicy expected =
      HX_TRY(readback::expectedLinuxExplicitReadbackPolicy(policy.captured.bytes, config.DeviceID,
                                                           authority ? &*authority : nullptr));
  if (!authorityMatches(receipt, config, policy, expected)) {
    return sys::Failf(
        "stored uninstall policy authority does not match current enrollment and "
        "bytes");
  }
  // The candidate must enforce the policy as it was captured, revision and scope included, not
  // merely the same file.
  expected.Revision = receipt.PolicyRevision;
  // authorityMatches has already refused an empty fingerprint, so the scope set here is not empty.
  // Both overrides must come before the collection, which takes `expected` as the policy to look
  // for.
  expected.ScopeFingerprint = receipt.ScopeFingerprint;

  // The release to inspect is rebuilt from the receipt, so the runtime is looked up by what the
  // lifecycle recorded. Its policy path must then be the captured one, or the readback would speak
  // for another file.
  auto snapshot = ops.inspect(config, linuxPolicyCandidateRelease(receipt));
  if (!snapshot || snapshot->PolicyPath != policy.captured.path) {
    constexpr std::string_view refused =
        "predecessor runtime provenance does not match its explicit policy snapshot";
    if (!snapshot) return sys::Fail(sys::Error::WithCause(std::string(refused), snapshot.error()));
    return sys::Failf("{}", refused);
  }
  // The digest compares the inspected runtime with the receipt. The sequence and the bundle digest
  // are checked for presence and form, and were already handed to the inspection as part of the
  // candidate release.
  if (snapshot->HostSHA256 != receipt.CandidateHostSHA256 ||
      receipt.CandidateReleaseSequence == 0 || !records::sha256Hex(receipt.CandidateBundleSHA256)) {
    return sys::Failf("connected candidate runtime is not the exact bound release");
  }
  // Asks about the node process that the inspection found, and does so before collecting, so an
  // unhealthy candidate is reported as such and not as a readback mismatch.
  HX_TRY(ops.health(config, snapshot->NodePID));
  // The epoch must stay the same while the report must be new. If the receipt holds epoch e1 and
  // report A, a readback of e1 with report B passes this test, e1 with A is refused as already
  // seen, and e2 with B is refused as another epoch.
  proof.readback = HX_TRY(ops.collect(config, policy.captured, expected, receipt, *snapshot));
  const readback::linuxPolicyReadbackObservation& readback = proof.readback;
  // A report the capture already saw proves nothing about the candidate.
  if (readback.DeviceEpoch != receipt.DeviceEpoch || readback.DeviceID != receipt.DeviceID ||
      readback.ReportSHA256 == receipt.ReportSHA256 ||
      readback.NativeConfigPath != receipt.PolicyPath) {
    return sys::Failf("fresh candidate readback does not match the captured uninstall authority");
  }
  // Moved only after the last use of the local snapshot; an earlier move would leave the health
  // check or the collection with a moved-from value.
  proof.snapshot = std::move(*snapshot);
  return proof;
}

// The pending receipt of `transaction_id`, bound to exactly this candidate, run from the
// candidate's own slot while its installer transaction stands activated for this archive, with
// the candidate fields as that transaction proves them.
sys::Result<Receipt> boundCandidateReceipt(const linuxPolicyReinstallOps& ops,
                                           const linuxPolicyPrivateDirectory& private_dir,
                                           const std::string& transaction_id,
                                           const std::string& bundle_sha256,
                                           const release::HostReleaseRecord& candidate,
                                           const release::LinuxRuntimeTransaction& transaction) {
  // Root and the form of the arguments are settled first, so a call that cannot succeed does not
  // go on to load the configuration or the receipt.
  if (!ops.root() ||
      !verificationBindingValid(transaction_id, bundle_sha256, candidate, transaction)) {
    return sys::Failf("native policy reinstall verification binding is invalid");
  }
  const config::AgentConfig config = HX_TRY(ops.loadConfig());
  // The receipt is read through the directory the command already opened, the same one
  // verification later commits through. A failed load, no receipt and a receipt of another
  // lifecycle are refused alike.
  auto loaded = ops.loadReceipt(config, private_dir);
  if (!loaded || !*loaded || (*loaded)->TransactionID != transaction_id) {
    return sys::Failf("exact unused uninstall policy receipt is unavailable");
  }
  Receipt receipt = std::move(**loaded);
  // Must run while the receipt still holds its stored candidate fields. After the assignment at
  // the end of this function, the candidate would be compared with values derived from itself.
  HX_TRY(ops.candidateBinding(receipt, transaction_id, candidate.SHA256, bundle_sha256,
                              candidate.Sequence, transaction, candidate.Path));
  HX_TRY(ops.selfCheck(candidate, bundle_sha256));
  // The installer transaction has to stand at activated at this moment. The sequence and archive
  // digest it reports are then compared with the arguments, so an activated transaction for
  // another archive does not pass.
  auto activated =
      ops.transaction(transaction, release::LinuxInstallerStatus::kActivated, candidate);
  if (!activated || activated->Sequence != candidate.Sequence ||
      activated->ArchiveSHA256 != bundle_sha256) {
    constexpr std::string_view refused =
        "candidate runtime transaction is not the exact activated archive";
    if (!activated) {
      return sys::Fail(sys::Error::WithCause(std::string(refused), activated.error()));
    }
    return sys::Failf("{}", refused);
  }
  // The commit later compares the stored receipt with this copy in full. The fields derived here
  // must therefore equal those on disk, or verification ends with the refusal that the lifecycle
  // receipt changed.
  receipt.Candidate() = linuxPolicyUninstallCandidateBindingFor(
      candidate.SHA256, bundle_sha256, candidate.Sequence, *activated, candidate.Path);
  return receipt;
}

}  // namespace

// ---- the held readback -----------------------------------------------------------------------

linuxPolicyHeldReadbackOps defaultLinuxPolicyHeldReadbackOps() {
  linuxPolicyHeldReadbackOps ops;
  // The hold wrote the marker root's with one link; a read bound one byte past the largest
  // control document lets a longer file fail the digest comparison like any other bytes.
  ops.readMarker = [](const std::string& file) -> sys::Result<std::string> {
    sys::fs::Record record = HX_TRY(sys::fs::ReadRecord(
        file, trust::activationFileRule(0, 0, records::kLinuxNativePolicyControlMaxBytes + 1)));
    return std::move(record.bytes);
  };
  ops.hash = readback::linuxPolicyReadbackHash;
  ops.readUnit = policy::readProtectedNativePolicyUnit;
  ops.collect = [](const readback::linuxPolicyReadbackBinding& binding) {
    return readback::collectLinuxPolicyReadback(sys::fs::PlanDirectories(), binding);
  };
  ops.readPolicy = policy::readNativePolicySnapshot;
  // The reinstall ops use the same function, so the digest taken before the readback and the one
  // taken after it follow the same rules and can be compared.
  ops.configDigest = linuxPolicyConfigSHA256;
  return ops;
}

// Gathers what the collector must find into one value and checks nothing itself. The drop-in
// digest is passed in as measured while the marker digest comes from the receipt; the caller shown
// has matched both files to the receipt first, so the two sources agree.
readback::linuxPolicyReadbackBinding linuxPolicyHeldBinding(
    const config::AgentConfig& config, const policy::linuxNativePolicyPreservation& captured,
    const readback::linuxPolicyReadbackExpectedPolicy& expected, const Receipt& receipt,
    const preservation::linuxPolicyPreparationRuntime& snapshot,
    const std::string& drop_in_sha256) {
  const linuxPolicyHoldPaths hold = linuxPolicyHoldPathsFor(config);
  readback::linuxPolicyReadbackBinding b;
  b.Service = systemd::linuxServiceNameForConfig(config);
  b.UnitPath = snapshot.UnitPath;
  b.UnitSHA256 = snapshot.UnitSHA256;
  b.DropInPath = hold.DropIn;
  b.DropInSHA256 = drop_in_sha256;
  b.SocketPath = hold.Socket;
  b.ControlPath = hold.Marker;
  b.ControlSHA256 = receipt.HoldControlSHA256;
  b.NativeConfigPath = captured.path;
  b.DeviceID = config.DeviceID;
  b.DeviceEpoch = receipt.DeviceEpoch;
  b.LeaseID = receipt.HoldLeaseID;
  b.Reason = std::string(kHoldReason);
  // Main process and start are assigned after this call, so the host process stands as the main
  // one whatever the call put there. The start goes with the number because Linux reuses process
  // numbers.
  preservation::bindLinuxPolicyReadbackRuntime(b, snapshot);
  b.MainPID = snapshot.HostPID;
  b.MainStart = snapshot.HostStart;
  b.ExpectedPolicy = expected;
  return b;
}

sys::Result<readback::linuxPolicyReadbackObservation> collectHeldLinuxUninstallCandidateReadback(
    const config::AgentConfig* config, const policy::linuxNativePolicyPreservation* captured,
    const readback::linuxPolicyReadbackExpectedPolicy& expected, const Receipt* receipt,
    const preservation::linuxPolicyPreparationRuntime& snapshot) {
  return collectHeldLinuxUninstallCandidateReadbackWithOps(
      defaultLinuxPolicyHeldReadbackOps(), config, captured, expected, receipt, snapshot);
}

sys::Result<readback::linuxPolicyReadbackObservation>
collectHeldLinuxUninstallCandidateReadbackWithOps(
    const linuxPolicyHeldReadbackOps& ops, const config::AgentConfig* config,
    const policy::linuxNativePolicyPreservation* captured,
    const readback::linuxPolicyReadbackExpectedPolicy& expected, const Receipt* receipt,
    const preservation::linuxPolicyPreparationRuntime& snapshot) {
  // The null tests come first because the completeness check dereferences the receipt. `config`
  // and `captured` are dereferenced further down without another test.
  if (config == nullptr || captured == nullptr || receipt == nullptr ||
      !heldReceiptComplete(*receipt, snapshot)) {
    return sys::Failf("candidate held readback receipt binding is incomplete");
  }
  const linuxPolicyHoldPaths hold = linuxPolicyHoldPathsFor(*config);
  // The paths derived from the present configuration must be the recorded ones. Otherwise the
  // digests below would be taken from files other than those the hold wrote.
  if (hold.Marker != receipt->HoldControlPath || hold.Socket != receipt->HoldSocketPath ||
      hold.DropIn != receipt->HoldDropInPath) {
    return sys::Failf("candidate hold paths changed");
  }
  // The marker is compared by its digest alone: any other bytes, even the same members in
  // another order, are not the hold this lifecycle recorded.
  auto marker = ops.readMarker(hold.Marker);
  if (!marker || sys::SHA256Hex(*marker) != receipt->HoldControlSHA256) {
    return sys::Failf("candidate hold marker changed");
  }
  auto drop_in = ops.hash(hold.DropIn);
  if (!drop_in || *drop_in != receipt->HoldDropInSHA256) {
    return sys::Failf("candidate hold environment changed");
  }
  // The unit is compared with the inspection's digest, not with one from the receipt: it shows
  // that the unit has not changed since the candidate was inspected.
  auto unit = ops.readUnit(snapshot.UnitPath);
  if (!unit || sys::SHA256Hex(unit->bytes) != snapshot.UnitSHA256) {
    return sys::Failf("candidate service unit changed");
  }
  const readback::linuxPolicyReadbackBinding binding =
      linuxPolicyHeldBinding(*config, *captured, expected, *receipt, snapshot, *drop_in);
  // The digest showed that these are the recorded bytes; this shows that they form a control
  // document that fits the binding. It needs the binding, so it comes after the drop-in and unit
  // checks that supply its values.
  if (!readback::validNativePolicyControl(*marker, binding)) {
    return sys::Failf("candidate hold marker schema or lease is invalid");
  }
  // Collection stands between two groups of checks. The files that define the hold are settled
  // before it, and the policy and configuration are read again after it, so a change to either of
  // those made while collecting is noticed.
  readback::linuxPolicyReadbackObservation observation = HX_TRY(ops.collect(binding));
  // The report proves what the runtime enforced; it counts only if the file it names is still
  // the captured file and the enrollment is still the one captured with it.
  auto policy = ops.readPolicy(captured->path);
  // Equal bytes are not enough: the file information must also match the capture, so a different
  // file with the same content can be refused.
  if (!policy || policy->bytes != captured->bytes ||
      !policy::sameNativePolicyFile(policy->info, captured->info)) {
    return sys::Failf("captured policy changed during candidate held readback");
  }
  // Compared with the receipt's digest, which authorityMatches found equal to the one taken just
  // before the readback. A configuration edited in between is refused although the readback itself
  // succeeded.
  auto config_sha256 = ops.configDigest(*config);
  if (!config_sha256 || *config_sha256 != receipt->ConfigSHA256) {
    return sys::Failf("retained enrollment changed during candidate held readback");
  }
  return observation;
}

// ---- the verification ------------------------------------------------------------------------

linuxPolicyReinstallOps defaultLinuxPolicyReinstallOps() {
  linuxPolicyReinstallOps ops;
  ops.root = [] { return ::geteuid() == 0; };
  ops.loadConfig = config::LoadAgentConfig;
  ops.loadReceipt = [](const config::AgentConfig& config,
                       const linuxPolicyPrivateDirectory& private_dir) {
    return loadLinuxNativePolicyUninstallReceipt(&config, private_dir);
  };
  ops.candidateBinding = [](const Receipt& receipt, const std::string& transaction_id,
                            const std::string& host_sha256, const std::string& bundle_sha256,
                            unsigned long long sequence,
                            const release::LinuxRuntimeTransaction& transaction,
                            const std::string& runtime_path) {
    return validateLinuxPolicyUninstallCandidateBinding(
        &receipt, transaction_id, host_sha256, bundle_sha256, sequence, transaction, runtime_path);
  };
  ops.selfCheck = runningFromCandidateSlot;
  ops.transaction = [](const release::LinuxRuntimeTransaction& t, std::string_view status,
                       const release::HostReleaseRecord& record) {
    return release::validateLinuxRuntimeTransactionStatus(t.Root, t.Helper, t.TransactionID, status,
                                                          record);
  };
  ops.pointer = readLinuxPolicyUninstallActive;
  ops.capture = [](const config::AgentConfig& config) {
    return policy::captureLinuxNativePolicyPreservation(&config);
  };
  ops.configDigest = linuxPolicyConfigSHA256;
  // The decoded journal is dropped; the read serves to show that one which exists can be read.
  // Not-exist becomes success, because a device need not have a preparation journal.
  ops.journal = [](const config::AgentConfig& config) -> sys::Status {
    records::linuxPolicyPreparationJournal journal;
    auto read = preservation::readLinuxPolicyPreparationJournal(
        records::linuxPolicyPreparationPaths(config).JournalPath, journal);
    if (!read && !read.error().IsNotExist()) return read;
    return sys::Ok();
  };
  ops.inspect = [](const config::AgentConfig& config,
                   const preservation::linuxPolicyPreparationCandidateRelease& candidate) {
    return preservation::inspectLinuxPolicyPreparationCandidateRuntime(config, true, candidate);
  };
  ops.health = preservation::linuxPolicyPreparationHealth;
  // Leads into the held readback with that function's own default ops. Replacing this member
  // therefore replaces the whole group of hold, unit and policy checks, not just the collector.
  ops.collect =
      [](const config::AgentConfig& config, const policy::linuxNativePolicyPreservation& captured,
         const readback::linuxPolicyReadbackExpectedPolicy& expected, const Receipt& receipt,
         const preservation::linuxPolicyPreparationRuntime& snapshot) {
        return collectHeldLinuxUninstallCandidateReadback(&config, &captured, expected, &receipt,
                                                          snapshot);
      };
  // The one member through which verification stores a receipt; confirmation does not call it.
  ops.commit = commitVerifiedReceipt;
  return ops;
}

preservation::linuxPolicyPreparationCandidateRelease linuxPolicyCandidateRelease(const Receipt& r) {
  const linuxPolicyUninstallCandidateBinding& c = r.Candidate();
  preservation::linuxPolicyPreparationCandidateRelease candidate;
  candidate.Release.Sequence = c.CandidateReleaseSequence;
  candidate.Release.SHA256 = c.CandidateHostSHA256;
  candidate.Release.Path = c.CandidateRuntimePath;
  // Initialised by position: root, helper, transaction id, sequence, archive digest. Several
  // neighbours are texts, so swapping two of them would still compile. Sequence and bundle digest
  // repeat what the receipt binds, so release and transaction describe the same candidate.
  candidate.Transaction = release::LinuxRuntimeTransaction{
      c.CandidateTransactionRoot, c.CandidateTransactionHelper, c.CandidateTransactionID,
      c.CandidateReleaseSequence, c.CandidateBundleSHA256};
  candidate.HoldControlPath = r.HoldControlPath;
  candidate.HoldSocketPath = r.HoldSocketPath;
  return candidate;
}

sys::Result<sys::Json> verifyLinuxNativePolicyCandidate(const Receipt& receipt) {
  // With null for the directory, the proof opens the private directory of the configuration it
  // loads.
  return verifyLinuxNativePolicyCandidateWithOps(defaultLinuxPolicyReinstallOps(), nullptr,
                                                 receipt);
}

sys::Result<sys::Json> verifyLinuxNativePolicyCandidateWithOps(
    const linuxPolicyReinstallOps& ops, const linuxPolicyPrivateDirectory* private_dir,
    const Receipt& receipt) {
  const heldCandidateProof proof = HX_TRY(proveHeldCandidate(ops, private_dir, receipt));
  // Asked after the proof, so when both would fail the proof's error is the one reported. Nothing
  // has been written by then.
  HX_TRY(validateLinuxPolicyUninstallTransition(receipt.Phase, kLinuxPolicyVerified));
  // A copy, because the commit needs the receipt as loaded for its comparison as well as the new
  // version.
  Receipt next = receipt;
  next.Phase = std::string(kLinuxPolicyVerified);
  // Kept so that a later confirmation can tell a new report from the one this verification rested
  // on.
  next.ReinstallReportSHA256 = proof.readback.ReportSHA256;
  // A receipt is named only by its lifecycle's id; any other is refused by its own words.
  if (auto named = linuxPolicyUninstallPreservationPath(proof.config, receipt.TransactionID);
      !named) {
    return std::unexpected(named.error());
  }
  // The verified document is returned only if this succeeds, so a caller holding one knows that
  // the phase was stored. The proof's directory is used, so the commit goes through the handle the
  // pointer was read from.
  HX_TRY(ops.commit(*proof.private_dir, receipt, next));
  return verifiedDocument(receipt, proof.readback, proof.snapshot);
}

sys::Result<sys::Json> LinuxNativePolicyUninstallVerifyReinstall(
    const linuxPolicyPrivateDirectory& private_dir, const std::string& transaction_id,
    const std::string& bundle_sha256, const release::HostReleaseRecord& candidate,
    const release::LinuxRuntimeTransaction& transaction) {
  return LinuxNativePolicyUninstallVerifyReinstallWithOps(defaultLinuxPolicyReinstallOps(),
                                                          private_dir, transaction_id,
                                                          bundle_sha256, candidate, transaction);
}

sys::Result<sys::Json> LinuxNativePolicyUninstallVerifyReinstallWithOps(
    const linuxPolicyReinstallOps& ops, const linuxPolicyPrivateDirectory& private_dir,
    const std::string& transaction_id, const std::string& bundle_sha256,
    const release::HostReleaseRecord& candidate,
    const release::LinuxRuntimeTransaction& transaction) {
  const Receipt receipt = HX_TRY(boundCandidateReceipt(ops, private_dir, transaction_id,
                                                       bundle_sha256, candidate, transaction));
  // Passes on the open directory, so binding, proof and commit act on one descriptor even if the
  // path is swapped meanwhile.
  return verifyLinuxNativePolicyCandidateWithOps(ops, &private_dir, receipt);
}

sys::Status LinuxNativePolicyConfirmReinstall(const linuxPolicyPrivateDirectory& private_dir,
                                              const std::string& transaction_id,
                                              const std::string& bundle_sha256,
                                              const release::HostReleaseRecord& candidate,
                                              const release::LinuxRuntimeTransaction& transaction) {
  return LinuxNativePolicyConfirmReinstallWithOps(defaultLinuxPolicyReinstallOps(), private_dir,
                                                  transaction_id, bundle_sha256, candidate,
                                                  transaction);
}

// Repeats the binding and the proof in full and does not rely on the recorded phase alone. It
// stores nothing, so it can be run again, and each run compares with the same recorded report.
sys::Status LinuxNativePolicyConfirmReinstallWithOps(
    const linuxPolicyReinstallOps& ops, const linuxPolicyPrivateDirectory& private_dir,
    const std::string& transaction_id, const std::string& bundle_sha256,
    const release::HostReleaseRecord& candidate,
    const release::LinuxRuntimeTransaction& transaction) {
  const Receipt receipt = HX_TRY(boundCandidateReceipt(ops, private_dir, transaction_id,
                                                       bundle_sha256, candidate, transaction));
  // Only a lifecycle this very candidate's verification completed: a receipt still awaiting its
  // verification is the verification's to move, never this one's to vouch for.
  if (receipt.Phase != kLinuxPolicyVerified || !records::sha256Hex(receipt.ReinstallReportSHA256)) {
    return sys::Failf("reinstall verification was not recorded for this candidate");
  }
  // Three reports must differ in two comparisons. If the capture saw A and the verification
  // recorded B, a readback of A is refused inside this call, B is refused just below, and C
  // confirms.
  const heldCandidateProof proof = HX_TRY(proveHeldCandidate(ops, &private_dir, receipt));
  // A report equal to the one the verification recorded is a replay, not the candidate
  // answering now.
  if (proof.readback.ReportSHA256 == receipt.ReinstallReportSHA256) {
    return sys::Failf("fresh candidate readback does not match the captured uninstall authority");
  }
  return sys::Ok();
}

}  // namespace harbex::host::uninstall
