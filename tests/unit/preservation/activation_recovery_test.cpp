// The activation recovery of an early preparation failure, over the readback channel's world of
// the test's own (its stand-in systemd, real journals and files): the binding checks of the two
// journals, both branches, and the wait for a predecessor the readback recovery restarted.
#include "host/preservation/activation_recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/config/paths.hpp"
#include "host/preservation/state.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "preservation/readback_world_fixture.hpp"
#include "sys/crypto.hpp"

namespace harbex::host {
namespace {

using testing::readback_fixture::slurp;

// Drives the recovery entry point with a table of single rows and with longer scenarios, checking
// the result or refusal, the saved outer journal, the files left behind and how often each
// operation ran. The fixture holds two copies of the outer journal: the one handed to the recovery
// and the one its journal reader returns. Tests arrange the world first, optionally through an
// activation, then call recover() and compare. Time is simulated, so waits advance a shared clock
// instead of blocking. The last tests stand apart from the fixture and check the default
// operations, the derived paths and the exact control rendering.
constexpr const char* kHostPath = "/opt/harbex/agent/releases/x/harbex-agent";

// Keeps the outer journal in memory while the unit, drop-in, control, inner journal and socket are
// files under dir_. The hooks and counters below are read by the lambdas of recoveryOps() when
// they run, so a test may set them at any time before recover().
class ActivationRecoveryTest : public testing::OpenReadbackChannelTest {
 public:
  // The base SetUp must run first, because the unit path, unit text, owner ids and dir_ used below
  // come from it. The result is a world in which the recovery succeeds without any service action;
  // rows then spoil it.
  void SetUp() override {
    testing::OpenReadbackChannelTest::SetUp();
    config_.DeviceID = "device-1";
    config_.Path = "/etc/harbex/agent.json";
    outer_.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
    outer_.Phase = "activation_recovery_required";
    outer_.DeviceID = config_.DeviceID;
    outer_.EnrollmentPath = config_.Path;
    outer_.CandidateHostHash = sys::SHA256Hex("candidate");
    outer_.UnitPath = unitPath();
    outer_.OriginalUnit = unit_text_;
    outer_.OriginalUnitHash = unitSHA();
    outer_.OriginalGoHash = sys::SHA256Hex("predecessor host");
    outer_.RuntimeUID = runtime_uid_;
    outer_.RuntimeGID = runtime_gid_;
    // Copied last, once every field is set. The recovery refuses when the journal it is given and
    // the one on disk differ, so the two must start out equal.
    disk_ = outer_;
  }

  // The members are filled by position, so their order matters. Drop-in and unit paths come from
  // the activation plan's own helpers, so that the profile and the inner journal name the same
  // files.
  preservation::linuxPolicyPreparationProfilePaths paths() const {
    return {dir_ + "/profile", dir_ + "/profile/private/preservation.json",
            dir_ + "/sockets", plan().DropInPath,
            unitPath(),        "harbex-agent.service"};
  }

  // A group id that differs from the runtime one by construction. The rows using it give the
  // socket directory to that group and require the chown to succeed, which needs a process
  // privileged to do so.
  gid_t otherGroup() const { return runtime_gid_ + 1; }

  // The predecessor as the inspection would show it now.
  preservation::linuxPolicyPreparationRuntime runtime() const {
    // Built from the live world at each call: the unit bytes are read back from the file and the
    // host pid follows the fake systemd, so a restart or an edited unit shows up. The host hash is
    // taken from the journal and therefore matches unless a test alters it.
    preservation::linuxPolicyPreparationRuntime r;
    r.UnitPath = unitPath();
    r.UnitBytes = slurp(unitPath());
    r.UnitSHA256 = sys::SHA256Hex(r.UnitBytes);
    r.HostPath = kHostPath;
    r.HostSHA256 = outer_.OriginalGoHash;
    r.RuntimeUID = runtime_uid_;
    r.RuntimeGID = runtime_gid_;
    r.HostPID = systemd_->main_pid;
    // The node pid is by convention one above the host pid; the health operation below relies on
    // the same rule to tell the two apart.
    r.NodePID = systemd_->main_pid + 1;
    r.HostStart = testing::fakeStart(r.HostPID);
    r.NodeStart = testing::fakeStart(r.NodePID);
    r.Cgroup = "0::/system.slice/harbex-agent.service\n";
    return r;
  }

