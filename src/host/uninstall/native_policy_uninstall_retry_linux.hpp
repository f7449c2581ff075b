// The installer's files as an uninstall lifecycle reads them, and the proof that lets a receipt
// follow its candidate to a new installer transaction after the installer rolled the first one
// back: the high-water file that binds a release sequence to its bundle, the strict reader of
// installer transaction journals, the rollback proof that builds one retry transition, the
// rules of the receipt's retry history, and the persistence of a proven retry. The installer
// writes every file read here; only the persistence writes, and only the receipt.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/config.hpp"
#include "host/policy/native_policy_uninstall_receipt_linux.hpp"
#include "host/release/host_release_state.hpp"
#include "sys/error.hpp"
#include "sys/record.hpp"

namespace harbex::host {

inline constexpr std::string_view kLinuxInstallHighWaterName = ".install-high-water.json";
inline constexpr size_t kLinuxPolicyUninstallInstallerFileMaxBytes = 256000;
// A receipt follows its candidate through at most this many installer retries.
inline constexpr size_t kLinuxPolicyUninstallMaxRollbackTransitions = 4;

// ".install-high-water.json" in the runtime transaction root.
struct linuxPolicyUninstallHighWater {
  long long Schema = 0;
  unsigned long long HighWater = 0;
  // Release sequence (canonical decimal) to bundle SHA-256; none: absent or null.
  std::optional<std::map<std::string, std::string>> Bindings;

  static constexpr auto Fields() {
    using H = linuxPolicyUninstallHighWater;
    return sys::Record<H>("linuxPolicyUninstallHighWater", "host.linuxPolicyUninstallHighWater",
                          sys::Field("schema", &H::Schema), sys::Field("highWater", &H::HighWater),
                          sys::Field("bindings", &H::Bindings));
  }
};

// One baseline entry of an installer journal. Optional members tell a key left out (or null)
// from one written with its zero value.
struct linuxPolicyUninstallTransactionFileRef {
  std::string Path;
  std::optional<bool> Exists;
  std::string SHA256;
  std::optional<long long> Mode;
  std::optional<long long> UID;
  std::optional<long long> GID;
  std::string Backup;

  static constexpr auto Fields() {
    using F = linuxPolicyUninstallTransactionFileRef;
    return sys::Record<F>(
        "linuxPolicyUninstallTransactionFileRef", "host.linuxPolicyUninstallTransactionFileRef",
        sys::Field("path", &F::Path), sys::Field("exists", &F::Exists),
        sys::Field("sha256", &F::SHA256).OmitEmpty(), sys::Field("mode", &F::Mode).OmitEmpty(),
        sys::Field("uid", &F::UID).OmitEmpty(), sys::Field("gid", &F::GID).OmitEmpty(),
        sys::Field("backup", &F::Backup).OmitEmpty());
  }
};

struct linuxPolicyUninstallTransactionBaseline {
  long long Schema = 0;
  std::vector<linuxPolicyUninstallTransactionFileRef> Files;

  static constexpr auto Fields() {
    using B = linuxPolicyUninstallTransactionBaseline;
    return sys::Record<B>("linuxPolicyUninstallTransactionBaseline",
                          "host.linuxPolicyUninstallTransactionBaseline",
                          sys::Field("schema", &B::Schema), sys::Field("files", &B::Files));
  }
};

struct linuxPolicyUninstallTransactionRecovery {
  std::string OwnerAbsence;
  long long OwnerPID = 0;
  std::string PriorStatus;

  static constexpr auto Fields() {
    using R = linuxPolicyUninstallTransactionRecovery;
    return sys::Record<R>(
        "linuxPolicyUninstallTransactionRecovery", "host.linuxPolicyUninstallTransactionRecovery",
        sys::Field("ownerAbsence", &R::OwnerAbsence), sys::Field("ownerPid", &R::OwnerPID),
        sys::Field("priorStatus", &R::PriorStatus));
  }
};

// The installer transaction journal with every key of its format, read strictly: the retry
// proof acts on all of it, so a key it does not know is refused rather than ignored.
struct linuxPolicyUninstallTransactionJournal {
  long long Schema = 0;
  std::string Status;
  unsigned long long Sequence = 0;
  std::string ArchiveSHA256;
  std::string Slot;
  std::string TransactionID;
  std::string HelperSHA256;
  std::optional<std::string> PriorCurrent;  // null and absent both read as none
  std::string Lock;
  std::optional<linuxPolicyUninstallTransactionBaseline> Baseline;
  std::optional<linuxPolicyUninstallTransactionRecovery> Recovery;

