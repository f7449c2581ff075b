"""activate-host, the updater's update-transaction (cutting over, and rolling back a candidate
that fails to start) and abort-linux-activation killed with SIGKILL after each of their durable
writes and changing systemctl calls (tests/support/crash.py), then run again. No file is torn,
the high-water never lowers, and every case ends complete, rolled back, or refused with the
exact message for what the kill left; an activation never leaves the service stopped with every
command refusing. The windows of abort-linux-activation that do not resume (its rollback is not
resumed by any command) are pinned with what the operator then finds."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import activation_fixture  # noqa: E402
import crash  # noqa: E402
import install_fixture  # noqa: E402
import sandbox  # noqa: E402
from activation_fixture import UNRECORDED, UPDATER  # noqa: E402

ROLLED_BACK = f"activation failed and rolled back: {UNRECORDED}"


class ActivationCrash(activation_fixture.ActivationTest):
    def host(self, mode="ready", bind=False):
        """A fresh host: release a running as sequence 1, b staged as sequence 2."""
        self.fresh_host()
        a, b = self.upgrade(mode=mode)
        binding = activation_fixture.bound_installation(b, 2)[1] if bind else []
        self.fake.forget_calls()
        return a, b, binding

    def rerun(self):
        """activate-host again after a kill, and the updater it may start."""
        r = self.activate()
        if r.code == 0 and json.loads(r.stdout)["status"] == "updater_started":
            self.wait_updater()
        return r

    def assertComplete(self, a, b):
        self.assertEqual(self.journal()["status"], "completed")
        self.assertRuns(b)
        self.assertState(2, desired=b.record(2), active=b.record(2), previous=a.record(1))
        self.assertEqual(self.attestation()["active"]["sha256"], b.sha256)

    def assertRolledBack(self, a):
        journal = self.journal()
        self.assertEqual(journal["status"], "rolled_back", journal)
        self.assertRuns(a)
        self.assertState(2, desired=a.record(1), active=a.record(1))
        self.assertEqual(self.attestation()["active"]["sha256"], a.sha256)
        self.assertIn(f"\nExecStart={a.target} run\n", self.unit_text())

    def test_activate_host_killed_anywhere_completes_on_the_next_run(self):
        ctx = {}

        def prepare():
            ctx["a"], ctx["b"], _ = self.host()

        def run(env):
            return self.activate(ctx["b"], env=env)

        def own_calls():
            # The updater's own calls come after its start; they are not activate-host's.
            calls = self.fake.verbs()
            return calls[:calls.index(f"start {UPDATER}") + 1]

        outcomes = {}

        def check(point, result):
            a, b = ctx["a"], ctx["b"]
            self.wait_updater()  # one the killed run may have started
            self.assertNothingTorn()
            self.assertRuns(a if self.journal()["status"] != "completed" else b)
            again = self.rerun()
            self.assertEqual(again.code, 0, again)
            self.assertComplete(a, b)
            outcomes[str(point)] = json.loads(again.stdout)["status"]

        points = crash.sweep(prepare, run, check, calls=own_calls)
        self.assertEqual({p.kind for p in points}, {"write", "systemctl"})
        # Killed once the updater had started, the updater completed on its own.
        self.assertEqual(outcomes[str(points[-1])], "already_active")

    def sweep_updater(self, mode, bind=False):
        ctx = {}

        def prepare():
            ctx["a"], ctx["b"], ctx["binding"] = self.host(mode, bind)

        def start():
            # A delay long enough for the admission poll to see the updater before the kills.
            return self.activate(ctx["b"], extra=ctx["binding"], delay=300)

        outcomes = {}

        def check(point):
            a, b = ctx["a"], ctx["b"]
            self.assertNothingTorn()
            status = self.journal()["status"]
            marked = install_fixture.same_release(self.state().get("active"), b.record(2))
            again = self.rerun()
            self.assertNothingTorn()
            if mode == "ready" and (status == "completed" or marked):
                # Cut over before the kill: the rerun records (or finds) the completion.
                self.assertEqual(json.loads(again.stdout)["status"], "already_active", again)
                self.assertComplete(a, b)
            elif status == "pending":
                # Killed between the stop and mark active, or inside the rollback: the rerun
                # finishes the rollback and refuses this activation with its outcome.
                self.assertFails(again, ROLLED_BACK)
                self.assertRolledBack(a)
            else:
                self.assertEqual(status, "rolled_back")
                self.assertEqual(json.loads(again.stdout)["status"], "already_active", again)
                self.assertRolledBack(a)
            outcomes[str(point)] = (status, again.code)
            # Whatever the kill left, the host then takes the next activation as usual.
            self.assertEqual(self.rerun().code, 0)

        points = self.updater_sweep(prepare, start, check)
        return points, outcomes

    def test_the_updater_killed_during_the_cutover(self):
        points, outcomes = self.sweep_updater("ready")
        verbs = [p.what for p in points if p.kind == "systemctl"]
        self.assertEqual(verbs, [f"stop {self.UNIT}", "daemon-reload", f"enable {self.UNIT}",
                                 f"start {self.UNIT}"])
        self.assertIn(("pending", 1), outcomes.values())  # rolled back on the rerun
        self.assertIn(("pending", 0), outcomes.values())  # completed on the rerun

    def test_the_updater_killed_during_the_rollback_of_a_failing_candidate(self):
        # With an installer transaction: a rerun that finds the helper's rollback done does not
        # run the helper again (its proof would refuse a rolled-back transaction).
        points, outcomes = self.sweep_updater("exit", bind=True)
        verbs = [p.what for p in points if p.kind == "systemctl"]
        self.assertEqual(verbs.count(f"stop {self.UNIT}"), 2)
        self.assertEqual(verbs.count(f"start {self.UNIT}"), 2)
        self.assertEqual({s for s, _ in outcomes.values()}, {"pending", "rolled_back"})

    def test_the_updater_killed_right_after_the_installers_helper(self):
        a, b, binding = self.host("exit", bind=True)
        self.updater_env(HARBEX_HELPER_MODE="kill-caller")
        self.assertEqual(self.activate(b, extra=binding).code, 0)
        self.wait_updater()
        self.assertEqual(self.journal()["status"], "pending")
        self.assertIsNone(self.running_image())  # the candidate stopped, nothing restarted
        self.updater_env()
        self.assertFails(self.rerun(), ROLLED_BACK)
        self.assertRolledBack(a)

    def test_abort_killed_anywhere_is_refused_as_the_kill_left_it(self):
        """The abort's rollback is not resumed: a rerun refuses with the proof that the partial
        rollback broke. Pins the windows (see the closing note of the activation issue)."""
        ctx = {}

        def prepare():
            ctx["a"], ctx["b"], ctx["binding"] = self.host(bind=True)
            self.activated(ctx["b"], extra=ctx["binding"])
            self.fake.forget_calls()

        def run(env):
            return self.lifecycle(["abort-linux-activation", f"--expected-sha256={ctx['b'].sha256}"]
                                  + ctx["binding"], env=env)

        not_running = "Linux activation abort candidate service image is not running"
        not_bound = "Linux runtime transaction does not bind the activation target"
        not_completed = "Linux activation abort does not match a completed native transaction"
        table = {}

        def check(point, result):
            self.assertNothingTorn()
            running = self.running_image()
            again = run({})
            self.assertEqual((again.code, again.out), (1, ""), again)
            message = again.err.strip()
            self.assertIn(message, (not_running, not_bound, not_completed), point)
            if message == not_completed:
                self.assertRolledBack(ctx["a"])
            # Right after a start the unit's process may not have reached its image yet.
            table[str(point)] = (message, "service runs " + ("the predecessor"
                                                             if running == ctx["a"].target
                                                             else "the candidate"
                                                             if running == ctx["b"].target
                                                             else "nothing" if running is None
                                                             else "a process still starting"))

        crash.sweep(prepare, run, check, calls=self.fake.verbs)
        crash.print_table("abort-linux-activation", table.items())
        # After the candidate's stop and before the predecessor's start the service is down,
        # and no command of this system restarts it.
        self.assertIn((not_running, "service runs nothing"), table.values())


if __name__ == "__main__":
    sandbox.main()
