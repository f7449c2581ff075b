/*
 * Capture hands back an empty record whatever the configuration, and both checks pass on an empty
 * record; one that carries a path is refused, so a policy that was not compared is never reported
 * as verified.
 */
#include "host/policy/native_policy_preservation_linux.hpp"

namespace harbex::host {

sys::Result<linuxNativePolicyPreservation> captureLinuxNativePolicyPreservation(
    const AgentConfig*) {
  return linuxNativePolicyPreservation{};
}

sys::Status linuxNativePolicyPreservation::verify() const {
  if (Empty()) return sys::Ok();
  return sys::Failf("native policy preservation verification is unavailable");
}

sys::Status linuxNativePolicyPreservation::verifyService(const AgentConfig&) const {
  if (Empty()) return sys::Ok();
  return sys::Failf("native policy preservation verification is unavailable");
}

}  // namespace harbex::host
