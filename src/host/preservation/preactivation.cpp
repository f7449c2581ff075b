/*
 * Recovers a preparation whose journal says activation recovery is required, on the authority of a
 * signed delivery that must match the release now running. Control passes through an ops table of
 * callbacks, one per outside step: root check, delivery verification, configuration, lock,
 * journal, candidate, release metadata, and last the recovery itself. Each step returns its error
 * at once, so the recovery is reached only when every check has held. The delivery's archive
 * digest and sequence tie the verified envelope to the running slot, and the candidate's host
 * digest ties that slot to the journal check.
 */
#include "host/preservation/preactivation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "host/preservation/activation_recovery.hpp"
#include "host/records/checks.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/release/runtime_transaction.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"

namespace harbex::host::preservation {

namespace {

using PreparationPhase = records::linuxPolicyPreparationPhase;

namespace fs = sys::fs;
namespace path = sys::path;
namespace process = sys::process;

// What the verifier may print is kept up to this bound and then dropped unread by anyone: it
// is never shown, so it only has to be drained.
constexpr size_t kVerifierOutputBound = 64 * 1024;

constexpr std::string_view kHoldJournal =
    "pre-activation recovery HOLD: journal is not the exact candidate-bound early failure";

// Judges form alone, before any file is opened: a zero sequence or size counts as absent, and a
// 39-character source commit fails. Whether the values are true is left to the verifier.
bool complete(const linuxPreactivationDelivery& d) {
  return !d.Version.empty() && d.SourceCommit.size() == 40 &&
         records::sha256Hex(d.ArtifactSHA256) && records::sha256Hex(d.InstallerSHA256) &&
         d.Sequence != 0 && d.ArtifactSize != 0 && d.InstallerSize != 0 && !d.PinnedSPKI.empty() &&
         records::absClean(d.Envelope) && records::absClean(d.Verifier) &&
         records::absClean(d.PublicKey) && records::absClean(d.Checkpoint);
}

// The verifier runs as root with the agent's own environment; nothing of the delivery reaches
// a shell, and its words are never shown, so a hostile envelope cannot speak through it.
sys::Status runReleaseVerifier(const linuxPreactivationDelivery& delivery) {
  process::RunOptions options;
  options.spawn.argv.emplace_back(kLinuxPreactivationInterpreter);
  // The list is a temporary that lives until the loop ends, so its strings can be moved out rather
  // than copied.
  for (std::string& arg : linuxPreactivationVerifierArguments(delivery)) {
    options.spawn.argv.push_back(std::move(arg));
  }
  options.spawn.env = process::Environ();
  options.spawn.stdin_fd = -1;
  options.max_output = kVerifierOutputBound;
  auto run = process::Run(options);
  // A run that could not be carried out and one that ended badly get the same words, and the run's
  // own error is not passed on.
  if (!run || !run->Outcome()) {
    return sys::Failf("pre-activation recovery signed delivery verification failed");
  }
  return sys::Ok();
}

// The slot the running executable was unpacked into must still be the delivered release.
sys::Status verifyCandidateRelease(const linuxPreactivationDelivery& delivery,
                                   const linuxPreactivationRecoveryOps& ops) {
  const std::string executable = HX_TRY(ops.Executable());
  // Two steps up from the executable give the slot: "/r/slot/bin/agent" becomes "/r/slot/bin",
  // then "/r/slot", where the metadata is looked up.
  const std::string bytes = HX_TRY(ops.CandidateMetadata(path::Dir(path::Dir(executable))));
  constexpr std::string_view changed = "pre-activation recovery candidate release binding changed";
  auto value = sys::Decode(bytes);
  if (!value) return sys::Fail(sys::Error::WithCause(std::string(changed), value.error()));
  auto metadata = release::LinuxSlotMetadata::FromJson(*value);
  if (!metadata) return sys::Fail(sys::Error::WithCause(std::string(changed), metadata.error()));
  // Both must match: a sequence alone would accept another archive carrying the same number.
  if (metadata->Sequence != delivery.Sequence ||
      metadata->ArchiveSHA256 != delivery.ArtifactSHA256) {
    return sys::Failf("{}", changed);
  }
  return sys::Ok();
}

}  // namespace

// The verifier's path comes first because the caller puts the interpreter before it, making it the
// script to run. Each value is an argument of its own, so spaces in a path need no quoting. The
// edition is fixed, so a delivery cannot choose it.
std::vector<std::string> linuxPreactivationVerifierArguments(const linuxPreactivationDelivery& d) {
  return {d.Verifier,
          "--envelope",
          d.Envelope,
          "--public-key",
          d.PublicKey,
          "--pinned-spki",
          d.PinnedSPKI,
          "--edition",
          "standard",
          "--version",
          d.Version,
          "--sequence",
          std::to_string(d.Sequence),
          "--source-commit",
          d.SourceCommit,
          "--artifact-sha256",
          d.ArtifactSHA256,
          "--artifact-size",
          std::to_string(d.ArtifactSize),
          "--installer-sha256",
          d.InstallerSHA256,
          "--installer-size",
          std::to_string(d.InstallerSize),
          "--checkpoint",
          d.Checkpoint};
}

// Walks from the file up to its topmost directory, because whoever can write to a parent can
// replace what lies below it. For "/etc/a/key" the entries are "/etc/a/key", "/etc/a", "/etc" and
// "/", in that order.
sys::Status verifyLinuxRootProtectedRegular(const std::string& file) {
  // Every entry is judged from one status each, taken before any is judged, so that a link
  // anywhere on the way reads as unavailable whatever else is wrong.
  std::vector<fs::FileInfo> entries;
  for (std::string entry = path::Clean(file);; entry = path::Dir(entry)) {
    auto info = fs::Lstat(entry);
    if (!info || info->IsSymlink()) {
      return sys::Failf("pre-activation recovery trust path is unavailable");
    }
    entries.push_back(*info);
    if (entry == path::Dir(entry)) break;  // "/" (or "." for a relative path)
  }
  for (const fs::FileInfo& info : entries) {
    // A sticky directory may be writable by others, since there only root or an entry's or the
    // directory's owner can rename or remove an entry, and the entry below must itself be root's.
    // So a root-owned 1777 directory passes, while 0775 fails because 0775 & 022 is 020. A file
    // gets no such exception.
    const bool sticky_dir = info.IsDir() && (info.mode & S_ISVTX) != 0;
    if (info.uid != 0 || ((info.mode & 022) != 0 && !sticky_dir)) {
      return sys::Failf("pre-activation recovery trust path is not root protected");
    }
  }
  // The front entry is the file itself, as the walk stores it first, and at least one entry exists
  // once the loop has ended. An empty file is refused too.
  if (!entries.front().IsRegular() || entries.front().size < 1) {
    return sys::Failf("pre-activation recovery trust file is not regular");
  }
  return sys::Ok();
}

// The verifier is executed as root, so its path, key, pin and protection are settled before it
// runs. Paths are compared after cleaning, so a doubled slash makes no difference here, but the
// pin must be equal as text.
sys::Status verifyLinuxPreactivationDeliveryWithTrust(const std::string& verifier,
                                                      const std::string& public_key,
                                                      const std::string& checkpoint,
                                                      const std::string& pinned,
                                                      const linuxPreactivationDelivery& delivery) {
  if (path::Clean(delivery.Verifier) != path::Clean(verifier) ||
      path::Clean(delivery.PublicKey) != path::Clean(public_key) || delivery.PinnedSPKI != pinned) {
    return sys::Failf(
        "pre-activation recovery trust roots are not the Standard installation trust roots");
  }
  if (path::Clean(delivery.Checkpoint) != path::Clean(checkpoint)) {
    return sys::Failf(
        "pre-activation recovery checkpoint is not the Standard installation checkpoint");
  }
  if (!complete(delivery)) {
    return sys::Failf("pre-activation recovery signed-delivery binding is incomplete");
  }
  // The envelope has no fixed location to be compared with, so its protection is checked here and
  // its content is left to the verifier.
  for (const std::string* file :
       {&delivery.Envelope, &delivery.Verifier, &delivery.PublicKey, &delivery.Checkpoint}) {
    HX_TRY(verifyLinuxRootProtectedRegular(*file));
  }
  return runReleaseVerifier(delivery);
}

sys::Status verifyLinuxPreactivationDelivery(const linuxPreactivationDelivery& delivery) {
  return verifyLinuxPreactivationDeliveryWithTrust(
      std::string(kLinuxPreactivationVerifierPath), std::string(kLinuxPreactivationPublicKeyPath),
      std::string(kLinuxPreactivationCheckpointPath), std::string(kLinuxPreactivationPinnedSPKI),
      delivery);
}

// Accepts a journal only if it names the predecessor as its own candidate, differs from the
// running executable, and holds no activation, bridge or observation. With predecessor digest A
// and running digest B, a journal of candidate A and original A passes; candidate B, or a running
// digest of A, is held. The null test comes first because the later conditions read through the
// pointer.
sys::Status validateLinuxPreactivationJournal(const records::linuxPolicyPreparationJournal* journal,
                                              const std::string& candidate_sha256) {
  // Only a preparation of the predecessor's own executable is this command's to recover: one
  // run by a new release names that release as candidate, and the ordinary recovery, run by
  // that very executable, is the one that may act on it.
  if (journal == nullptr || !records::sha256Hex(candidate_sha256) ||
      journal->Phase != PreparationPhase::kActivationRecoveryRequired ||
      journal->CandidateHostHash != journal->OriginalGoHash ||
      !records::sha256Hex(journal->OriginalGoHash) || journal->OriginalGoHash == candidate_sha256 ||
      journal->Activation != records::linuxNativePolicyReadbackActivation{} ||
      journal->Bridge != records::linuxPolicyActivationFile{} || !journal->NoObservation()) {
    return sys::Failf("{}", kHoldJournal);
  }
  return sys::Ok();
}

linuxPreactivationRecoveryOps defaultLinuxPreactivationRecoveryOps() {
  linuxPreactivationRecoveryOps ops;
  ops.EffectiveUID = [] { return ::geteuid(); };
  ops.VerifyDelivery = verifyLinuxPreactivationDelivery;
  ops.LoadConfig = config::LoadAgentConfig;
  ops.Lock = lockLinuxPolicyPreparation;
  ops.ReadJournal = readLinuxPolicyPreparationJournal;
  ops.Candidate = nativePolicyPreactivationCandidate;
  ops.Executable = [] { return process::Executable(); };
  ops.CandidateMetadata = release::readLinuxPreactivationCandidateMetadata;
  // The directories are planned when recovery is called, not when this table is built.
  ops.RecoverActivation = [](const config::AgentConfig& config,
                             const records::linuxPolicyPreparationJournal& journal,
                             const std::string& journal_path) {
    return recoverLinuxPolicyPreparationActivation(sys::fs::PlanDirectories(), config, journal,
                                                   journal_path);
  };
  return ops;
}

sys::Result<sys::Json> LinuxNativePolicyRecoverPreactivation(
    const linuxPreactivationDelivery& delivery) {
  return LinuxNativePolicyRecoverPreactivationWithOps(delivery,
                                                      defaultLinuxPreactivationRecoveryOps());
}

sys::Result<sys::Json> LinuxNativePolicyRecoverPreactivationWithOps(
    const linuxPreactivationDelivery& delivery, const linuxPreactivationRecoveryOps& ops) {
  if (ops.EffectiveUID() != 0) return sys::Failf("pre-activation recovery requires root");
  // The delivery is proven before anything of the host is read: until then the executable
  // running is nobody's.
  HX_TRY(ops.VerifyDelivery(delivery));
  const config::AgentConfig config = HX_TRY(ops.LoadConfig());
  // The lock is taken before the journal is read and held through the recovery, so another holder
  // of the same lock cannot change the journal between its check and its use. A journal
  // "/p/j.json" is guarded by "/p/j.json.lock".
  const std::string journal_path = records::linuxPolicyPreparationPaths(config).JournalPath;
  // Released on every way out, the activation recovery's own included.
  linuxPolicyPreparationLockHeld lock(HX_TRY(ops.Lock(journal_path + ".lock")));

  records::linuxPolicyPreparationJournal journal;
  HX_TRY(ops.ReadJournal(journal_path, journal));
  const linuxPolicyPreparationCandidate candidate = HX_TRY(ops.Candidate());
  // The slot is tied to the delivery before the candidate's digest is used to judge the journal;
  // otherwise that digest could belong to a release the delivery does not cover.
  HX_TRY(verifyCandidateRelease(delivery, ops));
  HX_TRY(validateLinuxPreactivationJournal(&journal, candidate.HostSHA256));

  sys::Json result = HX_TRY(ops.RecoverActivation(config, journal, journal_path));
  // Added only after recovery has succeeded, so a result with these keys names the delivery it was
  // done under. Sorting comes last so that they take their place among the recovery's own keys.
  result["delivery_sequence"] = delivery.Sequence;
  result["candidate_sha256"] = candidate.HostSHA256;
  result["artifact_sha256"] = delivery.ArtifactSHA256;
  return sys::SortKeys(std::move(result));
}

}  // namespace harbex::host::preservation
