/*
 * Captures the explicit native policy of the installed service unit and re-checks it later by
 * reading everything again. A capture reads the unit file, asks systemctl for the unit's
 * properties, screens them and parses the Environment value, reads the policy file named there,
 * then reads the unit file once more to show that it held still. The record keeps the carried
 * entries, path, bytes, hash and file status, which the verify methods compare with fresh reads.
 * Functions ending in In take their directories from the caller's plan; their namesakes pass a
 * default-constructed one. The preflight runs a capture and its verification and reports the
 * outcome as JSON.
 */
#include "host/policy/predecessor.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"
#include "sys/utf8.hpp"

namespace harbex::host::policy {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// ---- the Environment value -------------------------------------------------------------------

bool environmentBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The digit's value from 0 to 15, or -1, on which hexValue refuses the whole escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of `width` hexadecimal digits at text[at], or nullopt.
std::optional<char32_t> hexValue(std::string_view text, size_t at, size_t width) {
  // Checked once for the full width, so the loop stays inside the text; an escape cut short is
  // refused instead of giving a smaller value.
  if (at + width > text.size()) return std::nullopt;
  char32_t value = 0;
  for (size_t k = 0; k < width; ++k) {
    int d = hexDigit(text[at + k]);
    if (d < 0) return std::nullopt;
    // The longest form, eight digits, fills 32 bits exactly, so this cannot overflow. The digits
    // 0041 run through 0, 0, 4 and end at 65, the letter A.
    value = value * 16 + static_cast<char32_t>(d);
  }
  return value;
}

// Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
bool validRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Decodes the escape that starts with the backslash at text[i]: appends its code point in UTF-8
// and returns the index after it. systemd's own additions (\s, \$, \', \`), then one escape of
// a double-quoted C-style string. Code point 0 is refused: a value cannot hold it.
sys::Result<size_t> decodeEnvironmentEscape(std::string_view text, size_t i, std::string& word) {
  auto unsupported = [] { return sys::Failf("unsupported systemd environment escape"); };
  // The two strings run in parallel: a letter at one index of the first decodes to the character
  // at the same index of the second, so an addition must go into both at the same place. The
  // letter n, for example, is at index 9, where the second string holds the line feed.
  constexpr std::string_view kNamed = "s$'`\\\"abfnrtv";
  constexpr std::string_view kNamedValue = " $'`\\\"\a\b\f\n\r\t\v";
  if (i + 1 >= text.size()) return unsupported();
  const char c = text[i + 1];
  char32_t value = 0;
  size_t next = i + 2;
  if (size_t named = kNamed.find(c); named != std::string_view::npos) {
    value = static_cast<unsigned char>(kNamedValue[named]);
  } else if (c == 'x' || c == 'u' || c == 'U') {
    const size_t width = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    auto v = hexValue(text, i + 2, width);
    // Two hexadecimal digits end at 0xFF, below the surrogates, so only the longer forms can name
    // an invalid code point.
    if (!v || (c != 'x' && !validRune(*v))) return unsupported();
    value = *v;
    next += width;
  } else {
    // Three octal digits, at most 0377.
    if (i + 4 > text.size()) return unsupported();
    // The bound above covers text[i + 1] to text[i + 3]. The digits 101 give 1, 8, then 65, the
    // letter A. An unknown escape letter also comes this way and is refused because it is no octal
    // digit.
    for (size_t k = 1; k <= 3; ++k) {
      const char d = text[i + k];
      if (d < '0' || d > '7') return unsupported();
      value = value * 8 + static_cast<char32_t>(d - '0');
    }
    if (value > 255) return unsupported();
    next = i + 4;
  }
  if (value == 0) return unsupported();
  sys::AppendRune(word, value);
  return next;
}

// ---- the predecessor unit --------------------------------------------------------------------

// Settings that let the service's environment or files come from somewhere the unit text does
// not show: the policy it enforces can then only be proven by asking the running runtime.
constexpr std::array<std::string_view, 9> kReadbackOnlySettings = {
    "EnvironmentFiles", "PassEnvironment",   "UnsetEnvironment",
    "PAMName",          "RootDirectory",     "RootImage",
    "BindPaths",        "BindReadOnlyPaths", "TemporaryFileSystem"};
// systemctl reports these even when they are off, as "no", so they are judged by their value,
// whereas the settings above must be blank.
constexpr std::array<std::string_view, 2> kFilesystemViewSettings = {"PrivateTmp", "ProtectHome"};

// The explicit length of 3 is needed because the set begins with a NUL: taken as a plain C string
// it would end there and nothing would be searched for.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Accepts only a path that Clean leaves as it is, so /etc/a/../b is refused instead of being read
// as /etc/b, and two accepted paths can be compared as text.
bool canonicalAbsolute(std::string_view p) {
  return !p.empty() && p[0] == '/' && path::Clean(p) == p && !hasLineBreakOrNul(p);
}

// The configuration path that the unit's HARBEX_CONFIG or TOVREL_CONFIG must name.
sys::Status checkEnrollmentPath(const config::AgentConfig* config, const SystemdEnvironment& env) {
  std::string own = path::Clean(config ? config->Path : std::string());
  // Both names are checked, not just the first one found, so a unit that sets both must match with
  // both. An absent name passes; one that is set but empty or relative does not.
  for (const char* name : {"HARBEX_CONFIG", "TOVREL_CONFIG"}) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    const std::string& value = it->second;
    if (value.empty() || value[0] != '/' || path::Clean(value) != own) {
      return sys::Failf("predecessor service enrollment path does not match this installation");
    }
  }
  return sys::Ok();
}

