// The proof that a reinstalled candidate enforces exactly the policy an uninstall kept: once the
// candidate runs under its startup hold and is ready, one readback through that hold (no
// temporary channel, no restart, no reload) is compared with the receipt, and the receipt moves
// from "uninstalled" to "verified". The hold stays until the finalize releases it. Everything
// reads, except the one replacement of the receipt at the end of a successful proof.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/runtime.hpp"
#include "host/readback/collector.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host::uninstall {

// ---- the held candidate readback -------------------------------------------------------------

// The reads the held readback makes, replaceable in tests.
struct linuxPolicyHeldReadbackOps {
  // The marker's bytes by an ordinary read of its path.
  std::function<sys::Result<std::string>(const std::string& path)> readMarker;
  // The digest of a protected file (the drop-in).
  std::function<sys::Result<std::string>(const std::string& path)> hash;
  std::function<sys::Result<policy::NativePolicyFileSnapshot>(const std::string& path)> readUnit;
  std::function<sys::Result<readback::linuxPolicyReadbackObservation>(
      const readback::linuxPolicyReadbackBinding&)>
      collect;
  std::function<sys::Result<policy::NativePolicyFileSnapshot>(const std::string& path)> readPolicy;
  std::function<sys::Result<std::string>(const config::AgentConfig& config)> configDigest;
};
linuxPolicyHeldReadbackOps defaultLinuxPolicyHeldReadbackOps();

// The binding a readback through the candidate's hold is held to: the snapshot's identities,
// the hold's files as the receipt recorded them and the drop-in digest just taken.
readback::linuxPolicyReadbackBinding linuxPolicyHeldBinding(
    const config::AgentConfig& config, const policy::linuxNativePolicyPreservation& captured,
    const readback::linuxPolicyReadbackExpectedPolicy& expected,
    const linuxPolicyUninstallPreservation& receipt,
    const preservation::linuxPolicyPreparationRuntime& snapshot, const std::string& drop_in_sha256);

// One readback through the hold already in place on the candidate, with the hold's marker,
// drop-in and the unit proved unchanged before it and the policy file and configuration after
// it. Reads only.
sys::Result<readback::linuxPolicyReadbackObservation> collectHeldLinuxUninstallCandidateReadback(
    const config::AgentConfig* config, const policy::linuxNativePolicyPreservation* captured,
    const readback::linuxPolicyReadbackExpectedPolicy& expected,
    const linuxPolicyUninstallPreservation* receipt,
    const preservation::linuxPolicyPreparationRuntime& snapshot);
sys::Result<readback::linuxPolicyReadbackObservation>
collectHeldLinuxUninstallCandidateReadbackWithOps(
    const linuxPolicyHeldReadbackOps& ops, const config::AgentConfig* config,
    const policy::linuxNativePolicyPreservation* captured,
    const readback::linuxPolicyReadbackExpectedPolicy& expected,
    const linuxPolicyUninstallPreservation* receipt,
    const preservation::linuxPolicyPreparationRuntime& snapshot);

// ---- the verification ------------------------------------------------------------------------

// Everything the verification asks of the system, replaceable in tests; the defaults are the
// real ones.
struct linuxPolicyReinstallOps {
  std::function<bool()> root;  // the effective user is root
  std::function<sys::Result<config::AgentConfig>()> loadConfig;
  // The loader, through the private directory the verification acts in.
  std::function<sys::Result<std::optional<linuxPolicyUninstallPreservation>>(
      const config::AgentConfig&, const linuxPolicyPrivateDirectory&)>
      loadReceipt;
  // The candidate binding of the startup hold (receipt, lifecycle id, host digest, bundle digest,
  // sequence, transaction, runtime path).
  std::function<sys::Status(const linuxPolicyUninstallPreservation&, const std::string&,
                            const std::string&, const std::string&, unsigned long long,
                            const release::LinuxRuntimeTransaction&, const std::string&)>
      candidateBinding;
  // The running executable is the host of the record's slot, bound to the bundle.
  std::function<sys::Status(const release::HostReleaseRecord& record,
                            const std::string& bundle_sha256)>
      selfCheck;
  // The installer transaction's proof for a required status.
  std::function<sys::Result<release::LinuxRuntimeTransaction>(
      const release::LinuxRuntimeTransaction&, std::string_view status,
      const release::HostReleaseRecord& record)>
      transaction;
  std::function<sys::Result<std::optional<linuxPolicyUninstallActive>>(
      const linuxPolicyPrivateDirectory&)>
      pointer;
  std::function<sys::Result<policy::linuxNativePolicyPreservation>(const config::AgentConfig&)>
      capture;
  std::function<sys::Result<std::string>(const config::AgentConfig&)> configDigest;
  // The preservation journal reads or is absent; its content is not used.
  std::function<sys::Status(const config::AgentConfig&)> journal;
  std::function<sys::Result<preservation::linuxPolicyPreparationRuntime>(
      const config::AgentConfig&, const preservation::linuxPolicyPreparationCandidateRelease&)>
      inspect;
  std::function<sys::Status(const config::AgentConfig&, long long pid)> health;
  std::function<sys::Result<readback::linuxPolicyReadbackObservation>(
      const config::AgentConfig&, const policy::linuxNativePolicyPreservation&,
      const readback::linuxPolicyReadbackExpectedPolicy&, const linuxPolicyUninstallPreservation&,
      const preservation::linuxPolicyPreparationRuntime&)>
      collect;
  // Replaces the receipt of `in_hand`'s lifecycle in the private directory with `next` while the
  // file still holds `in_hand`.
  std::function<sys::Status(const linuxPolicyPrivateDirectory& dir,
                            const linuxPolicyUninstallPreservation& in_hand,
                            const linuxPolicyUninstallPreservation& next)>
      commit;
};
linuxPolicyReinstallOps defaultLinuxPolicyReinstallOps();

