#!/usr/bin/python3
"""Stand-in for the installer's transaction helper, run by the real /usr/bin/python3.

The agent runs it as `python3 <helper> rollback --root <root> --transaction-id <id>`. It records
its arguments (one JSON line per run in $HARBEX_HELPER_LOG), changes the installer journal as a
rollback would (status "rolled_back") and then behaves as $HARBEX_HELPER_MODE says:

  ok     exit 0 (the default)
  fail   exit 3 without touching the journal
  hang   start a grandchild, record both process ids, sleep far past any deadline
  flood  write 8 MiB to stdout and stderr, then exit 0
"""

import json
import os
import sys
import time


def record(entry):
    log = os.environ.get("HARBEX_HELPER_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")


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
    if len(args) == 5 and args[0] == "rollback" and args[1] == "--root" and args[3] == "--transaction-id":
        path = os.path.join(args[2], ".install-transaction.json")
        with open(path) as f:
            journal = json.load(f)
        if journal.get("transactionId") == args[4]:
            journal["status"] = "rolled_back"
            tmp = path + ".stand-in.tmp"
            with open(tmp, "w") as f:
                json.dump(journal, f, indent=2)
            os.chmod(tmp, 0o644)
            os.rename(tmp, path)
    if mode == "flood":
        chunk = b"x" * 65536
        for _ in range(64):
            os.write(1, chunk)
            os.write(2, chunk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
