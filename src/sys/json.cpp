#include "sys/json.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "sys/base64.hpp"
#include "sys/utf8.hpp"

namespace harbex::sys {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Encoding

// Printable ASCII that is written as it is; everything else goes through the cases below.
bool isPlainByte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, most of any text, are copied at once rather than byte by byte.
    size_t plain = i;
    while (plain < s.size() && isPlainByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        default:
          break;
      }
      // "<", ">" and "&" are escaped so that the output can sit inside HTML unchanged.
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

template <typename T>
void appendInteger(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest decimal digits that read back as `a` (finite, not negative), without leading or
// trailing zeros, and the power of ten of the first digit: 1.5e-7 is {"15", -7}, 0 is {"0", 0}.
// fmt's "{}" writes these digits (plain or with an exponent, its own choice), so only the point
// moves. libstdc++'s floating std::to_chars gives the same digits, but its object carries the
// long double paths that need libm, and loading libm costs every start of the agent.
struct Decimal {
  std::string digits;
  int exp = 0;
};

Decimal shortestDecimal(double a) {
  char buf[64];
  const auto written = fmt::format_to_n(buf, sizeof buf, "{}", a);
  std::string_view text(buf, std::min(written.size, sizeof buf));
  int exp = 0;
  if (const size_t e = text.find('e'); e != std::string_view::npos) {
    std::string_view expText = text.substr(e + 1);
    if (expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);
    text = text.substr(0, e);
  }
  Decimal d;
  const size_t point = std::min(text.find('.'), text.size());
  for (char c : text) {
    if (c != '.') d.digits.push_back(c);
  }
  const size_t lead = std::min(d.digits.find_first_not_of('0'), d.digits.size());
  if (lead == d.digits.size()) return Decimal{"0", 0};
  d.digits.erase(0, lead);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  d.exp = static_cast<int>(point) - 1 - static_cast<int>(lead) + exp;
  return d;
}

// Plain notation pads the shortest digits with zeros: Go writes 2^64 as 18446744073709552000,
// not exactly as 18446744073709551616.
void appendPlain(std::string& out, const Decimal& d) {
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
    return;
  }
  const auto whole = static_cast<size_t>(d.exp) + 1;
  if (d.digits.size() <= whole) {
    out += d.digits;
    out.append(whole - d.digits.size(), '0');
    return;
  }
  out.append(d.digits, 0, whole);
  out.push_back('.');
  out.append(d.digits, whole);
}

// Go's 'e' form as encoding/json trims it: "1e+21", "1.5e-7" (no leading zero in a negative
// exponent), "5e-324".
void appendScientific(std::string& out, const Decimal& d) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out += d.exp < 0 ? "e-" : "e+";
  appendInteger(out, d.exp < 0 ? -d.exp : d.exp);
}

void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Never produced by Decode and never held by a record; written as null rather than as a
    // token no JSON reader accepts.
    out += "null";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const Decimal d = shortestDecimal(a);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    appendPlain(out, d);
  } else {
    appendScientific(out, d);
  }
}

void appendNewline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes a value that is no container, or an empty one; returns false for a container that has
// elements, which the caller opens.
bool appendLeaf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      appendInteger(out, v.get<long long>());
      return true;
    case Json::value_t::number_unsigned:
      appendInteger(out, v.get<unsigned long long>());
      return true;
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      return true;
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array:
      if (!v.empty()) return false;
      out += "[]";
      return true;
    case Json::value_t::object:
      if (!v.empty()) return false;
      out += "{}";
      return true;
    default:  // null, and the binary and discarded kinds no JSON text holds
      out += "null";
      return true;
  }
}

