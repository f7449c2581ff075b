/*
 * Tests how a runtime's report is judged against a binding, how the expected explicit policy is
 * derived from a policy file, and which hold control documents are accepted. The report tests
 * start from one good report, change it as JSON or as text, and run it through the structural
 * check, the decoder and the content rules, noting which stage refuses it. The policy tests feed
 * file bytes, with or without a preparation journal, and pin the exact error message. The control
 * tests cover the reader's rules and both written forms. Fixed values for the clock, nonce and
 * process id keep the verdicts repeatable.
 */
#include "host/readback/report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/records/preparation.hpp"
#include "readback/readback_binding.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The "other nonce" row uses 64 letters b, so it differs from this one in value and not in length.
const std::string kNonce(64, 'a');
// The same number is written out in goodReport() and in the rows that look for "pid":4242 in the
// text, so all of them must change together.
constexpr long long kRuntimePID = 4242;
// One second after the observedAt of goodReport(), which puts the good report well inside the five
// second limit that the rows below probe.
const sys::TimePoint kNow = sys::ParseRFC3339("2030-01-02T03:04:05Z").value();
// Must stay above kVersioned, which splices it in: constants of one source file that are built at
// run time are initialised from top to bottom.
const std::string kFingerprint = sys::SHA256Hex("scope");

// The base of the report rows: an idle, connected runtime that holds the lease of validBinding()
// and reports an implicit policy at revision 0 with null digests. It has to agree with
// validBinding(), kNonce, kRuntimePID and kNow, or rows expected to be "ok" would turn "stale".
sys::Json goodReport() {
  return sys::Json::parse(R"({
    "schema": "harbex.native-file-policy-runtime.v1", "nonce": ")" +
                          kNonce + R"(", "pid": 4242,
    "deviceId": "dev-1", "deviceEpoch": "epoch-1", "runtimeSessionId": "session:1",
    "observedAt": "2030-01-02T03:04:04Z", "available": true,
    "nativeConfigPath": "/var/lib/harbex/native-file-policy.json", "connected": true,
    "remoteAccessPaused": false, "deviceSecurityState": "healthy", "inFlightCalls": 0,
    "activeOwnedSessions": 0, "activeWorkerLanes": 0,
    "policyHold": {"state": "held", "leaseId": ")" +
                          std::string(testing::kLeaseID) + R"(",
                   "sessionsRevoked": true, "reason": "owner_file_policy_recovery"},
    "policy": {"allowedDirectories": ["/srv/a"], "allowedFiles": [], "blockedCommands": ["rm"],
               "filePolicy": {"persistence": "implicit", "revision": 0, "configSha256": null,
                              "scopeFingerprint": null}}})");
}

// The explicit policy that goodReport() carries once its file policy says "explicit".
readback::linuxPolicyReadbackExpectedPolicy expectedPolicy() {
  // Revision and digests must equal what makeExplicit() writes, and the three lists must equal
  // those in goodReport(), which makeExplicit() leaves alone.
  readback::linuxPolicyReadbackExpectedPolicy e;
  e.ConfigSHA256 = sys::SHA256Hex("policy");
  e.ScopeFingerprint = kFingerprint;
  e.Revision = 3;
  e.AllowedDirectories = {"/srv/a"};
  e.AllowedFiles = {};
  e.BlockedCommands = {"rm"};
  return e;
}

// Replaces the whole filePolicy object, so nothing of the implicit one remains. A report changed
// this way passes only with a binding that carries expectedPolicy(); with a plain validBinding()
// an explicit policy is stale.
void makeExplicit(sys::Json& r) {
  r["policy"]["filePolicy"] = {{"persistence", "explicit"},
                               {"revision", 3},
                               {"configSha256", sys::SHA256Hex("policy")},
                               {"scopeFingerprint", kFingerprint}};
}

// What the collector would say of a report text: the structural check, the typed decode and
// the content rules in turn.
std::string judge(std::string_view text, const readback::linuxPolicyReadbackBinding& binding) {
  // The order of the stages decides the word returned: a report that lacks a key is "fields" even
  // if its types are wrong too. The decoder cannot stand in for this check, since it accepts a
  // text with most keys missing, as DecodeKeepsTheRawDigestTexts shows.
  if (!readback::readbackRequiredFields(text)) return "fields";
  auto report = readback::decodeLinuxPolicyReadbackReport(text);
  if (!report) return "malformed";
  // The context keeps only a pointer to the binding, which therefore has to outlive it. The clock
  // is a function that returns kNow, so a report's age does not depend on when the test runs.
  const readback::linuxPolicyReadbackReportContext context{&binding, kNonce, kRuntimePID,
                                                           [] { return kNow; }};
  return readback::validLinuxPolicyReadbackReportContent(*report, context) ? "ok" : "stale";
}

