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
import crash  # noqa: E402
import systemd  # noqa: E402
from test_native_policy_upgrade import HELD, Upgrade  # noqa: E402


class PrepareKilled(systemd.E2ETest):
    """prepare killed at each durable write of its own (every rename, link and unlink it makes),
    then recover run from the same candidate: the attempt ends closed or held, never stuck, and
    no writer's temporary outlives it in the private directory or the socket directory."""

    DURABLE = "rename,renameat,renameat2,link,linkat,unlink,unlinkat"
    # Killed before its journal existed, there is nothing to recover.
    CLOSED = ("recovered_explicit_baseline", "activation_recovered", "no_preservation_transaction")

    def assertNoTemporaries(self, up, status):
        """The kills fall before the call, so a writer killed before its rename leaves its
        temporary (strace's injection stops the call itself). The writes of recover remove those
        in the directories it writes in; killed before the preservation journal existed, recover
        writes nothing, and it is the next prepare, which must then succeed, that does."""
        inside = systemd.host_path("/")

        def left():
            found = crash.temporaries_left(*(inside + d[1:] for d in (os.path.dirname(up.journal),
                                                                      os.path.dirname(up.socket))))
            return ["/" + p[len(inside):] for p in found]

        if left() and status == "no_preservation_transaction":
            r = up.prepare()
            self.assertEqual((r.code, json.loads(r.stdout or "{}").get("status")), (0, HELD), r)
        self.assertEqual(left(), [], status)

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
                status = json.loads(recovered.stdout)["status"]
                self.assertIn(status, self.CLOSED, recovered)
                self.assertNoTemporaries(up, status)
            systemd.systemctl("stop", up.a.unit)
            point += 1
            self.assertLess(point, 60, "prepare never ran to its end")


if __name__ == "__main__":
    systemd.main()
