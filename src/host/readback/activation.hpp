// The temporary readback channel on the running main service: a drop-in that names a hold
// control file and a readback socket to the runtime, the control file itself, and one restart so
// that the new process picks both up. Every step after the journal exists is journaled; a
// failure after a change is recorded as a hold phase that the teardown or an operator resolves.
// Before the journal exists nothing changes but one thing: whatever the runtime user left at the
// socket path, where no held runtime can be bound yet, goes as stale, and the new journal
// records its removal. Binding records the runtime's socket once a readback over it succeeded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/readback/ops.hpp"
#include "host/records/activation.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"
#include "sys/time.hpp"

namespace harbex::host::readback {

inline constexpr std::string_view kLinuxNativePolicyReasonApply = "owner_file_policy_apply";
inline constexpr std::string_view kLinuxNativePolicyReasonRecovery = "owner_file_policy_recovery";

// The two variables the temporary drop-in gives the runtime.
inline constexpr std::string_view kLinuxNativePolicyControlVariable =
    "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE";
inline constexpr std::string_view kLinuxNativePolicySocketVariable =
    "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET";

inline constexpr std::string_view kLinuxNativePolicyDropInName = "35-harbex-policy-readback.conf";

// The activation's phases that the teardown meets.
inline constexpr std::string_view kLinuxNativePolicyActivePhase =
    records::linuxPolicyActivationPhase::kActiveWaitingForReadbackBinding;
inline constexpr std::string_view kLinuxNativePolicyBoundPhase =
    records::linuxPolicyActivationPhase::kActiveReadbackBound;

// Compact, members in sorted key order, no trailing newline.
std::string encodeLinuxNativePolicyControl(const records::linuxNativePolicyControl& control);
// Any member order and trailing white space pass, so a document of the candidate hold (written
// in another order and ended by a newline) is accepted too.
sys::Status validateGeneratedPolicyControl(std::string_view bytes, std::string_view lease_id,
                                           std::string_view reason);

// The three lines of the temporary drop-in. The paths are written as they are: the caller has
// refused every character that a unit file would quote, escape or expand.
std::string linuxNativePolicyDropIn(const std::string& control_path,
                                    const std::string& socket_path);
// Whether `path` can stand unquoted inside an Environment= line of the drop-in.
bool linuxNativePolicySystemdPathSafe(std::string_view path);

// A version 4 UUID from 16 bytes of `random`; the operation's error comes back unchanged.
sys::Result<std::string> activationUUID(
    const std::function<sys::Status(std::span<unsigned char>)>& random);

// Pure except for the effective user id.
sys::Status validateLinuxPolicyActivationPlan(
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivationPlan& plan);

// Installs the channel and restarts the service once; ends in
// "active_waiting_for_readback_binding". A failure returns an empty record with the error. The
// plan's directories are the command's `places`: each is opened once for all the acts in it.
sys::Result<records::linuxNativePolicyReadbackActivation> activateLinuxNativePolicyReadback(
    const sys::fs::PlanDirectories& places, const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivationPlan& plan);

// Records the runtime's socket and ends in "active_readback_bound"; writes nothing unless every
// check passes.
sys::Status bindLinuxNativePolicyReadbackSocket(
    const sys::fs::PlanDirectories& places, const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivation& activation);

// Shared by the activation and its teardown and recovery.
class linuxPolicyActivationJournalStore;
// The plan's owner ids as the file system takes them.
inline uint32_t linuxPolicyActivationOwnerUID(
    const records::linuxNativePolicyReadbackActivationPlan& plan) {
  return static_cast<uint32_t>(plan.OwnerUID);
}
inline uint32_t linuxPolicyActivationOwnerGID(
    const records::linuxNativePolicyReadbackActivationPlan& plan) {
  return static_cast<uint32_t>(plan.OwnerGID);
}
// Records the phase `hold` (a failure of that write is not what the caller needs to hear) and
// gives `message`.
std::unexpected<sys::Error> linuxPolicyActivationHoldAt(
    linuxPolicyActivationJournalStore& store, const linuxNativePolicyReadbackActivationOps& ops,
    std::string_view hold, std::string_view message);
sys::Status linuxPolicyActivationWritePhase(linuxPolicyActivationJournalStore& store,
                                            const linuxNativePolicyReadbackActivationOps& ops,
                                            std::string_view phase);

}  // namespace harbex::host::readback
