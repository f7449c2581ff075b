"""A host for the command-line tests of activate-host, the updater's update-transaction, the
post-activation rollback, abort-linux-activation and rollback-host: the install fixture's host
(sandbox, stand-in systemctl, privileged enrollment, stand-in host releases) with the updater
unit wired to the stand-in.

The stand-in systemctl starts the updater unit's ExecStart, the staged stand-in host, with the
unit's own environment, as systemd does. A drop-in in the runtime unit directory adds the
stand-in systemctl's variables and HARBEX_STANDIN_AGENT, under which the stand-in host runs the
built agent for `update-transaction` (standin_host.cpp): the real transaction, started from the
staged target as in production. Fault and kill injection for the updater go through the same
drop-in (`updater_env`).

    class T(activation_fixture.ActivationTest):
        def test_x(self):
            a, b = self.upgrade()                  # a runs as sequence 1, b staged as sequence 2
            doc = self.activate(b)                 # activate-host (a Result)
            self.wait_updater()                    # until update-transaction has ended
            self.assertEqual(self.journal()["status"], "completed")
"""

import glob
import json
import os
import time

import crash
import fake_systemctl
import install_fixture
import native_policy
import sandbox
from install_fixture import ATTESTATION, UNIT_DIR

JOURNAL = "/var/lib/harbex/agent-host-activation.json"
RUNTIME_UNIT_DIR = "/run/systemd/system"
UPDATER = "harbex-tallix-update.service"
UPDATER_PATH = os.path.join(RUNTIME_UNIT_DIR, UPDATER)
UPDATER_DROP_IN = os.path.join(RUNTIME_UNIT_DIR, UPDATER + ".d", "50-test.conf")
UNRECORDED = "updater transaction ended without recording an outcome"
ADMITTED_DELAY_MS = 1000
# The baseline of the installer transactions here: a file of the installer's own, so that the
# helper's rollback does not put an older agent.json back over the enrollment that runs.
INSTALLER_BASELINE = {"schema": 1, "files": [
    {"path": os.path.join(sandbox.SCRATCH, "installer-owned"), "exists": False}]}


def _quoted(entry):
    return '"' + entry.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%") + '"'


