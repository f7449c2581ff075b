"""The hermetic sandbox for command-line tests.

A test script calls `sandbox.main()` (or `sandbox.enter()` before anything else). The script then
re-executes itself in a private mount namespace (unshare --mount, private propagation), where
/etc, /var/lib, /opt and /run are overlays of the host's directories with a throw-away upper layer
on a tmpfs, and /srv/scratch is a tmpfs scratch root. Every fixed path of the agent therefore
resolves to its default location for real, nothing written reaches the host, and `reset()` gives
each test a fresh tree (the fixed paths of the agent do not exist until a test creates them, as on
a fresh host). The scratch root is owned by root with mode 0755: never a world-writable
directory, which the agent's trusted-directory checks would rightly refuse.
"""

import os
import shutil
import stat
import subprocess
import sys
import unittest

SANDBOX_ENV = "HARBEX_SANDBOX_ACTIVE"
LAYER_ROOT = "/srv"
SCRATCH = "/srv/scratch"
OVERLAID = ["/etc", "/var/lib", "/opt", "/run"]

# The fixed paths the agent touches; none exists after reset() (their parents do).
FIXED_PATHS = [
    "/etc/harbex",
    "/etc/tovrel",
    "/var/lib/harbex",
    "/var/lib/tovrel",
    "/opt/harbex",
    "/opt/tovrel",
    "/etc/systemd/system",
    "/run/systemd/system",
    "/var/lib/harbex-runtime-attestation",
    "/var/lib/harbex-native-policy-preservation",
    "/run/harbex-native-policy-readback",
    "/etc/harbex-install-trust",
]

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NOBODY_UID = 65534
NOBODY_GID = 65534

SOURCE_DIR = os.environ.get(
    "HARBEX_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
)
BUILD_DIR = os.environ.get("HARBEX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
AGENT = os.environ.get("HARBEX_AGENT_BIN", os.path.join(BUILD_DIR, "harbex-agent"))
SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))


def enter():
    """Re-executes the running script inside a private mount namespace, once."""
    if os.environ.get(SANDBOX_ENV) == "1":
        return
    if os.geteuid() != 0:
        sys.exit("the sandbox needs root (a private mount namespace)")
    env = dict(os.environ)
    env[SANDBOX_ENV] = "1"
    argv = ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


def _umount(path):
    subprocess.run(["umount", "-l", path], check=True)


_layers = 0
_mounted = False


def reset():
    """Gives the sandbox a fresh tree: new overlay upper layers and an empty scratch root."""
    global _layers, _mounted
    if os.environ.get(SANDBOX_ENV) != "1":
        raise RuntimeError("sandbox.enter() was not called")
    if not _mounted:
        _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", LAYER_ROOT)
        _mounted = True
    else:
        for d in [SCRATCH] + list(reversed(OVERLAID)):
            _umount(d)
        shutil.rmtree(os.path.join(LAYER_ROOT, "layers", str(_layers)), ignore_errors=True)
    _layers += 1
    base = os.path.join(LAYER_ROOT, "layers", str(_layers))
    for d in OVERLAID:
        name = d.strip("/").replace("/", "-")
        upper, work = os.path.join(base, name, "upper"), os.path.join(base, name, "work")
        os.makedirs(upper)
        os.makedirs(work)
        _mount("-t", "overlay", "overlay", "-o", f"lowerdir={d},upperdir={upper},workdir={work}", d)
    # What the host had at the agent's fixed paths is hidden: they start absent.
    for p in FIXED_PATHS:
        if os.path.lexists(p):
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)
    os.makedirs(SCRATCH, mode=0o755, exist_ok=True)
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", SCRATCH)


class Result:
    def __init__(self, args, code, stdout, stderr):
        self.args, self.code, self.stdout, self.stderr = args, code, stdout, stderr

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"Result(args={self.args!r}, code={self.code}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def base_env(extra=None):
    env = {"PATH": DEFAULT_PATH, "LANG": "C.UTF-8"}
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


def run(args, env=None, stdin=b"", user="root", timeout=60, cwd="/", binary=None, clean_env=False):
    """Runs the agent (or `binary`) with `args` inside the sandbox and captures everything.

    env: variables added to a minimal environment (PATH, LANG); a value of None removes one.
    With clean_env the environment is exactly `env`. user: "root" or "nobody".
    """
    program = binary or AGENT
    full_env = dict(env or {}) if clean_env else base_env(env)
    argv = [program] + list(args)
    if user == "nobody":
        argv = ["setpriv", f"--reuid={NOBODY_UID}", f"--regid={NOBODY_GID}", "--clear-groups", "--"] + argv
    elif user != "root":
        raise ValueError(user)
    if isinstance(stdin, str):
        stdin = stdin.encode()
    p = subprocess.run(argv, input=stdin, capture_output=True, env=full_env, timeout=timeout, cwd=cwd)
    return Result(list(args), p.returncode, p.stdout, p.stderr)


def write(path, data, mode=0o644, uid=0, gid=0, dir_mode=0o755):
    """Writes a file (creating parents with dir_mode, root-owned) with the given mode and owner."""
    d = os.path.dirname(path)
    if d and not os.path.isdir(d):
        os.makedirs(d, mode=dir_mode)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(roots=None):
    """Every path under the roots with its type, mode, owner and content: compare two snapshots
    to prove that a command wrote nothing."""
    roots = roots or FIXED_PATHS + [SCRATCH]
    out = {}
    for root in roots:
        if not os.path.lexists(root):
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                st = os.lstat(name)
                content = None
                if stat.S_ISREG(st.st_mode):
                    content = read(name)
                elif stat.S_ISLNK(st.st_mode):
                    content = os.readlink(name)
                out[name] = (st.st_mode, st.st_uid, st.st_gid, content)
    return out


class SandboxTest(unittest.TestCase):
    """A test case whose every test starts from a fresh sandbox tree."""

    def setUp(self):
        reset()

    # Not named run: unittest.TestCase.run is the test runner's entry.
    agent = staticmethod(run)


def main():
    enter()
    unittest.main(verbosity=2)
