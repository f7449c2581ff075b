/*
 * Prepares and aborts a first Linux install over an enrollment that was already on disk. Prepare
 * proves the installer transaction, its file baseline, the preserved enrollment and the absent
 * service, then writes a recovery record. Abort holds that record against the same sources,
 * removes the candidate's unit, clears the release state, runs the installer helper's rollback and
 * reads the outcome back. Both fill a shared context in order: binding, baseline, enrollment,
 * unit. The record moves to "stopping" before the first change, which is what lets an interrupted
 * abort run again.
 */
#include "host/lifecycle/unregistered_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/lifecycle/activation_journal.hpp"
#include "host/lifecycle/agent_readiness.hpp"
#include "host/lifecycle/install.hpp"
#include "host/lifecycle/install_recovery.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/crypto.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::lifecycle {

// Defined further down, used before.
sys::Status linuxUnregisteredTrustedBackup(const std::string& backup);
sys::Status linuxUnregisteredPathAbsent(const std::string& path);
sys::Result<trust::linuxUnregisteredFile> readUnregisteredContext(
    const std::string& path, const config::AgentConfig& enrollment, bool root_owner_required);
sys::Status linuxUnregisteredDirectory(const std::string& directory, const sys::fs::FileInfo& info,
                                       const config::AgentConfig& enrollment);

namespace {

sys::Error failure(std::string_view message) { return sys::Error(std::string(message)); }

// The digest is a directory name in the path, so a record's path can be recomputed from its
// digest. The state and journal checks below rely on this to refuse a path that points anywhere
// else.
std::string releasePath(std::string_view sha256) {
  return sys::path::Join({config::linuxHostInstallRoot(), "releases", sha256, "harbex-agent"});
}

std::string mainUnitFor(const config::AgentConfig& enrollment) {
  return systemd::linuxServiceNameForConfig(enrollment);
}

// An empty string passes, so a caller has to fix the length itself, as slotNameFor does.
bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"
bool versionedUUID(std::string_view id) { return release::linuxInstallerTransactionID(id); }

// "^<sequence>-[0-9a-f]{16}$"
bool slotNameFor(std::string_view name, unsigned long long sequence) {
  // For sequence 42 the prefix is "42-" and the name must have 19 characters, the last 16 of them
  // lower-case hexadecimal. Comparing with the printed number also refuses a padded "042-".
  const std::string prefix = fmt::format("{}-", sequence);
  return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
         lowerHex(name.substr(prefix.size()));
}

// The high-water is left out on purpose of the test: a cleared state keeps it and still counts as
// having no releases.
bool noReleases(const release::HostReleaseState& state) {
  return !state.Desired && !state.Active && !state.Previous && !state.Pending;
}

// Compares the number and the release recorded for it, so two different releases admitted under
// one sequence do not pass as equal.
bool sameHighWater(const release::HostReleaseState& a, const release::HostReleaseState& b) {
  return a.HighWater == b.HighWater &&
         release::sameHostRelease(a.HighWaterRelease, b.HighWaterRelease);
}

sys::Result<HostActivationJournal> decodeActivationHistory(const std::string& bytes) {
  const sys::Json value = HX_TRY(sys::Decode(bytes));
  return HostActivationJournal::FromJson(value);
}

// A null result means that the baseline does not mention the path, which differs from an entry
// whose Exists is false: that one records the path as absent. The pointer refers into the map and
// is valid only while the map keeps the entry.
const linuxUnregisteredBaselineFile* entryFor(const linuxUnregisteredBaselineMap& baseline,
                                              const std::string& path) {
  auto it = baseline.find(path);
  return it == baseline.end() ? nullptr : &it->second;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

sys::Json linuxUnregisteredHistory::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<linuxUnregisteredHistory> linuxUnregisteredHistory::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<linuxUnregisteredHistory>(value);
}

sys::Json linuxUnregisteredRecovery::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<linuxUnregisteredRecovery> linuxUnregisteredRecovery::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<linuxUnregisteredRecovery>(value);
}

// ---- the proofs -------------------------------------------------------------------------------

std::string linuxUnregisteredHash(std::string_view bytes) { return sys::SHA256Hex(bytes); }

// Ties the request to one transaction. The candidate's identity is checked first, then the
// transaction's status is proven for that candidate, and only then is the installer's journal read
// from the proven root. The caller names the status it requires: prepare asks for pending, abort
// for the one the helper rolls back from.
sys::Result<linuxUnregisteredBinding> linuxUnregisteredTarget(
    const LinuxInstallRecoveryRequest& request, std::string_view required_status) {
  if (::geteuid() != 0 || request.Sequence == 0 || !trust::matchesVersionPattern(request.Version) ||
      !trust::matchesSHA256HexPattern(request.ExpectedSHA256)) {
    return sys::Failf("Linux unregistered recovery requires root and exact candidate identity");
  }
  linuxUnregisteredBinding binding;
  // The path is derived from the digest and not taken from the request, so a caller cannot point
  // the recovery at another executable.
  binding.Target =
      release::HostReleaseRecord{request.Sequence, request.Version, request.ExpectedSHA256,
                                 releasePath(request.ExpectedSHA256), ""};
  constexpr std::string_view lacks =
      "unregistered recovery lacks an exact signed runtime transaction";
  // No transaction named is no error to wrap: it prints as Go prints a nil error.
  if (!release::linuxRuntimeTransactionNamed(request.Root, request.Helper, request.TransactionID)) {
    return sys::Failf("{}: <nil>", lacks);
  }
  auto proof = release::validateLinuxRuntimeTransactionStatus(
      request.Root, request.Helper, request.TransactionID, required_status, binding.Target);
  if (!proof) return sys::Fail(sys::Error::Wrap(lacks, proof.error()));
  // From here on the root and the helper are read from the proof's result, not from the request.
  binding.Transaction = *proof;
  HX_TRY(trust::validateRootOwnedPublicDirectory(binding.Transaction.Root, false));
  // The proof above opened the helper without following a link anywhere on its path.
  HX_TRY(verifyLinuxInstallSource(binding.Transaction.Helper));
  const sys::Json document = HX_TRY(trust::readLinuxFreshTrustedJSON(
      sys::path::Join({binding.Transaction.Root, release::kLinuxInstallTransactionJournal})));
  binding.Journal = HX_TRY(linuxUnregisteredTransaction::FromJson(document));
  // A prior "current" would mean an upgrade, which has a runtime to go back to; this recovery
  // handles only an install that started with none.
  if (!binding.Journal.priorCurrentOrEmpty().empty() || binding.Journal.baselineSchema() != 1) {
    return sys::Failf("unregistered recovery refuses a prior runtime or missing baseline");
  }
  HX_TRY(validateLinuxFreshLock(binding.Transaction.Root, binding.Journal));
  return binding;
}

