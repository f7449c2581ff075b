"""register-service, service-status and unregister-service in the sandbox, against the stand-in
systemctl: the unit file, the run lock that registration provisions, what is refused and what a
failure or a kill at a systemd boundary leaves behind. The same flows run against the real
systemd in tests/e2e/test_service_registration.py. A kill at a systemd boundary and the restore
are in test_service_unit_kill.py, status and removal in test_service_unit_status.py (files of
their own, so that each stays well inside its time limit on a small machine)."""

import hashlib
import json
import os
import shutil
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402

UNIT_DIR = "/etc/systemd/system"
STANDARD_UNIT = f"{UNIT_DIR}/harbex-agent.service"
PRIVILEGED_UNIT = f"{UNIT_DIR}/harbex-tallix.service"
CONFIG = "/etc/harbex/agent.json"
DEVICE = {"device_id": "dev-1", "device_token": "tok-1"}
LOCK = "/var/lib/harbex/run-locks/agent-run-{}.lock".format(hashlib.sha256(b"dev-1").hexdigest()[:32])
BACKUP = "/var/lib/harbex/service-backups/harbex-agent.service.pre-go"
NO_EXPLICIT_POLICY = ("native policy preservation unavailable: explicit predecessor config path or "
                      "OS-verified runtime observation required; HOME/enrollment defaults are not "
                      "observations")


def install_agent():
    """The build's binary at a host-owned release path, where registration accepts it."""
    with open(sandbox.AGENT, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    path = f"/opt/harbex/agent/releases/{digest}/harbex-agent"
    os.makedirs(os.path.dirname(path), mode=0o755)
    shutil.copyfile(sandbox.AGENT, path)
    os.chmod(path, 0o755)
    return path


SERVICE_USER = "hxsvc"  # systemd warns about units that run as nobody; a plain system user


def add_service_user():
    """A system user with a primary group of its own, in the sandbox's throw-away /etc."""
    r = sandbox.run(["--system", "--user-group", "--home-dir", "/var/lib/hxsvc", "--no-create-home",
                     SERVICE_USER], binary="/usr/sbin/useradd")
    assert r.code == 0, r
    import pwd

    pw = pwd.getpwnam(SERVICE_USER)
    return pw.pw_uid, pw.pw_gid


def owner_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777


class ServiceUnitTest(sandbox.SandboxTest):
    """A sandbox with the stand-in systemctl, the agent at a release path and a service user;
    the tests are in the classes below and in test_service_unit_*.py."""

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: self.fake.stop_all())
        self.prepare()

    def prepare(self):
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.exe = install_agent()
        self.service_ids = add_service_user()

    def fresh_sandbox(self):
        self.fake.stop_all()
        sandbox.reset()
        self.prepare()

    def config(self, **fields):
        sandbox.write(CONFIG, json.dumps(dict(DEVICE, **fields)), mode=0o600)

    def agent(self, args, user="root", **faults):
        return sandbox.run(args, env=self.fake.env(**faults), user=user)

    def register(self, *extra, **faults):
        return self.agent(["register-service", f"--service-executable={self.exe}", *extra], **faults)

    def assertOk(self, r):
        self.assertEqual(r.code, 0, r)
        return json.loads(r.stdout)

    def assertFails(self, r, message):
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err.strip(), message)

    def lint(self, unit_path):
        """systemd-analyze verify must pass with nothing on standard error."""
        r = sandbox.run(["verify", unit_path], binary="/usr/bin/systemd-analyze")
        self.assertEqual((r.code, r.err), (0, ""), r)


