"""rollback-host killed with SIGKILL after each of its durable writes and changing systemctl calls
(tests/support/crash/crash.py), then run again: its release-state write and the activation it hands to
the updater resume to the previous release on the rerun, no file is torn and the high-water never
lowers."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_fixture  # noqa: E402
import crash  # noqa: E402
import sandbox  # noqa: E402
from activation_fixture import UPDATER  # noqa: E402


class RollbackHostCrash(activation_fixture.ActivationTest):
    def rollback(self, release, env=None):
        return self.lifecycle(["rollback-host", f"--expected-sha256={release.sha256}",
                               "--activation-delay-ms=1"], env=env)

    def test_rollback_host_killed_anywhere_completes_on_the_next_run(self):
        ctx = {}

        def prepare():
            # Release a ran as sequence 1, b was activated over it: rollback-host goes back to a.
            self.fresh_host()
            ctx["a"], ctx["b"] = self.upgrade()
            self.activated(ctx["b"])
            self.fake.forget_calls()

        def run(env):
            return self.rollback(ctx["a"], env=env)

        def own_calls():
            # The updater's own calls come after its start; they are not rollback-host's.
            calls = self.fake.verbs()
            return calls[:calls.index(f"start {UPDATER}") + 1]

        def check(point, result):
            a, b = ctx["a"], ctx["b"]
            self.wait_updater()  # one the killed run may have started
            self.assertNothingTorn()
            # Until the updater cuts over, the release that ran before the kill still runs.
            self.assertRuns(a if self.journal()["target"]["sha256"] == a.sha256
                            and self.journal()["status"] == "completed" else b)
            again = self.rollback(a)
            self.assertEqual(again.code, 0, again)
            status = json.loads(again.stdout)["status"]
            if status == "updater_started":
                self.wait_updater()
            self.assertNothingTorn()
            self.assertEqual(self.journal()["status"], "completed")
            self.assertEqual(self.journal()["target"]["sha256"], a.sha256)
            self.assertRuns(a)
            self.assertState(2, desired=a.record(1), active=a.record(1), previous=b.record(2))
            self.assertEqual(self.attestation()["active"]["sha256"], a.sha256)
            return ("complete" if status == "updater_started"
                    else "complete before the kill; the rerun finds it active")

        points = crash.sweep(prepare, run, check, calls=own_calls)
        outcomes = [(p, p.outcome) for p in points]
        self.assertEqual({p.kind for p in points}, {"write", "systemctl"})
        crash.print_table("rollback-host", outcomes)
        # Killed once the updater had started, the updater completed the rollback on its own.
        self.assertEqual(outcomes[-1][1], "complete before the kill; the rerun finds it active")


if __name__ == "__main__":
    sandbox.main()