std::string linuxUnregisteredBaselineEncoding(const linuxUnregisteredTransaction& journal) {
  // A journal without a baseline is encoded as an empty default record. The digest of this text is
  // stored by prepare and compared by abort, so the encoding has to stay the same between the two
  // runs.
  return sys::EncodeCompact(sys::EncodeRecord(
      journal.Baseline.value_or(release::LinuxInstallerBaseline<unsigned int>{})));
}

namespace {

constexpr std::string_view kBackupDigestChanged = "unregistered baseline backup digest changed";

// A backup that the recovery goes on to load: its bytes read once, through a descriptor judged as
// the baseline proof judged it, and held to the digest the installer recorded, so that what is
// loaded is what was proven and not what the path names by the time it is read again.
// The bound is the loader's own, as when the backup was loaded by its path.
sys::Result<std::string> readProvenBackup(const linuxUnregisteredBaselineFile& entry, size_t limit,
                                          nlink_t max_links = 0) {
  sys::fs::Record record =
      HX_TRY(sys::fs::ReadRecord(entry.Backup, trust::unregisteredBackupRule(limit, max_links)));
  if (linuxUnregisteredHash(record.bytes) != entry.SHA256) {
    return sys::Fail(failure(kBackupDigestChanged));
  }
  return std::move(record.bytes);
}

}  // namespace

// Turns the journal's file list into a map keyed by path, proving each entry on the way. The order
// of the list matters, because an entry's backup path is derived from its index. An empty list
// gives an empty map here; the entries that the recovery needs are demanded later, by
// linuxUnregisteredConfig.
sys::Result<linuxUnregisteredBaselineProof> linuxUnregisteredBaseline(
    const release::LinuxRuntimeTransaction& transaction,
    const linuxUnregisteredTransaction& journal) {
  linuxUnregisteredBaselineProof proof;
  const std::vector<linuxUnregisteredBaselineFile>& files = journal.baselineFiles();
  for (size_t index = 0; index < files.size(); ++index) {
    const linuxUnregisteredBaselineFile& entry = files[index];
    // Only the cleaned spelling is accepted: "/etc/a/../b" cleans to "/etc/b" and is refused.
    // Lookups and the duplicate test below compare plain strings and depend on that. Exists must
    // be set as well, since later code dereferences it without asking.
    if (!sys::path::IsAbs(entry.Path) || sys::path::Clean(entry.Path) != entry.Path ||
        !entry.Exists) {
      return sys::Failf("unregistered baseline has an invalid path or presence proof");
    }
    if (proof.Files.contains(entry.Path)) {
      return sys::Failf("unregistered baseline has a duplicate path");
    }
    if (*entry.Exists) {
      const std::string backup =
          release::linuxInstallerBackupPath(transaction.Root, transaction.TransactionID, index);
      // The backup has to be the very path computed for this transaction and index, so the journal
      // cannot name another file. The mode may hold the twelve permission bits and nothing above
      // them.
      if (entry.Backup != backup || !trust::matchesSHA256HexPattern(entry.SHA256) ||
          entry.Mode > 07777) {
        return sys::Failf("unregistered baseline backup binding is invalid");
      }
      HX_TRY(linuxUnregisteredTrustedBackup(entry.Backup));
      // The checks above are the installer's messages, made on the path; the digest is taken
      // through a descriptor judged again, so it covers the file that was checked.
      auto digest =
          sys::fs::DigestRecord(entry.Backup, trust::unregisteredBackupRule(std::nullopt));
      if (!digest || digest->sha256 != entry.SHA256) {
        return sys::Fail(failure(kBackupDigestChanged));
      }
    }
    // Entries recorded as absent are kept too; that is how later checks know that a path must not
    // exist.
    proof.Files.emplace(entry.Path, entry);
  }
  // Covers the whole encoded baseline, so a change to an owner, a mode or an absent entry shows up
  // as well as a change to a backup.
  proof.Digest = linuxUnregisteredHash(linuxUnregisteredBaselineEncoding(journal));
  return proof;
}

sys::Status linuxUnregisteredTrustedBackup(const std::string& backup) {
  // The backup is opened without following a link anywhere on its path (a link reads as a
  // lifecycle path through a link), and it and the directories above it are judged on what the
  // open found: the file first, then the way to it.
  const sys::fs::DirJudge trusted =
      trust::rootDirectoryJudge("unregistered backup has an untrusted parent");
  std::optional<sys::Error> untrusted;
  sys::fs::TrustOptions options;
  options.kind = sys::fs::FileKind::kAny;
  // The judge notes the first untrusted directory and still returns Ok, so the open goes on. That
  // lets a problem with the file itself be reported ahead of one with its parents; the noted error
  // is returned further down.
  options.judge = [&](const std::string& dir, const sys::fs::FileInfo& info) -> sys::Status {
    if (auto judged = trusted(dir, info); !judged && !untrusted) untrusted = judged.error();
    return sys::Ok();
  };
  auto file = sys::fs::OpenTrusted(HX_TRY(sys::path::Abs(backup)), options);
  if (!file) {
    if (file.error().Is(sys::fs::kTrustSymlink)) {
      return sys::Fail(trust::lifecyclePathError(file.error()));
    }
    // What cannot be opened reads as the status check of the source words it.
    HX_TRY(verifyLinuxInstallSource(backup));
    return sys::Fail(file.error());
  }
  HX_TRY(verifyLinuxInstallSourceStatus(file->info));
  if (untrusted) return sys::Fail(*untrusted);
  // The root directory gets its own judgement at the end. O_PATH is enough, as the descriptor
  // serves only for the Fstat.
  const sys::UniqueFd root = HX_TRY(sys::fs::Open("/", O_PATH | O_DIRECTORY));
  return trusted("/", HX_TRY(sys::fs::Fstat(root.get(), "/")));
}

