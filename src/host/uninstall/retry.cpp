/*
 * Lets a candidate whose installer transaction was rolled back be retried under a new transaction,
 * and records that step in the uninstall receipt. The persist function at the end drives the work:
 * it matches the request to the receipt, reads the archived and the current journal, then checks
 * activation, the high-water binding, the "current" link and the helper's digest. What it gathered
 * goes to the rollback proof, which touches no file and builds the transition. The transition is
 * then appended to the receipt on disk, and the caller's copy follows after that write succeeds. A
 * separate history check walks the retained transitions and ties the last one to the receipt's
 * candidate.
 */
#include "host/uninstall/retry.hpp"

#include <charconv>
#include <set>

#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/trust/file_safety.hpp"
#include "host/uninstall/loader.hpp"
#include "host/uninstall/records.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::uninstall {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// A release sequence as the installer keys its bindings: decimal digits, no sign, no leading
// zero, not 0, within 64 bits.
bool canonicalSequence(std::string_view key) {
  // The value is parsed and printed back, and the text must match. "007" parses to 7 but prints as
  // "7", so it is refused; "12x" stops before the end; empty, signed or overflowing text fails in
  // from_chars.
  unsigned long long value = 0;
  const char* end = key.data() + key.size();
  auto [ptr, ec] = std::from_chars(key.data(), end, value);
  return ec == std::errc() && ptr == end && value != 0 && std::to_string(value) == key;
}

// The slot of `sequence` and `bundle` in the releases directory of `root`.
std::string slotPath(std::string_view root, unsigned long long sequence, std::string_view bundle) {
  return path::Join({root, "releases", release::fmtReleaseSlot(sequence, bundle)});
}

// A recorded prior "current" target: relative, and naming something strictly inside the
// root's releases directory.
bool priorCurrentInReleases(std::string_view root, const std::string& prior) {
  // An absolute target is refused before the join, so the containment test sees nothing but
  // relative ones. An empty one would name the root itself and is refused as well.
  if (prior.empty() || path::IsAbs(prior)) return false;
  return trust::pathWithin(path::Join({root, "releases"}), path::Join({root, prior}));
}

// The artifact a transition binds, which every retry of one lifecycle shares.
bool sameArtifact(const linuxPolicyUninstallRollbackTransition& a,
                  const linuxPolicyUninstallRollbackTransition& b) {
  // The two transaction ids and the archived journal's digest are left out on purpose, since they
  // differ from one retry to the next. Everything else in a transition has to stay fixed.
  return a.HostSHA256 == b.HostSHA256 && a.BundleSHA256 == b.BundleSHA256 &&
         a.HelperSHA256 == b.HelperSHA256 && a.Slot == b.Slot && a.Sequence == b.Sequence &&
         a.PriorCurrent == b.PriorCurrent;
}

// The caller must have checked that Recovery is present, because it is dereferenced here without a
// test.
sys::Status validateRecovery(const release::LinuxInstallerStrictJournal& j) {
  using Status = release::LinuxInstallerStatus;
  const release::LinuxInstallerTransactionRecovery& r = *j.Recovery;
  // The journal's present status has to be one that Status::Moved accepts as following PriorStatus
  // when the owner vanished. The receipt must also name a positive owner pid and one of the listed
  // forms of absence.
  if (!Status::Moved(Status::kOwnerVanished, r.PriorStatus, j.Status) || r.OwnerPID <= 0 ||
      !sys::OneOf(r.OwnerAbsence, Status::kOwnerAbsences)) {
    return sys::Failf("installer transaction recovery receipt is invalid");
  }
  return sys::Ok();
}

