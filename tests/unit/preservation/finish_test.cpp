// Finalize and recover of a held preservation, over the readback channel's world of the test's
// own: the held state as a preparation leaves it (the readback channel bound and detached, the
// policy file, the bridge), the stand-in systemd, and a cut-over proof that passes once the
// named release runs in a process other than the observed one. Then the bridge text, the unit's
// policy path, the cut-over proof's refusals, the publication reconciliation, and each run
// interrupted at every durable step and run again.
#include "host/preservation/finish.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/records/files.hpp"
#include "host/records/preparation.hpp"
#include "preservation/readback_world_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using testing::readback_fixture::slurp;

// Drives the finish command through callbacks whose state lives in one fixture, so a test picks a
// starting point, runs finalize or recover, and compares the result document, the saved phases and
// the files left behind. The journal is kept in memory as disk_, while the policy, the unit and
// the bridge are real files. A test calls prepared() first, then upgraded() if the release is to
// change, then run(). Saves, restarts and the other lasting changes pass through step(), which
// numbers them so that the crash tests can stop a run at a chosen one.
constexpr const char* kPolicyBytes = R"({"allowedDirectories":["/srv/data"]})";

class FinishTest : public testing::OpenReadbackChannelTest {
 public:
  // The base SetUp has to come first, because policy_path_ is built from the dir_ it leaves. The
  // two host hashes come from made-up texts; the tests need them to differ and stay constant, not
  // to match a real binary.
  void SetUp() override {
    testing::OpenReadbackChannelTest::SetUp();
    config_.DeviceID = "device-1";
    config_.Path = "/etc/harbex/agent.json";
    policy_path_ = dir_ + "/policy.json";
    original_ = sys::SHA256Hex("predecessor host");
    candidate_ = sys::SHA256Hex("candidate host");
    running_ = original_;
  }

  // A new world and a new run, as a later test would see them.
  void fresh() {
    // TearDown and SetUp rebuild the base fixture and the members derived from it, but not the
    // counters, switches and journal declared in this class. Those are cleared by hand below, so a
    // new member of that kind must be added here too, or it leaks from one loop round into the
    // next.
    TearDown();
    SetUp();
    disk_ = {};
    present_ = locked_ = fail_restart_ = cutover_blocked_ = false;
    fail_saves_.clear();
    phases_.clear();
    handed_to_activation_recovery_.reset();
    saves_ = restarts_ = cutovers_ = sleeps_ = bridges_created_ = steps_ = kill_at_ = 0;
    kill_after_ = false;
    self_ = candidate_;
  }

  std::string journalPath() const { return dir_ + "/profile/private/preservation.json"; }
  std::string bridgePath() const { return preservation::linuxPolicyBridgeDropInPath(unitPath()); }

  // The journal and the host as a preparation leaves them at `phase`; `published` says how far
  // the publication went: 0 nothing, 1 the policy file, 2 the bridge too, 3 also detached.
  void prepared(const std::string& phase = "materialized_held", int published = 3) {
    // The readback channel is bound before the journal is filled, since the record it returns is
    // stored as Activation and is needed again for the detach further down.
    const records::linuxNativePolicyReadbackActivation record = activateAndBind();
    disk_.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
    disk_.DeviceID = config_.DeviceID;
    disk_.EnrollmentPath = config_.Path;
    disk_.CandidateHostHash = candidate_;
    disk_.UnitPath = unitPath();
    // The unit is copied as it stands now, so prepared() must run before upgraded(). In the
    // reverse order the journal would name the new unit as the original one.
    disk_.OriginalUnit = unit_text_;
    disk_.OriginalUnitHash = unitSHA();
    disk_.OriginalGoHash = original_;
    disk_.RuntimeUID = runtime_uid_;
    disk_.RuntimeGID = runtime_gid_;
    disk_.Activation = record;
    disk_.PolicyPath = policy_path_;
    disk_.PolicyBytes = kPolicyBytes;
    disk_.PolicyHash = sys::SHA256Hex(kPolicyBytes);
    disk_.ScopeFingerprint = "scope-1";
    // The observed identity is the process running at this moment. Start is computed from the PID
    // by the same fakeStart that the process callback uses, so the pair matches until a restart
    // changes main_pid.
    disk_.ObservedGoPID = systemd_->main_pid;
    disk_.ObservedGoStart = testing::fakeStart(systemd_->main_pid);
    disk_.ObservedNodePID = systemd_->main_pid + 1;
    disk_.ObservedNodeStart = testing::fakeStart(systemd_->main_pid + 1);
    disk_.ObservedEpoch = "1";
    disk_.ObservedSession = "session";
    disk_.ObservedAt = "2026-01-02T03:04:05Z";
    disk_.ReportHash = sys::SHA256Hex("report");
    if (published >= 1) writeOwned(policy_path_, kPolicyBytes, 0600);
    if (published >= 2) {
      // The snapshot returned by the real writer goes into the journal, so later checks compare
      // the file on disk with the identity it had when it was created and not just with its text.
      auto bridge = preservation::writeLinuxPolicyBridgeDropIn(
          bridgePath(), preservation::linuxPolicyBridgeDropIn(policy_path_), owner_uid_,
          owner_gid_);
      ASSERT_TRUE(bridge) << bridge.error().Message();
      disk_.Bridge = *bridge;
    }
    if (published >= 3) {
      ASSERT_TRUE(readback::detachLinuxNativePolicyReadbackActivation(sys::fs::PlanDirectories(),
                                                                      unitSHA(), ops(), record));
    }
    // Phase and presence are set last. A failed ASSERT above leaves this helper but not the
    // calling test, and present_ then stays false, so a run would report that there is no
    // transaction.
    disk_.Phase = phase;
    present_ = true;
  }

