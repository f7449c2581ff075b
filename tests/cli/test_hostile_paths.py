"""Root at work in directories that a non-root user controls. On a Standard host the service
user owns the state root /var/lib/harbex (mode 0700), so it can plant links, FIFOs, hard links
and giant sparse files there, and swap names while root runs; none of it may steer root into
changing, writing or leaking anything outside what it meant to touch, and no read may hang or
exhaust memory."""

import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fake_systemctl  # noqa: E402
import sandbox  # noqa: E402
from agent_run import write_config  # noqa: E402
from test_service_unit import install_agent, owner_mode  # noqa: E402

NOBODY = (sandbox.NOBODY_UID, sandbox.NOBODY_GID)
STATE = sandbox.STATE_ROOT
SWAPPER = os.path.join(sandbox.BUILD_DIR, "tests", "harbex_rename_exchange")
KEY = hashlib.sha256(b"dev-1").hexdigest()[:32]


def user_dir(path, mode=0o700):
    """A directory of the service user's own."""
    os.makedirs(path, mode=mode)
    os.chown(path, *NOBODY)
    os.chmod(path, mode)
    return path


def as_nobody(argv):
    return ["setpriv", f"--reuid={sandbox.NOBODY_UID}", f"--regid={sandbox.NOBODY_GID}",
            "--clear-groups", "--"] + argv


class HostilePaths(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.addCleanup(self.fake.stop_all)
        sandbox.standard_state_root()
        home = user_dir(os.path.join(sandbox.SCRATCH, "home"), 0o755)
        write_config(allowed_directories=[home])
        self.theirs = user_dir(os.path.join(STATE, "theirs"))

    def assertUntouched(self, path, mode=0o700):
        self.assertEqual(owner_mode(path), (*NOBODY, mode))
        self.assertEqual(os.listdir(path), [])

    def test_run_lock_directory_swapped_for_a_link_in_a_loop(self):
        exe = install_agent()
        user_dir(os.path.join(STATE, "run-locks"))
        os.symlink(self.theirs, os.path.join(STATE, "swap"))
        swapper = subprocess.Popen(
            as_nobody([SWAPPER, os.path.join(STATE, "run-locks"), os.path.join(STATE, "swap"), "20"]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(swapper.kill)
        outcomes = set()
        deadline = time.monotonic() + 8
        attempts = 0
        while time.monotonic() < deadline and attempts < 40:
            attempts += 1
            r = sandbox.run(["register-service", f"--service-executable={exe}"], env=self.fake.env())
            if r.code == 0:
                outcomes.add("registered")
            else:
                # Refused at whichever step met the link (a link, or what was no directory
                # when it was opened); never a change through it.
                self.assertRegex(r.err, r"^(prepare Harbex host run lock: )?"
                                 r"(refusing lifecycle path through symlink: /var/lib/harbex/run-locks"
                                 r"|create Harbex run lock directory: open /var/lib/harbex/run-locks: "
                                 r"not a directory)", r)
                outcomes.add("refused")
            self.assertUntouched(self.theirs)
        swapper.kill()
        swapper.communicate()
        self.assertGreater(attempts, 1)
        self.assertUntouched(self.theirs)


if __name__ == "__main__":
    sandbox.main()
