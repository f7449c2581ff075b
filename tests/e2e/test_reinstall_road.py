"""The whole uninstall and reinstall road through the real commands under the real systemd, for
the privileged and the Standard host: the predecessor's explicit policy is captured, the service
removed as the uninstaller does and the lifecycle completed; the preflight of the reinstall then
reports the uninstalled receipt, and `install-host` of the reinstalled release binds it as the
candidate, starts the unit under the candidate startup hold (the marker and drop-in in place
before its first start), verifies the held candidate's readback and leaves the receipt
"verified". Once the installer has committed its transaction, `linux-native-policy-uninstall-
finalize` releases the hold without restarting the service and ends "installed"; a second
finalize finds nothing pending, and the reinstalled runtime still answers with the policy that
was captured before the uninstall."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import systemd  # noqa: E402
import test_reinstall_verification as verification  # noqa: E402
from test_uninstall_capture import agent_json  # noqa: E402

HOLD_VARIABLES = ("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE",
                  "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET")
# Where the installer's slot keeps the host executable it ships.
SLOT_HOST = "native-host/harbex-agent-linux-amd64"
PLANNER = "dist/src/native-file-policy.js"
DEPENDENCY = "dist/src/owner-file-access-policy.js"
PLANNER_SOURCE = os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "planner",
                              "native-file-policy.js")
# The real systemctl behind a wrapper that logs each call and kills its caller after the one a
# point names.
KILL_CALLER = os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "systemctl_kill_caller.py")


def process_environment(pid):
    r = systemd.sh(f"tr '\\0' '\\n' < /proc/{pid}/environ")
    if r.code != 0:
        raise AssertionError(f"environment of {pid}: {r!r}")
    return r.out.splitlines()


def read_back(socket_path):
    """One readback request on the runtime's socket, from inside the instance; its report."""
    nonce = "road-" + os.urandom(8).hex()
    request = json.dumps({"schema": "harbex.native-file-policy-readback.v1", "nonce": nonce})
    r = systemd.run(["/usr/bin/python3", "-c", f"""
import socket
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect({socket_path!r})
s.sendall({request!r}.encode() + b"\\n")
data = b""
while not data.endswith(b"\\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.decode(), end="")
"""], timeout=60)
    if r.code != 0:
        raise AssertionError(f"readback on {socket_path}: {r!r}")
    report = json.loads(r.out)
    if report.get("nonce") != nonce:
        raise AssertionError(f"readback answered another request: {report!r}")
    return report