  // The installer put the new release's unit in place, naming the policy, and started it.
  void upgraded() {
    // The text differs from the journaled OriginalUnit and carries the assignment itself. That is
    // what makes the bridge unnecessary and lets finalize go past its check of the base unit.
    unit_text_ = "[Service]\nEnvironment=\"HARBEX_NATIVE_CONFIG=" + policy_path_ +
                 "\"\nExecStart=/opt/harbex/agent/releases/y/harbex-agent run\n";
    writeOwned(unitPath(), unit_text_, 0644);
    running_ = candidate_;
    // The restart matters as much as the new hash: the cutover callback refuses while main_pid
    // still equals ObservedGoPID, even when the expected release is attested.
    restartByOperator(true);
  }

  // Counts a durable step; at the armed one the run stops there, before or after its effect.
  bool killedBefore() { return ++steps_ == kill_at_ && !kill_after_; }
  // Compares without counting, so it must follow killedBefore, which has already advanced steps_.
  // With kill_at_ at 0 neither of them matches, because steps_ is at least 1 by then.
  bool killedAfter() const { return steps_ == kill_at_ && kill_after_; }
  // Stopping before leaves the world untouched. Stopping after leaves the effect in place but
  // reports an error, as when a process dies before it can note its success. With kill_at_ = 3,
  // steps 1 and 2 run normally and step 3 returns "killed". An effect that fails by itself returns
  // its own error and the second check is not reached.
  sys::Status step(const std::function<sys::Status()>& effect) {
    if (killedBefore()) return sys::Failf("killed");
    HX_TRY(effect());
    if (killedAfter()) return sys::Failf("killed");
    return sys::Ok();
  }

  sys::Status save(records::linuxPolicyPreparationJournal& j) {
    return step([&]() -> sys::Status {
      // fail_saves_ holds save numbers counted from 1, hence the + 1 before saves_ moves. A
      // failing save still uses up its number but leaves disk_ and phases_ alone, so {2} lets the
      // first save through, fails the second and lets the third through.
      if (fail_saves_.contains(saves_ + 1)) {
        ++saves_;
        return sys::Failf("disk full");
      }
      disk_ = j;
      ++saves_;
      // Recorded after the journal is stored, so phases_ lists what really became durable, in
      // order, and not what was attempted.
      phases_.push_back(j.Phase);
      return sys::Ok();
    });
  }

  preservation::linuxPolicyPublicationRecoveryOps publicationOps() {
    preservation::linuxPolicyPublicationRecoveryOps o;
    o.readPolicy = [](const sys::fs::PlanDirectory& dir,
                      const std::string& name) -> sys::Result<std::string> {
      // The missing file is turned into an error here, so that absence reaches the code under test
      // as a failed read and not as empty policy text.
      const std::string p = dir.EntryPath(name);
      if (!stdfs::exists(p)) return sys::Failf("open {}: no such file or directory", p);
      return slurp(p);
    };
    o.inspectBridge = [this](const sys::fs::PlanDirectory& dir, const std::string& name) {
      return records::activationSnapshotOptionalIn(dir, name, owner_uid_, owner_gid_);
    };
    o.createBridge =
        [this](const sys::fs::PlanDirectory& dir, const std::string& name,
               const std::string& bytes) -> sys::Result<records::linuxPolicyActivationFile> {
      // Counted outside the step, so an attempt stopped before its effect is counted too. The
      // snapshot is taken after the step: a run stopped after the creation leaves the file on disk
      // without having learned its identity, which the next run has to recover by inspecting it.
      ++bridges_created_;
      HX_TRY(step([&] {
        return records::createActivationFileIn(dir, name, bytes, 0644, owner_uid_, owner_gid_);
      }));
      return records::activationSnapshotRequiredIn(dir, name, owner_uid_, owner_gid_, bytes);
    };
    o.saveJournal = [this](records::linuxPolicyPreparationJournal& j) { return save(j); };
    o.reload = [this](const records::linuxPolicyPreparationJournal& j) {
      // The detach is one durable step, however many changes it makes inside. It takes the unit
      // hash and the activation from the journal handed in, not from the fixture's current unit.
      return step([&] {
        return readback::detachLinuxNativePolicyReadbackActivation(
            sys::fs::PlanDirectories(), j.OriginalUnitHash, ops(), j.Activation);
      });
    };
    return o;
  }

