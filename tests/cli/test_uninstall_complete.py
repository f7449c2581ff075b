"""linux-native-policy-uninstall-complete and -resume-complete in the sandbox, on a privileged host
whose service the uninstaller already removed (the stand-in systemctl knows no unit): the
receipt a capture left ("captured"), its pointer, the kept policy file and the enrollment. The
callers who may not complete are refused before anything is read; a completion moves the
receipt to "uninstalled" once, and a kill -9 at any durable step of either command leaves a
receipt that a second run completes or reports completed. The capture itself runs against the
real systemd in tests/e2e/test_uninstall_capture.py."""

import base64
import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import fake_systemctl  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
from native_policy import POLICY, POLICY_TEXT  # noqa: E402

CONFIG = "/etc/harbex/agent.json"
CONFIG_TEXT = json.dumps({"device_id": "dev-1", "device_token": "tok-1", "install_profile": "tallix"})
PRIVATE = "/var/lib/harbex-native-policy-preservation/pro/private"
LIFECYCLE = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"
RECEIPT = f"{PRIVATE}/uninstall-preservation-{LIFECYCLE}.json"
POINTER = f"{PRIVATE}/uninstall-preservation-active.json"
COMPLETE = ["linux-native-policy-uninstall-complete", f"--runtime-transaction-id={LIFECYCLE}"]
RESUME = ["linux-native-policy-uninstall-resume-complete"]
BINDING = "native policy uninstall completion binding is invalid"
CONSUMED = "uninstall policy receipt binding is invalid"


def sha256(data):
    return hashlib.sha256(data.encode() if isinstance(data, str) else data).hexdigest()


def receipt(phase="captured"):
    """The receipt a capture of this host wrote, bound to the files as they are now."""
    st = os.stat(POLICY)
    environment = json.dumps([f"HARBEX_NATIVE_CONFIG={POLICY}"], separators=(",", ":"))
    return {
        "Schema": "harbex.native-policy-uninstall-preservation.v1", "Phase": phase,
        "TransactionID": LIFECYCLE, "CapturedAt": "2026-03-04T05:06:07.5Z", "DeviceID": "dev-1",
        "DeviceEpoch": "epoch-1", "RuntimeSessionID": "session-1",
        "EnrollmentSHA256": sha256(CONFIG_TEXT), "Profile": "pro", "PolicyPath": POLICY,
        "PolicySHA256": sha256(POLICY_TEXT), "ScopeFingerprint": "", "ConfigSHA256": sha256(CONFIG_TEXT),
        "ReportSHA256": "f" * 64, "UnitSHA256": "a" * 64, "HostSHA256": "b" * 64,
        "NodeSHA256": "c" * 64, "EntrySHA256": "d" * 64,
        # Ids above any pid_max: the recorded processes are gone.
        "HostPID": 2000000001, "NodePID": 2000000002, "HostStart": "1000", "NodeStart": "1001",
        "Cgroup": "0::/system.slice/harbex-tallix.service\n", "RuntimeUID": 0, "RuntimeGID": 0,
        "PolicyMode": st.st_mode & 0o777, "PolicyUID": st.st_uid, "PolicyGID": st.st_gid,
        "PolicyDevice": st.st_dev, "PolicyInode": st.st_ino, "PolicyLinks": st.st_nlink,
        "PolicyBytes": base64.b64encode(POLICY_TEXT.encode()).decode(),
        "Environment": base64.b64encode(environment.encode()).decode(),
    }


