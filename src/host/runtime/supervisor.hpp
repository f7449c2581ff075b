// The device runtime: where it lives (the node executable and the entry script), the environment
// it is given, and the restart loop that keeps it running for the life of `run`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/runtime/reconcile.hpp"
#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/time.hpp"

namespace harbex::host::runtime {

// Node executables in the order they are tried: HARBEX_LEGACY_NODE unchanged, then the bundled
// runtimes under /opt/harbex and /opt/tovrel, each in descending byte order of the path.
std::vector<std::string> legacyNodeCandidates();

// Entry scripts in the order they are tried: HARBEX_LEGACY_AGENT_ENTRY trimmed, then the
// install directories of the loaded configuration's profile (Standard when it does not load).
std::vector<std::string> legacyEntryCandidates();

// The first non-empty candidate whose status can be taken (following links) and that is not a
// directory; "" when there is none.
std::string firstExisting(const std::vector<std::string>& candidates);

// (node executable, entry script); either is "" when nothing usable exists. Evaluated afresh on
// every call, so a runtime installed while `run` waits is found at the next restart.
std::pair<std::string, std::string> DiscoverLegacyRuntime();

// Environment entries "NAME=value". Setting drops every entry of that name compared ignoring
// case and appends the new one; removing drops only the entries named exactly so.
void setEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value);
void removeEnvValue(std::vector<std::string>& env, std::string_view name);
bool hasEnvEntry(const std::vector<std::string>& env, std::string_view name);

// "max_concurrent" of the configuration when it is a whole JSON number from 1 to 2147483647.
std::optional<long long> configuredMaxConcurrent(const config::AgentConfig& config);

// The runtime child's environment: `inherited` (the agent's own) with the configuration,
// install root, release sequence and capabilities laid over it.
std::vector<std::string> legacyRuntimeEnvironment(std::vector<std::string> inherited,
                                                  const config::AgentConfig& config,
                                                  const std::string& config_path,
                                                  const std::string& install_root,
                                                  const std::string& release_sequence,
                                                  const CapabilityState& capabilities);

// What the restart loop does to the world; tests substitute clocks, sleeps and runs.
struct SupervisorOps {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `delay`; false when `cancel` ended the wait.
  std::function<bool(sys::Duration delay, const sys::CancelToken& cancel)> sleep;
  std::function<sys::Status(const sys::CancelToken&, const config::AgentConfig&, const std::string&,
                            const CapabilityState&)>
      runOnce;
  std::function<sys::Result<ReconcileResult>()> reconcile;
  std::function<ControlPlaneConvergence(const config::AgentConfig&)> converge;
  std::function<void(std::string_view line)> warn;  // one line for standard error

  static SupervisorOps Real();
};

inline constexpr auto kStabilityWindow = std::chrono::seconds(30);
inline constexpr int kQuickExitLimit = 8;

// The restart loop: runs the child until `cancel` ends it (success), eight runs in a row end
// within the stability window, or reconcile between runs fails.
sys::Status RunSupervisedRuntime(const sys::CancelToken& cancel, const config::AgentConfig& config,
                                 const std::string& config_path,
                                 const CapabilityState& capabilities);
sys::Status superviseRuntime(const SupervisorOps& ops, const sys::CancelToken& cancel,
                             config::AgentConfig config, std::string config_path,
                             CapabilityState capabilities);

}  // namespace harbex::host::runtime
