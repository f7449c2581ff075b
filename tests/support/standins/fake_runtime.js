// The device-runtime stand-in, run by the real node as the agent's runtime child. It does what the
// agent relies on (a health file with its own pid, the device id, "connected" and "at"; the hold
// of the control file; the readback socket and its one-line report of the policy it enforces) and
// records how it was started, so tests can check the launch from the outside.
//
// FAKE_RUNTIME_DIR (optional) names a directory where it
//   - appends one JSON line per start to "starts.jsonl": pid, ppid, pgid, cwd, argv, env, the
//     ignored and blocked signal masks, the targets of its open descriptors at start-up, and the
//     pid of a helper it left in its group (when told to);
//   - reads "control.json" (optional): {"plan": [step, ...], "offset": k}; start number n
//     (counting from 0, by the lines of "starts.jsonl") follows step n - k (step 0 while n is
//     below k), the last step repeats. "offset" (default 0) lets a test give a plan to a host
//     whose runtime has already started k times, without wiping the records of those starts.
//     A step is
//       {"mode": "exit", "code": 3}              exit at once
//       {"mode": "run", "ms": 31000, "code": 0}  run that long, then exit
//       {"mode": "forever"}                      run until killed (the default)
//     with optional "ignore_term": true (SIGTERM is recorded and ignored), "helper": true
//     (start a `sleep` that stays in the runtime's process group) and "readback": {...} (below);
//   - reads "readback.json" (optional) afresh at every readback connection: the same readback
//     controls, taking precedence over the step's, so one running runtime can be told to answer
//     the next exchange differently;
//   - appends one JSON line per readback event to "readback.jsonl": {"pid", "event"} with the
//     events "listening" (with "mode", the socket's permission bits) and "answered" (the nonce is
//     not recorded).
//
// The environment it acts on, as the agent's unit and the agent give it:
//   HARBEX_HEALTH_PATH                         the health file, rewritten every second
//   KWEN_DEVICE_ID                             the device id it reports
//   HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE     the hold control document, read at every readback:
//                                              a valid one is reported as the hold "held" with its
//                                              lease id and reason and sessions revoked
//   HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET  the readback socket: it binds and listens on it
//                                              itself (its pid is the peer the agent checks), mode
//                                              0600, a stale socket there removed first; the
//                                              socket appears only once it listens
//   HARBEX_NATIVE_CONFIG (else TOVREL_NATIVE_CONFIG)  the explicit policy file it enforces and
//                                              reports ("explicit", the file's SHA-256, revision
//                                              and fingerprint from its "fileAccessPolicy");
//                                              without it the implicit policy of
//                                              KWEN_ALLOWED_DIRECTORIES_JSON, KWEN_ALLOWED_FILES_JSON
//                                              and KWEN_BLOCKED_COMMANDS_JSON (each [] when unset)
//   FAKE_RUNTIME_EPOCH                         its "deviceEpoch" (default "epoch-1")
//   FAKE_RUNTIME_NATIVE_CONFIG_PATH            the "nativeConfigPath" of an implicit policy
//                                              (default /var/lib/harbex/native-file-policy.json)
//
// Readback controls, each optional (the misbehaviours a test may ask for):
//   "duplicate": "pid" | "policyHold.state" | ...  that member written twice
//   "observed_offset_ms": n                     "observedAt" moved by n ms (< -5000 stale, > 0 future)
//   "override": {"inFlightCalls": 1, "policyHold.reason": "x", ...}  members replaced (dotted
//                                               keys reach into the nested objects)
//   "two_lines": true                           the report line sent twice
//   "no_newline": true                          the line sent without its line feed
//   "hold_open": true                           the line sent and the connection kept open
//   "silent": true                              the request read and never answered
//   "exit_after_answer": code                   exits with `code` right after writing the line, the
//                                               connection closed only by its exit (the agent then
//                                               starts a new runtime: a restart mid-exchange)
// and, taking effect when it starts listening:
//   "ready_delay_ms": n                         binds the socket only n ms after start
//   "socket_mode": 432                          the socket's mode (432 = 0660) in place of 0600
//   "wrong_peer": true                          a second process of its own binds and listens, so
//                                               the connection's peer is not the runtime
"use strict";

const fs = require("fs");
const path = require("path");
const child_process = require("child_process");

const crypto = require("crypto");
const net = require("net");

const dir = process.env.FAKE_RUNTIME_DIR || "";
const role = process.env.FAKE_RUNTIME_ROLE || "runtime";
const reportPid = Number(process.env.FAKE_RUNTIME_REPORT_PID || process.pid);
const sessionId = "session-" + crypto.randomBytes(8).toString("hex");

function readJSON(file, fallback) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    return fallback;
  }
}

