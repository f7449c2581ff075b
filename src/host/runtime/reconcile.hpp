// Reconcile: the common step of run, status and reconcile, and the Status document.
#pragma once

#include <string>
#include <vector>

#include "host/config/config.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host {

struct RuntimePaths {
  std::string ConfigPath;
  std::string IdentityPath;
  std::string NodePath;   // omitted when empty
  std::string EntryPath;  // omitted when empty
  sys::Json ToJson() const;
};

struct CapabilityState {
  std::vector<std::string> PolicyGrants;
  std::vector<std::string> HostAdvertised;
  std::vector<std::string> AddedByConvergence;  // omitted when empty
  sys::Json ToJson() const;
};

// The "control_plane" member (filled by run only).
struct ControlPlaneConvergence {
  bool Attempted = false;
  bool Available = false;
  bool Converged = false;
  bool Changed = false;
  std::vector<std::string> RemoteCapabilities;  // omitted when empty
  std::string Error;                            // omitted when empty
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
  AgentConfig config;  // Path = reported config path, RemoteCapabilities = grants
  Status status;
};
// Identity, then configuration, then the paths the Status reports. `clock` stamps an identity
// created on the way; the commands reconcile on the real one.
sys::Result<ReconcileResult> Reconcile(bool dry_run, const sys::Clock& clock = sys::Clock::Real());

}  // namespace harbex::host
