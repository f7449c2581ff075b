"""The runtime readback collector for real: the registered Standard service under the real systemd
runs the agent (`run`, a child of PID 1) supervising the stand-in runtime under the real node,
with the temporary readback drop-in and hold control file in place; the collector (driven by
tests/support/probes/readback_probe.cpp inside the instance, with its default operations) proves
the process tree, the files and the socket before and after one exchange, and refuses a runtime
that misbehaves."""

import hashlib
import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import systemd  # noqa: E402
import agent_run  # noqa: E402
from agent_run import TOKEN  # noqa: E402

UNIT = "harbex-agent.service"
UNIT_PATH = f"/etc/systemd/system/{UNIT}"
DROP_IN = f"{UNIT_PATH}.d/35-harbex-policy-readback.conf"
HOME = "/srv/harbex-e2e"
RECORDS = HOME + "/runtime"
RELEASE_ENTRY = "/opt/harbex/releases/r1/dist/src/agent-cli.js"
CURRENT = "/opt/harbex/current"
ENTRY = CURRENT + "/dist/src/agent-cli.js"
NODE_DIR = "/opt/harbex/runtimes/node-v20.0.0-linux-x64/bin"
NODE = "/usr/bin/node"
CONTROL = "/var/lib/harbex-native-policy-preservation/standard/hold.json"
SOCKET_DIR = "/run/harbex-native-policy-readback/standard"
SOCKET = SOCKET_DIR + "/readback.sock"
POLICY = HOME + "/native-policy.json"
LEASE = "3f0c2a9e-5b7d-4e11-8a2c-9d0e1f2a3b4c"
REASON = "owner_file_policy_recovery"
PROBE = os.path.join(systemd.sandbox.BUILD_DIR, "tests", "readback_probe")
STALE = "readback is stale, unsafe, or not the expected implicit policy"
TRUNCATED = "readback response is truncated or unbounded"
FIELDS = "readback response has duplicate or missing fields"

_node_digest = []


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def file_digest(path):
    with open(systemd.host_path(path), "rb") as f:
        return sha256(f.read())


def node_digest():
    if not _node_digest:
        with open(NODE, "rb") as f:
            _node_digest.append(sha256(f.read()))
    return _node_digest[0]


def events():
    """The stand-in's readback events (fake_runtime.js)."""
    return systemd.read_jsonl(RECORDS + "/readback.jsonl")


def listening():
    return len([e for e in events() if e["event"] == "listening"])


def starts():
    return systemd.read_jsonl(RECORDS + "/starts.jsonl")


def versioned_policy():
    return json.dumps({
        "allowedDirectories": [HOME], "allowedFiles": [HOME + "/notes.txt"],
        "blockedCommands": ["rm -rf"],
        "fileAccessPolicy": {"schema": "harbex.native-file-policy.v1", "revision": 3,
                             "deviceId": "dev-e2e", "platform": "linux",
                             "scopeFingerprint": sha256(b"scope")}}, indent=2) + "\n"


