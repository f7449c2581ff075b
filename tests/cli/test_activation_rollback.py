"""The ways back from an activation, in the sandbox against the stand-in systemctl: the
post-activation rollback's status for a failure at each of its steps, abort-linux-activation
with each of its proofs broken in turn and its receipt read back from disk, and rollback-host."""

import json
import os
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_fixture  # noqa: E402
import crash  # noqa: E402
import sandbox  # noqa: E402
from activation_fixture import JOURNAL  # noqa: E402
from install_fixture import ATTESTATION, CONFIG, STATE  # noqa: E402

START_FAILED = "Harbex systemd service entered failed state during startup"
ABORT_CAUSE = "installer requested post-activation abort"
NOT_COMPLETED = "Linux activation abort does not match a completed native transaction"


class RollbackStatuses(activation_fixture.ActivationTest):
    """update-transaction of a candidate whose start fails, run as the updater unit runs it, with
    one step of the rollback after it failing in turn."""

    def transaction(self, release, env=None, **faults):
        full = {"HARBEX_UPDATE_TRANSACTION": "1", "INVOCATION_ID": "0123abcd"}
        full.update(env or {})
        return self.lifecycle(["update-transaction", f"--expected-sha256={release.sha256}",
                               "--activation-delay-ms=1"], env=full, **faults)

    def failing_candidate(self, bind=False, predecessor_device=None):
        """Release a running, b (whose start fails) staged and handed to the updater."""
        self.fresh_host()
        a, b = self.upgrade(mode="exit")
        changes = {}
        if bind:
            inst, _ = activation_fixture.bound_installation(b, 2)
            changes["runtime_transaction"] = inst.binding()
        if predecessor_device:
            changes["device_id"] = predecessor_device
        self.pending_journal(b, 2, a, **changes)
        self.fake.forget_calls()
        return a, b

    def state_write(self):
        """The shim's number of the update transaction's first replacement of the release state."""
        a, b = self.failing_candidate()
        crash.durable_calls(lambda: None, lambda env: self.transaction(b, env=env))
        return next(int(n) for n, op, *paths in (l.split() for l in crash.log_lines())
                    if op.startswith("rename") and paths[1] == STATE)

    def test_the_status_of_a_failure_at_each_step(self):
        stop = f"systemctl stop {self.UNIT}: exit status 1: Failed to stop: injected failure"
        start = f"systemctl start {self.UNIT}: exit status 1: Failed to start: injected failure"
        io_error = "input/output error"
        refusal = "runtime attestation is not a root-owned 0644 regular file"
        n = self.state_write()
        cases = [
            # (name, arrangement, status, failure, message, whether the predecessor runs after)
            ("every step succeeds", {}, "rolled_back", START_FAILED,
             f"activation failed and rolled back: {START_FAILED}", True),
            ("the candidate's stop", {"faults": {"fail": "stop:2"}}, "rollback_stop_failed",
             f"activation={START_FAILED} stop={stop}",
             f"activation failed and candidate stop failed before runtime rollback: "
             f"activation={START_FAILED} stop={stop}", False),
            ("the installer's helper", {"bind": True, "env": {"HARBEX_HELPER_MODE": "fail"}},
             "rollback_runtime_failed",
             f"activation={START_FAILED} runtime=Linux runtime transaction rollback failed",
             "activation failed and runtime rollback failed before predecessor restart: "
             f"activation={START_FAILED} runtime=Linux runtime transaction rollback failed", False),
            ("the release state", {"env": crash.env(fail_at=n)}, "rollback_state_failed",
             rf"activation={START_FAILED} state=rename \S+ {STATE}: {io_error}",
             "activation failed; release state rollback failed before predecessor restart: "
             rf"activation={START_FAILED} state=rename \S+ {STATE}: {io_error}", False),
            ("the attestation", {"attestation_mode": 0o640}, "rollback_attestation_failed",
             f"activation={START_FAILED} attestation={refusal}",
             "activation failed; attestation write failed before predecessor restart: "
             f"activation={START_FAILED} attestation={refusal}", False),
            ("the predecessor's start", {"faults": {"fail": "start:2"}}, "rollback_failed",
             f"activation={START_FAILED} register=<nil> start={start} ready=<nil>",
             f"activation failed and rollback failed: activation={START_FAILED} register=<nil> "
             f"start={start} ready=<nil>", False),
        ]
        for name, arrange, status, failure, message, restored in cases:
            with self.subTest(name):
                a, b = self.failing_candidate(bind=arrange.get("bind", False))
                if "attestation_mode" in arrange:
                    os.chmod(ATTESTATION, arrange["attestation_mode"])
                r = self.transaction(b, env=arrange.get("env"), **arrange.get("faults", {}))
                self.assertEqual((r.code, r.out), (1, ""), r)
                self.assertRegex(r.err.strip(), f"^{message}$")
                journal = self.journal()
                self.assertEqual(journal["status"], status)
                self.assertRegex(journal["failure"], f"^{failure}$")
                self.assertIn("completed_at", journal)
                if restored:
                    self.assertRuns(a)
                    self.assertState(2, desired=a.record(1), active=a.record(1))
                    self.assertEqual(self.attestation()["active"]["sha256"], a.sha256)
                    self.assertIn(f"\nExecStart={a.target} run\n", self.unit_text())
                else:
                    self.assertIsNone(self.running_image())

    def test_a_predecessor_that_never_becomes_ready(self):
        # The journal names another device than the one the restored predecessor serves.
        a, b = self.failing_candidate(predecessor_device="dev-other")
        timeout = "Harbex Linux agent did not meet image and broker-readiness checks before timeout"
        r = self.transaction(b)
        failure = f"activation={START_FAILED} register=<nil> start=<nil> ready={timeout}"
        self.assertFails(r, f"activation failed and rollback failed: {failure}")
        journal = self.journal()
        self.assertEqual((journal["status"], journal["failure"]), ("rollback_failed", failure))
        self.assertRuns(a)  # running, but never proven ready

    def test_a_rollback_without_a_transaction_runs_no_helper(self):
        log = os.path.join(sandbox.SCRATCH, "helper.log")
        a, b = self.failing_candidate()
        r = self.transaction(b, env={"HARBEX_HELPER_LOG": log})
        self.assertFails(r, f"activation failed and rolled back: {START_FAILED}")
        self.assertFalse(os.path.exists(log))

    def test_a_rollback_through_the_updater_unit(self):
        self.fresh_host()
        a, b = self.upgrade(mode="exit")
        inst, binding = activation_fixture.bound_installation(b, 2)
        self.activated(b, extra=binding)
        self.assertEqual(self.updater_log().strip(), f"activation failed and rolled back: {START_FAILED}")
        self.assertEqual((self.journal()["status"], self.journal()["failure"]), ("rolled_back", START_FAILED))
        self.assertRuns(a)
        with open(inst.journal_path) as f:
            self.assertEqual(json.load(f)["status"], "rolled_back")  # before the predecessor started
        self.assertFalse(os.path.lexists(os.path.join(inst.root, "current")))


