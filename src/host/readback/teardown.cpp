#include "host/readback/teardown.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "host/policy/predecessor.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/files.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::readback {

namespace {

namespace path = sys::path;

using Ops = linuxNativePolicyReadbackActivationOps;
using Plan = records::linuxNativePolicyReadbackActivationPlan;
using Journal = records::linuxPolicyActivationJournal;
using Store = linuxPolicyActivationJournalStore;
using ActivationPhase = records::linuxPolicyActivationPhase;
using Places = records::linuxPolicyActivationPlaces;

std::unexpected<sys::Error> refuse(std::string_view message) {
  return sys::Fail(sys::Error(std::string(message)));
}

// The plan's unit holds the bytes of `sha256`.
sys::Status unitHash(const Places& at, const Plan& plan, const std::string& sha256) {
  return verifyActivationUnitHashIn(at.unit.dir, at.unit.name, sha256,
                                    linuxPolicyActivationOwnerUID(plan),
                                    linuxPolicyActivationOwnerGID(plan));
}

sys::Status currentUnitHash(const Places& at, const Plan& plan, const std::string& sha256) {
  if (!records::sha256Hex(sha256)) return sys::Failf("unit hash invalid");
  return unitHash(at, plan, sha256);
}

// The journal at `journal_path` and the plan it records, its directories among `places`.
struct Opened {
  Store store;
  Places at;
};
sys::Result<Opened> openJournal(const sys::fs::PlanDirectories& places,
                                const std::string& journal_path) {
  const records::linuxPolicyActivationEntry journal =
      HX_TRY(records::activationEntryAt(places, journal_path));
  Store store = HX_TRY(openActivationJournalIn(journal.dir, journal.name));
  Places at = records::linuxPolicyActivationPlacesFor(places, store.data().Plan);
  return Opened{std::move(store), std::move(at)};
}

// Whether the unit's environment names either temporary variable; the parse error unchanged.
struct TemporaryNames {
  bool control = false;
  bool socket = false;
};
sys::Result<TemporaryNames> temporaryNames(const systemd::UnitProperties& props) {
  policy::SystemdEnvironment env =
      HX_TRY(policy::parseSystemdEnvironment(systemd::unitProperty(props, "Environment")));
  return TemporaryNames{env.contains(std::string(kLinuxNativePolicyControlVariable)),
                        env.contains(std::string(kLinuxNativePolicySocketVariable))};
}

// The socket directory's form is root's to keep (the runtime's uid:gid, 0700): a mode its owner
// gave it since the activation is put back and recorded before the directories are compared with
// their snapshots. A directory that cannot be put back is refused by that comparison.
sys::Status keepSocketDirectory(Store& store, const Ops& ops, const Places& at) {
  const Plan& plan = store.data().Plan;
  linuxPolicyActivationEvents events;
  (void)restoreReadbackSocketDirectoryIn(at.places.At(plan.SocketDir),
                                         static_cast<uint32_t>(plan.RuntimeUID),
                                         static_cast<uint32_t>(plan.RuntimeGID), ops.now, events);
  if (events.empty()) return sys::Ok();
  return store.events(events);
}

// ---- detach ----------------------------------------------------------------------------------

bool detachAccepts(std::string_view phase) {
  return sys::OneOf(phase, ActivationPhase::kDetachResumes);
}

// The drop-in, removed against its snapshot; a failed removal is a hold.
sys::Status detachRemoveDropIn(Store& store, const Ops& ops, const Places& at) {
  const Journal& j = store.data();
  if (!records::removeActivationSnapshotIn(at.dropin.dir, at.dropin.name, j.DropInAfter)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldDetachDropInRemove,
                                       "detach HOLD: drop-in removal failed");
  }
  return sys::Ok();
}

// ---- finalize --------------------------------------------------------------------------------

bool finalizeAccepts(std::string_view phase) {
  return sys::OneOf(phase, ActivationPhase::kFinalizeResumes);
}

// ---- recover ---------------------------------------------------------------------------------

bool preRestartPhase(std::string_view phase) {
  return sys::OneOf(phase, ActivationPhase::kPreRestart);
}

// The journal of an activation that never restarted the service, in whichever phase recover has
// taken it to since: only the activation's last write records the activated process.
bool neverRestarted(const Journal& j) { return j.ActivatedPID == 0 && j.ActivatedStart.empty(); }