// Both names may be set if they hold the same text; differing values are refused, since nothing
// here tells which one the service obeyed. After that check it no longer matters which of the two
// is preferred.
sys::Result<std::string> explicitConfigPath(const SystemdEnvironment& env) {
  auto harbex = env.find("HARBEX_NATIVE_CONFIG");
  auto tovrel = env.find("TOVREL_NATIVE_CONFIG");
  if (harbex != env.end() && tovrel != env.end() && harbex->second != tovrel->second) {
    return sys::Failf("conflicting explicit native config paths");
  }
  auto chosen = harbex != env.end() ? harbex : tovrel;
  // A home or enrollment directory is never taken as a default: a policy is carried only when
  // the unit names its file.
  if (chosen == env.end() || !canonicalAbsolute(chosen->second)) {
    return sys::Failf(
        "native policy preservation unavailable: explicit predecessor config path or "
        "OS-verified runtime observation required; HOME/enrollment defaults are not "
        "observations");
  }
  return chosen->second;
}

// Judges an entry by the prefix of its name. The two config path names match neither prefix and
// pass, because explicitConfigPath has already judged them.
sys::Status checkCarriedEntry(std::string_view name, const std::string& value) {
  if (name.starts_with("KWEN_")) {
    if (!validateNativePolicyStringArray(value)) {
      return sys::Failf("invalid explicit predecessor policy array: {}", name);
    }
  } else if (name.starts_with("HARBEX_NATIVE_FILE_POLICY_")) {
    // An empty value is accepted, and the path need not be clean as the policy path must be. Line
    // breaks and NUL are refused because each entry is carried as a single NAME=value text.
    if (!value.empty() && (value[0] != '/' || hasLineBreakOrNul(value))) {
      return sys::Failf("invalid explicit native control/readback path");
    }
  }
  return sys::Ok();
}

// ---- the policy file -------------------------------------------------------------------------

sys::Status checkStringArray(const sys::Json& value) {
  // A JSON null is no array, so a policy field that is present but null is refused, while
  // validateExplicitNativePolicyBytes skips an absent optional one.
  if (!value.is_array()) return sys::Failf("native policy field must be a string array");
  for (const sys::Json& element : value) {
    if (!element.is_string()) return sys::Failf("native policy field must contain strings");
  }
  return sys::Ok();
}

// Judges only the text of the path; links are dealt with when the file is opened. The root needs
// its own test because it passes canonicalAbsolute but names no file.
sys::Status requireNoLinksPath(const std::string& p) {
  if (!canonicalAbsolute(p) || p == "/") {
    return sys::Failf("native policy path must be an absolute canonical file");
  }
  return sys::Ok();
}

