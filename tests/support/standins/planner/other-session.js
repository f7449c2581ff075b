// Answers for another runtime session than the one observed.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function planNativeFilePolicyPreservation(input) {
  return { ...plan(input), runtimeSessionId: "another-session" };
}
