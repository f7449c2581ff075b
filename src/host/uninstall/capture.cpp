/*
 * Captures the explicit policy of an installed service ahead of its uninstall and records it in a
 * receipt. The lifecycle pointer decides first whether to resume a captured receipt, go on under a
 * known id or begin a new one. A capture then proves the running service, restarts it under a
 * temporary hold, reads the policy back, restores the service and writes the receipt last. One
 * state object carries the first proofs through these steps, and later steps compare against it.
 * The hold is described by a journal on disk, so a later capture can undo one that was left
 * behind.
 */
#include "host/uninstall/capture.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/finish.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/activation.hpp"
#include "host/readback/collector.hpp"
#include "host/readback/files.hpp"
#include "host/readback/ops.hpp"
#include "host/readback/probes.hpp"
#include "host/readback/report.hpp"
#include "host/readback/teardown.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/uninstall/records.hpp"
#include "host/uninstall/reinstall.hpp"
#include "sys/base64.hpp"
#include "sys/cancel.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host::uninstall {

namespace {

using ActivationPhase = records::linuxPolicyActivationPhase;
using PreparationPhase = records::linuxPolicyPreparationPhase;

namespace fs = sys::fs;
namespace path = sys::path;

using Receipt = linuxPolicyUninstallPreservation;
using Snapshot = preservation::linuxPolicyPreparationRuntime;
using Ops = readback::linuxNativePolicyReadbackActivationOps;
using Plan = records::linuxNativePolicyReadbackActivationPlan;

// The same prefix and suffix build a journal's name and recognise it later. If they changed,
// journals left under the old names would no longer be found by recoverEarlierAttempts.
constexpr std::string_view kJournalPrefix = "uninstall-activation-";
constexpr std::string_view kJournalSuffix = ".json";
constexpr std::string_view kControlName = "uninstall-hold.json";
constexpr std::string_view kSocketName = "uninstall-readback.sock";

std::unexpected<sys::Error> wrapped(std::string_view message, const sys::Error& cause) {
  return sys::Fail(sys::Error::Wrap(message, cause));
}

// The word is stored in the receipt and compared again on resume, so changing either word makes
// receipts already written impossible to resume.
std::string profileWord(const config::AgentConfig& config) {
  return config::isPrivilegedProfile(config) ? "pro" : "standard";
}

// The runtime's readiness and the restored service are judged by polling: at once, then every
// poll interval until the deadline. `attempt` gives its last error when time runs out.
sys::Status pollUntil(const sys::Clock& clock, const std::function<sys::Status()>& attempt) {
  // The deadline is on the monotonic clock, so setting the system time neither shortens nor
  // extends the wait. It is tested after an attempt, so there is at least one attempt, and one
  // that began before the deadline still counts if it succeeds after it.
  const auto deadline = clock.monotonic() + kLinuxPolicyReadinessDeadline;
  // The sleeps cannot be cancelled; the loop ends by success or by the first failure at or past
  // the deadline.
  const sys::CancelToken never = sys::CancelToken::Never();
  for (;;) {
    sys::Status result = attempt();
    if (result || clock.monotonic() >= deadline) return result;
    clock.Sleep(kLinuxPolicyReadinessPoll, never);
  }
}

// ---- the lifecycle pointer -------------------------------------------------------------------

// What the pointer found at the start of a capture.
struct pointerDecision {
  std::string transaction_id;       // the lifecycle the capture works under; empty: a new one
  std::optional<Receipt> captured;  // set: resume this lifecycle
  std::string receipt_path;
};

// Turns the pointer and the receipt it names into one of three decisions: a receipt to resume, an
// id to go on under, or an empty decision that makes the caller begin a new lifecycle. Every other
// combination is refused, so that a capture does not start over a lifecycle whose state is
// unclear.
sys::Result<pointerDecision> decideByPointer(const config::AgentConfig& config,
                                             const linuxPolicyPrivateDirectory& dir,
                                             const linuxPolicyUninstallActive& pointer) {
  const std::string receipt_path =
      HX_TRY(linuxPolicyUninstallPreservationPath(config, pointer.TransactionID));
  linuxPolicyRecordRead read = readLinuxPolicyRecord(dir, path::Base(receipt_path), false);
  if (!read) {
    if (read.failure->fault == linuxPolicyReadFault::kMalformed) {
      return sys::Failf("active lifecycle record is malformed");
    }
    if (read.failure->error.IsNotExist()) {
      // A capture that stopped between its pointer and its receipt: go on under the same id.
      return pointerDecision{pointer.TransactionID, std::nullopt, receipt_path};
    }
    return sys::Fail(sys::Error::WithCause("active lifecycle record cannot be read safely",
                                           read.failure->error));
  }
  // The receipt is checked against the pointer that led to it before its phase is allowed to
  // decide anything.
  if (!validateLinuxPolicyUninstallPointerRecord(&pointer, &read.receipt)) {
    return sys::Failf("active lifecycle record is malformed");
  }
  const std::string& phase = read.receipt.Phase;
  if (phase == kLinuxPolicyCaptured) {
    return pointerDecision{pointer.TransactionID, read.receipt, receipt_path};
  }
  if (phase == kLinuxPolicyUninstalled || phase == kLinuxPolicyVerified) {
    return sys::Failf(
        "existing uninstall lifecycle must complete its supported recovery before capture");
  }
  if (phase == kLinuxPolicyInstalled) {
    // The receipt must justify the retirement before the pointer is removed, because the pointer
    // is what leads to that receipt. With the pointer gone, the empty decision makes the caller
    // create a new id and a new pointer.
    HX_TRY(validateLinuxPolicyUninstallPointerRetirement(&read.receipt));
    HX_TRY(retireLinuxPolicyUninstallActive(dir));
    return pointerDecision{};
  }
  return sys::Failf("existing uninstall lifecycle phase is unsupported");
}

// The first three directories the readback needs are the ones the pointer lives in: a host
// where no preparation ever ran has none of them yet.
sys::Status ensurePrivateDirectories(const records::linuxPolicyPreparationPathSet& paths) {
  // Parents come before children. The two outer directories are open to others at 0755; the one
  // that holds the pointer, the receipts and the activation journals is closed at 0700.
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(
      std::string(records::kLinuxPolicyPreservationRoot), 0755, 0, 0));
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(paths.ProfileRoot, 0755, 0, 0));
  return preservation::ensureLinuxPolicyPreparationDirectory(
      path::Join({paths.ProfileRoot, "private"}), 0700, 0, 0);
}

