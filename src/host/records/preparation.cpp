/*
 * Converts the preservation journal to and from its stored JSON and treats its readback fields as
 * one group. The two clears and the two tests mirror each other, the wider of each including the
 * processes, so NoObservation holds right after ClearObservation. A field that joins the group
 * must join both sides, or a stale value outlives the clear.
 */
#include "host/records/preparation.hpp"

#include "sys/time.hpp"

namespace harbex::host::records {

sys::Json ToJson(const linuxPolicyPreparationJournal& journal) {
  return sys::EncodeRecord(journal);
}

void linuxPolicyPreparationJournal::RecordObservedProcesses(
    const linuxPolicyRuntimeIdentity& observed) {
  ObservedGoPID = observed.HostPID;
  ObservedGoStart = observed.HostStart;
  ObservedNodePID = observed.NodePID;
  ObservedNodeStart = observed.NodeStart;
}

void linuxPolicyPreparationJournal::ClearObservedProcesses() {
  // Depends on a default identity having zero PIDs and empty start strings, the values
  // NoObservedProcesses tests for.
  RecordObservedProcesses(linuxPolicyRuntimeIdentity{});
}

bool linuxPolicyPreparationJournal::NoObservedProcesses() const {
  return ObservedGoPID == 0 && ObservedNodePID == 0 && ObservedGoStart.empty() &&
         ObservedNodeStart.empty();
}

void linuxPolicyPreparationJournal::ClearObservation() {
  PolicyPath.clear();
  PolicyHash.clear();
  PolicyBytes.reset();
  ScopeFingerprint.clear();
  ObservedEpoch.clear();
  ObservedSession.clear();
  ObservedAt.clear();
  ReportHash.clear();
  ClearObservedProcesses();
}

bool linuxPolicyPreparationJournal::NoObservation() const {
  // Present but empty policy bytes count the same as absent ones.
  return PolicyPath.empty() && PolicyHash.empty() && (!PolicyBytes || PolicyBytes->empty()) &&
         ScopeFingerprint.empty() && ObservedEpoch.empty() && ObservedSession.empty() &&
         ObservedAt.empty() && ReportHash.empty() && NoObservedProcesses();
}

std::string EncodeLinuxPolicyPreparationJournal(const linuxPolicyPreparationJournal& journal) {
  return sys::EncodeIndent(ToJson(journal));
}

sys::Result<linuxPolicyPreparationJournal> DecodeLinuxPolicyPreparationJournal(
    std::string_view bytes, RecordDecoding decoding) {
  if (decoding == RecordDecoding::kStrict) {
    return sys::ParseRecordStrict<linuxPolicyPreparationJournal>(bytes);
  }
  return sys::DecodeRecord<linuxPolicyPreparationJournal>(HX_TRY(sys::Decode(bytes)));
}

}  // namespace harbex::host::records
