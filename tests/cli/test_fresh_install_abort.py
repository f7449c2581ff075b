"""abort-linux-fresh-install in the sandbox, against the stand-in systemctl and the stand-in
installer helper (run by the real /usr/bin/python3): the host holds what a fresh install-host
left (configuration, identity, release state, attestation, a running unit on a staged candidate)
beside the installer's files (journal "activated", lock, slot, "current"). The end-to-end case
against the real systemd is in tests/e2e/test_install_recovery.py."""

import json
import os
import shutil
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402
import installer_transaction_root as fx  # noqa: E402
import recovery_cases  # noqa: E402
import sandbox  # noqa: E402
from installer_transaction_root import DROP  # noqa: E402

RECEIPT = "/opt/harbex/.install-fresh-abort.json"
ACTIVATION_JOURNAL = "/var/lib/harbex/agent-host-activation.json"
ATTESTATION = recovery_cases.ATTESTATION
HELPER_LOG = os.path.join(sandbox.SCRATCH, "helper.log")
UPDATER = "harbex-agent-update.service"
MAIN = "harbex-agent.service"


class FreshWorld:
    """A fresh install that reached "activated", as the abort finds it."""

    def __init__(self, fake, candidate_sha=None):
        self.fake = fake
        self.sha, self.path = fx.stage_candidate(sha256=candidate_sha)
        self.inst = fx.Installation(host_sha256=self.sha, host_path=self.path,
                                    baseline=fx.fresh_baseline()).build()
        sandbox.write(fx.CONFIG, json.dumps({"device_id": "dev-1", "device_token": "tok-1"}),
                      mode=0o600)
        sandbox.write(fx.IDENTITY, json.dumps({"schema": 1, "device_id": "dev-1",
                                               "device_token": "tok-1"}), mode=0o600,
                      dir_mode=0o700)
        self.record = dict(self.inst.record, admitted_at="2026-01-01T00:00:00Z")
        self.state = fx.release_state(self.record, desired=self.record, active=self.record)
        fx.write_state(self.state)
        fx.write_attestation(self.state)
        fx.write_unit(self.path)
        r = sandbox.run(["start", MAIN], env=fake.env(), binary=fake.PROGRAM)
        assert r.code == 0, r

    def args(self, **changes):
        flags = {"expected-sha256": self.sha, "runtime-transaction-root": self.inst.root,
                 "runtime-transaction-helper": self.inst.helper,
                 "runtime-transaction-id": self.inst.transaction_id, "release-sequence": "7",
                 "release-version": "2.3.4"}
        flags.update(changes)
        return ["abort-linux-fresh-install"] + [f"--{k}={v}" for k, v in flags.items() if v is not None]

    def main_pid(self):
        return int(self.fake.state(MAIN).get("MainPID") or 0)