// ---- earlier attempts ------------------------------------------------------------------------

sys::Result<std::string> currentUnitSHA256(const config::AgentConfig& config) {
  const policy::NativePolicyFileSnapshot unit = HX_TRY(policy::readProtectedNativePolicyUnit(
      config::serviceUnitPath(systemd::linuxServiceNameForConfig(config))));
  return sys::SHA256Hex(unit.bytes);
}

// An earlier capture that died, or whose restore failed, left its activation journal short of
// "recovered": that attempt's channel is taken down before a new one may be built, or a single
// failed restore would block every later capture.
sys::Status recoverEarlierAttempts(const config::AgentConfig& config,
                                   const linuxPolicyPrivateDirectory& private_dir, const Ops& ops) {
  const readback::ActivationDirectory dir = HX_TRY(private_dir.Handle());
  const std::vector<std::string> names = HX_TRY(fs::ReadDirNamesAt(dir.File()));
  const fs::PlanDirectories places;
  // The private directory already open is kept among the places, and the same set is passed to
  // every recovery in the loop.
  const fs::PlanDirectory journals = places.Keep(dir);
  std::optional<std::string> unit_sha256;
  for (const std::string& name : names) {
    // The directory also holds other records, so names that are not journal names are passed over.
    if (!linuxPolicyActivationJournalNamed(name)) continue;
    const std::string journal_path = private_dir.EntryPath(name);
    auto store = readback::openActivationJournalIn(journals, name);
    if (!store || store->data().Phase == ActivationPhase::kRecovered) continue;
    // The unit is read and hashed at the first journal that needs recovery and the digest is
    // reused for the rest. With no unfinished journal the unit file is not read here at all, so an
    // unreadable unit does not fail this step.
    if (!unit_sha256) {
      auto digest = currentUnitSHA256(config);
      if (!digest)
        return wrapped("another native policy activation requires recovery", digest.error());
      unit_sha256 = *digest;
    }
    // The first recovery that fails ends the capture. Going on would build a second channel while
    // the first may still be in place.
    if (auto r =
            readback::recoverLinuxNativePolicyReadback(places, journal_path, *unit_sha256, ops);
        !r) {
      return wrapped("another native policy activation requires recovery", r.error());
    }
  }
  return sys::Ok();
}

// ---- the captured state ----------------------------------------------------------------------

// Everything the capture proved before it touched the service.
struct captureState {
  config::AgentConfig config;
  records::linuxPolicyPreparationPathSet paths;
  std::string transaction_id;
  std::string receipt_path;
  policy::linuxNativePolicyPreservation policy;
  // Digest of the protected enrollment config. It is not the policy's digest, which is
  // expected.ConfigSHA256 in spite of that name.
  std::string config_sha256;
  std::optional<records::linuxPolicyPreparationJournal>
      preparation;  // kept "materialized_held" only
  readback::linuxPolicyReadbackExpectedPolicy expected;
  // The service as it ran before the hold. It supplies the plan's unit digest and main process,
  // and it is the reference for the checks made before, during and after the readback. Its process
  // identity is out of date once the service has been restarted.
  Snapshot first;
  // The directories of the readback channel, each opened once for the capture.
  fs::PlanDirectories places;
};

// Gives a journal only when a preparation is still held. A missing journal and one in another
// phase both give an empty optional, which lets the capture go on without a preparation to finish;
// any other read error stops it.
sys::Result<std::optional<records::linuxPolicyPreparationJournal>> keptPreparation(
    const records::linuxPolicyPreparationPathSet& paths) {
  records::linuxPolicyPreparationJournal journal;
  if (auto r = preservation::readLinuxPolicyPreparationJournal(paths.JournalPath, journal); !r) {
    if (r.error().IsNotExist()) return std::optional<records::linuxPolicyPreparationJournal>{};
    return wrapped("native policy preparation journal requires recovery", r.error());
  }
  if (journal.Phase != PreparationPhase::kMaterializedHeld)
    return std::optional<records::linuxPolicyPreparationJournal>{};
  return std::optional<records::linuxPolicyPreparationJournal>{std::move(journal)};
}

