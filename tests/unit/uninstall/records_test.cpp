/*
 * Pins the uninstall receipt and its active pointer: their exact bytes, strict decoding, phase
 * order, policy snapshot, environment text, paths and handling on disk. The first tests work on
 * values in memory, with sample() and the three kSample pieces as one receipt and the text it must
 * encode to. Most tables start from something valid and change one thing per row, and results are
 * compared as texts, "ok" or the error message. The UninstallFiles tests run their bodies through
 * inPrivateHost, which hands back a list of texts for comparison outside, so the order of the
 * pushes has to match the order of the expected list.
 */
#include "host/uninstall/records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;
namespace faults = sys::fs::faults;

// Uses lstat, so a symbolic link is described itself and not its target. The mask 07777 drops the
// file type bits, so a root-owned regular file of mode 0600 gives "600 0:0". Any lstat failure
// gives "absent", not just a missing file.
std::string modeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  return fmt::format("{:o} {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
}

// ---- the file forms, byte for byte -----------------------------------------------------------

uninstall::linuxPolicyUninstallPreservation sample() {
  // The fields not set below are part of the test: the three Preparation texts stay empty and
  // RuntimeUID, RuntimeGID, PolicyUID and PolicyGID stay 0, and the expected text still lists
  // them. A field added to the record needs its key in the expected text and a new key count as
  // well.
  uninstall::linuxPolicyUninstallPreservation r;
  r.Schema = "harbex.native-policy-uninstall-preservation.v1";
  r.Phase = "verified";
  r.TransactionID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  r.CapturedAt = "2026-03-04T05:06:07.123456789Z";
  r.DeviceID = "device-1";
  r.DeviceEpoch = "epoch-7";
  r.RuntimeSessionID = "session-3";
  // The digests are runs of one repeated digit, different for nearly every field, so two swapped
  // fields show up in the comparison. They have the length of a digest but belong to no real
  // content.
  r.EnrollmentSHA256 = std::string(64, 'e');
  r.Profile = "pro";
  r.PolicyPath = "/etc/harbex/native-policy.json";
  r.PolicySHA256 = std::string(64, 'a');
  r.ScopeFingerprint = "scope<&>";
  r.ConfigSHA256 = std::string(64, 'c');
  r.UnitSHA256 = std::string(64, '1');
  r.HostSHA256 = std::string(64, '2');
  r.NodeSHA256 = std::string(64, '3');
  r.EntrySHA256 = std::string(64, '4');
  r.ReportSHA256 = std::string(64, '5');
  r.ReinstallReportSHA256 = std::string(64, '6');
  r.CandidateHostSHA256 = std::string(64, '7');
  r.CandidateBundleSHA256 = std::string(64, '8');
  r.CandidateTransactionID = "22222222-3333-4444-8555-666666666666";
  r.CandidateTransactionRoot = "/opt/harbex";
  r.CandidateTransactionHelper =
      "/opt/harbex/releases/12-8888888888888888/harbex-install-transaction.py";
  r.CandidateRuntimePath = "/opt/harbex/agent/releases/7777/harbex-agent";
  r.CandidateReleaseSequence = 12;
  r.HostPID = 4242;
  r.NodePID = 4243;
  r.HostStart = "1000";
  r.NodeStart = "1001";
  // The trailing line feed belongs to the value and appears in the document as the two characters
  // \n.
  r.Cgroup = "0::/system.slice/harbex-tallix.service\n";
  r.HoldControlPath = "/var/lib/harbex-native-policy-preservation/pro/uninstall-hold.json";
  r.HoldSocketPath = "/run/harbex-native-policy-readback/pro/uninstall-readback.sock";
  r.HoldDropInPath =
      "/etc/systemd/system/harbex-tallix.service.d/90-harbex-uninstall-policy-hold.conf";
  r.HoldLeaseID = "33333333-4444-4555-8666-777777777777";
  r.HoldControlSHA256 = std::string(64, '9');
  r.HoldDropInSHA256 = std::string(64, 'b');
  r.HoldControlBytes = "eyJzY2hlbWEiOiJ4In0K";
  uninstall::linuxPolicyUninstallRollbackTransition t;
  t.PreviousTransactionID = "11111111-2222-4333-8444-555555555555";
  // The transition repeats the candidate's transaction, host digest and bundle digest, so these
  // values appear twice in the document, once at the top level and once inside the history.
  t.TransactionID = r.CandidateTransactionID;
  t.ArchivedJournalSHA256 = std::string(64, 'f');
  t.HostSHA256 = r.CandidateHostSHA256;
  t.BundleSHA256 = r.CandidateBundleSHA256;
  t.HelperSHA256 = std::string(64, '0');
  t.Slot = "/opt/harbex/releases/12-8888888888888888";
  t.Sequence = 12;
  // PriorCurrent was left unset in this transition, which the document shows as null rather than
  // leaving the key out.
  r.RollbackTransitions = {t};
  r.PolicyRevision = 3;
  // The literal is octal while the document holds decimal: 0644 is 6*64 + 4*8 + 4 = 420, the
  // number found in kSampleTail.
  r.PolicyMode = 0644;
  r.PolicyDevice = 2049;
  r.PolicyInode = 131;
  r.PolicyLinks = 1;
  r.PolicyBytes = "eyJhbGxvd2VkRGlyZWN0b3JpZXMiOltdfQ==";
  r.Environment = "WyJIQVJCRVhfTkFUSVZFX0NPTkZJRz0vZXRjL2hhcmJleC9uYXRpdmUtcG9saWN5Lmpzb24iXQ==";
  return r;
}

