"""The removal of a stale object at a readback socket path killed with SIGKILL after each of its
durable steps (every unlink, rmdir and move of a planted tree) and after the journal write that
records it, in the sandbox against the stand-in systemctl (stale_socket.py): recover of a
refused readback with a tree the runtime user left over the runtime's socket, recover of an
activation refused before the channel's journal existed (the removal recorded in the
preservation journal), and the uninstall capture with a tree at its socket path. Run again, each ends as without the kill: the tree gone,
what its links named untouched, the removal recorded unless the kill fell after the removal and
before its record (which loses only the record), and the next prepare or capture succeeds. The
same windows run with the socket directory opened to others by its owner (its mode put back
before the removal and recorded with it), and recover before the channel with only the directory
opened is killed at each of its steps.
Only the points from the removal's first step to its record are killed: the points before and
after are those of the sweeps without a planted object (test_native_policy_recover_early_crash.py,
test_uninstall_capture_crash*.py)."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import fake_systemctl  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
import stale_socket  # noqa: E402
import uninstall_capture_crash as ucc  # noqa: E402
from preservation_host import RECOVER  # noqa: E402

RECOVERED = "activation_recovered"
CAPTURE_SOCKET = ucc.TEMPORARY[2]
TREE = "directory"


def recorded(removals, socket):
    if removals == []:
        return "not recorded"
    if removals == [(socket, TREE)]:
        return "recorded"
    raise AssertionError(f"removals {removals}")


class RecoverRemovalKilled(ph.HeldHostTest):
    def refused_readback_with_a_tree(self):
        stale_socket.refuse_readback(self.fresh_predecessor())
        self.before = stale_socket.plant_tree()
        self.fake.forget_calls()

    def early_failure_with_a_tree(self):
        stale_socket.refuse_activation_before_its_journal(self.fresh_predecessor())
        self.before = stale_socket.plant_tree()
        self.fake.forget_calls()

    def rerun(self, journal, restarts):
        """recover run again: the attempt closed unheld, the tree gone, what it named untouched,
        `restarts` restarts over both runs and no writer's temporary beside the journals. Returns
        the point's outcome, by the removals that `journal` records."""
        host = self.host
        again = host.finish(RECOVER)
        self.assertEqual((again.code, again.err), (0, ""), again)
        status = json.loads(again.out)["status"]
        self.assertEqual(status, RECOVERED, again)
        self.assertEqual(host.phase(), RECOVERED)
        self.assertNoTemporaryTransport()
        self.assertEqual(host.running_image(), host.exe)
        self.assertEqual(stale_socket.untouched(), self.before)
        self.assertEqual(self.restarts(), restarts, self.fake.verbs())
        self.assertEqual(crash.temporaries_left(os.path.dirname(ph.JOURNAL)), [])
        return f"{status}, {recorded(stale_socket.removals(journal), ph.SOCKET)}"

    def assertNextPrepared(self):
        """The next prepare succeeds, having archived the attempt's journals with their
        records. Returns the archived journals."""
        nxt = self.host.prepare()
        self.assertEqual(nxt.code, 0, nxt)
        self.assertEqual(json.loads(nxt.out)["status"], "materialized_held", nxt)
        ((_, complete, archived),) = stale_socket.archived(ph.PROFILE_ROOT)
        self.assertTrue(complete)
        return archived

    def test_recover_killed_in_the_removal_of_a_planted_tree(self):
        def run(env):
            return self.host.finish(RECOVER, env=env)

        def check(point, result):
            outcome = self.rerun(ph.INNER_JOURNAL, restarts=1)
            if crash.first_in_window(outcome):
                self.assertNextPrepared()
            return outcome

        points = stale_socket.windowed_sweep(
            self.refused_readback_with_a_tree, run, check, ph.SOCKET,
            lambda name: name == os.path.basename(ph.INNER_JOURNAL))
        stale_socket.assert_window(self, "linux-native-policy-recover removing a planted tree",
                                   points, f"{RECOVERED}, recorded",
                                   {f"{RECOVERED}, recorded", f"{RECOVERED}, not recorded"})

    def test_recover_without_a_channel_killed_in_the_removal_of_a_planted_tree(self):
        # No activation journal exists, so the removal is recorded in the preservation
        # journal, and neither run restarts the service.
        def run(env):
            return self.host.finish(RECOVER, env=env)

        def check(point, result):
            outcome = self.rerun(ph.JOURNAL, restarts=0)
            self.assertFalse(os.path.exists(ph.INNER_JOURNAL))
            if crash.first_in_window(outcome):
                removals = stale_socket.removals(ph.JOURNAL)
                archived = self.assertNextPrepared()
                self.assertEqual(list(archived), [os.path.basename(ph.JOURNAL)])
                self.assertEqual(stale_socket.removals_in(*archived.values()), removals)
            return outcome

        points = stale_socket.windowed_sweep(
            self.early_failure_with_a_tree, run, check, ph.SOCKET,
            lambda name: name == os.path.basename(ph.JOURNAL))
        stale_socket.assert_window(
            self, "linux-native-policy-recover before the channel removing a planted tree",
            points, f"{RECOVERED}, recorded",
            {f"{RECOVERED}, recorded", f"{RECOVERED}, not recorded"})


