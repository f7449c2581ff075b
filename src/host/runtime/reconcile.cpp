// Reconcile and the Status document.
#include "host/runtime/reconcile.hpp"

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/runtime/supervisor.hpp"

namespace harbex::host::runtime {

using sys::Json;

Json RuntimePaths::ToJson() const { return sys::EncodeRecord(*this); }

Json CapabilityState::ToJson() const { return sys::EncodeRecord(*this); }

Json ControlPlaneConvergence::ToJson() const { return sys::EncodeRecord(*this); }

// Written by hand rather than through a Fields() table because "schema" and "platform" are
// constants with no member behind them.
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

// Any failing step returns its error at once, so a result always describes a pass that went
// through every step. `dry_run` is handed on to both the identity and the configuration step.
sys::Result<ReconcileResult> Reconcile(bool dry_run, const sys::Clock& clock) {
  static const std::string kPlatform = "linux";
  config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  config::ConvergedCapabilities capabilities =
      HX_TRY(config::ConvergeCapabilities(config, kPlatform));
  // The identity goes first: a conflicting identity must stop before the configuration is
  // rewritten.
  bool identity_created = HX_TRY(config::ensureIdentity(config, dry_run, clock));
  config::CanonicalizeResult canonical =
      HX_TRY(config::canonicalizeConfigForPlatform(config, dry_run, kPlatform, capabilities.grants,
                                                   capabilities.advertised, capabilities.added));
  // A missing runtime is no error here: the path stays empty and is left out of the Status JSON.
  // `run` meets the problem when it tries to start the child.
  auto [node, entry] = DiscoverLegacyRuntime();

  ReconcileResult result;
  Status& status = result.status;
  status.DeviceID = config.DeviceID;
  status.InstallProfile = config.InstallProfile;
  status.AuthorityProfile = config.AuthorityProfile;
  status.Paths = RuntimePaths{canonical.path, config::platformIdentityPath(), node, entry};
  // ControlPlane is left at its defaults, since Reconcile does not contact the control plane.
  status.Capabilities =
      CapabilityState{capabilities.grants, capabilities.advertised, capabilities.added};
  status.ConfigChanged = canonical.changed;
  status.IdentityCreated = identity_created;

  // The returned configuration carries the same path and grants that the status reports.
  config.Path = canonical.path;
  config.RemoteCapabilities = capabilities.grants;
  // The move comes last because the status copies its fields from `config` above.
  result.config = std::move(config);
  return result;
}

}  // namespace harbex::host::runtime
