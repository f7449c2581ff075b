"""The sandbox itself: fixed paths start absent, writes stay inside, nobody runs as nobody."""
# harbex-test: support only (no agent code runs here; the sanitize stage leaves it out)

import os
import sys

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import sandbox  # noqa: E402


class SandboxIsHermetic(sandbox.SandboxTest):
    def test_fixed_paths_start_absent_and_parents_exist(self):
        for p in sandbox.FIXED_PATHS:
            self.assertFalse(os.path.lexists(p), p)
            self.assertTrue(os.path.isdir(os.path.dirname(p)), p)

    def test_writes_vanish_on_reset(self):
        sandbox.write("/etc/harbex/agent.json", "{}", mode=0o600)
        self.assertTrue(os.path.exists("/etc/harbex/agent.json"))
        sandbox.reset()
        self.assertFalse(os.path.exists("/etc/harbex"))

    def test_scratch_is_root_owned_and_not_world_writable(self):
        st = os.stat(sandbox.SCRATCH)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o755))

    def test_layers_hide_neither_the_source_nor_the_build_tree(self):
        for path in (os.path.join(sandbox.SOURCE_DIR, "CMakeLists.txt"),
                     os.path.join(sandbox.BUILD_DIR, "CMakeCache.txt")):
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.access(sandbox.AGENT, os.X_OK), sandbox.AGENT)

    def test_layer_root_keeps_its_files_across_reset(self):
        sandbox.write(os.path.join(sandbox.LAYER_ROOT, "kept"), "x")
        sandbox.reset()
        self.assertEqual(sandbox.read(os.path.join(sandbox.LAYER_ROOT, "kept")), b"x")

    def test_nobody(self):
        r = sandbox.run(["-c", "id -u"], user="nobody", binary="/bin/sh")
        self.assertEqual(r.out.strip(), "65534")


if __name__ == "__main__":
    sandbox.main()