// Written out by hand: every key in its place, empty texts and zero numbers kept, the HTML
// characters and the line feed escaped as Go's writer escapes them.
constexpr std::string_view kSampleHead = R"({
  "Schema": "harbex.native-policy-uninstall-preservation.v1",
  "Phase": "verified",
  "TransactionID": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
  "CapturedAt": "2026-03-04T05:06:07.123456789Z",
  "DeviceID": "device-1",
  "DeviceEpoch": "epoch-7",
  "RuntimeSessionID": "session-3",
  "EnrollmentSHA256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
  "Profile": "pro",
  "PolicyPath": "/etc/harbex/native-policy.json",
  "PolicySHA256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "ScopeFingerprint": "scope\u003c\u0026\u003e",
  "ConfigSHA256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
  "UnitSHA256": "1111111111111111111111111111111111111111111111111111111111111111",
  "HostSHA256": "2222222222222222222222222222222222222222222222222222222222222222",
  "NodeSHA256": "3333333333333333333333333333333333333333333333333333333333333333",
  "EntrySHA256": "4444444444444444444444444444444444444444444444444444444444444444",
  "ReportSHA256": "5555555555555555555555555555555555555555555555555555555555555555",
  "ReinstallReportSHA256": "6666666666666666666666666666666666666666666666666666666666666666",
  "PreparationReportSHA256": "",
  "PreparationPolicySHA256": "",
  "PreparationEpoch": "",
  "CandidateHostSHA256": "7777777777777777777777777777777777777777777777777777777777777777",
  "CandidateBundleSHA256": "8888888888888888888888888888888888888888888888888888888888888888",
  "CandidateTransactionID": "22222222-3333-4444-8555-666666666666",
  "CandidateTransactionRoot": "/opt/harbex",
  "CandidateTransactionHelper": "/opt/harbex/releases/12-8888888888888888/harbex-install-transaction.py",
  "CandidateRuntimePath": "/opt/harbex/agent/releases/7777/harbex-agent",
  "CandidateReleaseSequence": 12,
  "HostPID": 4242,
  "NodePID": 4243,
  "HostStart": "1000",
  "NodeStart": "1001",
  "Cgroup": "0::/system.slice/harbex-tallix.service\n",
  "HoldControlPath": "/var/lib/harbex-native-policy-preservation/pro/uninstall-hold.json",
  "HoldSocketPath": "/run/harbex-native-policy-readback/pro/uninstall-readback.sock",
  "HoldDropInPath": "/etc/systemd/system/harbex-tallix.service.d/90-harbex-uninstall-policy-hold.conf",
  "HoldLeaseID": "33333333-4444-4555-8666-777777777777",
  "HoldControlSHA256": "9999999999999999999999999999999999999999999999999999999999999999",
  "HoldDropInSHA256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "HoldControlBytes": "eyJzY2hlbWEiOiJ4In0K",
)";
// Kept apart from the head and the tail because the key disappears as a whole when the history is
// empty. The piece starts with its own indentation and ends with a comma and a line feed, so head
// and tail also join into a valid document without it.
constexpr std::string_view kSampleHistory = R"(  "RollbackTransitions": [
    {
      "PreviousTransactionID": "11111111-2222-4333-8444-555555555555",
      "TransactionID": "22222222-3333-4444-8555-666666666666",
      "ArchivedJournalSHA256": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "HostSHA256": "7777777777777777777777777777777777777777777777777777777777777777",
      "BundleSHA256": "8888888888888888888888888888888888888888888888888888888888888888",
      "HelperSHA256": "0000000000000000000000000000000000000000000000000000000000000000",
      "Slot": "/opt/harbex/releases/12-8888888888888888",
      "Sequence": 12,
      "PriorCurrent": null
    }
  ],
)";
// Closes the object and ends with one line feed, which is part of the encoded form. The last
// member, Environment, has no comma after it; the decoder cases rely on that when they append a
// further key.
constexpr std::string_view kSampleTail = R"(  "PolicyRevision": 3,
  "RuntimeUID": 0,
  "RuntimeGID": 0,
  "PolicyMode": 420,
  "PolicyUID": 0,
  "PolicyGID": 0,
  "PolicyDevice": 2049,
  "PolicyInode": 131,
  "PolicyLinks": 1,
  "PolicyBytes": "eyJhbGxvd2VkRGlyZWN0b3JpZXMiOltdfQ==",
  "Environment": "WyJIQVJCRVhfTkFUSVZFX0NPTkZJRz0vZXRjL2hhcmJleC9uYXRpdmUtcG9saWN5Lmpzb24iXQ=="
}
)";

// Joins the pieces with nothing between them, since each already ends in a line feed. The result
// is the full form, with a history of one transition.
std::string sampleDocument() {
  return std::string(kSampleHead) + std::string(kSampleHistory) + std::string(kSampleTail);
}

// Checks the encoder against text that the encoder did not produce, and only then the round trip,
// because an encoder and decoder that shared one mistake would still agree with each other.
TEST(UninstallRecords, ReceiptIsTheHandCheckedDocument) {
  // The count follows from the pieces: 41 keys in the head, RollbackTransitions, and 11 in the
  // tail make 53. The keys inside a transition are not counted. It also catches a new field that
  // the encoder might leave out while empty.
  EXPECT_EQ(sys::RecordKeys<uninstall::linuxPolicyUninstallPreservation>().size(), 53u);
  EXPECT_EQ(uninstall::encodeLinuxPolicyRecord(sample()), sampleDocument());

  // A history is left out while it is empty; a kept transition names the prior link it found.
  uninstall::linuxPolicyUninstallPreservation bare = sample();
  // With the list empty, the expected text goes straight from HoldControlBytes to PolicyRevision;
  // neither an empty list nor null is written.
  bare.RollbackTransitions.clear();
  EXPECT_EQ(uninstall::encodeLinuxPolicyRecord(bare),
            std::string(kSampleHead) + std::string(kSampleTail));
  uninstall::linuxPolicyUninstallPreservation prior = sample();
  // A set PriorCurrent is written as a plain text. Together with the null in kSampleHistory this
  // covers both states of the optional.
  prior.RollbackTransitions[0].PriorCurrent = "releases/11-0123456789abcdef";
  EXPECT_NE(uninstall::encodeLinuxPolicyRecord(prior).find(
                R"("PriorCurrent": "releases/11-0123456789abcdef")"),
            std::string::npos);

  // The strict decoder reads each form back to the record it came from.
  for (const auto& r : {sample(), bare, prior}) {
    // A fresh record for each form, so nothing decoded from an earlier one can hide a field that
    // was not read.
    uninstall::linuxPolicyUninstallPreservation back;
    ASSERT_TRUE(
        uninstall::decodeLinuxPolicyUninstallJSON(uninstall::encodeLinuxPolicyRecord(r), back));
    // Compares whole records, which shows that an absent history comes back as an empty list, and
    // that null and a set prior link stay distinct.
    EXPECT_EQ(back, r);
  }
}

