"""The crash tests of the activation (tests/cli/test_activation_*crash*.py), split over several
files by command and kind of kill point so that each stays short.

`ActivationCrashTest`: hosts for activate-host and the updater's update-transaction killed at
each durable write and changing systemctl call (crash.py), the rerun, and the two end states an
attempt reaches (complete, rolled back).

`AbortCrashTest`: abort-linux-activation killed after each of its durable writes and changing
systemctl calls, and right after the installer's helper finished its rollback, then run again.
The abort's rollback is not resumed by any command, so every rerun refuses with the proof that
the partial rollback broke; each kill point falls in one window of `WINDOWS`, whose recovery
steps are applied and end on a whole host: the service runs the predecessor's image, the release
state and its attestation name it as active and desired, the installer's transaction reads
rolled back and no temporary is left.
"""

import json
import os
import subprocess
import time

import activation_fixture
import crash
import install_fixture
import sandbox
from activation_fixture import UNRECORDED

ROLLED_BACK = f"activation failed and rolled back: {UNRECORDED}"


class ActivationCrashTest(activation_fixture.ActivationTest):
    """The hosts, reruns and end states of the activation's crash tests."""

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

    def sweep_updater(self, mode, bind=False):
        ctx = {}

        def prepare():
            ctx["a"], ctx["b"], ctx["binding"] = self.host(mode, bind)

        def start():
            # A delay long enough for the admission poll to see the updater before the kills.
            return self.activate(ctx["b"], extra=ctx["binding"], delay=300)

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
            # Whatever the kill left, the host then takes the next activation as usual (the end
            # state is checked above at every point; the further run once per outcome).
            if crash.first_in_window((status, again.code)):
                self.assertEqual(self.rerun().code, 0)
            return status, again.code

        points = self.updater_sweep(prepare, start, check)
        return points, {str(p): p.outcome for p in points}


NOT_RUNNING = "Linux activation abort candidate service image is not running"
NOT_BOUND = "Linux runtime transaction does not bind the activation target"
NOT_COMPLETED = "Linux activation abort does not match a completed native transaction"

# The windows: the rerun's refusal and what the kill left -> the operator's recovery steps and
# the end state they reach ("rolled back": the predecessor is the active release again, its
# previous cleared; "activated back": rollback-host made the predecessor active through the
# updater, the candidate its previous).
WINDOWS = {
    # After the candidate's stop: nothing else changed, so the candidate is started again and
    # the abort then runs whole.
    "after the candidate's stop": (NOT_RUNNING, ("systemctl start", "abort-linux-activation"),
                                   "rolled back"),
    # After the installer's helper: the transaction no longer proves "activated", while the
    # release state still names the candidate active and desired. Registering the predecessor
    # would leave the state on the candidate and every activation refused; the candidate is
    # started again and rollback-host cuts back to the predecessor through the updater.
    "after the installer's helper": (NOT_BOUND, ("systemctl start", "rollback-host <previous>"),
                                     "activated back"),
    # After the release-state rollback, up to the predecessor's enable: the predecessor is the
    # active release but does not run (the attestation may still name the candidate).
    "after the release state's rollback": (
        NOT_BOUND, ("register-service --service-executable=<previous>", "systemctl start",
                    "activate-host"), "rolled back"),
    # After the predecessor's start: only the readiness wait and the journal's last record were
    # missing; activate-host finds the predecessor active and publishes the attestation again.
    "after the predecessor's start": (NOT_BOUND, ("activate-host",), "rolled back"),
    "after the final journal write": (NOT_COMPLETED, (), "rolled back"),
}


