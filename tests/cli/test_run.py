"""`harbex-agent run`: the Status, the supervised runtime child (the stand-in under the real node),
its restarts, cancellation by SIGTERM and the run lock, in the sandbox."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
from agent_run import (ENTRY, NODE, TOKEN, Agent, install_runtime, process_gone,  # noqa: E402
                       run_env, starts, wait_for, write_config)

SIGINT_BIT, SIGTERM_BIT = 1 << (signal.SIGINT - 1), 1 << (signal.SIGTERM - 1)


class RunTest(sandbox.SandboxTest):
    def start(self, args=(), env=None):
        agent = Agent(["run", *args], env=run_env(env))
        self.addCleanup(agent.stop)
        return agent

    def test_prints_status_then_supervises_until_sigterm(self):
        write_config(broker_url="wss://broker.example/ws", device_name="lab")
        install_runtime([{"mode": "forever", "helper": True}])
        agent = self.start(env={"KWEN_AGENT_TOKEN": "stale", "kwen_device_id": "stale",
                                "HARBEX_RELEASE_SEQUENCE": "41"})
        status = agent.status()
        self.assertEqual(status["device_id"], "dev-1")
        self.assertEqual(status["paths"]["entry_path"], ENTRY)
        self.assertEqual(status["paths"]["node_path"], NODE)
        self.assertEqual(status["control_plane"],
                         {"attempted": False, "available": False, "converged": False,
                          "changed": False})
        child = agent.until(starts, what="the runtime start")[0]

        self.assertEqual(child["argv"], [ENTRY])
        self.assertEqual(child["cwd"], "/opt/harbex/current")
        self.assertEqual(child["ppid"], agent.proc.pid)
        self.assertEqual(child["pgid"], child["pid"])
        env = child["env"]
        self.assertEqual(env["KWEN_DEVICE_ID"], "dev-1")
        self.assertEqual(env["KWEN_DEVICE_TOKEN"], TOKEN)
        self.assertEqual(env["HARBEX_CONFIG"], "/etc/harbex/agent.json")
        self.assertEqual(env["HARBEX_INSTALL_ROOT"], "/opt/harbex")
        self.assertEqual(env["HARBEX_DATA_ROOT"], "/etc/harbex")
        self.assertEqual(env["HARBEX_RELEASE_SEQUENCE"], "")
        self.assertEqual(env["KWEN_BROKER_WS"], "wss://broker.example/ws")
        self.assertEqual(env["KWEN_DEVICE_NAME"], "lab")
        self.assertEqual(env["KWEN_REMOTE_CAPABILITIES_JSON"],
                         '["files","processes","search","diagnostics"]')
        self.assertEqual(env["KWEN_CONTROL_HEARTBEAT_FILE"],
                         "/var/lib/harbex/runtime/control-connected-standard.heartbeat")
        self.assertNotIn("KWEN_AGENT_TOKEN", env)
        self.assertNotIn("kwen_device_id", env)
        self.assertEqual(env["HOME"], "/root")  # the agent's own environment passes through
        # The agent catches SIGINT and SIGTERM itself; the child must start with neither ignored
        # nor blocked, and with none of the agent's descriptors (the run lock above all).
        self.assertEqual(int(child["sig_ignored"], 16) & (SIGINT_BIT | SIGTERM_BIT), 0)
        self.assertEqual(int(child["sig_blocked"], 16), 0)
        leaked = [t for t in child["fds"].values()
                  if "/var/lib/harbex" in t or "/etc/harbex" in t]
        self.assertEqual(leaked, [])

        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        self.assertTrue(wait_for(lambda: process_gone(child["pid"]), 5, "child exit"))
        self.assertTrue(wait_for(lambda: process_gone(child["helper"]), 5, "helper exit"))
        self.assertNotIn("restarting", agent.err)
        self.assertNotIn(TOKEN, agent.err)
        self.assertNotIn(TOKEN, agent.out.split("\n}\n")[0])

    def test_quick_exits_restart_with_back_off(self):
        write_config()
        install_runtime([{"mode": "exit", "code": 3}, {"mode": "exit", "code": 0},
                         {"mode": "forever"}])
        agent = self.start()
        agent.status()
        began = time.monotonic()
        agent.until(lambda: len(starts()) == 3, 15, "the third start")
        elapsed = time.monotonic() - began
        lines = [l for l in agent.err.splitlines() if "restarting" in l]
        self.assertEqual(len(lines), 2, agent.err)
        self.assertRegex(lines[0], r"^Harbex child runtime exited after \d+(\.\d+)?m?s; "
                                   r"restarting \(attempt=2 error=exit status 3\)$")
        self.assertRegex(lines[1], r"restarting \(attempt=3 error=<nil>\)$")
        self.assertGreaterEqual(elapsed, 3.0)  # 1 s, then 2 s after the second quick exit
        pids = [s["pid"] for s in starts()]
        self.assertTrue(process_gone(pids[0]) and process_gone(pids[1]))
        agent.signal(signal.SIGINT)
        self.assertEqual(agent.wait(), 0)

    def test_sigterm_during_the_restart_delay_ends_with_success(self):
        # An entry outside the recognised install roots fails every run before anything starts.
        outside = os.path.join(sandbox.SCRATCH, "rt", "current", "dist", "src", "agent-cli.js")
        write_config()
        install_runtime()
        sandbox.write(outside, "process.exit(0)\n")
        agent = self.start(env={"HARBEX_LEGACY_AGENT_ENTRY": outside})
        agent.wait_err("restarting (attempt=2 error=legacy TypeScript runtime is outside a "
                       "recognized Harbex install root)")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(5), 0)
        self.assertEqual(starts(), [])

    def test_reconcile_failure_between_runs_ends_run(self):
        write_config()
        install_runtime([{"mode": "run", "ms": 1500, "code": 1}, {"mode": "forever"}])
        agent = self.start()
        agent.status()
        agent.until(starts, what="the first start")
        sandbox.write("/etc/harbex/agent.json", "{broken", mode=0o600)
        self.assertEqual(agent.wait(), 1)
        self.assertIn("restarting (attempt=2 error=exit status 1)", agent.err)
        self.assertRegex(agent.err.splitlines()[-1],
                         r"^reconcile before child restart: parse /etc/harbex/agent.json: ")
        self.assertEqual(len(starts()), 1)

    def test_a_second_run_for_the_device_is_refused_at_once(self):
        write_config()
        install_runtime([{"mode": "forever"}])
        first = self.start()
        first.status()
        first.until(starts, what="the first agent's runtime")
        second = sandbox.run(["run"], env=run_env(), timeout=20)
        self.assertEqual(second.code, 1, second)
        self.assertEqual(second.err, "another Harbex host already owns device dev-1\n")
        self.assertEqual(second.out, "")
        first.signal()
        self.assertEqual(first.wait(), 0)
        self.assertEqual(len(starts()), 1)

    def test_dry_run_prints_status_and_starts_nothing(self):
        write_config()
        install_runtime([{"mode": "forever"}])
        before = sandbox.snapshot(["/var/lib/harbex", "/etc/harbex"])
        r = sandbox.run(["--dry-run"], env=run_env())
        self.assertEqual(r.code, 0, r)
        doc = json.loads(r.out)
        self.assertFalse(doc["control_plane"]["attempted"])
        self.assertEqual(starts(), [])
        self.assertEqual(sandbox.snapshot(["/var/lib/harbex", "/etc/harbex"]), before)

    def test_node_candidates_in_descending_byte_order(self):
        write_config()
        install_runtime()
        for d in ("/opt/harbex/runtimes/node-v22.1.0-linux-x64",
                  "/opt/harbex/runtimes/node-v9.0.0-linux-x64",
                  "/opt/tovrel/runtimes/node-v99.0.0-linux-x64"):
            os.makedirs(os.path.join(d, "bin"))
            os.symlink(NODE, os.path.join(d, "bin", "node"))
        os.makedirs("/opt/harbex/runtimes/node-v10.0.0-linux-x64/bin/node")  # a directory: skipped

        def discovered(env):
            r = sandbox.run(["run", "--dry-run"], env=env)
            self.assertEqual(r.code, 0, r)
            return json.loads(r.out)["paths"].get("node_path")

        self.assertEqual(discovered({}), "/opt/harbex/runtimes/node-v9.0.0-linux-x64/bin/node")
        # A missing override falls back to the bundled runtimes.
        self.assertEqual(discovered({"HARBEX_LEGACY_NODE": "/srv/scratch/missing"}),
                         "/opt/harbex/runtimes/node-v9.0.0-linux-x64/bin/node")
        self.assertEqual(discovered({"HARBEX_LEGACY_NODE": NODE}), NODE)
        shutil.rmtree("/opt/harbex/runtimes")
        self.assertEqual(discovered({}), "/opt/tovrel/runtimes/node-v99.0.0-linux-x64/bin/node")

    def test_sigterm_while_waiting_for_the_predecessor(self):
        write_config()
        install_runtime([{"mode": "forever"}])
        predecessor = subprocess.Popen(["sleep", "60"])
        self.addCleanup(predecessor.wait)
        self.addCleanup(predecessor.kill)
        agent = self.start([f"--wait-for-pid={predecessor.pid}"])
        agent.wait_err(f"Harbex service waiting for predecessor pid {predecessor.pid} to exit")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        self.assertEqual(agent.out, "")
        self.assertEqual(starts(), [])
        self.assertFalse(os.path.exists("/var/lib/harbex/run-locks"))


if __name__ == "__main__":
    sandbox.main()
