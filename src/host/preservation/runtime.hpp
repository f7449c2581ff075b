// What the preservation commands prove before they touch the running service: who is acting (the
// installer slot's native host, a candidate bound to its slot and bundle) and what is running
// (the predecessor service, snapshotted from its unit, systemd, the process table and its
// release slot, with an idle connected runtime), and that a readback saw those same processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/readback/collector.hpp"
#include "host/records/activation.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"
#include "sys/time.hpp"

namespace harbex::host::preservation {

// The predecessor as inspected; all fields are set together on success, and a caller never uses
// a snapshot whose inspection failed. Its main process and runtime child are its runtime identity;
// its executables are the unit's ExecStart executable (HostPath, the bound release's path) and
// the runtime child's (NodePath); its current-release link is the transaction root joined with
// "current". A readback binding takes the executables and the link over whole.
struct linuxPolicyPreparationRuntime : records::linuxPolicyRuntimeIdentity,
                                       readback::linuxPolicyRuntimeExecutables,
                                       readback::linuxPolicyCurrentReleaseLink {
  config::AgentConfig Config;
  std::string UnitPath;
  std::string UnitSHA256;     // of UnitBytes, lower case
  std::string EntryResolved;  // the runtime entry script, every link resolved
  std::string Entry;          // the runtime child's second argument as passed
  std::string EntrySHA256;
  std::string PolicyPath;  // the explicit policy checked when one is expected; else empty
  std::string UnitBytes;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  systemd::UnitProperties Properties;  // the sixteen systemd properties read
};

// ---- who is acting ---------------------------------------------------------------------------

// What the installer-slot self check proves of the running executable.
struct linuxPolicyPreparationCandidate {
  std::string PlannerScript;  // the slot's "dist/src/native-file-policy.js"
  std::string HostSHA256;     // of the running executable, as its slot's manifest binds it
};

// The slot directory's metadata bytes.
using linuxPolicySlotMetadataReader = std::function<sys::Result<std::string>(const std::string&)>;
// The SHA-256 of a file of the slot (path, slot).
using linuxPolicySlotHashReader =
    std::function<sys::Result<std::string>(const std::string& path, const std::string& slot)>;

// The running executable must be the native host of a slot whose manifest binds its bytes and
// the two planner scripts.
sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidateWithReaders(
    const linuxPolicySlotMetadataReader& metadata, const linuxPolicySlotHashReader& hash);
// The same check of a given executable path in place of the running one.
sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidateFor(
    const std::string& executable, const linuxPolicySlotMetadataReader& metadata,
    const linuxPolicySlotHashReader& hash);
// With the published slot's readers (metadata by readLinuxSlotMetadata, protected hashes).
sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidate();
// The same, the hashed files' directories taken from the command's plan.
sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidateIn(
    const sys::fs::PlanDirectories& places);
// With the readers of the installer's private temporary tree (pre-activation recovery).
sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreactivationCandidate();

// Binds a candidate host executable to its published slot: the slot two levels above it must
// name `sequence`, the bundle `bundle_sha256` and the host's SHA-256, and the host's protected
// bytes must still hash to it.
sys::Status verifyLinuxBundleCandidate(const std::string& host_path, const std::string& host_sha256,
                                       unsigned long long sequence,
                                       const std::string& bundle_sha256);

// ---- the runtime's health --------------------------------------------------------------------

inline constexpr size_t kLinuxPolicyPreparationHealthMaxBytes = 131072;
inline constexpr std::chrono::seconds kLinuxPolicyPreparationHealthMaxAge{20};

// The configuration's health file, written by the runtime process `pid` (and owned by its
// user), reports the device connected and idle, at most 20 s ago.
sys::Status linuxPolicyPreparationHealth(const config::AgentConfig& config, long long pid);
// The same against the time `now`.
sys::Status linuxPolicyPreparationHealthAt(const config::AgentConfig& config, long long pid,
                                           sys::TimePoint now);

// ---- what is running -------------------------------------------------------------------------

// The candidate release a reinstalled service must run: its release record, the installer
// transaction that activated it, and the paths its candidate startup hold names in the unit.
struct linuxPolicyPreparationCandidateRelease {
  release::HostReleaseRecord Release;
  std::optional<release::LinuxRuntimeTransaction> Transaction;
  std::string HoldControlPath;
  std::string HoldSocketPath;
};

// Inspects the running predecessor service; the first failed check ends it. Without a candidate
// the release is the attested active one and the service must carry no readback variables;
// with one, the release is the candidate's, proven by its "activated" transaction, and the
// service must carry exactly the candidate hold's control and socket paths.
sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationRuntimeBound(
    const config::AgentConfig& config, bool explicit_policy,
    const linuxPolicyPreparationCandidateRelease* candidate);
// No explicit policy expected, no candidate; the files read are in directories of the command's
// plan, so that a command inspecting again reads through the directories it opened.
sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationRuntimeIn(
    const sys::fs::PlanDirectories& places, const config::AgentConfig& config);
// No candidate.
sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationRuntimeMode(
    const config::AgentConfig& config, bool explicit_policy);
sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationCandidateRuntime(
    const config::AgentConfig& config, bool explicit_policy,
    const linuxPolicyPreparationCandidateRelease& candidate);

// The one runtime child of process `pid`, as the task children lists under `proc_root` name it
// ("/proc" outside tests).
sys::Result<long long> linuxPolicyPreparationRuntimeChild(const std::string& proc_root,
                                                          long long pid);

// Binds a readback to the snapshot's runtime: the host and runtime executables with their
// digests, the release entry as resolved and as passed, the current link, and the runtime user.
void bindLinuxPolicyReadbackRuntime(readback::linuxPolicyReadbackBinding& binding,
                                    const linuxPolicyPreparationRuntime& snapshot);

// The processes a readback observed are still those processes (reads only).
sys::Status linuxPreparationProcessStillMatches(
    const readback::linuxPolicyReadbackObservation& observation);

}  // namespace harbex::host::preservation
