/*
 * Finds the sequence of the release this process runs by narrowing in steps. The release state, or
 * the attestation when reading the state is refused, supplies an active and desired pair; the
 * executable must match that release, and the entry script then selects the transaction root whose
 * journal has to confirm the sequence.
 */
#include "host/release/runtime_environment.hpp"

#include <cerrno>
#include <optional>

#include "host/config/paths.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/trust/file_safety.hpp"
#include "sys/process.hpp"

namespace harbex::host::release {

namespace {

// Active and desired as the release state says, or, when this user may not read the state, as
// the public attestation says; nothing when either source is in doubt.
std::optional<std::pair<OptionalRelease, OptionalRelease>> runningRelease(
    const std::string& config_path) {
  auto state = loadHostReleaseState(config::platformHostStatePath());
  if (state) return std::make_pair(state->Active, state->Desired);
  // A state that fails to load for another reason ends the search, so the attestation can't stand
  // in for it.
  if (!state.error().Is(EACCES) && !state.error().Is(EPERM)) return std::nullopt;
  auto attestation = loadLinuxRuntimeAttestationForConfigPath(config_path);
  if (!attestation) return std::nullopt;
  return std::make_pair(attestation->Active, attestation->Desired);
}

}  // namespace

uint64_t platformRuntimeReleaseSequence(const std::string& config_path,
                                        const std::string& entry_path) {
  auto executable = sys::process::Executable();
  if (!executable) return 0;
  auto running = runningRelease(config_path);
  if (!running) return 0;
  const auto& [active, desired] = *running;
  // Active 7 with desired 8 gives 0, even when this executable is one of them.
  if (!active || !desired || !sameHostRelease(active, desired)) return 0;
  auto digest = trust::fileSHA256(*executable);
  // Both checks are needed: an identical copy elsewhere passes the digest but not the path.
  if (!digest || *digest != active->SHA256 ||
      !config::platformPathsEqual(*executable, active->Path)) {
    return 0;
  }
  const std::string root = linuxRuntimeTransactionRoot(entry_path);
  if (root.empty() || active->Sequence == 0) return 0;
  return linuxRuntimeReleaseSequenceForRoot(root, entry_path, *active);
}

}  // namespace harbex::host::release
