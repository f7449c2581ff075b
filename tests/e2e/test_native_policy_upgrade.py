"""The upgrade road of a predecessor without an explicit native policy, under the real systemd:
release A installed by install-host on a fresh host, its service supervising the stand-in
runtime, which enforces an implicit policy;
`linux-native-policy-prepare` run from the candidate release's installer slot reads that policy
back through the temporary channel, has the candidate's planner turn it into a policy file,
materializes it, publishes it to the running unit through the bridge drop-in and ends
"materialized_held"; `install-host` and `activate-host` of the candidate then cut the service over
to a unit naming the materialized file, and `linux-native-policy-finalize` proves the cut-over,
removes the bridge and ends "finalized". Or `linux-native-policy-recover` returns the predecessor
to service on the materialized file. A prepare whose readback the runtime spoils stops at its hold, recover returns
the predecessor to service unheld with every temporary file gone, and the next prepare archives
the closed attempt and succeeds. A runtime that names a file already there as its policy path is
refused before any intent; a socket directory its owner opened is put back by recover."""

import hashlib
import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_run  # noqa: E402
import systemd  # noqa: E402
from test_preservation_inspection import Predecessor, stripped_agent  # noqa: E402

PLANNER_SOURCE = os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "planner",
                              "native-file-policy.js")
RECORDS = "/srv/harbex-e2e/runtime"
POLICY = "/var/lib/harbex/native-file-policy.json"
PLANNER = "dist/src/native-file-policy.js"
DEPENDENCY = "dist/src/owner-file-access-policy.js"
HOST_KEY = "native-host/harbex-agent-linux-amd64"
HELD = "materialized_held"
READBACK_PROBE = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "readback_probe")
NODE = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin/node"
LEASE = "7d1e5c2a-3b4f-4a6e-9c8d-0f1e2d3c4b5a"
REASON = "owner_file_policy_recovery"
VERSION = "1.9.0"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def candidate_host():
    """Release B's native host: the agent under test with a trailer of its own, so that its bytes,
    and so its release path, differ from the predecessor's while it runs the same code."""
    with open(stripped_agent(), "rb") as f:
        return f.read() + b"\nrelease b\n"


def wait_healthy(up):
    """Until the service's current runtime child reports itself healthy."""
    def healthy():
        pid = up.a.health_pid()
        return pid is not None and up.a.probe("health", str(pid)) == {"ok": True}
    agent_run.wait_for(healthy, timeout=30, what="a healthy runtime")


class InstalledPredecessor(Predecessor):
    """Release A as the road starts from it: what the installer leaves (its transaction root with
    the runtime in its slot, a node among the installed runtimes, the enrollment), then a real
    install-host of A on the fresh host, whose unit names no explicit policy and which writes the
    release state and attestation itself, instead of the registration and records the inspection
    tests arrange by hand."""

    SOURCE = "/opt/hx-test-sources/a/harbex-agent"

    def build(self):
        super().build()
        # Back to a fresh host for the agent: the installer's files stay, the registration and
        # the release records the fixture wrote go, and so does the release copy.
        r = systemd.agent(["unregister-service"])
        assert r.code == 0, r
        r = systemd.sh("rm -rf /var/lib/harbex/agent-host-state.json "
                       f"/var/lib/harbex-runtime-attestation/{self.profile} {os.path.dirname(self.exe)}")
        assert r.code == 0, r
        with open(stripped_agent(), "rb") as f:
            systemd.write(self.SOURCE, f.read(), mode=0o755)
        r = systemd.agent(["install-host", f"--source={self.SOURCE}", f"--expected-sha256={self.sha}",
                           f"--release-sequence={self.record['sequence']}",
                           f"--release-version={self.record['version']}"], timeout=180)
        assert r.code == 0, r
        doc = json.loads(r.stdout)
        assert (doc["activation"], doc["target_path"]) == ("running", self.exe), doc
        self.unit_text = systemd.read(self.unit_path)
        assert b"HARBEX_NATIVE_CONFIG" not in self.unit_text, self.unit_text
        return self