  // Builds the operations around the fixture: the outer journal, health and clock are simulated,
  // while unit reads, the inner journal, the absence check and the readback recovery go through
  // the real code. The lambdas capture the fixture itself, so a copy of the result stays tied to
  // it.
  preservation::linuxPolicyPreparationActivationRecoveryOps recoveryOps() {
    preservation::linuxPolicyPreparationActivationRecoveryOps o;
    o.profilePaths = [this](const config::AgentConfig&)
        -> sys::Result<preservation::linuxPolicyPreparationProfilePaths> {
      return paths_override_ ? *paths_override_ : paths();
    };
    o.readJournal =
        [this](const sys::fs::PlanDirectory& dir,
               const std::string& name) -> sys::Result<records::linuxPolicyPreparationJournal> {
      // Directory and entry name arrive separately; joining them again proves that the recovery
      // opened the right directory and asked for the right name.
      if (dir.EntryPath(name) != paths().JournalPath) {
        return sys::Failf("unexpected journal path");
      }
      return disk_;
    };
    o.saveJournal = [this](const sys::fs::PlanDirectory&, const std::string&,
                           records::linuxPolicyPreparationJournal& j) -> sys::Status {
      // Fails before disk_ and saves_ are touched, so a failed checkpoint leaves the journal as it
      // was, which the refusal branch of the table asserts.
      if (fail_save_) return sys::Failf("disk full");
      disk_ = j;
      ++saves_;
      return sys::Ok();
    };
    o.readUnit = [](const sys::fs::PlanDirectory& dir,
                    const std::string& name) -> sys::Result<std::string> {
      return slurp(dir.EntryPath(name));
    };
    o.loadInnerJournal =
        [](const sys::fs::PlanDirectory& dir,
           const std::string& name) -> sys::Result<records::linuxPolicyActivationJournal> {
      return HX_TRY(readback::openActivationJournalIn(dir, name)).data();
    };
    o.readbackRecovery = [this](const sys::fs::PlanDirectories& places, const std::string& p,
                                const std::string& sha,
                                const readback::linuxNativePolicyReadbackActivationOps& rops) {
      // Counted before the call, so a readback recovery that fails is counted too. A refusal row
      // can then tell whether it was stopped before or after this step.
      ++recoveries_;
      return readback::recoverLinuxNativePolicyReadback(places, p, sha, rops);
    };
    o.inspectRuntime = [this](const sys::fs::PlanDirectories&, const config::AgentConfig&)
        -> sys::Result<preservation::linuxPolicyPreparationRuntime> {
      ++inspections_;
      preservation::linuxPolicyPreparationRuntime r = runtime();
      // Changes only the copy being returned. The world stays intact, so a mismatch comes from the
      // inspection alone.
      if (alter_runtime_) alter_runtime_(r);
      return r;
    };
    o.health = [this](const config::AgentConfig&, long long pid) -> sys::Status {
      // Health must be asked of the node process, not of the host process; passing the host pid
      // fails here whatever unhealthy_for_ says.
      if (pid != systemd_->main_pid + 1) return sys::Failf("health of another process");
      // Counts down one failure per check: with 5, five checks fail and the sixth succeeds.
      if (unhealthy_for_ > 0) {
        --unhealthy_for_;
        return sys::Failf("not connected");
      }
      return sys::Ok();
    };
    o.absent = [](const sys::fs::PlanDirectory& dir, const std::string& name) {
      return records::verifyActivationAbsentIn(dir, name);
    };
    o.readback = ops();
    o.readback.precondition = nullptr;
    o.readback.retiredProcesses = nullptr;
    o.OwnerUID = owner_uid_;
    o.OwnerGID = owner_gid_;
    o.now = [this] { return clock_; };
    // Moves the simulated clock by the requested pause, which lets a deadline loop come to its end
    // without real waiting.
    o.sleep = [this](std::chrono::milliseconds pause) {
      clock_ += pause;
      ++sleeps_;
    };
    return o;
  }

  // Passes outer_ as the state the caller believes in, while the operations supply disk_. If ops_
  // is set it replaces the standard operations as a whole; otherwise a new set is built for each
  // call.
  sys::Result<sys::Json> recover() {
    return preservation::recoverLinuxPolicyPreparationActivationWithOps(
        sys::fs::PlanDirectories(), config_, outer_, paths().JournalPath,
        ops_ ? *ops_ : recoveryOps());
  }

  // An activation of the channel as prepare makes it, recorded in the outer journal.
  void activated(bool bind) {
    // Runs a real activation, so the inner journal and the channel's files exist afterwards. With
    // bind the runtime socket is bound as well, which fills the socket snapshot in the inner
    // journal.
    const records::linuxNativePolicyReadbackActivation record =
        bind ? activateAndBind() : activate();
    // This phase claims that an inner journal exists; the table shows it being refused when that
    // journal is missing. Both copies get the phase and the record, so they stay equal.
    outer_.Phase = "readback_pending";
    outer_.Activation = record;
    disk_ = outer_;
  }

  // Rewrites the inner journal as a hand would.
  void editInner(const std::function<void(records::linuxPolicyActivationJournal&)>& edit) {
    // Decoding, editing and encoding again keeps everything but the edited field as the activation
    // wrote it, so a row reaches the one check it is meant for.
    records::linuxPolicyActivationJournal j = journal();
    edit(j);
    writeOwned(plan().JournalPath, records::EncodeLinuxPolicyActivationJournal(j), 0600);
  }

