// kill -9 and failed writes at every durable step of the readback channel's teardown, and of the
// activation itself: each interrupted teardown, run again, ends in its end phase with at most one
// restart per journal, or is refused with the message of the one window an operator must
// resolve; each interrupted activation leaves a journal that recover takes back or that holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readback/readback_channel_fixture.hpp"
#include "support/outcome.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
namespace faults = sys::fs::faults;

// The durable steps of a teardown: those of each phase write, in the order it takes them, and
// the unlink of each file it removes (whose directory sync is one more kDirSync).
constexpr faults::Step kTeardownSteps[] = {faults::Step::kWrite, faults::Step::kSync,
                                           faults::Step::kRename, faults::Step::kDirSync,
                                           faults::Step::kUnlink};

std::string stepName(faults::Step step) {
  switch (step) {
    case faults::Step::kWrite:
      return "write";
    case faults::Step::kSync:
      return "sync";
    case faults::Step::kOwner:
      return "owner";
    case faults::Step::kMode:
      return "mode";
    case faults::Step::kRename:
      return "rename";
    case faults::Step::kLink:
      return "link";
    case faults::Step::kDirSync:
      return "dirsync";
    case faults::Step::kUnlink:
      return "unlink";
  }
  return "?";
}

// What a teardown is driven from and to.
struct Teardown {
  std::string name;
  std::function<void()> setup;                    // brings a fresh world to the teardown's start
  std::function<sys::Status()> run;               // the teardown, as its caller calls it
  std::string end;                                // its end phase
  std::set<std::string> accepted;                 // the phases it takes
  std::map<std::string, std::string> hold_after;  // each hold phase -> the intent it follows
  // What its clean run removes: channel files, and stale objects at the socket path, each with
  // one sync of its directory.
  int removals = 0;
  int moves = 0;  // the subdirectories a stale tree's removal moves up into it
};

class ReadbackCrashTest : public testing::ReadbackChannelTest {
 protected:
  void fresh() {
    TearDown();
    SetUp();
  }

  // The restarts a teardown made since the activation's one.
  int recoveryRestarts() const { return systemd_->restarts - 1; }

  // Runs `t` again after an interruption and checks the outcome; returns it ("ok" or the
  // refusal) for the table of windows.
  std::string resume(const Teardown& t, const std::string& where) {
    SCOPED_TRACE(t.name + " interrupted at " + where + ", journal in " + phase());
    const std::string left = phase();
    const std::string got = outcome(t.run());
    if (got == "ok") {
      EXPECT_EQ(phase(), t.end);
      EXPECT_LE(recoveryRestarts(), 1);
      EXPECT_EQ(channelFiles(), t.end == "detached_hold_active" ? "-CS" : "---");
      // Nothing but the journal in its directory: a dead writer's temporary was swept.
      size_t names = 0;
      for (const auto& entry : stdfs::directory_iterator(dir_ + "/profile/private")) {
        (void)entry;
        ++names;
      }
      EXPECT_EQ(names, 1u);
      // The end phase is stable.
      EXPECT_EQ(outcome(t.run()), "ok");
    } else {
      // The only window: recover asked for its one restart and the activated process still
      // runs, so whether the restart happened cannot be told.
      EXPECT_EQ(t.name.rfind("recover", 0), 0u);
      EXPECT_EQ(got, "recovery HOLD: prior restart outcome is uncertain; refusing repeat");
      EXPECT_TRUE(left == "recovery_restart_call_intent" || left == "hold_recovery_restart_failed")
          << left;
      EXPECT_EQ(recoveryRestarts(), 0);
      EXPECT_EQ(systemd_->main_pid, journal().ActivatedPID);
    }
    return got;
  }