// The control file is still to be removed in these phases.
bool beforeControlRemoval(std::string_view phase) {
  return !sys::OneOf(phase, ActivationPhase::kRecoverControl) &&
         !sys::OneOf(phase, ActivationPhase::kRecoverSocket) &&
         phase != ActivationPhase::kRecovered;
}

// The drop-in must be gone in these phases.
bool afterDropInRemoval(std::string_view phase) {
  return sys::OneOf(phase, ActivationPhase::kRecoverRestart) ||
         phase == ActivationPhase::kRecoveryServiceRestored || !beforeControlRemoval(phase);
}

// A file that an activation stopped before its restart may have created without recording it (a
// kill before the phase write, a failed read-back): one there is the activation's when it holds
// exactly the bytes the journal meant to write, with the owner pair and a single link. Returns
// the snapshot to remove it against: the recorded one, a fresh one, or the absent form.
sys::Result<records::linuxPolicyActivationFile> unrecordedActivationFile(
    const records::linuxPolicyActivationEntry& at,
    const records::linuxPolicyActivationFile& recorded, const std::string& bytes,
    const Plan& plan) {
  if (recorded.Present) {
    HX_TRY(records::verifyActivationSnapshotOrAbsentIn(at.dir, at.name, recorded));
    return recorded;
  }
  if (!HX_TRY(records::activationEntryExistsIn(at.dir, at.name))) {
    records::linuxPolicyActivationFile absent;
    absent.Path = at.path();
    return absent;
  }
  return records::activationSnapshotRequiredIn(at.dir, at.name, linuxPolicyActivationOwnerUID(plan),
                                               linuxPolicyActivationOwnerGID(plan), bytes);
}

// Whatever the runtime user left at the socket path where no held runtime can be bound any more:
// removed as stale, and the removal recorded in the journal. One that could not be removed is
// refused with what stopped it.
sys::Status removeStaleSocket(Store& store, const Ops& ops, const Places& at,
                              std::string_view refusal) {
  const Plan& plan = store.data().Plan;
  if (auto removed = removeStaleReadbackSocketRecorded(
          store, at.socket.dir, at.socket.name, static_cast<uint32_t>(plan.RuntimeUID),
          static_cast<uint32_t>(plan.RuntimeGID), ops.now);
      !removed) {
    return refuse(linuxPolicyStaleSocketRefusal(removed.error(), refusal, "recovery HOLD: "));
  }
  return sys::Ok();
}

// A socket at the plan's path that no bind recorded: the runtime's own (of the runtime user and
// group, closed to group and others) is taken as the socket to remove; anything else is not a
// socket that a held runtime bound (a bind refuses it), so it is stale.
sys::Status adoptUnboundSocket(Store& store, const Ops& ops, const Places& at) {
  Journal& j = store.data();
  if (j.SocketAfter.Present) return sys::Ok();
  auto exists = records::activationEntryExistsIn(at.socket.dir, at.socket.name);
  if (exists && !*exists) return sys::Ok();
  if (!exists) return refuse("recovery HOLD: unbound socket occupied");
  auto socket = records::activationSnapshotRequiredTypeIn(
      at.socket.dir, at.socket.name, static_cast<uint32_t>(j.Plan.RuntimeUID),
      static_cast<uint32_t>(j.Plan.RuntimeGID), "socket");
  if (socket && (socket->Mode & 077) == 0) {
    j.SocketAfter = std::move(*socket);  // recorded by the next phase write
    return sys::Ok();
  }
  return removeStaleSocket(store, ops, at, "recovery HOLD: unbound socket occupied");
}

// The control file in a phase before its removal: the recorded one, present; after an
// activation that never restarted, the recorded one or nothing.
sys::Status controlStillOwned(const Journal& j, const Places& at) {
  if (neverRestarted(j)) {
    return records::verifyActivationSnapshotOrAbsentIn(at.control.dir, at.control.name,
                                                       j.ControlAfter);
  }
  return records::verifyActivationSnapshotIn(at.control.dir, at.control.name, j.ControlAfter);
}

// Entry from an active channel whose socket was never bound.
sys::Status recoverFromActive(Store& store, const Ops& ops, const Places& at) {
  const Journal& j = store.data();
  if (!records::verifyActivationSnapshotIn(at.dropin.dir, at.dropin.name, j.DropInAfter)) {
    return refuse("recovery HOLD: unbound drop-in changed");
  }
  if (!records::verifyActivationSnapshotIn(at.control.dir, at.control.name, j.ControlAfter)) {
    return refuse("recovery HOLD: unbound control changed");
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryDropInRemoveIntent);
}