// The schema number is not set here, so the 1 in the text is the default of a new pointer. Unlike
// the receipt, the pointer has lower-case keys with an underscore and no white space apart from
// the closing line feed.
TEST(UninstallRecords, PointerIsOneCompactLine) {
  uninstall::linuxPolicyUninstallActive pointer;
  pointer.TransactionID = kLifecycle;
  EXPECT_EQ(uninstall::encodeLinuxPolicyUninstallActive(pointer),
            "{\"schema\":1,\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"}\n");
}

// ---- the strict decoder ----------------------------------------------------------------------

TEST(UninstallRecords, StrictDecoderMatchesKeysAsGoDoes) {
  using R = uninstall::linuxPolicyUninstallPreservation;
  // Cases built on this text show that what is put after or into an otherwise valid document makes
  // the difference. The short objects further down rely on missing keys being accepted.
  const std::string full = sampleDocument();
  // rfind finds the outermost closing brace, the last one in the text. What is left ends after the
  // Environment value, so adding a comma, one member and a brace gives well-formed JSON whose one
  // fault is the unknown key.
  const std::string last = full.substr(0, full.rfind('}'));  // the object without its "}"
  // check may be empty: refused cases have no record to look at, and some accepted ones need no
  // more than the verdict.
  struct Case {
    std::string name;
    std::string doc;
    bool ok;
    std::function<void(const R&)> check;  // on the decoded record, when it decoded
  };
  const auto obj = [](const std::string& members) { return "{" + members + "}"; };
  const std::vector<Case> cases = {
      // What may follow the one value.
      {"trailing white space", full + " \t\r\n", true, nullptr},
      {"a second value", full + "{}", false, nullptr},
      {"a stray byte", full + "x", false, nullptr},
      {"a closing bracket", full + "]", false, nullptr},
      {"nothing", "", false, nullptr},
      {"null", "null", true, [](const R& r) { EXPECT_EQ(r, R{}); }},
      {"an array", "[]", false, nullptr},
      // Unknown keys, at the top and inside a transition.
      {"an extra key", last + ",\"Extra\": 1}", false, nullptr},
      {"an extra key in a transition", obj(R"("RollbackTransitions":[{"Sequence":1,"Note":"x"}])"),
       false, nullptr},
      // Keys matched without regard to letter case, the Kelvin sign and the long s included.
      {"lower case", obj(R"("phase":"captured","transactionid":"x")"), true,
       [](const R& r) {
         // Both keys differ from the field names in letter case alone, TransactionID in several
         // letters, and both still reach their fields.
         EXPECT_EQ(r.Phase, "captured");
         EXPECT_EQ(r.TransactionID, "x");
       }},
      {"upper case", obj(R"("PHASE":"captured")"), true,
       [](const R& r) { EXPECT_EQ(r.Phase, "captured"); }},
      {"Kelvin sign", obj("\"PolicyLin\xE2\x84\xAAs\":2"), true,
       [](const R& r) { EXPECT_EQ(r.PolicyLinks, 2u); }},
      {"long s", obj("\"\xC5\xBF\x63hema\":\"v\""), true,
       [](const R& r) { EXPECT_EQ(r.Schema, "v"); }},
      {"another non-ASCII letter", obj("\"Sch\xC3\xA9ma\":\"v\""), false, nullptr},
      // Repeated keys: each is decoded in turn, so the last decides, and null leaves a text.
      {"the last of two spellings", obj(R"("Phase":"captured","phase":"installed")"), true,
       [](const R& r) { EXPECT_EQ(r.Phase, "installed"); }},
      {"null after a text", obj(R"("Phase":"installed","Phase":null)"), true,
       [](const R& r) { EXPECT_EQ(r.Phase, "installed"); }},
      {"a wrong kind among repeats", obj(R"("Phase":5,"Phase":"captured")"), false, nullptr},
      {"null empties a pointer",
       obj(R"("RollbackTransitions":[{"PriorCurrent":"releases/1"},{"PriorCurrent":"releases/1","PriorCurrent":null}])"),
       true,
       [](const R& r) {
         // The first element shows that a text sets the optional. In the second the same key comes
         // twice, and the later null clears it again, whereas null after a plain text such as
         // Phase leaves the earlier value in place.
         ASSERT_EQ(r.RollbackTransitions.size(), 2u);
         EXPECT_EQ(r.RollbackTransitions[0].PriorCurrent, "releases/1");
         EXPECT_FALSE(r.RollbackTransitions[1].PriorCurrent.has_value());
       }},
      // A repeated list decodes into the elements already there, those a shorter list hid
      // included; null or an empty list starts a new one.
      {"a list into its elements",
       obj(R"("RollbackTransitions":[{"Slot":"a","Sequence":1}],"rollbacktransitions":[{"Sequence":2}])"),
       true,
       [](const R& r) {
         // The second list names no Slot, so the "a" of the first pass survives, while Sequence
         // goes from 1 to 2. The two spellings of the key count as the same field.
         ASSERT_EQ(r.RollbackTransitions.size(), 1u);
         EXPECT_EQ(r.RollbackTransitions[0].Slot, "a");
         EXPECT_EQ(r.RollbackTransitions[0].Sequence, 2u);
       }},
      {"a hidden element comes back",
       obj(R"("RollbackTransitions":[{"Slot":"a"},{"Slot":"b"}],"RollbackTransitions":[{"Slot":"c"}],)"
           R"("RollbackTransitions":[{"Sequence":1},{"Sequence":2}])"),
       true,
       [](const R& r) {
         // Traced through: the first list leaves a and b, the second overwrites a with c and
         // shortens the list to one, and the third grows it to two again. The second element then
         // still carries b from the first pass and gains Sequence 2.
         ASSERT_EQ(r.RollbackTransitions.size(), 2u);
         EXPECT_EQ(r.RollbackTransitions[0].Slot, "c");
         EXPECT_EQ(r.RollbackTransitions[1].Slot, "b");
         EXPECT_EQ(r.RollbackTransitions[1].Sequence, 2u);
       }},
      {"null starts a new list",
       obj(R"("RollbackTransitions":[{"Slot":"a"},{"Slot":"b"}],"RollbackTransitions":null,)"
           R"("RollbackTransitions":[{"Sequence":1},{"Sequence":2}])"),
       true,
       [](const R& r) {
         // The same three steps with null in the middle end differently: null drops the old
         // elements for good, so the third list fills two blank ones and neither a nor b returns.
         ASSERT_EQ(r.RollbackTransitions.size(), 2u);
         EXPECT_EQ(r.RollbackTransitions[0].Slot, "");
         EXPECT_EQ(r.RollbackTransitions[1].Slot, "");
       }},
      {"an empty list starts a new list",
       obj(R"("RollbackTransitions":[{"Slot":"a"}],"RollbackTransitions":[],)"
           R"("RollbackTransitions":[{"Sequence":1}])"),
       true, [](const R& r) { EXPECT_EQ(r.RollbackTransitions.at(0).Slot, ""); }},
      {"a null element keeps its element",
       obj(R"("RollbackTransitions":[{"Slot":"a"}],"RollbackTransitions":[null])"), true,
       [](const R& r) { EXPECT_EQ(r.RollbackTransitions.at(0).Slot, "a"); }},
      // Kinds and ranges.
      {"a number for a text", obj(R"("Phase":1)"), false, nullptr},
      {"a fraction for a pid", obj(R"("HostPID":1.5)"), false, nullptr},
      {"a negative unsigned", obj(R"("CandidateReleaseSequence":-1)"), false, nullptr},
      {"the largest unsigned", obj(R"("PolicyInode":18446744073709551615)"), true,
       [](const R& r) { EXPECT_EQ(r.PolicyInode, 18446744073709551615ull); }},
      {"a text element", obj(R"("RollbackTransitions":[5])"), false, nullptr},
      {"an object for a list", obj(R"("RollbackTransitions":{})"), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R r;
    // A mark to tell whether a failed decode wrote to the caller's record. It also matters on
    // success: the case of a bare null expects a blank record, so a successful decode replaces
    // what was there instead of merging into it.
    r.Phase = "untouched";
    const bool ok = uninstall::decodeLinuxPolicyUninstallJSON(c.doc, r);
    EXPECT_EQ(ok, c.ok);
    // A refusal must leave Phase as it was, even where a member was read before the fault, as in
    // the documents with trailing bytes. Callers can therefore keep their old record when decoding
    // fails.
    if (!ok) {
      EXPECT_EQ(r.Phase, "untouched");
    } else if (c.check) {
      c.check(r);
    }
  }
}

// ---- the phase machine -----------------------------------------------------------------------

TEST(UninstallRecords, PhaseMachineAndPointerRetirement) {
  // One row serves twice: as the phase a move starts from and as the phase it goes to. retirable
  // says whether a pointer to a receipt in this phase may be taken away.
  struct Row {
    std::string phase;
    std::string next;  // the one phase it may move to, or ""
    bool retirable;
  };
  // The five real phases form one straight line that ends at installed. The last two rows are no
  // phases at all: the empty text, and a spelling that differs in one capital, which shows that
  // phases are compared exactly.
  const std::vector<Row> rows = {
      {"captured", "uninstalled", false},
      {"uninstalled", "verified", false},
      {"verified", "releasing", false},
      {"releasing", "installed", false},
      {"installed", "", true},
      {"", "", false},
      {"Installed", "", false},
  };
  // Tries each pair of the seven rows, 49 in all, of which four are allowed. Staying in a phase,
  // going back and skipping ahead are all refused, for example captured to verified.
  for (const Row& from : rows) {
    for (const Row& to : rows) {
      SCOPED_TRACE(from.phase + " -> " + to.phase);
      // The test for an empty next is needed because installed has no successor and "" is also a
      // row; without it the move from installed to "" would count as allowed.
      const bool allowed = !from.next.empty() && to.phase == from.next;
      EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallTransition(from.phase, to.phase)),
                allowed ? "ok" : "uninstall lifecycle transition is invalid");
    }
    // Only the phase and a valid id are filled in, so the retirement rule depends on neither the
    // digests nor the schema of the receipt.
    uninstall::linuxPolicyUninstallPreservation r;
    r.Phase = from.phase;
    r.TransactionID = kLifecycle;
    EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallPointerRetirement(&r)),
              from.retirable ? "ok" : "only a terminal installed lifecycle pointer may be retired")
        << from.phase;
  }
  uninstall::linuxPolicyUninstallPreservation installed;
  installed.Phase = "installed";
  // The phase would permit retirement here, so the refusal comes from the id, which has to be in
  // lower case.
  installed.TransactionID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  EXPECT_FALSE(uninstall::validateLinuxPolicyUninstallPointerRetirement(&installed));
  EXPECT_FALSE(uninstall::validateLinuxPolicyUninstallPointerRetirement(nullptr));
}

