// Ending a held preparation. Finalize proves the cut-over to the new release (it runs with the
// materialized policy, the old processes are gone, the file is unchanged, the runtime healthy),
// removes the now redundant bridge drop-in and finalizes the temporary readback. Recover restarts
// the predecessor once onto the bridge, proves that cut-over against the predecessor's own image
// and finalizes the readback, keeping the bridge as the predecessor's policy binding; it also
// completes an interrupted publication and hands an early failure to the activation recovery.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/preservation/runtime.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/ops.hpp"
#include "host/readback/probes.hpp"
#include "host/records/activation.hpp"
#include "host/records/preparation.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host::preservation {

// ---- the preservation bridge drop-in ---------------------------------------------------------

inline constexpr std::string_view kLinuxPolicyBridgeDropInName =
    "34-harbex-preserved-native-policy.conf";

// The bridge's place beside the main unit: its ".d" directory, the fixed file name.
std::string linuxPolicyBridgeDropInPath(const std::string& unit_path);
// The two lines naming `policy_path` as HARBEX_NATIVE_CONFIG, escaped for a unit file.
std::string linuxPolicyBridgeDropIn(const std::string& policy_path);
// Creates the bridge exclusively (0644, uid:gid), reads it back through the protected reader and
// returns its snapshot, which the journal keeps as its bridge.
sys::Result<records::linuxPolicyActivationFile> writeLinuxPolicyBridgeDropIn(
    const std::string& path, const std::string& bytes, uid_t uid, gid_t gid);

// Whether the unit text sets HARBEX_NATIVE_CONFIG to exactly `policy_path`.
bool linuxPolicyPreparationUnitHasPath(std::string_view unit, std::string_view policy_path);

// ---- the cut-over --------------------------------------------------------------------------

// A read of the file `name` of a directory of the command's plan: its bytes, or its digest.
using linuxPolicyPlanFileRead = std::function<sys::Result<std::string>(
    const sys::fs::PlanDirectory& dir, const std::string& name)>;

// A process environment is read up to this many bytes; a larger one is refused.
inline constexpr size_t kLinuxPolicyCutoverEnvironMaxBytes = 1048576;

// What the cut-over proof reads, replaceable for tests. A file is named by its directory of the
// command's plan and its name there.
struct linuxPolicyCutoverOps {
  std::function<sys::Result<release::LinuxRuntimeAttestation>(const config::AgentConfig&)>
      attestation;
  std::function<sys::Result<systemd::UnitProperties>(const std::string& unit)> serviceState;
  std::function<sys::Result<readback::linuxPolicyReadbackProcess>(long long pid)> process;
  std::function<sys::Result<std::vector<long long>>(long long pid)> children;
  // At most the bound plus one byte of the process's environment block.
  std::function<sys::Result<std::string>(long long pid)> environ;
  linuxPolicyPlanFileRead hostHash;
  linuxPolicyPlanFileRead policy;
  std::function<sys::Status(const config::AgentConfig&, long long pid)> health;
};
linuxPolicyCutoverOps defaultLinuxPolicyCutoverOps();

// Reads only: the attested release with `expected_host_sha256` runs the unit with the policy
// path and without the temporary transport, the observed predecessor processes are gone, the
// policy file is unchanged and the runtime child is healthy. The files are read in the
// directories of the command's plan: a proof repeated while the command waits reads them afresh
// through the directories it opened, while their paths still lead to them.
sys::Status verifyLinuxPolicyPreparationCutover(
    const sys::fs::PlanDirectories& places, const config::AgentConfig& config,
    const std::string& expected_host_sha256, const records::linuxPolicyPreparationJournal& journal);
sys::Status verifyLinuxPolicyPreparationCutoverWithOps(
    const sys::fs::PlanDirectories& places, const config::AgentConfig& config,
    const std::string& expected_host_sha256, const records::linuxPolicyPreparationJournal& journal,
    const linuxPolicyCutoverOps& ops);

// ---- the publication reconciliation ---------------------------------------------------------

struct linuxPolicyPublicationRecoveryOps {
  linuxPolicyPlanFileRead readPolicy;
  std::function<sys::Result<records::linuxPolicyActivationFile>(const sys::fs::PlanDirectory& dir,
                                                                const std::string& name)>
      inspectBridge;
  std::function<sys::Result<records::linuxPolicyActivationFile>(
      const sys::fs::PlanDirectory& dir, const std::string& name, const std::string& bytes)>
      createBridge;
  std::function<sys::Status(records::linuxPolicyPreparationJournal& journal)> saveJournal;
  std::function<sys::Status(const records::linuxPolicyPreparationJournal& journal)> reload;
};