// The policy file now: the captured bytes, hashing to the expected digest.
bool policyStillCaptured(const captureState& s) {
  // Reads the file again by its path. A file that cannot be read counts as changed.
  auto file = policy::readNativePolicySnapshot(s.policy.path);
  return file && file->bytes == s.policy.bytes &&
         sys::SHA256Hex(file->bytes) == s.expected.ConfigSHA256;
}

// What the readback activation asks before it changes anything and again before its restart:
// the predecessor it was planned against is still the one running, with the same policy.
sys::Status capturePrecondition(const captureState& s, const std::string& stage) {
  // The full inspection belongs to the first stage. Every stage, this one included, goes on to the
  // policy and process checks below.
  if (stage == "before-mutation") {
    auto fresh = preservation::inspectLinuxPolicyPreparationRuntimeMode(s.config, true);
    if (!fresh || !sameLinuxPolicyPreparationRuntime(s.first, *fresh)) {
      return sys::Failf("predecessor runtime identity changed before capture");
    }
  }
  if (!policyStillCaptured(s))
    return sys::Failf("predecessor explicit policy changed before capture");
  // The process check takes an observation, so one is built from the first snapshot with just the
  // identity and the four user ids filled in. Real and effective ids of both processes are
  // expected to be the runtime user's.
  readback::linuxPolicyReadbackObservation processes;
  processes.RuntimeIdentity() = s.first.RuntimeIdentity();
  processes.HostUID = processes.HostEUID = s.first.RuntimeUID;
  processes.NodeUID = processes.NodeEUID = s.first.RuntimeUID;
  return preservation::linuxPreparationProcessStillMatches(processes);
}

// Steps up to the first snapshot: nothing is written or changed here.
sys::Status proveCapturable(captureState& s) {
  auto policy = policy::captureLinuxNativePolicyPreservation(&s.config);
  if (!policy) return std::unexpected(policy.error());
  // The policy is judged before it is moved into the state, so the steps that read s.policy work
  // on one that was accepted as keepable.
  HX_TRY(linuxPolicyKeepablePolicy(*policy));
  s.policy = std::move(*policy);
  auto config_sha256 = linuxPolicyConfigSHA256(s.config);
  if (!config_sha256) {
    return sys::Fail(sys::Error::WithCause("protected enrollment config cannot be bound",
                                           config_sha256.error()));
  }
  s.config_sha256 = *config_sha256;
  s.preparation = HX_TRY(keptPreparation(s.paths));
  // The null pointer tells the parser that no held preparation is involved. The result gives the
  // digest and revision that the readback and the receipt use.
  s.expected = HX_TRY(readback::expectedLinuxExplicitReadbackPolicy(
      s.policy.bytes, s.config.DeviceID, s.preparation ? &*s.preparation : nullptr));
  auto first = preservation::inspectLinuxPolicyPreparationRuntimeMode(s.config, true);
  // The runtime must have been started with the same policy file that was just captured. Otherwise
  // the saved bytes might not be the policy that the service is enforcing.
  if (!first || first->PolicyPath != s.policy.path) {
    return sys::Failf("predecessor runtime provenance does not match its explicit policy snapshot");
  }
  s.first = std::move(*first);
  HX_TRY(preservation::linuxPolicyPreparationHealth(s.config, s.first.NodePID));
  // The receipt stores this digest and a resume compares it, so a value that is not a SHA-256 in
  // hex is refused here, before the readback directories are prepared and the service is touched.
  if (!records::sha256Hex(s.config.EnrollmentSHA256)) {
    return sys::Failf("protected local enrollment anchor is unavailable");
  }
  return sys::Ok();
}

sys::Status ensureReadbackDirectories(const captureState& s) {
  HX_TRY(ensurePrivateDirectories(s.paths));
  HX_TRY(preservation::ensureLinuxPolicyPreparationDirectory(
      std::string(records::kLinuxPolicyReadbackSocketRoot), 0755, 0, 0));
  // The socket directory is prepared for the runtime's user and group, because the non-root
  // runtime has to create its socket there. The ids come from the first snapshot, so
  // proveCapturable must have run before this.
  HX_TRY(preservation::ensureLinuxPolicyReadbackSocketDirectory(
      s.paths.SocketDir, static_cast<uid_t>(s.first.RuntimeUID),
      static_cast<gid_t>(s.first.RuntimeGID)));
  return preservation::ensureLinuxPolicyPreparationDirectory(path::Dir(s.paths.DropInPath), 0755, 0,
                                                             0);
}

// Whatever is at the uninstall socket path is the runtime user's litter by now: every earlier
// capture's channel was taken down before this one began, so no held runtime of one is bound
// there, and the activation removes it and records the removal.
sys::Status verifyNoOtherChannel(const captureState& s) {
  // Runs after recoverEarlierAttempts, so a drop-in still present was not cleared by that
  // recovery. The capture stops instead of replacing it.
  if (!records::verifyActivationAbsent(s.paths.DropInPath)) {
    return sys::Failf("another native policy activation requires recovery");
  }
  return sys::Ok();
}

