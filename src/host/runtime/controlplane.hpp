// Control-plane convergence: a privileged device asks the control plane to confirm that it
// is known as an active privileged device. The outcome is only reported.
#pragma once

#include "host/config/agent_config.hpp"
#include "host/runtime/reconcile.hpp"

namespace harbex::host::runtime {

inline constexpr const char* kControlPlaneConvergePath = "/api/device/tallix/converge";

// Never fails: every problem is reported inside the result. The device token travels only
// over https and never appears in the result.
ControlPlaneConvergence ConvergeControlPlane(const config::AgentConfig& config);

}  // namespace harbex::host::runtime