// The order of the baseline files matters: each backup path is built from the file's index in the
// list, so a reordered list no longer matches its backups.
sys::Status validateBaseline(const std::string& root,
                             const release::LinuxInstallerStrictJournal& j) {
  std::set<std::string> seen;
  const auto& files = j.Baseline->Files;
  for (size_t i = 0; i < files.size(); ++i) {
    const release::LinuxInstallerStrictBaselineFile& f = files[i];
    // Exists is optional, and a missing flag is refused rather than read as "absent". The insert
    // doubles as the duplicate test, so one path cannot carry two different baselines.
    if (!f.Exists || f.Path.empty() || !f.Path.starts_with('/') || f.Path != path::Clean(f.Path) ||
        !seen.insert(f.Path).second) {
      return sys::Failf("installer transaction baseline is malformed");
    }
    if (*f.Exists) {
      // The expected backup path is computed from the root, the transaction id and the index,
      // never taken from the journal. The third file, for example, must name the backup path for
      // index 2 of this very transaction.
      const std::string backup = release::linuxInstallerBackupPath(root, j.TransactionID, i);
      // The upper bound 4095 is octal 7777, the permission bits together with setuid, setgid and
      // sticky. Mode, UID and GID must be present, since 0 is a valid value and cannot stand for
      // "not recorded".
      if (!records::sha256Hex(f.SHA256) || !f.Mode || *f.Mode < 0 || *f.Mode > 4095 || !f.UID ||
          *f.UID < 0 || !f.GID || *f.GID < 0 || f.Backup != backup) {
        return sys::Failf("installer transaction baseline file binding is invalid");
      }
    } else if (!f.SHA256.empty() || !f.Backup.empty() || f.Mode || f.UID || f.GID) {
      // Mode, UID and GID are tested for presence, not value, so a file recorded as absent is
      // refused even when its UID is given as 0.
      return sys::Failf("absent installer baseline file has unexpected metadata");
    }
  }
  return sys::Ok();
}

}  // namespace

// ---- the high-water file ---------------------------------------------------------------------

sys::Status validateLinuxPolicyUninstallHighWater(std::string_view bytes,
                                                  unsigned long long sequence,
                                                  std::string_view bundle_sha256) {
  release::LinuxInstallerHighWater high_water;
  // The high water may lie above the sequence but not below it: with a high water of 7, sequence 5
  // can still pass if its own binding is there, while sequence 8 is refused.
  if (!decodeLinuxPolicyUninstallJSON(bytes, high_water) || high_water.Schema != 1 ||
      !high_water.Bindings || sequence == 0 || high_water.HighWater < sequence ||
      !records::sha256Hex(bundle_sha256)) {
    return sys::Failf("installer high-water state is unavailable or malformed");
  }
  // The whole table is checked, not just the entry looked up. With canonical keys a number has a
  // single spelling, so the lookup below by std::to_string cannot overlook an entry written as
  // "05".
  for (const auto& [key, value] : *high_water.Bindings) {
    if (!canonicalSequence(key) || !records::sha256Hex(value)) {
      return sys::Failf("installer high-water binding is malformed");
    }
  }
  // A missing binding and one to another bundle give the same refusal, so a sequence cannot be
  // reused for different contents.
  auto bound = high_water.Bindings->find(std::to_string(sequence));
  if (bound == high_water.Bindings->end() || bound->second != bundle_sha256) {
    return sys::Failf("installer high-water does not bind the retry artifact");
  }
  return sys::Ok();
}

sys::Status readLinuxPolicyUninstallHighWater(const sys::fs::RecordDirectory& root,
                                              unsigned long long sequence,
                                              std::string_view bundle_sha256) {
  // The directory is judged before the file in it is read, because whoever may write the directory
  // could replace the file. The two zeros are the required root owner and group.
  if (!records::validateActivationParentAt(root, 0, 0)) {
    return sys::Failf("installer high-water parent is not root protected");
  }
  auto read = records::readActivationFileAt(root, std::string(release::kLinuxInstallHighWaterName),
                                            0, 0, kLinuxPolicyInstallerFileMaxBytes);
  // The permission bits must be exactly 0644; a stricter 0600 is refused too.
  if (!read || (read->info.mode & 0777) != 0644) {
    return sys::Failf("installer high-water file is unavailable or unsafe");
  }
  return validateLinuxPolicyUninstallHighWater(read->bytes, sequence, bundle_sha256);
}

sys::Status readLinuxPolicyUninstallHighWaterOfRoot(const std::string& root,
                                                    unsigned long long sequence,
                                                    std::string_view bundle_sha256) {
  // The opener takes the path of a file and opens its parent, which is why the high-water file's
  // path is built first and the root is not passed directly.
  const std::string p = path::Join({root, release::kLinuxInstallHighWaterName});
  auto dir = records::openValidatedActivationParent(p, 0, 0);
  if (!dir) return sys::Failf("installer high-water parent is not root protected");
  return readLinuxPolicyUninstallHighWater(*dir, sequence, bundle_sha256);
}

