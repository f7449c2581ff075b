"""install-host of a candidate that fails to start, over a stopped earlier release, killed with
SIGKILL after each durable write and each changing systemctl call of the install and of its
unwinding, then run again (tests/support/crash/install_crash.py). Killed after the candidate's unit was
written, the rerun takes that registration as the prior one; registering the earlier release
again restores the host as it was before the install."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_crash  # noqa: E402
import sandbox  # noqa: E402


class FailingUpgradeCrash(install_crash.InstallHostCrash):
    def test_upgrade_to_a_candidate_that_fails_to_start(self):
        self.assertWindows(self.sweep(upgrade=True, mode="exit"),
                           {"unwound to the prior registration",
                            "unwound, but the unit stays registered for the candidate"})


if __name__ == "__main__":
    sandbox.main()
