"""The stand-in systemctl answers as the real manager does (the same contract as the e2e suite),
and its fault injection works."""
# harbex-test: support only (no agent code runs here; the sanitize stage leaves it out)

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402
import sandbox  # noqa: E402
import systemctl_contract  # noqa: E402


class FakeManager(systemctl_contract.Manager):
    def __init__(self):
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.extra_env = {}

    def systemctl(self, *args):
        return sandbox.run(list(args), env={**self.fake.env(), **self.extra_env},
                           binary=fake_systemctl.FakeSystemctl.PROGRAM)

    def write(self, path, text):
        sandbox.write(path, text)

    def remove(self, path):
        os.unlink(path)

    def pid_alive(self, pid):
        return fake_systemctl.alive(int(pid))


class StandIn(systemctl_contract.Contract, sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.m = FakeManager()
        self.addCleanup(self.m.fake.stop_all)

    def test_faults_on_the_nth_call(self):
        systemctl_contract.load(self.m, "hx-test.service", "/bin/sleep 1000")
        self.m.extra_env = self.m.fake.env(fail="enable:2")
        self.assertEqual(self.m.systemctl("enable", "hx-test.service").code, 0)
        r = self.m.systemctl("enable", "hx-test.service")
        self.assertEqual((r.code, r.err.strip()), (1, "Failed to enable: injected failure"))
        self.assertEqual(self.m.fake.verbs()[-2:], ["enable hx-test.service", "enable hx-test.service"])
        self.m.extra_env = self.m.fake.env(hang="stop")
        with self.assertRaises(Exception):
            sandbox.run(["stop", "hx-test.service"], env=self.m.extra_env, timeout=0.5,
                        binary=fake_systemctl.FakeSystemctl.PROGRAM)

    def test_kill_caller_after_the_verb(self):
        systemctl_contract.load(self.m, "hx-test.service", "/bin/sleep 1000")
        env = self.m.fake.env(kill_caller="enable")
        r = sandbox.run(["-c", f"{fake_systemctl.FakeSystemctl.PROGRAM} enable hx-test.service; echo survived"],
                        env=env, binary="/bin/sh")
        self.assertEqual((r.code, r.out), (-9, ""))
        self.assertTrue(self.m.fake.state("hx-test.service")["enabled"])

    def test_pinned_properties_win(self):
        systemctl_contract.load(self.m, "hx-test.service", "/bin/sleep 1000")
        self.m.fake.set("hx-test.service", ActiveState="activating", FragmentPath="/usr/lib/x.service")
        self.assertEqual(systemctl_contract.show(self.m, "hx-test.service", "ActiveState", "FragmentPath"),
                         {"ActiveState": "activating", "FragmentPath": "/usr/lib/x.service"})

    def test_an_enabled_unit_is_held_without_its_file_and_hooks_run_around_calls(self):
        name, path = "hx-test.service", systemctl_contract.unit_path(self.m, "hx-test.service")
        systemctl_contract.load(self.m, name, "/bin/sleep 1000",
                                "Environment=A=1\n[Install]\nWantedBy=multi-user.target\n")
        self.assertEqual(self.m.systemctl("enable", name).code, 0)
        props = ["LoadState", "FragmentPath", "Environment", "NeedDaemonReload", "UnitFileState"]
        loaded = {"LoadState": "loaded", "FragmentPath": path, "Environment": "A=1", "NeedDaemonReload": "no",
                  "UnitFileState": "enabled"}
        # The file goes right after the second show from now, and comes back (rewritten) just
        # before the next reload.
        self.m.fake.on("show", ["/bin/rm", path], n=2)
        self.m.fake.on("daemon-reload", ["/bin/sh", "-c", f"printf '[Service]\\nExecStart=/bin/true\\n' > {path}"],
                       when="before")
        self.assertEqual(systemctl_contract.show(self.m, name, *props), loaded)
        self.assertEqual(systemctl_contract.show(self.m, name, *props), loaded)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(systemctl_contract.show(self.m, name, *props), dict(loaded, NeedDaemonReload="yes"))
        self.assertEqual(self.m.systemctl("daemon-reload").code, 0)
        self.assertEqual(systemctl_contract.show(self.m, name, *props), dict(loaded, Environment=""))
        self.m.fake.on("stop", ["/bin/false"], when="before")
        r = self.m.systemctl("stop", name)
        self.assertEqual(r.code, 1, r)
        self.assertIn("hook ['/bin/false'] failed", r.err)


if __name__ == "__main__":
    sandbox.main()
