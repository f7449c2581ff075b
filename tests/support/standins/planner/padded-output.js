// Writes a valid plan and then white space after it, so that standard output holds `total`
// bytes in all: only the output bound can refuse such an answer.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function paddedPlan(input, total) {
  const answer = plan(input);
  const written = Buffer.byteLength(JSON.stringify(answer), "utf8");
  // Runs once the loader has written the plan.
  setImmediate(() => process.stdout.write(" ".repeat(total - written)));
  return answer;
}
