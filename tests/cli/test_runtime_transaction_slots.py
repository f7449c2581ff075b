"""Release slot metadata, the installer's temporary tree and the helper's rollback of a
transaction, through the test driver release_probe (the driver's helpers are in
test_runtime_transaction.py)."""

import json
import os
import shutil
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import installer_transaction_root  # noqa: E402
import sandbox  # noqa: E402
from test_runtime_transaction import HELPER_LOG, probe  # noqa: E402


class SlotMetadataAndTemporaryTree(sandbox.SandboxTest):
    def test_slot_metadata_size_bound(self):
        inst = installer_transaction_root.Installation().build()
        inst.write_metadata(raw=b" " * 4194304)
        self.assertEqual(probe("slot-metadata", inst.slot), {"bytes": 4194304})
        inst.write_metadata(raw=b" " * 4194305)
        self.assertEqual(probe("slot-metadata", inst.slot),
                         {"error": "Linux slot metadata exceeds maximum size"})
        os.chmod(inst.metadata_path, 0o600)
        self.assertEqual(probe("slot-metadata", inst.slot),
                         {"error": "Linux slot metadata is not a root-owned 0644 regular file"})
        self.assertEqual(probe("slot-metadata", "releases/x"),
                         {"error": "Linux slot metadata parent is not absolute"})

    def test_slot_metadata_refuses_a_link_in_its_path(self):
        inst = installer_transaction_root.Installation().build()
        link = os.path.join(sandbox.SCRATCH, "slot-link")
        os.symlink(inst.slot, link)
        self.assertEqual(probe("slot-metadata", link),
                         {"error": f"refusing lifecycle path through symlink: {link}"})

    def _private_tmp(self):
        # A private /tmp for this namespace only: the host's /tmp is never touched.
        self.addCleanup(sandbox.private_tmpfs("/tmp"))

    def _candidate(self, name="harbex-install.Ab3dE9", private_mode=0o700):
        private = os.path.join("/tmp", name)
        os.mkdir(private)
        os.chmod(private, private_mode)
        inst = installer_transaction_root.Installation(root=os.path.join(private, "unpacked"))
        inst.build()
        candidate = os.path.join(private, "preflight-release")
        shutil.copytree(inst.slot, candidate, symlinks=True)
        for d, _, files in os.walk(candidate):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o644)
        return private, candidate

    def test_preactivation_candidate(self):
        self._private_tmp()
        private, candidate = self._candidate()
        size = os.path.getsize(os.path.join(candidate, ".harbex-release.json"))
        self.assertEqual(probe("preactivation", candidate), {"bytes": size})
        cases = [
            ("five characters", "harbex-install.Ab3dE", None,
             "Linux pre-activation candidate is outside the Standard installer temporary directory"),
            ("non-ASCII letter", "harbex-install.Ab3d\u00e9", None,
             "Linux pre-activation candidate temporary directory name is invalid"),
            ("punctuation", "harbex-install.Ab3d_9", None,
             "Linux pre-activation candidate temporary directory name is invalid"),
            ("private directory 0750", "harbex-install.Zz0000", 0o750,
             "Linux installer temporary directory is not root-owned mode 0700"),
        ]
        for name, dirname, mode, message in cases:
            with self.subTest(name):
                _, cand = self._candidate(dirname, mode or 0o700)
                self.assertEqual(probe("preactivation", cand), {"error": message})
        self.assertEqual(probe("preactivation", os.path.join(private, "other")),
                         {"error": "Linux pre-activation candidate is not in the installer preflight directory"})
        os.chmod(os.path.join(candidate, "dist"), 0o775)
        self.assertEqual(probe("temp-tree", os.path.join(candidate, "dist", "src"), private),
                         {"error": "Linux installer temporary candidate has writable or untrusted ancestry"})
        self.assertEqual(probe("temp-tree", candidate, "/tmp"),
                         {"error": "Linux pre-activation candidate temporary tree is invalid"})
        self.assertEqual(probe("temp-tree", "/srv/scratch/x", private),
                         {"error": "Linux pre-activation candidate temporary tree is invalid"})
        os.chmod("/tmp", 0o777)
        self.assertEqual(probe("preactivation", candidate),
                         {"error": "Linux installer temporary parent is not root-owned sticky /tmp"})


