"""Boots and shuts down the real systemd that the e2e suite runs against.

    systemd_suite.py start   boot one systemd as PID 1 of fresh namespaces (the CTest setup fixture)
    systemd_suite.py stop    power it off and remove every trace of it (the CTest cleanup fixture)

The machine itself is not booted with systemd, so the suite brings its own: a child cgroup of the
host's cgroup2 hierarchy, and inside it `unshare` starting this script's init step as PID 1 of new
mount, PID, cgroup, UTS, IPC and network namespaces. The init step builds a throw-away root (an
overlay over "/" whose upper layer lives on a tmpfs), a private /dev, /run and /tmp, read-only
/proc/sys and sysfs, binds the source and build trees in at their own paths, pivots into it and
execs systemd in container mode. Nothing written inside reaches the host, and powering off ends
the whole PID namespace.

The state of a running instance (PID of its PID 1 as the host sees it, its PID namespace, the
cgroup) is kept in <build>/e2e-systemd/state.json, which tests/support/systemd.py reads.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time

NAME = "harbex-e2e"
TARGET = "harbex-e2e.target"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SOURCE_DIR = os.path.abspath(
    os.environ.get("HARBEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
)
BUILD_DIR = os.path.abspath(os.environ.get("HARBEX_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
STATE_DIR = os.path.join(BUILD_DIR, "e2e-systemd")
STATE_FILE = os.path.join(STATE_DIR, "state.json")
LOG_FILE = os.path.join(STATE_DIR, "boot.log")
# The host directory the init step mounts its scratch tmpfs on; in the host's view it stays empty.
SCRATCH_MOUNT = os.path.join(STATE_DIR, "scratch")

BOOT_TIMEOUT = 60
POWEROFF_TIMEOUT = 15

# Capabilities a container's systemd has no business with: dropping them from the bounding set
# keeps every service inside from loading modules or touching the host's clock, raw I/O,
# kernel log or process accounting.
DROPPED_CAPS = {"CAP_SYS_MODULE": 16, "CAP_SYS_RAWIO": 17, "CAP_SYS_PACCT": 20, "CAP_SYS_TIME": 25,
                "CAP_SYSLOG": 34, "CAP_WAKE_ALARM": 35}
PR_CAPBSET_DROP = 24
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND = 32, 4096
MNT_DETACH = 2
SYS_PIVOT_ROOT = 155  # x86_64

_libc = ctypes.CDLL(None, use_errno=True)


def log(msg):
    print(f"systemd_suite: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Host side


def cgroup2_mount():
    """The mount point of the host's cgroup2 hierarchy (hybrid hosts have it at .../unified)."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] == "cgroup2":
                return fields[4]
    raise SystemExit("systemd_suite: no cgroup2 hierarchy is mounted on this host")


def own_cgroup2_path():
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                return line[3:].strip()
    return "/"


def pidns(pid):
    try:
        return os.stat(f"/proc/{pid}/ns/pid").st_ino
    except OSError:
        return None


