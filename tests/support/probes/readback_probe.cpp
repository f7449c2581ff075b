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
//   readback_probe collect                           the collector, its request on standard input
//
// `collect` reads one JSON document on standard input:
//
//   {"binding": {"Service": "...", ..., "MainPID": 41, "RuntimeUID": 65534},
//    "expected_policy_file": "/etc/harbex/policy.json"}     (optional: an explicit policy)
//
// and prints {"observation": {...}, "ms": n} or {"error": "...", "ms": n}, where ms is the wall
// time of the collection. The expected policy, when asked for, is derived from the file's bytes
// for the binding's device (a versioned file; no preservation journal).
//
// The caller's own checks are those a test can make: the precondition always holds, and the old
// processes count as retired once the service's main process is no longer the activated one.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "host/readback/activation.hpp"
#include "host/readback/collector.hpp"
#include "host/readback/report.hpp"
#include "host/readback/teardown.hpp"
#include "sys/fs.hpp"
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

host::readback::linuxNativePolicyReadbackActivationOps probeOps() {
  host::readback::linuxNativePolicyReadbackActivationOps ops =
      host::readback::defaultLinuxNativePolicyReadbackActivationOps();
  ops.precondition = [](const std::string&,
                        const host::records::linuxNativePolicyReadbackActivationPlan&) {
    return sys::Ok();
  };
  ops.retiredProcesses =
      [serviceState = ops.serviceState](
          const std::string&, const host::records::linuxNativePolicyReadbackActivationPlan& plan,
          const host::records::linuxNativePolicyReadbackActivation& activation) -> sys::Status {
    auto props = HX_TRY(serviceState(plan.Service));
    if (sys::Atoi(host::systemd::unitProperty(props, "MainPID")) == activation.MainPID) {
      return sys::Failf("the activated process still runs");
    }
    return sys::Ok();
  };
  return ops;
}

sys::Result<host::readback::linuxPolicyReadbackBinding> bindingOf(const sys::Json& doc) {
  if (!doc.is_object()) return sys::Failf("binding is not an object");
  host::readback::linuxPolicyReadbackBinding b;
  const struct {
    const char* key;
    std::string host::readback::linuxPolicyReadbackBinding::*member;
  } texts[] = {
      {"Service", &host::readback::linuxPolicyReadbackBinding::Service},
      {"UnitPath", &host::readback::linuxPolicyReadbackBinding::UnitPath},
      {"UnitSHA256", &host::readback::linuxPolicyReadbackBinding::UnitSHA256},
      {"DropInPath", &host::readback::linuxPolicyReadbackBinding::DropInPath},
      {"DropInSHA256", &host::readback::linuxPolicyReadbackBinding::DropInSHA256},
      {"SocketPath", &host::readback::linuxPolicyReadbackBinding::SocketPath},
      {"ControlPath", &host::readback::linuxPolicyReadbackBinding::ControlPath},
      {"ControlSHA256", &host::readback::linuxPolicyReadbackBinding::ControlSHA256},
      {"NativeConfigPath", &host::readback::linuxPolicyReadbackBinding::NativeConfigPath},
      {"DeviceID", &host::readback::linuxPolicyReadbackBinding::DeviceID},
      {"DeviceEpoch", &host::readback::linuxPolicyReadbackBinding::DeviceEpoch},
      {"LeaseID", &host::readback::linuxPolicyReadbackBinding::LeaseID},
      {"Reason", &host::readback::linuxPolicyReadbackBinding::Reason},
      {"HostPath", &host::readback::linuxPolicyReadbackBinding::HostPath},
      {"HostSHA256", &host::readback::linuxPolicyReadbackBinding::HostSHA256},
      {"NodePath", &host::readback::linuxPolicyReadbackBinding::NodePath},
      {"NodeSHA256", &host::readback::linuxPolicyReadbackBinding::NodeSHA256},
      {"ReleaseEntry", &host::readback::linuxPolicyReadbackBinding::ReleaseEntry},
      {"ReleaseSHA256", &host::readback::linuxPolicyReadbackBinding::ReleaseSHA256},
      {"EntryArg", &host::readback::linuxPolicyReadbackBinding::EntryArg},
      {"CurrentLink", &host::readback::linuxPolicyReadbackBinding::CurrentLink},
      {"CurrentTarget", &host::readback::linuxPolicyReadbackBinding::CurrentTarget},
      {"CurrentTargetSHA256", &host::readback::linuxPolicyReadbackBinding::CurrentTargetSHA256},
      {"MainStart", &host::readback::linuxPolicyReadbackBinding::MainStart},
  };
  for (const auto& field : texts)
    HX_TRY(sys::ReadString(doc, "binding", field.key, b.*field.member));
  HX_TRY(sys::ReadInt64(doc, "binding", "MainPID", b.MainPID));
  HX_TRY(sys::ReadInt64(doc, "binding", "RuntimeUID", b.RuntimeUID));
  return b;
}

