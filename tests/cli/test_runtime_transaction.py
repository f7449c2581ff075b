"""Installer runtime transactions and release slots, proven against installer-written fixtures
under the sandbox's real /opt/harbex, through the test driver release_probe: the transaction
proof here, the slot metadata, the temporary tree and the helper's rollback in
test_runtime_transaction_slots.py (a file of its own, to stay well inside its time limit on a
small machine)."""

import json
import os
import shutil
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import installer_transaction_root  # noqa: E402
import sandbox  # noqa: E402
from installer_transaction_root import DROP  # noqa: E402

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
        self.inst = installer_transaction_root.Installation().build()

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

    def test_an_empty_binding_names_no_transaction_and_is_no_proof(self):
        i = self.inst
        self.assertEqual(probe("named", "", "", ""), {"named": False})
        for given in ((i.root, "", ""), ("", i.helper, ""), ("", "", i.transaction_id)):
            self.assertEqual(probe("named", *given), {"named": True}, given)
        for status in ("pending", "activated", "committed"):
            self.assertRefused("Linux runtime transaction binding is incomplete or invalid",
                               status=status, root="", helper="", txid="")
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
        other = installer_transaction_root.Installation(root="/srv/scratch/rt").build()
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
        installer_transaction_root.append(tampered, "# tampered\n")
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
        installer_transaction_root.append(self.inst.helper, "# tampered\n")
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
                fileHashes={installer_transaction_root.HOST_EXECUTABLE_KEY: "d" * 64}), mismatch),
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


if __name__ == "__main__":
    sandbox.main()
