/*
 * Text handling over UTF-8 views: case mapping, quoting and escaping, trimming, splitting,
 * case-blind comparison and decimal parsing, with results modelled on Go's strings, unicode and
 * strconv packages. The rune-wise loops share one pattern: decode at the front, act on the rune,
 * then drop its width, so an invalid byte passes through as U+FFFD of width one. Character classes
 * and case mappings answer low runes inline and go to sorted range tables for the others. The
 * trimming functions return views into their argument, so the caller's buffer must outlive the
 * result, while the mapping and splitting functions build new strings. Nothing here keeps mutable
 * state between calls.
 */
#include "sys/text.hpp"

#include <algorithm>

#include "sys/unicode_tables.hpp"
#include "sys/utf8.hpp"

namespace harbex::sys {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

// The binary search finds the first range that starts beyond r, so the one before it is the sole
// candidate and its upper bound decides. The table must be sorted by lo without overlaps.
bool inRanges(std::span<const unicode::Range> table, char32_t r) {
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const unicode::Range& range) { return v < range.lo; });
  return it != table.begin() && r <= std::prev(it)->hi;
}

const unicode::CaseRange* caseRange(char32_t r) {
  auto table = unicode::kCase;
  auto it =
      std::upper_bound(table.begin(), table.end(), r,
                       [](char32_t v, const unicode::CaseRange& range) { return v < range.lo; });
  // Null means r has no case mapping, either because it lies before the first range or because it
  // falls in a gap between two.
  if (it == table.begin() || r > std::prev(it)->hi) return nullptr;
  return &*std::prev(it);
}

enum class CaseKind { kLower, kUpper };

char32_t toCase(char32_t r, CaseKind kind) {
  const unicode::CaseRange* range = caseRange(r);
  if (range == nullptr) return r;
  if (range->alternating) {
    // Even offsets are the upper-case runes, odd ones their lower-case partners.
    const char32_t base = range->lo + ((r - range->lo) & ~char32_t{1});
    // With lo 0x100, both 0x100 and 0x101 give base 0x100, so upper case yields 0x100 and lower
    // case 0x101, whichever of the pair came in.
    return kind == CaseKind::kUpper ? base : base + 1;
  }
  const int32_t delta = kind == CaseKind::kLower ? range->lower : range->upper;
  // The sum is done in signed arithmetic because a delta may be negative.
  return static_cast<char32_t>(static_cast<int32_t>(r) + delta);
}

// unicode.SimpleFold: the next rune of r's case-folding orbit, wrapping around.
char32_t simpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  auto table = unicode::kFoldOrbit;
  auto it = std::lower_bound(table.begin(), table.end(), r,
                             [](const unicode::FoldPair& p, char32_t v) { return p.from < v; });
  // The table goes first since it can describe orbits of more than two runes, which a plain
  // lower/upper swap would cut short.
  if (it != table.end() && it->from == r) return it->to;
  // Otherwise the orbit is r with its lower- or upper-case form.
  if (char32_t l = ToLowerRune(r); l != r) return l;
  // A rune without case comes back unchanged here, so its orbit is just itself and a walk over it
  // ends at once.
  return ToUpperRune(r);
}

// utf8.DecodeLastRuneInString, built on the forward decoder.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  const size_t limit = end >= 4 ? end - 4 : 0;
  // Steps back over continuation bytes, at most four bytes in all, the longest UTF-8 sequence,
  // until a byte that can start a rune.
  for (size_t start = end; start-- > limit;) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      DecodedRune d = DecodeRune(s.substr(start));
      // The sequence must end exactly at the end of s. In C3 A9 80 the lead byte C3 is three bytes
      // back but decodes to two, so the trailing 80 stands alone as an invalid byte of width one.
      if (d.width != end - start) return {kRuneError, 1};
      return d;
    }
  }
  return {kRuneError, 1};
}

// strings.Map with a rune mapping that never drops a rune.
std::string mapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // The cast to one byte relies on the mapping keeping ASCII within ASCII, as both mappings
      // passed in this file do.
      out += static_cast<char>(map(b));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // An invalid byte decodes as U+FFFD and is written as such, as strings.Map does.
    AppendRune(out, map(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

// Writes the highest nibble first and pads with zeros: value 0x1F with two digits gives shifts 4
// and 0, hence "1f". Bits above the requested digits are lost.
void appendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r) {
  // Tested before IsPrint, which accepts both characters and would let them through bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
}

bool asciiInSet(std::string_view cutset, unsigned char c) {
  return cutset.find(static_cast<char>(c)) != std::string_view::npos;
}

// strings.ContainsRune over a cutset that may hold non-ASCII runes.
bool cutsetHasRune(std::string_view cutset, char32_t r) {
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    // An invalid byte in the cutset decodes as U+FFFD and therefore matches U+FFFD as well as any
    // invalid byte in the trimmed text.
    if (d.rune == r) return true;
    cutset.remove_prefix(d.width);
  }
  return false;
}

template <typename Pred>
std::string_view trimLeftFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!pred(d.rune)) break;
    s.remove_prefix(d.width);
  }
  return s;
}