// A pointer and its receipt must carry the right schemas and the same well-formed id, and the
// phase must be a known one. Phase problems have a message of their own; the other disagreements
// share one.
TEST(UninstallRecords, PointerAgreesWithItsReceipt) {
  uninstall::linuxPolicyUninstallActive pointer;
  pointer.TransactionID = kLifecycle;
  uninstall::linuxPolicyUninstallPreservation r;
  r.Schema = std::string(uninstall::kLinuxPolicySchema);
  r.TransactionID = kLifecycle;
  r.Phase = "captured";
  const std::string mismatch = "active lifecycle pointer and record do not match";
  struct Case {
    std::string name;
    std::function<void(uninstall::linuxPolicyUninstallActive&,
                       uninstall::linuxPolicyUninstallPreservation&)>
        change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agreeing", [](auto&, auto&) {}, "ok"},
      {"pointer schema 2", [](auto& p, auto&) { p.Schema = 2; }, mismatch},
      {"receipt schema", [](auto&, auto& x) { x.Schema = "v2"; }, mismatch},
      {"another lifecycle", [](auto&, auto& x) { x.TransactionID = kOther; }, mismatch},
      {"upper-case id",
       [](auto& p, auto& x) {
         // Both sides get the same text, so they still agree with each other. The mismatch shows
         // that equality is not enough and that the form of the id is checked too.
         p.TransactionID = x.TransactionID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
       },
       mismatch},
      {"unknown phase", [](auto&, auto& x) { x.Phase = "held"; },
       "active lifecycle phase is not reusable"},
  };
  for (const Case& c : cases) {
    // Works on copies, so a change made for one row does not carry over into the next.
    auto p = pointer;
    auto x = r;
    c.change(p, x);
    EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallPointerRecord(&p, &x)), c.want)
        << c.name;
  }
  // A missing side is reported as a mismatch like the others, so callers may pass null on either
  // side and get an error back.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallPointerRecord(nullptr, &r)), mismatch);
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallPointerRecord(&pointer, nullptr)),
            mismatch);
}

