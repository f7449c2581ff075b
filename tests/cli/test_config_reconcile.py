"""Configuration loading, identity, canonicalization and ownership, through `status` and
`reconcile` in the sandbox."""

import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402

CANONICAL = "/etc/harbex/agent.json"
IDENTITY = "/var/lib/harbex/Secrets/device-identity.json"
SCRATCH_CONFIG = "/srv/scratch/cfg/agent.json"
BASELINE = ["files", "processes", "search", "diagnostics"]
PRIVILEGED_LINUX = BASELINE + [
    "software_admin", "service_admin", "network_admin", "security_admin", "certificate_admin",
    "backup_admin", "infrastructure_admin", "fleet_admin", "linux_admin",
]
DEVICE = {"device_id": "dev-1", "device_token": "tok-1"}
NOBODY = (sandbox.NOBODY_UID, sandbox.NOBODY_GID)
BOM = b"\xef\xbb\xbf"


def doc(**fields):
    return json.dumps(dict(DEVICE, **fields)).encode()


def put(path, data, mode=0o600, uid=0, gid=0):
    sandbox.write(path, data if isinstance(data, bytes) else json.dumps(data), mode=mode, uid=uid, gid=gid)


def owner_mode(path):
    st = os.lstat(path)
    return (st.st_uid, st.st_gid, st.st_mode & 0o7777)


def agent(args, env=None, user="root"):
    return sandbox.run(args, env=env, user=user)


class Loading(sandbox.SandboxTest):
    def test_edge_cases_table(self):
        p = SCRATCH_CONFIG
        incomplete = f"config {p} has incomplete device identity"
        upper = "A" * 64
        cases = [
            # (name, file bytes, expected error or None)
            ("byte-order mark", BOM + doc(), None),
            ("null document", b"null", incomplete),
            ("capabilities null", doc(remote_capabilities=None), None),
            ("capabilities a string", doc(remote_capabilities="files"), "remote_capabilities must be an array"),
            ("capabilities with a number", doc(remote_capabilities=["files", 1]),
             "remote_capabilities must contain only strings"),
            ("allowed directories an object", doc(allowed_directories={}),
             "allowed_directories must be an array"),
            ("capabilities checked before directories", doc(remote_capabilities=1, allowed_directories=1),
             "remote_capabilities must be an array"),
            ("lists checked before the digest", doc(allowed_directories=[None], enrollment_sha256=upper),
             "allowed_directories must contain only strings"),
            ("upper-case digest", doc(enrollment_sha256=upper), f"config {p} has invalid enrollment_sha256"),
            ("short digest", doc(enrollment_sha256="abc"), f"config {p} has invalid enrollment_sha256"),
            ("empty digest", doc(enrollment_sha256=""), None),
            ("digest of another kind", doc(enrollment_sha256=5), None),
            ("digest checked before identity", json.dumps({"enrollment_sha256": upper}).encode(),
             f"config {p} has invalid enrollment_sha256"),
            ("numeric device id", json.dumps({"device_id": 42, "device_token": "t"}).encode(), incomplete),
            ("missing token", json.dumps({"device_id": "d"}).encode(), incomplete),
            ("array document", b"[]",
             f"parse {p}: json: cannot unmarshal array into Go value of type map[string]interface {{}}"),
            ("unknown capability", doc(remote_capabilities=["files", " shell "]),
             'unknown Harbex remote capability "shell"'),
        ]
        env = {"HARBEX_CONFIG": p, "HARBEX_STATE_ROOT": "/srv/scratch/state"}
        for name, data, want in cases:
            with self.subTest(name):
                put(p, data)
                r = agent(["reconcile", "--dry-run"], env=env)
                if want is None:
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(json.loads(r.out)["device_id"], "dev-1")
                else:
                    self.assertEqual((r.code, r.err, r.out), (1, want + "\n", ""))

    def test_malformed_json_names_the_file(self):
        for data in [b"{", b'{"device_id": "d"} x', b"\xef\xbb{}"]:
            with self.subTest(data=data):
                put(SCRATCH_CONFIG, data)
                r = agent(["status"], env={"HARBEX_CONFIG": SCRATCH_CONFIG})
                self.assertEqual(r.code, 1, r)
                self.assertTrue(r.err.startswith(f"parse {SCRATCH_CONFIG}: "), r.err)

    def test_candidate_order(self):
        valid = doc(execution_user="nobody")
        cases = [
            # (harbex, tovrel, env, expected error or expected config path)
            (valid, None, {"HARBEX_CONFIG": "/srv/scratch/missing.json"}, ("err", "no Harbex agent config found")),
            (b"{", valid, {}, ("prefix", "parse /etc/harbex/agent.json: ")),
            (doc(device_token=""), valid, {}, ("err", "config /etc/harbex/agent.json has incomplete device identity")),
            (None, valid, {}, ("path", CANONICAL)),
            (None, None, {}, ("err", "no Harbex agent config found")),
        ]
        for harbex, tovrel, env, (kind, want) in cases:
            with self.subTest(want=want):
                sandbox.reset()
                if harbex is not None:
                    put(CANONICAL, harbex)
                if tovrel is not None:
                    put("/etc/tovrel/agent.json", tovrel)
                r = agent(["status"], env=env)
                if kind == "path":
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(json.loads(r.out)["paths"]["config_path"], want)
                elif kind == "prefix":
                    self.assertEqual(r.code, 1, r)
                    self.assertTrue(r.err.startswith(want), r.err)
                else:
                    self.assertEqual((r.code, r.err), (1, want + "\n"))

    def test_a_directory_in_place_of_the_first_candidate_does_not_fall_back(self):
        os.makedirs(CANONICAL)
        put("/etc/tovrel/agent.json", doc())
        r = agent(["status"])
        self.assertEqual(r.code, 1, r)
        self.assertIn(CANONICAL, r.err)