// Loads the enrollment from its protected backup rather than from the live file, and checks that
// it fits this kind of install. The baseline must come from linuxUnregisteredBaseline, which has
// made sure that Exists is set and that the backups match their digests.
sys::Result<config::AgentConfig> linuxUnregisteredConfig(
    const linuxUnregisteredBaselineMap& baseline,
    const release::LinuxRuntimeTransaction& transaction) {
  const std::string explicit_path = config::explicitLinuxConfigPath();
  const linuxUnregisteredBaselineFile* config_entry =
      explicit_path.empty() ? nullptr : entryFor(baseline, explicit_path);
  if (config_entry == nullptr || !*config_entry->Exists) {
    return sys::Failf("unregistered recovery requires an explicitly preserved enrollment");
  }
  const std::string config_bytes =
      HX_TRY(readProvenBackup(*config_entry, config::kMaxAgentConfigBytes));
  config::AgentConfig enrollment =
      HX_TRY(config::decodeAgentConfig(config_bytes, config_entry->Backup));
  // The bytes came from the backup, but later reads and baseline lookups go by enrollment.Path and
  // need the live location.
  enrollment.Path = explicit_path;
  const linuxUnregisteredBaselineFile* identity =
      entryFor(baseline, config::platformIdentityPath());
  const linuxUnregisteredBaselineFile* unit =
      entryFor(baseline, config::serviceUnitPath(mainUnitFor(enrollment)));
  // Both entries must be listed, with different demands: the identity may be recorded as present
  // or absent, while the unit must be recorded as absent, since a unit there before the install
  // would mean a prior service.
  if (identity == nullptr || unit == nullptr || *unit->Exists) {
    return sys::Failf(
        "unregistered recovery refuses a prior service or incomplete identity baseline");
  }
  if (enrollment.AuthorityProfile != "standard_user" &&
      enrollment.AuthorityProfile != "linux_root_full_send") {
    return sys::Failf("unregistered enrollment lacks its exact Linux authority");
  }
  if (sys::process::Getenv("HARBEX_RUNTIME_TRANSACTION_ROOT").empty()) {
    // Without an override the fixed roots say which edition they serve.
    const std::vector<std::string> other_edition =
        config::linuxDefaultRuntimeTransactionRootsFor(!config::isPrivilegedProfile(enrollment));
    // The negated profile asks for the roots of the other edition. A privileged enrollment is thus
    // refused when the transaction sits in a default root of the unprivileged edition, and the
    // reverse.
    if (std::ranges::find(other_edition, transaction.Root) != other_edition.end()) {
      return sys::Failf("unregistered enrollment belongs to a different runtime edition");
    }
  }
  // Without a preserved identity there is nothing to compare, and the configuration alone stands
  // for the enrollment.
  if (!*identity->Exists) return enrollment;
  // One link, as the identity loader demands of the live identity.
  auto identity_bytes = readProvenBackup(*identity, config::kMaxDeviceIdentityBytes, 1);
  auto preserved = identity_bytes
                       ? config::decodeIdentity(*identity_bytes, identity->Backup)
                       : sys::Result<config::DeviceIdentity>(sys::Fail(identity_bytes.error()));
  // A backup that cannot be read or decoded ends in the same refusal as one with another device or
  // token.
  if (!preserved || preserved->DeviceID != enrollment.DeviceID ||
      preserved->DeviceToken != enrollment.DeviceToken) {
    return sys::Failf("preserved protected identity does not match enrollment");
  }
  return enrollment;
}

// Holds one live path against its baseline entry. No entry is a refusal, an entry recorded as
// absent demands that the path be absent now, and one recorded as present demands the same owner,
// group, permission bits and content.
sys::Status linuxUnregisteredOriginal(const config::AgentConfig& enrollment,
                                      const std::string& path,
                                      const linuxUnregisteredBaselineFile* entry) {
  if (entry == nullptr) return sys::Failf("unregistered recovery lacks a required baseline entry");
  if (!*entry->Exists) return linuxUnregisteredPathAbsent(path);
  const trust::linuxUnregisteredFile file =
      HX_TRY(readUnregisteredContext(path, enrollment, false));
  if (file.Info.uid != entry->UID || file.Info.gid != entry->GID ||
      (file.Info.Perm() & 0777) != entry->Mode) {
    return sys::Failf("preserved enrollment metadata differs from its protected baseline");
  }
  if (linuxUnregisteredHash(file.Bytes) != entry->SHA256) {
    return sys::Failf("preserved enrollment differs from its protected baseline");
  }
  return sys::Ok();
}

sys::Status linuxUnregisteredPathAbsent(const std::string& path) {
  // The directory that would hold it is opened without following a link, and the name looked
  // at in it: a link on the way, or at the name itself, reads as a lifecycle path through a
  // link; a missing directory holds nothing.
  const std::string absolute = HX_TRY(sys::path::Abs(path));
  auto dir = sys::fs::RecordDirectory::OpenHolding(absolute, sys::fs::AnyDirectory());
  if (!dir) {
    if (dir.error().IsNotExist()) return sys::Ok();
    return sys::Fail(trust::lifecyclePathError(dir.error()));
  }
  const std::string name = sys::path::Base(absolute);
  auto info = dir->Lstat(name);
  if (info && info->IsSymlink())
    return sys::Fail(trust::lifecycleLinkRefusal(dir->EntryPath(name)));
  // Absence has to be shown: an existing entry is refused, and so is a lookup that failed for any
  // reason other than "not found".
  if (info || !info.error().IsNotExist()) {
    return sys::Failf("unregistered install recovery requires an absent owned path");
  }
  return sys::Ok();
}

// The unregistered recovery's read (trust/record_reads.hpp), with its judge of the ancestors:
// root's directories, and the Standard state root of the configured service user.
sys::Result<trust::linuxUnregisteredFile> readUnregisteredContext(
    const std::string& path, const config::AgentConfig& enrollment, bool root_owner_required) {
  return trust::linuxUnregisteredReadFile(
      path,
      [&](const std::string& directory, const sys::fs::FileInfo& info) {
        return linuxUnregisteredDirectory(directory, info, enrollment);
      },
      root_owner_required);
}

sys::Status linuxUnregisteredDirectory(const std::string& directory, const sys::fs::FileInfo& info,
                                       const config::AgentConfig& enrollment) {
  // 022 are the write bits of group and others. A directory at 0755 passes, while 0775 leaves 020
  // and is refused, even when root owns it.
  if (!info.IsDir() || (info.Perm() & 022) != 0) {
    return sys::Failf("unregistered native context has an unsafe ancestor");
  }
  if (info.uid == 0) return sys::Ok();
  // A Standard state root belongs to the service user; it and its "Secrets" are the only
  // directories another owner may hold, and only at exactly 0700.
  const std::string state_root = sys::path::Clean(config::linuxStateRootForConfig(&enrollment));
  const bool state_directory =
      directory == state_root || directory == sys::path::Join({state_root, "Secrets"});
  const std::string& user = enrollment.ExecutionUser;
  if (config::isPrivilegedProfile(enrollment) || !state_directory || info.Perm() != 0700 ||
      user.empty() || user == "root") {
    return sys::Failf("unregistered native context has a foreign ancestor");
  }
  auto owner = sys::fs::LookupUser(user);
  // The lookup gives its ids as text, so the numeric ones are printed for the comparison. User and
  // group must both match.
  if (!owner || owner->uid != std::to_string(info.uid) || owner->gid != std::to_string(info.gid)) {
    return sys::Failf("unregistered Standard state owner does not match its configured service");
  }
  return sys::Ok();
}

