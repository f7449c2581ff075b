// Fresh enrollment: a device-code exchange with the enrollment service that turns a host without
// any agent configuration into an enrolled Standard device.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/http.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host::enrollment {

// The version reported to the service when none is given.
inline constexpr std::string_view kDefaultAgentVersion = "0.2.45-beta";

// The HTTPS client of the exchange: its time limit per request and the function that performs
// one request (sys::http::Do when left empty).
struct EnrollmentHTTPClient {
  std::chrono::milliseconds timeout{15000};
  std::function<sys::Result<sys::http::Response>(const sys::http::Request&,
                                                 const sys::http::ClientOptions&)>
      Do;
};

struct FreshEnrollmentOptions {
  std::optional<sys::CancelToken> Context;         // none: never cancelled
  std::optional<EnrollmentHTTPClient> HTTPClient;  // none: sys::http with a 15 s limit
  std::string BaseURL;
  std::string DeviceName;
  std::string AgentUser;
  std::string AgentHome;
  std::string ClaimToken;
  std::string InstallProfile;
  std::string AgentVersion;
  // Receives the two verification lines; none: they are not written.
  std::function<void(std::string_view)> Output;
  std::chrono::nanoseconds PollInterval{0};  // zero or negative: 2.5 s
  std::optional<sys::Clock> Clock;           // none: the real clock
};

struct FreshEnrollmentResult {
  std::string Status = "enrolled";
  std::string DeviceID;
  std::string DeviceName;
  std::string ConfigPath;
  std::string IdentityPath;
  std::string VerificationCode;
  std::string VerificationURL;
  std::string InstallProfile = "standard";
  sys::Json ToJson() const;  // "schema" 1 first
};

sys::Result<FreshEnrollmentResult> EnrollFresh(const FreshEnrollmentOptions& options);

struct ValidatedEnrollment {
  std::string origin;  // "https://host[:port]"
  std::string install_profile;
  std::string agent_user;
  std::string agent_home;
};
sys::Result<ValidatedEnrollment> validateFreshEnrollmentOptions(
    const FreshEnrollmentOptions& options);

}  // namespace harbex::host::enrollment
