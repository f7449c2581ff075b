/*
 * Exercises the two ways out of an activated readback channel: detach followed by finalize, which
 * reloads systemd and leaves the running process alone, and recover, which restarts the service.
 * Apart from the direct check of a detached environment, the tests start from an activation, with
 * or without a bound socket, then alter files, the journal or the fake systemd and compare the
 * returned message. The journal ties the calls together: its phase decides which call may go on,
 * and an intent is recorded before the step it names, so an interrupted call can be taken up
 * again.
 */
#include "host/readback/teardown.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/records/files.hpp"
#include "readback/readback_channel_fixture.hpp"
#include "support/outcome.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
namespace faults = sys::fs::faults;

// The wrappers pass the fixture's own unit hash and operations. A test that needs a wrong hash or
// a replaced operation calls the readback function directly instead.
class TeardownTest : public testing::ReadbackChannelTest {
 protected:
  sys::Status detach(const records::linuxNativePolicyReadbackActivation& record) {
    return readback::detachLinuxNativePolicyReadbackActivation(sys::fs::PlanDirectories(),
                                                               unitSHA(), ops(), record);
  }
  sys::Status finalize(const records::linuxNativePolicyReadbackActivation& record) {
    return readback::finalizeLinuxNativePolicyReadbackActivation(sys::fs::PlanDirectories(),
                                                                 unitSHA(), ops(), record);
  }
  // Unlike detach and finalize, recover takes no activation record: it gets the journal's path and
  // works from what is written there.
  sys::Status recover() {
    return readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                      plan().JournalPath, unitSHA(), ops());
  }
  // The raw file, not the parsed journal, so that an equality check also catches a rewrite that
  // changes nothing but a time.
  std::string journalBytes() { return testing::readback_fixture::slurp(plan().JournalPath); }
};

// ---- detach and finalize ---------------------------------------------------------------------

TEST_F(TeardownTest, DetachThenFinalize) {
  auto record = activateAndBind();
  ASSERT_EQ(outcome(detach(record)), "ok");
  EXPECT_EQ(phases().back(), "detached_hold_active");
  // The three places stand for drop-in, control file and socket, with a dash for one that is gone.
  // Detach removes the drop-in alone; the other two stay until finalize.
  EXPECT_EQ(channelFiles(), "-CS");
  // Reloaded, not restarted: the running process keeps its hold, the unit no longer names it.
  EXPECT_EQ(systemd_->reloads, 2);
  // The one restart is the activation's. Of the two reloads above, one is the activation's and one
  // is detach's.
  EXPECT_EQ(systemd_->restarts, 1);
  // With the drop-in gone and systemd reloaded, the unit's environment is back to what it was
  // before the channel.
  EXPECT_EQ(std::string(systemd_->env), testing::kFakeUnitEnvironment);

  // The end phase is stable: checked again, nothing written.
  const std::string detached = journalBytes();
  EXPECT_EQ(outcome(detach(record)), "ok");
  EXPECT_EQ(journalBytes(), detached);
  EXPECT_EQ(systemd_->reloads, 2);

  ASSERT_EQ(outcome(finalize(record)), "ok");
  EXPECT_EQ(channelFiles(), "---");
  // The first nine phases were written by activation and binding, so the comparison starts at
  // index 9 and must find exactly the seven that detach and finalize add, in this order.
  const std::vector<std::string> all = phases();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 9, all.end()),
            (std::vector<std::string>{"detach_dropin_remove_intent", "detach_reload_intent",
                                      "detached_hold_active", "finalize_remove_intent",
                                      "finalize_control_removed", "finalize_socket_remove_intent",
                                      "finalized"}));
  const std::string finalized = journalBytes();
  EXPECT_EQ(outcome(finalize(record)), "ok");
  EXPECT_EQ(journalBytes(), finalized);
  // Once detach has begun, recover no longer takes the journal, nor detach a finalized one.
  EXPECT_EQ(outcome(recover()), "recovery HOLD: journal not in a reconcilable state");
  // The refusal is by phase, so a finished teardown cannot be started over with the same record.
  EXPECT_EQ(outcome(detach(record)), "detach HOLD: phase is not reconcilable");
}

