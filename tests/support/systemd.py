"""Helpers for e2e tests against the real systemd that systemd_suite.py boots for the suite.

The instance runs as PID 1 of its own namespaces with a throw-away root; the source and build
trees are bound in at their own paths, so HARBEX_AGENT_BIN runs inside as it is. Everything a
test does to the host's view of systemd goes through here:

    import systemd
    class T(systemd.E2ETest):            # setUp() calls systemd.reset()
        def test_x(self):
            systemd.write("/etc/harbex/agent.json", text, mode=0o600)   # a file inside
            exe = systemd.install_agent()        # the agent at a host-owned release path
            r = systemd.agent(["register-service", f"--service-executable={exe}"])
            props = systemd.show("harbex-agent.service", "ActiveState", "MainPID")
    if __name__ == "__main__":
        systemd.main()

`run` executes a command inside (nsenter into every namespace, a clean environment, optionally
as nobody); `agent` runs the agent binary there. Process ids that systemd reports (MainPID) are
PIDs of the instance's namespace: probe them with `run`, not from the host.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402  (Result and the list of the agent's fixed paths)
import systemd_suite  # noqa: E402

Result = sandbox.Result
DEFAULT_PATH = sandbox.DEFAULT_PATH
AGENT = sandbox.AGENT
NOBODY_UID, NOBODY_GID = sandbox.NOBODY_UID, sandbox.NOBODY_GID

# Units that tests create; reset() removes every one of them.
TEST_UNIT_PATTERNS = ["harbex-*", "hx-test-*"]
UNIT_DIRS = ["/etc/systemd/system", "/run/systemd/system"]


def state():
    st = systemd_suite.load_state()
    if not st or not st.get("pid"):
        raise RuntimeError("no real systemd is running for the suite: run the tests through ctest "
                           "(fixture e2e.systemd.boot) or `systemd_suite.py start` first")
    if systemd_suite.pidns(st["pid"]) != st.get("pidns"):
        raise RuntimeError(f"the suite's systemd (pid {st['pid']}) is gone")
    return st


def pid1():
    """The host's PID of the instance's PID 1."""
    return state()["pid"]


def run(args, env=None, user="root", stdin=b"", timeout=60, cwd="/"):
    """Runs argv inside the instance with exactly PATH, LANG and `env` in its environment."""
    full_env = sandbox.base_env(env)
    # nsenter's own --wd would open the directory before entering: it names the host's tree.
    argv = ["nsenter", "-t", str(pid1()), "-m", "-p", "-n", "-u", "-i", "-C", "--",
            "/usr/bin/env", "-i", f"--chdir={cwd}"] + [f"{k}={v}" for k, v in full_env.items()]
    if user == "nobody":
        argv += ["setpriv", f"--reuid={NOBODY_UID}", f"--regid={NOBODY_GID}", "--clear-groups", "--"]
    elif user != "root":
        raise ValueError(user)
    argv += list(args)
    if isinstance(stdin, str):
        stdin = stdin.encode()
    p = subprocess.run(argv, input=stdin, capture_output=True, timeout=timeout, env={"PATH": DEFAULT_PATH})
    return Result(list(args), p.returncode, p.stdout, p.stderr)


def sh(script, **kw):
    """Runs a shell script inside (test setup only; the agent never goes through a shell)."""
    return run(["/bin/sh", "-ec", script], **kw)


def agent(args, env=None, user="root", stdin=b"", timeout=60, binary=None):
    """Runs the agent (the build's binary unless `binary` names another path inside)."""
    return run([binary or AGENT] + list(args), env=env, user=user, stdin=stdin, timeout=timeout)


def systemctl(*args, timeout=60):
    return run(["systemctl", *args], timeout=timeout)


def show(unit, *properties):
    """`systemctl show` of the real manager as a dict (all properties when none are named)."""
    args = ["show", unit, "--no-pager"] + [f"--property={p}" for p in properties]
    r = systemctl(*args)
    if r.code != 0:
        raise AssertionError(f"systemctl show {unit}: {r!r}")
    out = {}
    for line in r.out.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def host_path(path):
    """The host's path of `path` inside the instance (through its root), for direct file access.
    Absolute symbolic links inside are not resolved against the instance's root: use `run` to
    follow them."""
    if not path.startswith("/"):
        raise ValueError(path)
    return f"/proc/{pid1()}/root{path}"


def write(path, data, mode=0o644, uid=0, gid=0, dir_mode=0o755):
    sandbox.write(host_path(path), data, mode=mode, uid=uid, gid=gid, dir_mode=dir_mode)


def read(path):
    return sandbox.read(host_path(path))


def exists(path):
    return os.path.lexists(host_path(path))


def install_agent(binary=None):
    """Copies the agent into the host install root inside, at releases/<sha256>/harbex-agent,
    root-owned 0755, where the agent accepts it as a service executable. Returns that path."""
    src = binary or AGENT
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    path = f"/opt/harbex/agent/releases/{digest}/harbex-agent"
    target = host_path(path)
    os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
    for d in ("/opt/harbex", "/opt/harbex/agent", "/opt/harbex/agent/releases", os.path.dirname(path)):
        os.chmod(host_path(d), 0o755)
    if not os.path.exists(target):
        tmp = target + ".tmp"
        shutil.copyfile(src, tmp)
        os.chmod(tmp, 0o755)
        os.replace(tmp, target)
    return path


class Release:
    """A release copy of the compiled stand-in host (host_release.py) written inside the instance
    at /opt/hx-test-sources/<tag>/harbex-agent, for install-host's --source."""

    SOURCES = "/opt/hx-test-sources"

    def __init__(self, tag, mode="ready", version="1.0.0"):
        import host_release
        self.source = f"{self.SOURCES}/{tag}/harbex-agent"
        self.sha256 = host_release.make(host_path(self.source), mode=mode, tag=tag)
        self.version = version
        self.target = f"/opt/harbex/agent/releases/{self.sha256}/harbex-agent"

    def same(self, record, sequence):
        """Whether a release state record is this release as `sequence`."""
        return record is not None and (record["sequence"], record["version"], record["sha256"],
                                       record["path"]) == (sequence, self.version, self.sha256,
                                                           self.target)


def running_image(unit):
    """The executable the unit's main process runs (read inside the instance), or None when the
    unit is not active."""
    props = show(unit, "ActiveState", "MainPID")
    if props.get("ActiveState") != "active":
        return None
    r = run(["readlink", f"/proc/{props['MainPID']}/exe"])
    return r.out.strip() if r.code == 0 else None


def verify_unit(path):
    """`systemd-analyze verify` of a unit file inside the instance; returns the Result. A lint
    passes only with exit 0 and nothing on stderr (unknown keys and bad values only warn)."""
    return run(["systemd-analyze", "verify", path], timeout=60)


def reset():
    """Puts the instance back to a fresh host: every test unit stopped, disabled and removed,
    the manager reloaded, and none of the agent's fixed paths present."""
    units = " ".join(TEST_UNIT_PATTERNS)
    dirs = " ".join(UNIT_DIRS)
    fixed = " ".join(p for p in sandbox.FIXED_PATHS if p not in UNIT_DIRS)
    script = f"""
        units=$(systemctl list-units --all --plain --no-legend --no-pager {units} | awk '{{print $1}}')
        for u in $units; do systemctl kill --signal=SIGKILL "$u" 2>/dev/null || true; done
        for u in $units; do systemctl stop "$u" 2>/dev/null || true; done
        for d in {dirs}; do
            [ -d "$d" ] || continue
            cd "$d"
            for p in {units}; do rm -rf ./$p ./*.wants/$p ./*.requires/$p; done
        done
        rm -rf {fixed}
        systemctl daemon-reload
        systemctl reset-failed
    """
    r = sh(script)
    if r.code != 0:
        raise RuntimeError(f"reset of the suite's systemd failed: {r!r}")


class E2ETest(unittest.TestCase):
    """A test case whose every test starts from a reset instance."""

    def setUp(self):
        reset()


def main():
    if os.geteuid() != 0:
        sys.exit("the e2e suite needs root")
    state()
    unittest.main(verbosity=2)


def load_json(result):
    return json.loads(result.stdout)
