"""abort-linux-activation killed with SIGKILL after each of its durable writes, and right after
the installer's helper finished its rollback, then run again (tests/support/crash/activation_crash.py): the
rerun refuses as the window's row says, and its recovery steps end on a whole host."""

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import activation_crash  # noqa: E402
import sandbox  # noqa: E402


class AbortCrashAtWrites(activation_crash.AbortCrashTest):
    def test_abort_killed_at_a_write_or_after_the_helper_then_recovered(self):
        self.assertEqual(self.sweep_abort(kinds=("write",), helper=True),
                         {"after the installer's helper", "after the release state's rollback",
                          "after the final journal write"})


if __name__ == "__main__":
    sandbox.main()
