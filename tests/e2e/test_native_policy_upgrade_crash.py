"""linux-native-policy-prepare killed with SIGKILL at each durable write of its own under the real
systemd, then linux-native-policy-recover run from the same candidate: the attempt ends closed or
held, never stuck. Apart from the road (test_native_policy_upgrade.py) so that each file keeps
its time limit's head-room: every kill point sets the host up again."""

import json
import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemd  # noqa: E402
from test_native_policy_upgrade import HELD, Upgrade  # noqa: E402


class PrepareKilled(systemd.E2ETest):
    """prepare killed at each durable write of its own (every rename, link and unlink it makes),
    then recover run from the same candidate: the attempt ends closed or held, never stuck."""

    DURABLE = "rename,renameat,renameat2,link,linkat,unlink,unlinkat"
    # Killed before its journal existed, there is nothing to recover.
    CLOSED = ("recovered_explicit_baseline", "activation_recovered", "no_preservation_transaction")

    def test_every_durable_step(self):
        point = 1
        while True:
            systemd.reset()
            up = Upgrade()
            with self.subTest(point=point):
                r = systemd.run(["strace", "-o", "/dev/null", "-e", f"trace={self.DURABLE}", "-e",
                                 f"inject={self.DURABLE}:signal=SIGKILL:when={point}", up.b,
                                 "linux-native-policy-prepare"], timeout=240)
                if r.code == 0:
                    self.assertEqual(json.loads(r.stdout)["status"], HELD)
                    systemd.systemctl("stop", up.a.unit)
                    break
                recovered = up.finish("linux-native-policy-recover")
                phase = up.phase() if systemd.exists(up.journal) else None
                self.assertEqual(recovered.code, 0, (point, phase, recovered))
                self.assertIn(json.loads(recovered.stdout)["status"], self.CLOSED, recovered)
            systemd.systemctl("stop", up.a.unit)
            point += 1
            self.assertLess(point, 60, "prepare never ran to its end")


if __name__ == "__main__":
    systemd.main()
