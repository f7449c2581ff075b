"""install-host of the reinstalled release killed under the real systemd at each changing
systemctl call it makes (the hold's reloads, the registration, the start), and at each step
between the verification's "verified" receipt and the release state's rename that marks the
candidate active (the receipt's directory syncs, the release state's temporary, its write, its
sync, its rename: strace kills on entry), then run again: the rerun ends with the receipt
"verified", the candidate running under its hold, marked active and attested, and finalize then
ends the lifecycle "installed" with the host whole. Killed once it had started the held
candidate, before the verification, the rerun stops that unverified candidate and cuts over to it
again. The reinstall brings a newer release than the one the uninstalled host ran, which the
release state and its attestation still name active. The kills after its durable writes are in
test_reinstall_killed_writes.py, so that the two run side by side: every point sets the host up
anew."""

import json
import os
import re
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import systemd  # noqa: E402
import test_reinstall_road as road  # noqa: E402
import test_reinstall_verification as verification  # noqa: E402
from test_preservation_inspection import python_inside  # noqa: E402
from test_uninstall_capture import agent_json  # noqa: E402

SYSTEMCTL_LOG = "/run/harbex-reinstall-systemctl.log"
SHIM_LOG = "/run/harbex-reinstall-crash.log"
STRACE_LOG = "/run/harbex-reinstall-strace.log"
# The syscalls a traced run logs: every step between the verification's receipt and the release
# state's rename that a kill can fall before.
TRACED = "fsync,fchmod,write,renameat"
STATE = "/var/lib/harbex/agent-host-state.json"
ATTESTATION = "/var/lib/harbex-runtime-attestation/standard/runtime-release-attestation.json"
# The release the uninstalled host ran: older than the reinstalled one, and still named active
# and desired by the release state and the attestation that the uninstall left.
PREDECESSOR = {"sequence": 6, "version": "2.3.3", "sha256": "9" * 64,
               "path": f"/opt/harbex/agent/releases/{'9' * 64}/harbex-agent",
               "admitted_at": "2026-01-01T00:00:00Z"}
# What a point ends in, after the phase and the active release it was killed with: the rerun's
# activation (or refusal), the receipt's phase after it, finalize's status once the installer
# committed, and the host after finalize (see KilledReinstall.whole).
RESUMED = ("running", "verified", "installed", "whole")


def systemctl_env(extra=None):
    """install-host's systemctl is the real one behind the wrapper that logs each call and kills
    its caller after the one a point names."""
    return {"HARBEX_SYSTEMCTL": road.KILL_CALLER, "HARBEX_E2E_SYSTEMCTL_LOG": SYSTEMCTL_LOG,
            **(extra or {})}


def release(record):
    """The fields that make two release records the same release."""
    return record and {k: record[k] for k in ("sequence", "version", "sha256", "path")}