class ReinstallRoad(systemd.HostsE2ETest):
    def uninstalled(self, privileged):
        return verification.ReinstallVerification.uninstalled(self, privileged)

    def install_host(self, host, env=None, prefix=()):
        """The installer's call for the reinstalled release, its transaction "activated"; a
        `prefix` (a tracer and its arguments) runs the call under it."""
        source = f"{host.slot}/{SLOT_HOST}"
        r = systemd.sh(f"install -m 0755 -o root -g root {host.exe} {source}")
        self.assertEqual(r.code, 0, r)
        # The slot ships the planner and its dependency too, bound by its metadata.
        with open(PLANNER_SOURCE, "rb") as f:
            planner = f.read()
        dependency = b"export const owner = 1;\n"
        systemd.write(f"{host.slot}/{PLANNER}", planner)
        systemd.write(f"{host.slot}/{DEPENDENCY}", dependency)
        host.rewrite_json(f"{host.slot}/.harbex-release.json", {"fileHashes": {
            PLANNER: verification.sha256(planner), DEPENDENCY: verification.sha256(dependency)}})
        host.rewrite_json(f"{host.root}/.install-transaction.json", {"status": "activated"})
        # The installer runs the host from the release slot it installs, as the verification of the
        # held candidate requires.
        r = systemd.run([
            *prefix, source, "install-host", f"--source={source}",
            f"--expected-sha256={host.record['sha256']}",
            f"--release-sequence={host.record['sequence']}",
            f"--release-version={host.record['version']}",
            "--require-native-policy-predecessor", f"--bundle-sha256={host.archive}",
            f"--runtime-transaction-root={host.root}",
            f"--runtime-transaction-helper={host.helper}",
            f"--runtime-transaction-id={host.txid}"], env=env, timeout=300)
        if (env is not None or prefix) and crash.killed(r):
            return {"killed": True}
        return json.loads(r.out) if r.code == 0 else {"error": r.err.strip(), "code": r.code}

    def commit_transaction(self, host):
        """What the installer does once install-host succeeded: its high-water file binds the
        committed release to its bundle, the journal says "committed" and the transaction lock
        is released."""
        sequence = host.record["sequence"]
        systemd.write(f"{host.root}/.install-high-water.json", json.dumps({
            "schema": 1, "highWater": sequence, "bindings": {str(sequence): host.archive}}) + "\n",
            mode=0o644)
        host.rewrite_json(f"{host.root}/.install-transaction.json", {"status": "committed"})
        r = systemd.sh(f"rm -rf {host.root}/.install-transaction.lock")
        self.assertEqual(r.code, 0, r)

    def road(self, privileged):
        host, captured = self.uninstalled(privileged)
        tx = captured["transaction_id"]
        receipt_path = captured["receipt_path"]

        preflight = agent_json(["linux-native-policy-preflight",
                                "--require-native-policy-predecessor"])
        self.assertEqual(preflight, {
            "schema": 1, "status": "preserve_uninstalled_receipt", "device_id": "dev-e2e",
            "config_path": verification.POLICY, "before_hash": captured["policy_sha256"],
            "after_hash": captured["policy_sha256"], "scope_fingerprint": verification.SCOPE,
            "device_epoch": captured["device_epoch"]})

        installed = self.install_host(host)
        self.assertEqual(installed.get("activation"), "running", installed)
        receipt = json.loads(systemd.read(receipt_path))
        self.assertEqual(receipt["Phase"], "verified")
        self.assertEqual((receipt["CandidateHostSHA256"], receipt["CandidateBundleSHA256"],
                          receipt["CandidateReleaseSequence"]),
                         (host.record["sha256"], host.archive, host.record["sequence"]))
        self.assertRegex(receipt["ReinstallReportSHA256"], "^[0-9a-f]{64}$")
        self.assertNotEqual(receipt["ReinstallReportSHA256"], receipt["ReportSHA256"])
        marker, drop_in = receipt["HoldControlPath"], receipt["HoldDropInPath"]
        # The marker and the drop-in are the ones the receipt records.
        with open(systemd.host_path(marker), "rb") as f:
            self.assertEqual(verification.sha256(f.read()), receipt["HoldControlSHA256"])
        with open(systemd.host_path(drop_in), "rb") as f:
            self.assertEqual(verification.sha256(f.read()), receipt["HoldDropInSHA256"])
        # The unit carries the captured policy itself, and the main process was started under
        # the hold: its own environment names the marker, so the drop-in was there first.
        props = systemd.show(host.unit, "Environment", "ActiveState", "NRestarts")
        self.assertEqual(props["ActiveState"], "active", props)
        self.assertIn(f"HARBEX_NATIVE_CONFIG={verification.POLICY}", props["Environment"])
        main_pid = host.main_pid()
        environment = process_environment(main_pid)
        self.assertIn(f"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={marker}", environment)
        self.assertIn(f"HARBEX_NATIVE_CONFIG={verification.POLICY}", environment)

        self.commit_transaction(host)
        finalized = agent_json(["linux-native-policy-uninstall-finalize"])
        self.assertEqual(finalized, {"schema": 1, "status": "installed", "transaction_id": tx,
                                     "device_id": "dev-e2e",
                                     "candidate_host_sha256": host.record["sha256"]})
        self.assertEqual(json.loads(systemd.read(receipt_path))["Phase"], "installed")
        self.assertFalse(systemd.exists(marker), marker)
        self.assertFalse(systemd.exists(drop_in), drop_in)
        after = systemd.show(host.unit, "Environment", "ActiveState", "NeedDaemonReload")
        self.assertEqual((after["ActiveState"], after["NeedDaemonReload"]), ("active", "no"), after)
        for name in HOLD_VARIABLES:
            self.assertNotIn(name, after["Environment"])
        # Released without a restart: the same main process runs on.
        self.assertEqual(host.main_pid(), main_pid)

        again = agent_json(["linux-native-policy-uninstall-finalize"])
        self.assertEqual(again, {"schema": 1, "status": "no_pending_lifecycle"})

        # The reinstalled runtime enforces the policy captured before the uninstall: asked once
        # more on the socket it still listens on, it reports that file and no hold.
        report = read_back(receipt["HoldSocketPath"])
        self.assertEqual(report["pid"], host.health_pid())
        # The variable still names the marker, which is gone: the runtime holds nothing.
        self.assertNotEqual(report["policyHold"]["state"], "held", report)
        self.assertEqual(report["policyHold"]["leaseId"], "", report)
        self.assertEqual(report["nativeConfigPath"], verification.POLICY)
        text = json.loads(verification.POLICY_TEXT)
        self.assertEqual(report["policy"], {
            "allowedDirectories": text["allowedDirectories"], "allowedFiles": text["allowedFiles"],
            "blockedCommands": text["blockedCommands"],
            "filePolicy": {"persistence": "explicit", "revision": 3,
                           "configSha256": captured["policy_sha256"],
                           "scopeFingerprint": verification.SCOPE}})
        self.assertEqual(captured["policy_sha256"],
                         verification.sha256(verification.POLICY_TEXT.encode()))

    def test_privileged_reinstall_road(self):
        self.road(privileged=True)

    def test_standard_reinstall_road(self):
        self.road(privileged=False)


    def test_install_host_killed_around_registration_resumes(self):
        """Runs killed right after they placed the hold marker, the hold drop-in and the
        candidate's unit: the rerun takes the pending receipt up again (once the unit carries
        the receipt's policy, through the marker the killed run left) to "verified", and
        finalize ends the lifecycle."""
        log = "/run/harbex-road-crash.log"
        systemd.sh(f"rm -f {log}")
        host, _ = self.uninstalled(False)
        self.assertEqual(self.install_host(host, env=crash.env(log=log)).get("activation"),
                         "running")
        written = [line.split()[3] for line in crash.log_lines(systemd.host_path(log))]
        profile = f"/var/lib/harbex-native-policy-preservation/{host.profile}"
        targets = {"marker": f"{profile}/uninstall-hold.json",
                   "drop-in": f"{host.unit_path}.d/90-harbex-uninstall-policy-hold.conf",
                   "unit": host.unit_path}
        for name, target in targets.items():
            with self.subTest(after=name):
                self.assertIn(target, written)
                point = written.index(target) + 1
                systemd.reset()
                host, captured = self.uninstalled(False)
                self.assertEqual(self.install_host(host, env=crash.env(kill_after=point, log=log)),
                                 {"killed": True})
                self.assertTrue(systemd.exists(target), target)
                receipt_path = captured["receipt_path"]
                self.assertEqual(json.loads(systemd.read(receipt_path))["Phase"], "uninstalled")
                installed = self.install_host(host)
                self.assertEqual(installed.get("activation"), "running", installed)
                self.assertEqual(json.loads(systemd.read(receipt_path))["Phase"], "verified")
                self.commit_transaction(host)
                finalized = agent_json(["linux-native-policy-uninstall-finalize"])
                self.assertEqual(finalized.get("status"), "installed", finalized)

    def test_finalize_killed_at_each_write_and_its_reload_resumes(self):
        """Finalize killed after each of its durable writes and right after its daemon-reload
        (through the systemctl wrapper that kills its caller): the rerun ends "installed" (or,
        when the kill came after the receipt said so, finds nothing pending) with the hold
        released and the same main process, and the one after it finds nothing pending."""
        log = "/run/harbex-road-crash.log"
        systemctl_log = "/run/harbex-road-systemctl.log"

        def committed():
            host, captured = self.uninstalled(False)
            installed = self.install_host(host)
            self.assertEqual(installed.get("activation"), "running", installed)
            self.commit_transaction(host)
            return host, captured

        def finalize(env=None):
            r = systemd.agent(["linux-native-policy-uninstall-finalize"], env=env, timeout=240)
            if env is not None and crash.killed(r):
                return {"killed": True}
            return json.loads(r.out) if r.code == 0 else {"error": r.err.strip()}

        systemd.sh(f"rm -f {log} {systemctl_log}")
        committed()
        wrapper = {"HARBEX_SYSTEMCTL": KILL_CALLER, "HARBEX_E2E_SYSTEMCTL_LOG": systemctl_log}
        self.assertEqual(finalize({**crash.env(log=log), **wrapper}).get("status"), "installed")
        count = len(crash.log_lines(systemd.host_path(log)))
        self.assertGreater(count, 0)
        calls = systemd.read(systemctl_log).decode().splitlines()
        reloads = crash.systemctl_points(calls)
        self.assertEqual([p.what for p in reloads], ["daemon-reload "])
        points = [(f"after write {n}", crash.env(kill_after=n, log=log))
                  for n in range(1, count + 1)]
        points += [(f"after {p.what.strip()}", {**wrapper, **p.env}) for p in reloads]
        for name, env in points:
            with self.subTest(point=name):
                systemd.reset()
                systemd.sh(f"rm -f {systemctl_log}")
                host, captured = committed()
                main_pid = host.main_pid()
                receipt = json.loads(systemd.read(captured["receipt_path"]))
                self.assertEqual(finalize(env), {"killed": True})
                phase = json.loads(systemd.read(captured["receipt_path"]))["Phase"]
                done = finalize()
                if phase == "installed":
                    # Killed after its last write: the lifecycle is closed already.
                    self.assertEqual(done, {"schema": 1, "status": "no_pending_lifecycle"})
                else:
                    self.assertEqual(done.get("status"), "installed", (phase, done))
                self.assertFalse(systemd.exists(receipt["HoldControlPath"]))
                self.assertFalse(systemd.exists(receipt["HoldDropInPath"]))
                self.assertEqual(host.main_pid(), main_pid)
                self.assertEqual(finalize(), {"schema": 1, "status": "no_pending_lifecycle"})


if __name__ == "__main__":
    systemd.main()
