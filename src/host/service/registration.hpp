// The main service unit: the unit text, its registration, start, bounded stop, status and
// removal, and the predecessor wait that `run` starts with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/policy/predecessor.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::service {

// ---- the main service unit -----------------------------------------------------------------

struct ServiceIdentity {
  std::string User;
  std::string Group;
  std::string Home;
  std::string WorkingDirectory;
  bool NoNewPrivileges = false;
};
sys::Result<ServiceIdentity> linuxServiceIdentity(const config::AgentConfig& config);

// The unit text. `policy_environment` is the carried policy environment ("NAME=value" entries).
sys::Result<std::string> renderLinuxServiceUnitWithPolicy(
    const std::string& executable, long long wait_pid, const config::AgentConfig& config,
    const std::vector<std::string>& policy_environment);

// Replaces `path` through ".harbex-unit-*.tmp" in its directory: mode set before data, fsync,
// one rename; the temporary is removed on every way out.
sys::Status atomicWriteFile(const std::string& path, const std::string& data, mode_t mode);

struct PlatformServiceInfo {
  std::string Name;
  bool Installed = false;
  std::string State;
  uint32_t ProcessID = 0;
  std::string BinaryPath;

  static constexpr auto Fields() {
    using S = PlatformServiceInfo;
    return sys::Record<S>("PlatformServiceInfo", "host.PlatformServiceInfo",
                          sys::Field("name", &S::Name), sys::Field("installed", &S::Installed),
                          sys::Field("state", &S::State).OmitEmpty(),
                          sys::Field("process_id", &S::ProcessID).OmitEmpty(),
                          sys::Field("binary_path", &S::BinaryPath).OmitEmpty());
  }
  sys::Json ToJson() const;
};

// Root only: provisions the run lock, writes and enables the unit; does not start it. The unit
// carries the predecessor's explicit native policy environment: captured from the live unit,
// or, when `preserved` is given (a policy rebuilt from an uninstall receipt), that record's,
// checked against its policy file only.
sys::Status RegisterPlatformService(
    const std::string& executable, long long wait_pid,
    const policy::linuxNativePolicyPreservation* preserved = nullptr);
sys::Status restorePlatformServiceRegistration(const std::string& prior_executable);
sys::Status stopLinuxServiceBounded(std::chrono::nanoseconds budget);
sys::Status UnregisterPlatformService();
sys::Result<PlatformServiceInfo> PlatformServiceStatus();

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
  // What the polls measure their deadlines with and wait on; a test's own clock drives every
  // poll without passing real time.
  sys::Clock clock = sys::Clock::Real();
  // Ends a start or stop (its systemctl call or its poll) with "context canceled". The
  // predecessor wait takes its token as an argument instead.
  sys::CancelToken cancel = sys::CancelToken::Never();
};
sys::Status startPlatformService(const ServicePolling& polling);
sys::Status stopLinuxServiceBounded(std::chrono::nanoseconds budget, const ServicePolling& polling);
sys::Result<PredecessorWait> waitForPredecessor(const sys::CancelToken& cancel, long long pid,
                                                const ServicePolling& polling);

}  // namespace harbex::host::service
