#!/usr/bin/python3
"""A stand-in `systemctl` for command-line tests (the agent finds it through HARBEX_SYSTEMCTL).

It serves the cases a real manager cannot be made to show: a verb that fails or hangs, a kill
of its caller on the Nth call, a file changed under the caller between two calls, foreign
fragment paths, a unit stuck in a state. Everything else the e2e suite checks against the real
systemd, and this program answers the way that one does (tests/support/fixtures/systemctl_contract.py
pins the behaviours both must share):

- A unit's definition (LoadState, FragmentPath, DropInPaths, Environment and the other unit
  settings) is what the manager loaded: the unit file and its <unit>.d/*.conf drop-ins read at
  `daemon-reload` (and at `enable`/`disable`, which reload too), or on demand for a unit it does
  not hold. A unit stays held while it is enabled or not inactive, so changing or deleting its
  file shows only after the next reload (NeedDaemonReload=yes meanwhile); an inactive, disabled
  unit is let go after each call, as systemd collects it, and is read afresh every time.
- `show UNIT --no-pager --property=A ...` prints known properties in systemd's own order, not
  the order asked, asked-for empty ones included except those systemd leaves out when empty
  (ExecStart, EnvironmentFiles); Environment entries are quoted as systemd quotes them; an
  unknown unit gives LoadState=not-found with exit 0.
- `start` of an unknown unit exits 5; `start` runs ExecStart detached (its own session, output
  to <state>/<unit>.log) with the unit's Environment=, WorkingDirectory= and User=; a main
  process that has exited turns the unit "failed" with Result=exit-code.
- `stop` sends SIGTERM to the main process group, SIGKILL after TimeoutStopSec=, and leaves
  MainPID=0, ActiveState=inactive, SubState=dead; `restart` gives a new MainPID.
- `daemon-reload`, `enable`, `disable` (the latter two exit 1 for a missing unit file),
  `reset-failed`, `is-active`.

State lives in the directory HARBEX_FAKE_SYSTEMCTL_STATE: one JSON file per unit (its loaded
definition under "loaded", its run state, "enabled", "pinned"), the call log "calls.log" (one
JSON argv per line), the per-verb call counters and the hooks. Unit files are read where the
agent writes them (HARBEX_SYSTEMD_UNIT_DIR, else /etc/systemd/system; then
HARBEX_SYSTEMD_RUNTIME_UNIT_DIR, else /run/systemd/system), the first directory winning; a
drop-in in the first directory hides one of the same name in the second.

Fault injection, each a comma-separated list of VERB or VERB:N (the Nth call of that verb,
counted from 1; without N every call):
    HARBEX_FAKE_SYSTEMCTL_FAIL         exit 1 with "Failed to VERB: injected failure" (nothing done)
    HARBEX_FAKE_SYSTEMCTL_HANG         sleep until killed (nothing done)
    HARBEX_FAKE_SYSTEMCTL_KILL_CALLER  do the verb, then SIGKILL the calling process
Tests also pin properties with `FakeSystemctl.set(unit, ActiveState="activating", ...)` (pinned
values win over everything the stand-in would report itself), and change the world around a
call with `FakeSystemctl.on(verb, argv, n=..., when="before"|"after")`: the command runs, with
the stand-in's lock released, just before or after the Nth call of that verb.
"""

import fcntl
import json
import os
import pwd
import re
import signal
import sys
import time

# shlex and subprocess are imported where they are used: every systemctl call of a test starts
# this program afresh, and most calls need neither (systemctl_standin, its entry, says more).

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

# How long start watches a new main process, once it runs its program, for an exit at once; and
# the most it waits for the program to run and settle.
START_SETTLE_SECONDS = 0.25
START_SETTLE_CAP = 10

# States in which systemd holds on to a unit between calls (with "enabled": a unit that a
# loaded target wants, as on a booted host).
HELD_STATES = ("active", "activating", "deactivating", "reloading", "failed")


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
# Unit files, read as systemd reads them

BLANKS = b" \t\r\n"
NAMED_ESCAPES = {ord("a"): b"\a", ord("b"): b"\b", ord("f"): b"\f", ord("n"): b"\n",
                 ord("r"): b"\r", ord("t"): b"\t", ord("v"): b"\v", ord("\\"): b"\\",
                 ord('"'): b'"', ord("'"): b"'", ord("s"): b" ", ord("$"): b"$", ord("`"): b"`"}