  // Every interruption point of `t`, each from a fresh world; `windows` collects the points
  // whose resume holds for an operator. Returns the phases seen left behind.
  std::set<std::string> sweep(const Teardown& t, std::vector<std::string>& windows) {
    std::set<std::string> seen;
    // A clean run: the phases it writes and the service actions it asks for.
    fresh();
    t.setup();
    const size_t first = phases().size();
    const int actions_before = systemd_->actions;
    EXPECT_EQ(outcome(t.run()), "ok") << t.name;
    const std::vector<std::string> all = phases();
    const std::vector<std::string> path(all.begin() + static_cast<long>(first), all.end());
    const int actions = systemd_->actions - actions_before;
    EXPECT_FALSE(path.empty()) << t.name;

    auto note = [&](const std::string& where, const std::string& got) {
      if (got != "ok") windows.push_back(t.name + ": " + where + " (" + got + ")");
    };
    // kill -9 at each durable step of each kind: the phase writes' and the removals' of the
    // channel's files (their unlinks and the syncs of their directories). How many there are of
    // a kind is what the kills find: the first that does not kill has run out of them.
    std::map<faults::Step, int> counts;
    std::map<std::string, int> first_dirsync_leaving;  // phase -> the first dirsync kill left it
    for (faults::Step step : kTeardownSteps) {
      for (int n = 1;; ++n) {
        fresh();
        t.setup();
        const bool killed = testing::killedInChild([&] {
          faults::Arm(step, n, faults::Action::kKill);
          (void)t.run();
        });
        if (!killed) break;
        if (n >= 64) {
          ADD_FAILURE() << t.name << " never ran out of " << stepName(step) << " steps";
          break;
        }
        counts[step] = n;
        const std::string left = phase();
        if (step == faults::Step::kDirSync) first_dirsync_leaving.emplace(left, n);
        const std::string where = stepName(step) + " " + std::to_string(n) + " (" + left + ")";
        seen.insert(left);
        note(where, resume(t, where));
      }
    }
    // One rename and one sync of each journal write (a phase's, or a removal's record), one sync
    // after each removal, and one move of each subdirectory of a stale tree.
    EXPECT_EQ(counts[faults::Step::kRename], static_cast<int>(path.size()) + t.moves) << t.name;
    EXPECT_EQ(counts[faults::Step::kDirSync], static_cast<int>(path.size()) + t.removals) << t.name;
    // kill -9 at each service action: before it, after its reload, after all of it.
    for (int m = 1; m <= actions; ++m) {
      for (int point = 0; point <= 2; ++point) {
        fresh();
        t.setup();
        systemd_->kill_action = systemd_->actions + m;
        systemd_->kill_point = point;
        EXPECT_TRUE(testing::killedInChild([&] { (void)t.run(); }));
        systemd_->kill_action = 0;
        const std::string where = "service action " + std::to_string(m) +
                                  (point == 0   ? " before it"
                                   : point == 1 ? " after its reload"
                                                : " after it");
        seen.insert(phase());
        note(where, resume(t, where));
      }
    }
    // The Nth phase write fails before its rename, or after it (the directory sync), and the
    // Nth removal fails at its unlink or at the sync after it.
    for (faults::Step step :
         {faults::Step::kRename, faults::Step::kDirSync, faults::Step::kUnlink}) {
      for (int n = 1; n <= counts[step]; ++n) {
        fresh();
        t.setup();
        faults::Arm(step, n);
        EXPECT_NE(outcome(t.run()), "ok");
        faults::Disarm();
        const std::string where =
            "failed " + stepName(step) + " " + std::to_string(n) + " (" + phase() + ")";
        seen.insert(phase());
        note(where, resume(t, where));
      }
    }
    // The hold phases, as a failed change leaves them: the intent written, the change not made
    // (killed at the sync of the intent's own write, the first to leave the journal there).
    for (const auto& [hold, intent] : t.hold_after) {
      for (bool replaced : {false, true}) {
        if (replaced && hold != "hold_recovery_restart_failed") continue;
        fresh();
        t.setup();
        auto at = first_dirsync_leaving.find(intent);
        if (at == first_dirsync_leaving.end()) {
          ADD_FAILURE() << "no phase " << intent << " in " << t.name;
          return seen;
        }
        EXPECT_TRUE(testing::killedInChild([&] {
          faults::Arm(faults::Step::kDirSync, at->second, faults::Action::kKill);
          (void)t.run();
        }));
        EXPECT_EQ(phase(), intent);
        writePhase(hold);
        // A restart that failed may still have replaced the process.
        if (replaced) restartByOperator(/*reload_first=*/true);
        const std::string where = hold + (replaced ? " with a new process" : "");
        seen.insert(hold);
        note(where, resume(t, where));
      }
    }
    return seen;
  }

