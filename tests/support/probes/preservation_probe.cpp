// Test-only driver: calls the preservation proofs that need a real host (root-owned trees, the
// real systemd, a running service) and prints one JSON line, {"error": "..."} on failure. Run by
// tests/cli in the sandbox and by tests/e2e inside the suite's systemd. The configuration is
// the agent's own (LoadAgentConfig: HARBEX_CONFIG, else the default path).
//
//   preservation_probe inspect [--explicit] [--candidate <record-json> <transaction-json>
//                              <hold-control-path> <hold-socket-path>]
//   preservation_probe health <pid>
//   preservation_probe archive
//   preservation_probe self-check
//   preservation_probe preactivation-self-check
#include <cstdio>
#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/preservation/archive.hpp"
#include "host/preservation/runtime.hpp"
#include "host/preservation/state.hpp"
#include "host/records/paths.hpp"
#include "sys/json.hpp"
#include "sys/text.hpp"

namespace {

using namespace harbex;

// Returns 0 whatever the document says. Since the error printers below come through here as well,
// the exit status does not tell a failed proof from a passed one; a caller has to look for the
// "error" key in the output.
int print(const sys::Json& value) {
  std::fputs((sys::EncodeCompact(value) + "\n").c_str(), stdout);
  return 0;
}

int printError(const sys::Error& error) { return print(sys::Json{{"error", error.Message()}}); }

// A Status carries no value, so success is shown as {"ok":true}, which keeps the output one JSON
// object in both outcomes.
int printStatus(const sys::Status& status) {
  if (!status) return printError(status.error());
  return print(sys::Json{{"ok", true}});
}

// Flattens the snapshot into one object whose keys are the member names, except that the nested
// Config gives only its path, as "ConfigPath". A renamed key here changes what readers of the
// probe's output see.
sys::Json snapshotDoc(const host::preservation::linuxPolicyPreparationRuntime& s) {
  // Starting from an explicit object makes a unit with no properties print as {} and not null.
  sys::Json properties = sys::Json::object();
  for (const auto& [name, value] : s.Properties) properties[name] = value;
  return sys::Json{{"UnitPath", s.UnitPath},
                   {"UnitSHA256", s.UnitSHA256},
                   {"HostPath", s.HostPath},
                   {"HostSHA256", s.HostSHA256},
                   {"NodePath", s.NodePath},
                   {"NodeSHA256", s.NodeSHA256},
                   {"EntryResolved", s.EntryResolved},
                   {"Entry", s.Entry},
                   {"EntrySHA256", s.EntrySHA256},
                   {"PolicyPath", s.PolicyPath},
                   {"UnitBytes", s.UnitBytes},
                   {"HostPID", s.HostPID},
                   {"NodePID", s.NodePID},
                   {"RuntimeUID", s.RuntimeUID},
                   {"RuntimeGID", s.RuntimeGID},
                   {"HostStart", s.HostStart},
                   {"NodeStart", s.NodeStart},
                   {"Cgroup", s.Cgroup},
                   {"CurrentLink", s.CurrentLink},
                   {"CurrentTarget", s.CurrentTarget},
                   {"CurrentTargetSHA256", s.CurrentTargetSHA256},
                   {"ConfigPath", s.Config.Path},
                   {"Properties", properties}};
}

// Text that does not decode as JSON comes back as this function's error, before FromJson is
// reached.
sys::Result<host::release::HostReleaseRecord> releaseRecord(const std::string& text) {
  return host::release::HostReleaseRecord::FromJson(HX_TRY(sys::Decode(text)));
}

sys::Result<host::release::LinuxRuntimeTransaction> transaction(const std::string& text) {
  return host::release::LinuxRuntimeTransaction::FromJson(HX_TRY(sys::Decode(text)));
}

// Reads the flags left to right in any order; a repeated --candidate replaces the earlier one. The
// first bad argument ends the command before any inspection starts.
int inspect(const host::config::AgentConfig& config, const std::vector<std::string>& args) {
  bool explicit_policy = false;
  std::optional<host::preservation::linuxPolicyPreparationCandidateRelease> candidate;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--explicit") {
      explicit_policy = true;
    } else if (args[i] == "--candidate" && i + 4 < args.size()) {
      auto record = releaseRecord(args[i + 1]);
      if (!record) return printError(record.error());
      auto bound = transaction(args[i + 2]);
      if (!bound) return printError(bound.error());
      // Built only once both JSON arguments have parsed; the two paths are passed on as given.
      candidate = host::preservation::linuxPolicyPreparationCandidateRelease{
          *record, *bound, args[i + 3], args[i + 4]};
      // Steps over the four values; the loop's own ++i then leaves the last of them. With the flag
      // at 0 and values at 1 to 4, i becomes 4 and the next argument read is 5.
      i += 4;
    } else {
      // A --candidate followed by fewer than four values also ends here: with the flag at 0 and
      // four arguments in all, 0 + 4 < 4 is false.
      return printError(sys::Error("usage: inspect [--explicit] [--candidate ...]"));
    }
  }
  // The presence of a candidate picks the inspection; --explicit applies to both.
  auto snapshot = candidate ? host::preservation::inspectLinuxPolicyPreparationCandidateRuntime(
                                  config, explicit_policy, *candidate)
                            : host::preservation::inspectLinuxPolicyPreparationRuntimeMode(
                                  config, explicit_policy);
  if (!snapshot) return printError(snapshot.error());
  return print(snapshotDoc(*snapshot));
}

// Takes the whole Result so that both self-check commands share one way of reporting failure.
int selfCheck(const sys::Result<host::preservation::linuxPolicyPreparationCandidate>& candidate) {
  if (!candidate) return printError(candidate.error());
  return print(sys::Json{{"planner", candidate->PlannerScript}, {"sha256", candidate->HostSHA256}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return printError(sys::Error("usage: preservation_probe <command> ..."));
  const std::string command = args[0];
  // From here args holds only the command's own operands, which inspect's indexes and the count
  // check for health rely on.
  args.erase(args.begin());
  // Both self-checks are handled ahead of the configuration load, so a configuration that cannot
  // be loaded does not stop them.
  if (command == "self-check")
    return selfCheck(host::preservation::nativePolicyPreparationCandidate());
  if (command == "preactivation-self-check") {
    return selfCheck(host::preservation::nativePolicyPreactivationCandidate());
  }
  // Loaded before the remaining names are compared, so an unknown command with an unloadable
  // configuration reports the configuration error.
  auto config = host::config::LoadAgentConfig();
  if (!config) return printError(config.error());
  if (command == "inspect") return inspect(*config, args);
  // With no pid, or more than one operand, this does not match and the run ends at the unknown
  // command error.
  if (command == "health" && args.size() == 1) {
    auto pid = sys::Atoi(args[0]);
    if (!pid) return printError(pid.error());
    return printStatus(host::preservation::linuxPolicyPreparationHealth(*config, *pid));
  }
  // Further operands are ignored. The journal path is derived from the same configuration that is
  // handed to the archive step.
  if (command == "archive") {
    return printStatus(host::preservation::archiveLinuxPolicyRecoveredAttempt(
        sys::fs::PlanDirectories(), *config,
        host::records::linuxPolicyPreparationPaths(*config).JournalPath));
  }
  return printError(sys::Error("unknown command " + command));
}
