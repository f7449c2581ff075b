"""An explicit native policy for the predecessor unit of the command-line tests.

A registration or installation over an existing unit carries the policy that unit names, and is
refused when it names none. The upgrade road publishes one first, through a drop-in of the
running unit; `publish` does the same for a test:

    native_policy.publish("harbex-tallix.service", fake)   # policy file, drop-in, daemon-reload
    native_policy.publish("harbex-tallix.service")         # the same under the e2e systemd
"""

import json
import os
import subprocess

import sandbox

POLICY = "/etc/harbex/native-policy.json"
POLICY_TEXT = json.dumps({"allowedDirectories": ["/srv/data"], "blockedCommands": ["rm -rf"]}) + "\n"
UNIT_DIR = "/etc/systemd/system"
BRIDGE = "34-harbex-preserved-native-policy.conf"

# The capture's refusals: a running unit that names no explicit policy, and a policy file that is
# no longer the one captured when it is checked again.
NO_EXPLICIT_POLICY = ("native policy preservation unavailable: explicit predecessor config path or "
                      "OS-verified runtime observation required; HOME/enrollment defaults are not "
                      "observations")
CAS = "native policy preservation CAS conflict; no stale policy will be restored"


def environment_line(*entries):
    """One Environment= line of quoted entries (quotes and backslashes escaped)."""
    quoted = ['"' + e.replace("\\", "\\\\").replace('"', '\\"') + '"' for e in entries]
    return "Environment=" + " ".join(quoted) + "\n"


def write_policy(path=POLICY, text=POLICY_TEXT, mode=0o644):
    sandbox.write(path, text, mode=mode)


def publish(unit, fake=None, path=POLICY, entries=None):
    """Writes the policy file and a drop-in that names it (and `entries`, "NAME=value" texts, when
    given) for `unit`, and has the manager reload: the stand-in `fake` in the sandbox, or, without
    one, the e2e suite's real systemd."""
    if fake is None:
        import systemd

        write = systemd.write

        def reload():
            assert systemd.systemctl("daemon-reload").code == 0
    else:
        write = sandbox.write

        def reload():
            subprocess.run([fake.PROGRAM, "daemon-reload"], env=fake.env(), check=True)
    write(path, POLICY_TEXT)
    lines = entries if entries is not None else [f"HARBEX_NATIVE_CONFIG={path}"]
    write(os.path.join(UNIT_DIR, unit + ".d", BRIDGE), "[Service]\n" + environment_line(*lines))
    reload()