template <typename Pred>
std::string_view trimRightFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    DecodedRune d = decodeLastRune(s);
    if (!pred(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

bool allAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return inRanges(unicode::kWhiteSpace, r);
}

bool IsPrint(char32_t r) {
  // Within Latin-1 the plain space counts as printable, while the no-break space 0xA0 and the soft
  // hyphen 0xAD do not.
  if (r <= 0xFF) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  return inRanges(unicode::kPrint, r);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return toCase(r, CaseKind::kLower);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return toCase(r, CaseKind::kUpper);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The width tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8. A
    // lone FF is thus written as \xff and its value is not lost.
    if (d.width == 1 && d.rune == kRuneError) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

// Besides the ASCII controls and DEL this covers the C1 range and the line and paragraph
// separators U+2028 and U+2029.
bool IsControlRune(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

// Decodes rather than scanning bytes, since 0x80 to 0x9F also occur as continuation bytes of
// ordinary runes. Invalid bytes do not count as controls, although EscapeControls does rewrite
// them.
bool HasControl(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsControlRune(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

// Bytes suffice here: those of a multi-byte rune are all 0x80 or above. C1 controls go unnoticed.
bool HasAsciiControl(std::string_view s) {
  return std::ranges::any_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Backslashes and quotes already in s are copied as they are, so the result cannot be unescaped
// unambiguously, unlike that of Quote.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else if (IsControlRune(d.rune)) {
      appendEscapedRune(out, d.rune);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  return trimRightFunc(trimLeftFunc(s, IsSpace), IsSpace);
}

std::string ToLower(std::string_view s) { return mapRunes(s, ToLowerRune); }

std::string ToUpper(std::string_view s) { return mapRunes(s, ToUpperRune); }

// Compares rune by rune, so the byte lengths may differ. Invalid bytes all decode to U+FFFD and
// compare equal to one another.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    a.remove_prefix(da.width);
    b.remove_prefix(db.width);
    char32_t sr = da.rune;
    char32_t tr = db.rune;
    if (sr == tr) continue;
    if (tr < sr) std::swap(sr, tr);
    // Walk the orbit of the smaller rune up to the larger one.
    char32_t r = simpleFold(sr);
    while (r != sr && r < tr) r = simpleFold(r);
    // The walk stops on reaching or passing the larger rune, or on wrapping round to its start;
    // the runes match only if it stopped exactly on the larger one.
    if (r != tr) return false;
  }
  return a.empty() && b.empty();
}

// Here npos in start means "between fields", so runs of white space produce no empty elements: "
// a b " gives "a" and "b", and a blank string gives an empty vector.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// With a separator, empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty s gives one
// empty element. With an empty separator, an empty s gives none.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence; an invalid byte is an element of its own.
    while (!s.empty()) {
      DecodedRune d = DecodeRune(s);
      out.emplace_back(s.substr(0, d.width));
      s.remove_prefix(d.width);
    }
    return out;
  }
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TrimLeftChars(std::string_view s, std::string_view cutset) {
  // An ASCII cutset can be matched bytewise even if s is not ASCII, because no byte of a
  // multi-byte rune is below 0x80.
  if (allAscii(cutset)) {
    size_t i = 0;
    while (i < s.size() && asciiInSet(cutset, static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
  }
  return trimLeftFunc(s, [cutset](char32_t r) { return cutsetHasRune(cutset, r); });
}

std::string_view TrimRightChars(std::string_view s, std::string_view cutset) {
  if (allAscii(cutset)) {
    size_t n = s.size();
    while (n > 0 && asciiInSet(cutset, static_cast<unsigned char>(s[n - 1]))) --n;
    return s.substr(0, n);
  }
  return trimRightFunc(s, [cutset](char32_t r) { return cutsetHasRune(cutset, r); });
}

std::string_view TrimChars(std::string_view s, std::string_view cutset) {
  return TrimRightChars(TrimLeftChars(s, cutset), cutset);
}

namespace {

Error numberError(std::string_view fn, std::string_view s, std::string_view what) {
  return Error(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s), what));
}

// The magnitude of decimal digits as Go's ParseUint scans them: the first non-digit is a
// syntax error, an overflow met before it a range error.
enum class DigitsFault { kNone, kSyntax, kRange };
// Sets out only on success. The scan stops at the first fault, so a stray character after an
// overflow is still reported as a range error.
DigitsFault scanDecimal(std::string_view s, unsigned long long& out) {
  if (s.empty()) return DigitsFault::kSyntax;
  unsigned long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return DigitsFault::kSyntax;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, as n * 10 + d could wrap. At n = 1844674407370955161 a digit 5
    // still fits and yields the 64-bit maximum, while 6 is refused.
    if (n > (~0ULL - d) / 10) return DigitsFault::kRange;
    n = n * 10 + d;
  }
  out = n;
  return DigitsFault::kNone;
}

}  // namespace

// Accepts one leading sign; a sign alone leaves no digits and is a syntax error. Errors quote the
// whole input, sign included.
Result<long long> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned long long magnitude = 0;
  switch (scanDecimal(digits, magnitude)) {
    case DigitsFault::kSyntax:
      return Fail(numberError("Atoi", s, "invalid syntax"));
    case DigitsFault::kRange:
      return Fail(numberError("Atoi", s, "value out of range"));
    case DigitsFault::kNone:
      break;
  }
  constexpr unsigned long long kLimit = 1ULL << 63;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without it.
  if (magnitude > (negative ? kLimit : kLimit - 1)) {
    return Fail(numberError("Atoi", s, "value out of range"));
  }
  if (negative)
    return magnitude == kLimit ? static_cast<long long>(-(kLimit - 1) - 1)
                               : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

// Takes no sign at all, so "+5" is a syntax error here although Atoi accepts it.
Result<unsigned long long> ParseUintDecimal(std::string_view s) {
  unsigned long long value = 0;
  switch (scanDecimal(s, value)) {
    case DigitsFault::kSyntax:
      return Fail(numberError("ParseUint", s, "invalid syntax"));
    case DigitsFault::kRange:
      return Fail(numberError("ParseUint", s, "value out of range"));
    case DigitsFault::kNone:
      break;
  }
  return value;
}

}  // namespace harbex::sys