// ---- installer journals ----------------------------------------------------------------------

sys::Result<release::LinuxInstallerStrictJournal> validateLinuxPolicyUninstallTransactionJournal(
    const std::string& p, std::string_view bytes) {
  release::LinuxInstallerStrictJournal j;
  if (!decodeLinuxPolicyUninstallJSON(bytes, j)) {
    return sys::Failf("installer transaction journal is not a strict root-protected record");
  }
  // Status is not judged here, since both archived and live journals pass through; the rollback
  // proof later asks for rolled back in one and activated in the other. An empty baseline list is
  // refused.
  if (j.Schema != 1 || !records::policyUUID(j.TransactionID) || j.Sequence == 0 ||
      !records::sha256Hex(j.ArchiveSHA256) || !records::sha256Hex(j.HelperSHA256) ||
      j.Slot.empty() || j.Lock.empty() || !j.Baseline || j.Baseline->Schema != 1 ||
      j.Baseline->Files.empty()) {
    return sys::Failf("installer transaction journal binding is invalid");
  }
  if (j.Recovery) HX_TRY(validateRecovery(j));
  // The root is derived from where the journal lies. The live journal sits directly in the root,
  // so one Dir is enough; an archived one such as /r/<history>/<id>.json needs two to reach /r. A
  // wrong root would make the backup paths in the baseline check fail.
  const std::string root = p.ends_with(release::kLinuxInstallTransactionJournal)
                               ? path::Dir(p)
                               : path::Dir(path::Dir(p));
  HX_TRY(validateBaseline(root, j));
  return j;
}

namespace {

sys::Result<linuxPolicyJournalRead> transactionJournalFrom(
    const std::string& p, sys::Result<records::linuxPolicyActivationFileRead> read) {
  if (!read) {
    return sys::Fail(sys::Error::WithCause(
        "installer transaction journal is not a strict root-protected record", read.error()));
  }
  linuxPolicyJournalRead out;
  // Parsing must come before the move below, or the validator would be given a moved-from string.
  // The raw bytes are kept beside the parsed journal because the transition records the digest of
  // the archived file exactly as read.
  out.journal = HX_TRY(validateLinuxPolicyUninstallTransactionJournal(p, read->bytes));
  out.bytes = std::move(read->bytes);
  return out;
}

}  // namespace

// The entry's full path is handed on with the bytes because the validator works out the installer
// root from it.
sys::Result<linuxPolicyJournalRead> readLinuxPolicyUninstallTransactionJournal(
    const sys::fs::RecordDirectory& dir, const std::string& name) {
  // The protected read also refuses a file that group or others may write.
  return transactionJournalFrom(
      dir.EntryPath(name),
      records::readActivationFileAt(dir, name, 0, 0, kLinuxPolicyInstallerFileMaxBytes));
}

// ---- the rollback proof and the retry history ------------------------------------------------