// Each row spoils one thing detach relies on: the record, the unit hash handed in, or a file on
// disk. A refusal must come before the journal is written or systemd is reloaded.
TEST_F(TeardownTest, DetachRefusals) {
  using Arrange =
      std::function<void(records::linuxNativePolicyReadbackActivation&, std::string & unit_sha)>;
  struct Row {
    std::string name;
    // False leaves the channel activated but waiting for its binding, a phase detach does not
    // accept.
    bool bind;
    Arrange arrange;
    std::string want;
  } rows[] = {
      {"another lease", true, [](auto& r, auto&) { r.LeaseID[0] = 'f'; },
       "detach HOLD: activation identity changed"},
      {"not bound yet", false, [](auto&, auto&) {}, "detach HOLD: phase is not reconcilable"},
      {"a parent directory changed", true,
       [this](auto&, auto&) { ::chmod(plan().ControlDir.c_str(), 0750); },
       "detach HOLD: parent directory changed"},
      {"the unit hash in upper case", true, [](auto&, auto& sha) { sha = sys::ToUpper(sha); },
       "detach HOLD: current unit hash mismatch"},
      {"the unit hash short", true, [](auto&, auto& sha) { sha.pop_back(); },
       "detach HOLD: current unit hash mismatch"},
      {"the control file rewritten", true,
       [this](auto&, auto&) { writeOwned(plan().ControlPath, "{}", 0644); },
       "detach HOLD: owned state changed"},
      {"the socket recreated", true, [this](auto&, auto&) { replaceRuntimeSocket(); },
       "detach HOLD: owned state changed"},
      {"the drop-in deleted by someone", true,
       [this](auto&, auto&) { stdfs::remove(plan().DropInPath); }, "detach HOLD: drop-in changed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework has already set up a fixture before the first row, and will tear one down
    // after the last. Calling TearDown before SetUp keeps the pairs balanced and gives each row
    // fresh files, a fresh journal and fresh counters.
    TearDown();
    SetUp();
    auto record = r.bind ? activateAndBind() : activate();
    // A copy the row may damage, which is why the function is called directly below: the wrapper
    // would pass the correct hash again.
    std::string sha = unitSHA();
    r.arrange(record, sha);
    // Read after the row's change, so that only what detach itself writes can make a difference.
    const std::string before = journalBytes();
    EXPECT_EQ(outcome(readback::detachLinuxNativePolicyReadbackActivation(
                  sys::fs::PlanDirectories(), sha, ops(), record)),
              r.want);
    EXPECT_EQ(journalBytes(), before);
    // The single reload is the activation's; a second would mean that detach reached systemd
    // despite refusing.
    EXPECT_EQ(systemd_->reloads, 1);
  }
}

TEST_F(TeardownTest, DetachResumesFromItsIntents) {
  // The drop-in already gone in the removal's intent: the detach goes on to the reload.
  auto record = activateAndBind();
  // Puts the journal where an interruption between recording the intent and recording the next
  // phase would leave it. The missing drop-in is then the expected result of the removal, whereas
  // without the intent it is refused as changed.
  writePhase("detach_dropin_remove_intent");
  stdfs::remove(plan().DropInPath);
  EXPECT_EQ(outcome(detach(record)), "ok");
  EXPECT_EQ(phase(), "detached_hold_active");

  // A file that reappears at the drop-in path after the removal.
  writeOwned(plan().DropInPath, "[Service]\n", 0600);
  // Even in its end phase detach looks at the path again: a finished detach does not report ok
  // while something sits where the drop-in was.
  EXPECT_EQ(outcome(detach(record)), "detach HOLD: drop-in path is occupied");
  writePhase("detach_reload_intent");
  EXPECT_EQ(outcome(detach(record)), "detach HOLD: drop-in path is occupied");
}

TEST_F(TeardownTest, AFailedReloadIsAHoldThatTheNextDetachResumes) {
  auto record = activateAndBind();
  systemd_->fail_action = 2;  // the activation's was the first
  // The failure is counted by service action: the activation's is number 1 and detach's reload
  // number 2. The resumed detach below makes number 3, which goes through.
  EXPECT_EQ(outcome(detach(record)), "detach HOLD: systemd reload failed");
  // The failed reload gets a phase of its own, which detach accepts as a starting point. The
  // drop-in is already removed by then, so the next call has only the reload and its check left.
  EXPECT_EQ(phase(), "hold_detach_reload_failed");
  EXPECT_EQ(outcome(detach(record)), "ok");
  EXPECT_EQ(phase(), "detached_hold_active");

  // A reload after which systemd still names the channel: held, with the check's own message.
  TearDown();
  SetUp();
  record = activateAndBind();
  auto o = ops();
  // Reports success without touching the fake systemd, so the unit's environment still carries the
  // channel's variables. Detach must judge by that environment and not by the return value of the
  // reload.
  o.serviceAction = [](const std::string&, const std::string&) { return sys::Ok(); };
  EXPECT_EQ(outcome(readback::detachLinuxNativePolicyReadbackActivation(sys::fs::PlanDirectories(),
                                                                        unitSHA(), o, record)),
            "detach HOLD: temporary control environment remains");
  EXPECT_EQ(phase(), "hold_detach_reload_failed");
  // The hold comes after the drop-in's removal, and the control file and socket are kept because
  // detach is not finished.
  EXPECT_EQ(channelFiles(), "-CS");
}

// Calls the environment check alone, with no activation behind it. Each row sets all the fake's
// fields that vary here, so nothing carries over from the row before and no fresh fixture is
// needed.
TEST_F(TeardownTest, DetachedEnvironmentCheck) {
  const auto p = plan();
  struct Row {
    std::string name;
    std::string env;
    bool active;
    std::string fragment;
    std::string want;
  } rows[] = {
      {"clean", "A=1", true, p.UnitPath, "ok"},
      {"inactive", "A=1", false, p.UnitPath, "detach HOLD: unit identity unavailable"},
      {"fragment spelled differently (not cleaned)", "A=1", true,
       dir_ + "/units/./harbex-agent.service", "detach HOLD: unit identity unavailable"},
      {"ambiguous", "A=1 A=2", true, p.UnitPath, "detach HOLD: environment ambiguous"},
      {"control remains", "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/x", true, p.UnitPath,
       "detach HOLD: temporary control environment remains"},
      {"socket remains", "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/x", true, p.UnitPath,
       "detach HOLD: temporary socket environment remains"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The fake keeps its strings in fixed arrays; snprintf cuts an overlong value to fit and still
    // ends it with a null.
    std::snprintf(systemd_->env, sizeof systemd_->env, "%s", r.env.c_str());
    std::snprintf(systemd_->unit_path, sizeof systemd_->unit_path, "%s", r.fragment.c_str());
    systemd_->active = r.active;
    EXPECT_EQ(outcome(readback::verifyDetachedActivationEnvironment(ops(), p)), r.want);
  }
}

// Finalize compares the transaction but not the lease, does not need the unit to be active and
// accepts a socket that has already gone. A control file missing before its removal was recorded
// is refused, though, as is a socket that was replaced by another.
TEST_F(TeardownTest, FinalizeRefusalsAndWhatItDoesNotAsk) {
  using Arrange =
      std::function<void(records::linuxNativePolicyReadbackActivation&,
                         readback::linuxNativePolicyReadbackActivationOps&, std::string&)>;
  struct Row {
    std::string name;
    Arrange arrange;
    std::string want;
    bool writes;  // whether the finalize gets as far as changing anything
  } rows[] = {
      {"as detached", [](auto&, auto&, auto&) {}, "ok", true},
      {"another lease (not compared)", [](auto& r, auto&, auto&) { r.LeaseID[0] = 'f'; }, "ok",
       true},
      {"an inactive unit (not asked)", [this](auto&, auto&, auto&) { systemd_->active = false; },
       "ok", true},
      {"the socket already gone", [this](auto&, auto&, auto&) { stdfs::remove(plan().SocketPath); },
       "ok", true},
      {"another transaction", [](auto& r, auto&, auto&) { r.TransactionID[0] = 'f'; },
       "finalize HOLD: activation identity changed", false},
      {"no retired-process proof", [](auto&, auto& o, auto&) { o.retiredProcesses = nullptr; },
       "finalize HOLD: retired-process verification is required", false},
      {"a parent directory changed",
       [this](auto&, auto&, auto&) { ::chmod(plan().ControlDir.c_str(), 0750); },
       "finalize HOLD: parent directory changed", false},
      {"a candidate hash of 63 digits", [](auto&, auto&, auto& sha) { sha.pop_back(); },
       "finalize HOLD: candidate unit hash invalid", false},
      {"the old processes not proven retired",
       [](auto&, auto& o, auto&) {
         // Stands for a caller whose proof fails. The error text given here does not reach the
         // result: finalize answers with its own fixed message.
         o.retiredProcesses = [](const auto&, const auto&, const auto&) {
           return sys::Status(sys::Failf("still running"));
         };
       },
       "finalize HOLD: caller could not prove old processes retired", false},
      {"another candidate hash", [](auto&, auto&, auto& sha) { sha = std::string(64, 'a'); },
       "finalize HOLD: candidate unit hash mismatch", false},
      {"the unit from another file",
       [this](auto&, auto&, auto&) {
         // The environment is still clean in this row; only the path of the unit file differs, and
         // that alone is enough to refuse.
         std::snprintf(systemd_->unit_path, sizeof systemd_->unit_path, "/lib/x.service");
       },
       "finalize HOLD: unit identity unavailable", false},
      {"the unit still names the control file",
       [this](auto&, auto&, auto&) {
         std::snprintf(systemd_->env, sizeof systemd_->env,
                       "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/x");
       },
       "finalize HOLD: active unit still names temporary control", false},
      {"an environment that does not parse",
       [this](auto&, auto&, auto&) { std::snprintf(systemd_->env, sizeof systemd_->env, "A=\"x"); },
       "unterminated systemd environment quote", false},
      {"a drop-in back at its path",
       [this](auto&, auto&, auto&) { writeOwned(plan().DropInPath, "[Service]\n", 0600); },
       "finalize HOLD: temporary drop-in remains or was replaced", false},
      {"the control file gone before the removal's intent",
       [this](auto&, auto&, auto&) { stdfs::remove(plan().ControlPath); },
       "finalize HOLD: control changed", false},
      {"the socket recreated", [this](auto&, auto&, auto&) { replaceRuntimeSocket(); },
       "finalize HOLD: socket changed", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto record = activateAndBind();
    // Detach has to finish before the row's change, since finalize refuses earlier phases. An
    // assertion is used because a failed detach would make the row's result meaningless.
    ASSERT_EQ(outcome(detach(record)), "ok");
    // A copy of the operations, so a row can drop or replace the retired-process proof for this
    // one call.
    auto o = ops();
    std::string sha = unitSHA();
    r.arrange(record, o, sha);
    const std::string before = journalBytes();
    EXPECT_EQ(outcome(readback::finalizeLinuxNativePolicyReadbackActivation(
                  sys::fs::PlanDirectories(), sha, o, record)),
              r.want);
    // A finalize that goes through must end in its last phase with both remaining files gone; one
    // that refuses must leave the journal byte for byte as it was.
    if (r.writes) {
      EXPECT_EQ(phase(), "finalized");
      EXPECT_FALSE(exists(plan().ControlPath));
      EXPECT_FALSE(exists(plan().SocketPath));
    } else {
      EXPECT_EQ(journalBytes(), before);
    }
  }
}

// Tried from two places: a bound channel on which detach never began, and one whose detach had got
// as far as the reload's intent. While the reload is unconfirmed, systemd may still name the files
// that finalize would delete.
TEST_F(TeardownTest, FinalizeIsRefusedBeforeDetachFinished) {
  auto record = activateAndBind();
  EXPECT_EQ(outcome(finalize(record)), "finalize HOLD: phase is not reconcilable");
  writePhase("detach_reload_intent");
  EXPECT_EQ(outcome(finalize(record)), "finalize HOLD: phase is not reconcilable");
}

// ---- recover ---------------------------------------------------------------------------------

const std::vector<std::string> kRecoveryWithRestart = {
    "recovery_dropin_remove_intent",  "recovery_restart_intent",
    "recovery_restart_call_intent",   "recovery_service_restored",
    "recovery_control_remove_intent", "recovery_control_removed",
    "recovery_socket_remove_intent",  "recovered"};

// Returns the last n phases, or all of them when there are fewer: with n = 8 and five phases, the
// minimum is 5 and the whole list comes back. Without the limit the start would lie before the
// beginning of the vector, which is undefined, instead of giving a plain mismatch.
std::vector<std::string> tail(const std::vector<std::string>& all, size_t n) {
  return std::vector<std::string>(all.end() - static_cast<long>(std::min(n, all.size())),
                                  all.end());
}

TEST_F(TeardownTest, RecoverABoundChannel) {
  auto record = activateAndBind();
  ASSERT_EQ(outcome(recover()), "ok");
  EXPECT_EQ(tail(phases(), 8), kRecoveryWithRestart);
  EXPECT_EQ(channelFiles(), "---");
  // One restart by the activation and one by recover; the same holds for the reloads.
  EXPECT_EQ(systemd_->restarts, 2);
  EXPECT_EQ(systemd_->reloads, 2);
  EXPECT_EQ(std::string(systemd_->env), testing::kFakeUnitEnvironment);
  records::linuxPolicyActivationJournal j = journal();
  EXPECT_TRUE(j.RecoveryAttempted);
  // The activated process has PID 5000 and the fake gives the next one 5001. PID and start time
  // are recorded together, so a later call can tell the restored process from another one.
  EXPECT_EQ(j.RecoveryPID, 5001);
  EXPECT_EQ(j.RecoveryStart, testing::fakeStart(5001));
  EXPECT_EQ(j.RestartError, "");

  const std::string recovered = journalBytes();
  EXPECT_EQ(outcome(recover()), "ok");
  EXPECT_EQ(journalBytes(), recovered);
  // A later restart is not the process recover left.
  restartByOperator();
  // The end phase is stable only while the recorded process still runs. Recover reports the change
  // and does not restart the service to put it right.
  EXPECT_EQ(outcome(recover()), "recovery HOLD: recorded restored process changed");
  EXPECT_EQ(systemd_->restarts, 2);
}

TEST_F(TeardownTest, RecoverAnUnboundChannel) {
  // Without a socket at all.
  activate();
  // With no socket recorded or present, the socket's phases are still written, so the sequence is
  // the same as for a bound channel.
  ASSERT_EQ(outcome(recover()), "ok");
  EXPECT_EQ(tail(phases(), 8), kRecoveryWithRestart);
  EXPECT_EQ(channelFiles(), "---");
  EXPECT_FALSE(journal().SocketAfter.Present);

  // With the runtime's own socket, never bound: it is recorded with the next phase and removed
  // against that record, instead of holding the service for ever.
  TearDown();
  SetUp();
  activate();
  createRuntimeSocket();
  // Recover saves each phase through a rename. The first saves the drop-in's removal intent, the
  // second the restart's intent, and the third, for the restart's call intent, fails. The journal
  // therefore stays at the second, and no restart has been made.
  faults::Arm(faults::Step::kRename, 3);  // stop at the restart's intent
  EXPECT_NE(outcome(recover()), "ok");
  EXPECT_EQ(phase(), "recovery_restart_intent");
  records::linuxPolicyActivationJournal j = journal();
  EXPECT_TRUE(j.SocketAfter.Present);
  EXPECT_EQ(j.SocketAfter.FileType, "socket");
  EXPECT_EQ(j.SocketAfter.UID, runtime_uid_);
  // The socket is recorded at this point but not yet removed: its removal comes only after the
  // service has been restored.
  EXPECT_TRUE(exists(plan().SocketPath));
  ASSERT_EQ(outcome(recover()), "ok");
  EXPECT_EQ(channelFiles(), "---");
  // The interrupted call made no restart, so the total is the activation's and the one of the
  // resumed recover.
  EXPECT_EQ(systemd_->restarts, 2);
}

// The activated runtime binds its socket late: after recover's entry looked and before the
// restart ended it. It is adopted once the restored process is verified, and removed.
TEST_F(TeardownTest, ASocketBoundJustBeforeTheRestartIsAdoptedAfterIt) {
  activate();
  auto o = ops();
  // The original action is copied into the lambda because the lambda replaces it in the same
  // object; calling through o here would call itself without end. The socket is created just
  // before the real restart, after recover has already looked at the path.
  o.serviceAction = [this, act = o.serviceAction](const std::string& a, const std::string& u) {
    if (a == "recover") createRuntimeSocket();
    return act(a, u);
  };
  ASSERT_EQ(outcome(readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                               plan().JournalPath, unitSHA(), o)),
            "ok");
  EXPECT_EQ(channelFiles(), "---");
  EXPECT_TRUE(journal().SocketAfter.Present);
  EXPECT_EQ(journal().SocketAfter.UID, runtime_uid_);
}

// Whatever the runtime user leaves at the socket path where no bind recorded a socket is not a
// socket the held runtime bound (a bind refuses all of these): recover removes it as stale,
// records the removal and ends as without it. A link goes, never what it names.
TEST_F(TeardownTest, AnUnboundObjectThatIsNotTheRuntimesSocketIsRemovedAsStale) {
  // Captured by reference in the rows that link to it, because the path is only known once the
  // row's own fixture has been set up.
  std::string outside;  // in the world of the row, made afresh for each
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string file_type;
  } rows[] = {
      {"a socket open to the group", [this] { createRuntimeSocket(0660); }, "socket"},
      {"a socket of another owner",
       [this] {
         createRuntimeSocket();
         // Where the two user ids are equal, as they may be when the test runs without root, a
         // change of owner would change nothing. A second hard link is made instead, which gives
         // the socket another property that a freshly bound one does not have.
         if (owner_uid_ != runtime_uid_)
           ::lchown(plan().SocketPath.c_str(), owner_uid_, 0);
         else
           ::link(plan().SocketPath.c_str(), (dir_ + "/sockets/twin").c_str());
       },
       "socket"},
      {"a regular file", [this] { writeOwned(plan().SocketPath, "x", 0600); }, "regular"},
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(plan().SocketPath.c_str(), 0600), 0); }, "fifo"},
      {"a link to a file of someone else's",
       [&] { stdfs::create_symlink(outside, plan().SocketPath); }, "symlink"},
      {"a tree with a link in it",
       [&] {
         // The tree is nested and holds a file as well as a link leading out of it, so the removal
         // has to descend without following the link.
         stdfs::create_directories(plan().SocketPath + "/a/b");
         writeOwned(plan().SocketPath + "/a/b/file", "x", 0600);
         stdfs::create_symlink(outside, plan().SocketPath + "/a/link");
       },
       "directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    outside = dir_ + "/profile/outside";
    writeOwned(outside, "not the runtime's", 0600);
    activate();
    r.arrange();
    ASSERT_EQ(outcome(recover()), "ok");
    EXPECT_EQ(channelFiles(), "---");
    EXPECT_EQ(systemd_->restarts, 2);  // the activation's and the recovery's
    // The target must survive with its content intact, whether the link stood at the socket path
    // itself or inside the tree.
    EXPECT_EQ(testing::readback_fixture::slurp(outside), "not the runtime's");
    const records::linuxPolicyActivationJournal j = journal();
    EXPECT_EQ(j.Phase, "recovered");
    EXPECT_FALSE(j.SocketAfter.Present);
    // Recorded where it happened: after the activation's phases, before the recovery's.
    std::vector<records::linuxPolicyActivationEvent> removals;
    size_t at = 0;
    for (size_t i = 0; i < j.Events.size(); ++i) {
      if (j.Events[i].Phase == "stale_socket_removed") {
        removals.push_back(j.Events[i]);
        at = i;
      }
    }
    // Exactly one removal is required before its index is used to look at the neighbouring events
    // below.
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].Removed, plan().SocketPath);
    EXPECT_EQ(removals[0].FileType, r.file_type);
    // The removal has to lie between the last activation event and the first recovery event, which
    // shows that it was recorded before recover touched the drop-in.
    EXPECT_EQ(j.Events[at - 1].Phase, "active_waiting_for_readback_binding");
    EXPECT_EQ(j.Events[at + 1].Phase, "recovery_dropin_remove_intent");
  }
}

