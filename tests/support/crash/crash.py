"""Kill -9 injection for the crash tests of the root lifecycle commands.

A lifecycle command must survive a SIGKILL at any point: a second run either completes, resumes,
or refuses with the exact message for the state it finds, the high-water never lowers and no
file is torn. `sweep` proves that for one command by killing it at every durable step and at
every systemd boundary, one kill per run:

    def prepare():                  # a fresh world for one run (sandbox.reset(), fixtures)
        ...
    def run(env):                   # the command once, with `env` added to its environment
        return sandbox.run([...], env={**fake.env(), **env})
    def check(point, result):       # judge what the killed run left: usually run it again;
        ...                         # what it returns is the point's outcome
        return "resumed"
    points = crash.sweep(prepare, run, check, calls=fake.verbs)
    self.assertEqual({p.outcome for p in points}, {"resumed"})

1. Durable writes. The command runs under the LD_PRELOAD shim of crash_shim.c, which counts its
   rename, renameat, renameat2, unlink, unlinkat, symlink, symlinkat, link and linkat calls and
   raises SIGKILL right after the Nth. One uninterrupted run under the shim counts them (N);
   each point 1..N is then a run killed after that call, handed to `check`. Only the command's
   own process is armed: the shim removes itself from the environment that its children
   (systemctl, services) inherit. Calls made through syscall(2) directly, or by a program the
   command starts, are not counted.
2. systemd boundaries. From the uninterrupted run, `calls()` (the stand-in systemctl's "verb
   unit" list, fake_systemctl.FakeSystemctl.verbs) gives each call of a changing verb; for
   each, the stand-in kills its caller right after doing the Nth call of that verb
   (HARBEX_FAKE_SYSTEMCTL_KILL_CALLER=verb:N). A kill just before a call needs no run of its
   own: nothing durable happens between the previous step and the call.
3. Points of the test's own (`extra`): a Point with the environment that makes the command die
   where the test wants it (a helper that kills its caller).

`check` receives a `Point` (kind "write", "systemctl" or the extra point's, its number, and what
was done: the shim's log line or the systemctl verb and unit) and the killed run's result; what
it returns lands on `point.outcome`. A point that does not kill the command (its path changed
from the uninterrupted run) fails the sweep.

`env(fail_at=N)` is the same shim without a kill: the Nth durable call fails with EIO instead, to
drive a command's failure handling from one chosen write.

How a sweep stays cheap
-----------------------
Every point starts from `prepare()`, so the points are independent and `run_points` runs them
side by side: the test's own process and HARBEX_CRASH_WORKERS - 1 copies of it (default: the
usable CPUs, at least 2 and at most 4; 1 runs every point here, in turn). A copy is the same
test started afresh in a sandbox of its own (sandbox.spawn_copy): it runs the test's setUp and
body up to the `sweep` call, takes points from the shared queue there until none is left, and
ends without running the rest of the body. The points, their outcomes and the order of the
returned list are the same whichever process ran a point. So, for a new sweep:

- One `sweep` (or `run_points`) per test method, and nothing costly before it in the method:
  every copy runs the method up to that call. A second sweep goes into a test of its own (or a
  file of its own, which ctest runs beside the others).
- `check` returns the point's outcome (anything pickle carries) and keeps no other state: a
  list that a closure appends to sees only the points its own process ran. Assertions over the
  whole sweep go after the call, over `point.outcome`.
- `prepare` builds the whole world again (the fixtures' fresh host: sandbox.reset() and what the
  command needs); a point must not rely on what the previous one left.
- `check` proves the end state by reading what the recovery left (the files, the unit's
  state), in-process. Proofs that need further commands ("the host then takes the next
  activation", a second install) are the expensive part of a point: run them once per window
  (`first_in_window(name)`), not at every point, as the end state they start from is already
  checked to be the same.
- Under the sanitizers (the sanitize stage, sandbox.SANITIZED) a sweep runs a sample of its
  points (the first and last of each kind and every third between; HARBEX_CRASH_SAMPLE=all runs
  them all) and their checks, then ends its test as skipped before the assertions over the
  whole sweep: those belong to the normal stage, which runs every point. The instrumented
  build adds what it finds in the command's code on a killed host; every point adds the same
  code again.
"""

import json
import os
import pickle
import re
import signal
import sys
import threading
import traceback
import unittest

