"""The HTTPS client (sys::http) against a real local HTTPS server whose CA only the sandbox
trusts: time limits, capped bodies, status lines, redirects and where credentials may go."""

import hashlib
import json
import os
import sys
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", d)
                for d in ("fixtures", "standins", "crash")]
import https_server  # noqa: E402
import sandbox  # noqa: E402

PROBE = os.path.join(sandbox.BUILD_DIR, "tests", "harbex_http_probe")


def exchange(url, *args, timeout=30):
    r = sandbox.run([url, *args], binary=PROBE, timeout=timeout)
    return json.loads(r.out), r


class HttpClient(https_server.ServerTest):
    def test_post_sends_headers_and_body_and_reads_the_reply(self):
        self.server.reply("/api/enroll/start", body=b'{"ok":true}',
                          headers={"Content-Type": "application/json"})
        out, r = exchange(self.server.url_for("/api/enroll/start"),
                          "--header", "Content-Type: application/json",
                          "--header", "Authorization: Bearer tok-1",
                          "--body", '{"device_id":"d1"}')
        self.assertEqual(r.code, 0, r)
        self.assertEqual(out, {"status": 200, "status_line": "200 OK", "body": '{"ok":true}',
                               "body_sha256": hashlib.sha256(b'{"ok":true}').hexdigest()})
        (req,) = self.server.requests
        self.assertEqual((req.method, req.path, req.body), ("POST", "/api/enroll/start", b'{"device_id":"d1"}'))
        self.assertEqual(req.headers["content-type"], "application/json")
        self.assertEqual(req.headers["authorization"], "Bearer tok-1")
        self.assertNotIn("expect", req.headers)

    def test_status_line_carries_code_and_reason(self):
        for status, reason, line in [(503, None, "503 Service Unavailable"), (404, None, "404 Not Found"),
                                     (503, "Down For Maintenance", "503 Down For Maintenance")]:
            self.server.reply("/s", status=status, reason=reason, body=b"")
            out, _ = exchange(self.server.url_for("/s"))
            self.assertEqual((out["status"], out["status_line"], out["body"]), (status, line, ""))

    def test_body_is_capped_at_the_limit(self):
        big = b"a" * 100 + b"b" * 300000
        self.server.reply("/big", body=big)
        for limit, expected in [(100, b"a" * 100), (0, b""), (len(big), big), (len(big) + 5, big)]:
            out, r = exchange(self.server.url_for("/big"), "--max-body", str(limit))
            self.assertEqual(r.code, 0, r)
            self.assertEqual(out["body"].encode(), expected, limit)

    def test_server_that_never_answers_hits_the_time_limit(self):
        self.server.reply("/hang", hang=True)
        start = time.monotonic()
        out, r = exchange(self.server.url_for("/hang"), "--timeout-ms", "500")
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(r.code, 1)
        self.assertTrue(out["deadline"])
        self.assertEqual(out["error"], 'Post "%s": context deadline exceeded '
                         "(Client.Timeout exceeded while awaiting headers)" % self.server.url_for("/hang"))

    def test_cancellation_aborts_at_once(self):
        self.server.reply("/hang", hang=True)
        start = time.monotonic()
        out, r = exchange(self.server.url_for("/hang"), "--timeout-ms", "20000", "--cancel-after-ms", "200")
        self.assertLess(time.monotonic() - start, 5)
        self.assertTrue(out["canceled"], out)
        self.assertEqual(out["error"], 'Post "%s": context canceled' % self.server.url_for("/hang"))

    def test_only_https_is_spoken(self):
        for url in ["http://127.0.0.1:%d/x" % self.server.port, "ftp://127.0.0.1/x", "127.0.0.1/x"]:
            out, r = exchange(url)
            self.assertEqual(r.code, 1)
            self.assertIn("unsupported protocol scheme", out["error"])
        self.assertEqual(self.server.requests, [])

    def test_redirects_follow_https_only(self):
        self.server.reply("/start", status=307, redirect=self.server.url_for("/end"))
        self.server.reply("/end", body=b"arrived")
        out, r = exchange(self.server.url_for("/start"), "--body", "payload")
        self.assertEqual((r.code, out.get("body")), (0, "arrived"), r)
        self.assertEqual([(q.method, q.path, q.body) for q in self.server.requests],
                         [("POST", "/start", b"payload"), ("POST", "/end", b"payload")])

        self.server.reply("/down", status=302, redirect="http://127.0.0.1:%d/end" % self.server.port)
        out, r = exchange(self.server.url_for("/down"))
        self.assertEqual(r.code, 1)
        self.assertIn("redirect to a non-https URL refused", out["error"])

        self.server.reply("/loop", redirect=self.server.url_for("/loop"))
        out, r = exchange(self.server.url_for("/loop"))
        self.assertIn("stopped after 10 redirects", out["error"])

    def test_authorization_stays_with_its_host(self):
        # Same server, reached under another host name: a different host for the client.
        self.server.reply("/a", status=307, redirect=self.server.url_for("/b", host="localhost"))
        self.server.reply("/b", body=b"ok")
        out, r = exchange(self.server.url_for("/a"), "--header", "Authorization: Bearer secret-token",
                          "--header", "Cookie: c=1")
        self.assertEqual((r.code, out.get("body")), (0, "ok"), r)
        first, second = self.server.requests
        self.assertEqual(first.headers.get("authorization"), "Bearer secret-token")
        self.assertEqual(second.headers.get("host"), "localhost:%d" % self.server.port)
        self.assertNotIn("authorization", second.headers)
        self.assertNotIn("cookie", second.headers)

        # On the same host it is kept.
        self.server.reply("/c", status=307, redirect=self.server.url_for("/b"))
        exchange(self.server.url_for("/c"), "--header", "Authorization: Bearer secret-token")
        self.assertEqual(self.server.requests[-1].headers.get("authorization"), "Bearer secret-token")

    def test_untrusted_certificate_is_refused_and_errors_hide_credentials(self):
        sandbox.write(https_server.SYSTEM_CA_BUNDLE, b"")  # trust nothing
        self.server.reply("/x", body=b"no")
        out, r = exchange(self.server.url_for("/x"), "--header", "Authorization: Bearer secret-token",
                          "--body", "secret-body")
        self.assertEqual(r.code, 1)
        self.assertTrue(out["error"].startswith('Post "%s": ' % self.server.url_for("/x")), out)
        self.assertNotIn("secret", out["error"])
        self.assertEqual(self.server.requests, [])

    def test_refused_connection_is_a_readable_error(self):
        port = self.server.port
        self.server.stop()
        out, r = exchange("https://127.0.0.1:%d/x" % port)
        self.assertEqual(r.code, 1)
        self.assertTrue(out["error"].startswith('Post "https://127.0.0.1:%d/x": ' % port), out)


if __name__ == "__main__":
    sandbox.main()