// Reads the release state and checks that it agrees with itself before anything is decided on it.
// A missing file is a host that never admitted a release and gives a default state; any other read
// error is passed on.
sys::Result<release::HostReleaseState> linuxUnregisteredState(
    const std::string& state_path, const config::AgentConfig& enrollment) {
  auto file = readUnregisteredContext(state_path, enrollment, true);
  if (!file) {
    if (file.error().IsNotExist()) return release::HostReleaseState{};
    return sys::Fail(file.error());
  }
  auto value = sys::Decode(file->Bytes);
  if (!value) return sys::Failf("unregistered native state schema is invalid");
  auto decoded = release::HostReleaseState::FromJson(*value);
  if (!decoded || decoded->Schema != 1) {
    return sys::Failf("unregistered native state schema is invalid");
  }
  const release::HostReleaseState& state = *decoded;
  for (const release::OptionalRelease* record :
       {&state.HighWaterRelease, &state.Active, &state.Desired, &state.Previous, &state.Pending}) {
    HX_TRY(release::validateHostReleaseRecord(*record));
    // No record may be newer than the high-water: with a high-water of 7, an active release of
    // sequence 8 is refused. The path must also be the one derived from the record's own digest.
    if (*record && ((*record)->Sequence > state.HighWater ||
                    (*record)->Path != releasePath((*record)->SHA256))) {
      return sys::Failf("unregistered native release binding is outside its accepted scope");
    }
  }
  // The number and its record go together: 0 allows no high-water release, and 7 requires one
  // whose sequence is 7.
  if ((state.HighWater == 0 && state.HighWaterRelease) ||
      (state.HighWater != 0 &&
       (!state.HighWaterRelease || state.HighWaterRelease->Sequence != state.HighWater))) {
    return sys::Failf("unregistered native high-water binding is invalid");
  }
  return std::move(*decoded);
}

namespace {

// Accepts an old activation journal only as finished history of this device: completed or rolled
// back, and for a target no newer than the high-water. A journal still in progress would belong to
// an activation that this recovery must not disturb.
sys::Status historyJournalTerminal(const HostActivationJournal& journal,
                                   const config::AgentConfig& enrollment,
                                   const release::HostReleaseState& state) {
  const bool terminal = journal.Status == activation_status::kCompleted ||
                        journal.Status == activation_status::kRolledBack;
  if (journal.Schema != 1 || !terminal || journal.DeviceID != enrollment.DeviceID ||
      !release::validateHostReleaseRecord(journal.Target) ||
      journal.Target.Sequence > state.HighWater) {
    return sys::Failf("unregistered baseline has a foreign, future or nonterminal native journal");
  }
  // The predecessor's digest is read out of the path: the directory above "harbex-agent" is named
  // after it. Building the path again from that digest and comparing refuses a different install
  // root or file name.
  const std::string predecessor_digest = sys::path::Base(sys::path::Dir(journal.PreviousPath));
  if (journal.Target.Path != releasePath(journal.Target.SHA256) ||
      !trust::matchesSHA256HexPattern(predecessor_digest) ||
      journal.PreviousPath != releasePath(predecessor_digest)) {
    return sys::Failf("historical native predecessor path is invalid");
  }
  auto prepared = sys::ParseRFC3339(journal.PreparedAt);
  auto completed = sys::ParseRFC3339(journal.CompletedAt);
  // Equal timestamps pass; only a completion before the preparation is refused.
  if (!prepared || !completed || *completed < *prepared) {
    return sys::Failf("historical native activation timestamps are invalid");
  }
  return sys::Ok();
}

// An old activation may have used another transaction and another slot, but its root must be the
// present one. Its helper must lie at <root>/releases/<sequence>-<16 hex digits>/, with the
// sequence of the journal's target.
sys::Status historyTransactionScope(const HostActivationJournal& journal,
                                    const release::LinuxRuntimeTransaction& transaction) {
  const std::optional<release::LinuxRuntimeTransaction>& tx = journal.RuntimeTransaction;
  // Left empty when the journal names no transaction; the condition below tests that first, so
  // nothing is dereferenced.
  const std::string helper_dir = tx ? sys::path::Dir(tx->Helper) : std::string();
  if (!tx || tx->Root != transaction.Root || !versionedUUID(tx->TransactionID) ||
      sys::path::Dir(helper_dir) != sys::path::Join({transaction.Root, "releases"}) ||
      sys::path::Base(tx->Helper) != release::kLinuxInstallTransactionHelper ||
      !slotNameFor(sys::path::Base(helper_dir), journal.Target.Sequence)) {
    return sys::Failf(
        "historical native activation belongs to a different runtime transaction scope");
  }
  return sys::Ok();
}

}  // namespace

// Captures the earlier activation journal, if there is one, with its digest and its bytes, so that
// the abort can tell whether the install changed it. A missing journal is recorded as not
// existing, and the abort then requires that it is still missing.
sys::Result<linuxUnregisteredHistory> linuxUnregisteredHistoryAt(
    const config::AgentConfig& enrollment, const release::LinuxRuntimeTransaction& transaction,
    const release::HostReleaseState& state) {
  auto file = readUnregisteredContext(config::platformActivationJournalPath(), enrollment, true);
  if (!file) {
    if (file.error().IsNotExist()) return linuxUnregisteredHistory{};
    return sys::Fail(file.error());
  }
  const HostActivationJournal journal = HX_TRY(decodeActivationHistory(file->Bytes));
  HX_TRY(historyJournalTerminal(journal, enrollment, state));
  HX_TRY(historyTransactionScope(journal, transaction));
  // One sequence must stand for one release, so a retained record with the journal's sequence has
  // to be the same release. Pending is not in the list: prepare has refused a pending release
  // before it calls this.
  for (const release::OptionalRelease* record :
       {&state.HighWaterRelease, &state.Active, &state.Desired, &state.Previous}) {
    if (*record && (*record)->Sequence == journal.Target.Sequence &&
        !release::sameHostRelease(*record, release::OptionalRelease(journal.Target))) {
      return sys::Failf("historical native activation disagrees with retained release identity");
    }
  }
  return linuxUnregisteredHistory{true, linuxUnregisteredHash(file->Bytes), file->Bytes};
}

