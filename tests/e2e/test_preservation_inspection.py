"""The preservation commands' proofs of a running predecessor, under the real systemd: the
registered agent service (`run` of the real agent at its release path) supervising the stand-in
runtime under a real node copied into the installed runtimes, its installer transaction root,
release slot and attestation as the installer and install-host leave them. The test driver
preservation_probe runs inside the instance and calls the inspection, the health check and the
archive of a recovered attempt on that host.

The inspection is shown to snapshot the privileged and the Standard service exactly, and then to
refuse each way the predecessor can differ from what it must be, one row per check with the
check's message, each arranged on the real host (a drop-in and a reload, a rewritten
attestation or slot file, a restarted service) and undone before the next."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import systemd  # noqa: E402

PROBE = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "preservation_probe")
FIXTURES = os.path.join(systemd.sandbox.SUPPORT_DIR, "fixtures")
FAKE_RUNTIME = os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "fake_runtime.js")
TOKEN = "tok-0123456789abcdef-secret"
CONFIG = "/etc/harbex/agent.json"
NODE = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin/node"
HEALTH = "/var/lib/harbex/agent-health.json"
HOME = "/srv/harbex-e2e"
POLICY = "/etc/harbex/native-policy.json"
POLICY_TEXT = json.dumps({"allowedDirectories": ["/srv/data"]}) + "\n"
TEST_DROP_IN = "50-hx-test.conf"
WRAPPER = "/etc/harbex-test/systemctl"
SIXTEEN = ["LoadState", "ActiveState", "MainPID", "FragmentPath", "Environment", "EnvironmentFiles",
           "PassEnvironment", "UnsetEnvironment", "PAMName", "RootDirectory", "RootImage",
           "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem", "PrivateTmp", "ProtectHome"]


def python_inside(code):
    """Runs Python inside the instance with the test fixtures importable; returns its output."""
    r = systemd.run(["/usr/bin/python3", "-c", f"import sys\nsys.path.insert(0, {FIXTURES!r})\n" + code],
                    timeout=120)
    if r.code != 0:
        raise AssertionError(f"python inside the instance failed: {r!r}")
    return r.out


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def stripped_agent():
    """The agent under test without its debug information: every inspection hashes the host
    executable, and a few megabytes hash in a fraction of the time the debug build's take."""
    target = os.path.join(systemd.sandbox.BUILD_DIR, "e2e-systemd", "harbex-agent-stripped")
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(systemd.AGENT):
        # The e2e files run side by side and may all make it at once: each writes a temporary
        # of its own and renames it into place whole, so none reads another's half-written copy.
        tmp = f"{target}.{os.getpid()}.tmp"
        subprocess.run(["objcopy", "--strip-debug", systemd.AGENT, tmp], check=True)
        os.replace(tmp, target)
    return target