// Containers are walked with a heap stack of their own, so that the depth of a document (up to
// the decoder's limit) is no threat to the thread's stack.
void appendValue(std::string& out, const Json& root, bool indent) {
  struct Level {
    const Json* container;
    size_t next;
  };
  std::vector<Level> open;
  const Json* v = &root;
  while (true) {
    if (!appendLeaf(out, *v)) {
      out.push_back(v->is_object() ? '{' : '[');
      open.push_back({v, 0});
    }
    v = nullptr;
    while (!open.empty() && v == nullptr) {
      Level& top = open.back();
      const bool object = top.container->is_object();
      if (top.next == top.container->size()) {
        if (indent) appendNewline(out, static_cast<int>(open.size()) - 1);
        out.push_back(object ? '}' : ']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (indent) appendNewline(out, static_cast<int>(open.size()));
      if (object) {
        const auto& member = top.container->get_ref<const Json::object_t&>().begin()[top.next];
        appendString(out, member.first);
        out += indent ? ": " : ":";
        v = &member.second;
      } else {
        v = &(*top.container)[top.next];
      }
      ++top.next;
    }
    if (v == nullptr) return;
  }
}

// Applies `visit` to every value of the tree, parents before their elements, with a heap stack
// rather than recursion. `visit` may replace the value it is given.
template <typename Visit>
void visitTree(Json& root, Visit&& visit) {
  std::vector<Json*> pending = {&root};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    visit(*v);
    if (v->is_object()) {
      for (auto& member : v->get_ref<Json::object_t&>()) pending.push_back(&member.second);
    } else if (v->is_array()) {
      for (Json& e : *v) pending.push_back(&e);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Go's quoteChar: the offending byte as it appears in syntax error messages.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  // The bytes with a one-letter escape, and their letters, position by position.
  static constexpr std::string_view kNamed = "\a\b\f\n\r\t\v\\";
  static constexpr std::string_view kLetter = "abfnrtv\\";
  if (const size_t at = kNamed.find(static_cast<char>(c)); at != std::string_view::npos) {
    s.push_back('\\');
    s.push_back(kLetter[at]);
  } else if (c < 0x20 || c == 0x7F) {
    s += "\\x";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  } else if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c <= 0xA0 || c == 0xAD) {
    // The byte reads as the rune U+00XX; C1 controls, no-break space and soft hyphen are not
    // printable and are written as escapes.
    s += "\\u00";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  } else {
    AppendRune(s, c);
  }
  s += "'";
  return s;
}

constexpr int kMaxDepth = 10000;

// An object of `members` in sorted byte order keeping the last of repeated keys: the form a Go
// map has once decoded, and the order it is encoded in.
Json sortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    obj.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's ParseFloat of a well-formed JSON number: correctly rounded; a value too small rounds to
// zero or a subnormal as it does, and only a value too large (rounding to infinity) is refused.
// strtod_l in the C locale reads "." as the point whatever locale the process runs in.
// (libstdc++'s floating std::from_chars would serve, but like to_chars it brings libm with it.)
bool parseFloat(std::string_view text, double& out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string s(text);
  out = c_locale ? strtod_l(s.c_str(), nullptr, c_locale) : std::strtod(s.c_str(), nullptr);
  return !std::isinf(out);
}

// A reader that accepts exactly what Go's scanner accepts and reports the
// first fault with Go's wording. Numbers out of float64 range are remembered and reported only
// once the whole text proved well formed, as Go validates syntax before it converts values.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Json> Document() {
    Json v = HX_TRY(Value(0));
    HX_TRY(End());
    return v;
  }

  Status End() {
    skipSpace();
    if (pos_ < in_.size()) return syntax("after top-level value");
    if (rangeError_) return Fail(*rangeError_);
    return Ok();
  }

  // Reads one value. Containers are kept on a heap stack of their own rather than on the call
  // stack, so that a hostile document nested to the depth limit cannot exhaust the thread's
  // stack. `depth` counts the containers the value already sits in.
  Result<Json> Value(int depth) {
    std::vector<Frame> open;
    while (true) {
      skipSpace();
      if (atEnd()) return eof();
      Json value;
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (depth + static_cast<int>(open.size()) + 1 > kMaxDepth) {
          return syntax("exceeded max depth");
        }
        ++pos_;
        open.emplace_back().object = c == '{';
        if (!HX_TRY(emptyContainer(c == '{' ? '}' : ']'))) {
          if (c == '{') open.back().key = HX_TRY(memberKey());
          continue;
        }
        value = finish(open.back());
        open.pop_back();
      } else {
        value = HX_TRY(scalar());
      }
      // Hand the value to the container it belongs to, closing containers as their ends come.
      while (!open.empty()) {
        Frame& top = open.back();
        if (top.object) {
          top.members.emplace_back(std::move(top.key), std::move(value));
        } else {
          top.array.push_back(std::move(value));
        }
        if (HX_TRY(nextElement(top.object))) {
          if (top.object) top.key = HX_TRY(memberKey());
          break;
        }
        value = finish(top);
        open.pop_back();
      }
      if (open.empty()) return value;
    }
  }

  // Reads a string literal starting at the opening quote.
  Result<std::string> String() {
    ++pos_;
    std::string out;
    while (true) {
      if (atEnd()) return eof();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return syntax("in string literal");
      if (c == '\\') {
        HX_TRY(escape(out));
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      DecodedRune d = DecodeRune(in_.substr(pos_));
      if (d.rune == 0xFFFD && d.width == 1) {
        AppendRune(out, 0xFFFD);
      } else {
        out.append(in_.substr(pos_, d.width));
      }
      pos_ += d.width;
    }
  }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  std::unexpected<Error> syntax(std::string_view context) const {
    return Failf("invalid character {} {}", quoteChar(static_cast<unsigned char>(in_[pos_])),
                 context);
  }
  // The input ended. Go then feeds its scanner one space: where a space is no valid next byte
  // (inside an escape, a literal or a number: `context` names it), the error is about that
  // space; elsewhere the text was merely cut short.
  std::unexpected<Error> eof(std::string_view context = {}) const {
    if (!context.empty() && !stream_) return Failf("invalid character ' ' {}", context);
    return Fail(Error(stream_ ? "unexpected EOF" : "unexpected end of JSON input"));
  }

  // Go's stream decoder names a value cut short "unexpected EOF" where Unmarshal says
  // "unexpected end of JSON input".
  void StreamMode() { stream_ = true; }
  // Objects keep their members as the document has them, repeated keys included.
  void DocumentOrder() { documentOrder_ = true; }

 private:
  Status escape(std::string& out) {
    ++pos_;
    if (atEnd()) return eof("in string escape code");
    const char c = in_[pos_];
    ++pos_;
    // The single-character escapes and the bytes they stand for, position by position.
    static constexpr std::string_view kEscaped = "\"\\/bfnrt";
    static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
    if (const size_t at = kEscaped.find(c); at != std::string_view::npos) {
      out.push_back(kMeaning[at]);
      return Ok();
    }
    if (c != 'u') {
      --pos_;
      return syntax("in string escape code");
    }
    char32_t r = HX_TRY(hex4());
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate followed by an escaped low one is one rune; any other surrogate is
      // replaced, and what follows it is read on its own.
      if (r < 0xDC00 && in_.substr(pos_, 2) == "\\u" && pos_ + 6 <= in_.size()) {
        char32_t lo = 0;
        bool hex = true;
        for (size_t i = 2; i < 6; ++i) {
          int h = hexValue(in_[pos_ + i]);
          if (h < 0) hex = false;
          lo = (lo << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
        }
        if (hex && lo >= 0xDC00 && lo <= 0xDFFF) {
          pos_ += 6;
          AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
          return Ok();
        }
      }
      r = 0xFFFD;
    }
    AppendRune(out, r);
    return Ok();
  }

  Result<char32_t> hex4() {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      constexpr std::string_view context = "in \\u hexadecimal character escape";
      if (atEnd()) return eof(context);
      int h = hexValue(in_[pos_]);
      if (h < 0) return syntax(context);
      r = (r << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return r;
  }

  Result<Json> literal(std::string_view word, Json value) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd() || in_[pos_] != word[i]) {
        const std::string context = fmt::format("in literal {} (expecting '{}')", word, word[i]);
        return atEnd() ? eof(context) : syntax(context);
      }
    }
    return value;
  }

  void digits() {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }

  // Scans the number's grammar and returns its text.
  Result<std::string_view> numberText() {
    const size_t start = pos_;
    if (in_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return eof("in numeric literal");
      if (!isDigit(in_[pos_])) return syntax("in numeric literal");
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return eof("after decimal point in numeric literal");
      if (!isDigit(in_[pos_])) return syntax("after decimal point in numeric literal");
      digits();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (atEnd()) return eof("in exponent of numeric literal");
      if (!isDigit(in_[pos_])) return syntax("in exponent of numeric literal");
      digits();
    }
    return in_.substr(start, pos_ - start);
  }

  Result<Json> number() {
    std::string_view text = HX_TRY(numberText());
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const bool integral = text.find_first_of(".eE") == std::string_view::npos;
    if (integral && text != "-0") {
      if (text[0] == '-') {
        long long v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Json(v);
      } else {
        unsigned long long v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Json(v);
      }
    }
    double d = 0;
    if (!parseFloat(text, d)) {
      if (!rangeError_) {
        rangeError_ =
            Error::Format("json: cannot unmarshal number {} into Go value of type float64", text);
      }
      d = 0;
    }
    return Json(d);
  }

  Result<Json> scalar() {
    switch (in_[pos_]) {
      case '"': {
        std::string str = HX_TRY(String());
        return Json(std::move(str));
      }
      case 't':
        return literal("true", Json(true));
      case 'f':
        return literal("false", Json(false));
      case 'n':
        return literal("null", Json(nullptr));
      default:
        if (in_[pos_] == '-' || isDigit(in_[pos_])) return number();
        return syntax("looking for beginning of value");
    }
  }

  // A container being read: its elements so far and, in an object, the key of the next member.
  struct Frame {
    bool object = false;
    Json array = Json::array();
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
  };

  Json finish(Frame& frame) const {
    if (!frame.object) return std::move(frame.array);
    if (!documentOrder_) return sortedObject(std::move(frame.members));
    Json out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    obj.reserve(frame.members.size());
    // Appended to the member list itself: the map's own insertion would merge repeated keys.
    for (auto& [key, value] : frame.members) obj.emplace_back(std::move(key), std::move(value));
    return out;
  }

  // After an opening bracket: whether the container is empty (its closing bracket is consumed).
  Result<bool> emptyContainer(char close) {
    skipSpace();
    if (atEnd()) return eof();
    if (in_[pos_] != close) return false;
    ++pos_;
    return true;
  }

  // A member's key and the colon after it.
  Result<std::string> memberKey() {
    skipSpace();
    if (atEnd()) return eof();
    if (in_[pos_] != '"') return syntax("looking for beginning of object key string");
    std::string key = HX_TRY(String());
    skipSpace();
    if (atEnd()) return eof();
    if (in_[pos_] != ':') return syntax("after object key");
    ++pos_;
    return key;
  }

  // After an element: true for a comma, false for the closing bracket.
  Result<bool> nextElement(bool object) {
    skipSpace();
    if (atEnd()) return eof();
    if (in_[pos_] == ',') {
      ++pos_;
      return true;
    }
    if (in_[pos_] == (object ? '}' : ']')) {
      ++pos_;
      return false;
    }
    return syntax(object ? "after object key:value pair" : "after array element");
  }

 public:
  // Reads the members of an object starting at "{", handing each to `visit` in document order.
  template <typename Visit>
  Status Members(int depth, Visit&& visit) {
    ++pos_;
    if (HX_TRY(emptyContainer('}'))) return Ok();
    do {
      std::string key = HX_TRY(memberKey());
      Json value = HX_TRY(Value(depth + 1));
      HX_TRY(visit(std::move(key), std::move(value)));
    } while (HX_TRY(nextElement(true)));
    return Ok();
  }

  // Scans one value without building it: see ScanUnique. Containers are kept on a heap stack,
  // as in Value, so that nesting to the depth limit cannot exhaust the thread's stack.
  Status Unique(const std::vector<JsonKeyPath>& raw_paths,
                std::vector<std::optional<std::string_view>>& raw) {
    std::vector<ScanFrame> open;
    while (true) {
      skipSpace();
      if (atEnd()) return eof();
      const size_t start = pos_;
      const int match = matchingPath(open, raw_paths);
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (static_cast<int>(open.size()) + 1 > kMaxDepth) return syntax("exceeded max depth");
        ++pos_;
        open.push_back(ScanFrame{c == '{', start, match, {}, {}});
        if (!HX_TRY(emptyContainer(c == '{' ? '}' : ']'))) {
          if (c == '{') HX_TRY(uniqueKey(open.back()));
          continue;
        }
        open.pop_back();
      } else {
        HX_TRY(skipScalar());
      }
      keep(raw, match, start);
      // Close the containers whose ends come next, keeping the text of those that are wanted.
      while (!open.empty()) {
        ScanFrame& top = open.back();
        if (HX_TRY(nextElement(top.object))) {
          if (top.object) HX_TRY(uniqueKey(top));
          break;
        }
        keep(raw, top.match, top.start);
        open.pop_back();
      }
      if (open.empty()) return End();
    }
  }

 private:
  // A container being scanned: where its text starts, the wanted path it is (or -1), and, in an
  // object, the keys met so far and the key of the member being read.
  struct ScanFrame {
    bool object = false;
    size_t start = 0;
    int match = -1;
    std::unordered_set<std::string> keys;
    std::string key;
  };

  // The index of the path in `raw_paths` that names the value about to be read, or -1. The
  // value's path is the current key of every open container, all of them objects.
  static int matchingPath(const std::vector<ScanFrame>& open,
                          const std::vector<JsonKeyPath>& raw_paths) {
    for (size_t i = 0; i < raw_paths.size(); ++i) {
      const JsonKeyPath& want = raw_paths[i];
      if (want.size() != open.size()) continue;
      bool same = true;
      for (size_t d = 0; same && d < open.size(); ++d) {
        same = open[d].object && open[d].key == want[d];
      }
      if (same) return static_cast<int>(i);
    }
    return -1;
  }

  void keep(std::vector<std::optional<std::string_view>>& raw, int match, size_t start) const {
    if (match >= 0) raw[static_cast<size_t>(match)] = in_.substr(start, pos_ - start);
  }

  Status uniqueKey(ScanFrame& frame) {
    frame.key = HX_TRY(memberKey());
    if (!frame.keys.insert(frame.key).second) return Failf("duplicate or invalid JSON key");
    return Ok();
  }

  // A string, literal or number, checked for its grammar and passed over.
  Status skipScalar() {
    switch (in_[pos_]) {
      case '"':
        HX_TRY(String());
        return Ok();
      case 't':
        HX_TRY(literal("true", Json(true)));
        return Ok();
      case 'f':
        HX_TRY(literal("false", Json(false)));
        return Ok();
      case 'n':
        HX_TRY(literal("null", Json(nullptr)));
        return Ok();
      default:
        if (in_[pos_] == '-' || isDigit(in_[pos_])) {
          HX_TRY(numberText());
          return Ok();
        }
        return syntax("looking for beginning of value");
    }
  }

 public:
  const std::optional<Error>& rangeError() const { return rangeError_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::optional<Error> rangeError_;
  bool stream_ = false;
  bool documentOrder_ = false;
};

