/*
 * Recognises the Explorer shell repair commands, runs the operation the caller supplied for the
 * one named, and appends its result to the output as one line of JSON. Observing takes no input;
 * terminating and starting first read an expected shell identity, which must pass a size limit, an
 * exact check of its keys, a strict decode and a check of its values before the operation receives
 * it. A failure at any stage returns before the output is touched. The SID and path predicates
 * judge text alone and ask the system nothing, and no state is kept between calls.
 */
#include "host/windows/explorer_shell_repair_contract.hpp"

#include <array>

#include "sys/text.hpp"

namespace harbex::host::windows {

namespace {

// Defined further down, used before.
sys::Status ValidateWindowsExplorerShellIdentity(const WindowsExplorerShellIdentity& identity);

constexpr std::string_view kCommandPrefix = "windows-shell-repair-";
constexpr size_t kMaxIdentityBytes = 8192;
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Upper-case digits fail on purpose of the handle format: "0x1a2b" passes windowHandleValid and
// "0x1A2B" does not.
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// "0x", a non-zero first digit, at most 16 digits in all: a window handle as the shell prints it.
bool windowHandleValid(std::string_view s) {
  if (s.size() < 3 || s.size() > 18 || s.substr(0, 2) != "0x") return false;
  // Refusing a leading zero rules out the null handle "0x0" and leaves each handle a single
  // spelling, so "0x00ab" fails where "0xab" passes.
  if (s[2] == '0' || !isLowerHex(s[2])) return false;
  for (char c : s.substr(3)) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// Callers must have checked that every character is a digit. An int holds any nine digits; the
// longest field passed here is the seven-digit fraction.
int digitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYY-MM-DDTHH:MM:SS.fffffffZ", a real calendar date, not the zero time: FILETIME precision.
bool creationTimeValid(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddddZ";
  // The shape check comes first because the fixed offsets and digitsValue below rely on its length
  // and digits.
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(s[i]) : s[i] != kShape[i]) return false;
  }
  int year = digitsValue(s.substr(0, 4)), month = digitsValue(s.substr(5, 2));
  int day = digitsValue(s.substr(8, 2)), hour = digitsValue(s.substr(11, 2));
  int minute = digitsValue(s.substr(14, 2)), second = digitsValue(s.substr(17, 2));
  int fraction = digitsValue(s.substr(20, 7));
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  // The month was range-checked above, so the index stays within 0 to 11. February gains its day
  // in 2024 and 2000 but not in 1900, which is divisible by 100 and not by 400.
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return false;
  bool zero_time = year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
                   fraction == 0;
  return !zero_time;
}

// Collects the whole input in chunks until a read returns zero bytes. A failed read, an empty
// document and an oversized one all give the same error.
sys::Result<std::string> readIdentityInput(const ShellRepairInput& input) {
  sys::Error bad("expected shell identity input is missing, unreadable, or oversized");
  std::string data;
  char buf[4096];
  // One byte past the limit tells an oversized document from one that fits exactly.
  while (data.size() <= kMaxIdentityBytes) {
    // For a document of exactly 8192 bytes delivered in full chunks, the requests are 4096, 4096
    // and then 1; that last read returning zero proves the end, while a byte makes 8193 and is
    // refused below.
    auto n = input(buf, std::min(sizeof buf, kMaxIdentityBytes + 1 - data.size()));
    if (!n) return sys::Fail(bad);
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.empty() || data.size() > kMaxIdentityBytes) return sys::Fail(bad);
  return data;
}

}  // namespace

sys::Json WindowsExplorerShellMutationResult::ToJson() const { return sys::EncodeRecord(*this); }

sys::Json WindowsExplorerShellIdentity::ToJson() const { return sys::EncodeRecord(*this); }

sys::Json WindowsExplorerShellObservation::ToJson() const { return sys::EncodeRecord(*this); }

// Has three outcomes: an unhandled result leaves the arguments to other commands, an error means
// the prefix matched but the command is malformed, and a handled result carries an exact command
// name. The bare 21-character prefix counts as a match and so fails as unknown.
sys::Result<ShellRepairClassification> classifyWindowsExplorerShellRepairCommand(
    const std::vector<std::string>& args) {
  if (args.empty() || args[0].size() <= 20 || !args[0].starts_with(kCommandPrefix)) {
    return ShellRepairClassification{};
  }
  if (args.size() > 1) {
    return sys::Failf("Windows shell repair commands accept no flags or extra arguments");
  }
  const std::string& name = args[0];
  if (name != kShellRepairObserve && name != kShellRepairTerminate && name != kShellRepairStart) {
    return sys::Failf("unknown Windows shell repair command {}", sys::Quote(name));
  }
  return ShellRepairClassification{name, true};
}

// Returns false, with the output unchanged, when the arguments are not a shell repair command, and
// true once a result line has been appended.
sys::Result<bool> runWindowsExplorerShellRepairCommandWith(const std::vector<std::string>& args,
                                                           const ShellRepairInput& input,
                                                           std::string& output,
                                                           const ExplorerShellRepairOps& ops) {
  auto cls = HX_TRY(classifyWindowsExplorerShellRepairCommand(args));
  if (!cls.handled) return false;
  const sys::Error unavailable("Windows Explorer shell repair is unavailable on this platform");
  sys::Json doc;
  if (cls.command == kShellRepairObserve) {
    if (!ops.observe) return sys::Fail(unavailable);
    doc = HX_TRY(ops.observe()).ToJson();
  } else {
    const auto& op = cls.command == kShellRepairTerminate ? ops.terminate : ops.start;
    // Checked before decoding, so a missing operation is reported without consuming the input.
    if (!op) return sys::Fail(unavailable);
    auto identity = HX_TRY(decodeExpectedExplorerShell(input));
    doc = HX_TRY(op(identity)).ToJson();
  }
  output += sys::EncodeCompact(doc);
  output += '\n';
  return true;
}

