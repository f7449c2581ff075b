"""linux-native-policy-recover killed with SIGKILL after each of its durable writes and each
changing systemctl call, in the sandbox against the stand-in systemctl, on a predecessor held by a
real linux-native-policy-prepare (preservation_host.py: the registered agent service supervising
the stand-in runtime under a real node), then run again from the same candidate: every point ends
"recovered_explicit_baseline" with the predecessor back in service on the materialized policy
through the bridge, every temporary file gone, and at most the one restart the first run asked
for. And the rerun after a kill right behind the restart, while the new main process is not yet
the cut-over at its first look: it takes that process without restarting it again. The same
recovery uninterrupted is in tests/e2e/test_native_policy_upgrade.py."""

import json
import os
import shlex
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
from preservation_host import RECOVER  # noqa: E402


class RecoverKilled(ph.HeldHostTest):
    def test_killed_at_every_durable_step_and_systemctl_call(self):
        def prepare():
            self.held_host()

        def run(env):
            return self.host.finish(RECOVER, env=env)

        points = crash.sweep(prepare, run, self.check_recovered_explicit,
                             calls=lambda: self.fake.verbs())
        crash.print_table("linux-native-policy-recover", [(p, p.outcome) for p in points])
        self.assertGreater(len([p for p in points if p.kind == "write"]), 3)
        self.assertEqual([p.what for p in points if p.kind == "systemctl"], [f"restart {ph.UNIT}"])
        refused = [(p, p.outcome) for p in points if "refused" in p.outcome]
        self.assertEqual(refused, [])

    def test_rerun_after_its_restart_takes_the_new_process_without_a_second_restart(self):
        # Killed right after its restart, recover leaves "recovery_restart_intent" and a service
        # that already runs a new main process. The sweep's rerun usually finds that process cut
        # over at once; here the manager still reports the unit activating at the rerun's first
        # look and active with the new process when the rerun decides on a restart, so the rerun
        # must know from its phase that the restart was issued, and only wait for the cut-over.
        host = self.held_host()
        prepared_hash = host.journal()["PolicyHash"]
        killed = host.finish(RECOVER, env={crash.KILL_CALLER: "restart:1"})
        self.assertTrue(crash.killed(killed), killed)
        self.assertEqual(host.phase(), "recovery_restart_intent")
        restarted = host.main_pid()
        self.assertNotIn(restarted, (0, self.held_pid))
        self.fake.forget_calls()
        self.fake.set(ph.UNIT, ActiveState="activating")
        calls = os.path.join(self.fake.state_dir, "calls.log")
        settle = ("import sys; sys.path.insert(0, {!r}); import fake_systemctl; "
                  "fake_systemctl.FakeSystemctl({!r}).set({!r}, ActiveState='active')").format(
                      os.path.join(sandbox.SUPPORT_DIR, "standins"), self.fake.state_dir, ph.UNIT)
        # Before the read that asks for the unit's job (the restart decision's), not before the
        # cut-over's first one.
        self.fake.on("show", ["/bin/sh", "-c", f"! tail -n1 {calls} | grep -q Job || "
                              f"/usr/bin/python3 -c {shlex.quote(settle)}"], when="before")
        again = host.finish(RECOVER)
        self.assertEqual(again.code, 0, again)
        self.assertEqual(json.loads(again.out)["status"], ph.RECOVERED_EXPLICIT, again)
        self.assertRecoveredExplicit(prepared_hash)
        self.assertEqual(self.restarts(), 0, self.fake.verbs())
        self.assertEqual(host.main_pid(), restarted)


if __name__ == "__main__":
    sandbox.main()
