/*
 * Turns a command's arguments into values stored through typed pointers, using Go's rules for
 * numbers, booleans and usage text. The defining methods write the default through the pointer and
 * record a Flag; Parse then repeats parseOne, which splits one argument into name and value, finds
 * the Flag and lets set convert the text by the pointer type held in the variant. Define flags
 * before calling Parse: an unrecorded name is an error, and a later definition would overwrite the
 * target with its default. The targets must stay alive as long as the set can still parse.
 */
#include "sys/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "sys/text.hpp"

namespace harbex::sys {

namespace {

// Sets the one bit that separates the ASCII cases, so 'B' (0x42) becomes 'b' (0x62). Other
// characters may change too, but only a letter can give a result in a..z, which is what the
// callers compare against.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's underscoreOK: underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Picks the base from the prefix and accumulates digits, leaving `out` at 0 on failure. Signs are
// not accepted here; ParseGoInt64 strips them first. "010" is octal and gives 8.
NumberError ParseGoUint64(std::string_view s, unsigned long long& out) {
  out = 0;
  if (s.empty()) return NumberError::kSyntax;
  // The underscore check needs the text with its prefix, which is cut from `s` below.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls to the octal branch, where
    // 'x' counts as digit 33 and is a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing to loop over and succeeds with 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
  // The smallest n whose product with the base no longer fits. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620, above the maximum of
  // 18446744073709551615.
  const unsigned long long cutoff = kMax / base + 1;
  bool underscores = false;
  unsigned long long n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumberError::kSyntax;
    }
    if (d >= base) return NumberError::kSyntax;
    // Go reports overflow as soon as it happens, even if a bad digit follows.
    if (n >= cutoff) return NumberError::kRange;
    n *= base;
    // The product fits, but the sum may wrap: 18446744073709551610 + 6 becomes 0, which is less
    // than n.
    unsigned long long n1 = n + d;
    if (n1 < n) return NumberError::kRange;
    n = n1;
  }
  // Checked after the digits, so an overflowing number with misplaced underscores reports kRange.
  if (underscores && !underscoreOK(s0)) return NumberError::kSyntax;
  out = n;
  return NumberError::kNone;
}

// Strips one sign and parses the magnitude unsigned. A lone sign or a second one, as in "--5",
// comes back from ParseGoUint64 as kSyntax.
NumberError ParseGoInt64(std::string_view s, long long& out) {
  out = 0;
  if (s.empty()) return NumberError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  unsigned long long un = 0;
  NumberError err = ParseGoUint64(s, un);
  if (err == NumberError::kSyntax) return err;
  constexpr unsigned long long kCutoff = 1ULL << 63;
  // The negative side reaches one further: a magnitude of 2^63 is valid with '-' and out of range
  // without it.
  if (err == NumberError::kRange || (!neg && un >= kCutoff) || (neg && un > kCutoff)) {
    return NumberError::kRange;
  }
  // Negating while still unsigned avoids signed overflow for 2^63, which has no positive long
  // long.
  out = neg ? static_cast<long long>(0 - un) : static_cast<long long>(un);
  return NumberError::kNone;
}

// Matches whole words exactly, so "tRUE" fails. Unlike the number parsers, it leaves `out`
// untouched on failure.
bool ParseGoBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

void FlagSet::define(Target target, std::string_view name, std::string def,
                     std::string_view type_word, std::string_view usage) {
  flags_.push_back(Flag{name, usage, std::move(def), type_word, target});
}

void FlagSet::Bool(bool* target, std::string_view name, bool def, std::string_view usage) {
  *target = def;
  define(target, name, def ? "true" : "false", "", usage);
}

void FlagSet::Int(long long* target, std::string_view name, long long def, std::string_view usage) {
  *target = def;
  define(target, name, std::to_string(def), "int", usage);
}

void FlagSet::Int64(long long* target, std::string_view name, long long def,
                    std::string_view usage) {
  Int(target, name, def, usage);
}

void FlagSet::Uint64(unsigned long long* target, std::string_view name, unsigned long long def,
                     std::string_view usage) {
  *target = def;
  define(target, name, std::to_string(def), "uint", usage);
}

