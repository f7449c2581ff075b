"""Installer runtime transactions and release slots, proven against installer-written fixtures
under the sandbox's real /opt/harbex, through the test driver release_probe."""

import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import installer_fixture  # noqa: E402
import sandbox  # noqa: E402
from installer_fixture import DROP  # noqa: E402

PROBE = os.path.join(sandbox.BUILD_DIR, "tests", "release_probe")
PATH = "/usr/bin:/bin"
HELPER_LOG = os.path.join(sandbox.SCRATCH, "helper.log")


def probe(*args, env=None, user="root", timeout=60):
    full_env = {"PATH": PATH}
    full_env.update(env or {})
    r = sandbox.run([str(a) for a in args], env=full_env, binary=PROBE, user=user, timeout=timeout)
    if r.code != 0:
        raise AssertionError(f"release_probe failed: {r!r}")
    return json.loads(r.out)


class Proof(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.inst = installer_fixture.Installation().build()

    def prove(self, status="activated", root=None, helper=None, txid=None, record=None, env=None):
        i = self.inst
        return probe("proof", i.root if root is None else root, i.helper if helper is None else helper,
                     i.transaction_id if txid is None else txid, status,
                     json.dumps(record or i.record), env=env)

    def assertRefused(self, message, cause=None, **kwargs):
        """The printed message exactly; the cause it keeps but does not print, when given."""
        got = self.prove(**kwargs)
        self.assertEqual(got.get("error"), message, got)
        if cause is not None:
            self.assertEqual(got.get("cause"), cause, got)

    def test_activated_transaction_is_proven(self):
        self.assertEqual(self.prove(), {"transaction": self.inst.binding()})

    def test_empty_binding_is_no_transaction_for_every_supported_status(self):
        for status in ("pending", "activated", "committed"):
            self.assertEqual(self.prove(status, root="", helper="", txid=""), {"transaction": None})
        self.assertRefused("unsupported Linux runtime transaction proof status",
                           status="rolled_back", root="", helper="", txid="")

    def test_incomplete_or_invalid_binding(self):
        msg = "Linux runtime transaction binding is incomplete or invalid"
        txid = self.inst.transaction_id
        cases = {
            "root missing": dict(root=""),
            "helper missing": dict(helper=""),
            "id missing": dict(txid=""),
            "upper-case id": dict(txid=txid.upper()),
            "version digit 6": dict(txid=txid[:14] + "6" + txid[15:]),
            "version digit 0": dict(txid=txid[:14] + "0" + txid[15:]),
            "variant digit c": dict(txid=txid[:19] + "c" + txid[20:]),
            "braces": dict(txid="{" + txid[1:-1] + "}"),
        }
        for name, kwargs in cases.items():
            with self.subTest(name):
                self.assertRefused(msg, **kwargs)

    def test_root_must_be_profile_owned(self):
        msg = "Linux runtime transaction root is not profile-owned"
        self.assertRefused(msg, root="/opt/harbex/pro/nested")
        self.assertRefused(msg, root="/srv/scratch/root")
        # /opt/harbex/pro is a root of its own; the journal is just missing there.
        self.assertRefused("Linux runtime transaction journal is unavailable", root="/opt/harbex/pro",
                           cause="open /opt/harbex/pro/.install-transaction.json: no such file or directory")
        # A root named by the override is profile-owned too.
        other = installer_fixture.Installation(root="/srv/scratch/rt").build()
        env = {"HARBEX_RUNTIME_TRANSACTION_ROOT": " /srv/scratch/rt/ "}
        got = probe("proof", other.root, other.helper, other.transaction_id, "activated",
                    json.dumps(other.record), env=env)
        self.assertEqual(got, {"transaction": other.binding()})

    def test_journal_is_bounded_and_must_bind_the_target(self):
        i = self.inst
        unbound = "Linux runtime transaction does not bind the activation target"
        cases = {
            "schema 2": dict(schema=2),
            "other status": dict(status="committed"),
            "other sequence": dict(sequence=8),
            "other transaction id": dict(transactionId="4f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b"),
            "upper-case archive digest": dict(archiveSha256=i.archive_sha256.upper()),
            "short helper digest": dict(helperSha256="ab" * 16),
            "no helper digest": dict(helperSha256=DROP),
            "sequence as text": dict(sequence="7"),
        }
        for name, changes in cases.items():
            with self.subTest(name):
                i.write_journal(**changes)
                self.assertRefused(unbound)
        i.write_journal(raw="{")
        self.assertRefused(unbound)
        os.unlink(i.journal_path)
        self.assertRefused("Linux runtime transaction journal is unavailable",
                           cause=f"open {i.journal_path}: no such file or directory")
        os.mkdir(i.journal_path)  # there, but not readable as a file
        self.assertRefused("Linux runtime transaction journal is unavailable",
                           cause=f"read {i.journal_path}: is a directory")
        os.rmdir(i.journal_path)
        doc = json.dumps(i.journal())
        i.write_journal(raw=doc + " " * (256000 - len(doc)))
        self.assertEqual(self.prove(), {"transaction": i.binding()})
        i.write_journal(raw=doc + " " * (256001 - len(doc)))
        self.assertRefused("Linux runtime transaction journal is unavailable")

    def test_slot_must_lie_in_the_root_under_its_name(self):
        i = self.inst
        for name, slot in {
            "outside the root": "/srv/scratch/" + i.slot_name,
            "the root itself": i.root,
            "wrong name": os.path.join(i.root, "releases", "7-0123456789abcdee"),
            "escaping with ..": os.path.join(i.root, "..", "tovrel", "releases", i.slot_name),
        }.items():
            with self.subTest(name):
                i.write_journal(slot=slot)
                self.assertRefused("Linux runtime transaction slot is invalid")

    def test_helper_must_be_the_slot_helper(self):
        i = self.inst
        msg = "Linux runtime transaction helper is outside the immutable slot"
        other = os.path.join(i.slot, "dist", "helper.py")
        shutil.copyfile(i.helper, other)
        for helper in (other, os.path.join(i.root, "harbex-install-transaction.py"),
                       "/srv/scratch/harbex-install-transaction.py"):
            with self.subTest(helper):
                self.assertRefused(msg, helper=helper)

    def test_unsafe_helper_is_refused_before_its_digest(self):
        i = self.inst
        unsafe = "Linux runtime transaction helper is unsafe"
        nested_dir = os.path.join(i.slot, "tools")
        nested = os.path.join(nested_dir, "harbex-install-transaction.py")

        def group_writable():
            os.chmod(i.helper, 0o775)

        def other_writable():
            os.chmod(i.helper, 0o757)

        def not_root():
            os.chown(i.helper, sandbox.NOBODY_UID, sandbox.NOBODY_GID)

        def symlink():
            real = os.path.join(i.slot, "dist", "real.py")
            os.rename(i.helper, real)
            os.symlink(real, i.helper)

        def nested_helper(mode=0o755, uid=0):
            os.makedirs(nested_dir)
            os.chmod(nested_dir, mode)
            os.chown(nested_dir, uid, 0)
            shutil.copyfile(i.helper, nested)
            os.chmod(nested, 0o755)

        cases = {
            "group-writable": (group_writable, i.helper),
            "other-writable": (other_writable, i.helper),
            "owned by nobody": (not_root, i.helper),
            "symbolic link": (symlink, i.helper),
            "directory between slot and helper group-writable": (lambda: nested_helper(mode=0o775), nested),
            "directory between slot and helper owned by nobody":
                (lambda: nested_helper(uid=sandbox.NOBODY_UID), nested),
            "slot itself group-writable": (lambda: os.chmod(i.slot, 0o775), i.helper),
        }
        for name, (breaker, helper) in cases.items():
            with self.subTest(name):
                sandbox.reset()
                i.build()
                breaker()
                self.assertRefused(unsafe, helper=helper)
        # A root-owned helper in a safe nested directory of the slot is accepted.
        sandbox.reset()
        i.build()
        nested_helper()
        self.assertEqual(self.prove(helper=nested), {"transaction": dict(i.binding(), helper=nested)})

    def test_a_link_at_any_component_below_the_root_is_refused(self):
        i = self.inst
        unsafe = "Linux runtime transaction helper is unsafe"
        for component in (os.path.dirname(i.slot), i.slot, i.helper):
            with self.subTest(component):
                sandbox.reset()
                i.build()
                os.rename(component, component + ".decoy")
                os.symlink(component + ".decoy", component)
                self.assertRefused(unsafe)

    def test_what_is_hashed_and_read_is_what_was_judged(self):
        i = self.inst
        # The helper is replaced the moment it was judged: the digest is still the judged
        # file's, never that of what took its name.
        tampered = os.path.join(i.slot, "dist", "tampered.py")
        shutil.copyfile(i.helper, tampered)
        installer_fixture.append(tampered, "# tampered\n")
        self.assertEqual(self.prove(env={"RELEASE_PROBE_SWAP": f"{tampered}:{i.helper}"}),
                         {"transaction": i.binding()})
        # The slot metadata swapped for a file that the checks by path would refuse.
        sandbox.reset()
        i.build()
        size = os.path.getsize(i.metadata_path)
        other = os.path.join(i.slot, "other.json")
        sandbox.write(other, b" " * (size + 7), mode=0o600, uid=sandbox.NOBODY_UID)
        self.assertEqual(probe("slot-metadata", i.slot,
                               env={"RELEASE_PROBE_SWAP": f"{other}:{i.metadata_path}"}),
                         {"bytes": size})

    def test_helper_digest_must_match_the_journal(self):
        installer_fixture.append(self.inst.helper, "# tampered\n")
        self.assertRefused("Linux runtime transaction helper digest does not match its journal")

    def test_slot_metadata(self):
        i = self.inst
        unavailable = "Linux runtime transaction slot metadata is unavailable"
        mismatch = "Linux runtime transaction does not match immutable slot metadata"
        cases = {
            "missing": (lambda: os.unlink(i.metadata_path), unavailable,
                        f"lstat {i.metadata_path}: no such file or directory"),
            "mode 0640": (lambda: os.chmod(i.metadata_path, 0o640), unavailable,
                          "Linux slot metadata is not a root-owned 0644 regular file"),
            "mode 0664": (lambda: os.chmod(i.metadata_path, 0o664), unavailable, None),
            "owned by nobody": (lambda: os.chown(i.metadata_path, sandbox.NOBODY_UID, 0), unavailable,
                                "Linux slot metadata is not owned by root"),
            "ancestor without search for others": (lambda: os.chmod(os.path.join(i.root, "releases"), 0o750),
                                                   unavailable, None),
            "other sequence": (lambda: i.write_metadata(sequence=8), mismatch),
            "other archive": (lambda: i.write_metadata(archiveSha256="1" * 64), mismatch),
            "other helper digest": (lambda: i.write_metadata(helperSha256="1" * 64), mismatch),
            "other host digest": (lambda: i.write_metadata(
                fileHashes={installer_fixture.HOST_EXECUTABLE_KEY: "d" * 64}), mismatch),
            "no host digest": (lambda: i.write_metadata(fileHashes={}), mismatch),
            "schema 2": (lambda: i.write_metadata(schema=2), mismatch),
            "not JSON": (lambda: i.write_metadata(raw="nope"), mismatch),
        }
        for name, case in cases.items():
            breaker, message, cause = case if len(case) == 3 else (*case, None)
            with self.subTest(name):
                sandbox.reset()
                i.build()
                breaker()
                self.assertRefused(message, cause=cause)

    def test_committed_requires_the_root_protected_current_projection(self):
        i = self.inst
        i.write_journal(status="committed")
        self.assertEqual(self.prove("committed"), {"transaction": i.binding()})
        msg = "committed Linux runtime transaction is not the root-protected current projection"
        current = os.path.join(i.root, "current")
        other = os.path.join(i.root, "releases", "other")

        def elsewhere():
            os.makedirs(other)
            os.unlink(current)
            os.symlink(other, current)

        def chain():
            hop = os.path.join(sandbox.SCRATCH, "hop")
            os.unlink(current)
            os.symlink(i.slot, hop)
            os.symlink(hop, current)

        def real_directory():
            os.unlink(current)
            os.makedirs(current)

        for name, breaker, ok in [
            ("chain of links", chain, True),
            ("points elsewhere", elsewhere, False),
            ("not a link", real_directory, False),
            ("missing", lambda: os.unlink(current), False),
            ("root group 1", lambda: os.chown(i.root, 0, 1), False),
        ]:
            with self.subTest(name):
                sandbox.reset()
                i.build()
                i.write_journal(status="committed")
                breaker()
                self.assertEqual(self.prove("committed"),
                                 {"transaction": i.binding()} if ok else {"error": msg})


class SlotMetadataAndTemporaryTree(sandbox.SandboxTest):
    def test_slot_metadata_size_bound(self):
        inst = installer_fixture.Installation().build()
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
        inst = installer_fixture.Installation().build()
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
        inst = installer_fixture.Installation(root=os.path.join(private, "unpacked"))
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
        self.inst = installer_fixture.Installation().build()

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
            "helper rewritten": lambda: installer_fixture.append(i.helper, "# changed\n"),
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
