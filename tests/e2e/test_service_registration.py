"""Service registration, status, restart, the bounded stop and removal against the real systemd
that the suite boots: the agent runs inside it, writes the unit into the real
/etc/systemd/system, and the real systemctl reloads, enables, starts and stops it."""

import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import systemd  # noqa: E402

CONFIG = "/etc/harbex/agent.json"
DEVICE = {"device_id": "dev-e2e", "device_token": "tok-e2e"}
SERVICE_USER = "hxsvc"
UNIT_TESTS = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "unit_tests")

# Stand-ins for the agent at a release path: registration accepts any regular file under the
# host install root, and these keep the unit running without a device runtime.
SLEEPER = "#!/bin/sh\nexec sleep 1000\n"
TERM_IGNORER = "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.2; done\n"


def put_config(**fields):
    systemd.write(CONFIG, json.dumps(dict(DEVICE, **fields)), mode=0o600)


def put_executable(name, text):
    path = f"/opt/harbex/agent/releases/{name}/harbex-agent"
    systemd.write(path, text, mode=0o755)
    return path


def ensure_service_user():
    if systemd.run(["id", SERVICE_USER]).code != 0:
        r = systemd.run(["useradd", "--system", "--user-group", "--home-dir", "/var/lib/hxsvc",
                         "--no-create-home", SERVICE_USER])
        assert r.code == 0, r


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Registration(systemd.E2ETest):
    def agent_ok(self, args):
        r = systemd.agent(args)
        self.assertEqual(r.code, 0, r)
        return json.loads(r.stdout)

    def agent_fails(self, args, message):
        r = systemd.agent(args)
        self.assertEqual((r.code, r.out, r.err.strip()), (1, "", message), r)

    def test_register_lint_and_unregister_both_profiles(self):
        ensure_service_user()
        cases = [
            ("harbex-agent.service", {"execution_user": SERVICE_USER, "allowed_directories": ["/srv/data"]}),
            ("harbex-tallix.service", {"install_profile": "tallix"}),
        ]
        for unit, fields in cases:
            with self.subTest(unit):
                systemd.reset()
                exe = systemd.install_agent()
                put_config(**fields)
                info = self.agent_ok(["register-service", f"--service-executable={exe}", "--wait-for-pid=4242"])
                self.assertEqual(info, {"name": unit, "installed": True, "state": "stopped", "binary_path": exe})
                path = f"/etc/systemd/system/{unit}"
                props = systemd.show(unit, "LoadState", "UnitFileState", "FragmentPath", "ActiveState",
                                     "ExecStart", "User", "WorkingDirectory", "NoNewPrivileges")
                self.assertEqual(props["LoadState"], "loaded")
                self.assertEqual(props["UnitFileState"], "enabled")
                self.assertEqual(props["FragmentPath"], path)
                self.assertEqual(props["ActiveState"], "inactive")  # registered, not started
                self.assertIn(f"argv[]={exe} run --wait-for-pid=4242 ;", props["ExecStart"])
                r = systemd.verify_unit(path)
                self.assertEqual((r.code, r.err), (0, ""), r)
                self.assertEqual(self.agent_ok(["unregister-service"]), {"ok": True, "registered": False})
                self.assertEqual(systemd.show(unit, "LoadState"), {"LoadState": "not-found"})
                self.assertFalse(systemd.exists(path))
                self.assertFalse(systemd.exists(f"/etc/systemd/system/multi-user.target.wants/{unit}"))

    def test_the_real_manager_reads_back_what_the_unit_says(self):
        ensure_service_user()
        # A percent sign and a blank in the home: systemd must see them literally.
        put_config(execution_user=SERVICE_USER, allowed_directories=["/srv/100% data"])
        exe = systemd.install_agent()
        self.agent_ok(["register-service", f"--service-executable={exe}"])
        props = systemd.show("harbex-agent.service", "User", "Group", "WorkingDirectory", "Environment",
                             "NoNewPrivileges", "UMask", "KillMode", "TimeoutStopUSec", "Restart")
        self.assertEqual(props["User"], SERVICE_USER)
        self.assertEqual(props["Group"], SERVICE_USER)
        self.assertEqual(props["WorkingDirectory"], "/srv/100% data")
        self.assertIn('"HOME=/srv/100% data"', props["Environment"])
        self.assertIn('"KWEN_PROCESS_CWD=/srv/100% data"', props["Environment"])
        self.assertIn("HARBEX_CONFIG=/etc/harbex/agent.json", props["Environment"])
        self.assertEqual((props["NoNewPrivileges"], props["UMask"], props["KillMode"], props["Restart"],
                          props["TimeoutStopUSec"]), ("yes", "0077", "control-group", "always", "20s"))

    def test_status_start_restart_and_removal_of_a_running_unit(self):
        put_config(install_profile="tallix")
        exe = put_executable("sleeper", SLEEPER)
        self.agent_ok(["register-service", f"--service-executable={exe}"])
        self.assertEqual(systemd.systemctl("start", "harbex-tallix.service").code, 0)
        info = self.agent_ok(["service-status"])
        self.assertEqual(info["state"], "running")
        self.assertEqual(info["process_id"], int(systemd.show("harbex-tallix.service", "MainPID")["MainPID"]))
        self.assertEqual(info["binary_path"], exe)

        self.assertEqual(systemd.systemctl("restart", "harbex-tallix.service").code, 0)
        again = self.agent_ok(["service-status"])
        self.assertEqual(again["state"], "running")
        self.assertNotEqual(again["process_id"], info["process_id"])

        self.agent_fails(["unregister-service"], "refusing to remove running Harbex service; stop it first")
        self.assertEqual(systemd.systemctl("stop", "harbex-tallix.service").code, 0)
        self.assertEqual(self.agent_ok(["service-status"]),
                         {"name": "harbex-tallix.service", "installed": True, "state": "stopped",
                          "binary_path": exe})
        self.assertEqual(self.agent_ok(["unregister-service"]), {"ok": True, "registered": False})
        self.assertEqual(self.agent_ok(["service-status"]), {"name": "harbex-tallix.service", "installed": False})

    def test_start_and_the_bounded_stop_from_the_agent(self):
        # The start poll and the bounded stop run from the unit tests' binary inside the
        # instance: no command of the agent exposes them on their own.
        put_config(install_profile="tallix")
        exe = put_executable("term-ignorer", TERM_IGNORER)
        self.agent_ok(["register-service", f"--service-executable={exe}"])
        # systemd's own kill comes after 3 s here instead of 20 s, to keep the test short.
        systemd.write("/etc/systemd/system/harbex-tallix.service.d/10-e2e.conf",
                      "[Service]\nTimeoutStopSec=3\n")
        self.assertEqual(systemd.systemctl("daemon-reload").code, 0)
        r = systemd.run([UNIT_TESTS, "--gtest_filter=RealSystemd.*"], env={"HARBEX_E2E_SYSTEMD": "1"},
                        timeout=120)
        self.assertEqual(r.code, 0, r.out[-4000:] + r.err[-2000:])
        self.assertIn("[  PASSED  ]", r.out)
        self.assertNotIn("SKIPPED", r.out)


if __name__ == "__main__":
    systemd.main()
