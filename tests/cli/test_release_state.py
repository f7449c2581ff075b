"""The release state as non-root readers see it, and the release sequence that the runtime child
is told, against installer fixtures under the sandbox's real fixed paths."""

import json
import os
import signal
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import installer_transaction_root  # noqa: E402
import sandbox  # noqa: E402

PROBE = os.path.join(sandbox.BUILD_DIR, "tests", "release_probe")
PATH = "/usr/bin:/bin"
STATE = "/var/lib/harbex/agent-host-state.json"
ATTESTATION_ROOT = "/var/lib/harbex-runtime-attestation"


def probe(*args, env=None, user="root"):
    full_env = {"PATH": PATH}
    full_env.update(env or {})
    r = sandbox.run([str(a) for a in args], env=full_env, binary=PROBE, user=user)
    if r.code != 0:
        raise AssertionError(f"release_probe failed: {r!r}")
    return json.loads(r.out)


def state_doc(active, desired, high_water=None):
    records = [r for r in (active, desired) if r]
    hw = high_water or max([r["sequence"] for r in records] or [0])
    doc = {"schema": 1, "high_water": hw}
    if hw:
        doc["high_water_release"] = next((r for r in records if r["sequence"] == hw), records[0] if records else None)
    if desired:
        doc["desired"] = desired
    if active:
        doc["active"] = active
    doc["updated_at"] = "2026-01-01T00:00:00Z"
    return doc


def write_attestation(profile, active, desired, high_water=7):
    installer_transaction_root.ensure_trusted_parents(os.path.join(ATTESTATION_ROOT, profile, "x"))
    for d in (ATTESTATION_ROOT, os.path.join(ATTESTATION_ROOT, profile)):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o755)
    doc = {"schema": 1, "high_water": high_water, "active": active, "desired": desired,
           "updated_at": "2026-01-01T00:00:00Z"}
    path = os.path.join(ATTESTATION_ROOT, profile, "runtime-release-attestation.json")
    sandbox.write(path, json.dumps(doc, indent=2) + "\n", mode=0o644)
    return path


def write_config(profile, mode=0o644):
    doc = {"device_id": "dev-1", "device_token": "tok-1", "broker_url": "wss://broker.example"}
    if profile == "pro":
        doc["install_profile"] = "tallix"
    else:
        doc["authority_profile"] = "standard_user"
        doc["execution_user"] = "nobody"
    sandbox.write("/etc/harbex/agent.json", json.dumps(doc), mode=mode)
    return "/etc/harbex/agent.json"


