"""The predecessor's explicit native policy in the sandbox, against the stand-in systemctl:
register-service carries it into the new unit and re-checks it around the unit write, and
linux-native-policy-preflight reports what an upgrade would preserve. The real manager's reading
of the carried Environment= lines is in tests/e2e/test_native_policy.py."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
from native_policy import POLICY  # noqa: E402
from test_service_unit import install_agent  # noqa: E402

CONFIG = "/etc/harbex/agent.json"
UNIT = "harbex-tallix.service"
UNIT_PATH = f"/etc/systemd/system/{UNIT}"
DROP_IN = f"/etc/systemd/system/{UNIT}.d/{native_policy.BRIDGE}"
LEGACY_EXE = "/opt/tovrel/bin/agent"
CAS = "native policy preservation CAS conflict; no stale policy will be restored"
CHANGED = "predecessor native policy environment changed during upgrade"
NO_EXPLICIT_POLICY = ("native policy preservation unavailable: explicit predecessor config path or "
                      "OS-verified runtime observation required; HOME/enrollment defaults are not "
                      "observations")
REQUIRES_RECONCILIATION = ("native policy preservation unavailable: existing enrollment without a "
                           "verified predecessor policy requires reconciliation")
# Values a unit must carry over exactly: a blank, both quotes, a backslash, "$" and "%".
DIRECTORIES = json.dumps(["/srv/a b", "it's", 'say "hi"', "back\\slash", "$HOME", "100%"])


class NativePolicyTest(sandbox.SandboxTest):
    """The stand-in systemctl, the agent at a release path and a privileged configuration; the
    preflight's tests are in test_native_policy_preflight.py (a file of its own, to stay well
    inside its time limit on a small machine)."""

    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.exe = install_agent()
        self.config()

    def config(self, uid=0, **fields):
        doc = {"device_id": "dev-1", "device_token": "tok-1", "install_profile": "tallix"}
        doc.update(fields)
        sandbox.write(CONFIG, json.dumps(doc), mode=0o600, uid=uid, gid=uid)

    def predecessor(self, *entries, exe=LEGACY_EXE):
        """A legacy unit (lifecycle-owned, not ours) naming the policy, and the policy file."""
        native_policy.write_policy()
        entries = entries or (f"HARBEX_NATIVE_CONFIG={POLICY}",)
        sandbox.write(UNIT_PATH, f"[Service]\nExecStart={exe} run\n" + native_policy.environment_line(*entries))

    def agent(self, args, user="root", **faults):
        return sandbox.run(args, env=self.fake.env(**faults), user=user)

    def register(self, **faults):
        return self.agent(["register-service", f"--service-executable={self.exe}"], **faults)

    def assertOk(self, r):
        self.assertEqual(r.code, 0, r)
        return json.loads(r.stdout)

    def assertFails(self, r, message):
        self.assertEqual((r.code, r.out, r.err.strip()), (1, "", message), r)

    def unit_environment(self):
        return [line for line in sandbox.read(UNIT_PATH).decode().splitlines()
                if line.startswith("Environment=")]


class Registration(NativePolicyTest):
    def test_registration_carries_the_policy_environment_after_the_working_directory(self):
        self.predecessor("OTHER=1", f"KWEN_ALLOWED_DIRECTORIES_JSON={DIRECTORIES}",
                         f"TOVREL_NATIVE_CONFIG={POLICY}", "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=",
                         f"HARBEX_NATIVE_CONFIG={POLICY}")
        self.assertOk(self.register())
        env = self.unit_environment()
        at = env.index('Environment="KWEN_PROCESS_CWD=/"')
        quoted = DIRECTORIES.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%")
        self.assertEqual(env[at + 1:], [
            f'Environment="HARBEX_NATIVE_CONFIG={POLICY}"',
            f'Environment="TOVREL_NATIVE_CONFIG={POLICY}"',
            f'Environment="KWEN_ALLOWED_DIRECTORIES_JSON={quoted}"',
            'Environment="HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE="',
            env[-1]])
        self.assertTrue(env[-1].startswith('Environment="HARBEX_PRO_ENROLLMENT_SHA256='))
        # The 14-property reads: the capture, then before the write and after the reload.
        shows = [c for c in self.fake.calls() if c[0] == "show" and "--property=ProtectHome" in c]
        self.assertEqual(len(shows), 3)
        # Registering again captures the same policy from the unit just written.
        before = sandbox.read(UNIT_PATH)
        self.assertOk(self.register())
        self.assertEqual(sandbox.read(UNIT_PATH), before)

    def test_a_policy_published_through_a_drop_in_is_carried(self):
        self.predecessor("HOME=/root")  # the unit itself names none
        self.assertFails(self.register(), NO_EXPLICIT_POLICY)
        native_policy.publish(UNIT, self.fake)
        self.assertOk(self.register())
        self.assertIn(f'Environment="HARBEX_NATIVE_CONFIG={POLICY}"', self.unit_environment())

    def test_refused_and_left_for_the_caller_when_the_policy_changes_around_the_write(self):
        replace = f"cp -p {POLICY} {POLICY}.new && mv {POLICY}.new {POLICY}"
        cases = [
            # (name, hook: when, verb, its Nth call, shell command), the error, whether the new
            # unit was written
            ("the policy file replaced by an identical copy before the write",
             ("before", "show", 2, replace), CAS, False),
            ("the policy file replaced by an identical copy at the reload",
             ("after", "daemon-reload", 1, replace), CAS, True),
            ("the policy file re-moded at the reload",
             ("after", "daemon-reload", 1, f"chmod 0600 {POLICY}"), CAS, True),
            ("a carried entry added at the reload",
             ("after", "daemon-reload", 1,
              f"mkdir -p {os.path.dirname(DROP_IN)} && "
              f"printf '[Service]\\nEnvironment=KWEN_BLOCKED_COMMANDS_JSON=[]\\n' > {DROP_IN}"),
             CHANGED, True),
        ]
        for name, (when, verb, n, command), error, written in cases:
            with self.subTest(name):
                sandbox.reset()
                self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
                self.exe = install_agent()
                self.config()
                self.predecessor()
                self.fake.on(verb, ["/bin/sh", "-c", command], n=n, when=when)
                self.assertFails(self.register(), error)
                text = sandbox.read(UNIT_PATH).decode()
                self.assertEqual(f"ExecStart={self.exe} run" in text, written, text)
                self.assertNotIn("enable", [c[0] for c in self.fake.calls()])


if __name__ == "__main__":
    sandbox.main()
