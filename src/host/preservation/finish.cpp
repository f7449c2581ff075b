#include "host/preservation/finish.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <thread>

#include "host/config/paths.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/activation_recovery.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/files.hpp"
#include "host/readback/teardown.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::preservation {

namespace {

using PreparationPhase = records::linuxPolicyPreparationPhase;

namespace fs = sys::fs;
namespace path = sys::path;

using Journal = records::linuxPolicyPreparationJournal;

constexpr std::string_view kPolicyVariable = "HARBEX_NATIVE_CONFIG";

std::unexpected<sys::Error> refuse(std::string_view message) {
  return sys::Fail(sys::Error(std::string(message)));
}

// The file at `p` read by `read` in its directory of the plan; a path no read by path takes is
// refused as that read refuses it.
sys::Result<std::string> readAt(const fs::PlanDirectories& places, const std::string& p,
                                const linuxPolicyPlanFileRead& read) {
  const records::linuxPolicyActivationEntry at = HX_TRY(records::activationEntryAt(places, p));
  return read(at.dir, at.name);
}

// A native policy file of the plan read as the read by its path reads it.
sys::Result<std::string> nativePolicyBytes(const fs::PlanDirectory& dir, const std::string& name) {
  return HX_TRY(policy::readNativePolicySnapshotIn(dir.Plan(), dir.EntryPath(name))).bytes;
}

// Active and desired present and the same release, the active one with `sha256`.
bool attestationSettled(const sys::Result<release::LinuxRuntimeAttestation>& attestation,
                        const std::string& sha256) {
  if (!attestation || !attestation->Active || !attestation->Desired) return false;
  const release::HostReleaseRecord& a = *attestation->Active;
  const release::HostReleaseRecord& d = *attestation->Desired;
  return a.Sequence == d.Sequence && a.Version == d.Version && a.SHA256 == d.SHA256 &&
         a.Path == d.Path && a.SHA256 == sha256;
}

// ---- the cut-over ------------------------------------------------------------------------------

// The environment block of a process: NAME=value entries split at NUL, entries without "="
// skipped, a repeated name refused.
sys::Result<std::map<std::string, std::string>> processEnvironment(std::string_view block) {
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(start, end - start);
    start = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (!env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))).second) {
      return sys::Failf("preservation cutover process environment ambiguous");
    }
  }
  return env;
}

sys::Status processLoadedPolicy(const readback::linuxPolicyReadbackProcess& process,
                                const Journal& journal, const linuxPolicyCutoverOps& ops) {
  auto block = ops.environ(process.PID);
  if (!block) return refuse("preservation cutover process environment unavailable");
  if (block->size() > kLinuxPolicyCutoverEnvironMaxBytes) {
    return refuse("preservation cutover process environment invalid");
  }
  const auto env = HX_TRY(processEnvironment(*block));
  auto policy = env.find(std::string(kPolicyVariable));
  if (policy == env.end() || policy->second != journal.PolicyPath) {
    return refuse("preservation cutover process did not load explicit policy path");
  }
  if (env.contains(std::string(readback::kLinuxNativePolicyControlVariable)) ||
      env.contains(std::string(readback::kLinuxNativePolicySocketVariable))) {
    return refuse("preservation cutover process still has temporary transport");
  }
  auto again = ops.process(process.PID);
  if (!again || again->Start != process.Start) {
    return refuse("preservation cutover process changed during verification");
  }
  return sys::Ok();
}

// Whether the process `pid` still runs with the start time `start`.
bool stillRunning(const linuxPolicyCutoverOps& ops, long long pid, const std::string& start) {
  if (pid <= 0) return false;
  auto process = ops.process(pid);
  return process && process->Start == start;
}

// ---- the publication reconciliation -----------------------------------------------------------

bool publicationPhase(std::string_view phase) {
  return sys::OneOf(phase, PreparationPhase::kPublication);
}

sys::Json shortDocument(std::string_view status) {
  sys::Json doc = sys::Json::object();
  doc["schema"] = 1;
  doc["status"] = status;
  return doc;
}

