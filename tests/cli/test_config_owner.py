"""Which configuration root believes. After the hand-over the Standard service user owns
"/etc/harbex/agent.json" and may write anything in it; root must not take from that file a
privileged profile (a root service on the user's word) or another execution user (the service
moved to another account). A root-owned configuration, and the handed-over one as it was handed
over, go on working for install-host, reconcile and status."""

import json
import os
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_fixture  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402
from install_fixture import CONFIG, DEVICE, UNIT_DIR  # noqa: E402

STANDARD_UNIT = "harbex-agent.service"
IDENTITY = "/var/lib/harbex/Secrets/device-identity.json"
NOBODY = (sandbox.NOBODY_UID, sandbox.NOBODY_GID)
PREFLIGHT = "identity/config preflight failed before host installation: "
PRIVILEGED_RULE = ("a privileged configuration must be owned by root and not writable by group or "
                   "others")


def owner_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777


def edit_in_place(path, **fields):
    """What the service user can do to the file it owns: rewrite it, owner and mode unchanged."""
    doc = json.loads(sandbox.read(path))
    doc.update(fields)
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(json.dumps(doc).encode())


class ConfigOwner(install_fixture.InstallTest):
    """A Standard host: the state root belongs to the service user nobody (its health file is
    written there), and the configuration starts root-owned, as a fresh enrollment leaves it."""

    UNIT = STANDARD_UNIT

    def configure(self, **fields):
        sandbox.standard_state_root()
        doc = dict(DEVICE, install_profile="standard", execution_user="nobody")
        doc.update(fields)
        sandbox.write(CONFIG, json.dumps(doc), mode=0o600)

    def first_install(self):
        """The first install hands the configuration over; the service is then stopped with an
        explicit policy published to its unit, as an upgrade would find it."""
        a = self.release("a")
        self.assertInstalled(self.install(a, sequence=1), "running")
        self.assertEqual(owner_mode(CONFIG), (*NOBODY, 0o600))
        subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
        native_policy.publish(self.UNIT, self.fake)
        return a

    def assertRefusedUnchanged(self, release, message):
        before, calls = self.files(), len(self.fake.calls())
        self.assertFails(self.install(release, sequence=2), PREFLIGHT + message)
        self.assertEqual(self.files(), before)
        self.assertEqual({v.split()[0] for v in self.fake.verbs()[calls:]} - {"show"}, set())
        self.assertFalse(os.path.exists(os.path.join(UNIT_DIR, install_fixture.PRIVILEGED_UNIT)))

    def test_a_handed_over_standard_configuration_still_serves_root(self):
        a = self.first_install()
        for command in (["status"], ["reconcile", "--dry-run"], ["reconcile"]):
            r = sandbox.run(command, env=self.fake.env())
            self.assertEqual(r.code, 0, r)
        b = self.release("b", version="1.1.0")
        self.assertInstalled(self.install(b, sequence=2), "running")
        self.assertState(2, desired=b.record(2), active=b.record(2), previous=a.record(1))
        self.assertEqual(owner_mode(CONFIG), (*NOBODY, 0o600))
        self.assertIn("\nUser=nobody\n", self.unit_text())

    def test_the_service_user_cannot_switch_its_configuration_to_the_privileged_profile(self):
        self.first_install()
        # The user copies in the identity's digest, so nothing but the owner tells it apart.
        digest = json.loads(sandbox.read(IDENTITY))["enrollment_sha256"]
        b = self.release("b", version="1.1.0")
        for name, fields in (("install profile", {"install_profile": "tallix"}),
                             ("authority profile", {"authority_profile": "linux_root_full_send"})):
            with self.subTest(name):
                edit_in_place(CONFIG, enrollment_sha256=digest, **fields)
                self.assertRefusedUnchanged(b, f"refusing config {CONFIG} owned by uid {NOBODY[0]} "
                                               f"gid {NOBODY[1]} mode 0600: {PRIVILEGED_RULE}")
                # Every other root command refuses the same file before acting on it.
                r = sandbox.run(["reconcile"], env=self.fake.env())
                self.assertEqual((r.code, r.out), (1, ""), r)
                self.assertIn(f"refusing config {CONFIG} owned by uid {NOBODY[0]}", r.err)
                edit_in_place(CONFIG, install_profile="standard", authority_profile="")

    def test_the_service_user_cannot_move_the_service_to_another_account(self):
        r = sandbox.run(["-c", "groupadd -g 4321 hxother && useradd -u 4320 -g 4321 -M -N hxother"],
                        binary="/bin/sh")
        self.assertEqual(r.code, 0, r)
        self.first_install()
        edit_in_place(CONFIG, execution_user="hxother")
        self.assertRefusedUnchanged(
            self.release("b", version="1.1.0"),
            f"refusing config {CONFIG} owned by uid {NOBODY[0]} gid {NOBODY[1]}: a Standard "
            'configuration belongs to root or to its execution user "hxother" (uid 4320 gid 4321)')
        self.assertIn("\nUser=nobody\n", self.unit_text())
        self.assertEqual(owner_mode(IDENTITY)[:2], NOBODY)

    def test_a_root_owned_configuration_is_believed_as_it_always_was(self):
        # The operator, not the service user, moves the service: root writes the file.
        r = sandbox.run(["-c", "groupadd -g 4321 hxother && useradd -u 4320 -g 4321 -M -N hxother"],
                        binary="/bin/sh")
        self.assertEqual(r.code, 0, r)
        self.first_install()
        doc = json.loads(sandbox.read(CONFIG))
        sandbox.write(CONFIG, json.dumps(dict(doc, execution_user="hxother")), mode=0o600)
        r = sandbox.run(["reconcile", "--dry-run"], env=self.fake.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["device_id"], "dev-1")


class PrivilegedConfigOwner(install_fixture.InstallTest):
    """The privileged configuration is root's alone: another owner, or a write bit for group or
    others, and nothing is installed."""

    def test_only_a_root_owned_file_closed_to_others_is_installed_from(self):
        cases = [
            ("group-writable", 0, 0, 0o660, "uid 0 gid 0 mode 0660"),
            ("world-writable", 0, 0, 0o606, "uid 0 gid 0 mode 0606"),
            ("owned by nobody", *NOBODY, 0o600, f"uid {NOBODY[0]} gid {NOBODY[1]} mode 0600"),
        ]
        for name, uid, gid, mode, found in cases:
            with self.subTest(name):
                self.fresh_host()
                os.chown(CONFIG, uid, gid)
                os.chmod(CONFIG, mode)
                before = self.files()
                self.assertFails(self.install(self.release("a"), sequence=1),
                                 f"{PREFLIGHT}refusing config {CONFIG} owned by {found}: "
                                 + PRIVILEGED_RULE)
                self.assertEqual(self.files(), before)
                self.assertEqual({v.split()[0] for v in self.fake.verbs()} - {"show"}, set())
        # Read access for others is no write access: a 0644 root file installs.
        self.fresh_host()
        os.chmod(CONFIG, 0o644)
        self.assertInstalled(self.install(self.release("a"), sequence=1), "running")


if __name__ == "__main__":
    sandbox.main()
