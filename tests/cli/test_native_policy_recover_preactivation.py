"""linux-native-policy-recover-preactivation in the sandbox, run as the installer runs it: the
agent unpacked into the installer's private temporary tree, a stand-in release verifier at the
host's fixed trust path, and the delivery passed as --recovery-* flags. Nothing may be read of
the host before the delivery is verified, nothing is written before the journal is proven to be
the predecessor's own early failure, and the verifier's words are never shown."""

import base64
import json
import os
import shutil
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
from release_delivery import (CANDIDATE, CHECKPOINT, COMMIT, HOLD, KEY, PRIVATE, SLOT,  # noqa: E402
                              TRUST, VERIFIER, pinned_spki)
from test_preservation_self_check import HOST_KEY, SCRIPTS, sha256  # noqa: E402

ENVELOPE = f"{sandbox.SCRATCH}/delivery/release-envelope.json"
RECORD = f"{sandbox.SCRATCH}/verifier-record.json"
STATUS = f"{sandbox.SCRATCH}/verifier-status"
PUBLISHED = "/opt/harbex/releases/17-aaaaaaaaaaaaaaaa"
CONFIG = "/etc/harbex/agent.json"
PRESERVATION = "/var/lib/harbex-native-policy-preservation"
JOURNAL = "/var/lib/harbex-native-policy-preservation/standard/private/preservation.json"
UNIT = "/etc/systemd/system/harbex-agent.service"
PREDECESSOR_EXE = "/opt/harbex/agent/releases/1/harbex-agent"
ARTIFACT = "a" * 64
INSTALLER = "b" * 64
PREDECESSOR_SHA256 = "d" * 64
SECRET = "VERIFIER-WORDS-NOBODY-SEES"

# Records its arguments, working directory and one inherited variable, says something on both
# streams, and exits with the status the test wrote.
STANDIN_VERIFIER = f"""import json, os, sys
with open({RECORD!r}, "w") as f:
    json.dump({{"argv": sys.argv, "cwd": os.getcwd(), "lang": os.environ.get("LANG")}}, f)
print({SECRET!r})
print({SECRET!r}, file=sys.stderr)
sys.exit(int(open({STATUS!r}).read()))
"""

TRUST_ROOTS = "pre-activation recovery trust roots are not the Standard installation trust roots"
CHECKPOINT_MESSAGE = "pre-activation recovery checkpoint is not the Standard installation checkpoint"
INCOMPLETE = "pre-activation recovery signed-delivery binding is incomplete"
NOT_PROTECTED = "pre-activation recovery trust path is not root protected"
NOT_REGULAR = "pre-activation recovery trust file is not regular"
FAILED = "pre-activation recovery signed delivery verification failed"
BINDING = "pre-activation recovery candidate release binding changed"


_AGENT_SHA256 = []


def agent_sha256():
    if not _AGENT_SHA256:
        with open(sandbox.AGENT, "rb") as f:
            _AGENT_SHA256.append(sha256(f.read()))
    return _AGENT_SHA256[0]


def write_metadata(slot, sequence=17, archive=ARTIFACT):
    files = {HOST_KEY: agent_sha256()}
    files.update({key: sha256(text.encode()) for key, text in SCRIPTS.items()})
    sandbox.write(os.path.join(slot, ".harbex-release.json"),
                  json.dumps({"schema": 1, "sequence": sequence, "archiveSha256": archive,
                              "fileHashes": files}))


def build_slot(slot):
    """The agent as the native host of `slot`, with the planner scripts and metadata binding
    them to the delivered release; returns the host's path."""
    host = os.path.join(slot, "native-host", "harbex-agent-linux-amd64")
    os.makedirs(os.path.dirname(host), mode=0o755, exist_ok=True)
    shutil.copyfile(sandbox.AGENT, host)
    os.chmod(host, 0o755)
    for key, text in SCRIPTS.items():
        sandbox.write(os.path.join(slot, key), text)
    write_metadata(slot)
    return host