class FreshAbort(recovery_cases.AbortCases, sandbox.SandboxTest):
    COMMAND = "abort-linux-fresh-install"
    RECORD = RECEIPT
    DONE = "rolled_back_fresh"
    AFTER_HELPER = "Linux runtime transaction does not bind the activation target"
    RESUME_ENV = {"HARBEX_CONFIG": fx.CONFIG}
    MAIN = MAIN
    HELPER_LOG = HELPER_LOG

    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.addCleanup(lambda: self.fake.stop_all())
        self.world = FreshWorld(self.fake)
        self.addCleanup(lambda: self.world.inst.stop())

    def rebuild(self, **kwargs):
        self.fake.stop_all()
        self.world.inst.stop()
        sandbox.reset()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.world = FreshWorld(self.fake, **kwargs)

    def abort(self, user="root", env=None, helper_mode="ok", **flags):
        full = dict(self.fake.env(), PATH="/usr/bin:/bin", HARBEX_HELPER_LOG=HELPER_LOG,
                    HARBEX_HELPER_MODE=helper_mode)
        full.update(env or {})
        return sandbox.run(self.world.args(**flags), env=full, user=user)

    def assertRolledBack(self, r):
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out), {
            "schema": 1, "status": "rolled_back_fresh", "device_id": "dev-1",
            "target_path": self.world.path, "release_state_path": fx.STATE})
        receipt = json.loads(sandbox.read(RECEIPT))
        self.assertEqual(receipt["status"], "rolled_back_fresh")
        self.assertEqual(os.stat(RECEIPT).st_mode & 0o7777, 0o600)
        state = json.loads(sandbox.read(fx.STATE))
        self.assertEqual({k: v for k, v in state.items() if k != "updated_at"},
                         {"schema": 1, "high_water": 7, "high_water_release": self.world.record})
        attestation = json.loads(sandbox.read(ATTESTATION))
        self.assertEqual((attestation["high_water"], attestation["active"], attestation["desired"]),
                         (7, None, None))
        for gone in (fx.CONFIG, fx.IDENTITY, fx.UNIT, "/opt/harbex/current", self.world.inst.lock):
            self.assertFalse(os.path.lexists(gone), gone)
        self.assertEqual(json.loads(sandbox.read(self.world.inst.journal_path))["status"],
                         "rolled_back")

    def assertRefused(self, r, message):
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err.strip(), message, r)

    def helper_runs(self):
        return fx.helper_runs(HELPER_LOG)

    def installed(self):
        pass  # the world is the install the abort finds

    # ---- the main path -------------------------------------------------------------------

    def test_abort_removes_the_unit_and_rolls_everything_back(self):
        pid = self.world.main_pid()
        self.assertGreater(pid, 0)
        self.assertRolledBack(self.abort())
        self.assertFalse(fake_systemctl.alive(pid))
        verbs = [v for v in self.fake.verbs() if not v.startswith("show")]
        self.assertEqual(verbs, ["start harbex-agent.service", "stop harbex-agent.service",
                                 "disable harbex-agent.service", "daemon-reload"])
        self.assertEqual(self.helper_runs(), 1)
        receipt = json.loads(sandbox.read(RECEIPT))
        self.assertEqual(list(receipt), ["schema", "status", "device_id", "config_path", "service",
                                         "target", "runtime_transaction", "high_water",
                                         "completed_at"])
        self.assertEqual(receipt["runtime_transaction"], self.world.inst.binding())
        self.assertEqual(receipt["target"], dict(self.world.record, admitted_at=""))
        self.assertEqual((receipt["service"], receipt["high_water"]), (MAIN, 7))

    def test_a_unit_never_loaded_is_left_alone_and_the_rest_rolled_back(self):
        self.fake.stop_all()
        shutil.rmtree(self.fake.state_dir)
        os.unlink(fx.UNIT)
        self.assertRolledBack(self.abort())
        self.assertEqual([v for v in self.fake.verbs() if not v.startswith("show")], [])

    # ---- the read-only proofs ------------------------------------------------------------

    def test_each_proof_refuses_and_writes_nothing(self):
        inst = lambda: self.world.inst  # noqa: E731
        other_sleep = []

        def journal(**changes):
            return lambda: inst().write_journal(**changes)

        def baseline(files):
            def change():
                inst().baseline = files
                inst().write_journal()
            return change

        def unit_extra(extra):
            return lambda: fx.write_unit(self.world.path, extra=extra)

        def pin(unit=MAIN, **props):
            return lambda: self.fake.set(unit, **props)

        def foreign_main_process():
            import subprocess
            p = subprocess.Popen(["/bin/sleep", "600"])
            other_sleep.append(p)
            self.fake.set(MAIN, MainPID=p.pid)

        def state(**records):
            return lambda: fx.write_state(fx.release_state(self.world.record, **records))

        older = dict(self.world.record, sequence=3, sha256="3" * 64)
        other = dict(self.world.record, version="2.3.5")
        cfg, ident, unit = fx.CONFIG, fx.IDENTITY, fx.UNIT
        cases = [
            ("not root", None, "Linux fresh install abort requires root", dict(user="nobody")),
            ("no version", None,
             "Linux fresh install abort requires exact sequence, version and candidate SHA-256",
             {"release-version": "2.3"}),
            ("upper-case digest", None,
             "Linux fresh install abort requires exact sequence, version and candidate SHA-256",
             {"expected-sha256": self.world.sha.upper()}),
            ("no binding", None, "Linux fresh install abort requires its runtime transaction binding",
             {"runtime-transaction-root": "", "runtime-transaction-helper": "",
              "runtime-transaction-id": ""}),
            ("transaction not activated", journal(status="committed"),
             "Linux runtime transaction does not bind the activation target", {}),
            ("root writable by its group", lambda: os.chmod("/opt/harbex", 0o775),
             "Linux runtime transaction slot metadata is unavailable", {}),
            ("journal writable by its group", lambda: os.chmod(inst().journal_path, 0o664),
             "fresh install recovery metadata is not a root-owned bounded regular file", {}),
            ("a prior current", journal(priorCurrent="releases/6-0123456789abcdef"),
             "fresh install abort requires a predecessor-free baseline", {}),
            ("baseline of schema 2", journal(baseline={"schema": 2, "files": fx.fresh_baseline()}),
             "fresh install abort requires a predecessor-free baseline", {}),
            ("receipt owned by nobody",
             lambda: sandbox.write(RECEIPT, "{}", mode=0o600, uid=sandbox.NOBODY_UID),
             "fresh install recovery metadata is not a root-owned bounded regular file", {}),
            ("current elsewhere", lambda: (os.unlink("/opt/harbex/current"),
                                           os.symlink("/opt/harbex/releases", "/opt/harbex/current")),
             "fresh install current runtime no longer matches its candidate slot", {}),
            ("current missing on a first run", lambda: os.unlink("/opt/harbex/current"),
             "fresh install current runtime no longer matches its candidate slot", {}),
            ("lock path differs", journal(lock="/opt/harbex/.install-transaction.lock/"),
             "fresh install lock path does not match its journal", {}),
            ("lock owner of another transaction",
             lambda: inst().write_owner(transactionId="4f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b"),
             "fresh install lock owner does not match its transaction", {}),
            ("lock owner without a pid", lambda: inst().write_owner(ownerPid=0),
             "fresh install lock owner does not match its transaction", {}),
            ("lock owner with an upper-case boot id",
             lambda: inst().write_owner(bootId=fx.boot_id().upper()),
             "fresh install lock lacks process identity proof", {}),
            ("lock owner without start ticks", lambda: inst().write_owner(ownerStartTicks=""),
             "fresh install lock lacks process identity proof", {}),
            ("lock owner start ticks not decimal", lambda: inst().write_owner(ownerStartTicks="-1"),
             "fresh install owner start time is invalid", {}),
            ("lock owner alive", lambda: inst().write_owner("alive"),
             "fresh install recovery refused: another installer owner is still alive", {}),
            ("no configuration", lambda: os.unlink(cfg), "no Harbex agent config found", {}),
            ("baseline entry without presence proof",
             baseline([{"path": cfg}] + fx.absent(ident, unit)),
             "fresh install baseline contains invalid or duplicate entries", {}),
            ("baseline entry with a relative path",
             baseline(fx.fresh_baseline() + fx.absent("etc/other")),
             "fresh install baseline contains invalid or duplicate entries", {}),
            ("baseline entry with a trailing slash",
             baseline(fx.fresh_baseline() + fx.absent("/etc/other/")),
             "fresh install baseline contains invalid or duplicate entries", {}),
            ("baseline entry with a doubled separator",
             baseline(fx.fresh_baseline() + fx.absent("/etc//other")),
             "fresh install baseline contains invalid or duplicate entries", {}),
            ("baseline entry twice", baseline(fx.fresh_baseline() + fx.absent(cfg)),
             "fresh install baseline contains invalid or duplicate entries", {}),
            ("configuration preserved",
             baseline([{"path": cfg, "exists": True}] + fx.absent(ident, unit)),
             "fresh install abort refuses preserved enrollment or an existing service baseline", {}),
            ("identity not bound", baseline(fx.absent(cfg, unit)),
             "fresh install baseline does not bind configuration, identity and edition service", {}),
            ("an activation journal", lambda: sandbox.write(ACTIVATION_JOURNAL, "{}", mode=0o600),
             "fresh install abort refuses an existing native activation journal", {}),
            ("updater active", pin(UPDATER, LoadState="loaded", ActiveState="active", MainPID=77),
             "fresh install abort refuses an active native updater", {}),
            ("a previous release", state(desired=self.world.record, active=self.world.record,
                                         previous=older),
             "fresh install recovery found a predecessor or a different high-water binding", {}),
            ("another desired release", state(desired=other, active=self.world.record),
             "fresh install native release state belongs to a different candidate", {}),
            ("a drop-in", lambda: (sandbox.write(unit + ".d/10-x.conf", "[Service]\n"),
                                   sandbox.run(["daemon-reload"], env=self.fake.env(),
                                               binary=self.fake.PROGRAM)),
             "fresh install service has external drop-ins; scoped recovery is required", {}),
            ("unit writable by its group", lambda: os.chmod(unit, 0o664),
             "production Linux host source must not be group/world writable", {}),
            ("unit with Alias=", unit_extra("Alias=other.service\n"),
             "fresh install service has foreign enablement metadata", {}),
            ("unit with Also=", unit_extra("Also=peer.service\n"),
             "fresh install service has foreign enablement metadata", {}),
            ("unit for another executable", lambda: fx.write_unit("/usr/bin/sleep"),
             "fresh install service registration is not the exact candidate", {}),
            ("loaded from another fragment", pin(FragmentPath="/run/systemd/system/" + MAIN),
             "fresh install service was loaded from a different unit", {}),
            ("loaded without its file",
             lambda: (os.unlink(unit), self.fake.set(MAIN, LoadState="loaded", FragmentPath=unit)),
             "fresh install loaded service lacks its exact unit file", {}),
            ("main pid not a number", pin(MainPID="-1"),
             "fresh install service process identity is invalid", {}),
            ("main process not the candidate", foreign_main_process,
             "fresh install running service is not the exact candidate image", {}),
        ]
        try:
            for name, breaker, message, flags in cases:
                with self.subTest(name):
                    self.rebuild()
                    if breaker:
                        breaker()
                    before = sandbox.snapshot(sandbox.FIXED_PATHS)
                    flags = dict(flags)
                    user = flags.pop("user", "root")
                    self.assertRefused(self.abort(user=user, **flags), message)
                    self.assertEqual(sandbox.snapshot(sandbox.FIXED_PATHS), before)
                    self.assertNotIn("stop harbex-agent.service", self.fake.verbs())
        finally:
            for p in other_sleep:
                p.kill()
                p.wait()

    def test_a_running_image_with_another_digest_is_refused(self):
        # The staged path names a digest its bytes do not have; the installer's metadata agrees
        # with the path, so only the running image's own digest tells.
        self.rebuild(candidate_sha="f" * 64)
        before = sandbox.snapshot(sandbox.FIXED_PATHS)
        self.assertRefused(self.abort(), "fresh install running service digest differs from the candidate")
        self.assertEqual(sandbox.snapshot(sandbox.FIXED_PATHS), before)

    def test_lock_owner_proof(self):
        cases = {"other_boot": None, "dead": None, "reused": None, "ancestor": None,
                 "alive": "fresh install recovery refused: another installer owner is still alive"}
        for kind, refusal in cases.items():
            with self.subTest(kind):
                self.rebuild()
                self.world.inst.write_owner(kind)
                r = self.abort()
                if refusal:
                    self.assertRefused(r, refusal)
                else:
                    self.assertRolledBack(r)

    # ---- resuming --------------------------------------------------------------------------

    def test_a_failed_helper_is_run_again_by_the_rerun(self):
        self.assertRefused(self.abort(helper_mode="fail"), "Linux runtime transaction rollback failed")
        receipt = json.loads(sandbox.read(RECEIPT))
        self.assertEqual(receipt["status"], "stopping")
        self.assertNotIn("completed_at", receipt)
        self.assertRolledBack(self.abort())
        self.assertEqual(self.helper_runs(), 2)

    def test_resume_after_the_helper_removed_configuration_and_current(self):
        # The installer's helper put back most of the baseline and died: the configuration and
        # "current" are gone, the transaction is still "activated".
        env = {"HARBEX_CONFIG": fx.CONFIG}
        self.assertRefused(self.abort(env=env, helper_mode="fail-after-current"),
                           "Linux runtime transaction rollback failed")
        self.assertFalse(os.path.lexists("/opt/harbex/current"))
        self.assertFalse(os.path.exists(fx.CONFIG))
        # Without the explicit configuration path the enrollment cannot be taken from the receipt.
        self.assertRefused(self.abort(), "no Harbex agent config found")
        self.assertRolledBack(self.abort(env=env))
        self.assertEqual(self.helper_runs(), 2)

    def test_a_receipt_of_another_transaction_or_candidate_does_not_resume(self):
        env = {"HARBEX_CONFIG": fx.CONFIG}
        self.assertRefused(self.abort(env=env, helper_mode="fail-after-current"),
                           "Linux runtime transaction rollback failed")
        good = json.loads(sandbox.read(RECEIPT))
        other_tx = dict(good, runtime_transaction=dict(good["runtime_transaction"],
                                                       archive_sha256="6" * 64))
        other_target = dict(good, target=dict(good["target"], version="2.3.5"))
        for name, receipt in {"transaction": other_tx, "candidate": other_target,
                              "finished": dict(good, status="rolled_back_fresh")}.items():
            with self.subTest(name):
                sandbox.write(RECEIPT, json.dumps(receipt), mode=0o600)
                before = sandbox.snapshot(sandbox.FIXED_PATHS)
                self.assertRefused(self.abort(env=env),
                                   "fresh install current runtime no longer matches its candidate slot")
                self.assertEqual(sandbox.snapshot(sandbox.FIXED_PATHS), before)
        sandbox.write(RECEIPT, json.dumps(good), mode=0o600)
        self.assertRolledBack(self.abort(env=env))

    def test_resume_refuses_a_changed_edition_or_high_water(self):
        self.assertRefused(self.abort(helper_mode="fail"), "Linux runtime transaction rollback failed")
        good = json.loads(sandbox.read(RECEIPT))
        cases = {
            "device": (dict(good, device_id="dev-2"),
                       "fresh install recovery receipt does not match the enrolled edition"),
            "service": (dict(good, service="harbex-tallix.service"),
                        "fresh install recovery receipt does not match the enrolled edition"),
            "high-water": (dict(good, high_water=6), "fresh install high-water changed during abort"),
        }
        for name, (receipt, message) in cases.items():
            with self.subTest(name):
                sandbox.write(RECEIPT, json.dumps(receipt), mode=0o600)
                self.assertRefused(self.abort(), message)
        sandbox.write(RECEIPT, json.dumps(good), mode=0o600)
        self.assertRolledBack(self.abort())

    def test_a_dangling_current_is_not_an_interrupted_abort(self):
        env = {"HARBEX_CONFIG": fx.CONFIG}
        self.assertRefused(self.abort(env=env, helper_mode="fail-after-current"),
                           "Linux runtime transaction rollback failed")
        os.symlink("/opt/harbex/releases/gone", "/opt/harbex/current")
        self.assertRefused(self.abort(env=env), "fresh install interrupted current is not absent")


if __name__ == "__main__":
    sandbox.main()
