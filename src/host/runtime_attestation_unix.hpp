// The runtime attestation: the world-readable, root-owned projection of the release state for
// readers that may not read the state itself (the Standard service runs as a non-root user), and
// the trusted public-directory chain its safety rests on.
#pragma once

#include <cstdint>
#include <string>

#include "host/config.hpp"
#include "host/host_release_state.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host {

struct LinuxRuntimeAttestation {
  long long Schema = 1;
  unsigned long long HighWater = 0;
  OptionalRelease Active;   // "active": null when absent
  OptionalRelease Desired;  // "desired": null when absent
  std::string UpdatedAt;

  sys::Json ToJson() const;
  static sys::Result<LinuxRuntimeAttestation> FromJson(const sys::Json& value);
};

// Writer and reader alike: schema 1, and active and desired both absent, or both present, the
// same release, valid and not above the high-water.
bool linuxRuntimeAttestationConsistent(long long schema, uint64_t high_water,
                                       const OptionalRelease& active,
                                       const OptionalRelease& desired);

// The trusted-chain walk behind the checks below: `directory` must be absolute, and it and every
// ancestor below "/", deepest first, must be a real directory (not a link) owned by uid 0, not
// writable by group or others and readable and searchable by others. The messages are the
// caller's refusals; status errors are returned unchanged; with `tolerate_missing` a component
// that does not exist yet is skipped.
struct TrustedChainMessages {
  std::string_view not_absolute;
  std::string_view unsafe;
  std::string_view not_root;
};
sys::Status validateTrustedPublicChain(const std::string& directory, bool tolerate_missing,
                                       const TrustedChainMessages& messages);

// Checks that `directory` and every ancestor below "/" is a real directory owned by root, not
// writable by group or others, and readable and searchable by others. With `tolerate_missing`
// a component that does not exist yet is skipped. Reads only.
sys::Status validateRootOwnedPublicDirectory(const std::string& directory, bool tolerate_missing);
// As root, makes sure `directory` exists as a trusted public directory (missing parts 0755).
sys::Status rootOwnedPublicDirectory(const std::string& directory);
// A root-owned regular file with mode exactly 0644 (not followed when a link).
sys::Status verifyRootOwnedPublicFile(const std::string& path);
// Replaces a public file atomically: temporary ".harbex-runtime-attestation-*.tmp" with mode 0644
// before data, fsync, rename, directory fsync, then the public file check.
sys::Status atomicWriteRootOwnedPublicJSON(const std::string& path, const sys::Json& value);

// Publishes the projection of `state` at the writer's path for `config` (may be null).
sys::Status writeLinuxRuntimeAttestation(const AgentConfig* config, const HostReleaseState& state);

// The file a reader opens: HARBEX_RUNTIME_ATTESTATION_PATH trimmed, else
// TOVREL_RUNTIME_ATTESTATION_PATH trimmed, else the writer's own path for the loaded
// configuration (linuxRuntimeAttestationPath: root override and profile), so that a lifecycle
// command reads the file the writer wrote.
std::string linuxRuntimeAttestationReadPath(const AgentConfig* config);
// Reads and checks the attestation at the reader's path for `config` (may be null).
sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestation(const AgentConfig* config);
// As above for a caller that holds only the configuration path: without a path variable the
// configuration is loaded from `config_path` to learn its profile; a failed load is returned.
sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestationForConfigPath(
    const std::string& config_path);

}  // namespace harbex::host
