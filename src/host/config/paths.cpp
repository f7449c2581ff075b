// Path resolvers. Nothing is cached: an operator may create or remove a configuration between
// two calls of a long-lived process, and each call must see the host as it is at that moment.
#include "host/config/paths.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "host/config/capabilities.hpp"
#include "host/trust/file_safety.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::config {

namespace {

namespace path = sys::path;

// Works out where the agent's configuration, state, locks, install trees and systemd units live.
// Most resolvers let an environment override win and otherwise build on a fixed root. The state
// root is the shared base: the identity, host state, journal, health, heartbeat and backup paths
// are joined onto it, so one choice between the current and the legacy tree moves them together.
// That choice follows the explicit configuration path, the path a loaded configuration carries, or
// the legacy rule, which reads the disk.
constexpr std::string_view kCanonicalConfig = kLinuxConfigPath;
constexpr std::string_view kLegacyConfig = kLinuxLegacyConfigPath;
constexpr std::string_view kStateRoot = "/var/lib/harbex";
constexpr std::string_view kLegacyStateRoot = "/var/lib/tovrel";
// The install roots, in the order every search over them takes.
constexpr std::string_view kInstallRoot = "/opt/harbex";
constexpr std::string_view kLegacyInstallRoot = "/opt/tovrel";

std::string under(std::string_view root, std::string_view rest) {
  return path::Join({std::string(root), std::string(rest)});
}

std::string trimmedEnv(const char* name) {
  return std::string(sys::TrimSpace(sys::process::Getenv(name)));
}

// A trimmed directory override, cleaned; empty when unset or blank.
std::string trimmedCleanedEnv(const char* name) {
  std::string value = trimmedEnv(name);
  // Empty is returned before Clean runs, because callers test for an empty string to pick their
  // default.
  return value.empty() ? value : path::Clean(value);
}

// An old privileged install kept its configuration under /etc/tovrel; it stays there (and its
// state under /var/lib/tovrel) until a configuration appears at the canonical path.
bool legacyPrivilegedRuleHolds() {
  if (!explicitLinuxConfigPath().empty()) return false;
  // Presence alone ends the legacy rule; the canonical file's profile and content play no part.
  if (sys::fs::Stat(std::string(kCanonicalConfig))) return false;
  if (!sys::fs::Stat(std::string(kLegacyConfig))) return false;
  auto config = loadConfigPath(std::string(kLegacyConfig));
  // A legacy file that fails to load, or holds a Standard profile, leaves the canonical path and
  // state root in force.
  return config && isPrivilegedProfile(*config);
}

std::string profileDirName(const AgentConfig* config) {
  // A null configuration counts as Standard here.
  return config != nullptr && isPrivilegedProfile(*config) ? "pro" : "standard";
}

}  // namespace

std::vector<std::string> linuxConfigCandidates() {
  std::string explicit_path = explicitLinuxConfigPath();
  if (!explicit_path.empty()) return {explicit_path};
  // Both are listed without looking at the disk or the profile, unlike
  // platformCanonicalConfigPath(), which picks the legacy file only for a privileged install.
  return {std::string(kCanonicalConfig), std::string(kLegacyConfig)};
}

std::string explicitLinuxConfigPath() {
  std::string value = trimmedEnv("HARBEX_CONFIG");
  // A HARBEX_CONFIG of blanks trims to empty, so it falls through to the older variable just as an
  // unset one does.
  if (value.empty()) value = trimmedEnv("TOVREL_CONFIG");
  return value;
}

std::string platformCanonicalConfigPath() {
  std::string explicit_path = explicitLinuxConfigPath();
  if (!explicit_path.empty()) return explicit_path;
  if (legacyPrivilegedRuleHolds()) return std::string(kLegacyConfig);
  return std::string(kCanonicalConfig);
}

namespace {

std::string linuxStateRootFromConfigPath(const std::string& config_path) {
  std::string cleaned = path::Clean(config_path);
  // Cleaning comes first so that "/etc/tovrel/../harbex/agent.json" is judged as
  // "/etc/harbex/agent.json" and gets the current root. The closing slash in the prefix keeps a
  // sibling such as "/etc/tovrel-old/agent.json" from matching.
  if (cleaned == kLegacyConfig || cleaned.starts_with("/etc/tovrel/")) {
    return std::string(kLegacyStateRoot);
  }
  return std::string(kStateRoot);
}

}  // namespace

std::string linuxDefaultStateRoot() {
  std::string root = trimmedCleanedEnv("HARBEX_STATE_ROOT");
  if (!root.empty()) return root;
  std::string explicit_path = explicitLinuxConfigPath();
  // An explicit path settles the root by its directory alone, whatever profile the file holds and
  // whether or not it exists.
  if (!explicit_path.empty()) return linuxStateRootFromConfigPath(explicit_path);
  if (legacyPrivilegedRuleHolds()) return std::string(kLegacyStateRoot);
  return std::string(kStateRoot);
}

std::string linuxStateRootForConfig(const AgentConfig* config) {
  std::string root = trimmedCleanedEnv("HARBEX_STATE_ROOT");
  if (!root.empty()) return root;
  // The configuration's own path outranks the environment's explicit path and the legacy rule, so
  // files of a loaded configuration stay with the tree it came from. Without a path, the default
  // order applies.
  if (config != nullptr && !sys::TrimSpace(config->Path).empty()) {
    return linuxStateRootFromConfigPath(config->Path);
  }
  return linuxDefaultStateRoot();
}

std::string platformIdentityPath() {
  std::string value = sys::process::Getenv("HARBEX_IDENTITY_FILE");
  // Used exactly as read, neither trimmed nor cleaned, so blanks count as set; the host state and
  // journal overrides behave alike.
  if (!value.empty()) return value;
  return path::Join({linuxDefaultStateRoot(), "Secrets", "device-identity.json"});
}