sys::Result<linuxPolicyUninstallRollbackTransition> validateLinuxPolicyUninstallRollbackProof(
    const linuxPolicyUninstallPreservation* receipt, std::string_view archived_journal_sha256,
    std::string_view host_sha256, std::string_view bundle_sha256, std::string_view helper_sha256,
    const linuxPolicyRollbackProofInput& input) {
  // The field checks share one message, so a refusal does not tell which comparison failed. The
  // two history refusals further down have their own.
  const auto refused = [] {
    return sys::Failf("archived rollback does not authorize this exact candidate retry");
  };
  if (receipt == nullptr || receipt->Phase != kLinuxPolicyUninstalled ||
      !records::policyUUID(receipt->CandidateTransactionID)) {
    return refused();
  }
  const release::LinuxInstallerStrictJournal& a = input.Archived;
  const release::LinuxInstallerStrictJournal& c = input.Current;
  // The root is taken from the lock path before that path has been judged. The layout check below
  // makes up for it by rebuilding both the lock and the slot path from this root and requiring
  // equality.
  const std::string root = path::Dir(input.LockPath);
  using Status = release::LinuxInstallerStatus;
  // The archived journal must be the receipt's own candidate transaction, rolled back, and the
  // current one a different transaction, activated. Equal ids would let one attempt serve as its
  // own predecessor.
  const bool journals = a.Schema == 1 && a.Status == Status::kRolledBack &&
                        a.TransactionID == receipt->CandidateTransactionID && c.Schema == 1 &&
                        c.Status == Status::kActivated && records::policyUUID(c.TransactionID) &&
                        c.TransactionID != a.TransactionID;
  // Receipt, archived journal and current journal must agree on sequence, bundle, helper, slot and
  // lock, so a retry cannot bring in another artifact under the old candidate's name.
  const bool artifact =
      receipt->CandidateReleaseSequence == a.Sequence && a.Sequence == c.Sequence &&
      a.ArchiveSHA256 == receipt->CandidateBundleSHA256 &&
      c.ArchiveSHA256 == receipt->CandidateBundleSHA256 && helper_sha256 == a.HelperSHA256 &&
      helper_sha256 == c.HelperSHA256 && a.Slot == input.SlotPath && c.Slot == input.SlotPath &&
      a.Lock == input.LockPath && c.Lock == input.LockPath;
  const bool digests = records::sha256Hex(archived_journal_sha256) &&
                       records::sha256Hex(host_sha256) && records::sha256Hex(helper_sha256) &&
                       host_sha256 == receipt->CandidateHostSHA256 &&
                       bundle_sha256 == receipt->CandidateBundleSHA256;
  // The retry must start from the same "current" its rolled-back attempt found, and that one
  // lies among the root's own releases.
  const bool prior = a.PriorCurrent == c.PriorCurrent &&
                     (!a.PriorCurrent || priorCurrentInReleases(root, *a.PriorCurrent));
  // The slot is rebuilt from the receipt's sequence and bundle digest, and "current" must already
  // resolve to it.
  const bool layout = input.ResolvedCurrent == input.SlotPath &&
                      records::absClean(input.LockPath) &&
                      input.LockPath == path::Join({root, release::kLinuxInstallTransactionLock}) &&
                      records::absClean(input.SlotPath) &&
                      input.SlotPath == slotPath(root, receipt->CandidateReleaseSequence,
                                                 receipt->CandidateBundleSHA256);
  if (!journals || !artifact || !digests || !prior || !layout) return refused();

  linuxPolicyUninstallRollbackTransition next;
  next.PreviousTransactionID = a.TransactionID;
  next.TransactionID = c.TransactionID;
  next.ArchivedJournalSHA256 = std::string(archived_journal_sha256);
  next.HostSHA256 = std::string(host_sha256);
  next.BundleSHA256 = std::string(bundle_sha256);
  next.HelperSHA256 = std::string(helper_sha256);
  next.Slot = input.SlotPath;
  next.Sequence = a.Sequence;
  next.PriorCurrent = a.PriorCurrent;

  // Each transition must start where the last one ended. If A was rolled back and B retried it,
  // the history holds A to B; when B is rolled back in turn and C activated, the archived id must
  // be B, which gives B to C.
  const auto& kept = receipt->RollbackTransitions;
  if (!kept.empty() &&
      (kept.back().TransactionID != a.TransactionID || !sameArtifact(kept.back(), next))) {
    return sys::Failf("candidate retry transition conflicts with retained history");
  }
  // At the limit one more is refused, so after the append the list holds at most the maximum,
  // which the history check still accepts.
  if (kept.size() >= kLinuxPolicyMaxRollbackTransitions) {
    return sys::Failf("candidate retry history reached its bounded reconciliation limit");
  }
  return next;
}

