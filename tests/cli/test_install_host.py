"""install-host in the sandbox against the stand-in systemctl, with release copies of the stand-in
host as sources: admission, staging, the three outcomes, and the unwinding of each failing step.
The kill at every durable step is in test_install_host_crash.py; the same flows under the real
systemd, and the readiness timeout, are in tests/e2e/test_install_host.py."""

import json
import os
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import install_fixture  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
from install_fixture import ATTESTATION, STATE  # noqa: E402

REQUIRES_RECONCILIATION = ("native policy preservation unavailable: existing enrollment without a "
                           "verified predecessor policy requires reconciliation")
BAD_DIGEST = "expected SHA-256 must be 64 lowercase hex characters"
PRODUCTION_RELEASE = ("production host installation requires a positive release sequence and valid "
                      "release version")
TOGETHER = "release sequence and version must be supplied together"
CANARY = "--allow-unsigned-canary"


def owner_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777


class InstallHost(install_fixture.InstallTest):
    def systemctl(self, *args):
        r = subprocess.run([self.fake.PROGRAM, *args], env=self.fake.env(), capture_output=True)
        self.assertEqual(r.returncode, 0, r)

    def assertPriorBack(self, prior):
        """After an unwinding: the release state and the registration are what they were before
        the candidate (release `prior` installed as sequence 1 and stopped, or a fresh host),
        with the high-water at the candidate's 2."""
        record = prior.record(1) if prior else None
        self.assertState(2, desired=record, active=record)
        if prior:
            self.assertIn(f"\nExecStart={prior.target} run\n", self.unit_text())
        else:
            self.assertFalse(os.path.exists(os.path.join(install_fixture.UNIT_DIR, self.UNIT)))
        self.assertFalse(self.unit_state().get("MainPID"))  # restored, not started

    def installed_and_stopped(self, release, sequence):
        """A host on which `release` was installed, ran and was then stopped, with an explicit
        native policy published to its unit (an upgrade carries it or is refused)."""
        self.assertInstalled(self.install(release, sequence=sequence), "running")
        self.systemctl("stop", self.UNIT)
        native_policy.publish(self.UNIT, self.fake)

    def test_fresh_install_runs_the_candidate_and_attests_it(self):
        a = self.release("a")
        # What a copy killed before its rename leaves: swept by the next staging.
        sandbox.write(os.path.join(os.path.dirname(a.target), ".harbex-host-1234.tmp"), b"partial")
        # The one command that normalizes its digest: blanks trimmed, case folded.
        doc = self.assertInstalled(self.install(a, sequence=3, sha256=f" {a.sha256.upper()}\t"), "running")
        pid = self.unit_state()["MainPID"]
        self.assertEqual(doc, {
            "schema": 1, "status": "installed", "source_sha256": a.sha256, "target_path": a.target,
            "service": {"name": self.UNIT, "installed": True, "state": "running", "process_id": pid,
                        "binary_path": a.target},
            "activation": "running", "identity_device_id": "dev-1", "config_changed": True,
            "identity_created": True, "release_sequence": 3, "release_version": "1.0.0",
            "release_state_path": STATE})
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), a.target)
        st = self.assertState(3, desired=a.record(3), active=a.record(3))
        self.assertTrue(install_fixture.same_release(st["high_water_release"], a.record(3)))
        self.assertEqual(owner_mode(STATE), (0, 0, 0o600))
        self.assertEqual(self.attestation(), {"schema": 1, "high_water": 3, "active": st["active"],
                                              "desired": st["desired"], "updated_at": st["updated_at"]})
        self.assertEqual(owner_mode(ATTESTATION), (0, 0, 0o644))
        self.assertEqual(owner_mode(a.target), (0, 0, 0o755))
        self.assertEqual(os.listdir(os.path.dirname(a.target)), ["harbex-agent"])  # no temporary
        self.assertIn(f"\nExecStart={a.target} run\n", self.unit_text())
        self.assertEqual([v for v in self.fake.verbs() if v.split()[0] != "show"],
                         ["daemon-reload", f"enable {self.UNIT}", f"start {self.UNIT}"])

    def test_a_stopped_predecessor_release_is_replaced_and_becomes_previous(self):
        a, b = self.release("a"), self.release("b", version="1.1.0")
        self.installed_and_stopped(a, 1)
        self.assertInstalled(self.install(b, sequence=2), "running")
        self.assertState(2, desired=b.record(2), active=b.record(2), previous=a.record(1))
        self.assertEqual(self.attestation()["active"]["sha256"], b.sha256)
        self.assertEqual(os.readlink(f"/proc/{self.unit_state()['MainPID']}/exe"), b.target)

    def test_a_running_service_is_only_staged_for_activate_host(self):
        a, b = self.release("a"), self.release("b", version="1.1.0")
        self.assertInstalled(self.install(a, sequence=1), "running")
        native_policy.publish(self.UNIT, self.fake)
        unit, pid, attestation = self.unit_text(), self.unit_state()["MainPID"], self.attestation()
        calls = len(self.fake.calls())
        doc = self.assertInstalled(self.install(b, sequence=2), "staged")
        self.assertEqual((doc["target_path"], doc["service"]["binary_path"]), (b.target, a.target))
        self.assertState(2, desired=b.record(2), active=a.record(1))
        self.assertEqual((self.unit_text(), self.unit_state()["MainPID"], self.attestation()),
                         (unit, pid, attestation))
        self.assertEqual({v.split()[0] for v in self.fake.verbs()[calls:]}, {"show"})
        self.assertEqual(owner_mode(b.target), (0, 0, 0o755))

    def test_an_unsigned_canary_without_release_is_unmanaged(self):
        a = self.release("a")
        # A canary skips the source ownership checks (its digest is still checked).
        os.chown(a.path, sandbox.NOBODY_UID, sandbox.NOBODY_GID)
        os.chmod(a.path, 0o775)
        doc = self.assertInstalled(self.install(a, extra=[CANARY]), "running")
        for key in ("release_sequence", "release_version", "release_state_path"):
            self.assertNotIn(key, doc)
        self.assertFalse(os.path.exists(STATE))
        self.assertFalse(os.path.exists(ATTESTATION))
        # Without a release state, a running service cannot be cut over transactionally.
        native_policy.publish(self.UNIT, self.fake)
        b = self.release("b")
        self.assertFails(self.install(b, extra=[CANARY]),
                         "running Linux service requires release state so activation can be transactional")
        self.assertFalse(os.path.exists(STATE))

    def test_a_canary_handed_to_a_predecessor_is_started_without_readiness(self):
        predecessor = subprocess.Popen(["sleep", "60"])
        self.addCleanup(predecessor.wait)
        self.addCleanup(predecessor.kill)
        a = self.release("a")
        doc = self.assertInstalled(
            self.install(a, sequence=1, extra=[CANARY, f"--wait-for-pid={predecessor.pid}"]),
            "waiting_predecessor")
        self.assertEqual(doc["service"]["state"], "running")
        self.assertIn(f"\nExecStart={a.target} run --wait-for-pid={predecessor.pid}\n", self.unit_text())
        self.assertState(1, desired=a.record(1))
        self.assertFalse(os.path.exists(ATTESTATION))

    def test_an_existing_target_is_reused_only_with_the_same_bytes(self):
        a = self.release("a")
        other = self.release("other")

        def plant(source=None, link=False):
            os.makedirs(os.path.dirname(a.target))
            if link:
                os.symlink(a.path, a.target)
            else:
                sandbox.write(a.target, sandbox.read(source), mode=0o700)

        plant(a.path)
        self.assertInstalled(self.install(a, sequence=1), "running")
        self.assertEqual(owner_mode(a.target), (0, 0, 0o755))  # mode reset, file kept

        for name, arrange, message in [
            ("other bytes", lambda: plant(other.path),
             "immutable host slot already exists with a different digest"),
            ("a link", lambda: plant(link=True), "immutable host target is not a regular file"),
        ]:
            with self.subTest(name):
                self.fresh_host()
                a = self.release("a")
                other = self.release("other")
                arrange()
                before = sandbox.snapshot([install_fixture.INSTALL_ROOT])
                self.assertFails(self.install(a, sequence=1), message)
                self.assertEqual(sandbox.snapshot([install_fixture.INSTALL_ROOT]), before)
                self.assertFalse(os.path.exists(STATE))

    def test_admission_refusals_change_nothing(self):
        missing = os.path.join(sandbox.SCRATCH, "missing", "harbex-agent")

        def source(tag, arrange=None):
            r = self.release(tag)
            if arrange:
                arrange(r)
            return r

        def link_source(r):
            real = r.path + ".real"
            os.rename(r.path, real)
            os.symlink(real, r.path)

        cases = [
            # (name, release arrangement, install keywords, run as, message)
            ("not root", None, {}, "nobody", "native Linux host installation requires root"),
            ("short digest", None, {"sha256": "abc123"}, "root", BAD_DIGEST),
            ("digest with a non-hex digit", None, {"sha256": "g" * 64}, "root", BAD_DIGEST),
            ("empty digest", None, {"sha256": ""}, "root", BAD_DIGEST),
            # Release rules come before the source is looked at: the source here does not exist.
            ("production without a release", "missing", {}, "root", PRODUCTION_RELEASE),
            ("production with a bad version", "missing", {"sequence": 1, "version": "v1.2.3"}, "root",
             PRODUCTION_RELEASE),
            ("production handed to a predecessor", "missing",
             {"sequence": 1, "extra": ["--wait-for-pid=5"]}, "root",
             "production host installation uses transactional activate-host, not wait-for-pid handoff"),
            ("canary with only a version", "missing", {"extra": [CANARY, "--release-version=1.0.0"]},
             "root", TOGETHER),
            ("canary with only a sequence", "missing", {"extra": [CANARY, "--release-sequence=4"]},
             "root", TOGETHER),
            ("canary with a bad version", "missing", {"sequence": 4, "version": "1.2", "extra": [CANARY]},
             "root", TOGETHER),
            ("production source missing", "missing", {"sequence": 1}, "root",
             f"lstat {missing}: no such file or directory"),
            ("production source owned by another user",
             lambda r: os.chown(r.path, sandbox.NOBODY_UID, 0), {"sequence": 1}, "root",
             "production Linux host source must be owned by root"),
            ("production source group writable", lambda r: os.chmod(r.path, 0o775), {"sequence": 1},
             "root", "production Linux host source must not be group/world writable"),
            ("production source through a link", link_source, {"sequence": 1}, "root",
             "production Linux host source must be a regular non-symlink file"),
            ("canary source through a link", link_source, {"extra": [CANARY]}, "root",
             "host source must be a regular non-symlink file"),
            ("source with other bytes", None, {"sequence": 1, "sha256": "ab" * 32}, "root",
             "host source SHA-256 mismatch"),
            ("no predecessor policy where one is required", None,
             {"sequence": 1, "extra": ["--require-native-policy-predecessor"]}, "root",
             REQUIRES_RECONCILIATION),
        ]
        for name, arrange, kw, user, message in cases:
            with self.subTest(name):
                self.fresh_host()
                if arrange == "missing":
                    r = install_fixture.Release(missing, "cd" * 32, "1.0.0")
                else:
                    r = source("a", arrange)
                before = self.files()
                self.assertFails(self.install(r, user=user, **kw), message)
                after = self.files()
                # Staging makes sure of the release directories before it judges the source.
                created = {p for p in after if p not in before and p.startswith("/opt/harbex")}
                self.assertTrue(all(after[p][0] & 0o170000 == 0o040000 for p in created), created)
                self.assertEqual({p: v for p, v in after.items() if p not in created}, before)
                self.assertFalse(os.path.lexists(os.path.join(install_fixture.UNIT_DIR, self.UNIT)))

    def test_a_pending_preparation_of_another_release_is_refused_after_staging(self):
        other = self.release("other").record(5)
        doc = {"schema": 1, "high_water": 5, "high_water_release": dict(other, admitted_at="x"),
               "pending": dict(other, admitted_at="x"), "updated_at": "2026-01-01T00:00:00Z"}
        sandbox.write(STATE, json.dumps(doc, indent=2) + "\n", mode=0o600)
        before = sandbox.read(STATE)
        a = self.release("a")
        self.assertFails(self.install(a, sequence=6), "another host release preparation is pending")
        self.assertEqual(sandbox.read(STATE), before)
        self.assertEqual(owner_mode(a.target), (0, 0, 0o755))  # the staged file stays
        self.assertEqual([v for v in self.fake.verbs() if v.split()[0] != "show"], [])

    def host(self, upgrade, mode):
        """A fresh host, or one where release a was installed and stopped; and the candidate b."""
        self.fresh_host()
        a = self.release("a")
        if upgrade:
            self.installed_and_stopped(a, 1)
        return a, self.release("b", mode=mode, version="1.1.0")

    def state_write(self, release, sequence, k):
        """The shim's number of the kth replacement of the release state in one install."""
        _, lines = crash.durable_calls(lambda: None,
                                       lambda env: self.install(release, sequence=sequence, env=env))
        renames = [int(n) for n, op, *paths in (line.split() for line in lines)
                   if op.startswith("rename") and paths[1] == STATE]
        return renames[k - 1]

    def test_each_failing_step_unwinds_what_was_done_newest_first(self):
        io_error = "input/output error"
        cases = [
            # (name, candidate mode, the failing systemctl verb, the failing replacement of the release
            #  state (1 preparation, 2 commit, 3 mark active), the expected error)
            ("commit", "ready", None, 2,
             rf"release-state commit failed: rename \S+ {STATE}: {io_error}"),
            ("registration", "ready", "enable", None,
             f"service registration failed: systemctl enable {self.UNIT}: exit status 1: "
             "Failed to enable: injected failure; rollback=<nil>"),
            ("start", "exit", None, None,
             "candidate service start failed: Harbex systemd service entered failed state during "
             "startup; rollback=<nil>"),
            ("mark active", "ready", None, 3,
             rf"candidate became ready but active-state commit failed: rename \S+ {STATE}: "
             rf"{io_error}; rollback=<nil>"),
        ]
        for upgrade in (False, True):
            for name, mode, verb, state_write, error in cases:
                with self.subTest(name, upgrade=upgrade):
                    a, b = self.host(upgrade, mode)
                    env = {}
                    if state_write:
                        n = self.state_write(b, 2, state_write)
                        a, b = self.host(upgrade, mode)
                        env = crash.env(fail_at=n)
                    faults = {}
                    if verb:  # the stand-in counts calls across runs
                        seen = sum(1 for v in self.fake.verbs() if v.split()[0] == verb)
                        faults = {"fail": f"{verb}:{seen + 1}"}
                    r = self.install(b, sequence=2, env=env, **faults)
                    if state_write:
                        self.assertEqual((r.code, r.out), (1, ""), r)
                        self.assertRegex(r.err.strip(), f"^{error}$")
                    else:
                        self.assertFails(r, error)
                    # Before the commit only the preparation is undone, after it the unit too;
                    # the high-water stays raised and the staged file stays.
                    self.assertPriorBack(a if upgrade else None)
                    self.assertEqual(owner_mode(b.target), (0, 0, 0o755))

    def test_a_failed_attestation_after_mark_active_rolls_the_active_candidate_back(self):
        refusal = "runtime attestation is not a root-owned 0644 regular file"
        message = (f"candidate became ready but runtime attestation write failed: {refusal}; "
                   "rollback=installer rollback incomplete: registration=<nil> "
                   f"release_state=runtime attestation republish failed: {refusal}")
        for upgrade in (False, True):
            with self.subTest(upgrade=upgrade):
                self.fresh_host()
                a, b = self.release("a"), self.release("b", version="1.1.0")
                if upgrade:
                    self.installed_and_stopped(a, 1)
                    os.chmod(ATTESTATION, 0o640)
                else:
                    sandbox.write(ATTESTATION, "{}\n", mode=0o640)
                self.assertFails(self.install(b, sequence=2), message)
                # Not "active and desired on the stopped candidate": the prior active release
                # is back (none on a fresh host), so a later activate-host is not refused.
                self.assertPriorBack(a if upgrade else None)

    def test_the_restore_admitted_active_flag_changes_nothing(self):
        a = self.release("a")
        doc = self.assertInstalled(self.install(a, sequence=1, extra=["--restore-admitted-active"]), "running")
        self.assertEqual(doc["release_sequence"], 1)
        self.assertState(1, desired=a.record(1), active=a.record(1))


if __name__ == "__main__":
    sandbox.main()
