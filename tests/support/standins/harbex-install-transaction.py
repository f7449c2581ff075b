#!/usr/bin/python3
"""Stand-in for the installer's transaction helper, run by the real /usr/bin/python3.

The agent runs it as `python3 <helper> rollback --root <root> --transaction-id <id>`. It records
its arguments (one JSON line per run in $HARBEX_HELPER_LOG) and rolls the transaction back as the
installer's helper does: every baseline file is put back as it was (restored from its backup, or
removed when it did not exist), "current" is pointed back at "priorCurrent" (removed when there
was none), the lock is released and the journal's status becomes "rolled_back". Then it behaves
as $HARBEX_HELPER_MODE says:

  ok                  exit 0 (the default)
  fail                exit 3 without touching anything
  fail-after-current  restore the baseline files and "current", then exit 3 (lock and journal kept)
  kill-caller         roll back fully, then SIGKILL the process that ran it (the caller dies
                      after the rollback it asked for finished)
  hang                start a grandchild, record both process ids, sleep far past any deadline
  flood               write 8 MiB to stdout and stderr, then exit 0
  keep-current        roll back all but "current", which stays as it is, then exit 0
  slow                sleep $HARBEX_HELPER_SLEEP seconds (default 3) after recording the run, then
                      behave as ok (a test acts while the helper runs)
"""

import json
import os
import shutil
import signal
import sys
import time


def record(entry):
    log = os.environ.get("HARBEX_HELPER_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def restore_baseline(root, journal, keep_current=False):
    for entry in (journal.get("baseline") or {}).get("files") or []:
        path = entry.get("path")
        if not path:
            continue
        if entry.get("exists"):
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            tmp = path + ".stand-in.tmp"
            shutil.copyfile(entry["backup"], tmp)
            os.chown(tmp, entry.get("uid", 0), entry.get("gid", 0))
            os.chmod(tmp, entry.get("mode", 0o600))
            os.rename(tmp, path)
        elif os.path.lexists(path) and not os.path.isdir(path):
            os.unlink(path)
    current = os.path.join(root, "current")
    if keep_current:
        return
    if os.path.lexists(current):
        os.unlink(current)
    if journal.get("priorCurrent"):
        os.symlink(journal["priorCurrent"], current)


def main():
    mode = os.environ.get("HARBEX_HELPER_MODE", "ok")
    args = sys.argv[1:]
    entry = {"argv": args, "pid": os.getpid(), "uid": os.geteuid(), "mode": mode}
    if mode == "hang":
        child = os.fork()
        if child == 0:
            time.sleep(600)
            os._exit(0)
        entry["grandchild"] = child
    record(entry)
    if mode == "fail":
        sys.stderr.write("rollback refused by the stand-in\n")
        return 3
    if mode == "hang":
        time.sleep(600)
        return 0
    if mode == "slow":
        time.sleep(float(os.environ.get("HARBEX_HELPER_SLEEP", "3")))
    if len(args) == 5 and args[0] == "rollback" and args[1] == "--root" and args[3] == "--transaction-id":
        path = os.path.join(args[2], ".install-transaction.json")
        with open(path) as f:
            journal = json.load(f)
        if journal.get("transactionId") == args[4]:
            restore_baseline(args[2], journal, keep_current=mode == "keep-current")
            if mode == "fail-after-current":
                return 3
            shutil.rmtree(os.path.join(args[2], ".install-transaction.lock"), ignore_errors=True)
            journal["status"] = "rolled_back"
            tmp = path + ".stand-in.tmp"
            with open(tmp, "w") as f:
                json.dump(journal, f, indent=2)
            os.chmod(tmp, 0o644)
            os.rename(tmp, path)
    if mode == "kill-caller":
        os.kill(os.getppid(), signal.SIGKILL)
    if mode == "flood":
        chunk = b"x" * 65536
        for _ in range(64):
            os.write(1, chunk)
            os.write(2, chunk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
