// A valid plan padded to one byte more than the bound of standard output.
import { paddedPlan } from "./padded-output.js";

export const planNativeFilePolicyPreservation = (input) => paddedPlan(input, 1056769);
