// Never answers: starts a helper in its own process group, leaves both process ids next to
// itself in "overrun.pids" and waits for ever.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

export function planNativeFilePolicyPreservation() {
  const helper = spawn("sleep", ["600"], { stdio: "ignore" });
  writeFileSync(new URL("./overrun.pids", import.meta.url), `${process.pid} ${helper.pid}\n`);
  setInterval(() => {}, 1000);
  return new Promise(() => {});
}
