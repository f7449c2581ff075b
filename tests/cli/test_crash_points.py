"""crash.run_points itself, the engine of every crash sweep: the points run side by side in the
test's process and in copies of the test, each point from a tree of its own, and come back in
their order with their outcomes; a failing point fails the sweep with its name, wherever it ran.
"""
# harbex-test: support only (no agent code runs here; the sanitize stage leaves it out)

import os
import sys
import time
import unittest

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import crash  # noqa: E402
import sandbox  # noqa: E402

MARK = "/etc/harbex/point"


def points(n):
    return lambda: [crash.Point("write", i, f"call {i}") for i in range(1, n + 1)]


class RunPoints(sandbox.SandboxTest):
    def test_points_come_back_in_order_each_from_a_fresh_tree(self):
        def one(point):
            sandbox.reset()
            found = os.path.exists(MARK)
            sandbox.write(MARK, str(point.n))
            time.sleep(0.2)  # long enough for the copies to take their share
            return point.n, found, os.getpid()

        done = crash.run_points(points(12), one)
        self.assertEqual([(p.n, p.what) for p in done], [(i, f"call {i}") for i in range(1, 13)])
        self.assertEqual([p.outcome[:2] for p in done], [(i, False) for i in range(1, 13)])
        print(f"12 points over {len({p.outcome[2] for p in done})} processes", file=sys.stderr)

    def test_a_failing_point_fails_the_sweep_with_its_name(self):
        def one(point):
            time.sleep(0.2)
            if point.n == 7:
                raise AssertionError("the host is torn")
            return point.n

        with self.assertRaises(AssertionError) as caught:
            crash.run_points(points(10), one)
        self.assertIn("write #7 (call 7)", str(caught.exception))
        self.assertIn("the host is torn", str(caught.exception))

    def test_one_sweep_per_test(self):
        crash.run_points(points(1), lambda point: None)
        with self.assertRaises(AssertionError) as caught:
            crash.run_points(points(1), lambda point: None)
        self.assertIn("one sweep per test method", str(caught.exception))


if __name__ == "__main__":
    sandbox.main()