namespace {

// Keys must match the record's names exactly, including case. The raw members are scanned because
// a repeated key has to be seen before decoding into an object could merge it.
sys::Status validateExactExplorerIdentityFields(std::string_view bytes) {
  auto scanned = HX_TRY(sys::ScanObject(bytes));
  if (scanned.trailing) return sys::Failf("trailing data after the identity object");
  const std::vector<std::string_view> keys = sys::RecordKeys<WindowsExplorerShellIdentity>();
  std::vector<bool> seen(keys.size());
  for (const sys::ScannedMember& m : scanned.members) {
    size_t i = 0;
    while (i < keys.size() && keys[i] != m.key) ++i;
    if (i == keys.size()) return sys::Failf("unexpected identity key {}", sys::Quote(m.key));
    if (seen[i]) return sys::Failf("repeated identity key {}", sys::Quote(m.key));
    if (m.value.is_null()) return sys::Failf("null identity value {}", sys::Quote(m.key));
    seen[i] = true;
  }
  // Unknown and repeated keys were refused above, so an equal count proves that every key is
  // present.
  if (scanned.members.size() != keys.size()) return sys::Failf("identity keys missing");
  return sys::Ok();
}

}  // namespace

sys::Result<WindowsExplorerShellIdentity> decodeExpectedExplorerShell(
    const ShellRepairInput& input) {
  if (!input) return sys::Failf("expected shell identity is required");
  std::string data = HX_TRY(readIdentityInput(input));
  sys::Error invalid("expected shell identity JSON is invalid");
  // The reason for a refused key is dropped here: each JSON failure reports the same message, and
  // only the value check below passes its cause on.
  if (!validateExactExplorerIdentityFields(data)) return sys::Fail(invalid);
  auto object = sys::Decode(data);
  if (!object) return sys::Fail(invalid);
  auto identity = sys::DecodeRecordStrict<WindowsExplorerShellIdentity>(*object);
  if (!identity) return sys::Fail(invalid);
  // The field check already refused anything after the object, so exactly one object is here.
  if (auto valid = ValidateWindowsExplorerShellIdentity(*identity); !valid) {
    return sys::Fail(sys::Error::Wrap("expected shell identity is invalid", valid.error()));
  }
  return identity;
}

namespace {

sys::Status ValidateWindowsExplorerShellIdentity(const WindowsExplorerShellIdentity& id) {
  // Trimming matters for a drive root: "C:\" becomes "C:" and yields "C:\explorer.exe" without a
  // doubled backslash.
  std::string expected_exe =
      std::string(sys::TrimRightChars(id.WindowsDirectory, "\\")) + "\\explorer.exe";
  // The interactive-SID predicate accepts exactly the two account shapes (S-1-5-21-a-b-c-d and
  // S-1-12-1-a-b-c-d) that the reviewed pattern names, so it stands for the pattern too.
  bool ok = windowHandleValid(id.WindowHandle) && id.ProcessID != 0 &&
            shellRepairInteractiveUserSID(id.UserSID) && id.SessionID != 0 &&
            shellRepairLocalPath(id.WindowsDirectory) && shellRepairLocalPath(id.ExecutablePath) &&
            windowsPathEqual(id.ExecutablePath, expected_exe) &&
            id.Publisher == "Microsoft Windows" && id.SignatureValid && !id.WritableByCurrentUser;
  if (!ok) {
    return sys::Failf(
        "required identity fields or fixed Explorer path do not match the reviewed contract");
  }
  if (!creationTimeValid(id.CreationTime)) {
    return sys::Failf("creation time must be an exact UTC FILETIME timestamp");
  }
  return sys::Ok();
}

}  // namespace

bool shellRepairSID(std::string_view s) {
  if (s.size() < 7 || s.size() > 184 || !s.starts_with("S-1-")) return false;
  std::vector<std::string> parts = sys::Split(s, "-");
  // The count includes the leading "S" and the revision, so "S-1-5-18", with four parts, is the
  // shortest form accepted.
  if (parts.size() < 4 || parts.size() > 17) return false;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || !allDigits(parts[i])) return false;
  }
  return true;
}

bool shellRepairInteractiveUserSID(std::string_view s) {
  if (!shellRepairSID(s)) return false;
  std::vector<std::string> parts = sys::Split(s, "-");
  // Both shapes have eight parts, the four fixed ones and a to d; a service account such as
  // "S-1-5-18" stops here.
  if (parts.size() != 8) return false;
  return (parts[2] == "5" && parts[3] == "21") || (parts[2] == "12" && parts[3] == "1");
}

// Requires a drive letter, which excludes UNC and relative paths.
bool shellRepairLocalPath(std::string_view s) {
  if (s.size() < 3 || s.size() > 260) return false;
  bool letter = (s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z');
  if (!letter || s[1] != ':' || s[2] != '\\') return false;
  if (s.find('/') != std::string_view::npos || s.find('\0') != std::string_view::npos) {
    return false;
  }
  if (s.size() == 3) return true;
  for (const std::string& part : sys::Split(s.substr(3), "\\")) {
    // An empty part means a doubled or trailing backslash. Win32 normally strips trailing dots and
    // spaces, so such a name could open a different file, and a further colon would name an
    // alternate data stream.
    if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ' ||
        part.find(':') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Ignores case and trailing backslashes only, so "C:\Windows\" equals "c:\windows"; dot segments
// and short names are not resolved.
bool windowsPathEqual(std::string_view a, std::string_view b) {
  return sys::EqualFold(sys::TrimRightChars(a, "\\"), sys::TrimRightChars(b, "\\"));
}

}  // namespace harbex::host::windows
