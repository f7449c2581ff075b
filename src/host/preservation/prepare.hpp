// The prepare command of an upgrade: before the candidate release is installed, it decides how
// the device's native file-access policy crosses over. An explicit policy file of the running
// predecessor, or the policy of a pending uninstall receipt, is carried as it is; a predecessor
// that enforces an implicit policy has it read back over the temporary readback channel,
// planned by the candidate's own planner into an explicit file, materialized, and published to
// the predecessor's unit through the preservation bridge drop-in, ending "materialized_held"
// with the runtime still held. Every step after the journal exists is journaled first, and
// nothing is undone on failure: the journal tells recovery how far the attempt came.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/planner.hpp"
#include "host/preservation/runtime.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/collector.hpp"
#include "host/readback/files.hpp"
#include "host/readback/ops.hpp"
#include "host/readback/probes.hpp"
#include "host/records/activation.hpp"
#include "host/records/files.hpp"
#include "host/records/preparation.hpp"
#include "sys/cancel.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host::preservation {

// The readiness wait after the maintenance restart.
inline constexpr std::chrono::seconds kLinuxPolicyPrepareReadinessLimit{45};
inline constexpr std::chrono::milliseconds kLinuxPolicyPrepareReadinessPoll{100};

inline constexpr std::string_view kLinuxPolicyPrepareRecoveredMessage =
    "previous preservation attempt recovered; retry is a separate installer invocation";
inline constexpr std::string_view kLinuxPolicyPrepareChangedMessage =
    "native predecessor changed before policy publication; recovery HOLD";

// The three result documents, keys in sorted order.
sys::Json linuxPolicyPreserveExplicitDocument(const std::string& device_id);
sys::Json linuxPolicyPreserveReceiptDocument(
    const policy::linuxNativePolicyPendingReceipt& receipt);
sys::Json linuxPolicyMaterializedHeldDocument(
    const std::string& device_id, const records::linuxPolicyPreparationJournal& journal);

// What prepare acts through. The defaults are the real system; tests swap members to drive each
// leftover, each failure and each phase without a running service. The run opens each directory
// of its plan once: a file is named to an operation by its directory (of the run's plan) and its
// name there, and a step that reads or acts in several directories takes the plan itself.
struct linuxNativePolicyPrepareOps {
  std::function<uid_t()> euid;
  std::function<sys::Result<config::AgentConfig>()> loadConfig;
  sys::Clock clock;
  sys::CancelToken cancel = sys::CancelToken::Never();

  // The preservation records and their directories.
  std::function<sys::Status(const sys::fs::PlanDirectory& dir, const std::string& name,
                            records::linuxPolicyPreparationJournal& journal)>
      readJournal;
  std::function<sys::Status(const sys::fs::PlanDirectory& dir, const std::string& name,
                            records::linuxPolicyPreparationJournal& journal, bool create)>
      writeJournal;
  std::function<sys::Result<bool>(const sys::fs::PlanDirectory& dir, const std::string& name)>
      entryExists;
  // The directory `name` in `parent`.
  std::function<sys::Status(const sys::fs::PlanDirectory& parent, const std::string& name,
                            mode_t mode, uid_t uid, gid_t gid)>
      ensureDirectory;
  // The readback socket directory, of the runtime's owner whatever its mode.
  std::function<sys::Status(const sys::fs::PlanDirectory& parent, const std::string& name,
                            uid_t uid, gid_t gid)>
      ensureSocketDirectory;
  std::function<sys::Result<linuxPolicyPreparationRelease>(const sys::fs::PlanDirectory& dir,
                                                           const std::string& name)>
      lock;

  // Settling what an earlier attempt left.
  std::function<sys::Status(const sys::fs::PlanDirectories& places,
                            const config::AgentConfig& config, const std::string& journal_path)>
      archive;
  // The finish command with recover set; it takes the preservation lock itself.
  std::function<sys::Result<sys::Json>()> recover;

  // What is carried without a readback.
  std::function<sys::Result<policy::linuxNativePolicyPreservation>(
      const sys::fs::PlanDirectories& places, const config::AgentConfig& config)>
      capture;
  policy::UninstalledReceiptLoader uninstalled;

