"""linux-native-policy-recover-preactivation under the real systemd: a predecessor host (the
registered agent service supervising the stand-in runtime, as tests/e2e/test_preservation_inspection.py
builds it) whose own executable ran a prepare that failed before its readback channel existed,
and a newly delivered agent unpacked into the installer's private temporary tree that recovers
it from a verified signed delivery (a stand-in verifier at the host's fixed trust path).

Then the command is killed at each of its durable steps, and at the verifier's run, and run
again: every kill ends recovered, or refused by the HOLD of a journal that is already terminal."""

import base64
import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import systemd  # noqa: E402
import test_preservation_inspection as inspection  # noqa: E402
from release_delivery import (CANDIDATE, CHECKPOINT, COMMIT, HOLD, KEY, PRIVATE, SLOT,  # noqa: E402
                              VERIFIER, pinned_spki)

DELIVERY = "/var/lib/harbex-e2e-delivery"
ENVELOPE = f"{DELIVERY}/release-envelope.json"
STATUS = f"{DELIVERY}/verifier-status"
PRESERVATION = "/var/lib/harbex-native-policy-preservation"
CRASH_LOG = "/run/harbex-e2e-crash.log"
SCRIPTS = {"dist/src/native-file-policy.js": "export function plan() {}\n",
           "dist/src/owner-file-access-policy.js": "export const owner = 1;\n"}
ARTIFACT = "a" * 64
SEQUENCE = 23
KILLED = (-9, 128 + 9)  # as nsenter passes the signal on

