// The main service unit and systemd access: the one runner of `systemctl`, the reader of unit
// properties and ExecStart lines, the unit text, its registration, start, bounded stop, status
// and removal, and the predecessor wait that `run` starts with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/config.hpp"
#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host {

// ---- systemctl access and unit properties -------------------------------------------------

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

// The cleaned absolute executable of the first "ExecStart=" line of a unit text.
sys::Result<std::string> parseSystemdExecStartExecutable(const std::string& unit_text);

// One double-quoted value for an Environment= line, with "%" doubled so that systemd's
// specifier expansion leaves it alone.
std::string systemdEscapedValue(const std::string& value);

// Strictly inside the host install root.
bool ownedLinuxHostExecutable(const std::string& path);
// Host-owned, or strictly inside /opt/harbex or /opt/tovrel.
bool ownedLinuxServiceExecutable(const std::string& path);

// ---- the main service unit -----------------------------------------------------------------

// "harbex-tallix.service" for the privileged profile, "harbex-agent.service" otherwise.
std::string linuxServiceNameForConfig(const AgentConfig& config);

struct ServiceIdentity {
  std::string User;
  std::string Group;
  std::string Home;
  std::string WorkingDirectory;
  bool NoNewPrivileges = false;
};
sys::Result<ServiceIdentity> linuxServiceIdentity(const AgentConfig& config);

// The unit text. `policy_environment` is the carried policy environment ("NAME=value" entries).
sys::Result<std::string> renderLinuxServiceUnitWithPolicy(
    const std::string& executable, long long wait_pid, const AgentConfig& config,
    const std::vector<std::string>& policy_environment);

// Replaces `path` through ".harbex-unit-*.tmp" in its directory: mode set before data, fsync,
// one rename; the temporary is removed on every way out.
sys::Status atomicWriteFile(const std::string& path, const std::string& data, mode_t mode);

struct PlatformServiceInfo {
  std::string Name;
  bool Installed = false;
  std::string State;       // omitted when empty
  uint32_t ProcessID = 0;  // omitted when 0
  std::string BinaryPath;  // omitted when empty
  sys::Json ToJson() const;
};

// Root only: provisions the run lock, writes and enables the unit; does not start it.
sys::Status RegisterPlatformService(const std::string& executable, long long wait_pid);
sys::Status restorePlatformServiceRegistration(const std::string& prior_executable);
sys::Status StartPlatformService();
sys::Status stopLinuxServiceBounded(std::chrono::nanoseconds budget);
sys::Status UnregisterPlatformService();
sys::Result<PlatformServiceInfo> PlatformServiceStatus();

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

// How a predecessor wait ended.
enum class PredecessorWait {
  Gone,       // no predecessor to wait for, or it has exited
  Cancelled,  // the token ended first: the caller stops without taking over
};
// Probes `pid` with signal 0 at once and then every 250 ms, without limit.
sys::Result<PredecessorWait> WaitForPredecessor(const sys::CancelToken& cancel, long long pid);

// Runs `operation` under a token cancelled by SIGINT or SIGTERM; the signal watch ends with it.
sys::Status linuxUpdateContext(
    const std::function<sys::Status(const sys::CancelToken&)>& operation);

// ---- the polling bounds, replaceable by tests ----------------------------------------------

struct ServicePolling {
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds start_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds stop_interval = std::chrono::milliseconds(200);
  std::chrono::nanoseconds predecessor_interval = std::chrono::milliseconds(250);
};
sys::Status startPlatformService(const ServicePolling& polling);
sys::Status stopLinuxServiceBounded(std::chrono::nanoseconds budget, const ServicePolling& polling);
sys::Result<PredecessorWait> waitForPredecessor(const sys::CancelToken& cancel, long long pid,
                                                const ServicePolling& polling);

}  // namespace harbex::host
