"""install-host under the real systemd that the suite boots, with release copies of the compiled
stand-in host as sources: the unit runs the staged image itself, the readiness wait reads the
health file that the stand-in writes as the device runtime would, and a candidate that never
connects is stopped and unwound after the full 45 s limit."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import native_policy  # noqa: E402
import systemd  # noqa: E402

CONFIG = "/etc/harbex/agent.json"
STATE = "/var/lib/harbex/agent-host-state.json"
ATTESTATION = "/var/lib/harbex-runtime-attestation/pro/runtime-release-attestation.json"
UNIT = "harbex-tallix.service"


Release = systemd.Release


class InstallHost(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        systemd.write(CONFIG, json.dumps({"device_id": "dev-e2e", "device_token": "tok-e2e",
                                          "install_profile": "tallix"}), mode=0o600)

    def install(self, release, sequence):
        return systemd.agent(["install-host", f"--source={release.source}",
                              f"--expected-sha256={release.sha256}",
                              f"--release-sequence={sequence}",
                              f"--release-version={release.version}"], timeout=180)

    def state(self):
        return json.loads(systemd.read(STATE))

    def running_image(self):
        return systemd.running_image(UNIT)

    def assertRunning(self, result):
        self.assertEqual(result.code, 0, result)
        doc = json.loads(result.stdout)
        self.assertEqual(doc["activation"], "running", doc)
        return doc

    def test_fresh_install_then_another_release_over_it(self):
        a = Release("a")
        doc = self.assertRunning(self.install(a, 1))
        self.assertEqual((doc["target_path"], doc["service"]["state"]), (a.target, "running"))
        self.assertEqual(self.running_image(), a.target)
        st = self.state()
        self.assertTrue(a.same(st["active"], 1) and a.same(st["desired"], 1), st)
        attestation = json.loads(systemd.read(ATTESTATION))
        self.assertEqual((attestation["high_water"], attestation["active"], attestation["desired"]),
                         (1, st["active"], st["desired"]))
        self.assertEqual(systemd.show(UNIT, "UnitFileState")["UnitFileState"], "enabled")

        # A running service is only staged; the next release goes in over a stopped one, which
        # names the explicit native policy that the upgrade carries.
        self.assertEqual(systemd.systemctl("stop", UNIT).code, 0)
        native_policy.publish(UNIT)
        b = Release("b", version="1.1.0")
        self.assertRunning(self.install(b, 2))
        self.assertEqual(self.running_image(), b.target)
        st = self.state()
        self.assertTrue(b.same(st["active"], 2) and b.same(st["desired"], 2), st)
        self.assertTrue(a.same(st["previous"], 1), st)
        self.assertEqual(json.loads(systemd.read(ATTESTATION))["active"]["sha256"], b.sha256)

    def test_a_candidate_that_never_connects_is_stopped_and_unwound(self):
        a = Release("a")
        self.assertRunning(self.install(a, 1))
        self.assertEqual(systemd.systemctl("stop", UNIT).code, 0)
        native_policy.publish(UNIT)
        b = Release("b", mode="never-connected", version="1.1.0")
        r = self.install(b, 2)
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err.strip(), "candidate service readiness failed: Harbex Linux agent did "
                                        "not meet image and broker-readiness checks before timeout; "
                                        "rollback=<nil>")
        # The prior registration is back (registered, not started) and desired returned to it.
        props = systemd.show(UNIT, "ActiveState", "ExecStart", "UnitFileState")
        self.assertEqual((props["ActiveState"], props["UnitFileState"]), ("inactive", "enabled"), props)
        self.assertIn(f"argv[]={a.target} run ;", props["ExecStart"])
        st = self.state()
        self.assertEqual(st["high_water"], 2)
        self.assertTrue(a.same(st["active"], 1) and a.same(st["desired"], 1), st)
        self.assertNotIn("pending", st)
        self.assertTrue(systemd.exists(b.target))  # the staged file stays


if __name__ == "__main__":
    systemd.main()
