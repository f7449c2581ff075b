"""The uninstaller's road under the real systemd, for the privileged and the Standard host: the
running predecessor (the agent's `run` supervising the stand-in runtime under a real node) names
an explicit policy in its unit; `linux-native-policy-uninstall-capture` reads it back through a
temporary held channel and ends "captured" with the service running unheld again and every
temporary file gone; the test removes the service as the uninstaller does (stop, disable, the
unit removed, daemon-reload), and `linux-native-policy-uninstall-complete` ends "uninstalled".
The resume-complete of an uninstall that never called completion refuses while the recorded
processes live and completes once they are gone. A runtime that comes up only 2 s after the
restart is waited for; one that answers for another lease fails the capture with the service
restored, and the next capture succeeds. What the runtime user leaves at the socket path is
removed as stale, and the capture goes on."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_policy  # noqa: E402
import systemd  # noqa: E402
from test_preservation_inspection import Predecessor  # noqa: E402

POLICY = "/etc/harbex/native-policy.json"
POLICY_TEXT = native_policy.versioned_policy_text("dev-e2e")
RECORDS = "/srv/harbex-e2e/runtime"
VARIABLES = ("HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET")
STALE = "readback is stale, unsafe, or not the expected implicit policy"


def agent_json(args, timeout=240):
    r = systemd.agent(args, timeout=timeout)
    if r.code == 0:
        return json.loads(r.out)
    return {"error": r.err.strip(), "code": r.code}


def capture():
    return agent_json(["linux-native-policy-uninstall-capture"])


class UninstallCapture(systemd.HostsE2ETest):
    def predecessor(self, privileged, plan=None):
        host = Predecessor(privileged).build()
        self.hosts.append(host)
        systemd.write(POLICY, POLICY_TEXT)
        lines = f"Environment=HARBEX_NATIVE_CONFIG={POLICY}"
        if plan is not None:
            # The stand-in's start plan: start n follows step n, so a test chooses how the
            # runtime under the temporary channel behaves.
            # Fresh records: the start count a plan is keyed by begins at this host.
            r = systemd.sh(f"rm -rf {RECORDS}; mkdir -p {RECORDS}; chown nobody:nogroup {RECORDS}")
            self.assertEqual(r.code, 0, r)
            systemd.write(f"{RECORDS}/control.json", json.dumps({"plan": plan}),
                          uid=systemd.NOBODY_UID, gid=systemd.NOBODY_GID)
            lines += f"\nEnvironment=FAKE_RUNTIME_DIR={RECORDS}"
        host.set_drop_in(lines)
        # A restart, so that the runtime's first start is the one under the drop-in (the first
        # of the plan) whether or not the registration had started the service.
        host.start("restart")
        return host

    def assertUnheld(self, host):
        """The service runs again without the temporary channel, and nothing of it is left."""
        props = systemd.show(host.unit, "ActiveState", "Environment", "NeedDaemonReload")
        self.assertEqual(props["ActiveState"], "active", props)
        self.assertEqual(props["NeedDaemonReload"], "no", props)
        for name in VARIABLES:
            self.assertNotIn(name, props["Environment"])
        profile = f"/var/lib/harbex-native-policy-preservation/{host.profile}"
        for path in (f"{host.unit_path}.d/35-harbex-policy-readback.conf",
                     f"{profile}/uninstall-hold.json",
                     f"/run/harbex-native-policy-readback/{host.profile}/uninstall-readback.sock"):
            self.assertFalse(systemd.exists(path), path)
        private = systemd.host_path(f"{profile}/private")
        for name in os.listdir(private):
            if name.startswith("uninstall-activation-"):
                with open(os.path.join(private, name)) as f:
                    self.assertEqual(json.load(f)["Phase"], "recovered", name)

    def remove_service(self, host, stop=True):
        """What the uninstaller does after the capture."""
        if stop:
            self.assertEqual(systemd.systemctl("stop", host.unit).code, 0)
        systemd.systemctl("disable", host.unit)
        r = systemd.sh(f"rm -rf {host.unit_path} {host.unit_path}.d")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(systemd.systemctl("daemon-reload").code, 0)

    def road(self, privileged):
        host = self.predecessor(privileged)
        captured = capture()
        self.assertEqual(captured.get("status"), "captured", captured)
        self.assertEqual(sorted(captured), ["device_epoch", "device_id", "policy_sha256",
                                            "receipt_path", "schema", "status", "transaction_id"])
        self.assertEqual(captured["device_id"], "dev-e2e")
        self.assertUnheld(host)
        receipt_path = captured["receipt_path"]
        receipt = json.loads(systemd.read(receipt_path))
        self.assertEqual(receipt["Phase"], "captured")
        self.assertEqual(receipt["PolicyPath"], POLICY)
        self.assertEqual(receipt["HostPID"], host.main_pid())
        self.assertEqual(receipt["NodePID"], host.health_pid())
        # Again while nothing changed: the same lifecycle, nothing written.
        before = systemd.read(receipt_path)
        self.assertEqual(capture(), captured)
        self.assertEqual(systemd.read(receipt_path), before)
        return host, captured

    def check_complete(self, privileged):
        host, captured = self.road(privileged)
        tx = captured["transaction_id"]
        complete = ["linux-native-policy-uninstall-complete", f"--runtime-transaction-id={tx}"]
        # The service still registered: refused, nothing written.
        self.assertEqual(agent_json(complete)["error"],
                         "uninstall did not remove the bound service unit")
        self.remove_service(host)
        done = agent_json(complete)
        self.assertEqual(done, {"schema": 1, "status": "uninstalled", "transaction_id": tx,
                                "device_id": "dev-e2e", "device_epoch": captured["device_epoch"],
                                "policy_sha256": captured["policy_sha256"]})
        self.assertEqual(json.loads(systemd.read(captured["receipt_path"]))["Phase"], "uninstalled")
        self.assertEqual(agent_json(["linux-native-policy-uninstall-resume-complete"]),
                         {"schema": 1, "status": "uninstalled", "transaction_id": tx})

    def test_privileged_capture_and_complete(self):
        self.check_complete(privileged=True)

    def test_standard_capture_and_complete(self):
        self.check_complete(privileged=False)

    def test_standard_resume_complete(self):
        host, captured = self.road(privileged=False)
        tx = captured["transaction_id"]
        # The unit is gone and reloaded away while its processes still run.
        self.remove_service(host, stop=False)
        resume = ["linux-native-policy-uninstall-resume-complete"]
        self.assertEqual(agent_json(resume)["error"],
                         "captured predecessor process absence is not proven")
        self.assertEqual(systemd.systemctl("stop", host.unit).code, 0)
        done = agent_json(resume)
        self.assertEqual((done.get("status"), done.get("transaction_id")), ("uninstalled", tx), done)

    def test_runtime_ready_two_seconds_after_the_restart(self):
        host = self.predecessor(False, plan=[
            {"mode": "forever"}, {"mode": "forever", "readback": {"ready_delay_ms": 2000}},
            {"mode": "forever"}])
        captured = capture()
        self.assertEqual(captured.get("status"), "captured", captured)
        self.assertUnheld(host)

    def test_refused_readback_after_the_socket_appeared(self):
        # The runtime answers its next exchanges with another lease (readback.json is read at
        # every connection), whichever start of the runtime the channel's restart makes: a plan
        # keyed by the start number would miss it when the service started once more than
        # counted.
        host = self.predecessor(False, plan=[{"mode": "forever"}])
        systemd.write(f"{RECORDS}/readback.json", json.dumps(
            {"override": {"policyHold.leaseId": "00000000-0000-4000-8000-000000000000"}}),
            uid=systemd.NOBODY_UID, gid=systemd.NOBODY_GID)
        failed = capture()
        self.assertEqual(failed.get("error"), STALE, failed)
        self.assertUnheld(host)
        systemd.sh(f"rm -f {RECORDS}/readback.json")
        captured = capture()
        self.assertEqual(captured.get("status"), "captured", captured)
        self.assertUnheld(host)

    def test_standard_capture_removes_what_the_runtime_user_left_at_its_socket(self):
        # The socket directory is the runtime user's (nobody's): a tree it leaves at the socket
        # path, a link to /etc/shadow in it, is stale. The capture removes it, a link without
        # its target, records the removal in its activation journal and ends "captured".
        host = self.predecessor(privileged=False)
        socket = f"/run/harbex-native-policy-readback/{host.profile}/uninstall-readback.sock"
        r = systemd.sh("install -d -m 0755 /run/harbex-native-policy-readback; "
                       f"install -d -m 0700 -o nobody -g nogroup {os.path.dirname(socket)}")
        self.assertEqual(r.code, 0, r)
        r = systemd.run(["/bin/sh", "-ec", f"mkdir -p {socket}/a/b; mkfifo {socket}/a/fifo; "
                         f"echo x > {socket}/a/b/file; ln -s /etc/shadow {socket}/a/b/shadow"],
                        user="nobody")
        self.assertEqual(r.code, 0, r)
        shadow = systemd.run(["stat", "-c", "%i %a %u %Y", "/etc/shadow"]).out
        captured = capture()
        self.assertEqual(captured.get("status"), "captured", captured)
        self.assertUnheld(host)
        self.assertEqual(systemd.run(["stat", "-c", "%i %a %u %Y", "/etc/shadow"]).out, shadow)
        private = systemd.host_path(f"/var/lib/harbex-native-policy-preservation/{host.profile}"
                                    "/private")
        removals = []
        for name in sorted(os.listdir(private)):
            if name.startswith("uninstall-activation-"):
                with open(os.path.join(private, name)) as f:
                    removals += [(e["Removed"], e["FileType"]) for e in json.load(f)["Events"]
                                 if e["Phase"] == "stale_socket_removed"]
        self.assertEqual(removals, [(socket, "directory")])


if __name__ == "__main__":
    systemd.main()
