// The enrolled agent configuration "agent.json", the protected device identity, and the common
// writer of private JSON state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::config {

struct AgentConfig {
  std::string BrokerURL;
  std::string ControlURL;
  std::string DeviceID;
  std::string DeviceToken;
  std::string DeviceName;
  std::string EnrollmentSHA256;  // never empty after a load: stored digest or SHA-256 of the file
  std::string AuthorityProfile;
  std::string InstallProfile;
  std::string ExecutionUser;
  std::optional<std::vector<std::string>> AllowedDirectories;  // absent when the key is absent/null
  std::optional<std::vector<std::string>> RemoteCapabilities;
  sys::Json Raw = sys::Json::object();  // the whole decoded key map (numbers as doubles)
  std::string Path;                     // as the candidate was written, not cleaned
  std::string LegacySource;             // "/etc/tovrel/agent.json" when found there by default
};

struct DeviceIdentity {
  long long Schema = 1;
  std::string DeviceID;
  std::string DeviceToken;
  std::string EnrollmentSHA256;
  std::string CreatedUTC;

  // "schema" is written, and read by its own rule: any value is accepted, an integer kept.
  static constexpr auto Fields() {
    using I = DeviceIdentity;
    return sys::Record<I>(
        "DeviceIdentity", "host.DeviceIdentity", sys::Field("schema", &I::Schema).WriteOnly(),
        sys::Field("device_id", &I::DeviceID), sys::Field("device_token", &I::DeviceToken),
        sys::Field("enrollment_sha256", &I::EnrollmentSHA256).OmitEmpty(),
        sys::Field("created_utc", &I::CreatedUTC));
  }
  sys::Json ToJson() const;
};

// A configuration is a few hundred bytes and an identity less; these bounds are far beyond any
// real one, yet keep a giant (or sparse) file planted by the service user from exhausting the
// memory of every root command that loads it.
inline constexpr size_t kMaxAgentConfigBytes = 4 << 20;
inline constexpr size_t kMaxDeviceIdentityBytes = 1 << 20;

sys::Result<AgentConfig> LoadAgentConfig();
sys::Result<AgentConfig> loadConfigPath(const std::string& path);
sys::Result<DeviceIdentity> loadIdentity(const std::string& path);
// The two loaders' decoding of bytes that a caller read itself, through a descriptor it judged;
// `path` names the file in messages. Errors as the loaders give them.
sys::Result<AgentConfig> decodeAgentConfig(std::string_view data, const std::string& path);
sys::Result<DeviceIdentity> decodeIdentity(std::string_view data, const std::string& path);

// Creates or checks the protected identity; returns whether it was (or would be) created. A new
// identity records `clock`'s time as its "created_utc".
sys::Result<bool> ensureIdentity(const AgentConfig& config, bool dry_run, const sys::Clock& clock);

struct CanonicalizeResult {
  bool changed = false;
  std::string path;
};
sys::Result<CanonicalizeResult> canonicalizeConfigForPlatform(
    const AgentConfig& config, bool dry_run, const std::string& platform,
    const std::vector<std::string>& grants, const std::vector<std::string>& advertised,
    const std::vector<std::string>& added);

// The common writer of private JSON state, on ReplaceFile: a temporary ".harbex-*.tmp" in the
// target's directory with the mode set on its descriptor before any data, fsync, one rename, a
// synced directory; stale temporaries of a killed writer are swept first. No link on the way to
// the directory is followed.
struct JSONWriteOptions {
  mode_t mode = 0600;
  // A missing directory is made private (secureDirectory: 0700, and set to 0700 when present)
  // instead of 0755.
  bool private_directory = false;
  // The target's directory, already opened by the caller without links: `path` is then the
  // target's name in it, and the directory is neither made nor changed.
  const sys::fs::TrustedFile* directory = nullptr;
  // Never replace an existing target (the first configuration of a fresh enrollment): the write
  // then fails with EEXIST and leaves the target as it is.
  bool keep_existing_target = false;
};
sys::Status atomicWriteJSON(const std::string& path, const sys::Json& value,
                            const JSONWriteOptions& options = {});
sys::Status secureDirectory(const std::string& path);

sys::Status secureIdentityRuntimeAccess(const AgentConfig* config,
                                        const std::string& identity_path);
sys::Status secureLinuxStandardConfigRuntimeAccess(const AgentConfig* config,
                                                   const std::string& path);

}  // namespace harbex::host::config
