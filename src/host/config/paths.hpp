// Every fixed location of the agent and its environment overrides. Pure functions of the
// environment and of the presence (and for one rule the content) of two configuration files;
// evaluated afresh on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"

namespace harbex::host::config {

// The default configuration and the legacy one that a default load falls back to.
inline constexpr std::string_view kLinuxConfigPath = "/etc/harbex/agent.json";
inline constexpr std::string_view kLinuxLegacyConfigPath = "/etc/tovrel/agent.json";

// The configuration candidates, in order: the explicit path alone when one is set, else the
// default and then the legacy configuration.
std::vector<std::string> linuxConfigCandidates();

std::string explicitLinuxConfigPath();
std::string platformCanonicalConfigPath();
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
// The glob patterns of the bundled node executables, one per install root, in search order.
std::vector<std::string> linuxBundledNodePatterns();
// The runtime entry scripts of a profile's install directories, in search order.
std::vector<std::string> linuxDefaultEntryScripts(bool privileged);
// The installer's runtime transaction roots, in search order, and the entry script that a root
// holds when it is the runtime's.
std::vector<std::string> linuxDefaultRuntimeTransactionRoots();
// The default transaction roots that serve one edition (privileged or Standard), in search order.
std::vector<std::string> linuxDefaultRuntimeTransactionRootsFor(bool privileged);
std::string linuxRuntimeEntryScript(const std::string& install_dir);
std::string linuxRuntimeAttestationPath(const AgentConfig* config);
std::string systemdUnitDir();
// Where the updater unit goes: HARBEX_SYSTEMD_RUNTIME_UNIT_DIR trimmed and cleaned, else
// "/run/systemd/system". The main service unit stays in systemdUnitDir().
std::string systemdRuntimeUnitDir();
std::string serviceUnitPath(const std::string& unit_name);
std::string systemctlBinary();
std::string linuxRunLockRoot();
bool platformPathsEqual(const std::string& a, const std::string& b);

}  // namespace harbex::host::config
