"""The removal of a stale object at a readback socket path killed with SIGKILL after each of its
durable steps (every unlink, rmdir and move of a planted tree) and after the journal write that
records it, in the sandbox against the stand-in systemctl (stale_socket.py): recover of a
refused readback with a tree the runtime user left over the runtime's socket, and the uninstall
capture with one at its socket path. Run again, each ends as without the kill: the tree gone,
what its links named untouched, the removal recorded unless the kill fell after the removal and
before its record (which loses only the record), and the next prepare or capture succeeds.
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


def removal_window(log, socket, journal):
    """The numbers (from 1) of the durable calls of the removal: from the first that touches
    `socket` (or what is under it), through the run of those that follow it, to the first write
    after them of a file whose name `journal` accepts (the record)."""
    touches = [n for n, line in enumerate(log, 1) if socket in line]
    if not touches:
        raise AssertionError(f"no durable call touched {socket}: {log}")
    last = touches[0]
    while last < len(log) and socket in log[last]:
        last += 1
    for n in range(last + 1, len(log) + 1):
        if any(journal(os.path.basename(word)) for word in log[n - 1].split()):
            return list(range(touches[0], n + 1))
    raise AssertionError(f"no journal write after the removal of {socket}: {log}")


def windowed_sweep(prepare, run, check, socket, journal):
    """crash.sweep over the removal's window only (removal_window)."""
    def enumerate_points():
        clean, log = crash.durable_calls(prepare, run)
        if clean.code != 0:
            raise AssertionError(f"the uninterrupted run failed: {clean!r}")
        return [crash.Point("write", n, log[n - 1], crash.env(kill_after=n))
                for n in removal_window(log, socket, journal)]

    def one(point):
        prepare()
        if os.path.exists(crash.LOG):
            os.unlink(crash.LOG)
        result = run(point.env)
        if not crash.killed(result):
            raise AssertionError(f"{point}: the command was not killed: {result!r}")
        point.what = (crash.log_lines() or ["?"])[-1]
        return check(point, result)

    return crash.run_points(enumerate_points, one)


def recorded(removals, socket):
    if removals == []:
        return "not recorded"
    if removals == [(socket, TREE)]:
        return "recorded"
    raise AssertionError(f"removals {removals}")


class RecoverRemovalKilled(ph.HeldHostTest):
    def refused_readback_with_a_tree(self):
        host = self.fresh_predecessor()
        host.misbehave(override={"inFlightCalls": 1})
        r = host.prepare()
        self.assertEqual((r.code, host.phase()), (1, "readback_verification_hold"), r)
        host.misbehave()
        stale_socket.Planted().plant(ph.SOCKET, TREE, *stale_socket.runtime_ids(ph.UNIT_PATH))
        self.before = stale_socket.untouched()
        self.fake.forget_calls()

    def test_recover_killed_in_the_removal_of_a_planted_tree(self):
        def run(env):
            return self.host.finish(RECOVER, env=env)

        def check(point, result):
            host = self.host
            again = host.finish(RECOVER)
            self.assertEqual(again.code, 0, again)
            status = json.loads(again.out)["status"]
            self.assertEqual(status, RECOVERED, again)
            self.assertEqual(host.phase(), RECOVERED)
            self.assertNoTemporaryTransport()
            self.assertEqual(host.running_image(), host.exe)
            self.assertEqual(stale_socket.untouched(), self.before)
            self.assertEqual(self.restarts(), 1, self.fake.verbs())
            outcome = f"{status}, {recorded(stale_socket.removals(ph.INNER_JOURNAL), ph.SOCKET)}"
            if crash.first_in_window(outcome):
                nxt = host.prepare()
                self.assertEqual(nxt.code, 0, nxt)
                self.assertEqual(json.loads(nxt.out)["status"], "materialized_held", nxt)
            return outcome

        points = windowed_sweep(self.refused_readback_with_a_tree, run, check, ph.SOCKET,
                                lambda name: name == os.path.basename(ph.INNER_JOURNAL))
        crash.print_table("linux-native-policy-recover removing a planted tree",
                          [(p, p.outcome) for p in points])
        # The tree's files and directories, each a point, then the record.
        self.assertGreater(len(points), 5)
        self.assertEqual(points[-1].outcome, f"{RECOVERED}, recorded")
        self.assertEqual({p.outcome for p in points},
                         {f"{RECOVERED}, recorded", f"{RECOVERED}, not recorded"})


class CaptureRemovalKilled(ucc.UninstallCaptureTest):
    def predecessor_with_a_tree(self):
        ucc.end_services()
        sandbox.reset()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.predecessor()
        uid, gid = stale_socket.runtime_ids(ucc.UNIT_PATH)
        stale_socket.make_socket_dir(CAPTURE_SOCKET, uid, gid)
        stale_socket.Planted().plant(CAPTURE_SOCKET, TREE, uid, gid)
        self.before = stale_socket.untouched()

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

        points = windowed_sweep(self.predecessor_with_a_tree, run, check, CAPTURE_SOCKET,
                                lambda name: name.startswith("uninstall-activation-"))
        crash.print_table("linux-native-policy-uninstall-capture removing a planted tree",
                          [(p, p.outcome) for p in points])
        self.assertGreater(len(points), 5)
        self.assertEqual(points[-1].outcome, "captured, recorded")
        self.assertEqual({p.outcome for p in points},
                         {"captured, recorded", "captured, not recorded"})


if __name__ == "__main__":
    sandbox.main()
