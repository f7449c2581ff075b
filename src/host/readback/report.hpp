// The runtime's readback report and what it is judged against: the structural check and the
// duplicate-free scan of its text, its typed decode, the content rules, the expected policy
// (derived from an explicit policy file, with the preservation journal's authority for a
// versionless one) and the check of the hold control file. The report is the only evidence of
// the policy the running runtime enforces, so every rule here refuses rather than guesses.
// Nothing here changes any state, and nothing keeps, logs or prints the texts it judges.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/readback/collector.hpp"
#include "host/records/activation.hpp"
#include "host/records/preparation.hpp"
#include "sys/error.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::readback {

inline constexpr std::string_view kLinuxPolicyReadbackReportSchema =
    "harbex.native-file-policy-runtime.v1";
inline constexpr size_t kLinuxPolicyNativeConfigPathMaxBytes = 4096;

// ---- the report ------------------------------------------------------------------------------

struct linuxPolicyReadbackPolicy {
  // A list given as null stays absent: it never equals an expected list, not even an empty one.
  std::optional<std::vector<std::string>> AllowedDirectories;
  std::optional<std::vector<std::string>> AllowedFiles;
  std::optional<std::vector<std::string>> BlockedCommands;
  linuxPolicyFilePolicy FilePolicy;

  static constexpr auto Fields() {
    using R = linuxPolicyReadbackPolicy;
    return sys::Record<R>("linuxPolicyReadbackPolicy", "host.linuxPolicyReadbackPolicy",
                          sys::Field("allowedDirectories", &R::AllowedDirectories),
                          sys::Field("allowedFiles", &R::AllowedFiles),
                          sys::Field("blockedCommands", &R::BlockedCommands),
                          sys::Field("filePolicy", &R::FilePolicy));
  }
};

struct linuxPolicyHold {
  std::string State;
  std::string LeaseID;
  bool SessionsRevoked = false;
  std::string Reason;

  static constexpr auto Fields() {
    using R = linuxPolicyHold;
    return sys::Record<R>("linuxPolicyReadbackHold", "host.linuxPolicyReadbackHold",
                          sys::Field("state", &R::State), sys::Field("leaseId", &R::LeaseID),
                          sys::Field("sessionsRevoked", &R::SessionsRevoked),
                          sys::Field("reason", &R::Reason));
  }
};

// One report line as the runtime sent it (schema "harbex.native-file-policy-runtime.v1"). A null
// where a value is required decodes as that type's empty value and so fails its rule.
struct linuxPolicyReadbackReport {
  std::string Schema;
  std::string Nonce;
  long long PID = 0;
  std::string DeviceID;
  std::string DeviceEpoch;
  std::string RuntimeSessionID;
  std::string ObservedAt;
  bool Available = false;
  std::string NativeConfigPath;
  bool Connected = false;
  bool RemoteAccessPaused = false;
  std::string DeviceSecurityState;
  long long InFlightCalls = 0;
  long long ActiveOwnedSessions = 0;
  long long ActiveWorkerLanes = 0;
  linuxPolicyHold PolicyHold;
  linuxPolicyReadbackPolicy Policy;

  static constexpr auto Fields() {
    using R = linuxPolicyReadbackReport;
    return sys::Record<R>(
        "linuxPolicyReadbackReport", "host.linuxPolicyReadbackReport",
        sys::Field("schema", &R::Schema), sys::Field("nonce", &R::Nonce),
        sys::Field("pid", &R::PID), sys::Field("deviceId", &R::DeviceID),
        sys::Field("deviceEpoch", &R::DeviceEpoch),
        sys::Field("runtimeSessionId", &R::RuntimeSessionID),
        sys::Field("observedAt", &R::ObservedAt), sys::Field("available", &R::Available),
        sys::Field("nativeConfigPath", &R::NativeConfigPath),
        sys::Field("connected", &R::Connected),
        sys::Field("remoteAccessPaused", &R::RemoteAccessPaused),
        sys::Field("deviceSecurityState", &R::DeviceSecurityState),
        sys::Field("inFlightCalls", &R::InFlightCalls),
        sys::Field("activeOwnedSessions", &R::ActiveOwnedSessions),
        sys::Field("activeWorkerLanes", &R::ActiveWorkerLanes),
        sys::Field("policyHold", &R::PolicyHold), sys::Field("policy", &R::Policy));
  }
};

// The duplicate-free scan: exactly one JSON value followed by nothing but white space, no object
// naming one key twice at any depth (compared after unescaping).
sys::Status scanReadbackJSONValue(std::string_view bytes);

// The structural check: one duplicate-free JSON object holding every key of the report, and
// "policyHold", "policy" and "policy"."filePolicy" objects holding their four keys each. Further
// keys are allowed at every level.
bool readbackRequiredFields(std::string_view bytes);

// The typed decode of bytes that passed the structural check: integers only from JSON integers,
// strings, booleans and lists of strings of their own kinds, the two digest members kept as
// their raw text. Its error stands for "readback response is malformed".
sys::Result<linuxPolicyReadbackReport> decodeLinuxPolicyReadbackReport(std::string_view bytes);

// What a report's content is judged against beside the binding.
struct linuxPolicyReadbackReportContext {
  const linuxPolicyReadbackBinding* Binding = nullptr;
  std::string Nonce;                    // the request's nonce
  long long RuntimePID = 0;             // the runtime child the collector proved
  std::function<sys::TimePoint()> Now;  // read once for each of the two freshness comparisons
};

// The content rules, in their order; false stands for "readback is stale, unsafe, or not the
// expected implicit policy". `observed_at` receives the parsed "observedAt" when given.
bool validLinuxPolicyReadbackReportContent(const linuxPolicyReadbackReport& report,
                                           const linuxPolicyReadbackReportContext& context,
                                           sys::TimePoint* observed_at = nullptr);

// The report carries the expected explicit policy, or (none) the implicit one.
bool validReadbackPolicyExpectation(
    const std::optional<linuxPolicyReadbackExpectedPolicy>& expected,
    const linuxPolicyReadbackReport& report);

// A fingerprint member's raw text: the JSON null, or a JSON string of 64 hexadecimal digits.
bool scopeFingerprintValid(std::string_view raw);

// The policy a report must carry for an explicit policy file's bytes. A versionless file (no
// "fileAccessPolicy") needs the preservation journal's authority: `journal` may be null.
sys::Result<linuxPolicyReadbackExpectedPolicy> expectedLinuxExplicitReadbackPolicy(
    std::string_view policy_bytes, const std::string& device_id,
    const records::linuxPolicyPreparationJournal* journal);

// The hold control file's bytes are a control document for this binding's lease and reason.
bool validNativePolicyControl(std::string_view bytes, const linuxPolicyReadbackBinding& binding);

}  // namespace harbex::host::readback
