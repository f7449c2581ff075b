// The records of an uninstall lifecycle: the receipt that carries the explicit native policy, the
// evidence of its capture and the binding of the reinstalled candidate from an uninstall to the
// next install, the installer retries it keeps, and the pointer that names the lifecycle in
// progress. Reading, writing and judging them is this module's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/records/activation.hpp"
#include "sys/record.hpp"

namespace harbex::host::uninstall {

inline constexpr std::string_view kLinuxPolicySchema =
    "harbex.native-policy-uninstall-preservation.v1";

// The phases a lifecycle moves through, in order; "installed" is terminal.
inline constexpr std::string_view kLinuxPolicyCaptured = "captured";
inline constexpr std::string_view kLinuxPolicyUninstalled = "uninstalled";
inline constexpr std::string_view kLinuxPolicyVerified = "verified";
inline constexpr std::string_view kLinuxPolicyReleasing = "releasing";
inline constexpr std::string_view kLinuxPolicyInstalled = "installed";
// The only moves between them, each one step forward.
inline constexpr std::pair<std::string_view, std::string_view> kLinuxPolicyTransitions[] = {
    {kLinuxPolicyCaptured, kLinuxPolicyUninstalled},
    {kLinuxPolicyUninstalled, kLinuxPolicyVerified},
    {kLinuxPolicyVerified, kLinuxPolicyReleasing},
    {kLinuxPolicyReleasing, kLinuxPolicyInstalled}};
// A lifecycle still in progress: the loader hands its receipt to the next install.
inline constexpr std::string_view kLinuxPolicyPendingPhases[] = {
    kLinuxPolicyCaptured, kLinuxPolicyUninstalled, kLinuxPolicyVerified, kLinuxPolicyReleasing};

// One proven installer retry: the rolled-back transaction, the one that retried the same
// candidate, and the artifact both installed.
struct linuxPolicyUninstallRollbackTransition {
  std::string PreviousTransactionID;
  std::string TransactionID;
  std::string ArchivedJournalSHA256;
  std::string HostSHA256;
  std::string BundleSHA256;
  std::string HelperSHA256;
  std::string Slot;
  unsigned long long Sequence = 0;
  std::optional<std::string> PriorCurrent;  // null: the installer found no "current" link

  static constexpr auto Fields() {
    using T = linuxPolicyUninstallRollbackTransition;
    return sys::Record<T>(
        "linuxPolicyUninstallRollbackTransition", "host.linuxPolicyUninstallRollbackTransition",
        sys::Field("PreviousTransactionID", &T::PreviousTransactionID),
        sys::Field("TransactionID", &T::TransactionID),
        sys::Field("ArchivedJournalSHA256", &T::ArchivedJournalSHA256),
        sys::Field("HostSHA256", &T::HostSHA256), sys::Field("BundleSHA256", &T::BundleSHA256),
        sys::Field("HelperSHA256", &T::HelperSHA256), sys::Field("Slot", &T::Slot),
        sys::Field("Sequence", &T::Sequence), sys::Field("PriorCurrent", &T::PriorCurrent));
  }
  bool operator==(const linuxPolicyUninstallRollbackTransition&) const = default;
};

// The release that reinstalls the host, bound to the lifecycle once the uninstall is complete: its
// executable, bundle and sequence and the installer transaction that activated it. All empty
// while unbound; a bound receipt admits only this candidate, so it is compared whole.
struct linuxPolicyUninstallCandidateBinding {
  std::string CandidateHostSHA256;
  std::string CandidateBundleSHA256;
  std::string CandidateTransactionID;
  std::string CandidateTransactionRoot;
  std::string CandidateTransactionHelper;
  std::string CandidateRuntimePath;
  unsigned long long CandidateReleaseSequence = 0;
  bool operator==(const linuxPolicyUninstallCandidateBinding&) const = default;

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyUninstallCandidateBinding& Candidate() const { return *this; }
  linuxPolicyUninstallCandidateBinding& Candidate() { return *this; }
  bool Unbound() const { return *this == linuxPolicyUninstallCandidateBinding{}; }

