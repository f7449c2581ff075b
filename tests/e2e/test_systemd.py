"""The suite's real systemd: what it does that the stand-in systemctl must do the same way."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import systemd  # noqa: E402


def unit(name, exec_start, extra=""):
    systemd.write(f"/etc/systemd/system/{name}",
                  f"[Service]\nType=simple\nExecStart={exec_start}\n{extra}")
    r = systemd.systemctl("daemon-reload")
    assert r.code == 0, r


class RealManager(systemd.E2ETest):
    def test_show_answers_in_its_own_order_and_knows_unknown_units(self):
        unit("hx-test-sleep.service", "/bin/sleep 1000")
        r = systemd.systemctl("show", "hx-test-sleep.service", "--no-pager", "--property=FragmentPath",
                              "--property=LoadState", "--property=Environment", "--property=MainPID")
        self.assertEqual(r.code, 0, r)
        # Service properties before unit properties, whatever order was asked; asked-for empty
        # ones are printed too.
        self.assertEqual(r.out.splitlines(), ["MainPID=0", "Environment=", "LoadState=loaded",
                                              "FragmentPath=/etc/systemd/system/hx-test-sleep.service"])
        self.assertEqual(systemd.show("hx-test-none.service", "LoadState"), {"LoadState": "not-found"})
        self.assertEqual(systemd.systemctl("start", "hx-test-none.service").code, 5)

    def test_start_stop_restart(self):
        unit("hx-test-sleep.service", "/bin/sleep 1000")
        self.assertEqual(systemd.systemctl("start", "hx-test-sleep.service").code, 0)
        first = systemd.show("hx-test-sleep.service", "MainPID", "ActiveState", "ExecStart")
        self.assertEqual(first["ActiveState"], "active")
        self.assertTrue(first["ExecStart"].startswith("{ path=/bin/sleep ; argv[]=/bin/sleep 1000 ;"))
        # MainPID is a PID of the instance's namespace: probe it in there.
        self.assertEqual(systemd.run(["kill", "-0", first["MainPID"]]).code, 0)
        self.assertEqual(systemd.systemctl("restart", "hx-test-sleep.service").code, 0)
        second = systemd.show("hx-test-sleep.service", "MainPID")
        self.assertNotIn(second["MainPID"], ("0", first["MainPID"]))
        self.assertEqual(systemd.systemctl("stop", "hx-test-sleep.service").code, 0)
        self.assertEqual(systemd.show("hx-test-sleep.service", "MainPID", "ActiveState", "SubState"),
                         {"MainPID": "0", "ActiveState": "inactive", "SubState": "dead"})

    def test_a_main_process_that_exits_at_once_fails_the_unit_after_start(self):
        unit("hx-test-exit.service", "/bin/sh -c 'exit 3'")
        self.assertEqual(systemd.systemctl("start", "hx-test-exit.service").code, 0)
        deadline = time.monotonic() + 10
        while systemd.show("hx-test-exit.service", "ActiveState")["ActiveState"] != "failed":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        props = systemd.show("hx-test-exit.service", "Result", "ExecMainStatus")
        self.assertEqual(props, {"Result": "exit-code", "ExecMainStatus": "3"})

    def test_reset_removes_test_units_and_agent_paths(self):
        unit("hx-test-sleep.service", "/bin/sleep 1000", "[Install]\nWantedBy=multi-user.target\n")
        self.assertEqual(systemd.systemctl("enable", "--now", "hx-test-sleep.service").code, 0, "enable")
        systemd.write("/etc/harbex/agent.json", "{}", mode=0o600)
        systemd.reset()
        self.assertFalse(systemd.exists("/etc/harbex"))
        self.assertFalse(systemd.exists("/etc/systemd/system/multi-user.target.wants/hx-test-sleep.service"))
        self.assertEqual(systemd.show("hx-test-sleep.service", "LoadState"), {"LoadState": "not-found"})

    def test_the_build_tree_is_visible_inside(self):
        exe = systemd.install_agent()
        self.assertTrue(systemd.exists(systemd.AGENT))
        self.assertEqual(systemd.run(["test", "-x", exe]).code, 0)
        self.assertNotIn(systemd.agent(["commands"]).code, (126, 127))


if __name__ == "__main__":
    systemd.main()
