"""install-host of a candidate that fails to start, killed with SIGKILL after each durable write
and each changing systemctl call of the install and of its unwinding, on a fresh host, then run
again (tests/support/crash/install_crash.py): the rerun unwinds again, or the window's recovery steps
are applied, and the host ends without the candidate's registration."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_crash  # noqa: E402
import sandbox  # noqa: E402


class FailingFreshInstallCrash(install_crash.InstallHostCrash):
    def test_fresh_install_of_a_candidate_that_fails_to_start(self):
        self.assertWindows(self.sweep(upgrade=False, mode="exit"),
                           {"unwound to the prior registration",
                            "refused: the candidate's unit names no native policy",
                            "refused: the manager still holds the removed unit"})


if __name__ == "__main__":
    sandbox.main()