class HelperRollback(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.inst = installer_transaction_root.Installation().build()

    def rollback(self, mode="ok", timeout_ms=20000, transaction="binding", record=None):
        tx = self.inst.binding() if transaction == "binding" else transaction
        env = {"HARBEX_HELPER_MODE": mode, "HARBEX_HELPER_LOG": HELPER_LOG}
        return probe("rollback", json.dumps(tx), json.dumps(record or self.inst.record), timeout_ms,
                     env=env)

    def runs(self):
        if not os.path.exists(HELPER_LOG):
            return []
        with open(HELPER_LOG) as f:
            return [json.loads(line) for line in f]

    def journal_status(self):
        with open(self.inst.journal_path) as f:
            return json.load(f)["status"]

    def test_rollback_runs_the_helper_with_its_command_line(self):
        self.assertEqual(self.rollback(), {"ok": True})
        runs = self.runs()
        self.assertEqual(len(runs), 1)
        i = self.inst
        self.assertEqual(runs[0]["argv"], ["rollback", "--root", i.root, "--transaction-id", i.transaction_id])
        self.assertEqual(runs[0]["uid"], 0)
        self.assertEqual(self.journal_status(), "rolled_back")

    def test_no_transaction_runs_nothing(self):
        self.assertEqual(self.rollback(transaction=None), {"ok": True})
        self.assertEqual(self.runs(), [])

    def test_failing_helper(self):
        # The message is fixed; the helper's exit status stays in the chain behind it.
        self.assertEqual(self.rollback("fail"), {"error": "Linux runtime transaction rollback failed",
                                                 "cause": "exit status 3"})
        self.assertEqual(len(self.runs()), 1)
        self.assertEqual(self.journal_status(), "activated")

    def test_flooding_helper_is_drained_and_succeeds(self):
        started = time.monotonic()
        self.assertEqual(self.rollback("flood"), {"ok": True})
        self.assertLess(time.monotonic() - started, 15)

    def test_hanging_helper_is_killed_at_the_deadline_with_its_children(self):
        started = time.monotonic()
        # The deadline leaves the stand-in's interpreter time to start and record itself even on
        # a loaded machine; what is tested is that the run ends at it, not how short it can be.
        self.assertEqual(self.rollback("hang", timeout_ms=3000),
                         {"error": "Linux runtime transaction rollback failed", "cause": "signal: killed"})
        self.assertLess(time.monotonic() - started, 15)
        run = self.runs()[0]
        for pid in (run["pid"], run["grandchild"]):
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ")[-1].startswith("Z"):
                        break
                time.sleep(0.05)
            alive = os.path.exists(f"/proc/{pid}")
            if alive:
                with open(f"/proc/{pid}/stat") as f:
                    alive = not f.read().split(") ")[-1].startswith("Z")
            self.assertFalse(alive, f"process {pid} survived the deadline")

    def test_proof_is_rerun_right_before_the_helper_starts(self):
        i = self.inst
        breakers = {
            "helper made group-writable": lambda: os.chmod(i.helper, 0o775),
            "helper handed to nobody": lambda: os.chown(i.helper, sandbox.NOBODY_UID, 0),
            "helper rewritten": lambda: installer_transaction_root.append(i.helper, "# changed\n"),
            "journal no longer activated": lambda: i.write_journal(status="rolled_back"),
        }
        for name, breaker in breakers.items():
            with self.subTest(name):
                sandbox.reset()
                i.build()
                breaker()
                got = self.rollback()
                self.assertTrue(got.get("error", "").startswith("Linux runtime transaction rollback failed: "), got)
                self.assertEqual(self.runs(), [], "the helper must not run")
        # A binding that no longer matches what the proof gives is refused as well.
        sandbox.reset()
        i.build()
        forged = dict(i.binding(), archive_sha256="9" * 64)
        got = self.rollback(transaction=forged)
        self.assertEqual(got, {"error": "Linux runtime transaction rollback failed: "
                                        "Linux runtime transaction binding changed"})
        self.assertEqual(self.runs(), [])


if __name__ == "__main__":
    sandbox.main()
