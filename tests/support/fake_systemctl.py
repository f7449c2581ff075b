#!/usr/bin/python3
"""A stand-in `systemctl` for command-line tests (the agent finds it through HARBEX_SYSTEMCTL).

It serves the cases a real manager cannot be made to show: a verb that fails or hangs, a kill
of its caller on the Nth call, foreign fragment paths or drop-ins, a unit stuck in a state.
Everything else the e2e suite checks against the real systemd, and this program answers the way
that one does (tests/e2e/test_systemd.py pins the behaviours both must share):

- `show UNIT --no-pager --property=A ...` prints known properties in systemd's own order, not
  the order asked, asked-for empty ones included; an unknown unit gives LoadState=not-found with
  exit 0.
- `start` of an unknown unit exits 5; `start` runs ExecStart detached (its own session, output
  to <state>/<unit>.log) with the unit's Environment=, WorkingDirectory= and User=; a main
  process that has exited turns the unit "failed" with Result=exit-code.
- `stop` sends SIGTERM to the main process group, SIGKILL after TimeoutStopSec=, and leaves
  MainPID=0, ActiveState=inactive, SubState=dead; `restart` gives a new MainPID.
- `daemon-reload`, `enable`, `disable` (the latter two exit 1 for a missing unit file),
  `reset-failed`, `is-active`.

State lives in the directory HARBEX_FAKE_SYSTEMCTL_STATE: one JSON file per unit, the call log
"calls.log" (one JSON argv per line) and the per-verb call counters. Unit files are read where
the agent writes them (HARBEX_SYSTEMD_UNIT_DIR, else /etc/systemd/system; then
HARBEX_SYSTEMD_RUNTIME_UNIT_DIR, else /run/systemd/system).

Fault injection, each a comma-separated list of VERB or VERB:N (the Nth call of that verb,
counted from 1; without N every call):
    HARBEX_FAKE_SYSTEMCTL_FAIL         exit 1 with "Failed to VERB: injected failure" (nothing done)
    HARBEX_FAKE_SYSTEMCTL_HANG         sleep until killed (nothing done)
    HARBEX_FAKE_SYSTEMCTL_KILL_CALLER  do the verb, then SIGKILL the calling process
Tests also pin properties with `FakeSystemctl.set(unit, ActiveState="activating", ...)`: pinned
values win over everything the stand-in would report itself.
"""

import fcntl
import json
import os
import pwd
import secrets
import shlex
import signal
import sys
import time

STATE_ENV = "HARBEX_FAKE_SYSTEMCTL_STATE"

# The order in which systemd 252 prints properties: those of the Service interface first, then
# those of the Unit interface, whatever order they were asked in.
PROPERTY_ORDER = """
Type Restart NotifyAccess RestartUSec TimeoutStartUSec TimeoutStopUSec MainPID ControlPID Result
NRestarts ExecMainPID ExecMainCode ExecMainStatus ExecStart ExecStartEx Slice ControlGroup
MemoryMax TasksMax Environment EnvironmentFiles PassEnvironment UnsetEnvironment UMask
WorkingDirectory RootDirectory RootImage User Group PAMName PrivateTmp ProtectHome BindPaths
BindReadOnlyPaths TemporaryFileSystem NoNewPrivileges KillMode Id Names Requires Wants Before
After Description LoadState ActiveState FreezerState SubState FragmentPath DropInPaths
UnitFileState NeedDaemonReload InvocationID
""".split()


def _split_list(value):
    out = {}
    for item in filter(None, (s.strip() for s in (value or "").split(","))):
        verb, _, n = item.partition(":")
        out.setdefault(verb, set()).add(int(n) if n else 0)
    return out


def unit_dirs(env=os.environ):
    main = env.get("HARBEX_SYSTEMD_UNIT_DIR", "").strip() or "/etc/systemd/system"
    runtime = env.get("HARBEX_SYSTEMD_RUNTIME_UNIT_DIR", "").strip() or "/run/systemd/system"
    return [os.path.normpath(main), os.path.normpath(runtime)]


# ---------------------------------------------------------------------------------------------
# Unit files


def unescape_c(s):
    """The C escapes systemd reads inside quoted values."""
    out, i = [], 0
    simple = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
              "\\": "\\", '"': '"', "'": "'", "s": " "}
    raw = bytearray()

    def flush():
        if raw:
            out.append(raw.decode("utf-8", "replace"))
            raw.clear()

    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n in simple:
                flush()
                out.append(simple[n])
                i += 2
                continue
            if n == "x":
                raw.append(int(s[i + 2:i + 4], 16))
                i += 4
                continue
            if n in "uU":
                width = 4 if n == "u" else 8
                flush()
                out.append(chr(int(s[i + 2:i + 2 + width], 16)))
                i += 2 + width
                continue
        flush()
        out.append(c)
        i += 1
    flush()
    return "".join(out)