// Each poll proves the cut-over afresh: the files it reads are read again, through the
// directories the run opened while their paths still lead to them.
sys::Status cutoverWait(const linuxPolicyFinishOps& ops, const fs::PlanDirectories& places,
                        const config::AgentConfig& config, const std::string& expected,
                        const Journal& journal) {
  sys::Status last = ops.cutover(places, config, expected, journal);
  if (last) return last;
  const sys::TimePoint deadline = ops.now() + kLinuxPolicyCutoverWait;
  while (ops.now() < deadline) {
    ops.sleep(kLinuxPolicyCutoverPoll);
    last = ops.cutover(places, config, expected, journal);
    if (last) return last;
  }
  return last;
}

}  // namespace

// ---- the bridge --------------------------------------------------------------------------------

std::string linuxPolicyBridgeDropInPath(const std::string& unit_path) {
  return path::Join(
      {path::Dir(unit_path), path::Base(unit_path) + ".d", kLinuxPolicyBridgeDropInName});
}

std::string linuxPolicyBridgeDropIn(const std::string& policy_path) {
  return fmt::format("[Service]\nEnvironment={}\n", systemd::systemdEscapedValue(fmt::format(
                                                        "{}={}", kPolicyVariable, policy_path)));
}

sys::Result<records::linuxPolicyActivationFile> writeLinuxPolicyBridgeDropIn(
    const std::string& path, const std::string& bytes, uid_t uid, gid_t gid) {
  // Created and read back through the one handle on the directory, validated for the create.
  const fs::PlanDirectory dir(path::Dir(path));
  const std::string name = path::Base(path);
  HX_TRY(records::createActivationFileIn(dir, name, bytes, 0644, uid, gid));
  auto read = records::readActivationFileIn(dir, name, uid, gid,
                                            records::kLinuxPolicyActivationFileMaxBytes);
  if (!read || read->bytes != bytes) {
    return sys::Failf("preservation bridge publication is ambiguous");
  }
  return records::activationFileSnapshot(path, read->bytes, read->info);
}

bool linuxPolicyPreparationUnitHasPath(std::string_view unit, std::string_view policy_path) {
  std::string joined;
  for (const std::string& line : sys::Split(unit, "\n")) {
    const std::string_view trimmed = sys::TrimSpace(line);
    if (!trimmed.starts_with("Environment=")) continue;
    if (!joined.empty()) joined += ' ';
    joined += trimmed.substr(std::string_view("Environment=").size());
  }
  auto env = policy::parseSystemdEnvironment(joined);
  if (!env) return false;
  auto found = env->find(std::string(kPolicyVariable));
  return found != env->end() && found->second == policy_path;
}

// ---- the cut-over ------------------------------------------------------------------------------

linuxPolicyCutoverOps defaultLinuxPolicyCutoverOps() {
  linuxPolicyCutoverOps ops;
  ops.attestation = [](const config::AgentConfig& config) {
    return release::loadLinuxRuntimeAttestation(&config);
  };
  ops.serviceState = [](const std::string& unit) {
    return systemd::systemctlProperties(
        unit, {"LoadState", "ActiveState", "MainPID", "FragmentPath", "Environment"});
  };
  ops.process = readback::linuxPolicyReadbackProcessFor;
  ops.children = [](long long pid) { return readback::linuxPolicyReadbackChildPIDs(pid); };
  ops.environ = [](long long pid) {
    return sys::fs::ReadFileLimit("/proc/" + std::to_string(pid) + "/environ",
                                  kLinuxPolicyCutoverEnvironMaxBytes + 1);
  };
  ops.hostHash = [](const fs::PlanDirectory& dir, const std::string& name) {
    return readback::linuxPolicyReadbackHashIn(dir, name);
  };
  ops.policy = nativePolicyBytes;
  ops.health = [](const config::AgentConfig& config, long long pid) {
    return linuxPolicyPreparationHealth(config, pid);
  };
  return ops;
}

sys::Status verifyLinuxPolicyPreparationCutover(const fs::PlanDirectories& places,
                                                const config::AgentConfig& config,
                                                const std::string& expected_host_sha256,
                                                const Journal& journal) {
  return verifyLinuxPolicyPreparationCutoverWithOps(places, config, expected_host_sha256, journal,
                                                    defaultLinuxPolicyCutoverOps());
}

