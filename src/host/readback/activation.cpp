#include "host/readback/activation.hpp"

#include <unistd.h>

#include <array>
#include <optional>

#include "host/policy/predecessor.hpp"
#include "host/readback/files.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::readback {

namespace {

using ActivationPhase = records::linuxPolicyActivationPhase;

namespace path = sys::path;

using Plan = records::linuxNativePolicyReadbackActivationPlan;
using Ops = linuxNativePolicyReadbackActivationOps;
using Places = records::linuxPolicyActivationPlaces;

uint32_t runtimeUID(const Plan& plan) { return static_cast<uint32_t>(plan.RuntimeUID); }
uint32_t runtimeGID(const Plan& plan) { return static_cast<uint32_t>(plan.RuntimeGID); }

// ---- before the journal: nothing is changed but the socket directory's mode ------------------

struct Preflight {
  records::linuxPolicyActivationFile unit_before;
  // The socket directory's mode, put back before it is judged (the one change made here).
  linuxPolicyActivationEvents restored = {};
};

sys::Result<Preflight> preflightUnitAndParents(const Places& at, const Plan& plan) {
  auto unit = records::readActivationFileIn(
      at.unit.dir, at.unit.name, linuxPolicyActivationOwnerUID(plan),
      linuxPolicyActivationOwnerGID(plan), records::kLinuxPolicyActivationFileMaxBytes);
  if (!unit) return sys::Fail(sys::Error::Wrap("unit preflight", unit.error()));
  if (sys::SHA256Hex(unit->bytes) != plan.UnitSHA256) return sys::Failf("unit hash changed");
  for (const records::linuxPolicyActivationEntry* entry : {&at.dropin, &at.control, &at.journal}) {
    auto parent = records::validateActivationParentIn(
        entry->dir, linuxPolicyActivationOwnerUID(plan), linuxPolicyActivationOwnerGID(plan));
    if (!parent) return sys::Fail(sys::Error::Wrap("unsafe activation parent", parent.error()));
  }
  auto socket_parent =
      records::validateActivationParentIn(at.socket.dir, runtimeUID(plan), runtimeGID(plan));
  if (!socket_parent) {
    return sys::Fail(sys::Error::Wrap("unsafe socket parent", socket_parent.error()));
  }
  return Preflight{records::activationFileSnapshot(plan.UnitPath, unit->bytes, unit->info)};
}

// The service runs the plan's process from the plan's unit, without a channel of its own.
sys::Status preflightService(const Ops& ops, const Plan& plan) {
  auto props = ops.serviceState(plan.Service);
  if (!props) return sys::Failf("service observation failed");
  if (!linuxPolicyActivationExactActiveUnit(*props, plan))
    return sys::Failf("service is not the exact active unit");
  auto pid = sys::Atoi(systemd::unitProperty(*props, "MainPID"));
  if (!pid || *pid != plan.MainPID) return sys::Failf("service MainPID changed");
  auto process = ops.processIdentity(*pid);
  if (!process || process->Start != plan.MainStart || process->UID != plan.RuntimeUID) {
    return sys::Failf("service process identity changed");
  }
  auto env = policy::parseSystemdEnvironment(systemd::unitProperty(*props, "Environment"));
  if (!env) return sys::Failf("service environment ambiguous");
  if (env->contains(std::string(kLinuxNativePolicyControlVariable))) {
    return sys::Failf("control environment already set");
  }
  if (env->contains(std::string(kLinuxNativePolicySocketVariable))) {
    return sys::Failf("socket environment already set");
  }
  return sys::Ok();
}

struct Parents {
  records::linuxPolicyActivationDirectory unit, dropin, control, socket, journal;
};

sys::Result<Parents> snapshotParents(const Places& at, const Plan& plan) {
  const uint32_t uid = linuxPolicyActivationOwnerUID(plan);
  const uint32_t gid = linuxPolicyActivationOwnerGID(plan);
  Parents out;
  out.unit = HX_TRY(activationDirectorySnapshotIn(at.unit.dir, uid, gid, /*strict=*/false));
  out.dropin = HX_TRY(activationDirectorySnapshotIn(at.dropin.dir, uid, gid, /*strict=*/false));
  // The plan's control and socket directories are those of its control file and socket (its
  // validation proved it).
  out.control = HX_TRY(activationDirectorySnapshotIn(at.control.dir, uid, gid, false));
  out.journal = HX_TRY(activationDirectorySnapshotIn(at.journal.dir, uid, gid, /*strict=*/false));
  // The runtime's own directory: nobody else may even look into it.
  out.socket = HX_TRY(
      activationDirectorySnapshotIn(at.socket.dir, runtimeUID(plan), runtimeGID(plan), true));
  return out;
}

// Whatever is at the socket path before the channel exists. No held runtime can be bound there
// while no journal of these paths exists (an earlier activation of them might still hold one)
// and the service names no socket of its own (the preflight proved it), so it is the runtime
// user's litter: removed, and the removal recorded by the journal about to be created.
sys::Status removeStaleSocketBefore(const Ops& ops, const Places& at, const Plan& plan,
                                    linuxPolicyActivationEvents& events) {
  if (!HX_TRY(records::activationEntryExistsIn(at.socket.dir, at.socket.name))) return sys::Ok();
  if (HX_TRY(records::activationEntryExistsIn(at.journal.dir, at.journal.name))) {
    return sys::Failf("activation target occupied");
  }
  auto removed = removeStaleReadbackSocketIn(at.socket.dir, at.socket.name, runtimeUID(plan),
                                             runtimeGID(plan), ops.now, events);
  if (!removed) {
    // What could not be removed, and why, is said; a directory or a way there that is not
    // what it must be stays the occupied target.
    const std::string refusal =
        linuxPolicyStaleSocketUnremovable(removed.error())
            ? fmt::format("activation target occupied: {}", removed.error().Message())
            : std::string("activation target occupied");
    return sys::Fail(sys::Error::WithCause(refusal, removed.error()));
  }
  return sys::Ok();
}

// ---- after the journal: every failed change is a hold ----------------------------------------

// One channel file: created exclusively, then read back as written. A failed create is ambiguous
// (the file may be there), a failed read-back means it is not what was meant: each is a hold.
struct ChannelFile {
  const records::linuxPolicyActivationEntry& entry;
  const std::string& bytes;
  mode_t mode;
  std::string_view create_hold, create_message, verify_hold, verify_message;
};

sys::Result<records::linuxPolicyActivationFile> createAndReadBack(
    linuxPolicyActivationJournalStore& store, const Ops& ops, const Plan& plan,
    const ChannelFile& file) {
  const uint32_t uid = linuxPolicyActivationOwnerUID(plan);
  const uint32_t gid = linuxPolicyActivationOwnerGID(plan);
  // Created and read back through the command's one handle on the directory, validated for the
  // create.
  const records::linuxPolicyActivationEntry& at = file.entry;
  if (!records::createActivationFileIn(at.dir, at.name, file.bytes, file.mode, uid, gid)) {
    return linuxPolicyActivationHoldAt(store, ops, file.create_hold, file.create_message);
  }
  auto after = records::activationSnapshotRequiredIn(at.dir, at.name, uid, gid, file.bytes);
  if (!after) return linuxPolicyActivationHoldAt(store, ops, file.verify_hold, file.verify_message);
  return after;
}

// The channel's two files, the drop-in, then the control file (readable by a runtime that does not
// run as root).
sys::Status createChannelFiles(linuxPolicyActivationJournalStore& store, const Ops& ops,
                               const Places& at, const Plan& plan, const std::string& dropin,
                               const std::string& control) {
  records::linuxPolicyActivationJournal& j = store.data();
  if (!verifyActivationParentsIn(at.places, j)) {
    return sys::Failf("activation HOLD: parent directory changed");
  }

  HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kDropInCreateIntent));
  j.DropInAfter = HX_TRY(createAndReadBack(
      store, ops, plan,
      {at.dropin, dropin, 0600, ActivationPhase::kHoldDropInCreateAmbiguous,
       "activation held: drop-in create failed", ActivationPhase::kHoldDropInVerify,
       "activation held: drop-in verification failed"}));
  HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kDropInCreated));

  if (!verifyActivationParentsIn(at.places, j)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldParentChanged,
                                       "activation HOLD: parent directory changed");
  }
  HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kControlCreateIntent));
  j.ControlAfter = HX_TRY(createAndReadBack(
      store, ops, plan,
      {at.control, control, 0644, ActivationPhase::kHoldControlCreateAmbiguous,
       "activation held: control create failed", ActivationPhase::kHoldControlVerify,
       "activation held: control verification failed"}));
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kControlCreated);
}

