"""The hermetic sandbox for command-line tests.

A test script calls `sandbox.main()` (or `sandbox.enter()` before anything else). The script then
re-executes itself in a private mount namespace (unshare --mount, private propagation), where
/etc, /var/lib, /opt, /srv and /run are overlays of the host's directories with a throw-away
upper layer on a tmpfs, and /srv/scratch is a tmpfs scratch root. Every fixed path of the agent
therefore resolves to its default location for real, nothing written reaches the host, and
`reset()` gives each test a fresh tree (the fixed paths of the agent do not exist until a test
creates them, as on a fresh host). The scratch root is owned by root with mode 0755: never a
world-writable directory, which the agent's trusted-directory checks would rightly refuse.

A checkout may live anywhere, /srv, /opt and /home included: no tmpfs is mounted over a
directory of the host that could hold one, and the source and build trees, where they lie under
an overlaid directory, are bound back in at their own paths, so the tests see (and write) the
host's trees, not an overlay's copy that need not show later changes.
"""

import os
import shutil
import stat
import subprocess
import sys
import unittest

SANDBOX_ENV = "HARBEX_SANDBOX_ACTIVE"
# The tmpfs that holds the overlays' upper layers, and files a test keeps across reset(). It is
# mounted on STAGING (the host's /run, hidden only while reset() rebuilds the overlays, and never
# a place for a checkout) and then moved to LAYER_ROOT, inside the overlay of /var/lib.
LAYER_ROOT = "/var/lib/harbex-sandbox"
STAGING = "/run"
SCRATCH = "/srv/scratch"
# Mounted in this order; /run last, since its host directory is the staging mount point.
OVERLAID = ["/etc", "/var/lib", "/opt", "/srv", "/run"]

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
# The agent under test is built with ASan + UBSan (slower, and it cannot run in a small address space).
SANITIZED = os.environ.get("HARBEX_SANITIZED") == "1"


def _within(path, root):
    return path == root or path.startswith(root + "/")


def _trees_to_bind():
    """The source and build trees that an overlay would otherwise show as its lower layer (a
    build tree inside the source tree comes with it)."""
    trees = sorted({os.path.realpath(SOURCE_DIR), os.path.realpath(BUILD_DIR)})
    trees = [t for i, t in enumerate(trees) if not any(_within(t, o) for o in trees[:i])]
    return [t for t in trees if any(_within(t, d) for d in OVERLAID)]


_TREES = _trees_to_bind()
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
_tree_fds = []


def _overlay(d, base):
    name = d.strip("/").replace("/", "-")
    upper, work = os.path.join(base, name, "upper"), os.path.join(base, name, "work")
    os.makedirs(upper)
    os.makedirs(work)
    _mount("-t", "overlay", "overlay", "-o", f"lowerdir={d},upperdir={upper},workdir={work}", d)


def reset():
    """Gives the sandbox a fresh tree: new overlay upper layers and an empty scratch root."""
    global _layers, _mounted
    if os.environ.get(SANDBOX_ENV) != "1":
        raise RuntimeError("sandbox.enter() was not called")
    if not _mounted:
        # Held from before the first overlay: the host's trees stay reachable through them.
        _tree_fds.extend(os.open(t, os.O_PATH | os.O_DIRECTORY) for t in _TREES)
        _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", STAGING)
        _mounted = True
    else:
        _umount(SCRATCH)
        _umount("/run")
        _mount("--move", LAYER_ROOT, STAGING)
        for d in reversed(OVERLAID[:-1]):
            _umount(d)
        shutil.rmtree(os.path.join(STAGING, "layers", str(_layers)), ignore_errors=True)
    _layers += 1
    for d in OVERLAID[:-1]:
        _overlay(d, os.path.join(STAGING, "layers", str(_layers)))
    os.makedirs(LAYER_ROOT, mode=0o755)
    _mount("--move", STAGING, LAYER_ROOT)
    _overlay("/run", os.path.join(LAYER_ROOT, "layers", str(_layers)))
    # What the host had at the agent's fixed paths is hidden: they start absent.
    for p in FIXED_PATHS:
        if os.path.lexists(p):
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)
    for tree, fd in zip(_TREES, _tree_fds):
        if not os.path.isdir(tree):
            raise RuntimeError(f"the checkout {tree} lies under a fixed path of the agent")
        # Not canonicalized: the path of the held descriptor now resolves into the overlay.
        _mount("--no-canonicalize", "--bind", f"/proc/{os.getpid()}/fd/{fd}", tree)
    os.makedirs(SCRATCH, mode=0o755, exist_ok=True)
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", SCRATCH)


def private_tmpfs(path, mode="1777"):
    """Mounts an empty tmpfs over `path` in this namespace only, with a source or build tree that
    lies under it bound back in at its own path (a checkout in /tmp stays visible). Returns the
    undo, for addCleanup."""
    trees = [t for t in sorted({os.path.realpath(SOURCE_DIR), os.path.realpath(BUILD_DIR)})
             if _within(t, path)]
    trees = [t for i, t in enumerate(trees) if not any(_within(t, o) for o in trees[:i])]
    fds = [os.open(t, os.O_PATH | os.O_DIRECTORY) for t in trees]
    try:
        _mount("-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", path)
        for tree, fd in zip(trees, fds):
            os.makedirs(tree, exist_ok=True)
            _mount("--no-canonicalize", "--bind", f"/proc/{os.getpid()}/fd/{fd}", tree)
    finally:
        for fd in fds:
            os.close(fd)
    return lambda: _umount(path)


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


STATE_ROOT = "/var/lib/harbex"


def standard_state_root(uid=NOBODY_UID, gid=NOBODY_GID):
    """/var/lib/harbex as a Standard host may lay it out: owned by the service user (nobody by
    default), mode 0700. That user can then create, rename and link names in it at will, so
    whatever root does below it must hold against names swapped under its feet."""
    os.makedirs(STATE_ROOT, mode=0o700)
    os.chown(STATE_ROOT, uid, gid)
    os.chmod(STATE_ROOT, 0o700)
    return STATE_ROOT


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(roots=None, ignore=()):
    """Every path under the roots with its type, mode, owner and content: compare two snapshots
    to prove that a command wrote nothing. `ignore` names files that something else rewrites
    meanwhile (a running service's health file)."""
    roots = roots or FIXED_PATHS + [SCRATCH]
    out = {}
    for root in roots:
        if not os.path.lexists(root):
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                if name in ignore:
                    continue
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
