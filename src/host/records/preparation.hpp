// The preservation journal a preparation advances, the record the preservation, uninstall and
// install commands read back. Its key order, number forms and byte encodings are the on-disk
// format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/records/activation.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host::records {

// ---- the preservation journal ----------------------------------------------------------------

inline constexpr std::string_view kLinuxPolicyPreparationJournalSchema =
    "harbex.native-file-policy-preservation.v1";

// The phases a preservation journal records, in the order prepare writes them, then those of
// finalize and recover; and the sets the commands take a journal on from.
struct linuxPolicyPreparationPhase {
  static constexpr std::string_view kActivationPending = "activation_pending";
  static constexpr std::string_view kReadbackPending = "readback_pending";
  static constexpr std::string_view kReadbackReadinessHold = "readback_readiness_hold";
  static constexpr std::string_view kReadbackVerificationHold = "readback_verification_hold";
  static constexpr std::string_view kActivationRecoveryRequired = "activation_recovery_required";
  static constexpr std::string_view kPolicyCreateIntent = "policy_create_intent";
  static constexpr std::string_view kPolicyMaterialized = "policy_materialized";
  static constexpr std::string_view kBridgeCreateIntent = "bridge_create_intent";
  static constexpr std::string_view kBridgeCreated = "bridge_created";
  static constexpr std::string_view kMaterializedHeld = "materialized_held";
  static constexpr std::string_view kFinalized = "finalized";
  // Recover: the bridge goes and the service restarts on the explicit policy as its baseline.
  static constexpr std::string_view kBridgeRemoveIntent = "bridge_remove_intent";
  static constexpr std::string_view kRecoveryRestartIntent = "recovery_restart_intent";
  static constexpr std::string_view kRecoveredExplicitBaseline = "recovered_explicit_baseline";
  // Pre-activation recovery's terminal phase: the predecessor runs again as it was.
  static constexpr std::string_view kActivationRecovered = "activation_recovered";

  // Before the policy was published: the readback activation may still be in progress.
  static constexpr std::string_view kEarly[] = {kActivationPending, kReadbackPending,
                                                kReadbackReadinessHold, kReadbackVerificationHold,
                                                kActivationRecoveryRequired};
  // The policy file and the bridge are being published.
  static constexpr std::string_view kPublication[] = {kPolicyCreateIntent, kPolicyMaterialized,
                                                      kBridgeCreateIntent, kBridgeCreated};
  // What the publication's reconciliation resumes.
  static constexpr std::string_view kPublicationResumes[] = {
      kBridgeCreated, kMaterializedHeld, kPolicyMaterialized, kBridgeCreateIntent,
      kPolicyCreateIntent};
  // What finalize and recover resume once the policy is materialized.
  static constexpr std::string_view kMaterializedResumes[] = {
      kBridgeCreated,      kMaterializedHeld,   kPolicyMaterialized,    kBridgeCreateIntent,
      kBridgeRemoveIntent, kPolicyCreateIntent, kRecoveryRestartIntent, kRecoveredExplicitBaseline};
  // A preservation that is over: a new prepare may begin.
  static constexpr std::string_view kFinished[] = {kFinalized, kRecoveredExplicitBaseline};
};

struct linuxPolicyPreparationJournal {
  std::string Schema;
  std::string Phase;
  std::string UpdatedAt;
  std::string DeviceID;
  std::string EnrollmentPath;
  std::string CandidateHostHash;
  std::string UnitPath;
  std::string OriginalUnitHash;
  std::string PreparedUnitHash;
  std::string PolicyPath;
  std::string PolicyHash;
  std::string ScopeFingerprint;
  std::optional<std::string> OriginalUnit;  // bytes; null when absent
  std::optional<std::string> PreparedUnit;  // bytes; always written null
  std::optional<std::string> PolicyBytes;   // bytes; null when absent
  std::string ObservedEpoch;
  std::string ObservedSession;
  std::string ObservedAt;
  std::string ReportHash;
  long long ObservedGoPID = 0;
  long long ObservedNodePID = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  std::string ObservedGoStart;
  std::string ObservedNodeStart;
  std::string OriginalGoHash;
  linuxPolicyActivationFile Bridge;
  linuxNativePolicyReadbackActivation Activation;
  // What root did on this journal's behalf to what a runtime user left (stale objects at the
  // readback socket path, the socket directory's mode, a file at the policy path); left out
  // while there is nothing, so a journal without one keeps the bytes every earlier run wrote.
  std::vector<linuxPolicyActivationEvent> Events;
  bool operator==(const linuxPolicyPreparationJournal&) const = default;

