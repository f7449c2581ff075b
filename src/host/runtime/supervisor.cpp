/*
 * Keeps the runtime child running: superviseRuntime starts it, waits for its exit, then sleeps,
 * reconciles and starts it again. Each pass hands the next one the freshly reconciled
 * configuration, path and capabilities, so changes on disk take effect at a restart.
 * RunLegacyRuntime does a single run: it finds the node executable and entry script, derives the
 * directories from the entry path and builds the child's environment from the agent's own. Too
 * many quick exits in a row, or a failed reconcile, end the loop with an error, while cancellation
 * ends it as a success.
 */
#include "host/runtime/supervisor.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "host/config/agent_config.hpp"
#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/release/runtime_environment.hpp"
#include "host/runtime/controlplane.hpp"
#include "host/runtime/legacy_child.hpp"
#include "host/runtime/profile_environment.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::runtime {
namespace {

// Matches of `pattern` in descending byte order. "*" stays within one path element and also
// matches a leading dot; a pattern error or no match adds nothing.
void appendGlobDescending(const char* pattern, std::vector<std::string>& out) {
  glob_t g{};
  if (::glob(pattern, GLOB_PERIOD | GLOB_NOSORT, nullptr, &g) == 0) {
    std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    // Byte order is not version order: "v9" sorts ahead of "v20" because '9' is greater than '2'.
    std::sort(matches.begin(), matches.end(), std::greater<>());
    out.insert(out.end(), matches.begin(), matches.end());
  }
  ::globfree(&g);
}

// The entry's name part "NAME" of "NAME=value" (the whole entry when it has no "=").
std::string_view entryName(std::string_view entry) {
  // Without "=", find returns npos, which min cuts down to the entry's length.
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

}  // namespace

std::vector<std::string> legacyNodeCandidates() {
  std::vector<std::string> out;
  if (std::string v = sys::process::Getenv("HARBEX_LEGACY_NODE"); !v.empty()) out.push_back(v);
  for (const std::string& pattern : config::linuxBundledNodePatterns()) {
    appendGlobDescending(pattern.c_str(), out);
  }
  return out;
}

std::vector<std::string> legacyEntryCandidates() {
  std::vector<std::string> out;
  if (std::string v(sys::TrimSpace(sys::process::Getenv("HARBEX_LEGACY_AGENT_ENTRY")));
      !v.empty()) {
    out.push_back(v);
  }
  auto config = config::LoadAgentConfig();
  // A configuration that fails to load must not stop discovery, so it selects the same scripts as
  // an unprivileged profile.
  std::vector<std::string> defaults =
      config::linuxDefaultEntryScripts(config && config::isPrivilegedProfile(*config));
  out.insert(out.end(), defaults.begin(), defaults.end());
  return out;
}

std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return {};
}

std::pair<std::string, std::string> DiscoverLegacyRuntime() {
  return {firstExisting(legacyNodeCandidates()), firstExisting(legacyEntryCandidates())};
}

void setEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // Names are compared without regard to case, so setting "HARBEX_CONFIG" also drops
  // "harbex_config=x". Entries without "=" are kept. After the push below, exactly one entry
  // carries the name.
  std::erase_if(env, [&](const std::string& entry) {
    return entry.find('=') != std::string::npos && sys::EqualFold(entryName(entry), name);
  });
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