// Describes the whole activation in advance from facts already proved, so that the activation can
// compare the service it finds with the one that was inspected.
Plan capturePlan(const captureState& s, const std::string& journal_uuid) {
  Plan plan;
  plan.Service = systemd::linuxServiceNameForConfig(s.config);
  plan.UnitPath = s.first.UnitPath;
  plan.UnitSHA256 = s.first.UnitSHA256;
  plan.DropInPath = s.paths.DropInPath;
  plan.ControlDir = s.paths.ProfileRoot;
  plan.ControlPath = path::Join({s.paths.ProfileRoot, kControlName});
  plan.SocketDir = s.paths.SocketDir;
  plan.SocketPath = path::Join({s.paths.SocketDir, kSocketName});
  // The journal lies in the private directory under a name that linuxPolicyActivationJournalNamed
  // accepts. That is how a later capture finds it if this one dies during the hold.
  plan.JournalPath =
      path::Join({linuxPolicyPrivateDir(s.config), linuxPolicyActivationJournalName(journal_uuid)});
  // The process id goes together with its start time, since the system may give the same id to
  // another process later.
  plan.MainPID = s.first.HostPID;
  plan.MainStart = s.first.HostStart;
  plan.RuntimeUID = s.first.RuntimeUID;
  plan.RuntimeGID = s.first.RuntimeGID;
  plan.OwnerUID = 0;
  plan.OwnerGID = 0;
  return plan;
}

// ---- the held readback -----------------------------------------------------------------------

// The restarted runtime is ready once its socket is in place and one child of the activated main
// process runs the predecessor's node and reports itself healthy.
sys::Status runtimeReady(const captureState& s,
                         const records::linuxNativePolicyReadbackActivation& a) {
  // A missing socket and an unhealthy child give the same text, because pollUntil simply asks
  // again until its deadline and returns the last refusal.
  if (!readback::linuxPolicyReadbackSocketIdentity(a.SocketPath,
                                                   static_cast<uid_t>(s.first.RuntimeUID))) {
    return sys::Failf("activated predecessor did not become ready; protected recovery required");
  }
  auto children = readback::linuxPolicyReadbackChildPIDs(a.MainPID);
  if (children) {
    for (long long child : *children) {
      // This test is looser than activatedChild: other children may exist, and one that vanished
      // or runs another program is passed over. A runtime that is still starting can therefore be
      // polled without failing on helpers that come and go.
      auto process = readback::linuxPolicyReadbackProcessFor(child);
      if (!process || process->PPID != a.MainPID || process->Executable != s.first.NodePath)
        continue;
      if (preservation::linuxPolicyPreparationHealth(s.config, child)) return sys::Ok();
    }
  }
  return sys::Failf("activated predecessor did not become ready; protected recovery required");
}

// The strict counterpart of runtimeReady, used once the wait is over. With two children, one of
// them healthy, runtimeReady succeeds but this refuses, since the readback must be bound to one
// process without doubt.
sys::Result<long long> activatedChild(const captureState& s,
                                      const records::linuxNativePolicyReadbackActivation& a) {
  auto children = readback::linuxPolicyReadbackChildPIDs(a.MainPID);
  if (!children || children->size() != 1) {
    return sys::Failf("activated predecessor runtime child is ambiguous");
  }
  const long long child = children->front();
  auto p = readback::linuxPolicyReadbackProcessFor(child);
  // The size is tested before Args[1] is read, which keeps the index in range. Exactly two
  // arguments are accepted, the program and its entry, so a runtime started with an extra option
  // is refused.
  if (!p || p->PPID != a.MainPID || p->Executable != s.first.NodePath || p->Args.size() != 2 ||
      p->Args[1] != s.first.Entry || p->UID != s.first.RuntimeUID ||
      p->EUID != s.first.RuntimeUID || p->Cgroup != s.first.Cgroup) {
    return sys::Failf("activated predecessor runtime identity changed");
  }
  return child;
}

readback::linuxPolicyReadbackBinding captureBinding(
    const captureState& s, const records::linuxNativePolicyReadbackActivation& a) {
  // Starts from the activation's own facts and adds the captured device, runtime and policy. The
  // collector thus gets the held service and the predecessor it has to match in one binding.
  readback::linuxPolicyReadbackBinding b = readback::linuxPolicyReadbackBindingFor(a);
  b.NativeConfigPath = s.policy.path;
  b.DeviceID = s.config.DeviceID;
  b.DeviceEpoch = "";
  preservation::bindLinuxPolicyReadbackRuntime(b, s.first);
  b.ExpectedPolicy = s.expected;
  return b;
}

// While the channel holds the service: wait for the restarted runtime, prove it is the
// predecessor's, read the policy back and record the socket.
sys::Result<readback::linuxPolicyReadbackObservation> heldReadback(
    const captureState& s, const Ops& ops, const records::linuxNativePolicyReadbackActivation& a,
    const sys::Clock& clock) {
  HX_TRY(pollUntil(clock, [&] { return runtimeReady(s, a); }));
  const long long child = HX_TRY(activatedChild(s, a));
  // Health is asked again for the child just identified. The poll accepted whichever child was
  // healthy, and the set of children may have changed since then.
  if (auto health = preservation::linuxPolicyPreparationHealth(s.config, child); !health) {
    return wrapped("activated predecessor health is not safe for policy capture", health.error());
  }
  readback::linuxPolicyReadbackObservation observed =
      HX_TRY(readback::collectLinuxPolicyReadback(s.places, captureBinding(s, a)));
  // A failure to bind the socket also discards the observation already collected, and readBackHeld
  // then restores the service and returns the error.
  HX_TRY(readback::bindLinuxNativePolicyReadbackSocket(s.places, ops, a));
  return observed;
}

