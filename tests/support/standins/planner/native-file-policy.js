// A device runtime release's planner, as the agent's tests need one: it turns the policy a
// running runtime was seen to enforce into the text of an explicit policy file, and refuses
// input that is not the agent's document for one observation.
import { createHash } from "node:crypto";

export const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");

const keysInOrder = (object) => Object.keys(object).join(",");

function checkInput(input) {
  const p = input.predecessor;
  const wanted =
    keysInOrder(input) ===
      "existingBytes,expectedDeviceEpoch,expectedDeviceId,expectedExistingHash,nowMs,platform,predecessor" &&
    keysInOrder(p) ===
      "allowedDirectories,allowedFiles,blockedCommands,deviceEpoch,deviceId,observedAt,runtimeSessionId,source" &&
    input.existingBytes === null &&
    input.expectedExistingHash === null &&
    input.platform === "linux" &&
    Number.isInteger(input.nowMs) &&
    p.source === "effective_runtime_readback" &&
    p.deviceId === input.expectedDeviceId &&
    p.deviceEpoch === input.expectedDeviceEpoch &&
    Date.parse(p.observedAt) <= input.nowMs &&
    [p.allowedDirectories, p.allowedFiles, p.blockedCommands].every(
      (list) => Array.isArray(list) && list.every((item) => typeof item === "string"));
  if (!wanted) throw new Error("not a planner input for one observation");
  return p;
}

export function planNativeFilePolicyPreservation(input) {
  const p = checkInput(input);
  const scopeFingerprint = sha256(JSON.stringify([p.deviceId, p.deviceEpoch, p.allowedDirectories,
                                                  p.allowedFiles, p.blockedCommands]));
  const policy = {
    fileAccessPolicy: {
      schema: "harbex.native-file-policy.v1",
      revision: 1,
      deviceId: p.deviceId,
      platform: "linux",
      scopeFingerprint,
    },
    allowedDirectories: p.allowedDirectories,
    allowedFiles: p.allowedFiles,
    blockedCommands: p.blockedCommands,
  };
  const bytes = JSON.stringify(policy, null, 2) + "\n";
  return {
    action: "materialize_observed",
    bytes,
    beforeHash: null,
    afterHash: sha256(bytes),
    scopeFingerprint,
    fingerprintUnavailableReason: null,
    runtimeSessionId: p.runtimeSessionId,
  };
}