// ---------------------------------------------------------------------------------------------
// Typed readers

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

std::unexpected<Error> typeError(std::string_view value, std::string_view type,
                                 std::string_view key, std::string_view goType) {
  return Failf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, type, key,
               goType);
}

// Go's foldName for matching a key to an ASCII field name: ASCII letters upper-cased, and the
// two non-ASCII runes whose case fold set holds an ASCII letter (U+017F long s, U+212A Kelvin
// sign) mapped to it. Any other non-ASCII rune is kept and so never matches an ASCII field.
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name.front());
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      name.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(name);
    if (d.rune == 0x17F) {
      out.push_back('S');
    } else if (d.rune == 0x212A) {
      out.push_back('K');
    } else {
      AppendRune(out, d.rune);
    }
    name.remove_prefix(d.width);
  }
  return out;
}

bool fieldMatches(std::string_view key, std::string_view field) {
  return key == field || foldName(key) == foldName(field);
}

// The field name a reader looks up: the last segment of a dotted error path.
std::string_view fieldName(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The member for field `path`, or nullptr when it is absent, null, or `object` is no object.
const Json* member(const Json& object, std::string_view path) {
  const Json* v = FindField(object, fieldName(path));
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The member for a list or map field, or nullptr when there is nothing more to read: absent,
// or null, which clears `out` as Go sets a nil slice or map.
template <typename Collection>
const Json* collection(const Json& object, std::string_view path, Collection& out, bool& present) {
  const Json* v = FindField(object, fieldName(path));
  if (v != nullptr && v->is_null()) {
    out.clear();
    present = false;
    return nullptr;
  }
  return v;
}

// One string element of a list or map field; null reads as "".
Result<std::string> element(const Json& e, std::string_view type, std::string_view path) {
  if (e.is_null()) return std::string();
  if (!e.is_string()) return typeError(kindName(e), type, path, "string");
  return e.get<std::string>();
}

bool isKnown(std::string_view key, const std::vector<std::string_view>& known) {
  return std::any_of(known.begin(), known.end(),
                     [&](std::string_view field) { return fieldMatches(key, field); });
}

std::string numberText(const Json& v) {
  std::string s;
  appendValue(s, v, false);
  return s;
}

// Reads an integer within [lo, hi]; a fraction, an exponent or a value out of range is Go's
// "cannot unmarshal number <n>" error.
template <typename T>
Status readInteger(const Json& object, std::string_view type, std::string_view key,
                   std::string_view goType, long double lo, long double hi, T& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_number()) return typeError(kindName(*v), type, key, goType);
  const auto bad = [&] { return typeError("number " + numberText(*v), type, key, goType); };
  if (v->is_number_float()) {
    // Only the literal "-0" reaches here as an integer a signed field accepts.
    const double d = v->get<double>();
    if (d == 0 && std::signbit(d) && lo < 0) {
      out = 0;
      return Ok();
    }
    return bad();
  }
  if (v->is_number_unsigned()) {
    const unsigned long long u = v->get<unsigned long long>();
    if (static_cast<long double>(u) > hi) return bad();
    out = static_cast<T>(u);
    return Ok();
  }
  const long long s = v->get<long long>();
  if (static_cast<long double>(s) < lo || static_cast<long double>(s) > hi) return bad();
  out = static_cast<T>(s);
  return Ok();
}

}  // namespace

