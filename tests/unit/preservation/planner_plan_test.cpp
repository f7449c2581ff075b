// The planner's input document and the strict check of its answer, without a process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/preservation/planner.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

using namespace std::chrono_literals;

// Values are fixed so that the expected JSON below can be written out in full. The paths carry
// characters that the encoder must escape, and the time has nanoseconds to show what happens to
// the digits below a millisecond.
readback::linuxPolicyReadbackObservation observation() {
  readback::linuxPolicyReadbackObservation o;
  o.DeviceID = "device-1";
  o.DeviceEpoch = "epoch-7";
  o.RuntimeSessionID = "session-42";
  o.NativeConfigPath = "/etc/harbex/native-file-policy.json";
  o.ObservedAt = sys::ParseRFC3339("2024-05-01T12:00:00.123456789Z").value();
  o.AllowedDirectories = {"/srv/a&b", "/srv/<c>"};
  o.BlockedCommands = {"rm"};
  return o;
}

TEST(PlannerInput, IsCompactWithSortedKeysNullsAndWholeMilliseconds) {
  const readback::linuxPolicyReadbackObservation o = observation();
  // The time of asking is 12:00:01.623456789, which is cut to 1714564801623 ms and not rounded,
  // while observedAt keeps all nine digits. An empty list is written as [] and not null, and
  // NativeConfigPath does not appear at all.
  EXPECT_EQ(
      preservation::linuxObservedPolicyPlannerInput(o, o.ObservedAt + 1500ms),
      R"({"existingBytes":null,"expectedDeviceEpoch":"epoch-7","expectedDeviceId":"device-1",)"
      R"("expectedExistingHash":null,"nowMs":1714564801623,"platform":"linux",)"
      R"("predecessor":{"allowedDirectories":["/srv/a\u0026b","/srv/\u003cc\u003e"],)"
      R"("allowedFiles":[],"blockedCommands":["rm"],"deviceEpoch":"epoch-7",)"
      R"("deviceId":"device-1","observedAt":"2024-05-01T12:00:00.123456789Z",)"
      R"("runtimeSessionId":"session-42","source":"effective_runtime_readback"}})");
}

// A valid answer for observation(), as a document to change one rule at a time.
sys::Json validPlan() {
  // The line feed at the end belongs to the policy bytes, so the digest below covers it too.
  const std::string bytes = "{\"allowedDirectories\":[\"/srv/a\"]}\n";
  sys::Json plan = sys::Json::object();
  plan["action"] = "materialize_observed";
  plan["bytes"] = bytes;
  plan["beforeHash"] = nullptr;
  plan["afterHash"] = sys::SHA256Hex(bytes);
  // Upper case on purpose: the fingerprint may be hexadecimal of either case, unlike afterHash,
  // which has to equal the computed digest exactly.
  plan["scopeFingerprint"] = std::string(64, 'A');
  plan["fingerprintUnavailableReason"] = nullptr;
  plan["runtimeSessionId"] = "session-42";
  return plan;
}

TEST(PlannerAnswer, EveryRuleOfThePlanIsChecked) {
  // One message covers each fault of shape or content; the other is kept for a well-formed
  // afterHash that is not the digest of the bytes.
  const std::string invalid = "native preservation planner result is invalid";
  const std::string mismatch = "native preservation planner hash mismatch";
  // Well-formed JSON with the right key, so only its size can be at fault: the text around the run
  // of 'd' puts it 28 bytes over the limit.
  const std::string huge_policy = "{\"allowedDirectories\":[\"/" +
                                  std::string(preservation::kLinuxObservedPolicyMaxBytes, 'd') +
                                  "\"]}";
  struct Case {
    const char* name;
    std::function<std::string(sys::Json&)> answer;  // edits the valid plan or gives raw text
    std::string error;                              // empty: accepted
  };
  auto edit = [](std::function<void(sys::Json&)> change) {
    return [change](sys::Json& plan) {
      change(plan);
      return sys::EncodeCompact(plan);
    };
  };
  // Keeps afterHash in step with the new bytes; without it a case about the bytes could also fail
  // on the digest and prove nothing.
  auto rehash = [](sys::Json& plan, const std::string& bytes) {
    plan["bytes"] = bytes;
    plan["afterHash"] = sys::SHA256Hex(bytes);
  };
  const Case cases[] = {
      {"valid", edit([](auto&) {}), ""},
      {"optional keys absent", edit([](auto& p) {
         // An absent key counts as null for these two, whereas a missing scopeFingerprint is
         // refused further down.
         p.erase("beforeHash");
         p.erase("fingerprintUnavailableReason");
       }),
       ""},
      // One JSON value is read; what follows it is not looked at.
      {"text after the value", [](auto& p) { return sys::EncodeCompact(p) + " trailing"; }, ""},
      {"no output", [](auto&) { return std::string(); }, invalid},
      {"not JSON", [](auto&) { return std::string("plan"); }, invalid},
      {"extra key", edit([](auto& p) { p["notes"] = "x"; }), invalid},
      {"bytes of another type", edit([](auto& p) { p["bytes"] = 5; }), invalid},
      {"other action", edit([](auto& p) { p["action"] = "keep_existing"; }), invalid},
      {"before-hash given", edit([](auto& p) { p["beforeHash"] = ""; }), invalid},
      {"after-hash not 64 digits", edit([](auto& p) { p["afterHash"] = "abc"; }), invalid},
      {"fingerprint not hex", edit([](auto& p) { p["scopeFingerprint"] = std::string(64, 'g'); }),
       invalid},
      {"fingerprint missing", edit([](auto& p) { p.erase("scopeFingerprint"); }), invalid},
      {"fingerprint unavailable",
       edit([](auto& p) { p["fingerprintUnavailableReason"] = "no scope"; }), invalid},
      {"another session", edit([](auto& p) { p["runtimeSessionId"] = "session-43"; }), invalid},
      {"bytes over 1 MiB", edit([&](auto& p) { rehash(p, huge_policy); }), invalid},
      {"bytes not a policy", edit([&](auto& p) { rehash(p, "{\"allowedFiles\":[]}"); }), invalid},
      {"another digest", edit([](auto& p) { p["afterHash"] = std::string(64, 'a'); }), mismatch},
      {"upper-case digest", edit([](auto& p) {
         // Only the letters change, so this is still 64 hexadecimal digits: it passes the shape
         // check and fails the comparison, hence the mismatch message.
         std::string upper = p["afterHash"].template get<std::string>();
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         p["afterHash"] = upper;
       }),
       mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the edits change it in place.
    sys::Json plan = validPlan();
    auto checked = preservation::linuxCheckObservedPolicyPlan(c.answer(plan), observation());
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().Message();
      EXPECT_EQ(checked->Bytes, validPlan()["bytes"].get<std::string>());
      // The fingerprint comes back in the case it was given, not lowered.
      EXPECT_EQ(checked->ScopeFingerprint, std::string(64, 'A'));
    } else {
      // Must be an ASSERT: the next line may read error() only when there is no value.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace harbex::host
