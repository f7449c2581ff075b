// The device-runtime stand-in, run by the real node as the agent's runtime child. It does what the
// agent relies on (a health file with its own pid, the device id, "connected" and "at") and records
// how it was started, so tests can check the launch from the outside.
//
// FAKE_RUNTIME_DIR (optional) names a directory where it
//   - appends one JSON line per start to "starts.jsonl": pid, ppid, pgid, cwd, argv, env, the
//     ignored and blocked signal masks, the targets of its open descriptors at start-up, and the
//     pid of a helper it left in its group (when told to);
//   - reads "control.json" (optional): {"plan": [step, ...]}; start number n (counting from 0)
//     follows step n, the last step repeats. A step is
//       {"mode": "exit", "code": 3}              exit at once
//       {"mode": "run", "ms": 31000, "code": 0}  run that long, then exit
//       {"mode": "forever"}                      run until killed (the default)
//     with optional "ignore_term": true (SIGTERM is recorded and ignored) and "helper": true
//     (start a `sleep` that stays in the runtime's process group).
"use strict";

const fs = require("fs");
const path = require("path");
const child_process = require("child_process");

const dir = process.env.FAKE_RUNTIME_DIR || "";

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

const starts = dir ? readJSON(path.join(dir, "control.json"), {}).plan || [] : [];
let startIndex = 0;
if (dir) {
  try {
    startIndex = fs.readFileSync(path.join(dir, "starts.jsonl"), "utf8").split("\n").filter(Boolean).length;
  } catch (e) {
    startIndex = 0;
  }
}
const step = starts.length ? starts[Math.min(startIndex, starts.length - 1)] : { mode: "forever" };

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
if (step.mode === "run") {
  setTimeout(() => {
    clearInterval(beat);
    process.exit(step.code || 0);
  }, step.ms || 0);
}