  // Every interruption point of `t`; checks that each accepted phase was resumed from, prints
  // and returns the windows.
  std::vector<std::string> sweepTeardown(const Teardown& t) {
    std::vector<std::string> windows;
    const std::set<std::string> seen = sweep(t, windows);
    for (const std::string& p : t.accepted) {
      if (p == t.end) continue;
      EXPECT_TRUE(seen.contains(p)) << t.name << " was never resumed from " << p;
    }
    for (const std::string& w : windows) std::printf("window: %s\n", w.c_str());
    return windows;
  }

  Teardown detachTeardown() {
    Teardown t;
    t.name = "detach";
    t.setup = [this] { record_ = activateAndBind(); };
    t.run = [this] {
      return readback::detachLinuxNativePolicyReadbackActivation(sys::fs::PlanDirectories(),
                                                                 unitSHA(), ops(), record_);
    };
    t.end = "detached_hold_active";
    t.accepted = {"active_readback_bound",     "detach_dropin_remove_intent",
                  "hold_detach_dropin_remove", "detach_reload_intent",
                  "hold_detach_reload_failed", "detached_hold_active"};
    t.hold_after = {{"hold_detach_dropin_remove", "detach_dropin_remove_intent"},
                    {"hold_detach_reload_failed", "detach_reload_intent"}};
    t.removals = 1;  // the drop-in
    return t;
  }

  Teardown finalizeTeardown() {
    Teardown t;
    t.name = "finalize";
    t.setup = [this] {
      record_ = activateAndBind();
      ASSERT_EQ(outcome(readback::detachLinuxNativePolicyReadbackActivation(
                    sys::fs::PlanDirectories(), unitSHA(), ops(), record_)),
                "ok");
      // The upgrade replaced the held process.
      restartByOperator();
    };
    t.run = [this] {
      return readback::finalizeLinuxNativePolicyReadbackActivation(sys::fs::PlanDirectories(),
                                                                   unitSHA(), ops(), record_);
    };
    t.end = "finalized";
    t.accepted = {"detached_hold_active",
                  "finalize_remove_intent",
                  "hold_finalize_control",
                  "finalize_control_removed",
                  "finalize_socket_remove_intent",
                  "hold_finalize_socket",
                  "finalized"};
    t.hold_after = {{"hold_finalize_control", "finalize_remove_intent"},
                    {"hold_finalize_socket", "finalize_socket_remove_intent"}};
    t.removals = 2;  // the control file and the socket
    return t;
  }

