"""activate-host killed with SIGKILL after each of its durable writes and changing systemctl calls
(tests/support/crash/crash.py), then run again: no file is torn, the high-water never lowers and every
case ends complete; and activate-host resolving an attempt whose updater died after marking the
target active, killed anywhere, never records completion before the attestation names the
target. The updater's sweeps are in test_activation_crash_updater*.py, the abort's in
test_activation_abort_crash*.py."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_crash  # noqa: E402
import crash  # noqa: E402
import sandbox  # noqa: E402
from activation_fixture import UPDATER  # noqa: E402
from install_fixture import ATTESTATION  # noqa: E402


class ActivationCrash(activation_crash.ActivationCrashTest):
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

        def check(point, result):
            a, b = ctx["a"], ctx["b"]
            self.wait_updater()  # one the killed run may have started
            self.assertNothingTorn()
            self.assertRuns(a if self.journal()["status"] != "completed" else b)
            again = self.rerun()
            self.assertEqual(again.code, 0, again)
            self.assertComplete(a, b)
            return json.loads(again.stdout)["status"]

        points = crash.sweep(prepare, run, check, calls=own_calls)
        self.assertEqual({p.kind for p in points}, {"write", "systemctl"})
        # Killed once the updater had started, the updater completed on its own.
        self.assertEqual(points[-1].outcome, "already_active")

    def test_resolving_an_attempt_marked_active_publishes_before_it_records_completion(self):
        """The updater died after marking b active and before its attestation: the next
        activate-host resolves the attempt. Killed anywhere in that run, the journal never reads
        "completed" while the attestation still names the predecessor, and the rerun ends
        complete."""
        ctx = {}

        def prepare():
            ctx["a"], ctx["b"], _ = self.host()
            stale = sandbox.read(ATTESTATION)  # a's, as it stood before the cut-over
            mode = os.stat(ATTESTATION).st_mode & 0o7777
            self.activated(ctx["b"])
            self.pending_journal(ctx["b"], 2, ctx["a"])
            sandbox.write(ATTESTATION, stale, mode=mode)
            self.fake.forget_calls()

        def run(env):
            return self.activate(env=env)

        def check(point, result):
            a, b = ctx["a"], ctx["b"]
            self.assertNothingTorn()
            attested = self.attestation()["active"]["sha256"]
            if self.journal()["status"] == "completed":
                self.assertEqual(attested, b.sha256, point)
            seen = (self.journal()["status"], attested == b.sha256)
            again = self.rerun()
            self.assertEqual((again.code, json.loads(again.stdout)["status"]), (0, "already_active"))
            self.assertComplete(a, b)
            return seen

        points = crash.sweep(prepare, run, check)
        # One kill fell between the two writes: published, not yet recorded.
        self.assertIn(("pending", True), [p.outcome for p in points])


if __name__ == "__main__":
    sandbox.main()