// Entry from a bound channel.
sys::Status recoverFromBound(Store& store, const Ops& ops, const Places& at) {
  const Journal& j = store.data();
  if (!records::verifyActivationSnapshotIn(at.dropin.dir, at.dropin.name, j.DropInAfter)) {
    return refuse("recovery HOLD: drop-in changed");
  }
  if (!records::verifyActivationSnapshotIn(at.control.dir, at.control.name, j.ControlAfter)) {
    return refuse("recovery HOLD: control changed");
  }
  if (!records::verifyActivationSnapshotIn(at.socket.dir, at.socket.name, j.SocketAfter)) {
    return refuse("recovery HOLD: socket changed");
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryDropInRemoveIntent);
}

// Entry from an activation that stopped before its restart. The service must still run the
// process the plan named (the one from before the channel existed); the files the activation
// may have left are taken as the ones to remove and recorded with the intent.
sys::Status recoverFromPreRestart(Store& store, const Ops& ops, const Places& at) {
  Journal& j = store.data();
  // What the restored service is proved by later (its process, its unit as it was before the
  // activation) is proved before anything is removed, so that a refusal changes nothing.
  if (!verifyActivationServiceIdentity(ops, j.Plan) || !unitHash(at, j.Plan, j.Plan.UnitSHA256)) {
    return refuse("recovery HOLD: current service process is ambiguous");
  }
  auto dropin = unrecordedActivationFile(at.dropin, j.DropInAfter, j.DropInData, j.Plan);
  if (!dropin) return refuse("recovery HOLD: drop-in changed");
  auto control = unrecordedActivationFile(at.control, j.ControlAfter, j.ControlData, j.Plan);
  if (!control) return refuse("recovery HOLD: control changed");
  j.DropInAfter = std::move(*dropin);
  j.ControlAfter = std::move(*control);
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryDropInRemoveIntent);
}

// Steps of the drop-in phases: remove it if it is still there, and, when the activation never
// restarted the service, reload systemd so that the unit forgets it (no restart: the running
// process never had the channel).
sys::Status recoverRemoveDropIn(Store& store, const Ops& ops, const Places& at) {
  const Journal& j = store.data();
  const records::linuxPolicyActivationEntry& dropin = at.dropin;
  if (HX_TRY(records::activationEntryExistsIn(dropin.dir, dropin.name))) {
    if (!records::verifyActivationSnapshotIn(dropin.dir, dropin.name, j.DropInAfter))
      return refuse("recovery HOLD: drop-in changed");
    if (!records::removeActivationSnapshotIn(dropin.dir, dropin.name, j.DropInAfter)) {
      return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldRecoveryDropInRemove,
                                         "recovery HOLD: drop-in removal failed");
    }
  }
  if (neverRestarted(j) && !ops.serviceAction("detach", j.Plan.Service)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldRecoveryDropInRemove,
                                       "recovery HOLD: systemd reload failed");
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryRestartIntent);
}

bool isActivated(const linuxNativePolicyRecoveryProcess& process, const Journal& j) {
  return process.PID == j.ActivatedPID && process.Start == j.ActivatedStart;
}

// Steps of the restart phases: the service must end up with a process other than the activated
// one, restarted at most once per journal.
sys::Status recoverRestoreService(Store& store, const Ops& ops, const Places& at) {
  Journal& j = store.data();
  auto current = recoveryServiceProcess(at, ops, j.Plan, j);
  if (!current) return refuse("recovery HOLD: current service process is ambiguous");
  if (neverRestarted(j)) {
    // Nothing may have replaced the process the plan named: a process started while the drop-in
    // was loaded could carry the channel without its identity being recorded anywhere.
    if (current->PID != j.Plan.MainPID || current->Start != j.Plan.MainStart) {
      return refuse("recovery HOLD: current service process is ambiguous");
    }
  } else if (isActivated(*current, j)) {
    // Once the one restart was asked for, or the journal left the intent with the activated
    // process still there, only an operator can tell what happened.
    if (store.data().Phase != ActivationPhase::kRecoveryRestartIntent || j.RecoveryAttempted) {
      return refuse("recovery HOLD: prior restart outcome is uncertain; refusing repeat");
    }
    j.RecoveryAttempted = true;
    HX_TRY(
        linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryRestartCallIntent));
    const sys::Status action = ops.serviceAction("recover", j.Plan.Service);
    auto after = recoveryServiceProcess(at, ops, j.Plan, j);
    if (!after || isActivated(*after, j)) {
      j.RestartError = "restart did not establish a verifiably new service process";
      return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldRecoveryRestartFailed,
                                         action ? "recovery HOLD: service process did not change"
                                                : "recovery HOLD: service restoration failed");
    }
    if (!action) j.RestartError = "service operation returned error after new process observed";
    j.RecoveryPID = after->PID;
    j.RecoveryStart = after->Start;
    return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryServiceRestored);
  }
  // Already replaced (or, after an activation that never restarted, never changed): no restart.
  j.RecoveryPID = current->PID;
  j.RecoveryStart = current->Start;
  j.RecoveryAttempted = false;
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryServiceRestored);
}

