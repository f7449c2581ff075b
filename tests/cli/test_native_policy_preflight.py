"""linux-native-policy-preflight in the sandbox: what an upgrade would preserve (the helpers are
in test_native_policy.py)."""

import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import native_policy  # noqa: E402
import sandbox  # noqa: E402
import test_native_policy as base  # noqa: E402
from native_policy import POLICY  # noqa: E402
from test_native_policy import LEGACY_EXE, NO_EXPLICIT_POLICY, REQUIRES_RECONCILIATION  # noqa: E402


class Preflight(base.NativePolicyTest):
    def preflight(self, *flags, user="root"):
        return self.agent(["linux-native-policy-preflight", *flags], user=user)

    def test_preflight_documents(self):
        fresh = ('{\n  "after_hash": null,\n  "before_hash": null,\n  "config_path": "",\n'
                 '  "device_id": "dev-1",\n  "fingerprint_status": "not_evaluated_by_upgrader",\n'
                 '  "schema": 1,\n  "scope_fingerprint": null,\n  "status": "fresh_no_predecessor"\n}\n')
        r = self.preflight()
        self.assertEqual((r.code, r.out, r.err), (0, fresh, ""), r)
        self.assertFails(self.preflight("--require-native-policy-predecessor"), REQUIRES_RECONCILIATION)

        self.predecessor()
        digest = hashlib.sha256(native_policy.POLICY_TEXT.encode()).hexdigest()
        explicit = (f'{{\n  "after_hash": "{digest}",\n  "before_hash": "{digest}",\n'
                    f'  "config_path": "{POLICY}",\n  "device_id": "dev-1",\n'
                    '  "fingerprint_status": "not_evaluated_by_upgrader",\n  "schema": 1,\n'
                    '  "scope_fingerprint": null,\n  "status": "preserve_explicit"\n}\n')
        before = sandbox.snapshot(sandbox.FIXED_PATHS)  # the stand-in keeps its state in scratch
        for flags in ((), ("--require-native-policy-predecessor",)):
            r = self.preflight(*flags)
            self.assertEqual((r.code, r.out, r.err), (0, explicit, ""), r)
        self.assertTrue(sandbox.snapshot(sandbox.FIXED_PATHS) == before)  # it only reads
        self.assertEqual({c[0] for c in self.fake.calls()}, {"show"})

        # A predecessor that names no policy fails with the capture's own message.
        self.predecessor("HOME=/root")
        self.assertFails(self.preflight(), NO_EXPLICIT_POLICY)

    def test_preflight_needs_no_root(self):
        # A Standard service user who can read its own configuration, the unit and the policy.
        self.config(uid=sandbox.NOBODY_UID, execution_user="nobody", install_profile="standard")
        r = self.preflight(user="nobody")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out)["status"], "fresh_no_predecessor")
        native_policy.write_policy()
        sandbox.write("/etc/systemd/system/harbex-agent.service",
                      f"[Service]\nExecStart={LEGACY_EXE} run\n" +
                      native_policy.environment_line(f"HARBEX_NATIVE_CONFIG={POLICY}"))
        r = self.preflight("--require-native-policy-predecessor", user="nobody")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out)["status"], "preserve_explicit")


if __name__ == "__main__":
    sandbox.main()
