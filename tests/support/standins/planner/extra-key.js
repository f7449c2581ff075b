// Answers with a key the plan does not have.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function planNativeFilePolicyPreservation(input) {
  return { ...plan(input), notes: "an extra key" };
}