class AbortCrashTest(activation_fixture.ActivationTest):
    def systemctl(self, *args):
        subprocess.run([self.fake.PROGRAM, *args], env=self.fake.env(), check=True)

    def wait_runs(self, release, timeout=30):
        """Until the unit's process shows the release's image (a start returns before the
        stand-in's child has reached it)."""
        deadline = time.monotonic() + timeout
        while self.running_image() != release.target:
            if time.monotonic() > deadline:
                self.assertRuns(release)
            time.sleep(0.05)

    def window(self, message, killed_state, running, a, b):
        active = (killed_state.get("active") or {}).get("sha256")
        if message == NOT_RUNNING:
            self.assertIsNone(running)
            return "after the candidate's stop"
        if message == NOT_COMPLETED:
            return "after the final journal write"
        self.assertEqual(message, NOT_BOUND)
        if active == b.sha256:
            self.assertIsNone(running)
            return "after the installer's helper"
        self.assertEqual(active, a.sha256)
        if running is None:
            return "after the release state's rollback"
        return "after the predecessor's start"

    def recover(self, steps, a, b, abort):
        for step in steps:
            if step == "systemctl start":
                self.systemctl("start", self.UNIT)
                self.wait_runs(a if f"\nExecStart={a.target} run\n" in self.unit_text() else b)
            elif step == "abort-linux-activation":
                r = abort({})
                self.assertEqual((r.code, json.loads(r.stdout)["status"]), (0, "rolled_back"), r)
            elif step == "rollback-host <previous>":
                r = self.lifecycle(["rollback-host", f"--expected-sha256={a.sha256}",
                                    f"--activation-delay-ms={activation_fixture.ADMITTED_DELAY_MS}"])
                self.assertEqual((r.code, json.loads(r.stdout)["status"]), (0, "updater_started"), r)
                self.wait_updater()
            elif step == "register-service --service-executable=<previous>":
                r = sandbox.run(["register-service", f"--service-executable={a.target}"],
                                env=self.fake.env())
                self.assertEqual(r.code, 0, r)
            elif step == "activate-host":
                self.wait_runs(a)
                r = self.activate(a)
                self.assertEqual((r.code, json.loads(r.stdout)["status"]), (0, "already_active"), r)
            else:
                raise ValueError(step)

    def assertWhole(self, end, a, b, inst, window):
        self.assertNothingTorn()
        self.wait_runs(a)
        self.assertIn(f"\nExecStart={a.target} run\n", self.unit_text())
        journal = self.journal()
        if end == "activated back":
            self.assertState(2, desired=a.record(1), active=a.record(1), previous=b.record(2))
            self.assertEqual((journal["status"], journal["target"]["sha256"]), ("completed", a.sha256))
        else:
            self.assertEqual(end, "rolled back")
            self.assertState(2, desired=a.record(1), active=a.record(1))
            # The abort's own journal: rolled back, or still the completed activation when the
            # kill took its last record (no later command rewrites it, and none is refused by it).
            self.assertIn(journal["status"], ("rolled_back", "completed"))
            self.assertEqual(journal["target"]["sha256"], b.sha256)
        attested = self.attestation()
        self.assertEqual(attested["high_water"], 2)
        for key in ("active", "desired"):
            self.assertEqual(attested[key]["sha256"], a.sha256, attested)
        with open(inst.journal_path) as f:
            installer = json.load(f)
        self.assertEqual((installer["status"], installer["transactionId"]),
                         ("rolled_back", inst.transaction_id))
        self.assertFalse(os.path.lexists(os.path.join(inst.root, "current")))
        # The host takes the next activation as usual: b is staged and activated again. The end
        # state it starts from is checked above at every point; this further install and
        # activation runs once per window.
        if not crash.first_in_window(end + ": " + window):
            return
        self.assertInstalled(self.install(b, sequence=2), "staged")
        self.activated(b)
        self.assertEqual(self.journal()["status"], "completed")
        self.assertRuns(b)

    def sweep_abort(self, kinds, helper):
        """Kills the abort at each point of `kinds` (crash.sweep), and right after the
        installer's helper when `helper`, runs it again, applies the window's recovery and
        checks the host; returns the windows met."""
        ctx = {}

        def prepare():
            self.fresh_host()
            ctx["a"], ctx["b"] = self.upgrade()
            ctx["inst"], ctx["binding"] = activation_fixture.bound_installation(ctx["b"], 2)
            self.activated(ctx["b"], extra=ctx["binding"])
            self.fake.forget_calls()

        def abort(env):
            return self.lifecycle(["abort-linux-activation", f"--expected-sha256={ctx['b'].sha256}"]
                                  + ctx["binding"], env=env)

        def check(point, result):
            a, b = ctx["a"], ctx["b"]
            self.assertNothingTorn()
            killed_state = self.state()
            time.sleep(0.2)  # a start just made reaches its image
            running = self.running_image()
            again = abort({})
            self.assertEqual((again.code, again.out), (1, ""), again)
            name = self.window(again.err.strip(), killed_state, running, a, b)
            message, steps, end = WINDOWS[name]
            self.assertEqual(again.err.strip(), message)
            self.recover(steps, a, b, abort)
            self.assertWhole(end, a, b, ctx["inst"], name)
            return name, f"{name}: {message}; recovery: {', '.join(steps) or 'none'}"

        # Right after the installer's helper: its process kills the abort once its rollback is
        # done (no durable write of the abort's own lies between).
        extra = [crash.Point("helper", 1, "the installer's rollback done",
                             {"HARBEX_HELPER_MODE": "kill-caller"})] if helper else []
        points = crash.sweep(prepare, abort, check, calls=self.fake.verbs, kinds=kinds,
                             extra=extra)
        crash.print_table("abort-linux-activation", [(p, p.outcome[1]) for p in points])
        return {p.outcome[0] for p in points}

