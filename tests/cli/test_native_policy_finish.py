"""linux-native-policy-finalize and linux-native-policy-recover in the sandbox, up to the
installer-slot self check: what they answer without a journal, to a user other than root, for a
journal of another enrollment, for a finished journal, and when the running executable is not
the candidate the journal recorded (the built binary lies in no release slot). The rest of both
commands is driven by the unit tests, by the upgrade road on the real systemd, and by the kill
sweeps in the sandbox on a host a real prepare held (test_native_policy_*_crash.py, from release
B's installer slot)."""

import base64
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
import test_native_policy as base  # noqa: E402

ROOT = "/var/lib/harbex-native-policy-preservation"
JOURNAL = ROOT + "/pro/private/preservation.json"
COMMANDS = ("linux-native-policy-finalize", "linux-native-policy-recover")
UNIT = b"[Service]\nExecStart=/opt/harbex/agent/releases/x/harbex-agent run\n"


def journal(phase, device="dev-1"):
    empty_file = {"Path": "", "Present": False, "Data": "", "SHA256": "", "Mode": 0, "UID": 0,
                  "GID": 0, "Device": 0, "Inode": 0, "Links": 0, "FileType": ""}
    activation = {k: "" for k in ("TransactionID", "LeaseID", "Reason", "Service", "UnitPath",
                                  "UnitSHA256", "DropInPath", "DropInSHA256", "ControlPath",
                                  "ControlSHA256", "SocketPath", "JournalPath")}
    activation.update({"MainPID": 0, "RuntimeUID": 0, "RuntimeGID": 0, "MainStart": "",
                       "Phase": ""})
    doc = {"Schema": "harbex.native-file-policy-preservation.v1", "Phase": phase,
           "UpdatedAt": "2026-03-04T05:06:07.08Z", "DeviceID": device,
           "EnrollmentPath": base.CONFIG, "CandidateHostHash": "c" * 64,
           "UnitPath": "/etc/systemd/system/harbex-tallix.service", "OriginalUnitHash": "a" * 64,
           "PreparedUnitHash": "", "PolicyPath": "", "PolicyHash": "", "ScopeFingerprint": "",
           "OriginalUnit": base64.b64encode(UNIT).decode(), "PreparedUnit": None,
           "PolicyBytes": None, "ObservedEpoch": "", "ObservedSession": "", "ObservedAt": "",
           "ReportHash": "", "ObservedGoPID": 0, "ObservedNodePID": 0, "RuntimeUID": 0,
           "RuntimeGID": 0, "ObservedGoStart": "", "ObservedNodeStart": "",
           "OriginalGoHash": "b" * 64, "Bridge": empty_file, "Activation": activation}
    return json.dumps(doc, indent=2) + "\n"


class Finish(base.NativePolicyTest):
    def write_journal(self, phase, **fields):
        for d, mode in ((ROOT, 0o755), (ROOT + "/pro", 0o755), (ROOT + "/pro/private", 0o700)):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, mode)
        sandbox.write(JOURNAL, journal(phase, **fields), mode=0o600, dir_mode=0o700)

    def test_without_a_journal(self):
        for command in COMMANDS:
            r = self.agent([command])
            self.assertEqual(r.code, 0, r)
            self.assertEqual(json.loads(r.out),
                             {"schema": 1, "status": "no_preservation_transaction"})

    def test_requires_root(self):
        for command in COMMANDS:
            self.assertFails(self.agent([command], user="nobody"),
                             "native policy preservation finalization requires root")

    def test_journal_of_another_enrollment(self):
        self.write_journal("materialized_held", device="dev-2")
        for command in COMMANDS:
            self.assertFails(self.agent([command]),
                             "preservation journal enrollment binding changed")

    def test_finished_journal_and_the_self_check(self):
        self.write_journal("finalized")
        for command in COMMANDS:
            r = self.agent([command])
            self.assertEqual(r.code, 0, r)
            self.assertEqual(json.loads(r.out), {"schema": 1, "status": "already_finalized"})
        before = sandbox.read(JOURNAL)
        for phase in ("materialized_held", "activation_recovered", "readback_pending"):
            self.write_journal(phase)
            before = sandbox.read(JOURNAL)
            for command in COMMANDS:
                # Run twice: the lock is released on the way out.
                for _ in range(2):
                    self.assertFails(self.agent([command]),
                                     "preservation finalizer is not the recorded signed candidate")
            self.assertEqual(sandbox.read(JOURNAL), before)
        self.assertEqual(self.fake.calls(), [])


if __name__ == "__main__":
    sandbox.main()
