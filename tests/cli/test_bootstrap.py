"""bootstrap in the sandbox: a host with an enrollment reuses it and installs without the network;
a host without one is enrolled against the local HTTPS enrollment service first (its two
verification lines, then the document), and a fresh bootstrap killed anywhere is run again; an
invalid configuration is never enrolled over. The joins between the steps, and the two device checks, are in tests/unit/lifecycle/bootstrap_test.cpp."""

import glob
import json
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import fake_systemctl  # noqa: E402
import host_release  # noqa: E402
import https_server  # noqa: E402
import install_fixture  # noqa: E402
import sandbox  # noqa: E402
from https_server import Reply  # noqa: E402
from install_fixture import CONFIG, STATE, UNIT_DIR  # noqa: E402

# Nothing listens there: a run that reached for the enrollment service would fail.
NO_SERVICE = "https://127.0.0.1:9"
TOKEN = "devtok-0123456789abcdefghijklmnop"
IDENTITY = "/var/lib/harbex/Secrets/device-identity.json"
UNIT = os.path.join(UNIT_DIR, "harbex-agent.service")
NO_EXPLICIT_POLICY = ("native policy preservation unavailable: explicit predecessor config path or "
                      "OS-verified runtime observation required; HOME/enrollment defaults are not "
                      "observations")


class ExistingEnrollment(install_fixture.InstallTest):
    def bootstrap(self, release, *extra):
        return sandbox.run(["bootstrap", f"--base-url={NO_SERVICE}", f"--source={release.path}",
                            f"--expected-sha256={release.sha256}", *extra],
                           env=self.fake.env(), timeout=120)

    def test_an_existing_enrollment_is_reused_without_the_network(self):
        a = self.release("a")
        # Installer-only flags are not bootstrap's: no predecessor policy is required and no
        # installer transaction is bound, whatever is given.
        r = self.bootstrap(a, "--release-sequence=1", "--release-version=1.0.0",
                           "--require-native-policy-predecessor",
                           "--runtime-transaction-root=/nowhere", "--runtime-transaction-id=x")
        self.assertEqual(r.code, 0, r)
        doc = json.loads(r.stdout)
        self.assertEqual(list(doc), ["schema", "status", "enrollment", "device_id", "install"])
        self.assertEqual((doc["schema"], doc["status"], doc["enrollment"], doc["device_id"]),
                         (1, "completed", "reused", "dev-1"))
        self.assertEqual((doc["install"]["activation"], doc["install"]["identity_device_id"],
                          doc["install"]["target_path"]), ("running", "dev-1", a.target))
        self.assertState(1, desired=a.record(1), active=a.record(1))

    def test_an_invalid_configuration_is_neither_enrolled_over_nor_installed(self):
        sandbox.write(CONFIG, "{not json", mode=0o600)
        a = self.release("a")
        r = self.bootstrap(a, "--release-sequence=1", "--release-version=1.0.0")
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertTrue(r.err.startswith("parse "), r)
        self.assertEqual(sandbox.read(CONFIG), b"{not json")
        self.assertFalse(os.path.exists(STATE))
        self.assertFalse(os.path.exists(os.path.join(UNIT_DIR, "harbex-agent.service")))

    def test_a_failed_installation_is_reported_alone(self):
        a = self.release("a")
        r = self.bootstrap(a, "--release-sequence=1")
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err.strip(), "production host installation requires a positive release "
                                        "sequence and valid release version")


