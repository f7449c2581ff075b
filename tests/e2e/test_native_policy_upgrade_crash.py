"""linux-native-policy-prepare killed with SIGKILL at each durable write of its own under the real
systemd, then linux-native-policy-recover run from the same candidate: the attempt ends closed or
held, never stuck. Apart from the road (test_native_policy_upgrade.py) so that each file keeps
its time limit's head-room: every kill point sets the host up again. The same sweep runs over a
socket directory its owner opened with a stale object in it (put back and removed on the way), and
over a runtime that names a file already there as its policy path (refused before any intent)."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import systemd  # noqa: E402
from test_native_policy_upgrade import HELD, Upgrade  # noqa: E402


class PrepareKilled(systemd.E2ETest):
    """prepare killed at each durable write of its own (every rename, link and unlink it makes),
    then recover run from the same candidate: the attempt ends closed or held, never stuck, and
    no writer's temporary outlives it in the private directory or the socket directory."""

    DURABLE = "rename,renameat,renameat2,link,linkat,unlink,unlinkat"
    # Killed before its journal existed, there is nothing to recover.
    CLOSED = ("recovered_explicit_baseline", "activation_recovered", "no_preservation_transaction")

    def assertNoTemporaries(self, up, status):
        """The kills fall before the call, so a writer killed before its rename leaves its
        temporary (strace's injection stops the call itself). The writes of recover remove those
        in the directories it writes in; killed before the preservation journal existed, recover
        writes nothing, and it is the next prepare, which must then succeed, that does."""
        inside = systemd.host_path("/")

        def left():
            found = crash.temporaries_left(*(inside + d[1:] for d in (os.path.dirname(up.journal),
                                                                      os.path.dirname(up.socket))))
            return ["/" + p[len(inside):] for p in found]

        if left() and status == "no_preservation_transaction":
            self.prepareAgain(up)
        self.assertEqual(left(), [], status)

    def prepareAgain(self, up):
        r = up.prepare()
        self.assertEqual((r.code, json.loads(r.stdout or "{}").get("status")), (0, HELD), r)

    def arrange(self, up):
        """What the host holds before prepare, beyond the road's start."""

    def assertRanToItsEnd(self, r):
        """prepare, not killed, ended as it does on this host."""
        self.assertEqual((r.code, json.loads(r.stdout)["status"]), (0, HELD), r)

    def assertRecovered(self, up, status):
        """What else recover leaves, beyond a closed attempt without temporaries."""

    def test_every_durable_step(self):
        point = 1
        while True:
            systemd.reset()
            up = Upgrade()
            self.arrange(up)
            with self.subTest(point=point):
                r = systemd.run(["strace", "-o", "/dev/null", "-e", f"trace={self.DURABLE}", "-e",
                                 f"inject={self.DURABLE}:signal=SIGKILL:when={point}", up.b,
                                 "linux-native-policy-prepare"], timeout=240)
                if r.code != -9:
                    self.assertRanToItsEnd(r)
                    systemd.systemctl("stop", up.a.unit)
                    break
                recovered = up.finish("linux-native-policy-recover")
                phase = up.phase() if systemd.exists(up.journal) else None
                self.assertEqual(recovered.code, 0, (point, phase, recovered))
                status = json.loads(recovered.stdout)["status"]
                self.assertIn(status, self.CLOSED, recovered)
                self.assertNoTemporaries(up, status)
                self.assertRecovered(up, status)
            systemd.systemctl("stop", up.a.unit)
            point += 1
            self.assertLess(point, 60, "prepare never ran to its end")


class PrepareKilledInAnOpenedSocketDirectory(PrepareKilled):
    """The runtime's user (root, on this privileged host) left its socket directory open to others
    and a FIFO at the socket path:
    prepare puts the mode back (a step of its own, killed at too) and removes the FIFO."""

    # The mode is put back before the FIFO goes and the activation journal, which records both,
    # is first written: a kill at either of those falls after the mode change and before its
    # record.

    def arrange(self, up):
        self.up = up
        directory = os.path.dirname(up.socket)
        r = systemd.sh(f"mkdir -p -m 0755 {os.path.dirname(directory)} && "
                       f"mkdir -m 0755 {directory} && mkfifo {up.socket} && "
                       f"chown {up.a.uid}:{up.a.uid} {directory} {up.socket}")
        self.assertEqual(r.code, 0, r)

    def assertRanToItsEnd(self, r):
        super().assertRanToItsEnd(r)
        self.assertSocketDirectoryIsRoots(self.up)

    def assertRecovered(self, up, status):
        if status != "no_preservation_transaction":
            self.assertSocketDirectoryIsRoots(up)

    def assertSocketDirectoryIsRoots(self, up):
        st = os.lstat(systemd.host_path(os.path.dirname(up.socket)))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (up.a.uid, up.a.uid, 0o700))


class PrepareKilledOverAnOccupiedPolicyPath(PrepareKilled):
    """The runtime names a root file already there as its policy path: prepare, refused before
    any intent, and recover after it at each kill leave the file exactly as it was."""

    OCCUPIED = "/var/lib/harbex/someone-elses.json"
    BYTES = b'{"owner": "someone else"}\n'

    def arrange(self, up):
        systemd.write(self.OCCUPIED, self.BYTES, mode=0o640)
        self.before = self.occupant()
        up.misbehave(override={"nativeConfigPath": self.OCCUPIED})

    def occupant(self):
        st = os.lstat(systemd.host_path(self.OCCUPIED))
        return (systemd.read(self.OCCUPIED), st.st_ino, st.st_mode, st.st_uid, st.st_nlink,
                st.st_mtime_ns)

    def assertRanToItsEnd(self, r):
        self.assertEqual((r.code, r.stderr.decode()), (
            1, f"native policy create-new conflict: open {self.OCCUPIED}: file exists\n"), r)
        self.assertEqual(self.occupant(), self.before)

    def assertRecovered(self, up, status):
        self.assertNotEqual(status, "recovered_explicit_baseline")
        self.assertEqual(self.occupant(), self.before)

    def prepareAgain(self, up):
        # Refused as before, after its writes have swept what the killed one left; recover then
        # takes its attempt down.
        self.assertRanToItsEnd(up.prepare())
        r = up.finish("linux-native-policy-recover")
        self.assertEqual((r.code, json.loads(r.stdout or "{}").get("status")),
                         (0, "activation_recovered"), r)


if __name__ == "__main__":
    systemd.main()
