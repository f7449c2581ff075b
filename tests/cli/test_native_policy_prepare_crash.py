"""linux-native-policy-prepare killed with SIGKILL after each of its durable writes and each
changing systemctl call (the reloads and the restart of the temporary readback channel), in the
sandbox against the stand-in systemctl, on a running predecessor without an explicit policy
(preservation_host.py), then linux-native-policy-recover run from the same candidate. Every point
ends "recovered_explicit_baseline" (the policy was published: the predecessor runs on it through
the bridge), "activation_recovered" (nothing was: the predecessor runs unheld, as before) or
"no_preservation_transaction" (killed before its journal existed), or falls in the window of the
readback channel's own restart, which is kept for an operator: every command refuses there with
the activation recovery's HOLD, and the operator's way out (operator_clears_the_restart_window) is
applied and must end on the predecessor unheld. Once per outcome the next prepare
is run too, and must end "materialized_held" or "preserve_explicit"."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
from preservation_host import RECOVER  # noqa: E402
CLOSED = ("recovered_explicit_baseline", "activation_recovered", "no_preservation_transaction")
# Killed at the readback channel's own restart (its intent written, its outcome unknown): the
# activation recovery never restarts a second time on a guess, and the window is the operator's.
RESTART_PHASES = ("activate_restart_intent", "activate_restart_returned")
RESTART_HOLD = ("native policy activation recovery HOLD: inner activation phase is unbound or not "
                "recoverable")
BY_HAND = "by hand"


class PrepareKilled(ph.HeldHostTest):
    def operator_clears_the_restart_window(self):
        """What the operator does in the window of the channel's restart: takes the temporary
        drop-in away and has the manager reload, restarts the service once (it then runs unheld,
        whether or not the activated process had started), removes the hold file and the socket,
        and moves the attempt's two journals aside; the next prepare then starts anew."""
        host = self.host
        os.unlink(ph.READBACK_DROP_IN)
        host.systemctl("daemon-reload")
        host.start("restart")
        for path in (ph.CONTROL, ph.SOCKET, ph.JOURNAL, ph.INNER_JOURNAL):
            if os.path.lexists(path):
                os.unlink(path)

    def assertClosed(self, status):
        host = self.host
        self.assertNoTemporaryTransport()
        if status == "recovered_explicit_baseline":
            self.assertTrue(os.path.exists(ph.BRIDGE))
            self.assertIn(f"HARBEX_NATIVE_CONFIG={ph.POLICY}", host.environment())
        else:
            # Nothing was published: the predecessor runs as before the preparation.
            self.assertFalse(os.path.lexists(ph.BRIDGE))
            self.assertNotIn("HARBEX_NATIVE_CONFIG", host.environment())
        self.assertEqual(host.running_image(), host.exe)
        host.wait_healthy()

    def test_killed_at_every_durable_step_and_systemctl_call(self):
        def run(env):
            return self.host.prepare(env=env)

        def restart_window_temporary():
            """One more point: killed just before the rename of the channel's phase write after
            its restart intent, which leaves the inner journal in the operator's window with
            that write's temporary beside it. The operator takes the journals away, not the
            temporary; the next prepare's writers remove it. A generator, so that the sweep
            lists the point only once its uninterrupted run is done, from that run's log and
            inner journal."""
            yield crash.killed_before_write(crash.log_lines(), ph.INNER_JOURNAL,
                                            "activate_restart_returned")

        def check(point, result):
            host = self.host
            killed_at, again = self.killed_and_rerun(RECOVER)
            outcome = f"{killed_at} -> "
            if again.code != 0:
                self.assertEqual(again.err.strip(), RESTART_HOLD, again)
                self.assertIn(killed_at[1], RESTART_PHASES, again)
                # Every command refuses alike, and nothing was changed.
                self.assertEqual((host.phase(), host.inner_phase()), killed_at)
                nxt = host.prepare()
                self.assertEqual((nxt.code, nxt.err.strip()), (1, RESTART_HOLD), nxt)
                nxt = host.finish("linux-native-policy-finalize")
                self.assertEqual((nxt.code, nxt.err.strip()),
                                 (1, "incomplete activation requires the guarded recovery command"),
                                 nxt)
                self.operator_clears_the_restart_window()
                status = BY_HAND
                outcome += f"refused: {again.err.strip()}; "
            else:
                status = json.loads(again.out)["status"]
            self.assertIn(status, CLOSED + (BY_HAND,), again)
            self.assertClosed(status)
            if status == BY_HAND or crash.first_in_window(status):
                # The next attempt archives a closed one, or carries the bridge's policy as it is.
                nxt = host.prepare()
                self.assertEqual(nxt.code, 0, nxt)
                self.assertIn(json.loads(nxt.out)["status"],
                              ("materialized_held", "preserve_explicit"), nxt)
            # No writer's temporary outlives the next command in these directories.
            self.assertEqual(crash.temporaries_left(ph.PROFILE_ROOT, os.path.dirname(ph.JOURNAL),
                                                    ph.DROP_INS), [])
            return outcome + status

        points = crash.sweep(self.fresh_predecessor, run, check, calls=lambda: self.fake.verbs(),
                             extra=restart_window_temporary())
        crash.print_table("linux-native-policy-prepare, then recover",
                          [(p, p.outcome) for p in points])
        self.assertGreater(len([p for p in points if p.kind == "write"]), 10)
        self.assertGreater(len([p for p in points if p.kind == "systemctl"]), 2)
        stuck = [(p, p.outcome) for p in points
                 if not any(p.outcome.endswith("-> " + end) or p.outcome.endswith("; " + end)
                            for end in CLOSED + (BY_HAND,))]
        self.assertEqual(stuck, [])
        # The operator's window is the channel's restart, and only it: the intent, the reload
        # and the restart it covers, and the return before the new process was recorded.
        by_hand = [p for p in points if BY_HAND in p.outcome and p.kind != "before"]
        self.assertEqual({p.outcome.split(" -> ")[0] for p in by_hand},
                         {str(("activation_pending", phase)) for phase in RESTART_PHASES})
        self.assertEqual(len(by_hand), 4, by_hand)
        self.assertEqual([p.outcome for p in points if p.kind == "before"],
                         [f"{('activation_pending', RESTART_PHASES[0])} -> refused: {RESTART_HOLD}; "
                          f"{BY_HAND}"])


if __name__ == "__main__":
    sandbox.main()
