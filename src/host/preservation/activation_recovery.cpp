/*
 * Takes a host whose policy activation stopped early back to the recorded predecessor service, and
 * marks the outer preparation journal recovered once that service is proven to run. The entry
 * point first checks the operations, the configuration, the paths, the outer journal and the unit
 * on disk. It then branches on the inner activation journal: a not-found error leads to
 * recoverBeforeActivation, a loaded journal to recoverActivated, and any other load error to a
 * hold. Both branches deal with a stale socket, refuse a leftover drop-in or control file, probe
 * the running service and end in finish, which writes the terminal phase. A check that fails
 * returns a HOLD error before that phase is written.
 */
#include "host/preservation/activation_recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <thread>

#include "host/config/paths.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/teardown.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::preservation {

namespace {

using ActivationPhase = records::linuxPolicyActivationPhase;
using PreparationPhase = records::linuxPolicyPreparationPhase;

namespace path = sys::path;

using Ops = linuxPolicyPreparationActivationRecoveryOps;
using Outer = records::linuxPolicyPreparationJournal;
using Inner = records::linuxPolicyActivationJournal;
using Paths = linuxPolicyPreparationProfilePaths;
using readback::PlanDirectories;
using Entry = records::linuxPolicyActivationEntry;

// The entry at `p` (a clean absolute path, as the profile's paths are) in the plan's directory
// holding it.
Entry entryOf(const PlanDirectories& places, const std::string& p) {
  // For `/a/b/c.json` the name is `c.json`, and the directory is the plan's one for `/a/b`.
  return {places.Holding(p), path::Base(p)};
}

// Any failure of the check yields false, so an entry whose absence could not be established is
// treated as present.
bool absentAt(const Ops& ops, const PlanDirectories& places, const std::string& p) {
  const Entry entry = entryOf(places, p);
  return static_cast<bool>(ops.absent(entry.dir, entry.name));
}

// The journal is a mutable reference because saveJournal takes one, so callers hand in a journal
// of their own, not the const one the entry point received.
sys::Status saveAt(const Ops& ops, const PlanDirectories& places, const std::string& p,
                   Outer& journal) {
  const Entry entry = entryOf(places, p);
  return ops.saveJournal(entry.dir, entry.name, journal);
}

// Returns an unexpected value, so the same call serves functions returning a plain Status and
// those returning a Json result.
std::unexpected<sys::Error> hold(std::string_view reason) {
  return sys::Fail(sys::Error("native policy activation recovery HOLD: " + std::string(reason)));
}

// The names prepare gave the channel's files under the profile's directories.
struct Derived {
  std::string control;
  std::string socket;
  std::string inner;
};
Derived derivedPaths(const Paths& paths) {
  // With ProfileRoot `/p` and SocketDir `/s` this gives `/p/hold.json`, `/s/readback.sock` and
  // `/p/private/activation.json`. planMatches compares them with the paths stored in the inner
  // journal, so renaming one here makes journals already written under the old name be refused.
  return {path::Join({paths.ProfileRoot, "hold.json"}),
          path::Join({paths.SocketDir, "readback.sock"}),
          path::Join({paths.ProfileRoot, "private", "activation.json"})};
}

// A snapshot that records nothing, or only the path it was to be taken at.
bool snapshotEmpty(const records::linuxPolicyActivationFile& file,
                   const std::string& expected_path) {
  // Works on a copy: the expected path is blanked and the rest compared with a default record. A
  // different path, or any other field that is set, makes the snapshot count as not empty.
  records::linuxPolicyActivationFile bare = file;
  if (bare.Path == expected_path) bare.Path.clear();
  return bare == records::linuxPolicyActivationFile{};
}

// The inner journal of an activation that never restarted the service (it stopped before its
// restart, or the readback recovery took such a journal further): only the activation's last
// write records the activated process.
bool neverRestarted(const Inner& j) { return j.ActivatedPID == 0 && j.ActivatedStart.empty(); }

// Proves that the running service is the one the outer journal describes, by unit, executable,
// hashes and user ids, and then that it is healthy. The caller supplies both refusal texts.
// `strict` also demands the start marks of both processes and a cgroup.
sys::Status predecessorProof(const PlanDirectories& places, const config::AgentConfig& config,
                             const Outer& outer, const Paths& paths, const std::string& executable,
                             const Ops& ops, bool strict, std::string_view identity_reason,
                             std::string_view health_reason) {
  auto runtime = ops.inspectRuntime(places, config);
  // The failed-inspection test must stay first, as the rest dereferences the result. OriginalUnit
  // is dereferenced unchecked, which relies on the entry point having refused a journal without
  // it. A PID of 0 or 1 is no service process: 1 is init.
  if (!runtime || runtime->UnitPath != paths.UnitPath ||
      runtime->UnitSHA256 != outer.OriginalUnitHash || runtime->UnitBytes != *outer.OriginalUnit ||
      runtime->HostPath != executable || runtime->HostSHA256 != outer.OriginalGoHash ||
      runtime->RuntimeUID != outer.RuntimeUID || runtime->RuntimeGID != outer.RuntimeGID ||
      runtime->HostPID <= 1 || runtime->NodePID <= 1 ||
      (strict &&
       (runtime->HostStart.empty() || runtime->NodeStart.empty() || runtime->Cgroup.empty()))) {
    return hold(identity_reason);
  }
  // Asked after the identity matched, so the health answer concerns the node process that was just
  // inspected.
  if (!ops.health(config, runtime->NodePID)) return hold(health_reason);
  return sys::Ok();
}

// `outer` is a copy, so the new phase stays out of the caller's journal when the save fails. Call
// it after every proof: its write is what declares the recovery complete.
sys::Result<sys::Json> finish(const PlanDirectories& places, const config::AgentConfig& config,
                              Outer outer, const std::string& outer_path, const Paths& paths,
                              const Ops& ops) {
  outer.Phase = std::string(kLinuxPolicyActivationRecoveredPhase);
  if (!saveAt(ops, places, outer_path, outer)) {
    return hold("terminal outer journal checkpoint failed");
  }
  // Keys in sorted order, as every result document is printed.
  sys::Json doc = sys::Json::object();
  doc["device_id"] = config.DeviceID;
  doc["schema"] = 1;
  doc["service"] = paths.UnitName;
  doc["status"] = kLinuxPolicyActivationRecoveredPhase;
  doc["unit_sha256"] = outer.OriginalUnitHash;
  return doc;
}

// Compares the unit on disk with the recorded bytes and also hashes it against the recorded hash.
// A failed read counts as a difference. Callers replace this error with a hold that names their
// own stage.
sys::Status unitStillOriginal(const PlanDirectories& places, const Outer& outer, const Paths& paths,
                              const Ops& ops) {
  const Entry entry = entryOf(places, paths.UnitPath);
  auto unit = ops.readUnit(entry.dir, entry.name);
  if (!unit || *unit != *outer.OriginalUnit || sys::SHA256Hex(*unit) != outer.OriginalUnitHash) {
    return sys::Failf("unit differs");
  }
  return sys::Ok();
}

// Prefers the clock of the readback operations, so that the socket clean-up uses the same time
// source as they do when one is set.
sys::TimePoint now(const Ops& ops) {
  return ops.readback.now ? ops.readback.now() : sys::Clock::Real().now();
}

// ---- branch A: no inner journal --------------------------------------------------------------

// No activation created a journal, so none restarted the service and no held runtime exists to
// be bound at the socket path: whatever the runtime user left there is stale. The socket
// directory is put back to the form root keeps it in, what is at the path removed, and both
// recorded in the outer journal before anything else is proved.
sys::Status clearSocketBeforeActivation(const PlanDirectories& places, Outer& outer,
                                        const std::string& outer_path, const Paths& paths,
                                        const Derived& derived, const Ops& ops) {
  const auto uid = static_cast<uint32_t>(outer.RuntimeUID);
  const auto gid = static_cast<uint32_t>(outer.RuntimeGID);
  // Both clean-up steps append to this one list. The second runs when the first succeeded and
  // something is still at the socket path.
  readback::linuxPolicyActivationEvents events;
  sys::Status cleared = readback::restoreReadbackSocketDirectoryIn(
      places.At(paths.SocketDir), uid, gid, [&ops] { return now(ops); }, events);
  std::string_view refusal = "pre-activation socket directory is unsafe";
  if (cleared && !absentAt(ops, places, derived.socket)) {
    const Entry socket = entryOf(places, derived.socket);
    cleared = readback::removeStaleReadbackSocketIn(
        socket.dir, socket.name, uid, gid, [&ops] { return now(ops); }, events);
    // Changed once the removal has been tried, so that a failure below is reported with the text
    // of the step that failed.
    refusal = "pre-activation failure left an ambiguous temporary artifact";
  }
  // Saved before the outcome is examined: if the directory was repaired and the removal then
  // failed, the repair is still on record. A failed save is reported ahead of a failed clean-up.
  if (!events.empty()) {
    outer.Events.insert(outer.Events.end(), events.begin(), events.end());
    if (!saveAt(ops, places, outer_path, outer)) {
      return hold("stale readback socket removal could not be recorded");
    }
  }
  if (!cleared) return hold(readback::linuxPolicyStaleSocketRefusal(cleared.error(), refusal));
  return sys::Ok();
}

// `outer` is this function's own copy. clearSocketBeforeActivation appends its events to it and
// finish saves the same copy, so those events are kept beside the terminal phase.
sys::Result<sys::Json> recoverBeforeActivation(const PlanDirectories& places,
                                               const config::AgentConfig& config, Outer outer,
                                               const std::string& outer_path, const Paths& paths,
                                               const Derived& derived,
                                               const std::string& executable, const Ops& ops) {
  // Without an inner journal the outer one must not claim an activation: its record has to be
  // empty and its phase one of these two. Another early phase is refused here.
  if (!(outer.Activation == records::linuxNativePolicyReadbackActivation{}) ||
      !sys::OneOf(outer.Phase, {PreparationPhase::kActivationPending,
                                PreparationPhase::kActivationRecoveryRequired})) {
    return hold("missing inner journal is not bound to a pre-activation failure");
  }
  // The drop-in and the control file lie in root's own directories: nobody but an activation
  // makes them, so one there is an activation's that this journal does not describe.
  for (const std::string* p : {&paths.DropInPath, &derived.control}) {
    if (!absentAt(ops, places, *p)) {
      return hold("pre-activation failure left an ambiguous temporary artifact");
    }
  }
  // Comes after the drop-in and control checks, so nothing is removed while signs of an activation
  // remain, and before the socket directory is snapshotted below, which then sees its restored
  // form.
  HX_TRY(clearSocketBeforeActivation(places, outer, outer_path, paths, derived, ops));
  const uint32_t owner_uid = ops.OwnerUID;
  const uint32_t owner_gid = ops.OwnerGID;
  // The profile root, its `private` directory and the drop-in's directory are checked with the
  // owner ids from ops. The socket directory is checked with the runtime ids from the journal.
  if (!readback::activationDirectorySnapshotIn(places.At(paths.ProfileRoot), owner_uid, owner_gid,
                                               false)) {
    return hold("pre-activation control directory is unsafe");
  }
  if (!readback::activationDirectorySnapshotIn(
          places.At(path::Join({paths.ProfileRoot, "private"})), owner_uid, owner_gid, true)) {
    return hold("pre-activation journal directory is unsafe");
  }
  if (!readback::activationDirectorySnapshotIn(places.At(paths.SocketDir),
                                               static_cast<uint32_t>(outer.RuntimeUID),
                                               static_cast<uint32_t>(outer.RuntimeGID), true)) {
    return hold("pre-activation socket directory is unsafe");
  }
  if (!readback::activationDirectorySnapshotIn(places.Holding(paths.DropInPath), owner_uid,
                                               owner_gid, false)) {
    return hold("pre-activation drop-in directory is unsafe");
  }
  // A single strict probe, without the waiting found in recoverActivated: no restart took place on
  // this path that the service would need time to come back from.
  HX_TRY(predecessorProof(places, config, outer, paths, executable, ops, true,
                          "pre-activation predecessor runtime identity does not match",
                          "pre-activation predecessor is not healthy"));
  return finish(places, config, outer, outer_path, paths, ops);
}

// ---- branch B: the inner journal exists ------------------------------------------------------

bool innerRecoverable(std::string_view phase) {
  // Uses the readback code's own rule, so a change to the phases it accepts takes effect here too.
  return readback::linuxNativePolicyRecoverAccepts(phase);
}

// Requires the plan to name exactly the paths, unit hash and ids derived from this profile and the
// outer journal. It matters because readbackRecovery is later given the inner journal's path, not
// these checked values. MainPID and MainStart are the plan's own process record, so they are only
// required to be filled in.
bool planMatches(const Inner& inner, const Outer& outer, const Paths& paths, const Derived& derived,
                 const Ops& ops) {
  const records::linuxNativePolicyReadbackActivationPlan& p = inner.Plan;
  return p.Service == paths.UnitName && p.UnitPath == paths.UnitPath &&
         p.UnitSHA256 == outer.OriginalUnitHash && p.DropInPath == paths.DropInPath &&
         p.ControlDir == paths.ProfileRoot && p.ControlPath == derived.control &&
         p.SocketDir == paths.SocketDir && p.SocketPath == derived.socket &&
         p.JournalPath == derived.inner && p.OwnerUID == static_cast<long long>(ops.OwnerUID) &&
         p.OwnerGID == static_cast<long long>(ops.OwnerGID) && p.RuntimeUID == outer.RuntimeUID &&
         p.RuntimeGID == outer.RuntimeGID && p.MainPID > 1 && !p.MainStart.empty() &&
         !inner.LeaseID.empty() && inner.Reason == readback::kLinuxNativePolicyReasonRecovery;
}

// An artifact snapshot bound to exactly the bytes the journal meant to write; before the
// activation's restart it may also not have been taken yet.
bool artifactBound(const records::linuxPolicyActivationFile& after,
                   const std::string& expected_path, const std::string& bytes,
                   bool may_be_missing) {
  // When missing is allowed, an empty snapshot or one holding just the expected path passes. One
  // that records more falls through to the full comparison, so wrong bytes are refused even before
  // a restart.
  if (may_be_missing && snapshotEmpty(after, expected_path)) return true;
  return after.Present && after.Path == expected_path && after.SHA256 == sys::SHA256Hex(bytes) &&
         after.Data == bytes;
}

// The socket of an activation whose bind was never recorded: nothing there, or the runtime's
// own socket (the runtime user's, closed to others), which the readback recovery removes.
bool unboundSocketAcceptable(const PlanDirectories& places, const Inner& inner, const Ops& ops) {
  if (absentAt(ops, places, inner.Plan.SocketPath)) return true;
  // In this phase the readback recovery is not run again and so would not remove the socket. False
  // sends the caller to removeStaleSocketOfInner instead.
  if (inner.Phase == ActivationPhase::kRecovered) return false;
  const Entry entry = entryOf(places, inner.Plan.SocketPath);
  auto socket = records::activationSnapshotRequiredTypeIn(
      entry.dir, entry.name, static_cast<uint32_t>(inner.Plan.RuntimeUID),
      static_cast<uint32_t>(inner.Plan.RuntimeGID), "socket");
  // The mask keeps the group and other bits: 0600 & 077 is 0 and passes, 0660 & 077 is 060 and is
  // refused.
  return socket && (socket->Mode & 077) == 0;
}

bool outerRecordAgrees(const records::linuxNativePolicyReadbackActivation& a, const Inner& inner) {
  const records::linuxNativePolicyReadbackActivationPlan& p = inner.Plan;
  // The record is written once, when the activation returns, and never rewritten after the
  // bind: its phase is the activation's end phase, or the inner one if a caller updated it.
  const bool phase = a.Phase == readback::kLinuxNativePolicyActivePhase || a.Phase == inner.Phase;
  // The outer MainPID and MainStart describe the process after the activation, so they are
  // compared with ActivatedPID and ActivatedStart, not with the plan's fields of the same names.
  return a.JournalPath == p.JournalPath && a.TransactionID == inner.Transaction &&
         a.Service == p.Service && a.UnitPath == p.UnitPath && a.UnitSHA256 == p.UnitSHA256 &&
         a.DropInPath == p.DropInPath && a.ControlPath == p.ControlPath &&
         a.SocketPath == p.SocketPath && a.LeaseID == inner.LeaseID && a.Reason == inner.Reason &&
         a.ControlSHA256 == inner.ControlAfter.SHA256 &&
         a.DropInSHA256 == inner.DropInAfter.SHA256 && a.MainPID == inner.ActivatedPID &&
         a.MainStart == inner.ActivatedStart && a.RuntimeUID == p.RuntimeUID &&
         a.RuntimeGID == p.RuntimeGID && phase;
}

// Decides whether the inner journal belongs to this profile and this outer journal. It compares
// values and calls none of the operations, so a refusal here leaves the host as it was.
sys::Status innerBinding(const Inner& inner, const Outer& outer, const Paths& paths,
                         const Derived& derived, const Ops& ops) {
  if (inner.Schema != records::kLinuxPolicyActivationJournalSchema) {
    return hold("inner activation journal unavailable or malformed");
  }
  if (!innerRecoverable(inner.Phase))
    return hold("inner activation phase is unbound or not recoverable");
  if (!planMatches(inner, outer, paths, derived, ops)) {
    return hold("inner activation plan does not match predecessor/profile binding");
  }
  // The unit as the activation saw it must be the one the outer journal kept, with the owner ids
  // expected for the unit file. Otherwise the two journals describe different predecessors.
  const records::linuxPolicyActivationFile& unit = inner.UnitBefore;
  if (!unit.Present || unit.Path != paths.UnitPath || unit.SHA256 != outer.OriginalUnitHash ||
      unit.UID != ops.OwnerUID || unit.GID != ops.OwnerGID) {
    return hold("inner journal predecessor unit snapshot differs");
  }
  if (unit.Data != *outer.OriginalUnit) return hold("inner journal predecessor unit bytes differ");
  // The intended control bytes are validated before artifactBound uses them as its reference. A
  // snapshot matching malformed bytes would prove nothing.
  if (inner.ControlData.empty() ||
      inner.ControlData.size() > records::kLinuxNativePolicyControlMaxBytes ||
      !validRecoveryControl(inner.ControlData, inner.LeaseID)) {
    return hold("inner control lease is malformed");
  }
  // The drop-in is generated again from the derived paths, so recorded text pointing at another
  // control file or socket is refused.
  if (inner.DropInData != readback::linuxNativePolicyDropIn(derived.control, derived.socket)) {
    return hold("inner temporary drop-in bytes differ");
  }
  // Before the restart the two artifacts may not have been written yet, so empty snapshots are
  // tolerated. Afterwards both must be present with the exact bytes.
  const bool early = neverRestarted(inner);
  if (!artifactBound(inner.DropInAfter, paths.DropInPath, inner.DropInData, early) ||
      !artifactBound(inner.ControlAfter, derived.control, inner.ControlData, early)) {
    return hold("inner activation artifacts are not bound to exact lease bytes");
  }
  // A recorded bind is checked by path. An unrecorded one must hold nothing beyond that path; what
  // really lies there is examined later, in recoverActivated.
  if (inner.SocketAfter.Present) {
    if (inner.SocketAfter.Path != derived.socket) {
      return hold("bound socket path differs from the activation plan");
    }
  } else {
    if (!snapshotEmpty(inner.SocketAfter, derived.socket)) {
      return hold("unbound socket snapshot is not empty");
    }
  }
  // Catches half-filled identities. PID 0 with a start mark is not early and is refused here, as
  // is PID 42 without one; PID 42 with a mark passes.
  if (!early && (inner.ActivatedPID <= 1 || inner.ActivatedStart.empty())) {
    return hold("activated service identity is missing");
  }
  // The outer record is written when the activation returns, so a filled one contradicts an inner
  // journal that has no activated process.
  if (early && !(outer.Activation == records::linuxNativePolicyReadbackActivation{})) {
    return hold("outer activation result differs from activated service identity in inner journal");
  }
  // An empty outer record is accepted even if the inner journal names an activated process. A
  // filled one must agree: inner PID 42 against outer PID 43 is a hold.
  if (!(outer.Activation == records::linuxNativePolicyReadbackActivation{})) {
    if (outer.Activation.JournalPath.empty()) return hold("outer activation record is partial");
    if (!outerRecordAgrees(outer.Activation, inner)) {
      return hold(
          "outer activation result differs from activated service identity in inner journal");
    }
  }
  // For `/etc/systemd/system/x.service` the directory must be `/etc/systemd/system/x.service.d`,
  // where systemd looks for that unit's drop-ins.
  const std::string unit_dir =
      path::Join({path::Dir(paths.UnitPath), path::Base(paths.UnitPath) + ".d"});
  if (path::Dir(paths.DropInPath) != unit_dir ||
      path::Base(paths.DropInPath) != readback::kLinuxNativePolicyDropInName) {
    return hold("temporary drop-in path is not canonical");
  }
  return sys::Ok();
}

// Whatever the runtime user left at the socket path where no held runtime is bound: removed as
// stale, and the removal recorded in the inner journal. One that could not be removed is refused
// with what stopped it, anything else with `refusal`.
sys::Status removeStaleSocketOfInner(const PlanDirectories& places, const Inner& inner,
                                     const Derived& derived, const Ops& ops,
                                     std::string_view refusal) {
  // Inside a lambda, HX_TRY returns from the lambda only, so a journal that cannot be opened gets
  // the same refusal handling as a failed removal. The journal is opened first: nothing is removed
  // unless there is a store to record it in.
  auto removed = [&]() -> sys::Status {
    const Entry journal = entryOf(places, derived.inner);
    auto store = HX_TRY(readback::openActivationJournalIn(journal.dir, journal.name));
    const Entry socket = entryOf(places, derived.socket);
    return readback::removeStaleReadbackSocketRecorded(
        store, socket.dir, socket.name, static_cast<uint32_t>(inner.Plan.RuntimeUID),
        static_cast<uint32_t>(inner.Plan.RuntimeGID), [&ops] { return now(ops); });
  }();
  if (!removed) return hold(readback::linuxPolicyStaleSocketRefusal(removed.error(), refusal));
  return sys::Ok();
}

// Can be repeated after a run that stopped late: with the inner phase already recovered, the
// readback recovery is skipped and the checks, the proof and the final write are done again.
sys::Result<sys::Json> recoverActivated(const PlanDirectories& places,
                                        const config::AgentConfig& config, const Outer& outer,
                                        const std::string& outer_path, const Paths& paths,
                                        const Derived& derived, const std::string& executable,
                                        const Inner& inner, const Ops& ops) {
  HX_TRY(innerBinding(inner, outer, paths, derived, ops));
  // A socket no bind recorded that is not the runtime's own closed one is no socket a held
  // runtime bound (a bind refuses it): stale.
  if (!inner.SocketAfter.Present && !unboundSocketAcceptable(places, inner, ops)) {
    HX_TRY(removeStaleSocketOfInner(places, inner, derived, ops,
                                    "unbound readback socket is present or ambiguous"));
  }
  // Tells a recovery done by this run from one found finished. Only the former earns the waiting
  // period below.
  bool recovered_now = false;
  if (inner.Phase != ActivationPhase::kRecovered) {
    if (!ops.readbackRecovery(places, derived.inner, outer.OriginalUnitHash, ops.readback)) {
      return hold("inner readback recovery did not complete");
    }
    const Entry journal = entryOf(places, derived.inner);
    // `inner` still holds the phase from before the recovery, so the journal is loaded again.
    // Success needs the terminal phase in the stored journal, not just a good return value.
    auto again = ops.loadInnerJournal(journal.dir, journal.name);
    if (!again || again->Phase != ActivationPhase::kRecovered) {
      return hold("inner recovery terminal phase was not recorded");
    }
    recovered_now = true;
  }
  for (const std::string* p : {&paths.DropInPath, &derived.control}) {
    // Neither artifact is removed here. One that outlives the readback recovery stops the run for
    // inspection.
    if (!absentAt(ops, places, *p)) return hold("temporary activation artifact remains or changed");
  }
  // The service runs restored, without the channel: nothing at the socket path is a held
  // runtime's any more.
  if (!absentAt(ops, places, derived.socket)) {
    HX_TRY(removeStaleSocketOfInner(places, inner, derived, ops,
                                    "temporary activation artifact remains or changed"));
  }
  // Repeats the entry point's check, because the readback recovery may have run in between.
  if (!unitStillOriginal(places, outer, paths, ops)) {
    return hold("predecessor unit was not restored exactly");
  }
  // A lambda, so that the first attempt and each later poll make the same non-strict probe.
  auto proof = [&] {
    return predecessorProof(places, config, outer, paths, executable, ops, false,
                            "restored predecessor runtime identity does not match",
                            "restored predecessor is not healthy");
  };
  sys::Status proven = proof();
  // A predecessor the recovery just restarted needs a moment before it is back in service.
  if (!proven && recovered_now && ops.now && ops.sleep) {
    // The deadline is tested before each sleep, so the last probe may fall at or after it. With a
    // wait of 3 and a poll of 1, ignoring the probes' own time, they happen at 0, 1, 2 and 3. If
    // none succeeds, the last refusal is returned.
    const sys::TimePoint deadline = ops.now() + kLinuxPolicyRestoredPredecessorWait;
    while (!proven && ops.now() < deadline) {
      ops.sleep(kLinuxPolicyRestoredPredecessorPoll);
      proven = proof();
    }
  }
  HX_TRY(proven);
  return finish(places, config, outer, outer_path, paths, ops);
}

}  // namespace

