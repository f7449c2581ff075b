"""activate-host under the real systemd that the suite boots: activate-host writes the updater
unit into the real /run/systemd/system, the manager starts it, and its update-transaction (the
built agent, behind the staged stand-in host release that ExecStart names) cuts the main service
over from one stand-in release to another; a candidate that never connects is rolled back to the
predecessor after the full 45 s readiness limit; `systemctl stop` of the updater during the
cut-over delay ends the attempt before anything changed."""

import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import native_policy  # noqa: E402
import systemd  # noqa: E402

CONFIG = "/etc/harbex/agent.json"
STATE = "/var/lib/harbex/agent-host-state.json"
JOURNAL = "/var/lib/harbex/agent-host-activation.json"
ATTESTATION = "/var/lib/harbex-runtime-attestation/pro/runtime-release-attestation.json"
UNIT = "harbex-tallix.service"
UPDATER = "harbex-tallix-update.service"
UPDATER_PATH = f"/run/systemd/system/{UPDATER}"


Release = systemd.Release


class Activation(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        systemd.write(CONFIG, json.dumps({"device_id": "dev-e2e", "device_token": "tok-e2e",
                                          "install_profile": "tallix"}), mode=0o600)
        # The staged stand-in host runs the built agent for update-transaction: the operator's
        # kind of drop-in, read by the real manager with the unit activate-host writes.
        systemd.write(f"/run/systemd/system/{UPDATER}.d/50-e2e.conf",
                      f"[Service]\nEnvironment=HARBEX_STANDIN_AGENT={systemd.AGENT}\n")

    def install(self, release, sequence, activation):
        r = systemd.agent(["install-host", f"--source={release.source}",
                           f"--expected-sha256={release.sha256}", f"--release-sequence={sequence}",
                           f"--release-version={release.version}"], timeout=180)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["activation"], activation)

    def upgrade(self, mode="ready"):
        a, b = Release("a"), Release("b", mode=mode, version="1.1.0")
        self.install(a, 1, "running")
        native_policy.publish(UNIT)  # an upgrade carries an explicit native policy or is refused
        self.install(b, 2, "staged")
        return a, b

    def activate(self, release, delay):
        r = systemd.agent(["activate-host", f"--expected-sha256={release.sha256}",
                           f"--activation-delay-ms={delay}"], timeout=60)
        self.assertEqual(r.code, 0, r)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["status"], doc["updater_service"]), ("updater_started", UPDATER), doc)
        return doc

    def wait_updater(self, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            props = systemd.show(UPDATER, "ActiveState", "Result", "ExecMainStatus")
            if props["ActiveState"] not in ("active", "activating", "deactivating"):
                return props
            if time.monotonic() > deadline:
                raise AssertionError(f"the updater is still running: {props}")
            time.sleep(0.2)

    def journal(self):
        return json.loads(systemd.read(JOURNAL))

    def state(self):
        return json.loads(systemd.read(STATE))

    def running_image(self):
        return systemd.running_image(UNIT)

    def test_the_updater_cuts_the_service_over(self):
        a, b = self.upgrade()
        self.activate(b, delay=1)
        # The manager's own reading of the unit that activate-host wrote.
        lint = systemd.verify_unit(UPDATER_PATH)
        self.assertEqual((lint.code, lint.err), (0, ""), lint)
        props = self.wait_updater()
        self.assertEqual((props["ActiveState"], props["Result"]), ("inactive", "success"), props)
        journal = self.journal()
        self.assertEqual(journal["status"], "completed", journal)
        self.assertEqual(self.running_image(), b.target)
        st = self.state()
        self.assertTrue(b.same(st["active"], 2) and b.same(st["desired"], 2) and
                        a.same(st["previous"], 1), st)
        attestation = json.loads(systemd.read(ATTESTATION))
        self.assertEqual((attestation["active"], attestation["desired"]), (st["active"], st["desired"]))
        unit = systemd.show(UNIT, "ExecStart", "UnitFileState")
        self.assertIn(f"argv[]={b.target} run ;", unit["ExecStart"])
        self.assertEqual(unit["UnitFileState"], "enabled")

    def test_a_candidate_that_never_connects_is_rolled_back(self):
        a, b = self.upgrade(mode="never-connected")
        self.activate(b, delay=1)
        props = self.wait_updater(timeout=180)
        self.assertEqual((props["ActiveState"], props["Result"], props["ExecMainStatus"]),
                         ("failed", "exit-code", "1"), props)
        journal = self.journal()
        timeout = "Harbex Linux agent did not meet image and broker-readiness checks before timeout"
        self.assertEqual((journal["status"], journal["failure"]), ("rolled_back", timeout), journal)
        self.assertEqual(self.running_image(), a.target)
        st = self.state()
        self.assertTrue(a.same(st["active"], 1) and a.same(st["desired"], 1), st)
        self.assertEqual(json.loads(systemd.read(ATTESTATION))["active"]["sha256"], a.sha256)

    def test_a_stop_of_the_updater_during_the_delay_changes_nothing(self):
        a, b = self.upgrade()
        pid = systemd.show(UNIT, "MainPID")["MainPID"]
        self.activate(b, delay=60000)
        time.sleep(0.5)
        self.assertEqual(systemd.systemctl("stop", UPDATER).code, 0)
        self.wait_updater()
        journal = self.journal()
        self.assertEqual((journal["status"], journal["failure"]),
                         ("failed_before_cutover", "context canceled"), journal)
        self.assertEqual(systemd.show(UNIT, "MainPID")["MainPID"], pid)  # never touched
        st = self.state()
        self.assertTrue(b.same(st["desired"], 2) and a.same(st["active"], 1), st)
        # The attempt is resolved: the next activation goes ahead.
        self.activate(b, delay=1)
        self.assertEqual(self.wait_updater()["Result"], "success")
        self.assertEqual(self.running_image(), b.target)


if __name__ == "__main__":
    systemd.main()