void removeEnvValue(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    // The length test keeps the index in range, and the "=" test keeps "AB=1" when the name is
    // "A". Unlike setEnvValue, the letter case must match.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

bool hasEnvEntry(const std::vector<std::string>& env, std::string_view name) {
  // "NAME=" with an empty value counts as present, so an inherited empty setting still holds back
  // a default.
  return std::any_of(env.begin(), env.end(), [&](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

std::optional<long long> configuredMaxConcurrent(const config::AgentConfig& config) {
  if (!config.Raw.is_object()) return std::nullopt;
  auto it = config.Raw.find("max_concurrent");
  if (it == config.Raw.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // Written as a negated range so that NaN fails too. The upper bound keeps the cast below well
  // defined; 4.0 gives 4, while 0, 2.5 and 2147483648 give no value.
  if (!(v >= 1 && v <= 2147483647.0) || std::trunc(v) != v) return std::nullopt;
  return static_cast<long long>(v);
}

std::vector<std::string> legacyRuntimeEnvironment(std::vector<std::string> env,
                                                  const config::AgentConfig& config,
                                                  const std::string& config_path,
                                                  const std::string& install_root,
                                                  const std::string& release_sequence,
                                                  const CapabilityState& capabilities) {
  setEnvValue(env, "HARBEX_CONFIG", config_path);
  setEnvValue(env, "TOVREL_CONFIG", config_path);
  setEnvValue(env, "HARBEX_INSTALL_ROOT", install_root);
  setEnvValue(env, "TOVREL_INSTALL_ROOT", install_root);
  // The data root is the directory that holds the configuration file.
  std::string data_root = sys::path::Dir(config_path);
  setEnvValue(env, "HARBEX_DATA_ROOT", data_root);
  setEnvValue(env, "TOVREL_DATA_ROOT", data_root);
  // An unknown sequence arrives as an empty string and is still set, so an inherited number cannot
  // reach the child.
  setEnvValue(env, "HARBEX_RELEASE_SEQUENCE", release_sequence);
  sys::Json advertised = sys::Json::array();
  for (const std::string& name : capabilities.HostAdvertised) advertised.push_back(name);
  setEnvValue(env, "KWEN_REMOTE_CAPABILITIES_JSON", sys::EncodeCompact(advertised));
  // A Standard device has no enrollment pin of its own: an inherited one passes through.
  if (config::isPrivilegedProfile(config) && !config.EnrollmentSHA256.empty()) {
    setEnvValue(env, "HARBEX_PRO_ENROLLMENT_SHA256", config.EnrollmentSHA256);
  }
  platformRuntimeChildEnvironment(env, config);
  return env;
}

namespace {

// One run of the runtime child: discover, build the environment, start it in the release
// directory and wait for its exit or the cancellation of `cancel`.
sys::Status RunLegacyRuntime(const sys::CancelToken& cancel, const config::AgentConfig& config,
                             const std::string& config_path, const CapabilityState& capabilities) {
  auto [node, entry] = DiscoverLegacyRuntime();
  // This returns at once, so superviseRuntime counts it as a quick exit and looks again after the
  // delay.
  if (node.empty() || entry.empty()) {
    return sys::Failf("legacy TypeScript runtime is not discoverable");
  }
  // Three levels up from the script: "/r/a/b/main.js" gives "/r".
  std::string cwd = sys::path::Dir(sys::path::Dir(sys::path::Dir(entry)));
  std::string install_root = config::platformInstallRoot(entry);
  if (install_root.empty()) {
    return sys::Failf("legacy TypeScript runtime is outside a recognized Harbex install root");
  }
  std::uint64_t sequence = release::platformRuntimeReleaseSequence(config_path, entry);
  std::vector<std::string> child_env = legacyRuntimeEnvironment(
      sys::process::Environ(), config, config_path, install_root,
      sequence == 0 ? std::string() : std::to_string(sequence), capabilities);
  return runDirectLegacyRuntime(cancel, node, entry, cwd, child_env);
}

// The restart delay after `quick_exits` consecutive quick exits.
sys::Duration restartDelay(int quick_exits) {
  // A stable run resets the count to 0, so the delay is 1 s again; counts 2 and 3 give 2 s, 4 and
  // 5 give 5 s, and higher ones 15 s.
  if (quick_exits < 2) return std::chrono::seconds(1);
  if (quick_exits < 4) return std::chrono::seconds(2);
  if (quick_exits < 6) return std::chrono::seconds(5);
  return std::chrono::seconds(15);
}

}  // namespace

// The loop reaches the clock, the child, reconcile, the control plane and stderr only through
// these functions, so substitutes can drive it without a real runtime.
SupervisorOps SupervisorOps::Real() {
  SupervisorOps ops;
  // A steady clock keeps wall-clock adjustments from making a run look shorter or longer than it
  // was.
  ops.now = [] { return std::chrono::steady_clock::now(); };
  ops.sleep = [](sys::Duration delay, const sys::CancelToken& cancel) {
    return cancel.SleepFor(delay);
  };
  ops.runOnce = RunLegacyRuntime;
  ops.reconcile = [] { return Reconcile(false); };
  ops.converge = ConvergeControlPlane;
  ops.warn = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  return ops;
}

sys::Status RunSupervisedRuntime(const sys::CancelToken& cancel, const config::AgentConfig& config,
                                 const std::string& config_path,
                                 const CapabilityState& capabilities) {
  return superviseRuntime(SupervisorOps::Real(), cancel, config, config_path, capabilities);
}

// The last three parameters are taken by value because each restart overwrites them.
sys::Status superviseRuntime(const SupervisorOps& ops, const sys::CancelToken& cancel,
                             config::AgentConfig config, std::string config_path,
                             CapabilityState capabilities) {
  int quick_exits = 0;
  for (;;) {
    auto started = ops.now();
    sys::Status run = ops.runOnce(cancel, config, config_path, capabilities);
    // Checked before the exit is judged: a run ended by cancellation is neither counted nor
    // reported, whatever its status.
    if (cancel.Cancelled()) return sys::Ok();
    auto ran = ops.now() - started;
    // Only the duration matters here: a child that exits early with success counts as a quick exit
    // too.
    quick_exits = ran < kStabilityWindow ? quick_exits + 1 : 0;
    std::string error_text = sys::OutcomeText(run);
    if (quick_exits >= kQuickExitLimit) {
      std::string message = fmt::format(
          "legacy runtime exited repeatedly before stability: last_error={}", error_text);
      // After a successful last exit there is no underlying error to attach as the cause.
      if (run) return sys::Fail(sys::Error(std::move(message)));
      return sys::Fail(sys::Error::WithCause(std::move(message), run.error()));
    }
    // The attempt number is that of the coming start within the current streak: 2 after the first
    // quick exit, 1 after a stable run.
    ops.warn(fmt::format("Harbex child runtime exited after {}; restarting (attempt={} error={})\n",
                         sys::FormatDuration(sys::RoundDuration(ran, std::chrono::milliseconds(1))),
                         quick_exits + 1, error_text));
    if (!ops.sleep(restartDelay(quick_exits), cancel)) return sys::Ok();
    auto reconciled = ops.reconcile();
    if (!reconciled) {
      return sys::Fail(sys::Error::Wrap("reconcile before child restart", reconciled.error()));
    }
    ControlPlaneConvergence plane = ops.converge(reconciled->config);
    // A failed convergence only warns; the child is restarted either way.
    if (plane.Attempted && plane.Available && !plane.Converged) {
      // The error is often the control plane's own text: escaped, it cannot forge a line.
      ops.warn(fmt::format("Harbex control-plane convergence warning before restart: {}\n",
                           sys::EscapeControls(plane.Error)));
    }
    // All three are replaced together so the next run sees the outcome of one reconcile. The
    // configuration is moved only now because converge still needed it.
    config = std::move(reconciled->config);
    config_path = reconciled->status.Paths.ConfigPath;
    capabilities = std::move(reconciled->status.Capabilities);
  }
}

}  // namespace harbex::host::runtime