// Before the restart: nothing that the restart would act on has moved since the plan was made.
sys::Status recheckBeforeRestart(linuxPolicyActivationJournalStore& store, const Ops& ops,
                                 const Places& at, const Plan& plan) {
  if (!verifyActivationParentsIn(at.places, store.data()) ||
      !verifyActivationUnitHashIn(at.unit.dir, at.unit.name, plan.UnitSHA256,
                                  linuxPolicyActivationOwnerUID(plan),
                                  linuxPolicyActivationOwnerGID(plan))) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldPreRestartFilesChanged,
                                       "activation held: pre-restart files changed");
  }
  if (!ops.precondition("before-restart", plan)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldPreRestartIdentityChanged,
                                       "activation held: pre-restart identity check refused");
  }
  if (!verifyActivationServiceIdentity(ops, plan)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldPreRestartServiceChanged,
                                       "activation held: service identity changed before restart");
  }
  return sys::Ok();
}

// After the restart: the restarted service runs from the same unit with both temporary variables,
// under the runtime user. The new process id need not differ from the old one.
sys::Result<linuxPolicyActivationProcess> verifyRestarted(linuxPolicyActivationJournalStore& store,
                                                          const Ops& ops, const Plan& plan,
                                                          long long& pid_out) {
  auto props = ops.serviceState(plan.Service);
  if (!props || !linuxPolicyActivationExactActiveUnit(*props, plan)) {
    return linuxPolicyActivationHoldAt(store, ops,
                                       ActivationPhase::kHoldPostRestartServiceUnverified,
                                       "activation held: post-restart service unverified");
  }
  auto env = policy::parseSystemdEnvironment(systemd::unitProperty(*props, "Environment"));
  auto value = [&](std::string_view name) {
    auto it = env->find(std::string(name));
    return it == env->end() ? std::string() : it->second;
  };
  if (!env || value(kLinuxNativePolicyControlVariable) != plan.ControlPath ||
      value(kLinuxNativePolicySocketVariable) != plan.SocketPath) {
    return linuxPolicyActivationHoldAt(store, ops,
                                       ActivationPhase::kHoldPostRestartEnvironmentUnverified,
                                       "activation held: temporary environment not loaded");
  }
  auto pid = sys::Atoi(systemd::unitProperty(*props, "MainPID"));
  if (!pid || *pid < 1) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldPostRestartPIDUnverified,
                                       "activation held: post-restart PID unverified");
  }
  auto process = linuxPolicyActivationRuntimeProcess(ops, *pid, plan.RuntimeUID);
  if (!process || process->UID != plan.RuntimeUID) {
    return linuxPolicyActivationHoldAt(store, ops,
                                       ActivationPhase::kHoldPostRestartProcessUnverified,
                                       "activation held: post-restart process unverified");
  }
  pid_out = *pid;
  return *process;
}

}  // namespace

