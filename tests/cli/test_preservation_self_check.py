"""The installer-slot self check of the preservation commands, run by a real executable copied
into a slot's native-host/ (the test driver preservation_probe, which calls the check on itself):
the slot's metadata must bind the executable's own bytes and the two planner scripts, in the
published release slots and in the installer's private temporary tree alike."""

import hashlib
import json
import os
import shutil
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402

PROBE = os.path.join(sandbox.BUILD_DIR, "tests", "preservation_probe")
SLOT = "/opt/harbex/releases/9-0123456789abcdef"
HOST_KEY = "native-host/harbex-agent-linux-amd64"
PLANNER = "dist/src/native-file-policy.js"
DEPENDENCY = "dist/src/owner-file-access-policy.js"
SCRIPTS = {PLANNER: "export function plan() {}\n", DEPENDENCY: "export const owner = 1;\n"}
PRIVATE = "/tmp/harbex-install.Ab3dE9"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


_PROBE_SHA256 = []


def probe_sha256():
    if not _PROBE_SHA256:
        with open(PROBE, "rb") as f:
            _PROBE_SHA256.append(sha256(f.read()))
    return _PROBE_SHA256[0]


def write_metadata(slot, hashes=None, schema=1):
    """Metadata that binds the probe and the planner scripts (changed by `hashes`)."""
    files = {HOST_KEY: probe_sha256()}
    files.update({key: sha256(text.encode()) for key, text in SCRIPTS.items()})
    files.update(hashes or {})
    sandbox.write(os.path.join(slot, ".harbex-release.json"),
                  json.dumps({"schema": schema, "sequence": 9,
                              "archiveSha256": "0123456789abcdef" + "5" * 48, "fileHashes": files}),
                  mode=0o644)


def build_slot(slot, dir_mode=0o755):
    """A slot with the probe as its native host, the planner scripts and metadata that binds
    them; returns the native host's path."""
    host = os.path.join(slot, "native-host", "harbex-agent-linux-amd64")
    os.makedirs(os.path.dirname(host), mode=dir_mode, exist_ok=True)
    shutil.copyfile(PROBE, host)
    os.chmod(host, 0o755)
    for key, text in SCRIPTS.items():
        sandbox.write(os.path.join(slot, key), text, mode=0o644, dir_mode=dir_mode)
    write_metadata(slot)
    return host


def check(host, command="self-check"):
    r = sandbox.run([command], binary=host, env={"PATH": "/usr/bin:/bin"})
    if r.code != 0:
        raise AssertionError(f"preservation_probe failed: {r!r}")
    return json.loads(r.out)


class SelfCheck(sandbox.SandboxTest):
    def test_the_published_slots_native_host(self):
        host = build_slot(SLOT)
        self.assertEqual(check(host), {"planner": f"{SLOT}/{PLANNER}", "sha256": probe_sha256()})

        rows = [
            ("a manifest that binds other host bytes", {HOST_KEY: "0" * 64},
             "candidate native host manifest mismatch"),
            ("a manifest that binds the host in upper case", {HOST_KEY: probe_sha256().upper()},
             "candidate native host manifest mismatch"),
            ("a manifest that binds another planner", {PLANNER: "1" * 64},
             "candidate pure planner dependency manifest mismatch"),
            ("a manifest without the planner's dependency", {DEPENDENCY: ""},
             "candidate pure planner dependency manifest mismatch"),
        ]
        for name, hashes, message in rows:
            with self.subTest(name):
                write_metadata(SLOT, hashes)
                self.assertEqual(check(host), {"error": message})
        write_metadata(SLOT)

        with self.subTest("a planner script its group may rewrite"):
            os.chmod(os.path.join(SLOT, DEPENDENCY), 0o664)
            self.assertEqual(check(host),
                             {"error": "candidate pure planner dependency manifest mismatch"})
            os.chmod(os.path.join(SLOT, DEPENDENCY), 0o644)
        with self.subTest("another schema"):
            write_metadata(SLOT, schema=2)
            self.assertEqual(check(host), {"error": "candidate release manifest unavailable"})
            write_metadata(SLOT)
        with self.subTest("a slot others may write"):
            os.chmod(SLOT, 0o777)
            self.assertEqual(check(host), {
                "error": "Linux slot metadata parent is not a root-owned non-writable directory"})
            os.chmod(SLOT, 0o755)
        with self.subTest("outside native-host, whatever its hash"):
            elsewhere = os.path.join(SLOT, "bin", "harbex-agent-linux-amd64")
            os.makedirs(os.path.dirname(elsewhere), mode=0o755)
            os.link(host, elsewhere)
            self.assertEqual(check(elsewhere),
                             {"error": "preservation must run from the verified installer slot"})

    def test_the_installer_temporary_candidate(self):
        self.addCleanup(sandbox.private_tmpfs("/tmp"))
        os.makedirs(PRIVATE, mode=0o700)
        slot = os.path.join(PRIVATE, "preflight-release")
        host = build_slot(slot)
        self.assertEqual(check(host, "preactivation-self-check"),
                         {"planner": f"{slot}/{PLANNER}", "sha256": probe_sha256()})
        # The published slots' readers refuse the same tree: it is not a published slot.
        self.assertIn("error", check(host))
        os.chmod(PRIVATE, 0o755)
        self.assertEqual(check(host, "preactivation-self-check"), {
            "error": "Linux installer temporary directory is not root-owned mode 0700"})


if __name__ == "__main__":
    sandbox.main()