  config::AgentConfig config_;
  // What the caller asks to recover. A row changing only this or only disk_ produces a mismatch
  // between the two; to reach the checks on content, both must be changed alike.
  records::linuxPolicyPreparationJournal outer_;
  // Stands for the journal file: returned by the read operation and replaced by each successful
  // save.
  records::linuxPolicyPreparationJournal disk_;
  std::optional<preservation::linuxPolicyPreparationProfilePaths> paths_override_;
  // A full replacement set, for tests that need one operation removed or wrapped.
  std::optional<preservation::linuxPolicyPreparationActivationRecoveryOps> ops_;
  std::function<void(preservation::linuxPolicyPreparationRuntime&)> alter_runtime_;
  bool fail_save_ = false;
  // Number of health checks still to fail.
  int unhealthy_for_ = 0;
  // Successful saves only; a save refused by fail_save_ is not counted.
  int saves_ = 0;
  int recoveries_ = 0;
  int inspections_ = 0;
  int sleeps_ = 0;
};

// Each refusal of the recovery checked here starts with this prefix, so the table lists only the
// part that follows.
constexpr const char* kHold = "native policy activation recovery HOLD: ";

// One row: setup spoils or extends the fixture's default world, and the other members say how the
// recovery must end. A row leaving out recoveries expects the readback recovery not to run at all.
struct Case {
  const char* name;
  std::function<void(ActivationRecoveryTest&)> setup;
  std::string reason;  // empty: recovered
  int recoveries = 0;  // readback recoveries run
};

class ActivationRecoveryCases : public ActivationRecoveryTest,
                                public ::testing::WithParamInterface<Case> {};

TEST_P(ActivationRecoveryCases, EndsAsTheTableSays) {
  const Case& c = GetParam();
  c.setup(*this);
  // Taken after the setup, so the row's own edits are part of the starting state and only changes
  // made by the recovery show up as differences.
  const records::linuxPolicyPreparationJournal before = disk_;
  auto got = recover();
  // Checked for success and refusal alike, since a refusal by the binding checks must come before
  // any readback recovery.
  EXPECT_EQ(recoveries_, c.recoveries);
  if (c.reason.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(sys::EncodeCompact(*got),
              sys::EncodeCompact(sys::Json{{"device_id", "device-1"},
                                           {"schema", 1},
                                           {"service", "harbex-agent.service"},
                                           {"status", "activation_recovered"},
                                           {"unit_sha256", unitSHA()}}));
    // Success means exactly one save, the terminal phase. Rows that also record a removal or a
    // restored mode would need a second save and are tested separately below.
    EXPECT_EQ(disk_.Phase, "activation_recovered");
    EXPECT_EQ(saves_, 1);
    // Only the phase moved.
    records::linuxPolicyPreparationJournal moved = disk_;
    // Putting the old phase back into a copy lets one comparison cover all the other fields.
    moved.Phase = before.Phase;
    EXPECT_EQ(moved, before);
    EXPECT_EQ(channelFiles(), "---");
    EXPECT_EQ(slurp(unitPath()), unit_text_);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), kHold + c.reason);
    // A refusal must leave the outer journal untouched, so that the recovery can be requested
    // again from the same state.
    EXPECT_EQ(saves_, 0);
    EXPECT_EQ(disk_, before);
  }
}

void noChange(ActivationRecoveryTest&) {}