// The fraction has to survive the formatting. An age of 4.999999999 s gives 03:04:00.000000001;
// cut to whole seconds it would read 03:04:00, exactly 5 s old, and the row that expects "ok"
// would fail.
std::string stamp(sys::TimePoint t) { return sys::FormatRFC3339Nano(t); }

TEST(ReadbackReport, StructureTypesAndContentRules) {
  // The compact form has no blanks between tokens, which is why replaced() can search for pieces
  // such as "pid":4242.
  const std::string base = sys::EncodeCompact(goodReport());
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
    // Changes the binding rather than the report. Rows that leave it out are judged against
    // validBinding() as it is.
    std::function<void(readback::linuxPolicyReadbackBinding&)> bind = nullptr;
  };
  // For changes that still make an ordinary JSON value. It starts from a new goodReport() at each
  // call, so rows cannot affect one another.
  auto edit = [](const std::function<void(sys::Json&)>& change) {
    sys::Json r = goodReport();
    change(r);
    return sys::EncodeCompact(r);
  };
  // Works on the text, for what a parsed value cannot hold or would not keep: a key given twice,
  // or a number spelled 4242.0. The first match is replaced, so "{" means the outermost brace.
  // When the piece is not found, the expectation names it before replace() throws on the npos
  // position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // A positive age lies in the past. An age of -1 s gives kNow + 1 s, 03:04:06, for the row from
  // the future.
  auto observed = [&](sys::Duration age) {
    return edit([&](sys::Json& r) { r["observedAt"] = stamp(kNow - age); });
  };
  auto bindExplicit = [](readback::linuxPolicyReadbackBinding& b) {
    b.ExpectedPolicy = expectedPolicy();
  };
  // The change runs after makeExplicit(), so it overrides the explicit values: a row that sets
  // revision 4 replaces the 3 written just before.
  auto explicitWith = [&](const std::function<void(sys::Json&)>& change) {
    return edit([&](sys::Json& r) {
      makeExplicit(r);
      change(r);
    });
  };
  const std::vector<Row> rows = {
      {"good", base, "ok"},
      // Structure: every key at every level, once.
      {"pid twice", replaced("{", R"({"pid":4242,)"), "fields"},
      {"duplicate inside policyHold",
       replaced(R"("policyHold":{)", R"("policyHold":{"state":"held",)"), "fields"},
      {"duplicate after unescaping", replaced(R"("available":true)", R"("available":true,"p\u0069d":1)"),
       "fields"},
      {"duplicate deep inside an extra key",
       replaced("{", R"({"extra":{"a":[{"k":1,"k":2}]},)"), "fields"},
      {"no activeWorkerLanes", edit([](sys::Json& r) { r.erase("activeWorkerLanes"); }), "fields"},
      {"policy without filePolicy", edit([](sys::Json& r) { r["policy"].erase("filePolicy"); }),
       "fields"},
      {"filePolicy without scopeFingerprint",
       edit([](sys::Json& r) { r["policy"]["filePolicy"].erase("scopeFingerprint"); }), "fields"},
      {"policyHold null", edit([](sys::Json& r) { r["policyHold"] = nullptr; }), "fields"},
      {"policy a list", edit([](sys::Json& r) { r["policy"] = sys::Json::array(); }), "fields"},
      {"a second value after the object", base + " {}", "fields"},
      {"cut short", base.substr(0, base.size() - 1), "fields"},
      {"an array", "[" + base + "]", "fields"},
      {"extra keys at every level", edit([](sys::Json& r) {
         r["extra"] = 1;
         // Differs from pid only in letter case. The report stays "ok", so this key neither counts
         // as a second pid nor overwrites 4242 with 7.
         r["PID"] = 7;
         r["policyHold"]["extra"] = true;
         r["policy"]["filePolicy"]["extra"] = "x";
       }),
       "ok"},
      // Types: integers only from JSON integers.
      {"pid as text", edit([](sys::Json& r) { r["pid"] = "4242"; }), "malformed"},
      {"pid written 4242.0", replaced(R"("pid":4242)", R"("pid":4242.0)"), "malformed"},
      {"pid written 4.242e3", replaced(R"("pid":4242)", R"("pid":4.242e3)"), "malformed"},
      {"pid beyond 64 bits", replaced(R"("pid":4242)", R"("pid":99999999999999999999)"),
       "malformed"},
      {"a count of -0", replaced(R"("inFlightCalls":0)", R"("inFlightCalls":-0)"), "ok"},
      {"available as text", edit([](sys::Json& r) { r["available"] = "true"; }), "malformed"},
      {"a list holding a number",
       edit([](sys::Json& r) { r["policy"]["allowedDirectories"] = {"/srv/a", 1}; }), "malformed"},
      {"revision 1.5", edit([](sys::Json& r) { r["policy"]["filePolicy"]["revision"] = 1.5; }),
       "malformed"},
      {"policyHold.sessionsRevoked as 1",
       edit([](sys::Json& r) { r["policyHold"]["sessionsRevoked"] = 1; }), "malformed"},
      // 1: fresh, not from the future.
      {"4.9 s old", observed(milliseconds(4900)), "ok"},
      {"4.999999999 s old", observed(std::chrono::nanoseconds(4999999999)), "ok"},
      {"exactly 5 s old", observed(seconds(5)), "stale"},
      {"1 s in the future", observed(-seconds(1)), "stale"},
      {"1 s old, written two hours east of UTC",
       edit([](sys::Json& r) { r["observedAt"] = "2030-01-02T05:04:04+02:00"; }), "ok"},
      {"observedAt without a zone",
       edit([](sys::Json& r) { r["observedAt"] = "2030-01-02T03:04:04"; }), "stale"},
      {"observedAt null", edit([](sys::Json& r) { r["observedAt"] = nullptr; }), "stale"},
      // 2 to 5: schema, nonce, pid, device, epoch and session.
      {"other schema",
       edit([](sys::Json& r) { r["schema"] = "harbex.native-file-policy-runtime.v2"; }), "stale"},
      {"other nonce", edit([](sys::Json& r) { r["nonce"] = std::string(64, 'b'); }), "stale"},
      {"other pid", edit([](sys::Json& r) { r["pid"] = 4243; }), "stale"},
      {"other device", edit([](sys::Json& r) { r["deviceId"] = "dev-2"; }), "stale"},
      {"epoch other than bound", base, "stale",
       [](readback::linuxPolicyReadbackBinding& b) { b.DeviceEpoch = "epoch-2"; }},
      {"epoch as bound", base, "ok",
       [](readback::linuxPolicyReadbackBinding& b) { b.DeviceEpoch = "epoch-1"; }},
      {"epoch with a blank", edit([](sys::Json& r) { r["deviceEpoch"] = "epoch 1"; }), "stale"},
      {"empty session", edit([](sys::Json& r) { r["runtimeSessionId"] = ""; }), "stale"},
      // 6: available, connected, not paused, healthy.
      {"available null", edit([](sys::Json& r) { r["available"] = nullptr; }), "stale"},
      {"not connected", edit([](sys::Json& r) { r["connected"] = false; }), "stale"},
      {"remote access paused", edit([](sys::Json& r) { r["remoteAccessPaused"] = true; }),
       "stale"},
      {"degraded", edit([](sys::Json& r) { r["deviceSecurityState"] = "degraded"; }), "stale"},
      // 7: the hold of this lease and reason.
      {"not held", edit([](sys::Json& r) { r["policyHold"]["state"] = "released"; }), "stale"},
      {"other lease",
       edit([](sys::Json& r) { r["policyHold"]["leaseId"] = "0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1c"; }),
       "stale"},
      {"sessions kept", edit([](sys::Json& r) { r["policyHold"]["sessionsRevoked"] = false; }),
       "stale"},
      {"other reason",
       edit([](sys::Json& r) { r["policyHold"]["reason"] = "owner_file_policy_apply"; }), "stale"},
      // 8: idle.
      {"a call in flight", edit([](sys::Json& r) { r["inFlightCalls"] = 1; }), "stale"},
      {"an owned session", edit([](sys::Json& r) { r["activeOwnedSessions"] = 1; }), "stale"},
      {"a worker lane", edit([](sys::Json& r) { r["activeWorkerLanes"] = 1; }), "stale"},
      // 9: the native config path.
      {"relative path", edit([](sys::Json& r) { r["nativeConfigPath"] = "native.json"; }),
       "stale"},
      {"path with a trailing slash", edit([](sys::Json& r) { r["nativeConfigPath"] = "/var/lib/"; }),
       "stale"},
      {"path of 4097 bytes",
       edit([](sys::Json& r) { r["nativeConfigPath"] = "/" + std::string(4096, 'p'); }), "stale"},
      {"path of 4096 bytes",
       edit([](sys::Json& r) { r["nativeConfigPath"] = "/" + std::string(4095, 'p'); }), "ok"},
      {"path other than bound", base, "stale",
       [](readback::linuxPolicyReadbackBinding& b) { b.NativeConfigPath = "/etc/harbex/policy.json"; }},
      // 10: the implicit policy.
      {"implicit with configSha256 empty",
       edit([](sys::Json& r) { r["policy"]["filePolicy"]["configSha256"] = ""; }), "stale"},
      {"implicit with a fingerprint",
       edit([](sys::Json& r) { r["policy"]["filePolicy"]["scopeFingerprint"] = kFingerprint; }),
       "ok"},
      {"implicit with a short fingerprint",
       edit([](sys::Json& r) { r["policy"]["filePolicy"]["scopeFingerprint"] = "abc"; }), "stale"},
      {"implicit at revision 1",
       edit([](sys::Json& r) { r["policy"]["filePolicy"]["revision"] = 1; }), "stale"},
      {"explicit where implicit is expected",
       edit([](sys::Json& r) { r["policy"]["filePolicy"]["persistence"] = "explicit"; }), "stale"},
      {"implicit with allowedFiles null",
       edit([](sys::Json& r) { r["policy"]["allowedFiles"] = nullptr; }), "stale"},
      {"implicit with an empty entry",
       edit([](sys::Json& r) { r["policy"]["blockedCommands"] = {""}; }), "stale"},
      // 10: an explicit policy.
      {"explicit as expected", explicitWith([](sys::Json&) {}), "ok", bindExplicit},
      {"explicit, fingerprint in upper case but not compared", explicitWith([](sys::Json& r) {
         // Shows two things at once: capital hex digits are a valid form for the fingerprint, and
         // its value is not compared when the expectation below holds none.
         r["policy"]["filePolicy"]["scopeFingerprint"] = std::string(64, 'A');
       }),
       "ok",
       [](readback::linuxPolicyReadbackBinding& b) {
         b.ExpectedPolicy = expectedPolicy();
         // With an empty expected fingerprint the reported one must still have a valid form, but
         // may have any value.
         b.ExpectedPolicy->ScopeFingerprint.clear();
       }},
      {"explicit, other fingerprint", explicitWith([](sys::Json& r) {
         // A well-formed digest of another text, so it is the comparison that refuses it and not
         // the check of its form.
         r["policy"]["filePolicy"]["scopeFingerprint"] = sys::SHA256Hex("other");
       }),
       "stale", bindExplicit},
      {"explicit, digest in upper case", explicitWith([](sys::Json& r) {
         // Names the same digest as the expected one, only in capitals. Unlike the scope
         // fingerprint, whose form allows either case, the config digest is refused when its
         // letters are in upper case.
         std::string digest = sys::SHA256Hex("policy");
         for (char& c : digest) c = static_cast<char>(std::toupper(c));
         r["policy"]["filePolicy"]["configSha256"] = digest;
       }),
       "stale", bindExplicit},
      {"explicit, digest null",
       explicitWith([](sys::Json& r) { r["policy"]["filePolicy"]["configSha256"] = nullptr; }),
       "stale", bindExplicit},
      {"explicit, other revision",
       explicitWith([](sys::Json& r) { r["policy"]["filePolicy"]["revision"] = 4; }), "stale",
       bindExplicit},
      {"explicit, a directory listed twice",
       explicitWith([](sys::Json& r) { r["policy"]["allowedDirectories"] = {"/srv/a", "/srv/a"}; }),
       "stale", bindExplicit},
      {"explicit, allowedFiles null where the file has none",
       explicitWith([](sys::Json& r) { r["policy"]["allowedFiles"] = nullptr; }), "stale",
       bindExplicit},
      {"explicit, implicit reported", base, "stale", bindExplicit},
      {"explicit, the expectation itself malformed", explicitWith([](sys::Json&) {}), "stale",
       [](readback::linuxPolicyReadbackBinding& b) {
         // The report itself is the one accepted in "explicit as expected". Only the binding is
         // spoiled, so a malformed expectation leads to a refusal and not to a skipped comparison.
         b.ExpectedPolicy = expectedPolicy();
         b.ExpectedPolicy->ConfigSHA256 = "not-a-digest";
       }},
  };
  for (const Row& row : rows) {
    // A new binding for each row, so what one row's bind sets, such as ExpectedPolicy, does not
    // reach the next.
    readback::linuxPolicyReadbackBinding binding = testing::validBinding();
    if (row.bind) row.bind(binding);
    EXPECT_EQ(judge(row.text, binding), row.expected) << row.name << "\n" << row.text;
  }
}