  Teardown recoverTeardown(const std::string& from) {
    Teardown t;
    t.name = "recover from " + from;
    t.setup = [this, from] {
      if (from == "active_readback_bound") {
        activateAndBind();
      } else if (from == "active_waiting_for_readback_binding (runtime socket unbound)") {
        activate();
        createRuntimeSocket();
      } else if (from == kStaleTree) {
        activate();
        plantStaleTree();
      } else {
        // An activation stopped before its restart: the control file made, the restart not.
        auto o = ops();
        o.precondition = [](const std::string& stage, const auto&) {
          return stage == "before-restart" ? sys::Status(sys::Failf("no")) : sys::Ok();
        };
        EXPECT_FALSE(
            readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), o, plan()));
        EXPECT_EQ(phase(), "hold_pre_restart_identity_changed");
      }
    };
    t.run = [this] {
      return readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                        plan().JournalPath, unitSHA(), ops());
    };
    t.end = "recovered";
    t.accepted = {"recovery_dropin_remove_intent",  "hold_recovery_dropin_remove",
                  "recovery_restart_intent",        "recovery_restart_call_intent",
                  "hold_recovery_restart_failed",   "recovery_service_restored",
                  "recovery_control_remove_intent", "hold_recovery_control_remove",
                  "recovery_control_removed",       "recovery_socket_remove_intent",
                  "hold_recovery_socket_remove",    "recovered"};
    t.hold_after = {{"hold_recovery_dropin_remove", "recovery_dropin_remove_intent"},
                    {"hold_recovery_control_remove", "recovery_control_remove_intent"},
                    {"hold_recovery_socket_remove", "recovery_socket_remove_intent"}};
    if (from.starts_with("active")) {
      t.hold_after["hold_recovery_restart_failed"] = "recovery_restart_call_intent";
      t.removals = 3;  // the drop-in, the control file and the socket, or what was stale there
      if (from == kStaleTree) t.moves = 1;  // a/b, up into the tree
    } else {
      // Never restarted: no restart phases of its own to fail.
      t.accepted.erase("recovery_restart_call_intent");
      t.accepted.erase("hold_recovery_restart_failed");
      t.removals = 2;  // the drop-in and the control file
    }
    return t;
  }

  static constexpr const char* kStaleTree =
      "active_waiting_for_readback_binding (a stale tree at the socket path)";

  // What the runtime user may leave where its socket goes: a tree with a file, a FIFO and a
  // link to a file of someone else's in it, two levels deep.
  void plantStaleTree() {
    const std::string top = plan().SocketPath;
    stdfs::create_directories(top + "/a/b");
    writeOwned(top + "/a/file", "x", 0600);
    ASSERT_EQ(::mkfifo((top + "/a/b/fifo").c_str(), 0600), 0);
    writeOwned(outside(), "not the runtime's", 0600);
    stdfs::create_symlink(outside(), top + "/a/b/link");
  }
  std::string outside() const { return dir_ + "/profile/outside"; }

  records::linuxNativePolicyReadbackActivation record_;
};

// The windows an operator resolves: recover's one restart asked for (the call's intent is on
// disk) while the activated process still runs, so whether the restart happened cannot be told.
// `call_sync` is the directory sync of the call's intent: the fourth, after the first phase
// write's, the drop-in's removal's and the second phase write's (two more when a stale object was
// removed and recorded first).
std::vector<std::string> restartWindows(const std::string& teardown, int call_sync = 4) {
  const std::string hold = " (recovery HOLD: prior restart outcome is uncertain; refusing repeat)";
  const std::string sync = "dirsync " + std::to_string(call_sync);
  return {teardown + ": " + sync + " (recovery_restart_call_intent)" + hold,
          teardown + ": service action 1 before it" + hold,
          teardown + ": service action 1 after its reload" + hold,
          teardown + ": failed " + sync + " (recovery_restart_call_intent)" + hold,
          teardown + ": hold_recovery_restart_failed" + hold};
}

TEST_F(ReadbackCrashTest, Detach) {
  EXPECT_EQ(sweepTeardown(detachTeardown()), std::vector<std::string>{});
}

TEST_F(ReadbackCrashTest, Finalize) {
  EXPECT_EQ(sweepTeardown(finalizeTeardown()), std::vector<std::string>{});
}

TEST_F(ReadbackCrashTest, RecoverABoundChannel) {
  EXPECT_EQ(sweepTeardown(recoverTeardown("active_readback_bound")),
            restartWindows("recover from active_readback_bound"));
}

TEST_F(ReadbackCrashTest, RecoverAnUnboundChannelWithTheRuntimesSocket) {
  const std::string from = "active_waiting_for_readback_binding (runtime socket unbound)";
  EXPECT_EQ(sweepTeardown(recoverTeardown(from)), restartWindows("recover from " + from));
}

// The stale tree's removal (its unlinks, the directory's sync) and its record (a journal write)
// killed and failed at each step like the rest: the rerun removes what is left of it, the link's
// target stays.
TEST_F(ReadbackCrashTest, RecoverAnUnboundChannelWithAStaleTreeAtTheSocketPath) {
  EXPECT_EQ(sweepTeardown(recoverTeardown(kStaleTree)),
            restartWindows(std::string("recover from ") + kStaleTree, 6));
  EXPECT_EQ(testing::readback_fixture::slurp(outside()), "not the runtime's");
}