// The rows fall into two groups, by whether an inner activation journal exists. Where a value
// recorded in the outer journal is spoiled, both copies are usually changed, since otherwise the
// row would end at the comparison between them.
INSTANTIATE_TEST_SUITE_P(
    BindingAndBranches, ActivationRecoveryCases,
    ::testing::Values(
        // ---- before the inner journal existed ----
        Case{"before_activation_recovered_without_service_action", noChange, ""},
        Case{"activation_pending_too",
             [](ActivationRecoveryTest& t) {
               t.disk_.Phase = t.outer_.Phase = "activation_pending";
             },
             ""},
        Case{"operations_incomplete",
             [](ActivationRecoveryTest& t) {
               // Starts from a complete set and removes one operation, so the refusal can only
               // come from the completeness check.
               auto o = t.recoveryOps();
               o.health = nullptr;
               t.ops_ = o;
             },
             "recovery operations incomplete"},
        Case{"device_id_not_a_token", [](ActivationRecoveryTest& t) { t.config_.DeviceID = "a b"; },
             "enrollment binding invalid"},
        Case{"configuration_path_unclean",
             [](ActivationRecoveryTest& t) { t.config_.Path = "/etc/harbex/../agent.json"; },
             "enrollment binding invalid"},
        Case{"profile_path_relative",
             [](ActivationRecoveryTest& t) {
               auto p = t.paths();
               p.SocketDir = "sockets";
               t.paths_override_ = p;
             },
             "profile paths invalid"},
        Case{"unit_name_empty",
             [](ActivationRecoveryTest& t) {
               auto p = t.paths();
               p.UnitName.clear();
               t.paths_override_ = p;
             },
             "profile paths invalid"},
        Case{"other_device",
             [](ActivationRecoveryTest& t) { t.outer_.DeviceID = t.disk_.DeviceID = "device-2"; },
             "outer journal path or enrollment binding changed"},
        Case{"other_schema",
             [](ActivationRecoveryTest& t) { t.outer_.Schema = t.disk_.Schema = "v0"; },
             "outer journal path or enrollment binding changed"},
        Case{
            "materialized_held_is_not_early",
            [](ActivationRecoveryTest& t) { t.outer_.Phase = t.disk_.Phase = "materialized_held"; },
            "outer phase is not an early activation phase"},
        Case{"policy_create_intent_is_not_early",
             [](ActivationRecoveryTest& t) {
               t.outer_.Phase = t.disk_.Phase = "policy_create_intent";
             },
             "outer phase is not an early activation phase"},
        Case{"observation_recorded",
             [](ActivationRecoveryTest& t) { t.outer_.ObservedGoPID = t.disk_.ObservedGoPID = 7; },
             "outer journal contains policy observation or publication state"},
        Case{"policy_bytes_recorded",
             [](ActivationRecoveryTest& t) { t.outer_.PolicyBytes = t.disk_.PolicyBytes = "{}"; },
             "outer journal contains policy observation or publication state"},
        Case{"bridge_recorded",
             [](ActivationRecoveryTest& t) { t.outer_.Bridge.Path = t.disk_.Bridge.Path = "/x"; },
             "outer journal contains policy bridge state"},
        Case{"original_host_hash_missing",
             [](ActivationRecoveryTest& t) {
               t.outer_.OriginalGoHash = t.disk_.OriginalGoHash = "";
             },
             "predecessor snapshot is incomplete"},
        Case{"original_unit_hash_of_other_bytes",
             [](ActivationRecoveryTest& t) {
               // The hash is well formed but belongs to other bytes, and is refused with the same
               // words as a missing one: the snapshot counts as complete only if the hash fits the
               // recorded unit.
               t.outer_.OriginalUnitHash = t.disk_.OriginalUnitHash = sys::SHA256Hex("other");
             },
             "predecessor snapshot is incomplete"},
        Case{"unit_path_moved",
             [](ActivationRecoveryTest& t) {
               t.outer_.UnitPath = t.disk_.UnitPath = t.dir_ + "/units/other.service";
             },
             "predecessor unit path changed"},
        Case{"journal_on_disk_moved_on",
             [](ActivationRecoveryTest& t) { t.disk_.UpdatedAt = "later"; },
             "outer journal on disk differs from requested recovery state"},
        Case{
            "unit_edited_by_one_byte",
            [](ActivationRecoveryTest& t) { t.writeOwned(t.unitPath(), t.unit_text_ + "#", 0644); },
            "base unit no longer matches the recorded predecessor"},
        Case{"recorded_executable_relative",
             [](ActivationRecoveryTest& t) {
               // The unit text, the file, the recorded bytes and the recorded hash are all changed
               // together. They agree with one another, which leaves the relative ExecStart path
               // as the only thing to refuse.
               t.unit_text_ = "[Service]\nExecStart=harbex-agent run\n";
               t.writeOwned(t.unitPath(), t.unit_text_, 0644);
               t.outer_.OriginalUnit = t.disk_.OriginalUnit = t.unit_text_;
               t.outer_.OriginalUnitHash = t.disk_.OriginalUnitHash = t.unitSHA();
             },
             "recorded predecessor executable is invalid"},
        Case{"readback_pending_without_inner_journal",
             [](ActivationRecoveryTest& t) { t.outer_.Phase = t.disk_.Phase = "readback_pending"; },
             "missing inner journal is not bound to a pre-activation failure"},
        Case{"stray_control_file",
             [](ActivationRecoveryTest& t) { t.writeOwned(t.plan().ControlPath, "{}", 0600); },
             "pre-activation failure left an ambiguous temporary artifact"},
        Case{"stray_drop_in",
             [](ActivationRecoveryTest& t) {
               t.writeOwned(t.plan().DropInPath, "[Service]\n", 0644);
             },
             "pre-activation failure left an ambiguous temporary artifact"},
        // A socket directory of another group is not the runtime user's: neither its mode nor
        // what is in it is touched.
        Case{"stray_object_in_a_socket_directory_of_another_group",
             [](ActivationRecoveryTest& t) {
               t.writeOwned(t.plan().SocketPath, "x", 0600);
               ASSERT_EQ(::chown((t.dir_ + "/sockets").c_str(), -1, t.otherGroup()), 0);
             },
             "pre-activation failure left an ambiguous temporary artifact"},
        Case{
            "journal_directory_open",
            [](ActivationRecoveryTest& t) { ::chmod((t.dir_ + "/profile/private").c_str(), 0755); },
            "pre-activation journal directory is unsafe"},
        Case{"socket_directory_of_another_group",
             [](ActivationRecoveryTest& t) {
               // Here nothing lies at the socket path, so the directory itself is what gets
               // refused. With the runtime user's own group the mode would be put back instead, as
               // a later test shows.
               ASSERT_EQ(::chown((t.dir_ + "/sockets").c_str(), -1, t.otherGroup()), 0);
               ::chmod((t.dir_ + "/sockets").c_str(), 0770);
             },
             "pre-activation socket directory is unsafe"},
        Case{"predecessor_of_another_uid",
             [](ActivationRecoveryTest& t) {
               t.alter_runtime_ = [](preservation::linuxPolicyPreparationRuntime& r) {
                 r.RuntimeUID += 1;
               };
             },
             "pre-activation predecessor runtime identity does not match"},
        Case{"predecessor_without_cgroup",
             [](ActivationRecoveryTest& t) {
               t.alter_runtime_ = [](preservation::linuxPolicyPreparationRuntime& r) {
                 r.Cgroup.clear();
               };
             },
             "pre-activation predecessor runtime identity does not match"},
        Case{"predecessor_unhealthy", [](ActivationRecoveryTest& t) { t.unhealthy_for_ = 1; },
             "pre-activation predecessor is not healthy"},
        Case{"terminal_checkpoint_fails", [](ActivationRecoveryTest& t) { t.fail_save_ = true; },
             "terminal outer journal checkpoint failed"},
        // ---- the inner journal exists ----
        Case{"active_channel_never_bound", [](ActivationRecoveryTest& t) { t.activated(false); },
             "", 1},
        Case{"bound_channel_outer_record_as_activation_left_it",
             [](ActivationRecoveryTest& t) { t.activated(true); }, "", 1},
        Case{"runtime_socket_never_bound_is_taken_down",
             [](ActivationRecoveryTest& t) {
               // Activates without binding, then creates the socket: the service has made it, but
               // the inner journal holds no snapshot of it. The recovery must still take it down.
               t.activated(false);
               t.createRuntimeSocket();
             },
             "", 1},
        Case{"unbound_socket_open_to_others_is_stale",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.createRuntimeSocket(0666);
             },
             "", 1},
        Case{"activation_failed_before_its_restart",
             [](ActivationRecoveryTest& t) {
               // Fails the activation at its last stage before the restart. That leaves an inner
               // journal while the outer one has no activation record and keeps its early phase,
               // and the recovery must accept this combination.
               auto o = t.ops();
               o.precondition =
                   [](const std::string& stage,
                      const records::linuxNativePolicyReadbackActivationPlan&) -> sys::Status {
                 if (stage == "before-restart") return sys::Failf("predecessor moved");
                 return sys::Ok();
               };
               EXPECT_FALSE(readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                                        o, t.plan()));
             },
             "", 1},
        Case{"inner_already_recovered_no_outer_record",
             [](ActivationRecoveryTest& t) {
               // Uses activate() rather than activated(), so the outer journal gets no activation
               // record. The readback recovery is then called directly, past the counting
               // operation, which is why the row expects zero recoveries.
               t.activate();
               ASSERT_TRUE(readback::recoverLinuxNativePolicyReadback(
                   sys::fs::PlanDirectories(), t.plan().JournalPath, t.unitSHA(), t.ops()));
               t.outer_.Phase = t.disk_.Phase = "activation_recovery_required";
             },
             ""},
        Case{"inner_already_recovered_drop_in_back",
             [](ActivationRecoveryTest& t) {
               t.activate();
               ASSERT_TRUE(readback::recoverLinuxNativePolicyReadback(
                   sys::fs::PlanDirectories(), t.plan().JournalPath, t.unitSHA(), t.ops()));
               // Even the exact bytes from the journal count as a leftover once the inner journal
               // says recovered, so the file is not silently removed.
               t.writeOwned(t.plan().DropInPath, t.journal().DropInData, 0600);
             },
             "temporary activation artifact remains or changed"},
        Case{"inner_already_recovered_control_back",
             [](ActivationRecoveryTest& t) {
               t.activate();
               ASSERT_TRUE(readback::recoverLinuxNativePolicyReadback(
                   sys::fs::PlanDirectories(), t.plan().JournalPath, t.unitSHA(), t.ops()));
               t.writeOwned(t.plan().ControlPath, t.journal().ControlData, 0644);
             },
             "temporary activation artifact remains or changed"},
        Case{"inner_already_recovered_outer_record_from_activation",
             [](ActivationRecoveryTest& t) {
               // Same finished inner journal, but the outer one still carries the record of the
               // activation. An inner journal that has moved on to recovered must not make that
               // record a mismatch.
               t.activated(false);
               ASSERT_TRUE(readback::recoverLinuxNativePolicyReadback(
                   sys::fs::PlanDirectories(), t.plan().JournalPath, t.unitSHA(), t.ops()));
             },
             ""},
        Case{"inner_schema_other",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner([](records::linuxPolicyActivationJournal& j) { j.Schema = "v0"; });
             },
             "inner activation journal unavailable or malformed"},
        Case{"inner_phase_unknown",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner([](records::linuxPolicyActivationJournal& j) {
                 j.Phase = "detached_hold_active";
               });
             },
             "inner activation phase is unbound or not recoverable"},
        Case{"inner_plan_of_other_runtime_user",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               // The mismatch is made from the outer side: the inner plan keeps the real runtime
               // uid while both outer copies claim the next one.
               t.outer_.RuntimeUID = t.disk_.RuntimeUID = t.runtime_uid_ + 1;
             },
             "inner activation plan does not match predecessor/profile binding"},
        Case{"inner_reason_apply",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner([](records::linuxPolicyActivationJournal& j) {
                 j.Reason = "owner_file_policy_apply";
               });
             },
             "inner activation plan does not match predecessor/profile binding"},
        Case{"inner_unit_snapshot_of_other_bytes",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner(
                   [](records::linuxPolicyActivationJournal& j) { j.UnitBefore.Data += "#"; });
             },
             "inner journal predecessor unit bytes differ"},
        Case{"inner_control_with_trailing_newline",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               // The control bytes are compared in their exact rendering, so even harmless
               // trailing whitespace is refused; the last test covers further variants.
               t.editInner([](records::linuxPolicyActivationJournal& j) { j.ControlData += "\n"; });
             },
             "inner control lease is malformed"},
        Case{"inner_drop_in_bytes_other",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner([](records::linuxPolicyActivationJournal& j) { j.DropInData += "#"; });
             },
             "inner temporary drop-in bytes differ"},
        Case{"inner_drop_in_snapshot_of_other_digest",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner([](records::linuxPolicyActivationJournal& j) {
                 // The recorded drop-in bytes stay right and only the digest in the snapshot is of
                 // something else, so the check has to tie the two together.
                 j.DropInAfter.SHA256 = sys::SHA256Hex("x");
               });
             },
             "inner activation artifacts are not bound to exact lease bytes"},
        Case{"bound_socket_elsewhere",
             [](ActivationRecoveryTest& t) {
               // Binding is needed here: only a bound socket has a path in its snapshot that could
               // differ from the plan.
               t.activated(true);
               t.editInner([&t](records::linuxPolicyActivationJournal& j) {
                 j.SocketAfter.Path = t.dir_ + "/sockets/other.sock";
               });
             },
             "bound socket path differs from the activation plan"},
        Case{"unbound_socket_snapshot_partial",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner(
                   [](records::linuxPolicyActivationJournal& j) { j.SocketAfter.Inode = 9; });
             },
             "unbound socket snapshot is not empty"},
        Case{"activated_start_missing",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.editInner(
                   [](records::linuxPolicyActivationJournal& j) { j.ActivatedStart.clear(); });
             },
             "activated service identity is missing"},
        Case{"outer_record_partial",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               // Clears a single field of an otherwise full record. A record has to be either
               // absent or complete, and this is neither.
               t.outer_.Activation.JournalPath.clear();
               t.disk_ = t.outer_;
             },
             "outer activation record is partial"},
        Case{"outer_record_of_other_transaction",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.outer_.Activation.TransactionID = "00000000-0000-4000-8000-000000000000";
               t.disk_ = t.outer_;
             },
             "outer activation result differs from activated service identity in inner journal"},
        Case{"outer_record_in_a_phase_never_written",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.outer_.Activation.Phase = "recovered";
               t.disk_ = t.outer_;
             },
             "outer activation result differs from activated service identity in inner journal"},
        Case{"drop_in_changed_by_hand",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               // Edits the file, not the journal. The binding checks therefore pass, the readback
               // recovery runs once, and it is that step which stops at the changed drop-in.
               t.writeOwned(t.plan().DropInPath, "[Service]\n", 0644);
             },
             "inner readback recovery did not complete", 1},
        Case{"restored_predecessor_of_another_uid",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               t.alter_runtime_ = [](preservation::linuxPolicyPreparationRuntime& r) {
                 // The group id is what is altered here. The inspection is compared only after the
                 // readback recovery has run, hence the one recovery expected together with the
                 // refusal.
                 r.RuntimeGID += 1;
               };
             },
             "restored predecessor runtime identity does not match", 1},
        Case{"restored_predecessor_never_healthy",
             [](ActivationRecoveryTest& t) {
               t.activated(false);
               // 1048576 failures, far more than the 450 pauses the wait allows, so the limit is
               // reached before the predecessor turns healthy.
               t.unhealthy_for_ = 1 << 20;
             },
             "restored predecessor is not healthy", 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The stale removals of the runtime user's litter at the socket path, at each place the recovery
// meets it: before any activation (recorded in the outer journal), beside an activation that was
// never bound, beside an inner journal already recovered, and once the readback recovery has
// restored the service (each recorded in the inner journal). A link goes, never its target.
TEST_F(ActivationRecoveryTest, StaleObjectsAtTheSocketPathAreRemovedAndRecorded) {
  // Declared before the table because the link planters capture it by reference; its value is set
  // again in each round, once dir_ is known.
  std::string outside;  // in the world of the row, made afresh for each
  // A way to put an object at the socket path, with the file type the removal event must name for
  // it.
  struct Kind {
    std::string file_type;
    std::function<void(ActivationRecoveryTest&)> plant;
  };
  const Kind kinds[] = {
      {"regular", [](ActivationRecoveryTest& t) { t.writeOwned(t.plan().SocketPath, "x", 0600); }},
      {"fifo",
       [](ActivationRecoveryTest& t) {
         ASSERT_EQ(::mkfifo(t.plan().SocketPath.c_str(), 0600), 0);
       }},
      {"symlink",
       [&](ActivationRecoveryTest& t) {
         std::filesystem::create_symlink(outside, t.plan().SocketPath);
       }},
      {"directory",
       [&](ActivationRecoveryTest& t) {
         // A link deep inside a directory shows whether the recursive removal follows links; the
         // file outside is read back afterwards to prove it does not.
         std::filesystem::create_directories(t.plan().SocketPath + "/a");
         std::filesystem::create_symlink(outside, t.plan().SocketPath + "/a/link");
       }},
      {"socket", [](ActivationRecoveryTest& t) { t.createRuntimeSocket(0660); }},
  };
  // A point in the recovery at which the object is met. It receives the planter, so it decides
  // itself when the object appears.
  struct Site {
    std::string name;
    std::function<void(ActivationRecoveryTest&, const Kind&)> arrange;
    bool in_outer;  // recorded in the outer journal, else in the inner one
    int recoveries;
  };
  const Site sites[] = {
      {"before any activation", [](ActivationRecoveryTest& t, const Kind& k) { k.plant(t); }, true,
       0},
      {"beside an activation never bound",
       [](ActivationRecoveryTest& t, const Kind& k) {
         t.activated(false);
         k.plant(t);
       },
       false, 1},
      {"beside an inner journal already recovered",
       [](ActivationRecoveryTest& t, const Kind& k) {
         t.activate();
         ASSERT_TRUE(readback::recoverLinuxNativePolicyReadback(
             sys::fs::PlanDirectories(), t.plan().JournalPath, t.unitSHA(), t.ops()));
         k.plant(t);
       },
       false, 0},
      {"once the readback recovery restored the service",
       [](ActivationRecoveryTest& t, const Kind& k) {
         t.activated(true);
         auto o = t.recoveryOps();
         auto recovery = o.readbackRecovery;
         // Wraps the readback recovery so the object turns up only after the service was restored,
         // when the checks made before it are already over. The earlier operation is captured by
         // value, so the wrapper can still call it after taking its place.
         o.readbackRecovery = [&t, &k, recovery](
                                  const sys::fs::PlanDirectories& places, const std::string& p,
                                  const std::string& sha,
                                  const readback::linuxNativePolicyReadbackActivationOps& r) {
           auto done = recovery(places, p, sha, r);
           k.plant(t);
           return done;
         };
         t.ops_ = o;
       },
       false, 1},
  };
  // The runtime user may also have opened its socket directory to others: its mode is put
  // back, and recorded in the same journal as the removal.
  for (const mode_t dir_mode : {0700, 0770}) {
    // Two modes, four sites and five kinds give 40 rounds, each in a world of its own.
    for (const Site& site : sites) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(
            fmt::format("{}: {} in a {:o} directory", site.name, kind.file_type, dir_mode));
        // The test framework has already set up a world for the first round, so each round tears
        // one down before building the next; the last one is left to the framework's own TearDown.
        TearDown();
        // SetUp fills only some of the fields. Without this reset the activation record of an
        // earlier round would leak into the next one, through outer_ and then disk_.
        outer_ = records::linuxPolicyPreparationJournal{};
        SetUp();
        saves_ = recoveries_ = 0;
        // The wrapped operations of the last site refer to that round's planter, which no longer
        // exists in the next round, so they must go before recover() is called again.
        ops_.reset();
        outside = dir_ + "/profile/outside";
        writeOwned(outside, "not the runtime's", 0600);
        // The mode is changed directly after the object is planted, so both appear at the same
        // moment, also at the site where that is after the restoration.
        const Kind opened{kind.file_type, [&](ActivationRecoveryTest& t) {
                            kind.plant(t);
                            ::chmod((t.dir_ + "/sockets").c_str(), dir_mode);
                          }};
        site.arrange(*this, opened);
        auto got = recover();
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(recoveries_, site.recoveries);
        EXPECT_EQ(disk_.Phase, "activation_recovered");
        EXPECT_EQ(channelFiles(), "---");
        EXPECT_EQ(slurp(outside), "not the runtime's");
        const std::vector<records::linuxPolicyActivationEvent>& events =
            site.in_outer ? disk_.Events : journal().Events;
        std::vector<records::linuxPolicyActivationEvent> removals;
        for (const auto& e : events) {
          if (e.Phase == "stale_socket_removed") removals.push_back(e);
        }
        // One event per object at the socket path, also for the directory with contents: what was
        // inside gets no events of its own.
        ASSERT_EQ(removals.size(), 1u);
        EXPECT_EQ(removals[0].Removed, plan().SocketPath);
        EXPECT_EQ(removals[0].FileType, kind.file_type);
        std::vector<std::string> modes;
        for (const auto& e : events) {
          if (e.Phase == "socket_directory_mode_restored") modes.push_back(e.Path + " " + e.Mode);
        }
        // The event holds the mode that was found, not the one put back. A directory already at
        // 0700 gives no event, while one at 0770 gives a single entry with its path and 0770.
        EXPECT_EQ(modes, dir_mode == 0700 ? std::vector<std::string>{}
                                          : std::vector<std::string>{dir_ + "/sockets 0770"});
        EXPECT_EQ(std::filesystem::status(dir_ + "/sockets").permissions(),
                  std::filesystem::perms::owner_all);
        if (site.in_outer) {
          // The removal is saved on its own before the terminal phase, so a record of it exists
          // even if the last checkpoint were to fail.
          EXPECT_EQ(saves_, 2);  // the records, then the terminal phase
          EXPECT_FALSE(exists(plan().JournalPath));
        } else {
          // With an inner journal at hand the events belong there, and the outer journal must not
          // repeat them.
          EXPECT_TRUE(disk_.Events.empty());
        }
      }
    }
  }
}