// Steps from "recovery_service_restored" on: the recorded process still runs, then the control
// file and the socket go.
sys::Status recoverRemoveControlAndSocket(Store& store, const Ops& ops, const Places& at) {
  Journal& j = store.data();
  const Plan& plan = j.Plan;
  auto current = recoveryServiceProcess(at, ops, plan, j);
  if (!current || current->PID != j.RecoveryPID || current->Start != j.RecoveryStart) {
    return refuse("recovery HOLD: recorded restored process changed");
  }
  std::string phase = j.Phase;
  if (phase == ActivationPhase::kRecovered) {
    HX_TRY(records::verifyActivationAbsentIn(at.control.dir, at.control.name));
    // The restored service is the recorded one, which never had the channel: nothing at the
    // socket path now is a held runtime's, whatever a bind once recorded there.
    if (!HX_TRY(records::activationEntryExistsIn(at.socket.dir, at.socket.name))) return sys::Ok();
    return removeStaleSocket(store, ops, at,
                             j.SocketAfter.Present ? "activation path unexpectedly exists"
                                                   : "recovery HOLD: unbound socket occupied");
  }
  if (phase == ActivationPhase::kRecoveryServiceRestored) {
    // The activated runtime may have bound its socket after this recovery's entry looked, up to
    // the restart that ended it; with the restored process verified nothing can bind it any more,
    // so the runtime's own is adopted here as at the entry.
    HX_TRY(adoptUnboundSocket(store, ops, at));
    if (!controlStillOwned(j, at)) return refuse("recovery HOLD: control changed");
    if (!records::verifyActivationSnapshotOrAbsentIn(at.socket.dir, at.socket.name,
                                                     j.SocketAfter)) {
      return refuse("recovery HOLD: socket changed");
    }
    HX_TRY(
        linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryControlRemoveIntent));
    phase = ActivationPhase::kRecoveryControlRemoveIntent;
  }
  if (sys::OneOf(phase, ActivationPhase::kRecoverControl)) {
    if (!records::removeActivationSnapshotIfPresentIn(at.control.dir, at.control.name,
                                                      j.ControlAfter)) {
      return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldRecoveryControlRemove,
                                         "recovery HOLD: control remove failed");
    }
    HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoveryControlRemoved));
    phase = ActivationPhase::kRecoveryControlRemoved;
  }
  // The runtime may remove or recreate its socket at any time: its identity is proved again
  // right before the removal.
  if (!records::verifyActivationSnapshotOrAbsentIn(at.socket.dir, at.socket.name, j.SocketAfter)) {
    return refuse("recovery HOLD: socket changed");
  }
  if (phase == ActivationPhase::kRecoveryControlRemoved) {
    HX_TRY(
        linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecoverySocketRemoveIntent));
  }
  if (!records::removeActivationSnapshotIfPresentIn(at.socket.dir, at.socket.name, j.SocketAfter)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldRecoverySocketRemove,
                                       "recovery HOLD: socket remove failed");
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kRecovered);
}