// Activation, readback and teardown; the service ends restored on every way out unless a
// restoration itself failed, which the message then says.
sys::Result<readback::linuxPolicyReadbackObservation> readBackHeld(const captureState& s,
                                                                   const Ops& ops, const Plan& plan,
                                                                   const sys::Clock& clock) {
  // Recovery works from the journal path and the unit digest, not from the activation's result, so
  // it can also be used when the activation returned an error.
  auto recover = [&] {
    return readback::recoverLinuxNativePolicyReadback(s.places, plan.JournalPath,
                                                      s.first.UnitSHA256, ops);
  };
  auto activation = readback::activateLinuxNativePolicyReadback(s.places, ops, plan);
  if (!activation) {
    // Without a journal there is nothing for the recovery to work from, so the activation's own
    // error is returned. With one, the activation may have stopped halfway and must be undone
    // first.
    auto journal = fs::Lstat(plan.JournalPath);
    if (!journal) return std::unexpected(activation.error());
    if (auto r = recover(); !r) {
      // Both messages are kept, the activation's first, since the reader needs the original cause
      // as well as the reason the hold is still in place.
      return sys::Failf(
          "native policy capture failed and temporary hold recovery is required: {}; {}",
          activation.error().Message(), r.error().Message());
    }
    return std::unexpected(activation.error());
  }
  // From here the scoped restore stands armed until the teardown succeeded.
  auto restored = [&](sys::Error result) -> std::unexpected<sys::Error> {
    if (auto r = recover(); !r) {
      return wrapped("temporary policy readback restoration requires recovery", r.error());
    }
    return sys::Fail(std::move(result));
  };
  auto observed = heldReadback(s, ops, *activation, clock);
  if (!observed) return restored(observed.error());
  // A failed teardown is tried once more through restored(). Even if that second try succeeds the
  // capture fails and no receipt is written; the teardown's error is then the one returned.
  if (auto torn = recover(); !torn) {
    return restored(sys::Error::Wrap(
        "native policy readback observed, but temporary hold restoration requires recovery",
        torn.error()));
  }
  return observed;
}

// ---- after the readback ----------------------------------------------------------------------

sys::Status verifyUnchangedAcrossReadback(const captureState& s) {
  // Equal bytes are not enough here: the file's status must match as well, because the receipt
  // records its owner, mode, device, inode and link count from the first capture.
  auto file = policy::readNativePolicySnapshot(s.policy.path);
  if (!file || file->bytes != s.policy.bytes ||
      !policy::sameNativePolicyFile(file->info, s.policy.info)) {
    return sys::Failf("predecessor explicit policy changed across held readback");
  }
  // The unit must be back to its captured bytes, since the receipt stores the first snapshot's
  // unit digest and a resume compares the running unit with it.
  auto unit = policy::readProtectedNativePolicyUnit(s.first.UnitPath);
  if (!unit || unit->bytes != s.first.UnitBytes ||
      sys::SHA256Hex(unit->bytes) != s.first.UnitSHA256) {
    return sys::Failf("predecessor service unit changed across held readback");
  }
  return sys::Ok();
}

// The restored service runs new processes under the unchanged unit; like the restart, it comes
// up after systemd reports it started.
sys::Result<Snapshot> restoredSnapshot(const captureState& s, const sys::Clock& clock) {
  Snapshot restored;
  auto proven = pollUntil(clock, [&]() -> sys::Status {
    auto snapshot = preservation::inspectLinuxPolicyPreparationRuntimeMode(s.config, true);
    // The static comparison leaves the process identity out, because the restart has replaced the
    // processes. Health is asked of the new snapshot's node process, not of the one seen before
    // the hold.
    if (!snapshot || !sameLinuxPolicyPreparationRuntimeStatic(s.first, *snapshot) ||
        !preservation::linuxPolicyPreparationHealth(s.config, snapshot->NodePID)) {
      return sys::Failf("predecessor runtime did not return to its exact trusted state");
    }
    // Stored only after every test passed, so the snapshot returned is the one that was judged,
    // not a later look at the service.
    restored = std::move(*snapshot);
    return sys::Ok();
  });
  if (!proven) return std::unexpected(proven.error());
  return restored;
}

// A preparation that held an implicit policy is finished by the preservation recovery once the
// uninstall proved the explicit one, so that no preparation is left open under a lifecycle that
// no longer runs its service.
sys::Status finishPreparation(const captureState& s,
                              const readback::linuxPolicyReadbackObservation& observed) {
  // The caller must have checked that a preparation is held; the optional is read here without a
  // test.
  const records::linuxPolicyPreparationJournal& kept = *s.preparation;
  // Path, digest and device epoch must all agree with the fresh readback before the recovery is
  // started. On a mismatch the preparation stays as it is.
  if (kept.PolicyPath != s.policy.path || kept.PolicyHash != s.expected.ConfigSHA256 ||
      kept.ObservedEpoch != observed.DeviceEpoch) {
    return sys::Failf(
        "implicit-policy preparation authority does not match fresh uninstall observation");
  }
  if (auto finished = preservation::LinuxNativePolicyFinish(true); !finished) {
    return wrapped("implicit-policy predecessor recovery did not finalize safely",
                   finished.error());
  }
  records::linuxPolicyPreparationJournal after;
  // Success of the call is not taken as proof. The journal is read again and must show the
  // terminal phase, the same policy digest and the report that was held before, so another
  // preparation's journal is not accepted.
  if (!preservation::readLinuxPolicyPreparationJournal(s.paths.JournalPath, after) ||
      after.Phase != PreparationPhase::kRecoveredExplicitBaseline ||
      after.PolicyHash != s.expected.ConfigSHA256 || after.ReportHash != kept.ReportHash) {
    return sys::Failf("implicit-policy predecessor recovery receipt is not terminal");
  }
  return sys::Ok();
}

