"""The cases that abort-linux-fresh-install and abort-linux-unregistered-install share, written
once. A test class mixes `AbortCases` in before sandbox.SandboxTest and provides:

    RECORD          the abort's own record (the fresh receipt, the unregistered record)
    DONE            the record's final status
    AFTER_HELPER    the refusal of a rerun once the helper's rollback has finished
    RESUME_ENV      what a rerun needs in its environment to resume (the explicit configuration
                    path, where the abort takes the enrollment from its record)
    MAIN            the main unit's name
    installed()     arranges, after rebuild(), the host as the abort finds it
    rebuild(), abort(env=, helper_mode=), assertRolledBack(result), assertRefused(result, message)
    HELPER_LOG      the stand-in helper's log
"""

import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import installer_fixture as fx  # noqa: E402
import sandbox  # noqa: E402

ATTESTATION = "/var/lib/harbex-runtime-attestation/standard/runtime-release-attestation.json"


class AbortCases:
    def resume(self, **kwargs):
        env = dict(self.RESUME_ENV, **kwargs.pop("env", {}))
        return self.abort(env=env, **kwargs)

    def test_a_rerun_after_success_is_refused_by_the_transaction_proof(self):
        self.installed()
        self.assertRolledBack(self.abort())
        before = sandbox.read(self.RECORD)
        self.assertRefused(self.abort(), self.AFTER_HELPER)
        self.assertEqual(sandbox.read(self.RECORD), before)

    def test_a_helper_that_finished_after_the_abort_died_is_not_resumed(self):
        self.installed()
        r = self.abort(helper_mode="kill-caller")
        self.assertTrue(crash.killed(r), r)
        self.assertEqual(json.loads(sandbox.read(self.RECORD))["status"], "stopping")
        before = sandbox.snapshot(sandbox.FIXED_PATHS)
        self.assertRefused(self.abort(), self.AFTER_HELPER)
        self.assertEqual(sandbox.snapshot(sandbox.FIXED_PATHS), before)

    def test_a_second_abort_while_the_first_runs_is_refused_and_the_helper_runs_once(self):
        self.installed()
        first, second = fx.while_helper_runs(lambda: self.abort(helper_mode="slow"),
                                             lambda: self.abort(helper_mode="slow"),
                                             self.HELPER_LOG)
        self.assertRefused(second, "install recovery refused: another recovery of /opt/harbex "
                           "is running")
        self.assertRolledBack(first)
        self.assertEqual(fx.helper_runs(self.HELPER_LOG), 1)
        # The lock went with the first run: nothing is left to wedge the next one.
        self.assertRefused(self.abort(), self.AFTER_HELPER)

    def test_a_unit_left_loaded_without_its_file_is_resumed(self):
        # A failed unit stays loaded after its file is removed until systemd reloads; the first
        # run ends right there (the reload fails), as a kill between the unlink and the reload
        # would leave it.
        self.installed()
        os.kill(int(self.fake.state(self.MAIN)["MainPID"]), 9)
        self.assertRefused(self.abort(env=self.fake.env(fail="daemon-reload:1")),
                           "systemctl daemon-reload: exit status 1: Failed to daemon-reload: "
                           "injected failure")
        self.assertFalse(os.path.exists(fx.UNIT))
        r = sandbox.run(["show", self.MAIN, "--property=LoadState", "--property=ActiveState",
                         "--property=FragmentPath"], env=self.fake.env(), binary=self.fake.PROGRAM)
        self.assertEqual(sorted(r.out.split()), ["ActiveState=failed", f"FragmentPath={fx.UNIT}",
                                                 "LoadState=loaded"])
        first_run = len(self.fake.verbs())
        self.assertRolledBack(self.abort())
        rerun = [v for v in self.fake.verbs()[first_run:] if not v.startswith("show")]
        # Stopped again (it is loaded), nothing to disable or remove, and reloaded.
        self.assertEqual(rerun, [f"stop {self.MAIN}", "daemon-reload"])

    # ---- killed at every step, then run again ----------------------------------------------

    def assertNothingTorn(self):
        for path in (self.RECORD, fx.STATE, ATTESTATION):
            if os.path.exists(path):
                json.loads(sandbox.read(path))
        self.assertEqual(json.loads(sandbox.read(fx.STATE))["high_water"], 7)
        leftovers = [p for pattern in ("/opt/harbex/.harbex-*", "/var/lib/harbex/.harbex-*",
                                       "/etc/systemd/system/.harbex-*",
                                       "/var/lib/harbex-runtime-attestation/*/.harbex-*")
                     for p in glob.glob(pattern)]
        self.assertEqual(leftovers, [])

    def sweep(self, interrupted_first):
        """Kills the abort at every durable write and changing systemctl call, runs it again,
        and returns the points and the outcome of each. With `interrupted_first`, the run that
        is killed is itself the rerun of an abort whose helper put the baseline and "current"
        back and failed (so the killed run re-creates "current")."""
        def prepare():
            self.rebuild()
            self.installed()
            if interrupted_first:
                self.assertRefused(self.resume(helper_mode="fail-after-current"),
                                   "Linux runtime transaction rollback failed")
            self.fake.forget_calls()

        outcomes = []

        def check(point, result):
            self.assertNothingTorn()
            again = self.resume()
            if again.code == 0:
                self.assertRolledBack(again)
                outcomes.append((point, f"resumed to {self.DONE}"))
                return
            # Killed after the last write: the abort had finished; only its answer was lost.
            self.assertRefused(again, self.AFTER_HELPER)
            self.assertEqual(json.loads(sandbox.read(self.RECORD))["status"], self.DONE)
            outcomes.append((point, "finished before the kill; the rerun is refused"))

        points = crash.sweep(prepare, lambda env: self.resume(env=env), check,
                             calls=self.fake.verbs)
        crash.print_table(self.COMMAND + (" (resumed run)" if interrupted_first else ""), outcomes)
        return points, outcomes

    def test_killed_at_every_step_then_run_again(self):
        points, outcomes = self.sweep(interrupted_first=False)
        kinds = [p.what.split()[0] for p in points if p.kind == "systemctl"]
        self.assertEqual(kinds, ["stop", "disable", "daemon-reload"])
        # The record, the unit's removal, the state, the attestation, the record again.
        self.assertGreaterEqual(len([p for p in points if p.kind == "write"]), 5)
        self.assertEqual([o for _, o in outcomes].count(
            "finished before the kill; the rerun is refused"), 1)

    def test_killed_while_resuming_then_run_again(self):
        points, _ = self.sweep(interrupted_first=True)
        self.assertTrue(any("symlink" in p.what for p in points), points)
