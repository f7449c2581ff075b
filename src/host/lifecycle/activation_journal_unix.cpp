/*
 * Converts the activation journal to and from JSON key by key and keeps it on disk as one whole
 * record. ToJson and FromJson list the keys separately, so a new field must be added to both under
 * the same name or it is lost when a record is read and rewritten. Reading runs from raw bytes
 * through decoding to a final completeness check, and the first error ends it. Writing a pending
 * record and changing its status share one write function.
 */
#include "host/lifecycle/activation_journal_unix.hpp"

#include <utility>

#include "host/config/config.hpp"

namespace harbex::host {

sys::Json HostActivationJournal::ToJson() const {
  sys::Json j = sys::Json::object();
  j["schema"] = Schema;
  j["status"] = Status;
  j["device_id"] = DeviceID;
  j["target"] = Target.ToJson();
  j["previous_path"] = PreviousPath;
  j["prepared_at"] = PreparedAt;
  // An absent key and an empty value mean the same for these fields, so leaving them out loses
  // nothing when the record is read again.
  if (!CompletedAt.empty()) j["completed_at"] = CompletedAt;
  if (!Failure.empty()) j["failure"] = Failure;
  if (RuntimeTransaction) j["runtime_transaction"] = RuntimeTransaction->ToJson();
  return j;
}

sys::Result<HostActivationJournal> HostActivationJournal::FromJson(const sys::Json& value) {
  HX_TRY(sys::RequireObject(value, "host.HostActivationJournal"));
  // Decoded into a zero record, as the file format has always been read: no "schema" is 0.
  HostActivationJournal j;
  // Clearing the schema first makes a file that lacks the key fail the test for 1 in
  // readActivationJournal, instead of passing on a default.
  j.Schema = 0;
  // A null document gives the zero record and no error here; readActivationJournal then refuses it
  // because its schema is 0.
  if (value.is_null()) return j;
  constexpr std::string_view type = "HostActivationJournal";
  HX_TRY(sys::ReadInt(value, type, "schema", j.Schema));
  HX_TRY(sys::ReadString(value, type, "status", j.Status));
  HX_TRY(sys::ReadString(value, type, "device_id", j.DeviceID));
  const sys::Json* target =
      HX_TRY(sys::ReadObject(value, type, "target", "host.HostReleaseRecord"));
  // A null pointer means there is no target object to decode. The target then stays as
  // constructed, and readActivationJournal refuses a target without a digest.
  if (target != nullptr) j.Target = HX_TRY(HostReleaseRecord::FromJson(*target, "target"));
  HX_TRY(sys::ReadString(value, type, "previous_path", j.PreviousPath));
  HX_TRY(sys::ReadString(value, type, "prepared_at", j.PreparedAt));
  HX_TRY(sys::ReadString(value, type, "completed_at", j.CompletedAt));
  HX_TRY(sys::ReadString(value, type, "failure", j.Failure));
  const sys::Json* transaction =
      HX_TRY(sys::ReadObject(value, type, "runtime_transaction", "host.LinuxRuntimeTransaction"));
  // Without this key the optional stays empty, and ToJson writes no key for it, so an attempt
  // without a runtime transaction stays one across rewrites.
  if (transaction != nullptr) {
    j.RuntimeTransaction = HX_TRY(LinuxRuntimeTransaction::FromJson(*transaction));
  }
  return j;
}

sys::Result<HostActivationJournal> readActivationJournal(const std::string& path) {
  std::string bytes = HX_TRY(readRootOnlyStateFile(path));
  sys::Json value = HX_TRY(sys::Decode(bytes));
  HostActivationJournal journal = HX_TRY(HostActivationJournal::FromJson(value));
  if (journal.Schema != 1 || journal.DeviceID.empty() || journal.PreviousPath.empty() ||
      journal.Target.SHA256.empty()) {
    return sys::Failf("activation journal is malformed");
  }
  return journal;
}

sys::Status writeActivationJournal(const std::string& path, const HostActivationJournal& journal) {
  return atomicWriteJSON(path, journal.ToJson());
}

sys::Result<HostActivationJournal> writePendingActivationJournal(
    const std::string& path, std::string device_id, HostReleaseRecord target,
    std::string previous_path, std::optional<LinuxRuntimeTransaction> runtime_transaction,
    sys::TimePoint now) {
  HostActivationJournal journal;
  journal.Status = std::string(activation_status::kPending);
  journal.DeviceID = std::move(device_id);
  journal.Target = std::move(target);
  journal.PreviousPath = std::move(previous_path);
  journal.PreparedAt = sys::FormatRFC3339Nano(now);
  journal.RuntimeTransaction = std::move(runtime_transaction);
  HX_TRY(writeActivationJournal(path, journal));
  return journal;
}

sys::Status recordActivationJournalStatus(const std::string& path, HostActivationJournal& journal,
                                          std::string_view status, std::string failure,
                                          sys::TimePoint now) {
  // The previous status is not consulted, so keeping the status changes in a sensible order is up
  // to the caller.
  journal.Status = std::string(status);
  journal.CompletedAt = sys::FormatRFC3339Nano(now);
  journal.Failure = std::move(failure);
  return writeActivationJournal(path, journal);
}

}  // namespace harbex::host