  preservation::linuxPolicyFinishOps finishOps() {
    preservation::linuxPolicyFinishOps o;
    o.euid = [] { return uid_t{0}; };
    o.loadConfig = [this]() -> sys::Result<config::AgentConfig> { return config_; };
    o.journalPath = [this](const config::AgentConfig&) { return journalPath(); };
    o.exists = [this](const sys::fs::PlanDirectory& dir,
                      const std::string& name) -> sys::Result<bool> {
      // The journal exists as present_ and disk_, not as a file, so its path must be answered from
      // the flag. Other names are looked up in the real directory.
      if (dir.EntryPath(name) == journalPath()) return present_;
      return records::activationEntryExistsIn(dir, name);
    };
    o.entry = [](const sys::fs::PlanDirectory& dir, const std::string& name) {
      return records::activationEntryStatusIn(dir, name);
    };
    o.lock = [this](const sys::fs::PlanDirectory& dir, const std::string& name)
        -> sys::Result<preservation::linuxPolicyPreparationRelease> {
      EXPECT_EQ(dir.EntryPath(name), journalPath() + ".lock");
      // Taking the lock while it is held fails the test at once. The returned release clears the
      // flag, and run() checks afterwards that this happened on error paths as well.
      EXPECT_FALSE(locked_);
      locked_ = true;
      return preservation::linuxPolicyPreparationRelease([this] { locked_ = false; });
    };
    // Hands out a copy of disk_. Changes the run makes to its journal do not show in disk_ until
    // save() stores them, which is how a test can tell a saved phase from one that was merely set.
    o.readJournal = [this](const sys::fs::PlanDirectory&, const std::string&)
        -> sys::Result<records::linuxPolicyPreparationJournal> { return disk_; };
    o.saveJournal = [this](const sys::fs::PlanDirectory& dir, const std::string& name,
                           records::linuxPolicyPreparationJournal& j) {
      EXPECT_EQ(dir.EntryPath(name), journalPath());
      return save(j);
    };
    o.candidateHostHash = [this](const sys::fs::PlanDirectories&) -> sys::Result<std::string> {
      return self_;
    };
    o.activationRecovery = [this](const sys::fs::PlanDirectories&, const config::AgentConfig&,
                                  const records::linuxPolicyPreparationJournal& j,
                                  const std::string& p) -> sys::Result<sys::Json> {
      EXPECT_EQ(p, journalPath());
      // Only records the journal it was given. The tests check what is handed over and when, so
      // the channel is not taken down here.
      handed_to_activation_recovery_ = j;
      return sys::Json{{"schema", 1}, {"status", "activation_recovered"}};
    };
    o.policy = [](const sys::fs::PlanDirectory& dir,
                  const std::string& name) -> sys::Result<std::string> {
      const std::string p = dir.EntryPath(name);
      if (!stdfs::exists(p)) return sys::Failf("open {}: no such file or directory", p);
      return slurp(p);
    };
    // Both reads share one source, so they cannot disagree within a run, and a changed or missing
    // policy file shows up in both.
    o.policyFile = o.policy;
    o.readUnit = [](const sys::fs::PlanDirectory& dir,
                    const std::string& name) -> sys::Result<std::string> {
      return slurp(dir.EntryPath(name));
    };
    o.attestation =
        [this](const config::AgentConfig&) -> sys::Result<release::LinuxRuntimeAttestation> {
      release::LinuxRuntimeAttestation a;
      release::HostReleaseRecord r{7, "1.2.3", running_,
                                   "/opt/harbex/agent/releases/x/harbex-agent", ""};
      // Active and desired are the same record, so the attestation describes a settled release.
      // Tests change which release that is through running_.
      a.Active = r;
      a.Desired = r;
      return a;
    };
    o.publication = [this](const sys::fs::PlanDirectories&, const std::string& p) {
      EXPECT_EQ(p, journalPath());
      return publicationOps();
    };
    o.cutover = [this](const sys::fs::PlanDirectories&, const config::AgentConfig&,
                       const std::string& expected,
                       const records::linuxPolicyPreparationJournal& j) -> sys::Status {
      ++cutovers_;
      // The order decides which message a test sees: the blocked switch wins over a wrong release,
      // and a wrong release over an unchanged process. After upgraded(), setting running_ back to
      // original_ therefore gives "not settled" even though the PID has already changed.
      if (cutover_blocked_)
        return sys::Failf("preservation cutover process did not load explicit policy path");
      if (expected != running_)
        return sys::Failf("preservation cutover native activation is not settled");
      if (systemd_->main_pid == j.ObservedGoPID) {
        return sys::Failf("preservation predecessor host is still running");
      }
      return sys::Ok();
    };
    o.serviceState = [this](const std::string&) -> sys::Result<systemd::UnitProperties> {
      // The service is shown as active with no job pending, so a run never has to wait for systemd
      // here; the PID is the one part that varies.
      return systemd::UnitProperties{
          {"MainPID", std::to_string(systemd_->main_pid)}, {"Job", ""}, {"ActiveState", "active"}};
    };
    o.process = [](long long pid) -> sys::Result<readback::linuxPolicyReadbackProcess> {
      readback::linuxPolicyReadbackProcess p;
      p.PID = pid;
      p.Start = testing::fakeStart(pid);
      return p;
    };
    o.restart = [this](const std::string& unit) {
      EXPECT_EQ(unit, "harbex-agent.service");
      return step([&]() -> sys::Status {
        ++restarts_;
        // The process is replaced before the failure is reported, so with fail_restart_ set the
        // command returns an error although the restart took place. The count goes up in both
        // cases.
        restartByOperator(true);
        if (fail_restart_) return sys::Failf("systemctl restart: exit status 1");
        return sys::Ok();
      });
    };
    o.readback = ops();
    // This replaces the action that ops() supplied, so that the service actions of the readback
    // code are numbered along with the saves and restarts and become stopping points too.
    o.readback.serviceAction = [this](const std::string& action, const std::string& unit) {
      return step([&] { return fakeServiceAction(systemd_, action, unit); });
    };
    o.finalizeReadback = [this](const sys::fs::PlanDirectories& places, const std::string& sha,
                                const readback::linuxNativePolicyReadbackActivationOps& rops,
                                const records::linuxNativePolicyReadbackActivation& a) {
      return step([&] {
        return readback::finalizeLinuxNativePolicyReadbackActivation(places, sha, rops, a);
      });
    };
    o.now = [this] { return clock_; };
    o.sleep = [this](std::chrono::milliseconds pause) {
      // Time moves only when the code under test sleeps. A wait of many seconds ends at once in
      // real time, and its length can be checked exactly.
      clock_ += pause;
      ++sleeps_;
    };
    return o;
  }

  sys::Result<sys::Json> run(bool recover) {
    auto got = preservation::LinuxNativePolicyFinishWithOps(recover, finishOps());
    // This holds for failed and killed runs as well as for completed ones. Tests that call the
    // command directly skip the check.
    EXPECT_FALSE(locked_) << "the preservation lock outlived the run";
    return got;
  }

  std::string doc(const std::string& status) const {
    // Both sides of a comparison are encoded to text, so a missing, extra or differently typed
    // field fails as surely as a wrong value. The status is the one part that differs between the
    // outcomes that use this document.
    return sys::EncodeCompact(sys::Json{{"after_hash", sys::SHA256Hex(kPolicyBytes)},
                                        {"device_id", "device-1"},
                                        {"schema", 1},
                                        {"scope_fingerprint", "scope-1"},
                                        {"status", status}});
  }

