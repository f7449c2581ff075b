// The records the product's installer leaves in a runtime transaction root, declared once for
// every reader: the transaction journal ".install-transaction.json" (and its archived copies in
// ".install-history"), the lock owner "owner.json" in ".install-transaction.lock", the high-water
// file ".install-high-water.json" and, in each release slot, the slot metadata
// ".harbex-release.json". This system never writes any of them; the encoders their tables give
// serve the tests and the fuzz targets. How a file is opened and judged stays with its reader.
//
// The journal has three readers, each with its own rule:
//   - the transaction proofs read the binding, "priorCurrent", "schema" and "helperSha256",
//     ignoring every other key (`LinuxInstallerJournal`);
//   - the install recoveries read the binding, "priorCurrent", "lock" and "baseline", ignoring
//     every other key, and print a mismatch as Go names it (`LinuxInstallerRecoveryJournal`);
//   - the candidate retry proof reads every key of the format and refuses any other, at every
//     level (`LinuxInstallerStrictJournal`).
// A lenient reader must not judge a key it does not read: a "baseline" of the wrong kind must
// not stop a proof that never looks at it, nor a "helperSha256" of the wrong kind a recovery. So
// each reading is a record of its own, made of the parts below as base classes (sys::EmbedBase):
// every key is declared once, in one part, and a reader's record is the parts it reads, in the
// order its table has always had (a lenient decoder names the first mismatch in table order),
// its fields reached as its own. The strict record is the proofs' record with the scope part and
// "recovery" added, which are exactly the keys of the format.
//
// A baseline entry's "mode", "uid" and "gid" are where the readings differ in kind, not in keys:
// the recoveries read them as unsigned 32-bit numbers (a negative one is refused with Go's text,
// and 0 is left out of the baseline digest), the retry proof as optional integers (a key written
// with 0 is not a key left out, and a negative one is its own refusal). The entry, the baseline
// and the scope are one template each over that integer type.
//
// The Go names the tables carry are those the recoveries' mismatch texts print
// ("linuxUnregisteredTransaction.baseline"). The proofs keep their decoding text only as the cause
// of a fixed refusal, and the retry proof tells only accepted from refused, so the names its
// text would carry for the shared parts are never shown.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host::release {

// ---- names in the runtime transaction root ---------------------------------------------------

inline constexpr std::string_view kLinuxInstallTransactionJournal = ".install-transaction.json";
inline constexpr std::string_view kLinuxInstallTransactionLock = ".install-transaction.lock";
inline constexpr std::string_view kLinuxInstallLockOwnerName = "owner.json";
inline constexpr std::string_view kLinuxInstallHistoryName = ".install-history";
inline constexpr std::string_view kLinuxInstallBackupsName = ".install-backups";
inline constexpr std::string_view kLinuxInstallHighWaterName = ".install-high-water.json";
// In a release slot.
inline constexpr std::string_view kLinuxInstallTransactionHelper = "harbex-install-transaction.py";
inline constexpr std::string_view kLinuxSlotMetadataName = ".harbex-release.json";
inline constexpr std::string_view kLinuxSlotHostExecutable = "native-host/harbex-agent-linux-amd64";

// ---- the transaction journal -----------------------------------------------------------------

// The statuses an installer transaction's journal records, and the moves between them that this
// system proves a transaction by or waits to see. The installer's own run stages the release
// ("pending"), switches "current" to its slot ("activated") and keeps it ("committed"); its
// helper's rollback undoes an activated one ("rolled_back"). A status no table lists is refused
// by every reader.
struct LinuxInstallerStatus {
  static constexpr std::string_view kPending = "pending";
  static constexpr std::string_view kActivated = "activated";
  static constexpr std::string_view kCommitted = "committed";
  static constexpr std::string_view kRolledBack = "rolled_back";

  // The statuses a transaction proof may require.
  static constexpr std::string_view kProvable[] = {kPending, kActivated, kCommitted};

  struct Move {
    std::string_view from;
    std::string_view to;
  };
  // The helper's rollback, which the install aborts and the post-activation rollback run on an
  // activated transaction and then find recorded.
  static constexpr Move kHelperRollback = {kActivated, kRolledBack};
  // A later installer run that finished a transaction whose owner vanished: the status the owner
  // left ("priorStatus") and the one that run recorded.
  static constexpr Move kOwnerVanished[] = {
      {kPending, kRolledBack}, {kRolledBack, kRolledBack}, {kCommitted, kCommitted}};
  // Why that run judged the owner vanished ("ownerAbsence").
  static constexpr std::string_view kOwnerAbsences[] = {"previous_boot", "owner_exited",
                                                        "pid_reused"};

  // Whether `from` to `to` is one of `moves`.
  template <size_t N>
  static constexpr bool Moved(const Move (&moves)[N], std::string_view from, std::string_view to) {
    for (const Move& move : moves) {
      if (move.from == from && move.to == to) return true;
    }
    return false;
  }
};

