"""Path resolution with the default paths and the overrides, in the sandbox."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402

UNIT_TESTS = os.path.join(sandbox.BUILD_DIR, "tests", "unit_tests")
DEVICE = {"device_id": "dev-1", "device_token": "tok-1"}
STANDARD = dict(DEVICE, execution_user="nobody", remote_capabilities=["files", "processes", "search", "diagnostics"])
PRIVILEGED = dict(DEVICE, install_profile="tallix")


def put_config(path, doc):
    sandbox.write(path, json.dumps(doc), mode=0o600)


class DefaultPaths(sandbox.SandboxTest):
    def test_legacy_privileged_rule_table(self):
        # The resolvers' own table over the real /etc/harbex and /etc/tovrel of the sandbox.
        r = sandbox.run(
            ["--gtest_filter=PathsLinuxSandbox.*"],
            env={"HARBEX_SANDBOX_ACTIVE": "1"},
            binary=UNIT_TESTS,
        )
        self.assertEqual(r.code, 0, r)
        self.assertIn("[  PASSED  ] 1 test", r.out)
        self.assertNotIn("SKIPPED", r.out)

    def status(self, env=None, cwd="/"):
        r = sandbox.run(["status"], env=env, cwd=cwd)
        self.assertEqual(r.code, 0, r)
        return json.loads(r.out)

    def test_status_follows_the_legacy_rule(self):
        cases = [
            # (legacy config, config path, identity path)
            (STANDARD, "/etc/harbex/agent.json", "/var/lib/harbex/Secrets/device-identity.json"),
            (PRIVILEGED, "/etc/tovrel/agent.json", "/var/lib/tovrel/Secrets/device-identity.json"),
        ]
        for doc, config_path, identity_path in cases:
            with self.subTest(config_path=config_path):
                sandbox.reset()
                put_config("/etc/tovrel/agent.json", doc)
                paths = self.status()["paths"]
                self.assertEqual(paths["config_path"], config_path)
                self.assertEqual(paths["identity_path"], identity_path)

    def test_overrides_as_the_agent_sees_them(self):
        put_config("/srv/scratch/cfg/agent.json", STANDARD)
        cases = [
            ({"HARBEX_CONFIG": " /srv/scratch/cfg/agent.json "}, "/srv/scratch/cfg/agent.json",
             "/var/lib/harbex/Secrets/device-identity.json"),
            ({"HARBEX_CONFIG": "  ", "TOVREL_CONFIG": "/srv/scratch/cfg//agent.json"},
             "/srv/scratch/cfg//agent.json", "/var/lib/harbex/Secrets/device-identity.json"),
            ({"HARBEX_CONFIG": "/srv/scratch/cfg/agent.json", "HARBEX_STATE_ROOT": " /srv/scratch/s/ "},
             "/srv/scratch/cfg/agent.json", "/srv/scratch/s/Secrets/device-identity.json"),
            ({"HARBEX_CONFIG": "/srv/scratch/cfg/agent.json", "HARBEX_IDENTITY_FILE": "relative/id.json"},
             "/srv/scratch/cfg/agent.json", "relative/id.json"),
        ]
        for env, config_path, identity_path in cases:
            with self.subTest(env=env):
                paths = self.status(env=env, cwd=sandbox.SCRATCH)["paths"]
                self.assertEqual(paths["config_path"], config_path)
                self.assertEqual(paths["identity_path"], identity_path)

    def test_relative_identity_override_is_used_as_given(self):
        put_config("/srv/scratch/cfg/agent.json", STANDARD)
        env = {"HARBEX_CONFIG": "/srv/scratch/cfg/agent.json", "HARBEX_IDENTITY_FILE": "relative/id.json"}
        r = sandbox.run(["reconcile"], env=env, cwd=sandbox.SCRATCH)
        self.assertEqual(r.code, 0, r)
        identity = json.loads(sandbox.read("/srv/scratch/relative/id.json"))
        self.assertEqual(identity["device_id"], "dev-1")
        self.assertFalse(os.path.exists("/var/lib/harbex"))


if __name__ == "__main__":
    sandbox.main()