# Exits with the status the test wrote; "kill-caller" kills the agent that runs it, so that a
# kill during the verification can be shown to leave nothing to resume.
STANDIN_VERIFIER = f"""import os, sys
status = open({STATUS!r}).read()
if status == "kill-caller":
    os.kill(os.getppid(), 9)
sys.exit(int(status))
"""


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class RecoverPreactivation(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        # The predecessor runs the stripped agent; the delivered candidate is the agent as built,
        # so their digests differ as a new release's do.
        self.host = inspection.Predecessor(privileged=True).build()
        self.host.start()
        self.snapshot = self.host.inspect()
        self.assertIsNone(self.snapshot.get("error"), self.snapshot)
        self.build_candidate()
        self.build_trust()

    def tearDown(self):
        systemd.systemctl("stop", self.host.unit)

    def build_candidate(self):
        with open(systemd.AGENT, "rb") as f:
            self.candidate_sha = sha256(f.read())
        assert self.candidate_sha != self.host.sha
        r = systemd.sh(f"install -d -m 0700 {PRIVATE} && install -d -m 0755 {SLOT} && "
                       f"install -D -m 0755 {systemd.AGENT} {CANDIDATE}")
        self.assertEqual(r.code, 0, r)
        files = {"native-host/harbex-agent-linux-amd64": self.candidate_sha}
        for key, text in SCRIPTS.items():
            systemd.write(f"{SLOT}/{key}", text)
            files[key] = sha256(text.encode())
        systemd.write(f"{SLOT}/.harbex-release.json", json.dumps(
            {"schema": 1, "sequence": SEQUENCE, "archiveSha256": ARTIFACT, "fileHashes": files}))

    def build_trust(self):
        systemd.write(VERIFIER, STANDIN_VERIFIER)
        systemd.write(KEY, "-----BEGIN PUBLIC KEY-----\nstand-in\n-----END PUBLIC KEY-----\n")
        systemd.write(CHECKPOINT, '{"sequence": 22}\n')
        systemd.write(ENVELOPE, '{"signed": "stand-in"}\n')
        systemd.write(STATUS, "0")

    def early_failure(self):
        """The directories and the outer journal that a prepare of the predecessor's own
        executable leaves when its readback activation fails before it wrote anything."""
        host, snapshot = self.host, self.snapshot
        profile_root = f"{PRESERVATION}/{host.profile}"
        socket_dir = f"/run/harbex-native-policy-readback/{host.profile}"
        systemd.sh(f"rm -rf {profile_root} {socket_dir} {host.unit_path}.d; "
                   f"install -d -m 0755 {PRESERVATION} {profile_root}; "
                   f"install -d -m 0700 {profile_root}/private; "
                   f"install -d -m 0755 /run/harbex-native-policy-readback; "
                   f"install -d -m 0700 -o {snapshot['RuntimeUID']} -g {snapshot['RuntimeGID']} "
                   f"{socket_dir}; install -d -m 0755 {host.unit_path}.d")
        zero_file = {"Path": "", "Present": False, "Data": "", "SHA256": "", "Mode": 0, "UID": 0,
                     "GID": 0, "Device": 0, "Inode": 0, "Links": 0, "FileType": ""}
        activation = {"TransactionID": "", "LeaseID": "", "Reason": "", "Service": "",
                      "UnitPath": "", "UnitSHA256": "", "DropInPath": "", "DropInSHA256": "",
                      "ControlPath": "", "ControlSHA256": "", "SocketPath": "", "JournalPath": "",
                      "MainPID": 0, "RuntimeUID": 0, "RuntimeGID": 0, "MainStart": "",
                      "Phase": ""}
        journal = {
            "Schema": "harbex.native-file-policy-preservation.v1",
            "Phase": "activation_recovery_required", "UpdatedAt": "2026-01-01T00:00:02Z",
            "DeviceID": "dev-e2e", "EnrollmentPath": inspection.CONFIG,
            "CandidateHostHash": host.sha, "UnitPath": host.unit_path,
            "OriginalUnitHash": sha256(host.unit_text), "PreparedUnitHash": "", "PolicyPath": "",
            "PolicyHash": "", "ScopeFingerprint": "",
            "OriginalUnit": base64.b64encode(host.unit_text).decode(), "PreparedUnit": None,
            "PolicyBytes": None, "ObservedEpoch": "", "ObservedSession": "", "ObservedAt": "",
            "ReportHash": "", "ObservedGoPID": 0, "ObservedNodePID": 0,
            "RuntimeUID": snapshot["RuntimeUID"], "RuntimeGID": snapshot["RuntimeGID"],
            "ObservedGoStart": "", "ObservedNodeStart": "", "OriginalGoHash": host.sha,
            "Bridge": zero_file, "Activation": activation}
        self.journal_path = f"{profile_root}/private/preservation.json"
        systemd.write(self.journal_path, json.dumps(journal, indent=2) + "\n", mode=0o600)
        return journal

    def recover(self, env=None):
        flags = {"envelope": ENVELOPE, "verifier": VERIFIER, "public-key": KEY,
                 "checkpoint": CHECKPOINT, "pinned-spki": pinned_spki(), "version": "2.4.0",
                 "source-commit": COMMIT, "artifact-sha256": ARTIFACT,
                 "installer-sha256": "b" * 64, "sequence": str(SEQUENCE),
                 "artifact-size": "123456", "installer-size": "789"}
        args = [CANDIDATE, "linux-native-policy-recover-preactivation"]
        args += [f"--recovery-{k}={v}" for k, v in flags.items()]
        if env and "HARBEX_CRASH_LOG" in env:
            systemd.sh(f"rm -f {env['HARBEX_CRASH_LOG']}")
        return systemd.run(args, env=env, timeout=120)

    def journal(self):
        return json.loads(systemd.read(self.journal_path))

    def assertRecovered(self, r, before):
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(json.loads(r.out), {
            "artifact_sha256": ARTIFACT, "candidate_sha256": self.candidate_sha,
            "delivery_sequence": SEQUENCE, "device_id": "dev-e2e", "schema": 1,
            "service": self.host.unit, "status": "activation_recovered",
            "unit_sha256": sha256(self.host.unit_text)})
        after = self.journal()
        # Only the phase (and its time stamp) moved.
        self.assertEqual(after.pop("Phase"), "activation_recovered")
        for doc in (after, before):
            doc.pop("UpdatedAt")
            doc.pop("Phase", None)
        self.assertEqual(after, before)

    def test_recovers_the_predecessors_early_failure_once(self):
        before = self.early_failure()
        main_pid = self.host.main_pid()
        self.assertRecovered(self.recover(), dict(before))
        # The predecessor was proven, never touched.
        self.assertEqual(self.host.main_pid(), main_pid)
        self.assertEqual(systemd.read(self.host.unit_path), self.host.unit_text)
        # A second call finds the journal terminal and holds.
        r = self.recover()
        self.assertEqual((r.code, r.out, r.err), (1, "", HOLD + "\n"), r)

    def test_a_kill_at_each_step_then_a_rerun(self):
        before = self.early_failure()
        crash_env = crash.env(log=CRASH_LOG)
        r = self.recover(env=crash_env)
        self.assertRecovered(r, dict(before))
        writes = [line for line in systemd.read(CRASH_LOG).decode().splitlines() if line]
        self.assertTrue(writes, "the recovery made no durable write")
        outcomes = []
        for n in range(1, len(writes) + 1):
            with self.subTest(write=writes[n - 1]):
                self.early_failure()
                r = self.recover(env=crash.env(kill_after=n, log=CRASH_LOG))
                self.assertIn(r.code, KILLED, r)
                again = self.recover()
                if self.journal()["Phase"] == "activation_recovered" and again.code == 1:
                    # Killed after the terminal checkpoint: done, and a rerun holds.
                    self.assertEqual(again.err, HOLD + "\n", again)
                    outcomes.append("terminal")
                else:
                    self.assertRecovered(again, dict(before))
                    outcomes.append("resumed")
        # The last write is the terminal checkpoint itself.
        self.assertEqual(outcomes[-1], "terminal", outcomes)
        with self.subTest("during the verifier's run"):
            self.early_failure()
            systemd.write(STATUS, "kill-caller")
            r = self.recover()
            self.assertIn(r.code, KILLED, r)
            self.assertEqual(self.journal()["Phase"], "activation_recovery_required")
            systemd.write(STATUS, "0")
            self.assertRecovered(self.recover(), dict(before))


if __name__ == "__main__":
    systemd.main()