std::string platformHostStatePath() {
  std::string value = sys::process::Getenv("HARBEX_HOST_STATE_FILE");
  if (!value.empty()) return value;
  return path::Join({linuxDefaultStateRoot(), "agent-host-state.json"});
}

std::string platformActivationJournalPath() {
  std::string value = sys::process::Getenv("HARBEX_ACTIVATION_JOURNAL");
  if (!value.empty()) return value;
  return path::Join({linuxDefaultStateRoot(), "agent-host-activation.json"});
}

std::string linuxHealthPathForConfig(const AgentConfig* config) {
  return path::Join({linuxStateRootForConfig(config), "agent-health.json"});
}

std::string linuxControlHeartbeatPath(const AgentConfig* config) {
  // The profile is part of the name, so both profiles can share a state root:
  // "control-connected-pro.heartbeat" beside "control-connected-standard.heartbeat".
  std::string name = "control-connected-" + profileDirName(config) + ".heartbeat";
  return path::Join({linuxStateRootForConfig(config), "runtime", name});
}

std::string serviceBackupPath(const AgentConfig* config, const std::string& unit_name) {
  return path::Join({linuxStateRootForConfig(config), "service-backups", unit_name + ".pre-go"});
}

std::string linuxHostInstallRoot() {
  std::string root = trimmedCleanedEnv("HARBEX_HOST_INSTALL_ROOT");
  return root.empty() ? std::string("/opt/harbex/agent") : root;
}

std::string platformInstallRoot(const std::string& p) {
  for (std::string_view root : {kInstallRoot, kLegacyInstallRoot}) {
    if (trust::pathWithin(std::string(root), p)) return std::string(root);
  }
  // Empty means that the path lies under neither root; callers must test for it before joining
  // onto the result.
  return "";
}

std::vector<std::string> linuxBundledNodePatterns() {
  constexpr std::string_view kNode = "runtimes/node-v*-linux-*/bin/node";
  return {under(kInstallRoot, kNode), under(kLegacyInstallRoot, kNode)};
}

std::string linuxRuntimeEntryScript(const std::string& install_dir) {
  return under(install_dir, "current/dist/src/agent-cli.js");
}

std::vector<std::string> linuxDefaultEntryScripts(bool privileged) {
  if (privileged) {
    // Three directories are searched for the privileged edition, and the legacy one comes last, so
    // a current install wins when both exist.
    return {linuxRuntimeEntryScript(under(kInstallRoot, "pro")),
            linuxRuntimeEntryScript(under(kInstallRoot, "pro-bootstrap")),
            linuxRuntimeEntryScript(under(kLegacyInstallRoot, "pro"))};
  }
  return {linuxRuntimeEntryScript(std::string(kInstallRoot)),
          linuxRuntimeEntryScript(std::string(kLegacyInstallRoot))};
}

std::vector<std::string> linuxDefaultRuntimeTransactionRootsFor(bool privileged) {
  // "pro-bootstrap" is an entry script location but not a transaction root, so this list is
  // shorter than the one in linuxDefaultEntryScripts().
  if (privileged) return {under(kInstallRoot, "pro"), under(kLegacyInstallRoot, "pro")};
  return {std::string(kInstallRoot), std::string(kLegacyInstallRoot)};
}

std::vector<std::string> linuxDefaultRuntimeTransactionRoots() {
  // Privileged roots come first, giving /opt/harbex/pro, /opt/tovrel/pro, /opt/harbex,
  // /opt/tovrel.
  std::vector<std::string> roots = linuxDefaultRuntimeTransactionRootsFor(true);
  std::ranges::move(linuxDefaultRuntimeTransactionRootsFor(false), std::back_inserter(roots));
  return roots;
}

std::string linuxRuntimeAttestationPath(const AgentConfig* config) {
  std::string root = trimmedEnv("HARBEX_RUNTIME_ATTESTATION_ROOT");
  // This default stands apart from the state root, so HARBEX_STATE_ROOT and the legacy rule do not
  // move it.
  if (root.empty()) root = "/var/lib/harbex-runtime-attestation";
  return path::Join({root, profileDirName(config), "runtime-release-attestation.json"});
}

std::string systemdUnitDir() {
  std::string dir = trimmedCleanedEnv("HARBEX_SYSTEMD_UNIT_DIR");
  return dir.empty() ? std::string("/etc/systemd/system") : dir;
}

std::string systemdRuntimeUnitDir() {
  std::string dir = trimmedCleanedEnv("HARBEX_SYSTEMD_RUNTIME_UNIT_DIR");
  return dir.empty() ? std::string("/run/systemd/system") : dir;
}

std::string serviceUnitPath(const std::string& unit_name) {
  return path::Join({systemdUnitDir(), unit_name});
}

std::string systemctlBinary() {
  std::string binary = trimmedEnv("HARBEX_SYSTEMCTL");
  // The bare default name leaves finding the program to whoever runs it.
  return binary.empty() ? std::string("systemctl") : binary;
}

std::string linuxRunLockRoot() {
  // Deliberately not trimmed: white space alone counts as a set value here.
  std::string root = sys::process::Getenv("HARBEX_RUN_LOCK_ROOT");
  if (!root.empty()) return path::Clean(root);
  std::string state_root = sys::process::Getenv("HARBEX_STATE_ROOT");
  if (!state_root.empty()) return path::Join({state_root, "run-locks"});
  // The fixed current root is used even when the legacy rule holds, so the default lock location
  // does not depend on which configuration exists.
  return under(kStateRoot, "run-locks");
}

bool platformPathsEqual(const std::string& a, const std::string& b) {
  return path::Clean(a) == path::Clean(b);
}

}  // namespace harbex::host::config
