"""A throw-away HTTPS server for command-line tests, with a CA that only the sandbox trusts.

    import https_server
    class T(https_server.ServerTest):   # fresh sandbox tree trusting the CA, self.server running
        def test_x(self):
            self.server.reply("/api/x", status=503, body=b'{"error":"busy"}')
            self.server.script("/api/poll", https_server.Reply(body=b"1"), https_server.Reply(body=b"2"))
            ... run the agent against self.server.url + "/api/x" ...
            req = self.server.requests[0]     # .method .path .headers (lower-case names) .body
            self.reset()                      # a fresh tree for the next case, CA still trusted

- certs(): a CA and a server certificate for 127.0.0.1 and localhost, made once per test process
  with the openssl command in the build directory (never /tmp); removed when the process ends.
- install_ca(): writes the CA over /etc/ssl/certs/ca-certificates.crt, the bundle the system's
  libcurl reads by default. Only inside the sandbox, whose /etc is a throw-away overlay; call it
  again after every sandbox.reset().
- Server(host="127.0.0.1"): threaded, on an ephemeral port of the loopback address. Replies are
  scripted per path (query ignored); a path without a script answers 404 with an empty body.
  Reply(status, body, headers, delay, hang, redirect, reason): `delay` seconds before answering,
  `hang` never answers (until stop()), `redirect` sends a Location (status defaults to 302),
  `reason` replaces the standard reason phrase of the status line.
  script(path, *replies) answers with each in turn, the last one repeating.
  url / url_for(path, host=...) give addresses; "localhost" reaches the same server under
  another host name (for cross-host redirects). requests holds every request received, in order,
  recorded before any delay; wait_requests(n) waits until n have arrived.
"""

import atexit
import http.server
import os
import shutil
import socketserver
import ssl
import subprocess
import threading
import time

import sandbox

SOURCE_DIR = os.environ.get(
    "HARBEX_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
)
BUILD_DIR = os.environ.get("HARBEX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
OPENSSL = "/usr/bin/openssl"


class Certs:
    def __init__(self, directory):
        self.directory = directory
        self.ca_path = os.path.join(directory, "ca.pem")
        self.cert_path = os.path.join(directory, "server.pem")
        self.key_path = os.path.join(directory, "server.key")
        with open(self.ca_path, "rb") as f:
            self.ca_pem = f.read()


_certs = None
_certs_lock = threading.Lock()


def _openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True)


def certs():
    """The process's test CA and server certificate (made on first use)."""
    global _certs
    with _certs_lock:
        if _certs is None:
            directory = os.path.join(BUILD_DIR, "https-test-certs", str(os.getpid()))
            shutil.rmtree(directory, ignore_errors=True)
            os.makedirs(directory, mode=0o700)
            atexit.register(shutil.rmtree, directory, True)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                     "-subj", "/CN=harbex test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
            _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost", cwd=directory)
            with open(os.path.join(directory, "server.ext"), "w") as f:
                f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n")
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "2",
                     "-extfile", "server.ext", cwd=directory)
            _certs = Certs(directory)
        return _certs


def install_ca():
    """Makes the sandbox's system CA bundle hold only the test CA."""
    if os.environ.get("HARBEX_SANDBOX_ACTIVE") != "1":
        raise RuntimeError("install_ca() outside the sandbox would change the host's trust store")
    pem = certs().ca_pem
    os.makedirs(os.path.dirname(SYSTEM_CA_BUNDLE), exist_ok=True)
    if os.path.islink(SYSTEM_CA_BUNDLE):
        os.unlink(SYSTEM_CA_BUNDLE)
    with open(SYSTEM_CA_BUNDLE, "wb") as f:
        f.write(pem)


# What a hostile server may send for a line of standard error, and how the agent must print it:
# control characters escaped as %q escapes them, all other text byte for byte.
FORGING_TEXTS = [
    ("boom\nHarbex forged line\x1b[31m", "boom\\nHarbex forged line\\x1b[31m"),
    ("tab\tcr\r del\x7f nul\x00", "tab\\tcr\\r del\\x7f nul\\x00"),
    ("c1 \x85\x9b, separators \u2028\u2029", "c1 \\u0085\\u009b, separators \\u2028\\u2029"),
    ('ordinary "quoted" \\ caf\u00e9\u00a0text', 'ordinary "quoted" \\ caf\u00e9\u00a0text'),
]


class Reply:
    def __init__(self, status=None, body=b"", headers=None, delay=0.0, hang=False, redirect=None,
                 reason=None):
        self.status = status if status is not None else (302 if redirect else 200)
        self.reason = reason
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        self.delay = delay
        self.hang = hang
        self.redirect = redirect


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.header_list = headers  # [(name, value)] as sent
        self.headers = {k.lower(): v for k, v in headers}
        self.body = body

    def __repr__(self):
        return f"Recorded({self.method} {self.path} {self.header_list!r} {self.body!r})"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        pass

    def _serve(self):
        server = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        server._record(Recorded(self.command, self.path, list(self.headers.items()), body))
        reply = server._next_reply(path)
        if reply is None:
            reply = Reply(status=404)
        if reply.hang:
            server._stopping.wait()
            self.close_connection = True
            return
        if reply.delay:
            if server._stopping.wait(reply.delay):
                self.close_connection = True
                return
        self.send_response(reply.status, reply.reason)
        if reply.redirect:
            self.send_header("Location", reply.redirect)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class _TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the request's own thread, so a stalled client blocks nobody.
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are what some tests are about


class Server:
    def __init__(self, host="127.0.0.1"):
        c = certs()
        self.host = host
        self._lock = threading.Lock()
        self._scripts = {}
        self._stopping = threading.Event()
        self.requests = []
        self._arrived = threading.Condition(self._lock)
        self._httpd = _TLSServer((host, 0), _Handler)
        self._httpd.owner = self
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(c.cert_path, c.key_path)
        self._httpd.tls = ctx
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return self.url_for("")

    def url_for(self, path, host=None):
        return f"https://{host or self.host}:{self.port}{path}"

    def reply(self, path, **kwargs):
        self.script(path, Reply(**kwargs))

    def script(self, path, *replies):
        with self._lock:
            self._scripts[path] = list(replies)

    def wait_requests(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} requests, got {self.requests!r}")
                self._arrived.wait(left)
            return list(self.requests)

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _record(self, recorded):
        with self._arrived:
            self.requests.append(recorded)
            self._arrived.notify_all()

    def _next_reply(self, path):
        with self._lock:
            replies = self._scripts.get(path)
            if not replies:
                return None
            return replies.pop(0) if len(replies) > 1 else replies[0]


class ServerTest(sandbox.SandboxTest):
    """A sandbox test whose tree trusts the test CA, with a running Server in self.server."""

    def setUp(self):
        self.reset()
        self.server = Server()
        self.addCleanup(self.server.stop)

    def reset(self):
        """A fresh sandbox tree (this also resets /etc) trusting the CA, at the start and before
        each case of a table; the server and its record of requests stay."""
        sandbox.reset()
        install_ca()
