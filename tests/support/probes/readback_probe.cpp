// Test-only driver of the temporary readback channel: calls the activation, bind and teardown
// functions with the default operations (the real systemctl, /proc and clock) and prints one
// JSON line, {"error": "..."} on failure. Run by tests/e2e inside the suite's systemd, where the
// channel has no command of its own to go through.
//
//   readback_probe activate <plan-json>              the activation record
//   readback_probe bind <record-json>
//   readback_probe detach <unit-sha256> <record-json>
//   readback_probe finalize <unit-sha256> <record-json>
//   readback_probe recover <journal-path> <unit-sha256>
//
// The caller's own checks are those a test can make: the precondition always holds, and the old
// processes count as retired once the service's main process is no longer the activated one.
#include <cstdio>
#include <string>
#include <vector>

#include "host/readback/native_policy_readback_activation_linux.hpp"
#include "host/readback/native_policy_readback_teardown_linux.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/text.hpp"

namespace {

using namespace harbex;

int print(const sys::Json& value) {
  std::fputs((sys::EncodeCompact(value) + "\n").c_str(), stdout);
  return 0;
}

int printStatus(const sys::Status& status) {
  if (!status) return print(sys::Json{{"error", status.error().Message()}});
  return print(sys::Json{{"ok", true}});
}

template <typename T>
sys::Result<T> decode(const std::string& text) {
  return sys::DecodeRecordStrict<T>(HX_TRY(sys::Decode(text)));
}

host::linuxNativePolicyReadbackActivationOps probeOps() {
  host::linuxNativePolicyReadbackActivationOps ops =
      host::defaultLinuxNativePolicyReadbackActivationOps();
  ops.precondition = [](const std::string&, const host::linuxNativePolicyReadbackActivationPlan&) {
    return sys::Ok();
  };
  ops.retiredProcesses =
      [serviceState = ops.serviceState](
          const std::string&, const host::linuxNativePolicyReadbackActivationPlan& plan,
          const host::linuxNativePolicyReadbackActivation& activation) -> sys::Status {
    auto props = HX_TRY(serviceState(plan.Service));
    if (sys::Atoi(host::unitProperty(props, "MainPID")) == activation.MainPID) {
      return sys::Failf("the activated process still runs");
    }
    return sys::Ok();
  };
  return ops;
}

int run(const std::vector<std::string>& a) {
  const std::string& cmd = a.at(0);
  if (cmd == "activate" && a.size() == 2) {
    auto plan = decode<host::linuxNativePolicyReadbackActivationPlan>(a[1]);
    if (!plan) return printStatus(sys::Fail(plan.error()));
    auto record = host::activateLinuxNativePolicyReadback(probeOps(), *plan);
    if (!record) return printStatus(sys::Fail(record.error()));
    return print(host::ToJson(*record));
  }
  if (cmd == "bind" && a.size() == 2) {
    auto record = decode<host::linuxNativePolicyReadbackActivation>(a[1]);
    if (!record) return printStatus(sys::Fail(record.error()));
    return printStatus(host::bindLinuxNativePolicyReadbackSocket(probeOps(), *record));
  }
  if ((cmd == "detach" || cmd == "finalize") && a.size() == 3) {
    auto record = decode<host::linuxNativePolicyReadbackActivation>(a[2]);
    if (!record) return printStatus(sys::Fail(record.error()));
    return printStatus(
        cmd == "detach"
            ? host::detachLinuxNativePolicyReadbackActivation(a[1], probeOps(), *record)
            : host::finalizeLinuxNativePolicyReadbackActivation(a[1], probeOps(), *record));
  }
  if (cmd == "recover" && a.size() == 3) {
    return printStatus(host::recoverLinuxNativePolicyReadback(a[1], a[2], probeOps()));
  }
  std::fputs("readback_probe: bad command line\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("readback_probe: bad command line\n", stderr);
    return 2;
  }
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
