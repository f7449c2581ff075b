"""What systemd does that the agent relies on, written once and checked against both the real
manager (tests/e2e/test_systemd.py) and the stand-in (tests/cli/test_fake_systemctl.py), so the
stand-in cannot drift from the real thing unnoticed.

A `Manager` gives the contract what differs between the two: how to run systemctl, where unit
files go and how to probe a MainPID (a PID of the real manager's own namespace).
"""

import time


class Manager:
    def systemctl(self, *args):  # -> sandbox.Result
        raise NotImplementedError

    def write_unit(self, name, text):
        raise NotImplementedError

    def pid_alive(self, pid):
        raise NotImplementedError


def show(m, unit, *names):
    r = m.systemctl("show", unit, "--no-pager", *[f"--property={n}" for n in names])
    assert r.code == 0, r
    return dict(line.split("=", 1) for line in r.out.splitlines() if "=" in line)


def unit_path(m, name):
    return f"{m.unit_dir}/{name}"


def load(m, name, exec_start, extra=""):
    m.write_unit(name, f"[Service]\nType=simple\nExecStart={exec_start}\n{extra}")
    r = m.systemctl("daemon-reload")
    assert r.code == 0, r


class Contract:
    """Mixed into a unittest.TestCase that sets self.m to a Manager."""

    def test_show_answers_in_its_own_order_and_knows_unknown_units(self):
        load(self.m, "hx-test-sleep.service", "/bin/sleep 1000",
             'Environment="A=b c" HOME=/x\n')
        r = self.m.systemctl("show", "hx-test-sleep.service", "--no-pager", "--property=FragmentPath",
                             "--property=LoadState", "--property=Environment", "--property=MainPID")
        self.assertEqual(r.code, 0, r)
        # Service properties before unit properties, whatever order was asked; asked-for empty
        # ones are printed too.
        self.assertEqual(r.out.splitlines(), [
            "MainPID=0", 'Environment="A=b c" HOME=/x', "LoadState=loaded",
            f"FragmentPath={unit_path(self.m, 'hx-test-sleep.service')}"])
        self.assertEqual(show(self.m, "hx-test-none.service", "LoadState"), {"LoadState": "not-found"})
        self.assertEqual(self.m.systemctl("start", "hx-test-none.service").code, 5)
        self.assertEqual(self.m.systemctl("enable", "hx-test-none.service").code, 1)

    def test_start_stop_restart(self):
        load(self.m, "hx-test-sleep.service", "/bin/sleep 1000")
        self.assertEqual(self.m.systemctl("start", "hx-test-sleep.service").code, 0)
        first = show(self.m, "hx-test-sleep.service", "MainPID", "ActiveState", "ExecStart")
        self.assertEqual(first["ActiveState"], "active")
        self.assertTrue(first["ExecStart"].startswith("{ path=/bin/sleep ; argv[]=/bin/sleep 1000 ;"))
        self.assertTrue(self.m.pid_alive(first["MainPID"]))
        self.assertEqual(self.m.systemctl("restart", "hx-test-sleep.service").code, 0)
        second = show(self.m, "hx-test-sleep.service", "MainPID")
        self.assertNotIn(second["MainPID"], ("0", first["MainPID"]))
        self.assertEqual(self.m.systemctl("stop", "hx-test-sleep.service").code, 0)
        self.assertEqual(show(self.m, "hx-test-sleep.service", "MainPID", "ActiveState", "SubState"),
                         {"MainPID": "0", "ActiveState": "inactive", "SubState": "dead"})
        self.assertFalse(self.m.pid_alive(second["MainPID"]))

    def test_a_main_process_that_exits_at_once_fails_the_unit_after_start(self):
        load(self.m, "hx-test-exit.service", "/bin/sh -c 'exit 3'")
        self.assertEqual(self.m.systemctl("start", "hx-test-exit.service").code, 0)
        deadline = time.monotonic() + 10
        while show(self.m, "hx-test-exit.service", "ActiveState")["ActiveState"] != "failed":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        props = show(self.m, "hx-test-exit.service", "Result", "MainPID")
        self.assertEqual(props, {"MainPID": "0", "Result": "exit-code"})
