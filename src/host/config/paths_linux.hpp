// Every fixed location of the agent and its environment overrides. Pure functions of the
// environment and of the presence (and for one rule the content) of two configuration files;
// evaluated afresh on every call.
#pragma once

#include <string>

#include "host/config/config.hpp"

namespace harbex::host {

std::string explicitLinuxConfigPath();
std::string platformCanonicalConfigPath();
std::string linuxStateRootFromConfigPath(const std::string& config_path);
std::string linuxDefaultStateRoot();
std::string linuxStateRootForConfig(const AgentConfig* config);
std::string platformIdentityPath();
std::string platformHostStatePath();
std::string platformActivationJournalPath();
std::string linuxHealthPathForConfig(const AgentConfig* config);
std::string linuxControlHeartbeatPath(const AgentConfig* config);
std::string serviceBackupPath(const AgentConfig* config, const std::string& unit_name);
std::string linuxHostInstallRoot();
std::string platformInstallRoot(const std::string& path);
std::string linuxRuntimeAttestationPath(const AgentConfig* config);
std::string systemdUnitDir();
std::string serviceUnitPath(const std::string& unit_name);
std::string systemctlBinary();
std::string linuxRunLockRoot();
bool platformPathsEqual(const std::string& a, const std::string& b);

// getenv as a string ("" when unset).
std::string envValue(const char* name);

}  // namespace harbex::host