class StatusDocument(sandbox.SandboxTest):
    def test_exact_document_of_a_dry_run(self):
        put(CANONICAL, doc(install_profile=" Std ", authority_profile="x", execution_user="nobody",
                           remote_capabilities=["browser"]))
        for args in (["status"], ["reconcile", "--dry-run"], ["reconcile", "-dry-run=true"]):
            with self.subTest(args=args):
                r = agent(args)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.out, """{
  "schema": 1,
  "platform": "linux",
  "device_id": "dev-1",
  "install_profile": " Std ",
  "authority_profile": "x",
  "paths": {
    "config_path": "/etc/harbex/agent.json",
    "identity_path": "/var/lib/harbex/Secrets/device-identity.json"
  },
  "capabilities": {
    "policy_grants": [
      "browser"
    ],
    "host_advertised": []
  },
  "config_changed": false,
  "identity_created": true,
  "control_plane": {
    "attempted": false,
    "available": false,
    "converged": false,
    "changed": false
  }
}
""")

    def test_privileged_lists_what_convergence_added(self):
        put(CANONICAL, doc(authority_profile=" System_Full_Send ", remote_capabilities=["linux_admin"]))
        r = agent(["status"])
        self.assertEqual(r.code, 0, r)
        caps = json.loads(r.out)["capabilities"]
        self.assertEqual(caps["policy_grants"][0], "linux_admin")
        self.assertEqual(sorted(caps["policy_grants"]), sorted(PRIVILEGED_LINUX))
        self.assertEqual(caps["added_by_convergence"], sorted(set(PRIVILEGED_LINUX) - {"linux_admin"}))
        self.assertTrue(json.loads(r.out)["config_changed"])  # no stored digest yet

    def test_runtime_paths_when_a_runtime_is_installed(self):
        put(CANONICAL, doc(execution_user="nobody"))
        node = "/opt/harbex/runtimes/node-v22.1.0-linux-x64/bin/node"
        entry = "/opt/harbex/current/dist/src/agent-cli.js"
        put(node, b"", mode=0o755)
        put(entry, b"", mode=0o644)
        paths = json.loads(agent(["status"]).out)["paths"]
        self.assertEqual(paths["node_path"], node)
        self.assertEqual(paths["entry_path"], entry)


