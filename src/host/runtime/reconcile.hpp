// Reconcile: the common step of run, status and reconcile, and the Status document.
#pragma once

#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::runtime {

struct RuntimePaths {
  std::string ConfigPath;
  std::string IdentityPath;
  std::string NodePath;
  std::string EntryPath;

  static constexpr auto Fields() {
    using P = RuntimePaths;
    return sys::Record<P>("RuntimePaths", "host.RuntimePaths",
                          sys::Field("config_path", &P::ConfigPath),
                          sys::Field("identity_path", &P::IdentityPath),
                          sys::Field("node_path", &P::NodePath).OmitEmpty(),
                          sys::Field("entry_path", &P::EntryPath).OmitEmpty());
  }
  sys::Json ToJson() const;
};

struct CapabilityState {
  std::vector<std::string> PolicyGrants;
  std::vector<std::string> HostAdvertised;
  std::vector<std::string> AddedByConvergence;

  static constexpr auto Fields() {
    using C = CapabilityState;
    return sys::Record<C>("CapabilityState", "host.CapabilityState",
                          sys::Field("policy_grants", &C::PolicyGrants),
                          sys::Field("host_advertised", &C::HostAdvertised),
                          sys::Field("added_by_convergence", &C::AddedByConvergence).OmitEmpty());
  }
  sys::Json ToJson() const;
};

// The "control_plane" member (filled by run only).
struct ControlPlaneConvergence {
  bool Attempted = false;
  bool Available = false;
  bool Converged = false;
  bool Changed = false;
  std::vector<std::string> RemoteCapabilities;
  std::string Error;

  static constexpr auto Fields() {
    using C = ControlPlaneConvergence;
    return sys::Record<C>(
        "ControlPlaneConvergence", "host.ControlPlaneConvergence",
        sys::Field("attempted", &C::Attempted), sys::Field("available", &C::Available),
        sys::Field("converged", &C::Converged), sys::Field("changed", &C::Changed),
        sys::Field("remote_capabilities", &C::RemoteCapabilities).OmitEmpty(),
        sys::Field("error", &C::Error).OmitEmpty());
  }
  sys::Json ToJson() const;
};

struct Status {
  std::string DeviceID;
  std::string InstallProfile;
  std::string AuthorityProfile;
  RuntimePaths Paths;
  CapabilityState Capabilities;
  bool ConfigChanged = false;
  bool IdentityCreated = false;
  ControlPlaneConvergence ControlPlane;
  sys::Json ToJson() const;  // "schema" 1 and "platform" "linux" first
};

struct ReconcileResult {
  config::AgentConfig config;  // Path = reported config path, RemoteCapabilities = grants
  Status status;
};
// Identity, then configuration, then the paths the Status reports. `clock` stamps an identity
// created on the way; the commands reconcile on the real one.
sys::Result<ReconcileResult> Reconcile(bool dry_run, const sys::Clock& clock = sys::Clock::Real());

}  // namespace harbex::host::runtime