class OpenedDirectoryKilled(RecoverRemovalKilled):
    """The same windows with the socket directory opened to others by its owner: its mode is put
    back before the removal and recorded with it; a kill before the record loses only the
    record, and the rerun finds the mode already 0700."""

    def refused_readback_with_a_tree(self):
        super().refused_readback_with_a_tree()
        stale_socket.open_socket_dir(ph.SOCKET, 0o770)

    def early_failure_with_a_tree(self):
        super().early_failure_with_a_tree()
        stale_socket.open_socket_dir(ph.SOCKET, 0o750)

    def rerun(self, journal, restarts):
        outcome = super().rerun(journal, restarts)
        self.assertEqual(stale_socket.socket_dir_mode(ph.SOCKET), 0o700)
        # Recorded once, or not at all when the kill fell between the chmod and its record.
        self.assertLessEqual(len(stale_socket.restorations(journal)), 1)
        return outcome

    def test_recover_without_a_channel_killed_at_each_step_with_only_its_directory_opened(self):
        # Nothing at the socket path: the mode alone is put back, its record the one durable
        # step the fix adds before the recovery's own.
        def prepare():
            stale_socket.refuse_activation_before_its_journal(self.fresh_predecessor())
            uid, gid = stale_socket.runtime_ids(ph.UNIT_PATH)
            stale_socket.make_socket_dir(ph.SOCKET, uid, gid)
            stale_socket.open_socket_dir(ph.SOCKET, 0o770)
            self.fake.forget_calls()

        def run(env):
            return self.host.finish(RECOVER, env=env)

        def check(point, result):
            again = self.host.finish(RECOVER)
            self.assertEqual((again.code, again.err), (0, ""), again)
            self.assertIn(json.loads(again.out)["status"], (RECOVERED, "already_" + RECOVERED))
            self.assertEqual(self.host.phase(), RECOVERED)
            self.assertEqual(stale_socket.socket_dir_mode(ph.SOCKET), 0o700)
            self.assertEqual(self.restarts(), 0, self.fake.verbs())
            restored = stale_socket.restorations(ph.JOURNAL)
            return f"{RECOVERED}, {'recorded' if restored else 'not recorded'}"

        points = crash.sweep(prepare, run, check, calls=lambda: self.fake.verbs())
        crash.print_table("linux-native-policy-recover before the channel, its directory opened",
                          [(p, p.outcome) for p in points])
        self.assertEqual(points[-1].outcome, f"{RECOVERED}, recorded")
        self.assertEqual({p.outcome for p in points}, {f"{RECOVERED}, recorded"})


class CaptureRemovalKilled(ucc.UninstallCaptureTest):
    def predecessor_with_a_tree(self):
        ucc.end_services()
        sandbox.reset()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.predecessor()
        self.before = stale_socket.plant_tree(CAPTURE_SOCKET, ucc.UNIT_PATH)

    def test_capture_killed_in_the_removal_of_a_planted_tree(self):
        def run(env):
            return self.host.agent(ucc.CAPTURE, env=env)

        def check(point, result):
            pointer, _ = self.lifecycle()
            again = self.capture()
            self.assertCaptured(again, pointer)
            self.assertEqual(stale_socket.untouched(), self.before)
            removals = [r for name in self.journals()
                        for r in stale_socket.removals(os.path.join(ucc.PRIVATE, name))]
            return f"captured, {recorded(removals, CAPTURE_SOCKET)}"

        points = stale_socket.windowed_sweep(
            self.predecessor_with_a_tree, run, check, CAPTURE_SOCKET,
            lambda name: name.startswith("uninstall-activation-"))
        stale_socket.assert_window(
            self, "linux-native-policy-uninstall-capture removing a planted tree", points,
            "captured, recorded", {"captured, recorded", "captured, not recorded"})


class CaptureInAnOpenedDirectoryKilled(CaptureRemovalKilled):
    """The capture's window with the socket directory opened to others by its owner."""

    def predecessor_with_a_tree(self):
        super().predecessor_with_a_tree()
        stale_socket.open_socket_dir(CAPTURE_SOCKET, 0o770)


if __name__ == "__main__":
    sandbox.main()
