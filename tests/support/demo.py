"""The demo behind scripts/demo: `harbex-agent run` as the host service, in a throw-away sandbox.

It writes a sample enrolled Standard configuration and installs the stand-in device runtime
(tests/support/fake_runtime.js under the real node) at its installed path, then runs the built
agent with its output on this terminal: the Status document, the runtime's own lines, a few
restarts with back-off (the runtime is told to exit at once twice and then after 2 s), and at the
end a runtime that stays up. After a short time (or on Ctrl-C) the agent gets SIGTERM and ends
cleanly, killing the runtime's process group. Nothing reaches the host's /etc, /var/lib or /opt.

Usage: scripts/demo [seconds]   (default 12)
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from agent_run import install_runtime, run_env, write_config  # noqa: E402


def say(text):
    print(f"\033[1m== {text}\033[0m", file=sys.stderr, flush=True)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 12.0
    sandbox.enter()
    sandbox.reset()
    write_config(device_name="demo-host", broker_url="wss://broker.invalid/ws")
    install_runtime([{"mode": "exit", "code": 3}, {"mode": "exit", "code": 0},
                     {"mode": "run", "ms": 2000, "code": 1}, {"mode": "forever"}])
    say("sandboxed host: /etc/harbex/agent.json (Standard, device dev-1), runtime at "
        "/opt/harbex/current/dist/src/agent-cli.js")
    say(f"harbex-agent run  (ends after {seconds:g} s or on Ctrl-C)")
    health = "/var/lib/harbex/agent-health.json"
    agent = subprocess.Popen([sandbox.AGENT, "run"],
                             env=sandbox.base_env(run_env({"HARBEX_HEALTH_PATH": health})),
                             stdin=subprocess.DEVNULL)
    stopped_by_user = False
    try:
        agent.wait(seconds)
    except subprocess.TimeoutExpired:
        agent.send_signal(signal.SIGTERM)
    except KeyboardInterrupt:
        # The terminal sent SIGINT to the agent too; it cancels its run just the same.
        stopped_by_user = True
        agent.send_signal(signal.SIGINT)
    code = agent.wait(10)
    if os.path.exists(health):
        with open(health) as f:
            say(f"last health report of the runtime: {f.read().strip()}")
    say(f"agent ended with status {code}" + (" (Ctrl-C)" if stopped_by_user else " (SIGTERM)"))
    time.sleep(0.1)
    return code


if __name__ == "__main__":
    sys.exit(main())
