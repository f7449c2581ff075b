"""The temporary readback channel on the registered Standard service under the real systemd,
driven through the test driver readback_probe (the channel has no command of its own): the
activation writes the drop-in and the control file and restarts the service, whose new process
carries both variables; the runtime's socket is bound; detach reloads without a restart, and
finalize, after the upgrade's restart, removes what is left; recover of an activated channel
makes one daemon-reload and one restart and leaves none of the three files. systemd-analyze
verify accepts the unit with the temporary drop-in in place."""

import hashlib
import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import systemd  # noqa: E402
import agent_run  # noqa: E402
from agent_run import TOKEN  # noqa: E402

UNIT = "harbex-agent.service"
UNIT_PATH = f"/etc/systemd/system/{UNIT}"
DROPIN = f"{UNIT_PATH}.d/35-harbex-policy-readback.conf"
HOME = "/srv/harbex-e2e"
RECORDS = HOME + "/runtime"
ENTRY = "/opt/harbex/current/dist/src/agent-cli.js"
NODE_DIR = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin"
PROFILE = "/var/lib/harbex-native-policy-preservation/standard"
CONTROL = f"{PROFILE}/hold.json"
JOURNAL = f"{PROFILE}/private/activation.json"
SOCKET_DIR = "/run/harbex-native-policy-readback/standard"
SOCKET = f"{SOCKET_DIR}/readback.sock"
PROBE = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "readback_probe")
TOOLS = "/opt/hx-test-tools"
CALLS = f"{TOOLS}/systemctl-calls.log"
STANDIN = os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "fake_runtime.js")
VARIABLES = ("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET")


def starts():
    try:
        text = systemd.read(RECORDS + "/starts.jsonl").decode()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def wait_for(predicate, what):
    return agent_run.wait_for(predicate, timeout=20, what=what)


def main_process():
    props = systemd.show(UNIT, "MainPID", "ActiveState")
    assert props["ActiveState"] == "active", props
    pid = int(props["MainPID"])
    stat = systemd.run(["cat", f"/proc/{pid}/stat"]).out
    start = stat[stat.rindex(")") + 2:].split()[19]
    return pid, start


def probe(*args):
    # The default operations run the real systemctl through a wrapper that notes each call.
    r = systemd.run([PROBE, *args], env={"HARBEX_SYSTEMCTL": f"{TOOLS}/systemctl"}, timeout=120)
    if r.code != 0:
        raise AssertionError(f"readback_probe {args[0]}: {r!r}")
    return json.loads(r.out)


def manager_calls():
    """The systemctl calls the channel made, other than the property reads."""
    try:
        lines = systemd.read(CALLS).decode().splitlines()
    except FileNotFoundError:
        return []
    return [line for line in lines if not line.startswith("show ")]