// Nothing at the socket path, its directory opened to others before any activation: the mode is
// put back and recorded before the directory is judged, and the recovery completes.
TEST_F(ActivationRecoveryTest, ASocketDirectoryOpenedByItsOwnerIsPutBack) {
  ::chmod((dir_ + "/sockets").c_str(), 0755);
  auto got = recover();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(disk_.Phase, "activation_recovered");
  // A restored mode is recorded even though nothing was removed.
  ASSERT_EQ(disk_.Events.size(), 1u);
  EXPECT_EQ(disk_.Events[0].Phase, "socket_directory_mode_restored");
  EXPECT_EQ(disk_.Events[0].Mode, "0755");
  EXPECT_EQ(std::filesystem::status(dir_ + "/sockets").permissions(),
            std::filesystem::perms::owner_all);
}

// A stale object that cannot be removed holds the recovery with what stopped it, recorded in the
// journal at hand; the next recovery goes on removing.
TEST_F(ActivationRecoveryTest, AStaleObjectThatCannotBeRemovedSaysWhy) {
  const std::string socket = plan().SocketPath;
  std::filesystem::create_directories(socket + "/a");
  writeOwned(socket + "/a/f", "x", 0600);
  // Injects a failure into the removal. The expected message names the file a/f and not the
  // directories above it, since contents have to go before the directory that holds them.
  sys::fs::faults::Arm(sys::fs::faults::Step::kUnlink, 1);
  auto got = recover();
  // Disarmed before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the fault armed for what runs next.
  sys::fs::faults::Disarm();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            std::string(kHold) + "stale readback socket object could not be removed: remove " +
                socket + "/a/f: input/output error");
  ASSERT_EQ(disk_.Events.size(), 1u);
  EXPECT_EQ(disk_.Events[0].Phase, "stale_socket_remove_failed");
  // The event separates the object being removed, in Path, from the entry that stopped it, in
  // Failure.
  EXPECT_EQ(disk_.Events[0].Path, socket);
  EXPECT_EQ(disk_.Events[0].Failure, "remove " + socket + "/a/f: input/output error");
  // The phase must stay an early one, or the next recovery would be refused.
  EXPECT_EQ(disk_.Phase, "activation_recovery_required");
  // The failed attempt saved its event, so disk_ has moved on from outer_. Without this copy the
  // second call would be refused because the journal on disk differs from the requested state.
  outer_ = disk_;
  got = recover();
  ASSERT_TRUE(got) << got.error().Message();
  // Events are appended: the earlier failure stays in the journal and the removal comes after it.
  EXPECT_EQ(disk_.Events.back().Phase, "stale_socket_removed");
  EXPECT_FALSE(exists(socket));
}

