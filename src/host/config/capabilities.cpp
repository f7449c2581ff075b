// Remote capabilities: normalization for the platform and convergence for the profile.
#include "host/config/capabilities.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "sys/text.hpp"

namespace harbex::host::config {

namespace {

// The names a configuration may use; any other makes normalizeCapabilities fail. The two lists
// below must stay within this one, or a grant taken from them and stored would be refused at the
// next load.
constexpr std::array<std::string_view, 16> kKnownCapabilities = {
    "files",
    "processes",
    "search",
    "diagnostics",
    "software_admin",
    "service_admin",
    "windows_admin",
    "linux_admin",
    "network_admin",
    "security_admin",
    "certificate_admin",
    "backup_admin",
    "infrastructure_admin",
    "fleet_admin",
    "browser",
    "workers",
};

constexpr std::array<std::string_view, 4> kBaselineCapabilities = {"files", "processes", "search",
                                                                   "diagnostics"};

constexpr std::array<std::string_view, 8> kPrivilegedAdminCapabilities = {
    "software_admin",    "service_admin", "network_admin",        "security_admin",
    "certificate_admin", "backup_admin",  "infrastructure_admin", "fleet_admin",
};

bool contains(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A name without a rule here is supported everywhere, so a new platform-bound capability needs its
// own line.
bool platformSupports(std::string_view name, std::string_view platform) {
  if (name == "browser" || name == "workers") return platform == "linux" || platform == "windows";
  if (name == "linux_admin") return platform == "linux";
  if (name == "windows_admin") return platform == "windows";
  return true;
}

// What the privileged profile must hold on the platform, in the order it is appended.
std::vector<std::string> privilegedRequired(std::string_view platform) {
  // On Linux this gives 4 + 8 + 1 = 13 names, on Windows 14, because browser is required only
  // there.
  std::vector<std::string> required(kBaselineCapabilities.begin(), kBaselineCapabilities.end());
  required.insert(required.end(), kPrivilegedAdminCapabilities.begin(),
                  kPrivilegedAdminCapabilities.end());
  if (platform == "linux") {
    required.emplace_back("linux_admin");
  } else if (platform == "windows") {
    required.emplace_back("windows_admin");
    required.emplace_back("browser");
  }
  return required;
}

}  // namespace

// Either field is enough. The authority profile is trimmed and lowercased first, so "
// System_Full_Send " counts too.
bool isPrivilegedProfile(const AgentConfig& config) {
  if (sys::EqualFold(config.InstallProfile, "tallix")) return true;
  std::string authority = sys::ToLower(sys::TrimSpace(config.AuthorityProfile));
  return authority == "linux_root_full_send" || authority == "system_full_send";
}

// Unknown names are errors, but blank, unsupported and repeated ones are dropped silently. On
// Linux {" files", "windows_admin", "files"} becomes {"files"}. First-seen order is kept, and
// canonicalizeConfigForPlatform compares it with the grants to decide on a rewrite.
sys::Result<std::vector<std::string>> normalizeCapabilities(const std::vector<std::string>& names,
                                                            const std::string& platform) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string_view name = sys::TrimSpace(raw);
    if (name.empty()) continue;
    if (!contains(kKnownCapabilities, name)) {
      return sys::Failf("unknown Harbex remote capability {}", sys::Quote(name));
    }
    if (!platformSupports(name, platform) || contains(out, name)) continue;
    out.emplace_back(name);
  }
  return out;
}

sys::Result<ConvergedCapabilities> ConvergeCapabilities(const AgentConfig& config,
                                                        const std::string& platform) {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& configured =
      config.RemoteCapabilities ? *config.RemoteCapabilities : kNone;
  std::vector<std::string> normalized = HX_TRY(normalizeCapabilities(configured, platform));
  bool privileged = isPrivilegedProfile(config);
  // Also reached when every configured name was dropped: {"windows_admin"} on Linux ends with the
  // four baseline names. A privileged profile needs no fallback, as its required list starts with
  // them.
  if (normalized.empty() && !privileged) {
    normalized.assign(kBaselineCapabilities.begin(), kBaselineCapabilities.end());
  }

  ConvergedCapabilities result;
  result.grants = normalized;
  if (privileged) {
    for (std::string& name : privilegedRequired(platform)) {
      // Configured names keep their place and only missing ones are appended. A privileged Linux
      // configuration of {"browser", "files"} gains 12 names, giving 14 grants.
      if (contains(result.grants, name)) continue;
      result.grants.push_back(name);
      result.added.push_back(std::move(name));
    }
    // Only the report of additions is sorted; the grants stay in order.
    std::sort(result.added.begin(), result.added.end());
  }
  for (const std::string& name : result.grants) {
    // Outside Windows a configured browser stays granted but is not advertised, so those 14 grants
    // advertise 13.
    if (name == "browser" && platform != "windows") continue;
    result.advertised.push_back(name);
  }
  return result;
}

}  // namespace harbex::host::config