// ---- the control document and the drop-in ----------------------------------------------------

std::string encodeLinuxNativePolicyControl(const records::linuxNativePolicyControl& control) {
  return records::EncodeLinuxNativePolicyControl(control, records::ControlMemberOrder::kSorted);
}

sys::Status validateGeneratedPolicyControl(std::string_view bytes, std::string_view lease_id,
                                           std::string_view reason) {
  const records::linuxNativePolicyControl control =
      HX_TRY(records::ParseLinuxNativePolicyControl(bytes));
  // Only the two reasons a readback activation issues a document for.
  if (control.Reason != kLinuxNativePolicyReasonApply &&
      control.Reason != kLinuxNativePolicyReasonRecovery) {
    return sys::Failf("control binding invalid");
  }
  return records::checkLinuxNativePolicyControl(control, lease_id, reason);
}

bool linuxNativePolicySystemdPathSafe(std::string_view p) {
  // Quotes, escapes, blanks and expansions would change what systemd hands the runtime; "%"
  // starts a specifier that systemd expands inside Environment= values.
  return p.find_first_of(std::string_view("\"\\\n\r\t $`%", 10)) == std::string_view::npos;
}

std::string linuxNativePolicyDropIn(const std::string& control_path,
                                    const std::string& socket_path) {
  std::string out = "[Service]\n";
  out += "Environment=\"" + std::string(kLinuxNativePolicyControlVariable) + "=" + control_path +
         "\"\n";
  out +=
      "Environment=\"" + std::string(kLinuxNativePolicySocketVariable) + "=" + socket_path + "\"\n";
  return out;
}