// Once recovered, the service runs the restored process, which never had the channel: whatever
// appears at the socket path later is stale, whether or not a bind once recorded a socket there.
// It goes, the removal is recorded, and the phase and its time stay.
TEST_F(TeardownTest, AnObjectAtTheSocketPathAfterRecoveryIsRemovedAsStale) {
  // Both histories must end alike: with a bind the journal holds a recorded socket, without one it
  // holds none, and neither may protect a later object at the path.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "never bound");
    TearDown();
    SetUp();
    if (bound) {
      activateAndBind();
    } else {
      activate();
    }
    ASSERT_EQ(outcome(recover()), "ok");
    const records::linuxPolicyActivationJournal before = journal();
    writeOwned(plan().SocketPath, "x", 0600);
    ASSERT_EQ(outcome(recover()), "ok");
    EXPECT_EQ(channelFiles(), "---");
    const records::linuxPolicyActivationJournal after = journal();
    EXPECT_EQ(after.Phase, before.Phase);
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
    ASSERT_EQ(after.Events.size(), before.Events.size() + 1);
    EXPECT_EQ(after.Events.back().Phase, "stale_socket_removed");
    EXPECT_EQ(after.Events.back().FileType, "regular");
    // Nothing else moved, and the end phase is stable again.
    records::linuxPolicyActivationJournal without = after;
    // Taking the one added event off again must give back the earlier journal in full, which
    // covers the fields not compared one by one above.
    without.Events.pop_back();
    EXPECT_EQ(without, before);
    const std::string bytes = journalBytes();
    ASSERT_EQ(outcome(recover()), "ok");
    EXPECT_EQ(journalBytes(), bytes);
  }
}

