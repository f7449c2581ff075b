"""prepare-linux-unregistered-install and abort-linux-unregistered-install in the sandbox, against
the stand-in systemctl and the stand-in installer helper: an install over an enrollment named by
HARBEX_CONFIG that the installer preserved (backups of the configuration and the identity), on a
Standard state root that belongs to the service user. The end-to-end case against the real
systemd is in tests/e2e/test_install_recovery.py."""

import glob
import json
import os
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import fake_systemctl  # noqa: E402
import installer_transaction_root as fx  # noqa: E402
import recovery_cases  # noqa: E402
import sandbox  # noqa: E402

RECORD = "/opt/harbex/.install-unregistered-recovery.json"
STATE_ROOT = "/var/lib/harbex"
SECRETS = "/var/lib/harbex/Secrets"
ACTIVATION_JOURNAL = "/var/lib/harbex/agent-host-activation.json"
ATTESTATION = recovery_cases.ATTESTATION
HELPER_LOG = os.path.join(sandbox.SCRATCH, "helper.log")
MAIN = "harbex-agent.service"
UPDATER = "harbex-agent-update.service"
NOBODY = (sandbox.NOBODY_UID, sandbox.NOBODY_GID)
ENROLLMENT = {"device_id": "dev-1", "device_token": "tok-1", "authority_profile": "standard_user",
              "execution_user": "nobody"}


def older_release():
    sha = "3" * 64
    return {"sequence": 3, "version": "1.9.0", "sha256": sha,
            "path": f"/opt/harbex/agent/releases/{sha}/harbex-agent", "admitted_at": "2025-12-01T00:00:00Z"}


