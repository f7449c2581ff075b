// Undoing a preparation that failed before any policy was observed or published: the outer
// preservation journal and, where one exists, the inner readback activation journal must
// describe one and the same early failure of this device, profile and predecessor; the readback
// channel is then taken down by its own recovery, the predecessor is proven back exactly as it
// was, and only then is the terminal phase "activation_recovered" recorded. Every refusal is a
// HOLD: nothing is replayed or overwritten and both journals keep their phases for an operator.
// The callers hold the preservation lock for the whole run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "host/preservation/runtime.hpp"
#include "host/readback/files.hpp"
#include "host/readback/ops.hpp"
#include "host/records/activation.hpp"
#include "host/records/preparation.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host::preservation {

inline constexpr std::string_view kLinuxPolicyActivationRecoveredPhase =
    records::linuxPolicyPreparationPhase::kActivationRecovered;

// The profile's paths and its main unit.
struct linuxPolicyPreparationProfilePaths {
  std::string ProfileRoot;
  std::string JournalPath;
  std::string SocketDir;
  std::string DropInPath;
  std::string UnitPath;
  std::string UnitName;
};

// The recovery's replaceable operations; the defaults act on the host. A file is named to an
// operation by its directory of the command's plan and its name there; a step that acts in
// several directories takes the plan.
struct linuxPolicyPreparationActivationRecoveryOps {
  std::function<sys::Result<linuxPolicyPreparationProfilePaths>(const config::AgentConfig&)>
      profilePaths;
  std::function<sys::Result<records::linuxPolicyPreparationJournal>(
      const readback::PlanDirectory& dir, const std::string& name)>
      readJournal;
  std::function<sys::Status(const readback::PlanDirectory& dir, const std::string& name,
                            records::linuxPolicyPreparationJournal& journal)>
      saveJournal;
  std::function<sys::Result<std::string>(const readback::PlanDirectory& dir,
                                         const std::string& name)>
      readUnit;
  std::function<sys::Result<records::linuxPolicyActivationJournal>(
      const readback::PlanDirectory& dir, const std::string& name)>
      loadInnerJournal;
  std::function<sys::Status(const readback::PlanDirectories& places,
                            const std::string& journal_path, const std::string& unit_sha256,
                            const readback::linuxNativePolicyReadbackActivationOps& ops)>
      readbackRecovery;
  std::function<sys::Result<linuxPolicyPreparationRuntime>(const readback::PlanDirectories& places,
                                                           const config::AgentConfig&)>
      inspectRuntime;
  std::function<sys::Status(const config::AgentConfig&, long long pid)> health;
  std::function<sys::Status(const readback::PlanDirectory& dir, const std::string& name)> absent;
  readback::linuxNativePolicyReadbackActivationOps readback;
  uid_t OwnerUID = 0;
  gid_t OwnerGID = 0;
  // The wait for the predecessor restarted by the readback recovery: the clock and the pause
  // between two inspections.
  std::function<sys::TimePoint()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// How long a predecessor restarted by the recovery is waited for, and how often it is asked.
inline constexpr std::chrono::seconds kLinuxPolicyRestoredPredecessorWait{45};
inline constexpr std::chrono::milliseconds kLinuxPolicyRestoredPredecessorPoll{100};

linuxPolicyPreparationActivationRecoveryOps defaultLinuxPolicyPreparationActivationRecoveryOps();

// The profile paths of the configuration, with the main unit's path and name.
sys::Result<linuxPolicyPreparationProfilePaths> linuxPolicyPreparationProfilePathsFor(
    const config::AgentConfig& config);

// The hold control document exactly as the readback activation writes it for `lease_id` with
// the recovery reason: one strict document, sorted keys, no trailing byte.
bool validRecoveryControl(std::string_view bytes, std::string_view lease_id);

// The outer phases of a preparation that failed before it observed a policy: what this recovery
// takes on.
bool linuxPolicyPreparationEarlyPhase(std::string_view phase);

// Requires root, then runs the recovery with the default operations, in the directories of the
// calling command's plan.
sys::Result<sys::Json> recoverLinuxPolicyPreparationActivation(
    const readback::PlanDirectories& places, const config::AgentConfig& config,
    const records::linuxPolicyPreparationJournal& journal, const std::string& journal_path);
sys::Result<sys::Json> recoverLinuxPolicyPreparationActivationWithOps(
    const readback::PlanDirectories& places, const config::AgentConfig& config,
    const records::linuxPolicyPreparationJournal& journal, const std::string& journal_path,
    const linuxPolicyPreparationActivationRecoveryOps& ops);

}  // namespace harbex::host::preservation