// The decoder keeps configSha256 and scopeFingerprint as raw JSON text, with quotes and escapes.
// That keeps null (four characters) apart from the string "null" (six with its quotes), and from
// the empty string, which the implicit rule refuses where it takes null.
TEST(ReadbackReport, DecodeKeepsTheRawDigestTexts) {
  const std::string text = R"({"x":1,"policy":{"filePolicy":{"configSha256": "\u0061bc" ,)"
                           R"("scopeFingerprint":null,"persistence":"explicit","revision":2}}})";
  auto report = readback::decodeLinuxPolicyReadbackReport(text);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->Policy.FilePolicy.ConfigSHA256, R"("\u0061bc")");
  EXPECT_EQ(report->Policy.FilePolicy.ScopeFingerprint, "null");
  EXPECT_EQ(report->Policy.FilePolicy.Revision, 2);
  // A list missing from the text has no value, which is not the same as an empty list. The rows
  // above rely on this difference: allowedFiles null is stale, while [] is accepted.
  EXPECT_FALSE(report->Policy.AllowedFiles.has_value());
}

// The argument is raw JSON text as the decoder keeps it, so a fingerprint comes with its quotes.
// The bare word null passes as "no fingerprint".
TEST(ReadbackReport, ScopeFingerprintText) {
  const std::string hex(64, 'f');
  EXPECT_TRUE(readback::scopeFingerprintValid("null"));
  EXPECT_TRUE(readback::scopeFingerprintValid("\"" + hex + "\""));
  EXPECT_TRUE(readback::scopeFingerprintValid("\"" + std::string(64, 'F') + "\""));
  EXPECT_TRUE(readback::scopeFingerprintValid(R"("\u0066)" + hex.substr(1) + "\""));
  // In turn: no text at all, an empty string, 63 digits, 64 letters that are not hex, a cut null,
  // 64 digits without quotes, and a number.
  for (std::string raw :
       {std::string(), std::string("\"\""), "\"" + hex.substr(1) + "\"",
        "\"" + std::string(64, 'g') + "\"", std::string("nul"), hex, std::string("0")}) {
    EXPECT_FALSE(readback::scopeFingerprintValid(raw)) << raw;
  }
}

