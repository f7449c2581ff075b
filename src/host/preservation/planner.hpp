// The observed policy planner and the policy file it yields. The policy a running device
// runtime enforces without an explicit file is turned into the bytes of one by the candidate
// release's own planner module, run with the predecessor runtime's node under a fixed minimal
// environment, a time limit and output bounds; its answer is checked strictly before anything
// is written, and the file is then created once, absent or complete, for the runtime user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "host/readback/collector.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::preservation {

// Standard output of the planner is held up to this many bytes, its error output up to the
// second bound; a planner that writes more is refused. The loader refuses larger input.
inline constexpr size_t kLinuxPolicyPlannerOutputLimit = 1056768;
inline constexpr size_t kLinuxPolicyPlannerErrorLimit = 8192;
inline constexpr size_t kLinuxPolicyPlannerInputLimit = 131072;
inline constexpr size_t kLinuxObservedPolicyMaxBytes = 1048576;
// The whole planner run, from its start; at the limit it is killed with its process group.
inline constexpr std::chrono::seconds kLinuxPolicyPlannerTimeout{5};
// An observation older than this is not planned from: the runtime may have moved on.
inline constexpr std::chrono::seconds kLinuxObservedPolicyMaxAge{5};

// The planner's answer.
struct linuxObservedPolicyPlan {
  std::string Action;  // "materialize_observed"
  std::string Bytes;   // the complete policy file text
  std::optional<std::string> BeforeHash;
  std::string AfterHash;  // lower-case SHA-256 of Bytes
  std::string ScopeFingerprint;
  std::optional<std::string> FingerprintUnavailableReason;
  std::string RuntimeSessionID;

  static constexpr auto Fields() {
    using P = linuxObservedPolicyPlan;
    return sys::Record<P>(
        "linuxObservedPolicyPlan", "host.linuxObservedPolicyPlan", sys::Field("action", &P::Action),
        sys::Field("bytes", &P::Bytes), sys::Field("beforeHash", &P::BeforeHash),
        sys::Field("afterHash", &P::AfterHash),
        sys::Field("scopeFingerprint", &P::ScopeFingerprint),
        sys::Field("fingerprintUnavailableReason", &P::FingerprintUnavailableReason),
        sys::Field("runtimeSessionId", &P::RuntimeSessionID));
  }
};

// The planner's input document for `observation` at `now`: compact JSON, keys in sorted order.
std::string linuxObservedPolicyPlannerInput(
    const readback::linuxPolicyReadbackObservation& observation, sys::TimePoint now);

// Checks the planner's standard output as the answer for `observation`: one strictly decoded
// JSON value whose every rule holds, and whose after-hash is exactly the SHA-256 of its bytes.
sys::Result<linuxObservedPolicyPlan> linuxCheckObservedPolicyPlan(
    std::string_view output, const readback::linuxPolicyReadbackObservation& observation);

// Runs the planner script with `node` for an observation at most 5 s old at `now`, and returns
// its checked plan. Nothing is written.
sys::Result<linuxObservedPolicyPlan> linuxPlanObservedNativePolicy(
    const std::string& node, const std::string& planner, sys::TimePoint now,
    const readback::linuxPolicyReadbackObservation& observation);

// The name of the policy file a runtime keeps in its data root when it enforces its implicit
// policy: the one entry that may be made in the configuration's own directory for a runtime
// user who is not root.
inline constexpr std::string_view kLinuxImplicitNativePolicyFileName = "native-file-policy.json";

// The configuration's own directory, the data root its runtime child is given ("/etc/harbex"
// for the default configuration): where a runtime keeps its implicit policy, and the one
// directory of root's in which a policy file may be made for a runtime user who is not root,
// and then only under kLinuxImplicitNativePolicyFileName.
std::string linuxObservedPolicyConfigDirectory(const config::AgentConfig& config);

// Opens the directory that is to hold the policy file at `path`, walking from "/" without
// following a link; every directory on the way must be root's or the runtime user's and closed
// to group and others writing. A missing last directory is made (0700, the runtime user's).
// For a runtime user other than root, with everything judged before anything is made:
//   - the file may be made in a directory the runtime user owns, and in `config_directory`
//     only as kLinuxImplicitNativePolicyFileName directly in it;
//   - a missing last directory may be made only in a directory the runtime user owns other
//     than `config_directory`, and `config_directory` itself is never made;
//   - a destination inside `config_directory` whose way there is missing is refused alike.
// Each refusal is "observed policy parent is not protected for the bound runtime". For root
// (the privileged profile) any protected directory will do.
sys::Result<sys::fs::TrustedFile> linuxPolicyDestinationParent(const std::string& path,
                                                               long long runtime_uid,
                                                               const std::string& config_directory);

// The same judgement of the destination, making nothing: the walk and every refusal of
// linuxPolicyDestinationParent (a missing last directory judged as its creation would be), and
// nothing at `path` ("native policy create-new conflict: open <path>: file exists" for anything
// there, a link included). Prepare asks it before it records the intent to create the file, so
// that a destination it may never create (a file that exists, a directory of someone else's)
// leaves no intent behind.
sys::Status linuxJudgeObservedPolicyDestination(const std::string& path, long long runtime_uid,
                                                const std::string& config_directory);

// Creates the policy file at `path` once, with `bytes`, mode 0600, owned by the runtime user
// (group kept): it appears complete under its name or not at all, and an existing entry there
// of any kind is a conflict. Returns the status of the file made.
sys::Result<sys::fs::FileInfo> linuxCreateObservedNativePolicy(const std::string& path,
                                                               std::string_view bytes,
                                                               long long runtime_uid,
                                                               const std::string& config_directory);

}  // namespace harbex::host::preservation