class ReadbackCollect(systemd.E2ETest):
    """One registered service for the whole class (registration is the slow part); each test
    starts it afresh with its own plan."""

    TEST_ENV = f"[Service]\nEnvironment=FAKE_RUNTIME_DIR={RECORDS}\n"
    CONTROL_TEXT = json.dumps({"issuedAt": "2030-01-02T03:04:05.123Z", "leaseId": LEASE,
                               "reason": REASON, "schema": "harbex.native-file-policy-control.v1"},
                              separators=(",", ":"))
    DROP_IN_TEXT = ("[Service]\n"
                    f'Environment="HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE={CONTROL}"\n'
                    f'Environment="HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET={SOCKET}"\n')

    @classmethod
    def setUpClass(cls):
        systemd.reset()
        r = systemd.sh(f"rm -rf {HOME}; mkdir -p {RECORDS} {NODE_DIR}; chown -R nobody:nogroup {HOME}; "
                       f"ln -sf {NODE} {NODE_DIR}/node; install -d -m 0755 /var/lib/harbex; "
                       f"install -d -m 0755 /run/harbex-native-policy-readback; "
                       f"install -d -m 0700 -o nobody -g nogroup {SOCKET_DIR}; "
                       f"mkdir -p /opt/harbex/releases; ln -sfn releases/r1 {CURRENT}")
        if r.code != 0:
            raise RuntimeError(r)
        config = {"device_id": "dev-e2e", "device_token": TOKEN, "execution_user": "nobody",
                  "install_profile": "standard", "allowed_directories": [HOME],
                  "remote_capabilities": ["files", "processes", "search", "diagnostics"]}
        systemd.write("/etc/harbex/agent.json", json.dumps(config) + "\n", mode=0o600)
        with open(os.path.join(systemd.sandbox.SUPPORT_DIR, "standins", "fake_runtime.js"), "rb") as f:
            systemd.write(RELEASE_ENTRY, f.read())
        systemd.write(CONTROL, cls.CONTROL_TEXT)
        systemd.write(DROP_IN, cls.DROP_IN_TEXT, mode=0o600)
        systemd.write(f"{UNIT_PATH}.d/50-test-runtime.conf", cls.TEST_ENV)
        cls.host = systemd.install_agent()
        cls.host_digest = file_digest(cls.host)
        for args in (["reconcile"], ["register-service", f"--service-executable={cls.host}"]):
            r = systemd.agent(args)
            if r.code != 0:
                raise RuntimeError(r)

    @classmethod
    def tearDownClass(cls):
        systemd.reset()

    def setUp(self):
        systemd.systemctl("stop", UNIT)
        r = systemd.sh(f"rm -f {SOCKET} {RECORDS}/*")
        self.assertEqual(r.code, 0, r)

    def plan(self, *steps):
        systemd.write(RECORDS + "/control.json", json.dumps({"plan": list(steps)}), uid=65534,
                      gid=65534)

    def next_exchange(self, **controls):
        """What the running stand-in does at its next readback connection."""
        if controls:
            systemd.write(RECORDS + "/readback.json", json.dumps(controls))
        else:
            systemd.sh(f"rm -f {RECORDS}/readback.json")

    def start(self, restart=False):
        """Starts (or restarts) the service and waits until its runtime listens."""
        before = listening()
        r = systemd.systemctl("restart" if restart else "start", UNIT)
        self.assertEqual(r.code, 0, r)
        agent_run.wait_for(lambda: listening() > before, timeout=30,
                           what="the runtime's readback socket")

    def binding(self):
        props = systemd.show(UNIT, "MainPID")
        pid = int(props["MainPID"])
        stat = systemd.run(["cat", f"/proc/{pid}/stat"]).out
        start = stat[stat.rindex(")") + 2:].split()[19]
        return {
            "Service": UNIT, "UnitPath": UNIT_PATH, "UnitSHA256": file_digest(UNIT_PATH),
            "DropInPath": DROP_IN, "DropInSHA256": sha256(self.DROP_IN_TEXT.encode()),
            "SocketPath": SOCKET, "ControlPath": CONTROL,
            "ControlSHA256": sha256(self.CONTROL_TEXT.encode()), "NativeConfigPath": "",
            "DeviceID": "dev-e2e", "DeviceEpoch": "", "LeaseID": LEASE, "Reason": REASON,
            "HostPath": self.host, "HostSHA256": self.host_digest,
            "NodePath": NODE, "NodeSHA256": node_digest(),
            "ReleaseEntry": RELEASE_ENTRY, "ReleaseSHA256": file_digest(RELEASE_ENTRY),
            "EntryArg": ENTRY, "CurrentLink": CURRENT, "CurrentTarget": "releases/r1",
            "CurrentTargetSHA256": sha256(b"releases/r1"), "MainPID": pid, "MainStart": start,
            "RuntimeUID": systemd.NOBODY_UID,
        }

    def collect(self, binding=None, policy_file=None):
        doc = {"binding": binding or self.binding()}
        if policy_file:
            doc["expected_policy_file"] = policy_file
        r = systemd.run([PROBE, "collect"], stdin=json.dumps(doc), timeout=60)
        self.assertIn(r.code, (0, 1), r)
        return json.loads(r.out)

    def refused(self, message, **kw):
        got = self.collect(**kw)
        self.assertEqual(got.get("error"), message, got)
        return got

    def test_the_supervised_runtime_reports_its_implicit_policy_and_every_misbehaviour_is_refused(self):
        self.start()
        binding = self.binding()
        got = self.collect(binding)
        self.assertIn("observation", got, got)
        o = got["observation"]
        runtime = starts()[-1]
        self.assertEqual((o["HostPID"], o["HostStart"]), (binding["MainPID"], binding["MainStart"]))
        self.assertEqual(o["NodePID"], runtime["pid"])
        self.assertEqual(runtime["ppid"], binding["MainPID"])
        self.assertEqual((o["HostUID"], o["HostEUID"], o["NodeUID"], o["NodeEUID"]),
                         (systemd.NOBODY_UID,) * 4)
        self.assertIn(UNIT, o["Cgroup"])
        self.assertEqual((o["Persistence"], o["Revision"], o["ConfigSHA256"], o["ScopeFingerprint"]),
                         ("implicit", 0, "null", "null"))
        self.assertEqual(o["AllowedDirectories"], [HOME])
        self.assertEqual((o["DeviceID"], o["DeviceEpoch"]), ("dev-e2e", "epoch-1"))
        self.assertEqual(o["NodeSHA256"], node_digest())
        # The socket stays the runtime's own: its user, no group or other bit, in its 0700 directory.
        mode = systemd.run(["stat", "-c", "%U %a", SOCKET]).out.split()
        self.assertEqual(mode, ["nobody", "600"])

        cases = [
            ({"duplicate": "pid"}, FIELDS),
            ({"duplicate": "policyHold.state"}, FIELDS),
            ({"override": {"pid": str(runtime["pid"])}}, "readback response is malformed"),
            ({"observed_offset_ms": -6000}, STALE),
            ({"observed_offset_ms": 2000}, STALE),
            ({"override": {"policyHold.leaseId": "3f0c2a9e-5b7d-4e11-8a2c-9d0e1f2a3b4d"}}, STALE),
            ({"override": {"activeWorkerLanes": 1}}, STALE),
            ({"two_lines": True}, TRUNCATED),
            ({"no_newline": True}, TRUNCATED),
        ]
        for controls, message in cases:
            with self.subTest(controls):
                self.next_exchange(**controls)
                self.refused(message, binding=binding)
        # A runtime that keeps the connection open after its line is given up on at the deadline.
        self.next_exchange(hold_open=True)
        got = self.refused(TRUNCATED, binding=binding)
        self.assertGreaterEqual(got["ms"], 2900)
        self.assertLess(got["ms"], 10000)
        # The same runtime, answering properly again, passes: nothing above changed it.
        self.next_exchange()
        self.assertIn("observation", self.collect(binding))
        # An explicit policy is expected where the runtime enforces its implicit one.
        systemd.write(POLICY, versioned_policy())
        self.refused(STALE, binding=binding, policy_file=POLICY)

    def test_an_explicit_policy_file_is_reported_as_expected(self):
        policy = versioned_policy()
        systemd.write(POLICY, policy)
        test_env = f"{UNIT_PATH}.d/50-test-runtime.conf"
        systemd.write(test_env, self.TEST_ENV + f"Environment=HARBEX_NATIVE_CONFIG={POLICY}\n")
        self.addCleanup(systemd.systemctl, "daemon-reload")
        self.addCleanup(systemd.write, test_env, self.TEST_ENV)
        self.assertEqual(systemd.systemctl("daemon-reload").code, 0)
        self.start()
        binding = self.binding()
        binding["NativeConfigPath"] = POLICY
        got = self.collect(binding, policy_file=POLICY)
        self.assertIn("observation", got, got)
        o = got["observation"]
        self.assertEqual((o["Persistence"], o["Revision"], o["NativeConfigPath"]), ("explicit", 3, POLICY))
        self.assertEqual(o["ConfigSHA256"], json.dumps(sha256(policy.encode())))
        self.assertEqual(o["ScopeFingerprint"], json.dumps(sha256(b"scope")))
        self.assertEqual(o["AllowedFiles"], [HOME + "/notes.txt"])
        # Without the expectation the runtime's explicit policy is not the implicit one asked for.
        self.refused(STALE, binding=binding)

    def test_a_runtime_restarted_mid_exchange_voids_its_valid_report(self):
        self.start()
        binding = self.binding()
        first = starts()[-1]["pid"]
        self.next_exchange(exit_after_answer=3)
        self.refused("service changed during readback", binding=binding)
        self.next_exchange()
        # The agent starts a new runtime; the same binding (same main process) then passes again.
        agent_run.wait_for(lambda: listening() >= 2, timeout=30, what="the restarted runtime")
        got = self.collect(binding)
        self.assertIn("observation", got, got)
        self.assertNotEqual(got["observation"]["NodePID"], first)

    def test_who_listens_how_and_when(self):
        # The socket is bound by a process other than the runtime child.
        self.plan({"mode": "forever", "readback": {"wrong_peer": True}})
        self.start()
        self.refused("readback peer credentials mismatch")

        # The runtime's socket is open to its group.
        self.plan({"mode": "forever", "readback": {"socket_mode": 0o660}})
        self.start(restart=True)
        self.refused("socket is not private")

        # A runtime that becomes ready only later: no socket until it listens, then a readback.
        # (Late enough that a loaded machine still collects before it.)
        self.plan({"mode": "forever", "readback": {"ready_delay_ms": 8000}})
        count = len(starts())
        self.assertEqual(systemd.systemctl("stop", UNIT).code, 0)
        self.assertEqual(systemd.sh(f"rm -f {SOCKET}").code, 0)
        self.assertEqual(systemd.systemctl("start", UNIT).code, 0)
        agent_run.wait_for(lambda: len(starts()) > count, timeout=30, what="the runtime start")
        got = self.collect()
        self.assertTrue(got.get("error", "").endswith(f"{SOCKET}: no such file or directory"), got)
        agent_run.wait_for(lambda: systemd.exists(SOCKET), timeout=30, what="the late socket")
        self.assertIn("observation", self.collect())


if __name__ == "__main__":
    systemd.main()