// Opened without links and read with a one-byte margin under `rule`, which requires the same
// single-linked file of the size read afterwards: a file that grows, shrinks or is swapped
// during the read is refused rather than cut.
// The file's directory is the plan's: the read goes as the walk from "/" to the file would.
sys::Result<NativePolicyFileSnapshot> readProtected(const fs::PlanDirectories& places,
                                                    const std::string& p,
                                                    const fs::RecordRule& rule) {
  // A path the open refuses to take reads as a failed open.
  if (auto taken = requireNoLinksPath(p); !taken) {
    // A rule without an open_context has its errors passed on bare.
    if (rule.texts.open_context.empty()) return sys::Fail(taken.error());
    return sys::Fail(sys::Error::Wrap(rule.texts.open_context, taken.error()));
  }
  fs::Record record = HX_TRY(places.Holding(p).Read(path::Base(p), rule));
  return NativePolicyFileSnapshot{std::move(record.bytes), record.after};
}

// ---- the capture -----------------------------------------------------------------------------

constexpr std::string_view kNoPredecessor =
    "native policy preservation unavailable: existing enrollment without a verified predecessor "
    "policy requires reconciliation";

// Every setting that linuxNativePolicyEnvironment screens must be requested here as well: a
// property missing from the answer counts as empty and would pass the screening unseen.
const std::vector<std::string> kCaptureProperties = {
    "LoadState",       "FragmentPath",     "Environment",       "EnvironmentFiles",
    "PassEnvironment", "UnsetEnvironment", "PAMName",           "RootDirectory",
    "RootImage",       "BindPaths",        "BindReadOnlyPaths", "TemporaryFileSystem",
    "PrivateTmp",      "ProtectHome"};

// Both hashes get the same value because the preflight changes nothing. The scope_fingerprint
// stays null unless the caller has a receipt to take it from.
sys::Json preflightDocument(const std::string& status, const std::string& device_id,
                            const std::string& config_path, const sys::Json& hash) {
  sys::Json doc = sys::Json::object();
  doc["schema"] = 1;
  doc["status"] = status;
  doc["device_id"] = device_id;
  doc["config_path"] = config_path;
  doc["before_hash"] = hash;
  doc["after_hash"] = hash;
  doc["scope_fingerprint"] = nullptr;
  return doc;
}

}  // namespace

// Each pass of the outer loop reads one word and stores one assignment. From A="x y" B=1 the
// quotes keep the blank inside the first word and are dropped, which gives A the value x y and B
// the value 1.
sys::Result<SystemdEnvironment> parseSystemdEnvironment(std::string_view value) {
  if (value.size() > kSystemdEnvironmentMaxBytes || value.find('\0') != std::string_view::npos) {
    return sys::Failf("systemd environment observation is invalid");
  }
  SystemdEnvironment env;
  size_t i = 0;
  while (true) {
    while (i < value.size() && environmentBlank(value[i])) ++i;
    if (i == value.size()) return env;
    std::string word;
    char quote = 0;
    while (i < value.size()) {
      char c = value[i];
      if (c == '\\') {
        // Escapes are taken before blanks and quotes are looked at, so an escaped quote becomes
        // text and neither opens nor closes a stretch. The call returns the index after the
        // escape, hence no further step.
        i = HX_TRY(decodeEnvironmentEscape(value, i, word));
        continue;
      }
      if (quote == 0 && environmentBlank(c)) break;
      // The other quote kind inside an open stretch is plain text: "it's" gives it's.
      if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
        quote = quote == 0 ? c : 0;
      } else {
        word += c;
      }
      ++i;
    }
    if (quote != 0) return sys::Failf("unterminated systemd environment quote");
    // Split at the first equals sign, so A=b=c assigns b=c and A= assigns an empty value. A word
    // without a name, such as =b, is refused, as is the empty word that a bare pair of quotes
    // gives.
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      return sys::Failf("invalid systemd environment assignment");
    }
    // emplace leaves an existing entry alone and reports that it did, which catches a second
    // assignment even when its value is the same.
    if (!env.emplace(word.substr(0, eq), word.substr(eq + 1)).second) {
      return sys::Failf("ambiguous duplicate systemd environment assignment");
    }
  }
}

