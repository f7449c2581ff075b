"""The run lock as a Standard service meets it: `run` without root takes only a lock that root
provisioned (registration does), or one under a state root of its own; the holder's pid stays
in the file after the lock is released. (The refusal of a second `run` and the predecessor wait
are in test_run.py.)"""

import hashlib
import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import fake_systemctl  # noqa: E402
import sandbox  # noqa: E402
from agent_run import Agent, install_runtime, run_env, write_config  # noqa: E402
from test_service_unit import install_agent, owner_mode  # noqa: E402

KEY = hashlib.sha256(b"dev-1").hexdigest()[:32]
LOCK = f"/var/lib/harbex/run-locks/agent-run-{KEY}.lock"
NOBODY = (sandbox.NOBODY_UID, sandbox.NOBODY_GID)


class RunLock(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.fake = fake_systemctl.FakeSystemctl(os.path.join(sandbox.SCRATCH, "systemctl"))
        write_config()
        os.chown("/etc/harbex/agent.json", *NOBODY)  # the Standard service reads its own
        install_runtime([{"mode": "forever"}])
        # The identity where the service user may create it.
        identity_dir = os.path.join(sandbox.SCRATCH, "identity")
        os.makedirs(identity_dir, mode=0o700)
        os.chown(identity_dir, *NOBODY)
        self.env = {"HARBEX_IDENTITY_FILE": os.path.join(identity_dir, "device-identity.json")}

    def run_as_nobody(self, env=None):
        agent = Agent(["run"], env=run_env({**self.env, **(env or {})}), user="nobody")
        self.addCleanup(agent.stop)
        return agent

    def test_without_root_an_unprovisioned_lock_is_refused(self):
        r = sandbox.run(["run"], env=run_env(self.env), user="nobody", timeout=20)
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertEqual(r.err, f"Harbex run lock is not provisioned: {LOCK}\n")
        self.assertFalse(os.path.exists(os.path.dirname(LOCK)))

    def test_the_service_user_takes_the_lock_registration_provisioned(self):
        r = sandbox.run(["register-service", f"--service-executable={install_agent()}"],
                        env=self.fake.env())
        self.assertEqual(r.code, 0, r)
        self.assertEqual(owner_mode(LOCK), (*NOBODY, 0o600))
        agent = self.run_as_nobody()
        agent.status()  # printed after the lock is taken
        with open(LOCK) as f:
            self.assertEqual(f.read(), f"{agent.proc.pid}\n")
        agent.signal()
        self.assertEqual(agent.wait(), 0)
        # Released at exit; the file and the last holder's pid stay for operators.
        with open(LOCK) as f:
            self.assertEqual(f.read(), f"{agent.proc.pid}\n")

    def test_a_state_root_override_lets_run_provision_its_own_lock(self):
        root = os.path.join(sandbox.SCRATCH, "state")
        os.makedirs(root)
        os.chown(root, *NOBODY)
        agent = self.run_as_nobody({"HARBEX_STATE_ROOT": root})
        agent.status()
        lock = os.path.join(root, "run-locks", f"agent-run-{KEY}.lock")
        self.assertEqual(owner_mode(lock), (*NOBODY, 0o600))
        self.assertEqual(owner_mode(os.path.dirname(lock)), (*NOBODY, 0o755))
        agent.signal()
        self.assertEqual(agent.wait(), 0)
        self.assertFalse(os.path.exists(LOCK))


if __name__ == "__main__":
    sandbox.main()