sys::Status linuxUnregisteredHistoryUnchanged(const config::AgentConfig& enrollment,
                                              const linuxUnregisteredHistory& history) {
  auto file = readUnregisteredContext(config::platformActivationJournalPath(), enrollment, true);
  if (!history.Exists) {
    // Anything but a clear "not found" fails here, an unreadable file included.
    if (file || !file.error().IsNotExist()) {
      return sys::Failf("native activation journal appeared during unregistered installation");
    }
    return sys::Ok();
  }
  // The second digest is taken over the bytes kept in the record, so a record whose bytes and
  // digest no longer agree is refused too.
  if (!file || linuxUnregisteredHash(file->Bytes) != history.SHA256 ||
      linuxUnregisteredHash(history.Bytes) != history.SHA256) {
    return sys::Failf(
        "historical native activation journal changed during unregistered installation");
  }
  return sys::Ok();
}

sys::Status linuxUnregisteredUpdaterStopped(const config::AgentConfig& enrollment) {
  // The updater is checked without a known process id or executable, as this recovery has recorded
  // neither for it.
  return linuxFreshServiceQuiescent(linuxUpdateServiceNameForConfig(enrollment), 0, "");
}

// UpdatedAt is not compared, so a state rewritten with a new time and the same releases still
// counts as the same.
bool linuxUnregisteredSameState(const release::HostReleaseState& a,
                                const release::HostReleaseState& b) {
  return a.Schema == b.Schema && a.HighWater == b.HighWater &&
         release::sameHostRelease(a.HighWaterRelease, b.HighWaterRelease) &&
         release::sameHostRelease(a.Active, b.Active) &&
         release::sameHostRelease(a.Desired, b.Desired) &&
         release::sameHostRelease(a.Previous, b.Previous) &&
         release::sameHostRelease(a.Pending, b.Pending);
}

// Lists the states that installing this candidate can leave and looks for the current one among
// them. Take 5 active and desired, 4 previous, and a target of 6. Prepared adds 6 as pending;
// committed makes 6 desired; marked active makes 6 active and 5 previous; rolled back has 5
// desired and active again. After admission the high-water is 6 in all of these. The last test
// accepts a state already cleared by an abort that had recorded it.
bool linuxUnregisteredStateTransition(const release::HostReleaseState& current,
                                      const linuxUnregisteredRecovery& record) {
  const release::HostReleaseState& before = record.NativeBefore;
  const release::OptionalRelease target(record.Target);
  // What the candidate's admission does to the high-water.
  release::HostReleaseState admitted = before;
  // An equal sequence leaves the high-water alone, which is the case when the same release is
  // installed again.
  if (record.Target.Sequence > before.HighWater) {
    admitted.HighWater = record.Target.Sequence;
    admitted.HighWaterRelease = target;
  }
  auto shape = [&](release::OptionalRelease desired, release::OptionalRelease active,
                   release::OptionalRelease previous, release::OptionalRelease pending) {
    release::HostReleaseState s = admitted;
    s.Desired = std::move(desired);
    s.Active = std::move(active);
    s.Previous = std::move(previous);
    s.Pending = std::move(pending);
    return s;
  };
  // If the candidate was already active, marking it active moves nothing, and the old previous
  // release stays; otherwise the formerly active one becomes the previous.
  const release::OptionalRelease previous_after_mark =
      release::sameHostRelease(before.Active, target) ? before.Previous : before.Active;
  const release::HostReleaseState shapes[] = {
      before,                                                              // untouched
      shape(before.Desired, before.Active, before.Previous, target),       // prepared
      shape(target, before.Active, before.Previous, std::nullopt),         // committed
      shape(target, target, previous_after_mark, std::nullopt),            // marked active
      shape(before.Active, before.Active, before.Previous, std::nullopt),  // desired rolled back
  };
  for (const release::HostReleaseState& s : shapes) {
    if (linuxUnregisteredSameState(current, s)) return true;
  }
  // A resumed abort may already have cleared the releases it recorded.
  return record.Status == linuxUnregisteredStatus::kStopping && record.AbortState &&
         noReleases(current) && sameHighWater(current, *record.AbortState);
}

namespace {

// The enrollment file's device, token and (for the configuration) authority as decoded.
bool enrollmentMatches(std::string_view bytes, const config::AgentConfig& enrollment,
                       bool with_authority) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  // A leading UTF-8 byte order mark is not part of the JSON, so it is cut off before decoding.
  if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());
  auto value = sys::Decode(bytes);
  if (!value || !value->is_object()) return false;
  auto field = [&](const char* key) {
    auto it = value->find(key);
    // A missing field and one that is not a string both read as empty, so they fail against a
    // value that is set.
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return field("device_id") == enrollment.DeviceID &&
         field("device_token") == enrollment.DeviceToken &&
         (!with_authority || field("authority_profile") == enrollment.AuthorityProfile);
}

}  // namespace

// Compares only the device, the token and, for the configuration, the authority, because an
// installed candidate may have rewritten the files in other respects. The byte-exact comparison
// with the baseline is made by enrollmentMatchesBaseline, before the install and again after the
// rollback.
sys::Status linuxUnregisteredEnrollmentUnchanged(const config::AgentConfig& enrollment,
                                                 const linuxUnregisteredBaselineMap& baseline) {
  constexpr std::string_view changed =
      "unregistered installation changed the preserved enrollment or authority";
  const trust::linuxUnregisteredFile config =
      HX_TRY(readUnregisteredContext(enrollment.Path, enrollment, false));
  if (!enrollmentMatches(config.Bytes, enrollment, true)) return sys::Fail(failure(changed));
  const std::string identity_path = config::platformIdentityPath();
  auto identity = readUnregisteredContext(identity_path, enrollment, false);
  if (!identity) {
    const linuxUnregisteredBaselineFile* entry = entryFor(baseline, identity_path);
    // A missing identity is fine only if the baseline recorded it as missing. One that has
    // appeared since is accepted below when it carries the enrollment's device and token; the
    // helper's rollback must then have removed it for the final proof to pass.
    if (identity.error().IsNotExist() && entry != nullptr && !*entry->Exists) return sys::Ok();
    return sys::Fail(identity.error());
  }
  if (!enrollmentMatches(identity->Bytes, enrollment, false)) return sys::Fail(failure(changed));
  return sys::Ok();
}

// ---- the commands -----------------------------------------------------------------------------

namespace {

// What both commands prove before they act: the binding, the baseline and the enrollment.
struct UnregisteredContext {
  linuxUnregisteredBinding binding;
  linuxUnregisteredBaselineProof baseline;
  // Decoded from the baseline's backup, with Path set to the live file.
  config::AgentConfig enrollment;
  std::string unit;
  std::string unit_path;