class ReleaseSequence(sandbox.SandboxTest):
    """platformRuntimeReleaseSequence, with the probe itself as the running host executable."""

    def setUp(self):
        super().setUp()
        self.inst = installer_transaction_root.Installation(
            status="committed", host_sha256=installer_transaction_root.sha256_file(PROBE), host_path=PROBE)
        self.inst.build()
        self.record = self.inst.record

    def sequence(self, entry=None, user="root", env=None, config="/etc/harbex/agent.json"):
        return probe("sequence", config, entry or self.inst.entry, user=user, env=env)["sequence"]

    def write_state(self, active="same", desired="same", mode=0o600, uid=0):
        active = self.record if active == "same" else active
        desired = self.record if desired == "same" else desired
        sandbox.write(STATE, json.dumps(state_doc(active, desired), indent=2) + "\n", mode=mode, uid=uid)

    def test_root_reads_the_state(self):
        self.write_state()
        self.assertEqual(self.sequence(), 7)

    def test_doubt_gives_zero(self):
        other = dict(self.record, sha256="d" * 64)
        moved = dict(self.record, path="/opt/harbex/agent/releases/x/harbex-agent")
        elsewhere = "/opt/harbex/elsewhere/dist/src/agent-cli.js"
        cases = {
            "no release state": lambda: None,
            "active differs from desired": lambda: self.write_state(desired=dict(self.record, version="2.3.5")),
            "no active release": lambda: self.write_state(active=None),
            "executable is not the active release": lambda: self.write_state(active=other, desired=other),
            "executable path differs": lambda: self.write_state(active=moved, desired=moved),
            "journal not committed": lambda: (self.write_state(), self.inst.write_journal(status="activated")),
            "journal of another sequence": lambda: (self.write_state(), self.inst.write_journal(sequence=8)),
            "slot metadata of another archive": lambda: (self.write_state(),
                                                         self.inst.write_metadata(archiveSha256="1" * 64)),
            "unprotected state file": lambda: self.write_state(mode=0o644, uid=sandbox.NOBODY_UID),
        }
        for name, setup in cases.items():
            with self.subTest(name):
                sandbox.reset()
                self.inst.build()
                setup()
                self.assertEqual(self.sequence(), 0)
        sandbox.reset()
        self.inst.build()
        self.write_state()
        sandbox.write(elsewhere, "// not in the slot\n")
        self.assertEqual(self.sequence(entry=elsewhere), 0, "entry script outside the committed slot")
        self.assertEqual(self.sequence(entry="/srv/scratch/agent-cli.js"), 0, "entry outside every root")

    def test_service_user_falls_back_to_the_attestation(self):
        # The state is root's alone; the service (nobody) reads the public attestation instead.
        self.write_state()
        os.chmod("/var/lib/harbex", 0o700)
        self.assertEqual(self.sequence(user="nobody"), 0, "no attestation yet")

        path = write_attestation("standard", self.record, self.record)
        self.assertEqual(self.sequence(user="nobody", env={"HARBEX_RUNTIME_ATTESTATION_PATH": path}), 7)
        self.assertEqual(self.sequence(user="nobody", env={"TOVREL_RUNTIME_ATTESTATION_PATH": path}), 7)
        # Without a path variable the configuration's profile picks the file the writer wrote.
        write_config("standard")
        self.assertEqual(self.sequence(user="nobody"), 7)
        write_config("pro")
        self.assertEqual(self.sequence(user="nobody"), 0, "the privileged writer wrote under pro")
        write_attestation("pro", self.record, self.record)
        self.assertEqual(self.sequence(user="nobody"), 7)
        # An inconsistent attestation vouches for nothing.
        write_attestation("pro", self.record, None)
        self.assertEqual(self.sequence(user="nobody"), 0)


class NonRootReader(sandbox.SandboxTest):
    def test_non_root_keeps_the_ordinary_read(self):
        record = {"sequence": 3, "version": "1.0.0", "sha256": "a" * 64, "path": "/x", "admitted_at": ""}
        path = "/srv/scratch/state/agent-host-state.json"
        sandbox.write(path, json.dumps(state_doc(record, record)), mode=0o644, uid=sandbox.NOBODY_UID)
        got = probe("state", path, user="nobody")
        self.assertEqual(got["high_water"], 3)
        # Root refuses the same file: the service user could have written it.
        self.assertIn(path, probe("state", path)["error"])
        os.chmod(path, 0o600)
        os.chown(path, 0, 0)
        self.assertEqual(probe("state", path, user="nobody"),
                         {"error": f"open {path}: permission denied"})
        self.assertEqual(probe("state", path)["high_water"], 3)


class RunChild(sandbox.SandboxTest):
    """The runtime child of `run` is told the attested release sequence of the running agent."""

    def start(self, status):
        import agent_run

        inst = installer_transaction_root.Installation(
            status=status, host_sha256=installer_transaction_root.sha256_file(sandbox.AGENT),
            host_path=sandbox.AGENT).build()
        record = inst.record
        sandbox.write(STATE, json.dumps(state_doc(record, record), indent=2) + "\n", mode=0o600)
        agent_run.write_config()
        agent_run.install_runtime([{"mode": "forever"}], entry=inst.entry)
        agent = agent_run.Agent(["run"], env=agent_run.run_env({"HARBEX_RELEASE_SEQUENCE": "99"}))
        self.addCleanup(agent.stop)
        child = agent.until(agent_run.starts, what="the runtime start")[0]
        # SIGTERM, so that the agent ends its runtime's whole process group before it exits.
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        return child["env"]["HARBEX_RELEASE_SEQUENCE"]

    def test_child_sees_the_committed_release_sequence(self):
        self.assertEqual(self.start("committed"), "7")

    def test_child_sees_an_empty_sequence_when_nothing_is_vouched_for(self):
        self.assertEqual(self.start("activated"), "")


if __name__ == "__main__":
    sandbox.main()
