"""A runtime that reports, as its implicit native config path, a file that is already there costs
at most the attempt it answered, in the sandbox against the stand-in systemctl
(preservation_host.py): prepare judges the destination before it records the intent to create
the policy file there, so its refusal leaves the journal at its readback phase, which recover
takes down; and a host an earlier release left at "policy_create_intent" over such a file is
cleared by one recover, which leaves the file exactly as it is and records what it found there.
The file's bytes, owner, mode, links and times never change. A kill of that recover at each of
its durable steps and systemd calls, and recover run again, ends the same way."""

import base64
import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import preservation_host as ph  # noqa: E402
import sandbox  # noqa: E402
from preservation_host import RECOVER  # noqa: E402

RECOVERED = "activation_recovered"
# The activation recovery's window that asks for the operator (test_native_policy_recover_early_crash.py).
RESTART_WINDOW = "recovery_restart_call_intent"
RESTART_HOLD = "native policy activation recovery HOLD: inner readback recovery did not complete"
BY_HAND = "by hand: reload, restart, recover"
# A root file in a root directory, as the runtime (root on this privileged host) could name.
ROOT_FILE = "/var/lib/harbex/someone-elses.json"
OCCUPIED = ("/etc/passwd", ph.CONFIG, ROOT_FILE)
# What an earlier release journaled at its intent: a plan of its own for the reported path.
PLAN_BYTES = b'{"allowedDirectories":[],"allowedFiles":[],"blockedCommands":[]}\n'


def fingerprint(path):
    """What must not change about a file the agent finds in its way (its change time is left
    out: the service, restarted by recover, settles the owner of its own configuration again)."""
    st = os.lstat(path)
    return (sandbox.read(path), st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_nlink,
            st.st_mtime_ns)


def occupants(journal):
    return [(e["Path"], e["FileType"]) for e in journal.get("Events") or []
            if e["Phase"] == "policy_destination_occupied"]


class OccupiedDestination(ph.HeldHostTest):
    def refused_at_the_destination(self, path):
        """prepare on a fresh host whose runtime reports `path`: refused before the intent, the
        journal at "readback_pending"."""
        host = self.fresh_predecessor()
        if path == ROOT_FILE:
            sandbox.write(ROOT_FILE, '{"owner": "someone else"}\n', mode=0o640)
        host.misbehave(override={"nativeConfigPath": path})
        r = host.prepare()
        host.misbehave()
        self.assertEqual((r.code, r.err),
                         (1, f"native policy create-new conflict: open {path}: file exists\n"), r)
        self.assertEqual(host.phase(), "readback_pending")
        self.assertEqual(host.journal()["PolicyPath"], "")
        return host

    def left_by_an_earlier_release(self, path):
        """The journal as an earlier release left it: its intent to create the policy file at
        `path`, recorded over the file that was already there."""
        host = self.refused_at_the_destination(path)
        journal = host.journal()
        journal.update(Phase="policy_create_intent", PolicyPath=path,
                       PolicyHash=hashlib.sha256(PLAN_BYTES).hexdigest(),
                       PolicyBytes=base64.b64encode(PLAN_BYTES).decode(),
                       ScopeFingerprint="f" * 64, ObservedEpoch="epoch-1",
                       ObservedSession="session-1", ObservedAt="2026-12-18T04:00:00Z",
                       ReportHash="e" * 64)
        sandbox.write(ph.JOURNAL, json.dumps(journal, indent=2) + "\n", mode=0o600)
        return host

    def assertRecoveredAround(self, r, path, before, statuses=(RECOVERED,)):
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertIn(json.loads(r.out)["status"], statuses, r)
        self.assertEqual(self.host.phase(), RECOVERED)
        self.assertNoTemporaryTransport()
        self.assertEqual(self.host.running_image(), self.host.exe)
        self.assertEqual(fingerprint(path), before)

    def assertNextPrepared(self):
        r = self.host.prepare()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out)["status"], "materialized_held", r)

    def test_an_existing_file_is_refused_before_the_intent_and_recover_takes_the_attempt_down(self):
        for path in OCCUPIED:
            with self.subTest(path=path):
                host = self.refused_at_the_destination(path)
                before = fingerprint(path)
                self.assertRecoveredAround(host.finish(RECOVER), path, before)
                self.assertEqual(occupants(host.journal()), [])
                self.assertNextPrepared()
                self.assertEqual(fingerprint(path), before)

    def test_an_intent_an_earlier_release_left_over_an_existing_file_is_cleared_by_one_recover(self):
        for path in OCCUPIED:
            with self.subTest(path=path):
                host = self.left_by_an_earlier_release(path)
                before = fingerprint(path)
                self.assertRecoveredAround(host.finish(RECOVER), path, before)
                journal = host.journal()
                self.assertEqual(occupants(journal), [(path, "regular")])
                # The observation it recorded is dropped with the attempt.
                self.assertEqual((journal["PolicyPath"], journal["PolicyBytes"]), ("", None))
                self.assertNextPrepared()
                self.assertEqual(fingerprint(path), before)

    def test_the_recover_of_such_an_intent_killed_at_each_step_ends_the_same_when_run_again(self):
        # The hand-off is the first durable step; the rest is the activation recovery's, with its
        # one window that asks for the operator (the restart's intent recorded, the restart not
        # seen: docs/crash-windows.md), whose way out is taken here as there.
        path = ph.CONFIG

        def prepare():
            self.left_by_an_earlier_release(path)
            self.before = fingerprint(path)
            self.held_pid = self.host.main_pid()
            self.fake.forget_calls()

        def run(env):
            return self.host.finish(RECOVER, env=env)

        def check(point, result):
            host = self.host
            again = host.finish(RECOVER)
            prefix = ""
            if again.code != 0:
                self.assertEqual((again.err.strip(), host.inner_phase()),
                                 (RESTART_HOLD, RESTART_WINDOW), again)
                self.assertEqual(host.main_pid(), self.held_pid)
                host.systemctl("daemon-reload")
                host.start("restart")
                prefix = f"refused: {again.err.strip()}; {BY_HAND} -> "
                again = host.finish(RECOVER)
            # Killed after its last write, the rerun finds the attempt already recovered.
            self.assertRecoveredAround(again, path, self.before,
                                       (RECOVERED, "already_" + RECOVERED))
            self.assertEqual(self.restarts(), 1, self.fake.verbs())
            self.assertLessEqual(len(occupants(host.journal())), 1)
            self.assertEqual(crash.temporaries_left(os.path.dirname(ph.JOURNAL)), [])
            return prefix + RECOVERED

        points = crash.sweep(prepare, run, check, calls=lambda: self.fake.verbs())
        crash.print_table("linux-native-policy-recover of an intent over an existing file",
                          [(p, p.outcome) for p in points])
        self.assertGreater(len(points), 3)
        self.assertEqual([p for p in points if not p.outcome.endswith(RECOVERED)], [])
        self.assertEqual([p.kind for p in points if BY_HAND in p.outcome], ["write", "systemctl"])
        # The first write is the hand-off: killed there, the rerun still finds the file and hands
        # the attempt off itself.
        self.assertIn("preservation.json", points[0].what)


if __name__ == "__main__":
    sandbox.main()
