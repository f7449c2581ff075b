"""The reinstall that the installer rolls back and retries, under the real systemd: the uninstall
lifecycle is bound to the candidate of the installer's first transaction; that install fails
(install-host unwinds it) and the installer rolls the transaction back and archives its journal;
the retry of the same release under a new transaction is killed by the installer's loss of its
install-host, rolled back and retried once more. Each retry's install-host proves the rollback
from the installer's files and records it in the receipt's retry history, the last one is
verified under the candidate startup hold, and once the installer committed it, finalize
releases the hold and ends the lifecycle "installed"."""

import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemd  # noqa: E402
import test_reinstall_road as road  # noqa: E402
import test_reinstall_verification as verification  # noqa: E402
from test_preservation_inspection import CONFIG, python_inside  # noqa: E402
from test_uninstall_capture import agent_json  # noqa: E402

# The installer's transactions for the reinstalled release, in the order it opens them.
FIRST = "4b6e2d1a-8c3f-4e5a-9b7c-1d2e3f4a5b6c"
SECOND = "5c7f3e2b-9d4a-4f6b-8c8d-2e3f4a5b6c7d"
THIRD = "6d8a4f3c-ae5b-4a7c-9d9e-3f4a5b6c7d8e"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def installer(host, transaction_id, call):
    """Runs `call` (a method call text) on the installation of `host`'s release slot, inside."""
    python_inside(f"""
import installer_transaction_root as itr
inst = itr.Installation(root={host.root!r}, host_sha256={host.sha!r}, host_path={host.exe!r},
                        transaction_id={transaction_id!r})
inst.{call}
""")