// Joins three sources: the device, session and report from the authenticated readback, the files
// and policy from the proofs before the hold, and the processes from the restored service.
Receipt capturedReceipt(const captureState& s,
                        const readback::linuxPolicyReadbackObservation& observed,
                        const Snapshot& restored, std::string fingerprint, sys::TimePoint now) {
  Receipt r;
  r.Schema = std::string(kLinuxPolicySchema);
  r.Phase = std::string(kLinuxPolicyCaptured);
  r.TransactionID = s.transaction_id;
  r.CapturedAt = sys::FormatRFC3339Nano(now);
  r.DeviceID = observed.DeviceID;
  r.DeviceEpoch = observed.DeviceEpoch;
  r.RuntimeSessionID = observed.RuntimeSessionID;
  r.ReportSHA256 = observed.ReportSHA256;
  r.EnrollmentSHA256 = s.config.EnrollmentSHA256;
  r.Profile = profileWord(s.config);
  r.PolicyPath = s.policy.path;
  r.PolicySHA256 = s.expected.ConfigSHA256;
  r.ScopeFingerprint = std::move(fingerprint);
  r.ConfigSHA256 = s.config_sha256;
  r.UnitSHA256 = s.first.UnitSHA256;
  r.HostSHA256 = s.first.HostSHA256;
  r.NodeSHA256 = s.first.NodeSHA256;
  r.EntrySHA256 = s.first.EntrySHA256;
  r.RuntimeUID = s.first.RuntimeUID;
  r.RuntimeGID = s.first.RuntimeGID;
  // The processes of the first snapshot ended with the restart. The restored ones are recorded
  // because runtimeAsCaptured compares a resume with the service as it runs after the capture.
  r.RuntimeIdentity() = restored.RuntimeIdentity();
  r.PolicyRevision = s.expected.Revision;
  const fs::FileInfo& info = s.policy.info;
  // Keeps the nine permission bits alone: 0100644 becomes 0644, which is 420 as a decimal number.
  r.PolicyMode = static_cast<long long>(info.mode & 0777);
  r.PolicyUID = info.uid;
  r.PolicyGID = info.gid;
  r.PolicyDevice = static_cast<unsigned long long>(info.dev);
  r.PolicyInode = static_cast<unsigned long long>(info.ino);
  r.PolicyLinks = static_cast<unsigned long long>(info.nlink);
  // Base64 lets the exact bytes survive in a JSON text. A resume decodes them and hashes them
  // against PolicySHA256.
  r.PolicyBytes = sys::Base64Encode(s.policy.bytes);
  r.Environment = encodeLinuxPolicyEnvironment(s.policy.environment);
  if (s.preparation) {
    r.PreparationReportSHA256 = s.preparation->ReportHash;
    r.PreparationPolicySHA256 = s.preparation->PolicyHash;
    r.PreparationEpoch = s.preparation->ObservedEpoch;
  }
  return r;
}

// Everything from the policy capture to the receipt, under a lifecycle id already fixed.
sys::Result<sys::Json> captureUnder(captureState& s, const linuxPolicyPrivateDirectory& private_dir,
                                    const sys::Clock& clock) {
  HX_TRY(proveCapturable(s));
  HX_TRY(ensureReadbackDirectories(s));
  HX_TRY(verifyNoOtherChannel(s));
  Ops ops = readback::defaultLinuxNativePolicyReadbackActivationOps();
  // The id is new for each attempt, even when the lifecycle id is an old one, so this attempt's
  // journal does not share a name with an earlier one.
  const std::string journal_uuid = HX_TRY(readback::activationUUID(ops.random));
  const Plan plan = capturePlan(s, journal_uuid);
  // The callback refers to the state and does not copy it, so ops must not be used after s is
  // gone. Here both last until the activation and teardown are over.
  ops.precondition = [&s](const std::string& stage, const Plan&) {
    return capturePrecondition(s, stage);
  };
  const readback::linuxPolicyReadbackObservation observed =
      HX_TRY(readBackHeld(s, ops, plan, clock));
  // The order matters from here on: the files are proved unchanged, the restored service is proved
  // healthy, and only then is a held preparation finished, which cannot be taken back by this
  // code.
  HX_TRY(verifyUnchangedAcrossReadback(s));
  const Snapshot restored = HX_TRY(restoredSnapshot(s, clock));
  if (s.preparation) HX_TRY(finishPreparation(s, observed));
  std::string fingerprint = HX_TRY(linuxPolicyScopeFingerprint(observed.ScopeFingerprint));
  const Receipt receipt =
      capturedReceipt(s, observed, restored, std::move(fingerprint), clock.now());
  // The receipt is created exclusively and last. A capture that fails before this point leaves its
  // pointer without a receipt, and decideByPointer lets the next one go on under the same id.
  if (!writeLinuxPolicyUninstallRecord(private_dir, receipt, true)) {
    return sys::Failf("protected policy recovery receipt could not be created exclusively");
  }
  return linuxPolicyCapturedDocument(receipt, s.receipt_path);
}

