#!/usr/bin/python3
"""`systemctl` for kill sweeps under the real systemd (the agent finds it through
HARBEX_SYSTEMCTL): runs the real /usr/bin/systemctl with the same arguments, output and exit
code, and appends "verb unit" to the file $HARBEX_E2E_SYSTEMCTL_LOG (when set), one line per
call. When $HARBEX_FAKE_SYSTEMCTL_KILL_CALLER is "verb:N" (crash.systemctl_points makes these)
and this was the Nth call of that verb in the log, it SIGKILLs its caller right after the call
was done, as the stand-in systemctl does in the sandbox."""

import fcntl
import os
import signal
import subprocess
import sys


def main(args):
    code = subprocess.call(["/usr/bin/systemctl"] + args)
    words = [a for a in args if not a.startswith("-")]
    verb = words[0] if words else ""
    unit = words[1] if len(words) > 1 else ""
    log = os.environ.get("HARBEX_E2E_SYSTEMCTL_LOG")
    n = 0
    if log:
        with open(log, "a+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            n = 1 + sum(1 for line in f if line.split(" ", 1)[0] == verb)
            f.write(f"{verb} {unit}\n")
    if os.environ.get("HARBEX_FAKE_SYSTEMCTL_KILL_CALLER") == f"{verb}:{n}":
        os.kill(os.getppid(), signal.SIGKILL)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
