"""fresh-enroll through the built binary against a real local HTTPS enrollment service whose CA
only the sandbox trusts: the whole exchange, its endings, signals and the files it writes.

The poll interval of the command line is 2.5 s, so each scenario keeps its pending polls few;
the polling loop itself is covered with a short interval by tests/unit/enrollment_test.cpp."""

import json
import os
import platform
import signal
import socket
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import https_server  # noqa: E402
import sandbox  # noqa: E402
from https_server import Reply  # noqa: E402

HOME = "/srv/scratch/home/nobody"
CONFIG = "/etc/harbex/agent.json"
IDENTITY = "/var/lib/harbex/Secrets/device-identity.json"
CLAIM = "claim-5ecret-never-printed"
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), "amd64")
TOKEN = "devtok-0123456789abcdefghijklmnop"


def stamp(delta):
    return (datetime.now(timezone.utc) + delta).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def start_reply(url="https://verify.example/device", code="WXYZ-9876", expires=None, **extra):
    doc = {"enrollment_id": "enr-7", "poll_token": "pt-secret",
           "verification_code": code, "verification_url": url,
           "expires_at": expires or stamp(timedelta(minutes=10)), **extra}
    return Reply(body=json.dumps(doc))


def poll(status, **fields):
    return Reply(body=json.dumps({"status": status, **fields}))


def approved(**changes):
    doc = {"device_id": "dev-1001", "device_token": TOKEN, "device_name": "lab-box",
           "broker_ws": "wss://broker.example/ws", "remote_capabilities": ["search", "files"],
           "tallix_request_id": "", "install_profile": "standard"}
    doc.update(changes)
    return poll("approved", **doc)


PENDING = poll("pending")


