// A valid plan, with one byte more than the bound of standard error (8192 bytes) written.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function planNativeFilePolicyPreservation(input) {
  process.stderr.write("e".repeat(8193));
  return plan(input);
}
