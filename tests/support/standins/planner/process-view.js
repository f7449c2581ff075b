// A planner whose policy lists what its process was given (environment, arguments, working
// directory), so that a test can compare it with what the agent must pass and nothing more.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function planNativeFilePolicyPreservation(input) {
  const seen = [
    ...Object.entries(process.env).map(([name, value]) => `env ${name}=${value}`).sort(),
    `argv0 ${process.argv0}`,
    ...process.argv.slice(1).map((arg) => `arg ${arg}`),
    ...process.execArgv.slice(0, 2).map((arg) => `option ${arg}`),
    `options ${process.execArgv.length}`,
    `cwd ${process.cwd()}`,
  ];
  return plan({ ...input, predecessor: { ...input.predecessor, allowedFiles: seen } });
}
