// An unregistered install: a host release installed over an enrollment that the operator named
// explicitly (HARBEX_CONFIG or TOVREL_CONFIG) and the installer preserved, on a host where no
// main unit was registered. `prepare-linux-unregistered-install` records, while the installer's
// transaction is still "pending", a proof of everything the install may touch;
// `abort-linux-unregistered-install` undoes an install whose transaction is "activated", proves
// the enrollment restored from disk, and resumes an interrupted abort.
//
// The proofs below only read. Every live enrollment, release-state and activation-journal file
// is read through a descriptor walk from "/" that never follows a link and judges each directory
// on the way, because a Standard state root belongs to the service user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "host/lifecycle/activation.hpp"
#include "host/lifecycle/fresh_install_abort.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/installer_records.hpp"
#include "host/release/runtime_transaction.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

using linuxUnregisteredBaselineFile = release::LinuxInstallerRecoveryBaselineFile;
using linuxUnregisteredTransaction = release::LinuxInstallerRecoveryJournal;
// The validated baseline entries keyed by path.
using linuxUnregisteredBaselineMap = std::map<std::string, linuxUnregisteredBaselineFile>;

// The host activation journal as the prepare found it.
struct linuxUnregisteredHistory {
  bool Exists = false;
  std::string SHA256;
  std::string Bytes;  // the journal's bytes, base64 in JSON

  static constexpr auto Fields() {
    using H = linuxUnregisteredHistory;
    return sys::Record<H>("linuxUnregisteredHistory", "host.linuxUnregisteredHistory",
                          sys::Field("exists", &H::Exists),
                          sys::Field("sha256", &H::SHA256).OmitEmpty(),
                          sys::Field("bytes", &H::Bytes).Base64().OmitEmpty());
  }
  sys::Json ToJson() const;
  static sys::Result<linuxUnregisteredHistory> FromJson(const sys::Json& value);
};

// The statuses of the unregistered recovery's own record, in the order they are written, and the
// ones its abort takes a record on from.
struct linuxUnregisteredStatus {
  // prepare-linux-unregistered-install, before the install touches anything.
  static constexpr std::string_view kPrepared = "prepared_unregistered";
  // The abort, before its first change: a rerun resumes from here.
  static constexpr std::string_view kStopping = "stopping";
  // The abort, once everything is undone.
  static constexpr std::string_view kRolledBack = "rolled_back_unregistered";

  // Where the abort takes a record on: a prepared install, or an abort cut short.
  static constexpr std::string_view kAbortResumes[] = {kPrepared, kStopping};
};

// ".install-unregistered-recovery.json" in the transaction root.
struct linuxUnregisteredRecovery {
  long long Schema = 1;
  std::string Status;  // linuxUnregisteredStatus
  std::string DeviceID;
  std::string ConfigPath;
  std::string IdentityPath;
  std::string Service;
  std::string StatePath;
  std::string ActivationPath;
  release::HostReleaseRecord Target;
  release::LinuxRuntimeTransaction RuntimeTransaction;
  std::string BaselineSHA256;
  release::HostReleaseState NativeBefore;
  linuxUnregisteredHistory History;
  std::optional<release::HostReleaseState> AbortState;
  std::string PreparedAt;
  std::string CompletedAt;

  static constexpr auto Fields() {
    using R = linuxUnregisteredRecovery;
    return sys::Record<R>(
        "linuxUnregisteredRecovery", "host.linuxUnregisteredRecovery",
        sys::Field("schema", &R::Schema), sys::Field("status", &R::Status),
        sys::Field("device_id", &R::DeviceID), sys::Field("config_path", &R::ConfigPath),
        sys::Field("identity_path", &R::IdentityPath), sys::Field("service", &R::Service),
        sys::Field("state_path", &R::StatePath), sys::Field("activation_path", &R::ActivationPath),
        sys::Field("target", &R::Target), sys::Field("runtime_transaction", &R::RuntimeTransaction),
        sys::Field("baseline_sha256", &R::BaselineSHA256),
        sys::Field("native_before", &R::NativeBefore), sys::Field("history", &R::History),
        sys::Field("abort_state", &R::AbortState).OmitEmpty(),
        sys::Field("prepared_at", &R::PreparedAt),
        sys::Field("completed_at", &R::CompletedAt).OmitEmpty());
  }
  sys::Json ToJson() const;
  static sys::Result<linuxUnregisteredRecovery> FromJson(const sys::Json& value);
};

inline constexpr std::string_view kLinuxUnregisteredRecoveryName =
    ".install-unregistered-recovery.json";

// SHA-256 as 64 lower-case hexadecimal digits.
std::string linuxUnregisteredHash(std::string_view bytes);

// The exact candidate bound to its installer transaction in `required_status`, the journal it
// was proven from, and a lock that no live installer holds.
struct linuxUnregisteredBinding {
  release::HostReleaseRecord Target;
  release::LinuxRuntimeTransaction Transaction;
  linuxUnregisteredTransaction Journal;
};

struct linuxUnregisteredBaselineProof {
  linuxUnregisteredBaselineMap Files;
  std::string Digest;  // SHA-256 of the baseline's exact compact encoding
};
sys::Result<linuxUnregisteredBaselineProof> linuxUnregisteredBaseline(
    const release::LinuxRuntimeTransaction& transaction,
    const linuxUnregisteredTransaction& journal);
// The exact compact encoding the baseline digest is taken over.
std::string linuxUnregisteredBaselineEncoding(const linuxUnregisteredTransaction& journal);

// The release states an install of the record's target may have left (or the abort's own
// cleared state on a resumed run).
bool linuxUnregisteredStateTransition(const release::HostReleaseState& current,
                                      const linuxUnregisteredRecovery& record);

sys::Result<HostActivationResult> PrepareLinuxUnregisteredInstall(
    const LinuxInstallRecoveryRequest& request, const sys::Clock& clock = sys::Clock::Real());
sys::Result<HostActivationResult> AbortLinuxUnregisteredInstall(
    const LinuxInstallRecoveryRequest& request, const sys::Clock& clock = sys::Clock::Real());

}  // namespace harbex::host::lifecycle