sys::Result<std::string> activationUUID(
    const std::function<sys::Status(std::span<unsigned char>)>& random) {
  std::array<unsigned char, 16> b{};
  HX_TRY(random(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex =
      sys::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// ---- the plan --------------------------------------------------------------------------------

sys::Status validateLinuxPolicyActivationPlan(const Ops& ops, const Plan& plan) {
  if (plan.Service.empty() || plan.MainStart.empty() || plan.MainPID < 1 || plan.RuntimeUID < 0 ||
      plan.RuntimeGID < 0 || plan.OwnerUID < 0 || plan.OwnerGID < 0) {
    return sys::Failf("incomplete activation plan");
  }
  if (static_cast<long long>(::geteuid()) != plan.OwnerUID) {
    return sys::Failf("activation must run as bound owner");
  }
  for (const std::string* p :
       {&plan.UnitPath, &plan.DropInPath, &plan.ControlDir, &plan.ControlPath, &plan.SocketDir,
        &plan.SocketPath, &plan.JournalPath}) {
    if (!records::absClean(*p)) return sys::Failf("activation paths not canonical");
  }
  if (plan.ControlPath == plan.SocketPath || plan.ControlPath == plan.DropInPath ||
      plan.JournalPath == plan.ControlPath || plan.JournalPath == plan.SocketPath ||
      plan.JournalPath == plan.DropInPath) {
    return sys::Failf("activation paths overlap");
  }
  if (path::Dir(plan.ControlPath) != plan.ControlDir ||
      path::Dir(plan.SocketPath) != plan.SocketDir) {
    return sys::Failf("control/socket must be direct children of preprovisioned parents");
  }
  if (!records::sha256Hex(plan.UnitSHA256) || !ops.now || !ops.serviceState ||
      !ops.processIdentity || !ops.precondition || !ops.serviceAction || !ops.random) {
    return sys::Failf("activation operations incomplete");
  }
  return sys::Ok();
}

// ---- activate --------------------------------------------------------------------------------

namespace {

// Nothing is changed until the plan, the caller's precondition, the unit, the parents and the
// running service all check out.
sys::Result<Preflight> checkBeforeMutation(const Ops& ops, const Places& at, const Plan& plan) {
  if (!ops.precondition("before-mutation", plan)) {
    return sys::Failf("activation precondition refused");
  }
  // The socket directory is judged in the form root keeps it in (the runtime's uid:gid, 0700),
  // whatever mode its owner gave it since.
  linuxPolicyActivationEvents restored;
  HX_TRY(restoreReadbackSocketDirectoryIn(at.socket.dir, runtimeUID(plan), runtimeGID(plan),
                                          ops.now, restored));
  Preflight preflight = HX_TRY(preflightUnitAndParents(at, plan));
  preflight.restored = std::move(restored);
  HX_TRY(preflightService(ops, plan));
  return preflight;
}

// What the channel will carry: fresh transaction and lease ids, the control document that holds
// the runtime under the lease, and the drop-in that hands the runtime both paths.
struct Channel {
  std::string transaction, lease, issued, control, dropin;
};

sys::Result<Channel> composeChannel(const Ops& ops, const Plan& plan) {
  Channel channel;
  channel.transaction = HX_TRY(activationUUID(ops.random));
  channel.lease = HX_TRY(activationUUID(ops.random));
  channel.issued = sys::FormatRFC3339Millis(ops.now());
  channel.control = encodeLinuxNativePolicyControl(
      {std::string(records::kLinuxNativePolicyControlSchema), channel.lease,
       std::string(kLinuxNativePolicyReasonRecovery), channel.issued});
  if (channel.control.size() > records::kLinuxNativePolicyControlMaxBytes) {
    return sys::Failf("control document invalid");
  }
  // A document the strict check would refuse is never written.
  HX_TRY(validateGeneratedPolicyControl(channel.control, channel.lease,
                                        kLinuxNativePolicyReasonRecovery));
  if (!linuxNativePolicySystemdPathSafe(plan.ControlPath) ||
      !linuxNativePolicySystemdPathSafe(plan.SocketPath)) {
    return sys::Failf("unsafe systemd path encoding");
  }
  channel.dropin = linuxNativePolicyDropIn(plan.ControlPath, plan.SocketPath);
  return channel;
}

// The targets as they stand before the journal: every parent snapshotted, the drop-in and control
// paths free, and the socket path cleared of a stale socket.
struct Targets {
  Parents parents;
  records::linuxPolicyActivationFile dropin, control, socket;
  // What was done to the runtime user's socket directory and socket path on the way.
  linuxPolicyActivationEvents events;
};

sys::Result<Targets> claimTargets(const Ops& ops, const Places& at, const Plan& plan) {
  Targets targets;
  targets.parents = HX_TRY(snapshotParents(at, plan));
  targets.dropin = HX_TRY(records::activationSnapshotOptionalIn(
      at.dropin.dir, at.dropin.name, linuxPolicyActivationOwnerUID(plan),
      linuxPolicyActivationOwnerGID(plan)));
  targets.control = HX_TRY(records::activationSnapshotOptionalIn(
      at.control.dir, at.control.name, linuxPolicyActivationOwnerUID(plan),
      linuxPolicyActivationOwnerGID(plan)));
  if (targets.dropin.Present || targets.control.Present) {
    return sys::Failf("activation target occupied");
  }
  HX_TRY(removeStaleSocketBefore(ops, at, plan, targets.events));
  targets.socket.Path = plan.SocketPath;
  return targets;
}

// The first version of the journal: everything a later run needs to judge or undo the channel,
// recorded before the first file of it exists.
records::linuxPolicyActivationJournal preparedJournal(const Plan& plan, Preflight&& preflight,
                                                      const Channel& channel,
                                                      const Targets& targets) {
  records::linuxPolicyActivationJournal journal;
  journal.Schema = std::string(records::kLinuxPolicyActivationJournalSchema);
  journal.Transaction = channel.transaction;
  journal.Phase = ActivationPhase::kPrepared;
  journal.CreatedAt = channel.issued;
  journal.UpdatedAt = channel.issued;
  journal.Events = {{channel.issued, std::string(ActivationPhase::kPrepared)}};
  journal.Events.insert(journal.Events.end(), preflight.restored.begin(), preflight.restored.end());
  journal.Events.insert(journal.Events.end(), targets.events.begin(), targets.events.end());
  journal.Plan = plan;
  journal.LeaseID = channel.lease;
  journal.Reason = std::string(kLinuxNativePolicyReasonRecovery);
  journal.ControlData = channel.control;
  journal.DropInData = channel.dropin;
  journal.UnitBefore = std::move(preflight.unit_before);
  journal.DropInBefore = targets.dropin;
  journal.ControlBefore = targets.control;
  journal.SocketBefore = targets.socket;
  journal.DropInAfter.Path = plan.DropInPath;
  journal.ControlAfter.Path = plan.ControlPath;
  journal.SocketAfter.Path = plan.SocketPath;
  journal.UnitParent = targets.parents.unit;
  journal.DropInParent = targets.parents.dropin;
  journal.ControlParent = targets.parents.control;
  journal.SocketParent = targets.parents.socket;
  journal.JournalParent = targets.parents.journal;
  return journal;
}

// The reload and restart that load the drop-in, between its intent and its result; a failed
// one may have restarted the service or not, so it is a hold.
sys::Status restartIntoChannel(linuxPolicyActivationJournalStore& store, const Ops& ops,
                               const Plan& plan) {
  HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kActivateRestartIntent));
  if (!ops.serviceAction("activate", plan.Service)) {
    store.data().RestartError = "service operation returned error";
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldActivateRestartFailed,
                                       "activation held: service restart failed");
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kActivateRestartReturned);
}

// The restarted process is recorded as the one the readback must then be bound to.
sys::Status recordActivatedProcess(linuxPolicyActivationJournalStore& store, const Ops& ops,
                                   const Plan& plan) {
  long long pid = 0;
  linuxPolicyActivationProcess process = HX_TRY(verifyRestarted(store, ops, plan, pid));
  store.data().ActivatedPID = pid;
  store.data().ActivatedStart = process.Start;
  return linuxPolicyActivationWritePhase(store, ops, kLinuxNativePolicyActivePhase);
}

// The channel's files where the plan put them, the drop-in and the control file by the digests
// they were verified with once created.
records::linuxPolicyReadbackChannelFiles channelFiles(
    const Plan& plan, const records::linuxPolicyActivationJournal& j) {
  return {.Service = plan.Service,
          .UnitPath = plan.UnitPath,
          .UnitSHA256 = plan.UnitSHA256,
          .DropInPath = plan.DropInPath,
          .DropInSHA256 = j.DropInAfter.SHA256,
          .ControlPath = plan.ControlPath,
          .ControlSHA256 = j.ControlAfter.SHA256,
          .SocketPath = plan.SocketPath};
}

records::linuxNativePolicyReadbackActivation activationRecord(
    const Plan& plan, const Channel& channel, const records::linuxPolicyActivationJournal& j) {
  records::linuxNativePolicyReadbackActivation out;
  out.TransactionID = channel.transaction;
  out.LeaseID = channel.lease;
  out.Reason = j.Reason;
  out.ChannelFiles() = channelFiles(plan, j);
  out.JournalPath = plan.JournalPath;
  out.MainPID = j.ActivatedPID;
  out.RuntimeUID = plan.RuntimeUID;
  out.RuntimeGID = plan.RuntimeGID;
  out.MainStart = j.ActivatedStart;
  out.Phase = std::string(kLinuxNativePolicyActivePhase);
  return out;
}

}  // namespace