def alive(pid):
    """True while `pid` exists and is not a zombie (a zombie is as good as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def children(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def load_state():
    try:
        with open(STATE_FILE) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def inside(pid, args, **kw):
    argv = ["nsenter", "-t", str(pid), "-m", "-p", "-n", "-u", "-i", "-C", "--", "/usr/bin/env", "-i",
            f"PATH={PATH}"] + args
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def start():
    stop(quiet=True)  # a previous run that died before its cleanup left an instance behind
    os.makedirs(SCRATCH_MOUNT, mode=0o755, exist_ok=True)
    root = cgroup2_mount()
    cgroup = os.path.join(root + own_cgroup2_path(), f"{NAME}-{os.getpid()}")
    cgroup = os.path.normpath(cgroup)
    os.mkdir(cgroup)
    state = {"cgroup": cgroup}
    _write_state(state)

    def enter_cgroup():
        # Runs in the child before exec: the new cgroup namespace is rooted where unshare sits.
        with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
            f.write("0")

    logf = open(LOG_FILE, "wb")
    argv = ["unshare", "--mount", "--pid", "--fork", "--cgroup", "--uts", "--ipc", "--net",
            "--propagation", "private", "--", "/usr/bin/python3", os.path.abspath(__file__), "_init"]
    env = {"PATH": PATH, "HARBEX_SOURCE_DIR": SOURCE_DIR, "HARBEX_BUILD_DIR": BUILD_DIR}
    starter = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf, env=env,
                               preexec_fn=enter_cgroup, start_new_session=True, close_fds=True)
    logf.close()
    state["starter"] = starter.pid

    deadline = time.monotonic() + BOOT_TIMEOUT
    pid1 = None
    while pid1 is None:
        kids = children(starter.pid)
        if kids:
            pid1 = kids[0]
        elif starter.poll() is not None or time.monotonic() > deadline:
            fail_boot(state, "the namespace's init never started")
        else:
            time.sleep(0.01)
    state["pid"] = pid1
    state["pidns"] = pidns(pid1)
    _write_state(state)

    private = f"/proc/{pid1}/root/run/systemd/private"
    while not os.path.exists(private):
        if starter.poll() is not None or not alive(pid1) or time.monotonic() > deadline:
            fail_boot(state, "systemd did not open its private bus")
        time.sleep(0.02)
    # Until systemd has exec'd, /proc/<pid>/root is still the host's root; the private socket is
    # created only by systemd itself, so seeing it means the pivot has happened.
    left = max(1, int(deadline - time.monotonic()))
    r = inside(pid1, ["systemctl", "is-system-running", "--wait"], timeout=left)
    if r.stdout.strip() not in ("running", "degraded"):
        failed = inside(pid1, ["systemctl", "--failed", "--no-pager"], timeout=10).stdout
        fail_boot(state, f"system state {r.stdout.strip()!r}: {r.stderr.strip()}\n{failed}")
    if r.stdout.strip() == "degraded":
        failed = inside(pid1, ["systemctl", "--failed", "--no-pager", "--plain"], timeout=10).stdout
        log(f"booted degraded (ignored):\n{failed}")
    log(f"systemd is up as pid {pid1} (cgroup {cgroup})")


def fail_boot(state, why):
    log(f"boot failed: {why}")
    try:
        with open(LOG_FILE, "rb") as f:
            sys.stderr.write(f.read()[-8000:].decode("utf-8", "replace"))
    except OSError:
        pass
    _write_state(state)
    stop(quiet=True)
    raise SystemExit(1)


def _write_state(state):
    tmp = STATE_FILE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, STATE_FILE)


def stop(quiet=False):
    state = load_state()
    if state is None:
        if not quiet:
            log("no instance recorded; nothing to stop")
        return
    pid, ns = state.get("pid"), state.get("pidns")
    # Signal only the process we started: a recycled PID in another namespace is left alone.
    if pid and ns and pidns(pid) == ns and alive(pid):
        os.kill(pid, signal.SIGRTMIN + 4)  # systemd's "poweroff"
        deadline = time.monotonic() + POWEROFF_TIMEOUT
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if alive(pid) and pidns(pid) == ns:
            log("systemd did not power off in time; killing its PID namespace")
            os.kill(pid, signal.SIGKILL)
    starter = state.get("starter")
    if starter:
        deadline = time.monotonic() + 5
        while alive(starter) and time.monotonic() < deadline:
            time.sleep(0.02)
    cgroup = state.get("cgroup")
    if cgroup:
        remove_cgroup(cgroup)
    os.unlink(STATE_FILE)
    if not quiet:
        log("systemd is down")


def remove_cgroup(cgroup):
    """Kills whatever is still in the subtree, then removes it depth-first."""
    if not os.path.isdir(cgroup):
        return
    deadline = time.monotonic() + 10
    while True:
        try:
            with open(os.path.join(cgroup, "cgroup.kill"), "w") as f:
                f.write("1")
        except OSError:
            pass
        dirs = [d for d, _, _ in os.walk(cgroup)]
        for d in sorted(dirs, key=len, reverse=True):
            try:
                os.rmdir(d)
            except OSError:
                pass
        if not os.path.isdir(cgroup):
            return
        if time.monotonic() > deadline:
            raise SystemExit(f"systemd_suite: cannot remove cgroup {cgroup}")
        time.sleep(0.05)


# ---------------------------------------------------------------------------------------------
# The init step: PID 1 of the new namespaces, until it execs systemd.


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def mount(source, target, fstype=None, flags=0, data=None):
    _check(_libc.mount(source.encode() if source else None, target.encode(),
                       fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                       data.encode() if data else None), f"mount {target}")


def bind(source, target, readonly=False):
    mount(source, target, None, MS_BIND)
    if readonly:
        mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV)


def touch(path):
    if not os.path.exists(path):
        open(path, "a").close()


def init():
    scratch = SCRATCH_MOUNT
    mount("tmpfs", scratch, "tmpfs", 0, "mode=0755")
    upper, work, root = (os.path.join(scratch, d) for d in ("upper", "work", "root"))
    for d in (upper, work, root):
        os.mkdir(d)
    mount("overlay", root, "overlay", 0, f"lowerdir=/,upperdir={upper},workdir={work}")

    def r(p):
        return root + p

    mount("proc", r("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    # systemd-sysctl, binfmt and friends skip themselves on a read-only /proc/sys instead of
    # changing the host kernel's settings.
    bind(r("/proc/sys"), r("/proc/sys"), readonly=True)
    if os.path.exists(r("/proc/sysrq-trigger")):  # not every kernel has it
        bind(r("/proc/sysrq-trigger"), r("/proc/sysrq-trigger"), readonly=True)
    mount("sysfs", r("/sys"), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("cgroup2", r("/sys/fs/cgroup"), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC)

    mount("tmpfs", r("/dev"), "tmpfs", MS_NOSUID, "mode=0755")
    for name in ("null", "zero", "full", "random", "urandom", "tty"):
        touch(r("/dev/" + name))
        bind("/dev/" + name, r("/dev/" + name))
    touch(r("/dev/console"))
    bind("/dev/null", r("/dev/console"))
    os.mkdir(r("/dev/pts"))
    mount("devpts", r("/dev/pts"), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", r("/dev/ptmx"))
    os.mkdir(r("/dev/shm"))
    mount("tmpfs", r("/dev/shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for link, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, r("/dev/" + link))
    mount("tmpfs", r("/run"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    mount("tmpfs", r("/tmp"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")

    # The overlay does not promise to show later changes of its lower layer: the trees the tests
    # rebuild and read are bound in directly, at their own paths.
    for tree in sorted({SOURCE_DIR, BUILD_DIR}):
        os.makedirs(r(tree), exist_ok=True)
        bind(tree, r(tree))

    # Only our own target is started: none of the host's enabled units, no fstab mounts.
    with open(r("/etc/fstab"), "w"):
        pass
    with open(r("/usr/lib/systemd/system/" + TARGET), "w") as f:
        f.write("[Unit]\nDescription=Harbex e2e suite\nRequires=sysinit.target sockets.target\n"
                "After=sysinit.target sockets.target\nAllowIsolate=yes\n")

    os.chdir(root)
    _check(_libc.syscall(SYS_PIVOT_ROOT, b".", b"."), "pivot_root")
    _check(_libc.umount2(b".", MNT_DETACH), "umount old root")
    os.chdir("/")
    for cap in DROPPED_CAPS.values():
        _check(_libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), "drop capability")
    os.execve("/lib/systemd/systemd", ["/lib/systemd/systemd", f"--unit={TARGET}"],
              {"container": NAME, "PATH": PATH})


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("start", "stop", "_init"):
        raise SystemExit(f"usage: {sys.argv[0]} start|stop")
    if os.geteuid() != 0:
        raise SystemExit("systemd_suite: the e2e suite needs root")
    {"start": start, "stop": stop, "_init": init}[sys.argv[1]]()


if __name__ == "__main__":
    main()