class DryRun(sandbox.SandboxTest):
    def test_dry_runs_write_nothing(self):
        cases = {
            "Standard needing a rewrite, no identity": lambda: put(CANONICAL, doc(execution_user="nobody"), mode=0o644),
            "legacy Standard to migrate": lambda: put("/etc/tovrel/agent.json", doc(execution_user="nobody")),
            "privileged without digest, loose identity mode": lambda: (
                put(CANONICAL, doc(install_profile="tallix"), mode=0o644),
                put(IDENTITY, dict(DEVICE, schema=1), mode=0o644),
            ),
        }
        for name, setup in cases.items():
            for args in (["status"], ["reconcile", "--dry-run"]):
                with self.subTest(name, args=args):
                    sandbox.reset()
                    setup()
                    before = sandbox.snapshot()
                    r = agent(args)
                    self.assertEqual(r.code, 0, r)
                    self.assertTrue(json.loads(r.out)["config_changed"])
                    self.assertEqual(sandbox.snapshot(), before)


class Rewrite(sandbox.SandboxTest):
    def test_privileged_config_is_rewritten_once_keeping_unknown_keys(self):
        original = (b'{"install_profile":"tallix","device_id":"dev-1","device_token":"tok-1",'
                    b'"zeta":123456789012345678,"max_concurrent":4.0,"nested":{"b":[1,2.50],"a":"<&>"},'
                    b'"control_url":"","empty":[]}')
        put(CANONICAL, original, mode=0o644)
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        status = json.loads(r.out)
        self.assertTrue(status["config_changed"])
        self.assertTrue(status["identity_created"])
        digest = hashlib.sha256(original).hexdigest()
        caps = "".join(f'    "{c}",\n' for c in PRIVILEGED_LINUX).rstrip(",\n") + "\n"
        expected = ('{\n  "control_url": "",\n  "device_id": "dev-1",\n  "device_token": "tok-1",\n'
                    f'  "empty": [],\n  "enrollment_sha256": "{digest}",\n  "install_profile": "tallix",\n'
                    '  "max_concurrent": 4,\n  "nested": {\n    "a": "\\u003c\\u0026\\u003e",\n'
                    '    "b": [\n      1,\n      2.5\n    ]\n  },\n'
                    f'  "remote_capabilities": [\n{caps}  ],\n'
                    '  "zeta": 123456789012345680\n}\n')
        self.assertEqual(sandbox.read(CANONICAL).decode(), expected)
        self.assertEqual(owner_mode(CANONICAL), (0, 0, 0o600))
        self.assertEqual([n for n in os.listdir("/etc/harbex") if n != "agent.json"], [])

        identity = json.loads(sandbox.read(IDENTITY))
        self.assertEqual(list(identity), ["schema", "device_id", "device_token", "enrollment_sha256", "created_utc"])
        self.assertEqual(identity["enrollment_sha256"], digest)
        self.assertEqual(owner_mode(IDENTITY), (0, 0, 0o600))
        self.assertEqual(owner_mode(os.path.dirname(IDENTITY)), (0, 0, 0o700))

        again = agent(["reconcile"])
        self.assertEqual(again.code, 0, again)
        self.assertFalse(json.loads(again.out)["config_changed"])
        self.assertFalse(json.loads(again.out)["identity_created"])
        self.assertEqual(sandbox.read(CANONICAL).decode(), expected)

    def test_byte_order_mark_is_not_part_of_the_digest(self):
        body = doc(install_profile="tallix")
        put(SCRATCH_CONFIG, BOM + body)
        r = agent(["reconcile"], env={"HARBEX_CONFIG": SCRATCH_CONFIG, "HARBEX_STATE_ROOT": "/srv/scratch/s"})
        self.assertEqual(r.code, 0, r)
        rewritten = json.loads(sandbox.read(SCRATCH_CONFIG))
        self.assertEqual(rewritten["enrollment_sha256"], hashlib.sha256(body).hexdigest())

    def test_a_digest_key_without_a_digest_is_stored_like_an_absent_one(self):
        # Kept empty, the key would make the next load digest the rewritten bytes, which the
        # identity created from the original ones would refuse from then on.
        kept = "c" * 64
        cases = [("absent", {}, None), ("empty", {"enrollment_sha256": ""}, None),
                 ("null", {"enrollment_sha256": None}, None),
                 ("of another kind", {"enrollment_sha256": 5}, None),
                 ("a digest", {"enrollment_sha256": kept}, kept)]
        for name, digest_key, stored in cases:
            with self.subTest(name):
                sandbox.reset()
                original = json.dumps(dict(DEVICE, install_profile="tallix", **digest_key)).encode()
                put(CANONICAL, original)
                want = stored or hashlib.sha256(original).hexdigest()
                first = agent(["reconcile"])
                self.assertEqual(first.code, 0, first)
                self.assertTrue(json.loads(first.out)["config_changed"])
                for args in (["reconcile"], ["status"]):
                    r = agent(args)
                    self.assertEqual(r.code, 0, r)
                    self.assertFalse(json.loads(r.out)["config_changed"])
                self.assertEqual(json.loads(sandbox.read(CANONICAL))["enrollment_sha256"], want)
                self.assertEqual(json.loads(sandbox.read(IDENTITY))["enrollment_sha256"], want)

    def test_a_config_needing_no_rewrite_ends_private(self):
        privileged = doc(install_profile="tallix", enrollment_sha256="c" * 64,
                         remote_capabilities=PRIVILEGED_LINUX)
        put(CANONICAL, privileged, mode=0o644)
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        self.assertFalse(json.loads(r.out)["config_changed"])
        self.assertEqual(owner_mode(CANONICAL), (0, 0, 0o600))
        # The Standard one as its own service user reconciles it: no hand-over to set the mode.
        sandbox.reset()
        put(CANONICAL, doc(execution_user="nobody", remote_capabilities=BASELINE))
        self.assertEqual(agent(["reconcile"]).code, 0)
        os.chmod(CANONICAL, 0o644)
        r = agent(["reconcile"], user="nobody")
        self.assertEqual(r.code, 0, r)
        self.assertFalse(json.loads(r.out)["config_changed"])
        self.assertEqual(owner_mode(CANONICAL), NOBODY + (0o600,))

    def test_legacy_standard_config_is_written_to_the_canonical_path(self):
        legacy = "/etc/tovrel/agent.json"
        put(legacy, doc(execution_user="nobody", extra={"k": True}))
        r = agent(["reconcile"])
        self.assertEqual(r.code, 1, r)
        # The copy at the canonical path is made; handing it over is refused for a migrated
        # configuration until it is loaded from there.
        self.assertEqual(r.err, "refusing Standard Linux config ownership change outside its canonical path\n")
        self.assertEqual(json.loads(sandbox.read(CANONICAL))["extra"], {"k": True})
        self.assertTrue(os.path.exists(legacy))
        again = agent(["reconcile"])
        self.assertEqual(again.code, 0, again)
        self.assertEqual(json.loads(again.out)["paths"]["config_path"], CANONICAL)
        self.assertEqual(owner_mode(CANONICAL), NOBODY + (0o600,))