// The screening has to come first: the Environment value describes the service's environment only
// if no other setting can add to it, and the policy path means the same file only if the service
// has no filesystem view of its own.
sys::Result<NativePolicyEnvironment> linuxNativePolicyEnvironment(
    const config::AgentConfig* config, const systemd::UnitProperties& props) {
  for (std::string_view name : kReadbackOnlySettings) {
    if (!sys::TrimSpace(systemd::unitProperty(props, std::string(name))).empty()) {
      return sys::Failf(
          "native policy preservation unavailable: predecessor {} needs verified runtime "
          "readback",
          name);
    }
  }
  for (std::string_view name : kFilesystemViewSettings) {
    std::string value = systemd::unitProperty(props, std::string(name));
    // Empty stands for a missing property. Anything else that is not plainly off is refused, so
    // ProtectHome=read-only fails here just as yes does.
    if (value != "" && value != "no" && value != "false") {
      return sys::Failf(
          "native policy preservation unavailable: predecessor {} changes the filesystem view",
          name);
    }
  }
  SystemdEnvironment env =
      HX_TRY(parseSystemdEnvironment(systemd::unitProperty(props, "Environment")));
  HX_TRY(checkEnrollmentPath(config, env));
  NativePolicyEnvironment out;
  out.path = HX_TRY(explicitConfigPath(env));
  // Walks the fixed list and not the parsed map, which is sorted by name, because verifyServiceIn
  // compares the resulting vectors entry by entry. Names outside the list are not carried.
  for (std::string_view name : kCarriedEnvironment) {
    auto it = env.find(std::string(name));
    if (it == env.end()) continue;
    HX_TRY(checkCarriedEntry(name, it->second));
    out.environment.push_back(fmt::format("{}={}", name, it->second));
  }
  return out;
}

// Only judges the text: the decoded array is dropped, and the caller carries the original spelling
// into the new environment.
sys::Status validateNativePolicyStringArray(std::string_view json) {
  std::string_view trimmed = sys::TrimSpace(json);
  if (!sys::ValidUTF8(json) || trimmed.empty() || trimmed[0] != '[') {
    return sys::Failf("native policy field must be a string array");
  }
  auto doc = sys::Decode(json);
  if (!doc) return sys::Failf("native policy field must be a string array");
  return checkStringArray(*doc);
}

sys::Status validateExplicitNativePolicyBytes(std::string_view bytes) {
  // Starts as a failure so that invalid UTF-8, which is never handed to the decoder, ends in the
  // same refusal as malformed JSON.
  sys::Result<sys::Json> doc = sys::Failf("invalid UTF-8");
  if (sys::ValidUTF8(bytes)) doc = sys::Decode(bytes);
  if (!doc || !doc->is_object())
    return sys::Failf("native policy must be a valid UTF-8 JSON object");
  // An empty array is an explicit choice and passes; a missing key is not.
  if (!doc->contains("allowedDirectories")) {
    return sys::Failf("native policy lacks explicit allowedDirectories");
  }
  for (const char* key : {"allowedDirectories", "allowedFiles", "blockedCommands"}) {
    // Other keys in the object are not judged.
    if (auto it = doc->find(key); it != doc->end()) HX_TRY(checkStringArray(*it));
  }
  return sys::Ok();
}

// The path is judged before anything is opened, and its refusal comes back without the rule's
// open_context, unlike in readProtected.
sys::Result<fs::TrustedFile> openNativePolicyNoLinks(const std::string& p,
                                                     const fs::RecordRule& rule) {
  HX_TRY(requireNoLinksPath(p));
  return fs::OpenRecord(p, rule);
}

// An edit in place keeps all these fields, so a match does not prove equal content; callers
// compare the bytes or their hash as well.
bool sameNativePolicyFile(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.nlink == 1 && b.nlink == 1 && a.dev == b.dev && a.ino == b.ino && a.mode == b.mode &&
         a.uid == b.uid && a.gid == b.gid;
}

sys::Result<NativePolicyFileSnapshot> readNativePolicySnapshotIn(const fs::PlanDirectories& places,
                                                                 const std::string& p) {
  NativePolicyFileSnapshot snapshot = HX_TRY(readNativePolicyFileAnyBytesIn(places, p));
  HX_TRY(validateExplicitNativePolicyBytes(snapshot.bytes));
  return snapshot;
}

sys::Result<NativePolicyFileSnapshot> readNativePolicyFileAnyBytesIn(
    const fs::PlanDirectories& places, const std::string& p) {
  return readProtected(places, p, trust::nativePolicyFileRule(kNativePolicyMaxBytes));
}