def split_words(value):
    """systemd's word splitting of Environment= values: quotes group, escapes inside quotes."""
    words, i = [], 0
    while i < len(value):
        while i < len(value) and value[i].isspace():
            i += 1
        if i >= len(value):
            break
        word = []
        while i < len(value) and not value[i].isspace():
            if value[i] in "\"'":
                q = value[i]
                j = i + 1
                while j < len(value) and value[j] != q:
                    j += 2 if value[j] == "\\" else 1
                word.append(unescape_c(value[i + 1:j]))
                i = j + 1
            else:
                word.append(value[i])
                i += 1
        words.append("".join(word))
    return words


def show_quote(entry):
    """How systemctl show prints one Environment entry."""
    if entry and all(c.isalnum() or c in "=/._-:,+@%" for c in entry):
        return entry
    return '"' + entry.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def parse_unit(text):
    """The [Service] and [Unit] keys the stand-in needs: last value wins, Environment= adds."""
    keys, env = {}, []
    for line in text.split("\n"):
        line = line.strip()
        if not line or line[0] in "#;[" or "=" not in line:
            continue
        k, v = line.split("=", 1)
        k, v = k.strip(), v.strip()
        if k == "Environment":
            env += split_words(v)
        else:
            keys[k] = v
    keys["__env"] = env
    return keys


def find_unit(unit, env=os.environ):
    for d in unit_dirs(env):
        p = os.path.join(d, unit)
        if os.path.isfile(p):
            return p
    return None


def drop_ins(unit, env=os.environ):
    found = []
    for d in unit_dirs(env):
        dd = os.path.join(d, unit + ".d")
        if os.path.isdir(dd):
            found += [os.path.join(dd, n) for n in sorted(os.listdir(dd)) if n.endswith(".conf")]
    return found


def exec_argv(exec_start):
    value = exec_start.lstrip("-+!:@")
    return shlex.split(value)


def parse_seconds(value, default):
    try:
        v = value.strip()
        if v.endswith("ms"):
            return float(v[:-2]) / 1000
        if v.endswith("s"):
            v = v[:-1]
        return float(v)
    except (AttributeError, ValueError):
        return default


# ---------------------------------------------------------------------------------------------
# State


class Store:
    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self._lock = open(os.path.join(root, ".lock"), "a")
        fcntl.flock(self._lock, fcntl.LOCK_EX)

    def close(self):
        self._lock.close()

    def _path(self, unit):
        return os.path.join(self.root, f"unit-{unit}.json")

    def load(self, unit):
        try:
            with open(self._path(unit)) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def save(self, unit, st):
        tmp = self._path(unit) + ".tmp"
        with open(tmp, "w") as f:
            json.dump(st, f)
        os.replace(tmp, self._path(unit))

    def count(self, verb):
        p = os.path.join(self.root, "counts.json")
        try:
            with open(p) as f:
                counts = json.load(f)
        except FileNotFoundError:
            counts = {}
        counts[verb] = counts.get(verb, 0) + 1
        with open(p, "w") as f:
            json.dump(counts, f)
        return counts[verb]

    def log_call(self, argv):
        with open(os.path.join(self.root, "calls.log"), "a") as f:
            f.write(json.dumps(argv) + "\n")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, ValueError, IndexError):
        return False


def refresh(st):
    """A main process that went away without a stop: the unit failed, as systemd would say."""
    if st.get("ActiveState") == "active" and st.get("MainPID") and not alive(st["MainPID"]):
        st.update(ActiveState="failed", SubState="failed", MainPID=0, Result="exit-code",
                  ExecMainCode="1")
    return st


