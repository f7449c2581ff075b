// The host activation journal: the root-only record of one activation attempt. `activate-host`
// writes it "pending" before it hands a release to the updater unit; the update transaction and
// the post-activation rollback move it to its end status; every later lifecycle command reads it
// to learn whether an activation is unresolved, completed or rolled back.
//
// It lives here, beside the commands that write and judge it, rather than with the release
// state: its record names a release and an installer transaction (both from release/), but what
// its statuses mean is decided by the activation, rollback and recovery commands of this module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

// The status words, and who sets them.
namespace activation_status {
inline constexpr std::string_view kPending = "pending";                            // activate-host
inline constexpr std::string_view kAdmissionFailed = "admission_failed";           // activate-host
inline constexpr std::string_view kFailedBeforeCutover = "failed_before_cutover";  // updater
inline constexpr std::string_view kCompleted = "completed";                        // updater
inline constexpr std::string_view kRollbackStopFailed = "rollback_stop_failed";    // rollback
inline constexpr std::string_view kRollbackRuntimeFailed = "rollback_runtime_failed";
inline constexpr std::string_view kRollbackStateFailed = "rollback_state_failed";
inline constexpr std::string_view kRollbackAttestationFailed = "rollback_attestation_failed";
inline constexpr std::string_view kRollbackFailed = "rollback_failed";
inline constexpr std::string_view kRolledBack = "rolled_back";
}  // namespace activation_status

struct HostActivationJournal {
  long long Schema = 1;
  std::string Status;
  std::string DeviceID;
  release::HostReleaseRecord Target;
  std::string PreviousPath;
  std::string PreparedAt;
  std::string CompletedAt;
  std::string Failure;
  std::optional<release::LinuxRuntimeTransaction> RuntimeTransaction;

  static constexpr auto Fields() {
    using J = HostActivationJournal;
    return sys::Record<J>("HostActivationJournal", "host.HostActivationJournal",
                          sys::Field("schema", &J::Schema), sys::Field("status", &J::Status),
                          sys::Field("device_id", &J::DeviceID), sys::Field("target", &J::Target),
                          sys::Field("previous_path", &J::PreviousPath),
                          sys::Field("prepared_at", &J::PreparedAt),
                          sys::Field("completed_at", &J::CompletedAt).OmitEmpty(),
                          sys::Field("failure", &J::Failure).OmitEmpty(),
                          sys::Field("runtime_transaction", &J::RuntimeTransaction).OmitEmpty());
  }
  // Decoded into a zero record, as the file format has always been read: no "schema" is 0.
  static HostActivationJournal Zero() {
    HostActivationJournal j;
    j.Schema = 0;
    return j;
  }
  sys::Json ToJson() const;
  // Lenient: unknown keys are ignored (and lost at the next write).
  static sys::Result<HostActivationJournal> FromJson(const sys::Json& value);
};

// Reads the journal at `path`. A read error, "does not exist" included, and a decoding error are
// returned unchanged; a record without schema 1, a device id, a previous path or a target digest
// is "activation journal is malformed". Run as root the file is opened the way the release state
// is (no link followed, a single-link regular file of uid 0 without group or other write): the
// state root of a Standard installation may belong to the service user, who must not be able to
// plant an activation record of their own choosing for a root command to act on.
sys::Result<HostActivationJournal> readActivationJournal(const std::string& path);

// Writes the whole record (mode 0600, one rename; a missing parent is created 0755).
sys::Status writeActivationJournal(const std::string& path, const HostActivationJournal& journal);

// The first write of an attempt: schema 1, "pending", prepared now, no completion or failure.
// Returns the record written, which every later write of the attempt starts from.
sys::Result<HostActivationJournal> writePendingActivationJournal(
    const std::string& path, std::string device_id, release::HostReleaseRecord target,
    std::string previous_path, std::optional<release::LinuxRuntimeTransaction> runtime_transaction,
    sys::TimePoint now);

// A later write of the same attempt: only the status, the completion time (now) and the failure
// text change; device, target, previous path, preparation time and runtime transaction stay as
// the "pending" record had them. `journal` becomes the record written, also when the write
// fails (callers that ignore a failed write still hand on what they meant to record).
sys::Status recordActivationJournalStatus(const std::string& path, HostActivationJournal& journal,
                                          std::string_view status, std::string failure,
                                          sys::TimePoint now);

}  // namespace harbex::host::lifecycle