class IdentityConflicts(sandbox.SandboxTest):
    def test_conflicts_refuse_before_any_rewrite(self):
        fingerprint = "a" * 64
        cases = [
            ({"device_id": "other", "device_token": "tok-1"}, {},
             "protected identity conflicts with agent config; refusing silent re-enrollment"),
            ({"device_id": "dev-1", "device_token": "tok-2"}, {},
             "protected identity conflicts with agent config; refusing silent re-enrollment"),
            (dict(DEVICE, enrollment_sha256="b" * 64), {"enrollment_sha256": fingerprint},
             "protected enrollment fingerprint conflicts with agent config"),
            (dict(DEVICE, enrollment_sha256="b" * 64), {},  # against the computed digest
             "protected enrollment fingerprint conflicts with agent config"),
            ({"device_id": "dev-1"}, {}, "identity file is incomplete"),
        ]
        for identity, extra, want in cases:
            with self.subTest(want=want, identity=identity):
                sandbox.reset()
                put(CANONICAL, doc(install_profile="tallix", **extra), mode=0o644)
                put(IDENTITY, identity, mode=0o644)
                before = sandbox.snapshot()
                r = agent(["reconcile"])
                self.assertEqual((r.code, r.err), (1, want + "\n"))
                self.assertEqual(sandbox.snapshot(), before)

    def test_identity_without_fingerprint_passes_and_is_repaired(self):
        put(CANONICAL, doc(install_profile="tallix", enrollment_sha256="c" * 64))
        put(IDENTITY, dict(DEVICE, schema="anything"), mode=0o644)
        os.chmod(os.path.dirname(IDENTITY), 0o755)
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        self.assertFalse(json.loads(r.out)["identity_created"])
        self.assertEqual(owner_mode(IDENTITY), (0, 0, 0o600))
        self.assertEqual(owner_mode(os.path.dirname(IDENTITY)), (0, 0, 0o700))