// Performs no validation of its own; the entry point checks what it returns. UnitName must be set
// before UnitPath, which is built from it.
sys::Result<Paths> linuxPolicyPreparationProfilePathsFor(const config::AgentConfig& config) {
  const records::linuxPolicyPreparationPathSet set = records::linuxPolicyPreparationPaths(config);
  Paths paths;
  paths.ProfileRoot = set.ProfileRoot;
  paths.JournalPath = set.JournalPath;
  paths.SocketDir = set.SocketDir;
  paths.DropInPath = set.DropInPath;
  paths.UnitName = systemd::linuxServiceNameForConfig(config);
  paths.UnitPath = config::serviceUnitPath(paths.UnitName);
  return paths;
}

Ops defaultLinuxPolicyPreparationActivationRecoveryOps() {
  Ops ops;
  ops.profilePaths = linuxPolicyPreparationProfilePathsFor;
  ops.readJournal = [](const readback::PlanDirectory& dir,
                       const std::string& name) -> sys::Result<Outer> {
    Outer journal;
    HX_TRY(readLinuxPolicyPreparationJournalIn(dir, name, journal));
    return journal;
  };
  ops.saveJournal = [](const readback::PlanDirectory& dir, const std::string& name,
                       Outer& journal) {
    return writeLinuxPolicyPreparationJournalIn(dir, name, journal, false);
  };
  ops.readUnit = [](const readback::PlanDirectory& dir,
                    const std::string& name) -> sys::Result<std::string> {
    return HX_TRY(policy::readProtectedNativePolicyUnitIn(dir.Plan(), dir.EntryPath(name))).bytes;
  };
  ops.loadInnerJournal = [](const readback::PlanDirectory& dir,
                            const std::string& name) -> sys::Result<Inner> {
    return HX_TRY(readback::openActivationJournalIn(dir, name)).data();
  };
  ops.readbackRecovery = readback::recoverLinuxNativePolicyReadback;
  ops.inspectRuntime = inspectLinuxPolicyPreparationRuntimeIn;
  ops.health = [](const config::AgentConfig& config, long long pid) {
    return linuxPolicyPreparationHealth(config, pid);
  };
  ops.absent = records::verifyActivationAbsentIn;
  ops.readback = readback::defaultLinuxNativePolicyReadbackActivationOps();
  // The readback recovery receives ops.readback, so clearing these makes it run without either
  // hook, whatever the default set contains.
  ops.readback.precondition = nullptr;
  ops.readback.retiredProcesses = nullptr;
  // Root is the expected owner, in keeping with the effective user check in
  // recoverLinuxPolicyPreparationActivation.
  ops.OwnerUID = 0;
  ops.OwnerGID = 0;
  // Setting both `now` and `sleep` enables the polling in recoverActivated.
  ops.now = [] { return sys::Clock::Real().now(); };
  ops.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return ops;
}