class AbortLinuxActivation(activation_fixture.ActivationTest):
    def completed(self, **installation):
        """Release a ran; b was activated through the updater, bound to its installer transaction."""
        a, b = self.upgrade()
        inst, binding = activation_fixture.bound_installation(b, 2, **installation)
        self.activated(b, extra=binding)
        self.assertEqual(self.journal()["status"], "completed")
        return a, b, inst, binding

    def abort(self, release, binding, sha256=None, **kw):
        return self.lifecycle(["abort-linux-activation",
                               f"--expected-sha256={sha256 or release.sha256}"] + binding, **kw)

    def test_an_abort_returns_the_host_to_the_predecessor(self):
        a, b, inst, binding = self.completed()
        r = self.abort(b, binding)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout), {
            "schema": 1, "status": "rolled_back", "device_id": "dev-1", "target_path": b.target,
            "previous_path": a.target, "release_state_path": STATE})
        self.assertRuns(a)
        self.assertState(2, desired=a.record(1), active=a.record(1))
        self.assertEqual(self.attestation()["active"]["sha256"], a.sha256)
        journal = self.journal()
        self.assertEqual((journal["status"], journal["failure"]), ("rolled_back", ABORT_CAUSE))
        with open(inst.journal_path) as f:
            self.assertEqual(json.load(f)["status"], "rolled_back")
        # Once: a second abort finds no completed activation.
        before = self.files()
        self.assertFails(self.abort(b, binding), NOT_COMPLETED)
        self.assertEqual(self.files(), before)

    def test_each_proof_broken_in_turn_changes_nothing(self):
        def edit_journal(**changes):
            def arrange(a, b, inst):
                doc = self.journal()
                for key, value in changes.items():
                    if key == "transaction_helper":
                        doc["runtime_transaction"]["helper"] = value
                    elif value is None:
                        del doc[key]
                    else:
                        doc[key] = value
                self.write_journal(doc)
            return arrange

        def stage_another(a, b, inst):
            c = self.release("c", version="1.2.0")
            self.assertInstalled(self.install(c, sequence=3), "staged")

        def stop(a, b, inst):
            subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)

        cases = [
            # (name, arrange, abort keywords, message)
            ("not root", None, {"user": "nobody"}, "Linux activation abort requires root"),
            ("an upper-case digest", None, {"sha256": "upper"},
             "Linux activation abort requires an exact candidate SHA-256"),
            ("a blank binding flag", None, {"binding": ["--runtime-transaction-id= "]},
             "Linux activation abort requires an exact runtime transaction binding"),
            ("no configuration", lambda a, b, inst: os.unlink(CONFIG), {}, "no Harbex agent config found"),
            ("the updater runs",
             lambda a, b, inst: self.fake.set(activation_fixture.UPDATER, ActiveState="activating"), {},
             "refusing Linux activation abort while native updater is active"),
            ("no journal", lambda a, b, inst: os.unlink(JOURNAL), {},
             f"open {JOURNAL}: no such file or directory"),
            ("a journal that is not completed", edit_journal(status="failed_before_cutover"), {},
             NOT_COMPLETED),
            ("another candidate digest", None, {"sha256": "f" * 64}, NOT_COMPLETED),
            ("a journal without a transaction", edit_journal(runtime_transaction=None), {},
             NOT_COMPLETED),
            ("another device", edit_journal(device_id="dev-2"), {},
             "Linux activation abort journal device does not match enrolled configuration"),
            ("the installer's transaction no longer activated",
             lambda a, b, inst: inst.write_journal(status="committed"), {},
             "Linux runtime transaction does not bind the activation target"),
            # The root's and the helper's own checks hold whenever the proof does: the proof
            # already requires a root-owned chain up from the slot and a root-owned helper.
            ("a helper owned by another user",
             lambda a, b, inst: os.chown(inst.helper, sandbox.NOBODY_UID, 0), {},
             "Linux runtime transaction helper is unsafe"),
            ("the journal recorded another helper",
             edit_journal(transaction_helper="/opt/harbex/releases/x/harbex-install-transaction.py"),
             {}, "Linux activation abort runtime transaction differs from native activation journal"),
            ("another release desired", stage_another, {},
             "Linux activation abort release state is no longer the candidate"),
            ("the candidate does not run", stop, {},
             "Linux activation abort candidate service image is not running"),
        ]
        for name, arrange, kw, message in cases:
            with self.subTest(name):
                self.fresh_host()
                a, b, inst, binding = self.completed()
                if arrange:
                    arrange(a, b, inst)
                if kw.get("sha256") == "upper":
                    kw = dict(kw, sha256=b.sha256.upper())
                binding = kw.pop("binding", binding)
                before = self.files()
                self.assertFails(self.abort(b, binding, **kw), message)
                self.assertEqual(self.files(), before)

    def test_success_only_from_the_receipt_read_back(self):
        prior_slot = "releases/1-0123456789abcdef"
        refused = f"activation failed and rolled back: {ABORT_CAUSE}"

        def dangling(inst):
            os.unlink(os.path.join(inst.root, "current"))
            os.symlink("releases/missing", os.path.join(inst.root, "current"))

        def prior(inst):
            os.makedirs(os.path.join(inst.root, prior_slot))
            inst.write_journal(priorCurrent=prior_slot, baseline=activation_fixture.INSTALLER_BASELINE)

        cases = [
            # (name, helper mode, arrangement, whether the abort succeeds)
            ("the helper removes current", "ok", None, True),
            ("current is left in place", "keep-current", None, False),
            ("current is left dangling", "keep-current", dangling, True),
            ("current goes back to a prior slot", "ok", prior, True),
            ("current is left on the candidate's slot", "keep-current", prior, False),
        ]
        for name, mode, arrange, succeeds in cases:
            with self.subTest(name):
                self.fresh_host()
                a, b, inst, binding = self.completed()
                if arrange:
                    arrange(inst)
                r = self.abort(b, binding, env={"HARBEX_HELPER_MODE": mode})
                if succeeds:
                    self.assertEqual((r.code, json.loads(r.stdout)["status"]), (0, "rolled_back"), r)
                else:
                    self.assertFails(r, refused)
                # The rollback itself went through either way.
                self.assertEqual(self.journal()["status"], "rolled_back")
                self.assertRuns(a)


