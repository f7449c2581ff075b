"""scripts/check-layers on small source trees: what it lets through and what it refuses."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

CMAKE = """harbex_host_module(low)
harbex_host_module(high DEPS low)
"""
BASE = {
    "sys/error.hpp": "#pragma once\nnamespace s {\nclass Error {\n  struct State;\n};\n}\n",
    "sys/error.cpp": '#include "sys/error.hpp"\nstruct s::Error::State {};\n',
    "host/low/record.hpp": '#pragma once\n#include "sys/error.hpp"\nstruct Record {\n  int x;\n};\n',
    "host/high/user.hpp": '#pragma once\n#include "host/low/record.hpp"\nstruct User : Record {};\n',
}


def check(extra):
    with tempfile.TemporaryDirectory() as root:
        files = dict(BASE, **{"host/CMakeLists.txt": CMAKE})
        files.update(extra)
        for rel, text in files.items():
            path = os.path.join(root, "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_accepted(self):
        cases = {
            "the base tree": {},
            "a type declared ahead in its own module": {
                "host/low/list.hpp": "#pragma once\nstruct Record;\nstruct List {\n  Record* r;\n};\n"},
            "a friend and a system type declared ahead": {
                "host/high/io.hpp": "#pragma once\nstruct stat;\nclass Io {\n  friend class User;\n};\n"},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                r = check(extra)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_refused(self):
        cases = {
            "an include against the direction": (
                {"host/low/back.hpp": '#pragma once\n#include "host/high/user.hpp"\n'},
                "host/low/back.hpp: includes host/high/user.hpp"),
            "sys including a host module": (
                {"sys/bad.hpp": '#pragma once\n#include "host/low/record.hpp"\n'},
                "sys/bad.hpp: includes host/low/record.hpp"),
            "a lower module declaring ahead a type of a higher one": (
                {"host/low/ahead.hpp": "#pragma once\nstruct User;\nstruct Ahead {\n  User* u;\n};\n"},
                "host/low/ahead.hpp: declares User ahead, defined in high"),
            "a higher module declaring ahead a type it could include": (
                {"host/high/ahead.hpp": "#pragma once\nnamespace n {\nclass Record;\n}\n"},
                "host/high/ahead.hpp: declares Record ahead, defined in low"),
            "a host module declaring ahead a type of sys": (
                {"host/low/err.hpp": "#pragma once\nclass Error;\n"},
                "host/low/err.hpp: declares Error ahead, defined in sys"),
        }
        for name, (extra, problem) in cases.items():
            with self.subTest(name):
                r = check(extra)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("\n  " + problem + "\n", r.stdout + "\n")


if __name__ == "__main__":
    unittest.main()