TEST_F(ActivationRecoveryTest, RestartedPredecessorIsWaitedForUntilHealthy) {
  activated(true);
  unhealthy_for_ = 5;
  auto got = recover();
  ASSERT_TRUE(got) << got.error().Message();
  // Five failed checks cost five pauses, and the sixth check succeeds without another one.
  EXPECT_EQ(sleeps_, 5);
  EXPECT_EQ(disk_.Phase, "activation_recovered");
}

TEST_F(ActivationRecoveryTest, RestartedPredecessorIsWaitedForAtMostTheLimit) {
  activated(false);
  unhealthy_for_ = 1 << 20;
  const sys::TimePoint start = clock_;
  EXPECT_FALSE(recover());
  // 450 pauses in about 45 simulated seconds means 100 milliseconds each. A change to the limit or
  // to the pause has to be reflected in this count and in the bounds below.
  EXPECT_EQ(sleeps_, 450);
  // The readback recovery's own clock reads advance the fixture's clock a little as well.
  EXPECT_GE(clock_ - start, std::chrono::seconds(45));
  EXPECT_LT(clock_ - start, std::chrono::seconds(46));
}

TEST_F(ActivationRecoveryTest, PredecessorNotRestartedIsNotWaitedFor) {
  activated(false);
  // With the readback recovery already done, the call under test has nothing to restart and so no
  // reason to allow the predecessor time to come up.
  ASSERT_TRUE(readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                         plan().JournalPath, unitSHA(), ops()));
  // Only one check would fail, so a second attempt would have succeeded; the refusal with zero
  // sleeps shows that health is asked just once on this path.
  unhealthy_for_ = 1;
  auto got = recover();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), std::string(kHold) + "restored predecessor is not healthy");
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(ActivationRecoveryTest, InnerHoldPhaseOfAFailedRecoveryIsTakenAgain) {
  activated(false);
  writePhase("hold_recovery_dropin_remove");  // an earlier recovery could not remove the drop-in
  auto got = recover();
  ASSERT_TRUE(got) << got.error().Message();
  // A hold phase left by an earlier attempt must count as recoverable, so the readback recovery
  // runs again and brings the inner journal to its final phase.
  EXPECT_EQ(recoveries_, 1);
  EXPECT_EQ(phase(), "recovered");
  EXPECT_EQ(channelFiles(), "---");
}

