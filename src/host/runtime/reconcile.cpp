// Reconcile and the Status document.
#include "host/runtime/reconcile.hpp"

#include "host/config/capabilities.hpp"
#include "host/config/paths_linux.hpp"
#include "host/runtime/runtime.hpp"

namespace harbex::host {

using sys::Json;

namespace {

Json stringList(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

}  // namespace

Json RuntimePaths::ToJson() const {
  Json out = Json::object();
  out["config_path"] = ConfigPath;
  out["identity_path"] = IdentityPath;
  if (!NodePath.empty()) out["node_path"] = NodePath;
  if (!EntryPath.empty()) out["entry_path"] = EntryPath;
  return out;
}

Json CapabilityState::ToJson() const {
  Json out = Json::object();
  out["policy_grants"] = stringList(PolicyGrants);
  out["host_advertised"] = stringList(HostAdvertised);
  if (!AddedByConvergence.empty()) out["added_by_convergence"] = stringList(AddedByConvergence);
  return out;
}

Json ControlPlaneConvergence::ToJson() const {
  Json out = Json::object();
  out["attempted"] = Attempted;
  out["available"] = Available;
  out["converged"] = Converged;
  out["changed"] = Changed;
  if (!RemoteCapabilities.empty()) out["remote_capabilities"] = stringList(RemoteCapabilities);
  if (!Error.empty()) out["error"] = Error;
  return out;
}

Json Status::ToJson() const {
  Json out = Json::object();
  out["schema"] = 1;
  out["platform"] = "linux";
  out["device_id"] = DeviceID;
  out["install_profile"] = InstallProfile;
  out["authority_profile"] = AuthorityProfile;
  out["paths"] = Paths.ToJson();
  out["capabilities"] = Capabilities.ToJson();
  out["config_changed"] = ConfigChanged;
  out["identity_created"] = IdentityCreated;
  out["control_plane"] = ControlPlane.ToJson();
  return out;
}

sys::Result<ReconcileResult> Reconcile(bool dry_run, const sys::Clock& clock) {
  static const std::string kPlatform = "linux";
  AgentConfig config = HX_TRY(LoadAgentConfig());
  ConvergedCapabilities capabilities = HX_TRY(ConvergeCapabilities(config, kPlatform));
  // The identity goes first: a conflicting identity must stop before the configuration is
  // rewritten.
  bool identity_created = HX_TRY(ensureIdentity(config, dry_run, clock));
  CanonicalizeResult canonical =
      HX_TRY(canonicalizeConfigForPlatform(config, dry_run, kPlatform, capabilities.grants,
                                           capabilities.advertised, capabilities.added));
  auto [node, entry] = DiscoverLegacyRuntime();

  ReconcileResult result;
  Status& status = result.status;
  status.DeviceID = config.DeviceID;
  status.InstallProfile = config.InstallProfile;
  status.AuthorityProfile = config.AuthorityProfile;
  status.Paths = RuntimePaths{canonical.path, platformIdentityPath(), node, entry};
  status.Capabilities =
      CapabilityState{capabilities.grants, capabilities.advertised, capabilities.added};
  status.ConfigChanged = canonical.changed;
  status.IdentityCreated = identity_created;

  config.Path = canonical.path;
  config.RemoteCapabilities = capabilities.grants;
  result.config = std::move(config);
  return result;
}

}  // namespace harbex::host
