"""linux-native-policy-recover killed with SIGKILL after each of its durable writes and each
changing systemctl call, in the sandbox against the stand-in systemctl, on a predecessor held by a
real linux-native-policy-prepare (preservation_host.py: the registered agent service supervising
the stand-in runtime under a real node), then run again from the same candidate: every point ends
"recovered_explicit_baseline" with the predecessor back in service on the materialized policy
through the bridge, every temporary file gone, and at most the one restart the first run asked
for. The same recovery uninterrupted is in tests/e2e/test_native_policy_upgrade.py."""

import os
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


if __name__ == "__main__":
    sandbox.main()