sys::Result<NativePolicyFileSnapshot> readProtectedNativePolicyUnitIn(
    const fs::PlanDirectories& places, const std::string& p) {
  return readProtected(places, p, trust::protectedUnitFileRule(kNativePolicyMaxBytes));
}

sys::Result<NativePolicyFileSnapshot> readNativePolicySnapshot(const std::string& p) {
  return readNativePolicySnapshotIn(fs::PlanDirectories(), p);
}

sys::Result<NativePolicyFileSnapshot> readNativePolicyFileAnyBytes(const std::string& p) {
  return readNativePolicyFileAnyBytesIn(fs::PlanDirectories(), p);
}

sys::Result<NativePolicyFileSnapshot> readProtectedNativePolicyUnit(const std::string& p) {
  return readProtectedNativePolicyUnitIn(fs::PlanDirectories(), p);
}

sys::Result<linuxNativePolicyPreservation> captureLinuxNativePolicyPreservation(
    const config::AgentConfig* config) {
  return captureLinuxNativePolicyPreservationIn(fs::PlanDirectories(), config);
}

sys::Result<linuxNativePolicyPreservation> captureLinuxNativePolicyPreservationIn(
    const fs::PlanDirectories& places, const config::AgentConfig* config) {
  std::string unit = config != nullptr && config::isPrivilegedProfile(*config)
                         ? "harbex-tallix.service"
                         : "harbex-agent.service";
  std::string unit_path = config::serviceUnitPath(unit);
  auto first = readProtectedNativePolicyUnitIn(places, unit_path);
  if (!first) {
    // Only a missing file can mean that there is no predecessor. Any other failure must stop the
    // capture, or an existing policy would be dropped as if there had been none.
    if (!first.error().IsNotExist()) return sys::Fail(first.error());
    // No file where we write units: a unit that systemd still loads from elsewhere is not ours
    // to carry or replace.
    systemd::UnitProperties props = HX_TRY(systemd::systemctlProperties(unit, {"LoadState"}));
    // No other answer gives the empty record: a masked unit, for instance, is still one that
    // systemd knows by this name.
    if (systemd::unitProperty(props, "LoadState") == "not-found")
      return linuxNativePolicyPreservation{};
    return sys::Failf(
        "predecessor service registration is unavailable or outside the owned unit path");
  }
  // Taken from the bytes just read and checked before any policy is looked at: a unit of this name
  // that runs some other program is no predecessor to carry a policy from.
  auto executable = systemd::parseSystemdExecStartExecutable(first->bytes);
  if (!executable || !systemd::ownedLinuxServiceExecutable(*executable)) {
    return sys::Failf("predecessor service executable is not lifecycle-owned");
  }
  systemd::UnitProperties props = HX_TRY(systemd::systemctlProperties(unit, kCaptureProperties));
  // systemd may have loaded a unit of the same name from another directory, and its Environment
  // would then not belong to the file read above.
  if (systemd::unitProperty(props, "LoadState") != "loaded" ||
      path::Clean(systemd::unitProperty(props, "FragmentPath")) != path::Clean(unit_path)) {
    return sys::Failf("predecessor service environment is unavailable or belongs to another unit");
  }
  NativePolicyEnvironment env = HX_TRY(linuxNativePolicyEnvironment(config, props));
  // Read between the two reads of the unit, so the comparison below also covers the path that this
  // file was found by.
  NativePolicyFileSnapshot policy = HX_TRY(readNativePolicySnapshotIn(places, env.path));
  // The properties must describe the file that was read: a unit rewritten meanwhile (even with
  // the same text, under a new inode) may have been loaded with another environment.
  auto second = readProtectedNativePolicyUnitIn(places, unit_path);
  // A second read that fails counts as a change; its own error is not passed on.
  if (!second || !sameNativePolicyFile(first->info, second->info) ||
      second->bytes != first->bytes) {
    return sys::Failf("predecessor service changed during policy capture");
  }
  linuxNativePolicyPreservation record;
  record.environment = std::move(env.environment);
  record.path = std::move(env.path);
  // Hashed before the bytes are moved into the record, since the moved-from string no longer holds
  // them.
  record.hash = sys::SHA256Raw(policy.bytes);
  record.bytes = std::move(policy.bytes);
  record.info = policy.info;
  return record;
}

sys::Status linuxNativePolicyPreservation::verify() const {
  return verifyIn(fs::PlanDirectories());
}