sys::Json observationJson(const host::readback::linuxPolicyReadbackObservation& o) {
  return {{"DeviceID", o.DeviceID},
          {"DeviceEpoch", o.DeviceEpoch},
          {"RuntimeSessionID", o.RuntimeSessionID},
          {"NativeConfigPath", o.NativeConfigPath},
          {"ObservedAt", sys::FormatRFC3339Nano(o.ObservedAt)},
          {"Persistence", o.Persistence},
          {"Revision", o.Revision},
          {"ConfigSHA256", o.ConfigSHA256},
          {"ScopeFingerprint", o.ScopeFingerprint},
          {"AllowedDirectories", o.AllowedDirectories},
          {"AllowedFiles", o.AllowedFiles},
          {"BlockedCommands", o.BlockedCommands},
          {"HostPID", o.HostPID},
          {"NodePID", o.NodePID},
          {"HostStart", o.HostStart},
          {"NodeStart", o.NodeStart},
          {"Cgroup", o.Cgroup},
          {"HostUID", o.HostUID},
          {"HostEUID", o.HostEUID},
          {"NodeUID", o.NodeUID},
          {"NodeEUID", o.NodeEUID},
          {"HostSHA256", o.HostSHA256},
          {"NodeSHA256", o.NodeSHA256},
          {"ReleaseSHA256", o.ReleaseSHA256},
          {"UnitSHA256", o.UnitSHA256},
          {"DropInSHA256", o.DropInSHA256},
          {"ControlSHA256", o.ControlSHA256},
          {"ReportSHA256", o.ReportSHA256}};
}

sys::Result<host::readback::linuxPolicyReadbackBinding> request() {
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  const sys::Json doc = HX_TRY(sys::Decode(input));
  host::readback::linuxPolicyReadbackBinding b =
      HX_TRY(bindingOf(doc.value("binding", sys::Json())));
  if (doc.contains("expected_policy_file")) {
    const std::string bytes =
        HX_TRY(sys::fs::ReadFile(doc["expected_policy_file"].get<std::string>()));
    b.ExpectedPolicy =
        HX_TRY(host::readback::expectedLinuxExplicitReadbackPolicy(bytes, b.DeviceID, nullptr));
  }
  return b;
}

int collect() {
  auto binding = request();
  if (!binding) return print({{"error", binding.error().Message()}, {"ms", 0}}) + 2;
  const auto start = std::chrono::steady_clock::now();
  auto observation =
      host::readback::collectLinuxPolicyReadback(sys::fs::PlanDirectories(), *binding);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (!observation) return print({{"error", observation.error().Message()}, {"ms", ms}}) + 1;
  return print({{"observation", observationJson(*observation)}, {"ms", ms}});
}

int run(const std::vector<std::string>& a) {
  const std::string& cmd = a.at(0);
  if (cmd == "collect" && a.size() == 1) return collect();
  // The directories of the one command this run is.
  const sys::fs::PlanDirectories places;
  if (cmd == "activate" && a.size() == 2) {
    auto plan = decode<host::records::linuxNativePolicyReadbackActivationPlan>(a[1]);
    if (!plan) return printStatus(sys::Fail(plan.error()));
    auto record = host::readback::activateLinuxNativePolicyReadback(places, probeOps(), *plan);
    if (!record) return printStatus(sys::Fail(record.error()));
    return print(host::records::ToJson(*record));
  }
  if (cmd == "bind" && a.size() == 2) {
    auto record = decode<host::records::linuxNativePolicyReadbackActivation>(a[1]);
    if (!record) return printStatus(sys::Fail(record.error()));
    return printStatus(
        host::readback::bindLinuxNativePolicyReadbackSocket(places, probeOps(), *record));
  }
  if ((cmd == "detach" || cmd == "finalize") && a.size() == 3) {
    auto record = decode<host::records::linuxNativePolicyReadbackActivation>(a[2]);
    if (!record) return printStatus(sys::Fail(record.error()));
    return printStatus(cmd == "detach"
                           ? host::readback::detachLinuxNativePolicyReadbackActivation(
                                 places, a[1], probeOps(), *record)
                           : host::readback::finalizeLinuxNativePolicyReadbackActivation(
                                 places, a[1], probeOps(), *record));
  }
  if (cmd == "recover" && a.size() == 3) {
    return printStatus(
        host::readback::recoverLinuxNativePolicyReadback(places, a[1], a[2], probeOps()));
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
