/*
 * Reads the stat, status and boot id entries of /proc and takes out of their text what identifies
 * a process or a boot. Reading and parsing are separate steps: the readers return raw text or an
 * error, and the parsers work on a given text alone. Nothing is kept between calls.
 */
#include "sys/proc.hpp"

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/text.hpp"

namespace harbex::sys::proc {

namespace {

// A stat line is a few hundred bytes and a status text a few kilobytes; the bound only keeps a
// broken proc mount from costing memory.
constexpr size_t kMaxStatBytes = 64 * 1024;
constexpr size_t kMaxStatusBytes = 64 * 1024;

}  // namespace

std::expected<Stat, StatError> ParseStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return std::unexpected(StatError{StatFault::kNoCommand, Error("stat has no command name")});
  }
  // The first field after the name is field 3, so index i holds field i + 3: the parent is at 1
  // and the start time, field 22, at 19, hence the minimum of 20.
  std::vector<std::string> fields = Fields(text.substr(close + 1));
  if (fields.size() < 20) {
    return std::unexpected(StatError{StatFault::kShort, Error("stat is incomplete")});
  }
  auto ppid = Atoi(fields[1]);
  if (!ppid) return std::unexpected(StatError{StatFault::kBadParent, ppid.error()});
  return Stat{fields[0], *ppid, fields[19]};
}

Result<std::string> ReadStat(long long pid) {
  return fs::ReadFileLimit(fmt::format("/proc/{}/stat", pid), kMaxStatBytes);
}

StatusIds ParseStatusIds(std::string_view text) {
  StatusIds ids;
  for (std::string_view line : Split(text, "\n")) {
    for (auto [key, out] : {std::pair{std::string_view("Uid:"), &ids.uid},
                            std::pair{std::string_view("Gid:"), &ids.gid}}) {
      // A key that is already set is skipped, so the first matching line wins.
      if (line.starts_with(key) && !*out) *out = Fields(line.substr(key.size()));
    }
  }
  return ids;
}

Result<std::string> ReadStatus(long long pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  // The extra byte tells a text of exactly 65536 bytes, which passes, from a longer one.
  std::string text = HX_TRY(fs::ReadFileLimit(path, kMaxStatusBytes + 1));
  if (text.size() > kMaxStatusBytes) {
    return Failf("{} is larger than {} bytes", path, kMaxStatusBytes);
  }
  return text;
}

Result<std::string> ReadBootID() {
  return fs::ReadFileLimit("/proc/sys/kernel/random/boot_id", 256);
}

bool IsBootID(std::string_view text) {
  constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= text.size()) return false;
      const char c = text[at];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  // A full id ends at 36, so the newline ReadBootID leaves on must be stripped first: 37
  // characters fail here.
  return at == text.size();
}

}  // namespace harbex::sys::proc
