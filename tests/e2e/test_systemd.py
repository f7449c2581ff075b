"""The suite's real systemd: the behaviours the stand-in systemctl must share, and the helpers."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import systemctl_contract  # noqa: E402
import systemd  # noqa: E402


class RealManager(systemctl_contract.Manager):
    def systemctl(self, *args):
        return systemd.systemctl(*args)

    def write(self, path, text):
        systemd.write(path, text)

    def remove(self, path):
        assert systemd.run(["rm", path]).code == 0

    def pid_alive(self, pid):
        # MainPID is a PID of the instance's namespace: probe it in there.
        return systemd.run(["kill", "-0", str(pid)]).code == 0


class RealSystemd(systemctl_contract.Contract, systemd.E2ETest):
    m = RealManager()


class Helpers(systemd.E2ETest):
    def test_reset_removes_test_units_and_agent_paths(self):
        systemctl_contract.load(RealManager(), "hx-test-sleep.service", "/bin/sleep 1000",
                                "[Install]\nWantedBy=multi-user.target\n")
        self.assertEqual(systemd.systemctl("enable", "--now", "hx-test-sleep.service").code, 0)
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
