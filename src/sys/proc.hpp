// Facts from the proc file system that prove which process a pid names: its "stat" entry (the
// parent and the start time in clock ticks since boot, which tells a live process from a later
// one that reuses its pid) and the kernel's boot id (which tells this boot from an earlier one).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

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

// "/proc/sys/kernel/random/boot_id" as read (with its newline).
Result<std::string> ReadBootID();
// The boot id form: 8, 4, 4, 4 and 12 lower-case hexadecimal digits joined by "-".
bool IsBootID(std::string_view text);

}  // namespace harbex::sys::proc
