"""install-host killed with SIGKILL after each of its durable writes and each changing systemctl
call (crash.py), on a fresh host and over a stopped earlier release, then run again, for the crash
test files of install-host (one per host and candidate, so that each stays short).

Each kill point falls in one window of a table: what the killed run and its rerun show (the
window's name), the operator's way back when the rerun does not complete (its recovery steps,
applied here), and the end state that way reaches, checked as a whole host: the service runs (or
not) the expected image, the unit names it, the release state and its attestation agree, the
predecessor's native policy is still named, no file is torn and no temporary is left.

    class T(install_crash.InstallHostCrash):
        def test_x(self):
            self.assertWindows(self.sweep(upgrade=True, mode="ready"), {"complete", ...})
"""

import glob
import os
import subprocess

import crash
import install_fixture
import native_policy
import sandbox
from install_fixture import ATTESTATION, INSTALL_ROOT, STATE, UNIT_DIR

START_FAILED = ("candidate service start failed: Harbex systemd service entered failed state during "
                "startup; rollback=<nil>")
UNIT_STILL_HELD = "predecessor service registration is unavailable or outside the owned unit path"
POLICY_DROP_IN = os.path.join(UNIT_DIR, install_fixture.PRIVILEGED_UNIT + ".d", native_policy.BRIDGE)

