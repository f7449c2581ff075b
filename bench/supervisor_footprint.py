"""Footprint of `harbex-agent run` while it supervises an idle device runtime.

Starts the built agent in the sandbox with an enrolled Standard configuration and the stand-in
runtime (which runs until killed), lets it settle, then reports
  - the agent process's resident memory (VmRSS; goal: at most 4 MiB), and
  - the context switches (voluntary plus involuntary) of all the agent's threads over the
    measuring window (goal: 0; an idle supervisor must never wake up while its child runs).
The child's own activity is not counted: only /proc/<agent>/task/*.

Usage: supervisor_footprint.py [seconds]   (default 10)
"""

import os
import signal
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
from agent_run import Agent, install_runtime, run_env, starts, wait_for, write_config  # noqa: E402

RSS_GOAL_KIB = 4 * 1024


def status_field(path, name):
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        path = f"/proc/{pid}/task/{tid}/status"
        total += status_field(path, "voluntary_ctxt_switches")
        total += status_field(path, "nonvoluntary_ctxt_switches")
    return total


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    sandbox.enter()
    sandbox.reset()
    write_config()
    install_runtime([{"mode": "forever", "health_ms": 1000}])
    agent = Agent(["run"], env=run_env())
    try:
        agent.status()
        wait_for(starts, 20, "the runtime start")
        time.sleep(1.0)  # let the child's start-up settle
        pid = agent.proc.pid
        threads = len(os.listdir(f"/proc/{pid}/task"))
        before = switches(pid)
        time.sleep(window)
        after = switches(pid)
        rss = status_field(f"/proc/{pid}/status", "VmRSS")
        hwm = status_field(f"/proc/{pid}/status", "VmHWM")
        print(f"supervisor VmRSS        {rss} KiB (peak {hwm} KiB); goal <= {RSS_GOAL_KIB} KiB; "
              f"ratio {rss / RSS_GOAL_KIB:.2f}")
        print(f"supervisor wake-ups     {after - before} context switches of {threads} threads "
              f"over {window:g} s; goal 0")
        agent.signal(signal.SIGTERM)
        code = agent.wait()
        print(f"shutdown on SIGTERM     exit status {code}")
        ok = rss <= RSS_GOAL_KIB and after == before and code == 0
        return 0 if ok else 1
    finally:
        agent.stop()


if __name__ == "__main__":
    sys.exit(main())