sys::Result<records::linuxNativePolicyReadbackActivation> activateLinuxNativePolicyReadback(
    const PlanDirectories& places, const Ops& ops, const Plan& plan) {
  HX_TRY(validateLinuxPolicyActivationPlan(ops, plan));
  const Places at = records::linuxPolicyActivationPlacesFor(places, plan);
  Preflight preflight = HX_TRY(checkBeforeMutation(ops, at, plan));
  const Channel channel = HX_TRY(composeChannel(ops, plan));
  const Targets targets = HX_TRY(claimTargets(ops, at, plan));
  linuxPolicyActivationJournalStore store = HX_TRY(createActivationJournalIn(
      at.journal.dir, at.journal.name, linuxPolicyActivationOwnerUID(plan),
      linuxPolicyActivationOwnerGID(plan),
      preparedJournal(plan, std::move(preflight), channel, targets)));

  HX_TRY(createChannelFiles(store, ops, at, plan, channel.dropin, channel.control));
  HX_TRY(recheckBeforeRestart(store, ops, at, plan));
  HX_TRY(restartIntoChannel(store, ops, plan));
  HX_TRY(recordActivatedProcess(store, ops, plan));
  return activationRecord(plan, channel, store.data());
}

// ---- bind ------------------------------------------------------------------------------------