  // Usable only once the binding is set, as the record lies in the proven transaction root.
  std::string recordPath() const {
    return sys::path::Join({binding.Transaction.Root, kLinuxUnregisteredRecoveryName});
  }
  // Covers three paths: the configuration, the identity and the main unit. linuxUnregisteredConfig
  // accepts only a unit recorded as absent, so for the unit this amounts to a demand that no file
  // is there.
  sys::Status enrollmentMatchesBaseline() const {
    HX_TRY(linuxUnregisteredOriginal(enrollment, enrollment.Path,
                                     entryFor(baseline.Files, enrollment.Path)));
    const std::string identity = config::platformIdentityPath();
    HX_TRY(linuxUnregisteredOriginal(enrollment, identity, entryFor(baseline.Files, identity)));
    return linuxUnregisteredOriginal(enrollment, unit_path, entryFor(baseline.Files, unit_path));
  }
};

// The baseline and the enrollment preserved in it, for a proven binding.
sys::Status proveBaselineAndEnrollment(UnregisteredContext& c) {
  c.baseline = HX_TRY(linuxUnregisteredBaseline(c.binding.Transaction, c.binding.Journal));
  // The order is fixed: the enrollment is looked up in the baseline, and the unit's name comes
  // from the enrollment.
  c.enrollment = HX_TRY(linuxUnregisteredConfig(c.baseline.Files, c.binding.Transaction));
  c.unit = mainUnitFor(c.enrollment);
  c.unit_path = config::serviceUnitPath(c.unit);
  return sys::Ok();
}

const std::vector<std::string> kMainUnitProperties = {"LoadState", "ActiveState", "MainPID",
                                                      "FragmentPath", "DropInPaths"};

// Admits a candidate only over a settled state. With a high-water of 7, a target of 6 is refused,
// 7 passes only as the identical release, and 8 passes. Nothing may be pending, and the desired
// release must equal the active one, or be unset when none is active.
sys::Status prepareAdmissionClean(const release::HostReleaseState& state,
                                  const release::HostReleaseRecord& target) {
  const release::OptionalRelease candidate(target);
  if (state.Pending || target.Sequence < state.HighWater ||
      (target.Sequence == state.HighWater &&
       !release::sameHostRelease(state.HighWaterRelease, candidate)) ||
      (state.Active && !release::sameHostRelease(state.Desired, state.Active)) ||
      (!state.Active && state.Desired)) {
    return sys::Failf("unregistered baseline has an in-flight or different native admission");
  }
  return sys::Ok();
}

}  // namespace

// Proves that the host is still as the installer's baseline describes it and writes the record
// that an abort will later require. Everything before the write only reads, so a refusal changes
// nothing. It has to run while the transaction is still pending, before the candidate is
// registered.
sys::Result<HostActivationResult> PrepareLinuxUnregisteredInstall(
    const LinuxInstallRecoveryRequest& request, const sys::Clock& clock) {
  UnregisteredContext c;
  c.binding = HX_TRY(linuxUnregisteredTarget(request, release::LinuxInstallerStatus::kPending));
  HX_TRY(proveBaselineAndEnrollment(c));
  HX_TRY(c.enrollmentMatchesBaseline());
  HX_TRY(linuxUnregisteredPathAbsent(sys::path::Join({c.binding.Transaction.Root, "current"})));
  // The baseline entry covers the unit's path in the regular unit directory; a unit of the same
  // name in the runtime directory has to be ruled out separately.
  HX_TRY(linuxUnregisteredPathAbsent(sys::path::Join({config::systemdRuntimeUnitDir(), c.unit})));
  const systemd::UnitProperties props =
      HX_TRY(systemd::systemctlProperties(c.unit, kMainUnitProperties));
  const std::string active = systemd::unitProperty(props, "ActiveState");
  const std::string main_pid = systemd::unitProperty(props, "MainPID");
  // The unit must be unknown to systemd, not merely stopped. An empty MainPID or ActiveState
  // passes, but a fragment or a drop-in is refused even while the unit counts as not found.
  if (systemd::unitProperty(props, "LoadState") != "not-found" ||
      (!main_pid.empty() && main_pid != "0") ||
      !systemd::unitProperty(props, "FragmentPath").empty() ||
      !systemd::unitProperty(props, "DropInPaths").empty() ||
      (!active.empty() && !linuxUnitStopped(active))) {
    return sys::Failf(
        "unregistered baseline still has a loaded service, process or external drop-in");
  }
  HX_TRY(linuxUnregisteredUpdaterStopped(c.enrollment));
  const std::string state_path = config::platformHostStatePath();
  const release::HostReleaseState state = HX_TRY(linuxUnregisteredState(state_path, c.enrollment));
  // Comes before the history is read, because linuxUnregisteredHistoryAt leaves the pending
  // release unchecked and relies on this refusal.
  HX_TRY(prepareAdmissionClean(state, c.binding.Target));
  linuxUnregisteredRecovery record;
  record.History = HX_TRY(linuxUnregisteredHistoryAt(c.enrollment, c.binding.Transaction, state));
  record.Status = std::string(linuxUnregisteredStatus::kPrepared);
  record.DeviceID = c.enrollment.DeviceID;
  record.ConfigPath = c.enrollment.Path;
  record.IdentityPath = config::platformIdentityPath();
  record.Service = c.unit;
  record.StatePath = state_path;
  record.ActivationPath = config::platformActivationJournalPath();
  record.Target = c.binding.Target;
  record.RuntimeTransaction = c.binding.Transaction;
  record.BaselineSHA256 = c.baseline.Digest;
  // The abort derives all the states it accepts from this copy, so it must be the state from
  // before the candidate's admission.
  record.NativeBefore = state;
  record.PreparedAt = sys::FormatRFC3339Nano(clock.now());
  // The write is the last step that can fail, so the record exists only after all the proofs have
  // passed.
  HX_TRY(config::atomicWriteJSON(c.recordPath(), record.ToJson()));
  return HostActivationResult{1, record.Status, record.DeviceID, record.Target.Path, "", state_path,
                              ""};
}

namespace {

// One run of the abort. The proofs fill the members that the later steps act on, so the steps
// depend on the order in Run.
class UnregisteredAbort {
 public:
  // Only references are kept, so the request and the clock must outlive the object.
  UnregisteredAbort(const LinuxInstallRecoveryRequest& request, const sys::Clock& clock)
      : request_(request), clock_(clock) {}

