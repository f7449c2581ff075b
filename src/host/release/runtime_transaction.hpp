// The installer's runtime transactions and release slots, as this system reads them: the proof
// that ties a host release to exactly one installer transaction, the helper's rollback, the
// release slot metadata and the installer's private temporary tree. The installer writes every
// one of these files (their records are in installer_records.hpp); nothing here writes any of
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/release/host_release_state.hpp"
#include "host/release/installer_records.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host::release {

// A proven binding to the installer's runtime transaction; its keys are a file format (kept in
// the activation journal and the recovery receipts).
struct LinuxRuntimeTransaction {
  std::string Root;
  std::string Helper;
  std::string TransactionID;
  unsigned long long Sequence = 0;
  std::string ArchiveSHA256;

  static constexpr auto Fields() {
    using T = LinuxRuntimeTransaction;
    return sys::Record<T>("LinuxRuntimeTransaction", "host.LinuxRuntimeTransaction",
                          sys::Field("root", &T::Root), sys::Field("helper", &T::Helper),
                          sys::Field("transaction_id", &T::TransactionID),
                          sys::Field("sequence", &T::Sequence).OmitEmpty(),
                          sys::Field("archive_sha256", &T::ArchiveSHA256).OmitEmpty());
  }
  sys::Json ToJson() const;
  static sys::Result<LinuxRuntimeTransaction> FromJson(const sys::Json& value);
  bool operator==(const LinuxRuntimeTransaction&) const = default;
};

inline constexpr std::chrono::seconds kLinuxRuntimeTransactionRollbackTimeout{20};

// The root that strictly contains `path`: HARBEX_RUNTIME_TRANSACTION_ROOT (trimmed, cleaned) when
// set and containing it, else the first of /opt/harbex/pro, /opt/tovrel/pro, /opt/harbex,
// /opt/tovrel that does; empty when none does.
std::string linuxRuntimeTransactionRoot(const std::string& path);
// A root is profile-owned when the rule above gives it for its own current/dist/src/agent-cli.js.
bool linuxRuntimeTransactionRootProfileOwned(const std::string& root);
// "<sequence>-<first 16 digits of the archive digest>".
std::string fmtReleaseSlot(uint64_t sequence, std::string_view archive_sha256);
// Lower-case UUID text with an RFC 4122 version 1 to 5 and the RFC 4122 variant.
bool linuxInstallerTransactionID(std::string_view id);

// Reads a journal file by path (at most 256000 bytes) and decodes its view; any failure is
// reported as `unavailable` (unreadable, too large) or `malformed` (not a decodable journal).
struct LinuxJournalReadMessages {
  std::string_view unavailable;
  std::string_view malformed;
};
sys::Result<LinuxInstallerJournal> readLinuxInstallerJournal(
    const std::string& root, const LinuxJournalReadMessages& messages);

// The SHA-256 of the installer's helper in `slot`, streamed from the descriptor that was judged
// (trust::installerHelperRule: the helper and every directory from the slot down root's and
// writable by no one else), so that what was judged is what was hashed. Its refusals and
// failures read "Linux runtime transaction helper is unsafe" or "Linux runtime transaction
// helper digest does not match its journal".
sys::Result<sys::fs::RecordDigest> digestLinuxRuntimeTransactionHelper(const std::string& slot,
                                                                       const std::string& helper);

// Whether a runtime transaction is named at all: root, helper or id given. A caller for which
// no transaction is a valid answer asks this first, and proves only a named one.
bool linuxRuntimeTransactionNamed(const std::string& root, const std::string& helper,
                                  const std::string& transaction_id);
// The transaction proof. Required status one of LinuxInstallerStatus::kProvable. A binding that
// names no transaction is refused as incomplete, like one that names it only in part.
sys::Result<LinuxRuntimeTransaction> validateLinuxRuntimeTransactionStatus(
    const std::string& root, const std::string& helper, const std::string& transaction_id,
    std::string_view required_status, const HostReleaseRecord& record);

// Runs the installer helper's rollback of an activated transaction ("python3" from the search
// path, killed after `timeout`, output discarded). The proof of `transaction` for `target` is run
// again right before the helper starts, since the helper runs as root: a proof that no longer
// holds, or no longer gives the same binding, fails the rollback. No transaction: nothing to do.
sys::Status rollbackLinuxRuntimeTransaction(
    const std::optional<LinuxRuntimeTransaction>& transaction, const HostReleaseRecord& target,
    std::chrono::nanoseconds timeout = kLinuxRuntimeTransactionRollbackTimeout);

using LinuxDirectoryCheck = std::function<sys::Status(const std::string&)>;
// The directory and every ancestor are root-owned real directories that group and others can
// neither write nor be kept out of (the rule for release slots and their roots).
sys::Status validateLinuxImmutableDirectory(const std::string& directory);
sys::Result<std::string> readLinuxSlotMetadata(const std::string& slot);
sys::Result<std::string> readLinuxPreactivationCandidateMetadata(const std::string& candidate);
sys::Status validateLinuxInstallerTemporaryTree(const std::string& candidate,
                                                const std::string& private_directory);

// The release sequence vouched for by a committed installer transaction in `root` whose slot
// holds the entry script; 0 on any doubt.
uint64_t linuxRuntimeReleaseSequenceForRoot(const std::string& root, const std::string& entry_path,
                                            const HostReleaseRecord& record);

}  // namespace harbex::host::release
