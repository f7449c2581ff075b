"""Root reading files that a non-root user can plant or hold. The health file lies in the state
root, which a Standard service user owns: a FIFO there must not hang the readiness wait, which
then ends by its own deadline and unwinds. A file lease on the configuration must not stall a
root command for the kernel's lease-break time: the open fails at once, naming the file. And each
replacement root makes is durable when it returns: the directory is synced after the rename."""

import fcntl
import os
import subprocess
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import install_fixture  # noqa: E402
import sandbox  # noqa: E402
from install_fixture import CONFIG, HEALTH, STATE  # noqa: E402

NOT_READY = ("candidate service readiness failed: Harbex Linux agent did not meet image and "
             "broker-readiness checks before timeout; rollback=<nil>")
F_SETLEASE = 1024  # not exported by Python's fcntl module


class HostileReads(install_fixture.InstallTest):
    def test_a_fifo_as_health_file_ends_install_host_by_its_deadline_and_unwinds(self):
        # The candidate runs the expected image but writes no report, so every probe reads what
        # lies at the health path: a FIFO without a writer, on which a blocking open never returns.
        a = self.release("a", mode="silent")
        os.makedirs(os.path.dirname(HEALTH), exist_ok=True)
        os.mkfifo(HEALTH, 0o644)
        began = time.monotonic()
        r = self.install(a, sequence=1, timeout=150)
        elapsed = time.monotonic() - began
        self.assertFails(r, NOT_READY)
        # The 45 s limit held (with room for a loaded machine), and the candidate was unwound:
        # stopped, its unit gone, no release desired or active on it, the high-water kept.
        self.assertLess(elapsed, 120)
        self.assertState(1)
        self.assertFalse(os.path.exists(os.path.join(install_fixture.UNIT_DIR, self.UNIT)))
        self.assertFalse(self.unit_state().get("MainPID"))
        self.assertTrue(os.path.exists(HEALTH))  # read only, never removed

    def test_a_lease_on_the_configuration_fails_a_root_command_at_once_naming_it(self):
        a = self.release("a")
        # Taken first: reading the leased file would itself wait for the lease to be broken.
        before = self.files()
        # The holder ignores the signal that asks it to give the lease up, as a hostile one would:
        # a blocking open then waits the kernel's whole lease-break time (45 s).
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, signal, sys\n"
             "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
             f"fd = os.open({CONFIG!r}, os.O_RDONLY)\n"
             f"fcntl.fcntl(fd, {F_SETLEASE}, fcntl.F_WRLCK)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        began = time.monotonic()
        r = self.install(a, sequence=1, timeout=40)
        elapsed = time.monotonic() - began
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertIn(f"open {CONFIG}: resource temporarily unavailable", r.err)
        self.assertLess(elapsed, 30)
        holder.stdin.close()
        holder.wait()
        self.assertEqual(self.files(), before)

    def test_every_replacement_syncs_its_directory_after_the_rename(self):
        a = self.release("a")
        env = dict(crash.env(), HARBEX_CRASH_LOG_SYNCS="1")
        if os.path.exists(crash.LOG):
            os.remove(crash.LOG)
        self.assertInstalled(self.install(a, sequence=1, env=env), "running")
        lines = [line.split() for line in crash.log_lines()]
        replaced = 0
        for i, (n, op, *rest) in enumerate(lines):
            if not op.startswith("rename"):
                continue
            target = rest[1]
            # Before the next durable call, the target's directory was synced, and successfully.
            following = []
            for m, later_op, *later in lines[i + 1:]:
                if m != "0":
                    break
                following.append((later_op, later[0], later[1]))
            self.assertIn(("fsync", os.path.dirname(target), "0"), following, (target, lines))
            replaced += 1
        # The release state, the attestation and the unit at least.
        self.assertGreaterEqual(replaced, 3, lines)
        self.assertTrue(any(line[1].startswith("rename") and line[3] == STATE for line in lines))


if __name__ == "__main__":
    sandbox.main()
