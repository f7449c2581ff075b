"""Builds, inside the sandbox, what the product's installer would have left in a runtime
transaction root: the transaction journal, the lock with "owner.json", the history, the baseline
backups, the high-water file, a release slot with ".harbex-release.json" and the transaction
helper, and the "current" link. Every directory is root-owned 0755 (the history 0700) and every
file root-owned 0644 unless a test breaks one on purpose.

    inst = installer_fixture.Installation(root="/opt/harbex", host_sha256=...)
    inst.build()
    inst.write_journal(status="committed")   # rewrite with changed keys
    inst.record                              # the host release record (a dict) bound to it
"""

import hashlib
import json
import os
import shutil

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
HELPER_STAND_IN = os.path.join(SUPPORT_DIR, "harbex-install-transaction.py")
HOST_EXECUTABLE_KEY = "native-host/harbex-agent-linux-amd64"

DEFAULT_TRANSACTION_ID = "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b"
DEFAULT_ARCHIVE_SHA256 = "0123456789abcdef" + "5" * 48


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def _mkdir(path, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chown(path, 0, 0)
    os.chmod(path, mode)


def _write(path, data, mode=0o644):
    if isinstance(data, (dict, list)):
        data = json.dumps(data, indent=2) + "\n"
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, 0, 0)
    os.chmod(path, mode)


def ensure_trusted_parents(path):
    """Creates the missing parents of `path` root-owned 0755."""
    parent = os.path.dirname(path)
    missing = []
    while not os.path.isdir(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    for d in reversed(missing):
        _mkdir(d)


class Installation:
    def __init__(self, root="/opt/harbex", sequence=7, version="2.3.4",
                 archive_sha256=DEFAULT_ARCHIVE_SHA256, host_sha256="a" * 64,
                 transaction_id=DEFAULT_TRANSACTION_ID, status="activated", host_path=None):
        self.root = root
        self.sequence = sequence
        self.version = version
        self.archive_sha256 = archive_sha256
        self.host_sha256 = host_sha256
        self.transaction_id = transaction_id
        self.status = status
        self.host_path = host_path or f"/opt/harbex/agent/releases/{host_sha256}/harbex-agent"

    @property
    def slot_name(self):
        return f"{self.sequence}-{self.archive_sha256[:16]}"

    @property
    def slot(self):
        return os.path.join(self.root, "releases", self.slot_name)

    @property
    def helper(self):
        return os.path.join(self.slot, "harbex-install-transaction.py")

    @property
    def entry(self):
        return os.path.join(self.root, "current", "dist", "src", "agent-cli.js")

    @property
    def journal_path(self):
        return os.path.join(self.root, ".install-transaction.json")

    @property
    def metadata_path(self):
        return os.path.join(self.slot, ".harbex-release.json")

    @property
    def record(self):
        return {"sequence": self.sequence, "version": self.version, "sha256": self.host_sha256,
                "path": self.host_path, "admitted_at": "2026-01-01T00:00:00Z"}

    def binding(self):
        """The proven transaction the agent should return for this installation."""
        return {"root": self.root, "helper": self.helper, "transaction_id": self.transaction_id,
                "sequence": self.sequence, "archive_sha256": self.archive_sha256}

    def journal(self, **changes):
        backups = os.path.join(self.root, ".install-backups", self.transaction_id)
        j = {
            "schema": 1,
            "status": self.status,
            "sequence": self.sequence,
            "archiveSha256": self.archive_sha256,
            "slot": self.slot,
            "transactionId": self.transaction_id,
            "helperSha256": sha256_file(self.helper),
            "priorCurrent": None,
            "lock": os.path.join(self.root, ".install-transaction.lock"),
            "baseline": {"schema": 1, "files": [
                {"path": "/etc/harbex/agent.json", "exists": True, "sha256": "b" * 64,
                 "mode": 0o600, "uid": 0, "gid": 0, "backup": os.path.join(backups, "0")},
                {"path": "/etc/systemd/system/harbex-agent.service", "exists": False},
            ]},
        }
        j.update(changes)
        return {k: v for k, v in j.items() if v is not _DROP}

    def metadata(self, **changes):
        m = {
            "schema": 1,
            "sequence": self.sequence,
            "archiveSha256": self.archive_sha256,
            "helperSha256": sha256_file(self.helper),
            "fileHashes": {HOST_EXECUTABLE_KEY: self.host_sha256, "dist/src/agent-cli.js": "c" * 64},
        }
        m.update(changes)
        return {k: v for k, v in m.items() if v is not _DROP}

    def write_journal(self, raw=None, **changes):
        _write(self.journal_path, raw if raw is not None else self.journal(**changes))

    def write_metadata(self, raw=None, mode=0o644, **changes):
        _write(self.metadata_path, raw if raw is not None else self.metadata(**changes), mode)

    def build(self):
        ensure_trusted_parents(self.root)
        _mkdir(self.root)
        _mkdir(os.path.join(self.root, "releases"))
        _mkdir(self.slot)
        for d in ("dist", "dist/src", "native-host"):
            _mkdir(os.path.join(self.slot, d))
        _write(os.path.join(self.slot, "dist", "src", "agent-cli.js"), "// device runtime\n")
        shutil.copyfile(HELPER_STAND_IN, self.helper)
        os.chown(self.helper, 0, 0)
        os.chmod(self.helper, 0o755)
        self.write_metadata()
        current = os.path.join(self.root, "current")
        if os.path.lexists(current):
            os.unlink(current)
        os.symlink(os.path.join("releases", self.slot_name), current)
        lock = os.path.join(self.root, ".install-transaction.lock")
        _mkdir(lock, 0o700)
        _write(os.path.join(lock, "owner.json"),
               {"schema": 1, "pid": 1, "startTicks": 1, "bootId": "0" * 32,
                "transactionId": self.transaction_id}, 0o600)
        _mkdir(os.path.join(self.root, ".install-history"), 0o700)
        backups = os.path.join(self.root, ".install-backups", self.transaction_id)
        _mkdir(os.path.dirname(backups), 0o700)
        _mkdir(backups, 0o700)
        _write(os.path.join(backups, "0"), "{}\n", 0o600)
        _write(os.path.join(self.root, ".install-high-water.json"),
               {"schema": 1, "sequence": self.sequence}, 0o600)
        self.write_journal()
        return self


class _Drop:
    def __repr__(self):
        return "DROP"


# Pass as a key's value to journal()/metadata() to leave the key out.
_DROP = _Drop()
DROP = _DROP
