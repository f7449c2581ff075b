// The replaceable operations the readback activation and its teardown act through: the clock,
// the unit's state, a process's identity, the caller's own checks, the service actions and the
// random source. The state machine never touches those directly, so tests drive it with fakes
// and each caller adds the checks only it can make.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "host/records/activation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/time.hpp"

namespace harbex::host::readback {

// A process as the activation names it: its start time in clock ticks (decimal text, exactly as
// the kernel wrote it) and its real uid.
struct linuxPolicyActivationProcess {
  std::string Start;
  long long UID = 0;
  bool operator==(const linuxPolicyActivationProcess&) const = default;
};

struct linuxNativePolicyReadbackActivationOps {
  std::function<sys::TimePoint()> now;
  std::function<sys::Result<systemd::UnitProperties>(const std::string& unit)> serviceState;
  std::function<sys::Result<linuxPolicyActivationProcess>(long long pid)> processIdentity;
  // Set by the caller: its own preconditions, asked at "before-mutation" and "before-restart".
  std::function<sys::Status(const std::string& stage,
                            const records::linuxNativePolicyReadbackActivationPlan& plan)>
      precondition;
  // Set by the caller that finalizes: the proof that the predecessor's processes retired.
  std::function<sys::Status(const std::string& candidate_unit_sha256,
                            const records::linuxNativePolicyReadbackActivationPlan& plan,
                            const records::linuxNativePolicyReadbackActivation& activation)>
      retiredProcesses;
  std::function<sys::Status(const std::string& action, const std::string& unit)> serviceAction;
  std::function<sys::Status(std::span<unsigned char> buffer)> random;
};

// The default members: the wall clock, `systemctl show`, the proc file system, the systemctl
// actions within 45 s and the secure random source; precondition and retiredProcesses empty.
linuxNativePolicyReadbackActivationOps defaultLinuxNativePolicyReadbackActivationOps();

// The properties serviceState asks for, in this order.
inline constexpr std::string_view kLinuxNativePolicyServiceProperties[] = {
    "LoadState", "ActiveState", "MainPID", "FragmentPath", "Environment"};

// One deadline covers a whole service action, both of its commands together.
inline constexpr std::chrono::seconds kLinuxNativePolicyServiceActionDeadline{45};

// "detach": daemon-reload; "activate" and "recover": daemon-reload, then, only if it succeeded,
// restart of `unit`; anything else: "unknown activation action". A command still running at the
// deadline is killed and the action fails.
sys::Status linuxNativePolicyServiceAction(
    const std::string& action, const std::string& unit,
    std::chrono::nanoseconds deadline = kLinuxNativePolicyServiceActionDeadline);

}  // namespace harbex::host::readback