// Each row starts from a bound channel and changes one thing that recover checks. In none of them
// may recover restart the service, so the count stays at the activation's one.
TEST_F(TeardownTest, RecoverRefusals) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } rows[] = {
      {"a restart phase of the activation", [this] { writePhase("activate_restart_intent"); },
       "recovery HOLD: journal not in a reconcilable state"},
      {"a phase of detach", [this] { writePhase("detach_reload_intent"); },
       "recovery HOLD: journal not in a reconcilable state"},
      {"a parent directory changed", [this] { ::chmod(plan().ControlDir.c_str(), 0750); },
       "recovery HOLD: parent directory changed"},
      {"the unit edited", [this] { writeOwned(unitPath(), unit_text_ + "#\n", 0644); },
       "recovery HOLD: current unit hash mismatch"},
      {"the control file rewritten", [this] { writeOwned(plan().ControlPath, "{}", 0644); },
       "recovery HOLD: control changed"},
      {"the drop-in rewritten", [this] { writeOwned(plan().DropInPath, "[Service]\n", 0600); },
       "recovery HOLD: drop-in changed"},
      {"the drop-in deleted while bound", [this] { stdfs::remove(plan().DropInPath); },
       "recovery HOLD: drop-in changed"},
      {"the socket recreated", [this] { replaceRuntimeSocket(); }, "recovery HOLD: socket changed"},
      {"the service not running", [this] { systemd_->active = false; },
       "recovery HOLD: current service process is ambiguous"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    activateAndBind();
    r.arrange();
    const std::string before = journalBytes();
    const std::string files = channelFiles();
    const std::string got = outcome(recover());
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(systemd_->restarts, 1);
    // Refused before any change, except the service check, which comes after the drop-in.
    if (r.name != "the service not running") {
      EXPECT_EQ(journalBytes(), before);
      EXPECT_EQ(channelFiles(), files);
    } else {
      // By this point the drop-in has been removed and two phases written, so the files and
      // journal do differ. The recorded intent lets a later recover go on from here.
      EXPECT_EQ(phase(), "recovery_restart_intent");
    }
  }
}

