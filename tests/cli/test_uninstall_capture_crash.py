"""linux-native-policy-uninstall-capture killed (kill -9) after each durable write of the first
half of its run (the directories, the lifecycle pointer, the activation up to the channel's
restart), then run again, on a running privileged predecessor in the sandbox
(tests/support/crash/uninstall_capture_crash.py): the rerun, the capture's resume of the
lifecycle the killed run left, ends "captured" with the service running unheld, or refuses by
the killed attempt's journal in one of the listed windows, where the operator's steps bring the
service back unheld and the next capture ends "captured". No receipt or pointer is ever torn.
The second half is test_uninstall_capture_crash_late.py."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
import uninstall_capture_crash as ucc  # noqa: E402


class CaptureCrashAtEarlyWrites(ucc.UninstallCaptureTest):
    def test_capture_killed_after_each_early_durable_write(self):
        points = self.sweep_capture("write", half=0)
        self.assertLessEqual({p.outcome for p in points}, {"captured"} | set(ucc.WINDOWS), points)
        # The pointer comes before the activation: a kill after it leaves the lifecycle that
        # the rerun captures (checked at each point).
        self.assertTrue(any("uninstall-preservation-active.json" in p.what for p in points))


if __name__ == "__main__":
    sandbox.main()
