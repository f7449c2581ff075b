// systemd access: the one runner of `systemctl`, the reader of unit properties and ExecStart
// lines, the value escaping of unit lines, the lifecycle-owned executables, the main unit's name
// and the image its main process runs. Everything that looks at or drives a unit builds on this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"
#include "sys/cancel.hpp"
#include "sys/error.hpp"

namespace harbex::host::systemd {

// Runs `systemctl` (systemctlBinary()) with `args`, standard output and error captured together
// and trimmed. Killed when `cancel` ends or `timeout` passes. On failure the error reads
// "systemctl <args>: <run error>[: <output>]"; a run cut short by the deadline carries
// sys::kDeadlineExceeded in its chain (and sys::kCanceled for a cancellation).
sys::Result<std::string> systemctlOutputContext(
    const sys::CancelToken& cancel, const std::vector<std::string>& args,
    std::optional<std::chrono::nanoseconds> timeout = {});
sys::Result<std::string> systemctlOutput(const std::vector<std::string>& args);

// Property name to value, as `systemctl show` reports them. {"LoadState": "not-found"} stands
// for a unit that systemd does not know.
using UnitProperties = std::map<std::string, std::string>;
sys::Result<UnitProperties> systemctlProperties(const std::string& unit,
                                                const std::vector<std::string>& names);
// The key=value lines of a successful `systemctl show`: split at the first "=", both halves
// trimmed, lines without "=" skipped, a later line replacing an earlier one of the same name.
UnitProperties parseSystemctlShow(std::string_view output);

// The cleaned absolute executable of the first "ExecStart=" line of a unit text.
sys::Result<std::string> parseSystemdExecStartExecutable(const std::string& unit_text);

// One double-quoted value for an Environment= line, with "%" doubled so that systemd's
// specifier expansion leaves it alone.
std::string systemdEscapedValue(const std::string& value);

// Strictly inside the host install root.
bool ownedLinuxHostExecutable(const std::string& path);
// Host-owned, or strictly inside /opt/harbex or /opt/tovrel.
bool ownedLinuxServiceExecutable(const std::string& path);

// Runs `systemctl` with `args`; only the outcome counts.
sys::Status systemctlDo(const std::vector<std::string>& args);

// Reading a property map: the value of `name` ("" when absent), and whether systemd does not
// know the unit (LoadState absent, empty or "not-found").
std::string unitProperty(const UnitProperties& props, const std::string& name);
bool unitUnknown(const UnitProperties& props);
// strconv.ParseUint(s, 10, 32), as a MainPID or an exit status is read.
std::optional<uint32_t> parseUnitUint32(std::string_view text);
// PlatformServiceInfo's state word for a systemd ActiveState.
std::string serviceStateFor(const std::string& active_state);
// "%" doubled, so that systemd's specifier expansion leaves it alone.
std::string doublePercent(std::string_view s);

// "harbex-tallix.service" for the privileged profile, "harbex-agent.service" otherwise.
std::string linuxServiceNameForConfig(const config::AgentConfig& config);

struct RunningImage {
  std::string Executable;
  uint32_t PID = 0;
};
// The executable image the unit's main process runs. A failure to read /proc/<pid>/exe is
// returned with the PID filled in.
struct RunningImageError {
  sys::Error error;
  uint32_t PID = 0;
};
std::expected<RunningImage, RunningImageError> linuxServiceRunningImage(const std::string& unit);

}  // namespace harbex::host::systemd
