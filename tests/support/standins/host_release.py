"""Release copies of the stand-in host (standin_host.cpp) for the lifecycle tests.

    sha = host_release.make(path, mode="ready", tag="a")

writes a root-owned 0755 copy of the stand-in at `path` whose behaviour under `run` is `mode`
("ready", "never-connected", "stale", "other-device", "exit") and whose digest is made distinct by
`tag`, and returns its SHA-256.
"""

import hashlib
import os

import sandbox

STANDIN = os.path.join(sandbox.BUILD_DIR, "tests", "harbex_standin_host")
MODES = ("ready", "never-connected", "stale", "other-device", "exit", "silent")


def make(path, mode="ready", tag=""):
    if mode not in MODES:
        raise ValueError(mode)
    with open(STANDIN, "rb") as f:
        data = f.read()
    data += f"\n#harbex-standin tag={tag}\n#harbex-standin mode={mode}\n".encode()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, 0, 0)
    os.chmod(path, 0o755)
    return hashlib.sha256(data).hexdigest()
