"""service-status and unregister-service against the stand-in systemctl (the helpers are in
test_service_unit.py)."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402
import test_service_unit as base  # noqa: E402
from test_service_unit import LOCK, PRIVILEGED_UNIT, STANDARD_UNIT  # noqa: E402


class StatusAndRemoval(base.ServiceUnitTest):
    def test_status_maps_systemd_states(self):
        self.config(install_profile="tallix")
        self.assertEqual(self.assertOk(self.agent(["service-status"])),
                         {"name": "harbex-tallix.service", "installed": False})
        self.assertOk(self.register())
        other = "/run/systemd/system/harbex-tallix.service"  # an overlaid tree of the sandbox
        sandbox.write(other, "[Service]\nExecStart=/opt/tovrel/bin/agent run\n")
        cases = [
            ({"ActiveState": "active", "MainPID": "4242"}, {"state": "running", "process_id": 4242}),
            ({"ActiveState": "activating", "MainPID": "0"}, {"state": "start_pending"}),
            ({"ActiveState": "deactivating", "MainPID": "x"}, {"state": "stop_pending"}),
            ({"ActiveState": "failed", "MainPID": "4294967296"}, {"state": "failed"}),
            ({"ActiveState": "reloading", "MainPID": "0"}, {"state": "reloading"}),
            ({"ActiveState": "", "MainPID": "0"}, {}),
            ({"ActiveState": "inactive", "FragmentPath": other}, {"state": "stopped",
                                                                  "binary_path": "/opt/tovrel/bin/agent"}),
            ({"ActiveState": "inactive", "FragmentPath": "/nonexistent.service"}, {"state": "stopped",
                                                                                   "binary_path": None}),
        ]
        for pinned, expected in cases:
            with self.subTest(pinned):
                self.fake.set("harbex-tallix.service", **{"MainPID": "0", "FragmentPath": PRIVILEGED_UNIT,
                                                          **pinned})
                info = self.assertOk(self.agent(["service-status"]))
                want = {"name": "harbex-tallix.service", "installed": True, "binary_path": self.exe}
                want.update(expected)
                want = {k: v for k, v in want.items() if v is not None}
                self.assertEqual(info, want)
                self.assertEqual(list(info), [k for k in ("name", "installed", "state", "process_id",
                                                          "binary_path") if k in info])

    def test_unregister(self):
        self.config(execution_user="nobody")
        self.assertEqual(self.assertOk(self.agent(["unregister-service"])), {"ok": True, "registered": False})
        self.assertEqual(self.fake.verbs(), ["show harbex-agent.service"])  # unknown: nothing done

        self.assertOk(self.register())
        self.fake.set("harbex-agent.service", ActiveState="active", MainPID="77")
        self.assertFails(self.agent(["unregister-service"]),
                         "refusing to remove running Harbex service; stop it first")
        self.assertTrue(os.path.exists(STANDARD_UNIT))

        self.fake.set("harbex-agent.service", ActiveState="failed", MainPID="0")
        before = len(self.fake.calls())
        self.assertEqual(self.assertOk(self.agent(["unregister-service"], fail="disable")),
                         {"ok": True, "registered": False})
        self.assertEqual(self.fake.verbs()[before:], ["show harbex-agent.service", "disable harbex-agent.service",
                                                      "daemon-reload"])
        self.assertFalse(os.path.exists(STANDARD_UNIT))
        # The run lock and the state around it stay.
        self.assertTrue(os.path.exists(LOCK))

    def test_unregister_refuses_a_foreign_executable(self):
        self.config(execution_user="nobody")
        sandbox.write(STANDARD_UNIT, "[Service]\nExecStart=/usr/bin/harbex-agent run\n")
        self.assertFails(self.agent(["unregister-service"]),
                         "refusing to remove Harbex service registration that is not lifecycle-owned")
        self.assertTrue(os.path.exists(STANDARD_UNIT))


if __name__ == "__main__":
    sandbox.main()