HEX = b"0123456789abcdefABCDEF"
ENV_NAME = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*\Z")


def _unescape(raw, i):
    """The escape at raw[i] (a backslash): (bytes, next index), or None when it is invalid.
    \\x and octal escapes give a raw byte, \\u and \\U the code point in UTF-8."""
    if i + 1 >= len(raw):
        return None
    c = raw[i + 1]
    if c in NAMED_ESCAPES:
        return NAMED_ESCAPES[c], i + 2
    width = {ord("x"): 2, ord("u"): 4, ord("U"): 8}.get(c)
    if width:
        digits = raw[i + 2:i + 2 + width]
        if len(digits) != width or any(d not in HEX for d in digits):
            return None
        value = int(digits, 16)
        if c == ord("x"):
            return (bytes([value]), i + 4) if value else None
        if value == 0 or value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
            return None
        return chr(value).encode(), i + 2 + width
    digits = raw[i + 1:i + 4]
    if len(digits) == 3 and all(ord("0") <= d <= ord("7") for d in digits):
        value = int(digits, 8)
        return (bytes([value]), i + 4) if 0 < value < 256 else None
    return None


def extract_words(raw):
    """Splits a setting's value into words: blanks separate, quotes group, backslash escapes in
    and out of quotes. A syntax error ends the list early, as systemd ignores the rest."""
    words, i, n = [], 0, len(raw)
    while True:
        while i < n and raw[i] in BLANKS:
            i += 1
        if i >= n:
            return words
        word, quote = bytearray(), None
        while i < n:
            c = raw[i]
            if c == ord("\\"):
                decoded = _unescape(raw, i)
                if decoded is None:
                    return words
                word += decoded[0]
                i = decoded[1]
                continue
            if quote is None and c in BLANKS:
                break
            if c in b"\"'" and quote in (None, c):
                quote = None if quote else c
            else:
                word.append(c)
            i += 1
        if quote is not None:
            return words
        words.append(bytes(word))


def assign_environment(env, value):
    """One Environment= line applied to the list: an empty value resets it; a name assigned
    again keeps its place; invalid names and values that are not UTF-8 are ignored."""
    if not value:
        return []
    for word in extract_words(value):
        word = word.replace(b"%%", b"%")  # the only specifier the agent's units use
        name, eq, _ = word.partition(b"=")
        if not eq or not ENV_NAME.match(name):
            continue
        try:
            entry = word.decode("utf-8")
        except UnicodeDecodeError:
            continue
        prefix = name.decode() + "="
        at = next((k for k, e in enumerate(env) if e.startswith(prefix)), None)
        if at is None:
            env.append(entry)
        else:
            env[at] = entry
    return env


# Settings that add to a list, and that an empty assignment resets.
LIST_SETTINGS = ("ExecStart", "EnvironmentFile", "PassEnvironment", "UnsetEnvironment",
                 "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem")


def _logical_lines(data):
    """Lines with a trailing backslash joined to the next one."""
    out, pending = [], b""
    for line in data.split(b"\n"):
        stripped = line.rstrip()
        if stripped.endswith(b"\\") and not stripped.lstrip()[:1] in (b"#", b";"):
            pending += stripped[:-1] + b" "
            continue
        out.append(pending + line)
        pending = b""
    if pending:
        out.append(pending)
    return out


def parse_unit_files(paths):
    """The settings of a fragment and its drop-ins, in that order: a later scalar wins, lists
    add up (an empty assignment resets them), Environment= as systemd assigns it."""
    keys, lists, env, has_install = {}, {k: [] for k in LIST_SETTINGS}, [], False
    for p in paths:
        section = None
        with open(p, "rb") as f:
            data = f.read()
        for raw in _logical_lines(data):
            line = raw.strip()
            if not line or line[:1] in (b"#", b";"):
                continue
            if line.startswith(b"[") and line.endswith(b"]"):
                section = line[1:-1].decode("utf-8", "replace")
                has_install = has_install or section == "Install"
                continue
            if b"=" not in line or section == "Install":
                continue
            k, v = line.split(b"=", 1)
            k, v = k.strip().decode("utf-8", "replace"), v.strip()
            if k == "Environment":
                env = assign_environment(env, v)
            elif k in LIST_SETTINGS:
                lists[k] = lists[k] + [v.decode("utf-8", "replace")] if v else []
            else:
                keys[k] = v.decode("utf-8", "replace")
    return {"keys": keys, "lists": lists, "env": env, "has_install": has_install}


