"""install-host of the reinstalled release killed under the real systemd at each changing
systemctl call it makes (the hold's reloads, the registration, the start), then run again: the
rerun ends with the receipt "verified" and the candidate running under its hold, and finalize
then ends the lifecycle "installed". Killed once it had started the held candidate, before the
verification, the rerun stops that unverified candidate and cuts over to it again. The kills
after its durable writes are in test_reinstall_killed_writes.py, so that the two run side by
side: every point sets the host up anew."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import systemd  # noqa: E402
import test_reinstall_road as road  # noqa: E402
import test_reinstall_verification as verification  # noqa: E402
from test_uninstall_capture import agent_json  # noqa: E402

SYSTEMCTL_LOG = "/run/harbex-reinstall-systemctl.log"
SHIM_LOG = "/run/harbex-reinstall-crash.log"
# What a point ends in: the receipt's phase once killed, the rerun's activation (or refusal),
# the receipt's phase after it, and finalize's status once the installer committed.
RESUMED = ("running", "verified", "installed")


def systemctl_env(extra=None):
    """install-host's systemctl is the real one behind the wrapper that logs each call and kills
    its caller after the one a point names."""
    return {"HARBEX_SYSTEMCTL": road.KILL_CALLER, "HARBEX_E2E_SYSTEMCTL_LOG": SYSTEMCTL_LOG,
            **(extra or {})}


class KilledReinstall(systemd.E2ETest):
    """The host and the steps each point repeats; no tests of its own."""

    def setUp(self):
        super().setUp()
        self.hosts = []  # the hosts the uninstall fixture built, stopped at the end
        self.addCleanup(lambda: [systemd.systemctl("stop", h.unit) for h in self.hosts])

    def uninstalled(self):
        systemd.reset()
        systemd.sh(f"rm -f {SYSTEMCTL_LOG} {SHIM_LOG}")
        return verification.ReinstallVerification.uninstalled(self, False)

    def clean_run(self):
        """The uninterrupted install-host under the shim and the systemctl wrapper: its
        systemctl calls ("verb unit") and the shim's lines of its durable writes, and the
        receipt's path."""
        host, captured = self.uninstalled()
        clean = road.ReinstallRoad.install_host(
            self, host, env=systemctl_env(crash.env(log=SHIM_LOG)))
        self.assertEqual(clean.get("activation"), "running", clean)
        calls = systemd.read(SYSTEMCTL_LOG).decode().splitlines()
        return calls, crash.log_lines(systemd.host_path(SHIM_LOG)), captured["receipt_path"]

    def killed_then_rerun(self, point):
        """A fresh host, install-host killed at `point`, then run again; the installer commits
        and finalize runs. Returns the point's outcome (see RESUMED) with the phase at the kill
        first."""
        host, captured = self.uninstalled()
        receipt_path = captured["receipt_path"]
        killed = road.ReinstallRoad.install_host(self, host, env=systemctl_env(point.env))
        self.assertEqual(killed, {"killed": True}, point)
        at_kill = json.loads(systemd.read(receipt_path))["Phase"]
        main_pid = host.main_pid()
        again = road.ReinstallRoad.install_host(self, host)
        phase = json.loads(systemd.read(receipt_path))["Phase"]
        if again.get("activation") == "running":
            # The hold is in place around the verified candidate until finalize.
            self.assertIn("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE",
                          systemd.show(host.unit, "Environment")["Environment"])
        elif main_pid:
            # Staged: the rerun left the candidate the killed run started, and the installer
            # activates it as it does any staged release: it runs already.
            self.assertEqual(host.main_pid(), main_pid, point)
            activated = agent_json(["activate-host",
                                    f"--expected-sha256={host.record['sha256']}"])
            self.assertEqual(activated.get("status"), "already_active", activated)
        road.ReinstallRoad.commit_transaction(self, host)
        finalized = agent_json(["linux-native-policy-uninstall-finalize"])
        return (at_kill, again.get("activation", again.get("error")), phase,
                finalized.get("status", finalized.get("error")))


class InstallHostKilledAtSystemctl(KilledReinstall):
    def test_killed_at_each_changing_systemctl_call(self):
        calls, _, _ = self.clean_run()
        points = crash.systemctl_points(calls)
        self.assertEqual([p.what for p in points], [
            "daemon-reload ", "daemon-reload ", "enable harbex-agent.service", "daemon-reload ",
            "start harbex-agent.service"])
        for point in points:
            with self.subTest(point=repr(point)):
                self.assertEqual(self.killed_then_rerun(point), ("uninstalled",) + RESUMED)


if __name__ == "__main__":
    systemd.main()
