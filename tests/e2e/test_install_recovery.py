"""The install recoveries under the real systemd that the suite boots: a fresh install-host of a
release copy of the stand-in host whose installer transaction reached "activated" is aborted,
and an install over a preserved enrollment is prepared while its transaction is "pending",
installed, activated and aborted. The installer's files are built inside the instance by
tests/support/installer_transaction_root.py; its helper is the stand-in run by the instance's python3."""

import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import host_release  # noqa: E402
import sandbox  # noqa: E402
import systemd  # noqa: E402

FIXTURE = os.path.join(sandbox.SUPPORT_DIR, "fixtures", "installer_transaction_root.py")
CONFIG = "/etc/harbex/agent.json"
IDENTITY = "/var/lib/harbex/Secrets/device-identity.json"
STATE = "/var/lib/harbex/agent-host-state.json"
ATTESTATION = "/var/lib/harbex-runtime-attestation/pro/runtime-release-attestation.json"
MAIN = "harbex-tallix.service"
UNIT_FILE = f"/etc/systemd/system/{MAIN}"
SOURCES = "/opt/hx-test-sources"


class InstallRecovery(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        self.source = f"{SOURCES}/recovery/harbex-agent"
        self.sha256 = host_release.make(systemd.host_path(self.source), tag="recovery")
        self.target = f"/opt/harbex/agent/releases/{self.sha256}/harbex-agent"
        self.record = {"sequence": 7, "version": "2.3.4", "sha256": self.sha256,
                       "path": self.target}

    def installer(self, *args):
        """The installer's transaction files, built inside the instance."""
        r = systemd.run(["/usr/bin/python3", FIXTURE, "build", f"--host-sha256={self.sha256}",
                         f"--host-path={self.target}", *args])
        self.assertEqual(r.code, 0, r)
        return json.loads(r.stdout)

    def install(self, env=None):
        r = systemd.agent(["install-host", f"--source={self.source}",
                           f"--expected-sha256={self.sha256}", "--release-sequence=7",
                           "--release-version=2.3.4"], env=env, timeout=180)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["activation"], "running")

    def recovery(self, command, root, inst, env=None):
        return systemd.agent([command, f"--expected-sha256={self.sha256}",
                              f"--runtime-transaction-root={root}",
                              f"--runtime-transaction-helper={inst['helper']}",
                              f"--runtime-transaction-id={inst['transaction_id']}",
                              "--release-sequence=7", "--release-version=2.3.4"],
                             env=env, timeout=120)

    def assertResult(self, r, status):
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout), {"schema": 1, "status": status,
                                                "device_id": "dev-e2e", "target_path": self.target,
                                                "release_state_path": STATE})

    def assertUnitGone(self):
        self.assertEqual(systemd.show(MAIN, "LoadState")["LoadState"], "not-found")
        self.assertFalse(systemd.exists(UNIT_FILE))

    def assertReleasesCleared(self):
        st = json.loads(systemd.read(STATE))
        self.assertEqual(sorted(st), ["high_water", "high_water_release", "schema", "updated_at"])
        self.assertEqual(st["high_water"], 7)
        self.assertEqual({k: st["high_water_release"][k] for k in self.record}, self.record)
        at = json.loads(systemd.read(ATTESTATION))
        self.assertEqual((at["high_water"], at["active"], at["desired"]), (7, None, None))

    def test_fresh_install_is_aborted(self):
        inst = self.installer("--fresh", CONFIG, IDENTITY, UNIT_FILE)
        systemd.write(CONFIG, json.dumps({"device_id": "dev-e2e", "device_token": "tok-e2e",
                                          "install_profile": "tallix"}), mode=0o600)
        self.install()
        self.assertEqual(systemd.show(MAIN, "ActiveState")["ActiveState"], "active")

        self.assertResult(self.recovery("abort-linux-fresh-install", "/opt/harbex", inst),
                          "rolled_back_fresh")
        self.assertUnitGone()
        self.assertReleasesCleared()
        self.assertEqual(json.loads(systemd.read(inst["journal"]))["status"], "rolled_back")
        receipt = json.loads(systemd.read("/opt/harbex/.install-fresh-abort.json"))
        self.assertEqual(receipt["status"], "rolled_back_fresh")
        for gone in (CONFIG, IDENTITY, "/opt/harbex/current", "/opt/harbex/.install-transaction.lock"):
            self.assertFalse(systemd.exists(gone), gone)

    def test_unregistered_install_is_prepared_and_aborted(self):
        root = "/opt/harbex/pro"
        systemd.write(CONFIG, json.dumps({"device_id": "dev-e2e", "device_token": "tok-e2e",
                                          "authority_profile": "linux_root_full_send"}), mode=0o600)
        systemd.write(IDENTITY, json.dumps({"schema": 1, "device_id": "dev-e2e",
                                            "device_token": "tok-e2e"}), mode=0o600, dir_mode=0o700)
        inst = self.installer(f"--root={root}", "--status=pending", "--no-current",
                              "--preserve", CONFIG, IDENTITY, UNIT_FILE)
        env = {"HARBEX_CONFIG": CONFIG}
        self.assertResult(self.recovery("prepare-linux-unregistered-install", root, inst, env),
                          "prepared_unregistered")

        # The install as the installer runs it: install-host, then its transaction activated
        # and "current" switched to the candidate's slot.
        self.install(env)
        journal = json.loads(systemd.read(inst["journal"]))
        systemd.write(inst["journal"], json.dumps(dict(journal, status="activated"), indent=2))
        r = systemd.run(["ln", "-s", f"releases/{inst['slot_name']}", f"{root}/current"])
        self.assertEqual(r.code, 0, r)

        self.assertResult(self.recovery("abort-linux-unregistered-install", root, inst, env),
                          "rolled_back_unregistered")
        self.assertUnitGone()
        self.assertReleasesCleared()
        self.assertEqual(json.loads(systemd.read(inst["journal"]))["status"], "rolled_back")
        for entry in inst["baseline"]:
            if not entry["exists"]:
                self.assertFalse(systemd.exists(entry["path"]), entry["path"])
                continue
            st = os.lstat(systemd.host_path(entry["path"]))
            self.assertEqual((hashlib.sha256(systemd.read(entry["path"])).hexdigest(),
                              st.st_mode & 0o777, st.st_uid, st.st_gid),
                             (entry["sha256"], entry["mode"], entry["uid"], entry["gid"]))
        record = json.loads(systemd.read(f"{root}/.install-unregistered-recovery.json"))
        self.assertEqual(record["status"], "rolled_back_unregistered")


if __name__ == "__main__":
    systemd.main()