// What every reader takes of the journal: which installer transaction, of which release archive,
// into which slot.
struct LinuxInstallerTransactionBinding {
  std::string Status;
  unsigned long long Sequence = 0;
  std::string ArchiveSHA256;
  std::string Slot;
  std::string TransactionID;

  static constexpr auto Fields() {
    using B = LinuxInstallerTransactionBinding;
    return sys::Record<B>(
        "linuxInstallerTransactionBinding", "host.linuxInstallerTransactionBinding",
        sys::Field("status", &B::Status), sys::Field("sequence", &B::Sequence),
        sys::Field("archiveSha256", &B::ArchiveSHA256), sys::Field("slot", &B::Slot),
        sys::Field("transactionId", &B::TransactionID));
  }
  bool operator==(const LinuxInstallerTransactionBinding&) const = default;
};

// Where "current" pointed before the transaction, which every reader judges too. It sits in a
// part of its own because the readers take it at different places of their tables.
struct LinuxInstallerPriorCurrent {
  std::optional<std::string> PriorCurrent;  // null and absent both read as none; "" is present

  // Absent, null and "" all mean there was no "current" link.
  std::string priorCurrentOrEmpty() const { return PriorCurrent.value_or(""); }

  static constexpr auto Fields() {
    using P = LinuxInstallerPriorCurrent;
    return sys::Record<P>("linuxInstallerPriorCurrent", "host.linuxInstallerPriorCurrent",
                          sys::Field("priorCurrent", &P::PriorCurrent));
  }
  bool operator==(const LinuxInstallerPriorCurrent&) const = default;
};

// One file the transaction may change, as it was before it. `Integer` is how the reader takes
// "mode", "uid" and "gid": unsigned int (the recoveries) or std::optional<long long> (the retry
// proof). The order and the omissions are those the recoveries' baseline digest is taken over.
template <typename Integer>
struct LinuxInstallerBaselineFile {
  std::string Path;
  std::optional<bool> Exists;  // required: an absent key is not false
  std::string Backup;
  std::string SHA256;
  Integer Mode{};
  Integer UID{};
  Integer GID{};

  static constexpr auto Fields() {
    using F = LinuxInstallerBaselineFile;
    return sys::Record<F>(
        "linuxUnregisteredBaselineFile", "host.linuxUnregisteredBaselineFile",
        sys::Field("path", &F::Path), sys::Field("exists", &F::Exists),
        sys::Field("backup", &F::Backup).OmitEmpty(), sys::Field("sha256", &F::SHA256).OmitEmpty(),
        sys::Field("mode", &F::Mode).OmitEmpty(), sys::Field("uid", &F::UID).OmitEmpty(),
        sys::Field("gid", &F::GID).OmitEmpty());
  }
};

template <typename Integer>
struct LinuxInstallerBaseline {
  long long Schema = 0;
  std::vector<LinuxInstallerBaselineFile<Integer>> Files;

  static constexpr auto Fields() {
    using B = LinuxInstallerBaseline;
    return sys::Record<B>("linuxUnregisteredBaseline", "host.linuxUnregisteredBaseline",
                          sys::Field("schema", &B::Schema), sys::Field("files", &B::Files));
  }
};

// What the transaction holds and may change: its lock directory and the baseline of its files.
template <typename Integer>
struct LinuxInstallerTransactionScope {
  std::string Lock;
  std::optional<LinuxInstallerBaseline<Integer>> Baseline;  // null and absent: none

  long long baselineSchema() const { return Baseline ? Baseline->Schema : 0; }
  const std::vector<LinuxInstallerBaselineFile<Integer>>& baselineFiles() const {
    static const std::vector<LinuxInstallerBaselineFile<Integer>> none;
    return Baseline ? Baseline->Files : none;
  }

  static constexpr auto Fields() {
    using S = LinuxInstallerTransactionScope;
    return sys::Record<S>("linuxInstallerTransactionScope", "host.linuxInstallerTransactionScope",
                          sys::Field("lock", &S::Lock), sys::Field("baseline", &S::Baseline));
  }
};

// Set only when a later installer run finished the transaction after its owner vanished.
struct LinuxInstallerTransactionRecovery {
  std::string OwnerAbsence;  // one of LinuxInstallerStatus::kOwnerAbsences
  long long OwnerPID = 0;
  std::string
      PriorStatus;  // the status the vanished owner left (LinuxInstallerStatus::kOwnerVanished)

  static constexpr auto Fields() {
    using R = LinuxInstallerTransactionRecovery;
    return sys::Record<R>(
        "linuxPolicyUninstallTransactionRecovery", "host.linuxPolicyUninstallTransactionRecovery",
        sys::Field("ownerAbsence", &R::OwnerAbsence), sys::Field("ownerPid", &R::OwnerPID),
        sys::Field("priorStatus", &R::PriorStatus));
  }
};

// The journal as the transaction proofs read it (leniently).
struct LinuxInstallerJournal : LinuxInstallerTransactionBinding, LinuxInstallerPriorCurrent {
  long long Schema = 0;
  std::string HelperSHA256;

