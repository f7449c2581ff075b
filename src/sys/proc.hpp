// Facts from the proc file system that prove which process a pid names: its "stat" entry (the
// parent and the start time in clock ticks since boot, which tells a live process from a later
// one that reuses its pid), the ids of its "status" entry (who it runs as) and the kernel's boot
// id (which tells this boot from an earlier one).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace harbex::sys::proc {

// The fields of one "stat" line that the agent proves identities with.
struct Stat {
  std::string state;        // field 3
  long long ppid = 0;       // field 4
  std::string start_ticks;  // field 22, the exact digits as the kernel wrote them
};

// Why a "stat" text did not parse. The command name (field 2) sits in parentheses and may
// itself hold ")" and blanks, so the fields are taken after its last ")".
enum class StatFault {
  kNoCommand,  // no ")" at all
  kShort,      // fewer than 20 fields after the last ")"
  kBadParent,  // the parent field is not a decimal integer; `cause` is strconv.Atoi's error
};
struct StatError {
  StatFault fault;
  Error cause;
};
std::expected<Stat, StatError> ParseStat(std::string_view text);

// The text of "/proc/<pid>/stat"; a vanished process keeps its "does not exist" error.
Result<std::string> ReadStat(long long pid);

// The id lines of a "status" text: the fields after "Uid:" and after "Gid:" (the real, effective,
// saved and file-system id, as the kernel wrote them) of the first line of each; none where the
// text has no such line. Nothing is judged: how many fields, and whether they are numbers, is
// the caller's to decide.
struct StatusIds {
  std::optional<std::vector<std::string>> uid;
  std::optional<std::vector<std::string>> gid;
};
StatusIds ParseStatusIds(std::string_view text);

// The text of "/proc/<pid>/status"; a vanished process keeps its "does not exist" error, and a
// text over 64 KiB (none the kernel writes is) is refused.
Result<std::string> ReadStatus(long long pid);

// "/proc/sys/kernel/random/boot_id" as read (with its newline).
Result<std::string> ReadBootID();
// The boot id form: 8, 4, 4, 4 and 12 lower-case hexadecimal digits joined by "-".
bool IsBootID(std::string_view text);

}  // namespace harbex::sys::proc
