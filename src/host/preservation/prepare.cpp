/*
 * Prepares an existing enrollment that has no readable explicit policy for an upgrade, by reading
 * the running predecessor's policy back and writing it to a file that outlives that process. A run
 * first settles what an earlier attempt left, then tries the two cheap answers, an explicit policy
 * or the receipt of an uninstalled one, and returns before building anything if either applies.
 * Otherwise it takes a snapshot of the runtime, creates the directories, takes the lock and lets
 * materialize carry the journal from phase to phase. The journal on disk is the shared state: a
 * phase is written before the step it announces, so the order of writes and steps must be kept.
 * System access goes through the ops table, filled with the real functions near the end.
 */
#include "host/preservation/prepare.hpp"

#include <unistd.h>

#include <utility>

#include "host/preservation/archive.hpp"
#include "host/preservation/finish.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/teardown.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"

namespace harbex::host::preservation {

namespace {

using PreparationPhase = records::linuxPolicyPreparationPhase;

namespace path = sys::path;

// 1048576 bytes is 1 MiB. It bounds the read of the bridge file when publishBridge checks what it
// has just created.
constexpr size_t kBridgeReadLimit = 1048576;

constexpr std::string_view kRequiresRoot = "native policy preservation preparation requires root";
constexpr std::string_view kNoVerifiedPredecessor =
    "native policy preservation unavailable: existing enrollment without a verified predecessor "
    "policy requires reconciliation";
constexpr std::string_view kJournalExists =
    "preservation journal already exists or cannot be protected; recovery required";
constexpr std::string_view kNotReady =
    "activated predecessor did not become ready; protected recovery required";
constexpr std::string_view kBridgeAmbiguous = "preservation bridge publication is ambiguous";
constexpr std::string_view kIdentityChanged =
    "predecessor identity changed before maintenance restart";

// Keys are left in insertion order here because callers add their own fields afterwards and sort
// last. With nothing added, the sorted document reads device_id, schema, status.
sys::Json resultDocument(std::string_view status, const std::string& device_id) {
  sys::Json doc = sys::Json::object();
  doc["schema"] = 1;
  doc["status"] = std::string(status);
  doc["device_id"] = device_id;
  return doc;
}

bool isFinishedPhase(std::string_view phase) {
  return sys::OneOf(phase, PreparationPhase::kFinished);
}

// The run's plan: each directory it acts in, opened at its first act and kept for the run.
struct PrepareRun {
  // The references do not extend any lifetime, so ops, config and paths must outlive the run.
  // Members are initialised in declaration order: the journal entry is built from both paths and
  // places, so it has to stay declared after them.
  const linuxNativePolicyPrepareOps& ops;
  const config::AgentConfig& config;
  const records::linuxPolicyPreparationPathSet& paths;
  sys::fs::PlanDirectories places{};
  // The preservation journal, in the profile's private directory (which holds its lock too).
  records::linuxPolicyActivationEntry journal{places.Holding(paths.JournalPath),
                                              path::Base(paths.JournalPath)};
};

// One attempt at a time per profile: what an earlier one left is archived when recovery already
// closed it, recovered when it is unfinished (and this run then stops, so that the installer
// decides afresh), and left in place when it finished.
sys::Status settleLeftovers(const PrepareRun& run) {
  const linuxNativePolicyPrepareOps& ops = run.ops;
  records::linuxPolicyPreparationJournal journal;
  auto read = ops.readJournal(run.journal.dir, run.journal.name, journal);
  // Only a missing journal counts as a fresh start. Any other read error ends the command, since
  // an unreadable journal may describe an attempt that still has to be recovered.
  if (!read) {
    if (!read.error().IsNotExist()) return read;
    // An activation.json without a preparation journal is still a remnant of an attempt, so it is
    // archived before the run goes on. The name must match the JournalPath that activationPlan
    // builds, or the remnant would not be found.
    if (HX_TRY(ops.entryExists(run.journal.dir, "activation.json"))) {
      HX_TRY(ops.archive(run.places, run.config, run.paths.JournalPath));
    }
    return sys::Ok();
  }
  if (journal.Phase == PreparationPhase::kActivationRecovered)
    return ops.archive(run.places, run.config, run.paths.JournalPath);
  // A finished journal stays where it is, and the run goes on to look for an explicit policy.
  // Should it get as far as materialize all the same, creating the journal there fails with
  // kJournalExists instead of overwriting the finished record.
  if (isFinishedPhase(journal.Phase)) return sys::Ok();
  // A failed recovery returns its own error. A successful one still ends the command with an
  // error, the recovered message, so no new attempt starts in the same run.
  HX_TRY(ops.recover());
  return sys::Failf("{}", kLinuxPolicyPrepareRecoveredMessage);
}

// The six directories, each created or accepted exactly, in the order a parent comes first.
sys::Status ensureDirectories(const PrepareRun& run,
                              const linuxPolicyPreparationRuntime& snapshot) {
  const linuxNativePolicyPrepareOps& ops = run.ops;
  const records::linuxPolicyPreparationPathSet& paths = run.paths;
  // Each made or accepted in its parent, the one made or accepted before it where there is one.
  const auto ensure = [&](const std::string& directory, mode_t mode) {
    return ops.ensureDirectory(run.places.Holding(directory), path::Base(directory), mode, 0, 0);
  };
  HX_TRY(ensure(std::string(records::kLinuxPolicyPreservationRoot), 0755));
  HX_TRY(ensure(paths.ProfileRoot, 0755));
  HX_TRY(ensure(path::Dir(paths.JournalPath), 0700));
  HX_TRY(ensure(std::string(records::kLinuxPolicyReadbackSocketRoot), 0755));
  // Unlike the other five directories, which are requested for uid and gid 0, this one is
  // requested for the runtime's own uid and gid.
  HX_TRY(ops.ensureSocketDirectory(run.places.Holding(paths.SocketDir), path::Base(paths.SocketDir),
                                   static_cast<uid_t>(snapshot.RuntimeUID),
                                   static_cast<gid_t>(snapshot.RuntimeGID)));
  return ensure(path::Dir(paths.DropInPath), 0755);
}

records::linuxPolicyPreparationJournal initialJournal(
    const config::AgentConfig& config, const linuxPolicyPreparationCandidate& candidate,
    const linuxPolicyPreparationRuntime& snapshot) {
  // Filled from the snapshot taken before anything was changed. The unit's full text is kept next
  // to its hash, so the journal carries the earlier content itself and not just a means of
  // recognising it.
  records::linuxPolicyPreparationJournal journal;
  journal.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
  journal.Phase = PreparationPhase::kActivationPending;
  journal.DeviceID = config.DeviceID;
  journal.EnrollmentPath = config.Path;
  journal.CandidateHostHash = candidate.HostSHA256;
  journal.UnitPath = snapshot.UnitPath;
  journal.OriginalUnitHash = snapshot.UnitSHA256;
  journal.OriginalUnit = snapshot.UnitBytes;
  journal.OriginalGoHash = snapshot.HostSHA256;
  journal.RuntimeUID = snapshot.RuntimeUID;
  journal.RuntimeGID = snapshot.RuntimeGID;
  return journal;
}

records::linuxNativePolicyReadbackActivationPlan activationPlan(
    const config::AgentConfig& config, const records::linuxPolicyPreparationPathSet& paths,
    const linuxPolicyPreparationRuntime& s) {
  records::linuxNativePolicyReadbackActivationPlan plan;
  plan.Service = systemd::linuxServiceNameForConfig(config);
  plan.UnitPath = s.UnitPath;
  plan.UnitSHA256 = s.UnitSHA256;
  plan.DropInPath = paths.DropInPath;
  plan.ControlDir = paths.ProfileRoot;
  plan.ControlPath = path::Join({paths.ProfileRoot, "hold.json"});
  plan.SocketDir = paths.SocketDir;
  plan.SocketPath = path::Join({paths.SocketDir, "readback.sock"});
  // The activation keeps a journal of its own beside the preparation journal, so both sit in the
  // one private directory.
  plan.JournalPath = path::Join({path::Dir(paths.JournalPath), "activation.json"});
  // The pid is paired with the process start time because the system reuses pids: a later process
  // with the same number would have another start time.
  plan.MainPID = s.HostPID;
  plan.MainStart = s.HostStart;
  plan.RuntimeUID = s.RuntimeUID;
  plan.RuntimeGID = s.RuntimeGID;
  plan.OwnerUID = 0;
  plan.OwnerGID = 0;
  return plan;
}

// The restarted main process has a runtime child of the snapshot's node that is healthy, and its
// readback socket is in place.
bool readyOnce(const PrepareRun& run, const linuxPolicyPreparationRuntime& snapshot,
               const records::linuxNativePolicyReadbackActivation& activation) {
  const linuxNativePolicyPrepareOps& ops = run.ops;
  const config::AgentConfig& config = run.config;
  // Errors in this probe mean "not ready yet" and are not passed on, because a service that is
  // still starting can fail each of these lookups for a moment. waitReady decides when to give up.
  if (!ops.socketIdentity(run.places.Holding(activation.SocketPath),
                          path::Base(activation.SocketPath),
                          static_cast<uid_t>(snapshot.RuntimeUID))) {
    return false;
  }
  auto children = ops.childPIDs(activation.MainPID);
  if (!children) return false;
  for (long long child : *children) {
    auto process = ops.processFor(child);
    // The parent is checked again although the list came from the main pid: a child can exit
    // between the listing and the lookup, and its number can pass to an unrelated process. The
    // main pid comes from the activation, while the expected Node path still comes from the
    // snapshot.
    if (!process || process->PPID != activation.MainPID ||
        process->Executable != snapshot.NodePath) {
      continue;
    }
    // One healthy child is enough. An unhealthy one does not end the search, as another child may
    // be the runtime.
    if (ops.health(config, child)) return true;
  }
  return false;
}

bool waitReady(const PrepareRun& run, const linuxPolicyPreparationRuntime& snapshot,
               const records::linuxNativePolicyReadbackActivation& activation) {
  const linuxNativePolicyPrepareOps& ops = run.ops;
  // The deadline uses the monotonic clock, so setting the system time neither shortens nor
  // stretches the wait. The probe comes before the deadline check, which gives at least one probe,
  // and one more after the last sleep even if that sleep ran past the deadline. A sleep that
  // returns false ends the wait just as a timeout does.
  const auto deadline = ops.clock.monotonic() + kLinuxPolicyPrepareReadinessLimit;
  for (;;) {
    if (readyOnce(run, snapshot, activation)) return true;
    if (ops.clock.monotonic() >= deadline) return false;
    if (!ops.clock.Sleep(kLinuxPolicyPrepareReadinessPoll, ops.cancel)) return false;
  }
}

// A failure that the journal records as a hold phase: the phase is written on a best-effort
// basis, since the failure itself is what the caller must see.
template <class T>
std::unexpected<sys::Error> holdFailure(const PrepareRun& run,
                                        records::linuxPolicyPreparationJournal& journal,
                                        std::string_view phase, const sys::Result<T>& failed) {
  // The phase changes in memory even if the write fails; the file then keeps the last phase that
  // was written. Only the error of the failed result is used, so a result of any value type can be
  // passed.
  journal.Phase = std::string(phase);
  (void)run.ops.writeJournal(run.journal.dir, run.journal.name, journal, false);
  return std::unexpected(failed.error());
}

sys::Status advance(const PrepareRun& run, records::linuxPolicyPreparationJournal& journal,
                    std::string_view phase) {
  // Callers must stop when this fails. The journal in memory is then ahead of the file, and going
  // on would take a step that the file does not announce.
  journal.Phase = std::string(phase);
  return run.ops.writeJournal(run.journal.dir, run.journal.name, journal, false);
}

void recordObservation(records::linuxPolicyPreparationJournal& journal,
                       const readback::linuxPolicyReadbackObservation& observation,
                       const linuxObservedPolicyPlan& plan) {
  // Changes memory only; the kPolicyCreateIntent write that follows puts these fields on disk. The
  // policy file is later created from the same journal fields, so the recorded intent and the file
  // agree on path and bytes.
  journal.PolicyPath = observation.NativeConfigPath;
  journal.PolicyHash = plan.AfterHash;
  journal.PolicyBytes = plan.Bytes;
  journal.ScopeFingerprint = plan.ScopeFingerprint;
  journal.ObservedEpoch = observation.DeviceEpoch;
  journal.ObservedSession = observation.RuntimeSessionID;
  journal.ObservedAt = sys::FormatRFC3339Nano(observation.ObservedAt);
  journal.ReportHash = observation.ReportSHA256;
  journal.RecordObservedProcesses(observation);
}

// The bridge appears exclusively and complete, and is adopted only once it reads back as exactly
// the text: anything else there was not made by this run and must be judged by recovery.
sys::Status publishBridge(const PrepareRun& run, records::linuxPolicyPreparationJournal& journal,
                          const records::linuxPolicyActivationEntry& bridge) {
  const linuxNativePolicyPrepareOps& ops = run.ops;
  const std::string bridge_path = bridge.path();
  const std::string text = ops.bridgeText(journal.PolicyPath);
  // At the intent stage only the path and the expected hash can be known, so the entry is reset to
  // hold just those. Once the file has been read back, it is replaced by a snapshot that also
  // draws on the file's own information.
  journal.Bridge = records::linuxPolicyActivationFile{};
  journal.Bridge.Path = bridge_path;
  journal.Bridge.SHA256 = sys::SHA256Hex(text);
  HX_TRY(advance(run, journal, PreparationPhase::kBridgeCreateIntent));
  HX_TRY(ops.createBridge(bridge.dir, bridge.name, text));
  auto read = ops.readBridge(bridge.dir, bridge.name);
  // A failed read and differing bytes are treated alike. The journal then stays at
  // kBridgeCreateIntent, which leaves open whether this run made the file.
  if (!read || read->bytes != text) return sys::Failf("{}", kBridgeAmbiguous);
  journal.Bridge = records::activationFileSnapshot(bridge_path, read->bytes, read->info);
  return advance(run, journal, PreparationPhase::kBridgeCreated);
}

// The journaled part of the preparation, under the preservation lock: the journal is created,
// the readback channel built and read back, the plan made, and the policy file and the bridge
// published, each step recorded before it is taken so that recover can end any interruption.
sys::Status materialize(const PrepareRun& run, const linuxPolicyPreparationRuntime& snapshot,
                        const linuxPolicyPreparationCandidate& candidate,
                        records::linuxPolicyPreparationJournal& journal) {
  const linuxNativePolicyPrepareOps& ops = run.ops;
  const config::AgentConfig& config = run.config;
  const records::linuxPolicyPreparationPathSet& paths = run.paths;
  // An undisturbed run takes the journal through kActivationPending, kReadbackPending,
  // kPolicyCreateIntent, kPolicyMaterialized, kBridgeCreateIntent, kBridgeCreated and
  // kMaterializedHeld. The hold phases branch off when activation, readiness or the readback
  // fails. The journal belongs to the caller, which builds the final document from it.
  journal = initialJournal(config, candidate, snapshot);
  // The last argument asks for creation, where later writes pass false to update. The underlying
  // error is replaced by one message that covers both an existing journal and one that could not
  // be protected.
  if (!ops.writeJournal(run.journal.dir, run.journal.name, journal, true)) {
    return sys::Failf("{}", kJournalExists);
  }

  // A copy is adjusted so that the shared ops stay as they were, and the same copy is later given
  // to bind and detach. The new precondition compares the host with the snapshot again, since
  // creating directories and taking the lock left time for the predecessor to change. It captures
  // by reference, so the copy must not outlive this call.
  readback::linuxNativePolicyReadbackActivationOps activation_ops = ops.activationOps;
  activation_ops.precondition = [&](const std::string&,
                                    const records::linuxNativePolicyReadbackActivationPlan&) {
    return linuxPolicyPreparePrecondition(ops, run.places, config, snapshot);
  };
  activation_ops.retiredProcesses = nullptr;
  auto activated =
      ops.activate(run.places, activation_ops, activationPlan(config, paths, snapshot));
  if (!activated)
    return holdFailure(run, journal, PreparationPhase::kActivationRecoveryRequired, activated);
  // The activation is journaled before the wait begins, so an interruption during the wait leaves
  // a record of what was activated.
  journal.Activation = *activated;
  HX_TRY(advance(run, journal, PreparationPhase::kReadbackPending));

  if (!waitReady(run, snapshot, journal.Activation)) {
    // waitReady gives only a yes or no, with no error to hand to holdFailure, so the hold phase is
    // written here. The write is again best effort, and the readiness message is returned either
    // way.
    journal.Phase = PreparationPhase::kReadbackReadinessHold;
    (void)ops.writeJournal(run.journal.dir, run.journal.name, journal, false);
    return sys::Failf("{}", kNotReady);
  }

  auto observed = ops.collect(
      run.places, linuxPolicyPrepareReadbackBinding(config, snapshot, journal.Activation));
  if (!observed)
    return holdFailure(run, journal, PreparationPhase::kReadbackVerificationHold, observed);
  const readback::linuxPolicyReadbackObservation& observation = *observed;
  // No hold phase is written if this or the planning below fails; the journal then remains at
  // kReadbackPending.
  HX_TRY(ops.bind(run.places, activation_ops, journal.Activation));
  const linuxObservedPolicyPlan plan =
      HX_TRY(ops.plan(snapshot.NodePath, candidate.PlannerScript, ops.clock.now(), observation));

  // A destination this run may never create the file at (something there already, a directory
  // of someone else's) is refused before the intent, which would otherwise stand for a file
  // this attempt might have made; the journal stays at its readback phase.
  HX_TRY(ops.judgeDestination(observation.NativeConfigPath, snapshot.RuntimeUID,
                              linuxObservedPolicyConfigDirectory(config)));
  recordObservation(journal, observation, plan);
  HX_TRY(advance(run, journal, PreparationPhase::kPolicyCreateIntent));
  // Checked after the intent is on disk, so the time spent planning and writing counts towards the
  // observation's age. An age exactly equal to the limit is already too old. The wall clock is
  // used here because ObservedAt is a wall clock time.
  if (ops.clock.now() - observation.ObservedAt >= kLinuxObservedPolicyMaxAge ||
      !ops.stillMatches(observation)) {
    return sys::Failf("{}", kLinuxPolicyPrepareChangedMessage);
  }
  HX_TRY(ops.createPolicy(journal.PolicyPath, *journal.PolicyBytes, snapshot.RuntimeUID,
                          linuxObservedPolicyConfigDirectory(config)));
  HX_TRY(advance(run, journal, PreparationPhase::kPolicyMaterialized));
  // Repeated because the process may have gone or changed while the file was being written. In
  // that case no bridge is published and the journal stays at kPolicyMaterialized.
  HX_TRY(ops.stillMatches(observation));

  HX_TRY(publishBridge(
      run, journal,
      {run.places.Holding(paths.DropInPath), std::string(kLinuxPolicyBridgeDropInName)}));
  // Detaching waits until the bridge has been read back and journaled. If it fails, the journal
  // stays at kBridgeCreated and does not claim the held state.
  HX_TRY(ops.detach(run.places, snapshot.UnitSHA256, activation_ops, journal.Activation));
  return advance(run, journal, PreparationPhase::kMaterializedHeld);
}

}  // namespace

sys::Json linuxPolicyPreserveExplicitDocument(const std::string& device_id) {
  return sys::SortKeys(resultDocument("preserve_explicit", device_id));
}

sys::Json linuxPolicyPreserveReceiptDocument(
    const policy::linuxNativePolicyPendingReceipt& receipt) {
  sys::Json doc = resultDocument("preserve_uninstalled_receipt", receipt.DeviceID);
  doc["config_path"] = receipt.PolicyPath;
  doc["after_hash"] = receipt.PolicySHA256;
  doc["scope_fingerprint"] = receipt.ScopeFingerprint;
  doc["device_epoch"] = receipt.DeviceEpoch;
  return sys::SortKeys(std::move(doc));
}

sys::Json linuxPolicyMaterializedHeldDocument(
    const std::string& device_id, const records::linuxPolicyPreparationJournal& journal) {
  // The policy fields are those recordObservation stored, so the journal must have been through
  // materialize; a fresh one has no policy path or hash to report.
  sys::Json doc = resultDocument("materialized_held", device_id);
  doc["config_path"] = journal.PolicyPath;
  doc["after_hash"] = journal.PolicyHash;
  doc["scope_fingerprint"] = journal.ScopeFingerprint;
  return sys::SortKeys(std::move(doc));
}

sys::Status linuxPolicyPreparePrecondition(const linuxNativePolicyPrepareOps& ops,
                                           const sys::fs::PlanDirectories& places,
                                           const config::AgentConfig& config,
                                           const linuxPolicyPreparationRuntime& snapshot) {
  // Inspected afresh: every file read and hashed again, through the directories the run opened
  // while their paths still lead to them (a directory moved since is walked to again).
  const linuxPolicyPreparationRuntime now = HX_TRY(ops.inspect(places, config));
  // The cgroup is not part of this proof: the processes named by pid and start time are.
  if (now.UnitSHA256 != snapshot.UnitSHA256 || now.HostPID != snapshot.HostPID ||
      now.NodePID != snapshot.NodePID || now.HostStart != snapshot.HostStart ||
      now.NodeStart != snapshot.NodeStart || now.HostSHA256 != snapshot.HostSHA256 ||
      now.NodeSHA256 != snapshot.NodeSHA256 || now.EntrySHA256 != snapshot.EntrySHA256 ||
      now.CurrentTargetSHA256 != snapshot.CurrentTargetSHA256) {
    return sys::Failf("{}", kIdentityChanged);
  }
  return ops.health(config, now.NodePID);
}

readback::linuxPolicyReadbackBinding linuxPolicyPrepareReadbackBinding(
    const config::AgentConfig& config, const linuxPolicyPreparationRuntime& snapshot,
    const records::linuxNativePolicyReadbackActivation& activation) {
  // The binding starts from the activation, which describes the service as activated, and then
  // takes in the device and the runtime identity from the earlier snapshot.
  readback::linuxPolicyReadbackBinding b = readback::linuxPolicyReadbackBindingFor(activation);
  b.DeviceID = config.DeviceID;
  bindLinuxPolicyReadbackRuntime(b, snapshot);
  return b;
}

sys::Result<sys::Json> LinuxNativePolicyPrepareWithOps(const linuxNativePolicyPrepareOps& ops) {
  if (ops.euid() != 0) return sys::Failf("{}", kRequiresRoot);
  const config::AgentConfig config = HX_TRY(ops.loadConfig());
  const records::linuxPolicyPreparationPathSet paths = records::linuxPolicyPreparationPaths(config);
  const PrepareRun run{.ops = ops, .config = config, .paths = paths};
  HX_TRY(settleLeftovers(run));

  // A failed capture only means there is no explicit policy to carry as it is; why it failed is
  // not this command's answer, the readback below is.
  if (auto captured = ops.capture(run.places, config)) {
    // Only a successful capture is answered inside this block. A non-empty one means the explicit
    // policy can stay as it is; an empty one needs a receipt, and without it the command refuses.
    // A failed capture skips the block and leads to the readback.
    if (!captured->Empty()) return linuxPolicyPreserveExplicitDocument(config.DeviceID);
    std::optional<policy::linuxNativePolicyPendingReceipt> receipt =
        HX_TRY(ops.uninstalled(config));
    if (!receipt) return sys::Failf("{}", kNoVerifiedPredecessor);
    return linuxPolicyPreserveReceiptDocument(*receipt);
  }

  // Inspection, health and the candidate are settled before the first directory is created, so a
  // host that fails one of them is not given new directories by this attempt.
  const linuxPolicyPreparationRuntime snapshot = HX_TRY(ops.inspect(run.places, config));
  HX_TRY(ops.health(config, snapshot.NodePID));
  const linuxPolicyPreparationCandidate candidate = HX_TRY(ops.candidate(run.places));
  HX_TRY(ensureDirectories(run, snapshot));

  // The directories have to come first, because the lock file lies in the journal's own directory.
  // A journal named prep.json would be locked through prep.json.lock. The lock object lives to the
  // end of the function, so the preflight is covered as well.
  linuxPolicyPreparationLockHeld lock(
      HX_TRY(ops.lock(run.journal.dir, run.journal.name + ".lock")));
  records::linuxPolicyPreparationJournal journal;
  HX_TRY(materialize(run, snapshot, candidate, journal));
  // Its failure fails the command even though the journal already stands at kMaterializedHeld, so
  // that phase alone does not mean the command succeeded.
  HX_TRY(ops.preflight(run.places));
  return linuxPolicyMaterializedHeldDocument(config.DeviceID, journal);
}

linuxNativePolicyPrepareOps defaultLinuxNativePolicyPrepareOps(
    const policy::UninstalledReceiptLoader& uninstalled) {
  linuxNativePolicyPrepareOps ops;
  ops.euid = [] { return ::geteuid(); };
  ops.loadConfig = [] { return config::LoadAgentConfig(); };
  ops.clock = sys::Clock::Real();
  ops.readJournal = readLinuxPolicyPreparationJournalIn;
  ops.writeJournal = writeLinuxPolicyPreparationJournalIn;
  ops.entryExists = records::activationEntryExistsIn;
  ops.ensureDirectory = ensureLinuxPolicyPreparationDirectoryIn;
  ops.ensureSocketDirectory = ensureLinuxPolicyReadbackSocketDirectoryIn;
  ops.lock = lockLinuxPolicyPreparationIn;
  ops.archive = archiveLinuxPolicyRecoveredAttempt;
  ops.recover = [] { return LinuxNativePolicyFinish(true); };
  ops.capture = [](const sys::fs::PlanDirectories& places, const config::AgentConfig& config) {
    return policy::captureLinuxNativePolicyPreservationIn(places, &config);
  };
  ops.uninstalled = uninstalled;
  ops.inspect = inspectLinuxPolicyPreparationRuntimeIn;
  ops.health = linuxPolicyPreparationHealth;
  ops.candidate = nativePolicyPreparationCandidateIn;
  ops.activationOps = readback::defaultLinuxNativePolicyReadbackActivationOps();
  ops.activate = readback::activateLinuxNativePolicyReadback;
  ops.socketIdentity = readback::linuxPolicyReadbackSocketIdentityIn;
  ops.childPIDs = readback::linuxPolicyReadbackChildPIDs;
  ops.processFor = readback::linuxPolicyReadbackProcessFor;
  ops.collect = readback::collectLinuxPolicyReadback;
  ops.bind = readback::bindLinuxNativePolicyReadbackSocket;
  ops.detach = readback::detachLinuxNativePolicyReadbackActivation;
  ops.plan = linuxPlanObservedNativePolicy;
  ops.stillMatches = linuxPreparationProcessStillMatches;
  ops.judgeDestination = linuxJudgeObservedPolicyDestination;
  ops.createPolicy = linuxCreateObservedNativePolicy;
  ops.bridgeText = linuxPolicyBridgeDropIn;
  // Created with mode 0644 for uid and gid 0. The reader below is given the same owner ids, so the
  // two must be changed together.
  ops.createBridge = [](const sys::fs::PlanDirectory& dir, const std::string& name,
                        std::string_view bytes) {
    return records::createActivationFileIn(dir, name, bytes, 0644, 0, 0);
  };
  ops.readBridge = [](const sys::fs::PlanDirectory& dir, const std::string& name) {
    return records::readActivationFileIn(dir, name, 0, 0, kBridgeReadLimit);
  };
  // The loader is captured by value because the returned ops outlive this call and the caller's
  // reference may not. The preflight's result value is dropped, as only success or failure matters
  // here.
  ops.preflight = [uninstalled](const sys::fs::PlanDirectories& places) -> sys::Status {
    HX_TRY(policy::LinuxNativePolicyPreflightIn(places, true, uninstalled));
    return sys::Ok();
  };
  return ops;
}

sys::Result<sys::Json> LinuxNativePolicyPrepare(
    const policy::UninstalledReceiptLoader& uninstalled) {
  // The temporary ops table lives until the call has returned, which is long enough for the
  // references the run keeps to it.
  return LinuxNativePolicyPrepareWithOps(defaultLinuxNativePolicyPrepareOps(uninstalled));
}

}  // namespace harbex::host::preservation