  static constexpr auto Fields() {
    using J = LinuxInstallerJournal;
    return sys::Record<J>("linuxInstallerJournal", "host.linuxInstallerJournal",
                          sys::Field("schema", &J::Schema).Int64(),
                          sys::EmbedBase<LinuxInstallerTransactionBinding>(),
                          sys::Field("helperSha256", &J::HelperSHA256),
                          sys::EmbedBase<LinuxInstallerPriorCurrent>());
  }
};

// The journal as the install recoveries read it (leniently).
struct LinuxInstallerRecoveryJournal : LinuxInstallerTransactionBinding,
                                       LinuxInstallerPriorCurrent,
                                       LinuxInstallerTransactionScope<unsigned int> {
  static constexpr auto Fields() {
    using J = LinuxInstallerRecoveryJournal;
    return sys::Record<J>("linuxUnregisteredTransaction", "host.linuxUnregisteredTransaction",
                          sys::EmbedBase<LinuxInstallerTransactionBinding>(),
                          sys::EmbedBase<LinuxInstallerPriorCurrent>(),
                          sys::EmbedBase<LinuxInstallerTransactionScope<unsigned int>>());
  }
  static sys::Result<LinuxInstallerRecoveryJournal> FromJson(const sys::Json& value);
};

// The journal as the candidate retry proof reads it: every key of the format, strictly.
struct LinuxInstallerStrictJournal : LinuxInstallerJournal,
                                     LinuxInstallerTransactionScope<std::optional<long long>> {
  std::optional<LinuxInstallerTransactionRecovery> Recovery;

  static constexpr auto Fields() {
    using J = LinuxInstallerStrictJournal;
    return sys::Record<J>(
        "linuxPolicyUninstallTransactionJournal", "host.linuxPolicyUninstallTransactionJournal",
        sys::EmbedBase<LinuxInstallerJournal>(),
        sys::EmbedBase<LinuxInstallerTransactionScope<std::optional<long long>>>(),
        sys::Field("recovery", &J::Recovery).OmitEmpty());
  }
};

using LinuxInstallerRecoveryBaselineFile = LinuxInstallerBaselineFile<unsigned int>;
using LinuxInstallerStrictBaselineFile = LinuxInstallerBaselineFile<std::optional<long long>>;

// Where the installer keeps the backup of baseline entry `index` of `transaction_id`.
std::string linuxInstallerBackupPath(std::string_view root, std::string_view transaction_id,
                                     size_t index);

// ---- the other installer files ---------------------------------------------------------------

// "owner.json" in the installer's lock directory (read leniently).
struct LinuxInstallerLockOwner {
  long long Schema = 0;
  std::string TransactionID;
  std::string ArchiveSHA256;
  long long OwnerPID = 0;
  std::string BootID;
  std::string OwnerStartTicks;  // decimal clock ticks since boot, as written

  static constexpr auto Fields() {
    using O = LinuxInstallerLockOwner;
    return sys::Record<O>(
        "linuxFreshLockOwner", "host.linuxFreshLockOwner", sys::Field("schema", &O::Schema),
        sys::Field("transactionId", &O::TransactionID),
        sys::Field("archiveSha256", &O::ArchiveSHA256), sys::Field("ownerPid", &O::OwnerPID),
        sys::Field("bootId", &O::BootID), sys::Field("ownerStartTicks", &O::OwnerStartTicks));
  }
  static sys::Result<LinuxInstallerLockOwner> FromJson(const sys::Json& value);
};

// ".install-high-water.json" (read strictly).
struct LinuxInstallerHighWater {
  long long Schema = 0;
  unsigned long long HighWater = 0;
  // Release sequence (canonical decimal) to bundle SHA-256; none: absent or null.
  std::optional<std::map<std::string, std::string>> Bindings;

  static constexpr auto Fields() {
    using H = LinuxInstallerHighWater;
    return sys::Record<H>("linuxPolicyUninstallHighWater", "host.linuxPolicyUninstallHighWater",
                          sys::Field("schema", &H::Schema), sys::Field("highWater", &H::HighWater),
                          sys::Field("bindings", &H::Bindings));
  }
};

// The release slot metadata ".harbex-release.json", written by the release packaging (read
// leniently).
struct LinuxSlotMetadata {
  long long Schema = 0;
  unsigned long long Sequence = 0;
  std::string ArchiveSHA256;
  std::string HelperSHA256;
  std::map<std::string, std::string> FileHashes;

  static constexpr auto Fields() {
    using M = LinuxSlotMetadata;
    return sys::Record<M>(
        "linuxSlotMetadata", "host.linuxSlotMetadata", sys::Field("schema", &M::Schema).Int64(),
        sys::Field("sequence", &M::Sequence), sys::Field("archiveSha256", &M::ArchiveSHA256),
        sys::Field("helperSha256", &M::HelperSHA256), sys::Field("fileHashes", &M::FileHashes));
  }
  static sys::Result<LinuxSlotMetadata> FromJson(const sys::Json& value);
};

}  // namespace harbex::host::release
