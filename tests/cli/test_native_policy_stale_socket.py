"""What the service user leaves at a readback socket path costs at most the one attempt it raced,
in the sandbox against the stand-in systemctl (preservation_host.py, uninstall_capture_crash.py):
the socket directory is the runtime user's, and an object there while no held runtime is bound
(a listening socket of its own, a file, a FIFO, a tree, a link to /etc/shadow) is removed as
stale by the next prepare, recover or capture, recorded in the journal at hand, and the command
goes on; what a link named is never touched, and the next prepare or capture succeeds. The
directory's mode is root's to keep: opened to others by its owner, it is put back to 0700 and
recorded before it is judged. An object that cannot be removed (a mount in its tree) is refused
with what stopped it, recorded too, and the next recover goes on once it can."""

import json
import os
import shlex
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import agent_run  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
import stale_socket  # noqa: E402
import uninstall_capture_crash as ucc  # noqa: E402
from preservation_host import RECOVER  # noqa: E402
from stale_socket import KINDS  # noqa: E402

RECOVERED = "activation_recovered"
CAPTURE_SOCKET = ucc.TEMPORARY[2]


class StaleSocketTest(ph.HeldHostTest):
    """What the cases at the preservation's socket path share."""

    def setUp(self):
        super().setUp()
        self.planted = stale_socket.Planted()
        self.addCleanup(self.planted.end)

    def plant(self, kind):
        uid, gid = stale_socket.runtime_ids(ph.UNIT_PATH)
        stale_socket.make_socket_dir(ph.SOCKET, uid, gid)
        self.planted.plant(ph.SOCKET, kind, uid, gid)

    def assertRecoveredWithout(self, r):
        """recover ended unheld, nothing left at the socket path."""
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(json.loads(r.out)["status"], RECOVERED, r)
        self.assertEqual(self.host.phase(), RECOVERED)
        self.assertNoTemporaryTransport()
        self.assertEqual(self.host.running_image(), self.host.exe)

    def assertPrepared(self, removed):
        """The next prepare succeeds, and the archive of the recovered attempt it made keeps the
        journals with their removals."""
        r = self.host.prepare()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out)["status"], "materialized_held", r)
        self.host.wait_healthy()
        archived = [e for _, _, journals in stale_socket.archived(ph.PROFILE_ROOT)
                    for name in sorted(journals) for e in stale_socket.removals_in(journals[name])]
        self.assertEqual(archived, removed)


