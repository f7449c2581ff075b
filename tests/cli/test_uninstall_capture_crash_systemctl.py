"""linux-native-policy-uninstall-capture killed (kill -9) after each of its changing systemctl
calls (the activation's reload and restart, the teardown's reload and restart), then run again,
on a running privileged predecessor in the sandbox (tests/support/crash/uninstall_capture_crash.py);
and a capture whose restarted runtime never becomes ready, which fails with the service restored
unheld, the next capture then ending "captured" under the same lifecycle."""

import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
import uninstall_capture_crash as ucc  # noqa: E402
from uninstall_capture_crash import RECORDS  # noqa: E402


class CaptureCrashAtSystemctl(ucc.UninstallCaptureTest):
    def test_capture_killed_after_every_systemctl_call(self):
        points = self.sweep_capture("systemctl")
        self.assertEqual([(p.what, p.outcome) for p in points], [
            ("daemon-reload", ucc.RECOVERY + "journal not in a reconcilable state "
                              "[journal activate_restart_intent]"),
            (f"restart {ucc.UNIT}", ucc.RECOVERY + "journal not in a reconcilable state "
                                    "[journal activate_restart_intent]"),
            ("daemon-reload", ucc.RECOVERY + "prior restart outcome is uncertain; refusing "
                              "repeat [journal recovery_restart_call_intent]"),
            # The teardown's restart done: the new process is taken as the restored service.
            (f"restart {ucc.UNIT}", "captured")])


class CaptureRuntimeNeverReady(ucc.UninstallCaptureTest):
    def starts(self):
        """The stand-in runtime's starts so far, oldest first."""
        with open(os.path.join(RECORDS, "starts.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_runtime_never_ready_after_the_restart(self):
        # Slow by nature: the capture waits its whole readiness bound for the socket.
        self.predecessor()
        started = len(self.starts())
        # From the next start on (the channel's restart): that runtime never binds its socket;
        # the ones after it (the teardown's restart, a later capture's) run as usual.
        with open(os.path.join(RECORDS, "control.json"), "w") as f:
            json.dump({"offset": started, "plan": [
                {"mode": "forever", "readback": {"ready_delay_ms": 3600000}},
                {"mode": "forever"}]}, f)
        failed = self.capture()
        self.assertEqual(failed, {
            "error": "activated predecessor did not become ready; protected recovery required"})
        self.assertEqual(self.held(), [])
        pointer, receipts = self.lifecycle()
        self.assertEqual(receipts, [])
        self.assertEqual(list(self.journals().values()), ["recovered"])
        # The runtime the channel's restart started was the one that never bound its socket.
        # The restored runtime records its start once it runs, which a loaded machine delays.
        deadline = time.monotonic() + 30
        while len(self.starts()) <= started + 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        starts = self.starts()
        self.assertEqual(starts[started]["step"]["readback"], {"ready_delay_ms": 3600000})
        self.assertGreater(len(starts), started + 1)
        self.assertCaptured(self.capture(), pointer)


if __name__ == "__main__":
    sandbox.main()
