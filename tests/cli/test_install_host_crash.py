"""install-host on a fresh host killed with SIGKILL after each of its durable writes and each
changing systemctl call, then run again (tests/support/crash/install_crash.py): every point completes,
or falls in a window whose recovery steps are applied and end on a whole host."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_crash  # noqa: E402
import sandbox  # noqa: E402


class FreshInstallCrash(install_crash.InstallHostCrash):
    def test_fresh_install(self):
        self.assertWindows(self.sweep(upgrade=False, mode="ready"),
                           {"complete", "refused: the candidate's unit names no native policy"})


if __name__ == "__main__":
    sandbox.main()