std::string EncodeIndent(const Json& value) {
  std::string out;
  appendValue(out, value, true);
  out.push_back('\n');
  return out;
}

std::string EncodeCompact(const Json& value) {
  std::string out;
  appendValue(out, value, false);
  return out;
}

std::string EncodeString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::string EncodeFloat(double value) {
  std::string out;
  appendFloat(out, value);
  return out;
}

Result<Json> Decode(std::string_view bytes) { return Parser(bytes).Document(); }

Result<Json> DecodeInDocumentOrder(std::string_view bytes) {
  Parser p(bytes);
  p.DocumentOrder();
  return p.Document();
}

Result<Json> DecodeFirst(std::string_view bytes) {
  Parser p(bytes);
  p.StreamMode();
  p.skipSpace();
  if (p.atEnd()) return Failf("EOF");
  Json value = HX_TRY(p.Value(0));
  if (p.rangeError()) return Fail(*p.rangeError());
  return value;
}

Json ToGoAny(Json value) {
  visitTree(value, [](Json& v) {
    // number_integer covers both signed and unsigned kinds.
    if (!v.is_number_integer()) return;
    v = v.is_number_unsigned() ? Json(static_cast<double>(v.get<unsigned long long>()))
                               : Json(static_cast<double>(v.get<long long>()));
  });
  return value;
}