// ---- the policy snapshot ---------------------------------------------------------------------

TEST(UninstallRecords, PolicySnapshotAndItsComparison) {
  // Covers two steps: taking a snapshot from bytes and file information, then comparing it with
  // what a receipt recorded. The first refuses unsuitable files, the second refuses any difference
  // from the recorded file.
  const std::string bytes = R"({"allowedDirectories":[]})";
  sys::fs::FileInfo file;
  // The mode carries the file type as well as the permissions, as stat gives it; the snapshot
  // check needs the type to tell a regular file from a link or a directory.
  file.mode = S_IFREG | 0644;
  file.uid = 1000;
  file.gid = 1001;
  file.nlink = 1;
  file.dev = 2049;
  file.ino = 131;

  struct Case {
    std::string name;
    std::function<void(sys::fs::FileInfo&)> change;
    std::string want;
  };
  // Owner and group are 1000 and 1001 here, so a policy need not belong to root to be accepted.
  // Write permission for group or others and a second hard link are refused; tighter permissions
  // such as 0600 are fine.
  const std::vector<Case> snapshots = {
      {"a regular file", [](auto&) {}, "ok"},
      {"a link", [](auto& i) { i.mode = S_IFLNK | 0777; },
       "native policy snapshot is not a regular file"},
      {"a directory", [](auto& i) { i.mode = S_IFDIR | 0755; },
       "native policy snapshot is not a regular file"},
      {"two hard links", [](auto& i) { i.nlink = 2; }, "native policy snapshot metadata is unsafe"},
      {"group writable", [](auto& i) { i.mode = S_IFREG | 0664; },
       "native policy snapshot metadata is unsafe"},
      {"others writable", [](auto& i) { i.mode = S_IFREG | 0646; },
       "native policy snapshot metadata is unsafe"},
      {"owner only", [](auto& i) { i.mode = S_IFREG | 0600; }, "ok"},
  };
  for (const Case& c : snapshots) {
    sys::fs::FileInfo info = file;
    c.change(info);
    EXPECT_EQ(outcome(uninstall::linuxPolicyUninstallSnapshotFrom(bytes, &info)), c.want) << c.name;
  }
  // Missing file information takes the same path as a wrong file type, so no separate message
  // exists for it.
  EXPECT_EQ(outcome(uninstall::linuxPolicyUninstallSnapshotFrom(bytes, nullptr)),
            "native policy snapshot is not a regular file");

  // Serves as the base for the comparisons, so it is taken from the unchanged file information.
  auto snapshot = uninstall::linuxPolicyUninstallSnapshotFrom(bytes, &file);
  ASSERT_TRUE(snapshot);
  // The type bits are gone from the snapshot: S_IFREG | 0644 went in and 0644 came out, which is
  // what the PolicyMode of a receipt is compared with.
  EXPECT_EQ(snapshot->Mode, 0644);
  // Filled to agree with the snapshot in every compared field, so each later row fails because of
  // the one thing it changes.
  uninstall::linuxPolicyUninstallPreservation r;
  r.PolicySHA256 = sys::SHA256Hex(bytes);
  r.PolicyUID = 1000;
  r.PolicyGID = 1001;
  r.PolicyMode = 0644;
  r.PolicyDevice = 2049;
  r.PolicyInode = 131;
  r.PolicyLinks = 1;
  const std::string changed = "authoritative policy snapshot changed";
  struct Compare {
    std::string name;
    std::function<void(uninstall::linuxPolicyUninstallPreservation&,
                       uninstall::linuxPolicyUninstallPolicySnapshot&)>
        change;
    std::string want;
  };
  // The file's identity counts as much as its content: the same bytes under inode 132 instead of
  // 131 are a change, so a policy that was copied back does not pass for the original.
  const std::vector<Compare> comparisons = {
      {"the same file", [](auto&, auto&) {}, "ok"},
      {"a copy under a new inode", [](auto&, auto& s) { s.Inode = 132; }, changed},
      {"another device", [](auto&, auto& s) { s.Device = 2050; }, changed},
      {"another owner", [](auto&, auto& s) { s.UID = 0; }, changed},
      {"another group", [](auto&, auto& s) { s.GID = 0; }, changed},
      {"another mode", [](auto&, auto& s) { s.Mode = 0640; }, changed},
      {"other bytes", [](auto&, auto& s) { s.Bytes += " "; }, changed},
      {"no bytes",
       [](auto& x, auto& s) {
         // The recorded digest is changed to that of the empty text, so digest and bytes agree.
         // The refusal then shows that an empty policy is turned down for itself and not through a
         // digest mismatch.
         s.Bytes.clear();
         x.PolicySHA256 = sys::SHA256Hex("");
       },
       changed},
      {"an upper-case digest",
       [](auto& x, auto&) {
         // Digests are compared as text, so the same value in upper-case hex does not match.
         // Digits are left as they are by toupper.
         for (char& ch : x.PolicySHA256) ch = static_cast<char>(std::toupper(ch));
       },
       changed},
  };
  for (const Compare& c : comparisons) {
    auto x = r;
    auto s = *snapshot;
    c.change(x, s);
    EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallPolicySnapshot(x, s)), c.want)
        << c.name;
  }
}

// The environment is a JSON list of texts inside base64. The expected text is the one sample()
// stores in Environment.
TEST(UninstallRecords, EnvironmentKeptAsBase64OfAJSONList) {
  const std::vector<std::string> env = {"HARBEX_NATIVE_CONFIG=/etc/harbex/native-policy.json"};
  EXPECT_EQ(uninstall::encodeLinuxPolicyEnvironment(env),
            "WyJIQVJCRVhfTkFUSVZFX0NPTkZJRz0vZXRjL2hhcmJleC9uYXRpdmUtcG9saWN5Lmpzb24iXQ==");
  EXPECT_EQ(uninstall::decodeLinuxPolicyEnvironment(uninstall::encodeLinuxPolicyEnvironment(env)),
            env);
  // Each entry fails at a different step: the base64 itself, a value that is not a list, an
  // element that is not a text, an empty element, an element with a line feed in it, and a second
  // value after the list.
  const std::vector<std::string> refused = {
      "not base64!",
      sys::Base64Encode("null"),
      sys::Base64Encode("{}"),
      sys::Base64Encode("[1]"),
      sys::Base64Encode("[\"\"]"),
      sys::Base64Encode("[null]"),
      sys::Base64Encode("[\"A=b\\n\"]"),
      sys::Base64Encode("[\"A=b\"] []"),
  };
  for (const std::string& e : refused) {
    EXPECT_FALSE(uninstall::decodeLinuxPolicyEnvironment(e).has_value()) << e;
    uninstall::linuxPolicyUninstallPreservation r;
    r.Environment = e;
    // The same bad texts give an empty list through mustUninstallEnvironment, so its callers
    // cannot tell a refusal by the result; decodeLinuxPolicyEnvironment returns no value instead.
    EXPECT_TRUE(uninstall::mustUninstallEnvironment(r).empty());
  }
  // An empty list is valid and gives a value that holds no entries, which differs from the missing
  // value of a refusal.
  EXPECT_EQ(uninstall::decodeLinuxPolicyEnvironment(sys::Base64Encode("[]")),
            std::vector<std::string>{});
}

