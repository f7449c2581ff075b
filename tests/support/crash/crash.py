"""Kill -9 injection for the crash tests of the root lifecycle commands.

A lifecycle command must survive a SIGKILL at any point: a second run either completes, resumes,
or refuses with the exact message for the state it finds, the high-water never lowers and no
file is torn. `sweep` proves that for one command by killing it at every durable step and at
every systemd boundary, one kill per run:

    def prepare():                  # a fresh world for one run (sandbox.reset(), fixtures)
        ...
    def run(env):                   # the command once, with `env` added to its environment
        return sandbox.run([...], env={**fake.env(), **env})
    def check(point, result):       # judge what the killed run left: usually run it again
        ...
    points = crash.sweep(prepare, run, check, calls=fake.verbs)

1. Durable writes. The command runs under the LD_PRELOAD shim of crash_shim.c, which counts its
   rename, renameat, renameat2, unlink, unlinkat, symlink, symlinkat, link and linkat calls and
   raises SIGKILL right after the Nth. N = 1, 2, ... until a run completes without being killed;
   each killed run is handed to `check`. Only the command's own process is armed: the shim
   removes itself from the environment that its children (systemctl, services) inherit. Calls
   made through syscall(2) directly, or by a program the command starts, are not counted.
2. systemd boundaries. From the complete run, `calls()` (the stand-in systemctl's "verb unit"
   list, fake_systemctl.FakeSystemctl.verbs) gives each call of a changing verb; for each, the
   stand-in kills its caller right after doing the Nth call of that verb
   (HARBEX_FAKE_SYSTEMCTL_KILL_CALLER=verb:N). A kill just before a call needs no run of its
   own: nothing durable happens between the previous step and the call.

`check` receives a `Point` (kind "write" or "systemctl", its number, and what was done: the
shim's log line or the systemctl verb and unit) and the killed run's result. A point that does
not kill the command (its path changed from the complete run) fails the sweep.

`env(fail_at=N)` is the same shim without a kill: the Nth durable call fails with EIO instead, to
drive a command's failure handling from one chosen write.
"""

import os
import signal
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402

SHIM = os.path.join(sandbox.BUILD_DIR, "tests", "libharbex_crash_shim.so")
LOG = os.path.join(sandbox.LAYER_ROOT, "crash-shim.log")  # outside the scratch root a reset wipes
CHANGING_VERBS = ("daemon-reload", "enable", "disable", "start", "stop", "restart", "reset-failed")


class Point:
    def __init__(self, kind, n, what):
        self.kind, self.n, self.what = kind, n, what

    def __repr__(self):
        return f"{self.kind} #{self.n} ({self.what})"


def env(kill_after=None, fail_at=None, log=LOG):
    """The shim's environment: a kill after, or an injected failure of, the Nth durable call."""
    out = {"LD_PRELOAD": SHIM, "HARBEX_CRASH_LOG": log}
    if kill_after is not None:
        out["HARBEX_CRASH_KILL_AFTER"] = str(kill_after)
    if fail_at is not None:
        out["HARBEX_CRASH_FAIL_AT"] = str(fail_at)
    return out


def log_lines(log=LOG):
    """The shim's log of the last run: one "N op path [path2] rc errno" line per durable call."""
    try:
        with open(log) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def killed(result):
    return result.code == -signal.SIGKILL


def durable_calls(prepare, run):
    """One uninjected run under the shim: its result and the log of its durable calls."""
    prepare()
    _clear(LOG)
    result = run(env())
    return result, log_lines()


def _clear(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def sweep(prepare, run, check, calls=None, verbs=CHANGING_VERBS, limit=500,
          kinds=("write", "systemctl")):
    """Kills the command at every durable write and every changing systemctl call, in turn, and
    hands each killed run to `check`. Returns the points, the write points first. `kinds` keeps
    one kind of point only, so that a long sweep can be split over test files that run side by
    side; the systemctl points alone take their calls from one uninterrupted run."""
    points = []
    if "write" in kinds:
        for n in range(1, limit + 1):
            prepare()
            _clear(LOG)
            result = run(env(kill_after=n))
            if not killed(result):
                break
            lines = log_lines()
            point = Point("write", n, lines[-1] if lines else "?")
            points.append(point)
            check(point, result)
        else:
            raise AssertionError(f"the command was still killed after {limit} durable calls")
    elif calls is not None:
        prepare()
        result = run({})
        if killed(result):
            raise AssertionError(f"the uninterrupted run was killed: {result!r}")
    if calls is None or "systemctl" not in kinds:
        return points
    seen = {}
    for call in calls():
        verb = call.split(" ", 1)[0]
        if verb in verbs:
            seen[verb] = seen.get(verb, 0) + 1
            points.append(Point("systemctl", seen[verb], call))
    for point in points:
        if point.kind != "systemctl":
            continue
        verb = point.what.split(" ", 1)[0]
        prepare()
        result = run({"HARBEX_FAKE_SYSTEMCTL_KILL_CALLER": f"{verb}:{point.n}"})
        if not killed(result):
            raise AssertionError(f"{point}: the command was not killed: {result!r}")
        check(point, result)
    return points


def print_table(title, outcomes):
    """Prints what a sweep found at each point ((point, outcome) pairs) to stderr, where ctest -V
    shows it: the table of windows a rerun cannot complete comes from here."""
    rows = "\n".join(f"  {point}: {outcome}" for point, outcome in outcomes)
    print(f"\n{title} crash points:\n{rows}", file=sys.stderr)
