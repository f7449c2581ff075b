"""`run` as the registered Standard service under the real systemd: the unit starts the agent,
which supervises the stand-in runtime under the real node; `systemctl stop` ends the agent with
status 0 and leaves no process of the runtime's group, even one that ignores SIGTERM."""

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
HOME = "/srv/harbex-e2e"
RECORDS = HOME + "/runtime"
ENTRY = "/opt/harbex/current/dist/src/agent-cli.js"
NODE_DIR = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin"


def wait_for(predicate, timeout=20, what="condition"):
    return agent_run.wait_for(predicate, timeout=timeout, what=what)


def starts():
    try:
        text = systemd.read(RECORDS + "/starts.jsonl").decode()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def alive_inside(pid):
    """Whether `pid` (of the instance's namespace) still runs there; zombies count as gone."""
    r = systemd.sh(f"test -e /proc/{pid}/stat && ! grep -q ') Z ' /proc/{pid}/stat")
    return r.code == 0


class RunServiceTest(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        self.addCleanup(systemd.systemctl, "stop", UNIT)
        # As the installer leaves a host: the state root exists and others may pass through it
        # (the Standard service reaches its run lock there), a bundled node, the service's home.
        r = systemd.sh(f"rm -rf {HOME}; mkdir -p {RECORDS} {NODE_DIR}; chown -R nobody:nogroup {HOME}; "
                       f"ln -sf /usr/bin/node {NODE_DIR}/node; install -d -m 0755 /var/lib/harbex")
        self.assertEqual(r.code, 0, r)
        config = {"device_id": "dev-e2e", "device_token": TOKEN, "execution_user": "nobody",
                  "install_profile": "standard", "allowed_directories": [HOME],
                  "remote_capabilities": ["files", "processes", "search", "diagnostics"]}
        systemd.write("/etc/harbex/agent.json", json.dumps(config) + "\n", mode=0o600)
        with open(os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "fake_runtime.js"), "rb") as f:
            systemd.write(ENTRY, f.read())
        # The stand-in learns where to record through the service's environment.
        systemd.write(f"/etc/systemd/system/{UNIT}.d/50-test-runtime.conf",
                      f"[Service]\nEnvironment=FAKE_RUNTIME_DIR={RECORDS}\n")
        exe = systemd.install_agent()
        for args in (["reconcile"], ["register-service", f"--service-executable={exe}"]):
            r = systemd.agent(args)
            self.assertEqual(r.code, 0, r)

    def plan(self, *steps):
        systemd.write(RECORDS + "/control.json", json.dumps({"plan": list(steps)}), uid=65534,
                      gid=65534)

    def test_stop_ends_the_agent_and_the_runtime_group(self):
        self.plan({"mode": "forever", "ignore_term": True, "helper": True})
        r = systemd.systemctl("start", UNIT)
        self.assertEqual(r.code, 0, r)
        child = wait_for(starts, what="the runtime start")[0]
        props = systemd.show(UNIT, "MainPID", "ActiveState")
        self.assertEqual(props["ActiveState"], "active")
        agent_pid = int(props["MainPID"])
        self.assertEqual(child["ppid"], agent_pid)
        self.assertEqual(child["pgid"], child["pid"])
        self.assertEqual(child["cwd"], "/opt/harbex/current")
        self.assertEqual(child["env"]["KWEN_DEVICE_ID"], "dev-e2e")
        self.assertEqual(child["env"]["HARBEX_HEALTH_PATH"], "/var/lib/harbex/agent-health.json")
        self.assertTrue(alive_inside(child["helper"]))

        began = time.monotonic()
        r = systemd.systemctl("stop", UNIT)
        self.assertEqual(r.code, 0, r)
        self.assertLess(time.monotonic() - began, 10)  # well inside TimeoutStopSec
        props = systemd.show(UNIT, "ActiveState", "Result", "ExecMainCode", "ExecMainStatus",
                             "MainPID")
        self.assertEqual(props["ActiveState"], "inactive", props)
        self.assertEqual(props["Result"], "success", props)
        self.assertEqual(props["ExecMainCode"], "1", props)  # exited, not killed
        self.assertEqual(props["ExecMainStatus"], "0", props)
        for pid in (agent_pid, child["pid"], child["helper"]):
            self.assertFalse(alive_inside(pid), pid)

    def test_restart_after_a_quick_exit_under_the_service(self):
        self.plan({"mode": "exit", "code": 7}, {"mode": "forever"})
        self.assertEqual(systemd.systemctl("start", UNIT).code, 0)
        wait_for(lambda: len(starts()) == 2, what="the restart")
        first, second = starts()
        self.assertFalse(alive_inside(first["pid"]))
        self.assertEqual(second["ppid"], int(systemd.show(UNIT, "MainPID")["MainPID"]))
        journal = systemd.run(["journalctl", "--no-pager", "-o", "cat", "-u", UNIT])
        if journal.code == 0 and journal.out.strip():
            self.assertIn("restarting (attempt=2 error=exit status 7)", journal.out)
            self.assertNotIn(TOKEN, journal.out)
        self.assertEqual(systemd.systemctl("stop", UNIT).code, 0)
        self.assertEqual(systemd.show(UNIT, "ExecMainStatus")["ExecMainStatus"], "0")


if __name__ == "__main__":
    systemd.main()
