// `bootstrap`: enrolls a fresh device when no agent configuration exists yet, then installs the
// host, in one run, proving that both steps concern the same device.
#pragma once

#include <functional>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/enrollment/enroll.hpp"
#include "host/lifecycle/install.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host::lifecycle {

struct HostBootstrapResult {
  long long Schema = 1;
  std::string Status = "completed";
  std::string Enrollment;  // "created" when this run enrolled the device, else "reused"
  std::string DeviceID;
  HostInstallResult Install;

  static constexpr auto Fields() {
    using R = HostBootstrapResult;
    return sys::Record<R>(
        "HostBootstrapResult", "host.HostBootstrapResult", sys::Field("schema", &R::Schema),
        sys::Field("status", &R::Status), sys::Field("enrollment", &R::Enrollment),
        sys::Field("device_id", &R::DeviceID), sys::Field("install", &R::Install));
  }
  sys::Json ToJson() const;
};

// The three steps that bootstrap joins, replaceable by tests (empty: LoadAgentConfig, EnrollFresh
// and InstallHost): the device checks between them guard against a configuration that changes
// under the run, which nothing outside the process can be made to show at the right moment.
struct HostBootstrapSteps {
  std::function<sys::Result<config::AgentConfig>()> load;
  std::function<sys::Result<enrollment::FreshEnrollmentResult>(
      const enrollment::FreshEnrollmentOptions&)>
      enroll;
  std::function<sys::Result<HostInstallResult>(const HostInstallOptions&)> install;
};

// A configuration that loads is reused; one that is missing is enrolled first (its two
// verification lines go to the enrollment's output); any other load error ends the run before
// anything is enrolled or installed. A failed installation leaves the enrollment in place.
sys::Result<HostBootstrapResult> BootstrapHost(const enrollment::FreshEnrollmentOptions& enrollment,
                                               const HostInstallOptions& install,
                                               const HostBootstrapSteps& steps = {});

}  // namespace harbex::host::lifecycle