TEST(UninstallRecords, PathsAndRuntimeTrees) {
  config::AgentConfig standard;
  config::AgentConfig pro;
  // The install profile "tallix" leads to the directory named pro, and a configuration without one
  // leads to standard.
  pro.InstallProfile = "tallix";
  EXPECT_EQ(outcome(uninstall::linuxPolicyUninstallPreservationPath(standard, kLifecycle)), "ok");
  EXPECT_EQ(*uninstall::linuxPolicyUninstallPreservationPath(pro, kLifecycle),
            "/var/lib/harbex-native-policy-preservation/pro/private/"
            "uninstall-preservation-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.json");
  EXPECT_EQ(uninstall::linuxPolicyUninstallActivePath(standard),
            "/var/lib/harbex-native-policy-preservation/standard/private/"
            "uninstall-preservation-active.json");
  // The id becomes part of a file name, so its form is checked before a path is built: upper case,
  // a climb out of the directory, an empty text and an id one digit short are refused.
  for (const char* id : {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "../x", "",
                         "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f"}) {
    EXPECT_EQ(outcome(uninstall::linuxPolicyUninstallPreservationPath(standard, id)),
              "invalid uninstall lifecycle transaction")
        << id;
  }
  // The pointer shares the prefix and suffix of receipts but must not count as one, or a scan for
  // receipts would try to read it as a record.
  EXPECT_FALSE(uninstall::linuxPolicyReceiptName("uninstall-preservation-active.json"));
  // A name with an empty id still counts as a receipt, so a scan looks at it instead of passing
  // over it. A temporary name is left out by its leading dot.
  EXPECT_TRUE(uninstall::linuxPolicyReceiptName("uninstall-preservation-.json"));
  EXPECT_FALSE(uninstall::linuxPolicyReceiptName(".uninstall-preservation-x.json.tmp"));
  // A tree contains its own root as well as what lies below it.
  for (const char* p : {"/opt/harbex", "/opt/tovrel/x.json", "/usr/lib/harbex/p"}) {
    EXPECT_TRUE(uninstall::linuxPolicyInRuntimeTree(p)) << p;
  }
  // The match ends at a path separator, so /opt/harbexx and harbex-policy.json are outside
  // although they begin with the letters of a runtime tree; a parent such as /opt is outside too.
  for (const char* p : {"/opt/harbexx/p", "/opt", "/usr/lib/harbex-policy.json", "/etc/harbex/p"}) {
    EXPECT_FALSE(uninstall::linuxPolicyInRuntimeTree(p)) << p;
  }
}

// ---- files at their real paths ---------------------------------------------------------------

class UninstallFiles : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so without the needed rights these tests are
  // reported as skipped and not as failed.
  void SetUp() override {
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// Lists what may stand at the pointer's path and what a read makes of it: no file is a normal
// answer, a good pointer gives its id, and everything else gives one and the same error.
TEST_F(UninstallFiles, PointerReads) {
  const std::vector<std::string> got = inPrivateHost([] {
    StandardHost host;
    const std::string p = uninstall::linuxPolicyUninstallActivePath(host.config);
    // Folds the three results into one text: the error message, the id, or "none" for a read that
    // succeeded and found no pointer.
    const auto read = [&] {
      auto pointer = uninstall::readLinuxPolicyUninstallActive(host.dir());
      if (!pointer) return pointer.error().Message();
      return *pointer ? (*pointer)->TransactionID : std::string("none");
    };
    std::vector<std::string> out;
    // Has to come before the loop, while the path is still free; it gives the first entry of the
    // expected list.
    out.push_back(read());  // no pointer yet
    const std::string good =
        "{\"schema\":1,\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"}\n";
    struct Case {
      std::string bytes;
      mode_t mode;
    };
    // The first two rows are accepted, so the final line feed is optional when reading. The others
    // each break one rule: mode 0640, schema 2, an upper-case id, a short id, no schema, an extra
    // key, and two pointers in a row.
    for (const Case& c : std::vector<Case>{
             {good, 0600},
             {"{\"schema\":1,\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"}", 0600},
             {good, 0640},
             {"{\"schema\":2,\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"}\n", 0600},
             {"{\"schema\":1,\"transaction_id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\"}\n", 0600},
             {"{\"schema\":1,\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f\"}\n", 0600},
             {"{\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"}\n", 0600},
             {"{\"schema\":1,\"transaction_id\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\"x\":1}"
              "\n",
              0600},
             {good + good, 0600},
         }) {
      put(p, c.bytes, c.mode);
      out.push_back(read());
    }
    // A link in its place, and a pointer of another owner.
    ::unlink(p.c_str());
    // The target has good bytes and mode 0600, so the refusal that follows comes from the link and
    // not from what it leads to.
    put("/var/lib/elsewhere.json", good, 0600);
    // A failed call adds an entry of its own, which makes the list too long and the comparison
    // fail, so a missing link cannot pass for a refused one.
    if (::symlink("/var/lib/elsewhere.json", p.c_str()) != 0) out.push_back("symlink failed");
    out.push_back(read());
    ::unlink(p.c_str());
    // Bytes and mode are right again; the owner 65534 alone makes the pointer invalid, even with
    // group 0.
    put(p, good, 0600, 65534, 0);
    out.push_back(read());
    return out;
  });
  const std::string invalid = "protected uninstall policy lifecycle pointer is invalid";
  // Twelve entries: one for the empty path, nine from the loop, then the link and the foreign
  // owner.
  EXPECT_EQ(got,
            (std::vector<std::string>{"none", kLifecycle, kLifecycle, invalid, invalid, invalid,
                                      invalid, invalid, invalid, invalid, invalid, invalid}));
}

