"""Builds, inside the sandbox, what the product's installer would have left in a runtime
transaction root: the transaction journal, the lock with "owner.json", the history, the baseline
backups, the high-water file, a release slot with ".harbex-release.json" and the transaction
helper, and the "current" link. Every directory is root-owned 0755 (the history 0700) and every
file root-owned 0644 unless a test breaks one on purpose.

    inst = installer_fixture.Installation(root="/opt/harbex", host_sha256=...)
    inst.build()
    inst.write_journal(status="committed")   # rewrite with changed keys
    inst.record                              # the host release record (a dict) bound to it

The baseline is the list of files the transaction may change, as they were before it. A fresh
install records the configuration, identity and unit absent (`fresh_baseline`); an install over a
preserved enrollment backs up what exists (`preserve`, at ".install-backups/<txid>/<index>").
The lock owner is the installer process that holds ".install-transaction.lock": `owner_record`
builds "owner.json" for an owner on another boot, a dead pid, a live unrelated process, a live pid
with the wrong start ticks, or this test process (the recovery's ancestor).
"""

import hashlib
import json
import os
import shutil
import subprocess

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


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def start_ticks(pid):
    """Field 22 of /proc/<pid>/stat: the fields are counted after the command name's last ")"."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


CONFIG = "/etc/harbex/agent.json"
IDENTITY = "/var/lib/harbex/Secrets/device-identity.json"
UNIT = "/etc/systemd/system/harbex-agent.service"


def absent(*paths):
    return [{"path": p, "exists": False} for p in paths]


def fresh_baseline(config=CONFIG, identity=IDENTITY, unit=UNIT):
    return absent(config, identity, unit)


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
                 transaction_id=DEFAULT_TRANSACTION_ID, status="activated", host_path=None,
                 baseline=None):
        self.root = root
        self.baseline = baseline
        self.processes = []  # lock owners this fixture started; see stop()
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

    @property
    def backups(self):
        return os.path.join(self.root, ".install-backups", self.transaction_id)

    @property
    def lock(self):
        return os.path.join(self.root, ".install-transaction.lock")

    def default_baseline(self):
        return [
            {"path": "/etc/harbex/agent.json", "exists": True, "sha256": "b" * 64,
             "mode": 0o600, "uid": 0, "gid": 0, "backup": os.path.join(self.backups, "0")},
            {"path": "/etc/systemd/system/harbex-agent.service", "exists": False},
        ]

    def preserve(self, *paths):
        """The baseline of an install over what exists now: every existing path is copied to its
        backup (root-owned 0600) and recorded with its digest, mode and owner; the others are
        recorded absent. Call before the install changes anything; write_journal() uses it."""
        os.makedirs(self.backups, exist_ok=True)
        entries = []
        for index, path in enumerate(paths):
            if not os.path.lexists(path):
                entries.append({"path": path, "exists": False})
                continue
            st = os.lstat(path)
            backup = os.path.join(self.backups, str(index))
            shutil.copyfile(path, backup)
            os.chown(backup, 0, 0)
            os.chmod(backup, 0o600)
            entries.append({"path": path, "exists": True, "sha256": sha256_file(path),
                            "mode": st.st_mode & 0o777, "uid": st.st_uid, "gid": st.st_gid,
                            "backup": backup})
        self.baseline = entries
        return entries

    def owner_record(self, kind="other_boot", **changes):
        """The lock owner record for an owner of the given kind (see the module text)."""
        pid, ticks, boot = 4194304, "1", boot_id()
        if kind == "other_boot":
            boot = "00000000-0000-4000-8000-000000000000"
        elif kind == "dead":
            p = subprocess.Popen(["/bin/true"])
            p.wait()
            pid = p.pid
        elif kind in ("alive", "reused"):
            p = subprocess.Popen(["/bin/sleep", "600"])
            self.processes.append(p)
            pid = p.pid
            ticks = start_ticks(pid) if kind == "alive" else str(int(start_ticks(pid)) + 1)
        elif kind == "ancestor":
            pid, ticks = os.getpid(), start_ticks(os.getpid())
        else:
            raise ValueError(kind)
        owner = {"schema": 1, "transactionId": self.transaction_id,
                 "archiveSha256": self.archive_sha256, "ownerPid": pid, "bootId": boot,
                 "ownerStartTicks": ticks}
        owner.update(changes)
        return {k: v for k, v in owner.items() if v is not _DROP}

    def write_owner(self, kind="other_boot", raw=None, **changes):
        _mkdir(self.lock, 0o700)
        _write(os.path.join(self.lock, "owner.json"),
               raw if raw is not None else self.owner_record(kind, **changes), 0o600)

    def stop(self):
        """Ends the lock owners this fixture started."""
        for p in self.processes:
            p.kill()
            p.wait()
        self.processes = []

    def journal(self, **changes):
        j = {
            "schema": 1,
            "status": self.status,
            "sequence": self.sequence,
            "archiveSha256": self.archive_sha256,
            "slot": self.slot,
            "transactionId": self.transaction_id,
            "helperSha256": sha256_file(self.helper),
            "priorCurrent": None,
            "lock": self.lock,
            "baseline": {"schema": 1, "files": self.baseline if self.baseline is not None
                         else self.default_baseline()},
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
        self.write_owner()
        _mkdir(os.path.join(self.root, ".install-history"), 0o700)
        _mkdir(os.path.dirname(self.backups), 0o700)
        _mkdir(self.backups, 0o700)
        if self.baseline is None:
            _write(os.path.join(self.backups, "0"), "{}\n", 0o600)
        _write(os.path.join(self.root, ".install-high-water.json"),
               {"schema": 1, "sequence": self.sequence}, 0o600)
        self.write_journal()
        return self


# ---- what install-host leaves beside the installer's files ------------------------------------

STATE = "/var/lib/harbex/agent-host-state.json"
ATTESTATION_ROOT = "/var/lib/harbex-runtime-attestation"


def stage_candidate(source="/bin/sleep", install_root="/opt/harbex/agent", sha256=None):
    """A copy of `source` as the staged release "<root>/releases/<sha256>/harbex-agent", where
    sha256 is the copy's digest unless given (a different one stages a candidate whose running
    image does not have the digest its path names). Returns (sha256, path)."""
    digest = sha256 or sha256_file(source)
    path = os.path.join(install_root, "releases", digest, "harbex-agent")
    ensure_trusted_parents(path)
    shutil.copyfile(source, path)
    os.chown(path, 0, 0)
    os.chmod(path, 0o755)
    return digest, path


def unit_text(executable, extra=""):
    """A main unit as registration writes it, for `executable`; `extra` lines go into [Install].
    The argument after the executable keeps a copy of sleep running under the stand-in."""
    return ("[Unit]\nDescription=Harbex native endpoint host\n\n[Service]\nType=simple\n"
            f"ExecStart={executable} infinity\nRestart=always\n\n[Install]\n"
            f"WantedBy=multi-user.target\n{extra}")


def write_unit(executable, path=UNIT, extra="", mode=0o644):
    ensure_trusted_parents(path)
    _write(path, unit_text(executable, extra), mode)


def release_state(record, high_water=None, **records):
    """A release state document: the high-water bound to `record`, plus the named records
    (desired, active, previous, pending) as given."""
    state = {"schema": 1, "high_water": record["sequence"] if high_water is None else high_water,
             "high_water_release": record}
    for key in ("desired", "active", "previous", "pending"):
        if records.get(key) is not None:
            state[key] = records[key]
    state["updated_at"] = "2026-01-01T00:00:00Z"
    return state


def write_state(state, path=STATE):
    ensure_trusted_parents(path)
    _write(path, state, 0o600)


def write_attestation(state, profile="standard"):
    d = os.path.join(ATTESTATION_ROOT, profile)
    ensure_trusted_parents(os.path.join(d, "x"))
    _write(os.path.join(d, "runtime-release-attestation.json"),
           {"schema": 1, "high_water": state["high_water"], "active": state.get("active"),
            "desired": state.get("desired"), "updated_at": state["updated_at"]}, 0o644)


def helper_runs(log):
    """How many times the stand-in helper ran (one line each in its $HARBEX_HELPER_LOG)."""
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return len(f.readlines())


def while_helper_runs(first, second, log, timeout=30):
    """Starts `first` (a command whose stand-in helper runs in the "slow" mode) in a thread, runs
    `second` once that helper has recorded its run and is still sleeping, and returns both
    results: `second` meets the first run in the middle of its rollback."""
    import threading
    import time

    before = helper_runs(log)
    results = {}
    thread = threading.Thread(target=lambda: results.setdefault("first", first()))
    thread.start()
    deadline = time.monotonic() + timeout
    while helper_runs(log) == before and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    started = helper_runs(log) > before
    results["second"] = second() if started else None
    thread.join(timeout)
    if not started:
        raise AssertionError(f"the first run never reached its helper: {results.get('first')!r}")
    return results["first"], results["second"]


class _Drop:
    def __repr__(self):
        return "DROP"


# Pass as a key's value to journal()/metadata() to leave the key out.
_DROP = _Drop()
DROP = _DROP


def main(argv):
    """Builds an installation from the command line, for tests that must build it inside another
    root (the e2e suite's systemd): prints the helper, transaction id, slot and journal path."""
    import argparse

    p = argparse.ArgumentParser(prog="installer_fixture.py build")
    p.add_argument("command", choices=["build"])
    p.add_argument("--root", default="/opt/harbex")
    p.add_argument("--host-sha256", required=True)
    p.add_argument("--host-path", required=True)
    p.add_argument("--status", default="activated")
    p.add_argument("--sequence", type=int, default=7)
    p.add_argument("--version", default="2.3.4")
    p.add_argument("--fresh", nargs=3, metavar=("CONFIG", "IDENTITY", "UNIT"))
    p.add_argument("--preserve", nargs="+", metavar="PATH")
    p.add_argument("--no-current", action="store_true")
    args = p.parse_args(argv)
    inst = Installation(root=args.root, sequence=args.sequence, version=args.version,
                        host_sha256=args.host_sha256, host_path=args.host_path, status=args.status)
    if args.preserve:
        inst.preserve(*args.preserve)
    elif args.fresh:
        inst.baseline = fresh_baseline(*args.fresh)
    inst.build()
    if args.no_current:
        os.unlink(os.path.join(inst.root, "current"))
    print(json.dumps({"helper": inst.helper, "transaction_id": inst.transaction_id,
                      "slot": inst.slot, "slot_name": inst.slot_name,
                      "journal": inst.journal_path, "baseline": inst.baseline}))
    return 0


if __name__ == "__main__":
    import sys

    sys.exit(main(sys.argv[1:]))