TEST_F(ReadbackCrashTest, RecoverAnActivationStoppedBeforeItsRestart) {
  EXPECT_EQ(sweepTeardown(recoverTeardown("hold_pre_restart_identity_changed")),
            std::vector<std::string>{});
}

// The activation killed at each of its durable steps and service-action points: what it leaves,
// and what recover then makes of it.
TEST_F(ReadbackCrashTest, AnInterruptedActivationIsRecoveredOrHeld) {
  struct Point {
    faults::Step step;
    int nth;
    int action_point;  // -1: a durable step; else the activation's restart at that point
  };
  std::vector<Point> points;
  // The journal's first version, seven phase writes, and the drop-in's and the control file's
  // first versions with their owner change: every durable step that the activation makes (13
  // syncs at most of one kind).
  for (faults::Step step : {faults::Step::kWrite, faults::Step::kSync, faults::Step::kOwner,
                            faults::Step::kMode, faults::Step::kRename, faults::Step::kDirSync}) {
    for (int n = 1; n <= 14; ++n) points.push_back({step, n, -1});
  }
  for (int point = 0; point <= 2; ++point) points.push_back({faults::Step::kWrite, 0, point});

  std::map<std::string, std::string> by_phase;  // phase left -> what recover said
  for (const Point& p : points) {
    fresh();
    const std::string where = p.action_point >= 0
                                  ? "restart point " + std::to_string(p.action_point)
                                  : stepName(p.step) + " " + std::to_string(p.nth);
    SCOPED_TRACE(where);
    if (p.action_point >= 0) {
      systemd_->kill_action = 1;
      systemd_->kill_point = p.action_point;
    }
    const bool killed = testing::killedInChild([&] {
      if (p.action_point < 0) faults::Arm(p.step, p.nth, faults::Action::kKill);
      (void)readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), plan());
    });
    systemd_->kill_action = 0;
    if (!killed) continue;  // fewer steps of that kind than n
    if (!exists(plan().JournalPath)) {
      // Killed before the journal's first version took its name: nothing else was made.
      EXPECT_EQ(channelFiles(), "---");
      EXPECT_EQ(outcome(readback::recoverLinuxNativePolicyReadback(
                    sys::fs::PlanDirectories(), plan().JournalPath, unitSHA(), ops())),
                "open " + plan().JournalPath + ": no such file or directory");
      by_phase["(no journal)"] = "nothing to recover";
      continue;
    }
    const std::string left = phase();
    const int restarts = systemd_->restarts;
    const std::string got = outcome(readback::recoverLinuxNativePolicyReadback(
        sys::fs::PlanDirectories(), plan().JournalPath, unitSHA(), ops()));
    by_phase[left] = got;
    if (got == "ok") {
      EXPECT_EQ(channelFiles(), "---");
      EXPECT_LE(systemd_->restarts - restarts, 1);
      // Never restarted by the activation: recover does not restart either.
      if (restarts == 0) {
        EXPECT_EQ(systemd_->restarts, 0);
      }
    } else {
      EXPECT_EQ(got, "recovery HOLD: journal not in a reconcilable state");
    }
  }
  const std::map<std::string, std::string> expected = {
      {"(no journal)", "nothing to recover"},
      {"prepared", "ok"},
      {"dropin_create_intent", "ok"},
      {"dropin_created", "ok"},
      {"control_create_intent", "ok"},
      {"control_created", "ok"},
      {"activate_restart_intent", "recovery HOLD: journal not in a reconcilable state"},
      {"activate_restart_returned", "recovery HOLD: journal not in a reconcilable state"},
      {"active_waiting_for_readback_binding", "ok"},
  };
  EXPECT_EQ(by_phase, expected);
}

}  // namespace
}  // namespace harbex::host
