"""linux-native-policy-uninstall-capture killed (kill -9) after each durable write of the second
half of its run (the activation's restart, the teardown, the receipt), then run again, on a
running privileged predecessor in the sandbox (tests/support/crash/uninstall_capture_crash.py):
the rerun ends "captured" with the service running unheld, or refuses by the killed attempt's
journal in one of the listed windows, where the operator's steps bring the service back unheld
and the next capture ends "captured". The first half is test_uninstall_capture_crash.py."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
import uninstall_capture_crash as ucc  # noqa: E402


class CaptureCrashAtLateWrites(ucc.UninstallCaptureTest):
    def test_capture_killed_after_each_late_durable_write(self):
        points = self.sweep_capture("write", half=1)
        self.assertLessEqual({p.outcome for p in points}, {"captured"} | set(ucc.WINDOWS), points)
        # The receipt is the last write: killed after it, the rerun resumes it.
        self.assertIn("uninstall-preservation-", points[-1].what)
        self.assertEqual(points[-1].outcome, "captured")


if __name__ == "__main__":
    sandbox.main()