class OwnershipHandOver(sandbox.SandboxTest):
    def test_standard_config_and_identity_go_to_the_execution_user(self):
        put(CANONICAL, doc(execution_user=" nobody "))
        os.makedirs("/var/lib/harbex", mode=0o755)
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        self.assertTrue(json.loads(r.out)["config_changed"])
        self.assertEqual(json.loads(sandbox.read(CANONICAL))["remote_capabilities"], BASELINE)
        self.assertEqual(owner_mode(CANONICAL), NOBODY + (0o600,))
        self.assertEqual(owner_mode("/etc/harbex"), (0, 0, 0o755))
        self.assertEqual(owner_mode(os.path.dirname(IDENTITY)), NOBODY + (0o700,))
        self.assertEqual(owner_mode(IDENTITY), NOBODY + (0o600,))
        # The service account can now read what it needs.
        as_service = agent(["status"], user="nobody")
        self.assertEqual(as_service.code, 0, as_service)
        self.assertFalse(json.loads(as_service.out)["config_changed"])

    def test_fresh_state_root_stays_reachable_by_the_service_user(self):
        put(CANONICAL, doc(execution_user="nobody"))
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        # Only the identity's own directory is private; the state root above it is not.
        self.assertEqual(owner_mode("/var/lib/harbex"), (0, 0, 0o755))
        self.assertEqual(owner_mode(os.path.dirname(IDENTITY)), NOBODY + (0o700,))
        as_service = agent(["status"], user="nobody")
        self.assertEqual(as_service.code, 0, as_service)

    def test_root_owned_standard_config_needing_no_rewrite_is_handed_over(self):
        put(CANONICAL, doc(execution_user="nobody", remote_capabilities=BASELINE), mode=0o644)
        dry = agent(["reconcile", "--dry-run"])
        self.assertEqual(dry.code, 0, dry)
        self.assertEqual(owner_mode(CANONICAL), (0, 0, 0o644))
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        self.assertFalse(json.loads(r.out)["config_changed"])
        self.assertEqual(owner_mode(CANONICAL), NOBODY + (0o600,))

    def test_other_paths_keep_their_owner(self):
        put(SCRATCH_CONFIG, doc(execution_user="nobody", remote_capabilities=BASELINE), mode=0o644)
        env = {"HARBEX_CONFIG": SCRATCH_CONFIG, "HARBEX_STATE_ROOT": "/srv/scratch/s"}
        r = agent(["reconcile"], env=env)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(owner_mode(SCRATCH_CONFIG), (0, 0, 0o600))
        # A rewrite at an explicit path is made but not handed over.
        sandbox.reset()
        put(SCRATCH_CONFIG, doc(execution_user="nobody"), mode=0o644)
        r = agent(["reconcile"], env=env)
        self.assertEqual((r.code, r.err),
                         (1, "refusing Standard Linux config ownership change outside its canonical path\n"))
        self.assertEqual(json.loads(sandbox.read(SCRATCH_CONFIG))["remote_capabilities"], BASELINE)
        self.assertEqual(owner_mode(SCRATCH_CONFIG), (0, 0, 0o600))

    def test_refusals(self):
        not_trusted = "runtime attestation parent is not a root-owned non-writable directory"
        cases = [
            ("group-writable /etc/harbex", {"execution_user": "nobody"}, 0o775,
             f"Standard Linux config parent is not trusted: {not_trusted}"),
            ("root execution user", {"execution_user": " root "}, 0o755,
             "Standard Linux identity requires a non-root execution_user"),
            ("unknown execution user", {"execution_user": "harbex-missing"}, 0o755,
             'lookup Standard Linux identity owner "harbex-missing": user: unknown user harbex-missing'),
        ]
        for name, fields, dir_mode, want in cases:
            with self.subTest(name):
                sandbox.reset()
                put(CANONICAL, doc(**fields))
                os.chmod("/etc/harbex", dir_mode)
                r = agent(["reconcile"])
                self.assertEqual((r.code, r.err), (1, want + "\n"))
                self.assertEqual(owner_mode(CANONICAL)[:2], (0, 0))

    def test_created_account_gets_its_primary_group(self):
        r = sandbox.run(["-c", "groupadd -g 4321 hxsvc && useradd -u 4320 -g 4321 -M -N hxsvc"],
                        binary="/bin/sh")
        self.assertEqual(r.code, 0, r)
        put(CANONICAL, doc(execution_user="hxsvc"))
        r = agent(["reconcile"])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(owner_mode(CANONICAL), (4320, 4321, 0o600))
        self.assertEqual(owner_mode(IDENTITY), (4320, 4321, 0o600))

    def test_planted_symlink_in_the_identity_directory_changes_nothing_outside(self):
        put(CANONICAL, doc(execution_user="nobody"))
        self.assertEqual(agent(["reconcile"]).code, 0)
        victim = "/srv/scratch/victim.json"
        put(victim, sandbox.read(IDENTITY), mode=0o644)
        # What the service account could do in the directory it owns.
        os.unlink(IDENTITY)
        os.symlink(victim, IDENTITY)
        os.lchown(IDENTITY, *NOBODY)
        r = agent(["reconcile"])
        self.assertEqual(r.code, 1, r)
        self.assertEqual(owner_mode(victim), (0, 0, 0o644))
        self.assertTrue(os.path.islink(IDENTITY))

    def test_link_in_place_of_a_standard_config_changes_no_mode_outside(self):
        victim = "/srv/scratch/victim.json"
        put(victim, doc(execution_user="nobody", remote_capabilities=BASELINE), mode=0o644)
        os.makedirs("/srv/scratch/cfg")
        os.chown("/srv/scratch/cfg", *NOBODY)
        os.symlink(victim, SCRATCH_CONFIG)
        r = agent(["reconcile"], env={"HARBEX_CONFIG": SCRATCH_CONFIG, "HARBEX_STATE_ROOT": "/srv/scratch/s"})
        self.assertEqual(r.code, 1, r)
        self.assertEqual(owner_mode(victim), (0, 0, 0o644))


if __name__ == "__main__":
    sandbox.main()
