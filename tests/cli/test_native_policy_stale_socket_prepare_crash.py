"""linux-native-policy-prepare removing a stale tree that the runtime user left at the readback
socket path, killed with SIGKILL after each durable step of the removal (every unlink, rmdir and
move of the tree) and after the journal write that records it, in the sandbox against the
stand-in systemctl (stale_socket.py), then run again as the installer does:

- the removal before the readback channel exists (the tree there when prepare starts), recorded
  by the channel's activation journal; then recover;
- the removal by the terminal archive of a recovered attempt, recorded in the attempt's
  activation journal, or in its preservation journal when the attempt never made one; then
  prepare again.

Each ends as without the kill: the attempt closed, the tree gone, what its links named
untouched, no writer's temporary left, the removal recorded unless the kill fell after the
removal and before its record (which loses only the record), every journal of the attempt in its
archive, and a prepare that succeeds. Only the points from the removal's first step to its
record are killed: those of a prepare before and after them are swept without a planted object
(test_native_policy_prepare_crash.py)."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
import stale_socket  # noqa: E402
from preservation_host import RECOVER  # noqa: E402

RECOVERED = "activation_recovered"
HELD = "materialized_held"
REMOVED = [(ph.SOCKET, "directory")]
OUTER = os.path.basename(ph.JOURNAL)
INNER = os.path.basename(ph.INNER_JOURNAL)
PRIVATE = os.path.dirname(ph.JOURNAL)


def journals():
    """The attempt's journals in place: {file name: document}."""
    return {os.path.basename(p): json.loads(sandbox.read(p))
            for p in (ph.JOURNAL, ph.INNER_JOURNAL) if os.path.exists(p)}


def recorded(docs):
    """Which of the journals `docs` ({file name: document}) records the removal, if any."""
    where = []
    for name in sorted(docs):
        for r in stale_socket.removals_in(docs[name]):
            if r != REMOVED[0]:
                raise AssertionError(f"{name} records the removal {r}")
            where.append(name)
    if len(where) > 1:
        raise AssertionError(f"the removal recorded more than once: {docs}")
    return f"recorded in {where[0]}" if where else "not recorded"


def without_removals(docs):
    """`docs` without what recording a removal changes: its event and the time of the write."""
    return {name: {**{k: v for k, v in doc.items() if k != "UpdatedAt"},
                   "Events": [e for e in doc.get("Events") or []
                              if e["Phase"] != "stale_socket_removed"]}
            for name, doc in docs.items()}


class StaleTreeTest(ph.HeldHostTest):
    def plant_tree(self):
        self.before = stale_socket.plant_tree()
        self.fake.forget_calls()

    def assertHeldAndArchived(self, r, docs):
        """prepare ended "materialized_held" on the published policy, after moving the recovered
        attempt's journals `docs` ({file name: document}, as they were before it) into one
        complete archive, changed at most by the record of a removal of its own; and nothing
        the removal or a writer left is in place. Returns the archived journals."""
        host = self.host
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out)["status"], HELD, r)
        self.assertEqual(host.phase(), HELD)
        self.assertEqual(ph.sha256(sandbox.read(ph.POLICY)), host.journal()["PolicyHash"])
        ((_, complete, archived),) = stale_socket.archived(ph.PROFILE_ROOT)
        self.assertTrue(complete)
        self.assertEqual(without_removals(archived), without_removals(docs))
        if recorded(docs) != "not recorded":
            self.assertEqual(archived, docs)
        self.assertEqual(stale_socket.untouched(), self.before)
        self.assertEqual(crash.temporaries_left(ph.PROFILE_ROOT, PRIVATE, ph.DROP_INS,
                                                os.path.dirname(ph.SOCKET)), [])
        return archived


