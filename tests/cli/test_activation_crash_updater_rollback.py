"""The updater's update-transaction killed with SIGKILL after each durable write and changing
systemctl call while it rolls back a candidate that fails to start (with an installer
transaction), then activate-host run again: the rerun finishes the rollback and refuses with its
outcome, or finds it rolled back; no file is torn and the next activation is taken as usual."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_crash  # noqa: E402
import sandbox  # noqa: E402


class UpdaterRollbackCrash(activation_crash.ActivationCrashTest):
    def test_the_updater_killed_during_the_rollback_of_a_failing_candidate(self):
        # With an installer transaction: a rerun that finds the helper's rollback done does not
        # run the helper again (its proof would refuse a rolled-back transaction).
        points, outcomes = self.sweep_updater("exit", bind=True)
        verbs = [p.what for p in points if p.kind == "systemctl"]
        self.assertEqual(verbs.count(f"stop {self.UNIT}"), 2)
        self.assertEqual(verbs.count(f"start {self.UNIT}"), 2)
        self.assertEqual({s for s, _ in outcomes.values()}, {"pending", "rolled_back"})


if __name__ == "__main__":
    sandbox.main()