sys::Status validateLinuxPolicyUninstallRollbackHistory(
    const linuxPolicyUninstallPreservation* receipt) {
  if (receipt == nullptr ||
      receipt->RollbackTransitions.size() > kLinuxPolicyMaxRollbackTransitions) {
    return sys::Failf("candidate retry history is invalid or exceeds its bound");
  }
  const auto& history = receipt->RollbackTransitions;
  // The two sets hold the ids on either side of the earlier transitions and let the loop refuse a
  // chain that returns to an id already used.
  std::set<std::string> previous_ids;
  std::set<std::string> transaction_ids;
  for (size_t i = 0; i < history.size(); ++i) {
    const linuxPolicyUninstallRollbackTransition& t = history[i];
    // After A to B and B to C, a step C to A is refused because A is already a previous id. The
    // link to the entry before is tested from the second entry on, as the first has none.
    const bool chained =
        records::policyUUID(t.PreviousTransactionID) && records::policyUUID(t.TransactionID) &&
        t.PreviousTransactionID != t.TransactionID && records::sha256Hex(t.ArchivedJournalSHA256) &&
        records::sha256Hex(t.HostSHA256) && records::sha256Hex(t.BundleSHA256) &&
        records::sha256Hex(t.HelperSHA256) && t.Sequence != 0 && !t.Slot.empty() &&
        !previous_ids.contains(t.PreviousTransactionID) &&
        !previous_ids.contains(t.TransactionID) && !transaction_ids.contains(t.TransactionID) &&
        (i == 0 || t.PreviousTransactionID == history[i - 1].TransactionID);
    if (!chained) return sys::Failf("candidate retry history chain is malformed");
    // The root is recovered from the slot itself: /r/releases/<slot> gives /r. The slot must then
    // equal the one built from the entry's own sequence and bundle.
    const std::string root = path::Dir(path::Dir(t.Slot));
    if (!records::absClean(t.Slot) || t.Slot != slotPath(root, t.Sequence, t.BundleSHA256)) {
      return sys::Failf("candidate retry history slot is not canonical");
    }
    if (t.PriorCurrent && !priorCurrentInReleases(root, *t.PriorCurrent)) {
      return sys::Failf("candidate retry history predecessor path is invalid");
    }
    // Comparing neighbours is enough: equality carries along the chain, and the last entry is
    // compared with the receipt's candidate below.
    if (i > 0 && !sameArtifact(t, history[i - 1])) {
      return sys::Failf("candidate retry history changed immutable artifact binding");
    }
    // The ids are added after the entry has passed, so that it is not tested against itself.
    previous_ids.insert(t.PreviousTransactionID);
    transaction_ids.insert(t.TransactionID);
  }
  // An empty history is valid and means no retry was recorded; the candidate fields are then not
  // looked at.
  if (history.empty()) return sys::Ok();
  const linuxPolicyUninstallRollbackTransition& last = history.back();
  if (last.TransactionID != receipt->CandidateTransactionID) {
    return sys::Failf("candidate retry history does not end at the current transaction");
  }
  const std::string candidate_slot =
      slotPath(receipt->CandidateTransactionRoot, receipt->CandidateReleaseSequence,
               receipt->CandidateBundleSHA256);
  // The receipt's candidate fields name no helper digest to compare here, so the helper is tied by
  // place: its path must lie inside the last slot and carry the installer's helper name.
  if (last.HostSHA256 != receipt->CandidateHostSHA256 ||
      last.BundleSHA256 != receipt->CandidateBundleSHA256 ||
      last.Sequence != receipt->CandidateReleaseSequence || last.Slot != candidate_slot ||
      !trust::pathWithin(last.Slot, receipt->CandidateTransactionHelper) ||
      path::Base(receipt->CandidateTransactionHelper) != release::kLinuxInstallTransactionHelper) {
    return sys::Failf("candidate retry history does not bind the retained candidate");
  }
  return sys::Ok();
}