// Each operation is a callable that converts to false when unset, so this catches a newly added
// default that was left empty, provided it is also listed here.
TEST(ActivationRecoveryOps, DefaultsAreCompleteAndActAsRoot) {
  const preservation::linuxPolicyPreparationActivationRecoveryOps o =
      preservation::defaultLinuxPolicyPreparationActivationRecoveryOps();
  EXPECT_TRUE(o.profilePaths && o.readJournal && o.saveJournal && o.readUnit &&
              o.loadInnerJournal && o.readbackRecovery && o.inspectRuntime && o.health &&
              o.absent && o.now && o.sleep);
  EXPECT_TRUE(o.readback.now && o.readback.serviceState && o.readback.processIdentity &&
              o.readback.serviceAction && o.readback.random);
  // These two hooks stay unset on purpose in a recovery; the fixture clears them to match.
  EXPECT_FALSE(o.readback.precondition || o.readback.retiredProcesses);
  EXPECT_EQ(o.OwnerUID, 0u);
  EXPECT_EQ(o.OwnerGID, 0u);
}

TEST(ActivationRecoveryOps, ProfilePathsOfTheConfiguration) {
  config::AgentConfig config;
  config.InstallProfile = "tallix";
  auto paths = preservation::linuxPolicyPreparationProfilePathsFor(config);
  ASSERT_TRUE(paths);
  // The paths are compared with those from the functions that define them elsewhere, so the
  // recovery cannot drift to another unit or journal for the same configuration.
  EXPECT_EQ(paths->UnitName, systemd::linuxServiceNameForConfig(config));
  EXPECT_EQ(paths->UnitPath, config::serviceUnitPath(paths->UnitName));
  EXPECT_EQ(paths->JournalPath, records::linuxPolicyPreparationPaths(config).JournalPath);
}

