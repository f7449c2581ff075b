"""linux-native-policy-finalize killed with SIGKILL after each of its durable writes and each
changing systemctl call (test_native_policy_finalize_crash.py), then linux-native-policy-recover
run instead of finalize, as an installer that abandons the upgrade would: the candidate already
runs with the materialized policy its unit names, so recover completes the finalize, from every
point, without a restart."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from test_native_policy_finalize_crash import FinalizeKilledBase  # noqa: E402


class FinalizeKilledThenRecovered(FinalizeKilledBase):
    RERUN = "linux-native-policy-recover"

    def test_killed_at_every_durable_step_and_recovered(self):
        points = self.sweep_finalize()
        self.assertEqual([(p, p.outcome) for p in points if "refused" in p.outcome], [])


if __name__ == "__main__":
    sandbox.main()