  // Proves everything first, then changes things in an order that can be resumed: record, unit,
  // release state, helper. Each step returns at its first error and leaves the record at
  // "stopping", from which a later run starts over with the proofs. The final status is written
  // only after the result has been read back from disk.
  sys::Result<HostActivationResult> Run() {
    HX_TRY(proveRecord());
    HX_TRY(proveEnrollmentAndState());
    HX_TRY(proveUnit());
    if (!resume_) {
      // The state about to be cleared is recorded before the first change: a rerun accepts
      // that cleared state only with the high-water recorded here.
      record_.Status = std::string(linuxUnregisteredStatus::kStopping);
      record_.AbortState = snapshot_;
      HX_TRY(writeRecord());
    }
    // Reloaded on every run: an earlier run may have died between removing the file and the
    // reload, leaving the unit loaded.
    HX_TRY(linuxRemoveCandidateUnit(unit_, true, "unregistered candidate stop failed"));
    // Cleared after the unit is gone, so the candidate no longer runs, and before the helper runs.
    // On a rerun a missing "current" can therefore be told from an outside change: the releases
    // must already be cleared.
    HX_TRY(clearReleases());
    HX_TRY(rollBackTransaction());
    HX_TRY(proveResult());
    record_.Status = std::string(linuxUnregisteredStatus::kRolledBack);
    record_.CompletedAt = sys::FormatRFC3339Nano(clock_.now());
    HX_TRY(writeRecord());
    return HostActivationResult{
        1, record_.Status, c_.enrollment.DeviceID, c_.binding.Target.Path, "", record_.StatePath,
        ""};
  }

 private:
  const release::LinuxRuntimeTransaction& tx() const { return c_.binding.Transaction; }
  sys::Status writeRecord() const {
    return config::atomicWriteJSON(c_.recordPath(), record_.ToJson());
  }

  // The abort acts only on what its prepare proved: the record must be the prepare's (or an
  // interrupted abort's) for this very transaction and candidate, and the baseline, enrollment
  // and edition it recorded must still be the ones on disk.
  sys::Status proveRecord() {
    c_.binding = HX_TRY(
        linuxUnregisteredTarget(request_, release::LinuxInstallerStatus::kHelperRollback.from));
    // The lock needs the proven root and so comes after the binding. The record is read under it,
    // so another recovery cannot move the record on between this read and the changes.
    root_ = HX_TRY(linuxLockRecoveryRoot(tx().Root));
    const sys::Json document = HX_TRY(trust::readLinuxFreshTrustedJSON(c_.recordPath()));
    record_ = HX_TRY(linuxUnregisteredRecovery::FromJson(document));
    // The whole transaction and the target must equal those just proven, so a record left in the
    // same root by another install is refused.
    if (record_.Schema != 1 ||
        !sys::OneOf(record_.Status, linuxUnregisteredStatus::kAbortResumes) ||
        record_.RuntimeTransaction != c_.binding.Transaction ||
        !release::sameHostRelease(release::OptionalRelease(record_.Target),
                                  release::OptionalRelease(c_.binding.Target))) {
      return sys::Failf("unregistered abort lacks its exact pre-install proof");
    }
    // A "stopping" record means that an earlier abort got past its proofs. This relaxes three
    // checks: a missing "current", a loaded unit without its file and a state that is already
    // cleared.
    resume_ = record_.Status == linuxUnregisteredStatus::kStopping;
    HX_TRY(proveBaselineAndEnrollment(c_));
    // The baseline digest is compared with one computed afresh, and the recorded paths with those
    // that the present configuration gives. A difference means that prepare worked on another
    // edition or on another baseline.
    if (record_.BaselineSHA256 != c_.baseline.Digest ||
        record_.DeviceID != c_.enrollment.DeviceID || record_.ConfigPath != c_.enrollment.Path ||
        record_.IdentityPath != config::platformIdentityPath() || record_.Service != c_.unit ||
        record_.StatePath != config::platformHostStatePath() ||
        record_.ActivationPath != config::platformActivationJournalPath()) {
      return sys::Failf("unregistered proof no longer matches its edition or protected baseline");
    }
    unit_.name = c_.unit;
    unit_.path = c_.unit_path;
    unit_.candidate = c_.binding.Target.Path;
    return sys::Ok();
  }

  // The install touched neither the enrollment nor the activation history, no update runs, the
  // release state is one an install of this candidate can leave, and "current" names the
  // candidate's slot (or, on a resumption, was removed after this abort cleared the releases).
  sys::Status proveEnrollmentAndState() {
    HX_TRY(proveUntouched());
    // Kept for the whole run: a first run saves it as the abort state, a resumed run compares its
    // high-water with the one saved earlier.
    snapshot_ = HX_TRY(linuxUnregisteredState(record_.StatePath, c_.enrollment));
    // A resumed run also needs the recorded abort state with the same high-water. That guarantees
    // that clearReleases can dereference AbortState.
    if (!linuxUnregisteredStateTransition(snapshot_, record_) ||
        (resume_ && (!record_.AbortState || !sameHighWater(*record_.AbortState, snapshot_)))) {
      return sys::Failf("unregistered native state is not an exact admitted install transition");
    }
    constexpr std::string_view uncleared =
        "unregistered missing current lacks a completed native clear";
    missing_current_ = HX_TRY(linuxProveCurrentLink(
        root_, c_.binding.Journal.Slot, resume_,
        {uncleared, "unregistered current runtime is not the exact candidate"}));
    // This abort clears the releases before the helper removes the link, so a missing link with
    // releases still recorded did not come from here.
    if (missing_current_ && !noReleases(snapshot_)) return sys::Fail(failure(uncleared));
    return sys::Ok();
  }

  // Run twice, once among the proofs and once right before the releases are cleared, since
  // stopping the unit takes time in which something could change.
  sys::Status proveUntouched() const {
    HX_TRY(linuxUnregisteredEnrollmentUnchanged(c_.enrollment, c_.baseline.Files));
    HX_TRY(linuxUnregisteredHistoryUnchanged(c_.enrollment, record_.History));
    return linuxUnregisteredUpdaterStopped(c_.enrollment);
  }

  // The unit to be removed is exactly the candidate's: registered from its own file without
  // drop-ins, running the candidate's bytes. Loaded without its file, it is accepted only as
  // what an interrupted earlier abort left: stopped and without a process.
  sys::Status proveUnit() {
    unit_.props = HX_TRY(systemd::systemctlProperties(c_.unit, kMainUnitProperties));
    const std::string fragment = systemd::unitProperty(unit_.props, "FragmentPath");
    // An empty fragment path is allowed, as systemd has none to show for a unit it does not know.
    if (!systemd::unitProperty(unit_.props, "DropInPaths").empty() ||
        (!fragment.empty() && !linuxPathsEqual(fragment, c_.unit_path))) {
      return sys::Failf("unregistered service has foreign registration or drop-ins");
    }
    // The last argument sets candidate_first: if the unit runs something else and also has foreign
    // enablement, the refusal speaks of the wrong candidate.
    HX_TRY(linuxProveUnitFile(
        unit_, {"unregistered service has foreign enablement metadata",
                "unregistered service does not register the exact candidate", true}));
    unit_.main_pid = HX_TRY(linuxMainPID(systemd::unitProperty(unit_.props, "MainPID"),
                                         "unregistered service has invalid process identity"));
    unit_.loaded = systemd::unitProperty(unit_.props, "LoadState") != "not-found";
    // Passes without further conditions when the unit is not loaded or its file was proven.
    // Otherwise an earlier abort must have removed the file and been cut off before systemd was
    // reloaded.
    if (!unit_.file_existed && unit_.loaded &&
        !(resume_ && unit_.main_pid == 0 &&
          linuxUnitStopped(systemd::unitProperty(unit_.props, "ActiveState")))) {
      return sys::Failf("unregistered loaded service lacks its exact candidate unit");
    }
    return linuxProveMainProcess(unit_.main_pid, c_.binding.Target,
                                 {"unregistered running service is not the candidate",
                                  "unregistered running candidate has a different digest"});
  }

