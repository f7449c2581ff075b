// The reader of a process's "stat" line, which proves who owns the installer lock. Its command
// name is chosen by whoever started the process and may hold ")" and blanks, so two things must
// hold whatever the input: the fields come from after the last ")" (checked against a split of
// our own where the tail is plain ASCII, and each fault is the one the text calls for), and a
// command name of any bytes cannot move the kernel's fields that follow it.
#include <optional>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "sys/proc.hpp"
#include "sys/text.hpp"

namespace proc = harbex::sys::proc;

namespace {

bool asciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool plainAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && asciiBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !asciiBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer with an optional sign that fits 64 bits; nullopt for anything else.
std::optional<long long> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative)
    return magnitude == (1ULL << 63) ? (-0x7fffffffffffffffLL - 1) : -(long long)magnitude;
  return static_cast<long long>(magnitude);
}

void checkAgainstSplit(std::string_view text) {
  auto got = proc::ParseStat(text);
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    HARBEX_FUZZ_CHECK(!got && got.error().fault == proc::StatFault::kNoCommand, text);
    return;
  }
  const std::string_view tail = text.substr(close + 1);
  if (!plainAscii(tail)) {
    // Other blanks (U+0085, U+00A0) split fields too; what is returned is still whole fields of
    // the tail.
    if (got) {
      HARBEX_FUZZ_CHECK(!got->state.empty() && tail.find(got->state) != std::string_view::npos,
                        text);
      HARBEX_FUZZ_CHECK(
          !got->start_ticks.empty() && tail.find(got->start_ticks) != std::string_view::npos, text);
      HARBEX_FUZZ_CHECK(splitBlanks(got->state).size() == 1, text);
      HARBEX_FUZZ_CHECK(splitBlanks(got->start_ticks).size() == 1, text);
    } else {
      HARBEX_FUZZ_CHECK(got.error().fault != proc::StatFault::kNoCommand, text);
    }
    return;
  }
  const std::vector<std::string> fields = splitBlanks(tail);
  if (fields.size() < 20) {
    HARBEX_FUZZ_CHECK(!got && got.error().fault == proc::StatFault::kShort, text);
    return;
  }
  const std::optional<long long> ppid = decimal(fields[1]);
  if (!ppid) {
    HARBEX_FUZZ_CHECK(!got && got.error().fault == proc::StatFault::kBadParent, text);
    const std::string prefix = "strconv.Atoi: parsing " + harbex::sys::Quote(fields[1]) + ": ";
    HARBEX_FUZZ_CHECK(got.error().cause.Message().starts_with(prefix), got.error().cause.Message());
    return;
  }
  HARBEX_FUZZ_CHECK(got, text);
  HARBEX_FUZZ_CHECK(got->state == fields[0], text);
  HARBEX_FUZZ_CHECK(got->ppid == *ppid, text);
  HARBEX_FUZZ_CHECK(got->start_ticks == fields[19], text);
}

// The fields after the command name as the kernel writes them, from the state on.
constexpr std::string_view kKernelTail =
    ") S 4242 4242 4242 0 -1 4194560 1234 0 0 0 10 20 0 0 20 0 1 0 987654321 12345 67 999\n";

void checkHostileCommand(std::string_view comm) {
  const std::string line = "1234 (" + std::string(comm) + std::string(kKernelTail);
  auto got = proc::ParseStat(line);
  HARBEX_FUZZ_CHECK(got, line);
  HARBEX_FUZZ_CHECK(got->state == "S" && got->ppid == 4242 && got->start_ticks == "987654321",
                    line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  checkAgainstSplit(text);
  checkHostileCommand(text);
  return 0;
}
