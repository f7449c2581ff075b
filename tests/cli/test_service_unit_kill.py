"""register-service killed at each systemd boundary, with and without a predecessor unit, and
the restore of a prior registration (the helpers are in test_service_unit.py)."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import native_policy  # noqa: E402
import sandbox  # noqa: E402
import test_service_unit as base  # noqa: E402
from test_service_unit import LOCK, NO_EXPLICIT_POLICY, STANDARD_UNIT, UNIT_DIR, owner_mode  # noqa: E402,E501


class KilledAndRestored(base.ServiceUnitTest):
    def test_registration_killed_at_a_systemd_boundary(self):
        legacy = ("[Service]\nExecStart=/opt/tovrel/bin/agent run\n" +
                  native_policy.environment_line(f"HARBEX_NATIVE_CONFIG={native_policy.POLICY}"))
        for verb in ("daemon-reload", "enable"):
            for predecessor in (True, False):
                with self.subTest(verb, predecessor=predecessor):
                    self.fresh_sandbox()
                    self.config(execution_user="nobody")
                    if predecessor:
                        native_policy.write_policy()
                        sandbox.write(STANDARD_UNIT, legacy)
                    r = self.register(kill_caller=f"{verb}:1")
                    self.assertEqual(r.code, -9, r)
                    if not predecessor:
                        # The unit written on a fresh host names no policy, and a unit that
                        # names none is never replaced: the operator removes it first.
                        self.assertFails(self.register(), NO_EXPLICIT_POLICY)
                        self.assertOk(self.agent(["unregister-service"]))
                    info = self.assertOk(self.register())
                    self.assertEqual(info["state"], "stopped")
                    self.assertTrue(self.fake.state("harbex-agent.service").get("enabled"))
                    self.assertEqual(owner_mode(LOCK)[2], 0o600)
                    self.assertEqual(sorted(os.listdir(UNIT_DIR)), ["harbex-agent.service"])
                    self.assertEqual(predecessor, f"HARBEX_NATIVE_CONFIG={native_policy.POLICY}"
                                     in sandbox.read(STANDARD_UNIT).decode())

    def test_restore_of_a_prior_registration(self):
        # restorePlatformServiceRegistration has no command of its own: its unit test runs here,
        # where the unit directory and state are throw-away.
        unit_tests = os.path.join(sandbox.BUILD_DIR, "tests", "unit_tests")
        r = sandbox.run(["--gtest_filter=ServiceSandbox.*"], binary=unit_tests,
                        env={"HARBEX_SANDBOX_ACTIVE": "1", **self.fake.env()})
        self.assertEqual(r.code, 0, r.out[-3000:])
        self.assertIn("[  PASSED  ] 3 tests", r.out)
        self.assertEqual(self.fake.verbs()[-2:], ["daemon-reload", "enable harbex-tallix.service"])


if __name__ == "__main__":
    sandbox.main()