class FreshEnroll(https_server.ServerTest):
    def reset(self):
        super().reset()
        os.makedirs(HOME)

    def args(self, *extra):
        return ["fresh-enroll", "--base-url", self.server.url + "/ignored/path?x=1#f",
                "--agent-user", "nobody", "--agent-home", HOME, "--device-name", " lab ",
                "--claim-token", CLAIM, "--agent-version", "1.4.0", *extra]

    def enroll(self, *extra, env=None):
        r = sandbox.run(self.args(*extra), env=env, timeout=60)
        for secret in (CLAIM, TOKEN):
            self.assertNotIn(secret, r.out + r.err)
        return r

    def test_exchange_scenarios(self):
        verify = "HARBEX_VERIFY=https://verify.example/device\nHARBEX_CODE=WXYZ-9876\n"
        # name, poll replies, exit code, the error line (None on success), polls made
        cases = [
            ("approved after pending", [PENDING, approved()], 0, None, 2),
            ("denied", [poll("denied")], 1, "enrollment ended with status denied", 1),
            ("expired", [poll("expired")], 1, "enrollment expired", 1),
            ("error with body", [Reply(status=500, body=b'{"error":"approval store unavailable"}')],
             1, "enrollment HTTP 500: approval store unavailable", 1),
            ("error without body", [Reply(status=503, body=b"")],
             1, "enrollment HTTP 503: 503 Service Unavailable", 1),
            ("malformed reply", [Reply(body=b"{\"status\":")],
             1, "decode enrollment response: unexpected end of JSON input", 1),
            ("wrong type", [Reply(body=b'{"status":["approved"]}')],
             1, "decode enrollment response: json: cannot unmarshal array into Go struct field "
                "enrollmentPollResponse.status of type string", 1),
            ("oversized reply", [Reply(body=b'{"status":"pending","x":"' + b"y" * (1 << 20) + b'"}')],
             1, "decode enrollment response: body exceeds 1048576 bytes", 1),
            ("short device token", [approved(device_token=TOKEN[:23])],
             1, "approved enrollment response is incomplete", 1),
            ("broker not wss", [approved(broker_ws="ws://broker.example/ws")],
             1, "approved enrollment broker URL is invalid", 1),
            ("slow approval", [Reply(body=approved().body, delay=1.0)], 0, None, 1),
            ("device id with a control character", [approved(device_id="dev-1\n\x1b[31m")],
             1, "approved enrollment device id is invalid", 1),
        ]
        for name, polls, code, error, poll_count in cases:
            with self.subTest(name):
                self.reset()
                self.server.requests.clear()
                self.server.script("/api/enroll/start", start_reply())
                self.server.script("/api/enroll/poll", *polls)
                before = sandbox.snapshot()
                r = self.enroll()
                self.assertEqual(r.code, code, r)
                paths = [q.path for q in self.server.requests]
                self.assertEqual(paths, ["/api/enroll/start"] + ["/api/enroll/poll"] * poll_count)
                if error is not None:
                    self.assertEqual(r.out, verify)
                    self.assertEqual(r.err, error + "\n")
                    self.assertEqual(sandbox.snapshot(), before)
                    continue
                self.assert_enrolled(r, verify)

    def assert_enrolled(self, r, verify):
        self.assertTrue(r.out.startswith(verify), r)
        self.assertEqual(r.err, "")
        self.assertEqual(r.out[len(verify):], json.dumps({
            "schema": 1, "status": "enrolled", "device_id": "dev-1001", "device_name": "lab-box",
            "config_path": CONFIG, "identity_path": IDENTITY,
            "verification_code": "WXYZ-9876", "verification_url": "https://verify.example/device",
            "install_profile": "standard"}, indent=2) + "\n")
        self.assertEqual(json.loads(sandbox.read(CONFIG)), {
            "allowed_directories": [HOME], "authority_profile": "standard_user",
            "broker_url": "wss://broker.example/ws", "control_url": self.server.url,
            "device_id": "dev-1001", "device_name": "lab-box", "device_token": TOKEN,
            "execution_user": "nobody", "install_profile": "standard", "max_concurrent": 8,
            "remote_capabilities": ["search", "files"]})
        identity = json.loads(sandbox.read(IDENTITY))
        self.assertEqual((identity["schema"], identity["device_id"], identity["device_token"]),
                         (1, "dev-1001", TOKEN))
        nobody = (sandbox.NOBODY_UID, sandbox.NOBODY_GID)
        for path, mode in [(CONFIG, 0o600), (IDENTITY, 0o600), (os.path.dirname(IDENTITY), 0o700)]:
            st = os.stat(path)
            self.assertEqual((st.st_mode & 0o7777, (st.st_uid, st.st_gid)), (mode, nobody), path)
        leftovers = [n for n in os.listdir("/etc/harbex") if n != "agent.json"]
        self.assertEqual(leftovers, [])

    def test_request_bodies_as_received(self):
        self.server.script("/api/enroll/start", start_reply())
        self.server.script("/api/enroll/poll", approved())
        r = self.enroll()
        self.assertEqual(r.code, 0, r)
        start, polled = self.server.requests
        self.assertEqual(start.body.decode(), (
            '{"agent_version":"1.4.0","arch":"%s","claim_token":"%s","device_name":"lab",'
            '"hostname":"%s","install_profile":"standard","platform":"linux"}'
            % (ARCH, CLAIM, socket.gethostname())))
        self.assertEqual(polled.body, b'{"enrollment_id":"enr-7","poll_token":"pt-secret"}')
        for q in (start, polled):
            self.assertEqual(q.method, "POST")
            self.assertEqual(q.headers["content-type"], "application/json")
            self.assertEqual(q.headers["accept"], "application/json")

    def test_bad_start_replies_print_nothing(self):
        control = "enrollment service returned a verification URL or code with a control character"
        cases = [
            ("line break in URL", start_reply(url="https://v/\nHARBEX_CODE=FORGED"), control),
            ("carriage return in code", start_reply(code="AB\rHARBEX_VERIFY=x"), control),
            ("escape in code", start_reply(code="AB\x1b[1A"), control),
            ("C1 control in URL", start_reply(url="https://v/\u009b1A"), control),
            ("next line in code", start_reply(code="AB\u0085HARBEX_VERIFY=x"), control),
            ("line separator in URL", start_reply(url="https://v/\u2028HARBEX_CODE=x"), control),
            ("paragraph separator in code", start_reply(code="AB\u2029"), control),
            ("expiry too far", start_reply(expires=stamp(timedelta(minutes=32))),
             "enrollment service returned an invalid expiration"),
            ("expiry passed", start_reply(expires=stamp(timedelta(seconds=-1))),
             "enrollment service returned an invalid expiration"),
            ("incomplete", Reply(body=b'{"enrollment_id":"e"}'),
             "enrollment service returned an incomplete start response"),
            ("refused", Reply(status=403, body=b'{"status":"claim_rejected"}'),
             "enrollment HTTP 403: claim_rejected"),
        ]
        for name, reply, error in cases:
            with self.subTest(name):
                self.server.requests.clear()
                self.server.script("/api/enroll/start", reply)
                before = sandbox.snapshot()
                r = self.enroll()
                self.assertEqual((r.code, r.out, r.err), (1, "", error + "\n"))
                self.assertEqual([q.path for q in self.server.requests], ["/api/enroll/start"])
                self.assertEqual(sandbox.snapshot(), before)

    def test_server_text_on_stderr_is_escaped(self):
        # Each text reaches the error line through the service's "error", its "status" word and
        # a terminal poll status; the status line carries what HTTP framing lets through.
        for text, printed in https_server.FORGING_TEXTS:
            status_word = json.dumps({"status": text}).encode()
            cases = [
                (Reply(status=500, body=json.dumps({"error": text})), None,
                 f"enrollment HTTP 500: {printed}"),
                (Reply(status=403, body=status_word), None, f"enrollment HTTP 403: {printed}"),
                (start_reply(), Reply(body=status_word), f"enrollment ended with status {printed}"),
            ]
            for start, poll_reply, error in cases:
                with self.subTest(text=text, error=error):
                    self.reset()
                    self.server.script("/api/enroll/start", start)
                    self.server.script("/api/enroll/poll", poll_reply or PENDING)
                    r = self.enroll()
                    self.assertEqual((r.code, r.err), (1, error + "\n"), r)
        self.server.script("/api/enroll/start", Reply(status=503, reason="busy\x1b[2J\x9b"))
        r = self.enroll()
        self.assertEqual((r.code, r.err), (1, "enrollment HTTP 503: 503 busy\\x1b[2J\\x9b\n"), r)

    def test_existing_state_is_never_replaced(self):
        cases = [
            ({}, "/etc/tovrel/agent.json", "an existing Harbex configuration is present"),
            ({}, CONFIG, "an existing Harbex configuration is present"),
            ({}, IDENTITY, "a protected Harbex identity is already present"),
            ({"HARBEX_CONFIG": "/srv/scratch/agent.json"}, "/srv/scratch/agent.json",
             "an existing Harbex configuration is present"),
        ]
        for env, path, reason in cases:
            with self.subTest(path=path, env=env):
                self.reset()
                sandbox.write(path, '{"device_id":"kept"}', mode=0o600)
                before = sandbox.snapshot()
                r = self.enroll(env=env)
                self.assertEqual((r.code, r.out), (1, ""))
                self.assertEqual(r.err, "fresh enrollment refused because %s\n" % reason)
                self.assertEqual(sandbox.snapshot(), before)
        self.assertEqual(self.server.requests, [])

    def test_explicit_config_path_is_the_only_one_checked_and_written(self):
        sandbox.write("/etc/tovrel/agent.json", '{"device_id":"legacy"}', mode=0o600)
        self.server.script("/api/enroll/start", start_reply())
        self.server.script("/api/enroll/poll", approved())
        r = self.enroll(env={"HARBEX_CONFIG": "/srv/scratch/cfg/agent.json"})
        self.assertEqual(r.code, 0, r)
        doc = json.loads(r.out.split("\n", 2)[2])
        self.assertEqual(doc["config_path"], "/srv/scratch/cfg/agent.json")
        self.assertEqual(json.loads(sandbox.read("/srv/scratch/cfg/agent.json"))["device_id"],
                         "dev-1001")
        self.assertEqual(sandbox.read("/etc/tovrel/agent.json"), b'{"device_id":"legacy"}')

    def test_options_refused_before_any_request(self):
        cases = [
            (["--install-profile", "tallix"], "native fresh enrollment currently admits Standard "
             "only; enroll Standard first, then use the reviewed Pro promotion flow"),
            (["--base-url", "http://127.0.0.1:%d" % self.server.port],
             "fresh enrollment base URL must be an absolute HTTPS origin"),
            (["--base-url", "https://user@127.0.0.1:%d" % self.server.port],
             "fresh enrollment base URL must be an absolute HTTPS origin"),
            (["--agent-user", " "], "fresh enrollment requires the agent execution user"),
            (["--agent-home", "home"], "fresh enrollment requires an absolute execution user home"),
            (["--agent-home", HOME + "/none"], "fresh enrollment user home is unavailable"),
        ]
        for extra, error in cases:
            with self.subTest(extra):
                r = self.enroll(*extra)
                self.assertEqual((r.code, r.out, r.err), (1, "", error + "\n"))
        self.assertEqual(self.server.requests, [])
        self.assertFalse(os.path.exists(CONFIG))

    def test_profile_in_mixed_case_is_standard(self):
        self.server.script("/api/enroll/start", start_reply())
        self.server.script("/api/enroll/poll", approved())
        r = self.enroll("--install-profile", "StanDard ")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(self.server.requests[0].body)["install_profile"], "standard")

    def spawn(self):
        return subprocess.Popen([sandbox.AGENT] + self.args(), env=sandbox.base_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_signals_cancel_the_wait(self):
        # Between polls, and during a poll that the service never answers.
        for signum in (signal.SIGINT, signal.SIGTERM):
            for hang in (False, True):
                with self.subTest(signal=signum.name, hang=hang):
                    self.server.requests.clear()
                    self.server.script("/api/enroll/start", start_reply())
                    self.server.script("/api/enroll/poll", Reply(hang=True) if hang else PENDING)
                    before = sandbox.snapshot()
                    p = self.spawn()
                    self.assertEqual(p.stdout.readline(), b"HARBEX_VERIFY=https://verify.example/device\n")
                    self.assertEqual(p.stdout.readline(), b"HARBEX_CODE=WXYZ-9876\n")
                    if hang:
                        self.server.wait_requests(2)
                    time.sleep(0.2)
                    sent = time.monotonic()
                    p.send_signal(signum)
                    out, err = p.communicate(timeout=20)
                    self.assertLess(time.monotonic() - sent, 5)
                    self.assertEqual((p.returncode, out), (1, b""))
                    if hang:
                        self.assertEqual(err.decode(), 'Post "%s": context canceled\n'
                                         % self.server.url_for("/api/enroll/poll"))
                    else:
                        self.assertEqual(err, b"context canceled\n")
                        self.assertEqual(len(self.server.requests), 1)
                    self.assertEqual(sandbox.snapshot(), before)


if __name__ == "__main__":
    sandbox.main()
