/*
 * Turns an install request into a recorded intent and then into files on disk. The outer function
 * checks the activated transaction, prepares directories and fills a request; the core validates
 * the binding, obtains the marker bytes, places the marker and the drop-in, and reloads systemd.
 * The receipt is the shared state: bytes, paths and digests are committed to it first, and a
 * repeated run works from them. The core reaches disk and systemd only through the operations
 * passed to it, so those must be built around the same receipt copy that the core starts from.
 */
#include "host/uninstall/hold.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "host/config/paths.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/collector.hpp"
#include "host/readback/report.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/uninstall/records.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/time.hpp"

namespace harbex::host::uninstall {

// Derives every path from the configuration alone, so a repeated run with the same configuration
// arrives at the paths already stored in the receipt. A changed result makes the recorded intent
// fail its path comparison. For a unit named x.service the drop-in directory ends in x.service.d,
// the name systemd searches for overrides.
linuxPolicyHoldPaths linuxPolicyHoldPathsFor(const config::AgentConfig& config) {
  const records::linuxPolicyPreparationPathSet base = records::linuxPolicyPreparationPaths(config);
  linuxPolicyHoldPaths paths;
  paths.Unit = systemd::linuxServiceNameForConfig(config);
  paths.Marker = sys::path::Join({base.ProfileRoot, std::string(kLinuxPolicyHoldMarkerName)});
  paths.Socket = sys::path::Join({base.SocketDir, std::string(kLinuxPolicyHoldSocketName)});
  paths.DropInDir = sys::path::Join({config::systemdUnitDir(), paths.Unit + ".d"});
  paths.DropIn = sys::path::Join({paths.DropInDir, std::string(kLinuxPolicyHoldDropInName)});
  return paths;
}

bool linuxPolicyHoldPathSafe(std::string_view path) {
  return readback::linuxNativePolicySystemdPathSafe(path);
}

// The closing line feed and the member order are part of the bytes that get hashed and stored. The
// issue time is an input, so calling this again with another time gives another digest; a retry
// therefore decodes the stored marker instead of building a new one.
std::string linuxPolicyHoldMarkerBytes(std::string_view lease_id, std::string_view issued_at) {
  const records::linuxNativePolicyControl control{
      std::string(records::kLinuxNativePolicyControlSchema), std::string(lease_id),
      std::string(readback::kLinuxNativePolicyReasonRecovery), std::string(issued_at)};
  return records::EncodeLinuxNativePolicyControl(control, records::ControlMemberOrder::kTable) +
         "\n";
}

std::string linuxPolicyHoldDropInBytes(const std::string& marker_path,
                                       const std::string& socket_path) {
  return readback::linuxNativePolicyDropIn(marker_path, socket_path);
}

namespace {

using Receipt = linuxPolicyUninstallPreservation;

linuxPolicyUninstallCandidateBinding requestedCandidate(const linuxPolicyHoldRequest& q) {
  return linuxPolicyUninstallCandidateBindingFor(q.HostSHA256, q.BundleSHA256, q.Sequence,
                                                 q.Transaction, q.RuntimePath);
}

// Refuses an empty path explicitly, so the result for one does not depend on the systemd path
// check.
bool safeHoldPath(const std::string& p) { return !p.empty() && linuxPolicyHoldPathSafe(p); }

// The marker bytes of an intent already recorded, checked against the request.
sys::Result<std::string> recordedMarker(const Receipt& r, const linuxPolicyHoldRequest& q,
                                        const std::string& dropin) {
  // The marker is recovered from the receipt, while the drop-in is stored only as a digest and
  // rebuilt by the caller from the two paths. A change to the generated drop-in text would thus
  // make intents recorded earlier fail the digest comparison below.
  auto decoded = sys::Base64Decode(r.HoldControlBytes);
  if (!decoded || r.HoldControlPath != q.MarkerPath || r.HoldSocketPath != q.SocketPath ||
      r.HoldDropInPath != q.DropInPath || r.HoldLeaseID != q.LeaseID ||
      r.Candidate() != requestedCandidate(q)) {
    return sys::Failf("persisted candidate hold intent is invalid or belongs to another candidate");
  }
  // Each stored digest must first have the form of a SHA-256 in hex and then match the bytes in
  // hand, so an empty or damaged digest field is refused too.
  if (!records::sha256Hex(r.HoldControlSHA256) || r.HoldControlSHA256 != sys::SHA256Hex(*decoded) ||
      !records::sha256Hex(r.HoldDropInSHA256) || r.HoldDropInSHA256 != sys::SHA256Hex(dropin)) {
    return sys::Failf("persisted candidate hold bytes do not match their hashes");
  }
  return std::move(*decoded);
}

// Records the intent on the copy in hand and commits it.
sys::Result<std::string> recordIntent(Receipt& r, std::string_view issued_at,
                                      const linuxPolicyHoldOps& ops,
                                      const linuxPolicyHoldRequest& q, const std::string& dropin) {
  // Reached when the receipt has no marker bytes. Any other hold or candidate field already set
  // means a half-filled intent, which is refused rather than completed with a new lease that could
  // contradict it.
  if (!r.HoldIntent().Unset() || !r.Candidate().Unbound()) {
    return sys::Failf("partial candidate hold intent requires recovery");
  }
  // The issue time is empty when the caller reused a lease from the receipt, so a fresh intent
  // cannot be built from an old lease without its time.
  if (!records::policyUUID(q.LeaseID) || issued_at.empty()) {
    return sys::Failf("candidate hold lease is invalid");
  }
  std::string marker = linuxPolicyHoldMarkerBytes(q.LeaseID, issued_at);
  // The generated marker is checked before it is committed, because later runs reuse the recorded
  // bytes as they are and could not repair a bad one.
  if (!readback::validateGeneratedPolicyControl(marker, q.LeaseID,
                                                readback::kLinuxNativePolicyReasonRecovery)) {
    return sys::Failf("candidate policy hold control is invalid");
  }
  // The intent is built on a copy, so a failed commit leaves the caller's receipt without it and
  // no hold file has been created yet.
  Receipt next = r;
  next.Candidate() = requestedCandidate(q);
  // The values are positional and nearly all are plain strings: marker, socket and drop-in paths,
  // lease, marker digest, drop-in digest, encoded marker. Two swapped entries would still compile,
  // so the order must follow the declaration of the type.
  next.HoldIntent() = {q.MarkerPath,
                       q.SocketPath,
                       q.DropInPath,
                       q.LeaseID,
                       sys::SHA256Hex(marker),
                       sys::SHA256Hex(dropin),
                       sys::Base64Encode(marker)};
  if (auto committed = ops.commit(next); !committed) {
    return sys::Fail(
        sys::Error::Wrap("candidate hold intent could not be durably recorded", committed.error()));
  }
  r = std::move(next);
  return marker;
}

// The marker decodes as the strict reader of the lifecycle's documents decodes them, and reads as
// the control document issued for the hold's lease (the readback's own check of it).
bool markerValid(const Receipt& r, const std::string& marker, const std::string& lease) {
  // Runs for fresh and recorded markers alike. The strict decode comes first, then the readback's
  // check against this lease and the recovery reason, and last the digest, which ties the bytes to
  // the receipt.
  records::linuxNativePolicyControl doc;
  if (!decodeLinuxPolicyUninstallJSON(marker, doc)) return false;
  readback::linuxPolicyReadbackBinding binding;
  binding.LeaseID = lease;
  binding.Reason = std::string(readback::kLinuxNativePolicyReasonRecovery);
  return readback::validNativePolicyControl(marker, binding) &&
         sys::SHA256Hex(marker) == r.HoldControlSHA256;
}

// Absent or complete: a missing file is created with the intended bytes, a present one must
// already hold them and is never written over.
sys::Status placeHoldFile(const linuxPolicyHoldOps& ops, const sys::fs::RecordDirectory& dir,
                          const std::string& path, const std::string& bytes) {
  // The directory is already open, so only the last path component is passed on; the directory
  // handed in must be the one that the full path names.
  const std::string name = sys::path::Base(path);
  auto found = ops.inspect(dir, name);
  if (!found) {
    return sys::Fail(sys::Error::Wrap("candidate hold file could not be inspected", found.error()));
  }
  // Identical bytes count as success, which lets a run repeat after either file was created.
  // Differing bytes stop the run with the file untouched.
  if (found->present) {
    if (found->bytes != bytes)
      return sys::Failf("candidate hold file differs from its durable intent");
    return sys::Ok();
  }
  if (auto created = ops.create(dir, name, bytes, 0644); !created) {
    return sys::Fail(
        sys::Error::Wrap("candidate hold file creation needs exact retry", created.error()));
  }
  return sys::Ok();
}

}  // namespace

linuxPolicyUninstallCandidateBinding linuxPolicyUninstallCandidateBindingFor(
    std::string_view host_sha256, std::string_view bundle_sha256, unsigned long long sequence,
    const release::LinuxRuntimeTransaction& transaction, std::string_view runtime_path) {
  // The sequence stands last, after six strings, and the braces fill the members by position. Both
  // the recording and the comparison of a binding go through this function, so they agree on which
  // value belongs where.
  return {std::string(host_sha256),
          std::string(bundle_sha256),
          transaction.TransactionID,
          transaction.Root,
          transaction.Helper,
          std::string(runtime_path),
          sequence};
}

sys::Status validateLinuxPolicyUninstallCandidateBinding(
    const linuxPolicyUninstallPreservation* receipt, std::string_view transaction_id,
    std::string_view host_sha256, std::string_view bundle_sha256, unsigned long long sequence,
    const release::LinuxRuntimeTransaction& transaction, std::string_view runtime_path) {
  // The null test comes first because the later terms read through the pointer. The request must
  // be complete even when the receipt is already bound, and sequence 0 counts as missing.
  if (receipt == nullptr || !records::policyUUID(transaction_id) ||
      receipt->TransactionID != transaction_id || !records::sha256Hex(host_sha256) ||
      !records::sha256Hex(bundle_sha256) || sequence == 0 || transaction.TransactionID.empty() ||
      transaction.Root.empty() || transaction.Helper.empty() || runtime_path.empty() ||
      !validateLinuxPolicyUninstallRollbackHistory(receipt)) {
    return sys::Failf("candidate lifecycle binding is incomplete");
  }
  const Receipt& r = *receipt;
  // An unbound receipt passes without being changed; the binding itself is written later, together
  // with the hold intent, in one commit.
  if (r.Candidate().Unbound()) {
    if (r.Phase != kLinuxPolicyUninstalled) {
      return sys::Failf("candidate may only be first-bound after uninstall completion");
    }
    return sys::Ok();
  }
  // The whole binding is compared, so the same host digest with a different sequence, transaction
  // or runtime path is still another candidate.
  if (r.Candidate() != linuxPolicyUninstallCandidateBindingFor(host_sha256, bundle_sha256, sequence,
                                                               transaction, runtime_path)) {
    return sys::Failf("candidate lifecycle cannot be rebound");
  }
  return sys::Ok();
}

sys::Status ensureLinuxPolicyUninstallCandidateHold(linuxPolicyUninstallPreservation& receipt,
                                                    std::string_view issued_at,
                                                    const linuxPolicyHoldOps& ops,
                                                    const linuxPolicyHoldRequest& q) {
  // Calling an empty std::function throws, so all five operations are tested up front, before a
  // commit or a file could leave the work half done. Both directories must be open as well, since
  // they are dereferenced below.
  if (!ops.commit || !ops.environment || !ops.inspect || !ops.create || !ops.reload ||
      q.Unit.empty() || !safeHoldPath(q.MarkerPath) || !safeHoldPath(q.SocketPath) ||
      !safeHoldPath(q.DropInPath) || !q.MarkerDirectory || !q.DropInDirectory) {
    return sys::Failf("candidate startup hold intent is incomplete");
  }
  HX_TRY(validateLinuxPolicyUninstallCandidateBinding(&receipt, q.TransactionID, q.HostSHA256,
                                                      q.BundleSHA256, q.Sequence, q.Transaction,
                                                      q.RuntimePath));
  const std::string dropin = linuxPolicyHoldDropInBytes(q.MarkerPath, q.SocketPath);
  std::string marker;
  // The stored marker bytes decide between resuming and starting: when present they are checked
  // and reused, when empty a new intent is recorded. Either way the receipt holds the intent
  // before the first file is placed.
  if (!receipt.HoldControlBytes.empty()) {
    marker = HX_TRY(recordedMarker(receipt, q, dropin));
  } else {
    marker = HX_TRY(recordIntent(receipt, issued_at, ops, q, dropin));
  }
  if (!markerValid(receipt, marker, q.LeaseID)) {
    return sys::Failf("persisted candidate control marker is invalid");
  }
  // The marker goes first because the drop-in refers to it by path. A failure between the two
  // leaves a marker that no drop-in names yet, and the next run accepts it and goes on.
  HX_TRY(placeHoldFile(ops, *q.MarkerDirectory, q.MarkerPath, marker));
  HX_TRY(placeHoldFile(ops, *q.DropInDirectory, q.DropInPath, dropin));
  // Reloads even when both files were already there, since an earlier run may have stopped after
  // creating them and before systemd read them.
  if (auto reloaded = ops.reload(); !reloaded) {
    return sys::Fail(sys::Error::Wrap("candidate hold unit reload failed; marker remains held",
                                      reloaded.error()));
  }
  // Without the environment check the hold counts as placed once the reload succeeded. With it,
  // both variables must appear in the environment read for the unit, with exactly the requested
  // paths.
  if (!q.CheckEnvironment) return sys::Ok();
  auto env = ops.environment(q.Unit);
  const auto named = [&](std::string_view name, const std::string& value) {
    auto it = env->find(std::string(name));
    return it != env->end() && it->second == value;
  };
  // The failed read must be tested first: the lambda dereferences the result and is only reached
  // when there is one.
  if (!env || !named(readback::kLinuxNativePolicyControlVariable, q.MarkerPath) ||
      !named(readback::kLinuxNativePolicySocketVariable, q.SocketPath)) {
    return sys::Failf("candidate hold environment was not observed");
  }
  return sys::Ok();
}

namespace {

constexpr std::string_view kHoldIncomplete = "candidate startup hold binding is incomplete";

// The operations of the hold core on the real receipt, files and systemd. The commit replaces the
// receipt only while its file still holds the copy in hand, which then becomes the written one.
linuxPolicyHoldOps installHoldOps(const linuxPolicyPrivateDirectory& private_dir,
                                  Receipt& in_hand) {
  linuxPolicyHoldOps ops;
  // The lambda keeps references to the receipt copy and the private directory, so both must
  // outlive the returned operations.
  ops.commit = [&in_hand, &private_dir](const Receipt& next) -> sys::Status {
    if (!linuxPolicyRecordUnchanged(private_dir, in_hand)) {
      return sys::Failf("lifecycle receipt changed before candidate hold intent commit");
    }
    HX_TRY(writeLinuxPolicyUninstallRecord(private_dir, next, false));
    // The copy advances only after the write succeeded; it is what the next commit in the same run
    // would compare the file with.
    in_hand = next;
    return sys::Ok();
  };
  ops.environment = [](const std::string& unit) -> sys::Result<std::map<std::string, std::string>> {
    systemd::UnitProperties props = HX_TRY(systemd::systemctlProperties(unit, {"Environment"}));
    return policy::parseSystemdEnvironment(systemd::unitProperty(props, "Environment"));
  };
  ops.inspect = [](const sys::fs::RecordDirectory& dir,
                   const std::string& name) -> sys::Result<linuxPolicyHoldFile> {
    auto read = records::readActivationFileAt(dir, name, 0, 0, kLinuxPolicyHoldFileMaxBytes);
    if (!read) {
      // Absence is the one read failure reported as a normal result, with present left false.
      // Other failures stay errors, so an unreadable or unsuitable file is not mistaken for a
      // missing one.
      if (read.error().IsNotExist()) return linuxPolicyHoldFile{};
      return sys::Failf("candidate hold file is not root-owned regular mode 0644");
    }
    // The mask drops the file type and keeps the permission and special bits: 0100644 becomes 0644
    // and passes, while 04644 keeps its set-user-ID bit and is refused.
    if ((read->info.mode & 07777) != 0644) {
      return sys::Failf("candidate hold file is not root-owned regular mode 0644");
    }
    return linuxPolicyHoldFile{std::move(read->bytes), true};
  };
  ops.create = [](const sys::fs::RecordDirectory& dir, const std::string& name,
                  std::string_view bytes, mode_t mode) {
    return records::createActivationFileAt(dir, name, bytes, mode, 0, 0);
  };
  ops.reload = [] { return systemd::systemctlDo({"daemon-reload"}); };
  return ops;
}

// Adapts the random source to the fill-a-buffer form that the UUID generator takes. The copy
// relies on receiving no more bytes than the buffer's size.
sys::Status randomInto(std::span<unsigned char> buffer) {
  std::string bytes = HX_TRY(sys::RandomBytes(buffer.size()));
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return sys::Ok();
}

}  // namespace

sys::Status installLinuxNativePolicyUninstallCandidateHold(
    const config::AgentConfig* config, linuxPolicyReinstallDirectories& dirs,
    linuxPolicyUninstallPreservation& receipt, bool check_unit_environment,
    const linuxPolicyCandidateRequest& candidate, unsigned long long release_sequence) {
  const release::HostReleaseRecord& record = candidate.Record;
  // Root is required, and the null test on the configuration precedes its first use. The
  // installation's sequence must equal the record's, so a record from another release is refused
  // before anything is created.
  if (::geteuid() != 0 || config == nullptr || receipt.Phase != kLinuxPolicyUninstalled ||
      !records::policyUUID(receipt.TransactionID) || !records::sha256Hex(candidate.BundleSHA256) ||
      release_sequence == 0 || release_sequence != record.Sequence || record.SHA256.empty() ||
      candidate.TransactionRoot.empty() || candidate.TransactionHelper.empty() ||
      !records::policyUUID(candidate.TransactionID)) {
    return sys::Failf("{}", kHoldIncomplete);
  }
  // The installer transaction must validate as activated for this record, and its archive digest
  // must equal the bundle digest. Only then are its identity and paths used for the binding.
  auto transaction = release::validateLinuxRuntimeTransactionStatus(
      candidate.TransactionRoot, candidate.TransactionHelper, candidate.TransactionID,
      release::LinuxInstallerStatus::kActivated, record);
  if (!transaction || transaction->ArchiveSHA256 != candidate.BundleSHA256) {
    return sys::Failf("candidate startup hold is not bound to the activated archive");
  }
  // A receipt already bound to a different transaction has to pass through the rollback retry step
  // first, because the core refuses to rebind a receipt. An empty identifier is a first binding
  // and skips this.
  if (!receipt.CandidateTransactionID.empty() &&
      receipt.CandidateTransactionID != candidate.TransactionID) {
    HX_TRY(persistLinuxPolicyUninstallRollbackRetry(*config, dirs.Private, receipt, candidate));
  }
  const records::linuxPolicyPreparationPathSet base = records::linuxPolicyPreparationPaths(*config);
  const auto runtime_uid = static_cast<uid_t>(receipt.RuntimeUID);
  const auto runtime_gid = static_cast<gid_t>(receipt.RuntimeGID);
  // Parents are ensured before their children. All of these directories go to root except the
  // socket directory, which is given to the runtime's user and group with mode 0700.
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(sys::path::Dir(base.ProfileRoot), 0755,
                                                             0, 0));
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(base.ProfileRoot, 0755, 0, 0));
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(linuxPolicyPrivateDir(*config), 0700,
                                                             0, 0));
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(sys::path::Dir(base.SocketDir), 0755,
                                                             0, 0));
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(base.SocketDir, 0700, runtime_uid,
                                                             runtime_gid));
  const linuxPolicyHoldPaths paths = linuxPolicyHoldPathsFor(*config);
  // Checked before the drop-in directory is made, as the marker and socket paths end up inside the
  // drop-in's text.
  if (!linuxPolicyHoldPathSafe(paths.Marker) || !linuxPolicyHoldPathSafe(paths.Socket) ||
      !linuxPolicyHoldPathSafe(paths.DropIn)) {
    return sys::Failf("unsafe candidate hold path");
  }
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(paths.DropInDir, 0755, 0, 0));
  // Opened once, by the first hold of the installation, once the directories surely exist; the
  // second hold inspects the same directories.
  if (!dirs.Marker) {
    dirs.Marker = HX_TRY(records::openActivationDirectoryNoLinks(sys::path::Dir(paths.Marker)));
  }
  if (!dirs.DropIn) dirs.DropIn = HX_TRY(records::openActivationDirectoryNoLinks(paths.DropInDir));

  linuxPolicyHoldRequest request;
  std::string issued_at;
  // A recorded lease is reused, since a new one would not match the stored intent. The issue time
  // then stays empty, because the stored marker already carries it.
  if (!receipt.HoldLeaseID.empty()) {
    request.LeaseID = receipt.HoldLeaseID;
  } else {
    request.LeaseID = HX_TRY(readback::activationUUID(randomInto));
    issued_at = sys::FormatRFC3339Millis(std::chrono::system_clock::now());
  }
  request.TransactionID = receipt.TransactionID;
  request.HostSHA256 = record.SHA256;
  request.BundleSHA256 = candidate.BundleSHA256;
  request.Sequence = record.Sequence;
  request.Transaction = *transaction;
  request.RuntimePath = record.Path;
  request.Unit = paths.Unit;
  request.MarkerPath = paths.Marker;
  request.SocketPath = paths.Socket;
  request.DropInPath = paths.DropIn;
  request.CheckEnvironment = check_unit_environment;
  request.MarkerDirectory = dirs.Marker;
  request.DropInDirectory = dirs.DropIn;

  // A separate copy serves the commit as its picture of the file on disk. It is taken after the
  // rollback step, which also receives the receipt, and must equal what the file holds or the
  // commit is refused. The core updates the caller's receipt itself once a commit succeeds.
  Receipt in_hand = receipt;
  const linuxPolicyHoldOps ops = installHoldOps(dirs.Private, in_hand);
  sys::Status held = ensureLinuxPolicyUninstallCandidateHold(receipt, issued_at, ops, request);
  return held;
}

}  // namespace harbex::host::uninstall