Json SortKeys(Json value) {
  visitTree(value, [](Json& v) {
    if (!v.is_object()) return;
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(v.size());
    for (auto& [k, e] : v.get_ref<Json::object_t&>()) members.emplace_back(k, std::move(e));
    v = sortedObject(std::move(members));
  });
  return value;
}

bool FieldKeyMatches(std::string_view key, std::string_view field) {
  return fieldMatches(key, field);
}

const Json* FindField(const Json& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(field); it != object.end()) return &*it;
  for (const auto& [key, value] : object.items()) {
    if (fieldMatches(key, field)) return &value;
  }
  return nullptr;
}

Status RefuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known) {
  if (!object.is_object()) return Ok();
  for (const auto& [key, value] : object.items()) {
    if (!isKnown(key, known)) return Failf("json: unknown field {}", EncodeString(key));
  }
  return Ok();
}

Status RefuseUnknownKeys(const ScannedObject& object, const std::vector<std::string_view>& known) {
  for (const ScannedMember& m : object.members) {
    if (!isKnown(m.key, known)) return Failf("json: unknown field {}", EncodeString(m.key));
  }
  return Ok();
}

Result<ScannedObject> ScanObject(std::string_view bytes) {
  Parser p(bytes);
  p.skipSpace();
  if (p.atEnd()) return p.eof();
  if (p.peek() != '{') return p.syntax("looking for beginning of object");
  ScannedObject out;
  HX_TRY(p.Members(0, [&](std::string key, Json value) -> Status {
    out.members.push_back({std::move(key), std::move(value)});
    return Ok();
  }));
  if (p.rangeError()) return Fail(*p.rangeError());
  p.skipSpace();
  out.trailing = !p.atEnd();
  return out;
}