  // The host and runtime processes a readback observed, kept under this journal's own keys
  // (which name the native host "Go" and carry no cgroup): recorded, forgotten, or none yet.
  void RecordObservedProcesses(const linuxPolicyRuntimeIdentity& observed);
  void ClearObservedProcesses();
  bool NoObservedProcesses() const;
  // Nothing of a readback is recorded: no policy, no report, no processes.
  bool NoObservation() const;
  // Forgets all of it (the policy bytes become absent, as before any readback).
  void ClearObservation();

  static constexpr auto Fields() {
    using R = linuxPolicyPreparationJournal;
    return sys::Record<R>(
        "linuxPolicyPreparationJournal", "host.linuxPolicyPreparationJournal",
        sys::Field("Schema", &R::Schema), sys::Field("Phase", &R::Phase),
        sys::Field("UpdatedAt", &R::UpdatedAt), sys::Field("DeviceID", &R::DeviceID),
        sys::Field("EnrollmentPath", &R::EnrollmentPath),
        sys::Field("CandidateHostHash", &R::CandidateHostHash),
        sys::Field("UnitPath", &R::UnitPath), sys::Field("OriginalUnitHash", &R::OriginalUnitHash),
        sys::Field("PreparedUnitHash", &R::PreparedUnitHash),
        sys::Field("PolicyPath", &R::PolicyPath), sys::Field("PolicyHash", &R::PolicyHash),
        sys::Field("ScopeFingerprint", &R::ScopeFingerprint),
        sys::Field("OriginalUnit", &R::OriginalUnit).Base64(),
        sys::Field("PreparedUnit", &R::PreparedUnit).Base64(),
        sys::Field("PolicyBytes", &R::PolicyBytes).Base64(),
        sys::Field("ObservedEpoch", &R::ObservedEpoch),
        sys::Field("ObservedSession", &R::ObservedSession),
        sys::Field("ObservedAt", &R::ObservedAt), sys::Field("ReportHash", &R::ReportHash),
        sys::Field("ObservedGoPID", &R::ObservedGoPID).Int64(),
        sys::Field("ObservedNodePID", &R::ObservedNodePID).Int64(),
        sys::Field("RuntimeUID", &R::RuntimeUID).Int64(),
        sys::Field("RuntimeGID", &R::RuntimeGID).Int64(),
        sys::Field("ObservedGoStart", &R::ObservedGoStart),
        sys::Field("ObservedNodeStart", &R::ObservedNodeStart),
        sys::Field("OriginalGoHash", &R::OriginalGoHash), sys::Field("Bridge", &R::Bridge),
        sys::Field("Activation", &R::Activation), sys::Field("Events", &R::Events).OmitEmpty());
  }
};

sys::Json ToJson(const linuxPolicyPreparationJournal& journal);
// The stored form: indented by two spaces, one newline at the end.
std::string EncodeLinuxPolicyPreparationJournal(const linuxPolicyPreparationJournal& journal);
// Decodes one JSON value; strict refuses an unknown key at any level (journal, Bridge,
// Activation). The field checks belong to the reader.
sys::Result<linuxPolicyPreparationJournal> DecodeLinuxPolicyPreparationJournal(
    std::string_view bytes, RecordDecoding decoding);

}  // namespace harbex::host::records