def early_failure(**changes):
    """The outer journal of a prepare run by the predecessor's own executable that failed while
    activating its readback: no observation, no bridge, no activation record."""
    unit = f"[Service]\nExecStart={PREDECESSOR_EXE} run\n".encode()
    journal = {
        "Schema": "harbex.native-file-policy-preservation.v1",
        "Phase": "activation_recovery_required", "UpdatedAt": "2026-03-04T05:06:07.08Z",
        "DeviceID": "dev-1", "EnrollmentPath": CONFIG, "CandidateHostHash": PREDECESSOR_SHA256,
        "UnitPath": UNIT, "OriginalUnitHash": sha256(unit), "PreparedUnitHash": "",
        "PolicyPath": "", "PolicyHash": "", "ScopeFingerprint": "",
        "OriginalUnit": base64.b64encode(unit).decode(), "PreparedUnit": None,
        "PolicyBytes": None, "ObservedEpoch": "", "ObservedSession": "", "ObservedAt": "",
        "ReportHash": "", "ObservedGoPID": 0, "ObservedNodePID": 0,
        "RuntimeUID": sandbox.NOBODY_UID, "RuntimeGID": sandbox.NOBODY_GID,
        "ObservedGoStart": "", "ObservedNodeStart": "", "OriginalGoHash": PREDECESSOR_SHA256,
        "Bridge": {"Path": "", "Present": False, "Data": "", "SHA256": "", "Mode": 0, "UID": 0,
                   "GID": 0, "Device": 0, "Inode": 0, "Links": 0, "FileType": ""},
        "Activation": {"TransactionID": "", "LeaseID": "", "Reason": "", "Service": "",
                       "UnitPath": "", "UnitSHA256": "", "DropInPath": "", "DropInSHA256": "",
                       "ControlPath": "", "ControlSHA256": "", "SocketPath": "",
                       "JournalPath": "", "MainPID": 0, "RuntimeUID": 0, "RuntimeGID": 0,
                       "MainStart": "", "Phase": ""},
    }
    journal.update(changes)
    return journal


def write_journal(journal):
    """The profile's private directory as prepare makes it, and `journal` (None: none) in it."""
    for d in (PRESERVATION, f"{PRESERVATION}/standard", os.path.dirname(JOURNAL)):
        os.makedirs(d, mode=0o700, exist_ok=True)
        os.chmod(d, 0o700)
    if journal is not None:
        sandbox.write(JOURNAL, json.dumps(journal, indent=2) + "\n", mode=0o600)


def flags(**changes):
    values = {
        "envelope": ENVELOPE, "verifier": VERIFIER, "public-key": KEY, "checkpoint": CHECKPOINT,
        "pinned-spki": pinned_spki(), "version": "2.4.0", "source-commit": COMMIT,
        "artifact-sha256": ARTIFACT, "installer-sha256": INSTALLER, "sequence": "17",
        "artifact-size": "123456", "installer-size": "789",
    }
    values.update({k.replace("_", "-"): v for k, v in changes.items()})
    return [f"--recovery-{k}={v}" for k, v in values.items()]