  static constexpr auto Fields() {
    using R = linuxPolicyUninstallCandidateBinding;
    return sys::Record<R>("linuxPolicyUninstallCandidateBinding",
                          "host.linuxPolicyUninstallCandidateBinding",
                          sys::Field("CandidateHostSHA256", &R::CandidateHostSHA256),
                          sys::Field("CandidateBundleSHA256", &R::CandidateBundleSHA256),
                          sys::Field("CandidateTransactionID", &R::CandidateTransactionID),
                          sys::Field("CandidateTransactionRoot", &R::CandidateTransactionRoot),
                          sys::Field("CandidateTransactionHelper", &R::CandidateTransactionHelper),
                          sys::Field("CandidateRuntimePath", &R::CandidateRuntimePath),
                          sys::Field("CandidateReleaseSequence", &R::CandidateReleaseSequence));
  }
};

// The candidate startup hold as intended before any of its files exists: the marker, socket and
// drop-in paths, the lease, and the marker's exact bytes (base64) with both files' digests, from
// which every later run re-derives the same files. All empty while no hold is intended.
struct linuxPolicyHoldIntent {
  std::string HoldControlPath;
  std::string HoldSocketPath;
  std::string HoldDropInPath;
  std::string HoldLeaseID;
  std::string HoldControlSHA256;
  std::string HoldDropInSHA256;
  std::string HoldControlBytes;
  bool operator==(const linuxPolicyHoldIntent&) const = default;

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyHoldIntent& HoldIntent() const { return *this; }
  linuxPolicyHoldIntent& HoldIntent() { return *this; }
  bool Unset() const { return *this == linuxPolicyHoldIntent{}; }

