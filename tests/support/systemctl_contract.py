"""What systemd does that the agent relies on, written once and checked against both the real
manager (tests/e2e/test_systemd.py) and the stand-in (tests/cli/test_fake_systemctl.py), so the
stand-in cannot drift from the real thing unnoticed.

A `Manager` gives the contract what differs between the two: how to run systemctl, where unit
files go and how to probe a MainPID (a PID of the real manager's own namespace).
"""

import time


class Manager:
    unit_dir = "/etc/systemd/system"
    runtime_dir = "/run/systemd/system"

    def systemctl(self, *args):  # -> sandbox.Result
        raise NotImplementedError

    def write(self, path, text):
        raise NotImplementedError

    def remove(self, path):
        raise NotImplementedError

    def write_unit(self, name, text):
        self.write(f"{self.unit_dir}/{name}", text)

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

    def test_environment_is_printed_quoted_as_systemd_quotes_it(self):
        # Blanks, both quotes, backslashes, "$", "%%", UTF-8, control characters and the shell's
        # metacharacters: what the agent's parser of this property reads back.
        load(self.m, "hx-test-env.service", "/bin/sleep 1000",
             'Environment="A=two words" B=\'single "dq"\' "C=it\'s" "D=back\\\\slash" "E=$HOME" '
             '"F=100%%" G=\u00fcn\u00ef "H=tab\\tnl\\nbell\\adel\\x7f" I=#~{}^,@+:= J=\n'
             'Environment=K=a\\sb "L=x;y|z&w" \'M=(a)<b>\' "N=*?[!`" A=again\n')
        self.assertEqual(show(self.m, "hx-test-env.service", "Environment")["Environment"],
                         'A=again "B=single \\"dq\\"" "C=it\'s" "D=back\\\\slash" "E=\\$HOME" F=100% '
                         'G=\u00fcn\u00ef "H=tab\\tnl\\nbell\\adel\\177" I=#~{}^,@+:= J= "K=a b" '
                         '"L=x;y|z&w" "M=(a)<b>" "N=*?[!\\`"')

    def test_drop_ins_and_what_the_manager_holds_until_a_reload(self):
        name = "hx-test-drop.service"
        load(self.m, name, "/bin/sleep 1000", "Environment=A=1 B=1\n")
        self.m.write(f"{self.m.unit_dir}/{name}.d/20-b.conf", "[Service]\nEnvironment=B=2\n")
        self.m.write(f"{self.m.runtime_dir}/{name}.d/10-a.conf", "[Service]\nEnvironment=C=3\n")
        # Hidden by the file of the same name in the first directory:
        self.m.write(f"{self.m.runtime_dir}/{name}.d/20-b.conf", "[Service]\nEnvironment=D=4\n")
        self.m.write(f"{self.m.unit_dir}/{name}.d/30-reset.conf", "[Service]\nEnvironment=\nEnvironment=E=5\n")
        self.m.write(f"{self.m.unit_dir}/{name}.d/40-c.conf", "[Service]\nEnvironment=F=6\n")
        self.assertEqual(self.m.systemctl("daemon-reload").code, 0)
        self.assertEqual(self.m.systemctl("start", name).code, 0)
        drop_ins = (f"{self.m.runtime_dir}/{name}.d/10-a.conf {self.m.unit_dir}/{name}.d/20-b.conf "
                    f"{self.m.unit_dir}/{name}.d/30-reset.conf {self.m.unit_dir}/{name}.d/40-c.conf")
        loaded = {"LoadState": "loaded", "FragmentPath": unit_path(self.m, name), "DropInPaths": drop_ins,
                  "Environment": "E=5 F=6", "NeedDaemonReload": "no"}
        names = list(loaded)
        self.assertEqual(show(self.m, name, *names), loaded)
        # A running unit is held as it was loaded: a changed drop-in and a deleted fragment show
        # only after the next reload.
        self.m.write(f"{self.m.unit_dir}/{name}.d/40-c.conf", "[Service]\nEnvironment=F=7\n")
        self.assertEqual(show(self.m, name, *names), dict(loaded, NeedDaemonReload="yes"))
        self.m.remove(unit_path(self.m, name))
        self.assertEqual(show(self.m, name, *names, "ActiveState"),
                         dict(loaded, NeedDaemonReload="yes", ActiveState="active"))
        self.assertEqual(self.m.systemctl("daemon-reload").code, 0)
        self.assertEqual(show(self.m, name, *names, "ActiveState"),
                         {"LoadState": "not-found", "FragmentPath": "", "DropInPaths": "", "Environment": "",
                          "NeedDaemonReload": "no", "ActiveState": "active"})
        self.assertEqual(self.m.systemctl("stop", name).code, 0)
        self.assertEqual(show(self.m, name, "LoadState", "ActiveState"),
                         {"LoadState": "not-found", "ActiveState": "inactive"})

    def test_settings_that_change_a_service_environment_or_view(self):
        screened = ["EnvironmentFiles", "PassEnvironment", "UnsetEnvironment", "PAMName", "RootDirectory",
                    "RootImage", "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem", "PrivateTmp",
                    "ProtectHome"]
        load(self.m, "hx-test-plain.service", "/bin/sleep 1000")
        # Unset, they print empty, the two booleans "no", and EnvironmentFiles not at all.
        r = self.m.systemctl("show", "hx-test-plain.service", "--no-pager",
                             *[f"--property={n}" for n in screened])
        self.assertEqual(r.out.splitlines(), [
            "PassEnvironment=", "UnsetEnvironment=", "RootDirectory=", "RootImage=", "PAMName=",
            "PrivateTmp=no", "ProtectHome=no", "BindPaths=", "BindReadOnlyPaths=", "TemporaryFileSystem="])
        load(self.m, "hx-test-set.service", "/bin/sleep 1000",
             "EnvironmentFile=-/etc/hx-env\nEnvironmentFile=/etc/hx-env2\nPassEnvironment=A B\n"
             "UnsetEnvironment=C D=x\nPAMName=login\nRootDirectory=/srv/root\nRootImage=/srv/img.raw\n"
             "BindPaths=/a:/b -/c /d:/e:norbind\nBindReadOnlyPaths=/f\nTemporaryFileSystem=/var:ro /tmp2\n"
             "PrivateTmp=true\nProtectHome=read-only\n")
        r = self.m.systemctl("show", "hx-test-set.service", "--no-pager",
                             *[f"--property={n}" for n in screened])
        self.assertEqual(r.out.splitlines(), [
            "EnvironmentFiles=/etc/hx-env (ignore_errors=yes)", "EnvironmentFiles=/etc/hx-env2 (ignore_errors=no)",
            "PassEnvironment=A B", "UnsetEnvironment=C D=x", "RootDirectory=/srv/root",
            "RootImage=/srv/img.raw", "PAMName=login", "PrivateTmp=yes", "ProtectHome=read-only",
            "BindPaths=/a:/b:rbind -/c:/c:rbind /d:/e", "BindReadOnlyPaths=/f:/f:rbind",
            "TemporaryFileSystem=/var:ro /tmp2"])
