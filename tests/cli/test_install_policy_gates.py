"""install-host's native-policy gates that this build does not carry refuse rather than pass: a
candidate's binding to its release bundle is asked for with --bundle-sha256 together with
--require-native-policy-predecessor, and an installation that asked for a proof it cannot get
must not go on as if it had it."""

import os
import subprocess
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import install_fixture  # noqa: E402
import native_policy  # noqa: E402
import sandbox  # noqa: E402

UNAVAILABLE = "native policy bundle verification is not available in this build"
BUNDLE = "--bundle-sha256=" + "ab" * 32
REQUIRE = "--require-native-policy-predecessor"


class BundleBinding(install_fixture.InstallTest):
    def predecessor_with_policy(self):
        """Release a installed as sequence 1, stopped, with an explicit policy in its unit: a
        host on which a required predecessor policy is found."""
        a = self.release("a")
        self.assertInstalled(self.install(a, sequence=1), "running")
        subprocess.run([self.fake.PROGRAM, "stop", self.UNIT], env=self.fake.env(), check=True)
        native_policy.publish(self.UNIT, self.fake)
        return a

    def test_a_required_bundle_binding_is_refused_before_anything_is_written(self):
        self.predecessor_with_policy()
        b = self.release("b")
        before = self.files()
        self.assertFails(self.install(b, sequence=2, extra=[REQUIRE, BUNDLE]), UNAVAILABLE)
        self.assertEqual(self.files(), before)
        self.assertFalse(os.path.lexists(b.target))

    def test_without_both_flags_the_installation_goes_on(self):
        self.predecessor_with_policy()
        b = self.release("b")
        self.assertInstalled(self.install(b, sequence=2, extra=[REQUIRE]), "running")
        self.fresh_host()
        c = self.release("c")
        self.assertInstalled(self.install(c, sequence=1, extra=[BUNDLE]), "running")


if __name__ == "__main__":
    sandbox.main()