sys::Status linuxNativePolicyPreservation::verifyService(const config::AgentConfig& config) const {
  return verifyServiceIn(fs::PlanDirectories(), config);
}

sys::Status linuxNativePolicyPreservation::verifyIn(const fs::PlanDirectories& places) const {
  if (Empty()) return sys::Ok();
  NativePolicyFileSnapshot now = HX_TRY(readNativePolicySnapshotIn(places, path));
  // Each half catches what the other misses: a file renamed into place with equal text differs by
  // inode, and an edit in place differs by hash.
  if (!sameNativePolicyFile(info, now.info) || sys::SHA256Raw(now.bytes) != hash) {
    return sys::Failf("native policy preservation CAS conflict; no stale policy will be restored");
  }
  return sys::Ok();
}

sys::Status linuxNativePolicyPreservation::verifyServiceIn(
    const fs::PlanDirectories& places, const config::AgentConfig& config) const {
  if (Empty()) return sys::Ok();
  linuxNativePolicyPreservation live =
      HX_TRY(captureLinuxNativePolicyPreservationIn(places, &config));
  // If the unit has gone since, the new capture is empty and its path differs from this record's,
  // which is not. The entries are compared in order as well as by content.
  if (live.path != path || live.environment != environment) {
    return sys::Failf("predecessor native policy environment changed during upgrade");
  }
  // The comparison above covers only the path and the environment. Whether the file is still the
  // recorded one is settled by this further read.
  return verifyIn(places);
}

// An empty record is a valid result on a host without a predecessor, so the caller has to say
// whether it will do.
sys::Status linuxNativePolicyPreservation::requirePredecessor(bool required) const {
  if (required && Empty()) return sys::Failf("{}", kNoPredecessor);
  return sys::Ok();
}

// Succeeds with no receipt, so a preflight that requires a predecessor and captured none ends in
// the kNoPredecessor refusal.
sys::Result<std::optional<linuxNativePolicyPendingReceipt>> noPendingUninstallReceipt(
    const config::AgentConfig&) {
  return std::optional<linuxNativePolicyPendingReceipt>();
}

sys::Result<sys::Json> LinuxNativePolicyPreflight(bool require_predecessor,
                                                  const UninstalledReceiptLoader& uninstalled) {
  return LinuxNativePolicyPreflightIn(fs::PlanDirectories(), require_predecessor, uninstalled);
}

sys::Result<sys::Json> LinuxNativePolicyPreflightIn(const fs::PlanDirectories& places,
                                                    bool require_predecessor,
                                                    const UninstalledReceiptLoader& uninstalled) {
  config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  linuxNativePolicyPreservation captured =
      HX_TRY(captureLinuxNativePolicyPreservationIn(places, &config));
  // The loader is asked only when a predecessor is required and none was captured; otherwise a
  // pending receipt is not looked for.
  if (require_predecessor && captured.Empty()) {
    std::optional<linuxNativePolicyPendingReceipt> receipt = HX_TRY(uninstalled(config));
    if (!receipt) return sys::Failf("{}", kNoPredecessor);
    // The receipt was proven against its policy file when it was loaded; the live unit is gone.
    sys::Json doc = preflightDocument("preserve_uninstalled_receipt", receipt->DeviceID,
                                      receipt->PolicyPath, receipt->PolicySHA256);
    doc["scope_fingerprint"] = receipt->ScopeFingerprint;
    doc["device_epoch"] = receipt->DeviceEpoch;
    return sys::SortKeys(std::move(doc));
  }
  // Compares the record with a second capture, so a unit or policy that changed in between is
  // refused instead of reported. An empty record passes at once.
  HX_TRY(captured.verifyServiceIn(places, config));
  // Here config_path is the policy file, not the enrollment configuration. The record's 32 raw
  // hash bytes become 64 hexadecimal digits; without a predecessor the path is empty and both
  // hashes are null.
  sys::Json doc = preflightDocument(
      captured.Empty() ? "fresh_no_predecessor" : "preserve_explicit", config.DeviceID,
      captured.path,
      captured.Empty() ? sys::Json(nullptr) : sys::Json(sys::HexEncode(captured.hash)));
  doc["fingerprint_status"] = "not_evaluated_by_upgrader";
  return sys::SortKeys(std::move(doc));
}

}  // namespace harbex::host::policy
