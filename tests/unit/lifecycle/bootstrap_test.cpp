/*
 * Runs BootstrapHost with scripted load, enroll and install steps, and checks both what it returns
 * and exactly which steps ran, in order. Each table case owns a Script whose lambdas log their
 * name in a shared trace and hand back a prepared result, so a case is a small story: what the
 * first load says, whether an enrollment follows, and which device each later step reports. The
 * trace matters as much as the result, because a refusal is only right if the steps after it did
 * not run. A second test pins the key order of the result's JSON.
 */
#include "host/lifecycle/bootstrap.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace harbex::host {
namespace {

// Bootstrap's joins between its steps, with the steps replaced: which ones run, and the two
// device checks that stop it when the configuration changes under the run.
struct Script {
  // Script is not default constructible, so every case must spell out all three results, including
  // those of steps it expects to be skipped.
  Script(std::vector<sys::Result<config::AgentConfig>> l,
         sys::Result<enrollment::FreshEnrollmentResult> e,
         sys::Result<lifecycle::HostInstallResult> i)
      : loads(std::move(l)), enrolled(std::move(e)), installed(std::move(i)) {}

  // Consumed from the front, so a case needs at least as many entries as the loads it expects: one
  // when the configuration is reused, two when an enrollment succeeds. front() on an empty vector
  // is undefined.
  std::vector<sys::Result<config::AgentConfig>> loads;  // one per load, in order
  sys::Result<enrollment::FreshEnrollmentResult> enrolled;
  sys::Result<lifecycle::HostInstallResult> installed;
  std::vector<std::string> ran;

  // The lambdas hold this, so the Script has to stay alive and in place for as long as the
  // returned steps are in use.
  lifecycle::HostBootstrapSteps steps() {
    lifecycle::HostBootstrapSteps s;
    s.load = [this]() -> sys::Result<config::AgentConfig> {
      ran.push_back("load");
      // Copied before the erase, which would invalidate a reference to the first element.
      auto next = loads.front();
      loads.erase(loads.begin());
      return next;
    };
    s.enroll = [this](const enrollment::FreshEnrollmentOptions&) {
      ran.push_back("enroll");
      return enrolled;
    };
    s.install = [this](const lifecycle::HostInstallOptions&) {
      ran.push_back("install");
      return installed;
    };
    return s;
  }
};

config::AgentConfig config(std::string device) {
  config::AgentConfig c;
  c.DeviceID = std::move(device);
  return c;
}

enrollment::FreshEnrollmentResult enrolled(std::string device) {
  enrollment::FreshEnrollmentResult r;
  r.DeviceID = std::move(device);
  return r;
}

lifecycle::HostInstallResult installed(std::string device) {
  lifecycle::HostInstallResult r;
  r.SourceSHA256 = std::string(64, 'a');
  r.TargetPath = "/opt/harbex/agent/releases/a/harbex-agent";
  r.Service.Name = "harbex-agent.service";
  r.Activation = "running";
  // The device the installation ended up with, which is what BootstrapHost compares with the
  // loaded configuration; the other fields are the same in every case.
  r.IdentityDeviceID = std::move(device);
  return r;
}

// The code lets a failure carry an errno: one enrolling case has only a message and code 0,
// another has ENOENT with an ordinary open error.
sys::Result<config::AgentConfig> failed(std::string message, int code = 0) {
  return sys::Fail(sys::Error(std::move(message), code));
}

TEST(BootstrapHost, StepsAndDeviceChecks) {
  const std::vector<std::string> all = {"load", "enroll", "load", "install"};
  struct Case {
    const char* name;
    Script script;
    // Doubles as the selector in the loop: "reused" and "created" mean success, and anything else
    // is the full error message expected.
    std::string result;  // the enrollment word, or the error
    std::vector<std::string> ran;
  };
  // Reuse cases give the unused enrollment the device "x", which matches nothing. In the
  // changed-configuration case the first load fails, the enrollment yields dev-1 and the second
  // load yields dev-2, so the run stops before install. With dev-9 the trace does include install,
  // since that mismatch shows only in its result.
  Case cases[] = {
      {"a configuration that loads is reused",
       {{config("dev-1")}, enrolled("x"), installed("dev-1")},
       "reused",
       {"load", "install"}},
      {"no configuration: enrolled first",
       {{failed("no Harbex agent config found"), config("dev-1")},
        enrolled("dev-1"),
        installed("dev-1")},
       "created",
       all},
      {"a configuration file that does not exist: enrolled first",
       {{failed("open /etc/harbex/agent.json: no such file or directory", ENOENT), config("dev-1")},
        enrolled("dev-1"),
        installed("dev-1")},
       "created",
       all},
      {"an invalid configuration is never enrolled over",
       {{failed("parse /etc/harbex/agent.json: unexpected end of JSON input")},
        enrolled("dev-1"),
        installed("dev-1")},
       "parse /etc/harbex/agent.json: unexpected end of JSON input",
       {"load"}},
      {"a failed enrollment",
       {{failed("no Harbex agent config found")},
        sys::Fail(sys::Error("enrollment expired")),
        installed("dev-1")},
       "enrollment expired",
       {"load", "enroll"}},
      {"the configuration changed after the enrollment",
       {{failed("no Harbex agent config found"), config("dev-2")},
        enrolled("dev-1"),
        installed("dev-2")},
       "fresh enrollment identity changed before host installation",
       {"load", "enroll", "load"}},
      {"the configuration failed to load after the enrollment",
       {{failed("no Harbex agent config found"), failed("no Harbex agent config found")},
        enrolled("dev-1"),
        installed("dev-1")},
       "no Harbex agent config found",
       {"load", "enroll", "load"}},
      {"the installation converged another device",
       {{config("dev-1")}, enrolled("x"), installed("dev-9")},
       "host installation identity does not match enrolled device",
       {"load", "install"}},
      {"a failed installation",
       {{config("dev-1")}, enrolled("x"), sys::Fail(sys::Error("host source SHA-256 mismatch"))},
       "host source SHA-256 mismatch",
       {"load", "install"}},
  };
  // By non-const reference: running a case uses up its loads and fills its trace, so each can run
  // once.
  for (Case& c : cases) {
    auto r = lifecycle::BootstrapHost({}, {}, c.script.steps());
    if (c.result == "reused" || c.result == "created") {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Enrollment, c.result) << c.name;
      EXPECT_EQ(r->DeviceID, "dev-1") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.result) << c.name;
    }
    // Checked for failures too, as it is what proves that nothing ran after the refusal.
    EXPECT_EQ(c.script.ran, c.ran) << c.name;
  }
}

TEST(HostBootstrapResult, KeysInOrderWithTheInstallationInside) {
  lifecycle::HostBootstrapResult r{1, "completed", "created", "dev-1", installed("dev-1")};
  const std::string json = sys::EncodeCompact(r.ToJson());
  // The prefix is exactly 76 characters with these values (12 + 21 + 23 + 20 for the four
  // members), so a longer status or device name moves both cuts.
  EXPECT_EQ(json.substr(0, 76),
            R"({"schema":1,"status":"completed","enrollment":"created","device_id":"dev-1",)");
  EXPECT_EQ(json.substr(76), R"("install":)" + sys::EncodeCompact(r.Install.ToJson()) + "}");
}

}  // namespace
}  // namespace harbex::host
