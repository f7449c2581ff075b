"""activate-host and the updater's update-transaction in the sandbox against the stand-in
systemctl, with stand-in host releases: the checks before anything is written, the updater unit
and its admission, the cut-over, the journal each failure leaves, and the resolution of an
attempt whose updater ended without recording an outcome. The post-activation rollback's
statuses are in test_activation_rollback.py, the kills in test_activation_crash.py; the same
flows under the real systemd are in tests/e2e/test_activation.py."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_fixture  # noqa: E402
import host_release  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
from activation_fixture import JOURNAL, UNRECORDED, UPDATER, UPDATER_PATH  # noqa: E402
from install_fixture import ATTESTATION, HEALTH, STATE, UNIT_DIR  # noqa: E402
from native_policy import CAS, NO_EXPLICIT_POLICY  # noqa: E402

UNRESOLVED = "an unresolved Harbex activation transaction already exists"
MISMATCH = "activation journal does not match updater transaction"


def exec_start(unit_text):
    return next(l for l in unit_text.splitlines() if l.startswith("ExecStart="))


class ActivateHost(activation_fixture.ActivationTest):
    def test_the_updater_cuts_the_service_over_to_the_staged_release(self):
        a, b = self.upgrade()
        inst, binding = activation_fixture.bound_installation(b, 2)
        doc = self.activated(b, extra=binding, delay=1)
        self.assertEqual(doc, {"schema": 1, "status": "updater_started", "device_id": "dev-1",
                               "target_path": b.target, "previous_path": a.target,
                               "release_state_path": STATE, "updater_service": UPDATER})
        self.assertEqual(self.updater_log(), "")  # update-transaction prints nothing
        self.assertRuns(b)
        st = self.assertState(2, desired=b.record(2), active=b.record(2), previous=a.record(1))
        self.assertEqual(self.attestation(), {"schema": 1, "high_water": 2, "active": st["active"],
                                              "desired": st["desired"], "updated_at": st["updated_at"]})
        journal = self.journal()
        self.assertEqual(list(journal), ["schema", "status", "device_id", "target", "previous_path",
                                         "prepared_at", "completed_at", "runtime_transaction"])
        self.assertEqual((journal["status"], journal["device_id"], journal["previous_path"]),
                         ("completed", "dev-1", a.target))
        self.assertEqual(journal["target"], st["active"])
        self.assertEqual(journal["runtime_transaction"], inst.binding())
        self.assertEqual(os.stat(JOURNAL).st_mode & 0o777, 0o600)
        # The updater unit runs the target itself, and stays in place afterwards.
        self.assertEqual(exec_start(sandbox.read(UPDATER_PATH).decode()),
                         f"ExecStart={b.target} update-transaction --expected-sha256={b.sha256} "
                         "--activation-delay-ms=1")
        self.assertEqual(os.stat(UPDATER_PATH).st_mode & 0o777, 0o644)
        self.assertIn(f"\nExecStart={b.target} run\n", self.unit_text())
        # The installer's transaction is left alone by a completed activation.
        with open(inst.journal_path) as f:
            self.assertEqual(json.load(f)["status"], "activated")

    def test_without_a_binding_the_journal_has_no_runtime_transaction(self):
        a, b = self.upgrade()
        self.activated(b)
        self.assertNotIn("runtime_transaction", self.journal())
        self.assertEqual(self.journal()["status"], "completed")
        # Without an expected digest the desired release is taken as it is.
        c = self.release("c", version="1.2.0")
        self.assertInstalled(self.install(c, sequence=3), "staged")
        self.activated(None)
        self.assertRuns(c)
        self.assertState(3, desired=c.record(3), active=c.record(3), previous=b.record(2))

    def test_refusals_in_order_write_nothing(self):
        other_root = os.path.join(sandbox.SCRATCH, "elsewhere")

        def nothing(a, b):
            pass

        def change_target(a, b):
            os.chmod(b.target, 0o755)
            with open(b.target, "ab") as f:
                f.write(b"changed")

        def candidate_runs(a, b):
            # The desired release runs, but the state's active release is another.
            subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
            text = self.unit_text().replace(a.target, b.target)
            sandbox.write(os.path.join(UNIT_DIR, self.UNIT), text)
            for verb in ("daemon-reload", "start"):
                args = [verb] + ([self.UNIT] if verb == "start" else [])
                subprocess.run([self.fake.PROGRAM, *args], env=self.fake.env(), check=True)
            time.sleep(0.2)

        def pending(a, b):
            self.pending_journal(b, 2, a)
            self.fake.set(UPDATER, ActiveState="active")

        def no_policy(a, b):
            # The running unit stops naming its explicit native policy after b was staged.
            os.unlink(os.path.join(UNIT_DIR, self.UNIT + ".d", native_policy.BRIDGE))
            subprocess.run([self.fake.PROGRAM, "daemon-reload"], env=self.fake.env(), check=True)

        cases = [
            # (name, arrange, activate keywords, message)
            ("no desired release", "fresh", {}, "no desired production host release is staged"),
            ("another requested digest", nothing, {"release": "a"},
             "desired host release does not match requested SHA-256"),
            ("the desired file changed on disk", change_target, {},
             "desired host release file no longer matches its admitted SHA-256"),
            ("the desired path outside the install root", nothing,
             {"env": {"HARBEX_HOST_INSTALL_ROOT": other_root}},
             "desired host release {b} is outside the canonical host release root " + other_root),
            ("the running image is not the active release", candidate_runs, {},
             "running Harbex image does not match the last verified active release"),
            ("the running image is not lifecycle-owned", "legacy", {},
             "running Harbex service image is not lifecycle-owned"),
            ("the installer transaction is not activated", "pending-transaction", {},
             "Linux runtime transaction does not bind the activation target"),
            ("the running unit names no explicit native policy", no_policy, {},
             NO_EXPLICIT_POLICY),
            ("an unresolved attempt while its updater runs", pending, {}, UNRESOLVED),
        ]
        for name, arrange, kw, message in cases:
            with self.subTest(name):
                self.fresh_host()
                extra = []
                if arrange == "fresh":
                    b = self.release("b")
                elif arrange == "legacy":
                    b = self.legacy_host()
                else:
                    a, b = self.upgrade()
                    if arrange == "pending-transaction":
                        _, extra = activation_fixture.bound_installation(b, 2, status="pending")
                    else:
                        arrange(a, b)
                before = self.files()
                release = a if kw.get("release") == "a" else b
                r = self.activate(release, extra=extra, env=kw.get("env"))
                self.assertFails(r, message.format(b=b.target))
                self.assertEqual(self.files(), before)
                self.assertNotIn(f"start {UPDATER}", self.fake.verbs())

    def test_a_policy_replaced_between_its_capture_and_its_check_is_refused(self):
        # The capture reads the policy once; the check right after it re-reads the unit (its
        # second full property show) and then the file. A same-bytes copy moved over the policy
        # in between is another file: carrying it would restore a policy nobody verified.
        a, b = self.upgrade()
        policy = native_policy.POLICY
        self.fake.forget_calls()
        calls = os.path.join(self.fake.state_dir, "calls.log")
        second_full_show = (f"tail -n1 {calls} | grep -q PassEnvironment && "
                            f"[ $(grep -c PassEnvironment {calls}) = 2 ]")
        replace = f"cp -p {policy} {policy}.new && mv {policy}.new {policy}"
        self.fake.on("show", ["/bin/sh", "-c", f"! {second_full_show} || {{ {replace}; }}"],
                     when="before")
        before = self.files()
        self.assertFails(self.activate(b), CAS)
        self.assertEqual(self.files(), before)
        self.assertNotIn(f"start {UPDATER}", self.fake.verbs())
        self.assertState(2, desired=b.record(2), active=a.record(1))
        self.assertRuns(a)

    def legacy_host(self):
        """A service running a legacy executable (outside the lifecycle-owned roots) and release
        b staged as sequence 1: desired b, nothing active."""
        legacy = os.path.join(sandbox.SCRATCH, "legacy", "harbex-agent")
        host_release.make(legacy, tag="legacy")
        a = self.release("a")
        self.assertInstalled(self.install(a, extra=["--allow-unsigned-canary"]), "running")
        # Staged while the unit still names a lifecycle-owned executable with a policy: the
        # capture of the predecessor's policy would refuse the legacy unit first.
        native_policy.publish(self.UNIT, self.fake)
        b = self.release("b")
        self.assertInstalled(self.install(b, sequence=1), "staged")
        text = self.unit_text().replace(a.target, legacy)
        subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
        sandbox.write(os.path.join(UNIT_DIR, self.UNIT), text)
        subprocess.run([self.fake.PROGRAM, "daemon-reload"], env=self.fake.env(), check=True)
        subprocess.run([self.fake.PROGRAM, "start", self.UNIT], env=self.fake.env(), check=True)
        # Until the legacy process has reported, its first health write could land in a test's
        # before-and-after comparison.
        pid = self.unit_state()["MainPID"]
        deadline = time.monotonic() + 10
        while not os.path.exists(HEALTH) or json.loads(sandbox.read(HEALTH)).get("pid") != pid:
            self.assertLess(time.monotonic(), deadline, "the legacy service never reported")
            time.sleep(0.02)
        return b

    def test_a_release_that_already_runs_is_marked_active_without_an_updater(self):
        a = self.release("a")
        self.assertInstalled(self.install(a, sequence=1), "running")
        os.unlink(ATTESTATION)
        before = self.state()
        r = self.activate(a)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout), {
            "schema": 1, "status": "already_active", "device_id": "dev-1", "target_path": a.target,
            "previous_path": a.target, "release_state_path": STATE})
        st = self.assertState(1, desired=a.record(1), active=a.record(1))
        self.assertNotEqual(st["updated_at"], before["updated_at"])
        self.assertEqual(self.attestation()["active"], st["active"])  # rewritten
        self.assertFalse(os.path.exists(JOURNAL))
        self.assertFalse(os.path.exists(UPDATER_PATH))

    def test_a_stopped_service_is_refused_with_the_running_image_error(self):
        a, b = self.upgrade()
        subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
        self.assertFails(self.activate(b), f"service {self.UNIT} is not running")
        self.assertFalse(os.path.exists(JOURNAL))

    def test_the_delay_in_the_updater_command_line(self):
        cases = [("1500", "1500"), ("0", "5000"), ("-7", "5000"),
                 # Milliseconds whose nanoseconds do not fit count as no delay given.
                 ("9223372036854775807", "5000"), ("9223372036854", "9223372036854")]
        for given, written in cases:
            with self.subTest(given):
                self.fresh_host()
                self.updater_env(HARBEX_STANDIN_AGENT="/bin/true")  # no transaction runs
                a, b = self.upgrade()
                self.activate(b, delay=given)
                self.assertEqual(exec_start(sandbox.read(UPDATER_PATH).decode()).split()[-1],
                                 f"--activation-delay-ms={written}")

    def test_the_updater_unit_and_its_admission(self):
        not_running = "Harbex updater service did not enter running state"
        stopped = "Harbex updater service stopped before transaction admission"
        busy = "a Harbex Linux updater transaction is already active"
        foreign = "existing Harbex updater unit is not lifecycle-owned"
        cases = [
            # (name, arrange, message)
            ("seen failed before active", lambda: self.pin_updater_after_start(ActiveState="failed"),
             stopped),
            ("seen inactive before active",
             lambda: self.pin_updater_after_start(ActiveState="inactive"), stopped),
            ("never active within 10 s",
             lambda: self.pin_updater_after_start(ActiveState="activating"), not_running),
            ("already active", lambda: self.fake.set(UPDATER, ActiveState="active"), busy),
            ("an existing unit running something else",
             lambda: sandbox.write(UPDATER_PATH, "[Service]\nExecStart=/usr/bin/true\n"), foreign),
        ]
        for name, arrange, message in cases:
            with self.subTest(name):
                self.fresh_host()
                self.updater_env(HARBEX_STANDIN_AGENT="/bin/true")
                a, b = self.upgrade()
                self.fake.forget_calls()
                arrange()
                before = sandbox.read(UPDATER_PATH) if os.path.exists(UPDATER_PATH) else None
                self.assertFails(self.activate(b), message)
                journal = self.journal()
                self.assertEqual((journal["status"], journal["failure"]), ("admission_failed", message))
                self.assertIn("completed_at", journal)
                self.assertRuns(a)  # the old service was never touched
                if message == foreign:
                    self.assertEqual(sandbox.read(UPDATER_PATH), before)  # left in place
                if message in (busy, foreign):
                    self.assertNotIn(f"start {UPDATER}", self.fake.verbs())
        # A failed admission does not block the next attempt.
        self.updater_env()
        os.unlink(UPDATER_PATH)
        self.activated(b)
        self.assertEqual(self.journal()["status"], "completed")

    def test_a_journal_that_does_not_read_does_not_block(self):
        for name, text in [("malformed", "{not json"), ("schema 2", json.dumps({"schema": 2}))]:
            with self.subTest(name):
                self.fresh_host()
                a, b = self.upgrade()
                sandbox.write(JOURNAL, text, mode=0o600)
                self.activated(b)
                self.assertEqual(self.journal()["status"], "completed")
                self.assertRuns(b)

    def test_systemctl_stop_during_the_delay_ends_the_attempt_before_cutover(self):
        a, b = self.upgrade()
        r = self.activate(b, delay=60000)
        self.assertEqual(r.code, 0, r)
        time.sleep(0.5)
        subprocess.run([self.fake.PROGRAM, "stop", UPDATER], env=self.fake.env(), check=True)
        self.assertEqual(self.wait_updater().strip(), "context canceled")
        journal = self.journal()
        self.assertEqual((journal["status"], journal["failure"]), ("failed_before_cutover", "context canceled"))
        self.assertRuns(a)
        self.assertState(2, desired=b.record(2), active=a.record(1))
        # Nothing is unresolved: the next activation goes ahead.
        self.activated(b)
        self.assertRuns(b)


class UnrecordedAttempts(activation_fixture.ActivationTest):
    """An updater that ended without recording an outcome, while its unit no longer runs."""

    def test_the_host_shows_how_far_the_dead_updater_got(self):
        rolled_back = f"activation failed and rolled back: {UNRECORDED}"
        cases = ["before the cut-over", "after mark active", "service stopped", "candidate running"]
        for name in cases:
            with self.subTest(name):
                self.fresh_host()
                a, b = self.upgrade()
                if name == "after mark active":
                    self.activated(b)
                    journal = dict(self.journal(), status="pending")
                    del journal["completed_at"]
                    self.write_journal(journal)
                    os.unlink(ATTESTATION)
                else:
                    self.pending_journal(b, 2, a)
                if name == "service stopped":
                    subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
                if name == "candidate running":
                    r = self.lifecycle(["register-service", f"--service-executable={b.target}"])
                    self.assertEqual(r.code, 0, r)
                    subprocess.run([self.fake.PROGRAM, "restart", self.UNIT], env=self.fake.env(),
                                   check=True)
                # The updater unit is gone, as after a reboot.
                r = self.activate(b)
                journal = self.journal()
                if name == "before the cut-over":
                    # Nothing was changed: recorded as such, and this activation goes ahead.
                    self.assertEqual(json.loads(r.stdout)["status"], "updater_started", r)
                    self.wait_updater()
                    self.assertEqual(self.journal()["status"], "completed")
                    self.assertRuns(b)
                elif name == "after mark active":
                    self.assertEqual(json.loads(r.stdout)["status"], "already_active", r)
                    self.assertEqual(journal["status"], "completed")
                    self.assertNotIn("failure", journal)
                    self.assertEqual(self.attestation()["active"]["sha256"], b.sha256)
                    self.assertRuns(b)
                else:
                    # Between the stop and mark active: rolled back, and this activation refused.
                    self.assertFails(r, rolled_back)
                    self.assertEqual((journal["status"], journal["failure"]), ("rolled_back", UNRECORDED))
                    self.assertRuns(a)
                    self.assertState(2, desired=a.record(1), active=a.record(1))
                    self.assertIn(f"\nExecStart={a.target} run\n", self.unit_text())
                    again = self.activate(a)
                    self.assertEqual(json.loads(again.stdout)["status"], "already_active", again)


class UpdateTransaction(activation_fixture.ActivationTest):
    """update-transaction run by hand, as the updater unit would run it."""

    def transaction(self, release, user="root", env=None, delay=1, **faults):
        full = {"HARBEX_UPDATE_TRANSACTION": "1", "INVOCATION_ID": "0123abcd"}
        full.update(env or {})
        return self.lifecycle(["update-transaction", f"--expected-sha256={release.sha256}",
                               f"--activation-delay-ms={delay}"], env=full, user=user, **faults)

    def test_the_guard(self):
        a = self.release("a")
        outside = "update-transaction must run under the Harbex updater service"
        cases = [
            ("not in updater mode", {"HARBEX_UPDATE_TRANSACTION": None}, "root", outside),
            ("updater mode is not exactly 1", {"HARBEX_UPDATE_TRANSACTION": "true"}, "root", outside),
            ("not root", {}, "nobody", "Harbex Linux update transaction must run as root"),
            ("no INVOCATION_ID", {"INVOCATION_ID": None}, "root",
             "Harbex Linux update transaction must run under systemd"),
            ("a blank INVOCATION_ID", {"INVOCATION_ID": " \t"}, "root",
             "Harbex Linux update transaction must run under systemd"),
            # All three: the transaction runs, and fails on the missing journal.
            ("under the updater", {}, "root",
             f"open {JOURNAL}: no such file or directory"),
        ]
        os.makedirs(os.path.dirname(JOURNAL))
        for name, env, user, message in cases:
            with self.subTest(name):
                self.assertFails(self.transaction(a, user=user, env=env), message)

    def test_a_journal_for_another_attempt_is_left_alone(self):
        a, b = self.upgrade()
        for status, digest in [("pending", a.sha256), ("completed", b.sha256), ("admission_failed", b.sha256)]:
            with self.subTest(status=status, digest=digest):
                self.pending_journal(b, 2, a, status=status)
                before = sandbox.read(JOURNAL)
                self.assertFails(self.transaction(a if digest == a.sha256 else b), MISMATCH)
                self.assertEqual(sandbox.read(JOURNAL), before)
        self.assertRuns(a)

    def test_each_failure_before_the_cutover_is_recorded_and_changes_nothing_else(self):
        gone = "/opt/harbex/agent/releases/gone/harbex-agent"

        def change_target(a, b):
            with open(b.target, "ab") as f:
                f.write(b"changed")

        cases = [
            # (name, journal changes, arrange, faults, message)
            ("desired changed", {"target": "version"}, None, {},
             "desired release changed before updater transaction"),
            ("target changed on disk", {}, change_target, {},
             "activation target SHA-256 changed before cutover"),
            ("previous path not lifecycle-owned", {"previous_path": "/usr/bin/harbex-agent"}, None,
             {}, "activation transaction references an unowned executable path"),
            ("previous image gone", {"previous_path": gone}, None, {},
             f"previous host image is unavailable: stat {gone}: no such file or directory"),
            ("the stop of the old service fails", {}, None, {"fail": "stop"},
             f"systemctl stop {self.UNIT}: exit status 1: Failed to stop: injected failure"),
        ]
        for name, changes, arrange, faults, message in cases:
            with self.subTest(name):
                self.fresh_host()
                a, b = self.upgrade()
                doc = self.pending_journal(b, 2, a)
                if changes.get("target") == "version":
                    doc["target"]["version"] = "9.9.9"
                elif changes:
                    doc.update(changes)
                self.write_journal(doc)
                if arrange:
                    arrange(a, b)
                state = sandbox.read(STATE)
                self.assertFails(self.transaction(b, **faults), message)
                journal = self.journal()
                self.assertEqual((journal["status"], journal["failure"]), ("failed_before_cutover", message))
                unchanged = ("status", "failure", "completed_at")
                self.assertEqual({k: v for k, v in journal.items() if k not in unchanged},
                                 {k: v for k, v in doc.items() if k not in unchanged})
                self.assertEqual(sandbox.read(STATE), state)
                self.assertRuns(a)

    def test_a_signal_during_the_delay_is_recorded_as_a_cancellation(self):
        a, b = self.upgrade()
        self.pending_journal(b, 2, a)
        env = sandbox.base_env(dict(self.fake.env(), HARBEX_UPDATE_TRANSACTION="1", INVOCATION_ID="x"))
        p = subprocess.Popen([sandbox.AGENT, "update-transaction", f"--expected-sha256={b.sha256}",
                              "--activation-delay-ms=60000"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        # Into the delay: the transaction takes its signals first (a slow start, under the
        # sanitizers on a loaded machine, can take longer than the second waited below).
        deadline = time.monotonic() + 60
        while not takes_signal(p.pid, signal.SIGTERM) and p.poll() is None:
            self.assertLess(time.monotonic(), deadline, "update-transaction never took SIGTERM")
            time.sleep(0.02)
        time.sleep(1)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, out, err), (1, b"", b"context canceled\n"))
        journal = self.journal()
        self.assertEqual((journal["status"], journal["failure"]), ("failed_before_cutover", "context canceled"))
        self.assertRuns(a)


def takes_signal(pid, sig):
    """The process catches or blocks `sig` (a handler, or a signalfd behind a blocked mask)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except FileNotFoundError:
        return False
    mask = 1 << (int(sig) - 1)
    return bool((int(fields["SigCgt"], 16) | int(fields["SigBlk"], 16)) & mask)


if __name__ == "__main__":
    sandbox.main()
