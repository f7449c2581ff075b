"""linux-native-policy-recover of an interrupted publication killed with SIGKILL after each of its
durable writes and each changing systemctl call, in the sandbox against the stand-in systemctl: a
real prepare killed right after it created the policy file (the journal still at
"policy_create_intent", no bridge yet; preservation_host.py), so that recover reconciles the
publication (the bridge created exactly, the channel's drop-in detached), then restarts the
predecessor once onto the bridge and finalizes the channel. Run again, every point ends
"recovered_explicit_baseline" with one restart over both runs."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
from preservation_host import RECOVER  # noqa: E402

# How many durable calls prepare makes up to the creation of the policy file, counted once per
# process that takes points (the same on every fresh host).
_policy_created_at = []


class PublicationRecoverKilled(ph.HeldHostTest):
    def policy_created_at(self):
        if not _policy_created_at:
            self.fresh_predecessor()
            crash._clear(crash.LOG)
            r = self.host.prepare(env=crash.env())
            self.assertEqual(r.code, 0, r)
            lines = crash.log_lines()
            at = [n for n, line in enumerate(lines, 1) if f" {ph.POLICY} " in line]
            self.assertEqual(len(at), 1, lines)
            _policy_created_at.append(at[0])
        return _policy_created_at[0]

    def interrupted_publication(self):
        n = self.policy_created_at()
        r = self.prepare_on_fresh_host(
            env=crash.env(kill_after=n),
            again=lambda r: not crash.killed(r) and r.err.strip() == ph.PREPARE_CHANGED)
        host = self.host
        self.assertTrue(crash.killed(r), r)
        self.assertEqual(host.phase(), "policy_create_intent")
        self.assertTrue(os.path.exists(ph.POLICY))
        self.assertFalse(os.path.lexists(ph.BRIDGE))
        self.held_pid = host.main_pid()
        self.fake.forget_calls()

    def test_killed_at_every_durable_step_and_systemctl_call(self):
        def run(env):
            return self.host.finish(RECOVER, env=env)

        points = crash.sweep(self.interrupted_publication, run, self.check_recovered_explicit,
                             calls=lambda: self.fake.verbs())
        crash.print_table("linux-native-policy-recover of an interrupted publication",
                          [(p, p.outcome) for p in points])
        self.assertGreater(len([p for p in points if p.kind == "write"]), 5)
        self.assertEqual([p.what for p in points if p.kind == "systemctl"],
                         ["daemon-reload", f"restart {ph.UNIT}"])
        self.assertEqual([(p, p.outcome) for p in points if "refused" in p.outcome], [])


if __name__ == "__main__":
    sandbox.main()
