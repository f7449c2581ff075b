"""linux-native-policy-finalize killed with SIGKILL after each of its durable writes and each
changing systemctl call, in the sandbox against the stand-in systemctl, on a host that a real
linux-native-policy-prepare held and on which release B was then installed and activated
(preservation_host.py), then run again: every point ends "finalized", the candidate running on the
materialized policy its own unit names, the bridge and every temporary file gone, and no restart.
The rerun after a killed finalize by linux-native-policy-recover instead is in
test_native_policy_finalize_crash_recover.py (a file of its own, so that both sweeps run side by
side)."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402

FINALIZE = "linux-native-policy-finalize"
FINALIZED = "finalized"


class FinalizeKilledBase(ph.HeldHostTest):
    RERUN = FINALIZE

    def assertFinalized(self, prepared_hash):
        host = self.host
        self.assertEqual(host.phase(), FINALIZED)
        self.assertEqual(host.inner_phase(), "finalized")
        self.assertNoTemporaryTransport()
        self.assertFalse(os.path.lexists(ph.BRIDGE))
        # The candidate's own unit names the materialized file, unchanged since the preparation.
        self.assertIn(f"HARBEX_NATIVE_CONFIG={ph.POLICY}", sandbox.read(ph.UNIT_PATH).decode())
        self.assertIn(f"HARBEX_NATIVE_CONFIG={ph.POLICY}", host.environment())
        self.assertEqual(ph.sha256(sandbox.read(ph.POLICY)), prepared_hash)
        self.assertEqual(host.running_image(), host.candidate_target())
        host.wait_healthy()

    def sweep_finalize(self):
        ctx = {}

        def prepare():
            self.held_host(cut_over=True)
            ctx["pid"] = self.host.main_pid()

        def run(env):
            return self.host.finish(FINALIZE, env=env)

        def check(point, result):
            host = self.host
            prepared_hash = host.journal()["PolicyHash"]
            killed_at, again = self.killed_and_rerun(self.RERUN)
            if again.code != 0:
                return f"{killed_at}: refused: {again.err.strip()}"
            status = json.loads(again.out)["status"]
            self.assertIn(status, (FINALIZED, "already_finalized"), again)
            self.assertFinalized(prepared_hash)
            # The cut-over was the installer's: neither run restarted the service.
            self.assertEqual(self.restarts(), 0, self.fake.verbs())
            self.assertEqual(host.main_pid(), ctx["pid"])
            self.assertEqual(crash.temporaries_left(ph.PROFILE_ROOT, os.path.dirname(ph.JOURNAL),
                                                    ph.DROP_INS), [])
            return f"{killed_at} -> {status}"

        points = crash.sweep(prepare, run, check, calls=lambda: self.fake.verbs())
        crash.print_table(f"{FINALIZE}, run again by {self.RERUN}",
                          [(p, p.outcome) for p in points])
        self.assertGreater(len([p for p in points if p.kind == "write"]), 3)
        self.assertEqual([p.what for p in points if p.kind == "systemctl"], ["daemon-reload"])
        return points


class FinalizeKilled(FinalizeKilledBase):
    def test_killed_at_every_durable_step_and_systemctl_call(self):
        points = self.sweep_finalize()
        self.assertEqual([(p, p.outcome) for p in points if "refused" in p.outcome], [])


if __name__ == "__main__":
    sandbox.main()
