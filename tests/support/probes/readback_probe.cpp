// Test-only driver of the runtime readback collector with its default operations, run by the
// e2e tests inside the suite's systemd (where the service's main pid, its children and systemctl
// are the real ones). Reads one JSON document on standard input:
//
//   {"binding": {"Service": "...", ..., "MainPID": 41, "RuntimeUID": 65534},
//    "expected_policy_file": "/etc/harbex/policy.json"}     (optional: an explicit policy)
//
// and prints one JSON line: {"observation": {...}, "ms": n} or {"error": "...", "ms": n}, where
// ms is the wall time of the collection. The expected policy, when asked for, is derived from
// the file's bytes for the binding's device (a versioned file; no preservation journal).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "host/readback/native_policy_readback_report_linux.hpp"
#include "host/readback/native_policy_runtime_readback_linux.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"

namespace {

using namespace harbex;

int print(const sys::Json& value) {
  std::fputs((sys::EncodeCompact(value) + "\n").c_str(), stdout);
  return 0;
}

sys::Result<host::linuxPolicyReadbackBinding> bindingOf(const sys::Json& doc) {
  if (!doc.is_object()) return sys::Failf("binding is not an object");
  host::linuxPolicyReadbackBinding b;
  const struct {
    const char* key;
    std::string host::linuxPolicyReadbackBinding::*member;
  } texts[] = {
      {"Service", &host::linuxPolicyReadbackBinding::Service},
      {"UnitPath", &host::linuxPolicyReadbackBinding::UnitPath},
      {"UnitSHA256", &host::linuxPolicyReadbackBinding::UnitSHA256},
      {"DropInPath", &host::linuxPolicyReadbackBinding::DropInPath},
      {"DropInSHA256", &host::linuxPolicyReadbackBinding::DropInSHA256},
      {"SocketPath", &host::linuxPolicyReadbackBinding::SocketPath},
      {"ControlPath", &host::linuxPolicyReadbackBinding::ControlPath},
      {"ControlSHA256", &host::linuxPolicyReadbackBinding::ControlSHA256},
      {"NativeConfigPath", &host::linuxPolicyReadbackBinding::NativeConfigPath},
      {"DeviceID", &host::linuxPolicyReadbackBinding::DeviceID},
      {"DeviceEpoch", &host::linuxPolicyReadbackBinding::DeviceEpoch},
      {"LeaseID", &host::linuxPolicyReadbackBinding::LeaseID},
      {"Reason", &host::linuxPolicyReadbackBinding::Reason},
      {"HostPath", &host::linuxPolicyReadbackBinding::HostPath},
      {"HostSHA256", &host::linuxPolicyReadbackBinding::HostSHA256},
      {"NodePath", &host::linuxPolicyReadbackBinding::NodePath},
      {"NodeSHA256", &host::linuxPolicyReadbackBinding::NodeSHA256},
      {"ReleaseEntry", &host::linuxPolicyReadbackBinding::ReleaseEntry},
      {"ReleaseSHA256", &host::linuxPolicyReadbackBinding::ReleaseSHA256},
      {"EntryArg", &host::linuxPolicyReadbackBinding::EntryArg},
      {"CurrentLink", &host::linuxPolicyReadbackBinding::CurrentLink},
      {"CurrentTarget", &host::linuxPolicyReadbackBinding::CurrentTarget},
      {"CurrentTargetSHA256", &host::linuxPolicyReadbackBinding::CurrentTargetSHA256},
      {"MainStart", &host::linuxPolicyReadbackBinding::MainStart},
  };
  for (const auto& field : texts)
    HX_TRY(sys::ReadString(doc, "binding", field.key, b.*field.member));
  HX_TRY(sys::ReadInt64(doc, "binding", "MainPID", b.MainPID));
  HX_TRY(sys::ReadInt64(doc, "binding", "RuntimeUID", b.RuntimeUID));
  return b;
}

sys::Json observationJson(const host::linuxPolicyReadbackObservation& o) {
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

sys::Result<host::linuxPolicyReadbackBinding> request() {
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  const sys::Json doc = HX_TRY(sys::Decode(input));
  host::linuxPolicyReadbackBinding b = HX_TRY(bindingOf(doc.value("binding", sys::Json())));
  if (doc.contains("expected_policy_file")) {
    const std::string bytes =
        HX_TRY(sys::fs::ReadFile(doc["expected_policy_file"].get<std::string>()));
    b.ExpectedPolicy =
        HX_TRY(host::expectedLinuxExplicitReadbackPolicy(bytes, b.DeviceID, nullptr));
  }
  return b;
}

}  // namespace

int main() {
  auto binding = request();
  if (!binding) return print({{"error", binding.error().Message()}, {"ms", 0}}) + 2;
  const auto start = std::chrono::steady_clock::now();
  auto observation = host::collectLinuxPolicyReadback(*binding);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (!observation) return print({{"error", observation.error().Message()}, {"ms", ms}}) + 1;
  return print({{"observation", observationJson(*observation)}, {"ms", ms}});
}
