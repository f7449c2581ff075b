// Remote capabilities and the profile test.
#pragma once

#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "sys/error.hpp"

namespace harbex::host::config {

// Declares the test that tells a privileged configuration from a Standard one, and two operations
// on capability names that can fail.
bool isPrivilegedProfile(const AgentConfig& config);

// Failure comes back in the Result, so a caller must check it before it reads the list.
sys::Result<std::vector<std::string>> normalizeCapabilities(const std::vector<std::string>& names,
                                                            const std::string& platform);

struct ConvergedCapabilities {
  std::vector<std::string> grants;
  std::vector<std::string> advertised;
  std::vector<std::string> added;
};
sys::Result<ConvergedCapabilities> ConvergeCapabilities(const AgentConfig& config,
                                                        const std::string& platform);

}  // namespace harbex::host::config