class Registration(ServiceUnitTest):
    def test_standard_registration_writes_enables_and_provisions_the_lock(self):
        self.config(execution_user=SERVICE_USER, allowed_directories=["relative", "/srv/data/"])
        info = self.assertOk(self.register("--wait-for-pid=4242"))
        self.assertEqual(info, {"name": "harbex-agent.service", "installed": True, "state": "stopped",
                                "binary_path": self.exe})
        # A fresh host: no predecessor unit, so no policy to carry.
        self.assertEqual(self.fake.verbs(), ["show harbex-agent.service", "daemon-reload",
                                             "enable harbex-agent.service", "show harbex-agent.service"])
        self.assertEqual(owner_mode(STANDARD_UNIT), (0, 0, 0o644))
        text = sandbox.read(STANDARD_UNIT).decode()
        self.assertIn(f"\nUser={SERVICE_USER}\nGroup={SERVICE_USER}\nWorkingDirectory=/srv/data\n", text)
        self.assertIn(f"\nExecStart={self.exe} run --wait-for-pid=4242\n", text)
        # The Standard service runs as its own user, so the lock file it opens is that user's.
        self.assertEqual(owner_mode(os.path.dirname(LOCK)), (0, 0, 0o755))
        self.assertEqual(owner_mode(LOCK), (*self.service_ids, 0o600))
        self.assertFalse(self.fake.state("harbex-agent.service").get("MainPID"))  # not started
        self.assertEqual(os.listdir(UNIT_DIR), ["harbex-agent.service"])  # no temporary left
        self.lint(STANDARD_UNIT)

    def test_privileged_registration(self):
        self.config(install_profile="tallix")
        info = self.assertOk(self.register())
        self.assertEqual(info["name"], "harbex-tallix.service")
        self.assertFalse(os.path.exists(STANDARD_UNIT))
        text = sandbox.read(PRIVILEGED_UNIT).decode()
        self.assertIn("\nUser=root\nGroup=root\nWorkingDirectory=/\n", text)
        self.assertIn(f"\nExecStart={self.exe} run\n", text)
        self.assertEqual(owner_mode(LOCK), (0, 0, 0o600))
        self.lint(PRIVILEGED_UNIT)

    def test_registration_is_for_root_only(self):
        self.config(install_profile="tallix")
        before = sandbox.snapshot()
        self.assertFails(self.register(user="nobody"), "systemd service registration requires root")
        self.assertFails(self.agent(["unregister-service"], user="nobody"),
                         "systemd service unregistration requires root")
        self.assertEqual(sandbox.snapshot(), before)
        self.assertEqual(self.fake.calls(), [])

    def test_refused_before_the_unit_is_written(self):
        outside = os.path.join(sandbox.SCRATCH, "harbex-agent")
        cases = [
            # (name, configuration fields, executable, message prefix)
            # The identity is first needed for the run lock's owner, which registration
            # provisions before it renders the unit.
            ("a line break in the home would add directives",
             {"execution_user": "nobody", "allowed_directories": ["/srv/a\nExecStartPre=/bin/sh -c id"]},
             self.exe, "prepare Harbex host run lock: Standard Linux execution user home is invalid"),
            ("DEL in the home", {"execution_user": "nobody", "allowed_directories": ["/srv/\x7f"]},
             self.exe, "prepare Harbex host run lock: Standard Linux execution user home is invalid"),
            ("root as the Standard user", {"execution_user": "root"}, self.exe,
             "prepare Harbex host run lock: Standard Linux service must not run as root"),
            ("no execution user", {}, self.exe,
             "prepare Harbex host run lock: Standard Linux service requires a valid execution_user"),
            ("a trailing backslash in the home would swallow the next line",
             {"execution_user": "nobody", "allowed_directories": ["/srv/data\\"]},
             self.exe, "prepare Harbex host run lock: Standard Linux execution user home is invalid"),
            ("executable outside the release root", {"install_profile": "tallix"}, outside,
             f"service executable {outside} lies outside the canonical host release root"),
        ]
        # ExecStart= is written unquoted: each of these would change what the unit runs or as whom.
        release = os.path.dirname(self.exe)
        for tail, quoted in (("\nUser=root", "\\nUser=root"), ("\tx", "\\tx"),
                             (" --config=x", " --config=x"), ("\\", "\\\\"), ('"', '\\"'),
                             ("'", "'"), ("%n", "%n"), ("\u0085", "\\u0085")):
            cases.append((f"executable with {tail!r}", {"install_profile": "tallix"},
                          f"{release}/harbex-agent{tail}",
                          "service executable path is not safe for a systemd unit line: "
                          f'"{release}/harbex-agent{quoted}"'))
        for name, fields, exe, message in cases:
            with self.subTest(name):
                self.fresh_sandbox()
                if exe == outside:
                    shutil.copyfile(self.exe, exe)
                self.config(**fields)
                r = self.agent(["register-service", f"--service-executable={exe}"])
                self.assertEqual(r.code, 1, r)
                self.assertTrue(r.err.startswith(message), (r, message))
                self.assertFalse(os.path.exists(UNIT_DIR))
                self.assertEqual({v.split()[0] for v in self.fake.verbs()}, {"show"})

    def test_a_unit_that_is_not_lifecycle_owned_is_never_replaced(self):
        self.config(install_profile="tallix")
        foreign = "[Service]\nExecStart=/usr/bin/harbex-agent run\n"
        sandbox.write(PRIVILEGED_UNIT, foreign)
        # The capture of its policy refuses it first, before asking systemd anything.
        self.assertFails(self.register(), "predecessor service executable is not lifecycle-owned")
        self.assertEqual(sandbox.read(PRIVILEGED_UNIT).decode(), foreign)
        self.assertEqual(self.fake.calls(), [])

    def test_a_legacy_unit_is_backed_up_once(self):
        self.config(execution_user="nobody")
        native_policy.write_policy()
        legacy = ("[Service]\nExecStart=/opt/tovrel/bin/agent run\n" +
                  native_policy.environment_line(f"HARBEX_NATIVE_CONFIG={native_policy.POLICY}"))
        sandbox.write(STANDARD_UNIT, legacy)
        self.assertOk(self.register())
        self.assertEqual(sandbox.read(BACKUP).decode(), legacy)
        self.assertEqual(owner_mode(BACKUP), (0, 0, 0o600))
        self.assertEqual(owner_mode(os.path.dirname(BACKUP)), (0, 0, 0o700))
        # The second registration replaces our own unit; the legacy copy stays as it was.
        self.assertOk(self.register("--wait-for-pid=7"))
        self.assertEqual(sandbox.read(BACKUP).decode(), legacy)
        self.assertIn("--wait-for-pid=7", sandbox.read(STANDARD_UNIT).decode())

    def test_a_failing_systemctl_is_reported_with_its_output(self):
        self.config(install_profile="tallix")
        r = self.register(fail="enable")
        self.assertFails(r, "systemctl enable harbex-tallix.service: exit status 1: "
                            "Failed to enable: injected failure")
        # The unit stays for the caller's rollback.
        self.assertTrue(os.path.exists(PRIVILEGED_UNIT))


if __name__ == "__main__":
    sandbox.main()
