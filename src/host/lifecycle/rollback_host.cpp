/*
 * Finds the release that carries the given digest in the stored host state, makes it the desired
 * one and starts its activation. The digest's form, the state lookup and the file's hash are all
 * checked before the state is written, so a refusal at any of them leaves it as it was.
 */
#include "host/lifecycle/rollback_host.hpp"

#include "host/config/paths.hpp"
#include "host/release/host_release_state.hpp"
#include "host/trust/file_safety.hpp"

namespace harbex::host::lifecycle {

sys::Result<HostActivationResult> RollbackHost(const std::string& sha256, sys::Duration delay,
                                               const HostActivationTiming& timing) {
  if (!trust::matchesSHA256HexPattern(sha256)) {
    return sys::Failf("rollback host requires an exact admitted SHA-256");
  }
  const std::string state_path = config::platformHostStatePath();
  release::HostReleaseState state = HX_TRY(release::loadHostReleaseState(state_path));
  // The active release first: when both carry the digest, the one proven running is the target.
  release::OptionalRelease target;
  if (state.Active && state.Active->SHA256 == sha256) {
    target = state.Active;
  } else if (state.Previous && state.Previous->SHA256 == sha256) {
    target = state.Previous;
  } else {
    return sys::Failf("rollback target is not the admitted active or previous host release");
  }
  // Hashes the file as it is now, since the state proves only what was once admitted.
  if (HX_TRY(trust::fileSHA256(target->Path)) != target->SHA256) {
    return sys::Failf("rollback host artifact no longer matches its admitted SHA-256");
  }
  state.Desired = target;
  // Active, Previous and the high-water stay as loaded.
  state.Pending.reset();
  state.UpdatedAt = sys::FormatRFC3339Nano(timing.clock.now());
  HX_TRY(release::writeHostReleaseState(state_path, state));
  return ActivateHost(target->SHA256, delay, "", "", "", timing);
}

}  // namespace harbex::host::lifecycle