sys::Status verifyLinuxPolicyPreparationCutoverWithOps(const fs::PlanDirectories& places,
                                                       const config::AgentConfig& config,
                                                       const std::string& expected,
                                                       const Journal& journal,
                                                       const linuxPolicyCutoverOps& ops) {
  auto attestation = ops.attestation(config);
  if (!attestationSettled(attestation, expected)) {
    return refuse("preservation cutover native activation is not settled");
  }
  const release::HostReleaseRecord& active = *attestation->Active;
  auto props = ops.serviceState(systemd::linuxServiceNameForConfig(config));
  if (!props || systemd::unitProperty(*props, "LoadState") != "loaded" ||
      systemd::unitProperty(*props, "ActiveState") != "active" ||
      systemd::unitProperty(*props, "FragmentPath") != journal.UnitPath) {
    return refuse("preservation cutover service unavailable");
  }
  auto env = policy::parseSystemdEnvironment(systemd::unitProperty(*props, "Environment"));
  if (!env || !env->contains(std::string(kPolicyVariable)) ||
      env->at(std::string(kPolicyVariable)) != journal.PolicyPath) {
    return refuse("preservation cutover explicit policy path mismatch");
  }
  if (env->contains(std::string(readback::kLinuxNativePolicyControlVariable)) ||
      env->contains(std::string(readback::kLinuxNativePolicySocketVariable))) {
    return refuse("preservation cutover still names temporary transport");
  }
  const long long main_pid = HX_TRY(sys::Atoi(systemd::unitProperty(*props, "MainPID")));
  auto main = ops.process(main_pid);
  if (!main || main->UID != journal.RuntimeUID || main->EUID != journal.RuntimeUID ||
      main->Executable != active.Path) {
    return refuse("preservation cutover host process does not match the active release");
  }
  auto image = readAt(places, main->Executable, ops.hostHash);
  if (!image || *image != expected) return refuse("preservation cutover host image changed");
  if (stillRunning(ops, journal.ObservedGoPID, journal.ObservedGoStart)) {
    return refuse("preservation predecessor host is still running");
  }
  if (stillRunning(ops, journal.ObservedNodePID, journal.ObservedNodeStart)) {
    return refuse("preservation predecessor runtime is still running");
  }
  auto children = ops.children(main->PID);
  if (!children || children->size() != 1) {
    return refuse("preservation cutover runtime child unavailable");
  }
  auto child = ops.process(children->front());
  if (!child || child->PPID != main->PID || child->UID != journal.RuntimeUID ||
      child->EUID != journal.RuntimeUID || child->Cgroup != main->Cgroup) {
    return refuse("preservation cutover runtime identity mismatch");
  }
  HX_TRY(processLoadedPolicy(*main, journal, ops));
  HX_TRY(processLoadedPolicy(*child, journal, ops));
  auto policy = readAt(places, journal.PolicyPath, ops.policy);
  if (!policy || sys::SHA256Hex(*policy) != journal.PolicyHash) {
    return refuse("materialized policy changed; later owner bytes are preserved");
  }
  return ops.health(config, child->PID);
}

// ---- the publication reconciliation -----------------------------------------------------------

linuxPolicyPublicationRecoveryOps defaultLinuxPolicyPublicationRecoveryOps(
    const fs::PlanDirectories& places, const std::string& journal_path) {
  linuxPolicyPublicationRecoveryOps ops;
  ops.readPolicy = nativePolicyBytes;
  ops.inspectBridge = [](const fs::PlanDirectory& dir, const std::string& name) {
    return records::activationSnapshotOptionalIn(dir, name, 0, 0);
  };
  ops.createBridge =
      [](const fs::PlanDirectory& dir, const std::string& name,
         const std::string& bytes) -> sys::Result<records::linuxPolicyActivationFile> {
    HX_TRY(records::createActivationFileIn(dir, name, bytes, 0644, 0, 0));
    return records::activationSnapshotRequiredIn(dir, name, 0, 0, bytes);
  };
  ops.saveJournal = [places, journal_path](Journal& journal) {
    return writeLinuxPolicyPreparationJournalIn(places.Holding(journal_path),
                                                path::Base(journal_path), journal, false);
  };
  ops.reload = [places](const Journal& journal) {
    return readback::detachLinuxNativePolicyReadbackActivation(
        places, journal.OriginalUnitHash, readback::defaultLinuxNativePolicyReadbackActivationOps(),
        journal.Activation);
  };
  return ops;
}