class RecoverPreactivation(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.addCleanup(sandbox.private_tmpfs("/tmp"))
        os.makedirs(PRIVATE, mode=0o700)
        build_slot(SLOT)
        sandbox.write(VERIFIER, STANDIN_VERIFIER)
        sandbox.write(KEY, "-----BEGIN PUBLIC KEY-----\nstand-in\n-----END PUBLIC KEY-----\n")
        sandbox.write(CHECKPOINT, '{"sequence": 16}\n')
        sandbox.write(ENVELOPE, '{"signed": "stand-in"}\n')
        sandbox.write(STATUS, "0")
        sandbox.write(CONFIG, json.dumps({"device_id": "dev-1", "device_token": "tok-1",
                                          "install_profile": "standard"}), mode=0o600)

    def recover(self, *extra, binary=CANDIDATE, user="root", **changes):
        args = ["linux-native-policy-recover-preactivation", *flags(**changes), *extra]
        return sandbox.run(args, binary=binary, user=user)

    def verifier_record(self):
        if not os.path.exists(RECORD):
            return None
        with open(RECORD) as f:
            record = json.load(f)
        os.unlink(RECORD)
        return record

    def assertRefused(self, r, message, verified):
        self.assertEqual((r.code, r.out, r.err), (1, "", message + "\n"), r)
        self.assertNotIn(SECRET, r.out + r.err)
        self.assertEqual(self.verifier_record() is not None, verified, message)

    def test_the_verifier_runs_with_the_delivery_and_nothing_of_it_is_shown(self):
        # No preservation state at all: the operating system's own not-exist error, after the
        # delivery was verified, and nothing created for the profile, not even the lock.
        r = self.recover()
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertTrue(r.err.endswith(": no such file or directory\n"), r)
        self.assertNotIn(SECRET, r.err)
        self.assertFalse(os.path.lexists(PRESERVATION))
        record = self.verifier_record()
        self.assertEqual(record["argv"], [
            VERIFIER, "--envelope", ENVELOPE, "--public-key", KEY, "--pinned-spki", pinned_spki(),
            "--edition", "standard", "--version", "2.4.0", "--sequence", "17",
            "--source-commit", COMMIT, "--artifact-sha256", ARTIFACT, "--artifact-size", "123456",
            "--installer-sha256", INSTALLER, "--installer-size", "789", "--checkpoint",
            CHECKPOINT])
        # The agent's working directory and environment are the verifier's.
        self.assertEqual((record["cwd"], record["lang"]), ("/", "C.UTF-8"))

        # The profile's directories but no journal: the journal's own not-exist error.
        write_journal(None)
        self.assertRefused(self.recover(), f"open {JOURNAL}: no such file or directory",
                           verified=True)

    def test_delivery_refusals(self):
        rows = [
            ("the verifier's exit status", lambda: sandbox.write(STATUS, "3"), {}, FAILED, True),
            ("a verifier elsewhere", None, {"verifier": f"{sandbox.SCRATCH}/verifier.py"},
             TRUST_ROOTS, False),
            ("the pinned digest in upper case", None, {"pinned_spki": pinned_spki().upper()},
             TRUST_ROOTS, False),
            ("another key", None, {"public_key": f"{TRUST}/release-2027-ed25519.pub.pem"},
             TRUST_ROOTS, False),
            ("another checkpoint", None, {"checkpoint": f"{TRUST}/other-checkpoint.json"},
             CHECKPOINT_MESSAGE, False),
            ("a redundant verifier path", None, {"verifier": f"{TRUST}/./{os.path.basename(VERIFIER)}"},
             INCOMPLETE, False),
            ("a short commit", None, {"source_commit": COMMIT[:39]}, INCOMPLETE, False),
            ("no installer size", None, {"installer_size": "0"}, INCOMPLETE, False),
            ("a relative envelope", None, {"envelope": "release-envelope.json"}, INCOMPLETE, False),
            ("an empty envelope", lambda: sandbox.write(ENVELOPE, ""), {}, NOT_REGULAR, False),
            ("a trust directory others may write",
             lambda: os.chmod(TRUST, 0o777), {}, NOT_PROTECTED, False),
            ("a verifier owned by the service user",
             lambda: os.chown(VERIFIER, sandbox.NOBODY_UID, sandbox.NOBODY_GID), {},
             NOT_PROTECTED, False),
        ]
        for name, arrange, changes, message, verified in rows:
            with self.subTest(name):
                self.setUp()
                if arrange:
                    arrange()
                self.assertRefused(self.recover(**changes), message, verified)
                self.assertFalse(os.path.lexists(PRESERVATION))

    def test_root_only(self):
        r = self.recover(user="nobody")
        self.assertRefused(r, "pre-activation recovery requires root", verified=False)

    def test_journal_and_candidate_refusals_leave_the_host_untouched(self):
        rows = [
            ("a journal of a prepare run from the new release",
             lambda: write_journal(early_failure(CandidateHostHash=agent_sha256())), HOLD),
            ("a journal whose predecessor is this very executable",
             lambda: write_journal(early_failure(CandidateHostHash=agent_sha256(),
                                                 OriginalGoHash=agent_sha256())), HOLD),
            ("a journal at another phase",
             lambda: write_journal(early_failure(Phase="readback_pending")), HOLD),
            ("a journal that recorded an observation",
             lambda: write_journal(early_failure(ObservedGoPID=42)), HOLD),
            ("a slot of another sequence",
             lambda: (write_journal(early_failure()), write_metadata(SLOT, sequence=18)), BINDING),
            ("a slot of another archive",
             lambda: (write_journal(early_failure()), write_metadata(SLOT, archive="c" * 64)),
             BINDING),
            ("a slot its group may write",
             lambda: (write_journal(early_failure()), os.chmod(SLOT, 0o775)),
             "Linux installer temporary candidate has writable or untrusted ancestry"),
            # The exact early failure goes on to the activation recovery, which holds here as
            # there is no predecessor unit to prove.
            ("the early failure without its predecessor",
             lambda: write_journal(early_failure()),
             "native policy activation recovery HOLD: base unit no longer matches the recorded "
             "predecessor"),
        ]
        for name, arrange, message in rows:
            with self.subTest(name):
                self.setUp()
                arrange()
                roots = [PRESERVATION, "/etc/systemd/system"]
                before = sandbox.snapshot(roots)
                self.assertRefused(self.recover(), message, verified=True)
                # The preservation lock is the one file that a first locked command leaves.
                lock = JOURNAL + ".lock"
                self.assertEqual(sandbox.snapshot(roots, ignore=(lock,)), before)
                st = os.lstat(lock)
                self.assertEqual((st.st_mode, st.st_uid, st.st_size), (0o100600, 0, 0))

    def test_only_the_installer_temporary_candidate_may_recover(self):
        write_journal(early_failure())
        published = build_slot(PUBLISHED)
        r = self.recover(binary=published)
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertTrue(r.err.startswith("Linux pre-activation candidate"), r)
        self.assertNotIn(SECRET, r.err)


if __name__ == "__main__":
    sandbox.main()
