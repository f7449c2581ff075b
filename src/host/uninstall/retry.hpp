// The installer's files as an uninstall lifecycle reads them, and the proof that lets a receipt
// follow its candidate to a new installer transaction after the installer rolled the first one
// back: the high-water file that binds a release sequence to its bundle, the strict reader of
// installer transaction journals, the rollback proof that builds one retry transition, the
// rules of the receipt's retry history, and the persistence of a proven retry. The installer
// writes every file read here (their records are in release/installer_records.hpp); only the
// persistence writes, and only the receipt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/installer_records.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::uninstall {

inline constexpr size_t kLinuxPolicyInstallerFileMaxBytes = 256000;
// A receipt follows its candidate through at most this many installer retries.
inline constexpr size_t kLinuxPolicyMaxRollbackTransitions = 4;

// ---- the high-water file ---------------------------------------------------------------------

// The installer's high-water record must reach `sequence` and bind it to `bundle_sha256`.
sys::Status validateLinuxPolicyUninstallHighWater(std::string_view bytes,
                                                  unsigned long long sequence,
                                                  std::string_view bundle_sha256);
// The same for the root's file, a root-owned 0644 file, read through the root's directory as the
// caller opened it, which must be root-protected as it stands now.
sys::Status readLinuxPolicyUninstallHighWater(const sys::fs::RecordDirectory& root,
                                              unsigned long long sequence,
                                              std::string_view bundle_sha256);
// The same for a caller whose one act in the root this is: the root opened by its path.
sys::Status readLinuxPolicyUninstallHighWaterOfRoot(const std::string& root,
                                                    unsigned long long sequence,
                                                    std::string_view bundle_sha256);

// ---- installer journals ----------------------------------------------------------------------

struct linuxPolicyJournalRead {
  std::string bytes;
  release::LinuxInstallerStrictJournal journal;
};
// The journal's checks on bytes already read; `path` places its baseline backups: the journal's
// own directory for ".install-transaction.json", else (an archived copy in ".install-history")
// two levels above it.
sys::Result<release::LinuxInstallerStrictJournal> validateLinuxPolicyUninstallTransactionJournal(
    const std::string& path, std::string_view bytes);
// The journal `name` of an opened directory: root-owned, not writable by group or others, read
// strictly and checked.
sys::Result<linuxPolicyJournalRead> readLinuxPolicyUninstallTransactionJournal(
    const sys::fs::RecordDirectory& dir, const std::string& name);

// ---- the rollback proof and the retry history ------------------------------------------------

struct linuxPolicyRollbackProofInput {
  release::LinuxInstallerStrictJournal Archived;  // the rolled-back attempt
  release::LinuxInstallerStrictJournal Current;   // the activated retry
  std::string SlotPath;
  std::string LockPath;
  std::string ResolvedCurrent;  // where the root's "current" link fully resolves
};
sys::Result<linuxPolicyUninstallRollbackTransition> validateLinuxPolicyUninstallRollbackProof(
    const linuxPolicyUninstallPreservation* receipt, std::string_view archived_journal_sha256,
    std::string_view host_sha256, std::string_view bundle_sha256, std::string_view helper_sha256,
    const linuxPolicyRollbackProofInput& input);

// At most four transitions, an unbroken chain from the first bound transaction to the
// receipt's current candidate transaction, every one for the same artifact.
sys::Status validateLinuxPolicyUninstallRollbackHistory(
    const linuxPolicyUninstallPreservation* receipt);

// What the candidate hold asks a retry to be proven for: the candidate release and the
// installer transaction that now installs it.
struct linuxPolicyCandidateRequest {
  release::HostReleaseRecord Record;  // Sequence, SHA256 and Path are used
  std::string BundleSHA256;
  std::string TransactionRoot;
  std::string TransactionHelper;
  std::string TransactionID;
};
// Proves that the receipt's candidate transaction was rolled back and `request`'s transaction
// retried exactly the same candidate, and records the retry in the receipt: one transition more
// and the candidate transaction rebound, written over the receipt only while the file still holds
// `receipt`, which then becomes the receipt written. The receipt is loaded, compared and written
// through the command's `private_dir`.
sys::Status persistLinuxPolicyUninstallRollbackRetry(const config::AgentConfig& config,
                                                     const linuxPolicyPrivateDirectory& private_dir,
                                                     linuxPolicyUninstallPreservation& receipt,
                                                     const linuxPolicyCandidateRequest& request);

}  // namespace harbex::host::uninstall