// A missing drop-in is accepted only when a removal intent explains it. Here none was recorded, so
// recover refuses and leaves the phase of the activation in place.
TEST_F(TeardownTest, RecoverDropInGoneBeforeTheRemovalIntentOfAnUnboundChannel) {
  activate();
  stdfs::remove(plan().DropInPath);
  EXPECT_EQ(outcome(recover()), "recovery HOLD: unbound drop-in changed");
  EXPECT_EQ(phase(), "active_waiting_for_readback_binding");
}

// At most one restart per journal: once asked for, a second is never made on the journal's word.
TEST_F(TeardownTest, TheRestartIsMadeAtMostOnce) {
  // The restart returns an error and nothing changed: held, and held again.
  activateAndBind();
  auto o = ops();
  // Returns an error and leaves the fake untouched: the old process keeps running and the restart
  // counter does not move.
  o.serviceAction = [](const std::string&, const std::string&) {
    return sys::Status(sys::Failf("systemctl restart: exit status 1"));
  };
  EXPECT_EQ(outcome(readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                               plan().JournalPath, unitSHA(), o)),
            "recovery HOLD: service restoration failed");
  records::linuxPolicyActivationJournal j = journal();
  EXPECT_EQ(j.Phase, "hold_recovery_restart_failed");
  EXPECT_TRUE(j.RecoveryAttempted);
  // The journal keeps recover's own finding that no new process appeared, not the text returned by
  // the service action.
  EXPECT_EQ(j.RestartError, "restart did not establish a verifiably new service process");
  EXPECT_EQ(outcome(recover()),
            "recovery HOLD: prior restart outcome is uncertain; refusing repeat");
  EXPECT_EQ(systemd_->restarts, 1);
  // An operator's restart (after a reload) is accepted, without one of recover's own.
  restartByOperator(/*reload_first=*/true);
  EXPECT_EQ(outcome(recover()), "ok");
  // Restarts by the operator are not counted here, so an unchanged 1 proves that recover made
  // none.
  EXPECT_EQ(systemd_->restarts, 1);
  // The flag was true after the failed attempt above. It is cleared because the process now
  // accepted did not come from a restart made by recover.
  EXPECT_FALSE(journal().RecoveryAttempted);

  // The restart returns success and the same process still runs.
  TearDown();
  SetUp();
  activateAndBind();
  o = ops();
  // Success is reported but the process stays the same. Recover compares the process before and
  // after, so the return value alone does not count as a restoration.
  o.serviceAction = [](const std::string&, const std::string&) { return sys::Ok(); };
  EXPECT_EQ(outcome(readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                               plan().JournalPath, unitSHA(), o)),
            "recovery HOLD: service process did not change");
  EXPECT_EQ(outcome(recover()),
            "recovery HOLD: prior restart outcome is uncertain; refusing repeat");

  // Interrupted after the call's intent with the activated process still there.
  TearDown();
  SetUp();
  activateAndBind();
  // One later than in the tests that stop at the restart's intent: the first three writes succeed,
  // the third being the call's intent, and the write of the outcome fails.
  faults::Arm(faults::Step::kRename, 4);  // the write after the call's intent
  o = ops();
  o.serviceAction = [](const std::string&, const std::string&) {
    return sys::Status(sys::Failf("killed"));
  };
  (void)readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(), plan().JournalPath,
                                                   unitSHA(), o);
  EXPECT_EQ(phase(), "recovery_restart_call_intent");
  // The recorded call intent is enough to refuse. Nothing says whether the restart was carried
  // out, and the activated process is still the one running.
  EXPECT_EQ(outcome(recover()),
            "recovery HOLD: prior restart outcome is uncertain; refusing repeat");
  EXPECT_EQ(systemd_->restarts, 1);

  // The restart returned an error, but a new process is there: restored, and the error kept.
  TearDown();
  SetUp();
  activateAndBind();
  // Number 2 is recover's restart. The fake returns an error for it but still brings up a new
  // process, hence the PID 5001 and the two restarts below.
  systemd_->fail_action = 2;
  EXPECT_EQ(outcome(recover()), "ok");
  j = journal();
  EXPECT_EQ(j.RestartError, "service operation returned error after new process observed");
  EXPECT_EQ(j.RecoveryPID, 5001);
  EXPECT_EQ(systemd_->restarts, 2);
}