namespace {

// The request retries the very candidate the receipt is bound to, under another transaction, and
// the receipt in hand is still the pending one on disk.
sys::Status proveRetryOfBoundCandidate(const config::AgentConfig& config,
                                       const linuxPolicyPrivateDirectory& private_dir,
                                       const linuxPolicyUninstallPreservation& receipt,
                                       const linuxPolicyCandidateRequest& request) {
  const release::HostReleaseRecord& record = request.Record;
  // Everything but the transaction id must match the receipt. The same id would be no retry, and a
  // receipt with no candidate transaction has nothing to retry.
  if (receipt.Phase != kLinuxPolicyUninstalled || receipt.CandidateTransactionID.empty() ||
      receipt.CandidateTransactionID == request.TransactionID ||
      receipt.CandidateTransactionRoot != request.TransactionRoot ||
      receipt.CandidateTransactionHelper != request.TransactionHelper ||
      receipt.CandidateRuntimePath != record.Path || receipt.CandidateHostSHA256 != record.SHA256 ||
      receipt.CandidateBundleSHA256 != request.BundleSHA256 ||
      receipt.CandidateReleaseSequence != record.Sequence) {
    return sys::Failf("candidate retry does not match the retained lifecycle binding");
  }
  // The receipt is loaded again and compared as a whole, so a caller holding an outdated copy is
  // stopped before any installer file is read. A load error and a missing receipt are refused
  // alike.
  auto pending = loadLinuxNativePolicyUninstallReceipt(&config, private_dir);
  if (!pending || !*pending || **pending != receipt) {
    return sys::Failf("candidate retry local authority CAS failed");
  }
  return sys::Ok();
}

// Where the installer keeps what the proof reads, under a root given in its one canonical form.
struct RetryPaths {
  std::string root, lock, slot, archived;
};

sys::Result<RetryPaths> retryPaths(const linuxPolicyUninstallPreservation& receipt,
                                   const linuxPolicyCandidateRequest& request) {
  // The root must already be in canonical form and is not corrected, because the paths built from
  // it are later compared as plain strings with those in the journals.
  const std::string& root = request.TransactionRoot;
  auto absolute = path::Abs(root);
  if (!absolute || *absolute != root || !records::absClean(root)) {
    return sys::Failf("candidate retry transaction root is not canonical");
  }
  // The archive is named by the receipt's transaction id, the rolled-back one, and not by the id
  // of the request.
  return RetryPaths{root, path::Join({root, release::kLinuxInstallTransactionLock}),
                    slotPath(root, request.Record.Sequence, request.BundleSHA256),
                    path::Join({root, release::kLinuxInstallHistoryName,
                                receipt.CandidateTransactionID + ".json"})};
}

// The rolled-back attempt, as the installer archived it.
sys::Result<linuxPolicyJournalRead> readArchivedRollback(const RetryPaths& paths) {
  // The archive is where a rolled-back journal is proven from: only root may have put it there.
  auto history = records::openActivationDirectoryNoLinks(path::Dir(paths.archived));
  if (!history) return sys::Failf("prior rollback history is unavailable");
  // The mode must be exactly 0700. The journal is then read through this opened directory, so the
  // directory judged is the one used.
  if (history->Info().uid != 0 || (history->Info().mode & 0777) != 0700) {
    return sys::Failf("prior rollback history directory is not root protected");
  }
  return readLinuxPolicyUninstallTransactionJournal(*history, path::Base(paths.archived));
}

// The transaction root, which holds the retry's own journal and the high-water file, opened once.
sys::Result<sys::fs::RecordDirectory> openTransactionRoot(const RetryPaths& paths) {
  const std::string current_path =
      path::Join({paths.root, release::kLinuxInstallTransactionJournal});
  auto transaction_root = records::openValidatedActivationParent(current_path, 0, 0);
  if (!transaction_root) {
    return sys::Failf("current transaction journal parent is not root protected");
  }
  return std::move(*transaction_root);
}

// The retry is activated, for the same artifact, under the high-water binding of its sequence.
sys::Status proveActivatedRetry(const linuxPolicyCandidateRequest& request,
                                const sys::fs::RecordDirectory& transaction_root,
                                const release::LinuxInstallerStrictJournal& current) {
  const release::HostReleaseRecord& record = request.Record;
  // The installer's status proof is made separately from the journal already read, so its
  // transaction id is compared with that journal's to make sure both speak of the same
  // transaction.
  auto proven = release::validateLinuxRuntimeTransactionStatus(
      request.TransactionRoot, request.TransactionHelper, request.TransactionID,
      release::LinuxInstallerStatus::kActivated, record);
  if (!proven || proven->TransactionID != current.TransactionID ||
      proven->Sequence != record.Sequence || proven->ArchiveSHA256 != request.BundleSHA256) {
    return sys::Failf("new retry transaction is not the exact activated candidate");
  }
  return readLinuxPolicyUninstallHighWater(transaction_root, record.Sequence, request.BundleSHA256);
}

// Where the root's "current" link leads, which must be the retry's slot.
sys::Result<std::string> resolvedCurrentSlot(const RetryPaths& paths) {
  const std::string current_link = path::Join({paths.root, "current"});
  // Lstat looks at the entry itself and EvalSymlinks at where it leads. Both are needed: a real
  // directory named "current" would resolve but is not a link.
  auto link = fs::Lstat(current_link);
  auto resolved = fs::EvalSymlinks(current_link);
  if (!link || !link->IsSymlink() || !resolved || *resolved != paths.slot) {
    return sys::Failf("activated candidate current projection is inconsistent");
  }
  return std::move(*resolved);
}

// The helper on disk is the one the retry's journal recorded.
sys::Result<std::string> retryHelperDigest(const linuxPolicyCandidateRequest& request,
                                           const std::string& slot,
                                           const release::LinuxInstallerStrictJournal& current) {
  // Hashed from the descriptor the helper was judged on, as the transaction proof hashes it.
  auto helper = release::digestLinuxRuntimeTransactionHelper(slot, request.TransactionHelper);
  if (!helper || helper->sha256 != current.HelperSHA256) {
    return sys::Failf("candidate retry helper provenance changed");
  }
  return std::move(helper->sha256);
}

// The receipt gains the transition and follows the candidate to the retry's transaction, written
// only over the very receipt the proof was made for.
sys::Status commitRetryTransition(const config::AgentConfig& config,
                                  const linuxPolicyPrivateDirectory& private_dir,
                                  linuxPolicyUninstallPreservation& receipt,
                                  const std::string& transaction_id,
                                  linuxPolicyUninstallRollbackTransition transition) {
  // The changes are made on a copy, so a failure below leaves the caller's receipt as it was.
  linuxPolicyUninstallPreservation next = receipt;
  next.RollbackTransitions.push_back(std::move(transition));
  // This must change together with the appended transition, since the history check requires the
  // last transition to end at the candidate's transaction id.
  next.CandidateTransactionID = transaction_id;

  // A receipt is named only by its lifecycle's id; any other is refused by its own words.
  if (auto named = linuxPolicyUninstallPreservationPath(config, receipt.TransactionID); !named) {
    return std::unexpected(named.error());
  }
  // The proof took several file reads since the receipt was first compared, so it is compared with
  // the disk once more right before the write.
  if (!linuxPolicyRecordUnchanged(private_dir, receipt)) {
    return sys::Failf("lifecycle receipt changed before verified retry transition");
  }
  if (auto written = writeLinuxPolicyUninstallRecord(private_dir, next, false); !written) {
    return sys::Fail(
        sys::Error::WithCause("verified retry transition could not be committed", written.error()));
  }
  receipt = std::move(next);
  return sys::Ok();
}

}  // namespace