sys::Status reconcileLinuxPolicyPublication(const fs::PlanDirectories& places, Journal& journal,
                                            const linuxPolicyPublicationRecoveryOps& ops,
                                            uid_t owner_uid, gid_t owner_gid) {
  if (!sys::OneOf(journal.Phase, PreparationPhase::kPublicationResumes)) {
    return refuse("unsupported policy publication recovery phase");
  }
  if (!ops.readPolicy || !ops.inspectBridge || !ops.createBridge || !ops.saveJournal ||
      !ops.reload || !records::absClean(journal.UnitPath) ||
      !records::absClean(journal.PolicyPath) || journal.PolicyHash.size() != 64 ||
      !records::sha256Hex(journal.PolicyHash) || !journal.PolicyBytes ||
      journal.PolicyHash != sys::SHA256Hex(*journal.PolicyBytes) ||
      !policy::validateExplicitNativePolicyBytes(*journal.PolicyBytes)) {
    return refuse("incomplete policy publication recovery binding");
  }
  auto policy = readAt(places, journal.PolicyPath, ops.readPolicy);
  if (!policy || *policy != *journal.PolicyBytes) {
    return refuse("policy publication recovery HOLD: exact candidate absent or changed");
  }
  const std::string bridge_path = linuxPolicyBridgeDropInPath(journal.UnitPath);
  const std::string bridge_text = linuxPolicyBridgeDropIn(journal.PolicyPath);
  const std::string bridge_sha = sys::SHA256Hex(bridge_text);
  if (!journal.Bridge.Path.empty() &&
      (journal.Bridge.Path != bridge_path || journal.Bridge.SHA256 != bridge_sha)) {
    return refuse("policy publication recovery bridge binding changed");
  }
  // The bridge's directory beside the unit, for its look, its creation and its read back.
  const fs::PlanDirectory bridge_dir = places.Holding(bridge_path);
  const std::string bridge_name(kLinuxPolicyBridgeDropInName);
  records::linuxPolicyActivationFile snapshot = HX_TRY(ops.inspectBridge(bridge_dir, bridge_name));
  const bool recorded_present = journal.Bridge.Present;
  if (recorded_present && !snapshot.Present) {
    return refuse("policy publication recovery HOLD: bound bridge disappeared");
  }
  if (!snapshot.Present) {
    journal.Bridge = records::linuxPolicyActivationFile{};
    journal.Bridge.Path = bridge_path;
    journal.Bridge.SHA256 = bridge_sha;
    journal.Phase = PreparationPhase::kBridgeCreateIntent;
    HX_TRY(ops.saveJournal(journal));
    snapshot = HX_TRY(ops.createBridge(bridge_dir, bridge_name, bridge_text));
  }
  if (!snapshot.Present || snapshot.Path != bridge_path || snapshot.SHA256 != bridge_sha ||
      snapshot.UID != owner_uid || snapshot.GID != owner_gid || snapshot.Mode != 0644 ||
      snapshot.Links != 1 || snapshot.FileType != "regular") {
    return refuse("policy publication recovery HOLD: bridge is not the exact protected candidate");
  }
  if (recorded_present &&
      (snapshot.Device != journal.Bridge.Device || snapshot.Inode != journal.Bridge.Inode)) {
    return refuse("policy publication recovery HOLD: bridge inode changed");
  }
  journal.Bridge = snapshot;
  journal.Phase = PreparationPhase::kBridgeCreated;
  HX_TRY(ops.saveJournal(journal));
  HX_TRY(ops.reload(journal));
  journal.Phase = PreparationPhase::kMaterializedHeld;
  return ops.saveJournal(journal);
}

// ---- the commands ------------------------------------------------------------------------------