  config::AgentConfig config_;
  std::string policy_path_;
  std::string original_;
  std::string candidate_;
  std::string running_;  // the SHA-256 of the release that runs now
  // The hash the running command reports for itself. It has to equal CandidateHostHash in the
  // journal, or the run is refused before anything changes.
  std::string self_ = sys::SHA256Hex("candidate host");
  // The journal as last stored. After a run it shows where the next one would start.
  records::linuxPolicyPreparationJournal disk_;
  bool present_ = false;
  bool locked_ = false;
  // Makes the restart report an error after it has been carried out, so the caller cannot conclude
  // that the old process still runs.
  bool fail_restart_ = false;
  // Makes the cutover callback refuse whatever release and process are running, as for a process
  // that did not load the policy path.
  bool cutover_blocked_ = false;
  std::set<int> fail_saves_;
  std::vector<std::string> phases_;
  std::optional<records::linuxPolicyPreparationJournal> handed_to_activation_recovery_;
  int saves_ = 0;
  int restarts_ = 0;
  int cutovers_ = 0;
  int sleeps_ = 0;
  int bridges_created_ = 0;
  int steps_ = 0;
  // The number of the step to stop at, counted from 1; 0 lets the run go through.
  int kill_at_ = 0;
  bool kill_after_ = false;
};

// ---- the bridge and the unit's policy path ---------------------------------------------------

TEST(PolicyBridge, TextPathAndEscapes) {
  EXPECT_EQ(preservation::linuxPolicyBridgeDropInPath("/etc/systemd/system/harbex-agent.service"),
            "/etc/systemd/system/harbex-agent.service.d/34-harbex-preserved-native-policy.conf");
  EXPECT_EQ(preservation::linuxPolicyBridgeDropIn("/etc/harbex/policy.json"),
            "[Service]\nEnvironment=\"HARBEX_NATIVE_CONFIG=/etc/harbex/policy.json\"\n");
  // The percent sign is doubled because systemd expands specifiers in this setting, and the quote
  // and backslash are escaped because the value sits inside double quotes. The path
  // /100%/p"q\r.json is thus written as /100%%/p\"q\\r.json.
  EXPECT_EQ(preservation::linuxPolicyBridgeDropIn("/etc/harbex/100%/p\"q\\r.json"),
            "[Service]\nEnvironment=\"HARBEX_NATIVE_CONFIG=/etc/harbex/100%%/p\\\"q\\\\r.json\"\n");
}

TEST(PolicyBridge, UnitNamesPolicyPath) {
  struct Case {
    const char* unit;
    bool names;
  };
  for (const Case& c : {
           Case{"[Service]\nEnvironment=\"HARBEX_NATIVE_CONFIG=/p.json\"\n", true},
           Case{"[Service]\n  Environment=HOME=/root HARBEX_NATIVE_CONFIG=/p.json\n", true},
           Case{"[Service]\nEnvironment=HOME=/root\nEnvironment=HARBEX_NATIVE_CONFIG=/p.json\n",
                true},
           Case{"[Service]\nEnvironment=HARBEX_NATIVE_CONFIG=/other.json\n", false},
           Case{"[Service]\n#Environment=HARBEX_NATIVE_CONFIG=/p.json\n", false},
           Case{"[Service]\nEnvironment=HARBEX_NATIVE_CONFIG=/p.json\n"
                "Environment=HARBEX_NATIVE_CONFIG=/p.json\n",
                false},  // assigned twice: which one systemd applied is not known
           Case{"[Service]\nEnvironment=\"HARBEX_NATIVE_CONFIG=/p.json\n", false},
           Case{"[Service]\nExecStart=/x\n", false},
       }) {
    EXPECT_EQ(preservation::linuxPolicyPreparationUnitHasPath(c.unit, "/p.json"), c.names)
        << c.unit;
  }
}

TEST_F(FinishTest, BridgeIsWrittenOnceAndReadBack) {
  const std::string text = preservation::linuxPolicyBridgeDropIn(policy_path_);
  auto bridge =
      preservation::writeLinuxPolicyBridgeDropIn(bridgePath(), text, owner_uid_, owner_gid_);
  ASSERT_TRUE(bridge) << bridge.error().Message();
  EXPECT_TRUE(bridge->Present);
  EXPECT_EQ(bridge->SHA256, sys::SHA256Hex(text));
  EXPECT_EQ(bridge->Mode, 0644u);
  EXPECT_EQ(bridge->Links, 1u);
  EXPECT_EQ(slurp(bridgePath()), text);
  // A second write is refused even though the text is identical. Callers that find a bridge
  // already there must inspect and adopt it, as the reconciliation does, and cannot simply write
  // it again.
  EXPECT_FALSE(
      preservation::writeLinuxPolicyBridgeDropIn(bridgePath(), text, owner_uid_, owner_gid_));
  EXPECT_EQ(slurp(bridgePath()), text);
}

// ---- finalize ----------------------------------------------------------------------------------

TEST_F(FinishTest, FinalizeAfterTheUpgradeRemovesTheBridge) {
  prepared();
  upgraded();
  auto got = run(false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sys::EncodeCompact(*got), doc("finalized"));
  // The intent is saved before the bridge is removed, so a run stopped in between finds on its
  // next start that a missing bridge may be its own doing.
  EXPECT_EQ(phases_, (std::vector<std::string>{"bridge_remove_intent", "finalized"}));
  EXPECT_FALSE(exists(bridgePath()));
  EXPECT_EQ(channelFiles(), "---");
  EXPECT_EQ(phase(), "finalized");
  // The policy file stays, since the new unit now points to it; what goes is the bridge that
  // supplied the same path to the old unit.
  EXPECT_EQ(slurp(policy_path_), kPolicyBytes);
  // The upgrade already started the process that finalize has to prove, so finalize has no restart
  // of its own to do.
  EXPECT_EQ(restarts_, 0);
  // Again: nothing more to do.
  got = run(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(sys::EncodeCompact(*got), R"({"schema":1,"status":"already_finalized"})");
}

TEST_F(FinishTest, FinalizeBeforeTheUnitNamesThePolicyFailsAtOnce) {
  prepared();
  auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "regenerated candidate base unit lacks the observed explicit policy path");
  // Waiting could not change the unit's text, so the refusal comes before the first cutover proof
  // and not after a timeout.
  EXPECT_EQ(cutovers_, 0);
  EXPECT_EQ(disk_.Phase, "materialized_held");
}