TEST(ReadbackReport, DuplicateFreeScanOfOneValue) {
  // The key a appears in four objects here, once in each. Only a repeat within the same object
  // counts, so the scan needs a separate set of keys for each open object. Blanks around the value
  // are allowed.
  EXPECT_TRUE(readback::scanReadbackJSONValue(R"( {"a":[{"a":1},{"a":2}],"b":{"a":1}} )"));
  EXPECT_TRUE(readback::scanReadbackJSONValue("\"text\"\n"));
  // The fourth text spells one key as an escape and as the letter itself, which are equal once
  // unescaped. The later ones are not about duplicates: a second value, text that ends early,
  // brackets that do not match and empty input are refused as well.
  for (std::string_view bad : {R"({"a":1,"a":1})", R"({"a":{"b":1,"b":2}})", R"([{"a":1,"a":2}])",
                               R"({"\u00e9":1,"é":2})", "{} {}", "{", "]", R"({"a":1]})", ""}) {
    EXPECT_FALSE(readback::scanReadbackJSONValue(bad)) << bad;
  }
}

// ---- the expected policy ---------------------------------------------------------------------

const std::string kVersioned = R"({"allowedDirectories":["/srv/a"],"allowedFiles":["/etc/x"],)"
                               R"("blockedCommands":["rm"],"fileAccessPolicy":{"schema":)"
                               R"("harbex.native-file-policy.v1","revision":4,"deviceId":"dev-1",)"
                               R"("platform":"linux","scopeFingerprint":")" +
                               kFingerprint + R"("}})";
