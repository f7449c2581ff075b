/*
 * Checks what ConvergeControlPlane reports when the configuration alone settles the outcome. Each
 * row starts from the complete configuration of privileged(), changes one field and states whether
 * the result counts as attempted and which error it carries.
 */
#include "host/runtime/controlplane.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace harbex::host {
namespace {

config::AgentConfig privileged() {
  config::AgentConfig c;
  c.DeviceID = "dev-1";
  c.DeviceToken = "tok-secret";
  c.InstallProfile = "tallix";
  c.ControlURL = "https://127.0.0.1:9";
  return c;
}

// The outcomes decided before any request exists; the exchanges themselves are tested against
// a real HTTPS server from the command line.
TEST(ConvergeControlPlane, DecidedWithoutARequest) {
  struct Case {
    const char* name;
    std::function<void(config::AgentConfig&)> change;
    bool attempted;
    std::string error;
  };
  const std::string https_only = "control-plane convergence requires an https control URL";
  // A Standard profile or an empty URL, token or device id gives Attempted=false and no error. A
  // URL that is present but not https gives Attempted=true and the https_only error.
  const Case cases[] = {
      {"Standard profile", [](config::AgentConfig& c) { c.InstallProfile = "standard"; }, false,
       ""},
      {"no control URL", [](config::AgentConfig& c) { c.ControlURL.clear(); }, false, ""},
      {"no token", [](config::AgentConfig& c) { c.DeviceToken.clear(); }, false, ""},
      {"no device id", [](config::AgentConfig& c) { c.DeviceID.clear(); }, false, ""},
      {"plain http", [](config::AgentConfig& c) { c.ControlURL = "http://127.0.0.1:9/"; }, true,
       https_only},
      {"no scheme", [](config::AgentConfig& c) { c.ControlURL = "127.0.0.1:9"; }, true, https_only},
      {"https as a path", [](config::AgentConfig& c) { c.ControlURL = "file:///https://x"; }, true,
       https_only},
  };
  for (const Case& tc : cases) {
    // The baseline is rebuilt for each row, so one row's change cannot reach the next.
    config::AgentConfig c = privileged();
    tc.change(c);
    runtime::ControlPlaneConvergence r = runtime::ConvergeControlPlane(c);
    EXPECT_EQ(r.Attempted, tc.attempted) << tc.name;
    EXPECT_FALSE(r.Available || r.Converged || r.Changed) << tc.name;
    EXPECT_EQ(r.Error, tc.error) << tc.name;
    EXPECT_EQ(r.Error.find("tok-secret"), std::string::npos) << tc.name;
  }
}

}  // namespace
}  // namespace harbex::host