// ---- the resume ------------------------------------------------------------------------------

bool resumableBinding(const config::AgentConfig& config, const Receipt& r) {
  // The receipt must belong to this device, enrollment and profile, and must name the processes
  // and the cgroup. Without those names runtimeAsCaptured would have nothing definite to compare.
  return r.Phase == kLinuxPolicyCaptured && r.DeviceID == config.DeviceID &&
         r.EnrollmentSHA256 == config.EnrollmentSHA256 && r.Profile == profileWord(config) &&
         records::policyUUID(r.TransactionID) && r.ProcessesNamed() && !r.Cgroup.empty();
}

// Captures the service's policy settings afresh, so a service that was pointed at another file or
// given another environment is noticed even when the old policy file is untouched.
bool serviceBindingAsCaptured(const config::AgentConfig& config, const Receipt& r,
                              const std::string& bytes) {
  auto fresh = policy::captureLinuxNativePolicyPreservation(&config);
  return fresh && fresh->path == r.PolicyPath && fresh->bytes == bytes &&
         fresh->environment == mustUninstallEnvironment(r);
}

// The process identity is compared too, so a service restarted since the capture cannot be resumed
// even if all its files are the same. Health comes last because it needs the node process from the
// fresh snapshot.
bool runtimeAsCaptured(const config::AgentConfig& config, const Receipt& r) {
  auto s = preservation::inspectLinuxPolicyPreparationRuntimeMode(config, true);
  return s && s->UnitSHA256 == r.UnitSHA256 && s->HostSHA256 == r.HostSHA256 &&
         s->NodeSHA256 == r.NodeSHA256 && s->EntrySHA256 == r.EntrySHA256 &&
         s->RuntimeIdentity() == r.RuntimeIdentity() && s->RuntimeUID == r.RuntimeUID &&
         s->RuntimeGID == r.RuntimeGID && s->PolicyPath == r.PolicyPath &&
         preservation::linuxPolicyPreparationHealth(config, s->NodePID).has_value();
}

}  // namespace

std::string linuxPolicyActivationJournalName(std::string_view uuid) {
  return std::string(kJournalPrefix) + std::string(uuid) + std::string(kJournalSuffix);
}

bool linuxPolicyActivationJournalNamed(std::string_view name) {
  // The prefix contains no dot and the suffix begins with one, so the two cannot overlap in a
  // short name and both removals stay within its length. What is left between them must be a UUID.
  if (!name.starts_with(kJournalPrefix) || !name.ends_with(kJournalSuffix)) return false;
  name.remove_prefix(kJournalPrefix.size());
  name.remove_suffix(kJournalSuffix.size());
  return records::policyUUID(name);
}

// Compares what survives a restart: paths, digests, user, group and the current link with its
// target. Use it across a restart, where the process identity is bound to differ.
bool sameLinuxPolicyPreparationRuntimeStatic(const Snapshot& a, const Snapshot& b) {
  return a.UnitPath == b.UnitPath && a.UnitSHA256 == b.UnitSHA256 && a.HostPath == b.HostPath &&
         a.HostSHA256 == b.HostSHA256 && a.NodePath == b.NodePath && a.NodeSHA256 == b.NodeSHA256 &&
         a.EntryResolved == b.EntryResolved && a.Entry == b.Entry &&
         a.EntrySHA256 == b.EntrySHA256 && a.PolicyPath == b.PolicyPath &&
         a.RuntimeUID == b.RuntimeUID && a.RuntimeGID == b.RuntimeGID &&
         a.CurrentLink == b.CurrentLink && a.CurrentTarget == b.CurrentTarget &&
         a.CurrentTargetSHA256 == b.CurrentTargetSHA256;
}

// Adds the process identity, so it holds only while the same processes are running.
// capturePrecondition uses it before the first change for that reason.
bool sameLinuxPolicyPreparationRuntime(const Snapshot& a, const Snapshot& b) {
  return sameLinuxPolicyPreparationRuntimeStatic(a, b) &&
         a.RuntimeIdentity() == b.RuntimeIdentity();
}

sys::Result<std::string> linuxPolicyScopeFingerprint(std::string_view raw) {
  // The input is JSON text, not the bare value: null gives an empty string, "ab" in quotes gives
  // ab, and a number or broken text is refused.
  auto value = sys::Decode(raw);
  if (value && value->is_null()) return std::string();
  if (value && value->is_string()) return value->get<std::string>();
  return sys::Failf("authenticated readback fingerprint is malformed");
}

sys::Json linuxPolicyCapturedDocument(const Receipt& receipt, const std::string& receipt_path) {
  // In sorted key order, as the document is printed.
  return sys::Json{{"device_epoch", receipt.DeviceEpoch},
                   {"device_id", receipt.DeviceID},
                   {"policy_sha256", receipt.PolicySHA256},
                   {"receipt_path", receipt_path},
                   {"schema", 1},
                   {"status", std::string(kLinuxPolicyCaptured)},
                   {"transaction_id", receipt.TransactionID}};
}