# The windows, by name: the recovery steps an operator takes there (empty when the rerun itself
# ends where an uninterrupted run ends) and the end state they reach. The steps are applied by
# `recover` and the end state checked by `assertWhole`; the table printed by the sweep and the
# report's table of windows come from here.
WINDOWS = {
    "complete": ((), "installed"),
    "complete before the kill; the rerun stages again": ((), "installed"),
    # Killed after the candidate's start: the rerun finds a running service and only stages.
    # activate-host refuses a running image that is not the active release, so the candidate
    # is stopped and installed again, which then cuts over as a first run would.
    "staged; candidate runs, not active": (("systemctl stop", "install-host"), "installed"),
    # The candidate was marked active before the kill: activate-host finds it running as the
    # active and desired release and only publishes the attestation.
    "staged; candidate active but not attested": (("activate-host",), "installed"),
    # Killed once the candidate's unit was written on a fresh host: that unit names no explicit
    # native policy, and a unit that names none is never replaced.
    "refused: the candidate's unit names no native policy":
        (("systemctl stop", "unregister-service", "install-host"), "installed or unwound"),
    # Killed between the removal of the candidate's unit file and the reload: the manager still
    # holds a unit whose file is gone, which the policy capture will not take for ours.
    "refused: the manager still holds the removed unit":
        (("systemctl daemon-reload", "install-host"), "installed or unwound"),
    # A candidate that fails to start: the rerun fails the same way and unwinds again.
    "unwound to the prior registration": ((), "unwound"),
    # Upgrade, killed after the candidate's unit was written: the rerun takes that registration
    # as the prior one and unwinds to it; the earlier release's registration is put back.
    "unwound, but the unit stays registered for the candidate":
        (("register-service --service-executable=<prior>",), "unwound"),
}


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
        st = self.unit_state()
        pid = st.get("MainPID")
        if not pid or st.get("ActiveState") != "active":
            return None
        try:
            return os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None

    def systemctl(self, *args):
        subprocess.run([self.fake.PROGRAM, *args], env=self.fake.env(), check=True)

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

    def assertWhole(self, end, candidate, prior):
        """The host after a window's recovery. "installed": the candidate runs from its unit as
        the active and desired release (the prior one previous), attested so. "unwound": the
        candidate's registration is gone, the prior one back (stopped, as before the install),
        and the release state and attestation name the prior release again."""
        self.assertNothingTorn(candidate, 2)
        if prior is not None:
            self.assertTrue(os.path.exists(POLICY_DROP_IN))  # the predecessor's policy still named
        st = self.state()
        if end == "installed":
            self.assertEqual(self.running_image(), candidate.target)
            self.assertEqual(unit_executable(self.unit_path()), candidate.target)
            self.assertState(2, desired=candidate.record(2), active=candidate.record(2),
                             previous=prior and prior.record(1))
        else:
            self.assertEqual(end, "unwound")
            self.assertIsNone(self.running_image())
            self.assertEqual(unit_executable(self.unit_path()), prior and prior.target)
            self.assertState(2, desired=prior and prior.record(1), active=prior and prior.record(1))
        if st.get("active") or os.path.exists(ATTESTATION):
            attested = self.attestation()
            # A failed install republishes nothing (as uninterrupted): the attestation keeps the
            # prior release and the high-water from before the preparation raised it.
            self.assertEqual(attested["high_water"], st["high_water"] if end == "installed" else 1)
            for key in ("active", "desired"):
                self.assertTrue(install_fixture.same_release(attested.get(key), st["active"]),
                                (key, attested, st))

    def recover(self, steps, candidate, prior, run):
        """Applies a window's recovery steps; returns the last install-host's result, if any."""
        last = None
        for step in steps:
            if step == "systemctl stop":
                self.systemctl("stop", self.UNIT)
            elif step == "systemctl daemon-reload":
                self.systemctl("daemon-reload")
            elif step == "unregister-service":
                r = sandbox.run(["unregister-service"], env=self.fake.env())
                self.assertEqual(r.code, 0, r)
            elif step == "register-service --service-executable=<prior>":
                r = sandbox.run(["register-service", f"--service-executable={prior.target}"],
                                env=self.fake.env())
                self.assertEqual(r.code, 0, r)
            elif step == "activate-host":
                r = sandbox.run(["activate-host", f"--expected-sha256={candidate.sha256}"],
                                env=self.fake.env(), timeout=120)
                self.assertEqual(r.code, 0, r)
                self.assertIn('"status": "already_active"', r.out)
            elif step == "install-host":
                last = run({})
            else:
                raise ValueError(step)
        return last

    def sweep(self, upgrade, mode):
        """Kills install-host of candidate b (sequence 2; over release a, installed and stopped,
        when `upgrade`) at every point, runs it again, applies the window's recovery and checks
        the host; returns the (point, window) pairs."""
        ctx = {}

        def prepare():
            self.fresh_host()
            a = self.release("a")
            if upgrade:
                self.assertInstalled(self.install(a, sequence=1), "running")
                self.systemctl("stop", self.UNIT)
                native_policy.publish(self.UNIT, self.fake)  # an upgrade carries one or is refused
            ctx.update(a=a, b=self.release("b", mode=mode, version="1.1.0"), hw=1 if upgrade else 0)
            self.fake.forget_calls()

        def run(env):
            return self.install(ctx["b"], sequence=2, env=env)

        def check(point, result):
            b = ctx["b"]
            prior = ctx["a"] if upgrade else None
            self.assertNothingTorn(b, ctx["hw"])
            killed_state = self.state() if os.path.exists(STATE) else {}
            registered = unit_executable(self.unit_path())
            running = self.running_image()
            again = run({})
            self.assertNothingTorn(b, max(ctx["hw"], killed_state.get("high_water", 0)))
            window = self.window(again, killed_state, registered, running, b, prior, mode)
            steps, end = WINDOWS[window]
            last = self.recover(steps, b, prior, run)
            if last is not None:
                if mode == "ready":
                    self.assertInstalled(last, "running")
                else:
                    self.assertFails(last, START_FAILED)
            if end == "installed or unwound":
                end = "installed" if mode == "ready" else "unwound"
            self.assertWhole(end, b, prior)
            return window

        points = crash.sweep(prepare, run, check, calls=self.fake.verbs)
        outcomes = [(p, p.outcome) for p in points]
        self.assertGreater(len([p for p in points if p.kind == "write"]), 3)
        self.assertGreater(len([p for p in points if p.kind == "systemctl"]), 2)
        crash.print_table(f"install-host ({'upgrade' if upgrade else 'fresh'}, {mode})",
                          [(p, f"{w}; recovery: {', '.join(WINDOWS[w][0]) or 'none'}")
                           for p, w in outcomes])
        return outcomes

    def window(self, again, killed_state, registered, running, b, prior, mode):
        """The window a kill point fell in, judged from what the killed run left and what its
        rerun did (checked here as far as the rerun shows it)."""
        err = again.err.strip()
        if err == native_policy.NO_EXPLICIT_POLICY and prior is None:
            self.assertEqual((again.code, again.out), (1, ""), again)
            self.assertEqual((registered, unit_executable(self.unit_path())), (b.target, b.target))
            self.assertEqual(self.state() if os.path.exists(STATE) else {}, killed_state)
            return "refused: the candidate's unit names no native policy"
        if err == UNIT_STILL_HELD:
            self.assertEqual((again.code, again.out), (1, ""), again)
            self.assertEqual((registered, unit_executable(self.unit_path())), (None, None))
            self.assertEqual(self.state() if os.path.exists(STATE) else {}, killed_state)
            return "refused: the manager still holds the removed unit"
        if mode == "exit":
            self.assertState(2, desired=prior and prior.record(1), active=prior and prior.record(1))
            self.assertFails(again, START_FAILED)
            self.assertEqual(unit_executable(self.unit_path()), registered)
            if registered == (prior and prior.target):
                return "unwound to the prior registration"
            return "unwound, but the unit stays registered for the candidate"
        if running == b.target:
            doc = self.assertInstalled(again, "staged")
            self.assertEqual(doc["service"]["binary_path"], b.target)
            was_active = install_fixture.same_release(killed_state.get("active"), b.record(2))
            self.assertState(2, desired=b.record(2),
                             active=b.record(2) if was_active else prior and prior.record(1),
                             previous=prior.record(1) if (was_active and prior) else None)
            attested = (os.path.exists(ATTESTATION)
                        and install_fixture.same_release(self.attestation()["active"], b.record(2)))
            if attested:
                return "complete before the kill; the rerun stages again"
            return ("staged; candidate active but not attested" if was_active
                    else "staged; candidate runs, not active")
        self.assertInstalled(again, "running")
        return "complete"

    def assertWindows(self, outcomes, expected):
        """The sweep met exactly the windows `expected` (each pinned by at least one point)."""
        self.assertEqual({w for _, w in outcomes}, set(expected), outcomes)
