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

#include "host/lifecycle/activation.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/installer_records.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/trust/record_reads.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

// The flags every install recovery command takes, passed unchanged.
struct LinuxInstallRecoveryRequest {
  std::string ExpectedSHA256;  // E, taken as given
  std::string Root;            // runtime transaction root R
  std::string Helper;          // installer helper H
  std::string TransactionID;   // T
  unsigned long long Sequence = 0;
  std::string Version;
};

// The statuses of the fresh-install abort's receipt, in the order it writes them.
struct linuxFreshAbortStatus {
  // Before its first change: a rerun resumes from here.
  static constexpr std::string_view kStopping = "stopping";
  // Once everything is undone.
  static constexpr std::string_view kRolledBack = "rolled_back_fresh";
};

// ".install-fresh-abort.json" in the transaction root.
struct linuxFreshAbortReceipt {
  long long Schema = 1;
  std::string Status;  // linuxFreshAbortStatus
  std::string DeviceID;
  std::string ConfigPath;
  std::string Service;
  release::HostReleaseRecord Target;
  release::LinuxRuntimeTransaction RuntimeTransaction;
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

struct linuxFreshProcess {
  long long PPID = 0;
  std::string StartTicks;  // field 22 of the stat line, as written
};
// The parent and start ticks of `pid` from /proc; a vanished process gives "does not exist".
sys::Result<linuxFreshProcess> linuxFreshProcessIdentity(long long pid);

// The installer's lock owner is gone (another boot, no such process, a reused pid) or is this
// process or one of its ancestors (the installer running this command); otherwise refused.
sys::Status validateLinuxFreshLock(const std::string& root,
                                   const release::LinuxInstallerRecoveryJournal& journal);

// A release state that holds nothing but the candidate (or nothing at all).
sys::Status validateLinuxFreshState(const release::HostReleaseState& state,
                                    const release::HostReleaseRecord& candidate);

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

}  // namespace harbex::host::lifecycle