class StaleAtPreparation(StaleSocketTest):
    def test_each_kind_at_the_socket_path_is_removed_by_prepare_and_by_recover(self):
        # Per kind: left before prepare, it goes with the activation's first steps; left over
        # the runtime's own socket after a refused readback, recover takes it. Both removals
        # are in the attempt's activation journal, and the next prepare succeeds.
        for kind in KINDS:
            with self.subTest(kind=kind):
                host = self.fresh_predecessor()
                self.plant(kind)
                before = stale_socket.untouched()
                host.misbehave(override={"inFlightCalls": 1})
                r = host.prepare()
                self.assertEqual((r.code, host.phase()), (1, "readback_verification_hold"), r)
                removed = [(ph.SOCKET, kind)]
                self.assertEqual(stale_socket.removals(ph.INNER_JOURNAL), removed)
                inner = json.loads(sandbox.read(ph.INNER_JOURNAL))
                self.assertEqual(inner["Events"][1]["Phase"], "stale_socket_removed")
                self.assertFalse(inner["SocketBefore"]["Present"])
                host.misbehave()
                self.planted.plant(ph.SOCKET, kind, *stale_socket.runtime_ids(ph.UNIT_PATH))

                self.assertRecoveredWithout(host.finish(RECOVER))
                self.assertEqual(stale_socket.removals(ph.INNER_JOURNAL), removed * 2)
                self.assertEqual(stale_socket.untouched(), before)
                self.assertPrepared(removed * 2)
                self.planted.end()

    def test_an_object_planted_after_the_socket_directory_was_made_fails_that_attempt_only(self):
        # Once the restarted runtime listens, the runtime user puts a listener of its own in its
        # place (closed to others, as the runtime's is), which the readback then reaches: that
        # attempt is refused. The impostor leaves a tree behind; recover removes it as stale
        # and the next prepare succeeds.
        host = self.fresh_predecessor()
        uid, gid = stale_socket.runtime_ids(ph.UNIT_PATH)
        self.planted.outside()
        before = stale_socket.untouched()
        marker = stale_socket.IMPOSTOR_MARKER
        impostor = shlex.join(self.planted.command(ph.SOCKET, "impostor", uid, gid))
        self.fake.on("restart", ["/bin/sh", "-c", f"""
            until [ -S {ph.SOCKET} ]; do sleep 0.02; done
            setsid {impostor} </dev/null >/dev/null 2>&1 &
            until [ -e {marker}.listening ]; do sleep 0.02; done"""], n=1)
        r = host.prepare()
        self.assertEqual((r.code, r.err), (1, "readback peer credentials mismatch\n"), r)
        self.assertEqual(host.phase(), "readback_verification_hold", r)
        agent_run.wait_for(lambda: os.path.exists(marker), timeout=30, what="the impostor's tree")
        self.assertTrue(os.path.isdir(ph.SOCKET))
        self.assertEqual(stale_socket.removals(ph.INNER_JOURNAL), [])

        self.assertRecoveredWithout(host.finish(RECOVER))
        self.assertEqual(stale_socket.removals(ph.INNER_JOURNAL), [(ph.SOCKET, "directory")])
        self.assertEqual(stale_socket.untouched(), before)
        self.assertPrepared([(ph.SOCKET, "directory")])

    def test_a_host_an_earlier_release_left_wedged_is_unwedged_by_recover(self):
        # An earlier release refused an object at the socket path before it wrote the
        # activation journal, and every recover after held on it. Here a stray control file
        # stands in for it, so that prepare stops at the same place; the operator removes it,
        # and the object the runtime user left goes with recover, recorded in the preservation
        # journal.
        host = self.fresh_predecessor()
        stale_socket.refuse_activation_before_its_journal(host)
        self.plant("directory")
        before = stale_socket.untouched()
        outer = host.journal()

        self.assertRecoveredWithout(host.finish(RECOVER))
        after = host.journal()
        self.assertEqual(stale_socket.removals(ph.JOURNAL), [(ph.SOCKET, "directory")])
        # Only the phase, its time and the event are new.
        for doc in (outer, after):
            for key in ("Phase", "UpdatedAt", "Events"):
                doc.pop(key, None)
        self.assertEqual(after, outer)
        self.assertEqual(stale_socket.untouched(), before)
        self.assertPrepared([(ph.SOCKET, "directory")])