Result<std::vector<std::optional<std::string_view>>> ScanUnique(
    std::string_view bytes, const std::vector<JsonKeyPath>& raw_paths) {
  std::vector<std::optional<std::string_view>> raw(raw_paths.size());
  Parser p(bytes);
  HX_TRY(p.Unique(raw_paths, raw));
  return raw;
}

Status ReadString(const Json& object, std::string_view type, std::string_view key,
                  std::string& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return typeError(kindName(*v), type, key, "string");
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const Json& object, std::string_view type, std::string_view key, bool& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return typeError(kindName(*v), type, key, "bool");
  out = v->get<bool>();
  return Ok();
}

Status ReadInt64(const Json& object, std::string_view type, std::string_view key, long long& out) {
  return readInteger(object, type, key, "int64", -9223372036854775808.0L, 9223372036854775807.0L,
                     out);
}

Status ReadInt(const Json& object, std::string_view type, std::string_view key, long long& out) {
  return readInteger(object, type, key, "int", -9223372036854775808.0L, 9223372036854775807.0L,
                     out);
}

Status ReadUint64(const Json& object, std::string_view type, std::string_view key,
                  unsigned long long& out) {
  return readInteger(object, type, key, "uint64", 0.0L, 18446744073709551615.0L, out);
}

Status ReadUint32(const Json& object, std::string_view type, std::string_view key,
                  unsigned int& out) {
  return readInteger(object, type, key, "uint32", 0.0L, 4294967295.0L, out);
}