function procStatus() {
  const out = {};
  for (const line of fs.readFileSync("/proc/self/status", "utf8").split("\n")) {
    const m = /^(\w+):\s*(.*)$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

function openDescriptors() {
  const out = {};
  for (const fd of fs.readdirSync("/proc/self/fd")) {
    try {
      out[fd] = fs.readlinkSync(path.join("/proc/self/fd", fd));
    } catch (e) {
      // The descriptor of the listing itself is gone by now.
    }
  }
  return out;
}

function pgid() {
  // Field 5 of /proc/self/stat, after the parenthesised command name.
  const stat = fs.readFileSync("/proc/self/stat", "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
}

function record(file, value) {
  if (dir) fs.appendFileSync(path.join(dir, file), JSON.stringify(value) + "\n");
}

function writeHealth() {
  const target = process.env.HARBEX_HEALTH_PATH;
  if (!target) return;
  const report = {
    schema: 1,
    device_id: process.env.KWEN_DEVICE_ID || "",
    pid: process.pid,
    connected: true,
    at: new Date().toISOString(),
    inflight: 0,
    active_sessions: 0,
  };
  try {
    fs.mkdirSync(path.dirname(target), { recursive: true });
    const tmp = target + ".tmp-" + process.pid;
    fs.writeFileSync(tmp, JSON.stringify(report) + "\n", { mode: 0o600 });
    fs.renameSync(tmp, target);
  } catch (e) {
    process.stderr.write(`fake runtime: health file: ${e.message}\n`);
  }
}

// ---- the readback socket ----------------------------------------------------------------------

function readbackControls(step) {
  const live = dir ? readJSON(path.join(dir, "readback.json"), {}) : {};
  return Object.assign({}, step.readback || {}, live);
}

function listEnv(name) {
  try {
    const parsed = JSON.parse(process.env[name] || "[]");
    return Array.isArray(parsed) ? parsed : [];
  } catch (e) {
    return [];
  }
}

function policyHold() {
  const file = process.env.HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE;
  const none = { state: "none", leaseId: "", sessionsRevoked: false, reason: "" };
  if (!file) return none;
  const doc = readJSON(file, null);
  if (!doc || doc.schema !== "harbex.native-file-policy-control.v1" || typeof doc.leaseId !== "string") {
    return Object.assign(none, { state: "invalid" });
  }
  return { state: "held", leaseId: doc.leaseId, sessionsRevoked: true, reason: doc.reason };
}

function enforcedPolicy() {
  const file = process.env.HARBEX_NATIVE_CONFIG || process.env.TOVREL_NATIVE_CONFIG || "";
  if (file) {
    let bytes = Buffer.alloc(0);
    let doc = {};
    try {
      bytes = fs.readFileSync(file);
      doc = JSON.parse(bytes.toString("utf8"));
    } catch (e) {
      process.stderr.write(`fake runtime: native policy: ${e.message}\n`);
    }
    const meta = doc.fileAccessPolicy || {};
    return {
      path: file,
      policy: {
        allowedDirectories: doc.allowedDirectories || [],
        allowedFiles: doc.allowedFiles || [],
        blockedCommands: doc.blockedCommands || [],
        filePolicy: {
          persistence: "explicit",
          revision: Number.isInteger(meta.revision) ? meta.revision : 0,
          configSha256: crypto.createHash("sha256").update(bytes).digest("hex"),
          scopeFingerprint: meta.scopeFingerprint || null,
        },
      },
    };
  }
  return {
    path: process.env.FAKE_RUNTIME_NATIVE_CONFIG_PATH || "/var/lib/harbex/native-file-policy.json",
    policy: {
      allowedDirectories: listEnv("KWEN_ALLOWED_DIRECTORIES_JSON"),
      allowedFiles: listEnv("KWEN_ALLOWED_FILES_JSON"),
      blockedCommands: listEnv("KWEN_BLOCKED_COMMANDS_JSON"),
      filePolicy: { persistence: "implicit", revision: 0, configSha256: null, scopeFingerprint: null },
    },
  };
}

function report(nonce, controls) {
  const enforced = enforcedPolicy();
  const out = {
    schema: "harbex.native-file-policy-runtime.v1",
    nonce: nonce,
    pid: reportPid,
    deviceId: process.env.KWEN_DEVICE_ID || "",
    deviceEpoch: process.env.FAKE_RUNTIME_EPOCH || "epoch-1",
    runtimeSessionId: sessionId,
    observedAt: new Date(Date.now() + (controls.observed_offset_ms || 0)).toISOString(),
    available: true,
    nativeConfigPath: enforced.path,
    connected: true,
    remoteAccessPaused: false,
    deviceSecurityState: "healthy",
    inFlightCalls: 0,
    activeOwnedSessions: 0,
    activeWorkerLanes: 0,
    policyHold: policyHold(),
    policy: enforced.policy,
  };
  for (const [key, value] of Object.entries(controls.override || {})) {
    const parts = key.split(".");
    let at = out;
    for (const part of parts.slice(0, -1)) at = at[part];
    at[parts[parts.length - 1]] = value;
  }
  return out;
}

// JSON text of `value`, the member at the dotted path `dup` written twice.
function encode(value, dup, prefix) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const parts = [];
    for (const [key, member] of Object.entries(value)) {
      const at = prefix ? prefix + "." + key : key;
      const text = JSON.stringify(key) + ":" + encode(member, dup, at);
      parts.push(text);
      if (at === dup) parts.push(text);
    }
    return "{" + parts.join(",") + "}";
  }
  return JSON.stringify(value);
}

function answer(conn, request, step) {
  const controls = readbackControls(step);
  let nonce;
  try {
    const doc = JSON.parse(request);
    if (doc.schema !== "harbex.native-file-policy-readback.v1" || typeof doc.nonce !== "string") throw new Error("schema");
    nonce = doc.nonce;
  } catch (e) {
    conn.destroy();
    return;
  }
  if (controls.silent) return;
  const line = encode(report(nonce, controls), controls.duplicate || "", "") + (controls.no_newline ? "" : "\n");
  record("readback.jsonl", { pid: process.pid, event: "answered" });
  if (controls.exit_after_answer !== undefined) {
    conn.write(line, () => process.exit(controls.exit_after_answer));
  } else if (controls.hold_open) {
    conn.write(line);
  } else {
    conn.end(controls.two_lines ? line + line : line);
  }
}

function serveReadback(step) {
  const socketPath = process.env.HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET;
  if (!socketPath) return;
  const controls = readbackControls(step);
  if (controls.wrong_peer && role === "runtime") {
    child_process.spawn(process.execPath, [__filename], {
      stdio: "inherit",
      env: Object.assign({}, process.env, { FAKE_RUNTIME_ROLE: "listener", FAKE_RUNTIME_REPORT_PID: String(process.pid) }),
    });
    return;
  }
  const server = net.createServer((conn) => {
    let buffered = "";
    conn.on("error", () => {});
    conn.on("data", (chunk) => {
      if (buffered === null) return;
      buffered += chunk.toString("utf8");
      const end = buffered.indexOf("\n");
      if (end < 0) return;
      const request = buffered.slice(0, end);
      buffered = null;
      answer(conn, request, step);
    });
  });
  server.on("error", (e) => process.stderr.write(`fake runtime: readback socket: ${e.message}\n`));
  // A socket left by an earlier run goes at once, so that until this one listens there is none.
  try {
    if (fs.lstatSync(socketPath).isSocket()) fs.unlinkSync(socketPath);
  } catch (e) {
    // Nothing stale there.
  }
  setTimeout(() => {
    // Bound and listening under a temporary name first, then renamed into place: a client that
    // sees the socket can connect to it at once.
    const temporary = `${socketPath}.tmp-${process.pid}`;
    const mask = process.umask(0o177);
    server.listen(temporary, () => {
      process.umask(mask);
      const mode = controls.socket_mode === undefined ? 0o600 : controls.socket_mode;
      fs.chmodSync(temporary, mode);
      fs.renameSync(temporary, socketPath);
      record("readback.jsonl", { pid: process.pid, event: "listening", mode: mode });
    });
  }, controls.ready_delay_ms || 0);
}

if (role === "listener") {
  serveReadback({});
  return;
}

const control = dir ? readJSON(path.join(dir, "control.json"), {}) : {};
const starts = control.plan || [];
const planOffset = Number.isInteger(control.offset) && control.offset > 0 ? control.offset : 0;
let startIndex = 0;
if (dir) {
  try {
    startIndex = fs.readFileSync(path.join(dir, "starts.jsonl"), "utf8").split("\n").filter(Boolean).length;
  } catch (e) {
    startIndex = 0;
  }
}
const planIndex = Math.max(0, startIndex - planOffset);
const step = starts.length ? starts[Math.min(planIndex, starts.length - 1)] : { mode: "forever" };

const status = procStatus();
const fds = openDescriptors();
let helper = 0;
if (step.helper) {
  const h = child_process.spawn("sleep", ["1000"], { stdio: "ignore" });
  helper = h.pid;
}
record("starts.jsonl", {
  index: startIndex,
  pid: process.pid,
  ppid: process.ppid,
  pgid: pgid(),
  cwd: process.cwd(),
  argv: process.argv.slice(1),
  env: process.env,
  sig_ignored: status.SigIgn,
  sig_blocked: status.SigBlk,
  fds: fds,
  helper: helper,
  step: step,
});
process.stdout.write(`fake runtime: start ${startIndex} pid=${process.pid} mode=${step.mode}\n`);

if (step.ignore_term) {
  process.on("SIGTERM", () => record("events.jsonl", { pid: process.pid, event: "SIGTERM ignored" }));
}

if (step.mode === "exit") {
  process.exit(step.code || 0);
}
writeHealth();
const beat = setInterval(writeHealth, step.health_ms || 1000);
serveReadback(step);
if (step.mode === "run") {
  setTimeout(() => {
    clearInterval(beat);
    process.exit(step.code || 0);
  }, step.ms || 0);
}