// The receipt is both input and output: on success it holds the new transition and transaction id,
// on an error it is unchanged. The same retry asked again with the updated receipt is refused,
// because its transaction id is then already the bound one.
sys::Status persistLinuxPolicyUninstallRollbackRetry(const config::AgentConfig& config,
                                                     const linuxPolicyPrivateDirectory& private_dir,
                                                     linuxPolicyUninstallPreservation& receipt,
                                                     const linuxPolicyCandidateRequest& request) {
  HX_TRY(proveRetryOfBoundCandidate(config, private_dir, receipt, request));
  const RetryPaths paths = HX_TRY(retryPaths(receipt, request));
  const linuxPolicyJournalRead archived = HX_TRY(readArchivedRollback(paths));
  // This one opened directory serves both the current journal and the high-water file, so the two
  // come from the same root directory.
  const sys::fs::RecordDirectory transaction_root = HX_TRY(openTransactionRoot(paths));
  const linuxPolicyJournalRead current = HX_TRY(readLinuxPolicyUninstallTransactionJournal(
      transaction_root, std::string(release::kLinuxInstallTransactionJournal)));
  HX_TRY(proveActivatedRetry(request, transaction_root, current.journal));
  const std::string resolved = HX_TRY(resolvedCurrentSlot(paths));
  const std::string helper_sha256 = HX_TRY(retryHelperDigest(request, paths.slot, current.journal));

  linuxPolicyRollbackProofInput input{archived.journal, current.journal, paths.slot, paths.lock,
                                      resolved};
  // The digest is taken over the archived bytes as they were read and parsed, not over a second
  // read, so it describes the very journal the proof judges.
  linuxPolicyUninstallRollbackTransition transition =
      HX_TRY(validateLinuxPolicyUninstallRollbackProof(&receipt, sys::SHA256Hex(archived.bytes),
                                                       request.Record.SHA256, request.BundleSHA256,
                                                       helper_sha256, input));
  return commitRetryTransition(config, private_dir, receipt, request.TransactionID,
                               std::move(transition));
}

}  // namespace harbex::host::uninstall