// Has no fileAccessPolicy key, so the file itself says nothing of its device, revision or
// fingerprint. A journal has to vouch for it.
const std::string kVersionless =
    R"({"allowedDirectories":["/srv/a"],"allowedFiles":[],"blockedCommands":[]})";

// A journal that vouches for exactly these bytes: the copy and its hash come from the same
// argument, and the device is the dev-1 that the tests ask for. Refusals takes this accepted
// journal and spoils one field at a time.
records::linuxPolicyPreparationJournal heldJournal(const std::string& bytes) {
  records::linuxPolicyPreparationJournal j;
  j.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
  j.Phase = "materialized_held";
  j.DeviceID = "dev-1";
  j.PolicyPath = "/var/lib/harbex/native-file-policy.json";
  j.PolicyHash = sys::SHA256Hex(bytes);
  j.PolicyBytes = bytes;
  // Differs from kFingerprint on purpose of the check below: an expected policy with this value
  // can only have taken it from the journal.
  j.ScopeFingerprint = sys::SHA256Hex("held scope");
  j.ObservedEpoch = "epoch-1";
  j.ObservedSession = "session:1";
  j.ReportHash = sys::SHA256Hex("report");
  return j;
}

TEST(ExpectedExplicitPolicy, FromAVersionedFile) {
  // No journal is passed: a file with valid version metadata needs none.
  auto expected = readback::expectedLinuxExplicitReadbackPolicy(kVersioned, "dev-1", nullptr);
  ASSERT_TRUE(expected) << expected.error().Message();
  readback::linuxPolicyReadbackExpectedPolicy want;
  // The digest is taken over the bytes of the file as they stand, not over a parsed and rewritten
  // form, so a change in white space alone would alter it.
  want.ConfigSHA256 = sys::SHA256Hex(kVersioned);
  want.ScopeFingerprint = kFingerprint;
  want.Revision = 4;
  want.AllowedDirectories = {"/srv/a"};
  want.AllowedFiles = {"/etc/x"};
  want.BlockedCommands = {"rm"};
  EXPECT_EQ(*expected, want);
}