def history_journal(**changes):
    """A completed activation of the predating release, as activate-host left it."""
    j = {"schema": 1, "status": "completed", "device_id": "dev-1", "target": older_release(),
         "previous_path": f"/opt/harbex/agent/releases/{'2' * 64}/harbex-agent",
         "prepared_at": "2025-12-01T00:00:00Z", "completed_at": "2025-12-01T00:01:00.5Z",
         "runtime_transaction": {
             "root": "/opt/harbex",
             "helper": "/opt/harbex/releases/3-0123456789abcdef/harbex-install-transaction.py",
             "transaction_id": "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}}
    j.update(changes)
    return j


def chown_tree(path, owner, mode):
    os.chown(path, *owner)
    os.chmod(path, mode)


class UnregisteredWorld:
    """An enrollment preserved by the installer, with releases and an activation of its own
    from before the install, and the installer's transaction still "pending"."""

    def __init__(self, fake, enrollment=None, history=True, predating=True, identity=True,
                 owner=NOBODY, mode=0o700):
        self.fake = fake
        self.enrollment = dict(ENROLLMENT, **(enrollment or {}))
        privileged = self.enrollment["authority_profile"] == "linux_root_full_send"
        self.unit = "/etc/systemd/system/harbex-tallix.service" if privileged else fx.UNIT
        sandbox.write(fx.CONFIG, json.dumps(self.enrollment), mode=0o600)
        os.makedirs(SECRETS, mode=0o700)
        chown_tree(STATE_ROOT, owner, mode)
        chown_tree(SECRETS, owner, 0o700)
        if identity:
            sandbox.write(fx.IDENTITY, json.dumps({"schema": 1, "device_id": "dev-1",
                                                   "device_token": "tok-1"}),
                          mode=0o600, uid=owner[0], gid=owner[1])
        self.older = older_release()
        self.before = (fx.release_state(self.older, desired=self.older, active=self.older)
                       if predating else None)
        if self.before:
            fx.write_state(self.before)
        if history:
            sandbox.write(ACTIVATION_JOURNAL, json.dumps(history_journal()), mode=0o600)
        self.sha, self.path = fx.stage_candidate()
        self.inst = fx.Installation(host_sha256=self.sha, host_path=self.path, status="pending")
        self.inst.preserve(fx.CONFIG, fx.IDENTITY, self.unit)
        self.inst.build()
        os.unlink("/opt/harbex/current")  # the installer switches it only when it activates
        self.record = dict(self.inst.record)

    def install(self, mark_active=True, register=True):
        """What the installer and install-host did after the prepare."""
        self.inst.status = "activated"
        self.inst.write_journal()
        os.symlink(os.path.join("releases", self.inst.slot_name), "/opt/harbex/current")
        previous = self.before["active"] if self.before else None
        if mark_active:
            state = fx.release_state(self.record, desired=self.record, active=self.record,
                                     previous=previous)
            fx.write_state(state)
            fx.write_attestation(state)
        if register:
            fx.write_unit(self.path)
            r = sandbox.run(["start", MAIN], env=self.fake.env(), binary=self.fake.PROGRAM)
            assert r.code == 0, r

    def args(self, command, **changes):
        flags = {"expected-sha256": self.sha, "runtime-transaction-root": self.inst.root,
                 "runtime-transaction-helper": self.inst.helper,
                 "runtime-transaction-id": self.inst.transaction_id, "release-sequence": "7",
                 "release-version": "2.3.4"}
        flags.update(changes)
        return [command] + [f"--{k}={v}" for k, v in flags.items()]


class Unregistered(recovery_cases.AbortCases, sandbox.SandboxTest):
    COMMAND = "abort-linux-unregistered-install"
    RECORD = RECORD
    DONE = "rolled_back_unregistered"
    AFTER_HELPER = ("unregistered recovery lacks an exact signed runtime transaction: Linux runtime "
                    "transaction does not bind the activation target")
    RESUME_ENV = {}
    MAIN = MAIN
    HELPER_LOG = HELPER_LOG

    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.addCleanup(lambda: self.fake.stop_all())
        self.world = UnregisteredWorld(self.fake)

    def rebuild(self, **kwargs):
        self.fake.stop_all()
        sandbox.reset()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.world = UnregisteredWorld(self.fake, **kwargs)

    def run_command(self, command, env=None, helper_mode="ok", user="root", **flags):
        full = dict(self.fake.env(), PATH="/usr/bin:/bin", HARBEX_HELPER_LOG=HELPER_LOG,
                    HARBEX_HELPER_MODE=helper_mode, HARBEX_CONFIG=fx.CONFIG)
        full.update(env or {})
        return sandbox.run(self.world.args(command, **flags), env=full, user=user)

    def installed(self):
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()

    def prepare(self, **kwargs):
        return self.run_command("prepare-linux-unregistered-install", **kwargs)

    def abort(self, **kwargs):
        return self.run_command("abort-linux-unregistered-install", **kwargs)

    def assertResult(self, r, status):
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.out), {"schema": 1, "status": status, "device_id": "dev-1",
                                             "target_path": self.world.path,
                                             "release_state_path": fx.STATE})

    def assertRefused(self, r, message):
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err.strip(), message, r)

    def assertRefusedUnchanged(self, run, message):
        before = sandbox.snapshot(sandbox.FIXED_PATHS)
        self.assertRefused(run(), message)
        self.assertEqual(sandbox.snapshot(sandbox.FIXED_PATHS), before)

    def assertRolledBack(self, r, high_water=7, hwr=None):
        self.assertResult(r, "rolled_back_unregistered")
        record = json.loads(sandbox.read(RECORD))
        self.assertEqual(record["status"], "rolled_back_unregistered")
        self.assertIn("completed_at", record)
        state = json.loads(sandbox.read(fx.STATE))
        self.assertEqual({k: v for k, v in state.items() if k != "updated_at"},
                         {"schema": 1, "high_water": high_water,
                          "high_water_release": hwr or self.world.record})
        attestation = json.loads(sandbox.read(ATTESTATION))
        self.assertEqual((attestation["high_water"], attestation["active"], attestation["desired"]),
                         (high_water, None, None))
        # The enrollment is exactly as the installer recorded it, and nothing of the install is left.
        for entry in self.world.inst.baseline:
            if entry["exists"]:
                st = os.lstat(entry["path"])
                self.assertEqual((fx.sha256_file(entry["path"]), st.st_mode & 0o777, st.st_uid,
                                  st.st_gid),
                                 (entry["sha256"], entry["mode"], entry["uid"], entry["gid"]))
            else:
                self.assertFalse(os.path.lexists(entry["path"]), entry["path"])
        for gone in ("/opt/harbex/current", self.world.inst.lock):
            self.assertFalse(os.path.lexists(gone), gone)
        self.assertEqual(json.loads(sandbox.read(self.world.inst.journal_path))["status"],
                         "rolled_back")

    # ---- prepare -----------------------------------------------------------------------------

    def test_prepare_records_the_proven_baseline_and_a_repeat_replaces_it(self):
        self.assertResult(self.prepare(), "prepared_unregistered")
        record = json.loads(sandbox.read(RECORD))
        self.assertEqual(os.stat(RECORD).st_mode & 0o7777, 0o600)
        self.assertEqual(list(record), ["schema", "status", "device_id", "config_path",
                                        "identity_path", "service", "state_path", "activation_path",
                                        "target", "runtime_transaction", "baseline_sha256",
                                        "native_before", "history", "prepared_at"])
        journal_bytes = sandbox.read(ACTIVATION_JOURNAL)
        import base64
        import hashlib
        self.assertEqual(record["history"], {
            "exists": True, "sha256": hashlib.sha256(journal_bytes).hexdigest(),
            "bytes": base64.b64encode(journal_bytes).decode()})
        self.assertEqual(record["native_before"]["active"], self.world.older)
        self.assertEqual(record["runtime_transaction"], self.world.inst.binding())
        self.assertEqual(record["target"], dict(self.world.record, admitted_at=""))
        self.assertEqual((record["config_path"], record["identity_path"], record["service"],
                          record["state_path"], record["activation_path"]),
                         (fx.CONFIG, fx.IDENTITY, MAIN, fx.STATE, ACTIVATION_JOURNAL))
        self.assertTrue(sandbox.read(RECORD).endswith(b"}\n"))
        # A second prepare replaces the record whatever it holds, with a new time.
        sandbox.write(RECORD, json.dumps(dict(record, status="stopping")), mode=0o600)
        self.assertResult(self.prepare(), "prepared_unregistered")
        again = json.loads(sandbox.read(RECORD))
        self.assertEqual(again["status"], "prepared_unregistered")
        self.assertNotEqual(again["prepared_at"], record["prepared_at"])
        self.assertEqual({k: v for k, v in again.items() if k != "prepared_at"},
                         {k: v for k, v in record.items() if k != "prepared_at"})

    def test_prepare_refusals_in_order_write_nothing(self):
        def config_changed():
            sandbox.write(fx.CONFIG, json.dumps(dict(ENROLLMENT, device_name="x")), mode=0o600)

        cases = [
            ("no explicit configuration path", None,
             "unregistered recovery requires an explicitly preserved enrollment",
             dict(env={"HARBEX_CONFIG": None})),
            ("enrollment differs from the baseline", config_changed,
             "preserved enrollment differs from its protected baseline", {}),
            ("identity mode differs", lambda: os.chmod(fx.IDENTITY, 0o400),
             "preserved enrollment metadata differs from its protected baseline", {}),
            ("current present", lambda: os.symlink("releases/" + self.world.inst.slot_name,
                                                   "/opt/harbex/current"),
             "refusing lifecycle path through symlink: /opt/harbex/current", {}),
            ("a runtime unit", lambda: sandbox.write("/run/systemd/system/" + MAIN, "[Unit]\n"),
             "unregistered install recovery requires an absent owned path", {}),
            ("main unit loaded", lambda: self.fake.set(MAIN, LoadState="loaded"),
             "unregistered baseline still has a loaded service, process or external drop-in", {}),
            ("main unit with a drop-in", lambda: self.fake.set(MAIN, LoadState="not-found",
                                                                DropInPaths="/x.conf"),
             "unregistered baseline still has a loaded service, process or external drop-in", {}),
            ("updater busy", lambda: self.fake.set(UPDATER, LoadState="loaded", ActiveState="active"),
             "fresh install service is not independently stopped", {}),
            ("release state pending", lambda: fx.write_state(fx.release_state(
                self.world.older, desired=self.world.older, active=self.world.older,
                pending=self.world.older)),
             "unregistered baseline has an in-flight or different native admission", {}),
            ("history not terminal", lambda: sandbox.write(
                ACTIVATION_JOURNAL, json.dumps(history_journal(status="pending")), mode=0o600),
             "unregistered baseline has a foreign, future or nonterminal native journal", {}),
        ]
        for name, breaker, message, kwargs in cases:
            with self.subTest(name):
                self.rebuild()
                if breaker:
                    breaker()
                self.assertRefusedUnchanged(lambda: self.prepare(**kwargs), message)
                self.assertFalse(os.path.exists(RECORD))

    def test_activation_history_proofs(self):
        older = older_release()
        foreign = "unregistered baseline has a foreign, future or nonterminal native journal"
        scope = "historical native activation belongs to a different runtime transaction scope"
        tx = history_journal()["runtime_transaction"]
        cases = [
            ("another device", dict(device_id="dev-2"), foreign),
            ("a future target", dict(target=dict(older, sequence=9)), foreign),
            ("rolled back is terminal too", dict(status="rolled_back"), None),
            ("a predecessor outside the releases", dict(previous_path="/usr/bin/harbex-agent"),
             "historical native predecessor path is invalid"),
            ("completed before it was prepared", dict(completed_at="2025-11-30T23:59:59Z"),
             "historical native activation timestamps are invalid"),
            ("no runtime transaction", dict(runtime_transaction=None), scope),
            ("a helper of another slot", dict(runtime_transaction=dict(
                tx, helper="/opt/harbex/releases/4-0123456789abcdef/harbex-install-transaction.py")),
             scope),
            ("a target the retained state names otherwise",
             dict(target=dict(older, version="1.9.1")),
             "historical native activation disagrees with retained release identity"),
        ]
        for name, changes, message in cases:
            with self.subTest(name):
                self.rebuild()
                sandbox.write(ACTIVATION_JOURNAL, json.dumps(history_journal(**changes)), mode=0o600)
                if message is None:
                    self.assertResult(self.prepare(), "prepared_unregistered")
                else:
                    self.assertRefusedUnchanged(self.prepare, message)

    def test_baseline_and_enrollment_proofs(self):
        backup0 = lambda: self.world.inst.baseline[0]  # noqa: E731

        def journal_entry(index, **changes):
            def change():
                self.world.inst.baseline[index].update(changes)
                self.world.inst.write_journal()
            return change

        def enrollment(unit=fx.UNIT, **fields):
            def change():
                doc = dict(ENROLLMENT, **fields)
                sandbox.write(fx.CONFIG, json.dumps(doc), mode=0o600)
                self.world.inst.preserve(fx.CONFIG, fx.IDENTITY, unit)
                self.world.inst.write_journal()
            return change

        cases = [
            ("backup at another index", journal_entry(0, backup=backup0()["backup"][:-1] + "1"),
             "unregistered baseline backup binding is invalid"),
            ("mode above 07777", journal_entry(0, mode=4096),
             "unregistered baseline backup binding is invalid"),
            ("backup content changed", lambda: fx.append(backup0()["backup"], " "),
             "unregistered baseline backup digest changed"),
            ("backup writable by its group", lambda: os.chmod(backup0()["backup"], 0o620),
             "production Linux host source must not be group/world writable"),
            ("backup directory owned by nobody", lambda: os.chown(self.world.inst.backups, *NOBODY),
             "unregistered backup has an untrusted parent"),
            ("a duplicate path", lambda: (self.world.inst.baseline.append(fx.absent(fx.UNIT)[0]),
                                          self.world.inst.write_journal()),
             "unregistered baseline has a duplicate path"),
            ("an entry without presence proof",
             lambda: (self.world.inst.baseline.append({"path": "/etc/other"}),
                      self.world.inst.write_journal()),
             "unregistered baseline has an invalid path or presence proof"),
            ("the unit recorded present", journal_entry(2, exists=True, sha256="1" * 64,
                                                        backup="/opt/harbex/.install-backups/x"),
             "unregistered baseline backup binding is invalid"),
            ("authority in another letter case", enrollment(authority_profile="Standard_User"),
             "unregistered enrollment lacks its exact Linux authority"),
            ("privileged authority of another name", enrollment(
                unit="/etc/systemd/system/harbex-tallix.service", authority_profile="system_full_send"),
             "unregistered enrollment lacks its exact Linux authority"),
            ("identity of another device", lambda: (
                sandbox.write(fx.IDENTITY, json.dumps({"device_id": "dev-2", "device_token": "tok-1"}),
                              mode=0o600, uid=NOBODY[0], gid=NOBODY[1]),
                self.world.inst.preserve(fx.CONFIG, fx.IDENTITY, fx.UNIT),
                self.world.inst.write_journal()),
             "preserved protected identity does not match enrollment"),
        ]
        for name, breaker, message in cases:
            with self.subTest(name):
                self.rebuild()
                breaker()
                self.assertRefusedUnchanged(self.prepare, message)

    def test_a_privileged_enrollment_on_a_standard_root_is_another_edition(self):
        self.rebuild(enrollment={"authority_profile": "linux_root_full_send"}, owner=(0, 0))
        self.assertRefusedUnchanged(self.prepare,
                                    "unregistered enrollment belongs to a different runtime edition")
        # Named by the override, a root is no edition's fixed root.
        self.assertResult(self.prepare(env={"HARBEX_RUNTIME_TRANSACTION_ROOT": "/opt/harbex"}),
                          "prepared_unregistered")

    def test_an_absent_identity_must_stay_absent(self):
        self.rebuild(identity=False)
        self.assertEqual(self.world.inst.baseline[1]["exists"], False)
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()
        # The candidate created it with the same device: accepted until the helper's rollback,
        # which must leave it absent again.
        sandbox.write(fx.IDENTITY, json.dumps({"device_id": "dev-1", "device_token": "tok-1"}),
                      mode=0o600, uid=NOBODY[0], gid=NOBODY[1])
        self.assertRolledBack(self.abort())

    def test_protected_read_judges_every_directory(self):
        cases = [
            ("state root of the service user at 0700", dict(owner=NOBODY, mode=0o700), None),
            ("root-owned state root", dict(owner=(0, 0), mode=0o755), None),
            ("state root at 0750", dict(owner=NOBODY, mode=0o750),
             "unregistered native context has a foreign ancestor"),
            ("state root writable by its group", dict(owner=NOBODY, mode=0o770),
             "unregistered native context has an unsafe ancestor"),
            ("state root of another user", dict(owner=(4242, 4242), mode=0o700),
             "unregistered Standard state owner does not match its configured service"),
            ("no execution user", dict(owner=NOBODY, enrollment={"execution_user": ""}),
             "unregistered native context has a foreign ancestor"),
            ("privileged enrollment", dict(owner=NOBODY, enrollment={
                "authority_profile": "linux_root_full_send"}),
             "unregistered native context has a foreign ancestor"),
        ]
        env = {"HARBEX_RUNTIME_TRANSACTION_ROOT": "/opt/harbex"}  # no edition check here
        for name, world, message in cases:
            with self.subTest(name):
                self.rebuild(**world)
                if message is None:
                    self.assertResult(self.prepare(env=env), "prepared_unregistered")
                else:
                    self.assertRefusedUnchanged(lambda: self.prepare(env=env), message)

    def test_protected_read_bounds_and_links(self):
        def pad_identity(size):
            doc = json.dumps({"device_id": "dev-1", "device_token": "tok-1"})
            sandbox.write(fx.IDENTITY, doc + " " * (size - len(doc)), mode=0o600,
                          uid=NOBODY[0], gid=NOBODY[1])
            self.world.inst.preserve(fx.CONFIG, fx.IDENTITY, fx.UNIT)
            self.world.inst.write_journal()

        pad_identity(256000)
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.rebuild()
        pad_identity(256001)
        self.assertRefusedUnchanged(self.prepare,
                                    "unregistered context is not a bounded protected regular file")
        self.rebuild()
        os.rename(SECRETS, "/var/lib/harbex/real-secrets")
        os.symlink("real-secrets", SECRETS)
        self.assertRefusedUnchanged(
            self.prepare, f"open {SECRETS}: too many levels of symbolic links")

    # ---- abort -------------------------------------------------------------------------------

    def test_abort_clears_every_release_and_restores_the_enrollment(self):
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()
        pid = int(self.fake.state(MAIN)["MainPID"])
        self.assertRolledBack(self.abort())
        self.assertFalse(fake_systemctl.alive(pid))
        self.assertFalse(os.path.exists(fx.UNIT))
        self.assertEqual([v for v in self.fake.verbs() if not v.startswith("show")],
                         ["start harbex-agent.service", "stop harbex-agent.service",
                          "disable harbex-agent.service", "daemon-reload"])
        record = json.loads(sandbox.read(RECORD))
        # The abort state is the marked-active install, and the releases that predated it went
        # with it: the recorded baseline is the enrollment, not the release state.
        self.assertEqual(record["abort_state"]["previous"], self.world.older)
        self.assertEqual(list(record)[-3:], ["abort_state", "prepared_at", "completed_at"])

    def test_abort_of_an_install_that_never_registered_the_unit(self):
        self.rebuild(history=False, predating=False)
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install(mark_active=False, register=False)
        r = self.abort()
        self.assertResult(r, "rolled_back_unregistered")
        self.assertEqual([v for v in self.fake.verbs() if not v.startswith("show")],
                         ["daemon-reload"])
        state = json.loads(sandbox.read(fx.STATE))
        self.assertEqual((state["high_water"], set(state)), (0, {"schema", "high_water", "updated_at"}))

    def test_abort_refusals_write_nothing(self):
        def prepared(after=None, **install):
            def setup():
                self.assertResult(self.prepare(), "prepared_unregistered")
                self.world.install(**install)
                if after:
                    after()
            return setup

        def record(**changes):
            def change():
                sandbox.write(RECORD, json.dumps(dict(json.loads(sandbox.read(RECORD)), **changes)),
                              mode=0o600)
            return change

        def foreign_main():
            p = subprocess.Popen(["/bin/sleep", "600"])
            self.addCleanup(lambda: (p.kill(), p.wait()))
            self.fake.set(MAIN, MainPID=p.pid)

        def state(**records):
            return lambda: fx.write_state(fx.release_state(self.world.record, **records))

        cases = [
            ("no record", lambda: (self.world.install(), None),
             f"open {RECORD}: no such file or directory"),
            ("a completed record", prepared(record(status="rolled_back_unregistered")),
             "unregistered abort lacks its exact pre-install proof"),
            ("a record of another candidate", prepared(record(target=dict(self.world.record,
                                                                          version="2.3.5"))),
             "unregistered abort lacks its exact pre-install proof"),
            ("baseline changed since the prepare", prepared(lambda: (
                self.world.inst.baseline.append(fx.absent("/etc/other")[0]),
                self.world.inst.write_journal())),
             "unregistered proof no longer matches its edition or protected baseline"),
            ("state path changed", prepared(), "unregistered proof no longer matches its edition "
             "or protected baseline", {"HARBEX_HOST_STATE_FILE": "/var/lib/harbex/other.json"}),
            ("token changed by the install", prepared(lambda: sandbox.write(
                fx.CONFIG, json.dumps(dict(ENROLLMENT, device_token="tok-2")), mode=0o600)),
             "unregistered installation changed the preserved enrollment or authority"),
            ("another release admitted", prepared(state(desired=dict(self.world.record, version="2.3.5"),
                                                        active=dict(self.world.record, version="2.3.5"))),
             "unregistered native state is not an exact admitted install transition"),
            ("current not the candidate", prepared(lambda: (
                os.unlink("/opt/harbex/current"),
                os.symlink("/opt/harbex/releases", "/opt/harbex/current"))),
             "unregistered current runtime is not the exact candidate"),
            ("foreign fragment", prepared(lambda: self.fake.set(
                MAIN, FragmentPath="/run/systemd/system/" + MAIN)),
             "unregistered service has foreign registration or drop-ins"),
            ("unit for another executable", prepared(lambda: fx.write_unit("/usr/bin/sleep")),
             "unregistered service does not register the exact candidate"),
            ("unit with Alias=", prepared(lambda: fx.write_unit(self.world.path, extra="Alias=x.service\n")),
             "unregistered service has foreign enablement metadata"),
            ("invalid main pid", prepared(lambda: self.fake.set(MAIN, MainPID="abc")),
             "unregistered service has invalid process identity"),
            ("loaded without its unit on a first run", prepared(lambda: (
                os.unlink(fx.UNIT), self.fake.set(MAIN, LoadState="loaded", ActiveState="inactive",
                                                  MainPID=0))),
             "unregistered loaded service lacks its exact candidate unit"),
            ("main process not the candidate", prepared(foreign_main),
             "unregistered running service is not the candidate"),
        ]
        for case in cases:
            name, setup, message = case[:3]
            env = case[3] if len(case) > 3 else {}
            with self.subTest(name):
                self.rebuild()
                setup()
                before_record = sandbox.read(RECORD) if os.path.exists(RECORD) else None
                self.assertRefusedUnchanged(lambda: self.abort(env=env), message)
                after_record = sandbox.read(RECORD) if os.path.exists(RECORD) else None
                self.assertEqual(after_record, before_record)
                self.assertNotIn("stop harbex-agent.service", self.fake.verbs())

    def test_history_that_appeared_or_changed_is_refused(self):
        self.rebuild(history=False)
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()
        sandbox.write(ACTIVATION_JOURNAL, json.dumps(history_journal()), mode=0o600)
        self.assertRefusedUnchanged(self.abort,
                                    "native activation journal appeared during unregistered installation")
        self.rebuild()
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()
        sandbox.write(ACTIVATION_JOURNAL, json.dumps(history_journal(completed_at="2025-12-01T00:02:00Z")),
                      mode=0o600)
        self.assertRefusedUnchanged(
            self.abort, "historical native activation journal changed during unregistered installation")

    def test_a_failed_helper_is_resumed_on_the_cleared_state(self):
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()
        self.assertRefused(self.abort(helper_mode="fail"), "Linux runtime transaction rollback failed")
        record = json.loads(sandbox.read(RECORD))
        self.assertEqual(record["status"], "stopping")
        self.assertEqual(record["abort_state"]["active"], self.world.record)
        # The rerun finds its own cleared state (with the recorded high-water) and the unit gone.
        self.assertRolledBack(self.abort())
        self.assertEqual(json.loads(sandbox.read(RECORD))["abort_state"], record["abort_state"])

    def test_resume_recreates_a_current_the_helper_removed(self):
        self.assertResult(self.prepare(), "prepared_unregistered")
        self.world.install()
        self.assertRefused(self.abort(helper_mode="fail-after-current"),
                           "Linux runtime transaction rollback failed")
        self.assertFalse(os.path.lexists("/opt/harbex/current"))
        self.assertRolledBack(self.abort())

    def test_prepare_killed_at_its_write_then_run_again(self):
        # The prepare's only durable step is the record's replacement: killed right after it,
        # the rerun replaces the record again, and the abort then takes that record.
        def prepare():
            self.rebuild()
            self.fake.forget_calls()

        def check(point, result):
            state = sandbox.read(fx.STATE)
            if os.path.exists(RECORD):
                self.assertEqual(json.loads(sandbox.read(RECORD))["status"], "prepared_unregistered")
            self.assertEqual(glob.glob("/opt/harbex/.harbex-*"), [])
            self.assertResult(self.prepare(), "prepared_unregistered")
            self.assertEqual(sandbox.read(fx.STATE), state)
            self.world.install()
            self.assertRolledBack(self.abort())
            return "complete"

        points = crash.sweep(prepare, lambda env: self.prepare(env=env), check, calls=self.fake.verbs)
        crash.print_table("prepare-linux-unregistered-install", [(p, p.outcome) for p in points])
        self.assertEqual([p.kind for p in points], ["write"])
        self.assertIn(RECORD, points[0].what)


if __name__ == "__main__":
    sandbox.main()
