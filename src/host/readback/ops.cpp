/*
 * Connects the replaceable activation operations to the running system: systemd for unit state and
 * service actions, the system clock, process identity and the random source. A service action
 * becomes a list of systemctl commands run in order against one shared deadline, and the first
 * failure ends the action with the later commands not run. The functions put in the table keep no
 * state between calls.
 */
#include "host/readback/ops.hpp"

#include <vector>

#include "host/readback/files.hpp"
#include "sys/crypto.hpp"

namespace harbex::host::readback {

namespace {

sys::Result<systemd::UnitProperties> defaultServiceState(const std::string& unit) {
  std::vector<std::string> names(std::begin(kLinuxNativePolicyServiceProperties),
                                 std::end(kLinuxNativePolicyServiceProperties));
  return systemd::systemctlProperties(unit, names);
}

sys::Status defaultRandom(std::span<unsigned char> buffer) {
  std::string bytes = HX_TRY(sys::RandomBytes(buffer.size()));
  // Reached only once the random bytes were obtained, so a failed source leaves the caller's
  // buffer untouched.
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return sys::Ok();
}

}  // namespace

sys::Status linuxNativePolicyServiceAction(const std::string& action, const std::string& unit,
                                           std::chrono::nanoseconds deadline) {
  std::vector<std::vector<std::string>> commands;
  if (action == "detach") {
    commands = {{"daemon-reload"}};
  } else if (action == "activate" || action == "recover") {
    commands = {{"daemon-reload"}, {"restart", unit}};
  } else {
    return sys::Failf("unknown activation action");
  }
  // The steady clock keeps the deadline independent of changes to the wall clock while a command
  // runs.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (const auto& args : commands) {
    // What the reload used up is gone for the restart: a hanging restart is killed when the
    // whole action's time has passed.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        end - std::chrono::steady_clock::now());
    // Keeps the timeout positive: when the reload took the full 45 s, the restart is handed 1 ns
    // instead of zero or a negative duration.
    if (left <= std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds(1);
    HX_TRY(systemd::systemctlOutputContext(sys::CancelToken::Never(), args, left));
  }
  return sys::Ok();
}

linuxNativePolicyReadbackActivationOps defaultLinuxNativePolicyReadbackActivationOps() {
  linuxNativePolicyReadbackActivationOps ops;
  ops.now = [] { return std::chrono::system_clock::now(); };
  ops.serviceState = defaultServiceState;
  ops.processIdentity = linuxPolicyActivationProcessIdentity;
  ops.serviceAction = [](const std::string& action, const std::string& unit) {
    return linuxNativePolicyServiceAction(action, unit);
  };
  ops.random = defaultRandom;
  return ops;
}

}  // namespace harbex::host::readback