class PrepareRemovalKilled(StaleTreeTest):
    def predecessor_with_a_tree(self):
        self.fresh_predecessor()
        self.plant_tree()

    def test_prepare_killed_in_the_removal_before_the_channel(self):
        def run(env):
            return self.host.prepare(env=env)

        def check(point, result):
            # The kill fell before the channel's restart: recover closes the attempt without
            # one, and whatever the kill left of the tree goes with it, recorded in the
            # preservation journal when no activation journal was made.
            host = self.host
            again = host.finish(RECOVER)
            self.assertEqual((again.code, again.err), (0, ""), again)
            self.assertEqual(json.loads(again.out)["status"], RECOVERED, again)
            self.assertEqual(host.phase(), RECOVERED)
            self.assertNoTemporaryTransport()
            self.assertEqual(host.running_image(), host.exe)
            self.assertEqual(self.restarts(), 0, self.fake.verbs())
            self.assertEqual(stale_socket.untouched(), self.before)
            self.assertEqual(crash.temporaries_left(PRIVATE, os.path.dirname(ph.SOCKET)), [])
            docs = journals()
            outcome = f"{RECOVERED}, {recorded(docs)}"
            if crash.first_in_window(outcome):
                self.assertHeldAndArchived(host.prepare(), docs)
            return outcome

        points = stale_socket.windowed_sweep(self.predecessor_with_a_tree, run, check, ph.SOCKET,
                                             lambda name: name == INNER)
        stale_socket.assert_window(
            self, "linux-native-policy-prepare removing a planted tree, then recover", points,
            f"{RECOVERED}, recorded in {INNER}",
            {f"{RECOVERED}, {where}"
             for where in (f"recorded in {INNER}", f"recorded in {OUTER}", "not recorded")})


class ArchiveRemovalKilled(StaleTreeTest):
    def recovered_attempt(self):
        """A refused readback, recovered: the attempt closed with both journals."""
        host = self.fresh_predecessor()
        stale_socket.refuse_readback(host)
        r = host.finish(RECOVER)
        self.assertEqual((r.code, host.phase(), host.inner_phase()), (0, RECOVERED, "recovered"),
                         r)
        self.plant_tree()

    def recovered_attempt_without_a_channel(self):
        """An activation refused before it made its journal, recovered: the attempt closed with
        its preservation journal only."""
        host = self.fresh_predecessor()
        stale_socket.refuse_activation_before_its_journal(host)
        r = host.finish(RECOVER)
        self.assertEqual((r.code, host.phase(), host.inner_phase()), (0, RECOVERED, None), r)
        self.plant_tree()

    def sweep(self, recovered_attempt, phases, record):
        """prepare killed in the archive's removal of the attempt's tree, then prepare again:
        it archives the attempt (its journals at `phases`, {file name: phase}) and starts anew.
        `record` names the journal that records the removal."""
        def run(env):
            return self.host.prepare(env=env)

        def check(point, result):
            docs = journals()
            self.assertEqual({name: doc["Phase"] for name, doc in docs.items()}, phases)
            archived = self.assertHeldAndArchived(self.host.prepare(), docs)
            return f"{HELD}, {recorded(archived)}"

        points = stale_socket.windowed_sweep(recovered_attempt, run, check, ph.SOCKET,
                                             lambda name: name == record)
        # Killed after the tree was gone and before its record, the rerun finds nothing to
        # remove; killed before, it removes what is left and records that.
        stale_socket.assert_window(
            self, f"linux-native-policy-prepare archiving an attempt ({record} records the "
            "removal), then prepare", points, f"{HELD}, recorded in {record}",
            {f"{HELD}, recorded in {record}", f"{HELD}, not recorded"})

    def test_prepare_killed_in_the_archive_removal_recorded_by_the_activation_journal(self):
        self.sweep(self.recovered_attempt, {OUTER: RECOVERED, INNER: "recovered"}, INNER)

    def test_prepare_killed_in_the_archive_removal_recorded_by_the_preservation_journal(self):
        self.sweep(self.recovered_attempt_without_a_channel, {OUTER: RECOVERED}, OUTER)


if __name__ == "__main__":
    sandbox.main()