TEST_F(FinishTest, FinalizeBeforeTheNewReleaseIsActiveWaitsItsLimit) {
  prepared();
  upgraded();
  running_ = original_;  // the unit is new, the attested release not yet
  const sys::TimePoint start = clock_;
  auto got = run(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "preservation cutover native activation is not settled");
  EXPECT_EQ(clock_ - start, std::chrono::seconds(45));
  // 45 seconds over 450 sleeps is a pause of 100 milliseconds each. The last cutover error is
  // returned as it is, so the operator sees what was still unsettled.
  EXPECT_EQ(sleeps_, 450);
  EXPECT_EQ(disk_.Phase, "materialized_held");
  EXPECT_TRUE(exists(bridgePath()));
}

struct Refusal {
  const char* name;
  // True runs recover, false runs finalize. The same damage can give a different message in each,
  // as the edited bridge does.
  bool recover;
  std::function<void(FinishTest&)> setup;
  std::string message;
};

class FinishRefusals : public FinishTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FinishRefusals, LeaveEverythingAsItWas) {
  const Refusal& r = GetParam();
  r.setup(*this);
  // The comparison state is taken after setup, so the damage a case does on purpose belongs to the
  // baseline and what is measured is the run alone.
  const records::linuxPolicyPreparationJournal before = disk_;
  const std::string files = channelFiles();
  const bool bridge = exists(bridgePath());
  const std::string bridge_bytes = bridge ? slurp(bridgePath()) : "";
  auto got = run(r.recover);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), r.message);
  // The whole journal is compared, not just its phase, so a refusal may not leave an added event
  // or a cleared field behind.
  EXPECT_EQ(disk_, before);
  EXPECT_EQ(channelFiles(), files);
  EXPECT_EQ(exists(bridgePath()), bridge);
  if (bridge) {
    EXPECT_EQ(slurp(bridgePath()), bridge_bytes);
  }
  // Restarts made by setup through restartByOperator are not in this count, so the expected value
  // is 0 even in the cases that replaced the process.
  EXPECT_EQ(restarts_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, FinishRefusals,
    ::testing::Values(
        Refusal{"enrollment_changed", true,
                [](FinishTest& t) {
                  t.prepared();
                  t.config_.Path = "/etc/harbex/other.json";
                },
                "preservation journal enrollment binding changed"},
        Refusal{"other_installer_slot", false,
                [](FinishTest& t) {
                  t.prepared();
                  t.upgraded();
                  // Set after an otherwise complete upgrade, so finalize would succeed if it did
                  // not compare its own hash with the recorded candidate.
                  t.self_ = sys::SHA256Hex("another slot");
                },
                "preservation finalizer is not the recorded signed candidate"},
        Refusal{"other_installer_slot_on_recover", true,
                [](FinishTest& t) {
                  t.prepared();
                  t.self_ = sys::SHA256Hex("another slot");
                },
                "preservation finalizer is not the recorded signed candidate"},
        Refusal{"finalize_of_an_early_phase", false,
                [](FinishTest& t) { t.prepared("readback_pending", 0); },
                "incomplete activation requires the guarded recovery command"},
        Refusal{"unknown_phase", true, [](FinishTest& t) { t.prepared("prepared_for_later"); },
                "preservation phase requires exact operator recovery; no replay or overwrite "
                "attempted"},
        Refusal{"policy_hash_missing", true,
                [](FinishTest& t) {
                  t.prepared();
                  t.disk_.PolicyHash.clear();
                },
                "preservation materialization binding is incomplete"},
        Refusal{"policy_edited_by_its_owner", false,
                [](FinishTest& t) {
                  t.prepared();
                  t.upgraded();
                  // The new bytes are a valid policy, yet finalize does not take them over: they
                  // differ from the journaled hash, and the owner's edit has to survive.
                  t.writeOwned(t.policy_path_, R"({"allowedDirectories":[]})", 0600);
                },
                "materialized policy CAS conflict; current owner bytes preserved"},
        Refusal{"policy_edited_before_recover", true,
                [](FinishTest& t) {
                  t.prepared();
                  t.writeOwned(t.policy_path_, R"({"allowedDirectories":[]})", 0600);
                },
                "materialized policy CAS conflict; current owner bytes preserved"},
        Refusal{"finalize_of_an_interrupted_publication", false,
                [](FinishTest& t) { t.prepared("bridge_create_intent", 1); },
                "interrupted publication can only reconcile its exact predecessor baseline"},
        Refusal{"publication_after_unit_change", true,
                [](FinishTest& t) {
                  t.prepared("policy_materialized", 1);
                  // One added character is enough, because the unit is compared as a whole with
                  // the recorded original and not by its meaning.
                  t.writeOwned(t.unitPath(), t.unit_text_ + "#", 0644);
                },
                "interrupted publication can only reconcile its exact predecessor baseline"},
        Refusal{"publication_after_activation_change", true,
                [](FinishTest& t) {
                  t.prepared("policy_materialized", 1);
                  // The unit is still the original here while the attested release has moved on,
                  // so the predecessor has to be checked by its release as well as by its unit.
                  t.running_ = t.candidate_;
                },
                "publication recovery predecessor activation changed"},
        Refusal{"bridge_edited_before_finalize", false,
                [](FinishTest& t) {
                  t.prepared();
                  t.upgraded();
                  ::unlink(t.bridgePath().c_str());
                  // The old bridge is unlinked first so that this is another file with the same
                  // text and mode. The refusal shows that equal contents are not enough: the file
                  // must be the one the journal recorded.
                  t.writeOwned(t.bridgePath(),
                               preservation::linuxPolicyBridgeDropIn(t.policy_path_), 0644);
                },
                "preservation bridge CAS conflict"},
        Refusal{"bridge_edited_before_recover", true,
                [](FinishTest& t) {
                  t.prepared();
                  t.writeOwned(t.bridgePath(), "[Service]\n", 0644);
                },
                "preservation recovery base unit or bridge changed"},
        Refusal{"recover_while_another_release_is_attested", true,
                [](FinishTest& t) {
                  t.prepared();
                  // This hash is neither the predecessor nor the candidate, so recover can neither
                  // restart the old release nor complete the upgrade to the new one.
                  t.running_ = sys::SHA256Hex("third");
                },
                "preservation recovery predecessor activation is not settled"},
        Refusal{"predecessor_restarted_by_someone_else", true,
                [](FinishTest& t) {
                  t.prepared();
                  t.restartByOperator();  // without the bridge loaded
                  // Needed besides the restart: with a new PID and the original hash still
                  // attested, the cutover callback would otherwise pass. Blocked, the process is
                  // neither the observed one nor a proven one, and recover must not restart it.
                  t.cutover_blocked_ = true;
                },
                "preservation recovery process changed before restart; HOLD"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(FinishTest, NotRootIsRefused) {
  prepared();
  // The callbacks are changed before the call, so this test cannot use run(), which builds its own
  // set.
  auto o = finishOps();
  o.euid = [] { return uid_t{1000}; };
  auto got = preservation::LinuxNativePolicyFinishWithOps(true, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "native policy preservation finalization requires root");
}

TEST_F(FinishTest, ShortDocuments) {
  // No journal is present yet, so the answer has no device. Once a journal is there in an already
  // recovered phase, the answer names its device but has none of the policy fields.
  auto got = run(true);
  ASSERT_TRUE(got);
  EXPECT_EQ(sys::EncodeCompact(*got), R"({"schema":1,"status":"no_preservation_transaction"})");
  prepared("activation_recovered", 0);
  self_ = candidate_;
  got = run(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(sys::EncodeCompact(*got),
            R"({"device_id":"device-1","schema":1,"status":"already_activation_recovered"})");
}

// ---- recover -----------------------------------------------------------------------------------

TEST_F(FinishTest, RecoverRestartsThePredecessorOnceOntoTheBridge) {
  prepared();
  auto got = run(true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sys::EncodeCompact(*got), doc("recovered_explicit_baseline"));
  EXPECT_EQ(restarts_, 1);
  // The restart intent is saved before the restart, so a later run that finds a new process can
  // take it for the result of its own attempt.
  EXPECT_EQ(phases_,
            (std::vector<std::string>{"recovery_restart_intent", "recovered_explicit_baseline"}));
  // The bridge has to stay, because the predecessor's unit does not name the policy and would
  // start without it.
  EXPECT_TRUE(exists(bridgePath()));
  EXPECT_EQ(channelFiles(), "---");
  got = run(true);
  ASSERT_TRUE(got);
  EXPECT_EQ(sys::EncodeCompact(*got),
            R"({"schema":1,"status":"already_recovered_explicit_baseline"})");
  EXPECT_EQ(restarts_, 1);
}

TEST_F(FinishTest, RecoverAfterTheUpgradeCompletesTheFinalize) {
  prepared();
  upgraded();
  auto got = run(true);
  // The command said recover, but the unit and the attested release are already the new ones.
  // Going back is no longer what the host needs, so the run takes the finalize path and does not
  // restart anything.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sys::EncodeCompact(*got), doc("finalized"));
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(exists(bridgePath()));
}

TEST_F(FinishTest, RecoverOfAFailedRestartResumesWithoutASecondOne) {
  prepared();
  fail_restart_ = true;
  auto got = run(true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "preservation predecessor recovery restart failed; HOLD");
  EXPECT_EQ(disk_.Phase, "recovery_restart_intent");
  fail_restart_ = false;
  got = run(true);
  ASSERT_TRUE(got) << got.error().Message();
  // The first run did replace the process before reporting its error. The second starts from
  // recovery_restart_intent, sees a PID other than the observed one with the original release
  // attested, and finishes on that proof, so the count stays at 1.
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(disk_.Phase, "recovered_explicit_baseline");
}

TEST_F(FinishTest, RecoverOfAnEarlyPhaseIsTheActivationRecovery) {
  prepared("readback_verification_hold", 0);
  auto got = run(true);
  ASSERT_TRUE(got);
  EXPECT_EQ(sys::EncodeCompact(*got), R"({"schema":1,"status":"activation_recovered"})");
  ASSERT_TRUE(handed_to_activation_recovery_);
  // Equality with disk_ shows that an early phase is passed on just as it was stored.
  EXPECT_EQ(*handed_to_activation_recovery_, disk_);
}

// A planner slower than the observation's freshness leaves "policy_create_intent" with no policy
// file: nothing was published, so the attempt is taken down as an early one.
TEST_F(FinishTest, RecoverOfAPublicationThatCreatedNothingIsAnEarlyOne) {
  prepared("policy_create_intent", 0);
  const records::linuxPolicyPreparationJournal before = disk_;
  auto got = run(true);
  ASSERT_TRUE(got) << got.error().Message();
  // A single save moves the journal back to an early phase before it is handed over. If the run
  // stopped there, the next recover would start from an early phase and take the same road.
  EXPECT_EQ(phases_, std::vector<std::string>{"readback_pending"});
  ASSERT_TRUE(handed_to_activation_recovery_);
  const records::linuxPolicyPreparationJournal& handed = *handed_to_activation_recovery_;
  EXPECT_EQ(handed, disk_);
  EXPECT_EQ(handed.Phase, "readback_pending");
  EXPECT_TRUE(handed.PolicyPath.empty());
  EXPECT_FALSE(handed.PolicyBytes);
  // What the publication and the observation added is cleared, while the activation and the
  // original unit checked below are kept, because taking down the channel still depends on them.
  EXPECT_EQ(handed.ObservedGoPID, 0);
  EXPECT_EQ(handed.Activation, before.Activation);
  EXPECT_EQ(handed.OriginalUnit, before.OriginalUnit);
  // Finalize keeps its refusal.
  disk_ = before;
  phases_.clear();
  got = run(false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(phases_.empty());
}

// A publication whose intent stands over something this attempt never made there (the runtime
// reported a path where a file already was): left exactly as it is, recorded, and the attempt
// taken down as an early one. Only the journaled bytes in a single-linked regular file could be
// this attempt's; those go on to the CAS rule.
TEST_F(FinishTest, RecoverOfAnIntentOverSomeoneElsesFileIsAnEarlyOne) {
  struct Row {
    std::string name;
    std::function<void(FinishTest&)> plant;
    std::string file_type;  // empty: the attempt's own file, reconciled
  } rows[] = {
      {"other bytes", [](FinishTest& t) { t.writeOwned(t.policy_path_, "root:x:0:0::/:\n", 0644); },
       "regular"},
      {"a directory", [](FinishTest& t) { stdfs::create_directory(t.policy_path_); }, "directory"},
      {"a link", [](FinishTest& t) { stdfs::create_symlink("/etc/passwd", t.policy_path_); },
       "symlink"},
      {"the journaled bytes under a second name",
       [](FinishTest& t) {
         t.writeOwned(t.policy_path_, std::string(kPolicyBytes), 0600);
         // The bytes match here but the link count is 2, so this row tells whether the number of
         // names is checked besides the contents.
         stdfs::create_hard_link(t.policy_path_, t.policy_path_ + ".second");
       },
       "regular"},
      {"the journaled bytes",
       [](FinishTest& t) { t.writeOwned(t.policy_path_, std::string(kPolicyBytes), 0600); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    prepared("policy_create_intent", 0);
    row.plant(*this);
    // symlink_status looks at the link itself. Following it would describe the target, and the
    // later comparison would not notice a replaced link.
    const auto before = stdfs::symlink_status(policy_path_);
    // Stays empty for the directory and the link, so neither is opened, and the comparison of
    // contents below is skipped for them.
    const std::string bytes = stdfs::is_regular_file(before) ? slurp(policy_path_) : std::string();
    auto got = run(true);
    ASSERT_TRUE(got) << got.error().Message();
    if (row.file_type.empty()) {
      // The attempt's own file is carried forward to the bridge, so the first saved phase is the
      // bridge intent and not a return to readback_pending.
      EXPECT_EQ(phases_.front(), "bridge_create_intent");
      continue;
    }
    EXPECT_EQ(phases_, std::vector<std::string>{"readback_pending"});
    ASSERT_TRUE(handed_to_activation_recovery_);
    EXPECT_TRUE(handed_to_activation_recovery_->PolicyPath.empty());
    // The event keeps the path and the kind of file that was found, since PolicyPath itself has
    // been cleared and the journal would otherwise no longer say where the obstacle is.
    ASSERT_EQ(disk_.Events.size(), 1u);
    EXPECT_EQ(disk_.Events[0].Phase, "policy_destination_occupied");
    EXPECT_EQ(disk_.Events[0].Path, policy_path_);
    EXPECT_EQ(disk_.Events[0].FileType, row.file_type);
    EXPECT_EQ(stdfs::symlink_status(policy_path_).type(), before.type());
    if (!bytes.empty()) {
      EXPECT_EQ(slurp(policy_path_), bytes);
    }
  }
}

TEST_F(FinishTest, RecoverCompletesAnInterruptedPublication) {
  for (const std::string phase : {"policy_create_intent", "policy_materialized"}) {
    SCOPED_TRACE(phase);
    fresh();
    prepared(phase, 1);
    auto got = run(true);
    ASSERT_TRUE(got) << got.error().Message();
    // Both starting phases give the same five saves: the first three complete the publication up
    // to the held state, and the last two are the ordinary recovery from that state, all within
    // one run.
    EXPECT_EQ(phases_, (std::vector<std::string>{"bridge_create_intent", "bridge_created",
                                                 "materialized_held", "recovery_restart_intent",
                                                 "recovered_explicit_baseline"}));
    EXPECT_EQ(bridges_created_, 1);
    EXPECT_EQ(slurp(bridgePath()), preservation::linuxPolicyBridgeDropIn(policy_path_));
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(channelFiles(), "---");
  }
}

// ---- the publication reconciliation ----------------------------------------------------------

TEST_F(FinishTest, ReconciliationAdoptsAnExactBridgeWithoutCreatingIt) {
  prepared("bridge_create_intent", 2);
  // This cuts the journaled bridge back to its path and expected hash, as it stands when the
  // intent is saved. The file already exists, so the state is that of a run stopped between
  // creating the bridge and recording it.
  disk_.Bridge = records::linuxPolicyActivationFile{};
  disk_.Bridge.Path = bridgePath();
  disk_.Bridge.SHA256 = sys::SHA256Hex(preservation::linuxPolicyBridgeDropIn(policy_path_));
  records::linuxPolicyPreparationJournal j = disk_;
  ASSERT_TRUE(preservation::reconcileLinuxPolicyPublication(
      sys::fs::PlanDirectories(), j, publicationOps(), owner_uid_, owner_gid_));
  EXPECT_EQ(bridges_created_, 0);
  EXPECT_EQ(phases_, (std::vector<std::string>{"bridge_created", "materialized_held"}));
  // The identity missing from the journal is filled in from the file that was found, so later runs
  // can hold the bridge to it.
  EXPECT_TRUE(j.Bridge.Present);
  EXPECT_EQ(disk_, j);
  EXPECT_EQ(channelFiles(), "-CS");  // detached: the running runtime keeps its hold
}

TEST_F(FinishTest, ReconciliationRefusals) {
  struct Case {
    const char* name;
    // Setup receives both the world and the journal copy, because some cases damage the files and
    // others what the caller passes in.
    std::function<void(FinishTest&, records::linuxPolicyPreparationJournal&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"phase",
       [](FinishTest&, records::linuxPolicyPreparationJournal& j) { j.Phase = "finalized"; },
       "unsupported policy publication recovery phase"},
      {"policy_bytes_of_other_hash",
       [](FinishTest&, records::linuxPolicyPreparationJournal& j) { j.PolicyBytes = "{}"; },
       "incomplete policy publication recovery binding"},
      {"policy_bytes_not_a_policy",
       [](FinishTest&, records::linuxPolicyPreparationJournal& j) {
         j.PolicyBytes = "[]";
         // The hash is changed along with the bytes so that the two agree. What is left to refuse
         // is the content: a JSON array where a policy object is required.
         j.PolicyHash = sys::SHA256Hex("[]");
       },
       "incomplete policy publication recovery binding"},
      {"policy_file_absent",
       [](FinishTest& t, records::linuxPolicyPreparationJournal&) {
         ::unlink(t.policy_path_.c_str());
       },
       "policy publication recovery HOLD: exact candidate absent or changed"},
      {"bridge_bound_elsewhere",
       [](FinishTest& t, records::linuxPolicyPreparationJournal& j) {
         j.Bridge.Path = t.dir_ + "/units/other.conf";
       },
       "policy publication recovery bridge binding changed"},
      {"bound_bridge_disappeared",
       [](FinishTest& t, records::linuxPolicyPreparationJournal&) {
         ::unlink(t.bridgePath().c_str());
       },
       "policy publication recovery HOLD: bound bridge disappeared"},
      {"bridge_mode_changed",
       [](FinishTest& t, records::linuxPolicyPreparationJournal&) {
         ::chmod(t.bridgePath().c_str(), 0600);
       },
       "policy publication recovery HOLD: bridge is not the exact protected candidate"},
      {"bridge_replaced",
       [](FinishTest& t, records::linuxPolicyPreparationJournal&) {
         ::unlink(t.bridgePath().c_str());
         // Text and mode are right and the bridge is present, so the earlier bridge checks pass
         // and the recorded identity is what catches the exchange.
         t.writeOwned(t.bridgePath(), preservation::linuxPolicyBridgeDropIn(t.policy_path_), 0644);
       },
       "policy publication recovery HOLD: bridge inode changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    prepared("bridge_created", 2);
    records::linuxPolicyPreparationJournal j = disk_;
    c.setup(*this, j);
    auto got = preservation::reconcileLinuxPolicyPublication(
        sys::fs::PlanDirectories(), j, publicationOps(), owner_uid_, owner_gid_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    // No phase may be saved on the way to a refusal, so the journal still describes the state the
    // operator has to look at.
    EXPECT_TRUE(phases_.empty());
  }
}

TEST_F(FinishTest, ReconciliationReturnsTheLastSaveError) {
  prepared("bridge_created", 2);
  fail_saves_ = {2};  // bridge_created is saved, materialized_held is not
  records::linuxPolicyPreparationJournal j = disk_;
  auto got = preservation::reconcileLinuxPolicyPublication(
      sys::fs::PlanDirectories(), j, publicationOps(), owner_uid_, owner_gid_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "disk full");
  EXPECT_EQ(disk_.Phase, "bridge_created");
  // And the next run completes from there.
  fail_saves_.clear();
  // The run reads disk_ again and not the local j, so it starts from bridge_created, the last
  // phase that was really stored, and goes on through the restart.
  ASSERT_TRUE(run(true));
  EXPECT_EQ(disk_.Phase, "recovered_explicit_baseline");
}

// ---- interrupted runs --------------------------------------------------------------------------

struct Road {
  // A starting state and the command to run on it. phase and published go to prepared(), and
  // upgrade says whether the new release is in place before the command starts.
  const char* name;
  bool recover;
  std::string phase;
  int published;
  bool upgrade;
  // The journal phase after the second run. It also decides whether the bridge should still be
  // there.
  std::string end;
};

class FinishCrash : public FinishTest, public ::testing::WithParamInterface<Road> {};

// Each durable step of the run, stopped before and after its effect, then the same command run
// again: it ends where an uninterrupted run ends, with at most one restart.
TEST_P(FinishCrash, EveryDurableStepResumes) {
  const Road& road = GetParam();
  int points = 0;
  // The number of steps is not known beforehand, so at grows until a run ends without reaching it.
  // A road of 5 steps is stopped at 1 to 5, twice each, which makes 10 points; at 6 the run must
  // succeed and the loop ends.
  for (int at = 1;; ++at) {
    bool reached = false;
    for (bool after : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + " stopped " + (after ? "after" : "before") + " step " +
                   std::to_string(at));
      fresh();
      prepared(road.phase, road.published);
      if (road.upgrade) upgraded();
      // Counting starts with the command, after the world is built, so that step 1 is the
      // command's first durable change.
      steps_ = 0;
      saves_ = restarts_ = 0;
      kill_at_ = at;
      kill_after_ = after;
      auto first = run(road.recover);
      // This must be read before the second run, which goes on adding to steps_ and could make a
      // step look reached that the first run did not get to.
      reached = reached || steps_ >= at;
      // Disarmed so that the repeated run goes through without being stopped again.
      kill_at_ = 0;
      // The armed step lay beyond the end of the run, so nothing was interrupted and the run has
      // to have succeeded.
      if (steps_ < at) {
        ASSERT_TRUE(first) << first.error().Message();
        continue;
      }
      ++points;
      EXPECT_FALSE(first);
      auto again = run(road.recover);
      ASSERT_TRUE(again) << again.error().Message() << " (left at " << phases_.back() << ")";
      EXPECT_EQ(disk_.Phase, road.end);
      // The count is not reset between the two runs, so this bounds them together: a stop just
      // after the restart must not lead to a second one.
      EXPECT_LE(restarts_, 1);
      EXPECT_EQ(channelFiles(), "---");
      // The bridge is gone when the road ends in finalized and present otherwise, whichever step
      // was interrupted. A stop right after its removal or creation must not change that.
      EXPECT_EQ(exists(bridgePath()), road.end != "finalized");
      EXPECT_EQ(slurp(policy_path_), kPolicyBytes);
    }
    if (!reached) break;
  }
  // Without this, a command that passed through no durable step would end the loop at once and the
  // test would pass having checked nothing.
  EXPECT_GT(points, 0);
}

// The four roads cover finalize, recover from the held state, recover from a half-done
// publication, and recover after an upgrade. The third starts with just the policy file published,
// so its steps include creating the bridge and detaching the channel.
INSTANTIATE_TEST_SUITE_P(
    Roads, FinishCrash,
    ::testing::Values(
        Road{"finalize", false, "materialized_held", 3, true, "finalized"},
        Road{"recover", true, "materialized_held", 3, false, "recovered_explicit_baseline"},
        Road{"recover_publication", true, "policy_materialized", 1, false,
             "recovered_explicit_baseline"},
        Road{"recover_after_upgrade", true, "materialized_held", 3, true, "finalized"}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbex::host