linuxPolicyFinishOps defaultLinuxPolicyFinishOps() {
  linuxPolicyFinishOps ops;
  ops.euid = [] { return ::geteuid(); };
  ops.loadConfig = config::LoadAgentConfig;
  ops.journalPath = [](const config::AgentConfig& config) {
    return records::linuxPolicyPreparationPaths(config).JournalPath;
  };
  ops.exists = records::activationEntryExistsIn;
  ops.entry = records::activationEntryStatusIn;
  ops.lock = lockLinuxPolicyPreparationIn;
  ops.readJournal = [](const fs::PlanDirectory& dir,
                       const std::string& name) -> sys::Result<Journal> {
    Journal journal;
    HX_TRY(readLinuxPolicyPreparationJournalIn(dir, name, journal));
    return journal;
  };
  ops.saveJournal = [](const fs::PlanDirectory& dir, const std::string& name, Journal& journal) {
    return writeLinuxPolicyPreparationJournalIn(dir, name, journal, false);
  };
  ops.candidateHostHash = [](const fs::PlanDirectories& places) -> sys::Result<std::string> {
    return HX_TRY(nativePolicyPreparationCandidateIn(places)).HostSHA256;
  };
  ops.activationRecovery = recoverLinuxPolicyPreparationActivation;
  ops.policy = nativePolicyBytes;
  ops.policyFile = [](const fs::PlanDirectory& dir,
                      const std::string& name) -> sys::Result<std::string> {
    return HX_TRY(policy::readNativePolicyFileAnyBytesIn(dir.Plan(), dir.EntryPath(name))).bytes;
  };
  ops.readUnit = [](const fs::PlanDirectory& dir,
                    const std::string& name) -> sys::Result<std::string> {
    return HX_TRY(policy::readProtectedNativePolicyUnitIn(dir.Plan(), dir.EntryPath(name))).bytes;
  };
  ops.attestation = [](const config::AgentConfig& config) {
    return release::loadLinuxRuntimeAttestation(&config);
  };
  ops.publication = defaultLinuxPolicyPublicationRecoveryOps;
  ops.cutover = verifyLinuxPolicyPreparationCutover;
  ops.serviceState = [](const std::string& unit) {
    return systemd::systemctlProperties(unit, {"MainPID", "Job", "ActiveState"});
  };
  ops.process = readback::linuxPolicyReadbackProcessFor;
  ops.restart = [](const std::string& unit) -> sys::Status {
    HX_TRY(systemd::systemctlOutputContext(sys::CancelToken::Never(), {"restart", unit},
                                           kLinuxPolicyRecoveryRestartDeadline));
    return sys::Ok();
  };
  ops.readback = readback::defaultLinuxNativePolicyReadbackActivationOps();
  ops.finalizeReadback = readback::finalizeLinuxNativePolicyReadbackActivation;
  ops.now = [] { return sys::Clock::Real().now(); };
  ops.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return ops;
}

