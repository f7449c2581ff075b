"""Control-plane convergence under `run`, against a local HTTPS server whose throw-away CA only the
sandbox trusts: the outcomes reported in the Status member "control_plane", the request made, and
that the device token goes nowhere but an https request to the control plane itself."""

import json
import os
import signal
import socket
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import https_server  # noqa: E402
import sandbox  # noqa: E402
from agent_run import TOKEN, Agent, install_runtime, run_env, starts, write_config  # noqa: E402

PRO_ENTRY = "/opt/harbex/pro/current/dist/src/agent-cli.js"
CONVERGE = "/api/device/tallix/converge"
NOT_CONVERGED = {"attempted": True, "available": True, "converged": False, "changed": False}


def reply(**fields):
    base = {"state": "tallix_active", "device_id": "dev-1", "authority_profile": "linux_root_full_send"}
    base.update(fields)
    return json.dumps(base).encode()


class ControlPlaneTest(https_server.ServerTest):
    def privileged(self, control_url=None, **keys):
        write_config(install_profile="tallix", authority_profile="Linux_Root_Full_Send",
                     execution_user=None, remote_capabilities=None,
                     control_url=self.server.url + "/" if control_url is None else control_url,
                     **keys)
        install_runtime([{"mode": "forever"}], entry=PRO_ENTRY)

    def converge(self, plan=None):
        """Runs the agent until it printed its Status and started the runtime; returns the
        Status's control_plane member."""
        agent = Agent(["run"], env=run_env())
        self.addCleanup(agent.stop)
        status = agent.status(timeout=30)
        agent.until(starts, 15, "the runtime start")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0, agent.err)
        # The bearer secret never reaches standard error or the Status.
        self.assertNotIn(TOKEN, agent.err)
        self.assertNotIn(TOKEN, json.dumps(status))
        return status["control_plane"]

    def test_converged_device(self):
        self.server.reply(CONVERGE, body=reply(authority_profile="LINUX_ROOT_FULL_SEND",
                                               changed=True, remote_capabilities=["files", "x"]))
        self.privileged(control_url=self.server.url + "//")
        self.assertEqual(self.converge(), {"attempted": True, "available": True, "converged": True,
                                           "changed": True, "remote_capabilities": ["files", "x"]})
        [req] = self.server.requests
        self.assertEqual((req.method, req.path), ("POST", CONVERGE))
        self.assertEqual(req.headers["authorization"], "Bearer " + TOKEN)
        self.assertEqual(req.headers["content-type"], "application/json")
        self.assertEqual(req.headers["accept"], "application/json")
        self.assertEqual(req.body, b'{"device_id":"dev-1"}')

    def test_refused_outcomes(self):
        big = reply(pad="x" * 70000)  # a valid reply, but only its first 64 KiB are read
        cases = [
            (https_server.Reply(status=404, body=b'{"error":"ignored"}'),
             {"attempted": True, "available": False, "converged": False, "changed": False,
              "error": "control-plane convergence endpoint unavailable"}),
            (https_server.Reply(status=503),
             dict(NOT_CONVERGED, error="control-plane convergence returned HTTP 503")),
            (https_server.Reply(status=403, body=b'{"error":"device revoked"}'),
             dict(NOT_CONVERGED, error="device revoked")),
            (https_server.Reply(status=302, body=b"{}"),
             dict(NOT_CONVERGED, error="control-plane convergence returned HTTP 302")),
            (https_server.Reply(body=reply(device_id="dev-2")),
             dict(NOT_CONVERGED, error="control-plane convergence returned inconsistent identity/state")),
            (https_server.Reply(body=reply(state="pending")),
             dict(NOT_CONVERGED, error="control-plane convergence returned inconsistent identity/state")),
            (https_server.Reply(body=b"<html>not json</html>"),
             dict(NOT_CONVERGED, error="control-plane convergence returned inconsistent identity/state")),
            (https_server.Reply(body=big),
             dict(NOT_CONVERGED, error="control-plane convergence returned inconsistent identity/state")),
        ]
        for answer, expected in cases:
            with self.subTest(status=answer.status, body=answer.body[:40]):
                self.reset()
                self.server.script(CONVERGE, answer)
                self.privileged()
                self.assertEqual(self.converge(), expected)

    def test_a_server_that_never_answers_is_given_up_after_10_s(self):
        self.server.reply(CONVERGE, hang=True)
        self.privileged()
        began = time.monotonic()
        plane = self.converge()
        elapsed = time.monotonic() - began
        self.assertTrue(plane["attempted"] and not plane["available"] and not plane["converged"])
        self.assertTrue(plane["error"], plane)
        self.assertGreaterEqual(elapsed, 9.5)
        self.assertLess(elapsed, 20)

    def test_token_is_never_sent_in_the_clear(self):
        # A plain listener stands where an http control plane would be: nothing may connect.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        self.privileged(control_url=f"http://127.0.0.1:{port}")
        self.assertEqual(self.converge(),
                         {"attempted": True, "available": False, "converged": False,
                          "changed": False,
                          "error": "control-plane convergence requires an https control URL"})
        with self.assertRaises(socket.timeout):
            listener.accept()

    def test_redirects_keep_the_token_on_https_and_on_its_host(self):
        other_host = self.server.url_for("/moved", host="localhost")
        self.server.reply(CONVERGE, status=307, redirect=other_host)
        self.server.reply("/moved", body=reply())
        self.privileged()
        self.converge()
        [first, moved] = self.server.requests
        self.assertEqual(moved.path, "/moved")
        self.assertNotIn("authorization", moved.headers)
        self.assertEqual(first.headers["authorization"], "Bearer " + TOKEN)

        self.reset()
        self.server.requests.clear()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        self.addCleanup(listener.close)
        self.server.reply(CONVERGE, status=307,
                          redirect=f"http://127.0.0.1:{listener.getsockname()[1]}{CONVERGE}")
        self.privileged()
        plane = self.converge()
        self.assertFalse(plane["converged"])
        self.assertTrue(plane.get("error"), plane)
        with self.assertRaises(socket.timeout):
            listener.accept()

    def test_no_request_unless_privileged_with_url_token_and_id(self):
        unattempted = {"attempted": False, "available": False, "converged": False, "changed": False}
        self.server.reply(CONVERGE, body=reply())
        # Standard profile, even with a control URL.
        write_config(control_url=self.server.url)
        install_runtime([{"mode": "forever"}])
        self.assertEqual(self.converge(), unattempted)
        # Privileged without a control URL.
        self.reset()
        self.privileged(control_url="")
        self.assertEqual(self.converge(), unattempted)
        self.assertEqual(self.server.requests, [])

    def test_warning_before_a_restart_when_the_control_plane_refuses(self):
        self.server.script(CONVERGE, https_server.Reply(body=reply()),
                           https_server.Reply(status=503))
        self.privileged()
        install_runtime([{"mode": "exit", "code": 0}, {"mode": "forever"}], entry=PRO_ENTRY)
        agent = Agent(["run"], env=run_env())
        self.addCleanup(agent.stop)
        self.assertTrue(agent.status()["control_plane"]["converged"])
        agent.wait_err("Harbex control-plane convergence warning before restart: "
                       "control-plane convergence returned HTTP 503\n")
        agent.until(lambda: len(starts()) == 2, 15, "the restart")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        self.assertEqual(len(self.server.requests), 2)
        self.assertNotIn(TOKEN, agent.err)

    def test_the_control_plane_text_in_the_warning_is_escaped(self):
        for text, printed in https_server.FORGING_TEXTS:
            with self.subTest(text=text):
                self.reset()
                self.server.script(CONVERGE, https_server.Reply(body=reply()),
                                   https_server.Reply(status=403, body=json.dumps({"error": text})))
                self.privileged()
                install_runtime([{"mode": "exit", "code": 0}, {"mode": "forever"}], entry=PRO_ENTRY)
                agent = Agent(["run"], env=run_env())
                self.addCleanup(agent.stop)
                agent.status()
                agent.wait_err("Harbex control-plane convergence warning before restart: "
                               f"{printed}\n")
                agent.signal(signal.SIGTERM)
                self.assertEqual(agent.wait(), 0)
                if text != printed:
                    self.assertNotIn(text, agent.err)


if __name__ == "__main__":
    sandbox.main()