class KilledReinstall(systemd.E2ETest):
    """The host and the steps each point repeats; no tests of its own."""

    def setUp(self):
        super().setUp()
        self.hosts = []  # the hosts the uninstall fixture built, stopped at the end
        self.addCleanup(lambda: [systemd.systemctl("stop", h.unit) for h in self.hosts])

    def uninstalled(self):
        systemd.reset()
        systemd.sh(f"rm -f {SYSTEMCTL_LOG} {SHIM_LOG} {STRACE_LOG}")
        host, captured = verification.ReinstallVerification.uninstalled(self, False)
        state = {"schema": 1, "high_water": PREDECESSOR["sequence"],
                 "high_water_release": PREDECESSOR, "desired": PREDECESSOR,
                 "active": PREDECESSOR, "updated_at": PREDECESSOR["admitted_at"]}
        python_inside(f"""
import json, installer_transaction_root as itr
state = json.loads({json.dumps(state)!r})
itr.write_state(state)
itr.write_attestation(state, profile={host.profile!r})
""")
        return host, captured

    def clean_run(self, env=None, prefix=()):
        """The uninterrupted install-host under the systemctl wrapper (and `env`, `prefix`): its
        systemctl calls ("verb unit") and the receipt's path."""
        host, captured = self.uninstalled()
        clean = road.ReinstallRoad.install_host(self, host, env=systemctl_env(env), prefix=prefix)
        self.assertEqual(clean.get("activation"), "running", clean)
        calls = systemd.read(SYSTEMCTL_LOG).decode().splitlines()
        return calls, captured["receipt_path"]

    def active(self, host):
        """Which release the release state names active."""
        active = release(json.loads(systemd.read(STATE)).get("active"))
        names = {"predecessor": release(PREDECESSOR), "candidate": release(host.record)}
        return next((name for name, r in names.items() if active == r), repr(active))

    def whole(self, host, receipt_path, main_pid):
        """"whole" when the lifecycle ended "installed", the release state and the attestation
        name the candidate active and desired, the candidate runs on as the rerun left it with
        its hold released, and no writer's temporary is left beside them; else what is not."""
        candidate = release(host.record)
        state = json.loads(systemd.read(STATE))
        attestation = json.loads(systemd.read(ATTESTATION))
        receipt = json.loads(systemd.read(receipt_path))
        props = systemd.show(host.unit, "ActiveState", "MainPID", "Environment")
        # The temporaries a killed write of the receipt, the release state or the attestation
        # left are swept by the next write there.
        dirs = [os.path.dirname(path) for path in (STATE, ATTESTATION, receipt_path)]
        left = systemd.sh(f"ls -A {' '.join(dirs)} | grep '^\\.harbex-.*\\.tmp$' || true").out
        checks = {
            "receipt": receipt["Phase"] == "installed",
            "release state": release(state.get("active")) == release(state.get("desired"))
            == candidate,
            "attestation": release(attestation["active"]) == release(attestation["desired"])
            == candidate,
            "service": (props["ActiveState"], int(props["MainPID"])) == ("active", main_pid),
            "hold": not any(name in props["Environment"] for name in road.HOLD_VARIABLES)
            and not systemd.exists(receipt["HoldControlPath"])
            and not systemd.exists(receipt["HoldDropInPath"]),
            "temporaries": not left.strip(),
        }
        broken = [name for name, ok in checks.items() if not ok]
        if broken:
            return f"not whole: {broken} {state} {attestation} {props} {left}"
        return "whole"

    def killed_then_rerun(self, point):
        """A fresh host, install-host killed at `point`, then run again; the installer commits
        and finalize runs. Returns the point's outcome: the receipt's phase and the active
        release at the kill, then RESUMED's parts."""
        host, captured = self.uninstalled()
        receipt_path = captured["receipt_path"]
        killed = road.ReinstallRoad.install_host(self, host, env=systemctl_env(point.env),
                                                 prefix=getattr(point, "prefix", ()))
        self.assertEqual(killed, {"killed": True}, point)
        at_kill = (json.loads(systemd.read(receipt_path))["Phase"], self.active(host))
        verified_pid = host.main_pid()
        again = road.ReinstallRoad.install_host(self, host)
        phase = json.loads(systemd.read(receipt_path))["Phase"]
        main_pid = host.main_pid()
        if at_kill[0] == "verified":
            # What was verified is what the rerun completes: the same held main process.
            self.assertEqual(main_pid, verified_pid, point)
        if again.get("activation") == "running":
            # The hold is in place around the verified candidate until finalize.
            self.assertIn("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE",
                          systemd.show(host.unit, "Environment")["Environment"])
        road.ReinstallRoad.commit_transaction(self, host)
        finalized = agent_json(["linux-native-policy-uninstall-finalize"])
        return at_kill + (again.get("activation", again.get("error")), phase,
                          finalized.get("status", finalized.get("error")),
                          self.whole(host, receipt_path, main_pid))


def window_points(log, receipt_path):
    """A point killing on entry of each traced syscall after the verification's replacement of
    the receipt, up to and including the rename of the release state that marks the candidate
    active: each numbered by its own syscall's count, as strace's injection counts."""
    calls = [(m.group(1), m.group(2), line) for line in log
             if (m := re.match(r"(\w+)\(([^,)]*)", line))]
    receipt = f'"{os.path.basename(receipt_path)}"'
    verified = max(i for i, (name, _, line) in enumerate(calls)
                   if name == "renameat" and receipt in line)
    marked = next(i for i, (name, _, line) in enumerate(calls)
                  if i > verified and name == "renameat" and '"agent-host-state.json"' in line)
    points = []
    for i in range(verified + 1, marked + 1):
        name, first, _ = calls[i]
        n = sum(1 for other, _, _ in calls[:i + 1] if other == name)
        point = crash.Point("syscall", n, f"{name} {first}")
        point.prefix = ["strace", "-o", "/dev/null", "-e", f"trace={name}", "-e",
                        f"inject={name}:signal=SIGKILL:when={n}"]
        points.append(point)
    return points


class InstallHostKilledAtSystemctl(KilledReinstall):
    def test_killed_at_each_changing_systemctl_call_and_before_the_release_is_active(self):
        # One clean run gives both: its systemctl calls and its traced syscalls.
        calls, receipt = self.clean_run(prefix=["strace", "-o", STRACE_LOG, "-y", "-e",
                                                f"trace={TRACED}"])
        points = crash.systemctl_points(calls)
        self.assertEqual([p.what for p in points], [
            "daemon-reload ", "daemon-reload ", "enable harbex-agent.service", "daemon-reload ",
            "start harbex-agent.service"])
        window = window_points(systemd.read(STRACE_LOG).decode().splitlines(), receipt)
        # The receipt's directory synced twice, the release state's temporary given its mode,
        # written and synced, then renamed over the release state.
        self.assertEqual([p.what.split(" ", 1)[0] for p in window],
                         ["fsync", "fsync", "fchmod", "write", "fsync", "renameat"])
        for point in points:
            with self.subTest(point=repr(point)):
                self.assertEqual(self.killed_then_rerun(point),
                                 ("uninstalled", "predecessor") + RESUMED)
        for point in window:
            with self.subTest(point=repr(point)):
                self.assertEqual(self.killed_then_rerun(point),
                                 ("verified", "predecessor") + RESUMED)


if __name__ == "__main__":
    systemd.main()