// The host's operations for the journal at `journal_path`, in the directories of the command's
// plan.
linuxPolicyPublicationRecoveryOps defaultLinuxPolicyPublicationRecoveryOps(
    const sys::fs::PlanDirectories& places, const std::string& journal_path);

// Completes an interrupted publication to "materialized_held", creating the bridge only when it
// is absent and adopting an exact one; `journal` follows every save. The policy file and the
// bridge are in directories of `places`.
sys::Status reconcileLinuxPolicyPublication(const sys::fs::PlanDirectories& places,
                                            records::linuxPolicyPreparationJournal& journal,
                                            const linuxPolicyPublicationRecoveryOps& ops,
                                            uid_t owner_uid, gid_t owner_gid);

// ---- the commands ----------------------------------------------------------------------------

// Everything the two commands act through, replaceable for tests. The run opens each directory
// of its plan once: a file is named to an operation by its directory (of the run's plan) and its
// name there, and a step that reads or acts in several directories takes the plan itself.
struct linuxPolicyFinishOps {
  std::function<uid_t()> euid;
  std::function<sys::Result<config::AgentConfig>()> loadConfig;
  std::function<std::string(const config::AgentConfig&)> journalPath;
  // Whether anything is at the entry (status without following a link).
  std::function<sys::Result<bool>(const sys::fs::PlanDirectory& dir, const std::string& name)>
      exists;
  // The status of what is at the entry (not following a link), nothing when nothing is.
  std::function<sys::Result<std::optional<sys::fs::FileInfo>>(const sys::fs::PlanDirectory& dir,
                                                              const std::string& name)>
      entry;
  std::function<sys::Result<linuxPolicyPreparationRelease>(const sys::fs::PlanDirectory& dir,
                                                           const std::string& name)>
      lock;
  std::function<sys::Result<records::linuxPolicyPreparationJournal>(
      const sys::fs::PlanDirectory& dir, const std::string& name)>
      readJournal;
  std::function<sys::Status(const sys::fs::PlanDirectory& dir, const std::string& name,
                            records::linuxPolicyPreparationJournal& journal)>
      saveJournal;
  std::function<sys::Result<std::string>(const sys::fs::PlanDirectories& places)> candidateHostHash;
  std::function<sys::Result<sys::Json>(
      const sys::fs::PlanDirectories& places, const config::AgentConfig&,
      const records::linuxPolicyPreparationJournal&, const std::string& journal_path)>
      activationRecovery;
  // The bytes of whatever file is at the policy path, not judged as a policy.
  linuxPolicyPlanFileRead policyFile;
  linuxPolicyPlanFileRead policy;
  linuxPolicyPlanFileRead readUnit;
  std::function<sys::Result<release::LinuxRuntimeAttestation>(const config::AgentConfig&)>
      attestation;
  std::function<linuxPolicyPublicationRecoveryOps(const sys::fs::PlanDirectories& places,
                                                  const std::string& journal_path)>
      publication;
  std::function<sys::Status(const sys::fs::PlanDirectories& places, const config::AgentConfig&,
                            const std::string& expected_host_sha256,
                            const records::linuxPolicyPreparationJournal&)>
      cutover;
  std::function<sys::Result<systemd::UnitProperties>(const std::string& unit)> serviceState;
  std::function<sys::Result<readback::linuxPolicyReadbackProcess>(long long pid)> process;
  std::function<sys::Status(const std::string& unit)> restart;
  // The readback operations; the retired-process proof is set by the run.
  readback::linuxNativePolicyReadbackActivationOps readback;
  std::function<sys::Status(const sys::fs::PlanDirectories& places, const std::string& unit_sha256,
                            const readback::linuxNativePolicyReadbackActivationOps& ops,
                            const records::linuxNativePolicyReadbackActivation& activation)>
      finalizeReadback;
  std::function<sys::TimePoint()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
linuxPolicyFinishOps defaultLinuxPolicyFinishOps();

// The cut-over wait: at once, then every poll until it passes or the limit has passed.
inline constexpr std::chrono::seconds kLinuxPolicyCutoverWait{45};
inline constexpr std::chrono::milliseconds kLinuxPolicyCutoverPoll{100};
inline constexpr std::chrono::seconds kLinuxPolicyRecoveryRestartDeadline{45};

sys::Result<sys::Json> LinuxNativePolicyFinishWithOps(bool recover,
                                                      const linuxPolicyFinishOps& ops);

// `linux-native-policy-finalize` (recover false) and `linux-native-policy-recover` (true).
sys::Result<sys::Json> LinuxNativePolicyFinish(bool recover);

}  // namespace harbex::host::preservation