TEST_F(TeardownTest, AServiceReplacedMeanwhileIsAccepted) {
  activateAndBind();
  faults::Arm(faults::Step::kRename, 3);  // stop at the restart's intent
  (void)recover();
  EXPECT_EQ(phase(), "recovery_restart_intent");
  // The drop-in is already gone from disk here, but systemd has not been reloaded and still holds
  // the environment it read from it.
  EXPECT_EQ(channelFiles(), "-CS");

  // Restarted without a reload, systemd still names the channel for a process that is not the
  // activated one: which environment it runs with cannot be told.
  restartByOperator();
  EXPECT_EQ(outcome(recover()), "recovery HOLD: current service process is ambiguous");
  // Reloaded and restarted: accepted as it is, no restart of recover's own.
  restartByOperator(/*reload_first=*/true);
  // Taken after the operator's restart, so the comparison below isolates what recover does,
  // however the fake counts.
  const int restarts = systemd_->restarts;
  EXPECT_EQ(outcome(recover()), "ok");
  EXPECT_EQ(systemd_->restarts, restarts);
  records::linuxPolicyActivationJournal j = journal();
  EXPECT_FALSE(j.RecoveryAttempted);
  // The process recorded as restored is the one the operator started, read from the fake because
  // its number depends on how many restarts came before.
  EXPECT_EQ(j.RecoveryPID, systemd_->main_pid);
  EXPECT_EQ(channelFiles(), "---");
}

