// The runtime attestation: the world-readable, root-owned projection of the release state for
// readers that may not read the state itself (the Standard service runs as a non-root user).
#pragma once

#include <cstdint>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/release/host_release_state.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host::release {

struct LinuxRuntimeAttestation {
  long long Schema = 1;
  unsigned long long HighWater = 0;
  OptionalRelease Active;   // "active": null when absent
  OptionalRelease Desired;  // "desired": null when absent
  std::string UpdatedAt;

  static constexpr auto Fields() {
    using A = LinuxRuntimeAttestation;
    return sys::Record<A>("LinuxRuntimeAttestation", "host.LinuxRuntimeAttestation",
                          sys::Field("schema", &A::Schema).Int64(),
                          sys::Field("high_water", &A::HighWater), sys::Field("active", &A::Active),
                          sys::Field("desired", &A::Desired),
                          sys::Field("updated_at", &A::UpdatedAt));
  }
  // Decoded into a zero value: a file without "schema" has schema 0.
  static LinuxRuntimeAttestation Zero() {
    LinuxRuntimeAttestation a;
    a.Schema = 0;
    return a;
  }
  sys::Json ToJson() const;
  static sys::Result<LinuxRuntimeAttestation> FromJson(const sys::Json& value);
};

// Writer and reader alike: schema 1, and active and desired both absent, or both present, the
// same release, valid and not above the high-water.
bool linuxRuntimeAttestationConsistent(long long schema, uint64_t high_water,
                                       const OptionalRelease& active,
                                       const OptionalRelease& desired);

// Publishes the projection of `state` at the writer's path for `config` (may be null).
sys::Status writeLinuxRuntimeAttestation(const config::AgentConfig* config,
                                         const HostReleaseState& state);

// The file a reader opens: HARBEX_RUNTIME_ATTESTATION_PATH trimmed, else
// TOVREL_RUNTIME_ATTESTATION_PATH trimmed, else the writer's own path for the loaded
// configuration (linuxRuntimeAttestationPath: root override and profile), so that a lifecycle
// command reads the file the writer wrote.
std::string linuxRuntimeAttestationReadPath(const config::AgentConfig* config);
// Reads and checks the attestation at the reader's path for `config` (may be null).
sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestation(const config::AgentConfig* config);
// As above for a caller that holds only the configuration path: without a path variable the
// configuration is loaded from `config_path` to learn its profile; a failed load is returned.
sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestationForConfigPath(
    const std::string& config_path);

}  // namespace harbex::host::release