class UninstallComplete(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.removed_host()

    def removed_host(self):
        sandbox.write(CONFIG, CONFIG_TEXT, mode=0o600)
        native_policy.write_policy()
        sandbox.write(RECEIPT, json.dumps(receipt(), indent=2) + "\n", mode=0o600, dir_mode=0o700)
        os.chmod(os.path.dirname(PRIVATE), 0o755)
        sandbox.write(POINTER, json.dumps({"schema": 1, "transaction_id": LIFECYCLE},
                                          separators=(",", ":")) + "\n", mode=0o600)

    def agent(self, args, user="root", env=None):
        return sandbox.run(args, env={**self.fake.env(), **(env or {})}, user=user)

    def assertFails(self, r, message):
        self.assertEqual((r.code, r.out, r.err.strip()), (1, "", message), r)

    def phase(self):
        return json.loads(sandbox.read(RECEIPT))["Phase"]

    def test_callers_refused_before_anything_is_read(self):
        # Not even the configuration is looked at: its absence changes nothing.
        os.unlink(CONFIG)
        self.assertFails(self.agent(COMPLETE, user="nobody"), BINDING)
        for bad in (LIFECYCLE.upper(), "{" + LIFECYCLE + "}", ""):
            self.assertFails(self.agent(["linux-native-policy-uninstall-complete",
                                         f"--runtime-transaction-id={bad}"]), BINDING)
        self.assertFails(self.agent(["linux-native-policy-uninstall-complete"]), BINDING)
        self.assertFails(self.agent(RESUME, user="nobody"),
                         "native policy uninstall recovery requires root")
        self.assertFails(self.agent(["linux-native-policy-uninstall-capture"], user="nobody"),
                         "native policy uninstall capture requires root")
        self.assertEqual(self.phase(), "captured")

    def test_completes_once(self):
        r = self.agent(COMPLETE)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out), {
            "schema": 1, "status": "uninstalled", "transaction_id": LIFECYCLE, "device_id": "dev-1",
            "device_epoch": "epoch-1", "policy_sha256": sha256(POLICY_TEXT)})
        self.assertEqual(list(json.loads(r.out)), sorted(json.loads(r.out)))
        self.assertEqual(self.phase(), "uninstalled")
        self.assertEqual(os.stat(RECEIPT).st_mode & 0o7777, 0o600)
        self.assertEqual(sandbox.read(POINTER).decode(),
                         f'{{"schema":1,"transaction_id":"{LIFECYCLE}"}}\n')
        before = sandbox.read(RECEIPT)
        self.assertFails(self.agent(COMPLETE), CONSUMED)
        r = self.agent(RESUME)
        self.assertEqual(json.loads(r.out),
                         {"schema": 1, "status": "uninstalled", "transaction_id": LIFECYCLE}, r)
        self.assertEqual(sandbox.read(RECEIPT), before)

    def test_service_still_registered(self):
        sandbox.write("/etc/systemd/system/harbex-tallix.service", "[Service]\nExecStart=/bin/true\n")
        self.assertFails(self.agent(COMPLETE), "uninstall did not remove the bound service unit")
        self.assertFails(self.agent(RESUME), "captured uninstall absence proof is incomplete")
        self.assertEqual(self.phase(), "captured")

    def sweep(self, args):
        def prepare():
            sandbox.reset()
            self.removed_host()

        def run(env):
            return self.agent(args, env=env)

        def check(point, result):
            # Never torn: the receipt reads whole, in one phase or the other; the resume then
            # finishes what the kill left.
            phase = self.phase()
            again = self.agent(RESUME)
            if again.code != 0:
                return f"{phase}: {again.err.strip()}"
            return f"{phase} -> {json.loads(again.out)['status']} {self.phase()}"

        return crash.sweep(prepare, run, check)

    def test_complete_killed_at_every_durable_step(self):
        points = self.sweep(COMPLETE)
        self.assertTrue(points)
        self.assertLessEqual({p.outcome for p in points},
                             {"captured -> uninstalled uninstalled",
                              "uninstalled -> uninstalled uninstalled"}, points)

    def test_resume_complete_killed_at_every_durable_step(self):
        points = self.sweep(RESUME)
        self.assertTrue(points)
        self.assertLessEqual({p.outcome for p in points},
                             {"captured -> uninstalled uninstalled",
                              "uninstalled -> uninstalled uninstalled"}, points)


if __name__ == "__main__":
    sandbox.main()