sys::Result<sys::Json> LinuxNativePolicyUninstallCapture() {
  return linuxNativePolicyUninstallCapture(nullptr, sys::Clock::Real());
}

sys::Result<sys::Json> linuxNativePolicyUninstallCapture(const Receipt* receipt,
                                                         const sys::Clock& clock) {
  // With a receipt the call is a verification and returns here, before the root check and before
  // the configuration is loaded.
  if (receipt != nullptr) return verifyLinuxNativePolicyCandidate(*receipt);
  if (::geteuid() != 0) return sys::Failf("native policy uninstall capture requires root");
  captureState s;
  s.config = HX_TRY(config::LoadAgentConfig());
  s.paths = records::linuxPolicyPreparationPaths(s.config);
  linuxPolicyPrivateDirectory private_dir = linuxPolicyPrivateDirectory::Open(s.config);
  const std::optional<linuxPolicyUninstallActive> pointer =
      HX_TRY(readLinuxPolicyUninstallActive(private_dir));
  // Receipts are checked against the pointer's id, or an empty id without a pointer, before the
  // pointer is acted on. A refusal here leaves the lifecycle as it was found.
  HX_TRY(
      rejectOrphanLinuxPolicyUninstallReceipts(private_dir, pointer ? pointer->TransactionID : ""));
  if (pointer) {
    pointerDecision decision = HX_TRY(decideByPointer(s.config, private_dir, *pointer));
    // A resume returns before any directory is prepared, any journal recovered or the service
    // restarted.
    if (decision.captured) {
      return linuxNativePolicyUninstallResumeCaptured(s.config, private_dir, decision.receipt_path,
                                                      *decision.captured);
    }
    // Still empty when an installed lifecycle was just retired, and the step below then creates a
    // new id as if there had been no pointer.
    s.transaction_id = decision.transaction_id;
  }
  HX_TRY(ensurePrivateDirectories(s.paths));
  // A host where no lifecycle began had no private directory to open until just now.
  if (!private_dir.Handle()) private_dir = linuxPolicyPrivateDirectory::Open(s.config);
  if (s.transaction_id.empty()) {
    const Ops random = readback::defaultLinuxNativePolicyReadbackActivationOps();
    s.transaction_id = HX_TRY(readback::activationUUID(random.random));
    // The pointer is created before any work is done under the new id, so a capture that dies
    // later leaves a trace the next one can follow.
    if (!createLinuxPolicyUninstallActive(private_dir, s.transaction_id)) {
      return sys::Failf("protected uninstall lifecycle pointer could not be created");
    }
  }
  s.receipt_path = HX_TRY(linuxPolicyUninstallPreservationPath(s.config, s.transaction_id));
  // Earlier holds are taken down before captureUnder inspects the service. Otherwise the first
  // snapshot could show a runtime still on hold, and the rest of the capture would compare against
  // that.
  HX_TRY(recoverEarlierAttempts(s.config, private_dir,
                                readback::defaultLinuxNativePolicyReadbackActivationOps()));
  return captureUnder(s, private_dir, clock);
}

// Proves that nothing has changed since the receipt was written and then returns the same document
// as a fresh capture. The checks go from the receipt itself to the files, the service settings and
// the running processes; one failure refuses the resume and leaves the receipt in place.
sys::Result<sys::Json> linuxNativePolicyUninstallResumeCaptured(
    const config::AgentConfig& config, const linuxPolicyPrivateDirectory& private_dir,
    const std::string& receipt_path, const Receipt& r) {
  if (!resumableBinding(config, r)) {
    return sys::Failf(
        "captured policy lifecycle cannot be resumed without its exact runtime binding");
  }
  auto config_sha256 = linuxPolicyConfigSHA256(config);
  if (!config_sha256 || *config_sha256 != r.ConfigSHA256) {
    return sys::Failf("captured lifecycle retained enrollment changed");
  }
  auto bytes = sys::Base64Decode(r.PolicyBytes);
  // The decoded bytes must hash to the recorded digest before they serve as the reference for the
  // file and the service below.
  if (!bytes || sys::SHA256Hex(*bytes) != r.PolicySHA256) {
    return sys::Failf("captured lifecycle policy bytes are invalid");
  }
  if (!linuxPolicyUninstallPolicyFileUnchanged(r, *bytes)) {
    return sys::Failf("captured lifecycle policy changed before uninstall resumed");
  }
  if (!serviceBindingAsCaptured(config, r, *bytes)) {
    return sys::Failf("captured lifecycle service policy binding changed before uninstall resumed");
  }
  if (!runtimeAsCaptured(config, r)) {
    return sys::Failf("captured lifecycle predecessor runtime changed; uninstall remains held");
  }
  // The pointer is read again at the end, since it may have been retired or replaced while the
  // checks ran. The first test covers a failed read and the second a pointer that is no longer
  // there.
  auto pointer = readLinuxPolicyUninstallActive(private_dir);
  if (!pointer || !*pointer || (*pointer)->TransactionID != r.TransactionID) {
    return sys::Failf("captured lifecycle pointer changed");
  }
  return linuxPolicyCapturedDocument(r, receipt_path);
}

}  // namespace harbex::host::uninstall
