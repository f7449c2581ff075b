// Go's flag package for one FlagSet of typed flags: the single-dash convention the agent's
// callers (installers, unit files, operators) already speak, with Go's exact complaint texts and
// usage listing, because scripts match on them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harbex::sys {

// Why Parse stopped short. `help` is set for -h/-help (the caller prints the usage and exits 0);
// otherwise `message` is Go's one-line complaint (the caller prints it, then the usage, exit 2).
struct FlagError {
  bool help = false;
  std::string message;
};

// Go's strconv.ParseInt(s, 0, 64) / ParseUint(s, 0, 64). The error is "parse error" for bad
// syntax and "value out of range" for overflow (the texts flag prints after "invalid value").
enum class NumberError { kNone, kSyntax, kRange };
NumberError ParseGoInt64(std::string_view s, long long& out);
NumberError ParseGoUint64(std::string_view s, unsigned long long& out);
// strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseGoBool(std::string_view s, bool& out);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each binds `target`, sets it to `def` and lists the flag with `usage`. Int and Int64 differ
  // only in Go's type; both are 64-bit here and both print as "int". `name` and `usage` are
  // kept as views, not copied (every command start defines all flags, and copying their texts
  // was most of that cost): they must outlive the set, as string literals do.
  void Bool(bool* target, std::string_view name, bool def, std::string_view usage);
  void Int(long long* target, std::string_view name, long long def, std::string_view usage);
  void Int64(long long* target, std::string_view name, long long def, std::string_view usage);
  void Uint64(unsigned long long* target, std::string_view name, unsigned long long def,
              std::string_view usage);
  void String(std::string* target, std::string_view name, std::string_view def,
              std::string_view usage);

  // Parses `args` (the arguments after the command word). Stops at the first non-flag or
  // after "--"; what was not consumed is Args().
  bool Parse(const std::vector<std::string>& args, FlagError& error);
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:\n" followed by PrintDefaults' listing.
  std::string Usage() const;

 private:
  using Target = std::variant<bool*, long long*, unsigned long long*, std::string*>;
  struct Flag {
    std::string_view name;
    std::string_view usage;
    std::string def;             // the default's text form, as Go's DefValue
    std::string_view type_word;  // "" for bool
    Target target;
  };

  void define(Target target, std::string_view name, std::string def, std::string_view type_word,
              std::string_view usage);
  const Flag* find(std::string_view name) const;
  // One argument: 1 consumed, 0 stop, -1 error.
  int parseOne(std::vector<std::string>::const_iterator& it,
               std::vector<std::string>::const_iterator end, FlagError& error) const;
  // Stores `value`; returns Go's reason text ("parse error", "value out of range") or "".
  static std::string set(const Flag& flag, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace harbex::sys