TEST(ExpectedExplicitPolicy, FromAVersionlessFileWithItsHeldJournal) {
  const records::linuxPolicyPreparationJournal journal = heldJournal(kVersionless);
  auto expected = readback::expectedLinuxExplicitReadbackPolicy(kVersionless, "dev-1", &journal);
  ASSERT_TRUE(expected) << expected.error().Message();
  // Revision 0 marks a file without version metadata. A versioned file cannot claim it, since
  // Refusals rejects "revision":0.
  EXPECT_EQ(expected->Revision, 0);
  EXPECT_EQ(expected->ScopeFingerprint, journal.ScopeFingerprint);
  EXPECT_EQ(expected->ConfigSHA256, sys::SHA256Hex(kVersionless));
  EXPECT_EQ(expected->AllowedDirectories, std::vector<std::string>{"/srv/a"});
  EXPECT_TRUE(expected->AllowedFiles.empty());
}

TEST(ExpectedExplicitPolicy, Refusals) {
  const std::string kMetadata = "explicit policy version metadata is invalid for this Linux device";
  const std::string kAuthority =
      "versionless explicit policy lacks exact held-observation journal authority";
  auto versioned = [&](const std::string& from, const std::string& to) {
    std::string text = kVersioned;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The change is made after heldJournal() has set the hash, and the hash is not computed again.
  // The row with one added blank in PolicyBytes therefore holds bytes that match neither the file
  // nor PolicyHash.
  auto journalWith =
      [](const std::function<void(records::linuxPolicyPreparationJournal&)>& change) {
        records::linuxPolicyPreparationJournal j = heldJournal(kVersionless);
        change(j);
        return std::optional<records::linuxPolicyPreparationJournal>(j);
      };
  struct Row {
    std::string name;
    std::string bytes;
    std::optional<records::linuxPolicyPreparationJournal> journal;
    std::string expected;
  };
  // The messages also show the order of the checks. The file with fileAccessPolicy null lacks two
  // lists as well, yet fails on its metadata, so metadata is judged before the lists. That null
  // also counts as bad metadata and not as a versionless file, which a journal could vouch for. A
  // missing allowedDirectories makes the whole snapshot invalid, while a missing blockedCommands
  // gets a message of its own.
  const std::vector<Row> rows = {
      {"not JSON", "{", std::nullopt, "explicit native policy snapshot is invalid"},
      {"no allowedDirectories", R"({"allowedFiles":[]})", std::nullopt,
       "explicit native policy snapshot is invalid"},
      {"fileAccessPolicy null", R"({"allowedDirectories":[],"fileAccessPolicy":null})",
       std::nullopt, kMetadata},
      {"revision 0", versioned(R"("revision":4)", R"("revision":0)"), std::nullopt, kMetadata},
      {"revision as text", versioned(R"("revision":4)", R"("revision":"4")"), std::nullopt,
       kMetadata},
      {"another device", versioned(R"("deviceId":"dev-1")", R"("deviceId":"dev-2")"), std::nullopt,
       kMetadata},
      {"another platform", versioned(R"("platform":"linux")", R"("platform":"windows")"),
       std::nullopt, kMetadata},
      {"another schema", versioned("policy.v1", "policy.v2"), std::nullopt, kMetadata},
      {"short fingerprint", versioned(kFingerprint, kFingerprint.substr(1)), std::nullopt,
       kMetadata},
      {"versionless without a journal", kVersionless, std::nullopt, kAuthority},
      {"journal at bridge_created", kVersionless,
       journalWith([](auto& j) { j.Phase = "bridge_created"; }), kAuthority},
      {"journal of another device", kVersionless,
       journalWith([](auto& j) { j.DeviceID = "dev-2"; }), kAuthority},
      {"journal holding other bytes", kVersionless,
       journalWith([](auto& j) { j.PolicyBytes = kVersionless + " "; }), kAuthority},
      {"journal without bytes", kVersionless, journalWith([](auto& j) { j.PolicyBytes.reset(); }),
       kAuthority},
      {"journal hash in upper case", kVersionless, journalWith([](auto& j) {
         // The same hash in capitals is refused, so its spelling matters and not just the digest
         // it stands for.
         for (char& c : j.PolicyHash) c = static_cast<char>(std::toupper(c));
       }),
       kAuthority},
      {"journal path relative", kVersionless,
       journalWith([](auto& j) { j.PolicyPath = "policy.json"; }), kAuthority},
      {"journal without an observed session", kVersionless,
       journalWith([](auto& j) { j.ObservedSession.clear(); }), kAuthority},
      {"journal without a report hash", kVersionless,
       journalWith([](auto& j) { j.ReportHash.clear(); }), kAuthority},
      {"no blockedCommands", versioned(R"("blockedCommands":["rm"],)", ""), std::nullopt,
       "explicit policy blockedCommands is unavailable or invalid"},
      {"an empty file entry",
       versioned(R"("allowedFiles":["/etc/x"])", R"("allowedFiles":["/etc/x",""])"), std::nullopt,
       "explicit policy allowedFiles is unavailable or invalid"},
      {"an empty directory entry",
       versioned(R"("allowedDirectories":["/srv/a"])", R"("allowedDirectories":[""])"),
       std::nullopt, "explicit policy allowedDirectories is unavailable or invalid"},
  };
  for (const Row& row : rows) {
    // The journal pointer refers into the row, which lives through the call; null stands for "no
    // journal".
    auto got = readback::expectedLinuxExplicitReadbackPolicy(row.bytes, "dev-1",
                                                             row.journal ? &*row.journal : nullptr);
    EXPECT_EQ(got ? "ok" : got.error().Message(), row.expected) << row.name;
  }
}

// ---- the hold control file -------------------------------------------------------------------

TEST(NativePolicyControl, ReadersRules) {
  const readback::linuxPolicyReadbackBinding binding = testing::validBinding();
  const std::string lease = testing::kLeaseID;
  // Varies nothing but the time, so a refusal is about its spelling. 03:04:00.123000Z and
  // 03:04:00.123+00:00 name the same instant as the accepted text and are still refused: exactly
  // three fractional digits and a Z are required.
  auto doc = [&](const std::string& issued) {
    return R"({"issuedAt":")" + issued + R"(","leaseId":")" + lease +
           R"(","reason":"owner_file_policy_recovery","schema":"harbex.native-file-policy-control.v1"})";
  };
  struct Row {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // Key order and white space are free, and documents laid out differently pass although the
  // binding's ControlSHA256 is that of the compact sorted one, so the digest is not judged here.
  // The four keys must each appear once: the row with leaseId twice has the right lease last, and
  // a reader that let the last one win would accept it. White space counts toward the size, so
  // padding to 1,024 bytes passes and one more blank fails.
  const std::vector<Row> rows = {
      {"as the activation writes it", testing::controlDocument(), true},
      {"as the candidate hold writes it",
       R"({"schema":"harbex.native-file-policy-control.v1","leaseId":")" + lease +
           R"(","reason":"owner_file_policy_recovery","issuedAt":"2030-01-02T03:04:00.123Z"})"
           "\n",
       true},
      {"indented",
       "{\n  \"issuedAt\": \"2030-01-02T03:04:00.123Z\",\n  \"leaseId\": \"" + lease +
           "\",\n  \"reason\": \"owner_file_policy_recovery\",\n  \"schema\": "
           "\"harbex.native-file-policy-control.v1\"\n}\n",
       true},
      {"no fractional digits", doc("2030-01-02T03:04:00Z"), false},
      {"six fractional digits", doc("2030-01-02T03:04:00.123000Z"), false},
      {"an offset in place of Z", doc("2030-01-02T03:04:00.123+00:00"), false},
      {"not a time", doc("yesterday"), false},
      {"a fifth key",
       testing::controlDocument().substr(0, testing::controlDocument().size() - 1) +
           R"(,"extra":1})",
       false},
      {"a key twice", R"({"leaseId":"x",)" + testing::controlDocument().substr(1), false},
      {"another lease", testing::controlDocument("0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1c"), false},
      {"another reason", testing::controlDocument(lease, "owner_file_policy_apply"), false},
      {"a numeric schema",
       R"({"issuedAt":"2030-01-02T03:04:00.123Z","leaseId":")" + lease +
           R"(","reason":"owner_file_policy_recovery","schema":1})",
       false},
      {"two values", testing::controlDocument() + " {}", false},
      {"empty", "", false},
      {"1,025 bytes",
       testing::controlDocument() + std::string(1025 - testing::controlDocument().size(), ' '),
       false},
      {"1,024 bytes",
       testing::controlDocument() + std::string(1024 - testing::controlDocument().size(), ' '),
       true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(readback::validNativePolicyControl(row.bytes, binding), row.valid) << row.name;
  }
}

