"""Root at work in directories that a non-root user controls. On a Standard host the service
user owns the state root /var/lib/harbex (mode 0700), so it can plant links, FIFOs, hard links
and giant sparse files there, and swap names while root runs; none of it may steer root into
changing, writing or leaking anything outside what it meant to touch, and no read may hang or
exhaust memory."""

import hashlib
import json
import os
import resource
import subprocess
import sys
import time
import unittest
from datetime import datetime, timedelta, timezone

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402
import https_server  # noqa: E402
import native_policy  # noqa: E402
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
        # A few attempts however slow the machine, more while the time lasts.
        while attempts < 3 or (time.monotonic() < deadline and attempts < 40):
            attempts += 1
            r = sandbox.run(["register-service", f"--service-executable={exe}"], env=self.fake.env())
            if r.code == 0:
                if "registered" not in outcomes:
                    # Registering again over the unit just made carries its policy or is refused.
                    native_policy.publish("harbex-agent.service", self.fake)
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

    # ---- the identity in a "Secrets" the service user controls --------------------------------

    def test_secrets_replaced_by_a_link_is_refused_before_anything_is_changed(self):
        os.symlink(self.theirs, os.path.join(STATE, "Secrets"))
        os.chmod(self.theirs, 0o755)
        for command in ("reconcile", "run"):
            r = sandbox.run([command], env=self.fake.env(), timeout=20)
            self.assertEqual(r.code, 1, r)
            self.assertEqual(r.err, "refusing lifecycle path through symlink: /var/lib/harbex/Secrets\n")
            self.assertUntouched(self.theirs, 0o755)

    def test_what_the_identity_name_may_hold_never_hangs_leaks_or_aborts(self):
        secrets = user_dir(os.path.join(STATE, "Secrets"))
        identity = os.path.join(secrets, "device-identity.json")
        sandbox.write("/root/only", "ROOT-ONLY-CONTENT\n", mode=0o600)
        cases = [
            ("fifo", lambda: os.mkfifo(identity),
             f"identity file {identity} is not a single-link regular file"),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", identity),
             f"refusing lifecycle path through symlink: {identity}"),
            ("link to a root-only file", lambda: os.symlink("/root/only", identity),
             f"refusing lifecycle path through symlink: {identity}"),
        ]
        for name, plant, error in cases:
            with self.subTest(name):
                if os.path.lexists(identity):
                    os.unlink(identity)
                plant()
                for command in ("status", "reconcile"):
                    r = sandbox.run([command], timeout=20)
                    self.assertEqual((r.code, r.out), (1, ""), r)
                    self.assertEqual(r.err, error + "\n")
                    self.assertNotIn("ROOT-ONLY", r.err)

    # ---- bounded reads of files the service user can grow ------------------------------------

    def test_a_giant_sparse_configuration_is_refused_at_once(self):
        config = "/etc/harbex/agent.json"
        os.chown(config, *NOBODY)
        os.truncate(config, 64 << 30)
        for command in ("status", "reconcile", "run"):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            r = sandbox.run([command], env=self.fake.env(), timeout=20)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            self.assertEqual((r.code, r.out), (1, ""), r)
            self.assertEqual(r.err, f"config {config} is larger than 4194304 bytes\n")
            # Never read: reading the 64 GiB would cost seconds of the kernel's CPU time, which
            # unlike the wall time a loaded machine does not stretch.
            spent = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
            self.assertLess(spent, 2, command)

    @unittest.skipIf(sandbox.SANITIZED, "AddressSanitizer reserves its shadow memory before main, "
                     "which an address-space limit forbids")
    def test_running_out_of_memory_is_a_failed_command_not_an_abort(self):
        # With 20 MiB of address space the agent runs, but cannot also hold copies of a
        # configuration that carries four million bytes of padding (within its bound).
        def status():
            return sandbox.run(["prlimit", f"--as={20 << 20}", "--", sandbox.AGENT, "status"],
                               binary="/usr/bin/env", timeout=60)
        r = status()
        self.assertEqual(r.code, 0, r)
        config = json.loads(sandbox.read("/etc/harbex/agent.json"))
        sandbox.write("/etc/harbex/agent.json", json.dumps(dict(config, pad="x" * 4_000_000)),
                      mode=0o600)
        r = status()
        self.assertEqual((r.code, r.out, r.err), (1, "", "out of memory\n"), r)

    # ---- temporaries a killed writer left, each a copy of the device token ------------------

    def test_reconcile_sweeps_the_temporaries_of_killed_writers(self):
        token = json.loads(sandbox.read("/etc/harbex/agent.json"))["device_token"]
        # The configuration needs a rewrite (no capabilities yet), so reconcile writes both it
        # and the identity; a writer killed before its rename left these.
        write_config(remote_capabilities=None)
        secrets = os.path.join(STATE, "Secrets")
        os.makedirs(secrets, mode=0o700)
        dead = ["/etc/harbex/.harbex-123.tmp", os.path.join(secrets, ".harbex-4567.tmp")]
        for path in dead:
            sandbox.write(path, json.dumps({"device_token": token}), mode=0o600)
        kept = {"/etc/harbex/.harbex-unit-9.tmp": 0, "/etc/harbex/.harbex-8.tmp": sandbox.NOBODY_UID}
        for path, uid in kept.items():  # another writer's pattern; not root's own
            sandbox.write(path, "x", mode=0o600, uid=uid)
        r = sandbox.run(["reconcile"], timeout=20)
        self.assertEqual(r.code, 0, r)
        for path in dead:
            self.assertFalse(os.path.lexists(path), path)
        for path in kept:
            self.assertTrue(os.path.exists(path), path)


class FreshEnrollLeftovers(https_server.ServerTest):
    def test_fresh_enroll_sweeps_what_a_killed_enrollment_left(self):
        home = "/srv/scratch/home"
        os.makedirs(home)
        token = "devtok-0123456789abcdefghijklmnop"
        # What kill -9 left of an earlier attempt: the staged document and the writer's own
        # temporary, each holding a device token.
        dead = ["/etc/harbex/.harbex-enroll-31337.json", "/etc/harbex/.harbex-4242.tmp"]
        for path in dead:
            sandbox.write(path, json.dumps({"device_token": "old-" + token}), mode=0o600)
        start = {"enrollment_id": "e", "poll_token": "p", "verification_code": "C",
                 "verification_url": "https://v.example/",
                 "expires_at": (datetime.now(timezone.utc) + timedelta(minutes=10)).strftime(
                     "%Y-%m-%dT%H:%M:%SZ")}
        self.server.script("/api/enroll/start", https_server.Reply(body=json.dumps(start)))
        approved = {"status": "approved", "device_id": "dev-1", "device_token": token,
                    "broker_ws": "wss://broker.example/ws", "remote_capabilities": []}
        self.server.script("/api/enroll/poll", https_server.Reply(body=json.dumps(approved)))
        r = sandbox.run(["fresh-enroll", "--base-url", self.server.url, "--agent-user", "nobody",
                         "--agent-home", home], timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sorted(os.listdir("/etc/harbex")), ["agent.json"])


if __name__ == "__main__":
    sandbox.main()