  // Every release record cleared and the high-water kept (a later install must not reuse a
  // sequence this one took), once the state is still what the recorded abort state allows and
  // nothing else changed; then the projection published for it.
  sys::Status clearReleases() {
    // Read again instead of using the snapshot, because the candidate was still able to write its
    // state until it was stopped.
    release::HostReleaseState state =
        HX_TRY(linuxUnregisteredState(record_.StatePath, c_.enrollment));
    if (!linuxUnregisteredStateTransition(state, record_) ||
        !sameHighWater(state, *record_.AbortState)) {
      return sys::Failf("unregistered native admission changed before clearing local registration");
    }
    HX_TRY(proveUntouched());
    state.Desired.reset();
    state.Active.reset();
    state.Previous.reset();
    state.Pending.reset();
    state.UpdatedAt = sys::FormatRFC3339Nano(clock_.now());
    // The state is written before its projection. If a run is cut off between the two, the next
    // one accepts the cleared state through the recorded abort state, writes it again and then
    // publishes the projection.
    HX_TRY(release::writeHostReleaseState(record_.StatePath, state));
    return release::writeLinuxRuntimeAttestation(&c_.enrollment, state);
  }

  // The helper runs last, under no live installer and with the unit still quiet: once it has
  // run, the transaction no longer reads "activated" and no rerun could resume.
  sys::Status rollBackTransaction() const {
    // The installer may have come back meanwhile; its helper must not run under a live owner.
    HX_TRY(validateLinuxFreshLock(tx().Root, c_.binding.Journal));
    HX_TRY(linuxFreshServiceQuiescent(c_.unit, unit_.main_pid, c_.binding.Target.Path));
    // Reached only when an earlier abort lost the link while the transaction still had the status
    // the helper rolls back from. A finished rollback would already have failed the status proof
    // in proveRecord.
    if (missing_current_) {
      // The helper rolls back from "current"; put it back, but only at a slot root still owns
      // and a transaction that still proves.
      HX_TRY(trust::validateRootOwnedPublicDirectory(c_.binding.Journal.Slot, false));
      // Proven once more just before the link is put back, because stopping the unit and clearing
      // the state lie between this point and the first proof. Only success matters, so the
      // returned transaction is dropped.
      HX_TRY(release::validateLinuxRuntimeTransactionStatus(
          tx().Root, tx().Helper, tx().TransactionID,
          release::LinuxInstallerStatus::kHelperRollback.from, c_.binding.Target));
      HX_TRY(linuxRecreateCurrentLink(root_, c_.binding.Journal.Slot));
    }
    return release::rollbackLinuxRuntimeTransaction(tx(), c_.binding.Target);
  }

  // Success is read back from disk: the helper's journal says it rolled this transaction back,
  // the enrollment is byte for byte its baseline again, nothing of the install is left, and the
  // cleared state and its projection agree.
  sys::Status proveResult() const {
    const sys::Json document = HX_TRY(trust::readLinuxFreshTrustedJSON(
        sys::path::Join({tx().Root, release::kLinuxInstallTransactionJournal})));
    const linuxUnregisteredTransaction after =
        HX_TRY(linuxUnregisteredTransaction::FromJson(document));
    // The journal is read afresh: the helper's return alone is not taken as proof, and the
    // transaction id shows that the journal still describes this run's transaction.
    if (after.Status != release::LinuxInstallerStatus::kHelperRollback.to ||
        after.TransactionID != tx().TransactionID) {
      return sys::Failf("unregistered rollback lacks an exact helper receipt");
    }
    // Goes back to the strict comparison with the baseline. It fails if an identity or a unit file
    // that was absent before the install is still there.
    HX_TRY(c_.enrollmentMatchesBaseline());
    HX_TRY(linuxUnregisteredPathAbsent(sys::path::Join({tx().Root, "current"})));
    // The installer's lock must be gone too, as a remaining one would mean that the transaction is
    // not closed.
    HX_TRY(linuxUnregisteredPathAbsent(
        sys::path::Join({tx().Root, release::kLinuxInstallTransactionLock})));
    HX_TRY(linuxUnregisteredHistoryUnchanged(c_.enrollment, record_.History));
    const release::HostReleaseState state =
        HX_TRY(linuxUnregisteredState(record_.StatePath, c_.enrollment));
    const release::LinuxRuntimeAttestation attestation =
        HX_TRY(release::loadLinuxRuntimeAttestation(&c_.enrollment));
    // The high-water must have survived both the clearing and the helper, no release may be left,
    // and the published projection must match this state.
    if (!sameHighWater(state, *record_.AbortState) || !noReleases(state) ||
        !linuxAbortProjectionConsistent(state, attestation)) {
      return sys::Failf("unregistered rollback native state or projection is inconsistent");
    }
    return sys::Ok();
  }

  const LinuxInstallRecoveryRequest& request_;
  const sys::Clock& clock_;
  UnregisteredContext c_;
  sys::fs::TrustedFile root_;  // the transaction root, locked for the whole run
  // Loaded by proveRecord and written back at each change of status.
  linuxUnregisteredRecovery record_;
  bool resume_ = false;
  // Set by proveEnrollmentAndState and used by rollBackTransaction to decide whether the link has
  // to be put back.
  bool missing_current_ = false;
  release::HostReleaseState snapshot_;
  LinuxCandidateUnit unit_;
};

}  // namespace

sys::Result<HostActivationResult> AbortLinuxUnregisteredInstall(
    const LinuxInstallRecoveryRequest& request, const sys::Clock& clock) {
  // The temporary object lives until Run has returned; its destruction then closes the root's
  // descriptor and with it releases the lock.
  return UnregisteredAbort(request, clock).Run();
}

}  // namespace harbex::host::lifecycle