namespace {

// One finalize or recover run: what its steps have read and what they have decided so far.
struct FinishRun {
  const linuxPolicyFinishOps& ops;
  bool recover = false;
  config::AgentConfig config{};
  // The run's plan: each directory it acts in, opened at its first act and kept for the run.
  fs::PlanDirectories places{};
  std::string journal_path{};
  Journal journal{};
  // The unit file as this run found it; the readback finalization is bound to its hash.
  std::string unit{};
  std::string unit_hash{};
  // Whether the hold ends on the candidate (finalize) or on the predecessor (recover).
  bool finalize = false;
  // The host image the cut-over has to prove.
  std::string expected{};
  std::string service{};
  // The bridge is judged where it must be, whatever path its snapshot names.
  std::string bridge_path{};
};

// A document that ends the run, with nothing further changed.
using Outcome = std::optional<sys::Json>;

// The journal and its lock, in the profile's private directory.
fs::PlanDirectory journalDirectory(const FinishRun& run) {
  return run.places.Holding(run.journal_path);
}
std::string journalName(const FinishRun& run) { return path::Base(run.journal_path); }

sys::Status saveJournal(FinishRun& run) {
  return run.ops.saveJournal(journalDirectory(run), journalName(run), run.journal);
}

// The journal's policy file read in its directory of the plan.
sys::Result<std::string> policyBytes(const FinishRun& run) {
  return readAt(run.places, run.journal.PolicyPath, run.ops.policy);
}

// The journal's bridge snapshot still at `p` (or, when `or_absent`, nothing there), judged in
// its directory of the plan; a path no walk takes is judged as the act by that path judges it.
sys::Status bridgeVerified(const FinishRun& run, const std::string& p, bool or_absent) {
  const records::linuxPolicyActivationFile& bridge = run.journal.Bridge;
  auto at = records::activationEntryAt(run.places, p);
  if (!at) {
    return or_absent ? records::verifyActivationSnapshotOrAbsent(p, bridge)
                     : records::verifyActivationSnapshot(p, bridge);
  }
  return or_absent ? records::verifyActivationSnapshotOrAbsentIn(at->dir, at->name, bridge)
                   : records::verifyActivationSnapshotIn(at->dir, at->name, bridge);
}

// The journal belongs to this enrollment and this finalizer is the candidate that prepared it;
// attempts that are already over are answered without looking further.
sys::Result<Outcome> proveOwnAttempt(const FinishRun& run) {
  const Journal& journal = run.journal;
  if (journal.DeviceID != run.config.DeviceID || journal.EnrollmentPath != run.config.Path) {
    return refuse("preservation journal enrollment binding changed");
  }
  if (journal.Phase == PreparationPhase::kFinalized)
    return Outcome(shortDocument("already_finalized"));
  auto self = run.ops.candidateHostHash(run.places);
  if (!self || *self != journal.CandidateHostHash) {
    return refuse("preservation finalizer is not the recorded signed candidate");
  }
  if (journal.Phase == kLinuxPolicyActivationRecoveredPhase) {
    return Outcome(sys::Json{{"device_id", run.config.DeviceID},
                             {"schema", 1},
                             {"status", "already_activation_recovered"}});
  }
  return Outcome();
}

// What stands at the policy path of a publication stopped at its intent to create the file.
enum class PolicyOccupant {
  kNothing,    // the file was never made
  kOther,      // a file this attempt never made: its exclusive creation makes the journaled
               // bytes in a single-linked regular file or nothing
  kUndecided,  // the attempt's own file, or one that cannot be told apart: the CAS rule judges it
};

PolicyOccupant policyOccupant(const FinishRun& run, const std::optional<sys::fs::FileInfo>& entry) {
  const Journal& journal = run.journal;
  if (!entry) return PolicyOccupant::kNothing;
  if (!entry->IsRegular() || entry->nlink != 1 ||
      static_cast<uint64_t>(entry->size) > policy::kNativePolicyMaxBytes) {
    return PolicyOccupant::kOther;
  }
  auto bytes = readAt(run.places, journal.PolicyPath, run.ops.policyFile);
  if (bytes && *bytes != journal.PolicyBytes.value_or(std::string())) return PolicyOccupant::kOther;
  return PolicyOccupant::kUndecided;
}

// An attempt that never got as far as a policy file is the activation recovery's to undo; only
// recover may run it, since it restarts the predecessor.
sys::Result<Outcome> handOffEarlyAttempt(FinishRun& run) {
  Journal& journal = run.journal;
  // A publication stopped before its policy file existed published nothing: the attempt is an
  // early one again, with the observation it recorded dropped. So it is when the path holds a
  // file this attempt never made (the runtime reported a path where one already was): that file
  // is left exactly as it is, bytes, owner and mode, and what was found there recorded.
  if (run.recover && journal.Phase == PreparationPhase::kPolicyCreateIntent &&
      records::absClean(journal.PolicyPath) &&
      journal.Bridge == records::linuxPolicyActivationFile{}) {
    const std::optional<sys::fs::FileInfo> entry = HX_TRY(
        run.ops.entry(run.places.Holding(journal.PolicyPath), path::Base(journal.PolicyPath)));
    const PolicyOccupant occupant = policyOccupant(run, entry);
    if (occupant == PolicyOccupant::kOther) {
      records::linuxPolicyActivationEvent event;
      event.At = sys::FormatRFC3339Nano(run.ops.now());
      event.Phase = std::string(records::kLinuxPolicyDestinationOccupiedEvent);
      event.Path = journal.PolicyPath;
      event.FileType = records::linuxPolicyActivationFileTypeName(entry->mode);
      journal.Events.push_back(std::move(event));
    }
    if (occupant != PolicyOccupant::kUndecided) {
      journal.ClearObservation();
      journal.Phase = PreparationPhase::kReadbackPending;
      HX_TRY(saveJournal(run));
    }
  }
  if (!linuxPolicyPreparationEarlyPhase(journal.Phase)) return Outcome();
  if (!run.recover) return refuse("incomplete activation requires the guarded recovery command");
  return Outcome(
      HX_TRY(run.ops.activationRecovery(run.places, run.config, journal, run.journal_path)));
}

// The phase is one this command resumes, and the policy file is still the one materialized: its
// owner may have edited it since, and those bytes are never overwritten.
sys::Status proveMaterializedPolicy(FinishRun& run) {
  const Journal& journal = run.journal;
  if (!sys::OneOf(journal.Phase, PreparationPhase::kMaterializedResumes)) {
    return refuse(
        "preservation phase requires exact operator recovery; no replay or overwrite attempted");
  }
  if (journal.PolicyHash.size() != 64 || !records::sha256Hex(journal.PolicyHash) ||
      !records::absClean(journal.PolicyPath)) {
    return refuse("preservation materialization binding is incomplete");
  }
  auto policy = policyBytes(run);
  if (!policy || sys::SHA256Hex(*policy) != journal.PolicyHash) {
    return refuse("materialized policy CAS conflict; current owner bytes preserved");
  }
  run.unit =
      HX_TRY(run.ops.readUnit(run.places.Holding(journal.UnitPath), path::Base(journal.UnitPath)));
  run.unit_hash = sys::SHA256Hex(run.unit);
  return sys::Ok();
}

// A publication cut short is finished to "materialized_held", but only on the untouched
// predecessor it was begun for.
sys::Status reconcileInterruptedPublication(FinishRun& run) {
  if (!publicationPhase(run.journal.Phase)) return sys::Ok();
  if (!run.recover || run.unit_hash != run.journal.OriginalUnitHash) {
    return refuse("interrupted publication can only reconcile its exact predecessor baseline");
  }
  if (!attestationSettled(run.ops.attestation(run.config), run.journal.OriginalGoHash)) {
    return refuse("publication recovery predecessor activation changed");
  }
  return reconcileLinuxPolicyPublication(run.places, run.journal,
                                         run.ops.publication(run.places, run.journal_path), 0, 0);
}

// A recover on a host whose candidate already runs with the policy completes the finalize
// instead: the predecessor it would restart is gone.
void decideFinalizeOrRecover(FinishRun& run) {
  run.finalize = !run.recover;
  if (run.recover && linuxPolicyPreparationUnitHasPath(run.unit, run.journal.PolicyPath) &&
      run.ops.cutover(run.places, run.config, run.journal.CandidateHostHash, run.journal)) {
    run.finalize = true;
  }
  run.expected = run.journal.CandidateHostHash;
  run.service = systemd::linuxServiceNameForConfig(run.config);
  run.bridge_path = linuxPolicyBridgeDropInPath(run.journal.UnitPath);
}

// The restart that makes the predecessor load the bridge: only of the very process the readback
// observed, with no job pending, and with its intent recorded first so that a later run never
// restarts a second time.
sys::Status restartObservedPredecessorOnce(FinishRun& run) {
  const linuxPolicyFinishOps& ops = run.ops;
  Journal& journal = run.journal;
  auto props = ops.serviceState(run.service);
  auto process = ops.process(journal.ObservedGoPID);
  const bool allowed =
      props && process &&
      systemd::unitProperty(*props, "MainPID") == std::to_string(journal.ObservedGoPID) &&
      systemd::unitProperty(*props, "ActiveState") == "active" &&
      (systemd::unitProperty(*props, "Job").empty() ||
       systemd::unitProperty(*props, "Job") == "0") &&
      process->Start == journal.ObservedGoStart;
  if (allowed) {
    journal.Phase = PreparationPhase::kRecoveryRestartIntent;
    HX_TRY(saveJournal(run));
    if (!ops.restart(run.service)) {
      return refuse("preservation predecessor recovery restart failed; HOLD");
    }
  } else if (journal.Phase != PreparationPhase::kRecoveryRestartIntent) {
    return refuse("preservation recovery process changed before restart; HOLD");
  }
  return sys::Ok();
}

// Recover: the predecessor, on its own unchanged unit and bridge and still the attested release,
// is brought onto the materialized policy unless it already runs with it.
sys::Result<Outcome> returnPredecessorToPolicy(FinishRun& run) {
  const Journal& journal = run.journal;
  if (journal.Phase == PreparationPhase::kRecoveredExplicitBaseline) {
    return Outcome(shortDocument("already_recovered_explicit_baseline"));
  }
  if (run.unit_hash != journal.OriginalUnitHash || !bridgeVerified(run, run.bridge_path, false)) {
    return refuse("preservation recovery base unit or bridge changed");
  }
  if (!attestationSettled(run.ops.attestation(run.config), journal.OriginalGoHash)) {
    return refuse("preservation recovery predecessor activation is not settled");
  }
  run.expected = journal.OriginalGoHash;
  if (!run.ops.cutover(run.places, run.config, run.expected, journal)) {
    HX_TRY(restartObservedPredecessorOnce(run));
  }
  return Outcome();
}

// Finalize: the candidate's unit names the policy itself, and the bridge is still the one
// published (or, once its removal was intended, already gone).
sys::Status proveCandidateCarriesPolicy(const FinishRun& run) {
  const Journal& journal = run.journal;
  if (!linuxPolicyPreparationUnitHasPath(run.unit, journal.PolicyPath)) {
    return refuse("regenerated candidate base unit lacks the observed explicit policy path");
  }
  const sys::Status bridge = bridgeVerified(run, journal.Bridge.Path,
                                            journal.Phase == PreparationPhase::kBridgeRemoveIntent);
  if (!bridge) return refuse("preservation bridge CAS conflict");
  return sys::Ok();
}

// Finalize: the bridge is redundant once the candidate names the policy; its removal is
// intended first, so that a run cut short after it accepts the missing file.
sys::Status removeRedundantBridge(FinishRun& run) {
  run.journal.Phase = PreparationPhase::kBridgeRemoveIntent;
  HX_TRY(saveJournal(run));
  HX_TRY(records::removeActivationSnapshotIfPresentIn(
      run.places.Holding(run.bridge_path), path::Base(run.bridge_path), run.journal.Bridge));
  return run.ops.readback.serviceAction("detach", run.service);
}

// The temporary readback is finalized only while the cut-over still holds, then the run's end
// is recorded.
sys::Result<sys::Json> finalizeReadbackAndRecord(FinishRun& run) {
  Journal& journal = run.journal;
  if (journal.Activation.TransactionID.empty()) {
    return refuse("preservation activation binding is missing");
  }
  readback::linuxNativePolicyReadbackActivationOps teardown = run.ops.readback;
  teardown.retiredProcesses = [&run](const std::string&,
                                     const records::linuxNativePolicyReadbackActivationPlan&,
                                     const records::linuxNativePolicyReadbackActivation&) {
    return run.ops.cutover(run.places, run.config, run.expected, run.journal);
  };
  HX_TRY(run.ops.finalizeReadback(run.places, run.unit_hash, teardown, journal.Activation));
  journal.Phase =
      run.finalize ? PreparationPhase::kFinalized : PreparationPhase::kRecoveredExplicitBaseline;
  HX_TRY(saveJournal(run));
  // Keys in sorted order, as every result document is printed.
  return sys::Json{{"after_hash", journal.PolicyHash},
                   {"device_id", run.config.DeviceID},
                   {"schema", 1},
                   {"scope_fingerprint", journal.ScopeFingerprint},
                   {"status", journal.Phase}};
}

}  // namespace