// Follows one receipt and then the pointer through their lives, each step building on the files
// the previous one left. In the write call true means create and refuse an existing file, false
// means replace it.
TEST_F(UninstallFiles, ReceiptVersionsAndPointerLifecycle) {
  const std::vector<std::string> got = inPrivateHost([] {
    StandardHost host;
    std::vector<std::string> out;
    const std::string p = host.receiptPath(kLifecycle);
    const std::string name = uninstall::linuxPolicyReceiptFileName(kLifecycle);
    const uninstall::linuxPolicyPrivateDirectory dir = host.dir();
    uninstall::linuxPolicyUninstallPreservation r = host.receipt(kLifecycle, "captured");

    // The first version is absent or complete: a failed move leaves no file behind.
    faults::Arm(faults::Step::kRename, 1);
    // The injected fault hits the first rename, the step that would give the finished file its
    // real name.
    const std::string failed = outcome(uninstall::writeLinuxPolicyUninstallRecord(dir, r, true));
    // The fault has to be switched off before the next write, which is expected to succeed on the
    // same path.
    faults::Disarm();
    // Checks just the end of the message; an unexpected text is passed on whole, so the failing
    // comparison shows it.
    out.push_back(failed.ends_with("input/output error") ? "move failed" : failed);
    out.push_back(modeOf(p));
    out.push_back(outcome(uninstall::writeLinuxPolicyUninstallRecord(dir, r, true)));
    out.push_back(modeOf(p));
    out.push_back(slurp(p) == uninstall::encodeLinuxPolicyRecord(r) ? "first" : "other");
    // An existing receipt is never created over.
    uninstall::linuxPolicyUninstallPreservation other = r;
    // Same id and therefore the same file, but other content, so the two versions can be told
    // apart when the file is read back.
    other.Phase = "uninstalled";
    out.push_back(uninstall::writeLinuxPolicyUninstallRecord(dir, other, true) ? "replaced"
                                                                               : "refused");
    // Reading the file again shows that the refused create left the first version intact, not
    // merely that it reported an error.
    out.push_back(slurp(p) == uninstall::encodeLinuxPolicyRecord(r) ? "first" : "other");

    // A later version replaces the copy it was read as.
    out.push_back(uninstall::linuxPolicyRecordUnchanged(dir, r) ? "unchanged" : "changed");
    // The file still holds the captured version, so the record in phase uninstalled counts as
    // changed. The check compares the stored receipt with the record passed in.
    out.push_back(uninstall::linuxPolicyRecordUnchanged(dir, other) ? "unchanged" : "changed");
    // Replaces the file with the new version; captured to uninstalled is also a permitted step of
    // the phase machine. The mode read next shows that the replacement is again 0600 and root's.
    out.push_back(outcome(uninstall::writeLinuxPolicyUninstallRecord(dir, other, false)));
    out.push_back(modeOf(p));
    // The last argument asks for the exact mode, which the freshly written file has.
    auto read = uninstall::readLinuxPolicyRecord(dir, name, true);
    out.push_back(read && read.receipt == other ? "second" : "other");

    // The exact-mode read refuses 0640; the lenient one accepts what the protected read does.
    ::chmod(p.c_str(), 0640);
    // The content is still good, so the failure names the mode as its reason; callers can tell
    // this from a receipt that cannot be decoded.
    auto exact = uninstall::readLinuxPolicyRecord(dir, name, true);
    out.push_back(!exact && exact.failure->fault == uninstall::linuxPolicyReadFault::kMode
                      ? "mode refused"
                      : "mode accepted");
    out.push_back(uninstall::readLinuxPolicyRecord(dir, name, false) ? "read" : "refused");
    ::chmod(p.c_str(), 0620);
    // Leniency ends at write permission: 0640 lets the group read and is accepted, 0620 lets it
    // write and is refused.
    out.push_back(uninstall::readLinuxPolicyRecord(dir, name, false) ? "read" : "refused");

    // The pointer: created once, refused a second time, retired once.
    out.push_back(outcome(uninstall::createLinuxPolicyUninstallActive(dir, kLifecycle)));
    out.push_back(modeOf(uninstall::linuxPolicyUninstallActivePath(host.config)));
    // A second pointer is refused even for another id, so one lifecycle at a time can be active.
    out.push_back(uninstall::createLinuxPolicyUninstallActive(dir, kOther) ? "created" : "refused");
    // A pointer already exists at this moment, yet the message is about the id, so a malformed id
    // is reported ahead of the occupied path.
    out.push_back(outcome(uninstall::createLinuxPolicyUninstallActive(dir, "not-an-id")));
    // Succeeds although the stored receipt is in phase uninstalled: this call does not look at the
    // phase. The rule that only an installed lifecycle may be retired sits in
    // validateLinuxPolicyUninstallPointerRetirement, which a caller has to consult first.
    out.push_back(outcome(uninstall::retireLinuxPolicyUninstallActive(dir)));
    out.push_back(modeOf(uninstall::linuxPolicyUninstallActivePath(host.config)));
    // Retiring when no pointer is left is an error and not a silent success.
    out.push_back(outcome(uninstall::retireLinuxPolicyUninstallActive(dir)));
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "move failed",
                     "absent",
                     "ok",
                     "600 0:0",
                     "first",
                     "refused",
                     "first",
                     "unchanged",
                     "changed",
                     "ok",
                     "600 0:0",
                     "second",
                     "mode refused",
                     "read",
                     "refused",
                     "ok",
                     "600 0:0",
                     "refused",
                     "invalid uninstall lifecycle transaction",
                     "ok",
                     "absent",
                     "terminal lifecycle pointer could not be retired",
                 }));
}