class Upgrade:
    """The predecessor (release A, privileged) and release B's installer slot beside it; with
    `installed`, release A was installed by install-host (InstalledPredecessor)."""

    def __init__(self, installed=False):
        self.a = (InstalledPredecessor if installed else Predecessor)(privileged=True).build()
        self.profile_root = f"/var/lib/harbex-native-policy-preservation/{self.a.profile}"
        self.journal = f"{self.profile_root}/private/preservation.json"
        self.control = f"{self.profile_root}/hold.json"
        self.socket = f"/run/harbex-native-policy-readback/{self.a.profile}/readback.sock"
        self.dropins = f"{self.a.unit_path}.d"
        self.readback_dropin = f"{self.dropins}/35-harbex-policy-readback.conf"
        self.bridge = f"{self.dropins}/34-harbex-preserved-native-policy.conf"
        assert systemd.sh(f"rm -rf {RECORDS}; mkdir -p {RECORDS}").code == 0
        # The stand-in keeps its records, and takes its misbehaviours, in a directory of its own.
        self.a.set_drop_in(f"Environment=FAKE_RUNTIME_DIR={RECORDS}")
        self.a.start("restart" if installed else "start")
        self.b = self.build_slot()

    def build_slot(self):
        """Release B's slot: the agent under test as its native host, the planner and its
        dependency, and metadata that binds all three."""
        slot = f"{self.a.root}/releases/9-b0b0b0b0b0b0b0b0"
        host = f"{slot}/{HOST_KEY}"
        agent_bytes = candidate_host()
        with open(PLANNER_SOURCE, "rb") as f:
            planner = f.read()
        dependency = b"export const owner = 1;\n"
        systemd.write(host, agent_bytes, mode=0o755)
        systemd.write(f"{slot}/{PLANNER}", planner)
        systemd.write(f"{slot}/{DEPENDENCY}", dependency)
        systemd.write(f"{slot}/.harbex-release.json", json.dumps({
            "schema": 1, "sequence": 9, "archiveSha256": "b" * 64,
            "fileHashes": {HOST_KEY: sha256(agent_bytes), PLANNER: sha256(planner),
                           DEPENDENCY: sha256(dependency)}}))
        return host

    def prepare(self):
        return systemd.agent(["linux-native-policy-prepare"], binary=self.b, timeout=240)

    def finish(self, command):
        # Like prepare, the finish commands run from the candidate the journal records.
        return systemd.agent([command], binary=self.b, timeout=240)

    def install_candidate(self):
        """install-host of release B from its slot, bound to the bundle its metadata names; the
        predecessor is running, so the candidate is only staged."""
        digest = sha256(candidate_host())
        r = systemd.agent(["install-host", f"--source={self.b}", f"--expected-sha256={digest}",
                           "--release-sequence=9", f"--release-version={VERSION}",
                           "--bundle-sha256=" + "b" * 64, "--require-native-policy-predecessor"],
                          timeout=180)
        return r, digest

    def activate_candidate(self, digest):
        r = systemd.agent(["activate-host", f"--expected-sha256={digest}",
                           "--activation-delay-ms=1"], timeout=60)
        assert r.code == 0, r
        doc = json.loads(r.stdout)
        assert doc.get("status") == "updater_started", r
        updater = doc["updater_service"]
        deadline = time.monotonic() + 120
        while True:
            props = systemd.show(updater, "ActiveState", "Result")
            if props["ActiveState"] not in ("active", "activating", "deactivating"):
                return props
            assert time.monotonic() < deadline, f"the updater is still running: {props}"
            time.sleep(0.2)

    def read_back(self, policy=None):
        """What the service's runtime enforces, read once more through the temporary channel the
        test places by hand (control file, drop-in, restart) and removes again."""
        control = json.dumps({"issuedAt": "2030-01-02T03:04:05.123Z", "leaseId": LEASE,
                              "reason": REASON,
                              "schema": "harbex.native-file-policy-control.v1"},
                             separators=(",", ":"))
        dropin = ("[Service]\n"
                  f'Environment="HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={self.control}"\n'
                  f'Environment="HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET={self.socket}"\n')
        r = systemd.sh(f"install -d -m 0755 /run/harbex-native-policy-readback; "
                       f"install -d -m 0700 {os.path.dirname(self.socket)}; rm -f {self.socket}")
        assert r.code == 0, r
        systemd.write(self.control, control)
        systemd.write(self.readback_dropin, dropin, mode=0o600)
        try:
            assert systemd.systemctl("daemon-reload").code == 0
            self.a.start("restart")
            agent_run.wait_for(lambda: systemd.exists(self.socket), timeout=30,
                               what="the runtime's readback socket")
            pid = self.a.main_pid()
            stat = systemd.run(["cat", f"/proc/{pid}/stat"]).out
            current = f"{self.a.root}/current"
            target = systemd.run(["readlink", current]).out.strip()
            host = systemd.run(["readlink", f"/proc/{pid}/exe"]).out.strip()
            binding = {
                "Service": self.a.unit, "UnitPath": self.a.unit_path,
                "UnitSHA256": sha256(systemd.read(self.a.unit_path)),
                "DropInPath": self.readback_dropin, "DropInSHA256": sha256(dropin.encode()),
                "SocketPath": self.socket, "ControlPath": self.control,
                "ControlSHA256": sha256(control.encode()), "NativeConfigPath": policy or "",
                "DeviceID": "dev-e2e", "DeviceEpoch": "", "LeaseID": LEASE, "Reason": REASON,
                "HostPath": host, "HostSHA256": sha256(systemd.read(host)),
                "NodePath": NODE, "NodeSHA256": sha256(systemd.read(NODE)),
                "ReleaseEntry": self.a.resolved,
                "ReleaseSHA256": sha256(systemd.read(self.a.resolved)),
                "EntryArg": self.a.entry, "CurrentLink": current, "CurrentTarget": target,
                "CurrentTargetSHA256": sha256(target.encode()), "MainPID": pid,
                "MainStart": stat[stat.rindex(")") + 2:].split()[19], "RuntimeUID": self.a.uid}
            request = {"binding": binding}
            if policy:
                request["expected_policy_file"] = policy
            r = systemd.run([READBACK_PROBE, "collect"], timeout=60, stdin=json.dumps(request))
            got = json.loads(r.out)
            assert "observation" in got, got
            return got["observation"]
        finally:
            systemd.sh(f"rm -f {self.readback_dropin} {self.control} {self.socket}")
            assert systemd.systemctl("daemon-reload").code == 0
            self.a.start("restart")

    def phase(self):
        return json.loads(systemd.read(self.journal))["Phase"]

    def misbehave(self, **controls):
        if controls:
            systemd.write(f"{RECORDS}/readback.json", json.dumps(controls))
        else:
            systemd.sh(f"rm -f {RECORDS}/readback.json")

    def unit_environment(self):
        return systemd.show(self.a.unit, "Environment")["Environment"]