// The accepted form is compact JSON with its keys in alphabetical order, a time with milliseconds,
// the recovery reason and the given lease. Each bad variant departs from it in one respect.
TEST(ValidRecoveryControl, OnlyTheExactRendering) {
  const std::string lease = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string exact = "{\"issuedAt\":\"2026-01-02T03:04:05.006Z\",\"leaseId\":\"" + lease +
                            "\",\"reason\":\"owner_file_policy_recovery\",\"schema\":"
                            "\"harbex.native-file-policy-control.v1\"}";
  EXPECT_TRUE(preservation::validRecoveryControl(exact, lease));
  struct Bad {
    const char* why;
    std::string bytes;
    std::string lease;
  };
  // The same members and values with leaseId moved to the front: equal as JSON, but not as bytes,
  // and therefore refused.
  const std::string reordered = "{\"leaseId\":\"" + lease +
                                "\",\"issuedAt\":\"2026-01-02T03:04:05.006Z\",\"reason\":"
                                "\"owner_file_policy_recovery\",\"schema\":"
                                "\"harbex.native-file-policy-control.v1\"}";
  std::string apply = exact;
  // Replaces the 8 characters of the first match, which lies in the reason, giving
  // owner_file_policy_apply. A control issued for applying must not pass as one for recovery.
  apply.replace(apply.find("recovery"), 8, "apply");
  std::string seconds_only = exact;
  // Turns 03:04:05.006Z into 03:04:05Z, still a valid time but not the rendering that is expected.
  seconds_only.replace(seconds_only.find(".006Z"), 5, "Z");
  std::string extra = exact;
  // Inserted just before the closing brace, so the text remains valid JSON and only the additional
  // key can be the cause of the refusal.
  extra.insert(extra.size() - 1, ",\"x\":1");
  for (const Bad& bad :
       {Bad{"trailing newline", exact + "\n", lease}, Bad{"blank after", exact + " ", lease},
        Bad{"keys reordered", reordered, lease},
        Bad{"another lease", exact, "1f8fad5b-d9cb-469f-a165-70867728950e"},
        Bad{"apply reason", apply, lease}, Bad{"time without milliseconds", seconds_only, lease},
        Bad{"unknown key", extra, lease}, Bad{"empty", "", lease}}) {
    EXPECT_FALSE(preservation::validRecoveryControl(bad.bytes, bad.lease)) << bad.why;
  }
}

}  // namespace
}  // namespace harbex::host
