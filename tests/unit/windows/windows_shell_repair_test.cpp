/*
 * Pins the rules for decoding an expected Explorer shell identity, the predicates for SIDs and
 * local paths, and the way a command line is classified and run. Identity text reaches the decoder
 * through a pull-style reader built over a string, and most refused documents differ from one
 * valid document in a single spot, so a failure points at one rule. The decoder checks shape first
 * (keys, types, trailing bytes) and field values second, and the two stages give different
 * messages. The command runner is given fake operations, so its routing and output can be checked
 * without touching a real shell.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/windows/explorer_shell_repair_contract.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

// Other tests edit this text by searching for exact fragments such as "sessionId": 1, with its
// single space, so a change of layout here breaks them. In the raw string the doubled backslashes
// are JSON escapes, each decoding to one backslash.
const char* kValidIdentity = R"({
  "windowHandle": "0x1a2b",
  "processId": 4242,
  "creationTime": "2024-02-29T23:59:59.1234567Z",
  "sessionId": 1,
  "userSid": "S-1-5-21-1004336348-1177238915-682003330-1001",
  "executablePath": "C:\\Windows\\explorer.exe",
  "windowsDirectory": "C:\\Windows",
  "publisher": "Microsoft Windows",
  "signatureValid": true,
  "writableByCurrentUser": false
})";

// The offset sits behind a shared pointer because the lambda's call operator is const and copies
// of the reader must advance together. A reader is therefore spent after one pass, and each decode
// needs a new one.
windows::ShellRepairInput inputOf(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos](char* buf, size_t n) -> sys::Result<size_t> {
    // Ten bytes read with n = 4 come back as 4, 4, 2 and then 0; the zero marks the end of input.
    size_t k = std::min(n, data.size() - *pos);
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// An empty string means the document was accepted, which lets tables hold accepted and refused
// cases side by side.
std::string decodeError(const std::string& text) {
  auto r = windows::decodeExpectedExplorerShell(inputOf(text));
  return r ? "" : r.error().Message();
}

// The valid document with the value of `key` replaced by `value_json`.
std::string withValue(std::string_view key, std::string_view value_json) {
  // The replacement is JSON text, so a string value must bring its own quotes. A key that is not
  // in the document changes nothing, and the valid document comes back.
  sys::Json doc = *sys::Decode(kValidIdentity);
  sys::Json out = sys::Json::object();
  for (auto& [k, v] : doc.items()) out[k] = k == key ? sys::Json::parse(value_json) : v;
  return sys::EncodeCompact(out);
}

// The trailing hyphen is part of the prefix: without it the word is left to other commands, while
// the bare prefix is claimed and then refused as unknown. Only the first argument is considered,
// so a repair word in second place is not claimed.
TEST(WindowsShellRepair, ClassificationClaimsOnlyTheLongPrefixedWords) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, false, ""},
           {{"windows-shell-repair"}, false, ""},
           {{"status", "windows-shell-repair-start"}, false, ""},
           {{"windows-shell-repair-start"}, true, ""},
           {{"windows-shell-repair-"},
            true,
            R"(unknown Windows shell repair command "windows-shell-repair-")"},
           {{"windows-shell-repair-observe", "-x"},
            true,
            "Windows shell repair commands accept no flags or extra arguments"},
       }) {
    auto r = windows::classifyWindowsExplorerShellRepairCommand(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (c.error.empty()) {
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(r->handled, c.handled) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().Message(), c.error) << label;
    }
  }
}

TEST(WindowsShellRepair, TheValidIdentityDecodes) {
  auto r = windows::decodeExpectedExplorerShell(inputOf(kValidIdentity));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ProcessID, 4242u);
  EXPECT_EQ(r->WindowsDirectory, "C:\\Windows");
  // Comparing whole documents covers the fields not checked above, and sorting the keys keeps the
  // order in which ToJson emits them out of the result.
  EXPECT_EQ(sys::SortKeys(r->ToJson()), *sys::Decode(kValidIdentity));
}

TEST(WindowsShellRepair, InputMustBePresentAndAtMost8192Bytes) {
  EXPECT_EQ(windows::decodeExpectedExplorerShell(nullptr).error().Message(),
            "expected shell identity is required");
  const std::string bad = "expected shell identity input is missing, unreadable, or oversized";
  EXPECT_EQ(decodeError(""), bad);
  std::string padded = kValidIdentity;
  // Trailing spaces are legal, so length alone decides here: 8192 bytes pass and 8193 fail.
  padded.resize(8192, ' ');
  EXPECT_EQ(decodeError(padded), "");
  padded.push_back(' ');
  EXPECT_EQ(decodeError(padded), bad);
  // The reader's own error text must not surface; the caller sees the same message as for empty or
  // oversized input.
  windows::ShellRepairInput failing = [](char*, size_t) -> sys::Result<size_t> {
    return sys::Failf("read /dev/stdin: input/output error");
  };
  EXPECT_EQ(windows::decodeExpectedExplorerShell(failing).error().Message(), bad);
}

TEST(WindowsShellRepair, TheFieldCheckRefusesAnythingButTheTenExactKeys) {
  std::string valid = kValidIdentity;
  std::string nine = valid;
  // The 15 characters include the comma, so what remains is well-formed JSON with nine keys and
  // only the missing key can cause the refusal.
  nine.replace(nine.find(R"("sessionId": 1,)"), 15, "");
  std::string twice = valid;
  // A parser that keeps one of two equal keys would still count ten, so the repeat has to be
  // noticed separately.
  twice.insert(valid.find(R"("publisher")"), R"("sessionId": 2, )");
  std::string renamed = valid;
  renamed.replace(renamed.find("windowHandle"), 12, "WindowHandle");
  std::string extra = valid;
  extra.insert(1, R"("extra": 1, )");
  // The process id 4294967296 is 2^32, one past the largest unsigned 32-bit value. The list's type
  // is deduced, so each element has to be a std::string, even the lone brace.
  for (const std::string& doc : {
           nine,
           twice,
           renamed,
           extra,
           withValue("publisher", "null"),
           valid + "{}",
           valid + " x",
           withValue("processId", R"("4242")"),
           withValue("processId", "-1"),
           withValue("processId", "4294967296"),
           withValue("signatureValid", "1"),
           std::string("[") + valid + "]",
           std::string("{"),
       }) {
    EXPECT_EQ(decodeError(doc), "expected shell identity JSON is invalid") << doc;
  }
  // Whitespace after the document is tolerated, unlike the second value and stray letter above.
  EXPECT_EQ(decodeError(valid + "\n \t"), "");
}

TEST(WindowsShellRepair, ValidationHoldsEveryFieldToTheReviewedContract) {
  const std::string mismatch =
      "expected shell identity is invalid: required identity fields or fixed Explorer path do "
      "not match the reviewed contract";
  const std::string bad_time =
      "expected shell identity is invalid: creation time must be an exact UTC FILETIME timestamp";
  struct Case {
    std::string key, value, error;
  };
  // These documents have the right keys and types, so only the value rules can refuse them. A
  // window handle is nonzero lowercase hex without leading zeros, up to 16 digits. A creation time
  // needs exactly seven fraction digits and a Z, must be a real date (2023 has no 29 February),
  // and must lie at least one 100 ns tick after the start of year 1.
  for (const Case& c : std::vector<Case>{
           {"windowHandle", R"("0x0")", mismatch},
           {"windowHandle", R"("0x01")", mismatch},
           {"windowHandle", R"("0X1")", mismatch},
           {"windowHandle", R"("0x1A")", mismatch},
           {"windowHandle", R"("0x1234567890abcdef0")", mismatch},
           {"windowHandle", R"("0x1234567890abcdef")", ""},
           {"processId", "0", mismatch},
           {"sessionId", "0", mismatch},
           {"userSid", R"("S-1-5-18")", mismatch},
           {"userSid", R"("S-1-5-32-1-2-3-4")", mismatch},
           {"userSid", R"("S-1-12-1-1-2-3-4")", ""},
           {"publisher", R"("Microsoft Corporation")", mismatch},
           {"signatureValid", "false", mismatch},
           {"writableByCurrentUser", "true", mismatch},
           {"executablePath", R"("C:\\Windows\\System32\\explorer.exe")", mismatch},
           {"executablePath", R"("D:\\Windows\\explorer.exe")", mismatch},
           {"executablePath", R"("c:\\WINDOWS\\Explorer.EXE")", ""},
           // Only a drive root may end in a backslash, so this fails the local-path rule even
           // though the path comparison itself ignores trailing backslashes.
           {"windowsDirectory", R"("C:\\Windows\\")", mismatch},
           {"windowsDirectory", R"("C:\\")", mismatch},
           {"windowsDirectory", R"("C:/Windows")", mismatch},
           {"creationTime", R"("2024-02-29T23:59:59.123456Z")", bad_time},
           {"creationTime", R"("2024-02-29T23:59:59.12345678Z")", bad_time},
           {"creationTime", R"("2024-02-29T23:59:59.1234567+00:00")", bad_time},
           {"creationTime", R"("2023-02-29T23:59:59.1234567Z")", bad_time},
           {"creationTime", R"("2024-13-01T00:00:00.0000000Z")", bad_time},
           {"creationTime", R"("2024-01-01T24:00:00.0000000Z")", bad_time},
           {"creationTime", R"("0001-01-01T00:00:00.0000000Z")", bad_time},
           {"creationTime", R"("0001-01-01T00:00:00.0000001Z")", ""},
       }) {
    // The mismatch message does not say which field failed, so the key and value are printed with
    // it.
    EXPECT_EQ(decodeError(withValue(c.key, c.value)), c.error) << c.key << "=" << c.value;
  }
}

TEST(WindowsShellRepair, SIDPredicates) {
  struct Case {
    std::string sid;
    // The first flag is about form alone; the second also requires an accepted account prefix.
    bool sid_ok, interactive;
  };
  // An interactive user has exactly four numbers after S-1-5-21 or S-1-12-1: three or five still
  // form a SID, but not an interactive one. An empty or non-numeric part fails both checks.
  for (const Case& c : std::vector<Case>{
           {"S-1-5-21-1-2-3-1001", true, true},
           {"S-1-12-1-1-2-3-4", true, true},
           {"S-1-5-18", true, false},
           {"S-1-5-21-1-2-3", true, false},
           {"S-1-5-21-1-2-3-4-5", true, false},
           {"S-1-5-21-1-2-x-4", false, false},
           {"S-1-5-21--2-3-4", false, false},
           {"S-1-", false, false},
           {"s-1-5-21-1-2-3-4", false, false},
           {"S-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1", false, false},  // 18 parts
           {"S-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1", true, false},     // 17 parts
       }) {
    EXPECT_EQ(windows::shellRepairSID(c.sid), c.sid_ok) << c.sid;
    EXPECT_EQ(windows::shellRepairInteractiveUserSID(c.sid), c.interactive) << c.sid;
  }
}

TEST(WindowsShellRepair, LocalPathPredicate) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The NUL case passes its length of 6 explicitly, since a plain literal would stop at the NUL
  // and leave the acceptable C:\a. The last two cases mark the length limit: 3 + 257 = 260
  // characters pass and 261 fail.
  for (const Case& c : std::vector<Case>{
           {"C:\\", true},
           {"z:\\Windows", true},
           {"C:\\Program Files\\x.exe", true},
           {"C:", false},
           {"1:\\x", false},
           {"C:/x", false},
           {"C:\\a/b", false},
           {"C:\\Windows\\", false},
           {"C:\\a\\\\b", false},
           {"C:\\a\\.\\b", false},
           {"C:\\a\\..\\b", false},
           {"C:\\a.\\b", false},
           {"C:\\a \\b", false},
           {"C:\\a:b", false},
           {std::string("C:\\a\0b", 6), false},
           {"\\\\server\\share", false},
           {"C:\\" + std::string(257, 'a'), true},
           {"C:\\" + std::string(258, 'a'), false},
       }) {
    EXPECT_EQ(windows::shellRepairLocalPath(c.path), c.ok) << c.path;
  }
  // Equality ignores letter case and trailing backslashes, but a shared prefix is not enough.
  EXPECT_TRUE(windows::windowsPathEqual("C:\\Windows\\\\", "c:\\WINDOWS"));
  EXPECT_FALSE(windows::windowsPathEqual("C:\\Windows", "C:\\Windows2"));
}

TEST(WindowsShellRepair, GenericFormRunsTheGivenOperationsAndWritesOneLine) {
  windows::ExplorerShellRepairOps ops;
  windows::WindowsExplorerShellIdentity seen;
  ops.observe = [] {
    windows::WindowsExplorerShellObservation o;
    o.UserSID = "S-1-5-21-1-2-3-4";
    o.SessionID = 1;
    o.RepairUnavailableReason = "<none>";
    return sys::Result<windows::WindowsExplorerShellObservation>(o);
  };
  // Recording the argument shows that the decoded identity is what reaches the operation. The
  // empty last member of the result leaves no key in the printed line.
  ops.terminate = [&seen](const windows::WindowsExplorerShellIdentity& id) {
    seen = id;
    windows::WindowsExplorerShellMutationResult r{"terminated", "terminate_primary_shell", true,
                                                  ""};
    return sys::Result<windows::WindowsExplorerShellMutationResult>(r);
  };
  std::string out;
  // Observing takes no identity, so a null input is accepted here.
  ASSERT_TRUE(*windows::runWindowsExplorerShellRepairCommandWith({"windows-shell-repair-observe"},
                                                                 nullptr, out, ops));
  EXPECT_EQ(
      out,
      R"({"userSid":"S-1-5-21-1-2-3-4","sessionId":1,"tokenElevated":false,"integrityRid":0,)"
      R"("repair_available":false,"repair_unavailable_reason":"\u003cnone\u003e","shell":null})"
      "\n");
  out.clear();
  ASSERT_TRUE(*windows::runWindowsExplorerShellRepairCommandWith(
      {"windows-shell-repair-terminate"}, inputOf(kValidIdentity), out, ops));
  EXPECT_EQ(
      out,
      R"({"outcome":"terminated","operation":"terminate_primary_shell","mutation_started":true})"
      "\n");
  EXPECT_EQ(seen.ProcessID, 4242u);

  // A bad identity stops before the operation; a missing operation is unavailable.
  out.clear();
  // Without this reset the process id would still be 4242 from the run above, and the zero check
  // below could not show that terminate was never called.
  seen = {};
  auto bad = windows::runWindowsExplorerShellRepairCommandWith({"windows-shell-repair-terminate"},
                                                               inputOf("{}"), out, ops);
  EXPECT_EQ(bad.error().Message(), "expected shell identity JSON is invalid");
  EXPECT_EQ(seen.ProcessID, 0u);
  // No start operation was set, and the identity is valid, so the missing operation is the only
  // reason left to fail.
  auto start = windows::runWindowsExplorerShellRepairCommandWith({"windows-shell-repair-start"},
                                                                 inputOf(kValidIdentity), out, ops);
  EXPECT_EQ(start.error().Message(),
            "Windows Explorer shell repair is unavailable on this platform");
  // Neither failed command may leave partial output behind.
  EXPECT_EQ(out, "");
  // A command outside the prefix yields false rather than an error, which leaves it for another
  // handler.
  EXPECT_FALSE(*windows::runWindowsExplorerShellRepairCommandWith({"status"}, nullptr, out, ops));
}

}  // namespace
}  // namespace harbex::host