class RollbackHost(activation_fixture.ActivationTest):
    def rollback(self, sha256, delay=1, **kw):
        return self.lifecycle(["rollback-host", f"--expected-sha256={sha256}",
                               f"--activation-delay-ms={delay}"], **kw)

    def test_back_to_the_previous_release_through_the_updater(self):
        a, b = self.upgrade()
        self.activated(b)
        r = self.rollback(a.sha256)
        self.assertEqual(r.code, 0, r)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["status"], doc["target_path"], doc["previous_path"]),
                         ("updater_started", a.target, b.target))
        self.wait_updater()
        self.assertRuns(a)
        self.assertState(2, desired=a.record(1), active=a.record(1), previous=b.record(2))
        journal = self.journal()
        self.assertEqual(journal["status"], "completed")
        self.assertNotIn("runtime_transaction", journal)
        # An activation without a transaction binding cannot be aborted.
        _, binding = activation_fixture.bound_installation(a, 1)
        r = self.lifecycle(["abort-linux-activation", f"--expected-sha256={a.sha256}"] + binding)
        self.assertFails(r, NOT_COMPLETED)

    def test_the_target_is_the_active_release_else_the_previous_one(self):
        a, b = self.upgrade()
        # Staged b is dropped: desired goes back to the active a, which already runs.
        r = self.rollback(a.sha256)
        self.assertEqual(json.loads(r.stdout)["status"], "already_active", r)
        self.assertState(2, desired=a.record(1), active=a.record(1))
        # With active and previous carrying one digest, active is chosen.
        st = self.state()
        st["previous"] = dict(st["active"])
        st["previous"]["path"] = "/opt/harbex/agent/releases/elsewhere/harbex-agent"
        sandbox.write(STATE, json.dumps(st, indent=2) + "\n", mode=0o600)
        r = self.rollback(a.sha256)
        self.assertEqual((json.loads(r.stdout)["status"], json.loads(r.stdout)["target_path"]),
                         ("already_active", a.target), r)

    def test_refusals_leave_the_release_state_untouched(self):
        a, b = self.upgrade()
        self.activated(b)
        c = self.release("c", version="1.2.0")
        self.assertInstalled(self.install(c, sequence=3), "staged")

        def change(release):
            with open(release.target, "ab") as f:
                f.write(b"changed")

        cases = [
            ("an upper-case digest", lambda: a.sha256.upper(), "rollback host requires an exact admitted SHA-256"),
            ("a digest with blanks", lambda: f" {a.sha256}", "rollback host requires an exact admitted SHA-256"),
            ("the staged, never active release", lambda: c.sha256,
             "rollback target is not the admitted active or previous host release"),
            ("a release file changed on disk", lambda: change(a) or a.sha256,
             "rollback host artifact no longer matches its admitted SHA-256"),
        ]
        for name, digest, message in cases:
            with self.subTest(name):
                before = sandbox.read(STATE)
                self.assertFails(self.rollback(digest()), message)
                self.assertEqual(sandbox.read(STATE), before)


if __name__ == "__main__":
    sandbox.main()
