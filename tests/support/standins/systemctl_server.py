"""The stand-in systemctl's server: answers the calls of its client (systemctl_client.c, the
program the agent runs as systemctl) in a process forked from one that has already started
Python and imported fake_systemctl.py, so that a call costs a fork instead of an interpreter's
start (a lifecycle command makes dozens of calls, a crash sweep thousands; started afresh, the
stand-in was most of the command-line tests' CPU time).

The client sends its arguments, environment, working directory, umask and parent's pid, and its
standard input, output and error (SCM_RIGHTS); the call runs fake_systemctl.main with them and
sends back the exit status. A call of root's that never waits (all but start, stop and restart,
and none that hangs or has hooks) runs in the server itself, one at a time, as the stand-in's
state lock would order them anyway; every other call runs in a forked child that also takes the
client's uid and gid (SO_PEERCRED), so that a hook may call the stand-in again, a call killed by
its caller's deadline ends there, and a hanging call holds up nothing else. "kill the caller" kills the
client's parent, as the stand-in run directly kills its own; a hanging call ends when its client
goes (killed by the caller's deadline), and so does any call whose client is killed.

    python3 systemctl_server.py SOCKET LIFELINE_FD

serves on the Unix socket SOCKET until the descriptor LIFELINE_FD reads end of file (the test
process that started it has ended). fake_systemctl.FakeSystemctl starts one per sandbox.
"""

import array
import os
import select
import signal
import socket
import struct
import sys
import threading
import traceback

import fake_systemctl

# What fake_systemctl imports only when a call needs it: here once, before any fork.
import shlex  # noqa: F401
import subprocess  # noqa: F401


def _receive(conn):
    """The request: one length-prefixed block of NUL-separated fields, with three descriptors."""
    fds = array.array("i")
    data, ancillary, _, _ = conn.recvmsg(1 << 16, socket.CMSG_SPACE(3 * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    if len(data) < 4:
        raise EOFError("short request")
    size = struct.unpack("<I", data[:4])[0]
    data = data[4:]
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("short request")
        data += chunk
    fields = data.split(b"\0")
    ppid, cwd, umask, argc = int(fields[0]), fields[1], int(fields[2]), int(fields[3])
    argv = [f.decode("utf-8", "surrogateescape") for f in fields[4:4 + argc]]
    envc = int(fields[4 + argc])
    env = {}
    for entry in fields[5 + argc:5 + argc + envc]:
        k, _, v = entry.partition(b"=")
        env[k.decode("utf-8", "surrogateescape")] = v.decode("utf-8", "surrogateescape")
    return ppid, cwd, umask, argv, env, list(fds)


def _end_with_client(conn):
    select.select([conn], [], [])
    os._exit(1)


def _become(request):
    """Takes on the caller's descriptors, umask, working directory and environment."""
    ppid, cwd, umask, argv, env, fds = request
    for target, fd in zip((0, 1, 2), fds):
        os.dup2(fd, target)
        os.close(fd)
    os.umask(umask)
    try:
        os.chdir(cwd)
    except OSError:
        os.chdir("/")
    os.environ.clear()
    os.environ.update(env)
    fake_systemctl.caller = lambda: ppid


def _run(argv):
    try:
        return fake_systemctl.main(argv) or 0
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 1
    except BaseException:
        traceback.print_exc()
        return 1
    finally:
        sys.stdout.flush()
        sys.stderr.flush()


def _answer_here(conn, request):
    """A call of root's that neither waits for a process nor starts one, nor runs a hook, nor
    is to hang: answered in this process (most calls are such, `show` above all)."""
    saved = [os.dup(fd) for fd in (0, 1, 2)]
    env, mask = dict(os.environ), os.umask(0)
    try:
        _become(request)
        code = _run(request[3])
    finally:
        for target, fd in zip((0, 1, 2), saved):
            os.dup2(fd, target)
            os.close(fd)
        os.environ.clear()
        os.environ.update(env)
        os.umask(mask)
        os.chdir("/")
    conn.sendall(struct.pack("<i", code))


def _answer_forked(conn, listener, uid, gid, request):
    """Any other call, in a child of its own with the caller's uid and gid."""
    listener.close()
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    code = 1
    try:
        _become(request)
        if uid != 0:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        # The client sends nothing more: the socket reads end of file only when the client is
        # gone (killed by its caller's deadline), and the call ends with it, as a stand-in
        # process killed there would.
        threading.Thread(target=_end_with_client, args=(conn,), daemon=True).start()
        code = _run(request[3])
        conn.sendall(struct.pack("<i", code))
    finally:
        os._exit(0)


def _answerable_here(uid, request):
    argv, env = request[3], request[4]
    verb = next((a for a in argv if not a.startswith("-")), "")
    state = env.get(fake_systemctl.STATE_ENV, "")
    return (uid == 0 and verb not in ("start", "stop", "restart") and state
            and not env.get("HARBEX_FAKE_SYSTEMCTL_HANG")
            and not os.path.exists(os.path.join(state, "hooks.json")))


def _answer(conn, listener):
    try:
        _, uid, gid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                          struct.calcsize("3i")))
        request = _receive(conn)
    except (OSError, EOFError, ValueError, IndexError):
        return
    if _answerable_here(uid, request):
        try:
            _answer_here(conn, request)
        except OSError:
            pass  # the client is gone
    elif os.fork() == 0:
        _answer_forked(conn, listener, uid, gid, request)
    else:
        for fd in request[5]:
            os.close(fd)


def serve(path, lifeline):
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # the children are reaped by the kernel
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener.bind(path)
    os.chmod(path, 0o666)  # a caller running as another user (nobody) calls too
    listener.listen(64)
    os.chdir("/")
    while True:
        ready, _, _ = select.select([listener, lifeline], [], [])
        if lifeline in ready:
            return
        conn, _ = listener.accept()
        try:
            _answer(conn, listener)
        finally:
            conn.close()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]))
