// Answers with the right digest of the bytes, in upper case.
import { planNativeFilePolicyPreservation as plan } from "./native-file-policy.js";

export function planNativeFilePolicyPreservation(input) {
  const answer = plan(input);
  return { ...answer, afterHash: answer.afterHash.toUpperCase() };
}