// Calls the process check directly. The channel's environment is accepted only on the process that
// the journal records as activated, and only with the channel's exact values; changing either one
// is refused.
TEST_F(TeardownTest, RecoveryServiceProcess) {
  auto record = activate();
  const auto p = plan();
  records::linuxPolicyActivationJournal j = journal();
  auto o = ops();
  // The activated process with the channel's own values is accepted.
  auto current = readback::recoveryServiceProcess(
      records::linuxPolicyActivationPlacesFor(sys::fs::PlanDirectories(), p), o, p, j);
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->PID, 5000);
  EXPECT_EQ(current->Start, testing::fakeStart(5000));

  // The PID 4294967296 is 2 to the power of 32, one more than the largest 32-bit value, so it must
  // fail as out of range. Cut down to 32 bits it would become 0 and be reported as an invalid PID
  // instead.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } rows[] = {
      {"inactive", [this] { systemd_->active = false; }, "service identity unavailable"},
      {"a PID beyond 32 bits", [this] { systemd_->main_pid = 4294967296; },
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"PID 0", [this] { systemd_->main_pid = 0; }, "invalid service PID"},
      {"the base unit edited", [this] { writeOwned(unitPath(), "[Service]\n", 0644); },
       "service base unit changed"},
      {"another process with the channel's environment", [this] { restartByOperator(); },
       "temporary transport remains active on unexpected process"},
      {"the activated process with another socket path",
       [this] {
         // The 13 is the length of the name being replaced. PID and start time stay those of the
         // activated process, so the refusal can only come from the different socket path.
         std::string env = systemd_->env;
         env.replace(env.find("readback.sock"), 13, "other.sock");
         std::snprintf(systemd_->env, sizeof systemd_->env, "%s", env.c_str());
       },
       "temporary transport remains active on unexpected process"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The whole fake is copied and put back after the row, so the single activation above serves
    // all rows.
    const testing::FakeSystemd saved = *systemd_;
    r.arrange();
    auto got = readback::recoveryServiceProcess(
        records::linuxPolicyActivationPlacesFor(sys::fs::PlanDirectories(), p), o, p, j);
    // Must stop the test on an unexpected success, because the error is read on the next line.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.want);
    *systemd_ = saved;
    // The unit file is on disk and not part of the saved fake, so it is restored separately;
    // otherwise the row that edits it would make the later ones fail for the wrong reason.
    writeOwned(unitPath(), unit_text_, 0644);
  }
}

}  // namespace
}  // namespace harbex::host
