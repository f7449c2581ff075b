"""install-host killed with SIGKILL after each of its durable writes and each changing systemctl
call (tests/support/crash.py), on a fresh host and over a stopped earlier release, then run again:
no file is torn or left half-written, the high-water never lowers, and the second run ends in the
state that the kill point allows. Where that state is not the one an uninterrupted run reaches,
the test pins what the operator then finds (the windows listed in the issue's closing note)."""

import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import crash  # noqa: E402
import install_fixture  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
from install_fixture import ATTESTATION, INSTALL_ROOT, STATE, UNIT_DIR  # noqa: E402

START_FAILED = ("candidate service start failed: Harbex systemd service entered failed state during "
                "startup; rollback=<nil>")
NO_EXPLICIT_POLICY = ("native policy preservation unavailable: explicit predecessor config path or "
                      "OS-verified runtime observation required; HOME/enrollment defaults are not "
                      "observations")
UNIT_STILL_HELD = "predecessor service registration is unavailable or outside the owned unit path"
UNIT_FILE_GONE = ("candidate service start failed: Harbex systemd service entered failed state during "
                  "startup; rollback=installer rollback incomplete: registration=prior service "
                  "executable is not lifecycle-owned release_state=<nil>")


def unit_executable(path):
    """The executable a unit file's ExecStart names, or None when there is no unit file."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    line = next(l for l in text.splitlines() if l.startswith("ExecStart="))
    return line[len("ExecStart="):].split()[0]


class InstallHostCrash(install_fixture.InstallTest):
    def unit_path(self):
        return os.path.join(UNIT_DIR, self.UNIT)

    def running_image(self):
        pid = self.unit_state().get("MainPID")
        if not pid or self.unit_state().get("ActiveState") != "active":
            return None
        try:
            return os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None

    def assertNothingTorn(self, candidate, high_water):
        """Every file the command writes is whole, and no temporary is left behind."""
        if os.path.exists(STATE):
            self.assertGreaterEqual(self.state()["high_water"], high_water)
        if os.path.exists(ATTESTATION):
            self.attestation()
        if os.path.exists(candidate.target):
            self.assertEqual(install_fixture.sha256_file(candidate.target), candidate.sha256)
        if os.path.exists(self.unit_path()):
            self.assertTrue(sandbox.read(self.unit_path()).endswith(b"WantedBy=multi-user.target\n"))
        leftovers = [p for pattern in ("/var/lib/harbex/.harbex-*", f"{UNIT_DIR}/.harbex-*",
                                       f"{INSTALL_ROOT}/releases/*/.harbex-*",
                                       "/var/lib/harbex-runtime-attestation/*/.harbex-*")
                     for p in glob.glob(pattern)]
        self.assertEqual(leftovers, [])

    def sweep(self, upgrade, mode):
        """Kills install-host of candidate b (sequence 2; over release a, installed and stopped,
        when `upgrade`) at every point, runs it again and returns the outcome of each point."""
        ctx = {}

        def prepare():
            self.fresh_host()
            a = self.release("a")
            if upgrade:
                self.assertInstalled(self.install(a, sequence=1), "running")
                r = subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env())
                self.assertEqual(r.returncode, 0)
                native_policy.publish(self.UNIT, self.fake)  # an upgrade carries one or is refused
            ctx.update(a=a, b=self.release("b", mode=mode, version="1.1.0"), hw=1 if upgrade else 0)
            self.fake.forget_calls()

        def run(env):
            return self.install(ctx["b"], sequence=2, env=env)

        outcomes = []

        def check(point, result):
            a, b = ctx["a"], ctx["b"]
            prior = a if upgrade else None
            self.assertNothingTorn(b, ctx["hw"])
            killed_state = self.state() if os.path.exists(STATE) else {}
            registered = unit_executable(self.unit_path())
            running = self.running_image()
            again = run({})
            self.assertNothingTorn(b, max(ctx["hw"], killed_state.get("high_water", 0)))
            if not upgrade and again.err.strip() == NO_EXPLICIT_POLICY:
                # Killed once the candidate's unit was written on a fresh host: that unit names
                # no explicit native policy, and a unit that names none is never replaced. The
                # rerun changes nothing; the installer's abort-linux-fresh-install is a way back.
                self.assertEqual((again.code, again.out), (1, ""), again)
                self.assertEqual((registered, unit_executable(self.unit_path())), (b.target, b.target))
                self.assertEqual(self.state() if os.path.exists(STATE) else {}, killed_state)
                if mode == "ready":
                    # The operator's other way back: stop the unit, remove that registration and
                    # install again.
                    subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
                    r = sandbox.run(["unregister-service"], env=self.fake.env())
                    self.assertEqual(r.code, 0, r)
                    self.assertInstalled(run({}), "running")
                outcome = "refused: the candidate's unit names no native policy"
            elif again.err.strip() == UNIT_STILL_HELD:
                # Killed between the removal of the candidate's unit file and the reload: the
                # manager still holds a unit whose file is gone, which the capture of the
                # predecessor's policy will not take for ours. A reload (or unregister-service)
                # clears it.
                self.assertEqual((again.code, again.out), (1, ""), again)
                self.assertEqual((registered, unit_executable(self.unit_path())), (None, None))
                self.assertEqual(self.state() if os.path.exists(STATE) else {}, killed_state)
                outcome = "refused: the manager still holds the removed unit"
            elif mode == "exit":
                # The rerun fails the same way and unwinds again, to the registration it found.
                self.assertState(2, desired=prior and prior.record(1), active=prior and prior.record(1))
                if again.err.strip() == UNIT_FILE_GONE:
                    # Killed between the removal of the candidate's unit file and the reload:
                    # the manager still holds the unit, so the rerun takes it as a prior
                    # registration without an executable, which it cannot restore.
                    self.assertEqual((registered, unit_executable(self.unit_path())), (None, b.target))
                    outcome = "unwinding incomplete; the unit stays registered for the candidate"
                else:
                    self.assertFails(again, START_FAILED)
                    self.assertEqual(unit_executable(self.unit_path()), registered)
                    outcome = ("unwound to the prior registration"
                               if registered == (prior and prior.target)
                               else "unwound, but the unit stays registered for the candidate")
            elif running == b.target:
                # Killed after the candidate's start: the rerun finds a running service and only
                # stages; the cut-over is activate-host's.
                doc = self.assertInstalled(again, "staged")
                was_active = install_fixture.same_release(killed_state.get("active"), b.record(2))
                active = b.record(2) if was_active else (prior and prior.record(1))
                self.assertState(2, desired=b.record(2), active=active,
                                 previous=prior.record(1) if (was_active and prior) else None)
                self.assertEqual(doc["service"]["binary_path"], b.target)
                attested = (os.path.exists(ATTESTATION)
                            and install_fixture.same_release(self.attestation()["active"], b.record(2)))
                outcome = ("complete before the kill; the rerun stages again" if attested
                           else "staged; candidate active but not attested" if was_active
                           else "staged; candidate runs, not active")
            else:
                self.assertInstalled(again, "running")
                self.assertState(2, desired=b.record(2), active=b.record(2),
                                 previous=prior and prior.record(1))
                self.assertEqual(self.attestation()["active"]["sha256"], b.sha256)
                outcome = "complete"
            outcomes.append((point, outcome))

        points = crash.sweep(prepare, run, check, calls=self.fake.verbs)
        self.assertGreater(len([p for p in points if p.kind == "write"]), 3)
        self.assertGreater(len([p for p in points if p.kind == "systemctl"]), 2)
        crash.print_table(f"install-host ({'upgrade' if upgrade else 'fresh'}, {mode})", outcomes)
        return outcomes

    def test_fresh_install(self):
        outcomes = [o for _, o in self.sweep(upgrade=False, mode="ready")]
        for outcome in ("complete", "refused: the candidate's unit names no native policy"):
            self.assertIn(outcome, outcomes)

    def test_install_over_a_stopped_release(self):
        outcomes = [o for _, o in self.sweep(upgrade=True, mode="ready")]
        for outcome in ("complete", "staged; candidate runs, not active",
                        "staged; candidate active but not attested",
                        "complete before the kill; the rerun stages again"):
            self.assertIn(outcome, outcomes)

    def test_install_of_a_candidate_that_fails_to_start(self):
        # Killed after the candidate's registration, the rerun finds that registration as the
        # prior one and unwinds to it: the original is not restored (nor, on a fresh host, the
        # candidate's removed).
        for upgrade in (False, True):
            with self.subTest(upgrade=upgrade):
                outcomes = [o for _, o in self.sweep(upgrade=upgrade, mode="exit")]
                self.assertIn("unwound to the prior registration", outcomes)
                self.assertIn("unwound, but the unit stays registered for the candidate" if upgrade
                              else "refused: the candidate's unit names no native policy", outcomes)


if __name__ == "__main__":
    sandbox.main()
