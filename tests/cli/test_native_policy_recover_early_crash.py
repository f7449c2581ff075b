"""linux-native-policy-recover of an early failure killed with SIGKILL after each of its durable
writes and each changing systemctl call, in the sandbox against the stand-in systemctl: a real
prepare whose readback the stand-in runtime refuses stops at "readback_verification_hold" with the
temporary readback channel still on the running predecessor (preservation_host.py); recover hands
it to the activation recovery, which takes the channel off with one restart. Run again, every
point ends "activation_recovered" with the predecessor unheld and nothing published, or falls in
the window of the recovery's own restart, kept for an operator, whose way out (a reload and one
restart by hand, then recover) is applied and must end the same."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
from preservation_host import RECOVER  # noqa: E402
RECOVERED = "activation_recovered"
# Killed once the recovery recorded that it will restart, before the restart was seen to happen:
# the rerun cannot tell whether it did, and never restarts twice on a guess.
RESTART_WINDOW = "recovery_restart_call_intent"
RESTART_HOLD = "native policy activation recovery HOLD: inner readback recovery did not complete"
BY_HAND = "by hand: reload, restart, recover"


class EarlyRecoverKilled(ph.HeldHostTest):
    def refused_readback(self):
        host = self.fresh_predecessor()
        host.misbehave(override={"inFlightCalls": 1})
        r = host.prepare()
        self.assertEqual(r.code, 1, r)
        self.assertEqual(host.phase(), "readback_verification_hold", r)
        host.misbehave()
        self.held_pid = host.main_pid()
        self.fake.forget_calls()

    def assertUnheld(self):
        host = self.host
        self.assertEqual(host.phase(), RECOVERED)
        self.assertNoTemporaryTransport()
        for absent in (ph.BRIDGE, ph.POLICY):
            self.assertFalse(os.path.lexists(absent), absent)
        self.assertNotIn("HARBEX_NATIVE", host.environment())
        self.assertEqual(host.running_image(), host.exe)
        host.wait_healthy()

    def test_killed_at_every_durable_step_and_systemctl_call(self):
        def run(env):
            return self.host.finish(RECOVER, env=env)

        def check(point, result):
            host = self.host
            killed_at, again = self.killed_and_rerun(RECOVER)
            prefix = f"{killed_at} -> "
            if again.code != 0:
                self.assertEqual((again.err.strip(), killed_at[1]), (RESTART_HOLD, RESTART_WINDOW),
                                 again)
                self.assertEqual((host.phase(), host.inner_phase()), killed_at)
                # The operator's way out: the activated process still runs, so the restart was
                # not made; the manager reloads the unit without the temporary drop-in, the
                # service is restarted once by hand, and recover goes on from there.
                self.assertEqual(host.main_pid(), self.held_pid)
                host.systemctl("daemon-reload")
                host.start("restart")
                prefix += f"refused: {again.err.strip()}; {BY_HAND} -> "
                again = host.finish(RECOVER)
                self.assertEqual(again.code, 0, again)
            status = json.loads(again.out)["status"]
            self.assertIn(status, (RECOVERED, "already_activation_recovered"), again)
            self.assertUnheld()
            # One restart over the runs: the recovery's, or in the operator's window the hand's.
            self.assertEqual(self.restarts(), 1, self.fake.verbs())
            if crash.first_in_window(status):
                nxt = host.prepare()  # archives the closed attempt and starts anew
                self.assertEqual(nxt.code, 0, nxt)
                self.assertEqual(json.loads(nxt.out)["status"], "materialized_held", nxt)
            self.assertEqual(crash.temporaries_left(ph.PROFILE_ROOT, os.path.dirname(ph.JOURNAL),
                                                    ph.DROP_INS), [])
            return prefix + status

        points = crash.sweep(self.refused_readback, run, check, calls=lambda: self.fake.verbs())
        crash.print_table("linux-native-policy-recover of a refused readback",
                          [(p, p.outcome) for p in points])
        self.assertGreater(len([p for p in points if p.kind == "write"]), 3)
        self.assertIn(f"restart {ph.UNIT}", [p.what for p in points if p.kind == "systemctl"])
        self.assertEqual([(p, p.outcome) for p in points if not p.outcome.endswith(RECOVERED)], [])
        # The operator's window: the restart's intent recorded, and the reload after it.
        self.assertEqual([p.kind for p in points if BY_HAND in p.outcome], ["write", "systemctl"])


if __name__ == "__main__":
    sandbox.main()
