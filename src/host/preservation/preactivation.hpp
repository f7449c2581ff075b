// Recovery of a preparation that the predecessor's own executable started and that failed while
// its temporary readback was being activated, run by a newly delivered release candidate that
// the installer has unpacked but not activated. The candidate has no standing of its own on
// the host, so its authority comes from the signed delivery: the delivery's parameters must
// name the host's fixed trust roots, and the trusted release verifier must accept them, before
// the preservation lock is even taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/preservation/runtime.hpp"
#include "host/preservation/state.hpp"
#include "host/records/activation.hpp"
#include "host/records/preparation.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host::preservation {

// The host's trust roots of a Standard installation.
inline constexpr std::string_view kLinuxPreactivationVerifierPath =
    "/etc/harbex-install-trust/harbex-linux-release-verifier.py";
inline constexpr std::string_view kLinuxPreactivationPublicKeyPath =
    "/etc/harbex-install-trust/release-2026-09-ed25519.pub.pem";
inline constexpr std::string_view kLinuxPreactivationCheckpointPath =
    "/etc/harbex-install-trust/standard-release-checkpoint.json";
// The SHA-256 of the release signing key's subject public key information, fixed when the agent
// is built (HARBEX_RELEASE_PINNED_SPKI): the installer passes the same value, and a delivery
// naming any other key is refused before its verifier runs.
inline constexpr std::string_view kLinuxPreactivationPinnedSPKI = HARBEX_RELEASE_PINNED_SPKI;
// The interpreter of the release verifier.
inline constexpr std::string_view kLinuxPreactivationInterpreter = "/usr/bin/python3";

// The signed delivery as the installer passes it, one value per --recovery-* flag.
struct linuxPreactivationDelivery {
  std::string Envelope;
  std::string Verifier;
  std::string PublicKey;
  std::string Checkpoint;
  std::string PinnedSPKI;
  std::string Version;
  std::string SourceCommit;
  std::string ArtifactSHA256;
  std::string InstallerSHA256;
  uint64_t Sequence = 0;
  uint64_t ArtifactSize = 0;
  uint64_t InstallerSize = 0;
};

// The release verifier's argument list after the interpreter: the paths exactly as given.
std::vector<std::string> linuxPreactivationVerifierArguments(
    const linuxPreactivationDelivery& delivery);

// The path and each parent up to "/" are no links and root's, writable by no one else (a
// directory with the sticky bit excepted), and the path is a regular file of at least a byte.
sys::Status verifyLinuxRootProtectedRegular(const std::string& path);

// The delivery names exactly these trust roots, is complete, its files are root protected, and
// the release verifier run on it exits 0.
sys::Status verifyLinuxPreactivationDeliveryWithTrust(const std::string& verifier,
                                                      const std::string& public_key,
                                                      const std::string& checkpoint,
                                                      const std::string& pinned,
                                                      const linuxPreactivationDelivery& delivery);
// The same with the host's fixed trust roots.
sys::Status verifyLinuxPreactivationDelivery(const linuxPreactivationDelivery& delivery);

// The journal is exactly the early failure of a preparation run by the predecessor's own
// executable, and the recovering executable (`candidate_sha256`) is another one. Null: no
// journal.
sys::Status validateLinuxPreactivationJournal(const records::linuxPolicyPreparationJournal* journal,
                                              const std::string& candidate_sha256);

// What the command does, replaceable for tests; every member is set by the defaults.
struct linuxPreactivationRecoveryOps {
  std::function<uid_t()> EffectiveUID;
  std::function<sys::Status(const linuxPreactivationDelivery&)> VerifyDelivery;
  std::function<sys::Result<config::AgentConfig>()> LoadConfig;
  std::function<sys::Result<linuxPolicyPreparationRelease>(const std::string& lock_path)> Lock;
  std::function<sys::Status(const std::string& path,
                            records::linuxPolicyPreparationJournal& journal)>
      ReadJournal;
  std::function<sys::Result<linuxPolicyPreparationCandidate>()> Candidate;
  std::function<sys::Result<std::string>()> Executable;
  std::function<sys::Result<std::string>(const std::string& slot)> CandidateMetadata;
  std::function<sys::Result<sys::Json>(const config::AgentConfig& config,
                                       const records::linuxPolicyPreparationJournal& journal,
                                       const std::string& journal_path)>
      RecoverActivation;
};
linuxPreactivationRecoveryOps defaultLinuxPreactivationRecoveryOps();

// The command: the activation recovery's document with "delivery_sequence",
// "candidate_sha256" and "artifact_sha256" added.
sys::Result<sys::Json> LinuxNativePolicyRecoverPreactivation(
    const linuxPreactivationDelivery& delivery);
sys::Result<sys::Json> LinuxNativePolicyRecoverPreactivationWithOps(
    const linuxPreactivationDelivery& delivery, const linuxPreactivationRecoveryOps& ops);

}  // namespace harbex::host::preservation