class ReinstallRetry(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        self.hosts = []  # the hosts the uninstall fixture built, stopped at the end
        self.addCleanup(lambda: [systemd.systemctl("stop", h.unit) for h in self.hosts])

    def open_transaction(self, host, transaction_id):
        """The installer's transaction for the reinstalled release: the configuration and the
        unit backed up as its baseline, "current" (which named the same slot before) projecting
        the slot, the journal "activated"; install-host then runs under it."""
        installer(host, transaction_id,
                  f"open_transaction({transaction_id!r}, preserve=[{CONFIG!r}, "
                  f"{host.unit_path!r}], prior_current={'releases/' + host.slot_name!r})")
        host.txid = transaction_id

    def roll_back(self, host):
        installer(host, host.txid, "roll_back()")

    def receipt(self, path):
        return json.loads(systemd.read(path))

    def test_standard_reinstall_rolled_back_retried_twice_then_finalized(self):
        self.rolled_back_retried_twice_then_finalized(privileged=False)

    def test_privileged_reinstall_rolled_back_retried_twice_then_finalized(self):
        self.rolled_back_retried_twice_then_finalized(privileged=True)

    def rolled_back_retried_twice_then_finalized(self, privileged):
        host, captured = verification.ReinstallVerification.uninstalled(self, privileged)
        receipt_path, tx = captured["receipt_path"], captured["transaction_id"]

        # The first install fails: the candidate's runtime reports another device epoch than the
        # one captured, so its held readback does not verify and install-host unwinds.
        self.open_transaction(host, FIRST)
        host.set_drop_in("Environment=FAKE_RUNTIME_EPOCH=epoch-other")
        failed = road.ReinstallRoad.install_host(self, host)
        self.assertEqual(failed.get("code"), 1, failed)
        self.assertTrue(failed["error"].startswith(
            "candidate policy epoch/readback verification failed: "), failed)
        self.assertTrue(failed["error"].endswith("; rollback=<nil>"), failed)
        first = self.receipt(receipt_path)
        self.assertEqual((first["Phase"], first["CandidateTransactionID"]), ("uninstalled", FIRST))
        self.assertFalse(first.get("RollbackTransitions"), first)
        self.assertEqual(systemd.show(host.unit, "LoadState")["LoadState"], "not-found")
        # The hold stays placed for the retry: the same marker and drop-in bytes.
        self.assertTrue(systemd.exists(first["HoldControlPath"]))
        self.assertTrue(systemd.exists(first["HoldDropInPath"]))
        host.set_drop_in(None)
        self.roll_back(host)
        archived_first = systemd.read(f"{host.root}/.install-history/{FIRST}.json")
        self.assertEqual(json.loads(archived_first)["status"], "rolled_back")

        # The retry's install-host is killed once its hold is in place (the first reload of
        # systemd): the retry is already recorded. The installer rolls that one back too.
        self.open_transaction(host, SECOND)
        log = "/run/harbex-retry-systemctl.log"
        systemd.sh(f"rm -f {log}")
        killed = road.ReinstallRoad.install_host(self, host, env={
            "HARBEX_SYSTEMCTL": road.KILL_CALLER, "HARBEX_E2E_SYSTEMCTL_LOG": log,
            "HARBEX_FAKE_SYSTEMCTL_KILL_CALLER": "daemon-reload:1"})
        self.assertEqual(killed, {"killed": True})
        second = self.receipt(receipt_path)
        self.assertEqual((second["Phase"], second["CandidateTransactionID"]),
                         ("uninstalled", SECOND))
        self.assertEqual(len(second["RollbackTransitions"]), 1, second)
        self.roll_back(host)

        # A retry whose release the installer's high-water does not bind is refused before the
        # unit is registered, and the receipt is left as it was.
        self.open_transaction(host, THIRD)
        installer(host, THIRD, f"write_high_water(bindings={{'7': {'f' * 64!r}}})")
        unbound = road.ReinstallRoad.install_host(self, host)
        self.assertEqual(unbound.get("error"), (
            "candidate startup policy intent could not be established before unit registration: "
            "installer high-water does not bind the retry artifact; rollback=<nil>"), unbound)
        self.assertEqual(self.receipt(receipt_path), second)
        installer(host, THIRD, "write_high_water()")

        installed = road.ReinstallRoad.install_host(self, host)
        self.assertEqual(installed.get("activation"), "running", installed)
        verified = self.receipt(receipt_path)
        self.assertEqual((verified["Phase"], verified["CandidateTransactionID"]),
                         ("verified", THIRD))
        archived_second = systemd.read(f"{host.root}/.install-history/{SECOND}.json")
        with open(systemd.host_path(host.helper), "rb") as f:
            helper_sha256 = sha256(f.read())
        common = {"HostSHA256": host.record["sha256"], "BundleSHA256": host.archive,
                  "HelperSHA256": helper_sha256, "Slot": host.slot,
                  "Sequence": host.record["sequence"], "PriorCurrent": f"releases/{host.slot_name}"}
        self.assertEqual(verified["RollbackTransitions"], [
            dict(common, PreviousTransactionID=FIRST, TransactionID=SECOND,
                 ArchivedJournalSHA256=sha256(archived_first)),
            dict(common, PreviousTransactionID=SECOND, TransactionID=THIRD,
                 ArchivedJournalSHA256=sha256(archived_second))])
        # Only the retries moved the binding: the hold is the one the first attempt placed.
        for key in ("HoldControlPath", "HoldDropInPath", "HoldLeaseID", "HoldControlSHA256",
                    "HoldDropInSHA256", "CandidateHostSHA256", "CandidateBundleSHA256"):
            self.assertEqual(verified[key], first[key], key)
        main_pid = host.main_pid()

        road.ReinstallRoad.commit_transaction(self, host)
        finalized = agent_json(["linux-native-policy-uninstall-finalize"])
        self.assertEqual(finalized, {"schema": 1, "status": "installed", "transaction_id": tx,
                                     "device_id": "dev-e2e",
                                     "candidate_host_sha256": host.record["sha256"]})
        done = self.receipt(receipt_path)
        self.assertEqual(done["Phase"], "installed")
        self.assertEqual(done["RollbackTransitions"], verified["RollbackTransitions"])
        self.assertFalse(systemd.exists(done["HoldControlPath"]))
        self.assertFalse(systemd.exists(done["HoldDropInPath"]))
        self.assertEqual(host.main_pid(), main_pid)
        self.assertEqual(agent_json(["linux-native-policy-uninstall-finalize"]),
                         {"schema": 1, "status": "no_pending_lifecycle"})


if __name__ == "__main__":
    systemd.main()