class Predecessor:
    """One predecessor host inside the instance: privileged (harbex-tallix.service as root,
    transaction root /opt/harbex/pro) or Standard (harbex-agent.service as nobody, /opt/harbex)."""

    def __init__(self, privileged):
        self.privileged = privileged
        self.unit = "harbex-tallix.service" if privileged else "harbex-agent.service"
        self.unit_path = f"/etc/systemd/system/{self.unit}"
        self.drop_in = f"{self.unit_path}.d/{TEST_DROP_IN}"
        self.root = "/opt/harbex/pro" if privileged else "/opt/harbex"
        self.profile = "pro" if privileged else "standard"
        self.uid = 0 if privileged else systemd.NOBODY_UID

    # ---- building the host --------------------------------------------------------------

    def build(self):
        agent = stripped_agent()
        self.exe = systemd.install_agent(agent)
        with open(agent, "rb") as f:
            self.sha = sha256(f.read())
        with open(FAKE_RUNTIME, "rb") as f:
            self.entry_sha = sha256(f.read())
        built = json.loads(python_inside(f"""
import json, shutil
import installer_transaction_root as itr
inst = itr.Installation(root={self.root!r}, status="committed", host_sha256={self.sha!r},
                        host_path={self.exe!r})
inst.build()
itr._write(inst.slot + "/dist/src/agent-cli.js", open({FAKE_RUNTIME!r}, "rb").read())
inst.write_metadata(fileHashes={{itr.HOST_EXECUTABLE_KEY: {self.sha!r},
                                 "dist/src/agent-cli.js": {self.entry_sha!r}}})
state = itr.release_state(inst.record, desired=inst.record, active=inst.record)
itr.write_state(state)
itr.write_attestation(state, profile={self.profile!r})
print(json.dumps({{"slot": inst.slot, "slot_name": inst.slot_name, "helper": inst.helper,
                  "txid": inst.transaction_id, "archive": inst.archive_sha256,
                  "record": inst.record}}))
"""))
        self.slot, self.slot_name = built["slot"], built["slot_name"]
        self.helper, self.txid, self.archive = built["helper"], built["txid"], built["archive"]
        self.record = built["record"]
        self.entry = f"{self.root}/current/dist/src/agent-cli.js"
        self.resolved = f"{self.slot}/dist/src/agent-cli.js"
        # A real node, where the agent's runtime discovery and the inspection expect it.
        r = systemd.sh(f"install -D -m 0755 /usr/bin/node {NODE}; mkdir -p {HOME}; "
                       f"chown nobody:nogroup {HOME}")
        assert r.code == 0, r
        if self.privileged:
            config = {"device_id": "dev-e2e", "device_token": TOKEN, "install_profile": "tallix"}
        else:
            # The Standard runtime writes its health file into the state root, its user's.
            assert systemd.sh("chown nobody:nogroup /var/lib/harbex").code == 0
            config = {"device_id": "dev-e2e", "device_token": TOKEN, "execution_user": "nobody",
                      "install_profile": "standard", "allowed_directories": [HOME],
                      "remote_capabilities": ["files", "processes", "search", "diagnostics"]}
        systemd.write(CONFIG, json.dumps(config) + "\n", mode=0o600)
        for args in (["reconcile"], ["register-service", f"--service-executable={self.exe}"]):
            r = systemd.agent(args)
            assert r.code == 0, r
        self.unit_text = systemd.read(self.unit_path)
        return self

    def start(self, action="start"):
        """Starts (or restarts) the service and waits for its runtime child's health report."""
        before = self.health_pid()
        r = systemd.systemctl(action, self.unit)
        assert r.code == 0, r
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            pid = self.health_pid()
            if pid and pid != before and self.probe("health", str(pid)) == {"ok": True}:
                return pid
            time.sleep(0.1)
        raise AssertionError(f"{self.unit} did not report a healthy runtime: "
                             f"{systemd.show(self.unit, 'ActiveState', 'Result')}")

    def health_pid(self):
        try:
            return json.loads(systemd.read(HEALTH))["pid"]
        except (FileNotFoundError, ValueError, KeyError):
            return None

    # ---- changing it and asking -----------------------------------------------------------

    def probe(self, *args, env=None):
        r = systemd.run([PROBE] + list(args), env=env, timeout=120)
        if r.code != 0:
            raise AssertionError(f"preservation_probe failed: {r!r}")
        return json.loads(r.out)

    def inspect(self, *args, env=None):
        return self.probe("inspect", *args, env=env)

    def set_drop_in(self, text):
        """The test's drop-in for the unit (None removes it), and a reload of the manager."""
        if text is None:
            systemd.sh(f"rm -f {self.drop_in}")
        else:
            systemd.write(self.drop_in, "[Service]\n" + text + "\n")
        assert systemd.systemctl("daemon-reload").code == 0

    def write_attestation(self, active, desired):
        state = {"schema": 1, "high_water": 7, "active": active, "desired": desired,
                 "updated_at": "2026-01-01T00:00:00Z"}
        python_inside(f"""
import json, installer_transaction_root as itr
itr.write_attestation(json.loads({json.dumps(state)!r}), profile={self.profile!r})
""")

    def restore_attestation(self):
        self.write_attestation(self.record, self.record)

    def rewrite_json(self, path, changes):
        """Changes members of a root-owned installer JSON file in place (mode kept)."""
        python_inside(f"""
import json, os
path = {path!r}
doc = json.load(open(path))
for k, v in json.loads({json.dumps(json.dumps(changes))}).items():
    if isinstance(v, dict) and isinstance(doc.get(k), dict):
        doc[k].update(v)
    else:
        doc[k] = v
mode = os.stat(path).st_mode & 0o7777
open(path, "w").write(json.dumps(doc, indent=2) + "\\n")
os.chmod(path, mode)
""")

    def main_pid(self):
        return int(systemd.show(self.unit, "MainPID")["MainPID"])

    def candidate(self, socket=None, control=None, txid=None, sequence=None):
        """The --candidate arguments for this host's release as the activated candidate."""
        record = dict(self.record)
        transaction = {"root": self.root, "helper": self.helper,
                       "transaction_id": txid or self.txid,
                       "sequence": sequence or self.record["sequence"],
                       "archive_sha256": self.archive}
        return ["--candidate", json.dumps(record), json.dumps(transaction),
                control or self.hold_control, socket or self.hold_socket]

    @property
    def hold_control(self):
        return f"/var/lib/harbex-native-policy-preservation/{self.profile}/uninstall-hold.json"

    @property
    def hold_socket(self):
        return f"/run/harbex-native-policy-readback/{self.profile}/readback.sock"