class ReadbackChannelTest(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        self.addCleanup(systemd.systemctl, "stop", UNIT)
        # The Standard service as the installer leaves it, running as nobody with the stand-in
        # runtime under the real node; the preservation directories as their commands make them.
        r = systemd.sh(f"rm -rf {HOME} {TOOLS}; mkdir -p {RECORDS} {NODE_DIR} {TOOLS}; "
                       f"chown -R nobody:nogroup {HOME}; ln -sf /usr/bin/node {NODE_DIR}/node; "
                       "install -d -m 0755 /var/lib/harbex; "
                       f"install -d -m 0755 {PROFILE}; install -d -m 0700 {PROFILE}/private; "
                       f"install -d -m 0700 -o nobody -g nogroup {SOCKET_DIR}")
        self.assertEqual(r.code, 0, r)
        systemd.write(f"{TOOLS}/systemctl",
                      f'#!/bin/sh\necho "$*" >> {CALLS}\nexec /usr/bin/systemctl "$@"\n', mode=0o755)
        config = {"device_id": "dev-e2e", "device_token": TOKEN, "execution_user": "nobody",
                  "install_profile": "standard", "allowed_directories": [HOME],
                  "remote_capabilities": ["files"]}
        systemd.write("/etc/harbex/agent.json", json.dumps(config) + "\n", mode=0o600)
        with open(STANDIN, "rb") as f:
            self.standin = f.read()
        systemd.write(ENTRY, self.standin)
        systemd.write(f"{UNIT_PATH}.d/50-test-runtime.conf",
                      f"[Service]\nEnvironment=FAKE_RUNTIME_DIR={RECORDS}\n")
        exe = systemd.install_agent()
        for args in (["reconcile"], ["register-service", f"--service-executable={exe}"]):
            r = systemd.agent(args)
            self.assertEqual(r.code, 0, r)
        self.assertEqual(systemd.systemctl("start", UNIT).code, 0)
        wait_for(starts, "the runtime's first start")

    def plan(self):
        pid, start = main_process()
        unit = systemd.read(UNIT_PATH)
        return {"Service": UNIT, "UnitPath": UNIT_PATH, "UnitSHA256": hashlib.sha256(unit).hexdigest(),
                "DropInPath": DROPIN, "ControlDir": PROFILE, "ControlPath": CONTROL,
                "SocketDir": SOCKET_DIR, "SocketPath": SOCKET, "JournalPath": JOURNAL,
                "MainPID": pid, "RuntimeUID": systemd.NOBODY_UID, "RuntimeGID": systemd.NOBODY_GID,
                "OwnerUID": 0, "OwnerGID": 0, "MainStart": start}

    def journal(self):
        return json.loads(systemd.read(JOURNAL))

    def activate(self):
        # What systemd says of the unit as registered (a Standard unit running as nobody draws
        # its own warning), for the lint with the drop-in below.
        baseline = systemd.verify_unit(UNIT_PATH)
        self.assertEqual(baseline.code, 0, baseline)
        plan = self.plan()
        before = len(starts())
        record = probe("activate", json.dumps(plan))
        self.assertNotIn("error", record, record)
        self.assertEqual(record["Phase"], "active_waiting_for_readback_binding")
        self.assertNotEqual(record["MainPID"], plan["MainPID"])
        self.assertEqual((record["MainPID"], record["MainStart"]), main_process())
        # The drop-in and the control document, byte for byte.
        self.assertEqual(systemd.read(DROPIN).decode(),
                         "[Service]\n"
                         f'Environment="HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={CONTROL}"\n'
                         f'Environment="HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET={SOCKET}"\n')
        control = systemd.read(CONTROL).decode()
        self.assertEqual(list(json.loads(control)), ["issuedAt", "leaseId", "reason", "schema"])
        self.assertEqual(json.loads(control)["leaseId"], record["LeaseID"])
        self.assertNotIn(" ", control)
        self.assertEqual(hashlib.sha256(control.encode()).hexdigest(), record["ControlSHA256"])
        self.assertEqual(os.stat(systemd.host_path(CONTROL)).st_mode & 0o7777, 0o644)
        self.assertEqual(os.stat(systemd.host_path(DROPIN)).st_mode & 0o7777, 0o600)
        # The manager loaded both variables, and the new runtime runs with them.
        env = systemd.show(UNIT, "Environment")["Environment"]
        self.assertIn(f"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={CONTROL}", env)
        self.assertIn(f"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET={SOCKET}", env)
        latest = wait_for(lambda: starts()[before:], "the runtime's start under the channel")[-1]
        self.assertEqual(latest["ppid"], record["MainPID"])
        self.assertEqual(latest["env"].get(VARIABLES[0]), CONTROL)
        self.assertEqual(latest["env"].get(VARIABLES[1]), SOCKET)
        # systemd reads the unit with the temporary drop-in and has nothing more to say of it.
        lint = systemd.verify_unit(UNIT_PATH)
        self.assertEqual((lint.code, lint.err), (0, baseline.err), lint)
        self.assertNotIn("35-harbex-policy-readback", lint.err)
        return record

    def runtime_socket(self):
        """The runtime's socket: the stand-in's own once it makes one, else made here as it would
        make it (by the runtime user, closed to others)."""
        if b"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET" in self.standin:
            wait_for(lambda: systemd.exists(SOCKET), "the runtime's socket")
            return
        r = systemd.run(["python3", "-c",
                         "import os, socket, sys; os.umask(0o077); "
                         "socket.socket(socket.AF_UNIX).bind(sys.argv[1])", SOCKET], user="nobody")
        self.assertEqual(r.code, 0, r)

    def test_activate_bind_detach_finalize(self):
        record = self.activate()
        self.runtime_socket()
        self.assertEqual(probe("bind", json.dumps(record)), {"ok": True})
        self.assertEqual(self.journal()["Phase"], "active_readback_bound")
        self.assertEqual(self.journal()["SocketAfter"]["UID"], systemd.NOBODY_UID)

        # Detach reloads without a restart: the held process keeps its variables, the unit on
        # disk and the manager no longer name them.
        unit_sha = hashlib.sha256(systemd.read(UNIT_PATH)).hexdigest()
        open(systemd.host_path(CALLS), "w").close()
        self.assertEqual(probe("detach", unit_sha, json.dumps(record)), {"ok": True})
        self.assertEqual(manager_calls(), ["daemon-reload"])
        self.assertEqual(self.journal()["Phase"], "detached_hold_active")
        self.assertFalse(systemd.exists(DROPIN))
        self.assertEqual(main_process(), (record["MainPID"], record["MainStart"]))
        env = systemd.show(UNIT, "Environment", "NeedDaemonReload")
        self.assertEqual(env["NeedDaemonReload"], "no")
        for name in VARIABLES:
            self.assertNotIn(name, env["Environment"])
        # Finalize refuses while the held process runs, and goes on once the upgrade replaced it.
        self.assertEqual(probe("finalize", unit_sha, json.dumps(record)),
                         {"error": "finalize HOLD: caller could not prove old processes retired"})
        self.assertEqual(systemd.systemctl("restart", UNIT).code, 0)
        self.assertEqual(probe("finalize", unit_sha, json.dumps(record)), {"ok": True})
        self.assertEqual(self.journal()["Phase"], "finalized")
        for path in (DROPIN, CONTROL, SOCKET):
            self.assertFalse(systemd.exists(path), path)
        self.assertEqual(probe("finalize", unit_sha, json.dumps(record)), {"ok": True})

    def test_activate_then_recover(self):
        record = self.activate()
        # The readback never succeeded, so nothing was bound; the runtime made its socket all
        # the same, and recover takes it down with the rest.
        self.runtime_socket()
        unit_sha = hashlib.sha256(systemd.read(UNIT_PATH)).hexdigest()
        before = len(starts())
        open(systemd.host_path(CALLS), "w").close()
        self.assertEqual(probe("recover", JOURNAL, unit_sha), {"ok": True})
        # One daemon-reload and one restart, seen by the manager: the unit no longer names the
        # channel, and one new service process (whose runtime started once) runs without it.
        self.assertEqual(manager_calls(), ["daemon-reload", f"restart {UNIT}"])
        journal = self.journal()
        self.assertEqual(journal["Phase"], "recovered")
        self.assertTrue(journal["RecoveryAttempted"])
        self.assertEqual((journal["RecoveryPID"], journal["RecoveryStart"]), main_process())
        self.assertNotEqual(journal["RecoveryPID"], record["MainPID"])
        props = systemd.show(UNIT, "Environment", "NeedDaemonReload")
        self.assertEqual(props["NeedDaemonReload"], "no")
        for name in VARIABLES:
            self.assertNotIn(name, props["Environment"])
        wait_for(lambda: len(starts()) > before, "the runtime's start after the recovery")
        time.sleep(0.5)
        restarted = starts()[before:]
        self.assertEqual(len(restarted), 1, restarted)
        self.assertEqual(restarted[0]["ppid"], journal["RecoveryPID"])
        for name in VARIABLES:
            self.assertNotIn(name, restarted[0]["env"])
        for path in (DROPIN, CONTROL, SOCKET):
            self.assertFalse(systemd.exists(path), path)
        # Stable: checked again, nothing made or written.
        bytes_before = systemd.read(JOURNAL)
        open(systemd.host_path(CALLS), "w").close()
        self.assertEqual(probe("recover", JOURNAL, unit_sha), {"ok": True})
        self.assertEqual(manager_calls(), [])
        self.assertEqual(systemd.read(JOURNAL), bytes_before)


if __name__ == "__main__":
    systemd.main()
