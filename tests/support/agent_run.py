"""Driving a long-lived `harbex-agent run` in the sandbox: an enrolled configuration, the stand-in
device runtime (tests/support/fake_runtime.js under the real node) at its installed path, and a
running agent whose Status document, restart lines and runtime starts a test can wait for.
"""

import json
import os
import signal
import subprocess
import threading
import time

import sandbox

ENTRY = "/opt/harbex/current/dist/src/agent-cli.js"
RECORDS = os.path.join(sandbox.SCRATCH, "runtime")
NODE = "/usr/bin/node"
TOKEN = "tok-0123456789abcdef-secret"


def write_config(path="/etc/harbex/agent.json", **keys):
    """An enrolled Standard configuration at its canonical place (no rewrite needed), owned by its
    execution user as registration would leave it; `keys` add or replace members (None removes)."""
    config = {
        "device_id": "dev-1",
        "device_token": TOKEN,
        "execution_user": "nobody",
        "install_profile": "standard",
        "remote_capabilities": ["files", "processes", "search", "diagnostics"],
    }
    for k, v in keys.items():
        if v is None:
            config.pop(k, None)
        else:
            config[k] = v
    sandbox.write(path, json.dumps(config, indent=2) + "\n", mode=0o600)
    return config


def install_runtime(plan=None, entry=ENTRY):
    """Installs the stand-in at `entry` and gives it a plan (see fake_runtime.js)."""
    with open(os.path.join(sandbox.SUPPORT_DIR, "fake_runtime.js"), "rb") as f:
        sandbox.write(entry, f.read(), mode=0o644)
    os.makedirs(RECORDS, exist_ok=True)
    if plan is not None:
        set_plan(plan)


def set_plan(plan):
    with open(os.path.join(RECORDS, "control.json"), "w") as f:
        json.dump({"plan": plan}, f)


def run_env(extra=None):
    env = {"HARBEX_LEGACY_NODE": NODE, "FAKE_RUNTIME_DIR": RECORDS, "HOME": "/root"}
    env.update(extra or {})
    return env


def starts():
    """The runtime starts recorded so far, oldest first."""
    try:
        with open(os.path.join(RECORDS, "starts.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for(predicate, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def process_gone(pid):
    """True when `pid` no longer runs (gone, or a zombie left to its new parent)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return ") Z " in f.read()
    except FileNotFoundError:
        return True


def session_members(sid):
    """The processes of session `sid`, zombies aside."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        state, _ppid, _pgrp, session = stat[stat.rindex(")") + 2:].split()[:4]
        if int(session) == sid and state != "Z":
            members.append(int(name))
    return members


class Agent:
    """A running `harbex-agent` whose standard streams are collected in the background.

    The agent leads a session of its own: its runtime child, which sits in a process group of
    its own, stays in that session, so stop() can end everything the run started even when the
    agent itself was killed before it could end its child (which would otherwise hold the
    output pipes open for ever)."""

    def __init__(self, args, env=None, user="root"):
        argv = [sandbox.AGENT] + list(args)
        if user == "nobody":
            argv = ["setpriv", f"--reuid={sandbox.NOBODY_UID}", f"--regid={sandbox.NOBODY_GID}",
                    "--clear-groups", "--"] + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=sandbox.base_env(env), cwd="/",
                                     start_new_session=True)
        self._out, self._err = bytearray(), bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._drain, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for t in self._readers:
            t.start()

    def _drain(self, stream, buf):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                buf.extend(chunk)

    @property
    def out(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    @property
    def err(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def until(self, predicate, timeout=20, what="condition"):
        """wait_for, but failing as soon as the agent has ended: what it has not printed or
        started by then (its output read to the end) will never come."""
        deadline = time.monotonic() + timeout
        while True:
            ended = self.proc.poll() is not None
            if ended:
                for t in self._readers:
                    t.join(2)
            value = predicate()
            if value:
                return value
            if ended:
                raise AssertionError(f"the agent ended with status {self.proc.returncode} before "
                                     f"{what}\nstdout: {self.out}\nstderr: {self.err}")
            if time.monotonic() >= deadline:
                raise AssertionError(f"timed out waiting for {what}\nstderr: {self.err}")
            time.sleep(0.02)

    def status(self, timeout=20):
        """The first JSON document on standard output (the Status), once it is complete."""
        def first_document():
            try:
                doc, _ = json.JSONDecoder().raw_decode(self.out)
                return doc
            except ValueError:
                return None
        return self.until(first_document, timeout, "the Status document")

    def wait_err(self, text, timeout=20):
        return self.until(lambda: text in self.err, timeout, f"{text!r} on stderr")

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=20):
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pid in session_members(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for t in self._readers:
            t.join(5)
        # Closing a pipe that a reader still blocks on would wait for that reader for ever.
        if not any(t.is_alive() for t in self._readers):
            self.proc.stdout.close()
            self.proc.stderr.close()