Status ReadStringList(const Json& object, std::string_view type, std::string_view key,
                      std::vector<std::string>& out, bool& present) {
  const Json* v = collection(object, key, out, present);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return typeError(kindName(*v), type, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& e : *v) list.push_back(HX_TRY(element(e, type, key)));
  out = std::move(list);
  present = true;
  return Ok();
}

Status ReadStringMap(const Json& object, std::string_view type, std::string_view key,
                     std::map<std::string, std::string>& out, bool& present) {
  const Json* v = collection(object, key, out, present);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return typeError(kindName(*v), type, key, "map[string]string");
  // Go adds the members to a map that already holds entries.
  for (const auto& [k, e] : v->items()) out[k] = HX_TRY(element(e, type, key));
  present = true;
  return Ok();
}

Status ReadDouble(const Json& object, std::string_view type, std::string_view key, double& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_number()) return typeError(kindName(*v), type, key, "float64");
  out = v->get<double>();
  return Ok();
}

Result<const Json*> ReadObject(const Json& object, std::string_view type, std::string_view key,
                               std::string_view goType) {
  const Json* v = member(object, key);
  if (v != nullptr && !v->is_object()) return typeError(kindName(*v), type, key, goType);
  return v;
}

Result<const Json*> ReadArray(const Json& object, std::string_view type, std::string_view key,
                              std::string_view goType) {
  const Json* v = member(object, key);
  if (v != nullptr && !v->is_array()) return typeError(kindName(*v), type, key, goType);
  return v;
}

Status RequireElementObject(const Json& element, std::string_view type, std::string_view key,
                            std::string_view goType) {
  if (element.is_null() || element.is_object()) return Ok();
  return typeError(kindName(element), type, key, goType);
}

Status ReadBytes(const Json& object, std::string_view type, std::string_view key,
                 std::string& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return typeError(kindName(*v), type, key, "[]uint8");
  out = HX_TRY(Base64Decode(v->get_ref<const std::string&>()));
  return Ok();
}

Status RequireObject(const Json& value, std::string_view goType) {
  if (value.is_null() || value.is_object()) return Ok();
  return Failf("json: cannot unmarshal {} into Go value of type {}", kindName(value), goType);
}

}  // namespace harbex::sys