// A receipt may stay if it is a sound, installed one under its own id, or if it belongs to the
// active lifecycle. Anything else under a receipt's name counts as an orphan, including what
// cannot be read.
TEST_F(UninstallFiles, OrphanCheckOverCraftedDirectories) {
  struct Case {
    std::string name;
    std::function<void(const StandardHost&)> craft;
    std::string active;  // the id the pointer names, or ""
    std::string want;
  };
  const std::string orphan = "orphaned uninstall policy receipt requires explicit recovery";
  const auto installed = [](const StandardHost& h, const std::string& id) {
    h.store(h.receipt(id, "installed"));
  };
  const std::vector<Case> cases = {
      {"no private directory",
       [](const StandardHost&) {
         // Removes the directory tree altogether; with nowhere for receipts to be, there is
         // nothing to reject.
         std::filesystem::remove_all("/var/lib/harbex-native-policy-preservation");
       },
       "", "ok"},
      {"an empty directory", [](const StandardHost&) {}, "", "ok"},
      {"installed receipts named by their ids",
       [&](const StandardHost& h) {
         // Finished receipts of several lifecycles may lie side by side. The two files of content
         // "x" are no records, but their names are not receipt names, so they are passed over
         // without being decoded.
         installed(h, kEarlier);
         installed(h, kOther);
         h.point();
         put(std::string(kPrivateDir) + "/notes.json", "x");
         put(std::string(kPrivateDir) + "/.uninstall-preservation-x.json.tmp", "x");
       },
       "", "ok"},
      {"a captured receipt",
       [](const StandardHost& h) { h.store(h.receipt(kLifecycle, "captured")); }, "", orphan},
      {"the active lifecycle's own receipt",
       [&](const StandardHost& h) {
         // The captured receipt would be an orphan by itself, as the case before shows; it is
         // accepted here because its id is the active one.
         installed(h, kEarlier);
         h.store(h.receipt(kLifecycle, "captured"));
       },
       kLifecycle, "ok"},
      {"a second lifecycle beside the active one",
       [](const StandardHost& h) {
         // The active id excuses its own receipt alone, so the unfinished one of the other
         // lifecycle is still an orphan.
         h.store(h.receipt(kLifecycle, "captured"));
         h.store(h.receipt(kOther, "uninstalled"));
       },
       kLifecycle, orphan},
      {"an installed receipt under another name",
       [](const StandardHost& h) {
         // The record inside is sound and installed, but its id is not the one in the file name,
         // and the two have to agree.
         put(h.receiptPath(kOther),
             uninstall::encodeLinuxPolicyRecord(h.receipt(kEarlier, "installed")));
       },
       "", orphan},
      {"an installed receipt of mode 0640",
       [](const StandardHost& h) { h.store(h.receipt(kEarlier, "installed"), 0640); }, "", orphan},
      {"an installed receipt of another owner",
       [](const StandardHost& h) {
         // Mode and content are those of an accepted receipt; the foreign owner and group make the
         // difference.
         put(h.receiptPath(kEarlier),
             uninstall::encodeLinuxPolicyRecord(h.receipt(kEarlier, "installed")), 0600, 65534,
             65534);
       },
       "", orphan},
      {"a malformed receipt",
       [](const StandardHost& h) { put(h.receiptPath(kEarlier), "{\"Phase\":\"installed\"}\n"); },
       "", orphan},
      {"an installed receipt with an extra key",
       [](const StandardHost& h) {
         // Position 1 lies just behind the opening brace, so the document stays well-formed JSON
         // and is refused for its unknown key.
         std::string doc = uninstall::encodeLinuxPolicyRecord(h.receipt(kEarlier, "installed"));
         doc.insert(1, "\"Extra\":1,");
         put(h.receiptPath(kEarlier), doc);
       },
       "", orphan},
      {"a directory under a receipt's name",
       [](const StandardHost& h) { std::filesystem::create_directory(h.receiptPath(kEarlier)); },
       "", orphan},
  };
  for (const Case& c : cases) {
    // Each case gets a private host of its own, so receipts left by one cannot turn up in the
    // next.
    const std::vector<std::string> got = inPrivateHost([&] {
      StandardHost host;
      // Runs after the host is set up, since the cases use its paths and one of them removes the
      // directory again.
      c.craft(host);
      return std::vector<std::string>{
          outcome(uninstall::rejectOrphanLinuxPolicyUninstallReceipts(host.dir(), c.active))};
    });
    EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.name;
  }
}

// Root's protected file is accepted at either path. The execution user's file is accepted only at
// the fixed agent.json path, without a privileged install profile, with both user and group being
// that user's, and without write permission for the group.
TEST_F(UninstallFiles, ConfigDigestAcceptsTheHandedOverStandardConfiguration) {
  struct Case {
    std::string name;
    std::string path;
    std::string install_profile;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool ok;
  };
  // Each refused row departs from the accepted handed-over row, 65534:65534 with mode 0600, in one
  // respect. User 1234 shows that not every unprivileged owner is accepted.
  const std::vector<Case> cases = {
      {"root's Standard configuration", "/etc/harbex/agent.json", "", 0, 0, 0600, true},
      {"handed over to the execution user", "/etc/harbex/agent.json", "", 65534, 65534, 0600, true},
      {"the user with another group", "/etc/harbex/agent.json", "", 65534, 0, 0600, false},
      {"another user", "/etc/harbex/agent.json", "", 1234, 1234, 0600, false},
      {"handed over, but group writable", "/etc/harbex/agent.json", "", 65534, 65534, 0620, false},
      {"a privileged configuration of the user", "/etc/harbex/agent.json", "tallix", 65534, 65534,
       0600, false},
      {"the user's file elsewhere", "/etc/harbex/other.json", "", 65534, 65534, 0600, false},
      {"root's file elsewhere", "/etc/harbex/other.json", "", 0, 0, 0600, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&] {
      StandardHost host;
      // The path and profile are set on the configuration before the digest is asked for, because
      // the ownership rule depends on both of them as well as on the file.
      host.config.Path = c.path;
      host.config.InstallProfile = c.install_profile;
      // Writes the same bytes in each case, so accepted rows share one digest and only owner,
      // mode, path and profile decide.
      put(c.path, host.config_bytes, c.mode, c.uid, c.gid);
      auto digest = uninstall::linuxPolicyConfigSHA256(host.config);
      return std::vector<std::string>{digest ? *digest : digest.error().Message()};
    });
    // The expected digest is computed from the literal text, so the fixture's config_bytes must
    // stay equal to it. All refusals give the same message, whichever condition failed.
    const std::string want = c.ok ? sys::SHA256Hex(R"({"device_id":"device-1"})")
                                  : "not a bounded protected regular file";
    EXPECT_EQ(got, std::vector<std::string>{want}) << c.name;
  }
}

}  // namespace
}  // namespace harbex::host
