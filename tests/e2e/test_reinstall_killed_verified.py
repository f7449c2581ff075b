"""install-host of the reinstalled release killed under the real systemd after each of its durable
writes from the verification's "verified" receipt on (that write, the release marked active, the
attestation), then run again: the receipt stays "verified", the rerun only stages the running
candidate (the same main process, still held), `activate-host` then finds it already active and
attests it, and finalize ends the lifecycle "installed" once the installer committed."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402
import systemd  # noqa: E402
import test_reinstall_killed as killed  # noqa: E402


class InstallHostKilledAfterVerified(killed.KilledReinstall):
    def test_killed_after_each_write_from_verified_on(self):
        _, writes, receipt = self.clean_run()
        verified = max(n for n, line in enumerate(writes, 1) if line.split()[3:4] == [receipt])
        points = [crash.Point("write", n, writes[n - 1], crash.env(kill_after=n,
                                                                     log=killed.SHIM_LOG))
                  for n in range(verified, len(writes) + 1)]
        self.assertEqual([p.what.split()[3].rsplit("/", 1)[1] for p in points[1:]],
                         ["agent-host-state.json", "runtime-release-attestation.json"])
        for point in points:
            with self.subTest(point=repr(point)):
                self.assertEqual(self.killed_then_rerun(point),
                                 ("verified", "staged", "verified", "installed"))


if __name__ == "__main__":
    systemd.main()