class PreservationInspection(systemd.HostsE2ETest):
    def predecessor(self, privileged):
        host = Predecessor(privileged).build()
        self.hosts.append(host)
        host.start()
        return host

    def assertSnapshot(self, host, snapshot):
        props = systemd.show(host.unit, "MainPID")
        self.assertEqual(snapshot["HostPID"], int(props["MainPID"]), snapshot)
        self.assertEqual(snapshot["NodePID"], host.health_pid(), snapshot)
        self.assertEqual({k: snapshot[k] for k in (
            "UnitPath", "UnitSHA256", "HostPath", "HostSHA256", "NodePath", "Entry",
            "EntryResolved", "EntrySHA256", "RuntimeUID", "RuntimeGID", "CurrentLink",
            "CurrentTarget", "CurrentTargetSHA256", "ConfigPath", "UnitBytes")}, {
            "UnitPath": host.unit_path, "UnitSHA256": sha256(host.unit_text),
            "HostPath": host.exe, "HostSHA256": host.sha, "NodePath": NODE,
            "Entry": host.entry, "EntryResolved": host.resolved, "EntrySHA256": host.entry_sha,
            "RuntimeUID": host.uid, "RuntimeGID": host.uid,
            "CurrentLink": f"{host.root}/current", "CurrentTarget": f"releases/{host.slot_name}",
            "CurrentTargetSHA256": sha256(f"releases/{host.slot_name}".encode()),
            "ConfigPath": CONFIG, "UnitBytes": host.unit_text.decode()})
        with open("/usr/bin/node", "rb") as f:
            self.assertEqual(snapshot["NodeSHA256"], sha256(f.read()))
        # The real manager's answer for the sixteen properties, whatever order it printed them in
        # (it leaves out an empty EnvironmentFiles, which then reads as blank).
        self.assertEqual(snapshot["Properties"], systemd.show(host.unit, *SIXTEEN))
        self.assertLessEqual(set(SIXTEEN) - set(snapshot["Properties"]), {"EnvironmentFiles"})
        self.assertIn(f"0::/system.slice/{host.unit}\n", snapshot["Cgroup"])
        self.assertEqual(snapshot["PolicyPath"], "")

    def assertRows(self, host, rows):
        """Each row: (name, arrange, inspect arguments, probe environment, expected, undo); the
        expected text is the whole message, or a prefix when it ends with "...". """
        for name, arrange, args, env, expected, undo in rows:
            with self.subTest(name):
                if arrange:
                    arrange()
                try:
                    got = host.inspect(*args, env=env)
                finally:
                    if undo:
                        undo()
                message = got.get("error", "ok")
                if expected.endswith("..."):
                    self.assertTrue(message.startswith(expected[:-3]), (name, got))
                else:
                    self.assertEqual(message, expected, (name, got))

    def test_privileged_predecessor(self):
        host = self.predecessor(privileged=True)
        snapshot = host.inspect()
        self.assertSnapshot(host, snapshot)
        self.assertEqual(host.probe("health", str(snapshot["NodePID"])), {"ok": True})
        # The runtime child is no service main process: its health is not the host's.
        self.assertEqual(host.probe("health", str(snapshot["HostPID"])),
                         {"error": "predecessor health not connected or has active work"})

        def drop_in(text):
            return lambda: host.set_drop_in(text)

        def sh(script):
            return lambda: self.assertEqual(systemd.sh(script).code, 0)

        def attestation(**record):
            return lambda: host.write_attestation(dict(host.record, **record),
                                                  dict(host.record, **record))

        node_pid = snapshot["NodePID"]
        service_cgroup = [line[3:] for line in snapshot["Cgroup"].splitlines()
                          if line.startswith("0::")][0]
        no_drop_in = drop_in(None)
        systemd.write(WRAPPER, '#!/bin/sh\n/usr/bin/systemctl "$@" | sed "s/^MainPID=.*/MainPID=$HX_MAINPID/"\n',
                      mode=0o755)
        metadata = f"{host.slot}/.harbex-release.json"
        journal = f"{host.root}/.install-transaction.json"
        restore_metadata = lambda: host.rewrite_json(metadata, {"fileHashes": {  # noqa: E731
            "native-host/harbex-agent-linux-amd64": host.sha, "dist/src/agent-cli.js": host.entry_sha}})
        bad_config = "/etc/harbex/bad-agent.json"
        systemd.write(bad_config, json.dumps({"device_id": "dev e2e", "device_token": TOKEN,
                                              "install_profile": "tallix"}), mode=0o600)
        systemd.write(POLICY, POLICY_TEXT)
        explicit = f"Environment=HARBEX_NATIVE_CONFIG={POLICY}"
        not_active = "native policy predecessor service is not active and lifecycle-owned"
        readback = "predecessor has an existing native policy readback activation"
        self.assertRows(host, [
            ("a device id that is no token", None, [], {"HARBEX_CONFIG": bad_config},
             "native policy predecessor enrollment is unavailable", None),
            ("a unit file its group may write", sh(f"chmod 0664 {host.unit_path}"), [], None,
             "predecessor service unit is not protected and lifecycle-owned",
             sh(f"chmod 0644 {host.unit_path}")),
            ("systemctl failing", None, [], {"HARBEX_SYSTEMCTL": "/bin/false"},
             "systemctl show...", None),
            ("an environment file", drop_in("EnvironmentFile=-/etc/harbex/none.env"), [], None,
             "unsupported predecessor environment or filesystem view: EnvironmentFiles", None),
            ("a bind mount", drop_in("BindReadOnlyPaths=/etc/harbex"), [], None,
             "unsupported predecessor environment or filesystem view: BindReadOnlyPaths", None),
            ("a private /tmp", drop_in("PrivateTmp=yes"), [], None,
             "unsupported predecessor filesystem view: PrivateTmp", None),
            ("another configuration path", drop_in("Environment=TOVREL_CONFIG=/etc/tovrel/agent.json"),
             [], None, "native policy predecessor enrollment path is not unit-bound", None),
            ("an explicit policy where none is expected", drop_in(explicit), [], None,
             "predecessor has an explicit or partial native policy configuration; reconciliation "
             "required", None),
            ("the explicit policy where one is expected", None, ["--explicit"], None, "ok", None),
            ("an explicit policy that is not there",
             drop_in("Environment=HARBEX_NATIVE_CONFIG=/etc/harbex/missing.json"), ["--explicit"],
             None, "predecessor explicit policy snapshot is unavailable: native policy preservation "
             "unavailable: explicit file cannot be read safely: open /etc/harbex/missing.json: no "
             "such file or directory", None),
            ("two explicit policies",
             drop_in(f"{explicit}\nEnvironment=TOVREL_NATIVE_CONFIG=/etc/harbex/other.json"),
             ["--explicit"], None, "predecessor explicit native policy path is absent or ambiguous",
             None),
            ("an explicit policy path not clean",
             drop_in("Environment=TOVREL_NATIVE_CONFIG=/etc/harbex/../harbex/native-policy.json"),
             ["--explicit"], None, "predecessor explicit native policy path is not canonical", None),
            ("a readback socket where no policy is expected",
             drop_in("Environment=HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/run/x.sock"), [], None,
             "predecessor has an explicit or partial native policy configuration; reconciliation "
             "required", None),
            ("a readback control file beside the explicit policy",
             drop_in(f"{explicit}\nEnvironment=HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/run/x.json"),
             ["--explicit"], None, readback, None),
            ("no explicit policy where one is expected", no_drop_in, ["--explicit"], None,
             "predecessor explicit native policy path is absent or ambiguous", None),
            ("an attestation of no release", lambda: host.write_attestation(None, None), [], None,
             "predecessor native activation is not stable", host.restore_attestation),
            ("releases that differ in their admission time only",
             lambda: host.write_attestation(host.record, dict(host.record, admitted_at="2027-01-01T00:00:00Z")),
             [], None, "ok", host.restore_attestation),
            ("a release outside the host install root", attestation(path="/usr/bin/sleep"), [],
             None, "predecessor host image lies outside the owned release root",
             host.restore_attestation),
            ("a release the unit does not run",
             attestation(path=f"/opt/harbex/agent/releases/{'e' * 64}/harbex-agent"), [], None,
             "predecessor unit and native activation disagree", host.restore_attestation),
            ("a release of another digest", attestation(sha256="e" * 64), [], None,
             "predecessor host image digest does not match its native activation",
             host.restore_attestation),
            ("a MainPID that is no process of the service", None, [],
             {"HARBEX_SYSTEMCTL": WRAPPER, "HX_MAINPID": "1"}, "predecessor MainPID is invalid",
             None),
            ("a MainPID of another process", None, [],
             {"HARBEX_SYSTEMCTL": WRAPPER, "HX_MAINPID": str(node_pid)},
             "predecessor host process is not the installed service", None),
            ("a transaction not committed", lambda: host.rewrite_json(journal, {"status": "activated"}),
             [], None, "predecessor entrypoint is not bound to a committed installer release",
             lambda: host.rewrite_json(journal, {"status": "committed"})),
            ("a slot that binds another host",
             lambda: host.rewrite_json(metadata, {"fileHashes": {"native-host/harbex-agent-linux-amd64": "e" * 64}}),
             [], None, "predecessor runtime manifest does not bind the native host", restore_metadata),
            ("a slot that binds another entry",
             lambda: host.rewrite_json(metadata, {"fileHashes": {"dist/src/agent-cli.js": "e" * 64}}),
             [], None, "predecessor entrypoint digest mismatch", restore_metadata),
            ("a current link of another owner", sh(f"chown -h nobody {host.root}/current"), [], None,
             "predecessor current link is not installer-owned", sh(f"chown -h root {host.root}/current")),
            ("an entry that no longer resolves",
             sh(f"mv {host.root}/current {host.root}/current.moved"), [], None,
             "predecessor runtime entrypoint cannot be resolved",
             sh(f"mv {host.root}/current.moved {host.root}/current")),
            ("a node its group may rewrite", sh(f"chmod 0775 {NODE}"), [], None,
             "predecessor Node image is not protected", sh(f"chmod 0755 {NODE}")),
            ("a runtime moved out of the service's control group",
             sh(f"mkdir -p /sys/fs/cgroup/hx-test-elsewhere; "
                f"echo {node_pid} > /sys/fs/cgroup/hx-test-elsewhere/cgroup.procs"), [], None,
             "predecessor child does not belong to the native service cgroup",
             sh(f"echo {node_pid} > /sys/fs/cgroup{service_cgroup}/cgroup.procs; "
                f"rmdir /sys/fs/cgroup/hx-test-elsewhere")),
        ])
        self.assertEqual(host.inspect().get("error", "ok"), "ok")

        # Under a candidate hold: the candidate's activated transaction binds the release, and
        # the unit must name exactly the hold's control file and socket.
        host.rewrite_json(journal, {"status": "activated"})
        hold = (f"{explicit}\nEnvironment=HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={host.hold_control}\n"
                f"Environment=HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET={host.hold_socket}")
        host.set_drop_in(hold)
        held = host.inspect("--explicit", *host.candidate())
        self.assertEqual(held.get("error"), None, held)
        self.assertEqual((held["PolicyPath"], held["HostPID"], held["NodePID"]),
                         (POLICY, snapshot["HostPID"], snapshot["NodePID"]))
        self.assertRows(host, [
            ("another hold socket", None, ["--explicit"] + host.candidate(socket="/run/other.sock"),
             None, readback, None),
            ("another hold control file", None,
             ["--explicit"] + host.candidate(control="/var/lib/other.json"), None, readback, None),
            ("the hold without a candidate", None, ["--explicit"], None, readback, None),
            ("a transaction of another sequence", None, ["--explicit"] + host.candidate(sequence=8),
             None, "candidate native activation transaction is incomplete", None),
            ("another transaction", None,
             ["--explicit"] + host.candidate(txid="0f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b"), None,
             "candidate native activation transaction is not exact: Linux runtime transaction does "
             "not bind the activation target", None),
            ("no hold on the unit", drop_in(explicit), ["--explicit"] + host.candidate(), None,
             readback, None),
            ("only the hold's control file",
             drop_in(f"{explicit}\nEnvironment=HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={host.hold_control}"),
             ["--explicit"] + host.candidate(), None, readback, None),
        ])
        host.set_drop_in(None)
        host.rewrite_json(journal, {"status": "committed"})

        # What only a restarted service shows.
        def restarted(unit_text=None, drop_in_text=None):
            def arrange():
                if unit_text is not None:
                    systemd.write(host.unit_path, unit_text)
                host.set_drop_in(drop_in_text)
                host.start("restart")
            return arrange

        restore = restarted(host.unit_text.decode())
        waiting = host.unit_text.decode().replace(" run\n", " run --wait-for-pid=999999\n")
        self.assertNotEqual(waiting, host.unit_text.decode())
        alias = f"{host.root}/alias/dist/src/agent-cli.js"
        self.assertEqual(systemd.sh(f"ln -s releases/{host.slot_name} {host.root}/alias").code, 0)
        self.assertRows(host, [
            ("a service started with a predecessor wait", restarted(unit_text=waiting), [], None,
             "predecessor host process is not the installed service", restore),
            ("a node found through an override",
             restarted(drop_in_text="Environment=HARBEX_LEGACY_NODE=/usr/bin/node"), [], None,
             "predecessor Node image or entrypoint is outside the installed runtime", None),
            ("an entry through another alias",
             restarted(drop_in_text=f"Environment=HARBEX_LEGACY_AGENT_ENTRY={alias}"), [], None,
             "unrecognized predecessor runtime alias", None),
            ("the slot's entry itself",
             restarted(drop_in_text=f"Environment=HARBEX_LEGACY_AGENT_ENTRY={host.resolved}"), [],
             None, "ok", None),
            ("the slot's entry itself without a current link",
             sh(f"mv {host.root}/current {host.root}/current.moved"), [], None,
             "installed runtime current link unavailable",
             sh(f"mv {host.root}/current.moved {host.root}/current")),
            ("a stopped service", lambda: systemd.systemctl("stop", host.unit), [], None,
             not_active, None),
        ])

    def test_standard_predecessor(self):
        host = self.predecessor(privileged=False)
        snapshot = host.inspect()
        self.assertSnapshot(host, snapshot)
        self.assertEqual(host.probe("health", str(snapshot["NodePID"])), {"ok": True})
        # The health file is the runtime user's: it vouches for no process of another user.
        self.assertEqual(host.probe("health", "1").get("error"),
                         "predecessor health file is not owned by the bound runtime")
        # A Standard enrollment whose service runs as root.
        host.set_drop_in("User=root\nGroup=root")
        systemd.systemctl("restart", host.unit)
        deadline = time.monotonic() + 30
        got = {}
        while time.monotonic() < deadline:
            got = host.inspect()
            if got.get("error") == "predecessor process privilege does not match the existing enrolled profile":
                break
            time.sleep(0.2)
        self.assertEqual(got.get("error"),
                         "predecessor process privilege does not match the existing enrolled profile")

    # ---- the archive of a recovered attempt ---------------------------------------------------

    def recovered_files(self, host, snapshot, outer=True, inner=True, **outer_changes):
        """The two closed journals the activation recovery leaves, as it writes them."""
        profile_root = f"/var/lib/harbex-native-policy-preservation/{host.profile}"
        socket_dir = f"/run/harbex-native-policy-readback/{host.profile}"
        private = f"{profile_root}/private"
        systemd.sh(f"install -d -m 0755 /var/lib/harbex-native-policy-preservation {profile_root}; "
                   f"install -d -m 0700 {private}")
        zero_file = {"Path": "", "Present": False, "Data": "", "SHA256": "", "Mode": 0, "UID": 0,
                     "GID": 0, "Device": 0, "Inode": 0, "Links": 0, "FileType": ""}
        plan = {"Service": host.unit, "UnitPath": host.unit_path, "UnitSHA256": snapshot["UnitSHA256"],
                "DropInPath": f"{host.unit_path}.d/35-harbex-policy-readback.conf",
                "ControlDir": profile_root, "ControlPath": f"{profile_root}/hold.json",
                "SocketDir": socket_dir, "SocketPath": f"{socket_dir}/readback.sock",
                "JournalPath": f"{private}/activation.json", "MainPID": snapshot["HostPID"],
                "RuntimeUID": snapshot["RuntimeUID"], "RuntimeGID": snapshot["RuntimeGID"],
                "OwnerUID": 0, "OwnerGID": 0, "MainStart": snapshot["HostStart"]}
        activation = {k: ("" if isinstance(v, str) else 0) for k, v in {
            "TransactionID": "", "LeaseID": "", "Reason": "", "Service": "", "UnitPath": "",
            "UnitSHA256": "", "DropInPath": "", "DropInSHA256": "", "ControlPath": "",
            "ControlSHA256": "", "SocketPath": "", "JournalPath": "", "MainPID": 0,
            "RuntimeUID": 0, "RuntimeGID": 0, "MainStart": "", "Phase": ""}.items()}
        if inner:
            activation.update({"TransactionID": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
                               "Service": host.unit, "UnitPath": host.unit_path,
                               "JournalPath": plan["JournalPath"], "Phase": "recovered"})
            systemd.write(f"{private}/activation.json", json.dumps({
                "Schema": "harbex.native-file-policy-activation.v1",
                "Transaction": activation["TransactionID"], "Phase": "recovered",
                "CreatedAt": "2026-01-01T00:00:00.000Z", "UpdatedAt": "2026-01-01T00:00:01Z",
                "Events": None, "Plan": plan}, separators=(",", ":")), mode=0o600)
        if outer:
            doc = {
                "Schema": "harbex.native-file-policy-preservation.v1",
                "Phase": "activation_recovered", "UpdatedAt": "2026-01-01T00:00:02Z",
                "DeviceID": "dev-e2e", "EnrollmentPath": CONFIG, "CandidateHostHash": "c" * 64,
                "UnitPath": host.unit_path, "OriginalUnitHash": snapshot["UnitSHA256"],
                "PreparedUnitHash": "", "PolicyPath": "", "PolicyHash": "", "ScopeFingerprint": "",
                "OriginalUnit": base64.b64encode(host.unit_text).decode(), "PreparedUnit": None,
                "PolicyBytes": None, "ObservedEpoch": "", "ObservedSession": "", "ObservedAt": "",
                "ReportHash": "", "ObservedGoPID": 0, "ObservedNodePID": 0,
                "RuntimeUID": snapshot["RuntimeUID"], "RuntimeGID": snapshot["RuntimeGID"],
                "ObservedGoStart": "", "ObservedNodeStart": "", "OriginalGoHash": host.sha,
                "Bridge": zero_file, "Activation": activation}
            doc.update(outer_changes)
            systemd.write(f"{private}/preservation.json", json.dumps(doc, indent=2) + "\n",
                          mode=0o600)
        return private

    def archives(self, private):
        r = systemd.sh(f"ls {private}/history 2>/dev/null || true")
        return sorted(r.out.split())

    def test_recovered_attempts_are_archived(self):
        host = self.predecessor(privileged=True)
        snapshot = host.inspect()
        self.assertEqual(snapshot.get("error"), None, snapshot)
        shapes = [
            ("both journals", {}, ["preservation.json", "activation.json"]),
            ("the inner journal alone", {"outer": False}, ["activation.json"]),
            # Recovered before its inner journal existed: the outer journal records no activation.
            ("the outer journal alone", {"inner": False}, ["preservation.json"]),
        ]
        for name, shape, archived in shapes:
            with self.subTest(name):
                private = self.recovered_files(host, snapshot, **shape)
                before = self.archives(private)
                sources = {n: systemd.read(f"{private}/{n}") for n in archived}
                self.assertEqual(host.probe("archive"), {"ok": True})
                for n in ("preservation.json", "activation.json"):
                    self.assertFalse(systemd.exists(f"{private}/{n}"), (name, n))
                new = [a for a in self.archives(private) if a not in before]
                self.assertEqual(len(new), 1, new)
                archive = f"{private}/history/{new[0]}"
                self.assertTrue(new[0].startswith("activation-recovered-"), new)
                self.assertEqual(sorted(systemd.run(["ls", archive]).out.split()),
                                 sorted(archived + ["archive.json", "completed"]))
                record = json.loads(systemd.read(f"{archive}/archive.json"))
                self.assertEqual([f["Path"] for f in record["files"]],
                                 [f"{private}/{n}" for n in archived])
                self.assertEqual((record["phase"], record["schema"]),
                                 ("copies_durable", "harbex.native-policy-terminal-archive.v1"))
                for n in archived:
                    self.assertEqual(systemd.read(f"{archive}/{n}"), sources[n])

        profile_root = "/var/lib/harbex-native-policy-preservation/pro"
        refusals = [
            ("a leftover hold control file", {},
             lambda: systemd.write(f"{profile_root}/hold.json", "{}"),
             "recovered observation still has temporary artifacts",
             lambda: systemd.sh(f"rm -f {profile_root}/hold.json")),
            ("an attempt that reached the publication", {"PolicyPath": POLICY}, None,
             "outer journal is not a recovered observation-only attempt", None),
            ("an attempt of another original unit", {"OriginalUnitHash": "e" * 64}, None,
             "recovered predecessor differs from the recorded original", None),
            ("an outer journal alone of another unit", {"inner": False, "OriginalUnitHash": "e" * 64},
             None, "recovered predecessor has changed before journal archival", None),
            ("an outer journal alone that records an activation",
             {"inner": False, "Activation": {"Phase": "prepared"}}, None,
             f"open {profile_root}/private/activation.json: no such file or directory", None),
            ("no journal at all", {"inner": False, "outer": False}, None,
             f"open {profile_root}/private/activation.json: no such file or directory", None),
        ]
        for name, changes, arrange, message, undo in refusals:
            with self.subTest(name):
                systemd.sh(f"rm -f {profile_root}/private/preservation.json "
                           f"{profile_root}/private/activation.json")
                shape = {k: changes.pop(k) for k in ("inner", "outer") if k in changes}
                private = self.recovered_files(host, snapshot, **shape, **changes)
                if arrange:
                    arrange()
                before = self.archives(private)
                try:
                    self.assertEqual(host.probe("archive"), {"error": message})
                finally:
                    if undo:
                        undo()
                self.assertEqual(self.archives(private), before)


if __name__ == "__main__":
    systemd.main()
