// The part of the runtime child's environment that carries the device's identity and profile.
#pragma once

#include <string>
#include <vector>

#include "host/config/agent_config.hpp"

namespace harbex::host::runtime {

// Device id and token, the variables that follow the configuration (removed when it has no
// value), the allowed directories and the control heartbeat file.
void platformRuntimeChildEnvironment(std::vector<std::string>& env,
                                     const config::AgentConfig& config);

}  // namespace harbex::host::runtime
