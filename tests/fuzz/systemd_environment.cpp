// The reader of a unit's Environment property, which decides which native policy file a root
// command carries over. Whatever the text: a map read has non-empty names without "=" and no NUL
// anywhere; written back the way `systemctl show` quotes words, it reads back to the same map,
// and adding one of its names again (quoted even where it needs no quotes) is refused as a
// duplicate; a text over the bound is refused, never cut; a refusal is one of the reader's own.
#include <algorithm>
#include <string>

#include "fuzz.hpp"
#include "host/policy/predecessor.hpp"

namespace host = harbex::host;

namespace {

constexpr std::string_view kInvalid = "systemd environment observation is invalid";
constexpr std::string_view kRefusals[] = {
    kInvalid,
    "unsupported systemd environment escape",
    "unterminated systemd environment quote",
    "invalid systemd environment assignment",
    "ambiguous duplicate systemd environment assignment",
};

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One word as `systemctl show` prints a list property's word: as it is when it holds no blank,
// shell metacharacter or control character, else double-quoted with \ " $ ` escaped and control
// characters as C escapes (octal where C has no letter). `always` quotes a plain word too.
std::string showQuote(std::string_view word, bool always) {
  constexpr std::string_view kNeedsQuotes = " \t\n\r\"'\\$`*?[()<>|&;!";
  const bool plain = !word.empty() && std::none_of(word.begin(), word.end(), [&](char c) {
    return kNeedsQuotes.find(c) != std::string_view::npos || control(c);
  });
  if (plain && !always) return std::string(word);
  constexpr std::string_view kNamed = "\a\b\t\n\v\f\r";
  constexpr std::string_view kLetters = "abtnvfr";
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') {
      out += '\\';
      out += c;
    } else if (size_t named = kNamed.find(c); named != std::string_view::npos) {
      out += '\\';
      out += kLetters[named];
    } else if (control(c)) {
      const unsigned v = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (v >> 6));
      out += static_cast<char>('0' + ((v >> 3) & 7));
      out += static_cast<char>('0' + (v & 7));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string render(const host::policy::SystemdEnvironment& env) {
  std::string out;
  for (const auto& [name, value] : env) {
    if (!out.empty()) out += ' ';
    out += showQuote(name + "=" + value, false);
  }
  return out;
}

void checkRefusal(const harbex::sys::Error& error) {
  const std::string& message = error.Message();
  HARBEX_FUZZ_CHECK(
      std::find(std::begin(kRefusals), std::end(kRefusals), message) != std::end(kRefusals),
      message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  auto env = host::policy::parseSystemdEnvironment(text);

  if (text.size() <= host::policy::kSystemdEnvironmentMaxBytes) {
    // The same text with blanks after it, one byte over the bound (one buffer for every run).
    static std::string padded(host::policy::kSystemdEnvironmentMaxBytes + 1, ' ');
    padded.replace(0, text.size(), text);
    auto over = host::policy::parseSystemdEnvironment(padded);
    padded.replace(0, text.size(), text.size(), ' ');
    HARBEX_FUZZ_CHECK(!over && over.error().Message() == kInvalid, text);
  }
  if (!env) {
    checkRefusal(env.error());
    if (text.find('\0') != std::string_view::npos) {
      HARBEX_FUZZ_CHECK(env.error().Message() == kInvalid, text);
    }
    return 0;
  }
  HARBEX_FUZZ_CHECK(text.find('\0') == std::string_view::npos, text);
  for (const auto& [name, value] : *env) {
    HARBEX_FUZZ_CHECK(!name.empty(), text);
    HARBEX_FUZZ_CHECK(name.find('=') == std::string::npos, name);
    HARBEX_FUZZ_CHECK(name.find('\0') == std::string::npos, name);
    HARBEX_FUZZ_CHECK(value.find('\0') == std::string::npos, value);
  }

  const std::string shown = render(*env);
  if (shown.size() > host::policy::kSystemdEnvironmentMaxBytes) return 0;
  auto back = host::policy::parseSystemdEnvironment(shown);
  HARBEX_FUZZ_CHECK(back, shown + "\n" + (back ? "" : back.error().Message()));
  HARBEX_FUZZ_CHECK(*back == *env, shown);

  if (env->empty()) return 0;
  const auto& [name, value] = *env->begin();
  const std::string twice = shown + " " + showQuote(name + "=" + value, true);
  if (twice.size() > host::policy::kSystemdEnvironmentMaxBytes) return 0;
  auto duplicate = host::policy::parseSystemdEnvironment(twice);
  HARBEX_FUZZ_CHECK(!duplicate && duplicate.error().Message() ==
                                      "ambiguous duplicate systemd environment assignment",
                    twice);
  return 0;
}
