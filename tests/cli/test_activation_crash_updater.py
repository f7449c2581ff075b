"""The updater's update-transaction killed with SIGKILL after each of its durable writes and
changing systemctl calls while it cuts over, and right after the installer's helper while it
rolls back a failing candidate, then activate-host run again: the rerun completes, or finishes
the rollback and refuses with its outcome; no file is torn and the service never stays stopped
with every command refusing."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_crash  # noqa: E402
import sandbox  # noqa: E402
from activation_crash import ROLLED_BACK  # noqa: E402


class UpdaterCrash(activation_crash.ActivationCrashTest):
    def test_the_updater_killed_during_the_cutover(self):
        points, outcomes = self.sweep_updater("ready")
        verbs = [p.what for p in points if p.kind == "systemctl"]
        self.assertEqual(verbs, [f"stop {self.UNIT}", "daemon-reload", f"enable {self.UNIT}",
                                 f"start {self.UNIT}"])
        self.assertIn(("pending", 1), outcomes.values())  # rolled back on the rerun
        self.assertIn(("pending", 0), outcomes.values())  # completed on the rerun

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


if __name__ == "__main__":
    sandbox.main()