// First checks the control against the lease and the recovery reason, then parses it and encodes
// it again. Bytes with the right meaning but one extra space differ from the encoded form and are
// refused.
bool validRecoveryControl(std::string_view bytes, std::string_view lease_id) {
  if (!readback::validateGeneratedPolicyControl(bytes, lease_id,
                                                readback::kLinuxNativePolicyReasonRecovery)) {
    return false;
  }
  // Only the form a readback activation writes, byte for byte.
  auto control = records::ParseLinuxNativePolicyControl(bytes);
  return control && readback::encodeLinuxNativePolicyControl(*control) == bytes;
}

sys::Result<sys::Json> recoverLinuxPolicyPreparationActivation(const PlanDirectories& places,
                                                               const config::AgentConfig& config,
                                                               const Outer& journal,
                                                               const std::string& journal_path) {
  // The root check belongs to this entry alone; the variant taking ops has none and works with
  // whatever operations it is given.
  if (::geteuid() != 0) return sys::Failf("native policy activation recovery requires root");
  return recoverLinuxPolicyPreparationActivationWithOps(
      places, config, journal, journal_path, defaultLinuxPolicyPreparationActivationRecoveryOps());
}

sys::Result<sys::Json> recoverLinuxPolicyPreparationActivationWithOps(
    const PlanDirectories& places, const config::AgentConfig& config, const Outer& outer,
    const std::string& outer_path, const Ops& ops) {
  // `now` and `sleep` are optional and so not listed: without both, recoverActivated makes a
  // single proof attempt.
  if (!ops.profilePaths || !ops.readJournal || !ops.saveJournal || !ops.readUnit ||
      !ops.loadInnerJournal || !ops.readbackRecovery || !ops.inspectRuntime || !ops.health ||
      !ops.absent) {
    return hold("recovery operations incomplete");
  }
  if (!records::absClean(config.Path) || !records::policyToken(config.DeviceID)) {
    return hold("enrollment binding invalid");
  }
  auto got = ops.profilePaths(config);
  // Must precede the first use of entryOf, which expects clean absolute paths.
  if (!got || !records::absClean(got->ProfileRoot) || !records::absClean(got->JournalPath) ||
      !records::absClean(got->SocketDir) || !records::absClean(got->DropInPath) ||
      !records::absClean(got->UnitPath) || got->UnitName.empty()) {
    return hold("profile paths invalid");
  }
  const Paths paths = *got;
  if (outer_path != paths.JournalPath ||
      outer.Schema != records::kLinuxPolicyPreparationJournalSchema ||
      outer.DeviceID != config.DeviceID || outer.EnrollmentPath != config.Path) {
    return hold("outer journal path or enrollment binding changed");
  }
  if (!linuxPolicyPreparationEarlyPhase(outer.Phase)) {
    return hold("outer phase is not an early activation phase");
  }
  // Nothing below undoes observation, publication or bridge state, so a journal holding any is
  // refused here rather than marked recovered.
  if (!outer.NoObservation()) {
    return hold("outer journal contains policy observation or publication state");
  }
  if (!(outer.Bridge == records::linuxPolicyActivationFile{})) {
    return hold("outer journal contains policy bridge state");
  }
  // Later code dereferences OriginalUnit without testing it, so this check must stay ahead of it.
  // Hashing the bytes again ties them to the recorded hash. OriginalGoHash is checked for form
  // here and compared with the running executable's hash in predecessorProof.
  if (!outer.OriginalUnit || outer.OriginalUnit->empty() ||
      !records::sha256Hex(outer.OriginalUnitHash) ||
      sys::SHA256Hex(*outer.OriginalUnit) != outer.OriginalUnitHash ||
      !records::sha256Hex(outer.OriginalGoHash)) {
    return hold("predecessor snapshot is incomplete");
  }
  if (outer.UnitPath != paths.UnitPath) return hold("predecessor unit path changed");
  const Entry outer_entry = entryOf(places, outer_path);
  // finish writes the whole journal back, so a stale copy from the caller would overwrite newer
  // state. Both must be equal in full.
  auto on_disk = ops.readJournal(outer_entry.dir, outer_entry.name);
  if (!on_disk || !(*on_disk == outer)) {
    return hold("outer journal on disk differs from requested recovery state");
  }
  if (!unitStillOriginal(places, outer, paths, ops)) {
    return hold("base unit no longer matches the recorded predecessor");
  }
  // The executable comes from the recorded unit's ExecStart; predecessorProof requires the running
  // host process to use that same path.
  auto executable = systemd::parseSystemdExecStartExecutable(*outer.OriginalUnit);
  if (!executable || !records::absClean(*executable)) {
    return hold("recorded predecessor executable is invalid");
  }
  const Derived derived = derivedPaths(paths);
  const Entry inner_entry = entryOf(places, derived.inner);
  auto inner = ops.loadInnerJournal(inner_entry.dir, inner_entry.name);
  // Only a not-found error means that no activation began. Treating an unreadable or malformed
  // journal the same way would skip the readback recovery for an activation that may have
  // restarted the service.
  if (!inner && inner.error().IsNotExist()) {
    return recoverBeforeActivation(places, config, outer, outer_path, paths, derived, *executable,
                                   ops);
  }
  if (!inner) return hold("inner activation journal unavailable or malformed");
  return recoverActivated(places, config, outer, outer_path, paths, derived, *executable, *inner,
                          ops);
}

bool linuxPolicyPreparationEarlyPhase(std::string_view phase) {
  return sys::OneOf(phase, PreparationPhase::kEarly);
}

}  // namespace harbex::host::preservation
