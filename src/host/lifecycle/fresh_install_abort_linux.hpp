// Undoing an interrupted fresh installation: the installer put a candidate release onto a host
// that had no configuration, identity or main unit before, its transaction reached "activated",
// and the install is to be taken back. The abort proves from root-protected files, systemd and
// the process table that this is exactly such an installation and that no installer still holds
// it, records its intent in a receipt, removes the candidate's unit, rolls the release state and
// the installer's transaction back and proves the result from disk. A rerun with the same
// arguments resumes an interrupted abort.
//
// The primitives that the unregistered-install recovery shares live here too: the trusted read of
// installer-written JSON, the process identity from /proc, the proof about the installer lock's
// owner and the quiescence check of a unit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/lifecycle/activation_unix.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction_linux.hpp"
#include "host/systemd/systemctl_unix.hpp"
#include "host/trust/record_reads.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host {

// The flags every install recovery command takes, passed unchanged.
struct LinuxInstallRecoveryRequest {
  std::string ExpectedSHA256;  // E, taken as given
  std::string Root;            // runtime transaction root R
  std::string Helper;          // installer helper H
  std::string TransactionID;   // T
  unsigned long long Sequence = 0;
  std::string Version;
};

// One file the installer's transaction may change, as it was before the transaction.
struct linuxInstallerBaselineFile {
  std::string Path;
  std::optional<bool> Exists;  // required: an absent key is not false
  std::string Backup;
  std::string SHA256;
  unsigned int Mode = 0;
  unsigned int UID = 0;
  unsigned int GID = 0;

  // The order and the omissions are those the baseline digest is taken over.
  static constexpr auto Fields() {
    using F = linuxInstallerBaselineFile;
    return sys::Record<F>(
        "linuxUnregisteredBaselineFile", "host.linuxUnregisteredBaselineFile",
        sys::Field("path", &F::Path), sys::Field("exists", &F::Exists),
        sys::Field("backup", &F::Backup).OmitEmpty(), sys::Field("sha256", &F::SHA256).OmitEmpty(),
        sys::Field("mode", &F::Mode).OmitEmpty(), sys::Field("uid", &F::UID).OmitEmpty(),
        sys::Field("gid", &F::GID).OmitEmpty());
  }
};

// What the recoveries read of the installer's transaction journal (unknown keys ignored).
struct linuxInstallerRecoveryJournal {
  std::string Status;
  unsigned long long Sequence = 0;
  std::string ArchiveSHA256;
  std::string Slot;
  std::string TransactionID;
  std::string PriorCurrent;  // absent, null and "" all count as empty
  std::string Lock;
  long long BaselineSchema = 0;                           // "baseline": {"schema": ...
  std::vector<linuxInstallerBaselineFile> BaselineFiles;  //  "files": [...]}

  static constexpr auto Fields() {
    using J = linuxInstallerRecoveryJournal;
    return sys::Record<J>(
        "linuxUnregisteredTransaction", "host.linuxUnregisteredTransaction",
        sys::Field("status", &J::Status), sys::Field("sequence", &J::Sequence),
        sys::Field("archiveSha256", &J::ArchiveSHA256), sys::Field("slot", &J::Slot),
        sys::Field("transactionId", &J::TransactionID),
        sys::Field("priorCurrent", &J::PriorCurrent), sys::Field("lock", &J::Lock),
        sys::Group<J>("baseline", "linuxUnregisteredBaseline", "host.linuxUnregisteredBaseline",
                      sys::Field("schema", &J::BaselineSchema),
                      sys::Field("files", &J::BaselineFiles)));
  }
  static sys::Result<linuxInstallerRecoveryJournal> FromJson(const sys::Json& value);
};

// "owner.json" in the installer's lock directory.
struct linuxFreshLockOwner {
  long long Schema = 0;
  std::string TransactionID;
  std::string ArchiveSHA256;
  long long OwnerPID = 0;
  std::string BootID;
  std::string OwnerStartTicks;

  static constexpr auto Fields() {
    using O = linuxFreshLockOwner;
    return sys::Record<O>(
        "linuxFreshLockOwner", "host.linuxFreshLockOwner", sys::Field("schema", &O::Schema),
        sys::Field("transactionId", &O::TransactionID),
        sys::Field("archiveSha256", &O::ArchiveSHA256), sys::Field("ownerPid", &O::OwnerPID),
        sys::Field("bootId", &O::BootID), sys::Field("ownerStartTicks", &O::OwnerStartTicks));
  }
  static sys::Result<linuxFreshLockOwner> FromJson(const sys::Json& value);
};

// ".install-fresh-abort.json" in the transaction root.
struct linuxFreshAbortReceipt {
  long long Schema = 1;
  std::string Status;  // "stopping", then "rolled_back_fresh"
  std::string DeviceID;
  std::string ConfigPath;
  std::string Service;
  HostReleaseRecord Target;
  LinuxRuntimeTransaction RuntimeTransaction;
  unsigned long long HighWater = 0;
  std::string CompletedAt;

  static constexpr auto Fields() {
    using R = linuxFreshAbortReceipt;
    return sys::Record<R>(
        "linuxFreshAbortReceipt", "host.linuxFreshAbortReceipt", sys::Field("schema", &R::Schema),
        sys::Field("status", &R::Status), sys::Field("device_id", &R::DeviceID),
        sys::Field("config_path", &R::ConfigPath), sys::Field("service", &R::Service),
        sys::Field("target", &R::Target), sys::Field("runtime_transaction", &R::RuntimeTransaction),
        sys::Field("high_water", &R::HighWater),
        sys::Field("completed_at", &R::CompletedAt).OmitEmpty());
  }
  sys::Json ToJson() const;
  static sys::Result<linuxFreshAbortReceipt> FromJson(const sys::Json& value);
};

inline constexpr std::string_view kLinuxFreshAbortReceiptName = ".install-fresh-abort.json";
inline constexpr std::string_view kLinuxInstallTransactionLock = ".install-transaction.lock";

struct linuxFreshProcess {
  long long PPID = 0;
  std::string StartTicks;  // field 22 of the stat line, as written
};
// The parent and start ticks of `pid` from /proc; a vanished process gives "does not exist".
sys::Result<linuxFreshProcess> linuxFreshProcessIdentity(long long pid);

// The installer's lock owner is gone (another boot, no such process, a reused pid) or is this
// process or one of its ancestors (the installer running this command); otherwise refused.
sys::Status validateLinuxFreshLock(const std::string& root,
                                   const linuxInstallerRecoveryJournal& journal);

// A release state that holds nothing but the candidate (or nothing at all).
sys::Status validateLinuxFreshState(const HostReleaseState& state,
                                    const HostReleaseRecord& candidate);

// The unit is stopped and has no main process, and no process from before the stop
// (`earlier_pid`, 0 for none) still runs the candidate image.
sys::Status linuxFreshServiceQuiescent(const std::string& unit, long long earlier_pid,
                                       const std::string& candidate);

// The text of a main unit file that the recoveries judge before they act on it, or nothing when
// no file is there: the source ownership checks on its path, no link on the way, and the text
// read without following links, at most 1 MiB, from a descriptor that passes the same checks.
sys::Result<std::optional<std::string>> linuxReadOwnedUnitFile(const std::string& path);

sys::Result<HostActivationResult> AbortLinuxFreshInstall(
    const LinuxInstallRecoveryRequest& request, const sys::Clock& clock = sys::Clock::Real());

}  // namespace harbex::host
