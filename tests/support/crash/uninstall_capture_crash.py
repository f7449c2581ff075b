"""The crash tests of linux-native-policy-uninstall-capture (tests/cli/test_uninstall_capture*.py),
split over files by kind of kill point (the durable writes in two halves) so that each stays
short.

`Predecessor` builds, in the sandbox, the privileged host the uninstaller finds: its installer
transaction root, release slot and attestation as the installer and install-host leave them, the
agent's `run` at its release path registered and started by the stand-in systemctl, supervising
the stand-in device runtime (fake_runtime.js) under a real node at its installed path, and a unit
whose environment names an explicit policy. `UninstallCaptureTest` runs the capture there, reads
what is left of the lifecycle (every receipt and the pointer read whole) and of the temporary
channel, and sweeps the kill points: the capture killed, then run again.

A rerun ends "captured" except in the windows of `WINDOWS`, where the activation journal of the
killed attempt stands in a phase that the readback recovery does not take (the capture's own
restarts: the activation's, before its outcome was recorded, and the recovery's, which is never
repeated), and every later capture refuses by that journal. The service then runs held; the
window's operator steps (`operator_restores`) take the channel down by hand and put the journal
aside, and the next capture ends "captured" with the service unheld.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess

import agent_run
import crash
import fake_systemctl
import installer_transaction_root as itr
import native_policy
import sandbox

CAPTURE = ["linux-native-policy-uninstall-capture"]
CONFIG = "/etc/harbex/agent.json"
TOKEN = "tok-0123456789abcdef-secret"
UNIT = "harbex-tallix.service"
UNIT_PATH = f"/etc/systemd/system/{UNIT}"
DROP_INS = f"{UNIT_PATH}.d"
DROP_IN = f"{DROP_INS}/50-hx-test.conf"
ROOT = "/opt/harbex/pro"
NODE = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin/node"
HEALTH = "/var/lib/harbex/agent-health.json"
FAKE_RUNTIME = os.path.join(sandbox.SUPPORT_DIR, "standins", "fake_runtime.js")
RECORDS = os.path.join(sandbox.SCRATCH, "runtime")
POLICY = "/etc/harbex/native-policy.json"
POLICY_TEXT = native_policy.versioned_policy_text("dev-cli")
PROFILE = "/var/lib/harbex-native-policy-preservation/pro"
PRIVATE = f"{PROFILE}/private"
POINTER = f"{PRIVATE}/uninstall-preservation-active.json"
TEMPORARY = (f"{UNIT_PATH}.d/35-harbex-policy-readback.conf", f"{PROFILE}/uninstall-hold.json",
             "/run/harbex-native-policy-readback/pro/uninstall-readback.sock")
CHANNEL_VARIABLES = ("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE",
                     "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def stripped_agent():
    """The agent without its debug information, kept beside the build: the inspection hashes the
    host executable several times a run, and a few megabytes hash in a fraction of the time."""
    target = os.path.join(sandbox.BUILD_DIR, "tests", "uninstall-capture-agent")
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(sandbox.AGENT):
        tmp = f"{target}.tmp-{os.getpid()}"
        subprocess.run(["objcopy", "--strip-debug", sandbox.AGENT, tmp], check=True)
        os.replace(tmp, target)
    return target


def health_pid():
    """The pid of the runtime whose report says it is connected and idle, as a capture asks;
    None before then (a runtime reports itself before its channel connects)."""
    try:
        report = json.loads(sandbox.read(HEALTH))
    except (FileNotFoundError, ValueError):
        return None
    if (report.get("connected") is not True or report.get("inflight", 0) != 0
            or report.get("active_sessions", 0) != 0):
        return None
    return report.get("pid")


class Predecessor:
    """The privileged host the uninstaller finds, built afresh in the sandbox."""

    def __init__(self, fake):
        self.fake = fake

    def agent(self, args, env=None, timeout=120):
        return sandbox.run(args, env={**self.fake.env(), **(env or {})}, timeout=timeout)

    def build(self):
        agent = stripped_agent()
        with open(agent, "rb") as f:
            digest = sha256(f.read())
        self.exe = f"/opt/harbex/agent/releases/{digest}/harbex-agent"
        itr.ensure_trusted_parents(self.exe)
        shutil.copyfile(agent, self.exe)
        os.chmod(self.exe, 0o755)
        with open(FAKE_RUNTIME, "rb") as f:
            runtime = f.read()
        inst = itr.Installation(root=ROOT, status="committed", host_sha256=digest,
                                host_path=self.exe)
        inst.build()
        itr._write(inst.slot + "/dist/src/agent-cli.js", runtime)
        inst.write_metadata(fileHashes={itr.HOST_EXECUTABLE_KEY: digest,
                                        "dist/src/agent-cli.js": sha256(runtime)})
        state = itr.release_state(inst.record, desired=inst.record, active=inst.record)
        itr.write_state(state)
        itr.write_attestation(state, profile="pro")
        itr.ensure_trusted_parents(NODE)
        shutil.copyfile(shutil.which("node"), NODE)
        os.chmod(NODE, 0o755)
        sandbox.write(CONFIG, json.dumps({"device_id": "dev-cli", "device_token": TOKEN,
                                          "install_profile": "tallix"}) + "\n", mode=0o600)
        for args in (["reconcile"], ["register-service", f"--service-executable={self.exe}"]):
            r = self.agent(args)
            assert r.code == 0, r
        sandbox.write(POLICY, POLICY_TEXT, mode=0o644)
        os.makedirs(RECORDS, exist_ok=True)
        sandbox.write(DROP_IN, f"[Service]\nEnvironment=HARBEX_NATIVE_CONFIG={POLICY}\n"
                               f"Environment=FAKE_RUNTIME_DIR={RECORDS}\n")
        before = health_pid()
        for verb in ("daemon-reload", "restart"):
            r = sandbox.run([verb, UNIT], env=self.fake.env(), binary=self.fake.PROGRAM)
            assert r.code == 0, r
        agent_run.wait_for(lambda: health_pid() not in (None, before), timeout=30,
                           what="the runtime's health report")
        self.fake.forget_calls()
        return self


def end_services():
    """Kills every process of the predecessor in this sandbox: the stand-in systemctl ends only a
    main process's group, and a runtime child left behind would write its health report into
    the next fresh tree (paths resolve through this namespace's mounts)."""
    own = os.readlink("/proc/self/ns/mnt")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/ns/mnt") != own:
                continue
            exe = os.readlink(f"/proc/{name}/exe")
        except OSError:
            continue
        if exe == NODE or exe.startswith("/opt/harbex/agent/releases/"):
            try:
                os.kill(int(name), signal.SIGKILL)
            except ProcessLookupError:
                pass


def read_json(path):
    """A file of the lifecycle as it stands: None when absent; a torn file fails the test."""
    try:
        return json.loads(sandbox.read(path))
    except FileNotFoundError:
        return None


RECOVERY = "another native policy activation requires recovery: recovery HOLD: "
# The refusals of a rerun, with the killed attempt's journal phase, and where the kill fell.
WINDOWS = {
    RECOVERY + "journal not in a reconcilable state [journal activate_restart_intent]":
        "after the activation recorded its restart intent, up to the restart's return",
    RECOVERY + "journal not in a reconcilable state [journal activate_restart_returned]":
        "after the activation recorded that its restart returned, before it proved the process",
    RECOVERY + "prior restart outcome is uncertain; refusing repeat "
    "[journal recovery_restart_call_intent]":
        "after the teardown recorded its restart call, up to the restart itself",
}


class UninstallCaptureTest(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.addCleanup(end_services)

    def predecessor(self):
        self.host = Predecessor(self.fake).build()
        return self.host

    def capture(self, env=None):
        r = self.host.agent(CAPTURE, env=env)
        return json.loads(r.out) if r.code == 0 else {"error": r.err.strip()}

    def systemctl(self, *args):
        r = sandbox.run(list(args), env=self.fake.env(), binary=self.fake.PROGRAM)
        self.assertEqual(r.code, 0, r)
        return r.out

    def journals(self):
        """The uninstall activation journals by name, with their phases."""
        out = {}
        for name in sorted(os.listdir(PRIVATE)) if os.path.isdir(PRIVATE) else []:
            if name.startswith("uninstall-activation-") and name.endswith(".json"):
                out[name] = read_json(os.path.join(PRIVATE, name))["Phase"]
        return out

    def held(self):
        """What is left of a temporary channel on the service: empty once it runs unheld."""
        props = {}
        out = self.systemctl("show", UNIT, "--property=ActiveState,Environment,NeedDaemonReload")
        for line in out.splitlines():
            name, _, value = line.partition("=")
            props[name] = value
        left = [p for p in TEMPORARY if os.path.lexists(p)]
        left += [v for v in CHANNEL_VARIABLES if v in props.get("Environment", "")]
        if props.get("ActiveState") != "active" or props.get("NeedDaemonReload") != "no":
            left.append(f"{props.get('ActiveState')}/{props.get('NeedDaemonReload')}")
        left += [f"journal {phase}" for phase in self.journals().values() if phase != "recovered"]
        return left

    def lifecycle(self):
        """The pointer's lifecycle and the phase of each receipt (every file read whole)."""
        pointer = read_json(POINTER)
        if pointer is not None:
            self.assertEqual(sandbox.read(POINTER).decode(), json.dumps(
                {"schema": 1, "transaction_id": pointer["transaction_id"]},
                separators=(",", ":")) + "\n")
        phases = []
        for name in sorted(os.listdir(PRIVATE)) if os.path.isdir(PRIVATE) else []:
            if name.startswith("uninstall-preservation-") and name != os.path.basename(POINTER):
                receipt = read_json(os.path.join(PRIVATE, name))
                self.assertEqual(name, f"uninstall-preservation-{receipt['TransactionID']}.json")
                phases.append(receipt["Phase"])
        return (pointer or {}).get("transaction_id"), phases

    def assertCaptured(self, result, transaction_id=None):
        """A capture that ended "captured": the receipt binds the service as it runs now, and
        nothing of the channel is left."""
        self.assertEqual(result.get("status"), "captured", result)
        receipt = read_json(result["receipt_path"])
        self.assertEqual((receipt["Phase"], receipt["TransactionID"]),
                         ("captured", result["transaction_id"]))
        self.assertEqual(receipt["HostPID"], int(self.fake.state(UNIT)["MainPID"]))
        self.assertEqual(self.lifecycle(), (result["transaction_id"], ["captured"]))
        if transaction_id is not None:
            self.assertEqual(result["transaction_id"], transaction_id)
        self.assertEqual(self.held(), [])
        # Nor a temporary of a killed writer, whichever attempt it was for: this capture wrote
        # in each of these directories.
        self.assertEqual(crash.temporaries_left(PROFILE, PRIVATE, DROP_INS), [])

    def operator_restores(self):
        """What the operator does in a window of `WINDOWS`: the temporary drop-in removed, the
        unit reloaded and the service restarted without it, then the control file and socket
        removed (a runtime that the channel's restart started may bind its socket up to that
        restart), and the stuck journal put aside (kept, under a name no capture reads), its
        phase temporary, if any, left for the next capture to remove."""
        def remove(paths):
            for path in paths:
                if os.path.lexists(path):
                    os.unlink(path)

        remove(TEMPORARY[:1])
        before = health_pid()
        self.systemctl("daemon-reload")
        self.systemctl("restart", UNIT)
        # The report of the service's own runtime child: a capture binds that one, and would
        # refuse the report of a runtime that has gone or that something else started.
        agent_run.wait_for(lambda: health_pid() not in (None, before)
                           and self.runtime_child(health_pid()), timeout=30,
                           what="the restored runtime's health")
        remove(TEMPORARY[1:])
        for name, phase in self.journals().items():
            if phase != "recovered":
                os.rename(os.path.join(PRIVATE, name), os.path.join(PRIVATE, name + ".held"))

    def runtime_child(self, pid):
        """Whether `pid` is a child of the service's main process."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            return False
        main = int(self.fake.state(UNIT).get("MainPID") or 0)
        return main != 0 and int(stat[stat.rindex(")") + 2:].split()[1]) == main

    def temporary_points(self, log):
        """Two more points of the uninterrupted run's `log`, each killing the capture just before
        the rename of a temporary whose file no later writer writes again: the attempt journal's
        first version (the rerun starts an attempt of its own), and the journal's phase write
        after the channel's restart intent, which leaves the journal in the operator's window
        with that write's temporary beside it (the operator puts the journal aside, not it)."""
        [journal] = [os.path.join(PRIVATE, name) for name in self.journals()]
        return [crash.killed_before_write(log, journal, phase)
                for phase in ("prepared", "activate_restart_returned")]

    def sweep_capture(self, kind, half=None):
        """The capture killed at each point of `kind` ("write" or "systemctl"), then run again;
        with `half` (0 or 1) only that half of the write points, in order, so that the sweep can
        be split over two files that run side by side. The write points include the two of
        `temporary_points`. Returns the points with the rerun's outcome: "captured", or the
        window's refusal (a key of `WINDOWS`)."""
        def prepare():
            end_services()
            sandbox.reset()
            self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
            self.predecessor()

        def run(env):
            return self.host.agent(CAPTURE, env=env)

        def enumerate_points():
            clean, log = crash.durable_calls(prepare, run)
            self.assertEqual((clean.code, json.loads(clean.out or "{}").get("status")),
                             (0, "captured"), clean)
            if kind == "systemctl":
                return crash.systemctl_points(self.fake.verbs())
            points = [crash.Point("write", n, line, crash.env(kill_after=n))
                      for n, line in enumerate(log, 1)] + self.temporary_points(log)
            # In the order of the run: killed just before a call, then just after it.
            points.sort(key=lambda p: (p.n, p.kind != "before"))
            if half is None:
                return points
            middle = len(log) // 2
            return [p for p in points if (p.n > middle) == bool(half)]

        def one(point):
            prepare()
            if os.path.exists(crash.LOG):
                os.unlink(crash.LOG)
            result = run(point.env)
            self.assertTrue(crash.killed(result), f"{point}: the capture was not killed: {result!r}")
            if point.kind == "write":
                point.what = (crash.log_lines() or ["?"])[-1]
            return check(point, result)

        def check(point, result):
            pointer, receipts = self.lifecycle()
            again = self.capture()
            if "status" in again:
                # The lifecycle the killed run started (its pointer) is the one captured.
                self.assertCaptured(again, pointer)
                return "captured"
            self.assertEqual(receipts, [], again)
            stuck = [phase for phase in self.journals().values() if phase != "recovered"]
            outcome = f"{again['error']} [journal {' '.join(stuck)}]"
            self.assertIn(outcome, WINDOWS, point)
            # Held, as the window says, and every capture refuses alike until the operator acts.
            self.assertNotEqual(self.held(), [])
            if crash.first_in_window(outcome):
                self.assertEqual(self.capture(), again)
                self.operator_restores()
                self.assertCaptured(self.capture(), pointer)
            return outcome

        points = crash.run_points(enumerate_points, one)
        crash.print_table("linux-native-policy-uninstall-capture",
                          [(p, p.outcome) for p in points])
        self.assertTrue(points)
        return points