// The candidate's runtime as a reinstall receipt binds it: the release and the activated
// installer transaction the receipt's candidate fields name, and the hold's two paths.
preservation::linuxPolicyPreparationCandidateRelease linuxPolicyCandidateRelease(
    const linuxPolicyUninstallPreservation& receipt);

// Verifies the held candidate against a receipt whose candidate fields are set, and records
// "verified" with the fresh report's digest. Every refusal leaves the receipt as it was. The
// pointer and the receipt are read and written through `private_dir` when the command opened
// it, else through the private directory of the configuration the verification loads.
sys::Result<sys::Json> verifyLinuxNativePolicyCandidate(
    const linuxPolicyUninstallPreservation& receipt);
sys::Result<sys::Json> verifyLinuxNativePolicyCandidateWithOps(
    const linuxPolicyReinstallOps& ops, const linuxPolicyPrivateDirectory* private_dir,
    const linuxPolicyUninstallPreservation& receipt);

// What install-host calls once the held candidate reported ready: the pending lifecycle
// `transaction_id` is bound to this candidate release, this bundle and this activated installer
// transaction, run from that release's own slot, and its readback proves the kept policy. The
// result document: schema, status "reinstall_verified", transaction_id, device_id and
// device_epoch (as the candidate reported them), policy_sha256 and candidate_host_sha256.
// `private_dir` is the installation's own.
sys::Result<sys::Json> LinuxNativePolicyUninstallVerifyReinstall(
    const linuxPolicyPrivateDirectory& private_dir, const std::string& transaction_id,
    const std::string& bundle_sha256, const release::HostReleaseRecord& candidate,
    const release::LinuxRuntimeTransaction& transaction);
sys::Result<sys::Json> LinuxNativePolicyUninstallVerifyReinstallWithOps(
    const linuxPolicyReinstallOps& ops, const linuxPolicyPrivateDirectory& private_dir,
    const std::string& transaction_id, const std::string& bundle_sha256,
    const release::HostReleaseRecord& candidate,
    const release::LinuxRuntimeTransaction& transaction);

// The same proof again for a lifecycle whose verification already recorded "verified" for this
// candidate: install-host, killed once that record was written and before the release was
// marked active, finds the candidate still running under its hold and completes the
// installation only when the candidate running now reads back, through that same hold, exactly
// what was verified. Nothing is recorded: the receipt stays "verified" for finalize. Refused for
// a receipt in any other phase, or one without the verification's report digest.
sys::Status LinuxNativePolicyConfirmReinstall(const linuxPolicyPrivateDirectory& private_dir,
                                              const std::string& transaction_id,
                                              const std::string& bundle_sha256,
                                              const release::HostReleaseRecord& candidate,
                                              const release::LinuxRuntimeTransaction& transaction);
sys::Status LinuxNativePolicyConfirmReinstallWithOps(
    const linuxPolicyReinstallOps& ops, const linuxPolicyPrivateDirectory& private_dir,
    const std::string& transaction_id, const std::string& bundle_sha256,
    const release::HostReleaseRecord& candidate,
    const release::LinuxRuntimeTransaction& transaction);

}  // namespace harbex::host::uninstall