sys::Result<sys::Json> LinuxNativePolicyFinish(bool recover) {
  return LinuxNativePolicyFinishWithOps(recover, defaultLinuxPolicyFinishOps());
}

sys::Result<sys::Json> LinuxNativePolicyFinishWithOps(bool recover,
                                                      const linuxPolicyFinishOps& ops) {
  if (ops.euid() != 0) return sys::Failf("native policy preservation finalization requires root");
  FinishRun run{.ops = ops, .recover = recover, .config = HX_TRY(ops.loadConfig())};
  run.journal_path = ops.journalPath(run.config);
  const fs::PlanDirectory journal_dir = journalDirectory(run);
  if (!HX_TRY(ops.exists(journal_dir, journalName(run)))) {
    return shortDocument("no_preservation_transaction");
  }
  // Held until the run returns, whichever way it ends.
  linuxPolicyPreparationLockHeld lock(HX_TRY(ops.lock(journal_dir, journalName(run) + ".lock")));
  run.journal = HX_TRY(ops.readJournal(journal_dir, journalName(run)));

  if (Outcome done = HX_TRY(proveOwnAttempt(run))) return std::move(*done);
  if (Outcome done = HX_TRY(handOffEarlyAttempt(run))) return std::move(*done);
  HX_TRY(proveMaterializedPolicy(run));
  HX_TRY(reconcileInterruptedPublication(run));

  decideFinalizeOrRecover(run);
  if (run.finalize) {
    HX_TRY(proveCandidateCarriesPolicy(run));
  } else if (Outcome done = HX_TRY(returnPredecessorToPolicy(run))) {
    return std::move(*done);
  }
  HX_TRY(cutoverWait(ops, run.places, run.config, run.expected, run.journal));
  if (run.finalize) HX_TRY(removeRedundantBridge(run));
  return finalizeReadbackAndRecord(run);
}

}  // namespace harbex::host::preservation