// strconv.ParseUint(text, 10, 32) and its error text.
sys::Result<uint32_t> parseMainPID(std::string_view text) {
  unsigned long long value = HX_TRY(sys::ParseUintDecimal(text));
  if (value > std::numeric_limits<uint32_t>::max()) {
    return sys::Failf("strconv.ParseUint: parsing {}: value out of range", sys::Quote(text));
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// ---- detach ----------------------------------------------------------------------------------

sys::Status verifyDetachedActivationEnvironment(const Ops& ops, const Plan& plan) {
  auto props = ops.serviceState(plan.Service);
  // Compared as systemd reports it: the unit loaded from exactly the plan's path.
  if (!props || systemd::unitProperty(*props, "LoadState") != "loaded" ||
      systemd::unitProperty(*props, "ActiveState") != "active" ||
      systemd::unitProperty(*props, "FragmentPath") != plan.UnitPath) {
    return refuse("detach HOLD: unit identity unavailable");
  }
  auto names = temporaryNames(*props);
  if (!names) return refuse("detach HOLD: environment ambiguous");
  if (names->control) return refuse("detach HOLD: temporary control environment remains");
  if (names->socket) return refuse("detach HOLD: temporary socket environment remains");
  return sys::Ok();
}

sys::Status detachLinuxNativePolicyReadbackActivation(
    const sys::fs::PlanDirectories& places, const std::string& current_unit_sha256, const Ops& ops,
    const records::linuxNativePolicyReadbackActivation& activation) {
  auto [store, at] = HX_TRY(openJournal(places, activation.JournalPath));
  const Journal& j = store.data();
  const Plan& plan = j.Plan;
  if (j.Transaction != activation.TransactionID || j.LeaseID != activation.LeaseID) {
    return refuse("detach HOLD: activation identity changed");
  }
  if (!detachAccepts(j.Phase)) return refuse("detach HOLD: phase is not reconcilable");
  HX_TRY(keepSocketDirectory(store, ops, at));
  if (!verifyActivationParentsIn(places, j)) return refuse("detach HOLD: parent directory changed");
  if (!currentUnitHash(at, plan, current_unit_sha256)) {
    return refuse("detach HOLD: current unit hash mismatch");
  }
  if (!records::verifyActivationSnapshotIn(at.control.dir, at.control.name, j.ControlAfter) ||
      !records::verifyActivationSnapshotIn(at.socket.dir, at.socket.name, j.SocketAfter)) {
    return refuse("detach HOLD: owned state changed");
  }

  const std::string phase = j.Phase;
  if (phase == kLinuxNativePolicyBoundPhase) {
    if (!records::verifyActivationSnapshotIn(at.dropin.dir, at.dropin.name, j.DropInAfter)) {
      return refuse("detach HOLD: drop-in changed");
    }
    HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kDetachDropInRemoveIntent));
    HX_TRY(detachRemoveDropIn(store, ops, at));
    HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kDetachReloadIntent));
  } else if (sys::OneOf(phase, {ActivationPhase::kDetachDropInRemoveIntent,
                                ActivationPhase::kHoldDetachDropInRemove})) {
    if (HX_TRY(records::activationEntryExistsIn(at.dropin.dir, at.dropin.name))) {
      if (!records::verifyActivationSnapshotIn(at.dropin.dir, at.dropin.name, j.DropInAfter)) {
        return refuse("detach HOLD: drop-in changed");
      }
      HX_TRY(detachRemoveDropIn(store, ops, at));
    }
    HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kDetachReloadIntent));
  } else {
    if (!records::verifyActivationAbsentIn(at.dropin.dir, at.dropin.name)) {
      return refuse("detach HOLD: drop-in path is occupied");
    }
    if (phase == ActivationPhase::kDetachedHoldActive)
      return verifyDetachedActivationEnvironment(ops, plan);
  }

  if (!ops.serviceAction("detach", plan.Service)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldDetachReloadFailed,
                                       "detach HOLD: systemd reload failed");
  }
  if (auto env = verifyDetachedActivationEnvironment(ops, plan); !env) {
    (void)store.phase(std::string(ActivationPhase::kHoldDetachReloadFailed), ops.now());
    return env;
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kDetachedHoldActive);
}

// ---- finalize --------------------------------------------------------------------------------