sys.path[:0] = [os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402

SHIM = os.path.join(sandbox.BUILD_DIR, "tests", "libharbex_crash_shim.so")
LOG = os.path.join(sandbox.LAYER_ROOT, "crash-shim.log")  # outside the scratch root a reset wipes
CHANGING_VERBS = ("daemon-reload", "enable", "disable", "start", "stop", "restart", "reset-failed")
KILL_CALLER = "HARBEX_FAKE_SYSTEMCTL_KILL_CALLER"
# Set in a copy of a test that takes points (sandbox.spawn_copy): the descriptors of its queue.
QUEUE_ENV = "HARBEX_CRASH_QUEUE"


class Point:
    """One kill point: its kind, its number within the kind, what was done there, the
    environment that makes the run die there, and (once checked) its outcome."""

    def __init__(self, kind, n, what, env=None):
        self.kind, self.n, self.what, self.env = kind, n, what, dict(env or {})
        self.outcome = None

    def __repr__(self):
        return f"{self.kind} #{self.n} ({self.what})"


class Points(list):
    """The points of a sweep in order, with the uninterrupted run (`clean`, its result, and
    `log`, the shim's lines of its durable calls) when the sweep made one."""

    clean = None
    log = ()
    sampled = False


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


def systemctl_points(calls, verbs=CHANGING_VERBS, first=0):
    """A point after each call of a changing verb in `calls` ("verb unit" strings), numbered per
    verb from the start of the list; only calls from index `first` on become points."""
    points, seen = [], {}
    for i, call in enumerate(calls):
        verb = call.split(" ", 1)[0]
        if verb in verbs:
            seen[verb] = seen.get(verb, 0) + 1
            if i >= first:
                points.append(Point("systemctl", seen[verb], call,
                                    {KILL_CALLER: f"{verb}:{seen[verb]}"}))
    return points


def sweep(prepare, run, check, calls=None, verbs=CHANGING_VERBS, limit=500,
          kinds=("write", "systemctl"), extra=()):
    """Kills the command at every durable write and every changing systemctl call, and at each
    `extra` point, one per run, and hands each killed run to `check`. Returns the points (write
    points first, then systemctl, then extra), each with its outcome. `kinds` keeps one kind of
    point only, so that a long sweep can be split over test files that run side by side."""
    found = Points()

    def enumerate_points():
        found.clean, found.log = durable_calls(prepare, run)
        if killed(found.clean):
            raise AssertionError(f"the uninterrupted run was killed: {found.clean!r}")
        if len(found.log) > limit:
            raise AssertionError(f"the command made more than {limit} durable calls")
        points = []
        if "write" in kinds:
            points += [Point("write", n, line, env(kill_after=n))
                       for n, line in enumerate(found.log, 1)]
        if calls is not None and "systemctl" in kinds:
            points += systemctl_points(calls(), verbs)
        return points + list(extra)

    def one(point):
        prepare()
        _clear(LOG)
        result = run(point.env)
        if not killed(result):
            raise AssertionError(f"{point}: the command was not killed: {result!r}")
        if point.kind == "write":
            lines = log_lines()
            point.what = lines[-1] if lines else "?"
        return check(point, result)

    points = run_points(enumerate_points, one)
    out = Points(points)
    out.clean, out.log, out.sampled = found.clean, found.log, points.sampled
    return out


# ---- temporaries left behind --------------------------------------------------------------------

# What a first-version, first-directory or phase writer (src/sys/fs_first.cpp) killed before its
# rename leaves beside its file, named exactly as it names them.
_TEMPORARY = re.compile(r"\..+\.first(dir)?-[0-9a-f]{16}"
                        r"|.+\.tmp-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")


def temporaries_left(*directories):
    """The first-version and phase temporaries in `directories` (one listing each). After a
    rerun, and an operator's way out, there must be none: the next writer in a directory
    removes every dead writer's temporary there, whichever file or attempt it was for."""
    left = []
    for directory in directories:
        try:
            names = sorted(os.listdir(directory))
        except FileNotFoundError:
            continue
        left += [os.path.join(directory, n) for n in names if _TEMPORARY.fullmatch(n)]
    return left


def killed_before_write(log, journal, phase):
    """A point that kills the command just before the rename of its write of `phase` into the
    activation journal `journal` (the shim's HARBEX_CRASH_KILL_BEFORE), found in the
    uninterrupted run's `log`: the killed writer leaves its temporary beside the journal. The
    journal as that run left it lists one event per write (its first version, "prepared", then
    each phase), and each write is one rename onto it."""
    with open(journal) as f:
        phases = [event["Phase"] for event in json.load(f)["Events"]]
    renames = [n for n, line in enumerate(log, 1)
               if line.split(" ")[1].startswith("rename") and line.split(" ")[3] == journal]
    if len(renames) != len(phases):
        raise AssertionError(f"{journal}: {len(phases)} events, {len(renames)} renames: {log}")
    n = renames[phases.index(phase)]
    return Point("before", n, log[n - 1], {**env(), "HARBEX_CRASH_KILL_BEFORE": str(n)})


# ---- running points side by side ---------------------------------------------------------------

_window_seen = set()


def first_in_window(name):
    """True the first time this process meets `name` (a window) in the running test: gates the
    proofs of a check that need further commands, so that they run once per window (in each
    process that takes points) rather than at every point."""
    key = (id(sandbox.CURRENT), name)
    if key in _window_seen:
        return False
    _window_seen.add(key)
    return True


def _workers():
    value = os.environ.get("HARBEX_CRASH_WORKERS")
    if value:
        return max(1, int(value))
    return max(2, min(4, len(os.sched_getaffinity(0))))


def _sample(points):
    """The sanitize stage's points: per kind, the first, the last and every third between."""
    if os.environ.get("HARBEX_CRASH_SAMPLE") == "all":
        return points
    out = []
    for kind in dict.fromkeys(p.kind for p in points):
        of_kind = [p for p in points if p.kind == kind]
        out += [p for i, p in enumerate(of_kind) if i % 3 == 0 or i == len(of_kind) - 1]
    return [p for p in points if p in out]


def _send(f, message):
    data = pickle.dumps(message)
    f.write(len(data).to_bytes(8, "little") + data)
    f.flush()


def _receive(f):
    size = f.read(8)
    if len(size) < 8:
        return None
    return pickle.loads(f.read(int.from_bytes(size, "little")))


_swept = []  # the tests that have run a sweep in this process


def run_points(enumerate_points, run_point):
    """Runs `run_point(point)` for every point that `enumerate_points()` lists, side by side over
    the test's own process and its copies (see "How a sweep stays cheap"); returns the points
    in their order, each with `outcome` set to what `run_point` returned. `enumerate_points`
    runs in the test's own process only; a copy takes the points from it."""
    queue = os.environ.get(QUEUE_ENV)
    if queue:
        _serve(queue, run_point)  # ends the test
    if sandbox.CURRENT is not None and any(t is sandbox.CURRENT for t in _swept):
        raise AssertionError("one sweep per test method: its copies run the method up to the "
                             "first one only")
    _swept.append(sandbox.CURRENT)
    points = Points(enumerate_points())
    if sandbox.SANITIZED:
        points = Points(_sample(points))
        points.sampled = True
    _parallel(points, run_point)
    if points.sampled:
        raise unittest.SkipTest(f"ran {len(points)} sampled kill points and their checks under "
                                "the sanitizers; the assertions over every point are the normal "
                                "stage's")
    return points


def _parallel(points, run_point):
    lock = threading.Lock()
    pending = list(range(len(points)))
    failures = []

    def take():
        with lock:
            if failures or not pending:
                return None
            return pending.pop(0)

    def fail(index, text):
        with lock:
            failures.append((index, text))

    def serve_copy():
        try:
            copy = sandbox.spawn_copy(QUEUE_ENV)
        except BaseException:
            fail(None, traceback.format_exc())
            return
        index, reported = None, False
        try:
            _send(copy.requests, points)
            while True:
                index = take()
                _send(copy.requests, index)
                if index is None:
                    break
                reply = _receive(copy.replies)
                if reply is None:
                    raise EOFError
                if "error" in reply:
                    fail(index, reply["error"])
                    reported = True
                    break
                points[index].what, points[index].outcome = reply["what"], reply["outcome"]
        except (BrokenPipeError, EOFError):
            fail(index, f"a copy taking kill points ended early:\n{copy.finish()}")
            return
        output = copy.finish()
        if copy.code != 0 and not reported:
            fail(None, f"a copy taking kill points failed:\n{output}")

    workers = min(_workers(), len(points)) if sandbox.can_copy() else 1
    copies = [threading.Thread(target=serve_copy, daemon=True) for _ in range(workers - 1)]
    for t in copies:
        t.start()
    try:
        while True:
            index = take()
            if index is None:
                break
            try:
                points[index].outcome = run_point(points[index])
            except Exception:
                fail(index, traceback.format_exc())
                break
    finally:
        for t in copies:
            t.join()
    if failures:
        index, text = min(failures, key=lambda f: -1 if f[0] is None else f[0])
        where = f"{points[index]}: " if index is not None else ""
        raise AssertionError(f"{where}{text}")


def _serve(queue, run_point):
    """A copy's side: takes the points, then runs one index after another until told to stop."""
    r, w = (int(fd) for fd in queue.split(","))
    requests, replies = os.fdopen(r, "rb"), os.fdopen(w, "wb")
    points = _receive(requests)
    ran = 0
    while True:
        index = _receive(requests)
        if index is None:
            break
        point = points[index]
        try:
            outcome = run_point(point)
        except BaseException:
            _send(replies, {"error": traceback.format_exc()})
            raise
        _send(replies, {"what": point.what, "outcome": outcome})
        ran += 1
    replies.close()
    raise unittest.SkipTest(f"a copy of the test that ran {ran} of its kill points")


def print_table(title, outcomes):
    """Prints what a sweep found at each point ((point, outcome) pairs) to stderr, where ctest -V
    shows it: the table of windows a rerun cannot complete comes from here."""
    rows = "\n".join(f"  {point}: {outcome}" for point, outcome in outcomes)
    print(f"\n{title} crash points:\n{rows}", file=sys.stderr)