// The members follow the order schema, lease, reason, time. All are plain strings, so two given in
// the wrong order would still compile.
const records::linuxNativePolicyControl kControlRecord{
    std::string(records::kLinuxNativePolicyControlSchema), "0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1c",
    "owner_file_policy_recovery", "2030-01-02T03:04:05.123Z"};

// Both written forms are judged by their digests elsewhere, so each is pinned byte for byte, and
// each reads back as the document it was written from.
TEST(LinuxNativePolicyControl, BothWrittenFormsAreExactAndReadBack) {
  // The raw pieces are joined with nothing between them, and the breaks fall inside the lease and
  // the time. A blank added at a break would become part of the expected bytes.
  const std::string table =
      R"({"schema":"harbex.native-file-policy-control.v1","leaseId":"0b5c1f5e-8d4a-4c1e-9f2b-)"
      R"(6a7d8e9f0a1c","reason":"owner_file_policy_recovery","issuedAt":"2030-01-02T03:04:05.)"
      R"(123Z"})";
  const std::string sorted =
      R"({"issuedAt":"2030-01-02T03:04:05.123Z","leaseId":"0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1)"
      R"(c","reason":"owner_file_policy_recovery","schema":"harbex.native-file-policy-control.)"
      R"(v1"})";
  EXPECT_EQ(
      records::EncodeLinuxNativePolicyControl(kControlRecord, records::ControlMemberOrder::kTable),
      table);
  EXPECT_EQ(
      records::EncodeLinuxNativePolicyControl(kControlRecord, records::ControlMemberOrder::kSorted),
      sorted);
  // The form with a line feed at its end must also parse to the same record, so a trailing newline
  // does not count as other content.
  for (const std::string& bytes : {table, sorted, table + "\n"}) {
    auto parsed = records::ParseLinuxNativePolicyControl(bytes);
    ASSERT_TRUE(parsed) << bytes;
    EXPECT_EQ(*parsed, kControlRecord);
    // The exact spelling of the time is asked for separately, after the parse has given the
    // record.
    EXPECT_TRUE(records::linuxNativePolicyControlTimeExact(*parsed));
  }
}

// Go's decoder would take a key that differs only in letter case; this document's reader does
// not, since such a document is none this channel wrote.
TEST(LinuxNativePolicyControl, KeysAreMatchedExactly) {
  // The other three keys are right, and the values are arbitrary. The message below is about the
  // fields, so the document is turned away for Schema and not for what "a" or "d" hold.
  auto parsed = records::ParseLinuxNativePolicyControl(
      R"({"Schema":"a","leaseId":"b","reason":"c","issuedAt":"d"})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "control fields invalid");
}

}  // namespace
}  // namespace harbex::host