def properties(store, unit):
    path = find_unit(unit)
    st = refresh(store.load(unit))
    pinned = st.get("pinned", {})
    if path is None and not pinned:
        return {"Id": unit, "Names": unit, "LoadState": "not-found", "ActiveState": "inactive",
                "SubState": "dead", "MainPID": "0", "FragmentPath": "", "Description": unit}
    keys = parse_unit(open(path).read()) if path else {"__env": []}
    props = {
        "Type": keys.get("Type", "simple"), "Restart": keys.get("Restart", "no"),
        "MainPID": str(st.get("MainPID", 0)), "ControlPID": "0",
        "Result": st.get("Result", "success"), "NRestarts": str(st.get("NRestarts", 0)),
        "ExecMainPID": str(st.get("ExecMainPID", 0)), "ExecMainCode": st.get("ExecMainCode", "0"),
        "ExecMainStatus": str(st.get("ExecMainStatus", 0)),
        "Environment": " ".join(show_quote(e) for e in keys["__env"]),
        "EnvironmentFiles": "", "PassEnvironment": "", "UnsetEnvironment": "",
        "UMask": keys.get("UMask", "0022"), "WorkingDirectory": keys.get("WorkingDirectory", ""),
        "RootDirectory": "", "RootImage": "", "User": keys.get("User", ""),
        "Group": keys.get("Group", ""), "PAMName": "", "PrivateTmp": "no", "ProtectHome": "no",
        "BindPaths": "", "BindReadOnlyPaths": "", "TemporaryFileSystem": "",
        "NoNewPrivileges": "yes" if keys.get("NoNewPrivileges") in ("true", "yes") else "no",
        "KillMode": keys.get("KillMode", "control-group"), "Id": unit, "Names": unit,
        "Description": keys.get("Description", unit), "LoadState": "loaded",
        "ActiveState": st.get("ActiveState", "inactive"), "FreezerState": "running",
        "SubState": st.get("SubState", "dead"), "FragmentPath": path or "",
        "DropInPaths": " ".join(drop_ins(unit)),
        "UnitFileState": "enabled" if st.get("enabled") else "disabled",
        "NeedDaemonReload": "no", "InvocationID": st.get("InvocationID", ""),
    }
    if "ExecStart" in keys:
        argv = exec_argv(keys["ExecStart"])
        props["ExecStart"] = (f"{{ path={argv[0] if argv else ''} ; argv[]={' '.join(argv)} ; "
                              f"ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; "
                              f"pid={st.get('MainPID', 0)} ; code=(null) ; status=0/0 }}")
    props.update(pinned)
    return props


def spawn(store, unit, keys):
    argv = exec_argv(keys.get("ExecStart", ""))
    if not argv:
        return None
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    invocation = secrets.token_hex(16)
    env["INVOCATION_ID"] = invocation
    for e in keys["__env"]:
        k, _, v = e.partition("=")
        env[k] = v
    cwd = keys.get("WorkingDirectory", "").lstrip("-") or "/"
    user = keys.get("User", "")
    log = os.path.join(store.root, f"{unit}.log")
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(r)
            grandchild = os.fork()
            if grandchild:
                os.write(w, str(grandchild).encode())
                os._exit(0)
            os.setsid()  # its own session and process group, as systemd gives a service
            fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.closerange(3, 1 << 16)
            if user and user != "root":
                pw = pwd.getpwnam(user)
                os.setgroups([])
                os.setgid(pw.pw_gid)
                os.setuid(pw.pw_uid)
            try:
                os.chdir(cwd)
            except OSError:
                os.chdir("/")
            for s in (signal.SIGTERM, signal.SIGINT, signal.SIGPIPE):
                signal.signal(s, signal.SIG_DFL)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    os.close(w)
    data = b""
    while chunk := os.read(r, 64):
        data += chunk
    os.close(r)
    os.waitpid(child, 0)
    return int(data), invocation


def stop_process(pid, timeout):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + (timeout if sig == signal.SIGTERM else 5)
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not alive(pid):
            return


# ---------------------------------------------------------------------------------------------
# Verbs


def fail(msg, code):
    print(msg, file=sys.stderr)
    return code


def verb_show(store, args):
    names, units = [], []
    it = iter(args)
    for a in it:
        if a.startswith("--property="):
            names += [n for n in a[len("--property="):].split(",") if n]
        elif a in ("-p", "--property"):
            names += [n for n in next(it, "").split(",") if n]
        elif not a.startswith("-"):
            units.append(a)
    wanted = [n for n in PROPERTY_ORDER if n in names] if names else PROPERTY_ORDER
    blocks = []
    for unit in units:
        props = properties(store, unit)
        blocks.append("\n".join(f"{n}={props.get(n, '')}" for n in wanted))
    print("\n\n".join(blocks))
    return 0


def verb_start(store, unit, restart=False):
    path = find_unit(unit)
    if path is None:
        return fail(f"Failed to {'restart' if restart else 'start'} {unit}: Unit {unit} not found.", 5)
    st = refresh(store.load(unit))
    keys = parse_unit(open(path).read())
    if st.get("ActiveState") == "active" and not restart:
        return 0
    if st.get("ActiveState") == "active":
        stop_process(st["MainPID"], parse_seconds(keys.get("TimeoutStopSec"), 90))
    started = spawn(store, unit, keys)
    if started is None:
        return fail(f"Failed to start {unit}: Unit {unit} has a bad unit file setting.", 1)
    pid, invocation = started
    st.update(ActiveState="active", SubState="running", MainPID=pid, ExecMainPID=pid,
              Result="success", InvocationID=invocation)
    store.save(unit, st)
    return 0


