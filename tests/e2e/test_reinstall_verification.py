"""The held candidate's verification under the real systemd, for the privileged and the Standard
host: the predecessor (the agent's `run` supervising the stand-in runtime under a real node)
names a versioned explicit policy; `linux-native-policy-uninstall-capture` and, after the
uninstaller's removal, `linux-native-policy-uninstall-complete` leave the lifecycle
"uninstalled"; the same release is registered again as the candidate, its installer transaction
"activated", and started under the candidate startup hold (the intent in the receipt, the marker
and the drop-in, as the hold places them). The verification then reads the policy back through
that hold, with nothing restarted, and leaves the receipt "verified"; a second one is refused by
the phase machine."""

import base64
import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemd  # noqa: E402
from test_preservation_inspection import Predecessor  # noqa: E402
from test_uninstall_capture import agent_json  # noqa: E402

POLICY = "/etc/harbex/native-policy.json"
SCOPE = "5c" * 32
POLICY_TEXT = json.dumps({
    "allowedDirectories": ["/srv/data"], "allowedFiles": [], "blockedCommands": ["rm"],
    "fileAccessPolicy": {"schema": "harbex.native-file-policy.v1", "revision": 3,
                         "deviceId": "dev-e2e", "platform": "linux", "scopeFingerprint": SCOPE},
}) + "\n"
PROBE = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "reinstall_probe")
LEASE = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b"
ISSUED = "2026-12-17T05:00:00.000Z"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def verify(receipt_path):
    r = systemd.run([PROBE, "verify", receipt_path], timeout=120)
    if r.code != 0:
        raise AssertionError(f"reinstall_probe failed: {r!r}")
    return json.loads(r.out)


class ReinstallVerification(systemd.HostsE2ETest):
    def uninstalled(self, privileged):
        """A host whose explicit policy an uninstall kept: captured, removed, completed."""
        host = Predecessor(privileged).build()
        self.hosts.append(host)
        systemd.write(POLICY, POLICY_TEXT)
        host.set_drop_in(f"Environment=HARBEX_NATIVE_CONFIG={POLICY}")
        host.start()
        captured = agent_json(["linux-native-policy-uninstall-capture"])
        if captured.get("status") != "captured":
            self.fail(f"{captured}\n{systemd.unit_story(host.unit)}")
        self.assertEqual(systemd.systemctl("stop", host.unit).code, 0)
        systemd.systemctl("disable", host.unit)
        r = systemd.sh(f"rm -rf {host.unit_path} {host.unit_path}.d")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(systemd.systemctl("daemon-reload").code, 0)
        tx = captured["transaction_id"]
        done = agent_json(["linux-native-policy-uninstall-complete",
                           f"--runtime-transaction-id={tx}"])
        self.assertEqual(done.get("status"), "uninstalled", done)
        return host, captured

    def held_candidate(self, host, receipt_path):
        """The same release reinstalled as the candidate and started under its startup hold."""
        r = systemd.agent(["register-service", f"--service-executable={host.exe}"])
        self.assertEqual(r.code, 0, r)
        host.rewrite_json(f"{host.root}/.install-transaction.json", {"status": "activated"})
        profile = f"/var/lib/harbex-native-policy-preservation/{host.profile}"
        marker = f"{profile}/uninstall-hold.json"
        socket = f"/run/harbex-native-policy-readback/{host.profile}/uninstall-readback.sock"
        drop_in = f"{host.unit_path}.d/90-harbex-uninstall-policy-hold.conf"
        marker_bytes = (json.dumps({"schema": "harbex.native-file-policy-control.v1",
                                    "leaseId": LEASE, "reason": "owner_file_policy_recovery",
                                    "issuedAt": ISSUED}, separators=(",", ":")) + "\n").encode()
        drop_in_bytes = ("[Service]\n"
                         f'Environment="HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={marker}"\n'
                         f'Environment="HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET={socket}"\n'
                         ).encode()
        receipt = json.loads(systemd.read(receipt_path))
        receipt.update({
            "CandidateHostSHA256": host.record["sha256"], "CandidateBundleSHA256": host.archive,
            "CandidateReleaseSequence": host.record["sequence"],
            "CandidateTransactionID": host.txid, "CandidateTransactionRoot": host.root,
            "CandidateTransactionHelper": host.helper, "CandidateRuntimePath": host.record["path"],
            "HoldControlPath": marker, "HoldSocketPath": socket, "HoldDropInPath": drop_in,
            "HoldLeaseID": LEASE, "HoldControlBytes": base64.b64encode(marker_bytes).decode(),
            "HoldControlSHA256": sha256(marker_bytes), "HoldDropInSHA256": sha256(drop_in_bytes),
        })
        systemd.write(receipt_path, json.dumps(receipt, indent=2) + "\n", mode=0o600)
        systemd.write(marker, marker_bytes)
        systemd.write(drop_in, drop_in_bytes)
        # The registration renders no policy of its own here; the test's drop-in names it again.
        host.set_drop_in(f"Environment=HARBEX_NATIVE_CONFIG={POLICY}")
        host.start()
        return receipt

    def check(self, privileged):
        host, captured = self.uninstalled(privileged)
        receipt_path = captured["receipt_path"]
        before = self.held_candidate(host, receipt_path)
        main_pid = host.main_pid()
        verified = verify(receipt_path)
        self.assertEqual(verified, {
            "schema": 1, "status": "reinstall_verified", "transaction_id": captured["transaction_id"],
            "device_id": "dev-e2e", "device_epoch": captured["device_epoch"],
            "policy_sha256": captured["policy_sha256"],
            "candidate_host_sha256": host.record["sha256"]})
        after = json.loads(systemd.read(receipt_path))
        self.assertEqual(after["Phase"], "verified")
        self.assertRegex(after["ReinstallReportSHA256"], "^[0-9a-f]{64}$")
        self.assertNotEqual(after["ReinstallReportSHA256"], before["ReportSHA256"])
        # Only the phase and the fresh report's digest changed.
        for key in ("Phase", "ReinstallReportSHA256"):
            after.pop(key)
            before.pop(key)
        self.assertEqual(after, before)
        # Nothing was restarted or released: the same held main process runs on.
        self.assertEqual(host.main_pid(), main_pid)
        self.assertTrue(systemd.exists(before["HoldControlPath"]))
        self.assertIn("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE",
                      systemd.show(host.unit, "Environment")["Environment"])
        self.assertEqual(verify(receipt_path), {"error": "uninstall lifecycle transition is invalid"})

    def test_privileged_held_candidate_verified(self):
        self.check(privileged=True)

    def test_standard_held_candidate_verified(self):
        self.check(privileged=False)


if __name__ == "__main__":
    systemd.main()
