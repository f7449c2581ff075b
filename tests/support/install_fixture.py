"""A host for the command-line tests of install-host and the lifecycle commands after it: the
sandbox, the stand-in systemctl, an enrolled configuration, release copies of the stand-in host
(host_release.py) and readers of what the commands leave behind.

    class T(install_fixture.InstallTest):
        def test_x(self):
            a = self.release("a")                  # a Release: .path (the source), .sha256
            r = self.install(a, sequence=1)        # install-host --source=... (a Result)
            doc = self.assertInstalled(r, "running")
            self.assertEqual(self.state()["active"]["sha256"], a.sha256)
"""

import hashlib
import json
import os

import fake_systemctl
import host_release
import sandbox

CONFIG = "/etc/harbex/agent.json"
DEVICE = {"device_id": "dev-1", "device_token": "tok-1"}
STATE = "/var/lib/harbex/agent-host-state.json"
HEALTH = "/var/lib/harbex/agent-health.json"
INSTALL_ROOT = "/opt/harbex/agent"
UNIT_DIR = "/etc/systemd/system"
PRIVILEGED_UNIT = "harbex-tallix.service"
ATTESTATION = "/var/lib/harbex-runtime-attestation/pro/runtime-release-attestation.json"


class Release:
    def __init__(self, path, sha256, version):
        self.path, self.sha256, self.version = path, sha256, version

    @property
    def target(self):
        return f"{INSTALL_ROOT}/releases/{self.sha256}/harbex-agent"

    def record(self, sequence):
        """The release record fields that sameHostRelease compares."""
        return {"sequence": sequence, "version": self.version, "sha256": self.sha256,
                "path": self.target}


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def same_release(record, expected):
    return record is not None and {k: record[k] for k in expected} == expected


class InstallTest(sandbox.SandboxTest):
    """Every test starts on a fresh host with a privileged-profile enrollment and no unit."""

    UNIT = PRIVILEGED_UNIT

    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.addCleanup(self.fake.stop_all)
        self.configure()

    def fresh_host(self):
        """Back to a fresh host inside one test (for a table of cases)."""
        self.fake.stop_all()
        sandbox.reset()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        self.configure()

    def configure(self, **fields):
        doc = dict(DEVICE, install_profile="tallix")
        doc.update(fields)
        sandbox.write(CONFIG, json.dumps(doc), mode=0o600)

    def release(self, tag, mode="ready", version="1.0.0"):
        path = os.path.join(sandbox.SCRATCH, "sources", tag, "harbex-agent")
        return Release(path, host_release.make(path, mode=mode, tag=tag), version)

    def install_args(self, release, sequence=None, version=None, sha256=None, extra=()):
        args = ["install-host", f"--source={release.path}",
                f"--expected-sha256={release.sha256 if sha256 is None else sha256}"]
        if sequence is not None:
            args.append(f"--release-sequence={sequence}")
            args.append(f"--release-version={version or release.version}")
        return args + list(extra)

    def install(self, release, sequence=None, version=None, sha256=None, extra=(), env=None,
                user="root", timeout=120, **faults):
        full_env = self.fake.env(**faults)
        full_env.update(env or {})
        return sandbox.run(self.install_args(release, sequence, version, sha256, extra),
                           env=full_env, user=user, timeout=timeout)

    # ---- what the commands leave --------------------------------------------------------

    def files(self):
        """What the commands may write under the fixed paths, to prove a refusal wrote nothing;
        the running stand-in rewrites its health file every second meanwhile."""
        return sandbox.snapshot(sandbox.FIXED_PATHS, ignore=(HEALTH,))

    def state(self):
        with open(STATE) as f:
            return json.load(f)

    def attestation(self):
        with open(ATTESTATION) as f:
            return json.load(f)

    def unit_text(self):
        with open(os.path.join(UNIT_DIR, self.UNIT)) as f:
            return f.read()

    def unit_state(self):
        return self.fake.state(self.UNIT)

    def assertInstalled(self, result, activation):
        self.assertEqual(result.code, 0, result)
        doc = json.loads(result.stdout)
        self.assertEqual((doc["status"], doc["activation"]), ("installed", activation), doc)
        return doc

    def assertFails(self, result, message):
        self.assertEqual((result.code, result.out, result.err.strip()), (1, "", message), result)

    def assertState(self, high_water, desired=None, active=None, previous=None, pending=None):
        """The release state's high-water and records; a record is a Release.record() dict or
        None for absent."""
        st = self.state()
        self.assertEqual(st["high_water"], high_water, st)
        for key, want in (("desired", desired), ("active", active), ("previous", previous),
                          ("pending", pending)):
            if want is None:
                self.assertNotIn(key, st, st)
            else:
                self.assertTrue(same_release(st.get(key), want), (key, st))
        return st
