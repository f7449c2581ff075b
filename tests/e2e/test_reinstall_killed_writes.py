"""install-host of the reinstalled release killed under the real systemd after each of its durable
writes (but the hold marker, the hold drop-in and the unit, which test_reinstall_road.py kills
after), then run again. Killed before the verification's "verified" receipt, the rerun verifies;
killed after it (that write, the release marked active, the attestation), the rerun finds the
candidate it verified still running under its hold (the same main process) and marks it active
and attests it. Either way the installer's commit and finalize then end the lifecycle
"installed" with the host whole (test_reinstall_killed.KilledReinstall.whole)."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import systemd  # noqa: E402
import test_reinstall_killed as killed  # noqa: E402

# The writes test_reinstall_road.py kills install-host after already.
ROAD_POINTS = ("/uninstall-hold.json", "/90-harbex-uninstall-policy-hold.conf",
               "/harbex-agent.service")


class InstallHostKilledAfterWrites(killed.KilledReinstall):
    def test_killed_after_each_durable_write(self):
        _, receipt = self.clean_run(env=crash.env(log=killed.SHIM_LOG))
        writes = crash.log_lines(systemd.host_path(killed.SHIM_LOG))
        targets = [line.split()[3] for line in writes]
        verified = max(n for n, target in enumerate(targets, 1) if target == receipt)
        after = [target.rsplit("/", 1)[1] for target in targets[verified:]]
        self.assertEqual(after, ["agent-host-state.json", "runtime-release-attestation.json"])
        points = [crash.Point("write", n, line, crash.env(kill_after=n, log=killed.SHIM_LOG))
                  for n, line in enumerate(writes, 1)
                  if not line.split()[-3].endswith(ROAD_POINTS)]
        for point in points:
            with self.subTest(point=repr(point)):
                if point.n < verified:
                    expected = ("uninstalled", "predecessor")
                elif point.n == verified:
                    expected = ("verified", "predecessor")
                else:
                    expected = ("verified", "candidate")
                self.assertEqual(self.killed_then_rerun(point), expected + killed.RESUMED)


if __name__ == "__main__":
    systemd.main()
