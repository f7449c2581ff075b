// Answers with a valid plan, then ends with exit status 3.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function planNativeFilePolicyPreservation(input) {
  process.exitCode = 3;
  return plan(input);
}