class FreshHost(https_server.ServerTest):
    HOME = "/srv/scratch/home/nobody"

    def reset(self):
        super().reset()
        os.makedirs(self.HOME)
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.addCleanup(self.fake.stop_all)

    def approve(self):
        """Scripts the enrollment service to start an enrollment and approve it at the first poll."""
        self.server.script("/api/enroll/start", Reply(body=json.dumps({
            "enrollment_id": "enr-7", "poll_token": "pt", "verification_code": "WXYZ-9876",
            "verification_url": "https://verify.example/device",
            "expires_at": (datetime.now(timezone.utc) + timedelta(minutes=10)).strftime(
                "%Y-%m-%dT%H:%M:%SZ")})))
        self.server.script("/api/enroll/poll", Reply(body=json.dumps({
            "status": "approved", "device_id": "dev-1001", "device_token": TOKEN,
            "device_name": "lab-box", "broker_ws": "wss://broker.example/ws",
            "remote_capabilities": []})))

    def test_a_host_without_enrollment_is_enrolled_then_installed(self):
        self.approve()
        source = os.path.join(sandbox.SCRATCH, "sources", "a", "harbex-agent")
        sha256 = host_release.make(source, tag="a")
        # A canary handed to a predecessor that is still running: installed and started
        # without the readiness wait, so the Standard service user needs no health file here.
        predecessor = subprocess.Popen(["sleep", "60"])
        self.addCleanup(predecessor.wait)
        self.addCleanup(predecessor.kill)
        r = sandbox.run(["bootstrap", f"--base-url={self.server.url}", "--agent-user=nobody",
                         f"--agent-home={self.HOME}", f"--source={source}",
                         f"--expected-sha256={sha256}", "--allow-unsigned-canary",
                         f"--wait-for-pid={predecessor.pid}"],
                        env=self.fake.env(), timeout=120)
        self.assertEqual(r.code, 0, r)
        verify = "HARBEX_VERIFY=https://verify.example/device\nHARBEX_CODE=WXYZ-9876\n"
        self.assertTrue(r.out.startswith(verify), r)
        doc = json.loads(r.out[len(verify):])
        self.assertEqual((doc["status"], doc["enrollment"], doc["device_id"]),
                         ("completed", "created", "dev-1001"))
        self.assertEqual((doc["install"]["activation"], doc["install"]["identity_device_id"],
                          doc["install"]["service"]["name"]),
                         ("waiting_predecessor", "dev-1001", "harbex-agent.service"))
        self.assertEqual(json.loads(sandbox.read(CONFIG))["device_id"], "dev-1001")
        self.assertEqual([q.path for q in self.server.requests],
                         ["/api/enroll/start", "/api/enroll/poll"])

    # ---- killed at every step, then run again ----------------------------------------------

    def test_killed_anywhere_then_run_again(self):
        """bootstrap killed after each durable write and changing systemctl call
        (tests/support/crash/crash.py), then run again. The configuration is its first durable write,
        so every rerun reuses the enrollment: killed inside the enrollment, the rerun completes
        (the installation converges the identity); killed once the candidate's unit is written,
        the rerun is refused as install-host's own rerun is on a fresh host, and completes once
        the operator removed that unit. No file is torn and the high-water never lowers."""
        self.approve()
        # As above: a predecessor that outlives the sweep keeps every run off the readiness wait.
        predecessor = subprocess.Popen(["sleep", "600"])
        self.addCleanup(predecessor.wait)
        self.addCleanup(predecessor.kill)
        source = os.path.join(sandbox.SCRATCH, "sources", "a", "harbex-agent")
        ctx = {}

        def fresh():
            self.fake.stop_all()
            self.reset()
            ctx["sha256"] = host_release.make(source, tag="a")

        def bootstrap(env):
            return sandbox.run(["bootstrap", f"--base-url={self.server.url}", "--agent-user=nobody",
                                f"--agent-home={self.HOME}", f"--source={source}",
                                f"--expected-sha256={ctx['sha256']}", "--allow-unsigned-canary",
                                f"--wait-for-pid={predecessor.pid}"],
                               env={**self.fake.env(), **env}, timeout=120)

        def read(path):
            return sandbox.read(path) if os.path.exists(path) else None

        def assertNothingTorn(high_water=0):
            for path in (CONFIG, IDENTITY, STATE):
                if os.path.exists(path):
                    json.loads(sandbox.read(path))
            if os.path.exists(STATE):
                self.assertGreaterEqual(json.loads(sandbox.read(STATE))["high_water"], high_water)
            leftovers = [p for pattern in ("/etc/harbex/.harbex-*", "/var/lib/harbex/**/.harbex-*",
                                           f"{self.HOME}/**/.harbex-*", f"{UNIT_DIR}/.harbex-*",
                                           "/opt/harbex/agent/releases/*/.harbex-*",
                                           "/var/lib/harbex-runtime-attestation/*/.harbex-*")
                         for p in glob.glob(pattern, recursive=True)]
            self.assertEqual(leftovers, [])

        def check(point, result):
            assertNothingTorn()
            enrolled = os.path.exists(CONFIG)
            killed_state, unit = read(STATE), read(UNIT)
            again = bootstrap({})
            assertNothingTorn(json.loads(killed_state)["high_water"] if killed_state else 0)
            outcome = "complete"
            if again.err.strip() == NO_EXPLICIT_POLICY:
                # Killed once the candidate's unit was written: the rerun reuses the enrollment,
                # then finds a unit that names no explicit native policy, which the installation
                # never replaces, and changes nothing. bootstrap binds no installer transaction,
                # so abort-linux-fresh-install does not apply: the operator removes the unit
                # with unregister-service, and bootstrap then completes.
                self.assertEqual((again.code, again.out), (1, ""), again)
                self.assertTrue(enrolled)
                target = f"/opt/harbex/agent/releases/{ctx['sha256']}/harbex-agent"
                self.assertIn(f"\nExecStart={target} run".encode(), unit)
                self.assertEqual((read(UNIT), read(STATE)), (unit, killed_state))
                steps = "unregister-service"
                removed = sandbox.run(["unregister-service"], env=self.fake.env())
                if removed.err.strip() == "refusing to remove running Harbex service; stop it first":
                    # Killed after the candidate's start: it runs, and is stopped first.
                    subprocess.run([self.fake.PROGRAM, "stop", "harbex-agent.service"],
                                   env=self.fake.env(), check=True)
                    steps = "systemctl stop, unregister-service"
                    removed = sandbox.run(["unregister-service"], env=self.fake.env())
                self.assertEqual(removed.code, 0, removed)
                again = bootstrap({})
                assertNothingTorn(json.loads(killed_state)["high_water"] if killed_state else 0)
                outcome = f"refused: the candidate's unit names no native policy; complete after {steps}"
            self.assertEqual(again.code, 0, (point, again))
            verify = "HARBEX_VERIFY=https://verify.example/device\nHARBEX_CODE=WXYZ-9876\n"
            doc = json.loads(again.out[len(verify):] if again.out.startswith(verify) else again.out)
            self.assertEqual((doc["status"], doc["enrollment"], doc["device_id"],
                              doc["install"]["identity_device_id"]),
                             ("completed", "reused" if enrolled else "created", "dev-1001", "dev-1001"))
            config, identity = json.loads(read(CONFIG)), json.loads(read(IDENTITY))
            self.assertEqual((config["device_id"], config["device_token"]), ("dev-1001", TOKEN))
            # Killed before the enrollment's own convergence, the installation converges the
            # identity from the configuration it reuses.
            self.assertEqual((identity["device_id"], identity["device_token"]), ("dev-1001", TOKEN))
            # The host is whole: the unit names the staged release and runs it, and a canary
            # (unmanaged) install keeps no release state.
            target = f"/opt/harbex/agent/releases/{ctx['sha256']}/harbex-agent"
            self.assertIn(f"\nExecStart={target} run".encode(), read(UNIT))
            self.assertEqual(self.fake.state("harbex-agent.service").get("ActiveState"), "active")
            self.assertFalse(os.path.exists(STATE))
            return f"{outcome} ({doc['enrollment']}, {doc['install']['activation']})"

        points = crash.sweep(fresh, bootstrap, check, calls=lambda: self.fake.verbs())
        self.assertEqual(points.clean.code, 0, points.clean)
        self.assertEqual(len([p for p in points if p.kind == "write"]), len(points.log))
        outcomes = [(p, p.outcome) for p in points]
        crash.print_table("bootstrap (fresh enrollment)", outcomes)
        # Every kill inside the enrollment resumes; from the candidate's unit on, the rerun is
        # refused until the unit is removed.
        first = next(i for i, (p, _) in enumerate(outcomes) if UNIT in p.what)
        self.assertEqual([str(p) for p, o in outcomes if o.startswith("refused")],
                         [str(p) for p, _ in outcomes[first:]])
        self.assertTrue(all(o.startswith("complete") for _, o in outcomes[:first]))


if __name__ == "__main__":
    sandbox.main()
