#include "host/preservation/prepare.hpp"

#include <unistd.h>

#include <utility>

#include "host/preservation/archive.hpp"
#include "host/preservation/finish.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/teardown.hpp"
#include "host/systemd/systemctl_unix.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"

namespace harbex::host::preservation {

namespace {

using PreparationPhase = readback::linuxPolicyPreparationPhase;

namespace path = sys::path;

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

// One attempt at a time per profile: what an earlier one left is archived when recovery already
// closed it, recovered when it is unfinished (and this run then stops, so that the installer
// decides afresh), and left in place when it finished.
sys::Status settleLeftovers(const linuxNativePolicyPrepareOps& ops,
                            const config::AgentConfig& config,
                            const linuxPolicyPreparationPathSet& paths) {
  readback::linuxPolicyPreparationJournal journal;
  auto read = ops.readJournal(paths.JournalPath, journal);
  if (!read) {
    if (!read.error().IsNotExist()) return read;
    const std::string inner = path::Join({path::Dir(paths.JournalPath), "activation.json"});
    if (HX_TRY(ops.entryExists(inner))) HX_TRY(ops.archive(config, paths.JournalPath));
    return sys::Ok();
  }
  if (journal.Phase == PreparationPhase::kActivationRecovered)
    return ops.archive(config, paths.JournalPath);
  if (isFinishedPhase(journal.Phase)) return sys::Ok();
  HX_TRY(ops.recover());
  return sys::Failf("{}", kLinuxPolicyPrepareRecoveredMessage);
}

// The six directories, each created or accepted exactly, in the order a parent comes first.
sys::Status ensureDirectories(const linuxNativePolicyPrepareOps& ops,
                              const linuxPolicyPreparationPathSet& paths,
                              const linuxPolicyPreparationRuntime& snapshot) {
  const std::string private_dir = path::Dir(paths.JournalPath);
  HX_TRY(ops.ensureDirectory(std::string(kLinuxPolicyPreservationRoot), 0755, 0, 0));
  HX_TRY(ops.ensureDirectory(paths.ProfileRoot, 0755, 0, 0));
  HX_TRY(ops.ensureDirectory(private_dir, 0700, 0, 0));
  HX_TRY(ops.ensureDirectory(std::string(kLinuxPolicyReadbackSocketRoot), 0755, 0, 0));
  HX_TRY(ops.ensureSocketDirectory(paths.SocketDir, static_cast<uid_t>(snapshot.RuntimeUID),
                                   static_cast<gid_t>(snapshot.RuntimeGID)));
  return ops.ensureDirectory(path::Dir(paths.DropInPath), 0755, 0, 0);
}

readback::linuxPolicyPreparationJournal initialJournal(
    const config::AgentConfig& config, const linuxPolicyPreparationCandidate& candidate,
    const linuxPolicyPreparationRuntime& snapshot) {
  readback::linuxPolicyPreparationJournal journal;
  journal.Schema = std::string(readback::kLinuxPolicyPreparationJournalSchema);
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

readback::linuxNativePolicyReadbackActivationPlan activationPlan(
    const config::AgentConfig& config, const linuxPolicyPreparationPathSet& paths,
    const linuxPolicyPreparationRuntime& s) {
  readback::linuxNativePolicyReadbackActivationPlan plan;
  plan.Service = systemd::linuxServiceNameForConfig(config);
  plan.UnitPath = s.UnitPath;
  plan.UnitSHA256 = s.UnitSHA256;
  plan.DropInPath = paths.DropInPath;
  plan.ControlDir = paths.ProfileRoot;
  plan.ControlPath = path::Join({paths.ProfileRoot, "hold.json"});
  plan.SocketDir = paths.SocketDir;
  plan.SocketPath = path::Join({paths.SocketDir, "readback.sock"});
  plan.JournalPath = path::Join({path::Dir(paths.JournalPath), "activation.json"});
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
bool readyOnce(const linuxNativePolicyPrepareOps& ops, const config::AgentConfig& config,
               const linuxPolicyPreparationRuntime& snapshot,
               const readback::linuxNativePolicyReadbackActivation& activation) {
  if (!ops.socketIdentity(activation.SocketPath, static_cast<uid_t>(snapshot.RuntimeUID))) {
    return false;
  }
  auto children = ops.childPIDs(activation.MainPID);
  if (!children) return false;
  for (long long child : *children) {
    auto process = ops.processFor(child);
    if (!process || process->PPID != activation.MainPID ||
        process->Executable != snapshot.NodePath) {
      continue;
    }
    if (ops.health(config, child)) return true;
  }
  return false;
}

bool waitReady(const linuxNativePolicyPrepareOps& ops, const config::AgentConfig& config,
               const linuxPolicyPreparationRuntime& snapshot,
               const readback::linuxNativePolicyReadbackActivation& activation) {
  const auto deadline = ops.clock.monotonic() + kLinuxPolicyPrepareReadinessLimit;
  for (;;) {
    if (readyOnce(ops, config, snapshot, activation)) return true;
    if (ops.clock.monotonic() >= deadline) return false;
    if (!ops.clock.Sleep(kLinuxPolicyPrepareReadinessPoll, ops.cancel)) return false;
  }
}

// A failure that the journal records as a hold phase: the phase is written on a best-effort
// basis, since the failure itself is what the caller must see.
template <class T>
std::unexpected<sys::Error> holdFailure(const linuxNativePolicyPrepareOps& ops,
                                        const std::string& journal_path,
                                        readback::linuxPolicyPreparationJournal& journal,
                                        std::string_view phase, const sys::Result<T>& failed) {
  journal.Phase = std::string(phase);
  (void)ops.writeJournal(journal_path, journal, false);
  return std::unexpected(failed.error());
}

sys::Status advance(const linuxNativePolicyPrepareOps& ops, const std::string& journal_path,
                    readback::linuxPolicyPreparationJournal& journal, std::string_view phase) {
  journal.Phase = std::string(phase);
  return ops.writeJournal(journal_path, journal, false);
}

void recordObservation(readback::linuxPolicyPreparationJournal& journal,
                       const readback::linuxPolicyReadbackObservation& observation,
                       const linuxObservedPolicyPlan& plan) {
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
sys::Status publishBridge(const linuxNativePolicyPrepareOps& ops, const std::string& journal_path,
                          readback::linuxPolicyPreparationJournal& journal,
                          const std::string& bridge_path) {
  const std::string text = ops.bridgeText(journal.PolicyPath);
  journal.Bridge = readback::linuxPolicyActivationFile{};
  journal.Bridge.Path = bridge_path;
  journal.Bridge.SHA256 = sys::SHA256Hex(text);
  HX_TRY(advance(ops, journal_path, journal, PreparationPhase::kBridgeCreateIntent));
  HX_TRY(ops.createBridge(bridge_path, text));
  auto read = ops.readBridge(bridge_path);
  if (!read || read->bytes != text) return sys::Failf("{}", kBridgeAmbiguous);
  journal.Bridge = readback::activationFileSnapshot(bridge_path, read->bytes, read->info);
  return advance(ops, journal_path, journal, PreparationPhase::kBridgeCreated);
}

// The journaled part of the preparation, under the preservation lock: the journal is created,
// the readback channel built and read back, the plan made, and the policy file and the bridge
// published, each step recorded before it is taken so that recover can end any interruption.
sys::Status materialize(const linuxNativePolicyPrepareOps& ops, const config::AgentConfig& config,
                        const linuxPolicyPreparationPathSet& paths,
                        const linuxPolicyPreparationRuntime& snapshot,
                        const linuxPolicyPreparationCandidate& candidate,
                        readback::linuxPolicyPreparationJournal& journal) {
  const std::string& jp = paths.JournalPath;
  journal = initialJournal(config, candidate, snapshot);
  if (!ops.writeJournal(jp, journal, true)) return sys::Failf("{}", kJournalExists);

  readback::linuxNativePolicyReadbackActivationOps activation_ops = ops.activationOps;
  activation_ops.precondition = [&](const std::string&,
                                    const readback::linuxNativePolicyReadbackActivationPlan&) {
    return linuxPolicyPreparePrecondition(ops, config, snapshot);
  };
  activation_ops.retiredProcesses = nullptr;
  auto activated = ops.activate(activation_ops, activationPlan(config, paths, snapshot));
  if (!activated)
    return holdFailure(ops, jp, journal, PreparationPhase::kActivationRecoveryRequired, activated);
  journal.Activation = *activated;
  HX_TRY(advance(ops, jp, journal, PreparationPhase::kReadbackPending));

  if (!waitReady(ops, config, snapshot, journal.Activation)) {
    journal.Phase = PreparationPhase::kReadbackReadinessHold;
    (void)ops.writeJournal(jp, journal, false);
    return sys::Failf("{}", kNotReady);
  }

  auto observed =
      ops.collect(linuxPolicyPrepareReadbackBinding(config, snapshot, journal.Activation));
  if (!observed)
    return holdFailure(ops, jp, journal, PreparationPhase::kReadbackVerificationHold, observed);
  const readback::linuxPolicyReadbackObservation& observation = *observed;
  HX_TRY(ops.bind(activation_ops, journal.Activation));
  const linuxObservedPolicyPlan plan =
      HX_TRY(ops.plan(snapshot.NodePath, candidate.PlannerScript, ops.clock.now(), observation));

  // A destination this run may never create the file at (something there already, a directory
  // of someone else's) is refused before the intent, which would otherwise stand for a file
  // this attempt might have made; the journal stays at its readback phase.
  HX_TRY(ops.judgeDestination(observation.NativeConfigPath, snapshot.RuntimeUID,
                              linuxObservedPolicyConfigDirectory(config)));
  recordObservation(journal, observation, plan);
  HX_TRY(advance(ops, jp, journal, PreparationPhase::kPolicyCreateIntent));
  if (ops.clock.now() - observation.ObservedAt >= kLinuxObservedPolicyMaxAge ||
      !ops.stillMatches(observation)) {
    return sys::Failf("{}", kLinuxPolicyPrepareChangedMessage);
  }
  HX_TRY(ops.createPolicy(journal.PolicyPath, *journal.PolicyBytes, snapshot.RuntimeUID,
                          linuxObservedPolicyConfigDirectory(config)));
  HX_TRY(advance(ops, jp, journal, PreparationPhase::kPolicyMaterialized));
  HX_TRY(ops.stillMatches(observation));

  HX_TRY(publishBridge(
      ops, jp, journal,
      path::Join({path::Dir(paths.DropInPath), std::string(kLinuxPolicyBridgeDropInName)})));
  HX_TRY(ops.detach(snapshot.UnitSHA256, activation_ops, journal.Activation));
  return advance(ops, jp, journal, PreparationPhase::kMaterializedHeld);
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
    const std::string& device_id, const readback::linuxPolicyPreparationJournal& journal) {
  sys::Json doc = resultDocument("materialized_held", device_id);
  doc["config_path"] = journal.PolicyPath;
  doc["after_hash"] = journal.PolicyHash;
  doc["scope_fingerprint"] = journal.ScopeFingerprint;
  return sys::SortKeys(std::move(doc));
}

sys::Status linuxPolicyPreparePrecondition(const linuxNativePolicyPrepareOps& ops,
                                           const config::AgentConfig& config,
                                           const linuxPolicyPreparationRuntime& snapshot) {
  const linuxPolicyPreparationRuntime now = HX_TRY(ops.inspect(config));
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
    const readback::linuxNativePolicyReadbackActivation& activation) {
  readback::linuxPolicyReadbackBinding b = readback::linuxPolicyReadbackBindingFor(activation);
  b.DeviceID = config.DeviceID;
  bindLinuxPolicyReadbackRuntime(b, snapshot);
  return b;
}

sys::Result<sys::Json> LinuxNativePolicyPrepareWithOps(const linuxNativePolicyPrepareOps& ops) {
  if (ops.euid() != 0) return sys::Failf("{}", kRequiresRoot);
  const config::AgentConfig config = HX_TRY(ops.loadConfig());
  const linuxPolicyPreparationPathSet paths = linuxPolicyPreparationPaths(config);
  HX_TRY(settleLeftovers(ops, config, paths));

  // A failed capture only means there is no explicit policy to carry as it is; why it failed is
  // not this command's answer, the readback below is.
  if (auto captured = ops.capture(config)) {
    if (!captured->Empty()) return linuxPolicyPreserveExplicitDocument(config.DeviceID);
    std::optional<policy::linuxNativePolicyPendingReceipt> receipt =
        HX_TRY(ops.uninstalled(config));
    if (!receipt) return sys::Failf("{}", kNoVerifiedPredecessor);
    return linuxPolicyPreserveReceiptDocument(*receipt);
  }

  const linuxPolicyPreparationRuntime snapshot = HX_TRY(ops.inspect(config));
  HX_TRY(ops.health(config, snapshot.NodePID));
  const linuxPolicyPreparationCandidate candidate = HX_TRY(ops.candidate());
  HX_TRY(ensureDirectories(ops, paths, snapshot));

  linuxPolicyPreparationLockHeld lock(HX_TRY(ops.lock(paths.JournalPath + ".lock")));
  readback::linuxPolicyPreparationJournal journal;
  HX_TRY(materialize(ops, config, paths, snapshot, candidate, journal));
  HX_TRY(ops.preflight());
  return linuxPolicyMaterializedHeldDocument(config.DeviceID, journal);
}

linuxNativePolicyPrepareOps defaultLinuxNativePolicyPrepareOps(
    const policy::UninstalledReceiptLoader& uninstalled) {
  linuxNativePolicyPrepareOps ops;
  ops.euid = [] { return ::geteuid(); };
  ops.loadConfig = [] { return config::LoadAgentConfig(); };
  ops.clock = sys::Clock::Real();
  ops.readJournal = readLinuxPolicyPreparationJournal;
  ops.writeJournal = writeLinuxPolicyPreparationJournal;
  ops.entryExists = [](const std::string& p) { return readback::activationEntryExists(p); };
  ops.ensureDirectory = ensureLinuxPolicyPreparationDirectory;
  ops.ensureSocketDirectory = ensureLinuxPolicyReadbackSocketDirectory;
  ops.lock = lockLinuxPolicyPreparation;
  ops.archive = archiveLinuxPolicyRecoveredAttempt;
  ops.recover = [] { return LinuxNativePolicyFinish(true); };
  ops.capture = [](const config::AgentConfig& config) {
    return policy::captureLinuxNativePolicyPreservation(&config);
  };
  ops.uninstalled = uninstalled;
  ops.inspect = [](const config::AgentConfig& config) {
    return inspectLinuxPolicyPreparationRuntime(config);
  };
  ops.health = linuxPolicyPreparationHealth;
  ops.candidate = nativePolicyPreparationCandidate;
  ops.activationOps = readback::defaultLinuxNativePolicyReadbackActivationOps();
  ops.activate = [](const readback::linuxNativePolicyReadbackActivationOps& activation_ops,
                    const readback::linuxNativePolicyReadbackActivationPlan& plan) {
    return readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), activation_ops,
                                                       plan);
  };
  ops.socketIdentity = readback::linuxPolicyReadbackSocketIdentity;
  ops.childPIDs = readback::linuxPolicyReadbackChildPIDs;
  ops.processFor = readback::linuxPolicyReadbackProcessFor;
  ops.collect = [](const readback::linuxPolicyReadbackBinding& binding) {
    return readback::collectLinuxPolicyReadback(sys::fs::PlanDirectories(), binding);
  };
  ops.bind = [](const readback::linuxNativePolicyReadbackActivationOps& activation_ops,
                const readback::linuxNativePolicyReadbackActivation& activation) {
    return readback::bindLinuxNativePolicyReadbackSocket(sys::fs::PlanDirectories(), activation_ops,
                                                         activation);
  };
  ops.detach = [](const std::string& unit_sha256,
                  const readback::linuxNativePolicyReadbackActivationOps& activation_ops,
                  const readback::linuxNativePolicyReadbackActivation& activation) {
    return readback::detachLinuxNativePolicyReadbackActivation(
        sys::fs::PlanDirectories(), unit_sha256, activation_ops, activation);
  };
  ops.plan = linuxPlanObservedNativePolicy;
  ops.stillMatches = linuxPreparationProcessStillMatches;
  ops.judgeDestination = linuxJudgeObservedPolicyDestination;
  ops.createPolicy = linuxCreateObservedNativePolicy;
  ops.bridgeText = linuxPolicyBridgeDropIn;
  ops.createBridge = [](const std::string& path, std::string_view bytes) {
    return readback::createActivationFile(path, bytes, 0644, 0, 0);
  };
  ops.readBridge = [](const std::string& path) {
    return readback::readActivationFile(path, 0, 0, kBridgeReadLimit);
  };
  ops.preflight = [uninstalled]() -> sys::Status {
    HX_TRY(policy::LinuxNativePolicyPreflight(true, uninstalled));
    return sys::Ok();
  };
  return ops;
}

sys::Result<sys::Json> LinuxNativePolicyPrepare(
    const policy::UninstalledReceiptLoader& uninstalled) {
  return LinuxNativePolicyPrepareWithOps(defaultLinuxNativePolicyPrepareOps(uninstalled));
}

}  // namespace harbex::host::preservation