sys::Status finalizeLinuxNativePolicyReadbackActivation(
    const sys::fs::PlanDirectories& places, const std::string& candidate_unit_sha256,
    const Ops& ops, const records::linuxNativePolicyReadbackActivation& activation) {
  auto [store, at] = HX_TRY(openJournal(places, activation.JournalPath));
  const Journal& j = store.data();
  const Plan& plan = j.Plan;
  // The lease is not compared: a finish command may hold the record of a later hold.
  if (j.Transaction != activation.TransactionID || j.Phase.empty()) {
    return refuse("finalize HOLD: activation identity changed");
  }
  if (!finalizeAccepts(j.Phase)) return refuse("finalize HOLD: phase is not reconcilable");
  if (!ops.retiredProcesses) {
    return refuse("finalize HOLD: retired-process verification is required");
  }
  HX_TRY(keepSocketDirectory(store, ops, at));
  if (!verifyActivationParentsIn(places, j)) {
    return refuse("finalize HOLD: parent directory changed");
  }
  if (!records::sha256Hex(candidate_unit_sha256))
    return refuse("finalize HOLD: candidate unit hash invalid");
  if (!ops.retiredProcesses(candidate_unit_sha256, plan, activation)) {
    return refuse("finalize HOLD: caller could not prove old processes retired");
  }
  if (!unitHash(at, plan, candidate_unit_sha256)) {
    return refuse("finalize HOLD: candidate unit hash mismatch");
  }
  // Whether the unit runs is not asked: an upgrade may have stopped it.
  auto props = ops.serviceState(plan.Service);
  if (!props || systemd::unitProperty(*props, "LoadState") != "loaded" ||
      path::Clean(systemd::unitProperty(*props, "FragmentPath")) != plan.UnitPath) {
    return refuse("finalize HOLD: unit identity unavailable");
  }
  TemporaryNames names = HX_TRY(temporaryNames(*props));
  if (names.control) return refuse("finalize HOLD: active unit still names temporary control");
  if (names.socket) return refuse("finalize HOLD: active unit still names temporary socket");
  if (!records::verifyActivationAbsentIn(at.dropin.dir, at.dropin.name)) {
    return refuse("finalize HOLD: temporary drop-in remains or was replaced");
  }
  const sys::Status control =
      j.Phase == ActivationPhase::kDetachedHoldActive
          ? records::verifyActivationSnapshotIn(at.control.dir, at.control.name, j.ControlAfter)
          : records::verifyActivationSnapshotOrAbsentIn(at.control.dir, at.control.name,
                                                        j.ControlAfter);
  if (!control) return refuse("finalize HOLD: control changed");
  if (!records::verifyActivationSnapshotOrAbsentIn(at.socket.dir, at.socket.name, j.SocketAfter)) {
    return refuse("finalize HOLD: socket changed");
  }

  std::string phase = j.Phase;
  if (phase == ActivationPhase::kFinalized) {
    HX_TRY(records::verifyActivationAbsentIn(at.control.dir, at.control.name));
    return records::verifyActivationAbsentIn(at.socket.dir, at.socket.name);
  }
  if (phase == ActivationPhase::kDetachedHoldActive) {
    HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kFinalizeRemoveIntent));
    phase = ActivationPhase::kFinalizeRemoveIntent;
  }
  if (sys::OneOf(phase,
                 {ActivationPhase::kFinalizeRemoveIntent, ActivationPhase::kHoldFinalizeControl})) {
    if (!records::removeActivationSnapshotIfPresentIn(at.control.dir, at.control.name,
                                                      j.ControlAfter)) {
      return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldFinalizeControl,
                                         "finalize HOLD: control removal failed");
    }
    HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kFinalizeControlRemoved));
  }
  HX_TRY(linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kFinalizeSocketRemoveIntent));
  if (!records::removeActivationSnapshotIfPresentIn(at.socket.dir, at.socket.name, j.SocketAfter)) {
    return linuxPolicyActivationHoldAt(store, ops, ActivationPhase::kHoldFinalizeSocket,
                                       "finalize HOLD: socket removal failed");
  }
  return linuxPolicyActivationWritePhase(store, ops, ActivationPhase::kFinalized);
}

// ---- recover ---------------------------------------------------------------------------------

bool linuxNativePolicyRecoverAccepts(std::string_view phase) {
  return preRestartPhase(phase) ||
         sys::OneOf(phase,
                    {kLinuxNativePolicyActivePhase, kLinuxNativePolicyBoundPhase,
                     ActivationPhase::kRecoveryServiceRestored, ActivationPhase::kRecovered}) ||
         sys::OneOf(phase, ActivationPhase::kRecoverDropIn) ||
         sys::OneOf(phase, ActivationPhase::kRecoverRestart) ||
         sys::OneOf(phase, ActivationPhase::kRecoverControl) ||
         sys::OneOf(phase, ActivationPhase::kRecoverSocket);
}