class SocketDirectoryOpenedByItsOwner(StaleSocketTest):
    def test_prepare_puts_the_mode_back_and_goes_on(self):
        for mode in (0o770, 0o755, 0o707):
            with self.subTest(mode=oct(mode)):
                host = self.fresh_predecessor()
                self.plant("regular")
                stale_socket.open_socket_dir(ph.SOCKET, mode)
                r = host.prepare()
                self.assertEqual(r.code, 0, r)
                self.assertEqual(json.loads(r.out)["status"], "materialized_held", r)
                self.assertEqual(stale_socket.restorations(ph.INNER_JOURNAL),
                                 [(os.path.dirname(ph.SOCKET), f"{mode:04o}")])
                self.assertEqual(stale_socket.removals(ph.INNER_JOURNAL), [(ph.SOCKET, "regular")])
                self.assertEqual(stale_socket.socket_dir_mode(ph.SOCKET), 0o700)

    def test_recover_after_the_attempt_the_user_raced_ends_unheld_and_the_next_prepare_succeeds(self):
        # The refused readback leaves the channel up; the runtime user then opens its directory
        # and leaves a tree over the runtime's socket. recover puts the mode back, removes the
        # tree, both recorded in the activation journal.
        host = self.fresh_predecessor()
        stale_socket.refuse_readback(host)
        uid, gid = stale_socket.runtime_ids(ph.UNIT_PATH)
        self.planted.plant(ph.SOCKET, "directory", uid, gid)
        stale_socket.open_socket_dir(ph.SOCKET, 0o770)
        before = stale_socket.untouched()
        self.assertRecoveredWithout(host.finish(RECOVER))
        self.assertEqual(stale_socket.restorations(ph.INNER_JOURNAL),
                         [(os.path.dirname(ph.SOCKET), "0770")])
        self.assertEqual(stale_socket.removals(ph.INNER_JOURNAL), [(ph.SOCKET, "directory")])
        self.assertEqual(stale_socket.socket_dir_mode(ph.SOCKET), 0o700)
        self.assertEqual(stale_socket.untouched(), before)
        self.assertPrepared([(ph.SOCKET, "directory")])

    def test_recover_without_a_channel_records_the_mode_in_the_preservation_journal(self):
        host = self.fresh_predecessor()
        stale_socket.refuse_activation_before_its_journal(host)
        self.plant("fifo")
        stale_socket.open_socket_dir(ph.SOCKET, 0o755)
        self.assertRecoveredWithout(host.finish(RECOVER))
        self.assertEqual(stale_socket.restorations(ph.JOURNAL),
                         [(os.path.dirname(ph.SOCKET), "0755")])
        self.assertEqual(stale_socket.removals(ph.JOURNAL), [(ph.SOCKET, "fifo")])
        self.assertEqual(stale_socket.socket_dir_mode(ph.SOCKET), 0o700)
        self.assertPrepared([(ph.SOCKET, "fifo")])

    def test_an_object_that_cannot_be_removed_is_refused_with_why_and_goes_with_a_later_recover(self):
        # A mount in the tree stops the removal (it never leaves the directory's file system):
        # the refusal and the journal say so; once it is gone, the next recover goes on.
        host = self.fresh_predecessor()
        stale_socket.refuse_activation_before_its_journal(host)
        self.plant("directory")
        mount = os.path.join(ph.SOCKET, "a", "b")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mount], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", mount], capture_output=True)
        r = host.finish(RECOVER)
        why = f"remove {mount}: invalid cross-device link"
        self.assertEqual((r.code, r.err.strip()), (
            1, f"native policy activation recovery HOLD: stale readback socket object could not "
               f"be removed: {why}"), r)
        self.assertEqual(stale_socket.failures(ph.JOURNAL), [(ph.SOCKET, "directory", why)])
        self.assertEqual(host.phase(), "activation_recovery_required")
        subprocess.run(["umount", mount], check=True)
        self.assertRecoveredWithout(host.finish(RECOVER))
        self.assertEqual(stale_socket.removals(ph.JOURNAL), [(ph.SOCKET, "directory")])


class StaleAtCapture(ucc.UninstallCaptureTest):
    def test_a_socket_directory_its_owner_opened_is_put_back_and_recorded(self):
        planted = stale_socket.Planted()
        self.addCleanup(planted.end)
        ucc.end_services()
        sandbox.reset()
        self.predecessor()
        uid, gid = stale_socket.runtime_ids(ucc.UNIT_PATH)
        stale_socket.make_socket_dir(CAPTURE_SOCKET, uid, gid)
        planted.plant(CAPTURE_SOCKET, "regular", uid, gid)
        stale_socket.open_socket_dir(CAPTURE_SOCKET, 0o770)
        self.assertCaptured(self.capture())
        (journal,) = self.journals()
        journal = os.path.join(ucc.PRIVATE, journal)
        self.assertEqual(stale_socket.restorations(journal),
                         [(os.path.dirname(CAPTURE_SOCKET), "0770")])
        self.assertEqual(stale_socket.removals(journal), [(CAPTURE_SOCKET, "regular")])
        self.assertEqual(stale_socket.socket_dir_mode(CAPTURE_SOCKET), 0o700)

    def test_each_kind_at_the_capture_socket_path_is_removed_and_recorded(self):
        planted = stale_socket.Planted()
        self.addCleanup(planted.end)
        for kind in KINDS:
            with self.subTest(kind=kind):
                ucc.end_services()
                sandbox.reset()
                self.predecessor()
                uid, gid = stale_socket.runtime_ids(ucc.UNIT_PATH)
                stale_socket.make_socket_dir(CAPTURE_SOCKET, uid, gid)
                planted.plant(CAPTURE_SOCKET, kind, uid, gid)
                before = stale_socket.untouched()
                result = self.capture()
                self.assertCaptured(result)
                (journal,) = self.journals()
                self.assertEqual(stale_socket.removals(os.path.join(ucc.PRIVATE, journal)),
                                 [(CAPTURE_SOCKET, kind)])
                self.assertEqual(stale_socket.untouched(), before)
                planted.end()


if __name__ == "__main__":
    sandbox.main()
