"""install-host's binding of a candidate to its published release slot and bundle: asked for with
--bundle-sha256 together with --require-native-policy-predecessor, the candidate must be the
native host of the slot two levels above it, whose metadata names the release sequence, the
bundle digest and the candidate's own digest; a candidate that is not is refused before anything
is written, and a bound one is installed. A pending uninstall receipt already bound to a
candidate admits only that candidate: one of another release sequence is refused the same way."""

import json
import os
import shutil
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_fixture  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
import test_uninstall_complete as uninstall  # noqa: E402

BUNDLE = "0123456789abcdef" + "5" * 48
SLOT = "/opt/harbex/releases/2-0123456789abcdef"
CANDIDATE = SLOT + "/native-host/harbex-agent-linux-amd64"
REQUIRE = "--require-native-policy-predecessor"
MISMATCH = "candidate bundle, sequence, and native host do not match the published slot"


class BundleBinding(install_fixture.InstallTest):
    def predecessor_with_policy(self):
        """Release a installed as sequence 1, stopped, with an explicit policy in its unit: a
        host on which a required predecessor policy is found."""
        a = self.release("a")
        self.assertInstalled(self.install(a, sequence=1), "running")
        subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
        native_policy.publish(self.UNIT, self.fake)
        return a

    def publish_slot(self, release, sequence=2, bundle=BUNDLE, host_sha256=None):
        """The installer's published slot for `release`: its native host and its metadata, every
        directory root-owned 0755, as the installer leaves them. Returns the candidate, a release
        whose source is the slot's native host."""
        os.makedirs(os.path.dirname(CANDIDATE), mode=0o755, exist_ok=True)
        shutil.copyfile(release.path, CANDIDATE)
        os.chmod(CANDIDATE, 0o755)
        sandbox.write(SLOT + "/.harbex-release.json", json.dumps({
            "schema": 1, "sequence": sequence, "archiveSha256": bundle,
            "helperSha256": "d" * 64,
            "fileHashes": {"native-host/harbex-agent-linux-amd64": host_sha256 or release.sha256,
                           "dist/src/agent-cli.js": "c" * 64}}), mode=0o644)
        return install_fixture.Release(CANDIDATE, release.sha256, release.version)

    def test_a_candidate_that_is_not_its_slots_bound_host_is_refused_before_anything_is_written(self):
        self.predecessor_with_policy()
        b = self.release("b")
        other = "6" * 64
        rows = [
            ("another bundle", {}, f"--bundle-sha256={other}", 2, None, MISMATCH),
            ("an upper-case bundle against lower-case metadata", {},
             "--bundle-sha256=" + BUNDLE.upper(), 2, None, MISMATCH),
            ("another release sequence", {}, f"--bundle-sha256={BUNDLE}", 3, None, MISMATCH),
            ("a slot that binds another host", {"host_sha256": other}, f"--bundle-sha256={BUNDLE}",
             2, None, MISMATCH),
            ("a bundle digest that is no digest", {}, "--bundle-sha256=" + BUNDLE[:40], 2, None,
             "candidate bundle binding is incomplete"),
            # The slot and the command agree on a digest that the candidate's bytes do not have.
            ("bytes that are not the bound ones", {"host_sha256": other}, f"--bundle-sha256={BUNDLE}",
             2, other, "candidate host bytes changed"),
        ]
        for name, slot, bundle, sequence, expected_sha, message in rows:
            with self.subTest(name):
                candidate = self.publish_slot(b, **slot)
                before = self.files()
                r = self.install(candidate, sequence=sequence, sha256=expected_sha,
                                 extra=[REQUIRE, bundle])
                self.assertFails(r, message)
                self.assertEqual(self.files(), before)
        # A candidate outside any published slot has no metadata two levels above it.
        before = self.files()
        r = self.install(b, sequence=2, extra=[REQUIRE, f"--bundle-sha256={BUNDLE}"])
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertIn(".harbex-release.json", r.err)
        self.assertEqual(self.files(), before)
        self.assertFalse(os.path.lexists(b.target))

    def test_a_bound_candidate_is_installed(self):
        self.predecessor_with_policy()
        candidate = self.publish_slot(self.release("b"))
        r = self.install(candidate, sequence=2, extra=[REQUIRE, f"--bundle-sha256={BUNDLE}"])
        self.assertInstalled(r, "running")
        self.assertEqual(self.state()["active"]["sha256"], candidate.sha256)

    def test_without_both_flags_there_is_no_binding(self):
        self.predecessor_with_policy()
        b = self.release("b")
        self.assertInstalled(self.install(b, sequence=2, extra=[REQUIRE]), "running")
        self.fresh_host()
        c = self.release("c")
        self.assertInstalled(self.install(c, sequence=1, extra=[f"--bundle-sha256={BUNDLE}"]),
                             "running")

    def test_a_receipt_bound_to_another_release_sequence_refuses_the_candidate(self):
        """The uninstalled host's receipt binds the candidate of bundle BUNDLE, sequence 2 and
        b's digest; b published with the same bundle but as sequence 3 passes the slot's check
        and is refused by the receipt before anything is staged or written."""
        b = self.release("b")
        native_policy.write_policy()
        receipt = uninstall.receipt("uninstalled")
        receipt.update({
            "CandidateHostSHA256": b.sha256, "CandidateBundleSHA256": BUNDLE,
            "CandidateReleaseSequence": 2,
            "CandidateTransactionID": "3c2b1a09-8f7e-4d6c-9b5a-493827160504",
            "CandidateTransactionRoot": "/opt/harbex/pro",
            "CandidateTransactionHelper": "/opt/harbex/pro/harbex-install-transaction.py",
            "CandidateRuntimePath": b.target})
        sandbox.write(uninstall.RECEIPT, json.dumps(receipt, indent=2) + "\n", mode=0o600,
                      dir_mode=0o700)
        os.chmod(os.path.dirname(uninstall.PRIVATE), 0o755)
        sandbox.write(uninstall.POINTER, json.dumps(
            {"schema": 1, "transaction_id": uninstall.LIFECYCLE}, separators=(",", ":")) + "\n",
            mode=0o600)
        candidate = self.publish_slot(b, sequence=3)
        before = self.files()
        kept = sandbox.read(uninstall.RECEIPT)
        r = self.install(candidate, sequence=3, extra=[REQUIRE, f"--bundle-sha256={BUNDLE}"])
        self.assertFails(r, "uninstall policy receipt is bound to another candidate release")
        # Nothing written: the receipt as it was, no release state, no unit, nothing staged.
        self.assertEqual(self.files(), before)
        self.assertEqual(sandbox.read(uninstall.RECEIPT), kept)
        self.assertFalse(os.path.lexists(install_fixture.STATE))
        self.assertFalse(os.path.lexists(os.path.join(install_fixture.UNIT_DIR, self.UNIT)))
        self.assertFalse(os.path.lexists(b.target))


if __name__ == "__main__":
    sandbox.main()
