/*
 * Stores the activation journal as JSON and reads it back, with the key names taken from the
 * record's Fields() table in both directions. The first write of an attempt and its later status
 * changes both end in writeActivationJournal, which replaces the whole record. Decoding alone
 * accepts an incomplete record; the checks that refuse one sit in readActivationJournal.
 */
#include "host/lifecycle/activation_journal.hpp"

#include <utility>

#include "host/config/agent_config.hpp"

namespace harbex::host::lifecycle {

sys::Json HostActivationJournal::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<HostActivationJournal> HostActivationJournal::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<HostActivationJournal>(value);
}

sys::Result<HostActivationJournal> readActivationJournal(const std::string& path) {
  std::string bytes = HX_TRY(release::readRootOnlyStateFile(path));
  sys::Json value = HX_TRY(sys::Decode(bytes));
  HostActivationJournal journal = HX_TRY(HostActivationJournal::FromJson(value));
  // A file without "schema" decodes to 0 and fails here. The status is not examined, so an empty
  // or unknown word is returned for the caller to judge.
  if (journal.Schema != 1 || journal.DeviceID.empty() || journal.PreviousPath.empty() ||
      journal.Target.SHA256.empty()) {
    return sys::Failf("activation journal is malformed");
  }
  return journal;
}

sys::Status writeActivationJournal(const std::string& path, const HostActivationJournal& journal) {
  return config::atomicWriteJSON(path, journal.ToJson());
}

sys::Result<HostActivationJournal> writePendingActivationJournal(
    const std::string& path, std::string device_id, release::HostReleaseRecord target,
    std::string previous_path, std::optional<release::LinuxRuntimeTransaction> runtime_transaction,
    sys::TimePoint now) {
  HostActivationJournal journal;
  journal.Status = std::string(activation_status::kPending);
  journal.DeviceID = std::move(device_id);
  journal.Target = std::move(target);
  journal.PreviousPath = std::move(previous_path);
  journal.PreparedAt = sys::FormatRFC3339Nano(now);
  journal.RuntimeTransaction = std::move(runtime_transaction);
  // If this write fails, its error is returned and the caller gets no journal to continue from.
  HX_TRY(writeActivationJournal(path, journal));
  return journal;
}

sys::Status recordActivationJournalStatus(const std::string& path, HostActivationJournal& journal,
                                          std::string_view status, std::string failure,
                                          sys::TimePoint now) {
  journal.Status = std::string(status);
  journal.CompletedAt = sys::FormatRFC3339Nano(now);
  // An empty text clears an earlier failure, and the key then drops out of the file.
  journal.Failure = std::move(failure);
  return writeActivationJournal(path, journal);
}

}  // namespace harbex::host::lifecycle