def find_unit(unit, env=os.environ):
    for d in unit_dirs(env):
        p = os.path.join(d, unit)
        if os.path.isfile(p):
            return p
    return None


def drop_ins(unit, env=os.environ):
    """The unit's drop-ins in the order systemd applies them (by file name); a name in an earlier
    directory hides the same name in a later one."""
    found = {}
    for d in unit_dirs(env):
        dd = os.path.join(d, unit + ".d")
        if os.path.isdir(dd):
            for n in os.listdir(dd):
                if n.endswith(".conf") and n not in found and os.path.isfile(os.path.join(dd, n)):
                    found[n] = os.path.join(dd, n)
    return [found[n] for n in sorted(found)]


def _stamps(paths):
    out = []
    for p in paths:
        try:
            out.append([p, os.stat(p).st_mtime_ns])
        except OSError:
            out.append([p, None])
    return out


def unit_files(unit):
    fragment = find_unit(unit)
    return [fragment] + drop_ins(unit) if fragment else []


def load_definition(unit):
    """What the manager holds for a unit after loading it from the unit directories."""
    files = unit_files(unit)
    if not files:
        return {"LoadState": "not-found"}
    definition = parse_unit_files(files)
    definition.update(LoadState="loaded", FragmentPath=files[0], DropInPaths=files[1:],
                      stamps=_stamps(files))
    return definition


EMPTY_DEFINITION = {"LoadState": "not-found", "keys": {}, "lists": {k: [] for k in LIST_SETTINGS},
                    "env": [], "has_install": False}

# ---------------------------------------------------------------------------------------------
# How show prints the settings

SHOW_NEEDS_QUOTES = set(" \t\n\r\"'\\$`*?[()<>|&;!")
SHOW_NAMED = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
              "\r": "\\r"}


def _control(c):
    return ord(c) < 0x20 or ord(c) == 0x7F


