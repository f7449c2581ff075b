// `install-host`: puts a new native host executable into service. The executable is copied into
// an immutable, digest-named release directory, admitted into the release state under the
// high-water rule, configuration and identity are converged, the predecessor's explicit native
// policy is carried across, and the main unit is registered, started, proven ready, marked active
// and attested. When the service already runs, the release is only staged and committed and the
// cut-over is left to `activate-host`. A failure after the release was prepared unwinds what this
// run changed, newest first; the staged file stays.
#pragma once

#include <cstdint>
#include <string>

#include "host/release/host_release_state.hpp"
#include "host/service/registration.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

struct HostInstallOptions {
  std::string Source;  // trimmed; empty: the running executable
  std::string ExpectedSHA256;
  std::string BundleSHA256;
  std::string RuntimeTransactionRoot;
  std::string RuntimeTransactionHelper;
  std::string RuntimeTransactionID;
  long long WaitForPID = 0;
  bool AllowUnsignedCanary = false;
  unsigned long long ReleaseSequence = 0;  // not 0: a managed install
  std::string ReleaseVersion;
  bool RestoreAdmittedActive = false;  // accepted and ignored on Linux
  bool RequireNativePolicyPredecessor = false;
};

struct HostInstallResult {
  long long Schema = 1;
  std::string Status = "installed";
  std::string SourceSHA256;
  std::string TargetPath;
  service::PlatformServiceInfo Service;
  std::string Activation;  // "staged", "running" or "waiting_predecessor"
  std::string IdentityDeviceID;
  bool ConfigChanged = false;
  bool IdentityCreated = false;
  unsigned long long ReleaseSequence = 0;
  std::string ReleaseVersion;
  std::string ReleaseStatePath;

  static constexpr auto Fields() {
    using R = HostInstallResult;
    return sys::Record<R>(
        "HostInstallResult", "host.HostInstallResult", sys::Field("schema", &R::Schema),
        sys::Field("status", &R::Status), sys::Field("source_sha256", &R::SourceSHA256),
        sys::Field("target_path", &R::TargetPath), sys::Field("service", &R::Service),
        sys::Field("activation", &R::Activation),
        sys::Field("identity_device_id", &R::IdentityDeviceID),
        sys::Field("config_changed", &R::ConfigChanged),
        sys::Field("identity_created", &R::IdentityCreated),
        sys::Field("release_sequence", &R::ReleaseSequence).OmitEmpty(),
        sys::Field("release_version", &R::ReleaseVersion).OmitEmpty(),
        sys::Field("release_state_path", &R::ReleaseStatePath).OmitEmpty());
  }
  sys::Json ToJson() const;
};

// The limits of the waits after the start, replaceable by tests.
struct HostInstallTiming {
  sys::Clock clock = sys::Clock::Real();
  sys::Duration readiness_limit = std::chrono::seconds(45);
  sys::Duration stop_budget = std::chrono::seconds(20);
};

sys::Result<HostInstallResult> InstallHost(const HostInstallOptions& options,
                                           const HostInstallTiming& timing = {});

// The source ownership checks of a production install (also applied by the install recoveries
// to the installer's helper, backups and an existing unit file): root, a regular file that is not
// a link, owned by uid 0, not writable by group or others.
sys::Status verifyLinuxInstallSource(const std::string& path);
// The same checks on a status the caller took without following a link (the file's own).
sys::Status verifyLinuxInstallSourceStatus(const sys::fs::FileInfo& info);
// The same checks made on the descriptor the file is then read from, whole (at most `max_size`
// bytes, a larger file refused by its status): what is returned is the file that passed them
// (trust::installSourceRule). The path must not pass through a link anywhere (refused as a
// lifecycle path through a link).
sys::Result<std::string> readLinuxInstallSource(const std::string& path, size_t max_size);

}  // namespace harbex::host::lifecycle
