/*
 * Judges a runtime's readback report against a binding, and derives from an explicit policy file
 * the policy such a report must carry. Report text goes through the structural check, then the
 * typed decode, then the content rules, which end in the comparison with the expected policy. The
 * two digest members travel as raw JSON text, so that a null stays distinct from an empty string
 * until they are compared. Expectations come from the file's own version metadata or, without it,
 * from the preservation journal. Apart from one table of key paths built on first use, the
 * functions work on their arguments alone.
 */
#include "host/readback/report.hpp"

#include <chrono>

#include "host/policy/predecessor.hpp"
#include "host/records/checks.hpp"
#include "host/records/preparation.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"

namespace harbex::host::readback {

namespace {

using PreparationPhase = records::linuxPolicyPreparationPhase;

using Path = sys::JsonKeyPath;

// Every key the structural check requires, and where the three nested objects lie among them.
const std::vector<Path>& requiredReportPaths() {
  // Built once, on the first call: 17 top-level keys and three groups of four, 29 paths. The order
  // carries meaning, since the scan's results are matched to these paths by index.
  static const std::vector<Path> paths = [] {
    std::vector<Path> out;
    for (std::string_view key :
         {"schema", "nonce", "pid", "deviceId", "deviceEpoch", "runtimeSessionId", "observedAt",
          "available", "nativeConfigPath", "connected", "remoteAccessPaused", "deviceSecurityState",
          "inFlightCalls", "activeOwnedSessions", "activeWorkerLanes", "policyHold", "policy"}) {
      out.push_back({key});
    }
    for (std::string_view key : {"state", "leaseId", "sessionsRevoked", "reason"}) {
      out.push_back({"policyHold", key});
    }
    for (std::string_view key :
         {"allowedDirectories", "allowedFiles", "blockedCommands", "filePolicy"}) {
      out.push_back({"policy", key});
    }
    for (std::string_view key : {"persistence", "revision", "configSha256", "scopeFingerprint"}) {
      out.push_back({"policy", "filePolicy", key});
    }
    return out;
  }();
  return paths;
}

// These paths must spell the same keys as the table above: the structural check finds the nested
// objects by comparing paths, so a key renamed in one place alone would silently lose its object
// test.
const Path kPolicyHold = {"policyHold"};
const Path kPolicy = {"policy"};
const Path kFilePolicy = {"policy", "filePolicy"};
const Path kConfigSHA256 = {"policy", "filePolicy", "configSha256"};
const Path kScopeFingerprint = {"policy", "filePolicy", "scopeFingerprint"};

// The first character is enough because the scan has already accepted the text as JSON; the raw
// text must begin at the value itself, without leading white space.
bool isObjectText(std::string_view raw) { return raw.starts_with('{'); }

// A raw member read as a JSON string, null giving the empty text; anything else fails.
std::optional<std::string> rawString(std::string_view raw) {
  auto value = sys::Decode(raw);
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Order and repetition count: a reported ["/b", "/a"] does not match an expected ["/a", "/b"].
bool sameList(const std::optional<std::vector<std::string>>& reported,
              const std::vector<std::string>& expected) {
  return reported.has_value() && *reported == expected;
}

bool listsPass(const linuxPolicyReadbackPolicy& policy) {
  return records::stringArray(policy.AllowedDirectories) &&
         records::stringArray(policy.AllowedFiles) && records::stringArray(policy.BlockedCommands);
}

// Checks the expectation itself before a report is compared with it. An empty ScopeFingerprint is
// allowed and means that the fingerprint is not pinned; an empty ConfigSHA256 is refused, since a
// reported null also reads as empty text and would match it.
bool wellFormedExpectation(const linuxPolicyReadbackExpectedPolicy& expected) {
  return records::sha256Hex(expected.ConfigSHA256) && expected.Revision >= 0 &&
         (expected.ScopeFingerprint.empty() || records::sha256Hex(expected.ScopeFingerprint)) &&
         records::stringArray(expected.AllowedDirectories) &&
         records::stringArray(expected.AllowedFiles) &&
         records::stringArray(expected.BlockedCommands);
}

bool fresh(const std::string& observed_text, const std::function<sys::TimePoint()>& now,
           sys::TimePoint* observed_at) {
  auto observed = sys::ParseRFC3339(observed_text);
  if (!observed) return false;
  // The clock is read once for each comparison: a report from the future fails the first, one
  // built 5 s or more ago the second.
  if (now() < *observed) return false;
  if (now() - *observed >= std::chrono::seconds(5)) return false;
  // Written only once both comparisons have passed; on failure the caller's value stays as it was.
  if (observed_at != nullptr) *observed_at = *observed;
  return true;
}

// The "fileAccessPolicy" object of a versioned explicit policy.
struct linuxNativeFilePolicyMetadata {
  std::string Schema;
  long long Revision = 0;
  std::string DeviceID;
  std::string Platform;
  std::string ScopeFingerprint;

  static constexpr auto Fields() {
    using R = linuxNativeFilePolicyMetadata;
    return sys::Record<R>("linuxNativeFilePolicyMetadata", "host.linuxNativeFilePolicyMetadata",
                          sys::Field("schema", &R::Schema), sys::Field("revision", &R::Revision),
                          sys::Field("deviceId", &R::DeviceID),
                          sys::Field("platform", &R::Platform),
                          sys::Field("scopeFingerprint", &R::ScopeFingerprint));
  }
};

// The null test comes first because the rest dereferences the journal, and PolicyBytes is tested
// for presence before it is compared. The recorded hash must equal the hash of the given bytes and
// the recorded bytes must equal them too, so a journal whose hash and bytes disagree authorizes
// nothing. Device and phase must also match: the same bytes recorded for another device, or in
// another phase, are refused.
bool journalAuthorizes(const records::linuxPolicyPreparationJournal* journal,
                       std::string_view bytes, const std::string& device_id) {
  return journal != nullptr && journal->DeviceID == device_id &&
         journal->Phase == PreparationPhase::kMaterializedHeld &&
         records::absClean(journal->PolicyPath) && records::sha256Hex(journal->PolicyHash) &&
         journal->PolicyHash == sys::SHA256Hex(bytes) && journal->PolicyBytes.has_value() &&
         *journal->PolicyBytes == bytes && records::sha256Hex(journal->ScopeFingerprint) &&
         records::policyToken(journal->ObservedEpoch) &&
         records::policyToken(journal->ObservedSession) && records::sha256Hex(journal->ReportHash);
}

// One of the policy file's lists: present, a list of strings, no element empty or holding NUL,
// CR or LF.
std::optional<std::vector<std::string>> requiredPolicyList(const sys::Json& doc,
                                                           const std::string& key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const sys::Json& element : *it) {
    // The kind is tested before the element is read as a string; one number among the strings
    // refuses the whole list instead of being skipped.
    if (!element.is_string()) return std::nullopt;
    list.push_back(element.get<std::string>());
  }
  if (!records::stringArray(list)) return std::nullopt;
  return list;
}

}  // namespace

sys::Status scanReadbackJSONValue(std::string_view bytes) {
  // The scan's result is dropped; what matters is that a failure returns here with the scan's own
  // error.
  HX_TRY(sys::ScanUnique(bytes));
  return sys::Ok();
}

bool readbackRequiredFields(std::string_view bytes) {
  const std::vector<Path>& paths = requiredReportPaths();
  auto raw = sys::ScanUnique(bytes, paths);
  if (!raw) return false;
  for (size_t i = 0; i < paths.size(); ++i) {
    // An empty slot means the key is absent. A key given as null is present and passes, unless it
    // is one of the three objects tested next; its value is left to the content rules.
    if (!(*raw)[i]) return false;
    if ((paths[i] == kPolicyHold || paths[i] == kPolicy || paths[i] == kFilePolicy) &&
        !isObjectText(*(*raw)[i])) {
      return false;
    }
  }
  return true;
}

sys::Result<linuxPolicyReadbackReport> decodeLinuxPolicyReadbackReport(std::string_view bytes) {
  // The slots follow the order of the two paths given here: raw[0] is the config digest, raw[1]
  // the fingerprint.
  const std::vector<std::optional<std::string_view>> raw =
      HX_TRY(sys::ScanUnique(bytes, {kConfigSHA256, kScopeFingerprint}));
  const sys::Json doc = HX_TRY(sys::Decode(bytes));
  if (!doc.is_object()) return sys::Failf("readback report is not an object");
  linuxPolicyReadbackReport report = HX_TRY(sys::DecodeRecord<linuxPolicyReadbackReport>(doc));
  // Replaces whatever the record decode put there with the member's raw text, quotes included, so
  // 64 digits are held as 66 characters and a null as the four letters null. An absent member
  // becomes empty text, which neither the implicit nor the explicit rule accepts as a digest.
  report.Policy.FilePolicy.ConfigSHA256 = std::string(raw[0].value_or(""));
  report.Policy.FilePolicy.ScopeFingerprint = std::string(raw[1].value_or(""));
  return report;
}

bool validLinuxPolicyReadbackReportContent(const linuxPolicyReadbackReport& r,
                                           const linuxPolicyReadbackReportContext& context,
                                           sys::TimePoint* observed_at) {
  // Binding must be set before the call; it is dereferenced without a test.
  const linuxPolicyReadbackBinding& b = *context.Binding;
  const linuxPolicyHold& hold = r.PolicyHold;
  // The chain stops at the first failing rule, but freshness comes first and may already have
  // filled observed_at, so a caller must go by the return value and not by that output. An empty
  // DeviceEpoch or NativeConfigPath in the binding leaves that value unpinned, yet the reported
  // one must still be well formed. A config path of 4096 bytes passes, one of 4097 fails.
  return fresh(r.ObservedAt, context.Now, observed_at) &&
         r.Schema == kLinuxPolicyReadbackReportSchema && r.Nonce == context.Nonce &&
         r.PID == context.RuntimePID && r.DeviceID == b.DeviceID &&
         (b.DeviceEpoch.empty() || r.DeviceEpoch == b.DeviceEpoch) &&
         records::policyToken(r.DeviceEpoch) && records::policyToken(r.RuntimeSessionID) &&
         r.Available && r.Connected && !r.RemoteAccessPaused &&
         r.DeviceSecurityState == "healthy" && hold.State == "held" && hold.LeaseID == b.LeaseID &&
         hold.SessionsRevoked && hold.Reason == b.Reason && r.InFlightCalls == 0 &&
         r.ActiveOwnedSessions == 0 && r.ActiveWorkerLanes == 0 &&
         records::absClean(r.NativeConfigPath) &&
         r.NativeConfigPath.size() <= kLinuxPolicyNativeConfigPathMaxBytes &&
         (b.NativeConfigPath.empty() || r.NativeConfigPath == b.NativeConfigPath) &&
         validReadbackPolicyExpectation(b.ExpectedPolicy, r);
}

bool validReadbackPolicyExpectation(
    const std::optional<linuxPolicyReadbackExpectedPolicy>& expected,
    const linuxPolicyReadbackReport& report) {
  const linuxPolicyReadbackPolicy& policy = report.Policy;
  const linuxPolicyFilePolicy& file = policy.FilePolicy;
  if (!expected) {
    // The comparison is with raw text: a JSON null matches, while the JSON string "null" keeps its
    // quotes and does not.
    return file.Persistence == "implicit" && file.Revision == 0 && file.ConfigSHA256 == "null" &&
           scopeFingerprintValid(file.ScopeFingerprint) && listsPass(policy);
  }
  if (!wellFormedExpectation(*expected)) return false;
  // A null reads as empty text here. It can never equal the 64-digit config hash required above,
  // and as a fingerprint it passes only when the expectation leaves that unpinned.
  const std::optional<std::string> config = rawString(file.ConfigSHA256);
  const std::optional<std::string> scope = rawString(file.ScopeFingerprint);
  if (!config || !scope || !scopeFingerprintValid(file.ScopeFingerprint)) return false;
  return file.Persistence == "explicit" && file.Revision == expected->Revision &&
         *config == expected->ConfigSHA256 &&
         (expected->ScopeFingerprint.empty() || *scope == expected->ScopeFingerprint) &&
         sameList(policy.AllowedDirectories, expected->AllowedDirectories) &&
         sameList(policy.AllowedFiles, expected->AllowedFiles) &&
         sameList(policy.BlockedCommands, expected->BlockedCommands) && listsPass(policy);
}

bool scopeFingerprintValid(std::string_view raw) {
  if (raw.empty()) return false;
  if (raw == "null") return true;
  auto value = sys::Decode(raw);
  return value && value->is_string() && records::sha256Hex(value->get_ref<const std::string&>());
}

sys::Result<linuxPolicyReadbackExpectedPolicy> expectedLinuxExplicitReadbackPolicy(
    std::string_view bytes, const std::string& device_id,
    const records::linuxPolicyPreparationJournal* journal) {
  // Starts as a failure, so bytes that fail validation are never decoded and both cases end in the
  // same message.
  sys::Result<sys::Json> doc = sys::Failf("invalid");
  if (policy::validateExplicitNativePolicyBytes(bytes)) doc = sys::Decode(bytes);
  if (!doc || !doc->is_object()) return sys::Failf("explicit native policy snapshot is invalid");

  linuxPolicyReadbackExpectedPolicy expected;
  // Presence of the key decides the branch, not its value: "fileAccessPolicy" given as null or as
  // a list is an error and does not fall back to the journal.
  if (auto meta = doc->find("fileAccessPolicy"); meta != doc->end()) {
    sys::Result<linuxNativeFilePolicyMetadata> decoded = sys::Failf("not an object");
    if (meta->is_object()) decoded = sys::DecodeRecord<linuxNativeFilePolicyMetadata>(*meta);
    if (!decoded || decoded->Schema != "harbex.native-file-policy.v1" || decoded->Revision < 1 ||
        decoded->DeviceID != device_id || decoded->Platform != "linux" ||
        !records::sha256Hex(decoded->ScopeFingerprint)) {
      return sys::Failf("explicit policy version metadata is invalid for this Linux device");
    }
    expected.Revision = decoded->Revision;
    expected.ScopeFingerprint = decoded->ScopeFingerprint;
  } else {
    // A file without version metadata is trusted only as the exact bytes that this host
    // materialized from a held observation and recorded in its preservation journal.
    if (!journalAuthorizes(journal, bytes, device_id)) {
      return sys::Failf(
          "versionless explicit policy lacks exact held-observation journal authority");
    }
    // Versioned files need a revision of at least 1, so 0 marks the versionless case. The journal
    // is known to be non-null from the check above.
    expected.Revision = 0;
    expected.ScopeFingerprint = journal->ScopeFingerprint;
  }

  struct List {
    const char* key;
    // A reference into `expected`, so the copy of List made by each loop step still fills the real
    // member.
    std::vector<std::string>& out;
  };
  for (List list : {List{"allowedDirectories", expected.AllowedDirectories},
                    List{"allowedFiles", expected.AllowedFiles},
                    List{"blockedCommands", expected.BlockedCommands}}) {
    auto values = requiredPolicyList(*doc, list.key);
    if (!values) return sys::Failf("explicit policy {} is unavailable or invalid", list.key);
    list.out = std::move(*values);
  }
  // Hashes the file's exact bytes, not the parsed document; a change of white space alone gives
  // another digest and the report no longer matches.
  expected.ConfigSHA256 = sys::SHA256Hex(bytes);
  return expected;
}

// Control text that does not parse gives false just as a wrong lease or reason does, so the caller
// cannot tell the cases apart.
bool validNativePolicyControl(std::string_view bytes, const linuxPolicyReadbackBinding& binding) {
  auto control = records::ParseLinuxNativePolicyControl(bytes);
  return control &&
         records::checkLinuxNativePolicyControl(*control, binding.LeaseID, binding.Reason);
}

}  // namespace harbex::host::readback