  static constexpr auto Fields() {
    using R = linuxPolicyHoldIntent;
    return sys::Record<R>("linuxPolicyUninstallHoldIntent", "host.linuxPolicyUninstallHoldIntent",
                          sys::Field("HoldControlPath", &R::HoldControlPath),
                          sys::Field("HoldSocketPath", &R::HoldSocketPath),
                          sys::Field("HoldDropInPath", &R::HoldDropInPath),
                          sys::Field("HoldLeaseID", &R::HoldLeaseID),
                          sys::Field("HoldControlSHA256", &R::HoldControlSHA256),
                          sys::Field("HoldDropInSHA256", &R::HoldDropInSHA256),
                          sys::Field("HoldControlBytes", &R::HoldControlBytes));
  }
};

// The uninstall receipt, one root-private file per lifecycle. The capture writes the policy, its
// metadata and the predecessor's identity once; later runs change only the phase, the candidate
// binding with the hold intent, the retry history and the reinstall report digest. Texts that
// hold bytes (PolicyBytes, HoldControlBytes, Environment) are base64 texts, decoded by their
// readers, so that a receipt with bad base64 still decodes and is refused by name.
struct linuxPolicyUninstallPreservation : linuxPolicyUninstallCandidateBinding,
                                          records::linuxPolicyRuntimeIdentity,
                                          linuxPolicyHoldIntent {
  std::string Schema;
  std::string Phase;
  std::string TransactionID;
  std::string CapturedAt;
  std::string DeviceID;
  std::string DeviceEpoch;
  std::string RuntimeSessionID;
  std::string EnrollmentSHA256;
  std::string Profile;
  std::string PolicyPath;
  std::string PolicySHA256;
  std::string ScopeFingerprint;
  std::string ConfigSHA256;
  std::string UnitSHA256;
  std::string HostSHA256;
  std::string NodeSHA256;
  std::string EntrySHA256;
  std::string ReportSHA256;
  std::string ReinstallReportSHA256;
  std::string PreparationReportSHA256;
  std::string PreparationPolicySHA256;
  std::string PreparationEpoch;
  std::vector<linuxPolicyUninstallRollbackTransition> RollbackTransitions;  // oldest first
  long long PolicyRevision = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  long long PolicyMode = 0;
  long long PolicyUID = 0;
  long long PolicyGID = 0;
  unsigned long long PolicyDevice = 0;
  unsigned long long PolicyInode = 0;
  unsigned long long PolicyLinks = 0;
  std::string PolicyBytes;
  std::string Environment;

  static constexpr auto Fields() {
    using R = linuxPolicyUninstallPreservation;
    return sys::Record<R>(
        "linuxPolicyUninstallPreservation", "host.linuxPolicyUninstallPreservation",
        sys::Field("Schema", &R::Schema), sys::Field("Phase", &R::Phase),
        sys::Field("TransactionID", &R::TransactionID), sys::Field("CapturedAt", &R::CapturedAt),
        sys::Field("DeviceID", &R::DeviceID), sys::Field("DeviceEpoch", &R::DeviceEpoch),
        sys::Field("RuntimeSessionID", &R::RuntimeSessionID),
        sys::Field("EnrollmentSHA256", &R::EnrollmentSHA256), sys::Field("Profile", &R::Profile),
        sys::Field("PolicyPath", &R::PolicyPath), sys::Field("PolicySHA256", &R::PolicySHA256),
        sys::Field("ScopeFingerprint", &R::ScopeFingerprint),
        sys::Field("ConfigSHA256", &R::ConfigSHA256), sys::Field("UnitSHA256", &R::UnitSHA256),
        sys::Field("HostSHA256", &R::HostSHA256), sys::Field("NodeSHA256", &R::NodeSHA256),
        sys::Field("EntrySHA256", &R::EntrySHA256), sys::Field("ReportSHA256", &R::ReportSHA256),
        sys::Field("ReinstallReportSHA256", &R::ReinstallReportSHA256),
        sys::Field("PreparationReportSHA256", &R::PreparationReportSHA256),
        sys::Field("PreparationPolicySHA256", &R::PreparationPolicySHA256),
        sys::Field("PreparationEpoch", &R::PreparationEpoch),
        sys::EmbedBase<linuxPolicyUninstallCandidateBinding>(),
        sys::EmbedBase<records::linuxPolicyRuntimeIdentity>(),
        sys::EmbedBase<linuxPolicyHoldIntent>(),
        sys::Field("RollbackTransitions", &R::RollbackTransitions).OmitEmpty(),
        sys::Field("PolicyRevision", &R::PolicyRevision).Int64(),
        sys::Field("RuntimeUID", &R::RuntimeUID), sys::Field("RuntimeGID", &R::RuntimeGID),
        sys::Field("PolicyMode", &R::PolicyMode), sys::Field("PolicyUID", &R::PolicyUID),
        sys::Field("PolicyGID", &R::PolicyGID), sys::Field("PolicyDevice", &R::PolicyDevice),
        sys::Field("PolicyInode", &R::PolicyInode), sys::Field("PolicyLinks", &R::PolicyLinks),
        sys::Field("PolicyBytes", &R::PolicyBytes), sys::Field("Environment", &R::Environment));
  }
  // Field by field: the compare-and-swap of every later write.
  bool operator==(const linuxPolicyUninstallPreservation&) const = default;
};

// The active lifecycle pointer: which lifecycle is in progress. Created once per lifecycle,
// never rewritten, removed only when its lifecycle is installed and a new capture begins.
struct linuxPolicyUninstallActive {
  long long Schema = 1;
  std::string TransactionID;

  static constexpr auto Fields() {
    using P = linuxPolicyUninstallActive;
    return sys::Record<P>("linuxPolicyUninstallActive", "host.linuxPolicyUninstallActive",
                          sys::Field("schema", &P::Schema),
                          sys::Field("transaction_id", &P::TransactionID));
  }
  // What a decode starts from: a pointer without "schema" is not of schema 1.
  static linuxPolicyUninstallActive Zero() { return {0, ""}; }
  bool operator==(const linuxPolicyUninstallActive&) const = default;
};

// The strict decoder of the uninstall records (receipts, the pointer, the hold marker, the
// installer files read with them): exactly one JSON value and nothing after it but white space,
// keys matched as Go matches them (without regard to letter case; of repeated keys the last
// decides), unknown keys refused at every level. Only success or failure: callers name the
// failure themselves. `target` is left as it was on failure.
template <sys::RecordType T>
bool decodeLinuxPolicyUninstallJSON(std::string_view bytes, T& target) {
  auto decoded = sys::UnmarshalStrict<T>(bytes);
  if (!decoded) return false;
  target = std::move(*decoded);
  return true;
}

}  // namespace harbex::host::uninstall
