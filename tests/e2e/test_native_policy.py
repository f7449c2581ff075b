"""The predecessor's explicit native policy under the real systemd: the agent's reading of the
Environment property that the real manager prints, and registration carrying the policy
environment of a predecessor unit (or of its drop-in) into the new unit exactly."""

import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402  (show_quote: systemd's printing, pinned by the contract tests)
import native_policy  # noqa: E402
import systemd  # noqa: E402

CONFIG = "/etc/harbex/agent.json"
POLICY = native_policy.POLICY
UNIT = "harbex-tallix.service"
UNIT_PATH = f"/etc/systemd/system/{UNIT}"
UNIT_TESTS = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "unit_tests")
CARRIED = [
    f"HARBEX_NATIVE_CONFIG={POLICY}",
    "KWEN_ALLOWED_DIRECTORIES_JSON=" + json.dumps(["/srv/a b", "it's", 'say "hi"', "back\\slash",
                                                   "$HOME", "100%", "\u00fcn\u00ef"]),
    "KWEN_BLOCKED_COMMANDS_JSON=[]",
    "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/run/harbex control/hold.json",
]


def unit_line(entries):
    """Environment= as a unit file spells it: quoted, with "%" doubled for the specifier pass."""
    return native_policy.environment_line(*entries).replace("%", "%%")


class NativePolicy(systemd.E2ETest):
    def test_environment_values_parse_back_exactly(self):
        r = systemd.run([UNIT_TESTS, "--gtest_filter=RealSystemdEnvironment.*"],
                        env={"HARBEX_E2E_SYSTEMD": "1"}, timeout=120)
        self.assertEqual(r.code, 0, r.out[-4000:] + r.err[-2000:])
        self.assertIn("[  PASSED  ] 1 test", r.out)
        self.assertNotIn("SKIPPED", r.out)

    def test_registration_carries_the_predecessor_policy_environment(self):
        shown = " ".join(fake_systemctl.show_quote(e) for e in CARRIED)
        digest = hashlib.sha256(native_policy.POLICY_TEXT.encode()).hexdigest()
        for via in ("unit", "drop-in"):
            with self.subTest(via):
                systemd.reset()
                systemd.write(CONFIG, json.dumps({"device_id": "dev-e2e", "device_token": "t",
                                                  "install_profile": "tallix"}), mode=0o600)
                systemd.write(POLICY, native_policy.POLICY_TEXT)
                legacy = "[Service]\nExecStart=/opt/tovrel/bin/agent run\nEnvironment=OTHER=1\n"
                if via == "unit":
                    legacy += unit_line(CARRIED)
                else:
                    systemd.write(f"{UNIT_PATH}.d/{native_policy.BRIDGE}", "[Service]\n" + unit_line(CARRIED))
                systemd.write(UNIT_PATH, legacy)
                self.assertEqual(systemd.systemctl("daemon-reload").code, 0)
                self.assertIn(shown, systemd.show(UNIT, "Environment")["Environment"])

                exe = systemd.install_agent()
                r = systemd.agent(["register-service", f"--service-executable={exe}"])
                self.assertEqual(r.code, 0, r)
                # The main unit now names the policy itself, right after the working directory.
                env = systemd.show(UNIT, "Environment", "DropInPaths")
                self.assertIn('KWEN_PROCESS_CWD=/ ' + shown + ' HARBEX_PRO_ENROLLMENT_SHA256=', env["Environment"])
                self.assertNotIn("OTHER=1", env["Environment"])
                r = systemd.agent(["linux-native-policy-preflight", "--require-native-policy-predecessor"])
                self.assertEqual(r.code, 0, r)
                doc = json.loads(r.stdout)
                self.assertEqual((doc["status"], doc["config_path"], doc["before_hash"]),
                                 ("preserve_explicit", POLICY, digest))


if __name__ == "__main__":
    systemd.main()