  static constexpr auto Fields() {
    using J = linuxPolicyUninstallTransactionJournal;
    return sys::Record<J>(
        "linuxPolicyUninstallTransactionJournal", "host.linuxPolicyUninstallTransactionJournal",
        sys::Field("schema", &J::Schema), sys::Field("status", &J::Status),
        sys::Field("sequence", &J::Sequence), sys::Field("archiveSha256", &J::ArchiveSHA256),
        sys::Field("slot", &J::Slot), sys::Field("transactionId", &J::TransactionID),
        sys::Field("helperSha256", &J::HelperSHA256), sys::Field("priorCurrent", &J::PriorCurrent),
        sys::Field("lock", &J::Lock), sys::Field("baseline", &J::Baseline),
        sys::Field("recovery", &J::Recovery).OmitEmpty());
  }
};

// ---- the high-water file ---------------------------------------------------------------------

// The installer's high-water record must reach `sequence` and bind it to `bundle_sha256`.
sys::Status validateLinuxPolicyUninstallHighWater(std::string_view bytes,
                                                  unsigned long long sequence,
                                                  std::string_view bundle_sha256);
// The same for the root's file: a root-owned 0644 file in a root-protected directory.
sys::Status readLinuxPolicyUninstallHighWater(const std::string& root, unsigned long long sequence,
                                              std::string_view bundle_sha256);

// ---- installer journals ----------------------------------------------------------------------

struct linuxPolicyUninstallJournalRead {
  std::string bytes;
  linuxPolicyUninstallTransactionJournal journal;
};
// The journal's checks on bytes already read; `path` places its baseline backups: the journal's
// own directory for ".install-transaction.json", else (an archived copy in ".install-history")
// two levels above it.
sys::Result<linuxPolicyUninstallTransactionJournal> validateLinuxPolicyUninstallTransactionJournal(
    const std::string& path, std::string_view bytes);
// A root-owned journal, not writable by group or others, read strictly and checked.
sys::Result<linuxPolicyUninstallJournalRead> readLinuxPolicyUninstallTransactionJournal(
    const std::string& path);

// ---- the rollback proof and the retry history ------------------------------------------------

struct linuxPolicyUninstallRollbackProofInput {
  linuxPolicyUninstallTransactionJournal Archived;  // the rolled-back attempt
  linuxPolicyUninstallTransactionJournal Current;   // the activated retry
  std::string SlotPath;
  std::string LockPath;
  std::string ResolvedCurrent;  // where the root's "current" link fully resolves
};
sys::Result<linuxPolicyUninstallRollbackTransition> validateLinuxPolicyUninstallRollbackProof(
    const linuxPolicyUninstallPreservation* receipt, std::string_view archived_journal_sha256,
    std::string_view host_sha256, std::string_view bundle_sha256, std::string_view helper_sha256,
    const linuxPolicyUninstallRollbackProofInput& input);

// At most four transitions, an unbroken chain from the first bound transaction to the
// receipt's current candidate transaction, every one for the same artifact.
sys::Status validateLinuxPolicyUninstallRollbackHistory(
    const linuxPolicyUninstallPreservation* receipt);

// What the candidate hold asks a retry to be proven for: the candidate release and the
// installer transaction that now installs it.
struct linuxPolicyUninstallCandidateRequest {
  HostReleaseRecord Record;  // Sequence, SHA256 and Path are used
  std::string BundleSHA256;
  std::string TransactionRoot;
  std::string TransactionHelper;
  std::string TransactionID;
};
// Proves that the receipt's candidate transaction was rolled back and `request`'s transaction
// retried exactly the same candidate, and records the retry in the receipt: one transition more
// and the candidate transaction rebound, written over the receipt only while the file still holds
// `receipt`, which then becomes the receipt written.
sys::Status persistLinuxPolicyUninstallRollbackRetry(
    const AgentConfig& config, linuxPolicyUninstallPreservation& receipt,
    const linuxPolicyUninstallCandidateRequest& request);

}  // namespace harbex::host