def show_quote(word):
    """One word of a list property as systemctl show prints it: as it is unless it holds a blank,
    a shell metacharacter or a control character; then in double quotes with \\, ", $ and `
    escaped and control characters as C escapes (octal where there is no letter)."""
    if word and not any(c in SHOW_NEEDS_QUOTES or _control(c) for c in word):
        return word
    out = []
    for c in word:
        if c in '"\\$`':
            out.append("\\" + c)
        elif c in SHOW_NAMED:
            out.append(SHOW_NAMED[c])
        elif _control(c):
            out.append("\\%03o" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def _words(settings):
    return [w.decode("utf-8", "replace") for s in settings for w in extract_words(s.encode())]


def _bool_word(value, default="no", others=()):
    v = value.strip().lower()
    if v in ("1", "yes", "y", "true", "t", "on"):
        return "yes"
    if v in ("0", "no", "n", "false", "f", "off"):
        return "no"
    return value if value in others else default


def _bind_path(word):
    """BindPaths= words as systemd prints them back: source:destination and "rbind" unless the
    word said "norbind"."""
    optional = word.startswith("-")
    parts = word.lstrip("-").split(":")
    src, dst = parts[0], parts[1] if len(parts) > 1 and parts[1] else parts[0]
    shown = f"{'-' if optional else ''}{src}:{dst}"
    return shown if len(parts) > 2 and parts[2] == "norbind" else shown + ":rbind"


def _dir_setting(value):
    return value.lstrip("-").replace("%%", "%")


def settings_properties(d):
    """The properties that come from the loaded definition `d`. A list value prints one line per
    element, None prints nothing."""
    keys, lists = d["keys"], d["lists"]
    env_files = [f"{w.lstrip('-')} (ignore_errors={'yes' if w.startswith('-') else 'no'})"
                 for w in _words(lists["EnvironmentFile"])]
    return {
        "Type": keys.get("Type", "simple"), "Restart": keys.get("Restart", "no"),
        "Environment": " ".join(show_quote(e) for e in d["env"]),
        "EnvironmentFiles": env_files or None,
        "PassEnvironment": " ".join(_words(lists["PassEnvironment"])),
        "UnsetEnvironment": " ".join(_words(lists["UnsetEnvironment"])),
        "UMask": keys.get("UMask", "0022"),
        "WorkingDirectory": _dir_setting(keys.get("WorkingDirectory", "")),
        "RootDirectory": keys.get("RootDirectory", ""), "RootImage": keys.get("RootImage", ""),
        "User": keys.get("User", ""), "Group": keys.get("Group", ""),
        "PAMName": keys.get("PAMName", ""),
        "PrivateTmp": _bool_word(keys.get("PrivateTmp", "")),
        "ProtectHome": _bool_word(keys.get("ProtectHome", ""), others=("read-only", "tmpfs")),
        "BindPaths": " ".join(_bind_path(w) for w in _words(lists["BindPaths"])),
        "BindReadOnlyPaths": " ".join(_bind_path(w) for w in _words(lists["BindReadOnlyPaths"])),
        "TemporaryFileSystem": " ".join(_words(lists["TemporaryFileSystem"])),
        "NoNewPrivileges": _bool_word(keys.get("NoNewPrivileges", "")),
        "KillMode": keys.get("KillMode", "control-group"),
    }


def exec_argv(exec_start):
    import shlex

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
        # A caller that may not write the state (a non-root user) reads it and changes nothing,
        # as such a caller of the real manager may only look.
        self.writable = os.access(root, os.W_OK)
        self._lock = open(os.path.join(root, ".lock"), "a" if self.writable else "r")
        fcntl.flock(self._lock, fcntl.LOCK_EX if self.writable else fcntl.LOCK_SH)

    def close(self):
        self._lock.close()

    def _path(self, unit):
        return os.path.join(self.root, f"unit-{unit}.json")

    def units(self):
        return [n[len("unit-"):-len(".json")] for n in sorted(os.listdir(self.root))
                if n.startswith("unit-") and n.endswith(".json")]

    def load(self, unit):
        try:
            with open(self._path(unit)) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def save(self, unit, st):
        if not self.writable:
            return
        tmp = self._path(unit) + ".tmp"
        with open(tmp, "w") as f:
            json.dump(st, f)
        os.replace(tmp, self._path(unit))

    def counts(self):
        try:
            with open(os.path.join(self.root, "counts.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def count(self, verb):
        counts = self.counts()
        counts[verb] = counts.get(verb, 0) + 1
        if not self.writable:
            return counts[verb]
        with open(os.path.join(self.root, "counts.json"), "w") as f:
            json.dump(counts, f)
        return counts[verb]

    def log_call(self, argv):
        if not self.writable:
            return
        with open(os.path.join(self.root, "calls.log"), "a") as f:
            f.write(json.dumps(argv) + "\n")

    def hooks(self):
        try:
            with open(os.path.join(self.root, "hooks.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return []


def alive(pid, start=None):
    """Whether `pid` runs (a zombie does not); with `start` (its start time as process_start
    read it), whether it is still that process. Process ids come round again quickly on a busy
    machine (32768 of them), and a main process that died unseen must never let a stop signal
    a stranger that got its id: another test's processes, say."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, ValueError, IndexError):
        return False
    if fields[0] in ("Z", "X"):
        return False
    return start is None or fields[19] == start


def process_start(pid):
    """The start time of `pid` in clock ticks since boot, as /proc/<pid>/stat gives it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, ValueError, IndexError):
        return None


def refresh(st):
    """A main process that went away without a stop: the unit failed, as systemd would say."""
    if (st.get("ActiveState") == "active" and st.get("MainPID")
            and not alive(st["MainPID"], st.get("MainStartTicks"))):
        st.update(ActiveState="failed", SubState="failed", MainPID=0, Result="exit-code",
                  ExecMainCode="1")
    return st


def held(st):
    return bool(st.get("enabled")) or st.get("ActiveState", "inactive") in HELD_STATES


def definition(st, unit):
    """The unit as the manager holds it, loading it when it holds nothing (or only "not found")
    or would have let it go since the last call."""
    d = st.get("loaded")
    if d is None or d.get("LoadState") != "loaded" or not held(st):
        d = load_definition(unit)
        st["loaded"] = d
    return d


def daemon_reload(store):
    for unit in store.units():
        st = store.load(unit)
        st["loaded"] = load_definition(unit)
        store.save(unit, st)


def properties(store, unit):
    st = refresh(store.load(unit))
    d = definition(st, unit)
    store.save(unit, st)
    pinned = st.get("pinned", {})
    loaded = d["LoadState"] == "loaded"
    props = settings_properties(d if loaded else EMPTY_DEFINITION)
    main_pid = st.get("MainPID", 0)
    props.update({
        "MainPID": str(main_pid), "ControlPID": "0",
        "Result": st.get("Result", "success"), "NRestarts": str(st.get("NRestarts", 0)),
        "ExecMainPID": str(st.get("ExecMainPID", 0)), "ExecMainCode": st.get("ExecMainCode", "0"),
        "ExecMainStatus": str(st.get("ExecMainStatus", 0)),
        "Id": unit, "Names": unit,
        "Description": d.get("keys", {}).get("Description", unit),
        "LoadState": d["LoadState"], "ActiveState": st.get("ActiveState", "inactive"),
        "FreezerState": "running", "SubState": st.get("SubState", "dead"),
        "FragmentPath": d.get("FragmentPath", ""), "DropInPaths": " ".join(d.get("DropInPaths", [])),
        "UnitFileState": ("" if not loaded else "enabled" if st.get("enabled")
                          else "disabled" if d["has_install"] else "static"),
        "NeedDaemonReload": "yes" if loaded and d["stamps"] != _stamps(unit_files(unit)) else "no",
        "InvocationID": st.get("InvocationID", ""),
    })
    commands = d["lists"]["ExecStart"] if loaded else []
    if commands:
        argv = exec_argv(commands[0])
        props["ExecStart"] = (f"{{ path={argv[0] if argv else ''} ; argv[]={' '.join(argv)} ; "
                              f"ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; "
                              f"pid={main_pid} ; code=(null) ; status=0/0 }}")
    props.update(pinned)
    return props


def spawn(store, unit, d):
    commands = d["lists"]["ExecStart"]
    argv = exec_argv(commands[0]) if commands else []
    if not argv:
        return None
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    invocation = os.urandom(16).hex()
    env["INVOCATION_ID"] = invocation
    for e in d["env"]:
        k, _, v = e.partition("=")
        env[k] = v
    cwd = _dir_setting(d["keys"].get("WorkingDirectory", "")) or "/"
    user = d["keys"].get("User", "")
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


def _exec_state(pid, before):
    """(has the process exec'd, its scheduler state letter), or None once it is gone; until it
    execs, the forked child has this process's command line `before`."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, ValueError, IndexError):
        return None
    return None if state in ("Z", "X") else (cmdline != before, state)


def settle(pid):
    """Watches a new main process until it has exited, or has run its program for
    START_SETTLE_SECONDS and gone to sleep: a program that exits at once never sleeps before it
    exits, and a loaded machine stretches its fork and exec, so a fixed wait from the fork would
    sometimes see it alive. A program that never sleeps is given up on after START_SETTLE_CAP."""
    with open("/proc/self/cmdline", "rb") as f:
        before = f.read()
    cap = time.monotonic() + START_SETTLE_CAP
    execed = None
    while time.monotonic() < cap:
        seen = _exec_state(pid, before)
        if seen is None:
            return
        ran, state = seen
        if ran and execed is None:
            execed = time.monotonic()
        if execed is not None and time.monotonic() - execed >= START_SETTLE_SECONDS and state == "S":
            return
        time.sleep(0.01)


def stop_process(pid, timeout, start=None):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not alive(pid, start):
            return
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + (timeout if sig == signal.SIGTERM else 5)
        while alive(pid, start) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not alive(pid, start):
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
        lines = []
        for n in wanted:
            value = props.get(n, "")
            for v in value if isinstance(value, list) else [] if value is None else [value]:
                lines.append(f"{n}={v}")
        blocks.append("\n".join(lines))
    print("\n\n".join(blocks))
    return 0


def verb_start(store, unit, restart=False):
    st = refresh(store.load(unit))
    d = definition(st, unit)
    if d["LoadState"] != "loaded":
        return fail(f"Failed to {'restart' if restart else 'start'} {unit}: Unit {unit} not found.", 5)
    if st.get("ActiveState") == "active" and not restart:
        store.save(unit, st)
        return 0
    if st.get("ActiveState") == "active":
        stop_process(st["MainPID"], parse_seconds(d["keys"].get("TimeoutStopSec"), 90),
                     st.get("MainStartTicks"))
    started = spawn(store, unit, d)
    if started is None:
        return fail(f"Failed to start {unit}: Unit {unit} has a bad unit file setting.", 1)
    pid, invocation = started
    st.update(ActiveState="active", SubState="running", MainPID=pid, ExecMainPID=pid,
              Result="success", InvocationID=invocation, MainStartTicks=process_start(pid))
    # A main process that exits at once (a program that fails on start) has the unit failed by
    # the time start returns, so that the caller's next look sees it whatever the machine's
    # load: the stand-in would otherwise race its caller's next call, which it answers fast.
    settle(pid)
    store.save(unit, refresh(st))
    return 0


def verb_stop(store, unit):
    st = refresh(store.load(unit))
    d = definition(st, unit)
    if d["LoadState"] != "loaded" and st.get("ActiveState", "inactive") == "inactive":
        return fail(f"Failed to stop {unit}: Unit {unit} not loaded.", 5)
    if st.get("MainPID"):
        stop_process(st["MainPID"], parse_seconds(d.get("keys", {}).get("TimeoutStopSec"), 90),
                     st.get("MainStartTicks"))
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
    daemon_reload(store)  # systemctl enable and disable reload the manager themselves
    return 0


def verb_reset_failed(store, units):
    for unit in units or store.units():
        st = store.load(unit)
        if st.get("ActiveState") == "failed":
            st.update(ActiveState="inactive", SubState="dead", Result="success")
            store.save(unit, st)
    return 0


def verb_is_active(store, unit):
    state = properties(store, unit)["ActiveState"]
    print(state)
    return 0 if state == "active" else 3


UNIT_VERBS = {
    "start": lambda store, unit: verb_start(store, unit),
    "restart": lambda store, unit: verb_start(store, unit, restart=True),
    "stop": verb_stop,
    "enable": lambda store, unit: verb_enable(store, unit, True),
    "disable": lambda store, unit: verb_enable(store, unit, False),
    "is-active": verb_is_active,
}


def dispatch(store, verb, args):
    units = [a for a in args if not a.startswith("-")]
    if verb == "show":
        return verb_show(store, args)
    if verb == "daemon-reload":
        daemon_reload(store)
        return 0
    if verb == "reset-failed":
        return verb_reset_failed(store, units)
    if verb not in UNIT_VERBS:
        return fail(f"Unknown command verb {verb}.", 1)
    if not units:
        return fail("Too few arguments.", 1)
    code = 0
    for unit in units:
        code = UNIT_VERBS[verb](store, unit) or code
    return code


def caller():
    """The process that ran systemctl (the stand-in's server answers for a client, whose parent
    that is: systemctl_server.py)."""
    return os.getppid()


def hang():
    while True:
        time.sleep(3600)


def main(argv):
    root = os.environ.get(STATE_ENV)
    if not root:
        return fail(f"fake systemctl: {STATE_ENV} is not set", 1)
    verb = next((a for a in argv if not a.startswith("-")), "")
    rest = argv[argv.index(verb) + 1:] if verb else []
    store = Store(root)
    if not store.writable and verb not in ("show", "is-active"):
        store.close()
        return fail(f"Failed to {verb}: Interactive authentication required.", 1)
    store.log_call(argv)
    n = store.count(verb)
    hooks = [h for h in store.hooks()
             if h["verb"] == verb and n > h["base"] and h["n"] in (0, n - h["base"])]
    store.close()  # a hook may call the stand-in itself

    def injected(var):
        marks = _split_list(os.environ.get(var)).get(verb, set())
        return 0 in marks or n in marks

    def run_hooks(when):
        import subprocess

        for h in hooks:
            if h["when"] == when:
                r = subprocess.run(h["argv"], stdin=subprocess.DEVNULL)
                if r.returncode != 0:
                    return fail(f"fake systemctl: hook {h['argv']} failed: exit {r.returncode}", 1)
        return 0

    if injected("HARBEX_FAKE_SYSTEMCTL_FAIL"):
        return fail(f"Failed to {verb}: injected failure", 1)
    if injected("HARBEX_FAKE_SYSTEMCTL_HANG"):
        hang()
    if run_hooks("before"):
        return 1
    store = Store(root)
    code = dispatch(store, verb, rest)
    store.close()
    sys.stdout.flush()
    code = run_hooks("after") or code
    if injected("HARBEX_FAKE_SYSTEMCTL_KILL_CALLER"):
        os.kill(caller(), signal.SIGKILL)
    return code


# ---------------------------------------------------------------------------------------------
# The test side


def _program():
    """What the agent runs as systemctl: the client of the server (systemctl_server.py) when it
    is built, else this program's faster entry."""
    here = os.path.dirname(os.path.abspath(__file__))
    client = os.path.join(os.environ.get("HARBEX_BUILD_DIR", ""), "tests", "harbex_systemctl_client")
    return client if os.access(client, os.X_OK) else os.path.join(here, "systemctl_standin")


# The server of this process (tests/support/fixtures/sandbox.py's layer root lasts as long as
# the process's sandbox; the server ends with the process).
_SERVER_ROOT = "/var/lib/harbex-sandbox"
_server = None


def server_socket():
    """The socket of this process's server, started at the first call; None outside a sandbox
    (the client then runs the stand-in directly)."""
    global _server
    if _server is not None and _server[0].poll() is None:
        return _server[1]
    if os.environ.get("HARBEX_SANDBOX_ACTIVE") != "1" or not os.path.isdir(_SERVER_ROOT):
        return None
    import subprocess

    path = os.path.join(_SERVER_ROOT, f"fake-systemctl-{os.getpid()}.sock")
    lifeline, keep = os.pipe()
    server = subprocess.Popen(
        [sys.executable, "-S", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "systemctl_server.py"), path, str(lifeline)],
        pass_fds=(lifeline,), stdin=subprocess.DEVNULL, cwd="/")
    os.close(lifeline)
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if server.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"the stand-in systemctl's server did not start ({server.poll()})")
        time.sleep(0.01)
    _server = (server, path, keep)  # `keep`: its end of file tells the server to stop
    return path


class FakeSystemctl:
    """The stand-in as tests see it: its environment for the agent, its calls, pinned state."""

    PROGRAM = _program()

    def __init__(self, state_dir):
        self.state_dir = state_dir
        Store(state_dir).close()  # its lock file, so that callers who may only read can lock it

    def env(self, **faults):
        """HARBEX_SYSTEMCTL and the state directory, plus faults such as fail="start:2"."""
        env = {"HARBEX_SYSTEMCTL": self.PROGRAM, STATE_ENV: self.state_dir}
        server = server_socket() if self.PROGRAM.endswith("_client") else None
        if server:
            env["HARBEX_FAKE_SYSTEMCTL_SERVER"] = server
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

    def forget_calls(self):
        """Starts the call log and the per-verb counters afresh (the units keep their state), so
        that VERB:N faults count from the next call; hooks must be added after it."""
        store = Store(self.state_dir)
        for name in ("calls.log", "counts.json", "hooks.json"):
            try:
                os.unlink(os.path.join(self.state_dir, name))
            except FileNotFoundError:
                pass
        store.close()

    def set(self, unit, **pinned):
        store = Store(self.state_dir)
        st = store.load(unit)
        st.setdefault("pinned", {}).update({k: str(v) for k, v in pinned.items()})
        store.save(unit, st)
        store.close()

    def on(self, verb, argv, n=0, when="after"):
        """Runs `argv` just before or after the Nth call of `verb` from now on (every later call
        when n is 0), for a change that must land between two steps of the caller. A hook that
        fails makes that call fail."""
        if when not in ("before", "after"):
            raise ValueError(when)
        store = Store(self.state_dir)
        try:
            base = store.counts().get(verb, 0)
            hooks = store.hooks() + [{"verb": verb, "argv": list(argv), "n": n, "when": when,
                                      "base": base}]
            with open(os.path.join(self.state_dir, "hooks.json"), "w") as f:
                json.dump(hooks, f)
        finally:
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
                    st = json.load(f)
                pid = st.get("MainPID")
                if pid and alive(pid, st.get("MainStartTicks")):
                    try:
                        os.killpg(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