def verb_stop(store, unit):
    path = find_unit(unit)
    st = refresh(store.load(unit))
    if path is None and not st:
        return fail(f"Failed to stop {unit}: Unit {unit} not loaded.", 5)
    keys = parse_unit(open(path).read()) if path else {}
    if st.get("MainPID"):
        stop_process(st["MainPID"], parse_seconds(keys.get("TimeoutStopSec"), 90))
    if st.get("ActiveState") != "failed":
        st.update(ActiveState="inactive", SubState="dead")
    st["MainPID"] = 0
    store.save(unit, st)
    return 0


def verb_enable(store, unit, enabled):
    if find_unit(unit) is None:
        return fail(f"Failed to {'enable' if enabled else 'disable'} unit: Unit file {unit} does not exist.", 1)
    st = store.load(unit)
    st["enabled"] = enabled
    store.save(unit, st)
    return 0


UNIT_VERBS = {
    "start": lambda store, unit: verb_start(store, unit),
    "restart": lambda store, unit: verb_start(store, unit, restart=True),
    "stop": verb_stop,
    "enable": lambda store, unit: verb_enable(store, unit, True),
    "disable": lambda store, unit: verb_enable(store, unit, False),
    "is-active": lambda store, unit: verb_is_active(store, unit),
}


def verb_is_active(store, unit):
    state = properties(store, unit)["ActiveState"]
    print(state)
    return 0 if state == "active" else 3


def dispatch(store, verb, args):
    if verb == "show":
        return verb_show(store, args)
    if verb in ("daemon-reload", "reset-failed"):
        return 0
    if verb not in UNIT_VERBS:
        return fail(f"Unknown command verb {verb}.", 1)
    units = [a for a in args if not a.startswith("-")]
    if not units:
        return fail("Too few arguments.", 1)
    code = 0
    for unit in units:
        code = UNIT_VERBS[verb](store, unit) or code
    return code


def main(argv):
    root = os.environ.get(STATE_ENV)
    if not root:
        return fail(f"fake systemctl: {STATE_ENV} is not set", 1)
    verb = next((a for a in argv if not a.startswith("-")), "")
    rest = argv[argv.index(verb) + 1:] if verb else []
    store = Store(root)
    store.log_call(argv)
    n = store.count(verb)

    def injected(var):
        marks = _split_list(os.environ.get(var)).get(verb, set())
        return 0 in marks or n in marks

    if injected("HARBEX_FAKE_SYSTEMCTL_FAIL"):
        return fail(f"Failed to {verb}: injected failure", 1)
    if injected("HARBEX_FAKE_SYSTEMCTL_HANG"):
        store.close()  # other calls may use the stand-in meanwhile
        while True:
            time.sleep(3600)
    code = dispatch(store, verb, rest)
    store.close()
    if injected("HARBEX_FAKE_SYSTEMCTL_KILL_CALLER"):
        sys.stdout.flush()
        os.kill(os.getppid(), signal.SIGKILL)
    return code


# ---------------------------------------------------------------------------------------------
# The test side


class FakeSystemctl:
    """The stand-in as tests see it: its environment for the agent, its calls, pinned state."""

    PROGRAM = os.path.abspath(__file__)

    def __init__(self, state_dir):
        self.state_dir = state_dir
        os.makedirs(state_dir, exist_ok=True)

    def env(self, **faults):
        """HARBEX_SYSTEMCTL and the state directory, plus faults such as fail="start:2"."""
        env = {"HARBEX_SYSTEMCTL": self.PROGRAM, STATE_ENV: self.state_dir}
        for k, v in faults.items():
            env[f"HARBEX_FAKE_SYSTEMCTL_{k.upper()}"] = v
        return env

    def calls(self):
        try:
            with open(os.path.join(self.state_dir, "calls.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def verbs(self):
        """The calls as "verb unit" strings (options left out), in order."""
        return [" ".join(a for a in c if not a.startswith("-")) for c in self.calls()]

    def set(self, unit, **pinned):
        store = Store(self.state_dir)
        st = store.load(unit)
        st.setdefault("pinned", {}).update({k: str(v) for k, v in pinned.items()})
        store.save(unit, st)
        store.close()

    def state(self, unit):
        store = Store(self.state_dir)
        try:
            return store.load(unit)
        finally:
            store.close()

    def stop_all(self):
        """Ends every main process the stand-in started (test clean-up)."""
        for name in os.listdir(self.state_dir):
            if name.startswith("unit-") and name.endswith(".json"):
                with open(os.path.join(self.state_dir, name)) as f:
                    pid = json.load(f).get("MainPID")
                if pid and alive(pid):
                    try:
                        os.killpg(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
