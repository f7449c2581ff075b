// A valid plan padded to exactly the bound of standard output (1056768 bytes).
import { paddedPlan } from "./padded-output.js";

export const planNativeFilePolicyPreservation = (input) => paddedPlan(input, 1056768);