class NativePolicyUpgrade(systemd.E2ETest):
    def setUp(self):
        super().setUp()
        self.up = Upgrade(installed=True)

    def tearDown(self):
        systemd.systemctl("stop", self.up.a.unit)

    def assertPrepared(self, result):
        up = self.up
        self.assertEqual(result.code, 0, result)
        policy = systemd.read(POLICY)
        self.assertEqual(json.loads(result.stdout), {
            "after_hash": sha256(policy), "config_path": POLICY, "device_id": "dev-e2e",
            "schema": 1, "scope_fingerprint": json.loads(systemd.read(up.journal))["ScopeFingerprint"],
            "status": HELD})
        self.assertEqual(up.phase(), HELD)
        # What the prepared upgrade leaves on disk: the policy file of the runtime's user, the
        # bridge of root's, the hold and the socket; the temporary drop-in is gone.
        st = os.stat(systemd.host_path(POLICY))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (up.a.uid, 0o600))
        st = os.stat(systemd.host_path(up.bridge))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, 0, 0o644))
        self.assertEqual(systemd.read(up.bridge).decode(),
                         f'[Service]\nEnvironment="HARBEX_NATIVE_CONFIG={POLICY}"\n')
        self.assertTrue(systemd.exists(up.control))
        self.assertTrue(systemd.exists(up.socket))
        self.assertFalse(systemd.exists(up.readback_dropin))
        # The unit now names the materialized file, and the preflight carries it.
        self.assertIn(f"HARBEX_NATIVE_CONFIG={POLICY}", up.unit_environment())
        r = systemd.agent(["linux-native-policy-preflight", "--require-native-policy-predecessor"])
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["status"], "preserve_explicit")
        return json.loads(result.stdout)

    def assertRecoveredExplicit(self, before_pid):
        up = self.up
        self.assertEqual(up.phase(), "recovered_explicit_baseline")
        self.assertNotEqual(up.a.main_pid(), before_pid)
        for gone in (up.control, up.socket, up.readback_dropin):
            self.assertFalse(systemd.exists(gone), gone)
        self.assertTrue(systemd.exists(up.bridge))
        self.assertIn(f"HARBEX_NATIVE_CONFIG={POLICY}", up.unit_environment())

    def test_prepare_materializes_the_implicit_policy_and_recover_restores_the_predecessor(self):
        up = self.up
        implicit = up.unit_environment()
        self.assertNotIn("HARBEX_NATIVE_CONFIG", implicit)
        self.assertPrepared(up.prepare())
        held_pid = up.a.main_pid()
        # The planned file is the policy the runtime enforced: the runtime reported the
        # directories its unit allows.
        policy = json.loads(systemd.read(POLICY))
        self.assertIn("allowedDirectories", policy)

        # A second prepare on the held attempt recovers it and stops.
        r = up.prepare()
        self.assertEqual(r.code, 1, r)
        self.assertIn("previous preservation attempt recovered; retry is a separate installer "
                      "invocation", r.stderr.decode())
        self.assertRecoveredExplicit(held_pid)

    def test_recover_returns_the_held_predecessor_onto_the_materialized_policy(self):
        up = self.up
        self.assertPrepared(up.prepare())
        held_pid = up.a.main_pid()
        r = up.finish("linux-native-policy-recover")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["status"], "recovered_explicit_baseline", r)
        self.assertRecoveredExplicit(held_pid)
        # Healthy on the bridge, and a new prepare carries the explicit policy as it is.
        wait_healthy(up)
        r = up.prepare()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout),
                         {"device_id": "dev-e2e", "schema": 1, "status": "preserve_explicit"})

    def test_the_candidate_is_installed_activated_and_finalized_on_the_materialized_policy(self):
        up = self.up
        # A scope of its own for the predecessor's implicit policy, so that carrying it over shows.
        up.a.set_drop_in(f"Environment=FAKE_RUNTIME_DIR={RECORDS}\n"
                         f"Environment='KWEN_ALLOWED_DIRECTORIES_JSON=[\"{RECORDS}\"]'\n"
                         "Environment='KWEN_BLOCKED_COMMANDS_JSON=[\"shutdown\"]'")
        up.a.start("restart")
        enforced = up.read_back()
        self.assertEqual((enforced["Persistence"], enforced["AllowedDirectories"],
                          enforced["BlockedCommands"]), ("implicit", [RECORDS], ["shutdown"]),
                         enforced)
        prepared = self.assertPrepared(up.prepare())
        held_pid = up.a.main_pid()
        # Before the candidate regenerated the unit finalize refuses and leaves the attempt held.
        r = up.finish("linux-native-policy-finalize")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.stderr.decode(),
                         "regenerated candidate base unit lacks the observed explicit policy path\n")
        self.assertEqual(up.phase(), HELD)
        self.assertTrue(systemd.exists(up.bridge))
        r, digest = up.install_candidate()
        self.assertEqual(r.code, 0, r)
        staged = json.loads(r.stdout)
        self.assertEqual(staged["activation"], "staged", r)
        props = up.activate_candidate(digest)
        self.assertEqual((props["ActiveState"], props["Result"]), ("inactive", "success"), props)
        self.assertEqual(systemd.running_image(up.a.unit), staged["target_path"])
        # The candidate's unit names the materialized file itself, not through the bridge.
        self.assertIn(f"HARBEX_NATIVE_CONFIG={POLICY}", systemd.read(up.a.unit_path).decode())
        self.assertIn(f"HARBEX_NATIVE_CONFIG={POLICY}", up.unit_environment())
        self.assertNotEqual(up.a.main_pid(), held_pid)
        wait_healthy(up)

        r = up.finish("linux-native-policy-finalize")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["status"], "finalized", r)
        self.assertEqual(up.phase(), "finalized")
        for gone in (up.bridge, up.control, up.socket, up.readback_dropin):
            self.assertFalse(systemd.exists(gone), gone)
        self.assertIn(f"HARBEX_NATIVE_CONFIG={POLICY}", up.unit_environment())
        self.assertEqual(sha256(systemd.read(POLICY)), prepared["after_hash"])
        # The candidate's runtime started on the materialized file, the policy A enforced.
        runtime = systemd.read_jsonl(f"{RECORDS}/starts.jsonl")[-1]
        self.assertEqual(runtime["env"].get("HARBEX_NATIVE_CONFIG"), POLICY, runtime)
        # B's runtime, asked once more through the temporary channel, reports the materialized
        # file as its explicit policy and enforces the scope A enforced implicitly.
        o = up.read_back(POLICY)
        self.assertEqual((o["Persistence"], o["NativeConfigPath"], o["DeviceID"]),
                         ("explicit", POLICY, "dev-e2e"), o)
        self.assertEqual(o["HostSHA256"], digest)
        self.assertEqual(o["ConfigSHA256"], json.dumps(prepared["after_hash"]))
        self.assertEqual(o["ScopeFingerprint"], json.dumps(prepared["scope_fingerprint"]))
        for scope in ("AllowedDirectories", "AllowedFiles", "BlockedCommands"):
            self.assertEqual(o[scope], enforced[scope], scope)

    def refuse_readback(self):
        """A prepare whose readback the runtime spoils: it stops at its hold, with nothing
        published."""
        up = self.up
        up.misbehave(override={"inFlightCalls": 1})
        r = up.prepare()
        self.assertEqual(r.code, 1, r)
        self.assertNotEqual(r.stderr.strip(), b"", r)
        self.assertEqual(up.phase(), "readback_verification_hold", r)
        for absent in (POLICY, up.bridge):
            self.assertFalse(systemd.exists(absent), absent)
        up.misbehave()
        return r

    def test_a_refused_readback_stops_at_its_hold_with_nothing_published(self):
        self.refuse_readback()
        # The runtime is still held by the temporary channel, as the hold phase records.
        self.assertTrue(systemd.exists(self.up.control))
        self.assertTrue(systemd.exists(self.up.readback_dropin))

    def test_recover_after_a_refused_readback_and_the_next_prepare_succeeds(self):
        up = self.up
        before = up.a.main_pid()
        self.refuse_readback()
        r = up.finish("linux-native-policy-recover")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["status"], "activation_recovered", r)
        self.assertNotEqual(up.a.main_pid(), before)
        for gone in (up.control, up.socket, up.readback_dropin, up.bridge, POLICY):
            self.assertFalse(systemd.exists(gone), gone)
        self.assertNotIn("HARBEX_NATIVE_FILE_POLICY", up.unit_environment())
        wait_healthy(up)

        # The closed attempt is archived by the next prepare, which then succeeds.
        self.assertPrepared(up.prepare())
        history = systemd.run(["ls", f"{up.profile_root}/private/history"]).out.split()
        self.assertEqual(len([h for h in history if h.startswith("activation-recovered-")]), 1,
                         history)

    def test_a_policy_path_that_already_holds_a_file_is_refused_before_any_intent(self):
        # The runtime names a root file as its implicit policy: prepare refuses before it records
        # the intent to create there, recover takes the attempt down, and the file never changes.
        up = self.up
        occupied = "/var/lib/harbex/someone-elses.json"
        systemd.write(occupied, b'{"owner": "someone else"}\n', mode=0o640)
        before = os.lstat(systemd.host_path(occupied))
        up.misbehave(override={"nativeConfigPath": occupied})
        r = up.prepare()
        up.misbehave()
        self.assertEqual((r.code, r.stderr.decode()), (
            1, f"native policy create-new conflict: open {occupied}: file exists\n"), r)
        self.assertEqual(up.phase(), "readback_pending")
        r = up.finish("linux-native-policy-recover")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["status"], "activation_recovered", r)
        for gone in (up.control, up.socket, up.readback_dropin, up.bridge, POLICY):
            self.assertFalse(systemd.exists(gone), gone)
        after = os.lstat(systemd.host_path(occupied))
        self.assertEqual(systemd.read(occupied), b'{"owner": "someone else"}\n')
        self.assertEqual((after.st_ino, after.st_mode, after.st_uid, after.st_nlink,
                          after.st_mtime_ns),
                         (before.st_ino, before.st_mode, before.st_uid, before.st_nlink,
                          before.st_mtime_ns))
        wait_healthy(up)
        self.assertPrepared(up.prepare())

    def test_a_socket_directory_its_owner_opened_is_put_back_by_recover(self):
        # The refused readback leaves the channel up; the directory's owner opens it to others.
        # recover puts the mode back through the directory it judged and records what it found.
        up = self.up
        self.refuse_readback()
        directory = os.path.dirname(up.socket)
        os.chmod(systemd.host_path(directory), 0o755)
        r = up.finish("linux-native-policy-recover")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(r.stdout)["status"], "activation_recovered", r)
        inner = json.loads(systemd.read(f"{up.profile_root}/private/activation.json"))
        self.assertEqual([(e["Path"], e["Mode"]) for e in inner.get("Events") or []
                          if e["Phase"] == "socket_directory_mode_restored"],
                         [(directory, "0755")])
        st = os.stat(systemd.host_path(directory))
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (up.a.uid, 0o700))
        wait_healthy(up)
        self.assertPrepared(up.prepare())


if __name__ == "__main__":
    systemd.main()