sys::Result<linuxNativePolicyRecoveryProcess> recoveryServiceProcess(const Places& at,
                                                                     const Ops& ops,
                                                                     const Plan& plan,
                                                                     const Journal& journal) {
  auto props = ops.serviceState(plan.Service);
  if (!props || !linuxPolicyActivationExactActiveUnit(*props, plan)) {
    return sys::Failf("service identity unavailable");
  }
  const uint32_t pid = HX_TRY(parseMainPID(systemd::unitProperty(*props, "MainPID")));
  if (pid < 1) return sys::Failf("invalid service PID");
  // The digest from before the activation: the unit the restored service runs is the one the
  // channel was laid over.
  if (!unitHash(at, plan, plan.UnitSHA256)) {
    return sys::Failf("service base unit changed");
  }
  policy::SystemdEnvironment env =
      HX_TRY(policy::parseSystemdEnvironment(systemd::unitProperty(*props, "Environment")));
  auto process = linuxPolicyActivationRuntimeProcess(ops, pid, plan.RuntimeUID);
  if (!process || process->UID != plan.RuntimeUID || process->Start.empty()) {
    return sys::Failf("service process changed");
  }
  const bool activated = pid == journal.ActivatedPID && process->Start == journal.ActivatedStart;
  const std::pair<std::string_view, const std::string*> temporaries[] = {
      {kLinuxNativePolicyControlVariable, &plan.ControlPath},
      {kLinuxNativePolicySocketVariable, &plan.SocketPath}};
  for (const auto& [name, expected] : temporaries) {
    auto it = env.find(std::string(name));
    if (it != env.end() && !(activated && it->second == *expected)) {
      return sys::Failf("temporary transport remains active on unexpected process");
    }
  }
  return linuxNativePolicyRecoveryProcess{pid, process->Start, std::move(*props)};
}

sys::Status recoverLinuxNativePolicyReadback(const sys::fs::PlanDirectories& places,
                                             const std::string& journal_path,
                                             const std::string& current_unit_sha256,
                                             const Ops& ops) {
  auto [store, at] = HX_TRY(openJournal(places, journal_path));
  Journal& j = store.data();
  const std::string phase = j.Phase;
  if (!linuxNativePolicyRecoverAccepts(phase)) {
    return refuse("recovery HOLD: journal not in a reconcilable state");
  }
  HX_TRY(keepSocketDirectory(store, ops, at));
  if (!verifyActivationParentsIn(places, j)) {
    return refuse("recovery HOLD: parent directory changed");
  }
  if (!currentUnitHash(at, j.Plan, current_unit_sha256)) {
    return refuse("recovery HOLD: current unit hash mismatch");
  }
  // What the entry from an activation that never restarted checks, it checks itself: the files
  // there may not have been recorded yet.
  if (!preRestartPhase(phase)) {
    if (beforeControlRemoval(phase) && !controlStillOwned(j, at)) {
      return refuse("recovery HOLD: control changed");
    }
    if (afterDropInRemoval(phase)) {
      if (!records::verifyActivationAbsentIn(at.dropin.dir, at.dropin.name)) {
        return refuse("recovery HOLD: temporary drop-in remains or was replaced");
      }
    } else if (!records::verifyActivationSnapshotOrAbsentIn(at.dropin.dir, at.dropin.name,
                                                            j.DropInAfter)) {
      return refuse("recovery HOLD: drop-in changed");
    }
  }
  // A healthy runtime always creates its socket, bound or not: one of the runtime's own is
  // removed with the rest rather than holding the service for ever. The end phase looks at the
  // socket path once it has proved the restored service still runs.
  if (phase != ActivationPhase::kRecovered) HX_TRY(adoptUnboundSocket(store, ops, at));

  if (preRestartPhase(phase)) {
    HX_TRY(recoverFromPreRestart(store, ops, at));
  } else if (phase == kLinuxNativePolicyActivePhase) {
    HX_TRY(recoverFromActive(store, ops, at));
  } else if (phase == kLinuxNativePolicyBoundPhase) {
    HX_TRY(recoverFromBound(store, ops, at));
  }
  if (sys::OneOf(store.data().Phase, ActivationPhase::kRecoverDropIn))
    HX_TRY(recoverRemoveDropIn(store, ops, at));
  if (sys::OneOf(store.data().Phase, ActivationPhase::kRecoverRestart))
    HX_TRY(recoverRestoreService(store, ops, at));
  return recoverRemoveControlAndSocket(store, ops, at);
}

}  // namespace harbex::host::readback