void FlagSet::String(std::string* target, std::string_view name, std::string_view def,
                     std::string_view usage) {
  *target = def;
  define(target, name, std::string(def), "string", usage);
}

// The first match wins if a name was defined twice. The pointer refers into flags_, so a later
// define may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// The pointer type selects the conversion. A rejected number leaves 0 in the target, while a
// rejected boolean leaves the earlier value.
std::string FlagSet::set(const Flag& flag, std::string_view value) {
  struct Visitor {
    std::string_view value;
    std::string operator()(bool* p) const { return ParseGoBool(value, *p) ? "" : "parse error"; }
    std::string operator()(std::string* p) const {
      *p = std::string(value);
      return "";
    }
    static std::string reason(NumberError e) {
      switch (e) {
        case NumberError::kNone:
          return "";
        case NumberError::kSyntax:
          return "parse error";
        case NumberError::kRange:
          return "value out of range";
      }
      return "parse error";
    }
    std::string operator()(long long* p) const { return reason(ParseGoInt64(value, *p)); }
    std::string operator()(unsigned long long* p) const { return reason(ParseGoUint64(value, *p)); }
  };
  return std::visit(Visitor{value}, flag.target);
}

int FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                      std::vector<std::string>::const_iterator end, FlagError& error) const {
  if (it == end) return 0;
  const std::string& s = *it;
  // An empty argument or a lone "-" is a non-flag and stays for Args().
  if (s.size() < 2 || s[0] != '-') return 0;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++it;
      return 0;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error.message = fmt::format("bad flag syntax: {}", s);
    return -1;
  }
  // Consumed before the lookup, so an undefined flag is absent from Args() after the failure,
  // whereas bad syntax above is left in it.
  ++it;
  bool has_value = false;
  std::string_view value;
  // Splits at the first '=' only: "-a=b=c" gives name "a" and value "b=c". "-a=" counts as having
  // a value, an empty one.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const Flag* flag = find(name);
  if (flag == nullptr) {
    // Reached only when the set defines no such flag itself.
    if (name == "help" || name == "h") {
      error.help = true;
      return -1;
    }
    error.message = fmt::format("flag provided but not defined: -{}", name);
    return -1;
  }
  if (std::holds_alternative<bool*>(flag->target)) {
    // A boolean never takes the next argument: "-dry-run false" leaves "false" as a non-flag.
    if (!has_value) value = "true";
    if (!set(*flag, value).empty()) {
      error.message =
          fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
      return -1;
    }
    return 1;
  }
  // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
  if (!has_value && it != end) {
    value = *it;
    ++it;
    has_value = true;
  }
  if (!has_value) {
    error.message = fmt::format("flag needs an argument: -{}", name);
    return -1;
  }
  if (std::string reason = set(*flag, value); !reason.empty()) {
    error.message = fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, reason);
    return -1;
  }
  return 1;
}

// Flags handled before an error keep their new values, and Args() is filled on failure as well.
bool FlagSet::Parse(const std::vector<std::string>& args, FlagError& error) {
  error = FlagError{};
  auto it = args.begin();
  for (;;) {
    int r = parseOne(it, args.end(), error);
    if (r < 0) {
      rest_.assign(it, args.end());
      return false;
    }
    if (r == 0) break;
  }
  rest_.assign(it, args.end());
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : sorted) {
    std::string line = "  -";
    line += flag->name;
    if (!flag->type_word.empty()) {
      line += ' ';
      line += flag->type_word;
    }
    // A one-letter boolean fits before the first tab stop; everything else wraps.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Go compares the default's text with the zero value's text of the flag's own type.
    const bool is_string = std::holds_alternative<std::string*>(flag->target);
    const bool is_bool = std::holds_alternative<bool*>(flag->target);
    // An int default of 5 adds " (default 5)", while a default of 0 adds nothing.
    const std::string_view zero = is_string ? "" : is_bool ? "false" : "0";
    if (flag->def != zero) {
      line += fmt::format(" (default {})", is_string ? Quote(flag->def) : flag->def);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace harbex::sys