sys::Status bindLinuxNativePolicyReadbackSocket(
    const PlanDirectories& places, const Ops& ops,
    const records::linuxNativePolicyReadbackActivation& activation) {
  const records::linuxPolicyActivationEntry journal =
      HX_TRY(records::activationEntryAt(places, activation.JournalPath));
  linuxPolicyActivationJournalStore store =
      HX_TRY(openActivationJournalIn(journal.dir, journal.name));
  records::linuxPolicyActivationJournal& j = store.data();
  if (j.Transaction != activation.TransactionID || j.LeaseID != activation.LeaseID ||
      j.Phase != kLinuxNativePolicyActivePhase) {
    return sys::Failf("activation is not awaiting binding");
  }
  if (j.ControlAfter.SHA256 != activation.ControlSHA256 ||
      j.DropInAfter.SHA256 != activation.DropInSHA256) {
    return sys::Failf("activation hash binding changed");
  }
  // The socket and its directory belong to the runtime user.
  records::linuxPolicyActivationFile socket = HX_TRY(records::activationSnapshotRequiredTypeIn(
      places.Holding(activation.SocketPath), path::Base(activation.SocketPath),
      static_cast<uint32_t>(activation.RuntimeUID), runtimeGID(j.Plan), "socket"));
  if ((socket.Mode & 077) != 0 || socket.Links > 1) {
    return sys::Failf("readback socket mode unsafe");
  }
  j.SocketAfter = std::move(socket);
  return linuxPolicyActivationWritePhase(store, ops, kLinuxNativePolicyBoundPhase);
}

std::unexpected<sys::Error> linuxPolicyActivationHoldAt(
    linuxPolicyActivationJournalStore& store, const linuxNativePolicyReadbackActivationOps& ops,
    std::string_view hold, std::string_view message) {
  (void)store.phase(std::string(hold), ops.now());
  return sys::Fail(sys::Error(std::string(message)));
}

sys::Status linuxPolicyActivationWritePhase(linuxPolicyActivationJournalStore& store,
                                            const linuxNativePolicyReadbackActivationOps& ops,
                                            std::string_view phase) {
  return store.phase(std::string(phase), ops.now());
}

}  // namespace harbex::host::readback
