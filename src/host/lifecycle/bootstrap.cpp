/*
 * Runs load, enroll and install in order and carries one device id through them, stopping at the
 * first error. The id is compared after enrollment and again after installation, so a completed
 * result names one device throughout.
 */
#include "host/lifecycle/bootstrap.hpp"

#include <string_view>

namespace harbex::host::lifecycle {

namespace {

// Only a configuration that is not there at all calls for enrollment; one that is there but
// unreadable or invalid is the operator's to repair, never to enroll over.
bool configurationMissing(const sys::Error& error) {
  // The wording is matched as text, so rewording that message in the loader could turn a missing
  // configuration into a fatal error.
  return error.Message().find("no Harbex agent config found") != std::string::npos ||
         error.IsNotExist();
}

}  // namespace

sys::Json HostBootstrapResult::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<HostBootstrapResult> BootstrapHost(const enrollment::FreshEnrollmentOptions& enrollment,
                                               const HostInstallOptions& install,
                                               const HostBootstrapSteps& steps) {
  auto load = [&] { return steps.load ? steps.load() : config::LoadAgentConfig(); };
  HostBootstrapResult result;
  auto config = load();
  if (config) {
    result.Enrollment = "reused";
  } else if (configurationMissing(config.error())) {
    enrollment::FreshEnrollmentResult enrolled =
        HX_TRY(steps.enroll ? steps.enroll(enrollment) : enrollment::EnrollFresh(enrollment));
    // The configuration is loaded again so that the id comes from what enrollment left behind, not
    // from its return value alone.
    config = load();
    if (!config) return sys::Fail(config.error());
    if (config->DeviceID != enrolled.DeviceID) {
      return sys::Failf("fresh enrollment identity changed before host installation");
    }
    result.Enrollment = "created";
  } else {
    return sys::Fail(config.error());
  }
  result.DeviceID = config->DeviceID;
  result.Install = HX_TRY(steps.install ? steps.install(install) : InstallHost(install));
  // This check comes after the installation, so a mismatch reports an error but undoes nothing.
  if (result.Install.IdentityDeviceID != result.DeviceID) {
    return sys::Failf("host installation identity does not match enrolled device");
  }
  return result;
}

}  // namespace harbex::host::lifecycle