class ActivationTest(install_fixture.InstallTest):
    """A host with the privileged enrollment and the updater wired to the stand-in systemctl."""

    def setUp(self):
        super().setUp()
        self.updater_env()

    def fresh_host(self):
        super().fresh_host()
        self.updater_env()

    def upgrade(self, mode="ready", first_mode="ready"):
        """Release a installed and running as sequence 1, with an explicit native policy
        published to its unit (an upgrade carries it or is refused), release b staged as
        sequence 2."""
        a = self.release("a", mode=first_mode)
        self.assertInstalled(self.install(a, sequence=1), "running")
        native_policy.publish(self.UNIT, self.fake)
        b = self.release("b", mode=mode, version="1.1.0")
        self.assertInstalled(self.install(b, sequence=2), "staged")
        return a, b

    # ---- the updater ---------------------------------------------------------------------

    def updater_env(self, **extra):
        """Writes the updater's drop-in: the stand-in's variables and `extra` (None removes)."""
        env = dict(self.fake.env(), HARBEX_STANDIN_AGENT=sandbox.AGENT)
        env.update({k: v for k, v in extra.items() if v is not None})
        lines = ["[Service]"] + [f"Environment={_quoted(f'{k}={v}')}" for k, v in sorted(env.items())]
        sandbox.write(UPDATER_DROP_IN, "\n".join(lines) + "\n")

    def pin_updater_after_start(self, **pinned):
        """Pins the updater unit's properties right after its start (the check before the start
        still sees the unit as it is)."""
        code = ("import sys; sys.path.insert(0, {!r}); import fake_systemctl; "
                "fake_systemctl.FakeSystemctl({!r}).set({!r}, **{!r})").format(
                    sandbox.SUPPORT_DIR, self.fake.state_dir, UPDATER, pinned)
        self.fake.on("start", ["/usr/bin/python3", "-c", code], n=1, when="after")

    def updater_pid(self):
        return self.fake.state(UPDATER).get("MainPID")

    def wait_updater(self, timeout=120):
        """Waits until the updater's process has ended; returns its log (stdout and stderr)."""
        deadline = time.monotonic() + timeout
        pid = self.updater_pid()
        while pid and fake_systemctl.alive(pid):
            if time.monotonic() > deadline:
                raise AssertionError(f"the updater (pid {pid}) is still running: {self.updater_log()}")
            time.sleep(0.05)
        return self.updater_log()

    def updater_log(self):
        try:
            return sandbox.read(os.path.join(self.fake.state_dir, UPDATER + ".log")).decode()
        except FileNotFoundError:
            return ""

    def updater_sweep(self, prepare, start, check, limit=200):
        """crash.sweep for the updater's update-transaction: `prepare()` gives a fresh host ready
        for the activation (its call log forgotten), `start()` runs activate-host, which starts
        the updater; the updater is killed at each of its durable writes and changing systemctl
        calls in turn, one per run, and `check(point)` judges what it left. Returns the points."""
        points = []
        for n in range(1, limit + 1):
            prepare()
            crash._clear(crash.LOG)
            shim = crash.env(kill_after=n)
            self.updater_env(**{f"HARBEX_STANDIN_EXEC_{k}": v for k, v in shim.items()})
            self.assertStarted(start())
            self.wait_updater()
            lines = crash.log_lines()
            if len(lines) < n:
                break
            points.append(crash.Point("write", n, lines[-1]))
            self.updater_env()  # a later updater in check() runs uninjected
            check(points[-1])
        else:
            raise AssertionError(f"the updater was still killed after {limit} durable calls")
        # The uninterrupted run above: the updater's calls are those after its own start.
        calls = self.fake.verbs()
        first = calls.index(f"start {UPDATER}") + 1
        seen = {}
        for i, call in enumerate(calls):
            verb = call.split(" ", 1)[0]
            if verb in crash.CHANGING_VERBS:
                seen[verb] = seen.get(verb, 0) + 1
                if i >= first:
                    points.append(crash.Point("systemctl", seen[verb], call))
        for point in [p for p in points if p.kind == "systemctl"]:
            verb = point.what.split(" ", 1)[0]
            prepare()
            self.updater_env(HARBEX_FAKE_SYSTEMCTL_KILL_CALLER=f"{verb}:{point.n}")
            self.assertStarted(start())
            self.wait_updater()
            made = sum(1 for c in self.fake.verbs() if c.split(" ", 1)[0] == verb)
            self.assertGreaterEqual(made, point.n, f"{point}: the updater never made that call")
            self.updater_env()
            check(point)
        return points

    def assertStarted(self, result):
        """activate-host started the updater; an updater killed before the admission poll first
        saw it may also read as not admitted (the attempt then stays pending for the rerun)."""
        if result.code != 0:
            self.assertEqual(result.err.strip(),
                             "Harbex updater service stopped before transaction admission", result)
            self.assertEqual(self.journal()["status"], "pending")

    # ---- the commands ----------------------------------------------------------------------

    def lifecycle(self, args, env=None, user="root", timeout=180, **faults):
        full_env = self.fake.env(**faults)
        full_env.update(env or {})
        return sandbox.run(args, env=full_env, user=user, timeout=timeout)

    def activate(self, release=None, delay=1, extra=(), **kw):
        args = ["activate-host", f"--activation-delay-ms={delay}"]
        if release is not None:
            args.append(f"--expected-sha256={release.sha256}")
        return self.lifecycle(args + list(extra), **kw)

    def activated(self, release, **kw):
        """activate-host that starts the updater, then the updater's end; returns the document.
        The cut-over delay defaults to a second here: an updater that finishes before
        activate-host's first look at it reads as not admitted, which a busy machine (or an
        instrumented build) would otherwise make happen now and then."""
        kw.setdefault("delay", ADMITTED_DELAY_MS)
        r = self.activate(release, **kw)
        self.assertEqual(r.code, 0, r)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["status"], "updater_started", doc)
        self.wait_updater()
        return doc

    # ---- what the commands leave -------------------------------------------------------------

    def journal(self):
        with open(JOURNAL) as f:
            return json.load(f)

    def pending_journal(self, target, sequence, previous, **changes):
        """Writes the "pending" record that activate-host would have written for `target`."""
        desired = self.state()["desired"]
        doc = {"schema": 1, "status": "pending", "device_id": "dev-1",
               "target": dict(target.record(sequence), admitted_at=desired["admitted_at"]),
               "previous_path": previous.target, "prepared_at": "2026-01-01T00:00:00Z"}
        doc.update(changes)
        self.write_journal(doc)
        return doc

    def write_journal(self, doc):
        sandbox.write(JOURNAL, json.dumps(doc, indent=2) + "\n", mode=0o600)

    def running_image(self):
        st = self.unit_state()
        pid = st.get("MainPID")
        if not pid or st.get("ActiveState") != "active" or not fake_systemctl.alive(pid):
            return None
        try:
            return os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None

    def assertRuns(self, release):
        self.assertEqual(self.running_image(), release.target)

    def assertNothingTorn(self, high_water=2):
        """Every file the commands write is whole, and no temporary is left behind."""
        self.assertGreaterEqual(self.state()["high_water"], high_water)
        for path in (JOURNAL, ATTESTATION):
            if os.path.exists(path):
                with open(path) as f:
                    json.load(f)
        leftovers = [p for pattern in ("/var/lib/harbex/.harbex-*", f"{UNIT_DIR}/.harbex-*",
                                       f"{RUNTIME_UNIT_DIR}/.harbex-*",
                                       "/var/lib/harbex-runtime-attestation/*/.harbex-*")
                     for p in glob.glob(pattern)]
        self.assertEqual(leftovers, [])



def bound_installation(release, sequence, **kw):
    """The installer's transaction for `release` (staged as `sequence`) in /opt/harbex, status
    "activated" unless given, and the three flags that name it."""
    import installer_fixture
    inst = installer_fixture.Installation(root="/opt/harbex", sequence=sequence,
                                          host_sha256=release.sha256, host_path=release.target,
                                          **kw).build()
    inst.write_journal(baseline=INSTALLER_BASELINE)
    flags = [f"--runtime-transaction-root={inst.root}",
             f"--runtime-transaction-helper={inst.helper}",
             f"--runtime-transaction-id={inst.transaction_id}"]
    return inst, flags