  // The predecessor and the acting candidate.
  std::function<sys::Result<linuxPolicyPreparationRuntime>(const sys::fs::PlanDirectories& places,
                                                           const config::AgentConfig& config)>
      inspect;
  std::function<sys::Status(const config::AgentConfig& config, long long pid)> health;
  std::function<sys::Result<linuxPolicyPreparationCandidate>(
      const sys::fs::PlanDirectories& places)>
      candidate;

  // The temporary readback channel.
  readback::linuxNativePolicyReadbackActivationOps
      activationOps;  // the precondition is prepare's own
  std::function<sys::Result<records::linuxNativePolicyReadbackActivation>(
      const sys::fs::PlanDirectories& places,
      const readback::linuxNativePolicyReadbackActivationOps& ops,
      const records::linuxNativePolicyReadbackActivationPlan& plan)>
      activate;
  std::function<sys::Result<readback::linuxPolicyReadbackSocketID>(
      const sys::fs::PlanDirectory& dir, const std::string& name, uid_t uid)>
      socketIdentity;
  std::function<sys::Result<std::vector<long long>>(long long pid)> childPIDs;
  std::function<sys::Result<readback::linuxPolicyReadbackProcess>(long long pid)> processFor;
  std::function<sys::Result<readback::linuxPolicyReadbackObservation>(
      const sys::fs::PlanDirectories& places, const readback::linuxPolicyReadbackBinding& binding)>
      collect;
  std::function<sys::Status(const sys::fs::PlanDirectories& places,
                            const readback::linuxNativePolicyReadbackActivationOps& ops,
                            const records::linuxNativePolicyReadbackActivation& activation)>
      bind;
  std::function<sys::Status(const sys::fs::PlanDirectories& places,
                            const std::string& current_unit_sha256,
                            const readback::linuxNativePolicyReadbackActivationOps& ops,
                            const records::linuxNativePolicyReadbackActivation& activation)>
      detach;

  // Planning and publication.
  std::function<sys::Result<linuxObservedPolicyPlan>(
      const std::string& node, const std::string& planner, sys::TimePoint now,
      const readback::linuxPolicyReadbackObservation& observation)>
      plan;
  std::function<sys::Status(const readback::linuxPolicyReadbackObservation& observation)>
      stillMatches;
  // Whether the policy file may be created there (judged before its intent is recorded).
  std::function<sys::Status(const std::string& path, long long runtime_uid,
                            const std::string& config_directory)>
      judgeDestination;
  std::function<sys::Result<sys::fs::FileInfo>(const std::string& path, std::string_view bytes,
                                               long long runtime_uid,
                                               const std::string& config_directory)>
      createPolicy;
  std::function<std::string(const std::string& policy_path)> bridgeText;
  std::function<sys::Status(const sys::fs::PlanDirectory& dir, const std::string& name,
                            std::string_view bytes)>
      createBridge;
  std::function<sys::Result<records::linuxPolicyActivationFileRead>(
      const sys::fs::PlanDirectory& dir, const std::string& name)>
      readBridge;
  std::function<sys::Status(const sys::fs::PlanDirectories& places)> preflight;
};

// The real system, with `uninstalled` as the finder of a pending uninstall receipt.
linuxNativePolicyPrepareOps defaultLinuxNativePolicyPrepareOps(
    const policy::UninstalledReceiptLoader& uninstalled = policy::noPendingUninstallReceipt);

// The prepare guard the readback activation asks before it changes anything and again before
// its restart: the predecessor, inspected again (in the directories of the run's plan), is still
// the one of `snapshot` and healthy.
sys::Status linuxPolicyPreparePrecondition(const linuxNativePolicyPrepareOps& ops,
                                           const sys::fs::PlanDirectories& places,
                                           const config::AgentConfig& config,
                                           const linuxPolicyPreparationRuntime& snapshot);

// The readback binding of the collector for the activation record and the snapshot.
readback::linuxPolicyReadbackBinding linuxPolicyPrepareReadbackBinding(
    const config::AgentConfig& config, const linuxPolicyPreparationRuntime& snapshot,
    const records::linuxNativePolicyReadbackActivation& activation);

// `linux-native-policy-prepare`: the result document to print.
sys::Result<sys::Json> LinuxNativePolicyPrepareWithOps(const linuxNativePolicyPrepareOps& ops);
sys::Result<sys::Json> LinuxNativePolicyPrepare(
    const policy::UninstalledReceiptLoader& uninstalled = policy::noPendingUninstallReceipt);

}  // namespace harbex::host::preservation
