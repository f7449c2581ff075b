"""install-host over a stopped earlier release killed with SIGKILL after each of its durable
writes and each changing systemctl call, then run again (tests/support/crash/install_crash.py). Killed
after the candidate's start, the rerun only stages (the service runs): the candidate that is not
yet active is stopped and installed again, one that is active is attested by activate-host."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_crash  # noqa: E402
import sandbox  # noqa: E402


class UpgradeCrash(install_crash.InstallHostCrash):
    def test_install_over_a_stopped_release(self):
        self.assertWindows(self.sweep(upgrade=True, mode="ready"),
                           {"complete", "staged; candidate runs, not active",
                            "staged; candidate active but not attested",
                            "complete before the kill; the rerun stages again"})


if __name__ == "__main__":
    sandbox.main()
