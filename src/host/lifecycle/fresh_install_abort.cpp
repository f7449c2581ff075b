#include "host/lifecycle/fresh_install_abort.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "host/config/agent_config.hpp"
#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/lifecycle/agent_readiness.hpp"
#include "host/lifecycle/install.hpp"
#include "host/lifecycle/install_recovery.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/record_reads.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/proc.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::lifecycle {

namespace {

constexpr int kMaxAncestors = 128;

}  // namespace

// ---- records ----------------------------------------------------------------------------------

sys::Json linuxFreshAbortReceipt::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<linuxFreshAbortReceipt> linuxFreshAbortReceipt::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<linuxFreshAbortReceipt>(value);
}

// ---- the shared primitives --------------------------------------------------------------------

sys::Result<linuxFreshProcess> linuxFreshProcessIdentity(long long pid) {
  const std::string text = HX_TRY(sys::proc::ReadStat(pid));
  auto stat = sys::proc::ParseStat(text);
  if (!stat) {
    switch (stat.error().fault) {
      case sys::proc::StatFault::kNoCommand:
        return sys::Failf("invalid installer process identity");
      case sys::proc::StatFault::kShort:
        return sys::Failf("incomplete installer process identity");
      case sys::proc::StatFault::kBadParent:
        return sys::Fail(stat.error().cause);
    }
  }
  return linuxFreshProcess{stat->ppid, stat->start_ticks};
}

namespace {

// The recorded owner no longer runs: another boot, no such process, or its pid now names a
// process that started at another time. Any other failure to tell is an error.
sys::Result<bool> lockOwnerGone(const release::LinuxInstallerLockOwner& owner,
                                std::string_view boot_id) {
  if (owner.BootID != sys::TrimSpace(boot_id)) return true;
  auto identity = linuxFreshProcessIdentity(owner.OwnerPID);
  if (!identity) {
    if (identity.error().IsNotExist()) return true;
    return sys::Fail(identity.error());
  }
  return identity->StartTicks != owner.OwnerStartTicks;
}

// The live owner is this process or one of its ancestors: the installer that holds the lock may
// run the recovery itself.
sys::Result<bool> lockOwnerIsAncestor(long long owner_pid) {
  long long pid = ::getpid();
  for (int compared = 0; compared < kMaxAncestors; ++compared) {
    if (pid == owner_pid) return true;
    const linuxFreshProcess process = HX_TRY(linuxFreshProcessIdentity(pid));
    if (process.PPID == 0 || process.PPID == pid) break;
    pid = process.PPID;
  }
  return false;
}

}  // namespace

sys::Status validateLinuxFreshLock(const std::string& root,
                                   const release::LinuxInstallerRecoveryJournal& journal) {
  const std::string lock = sys::path::Join({root, release::kLinuxInstallTransactionLock});
  if (journal.Lock != lock) return sys::Failf("fresh install lock path does not match its journal");
  const sys::Json document = HX_TRY(trust::readLinuxFreshTrustedJSON(
      sys::path::Join({lock, release::kLinuxInstallLockOwnerName})));
  const release::LinuxInstallerLockOwner owner =
      HX_TRY(release::LinuxInstallerLockOwner::FromJson(document));
  if (owner.Schema != 1 || owner.TransactionID != journal.TransactionID ||
      owner.ArchiveSHA256 != journal.ArchiveSHA256 || owner.OwnerPID < 1) {
    return sys::Failf("fresh install lock owner does not match its transaction");
  }
  const std::string boot_id = HX_TRY(sys::proc::ReadBootID());
  if (!sys::proc::IsBootID(owner.BootID) || owner.OwnerStartTicks.empty()) {
    return sys::Failf("fresh install lock lacks process identity proof");
  }
  if (!sys::ParseUintDecimal(owner.OwnerStartTicks)) {
    return sys::Failf("fresh install owner start time is invalid");
  }
  if (HX_TRY(lockOwnerGone(owner, boot_id))) return sys::Ok();
  if (HX_TRY(lockOwnerIsAncestor(owner.OwnerPID))) return sys::Ok();
  return sys::Failf("fresh install recovery refused: another installer owner is still alive");
}

sys::Status validateLinuxFreshState(const release::HostReleaseState& state,
                                    const release::HostReleaseRecord& candidate) {
  const release::OptionalRelease target(candidate);
  if (state.Previous ||
      (state.HighWater != 0 && (state.HighWater != candidate.Sequence || !state.HighWaterRelease ||
                                !release::sameHostRelease(state.HighWaterRelease, target)))) {
    return sys::Failf(
        "fresh install recovery found a predecessor or a different high-water binding");
  }
  for (const release::OptionalRelease* record : {&state.Active, &state.Desired, &state.Pending}) {
    if (*record && !release::sameHostRelease(*record, target)) {
      return sys::Failf("fresh install native release state belongs to a different candidate");
    }
  }
  return sys::Ok();
}

sys::Status linuxFreshServiceQuiescent(const std::string& unit, long long earlier_pid,
                                       const std::string& candidate) {
  const systemd::UnitProperties props =
      HX_TRY(systemd::systemctlProperties(unit, {"LoadState", "ActiveState", "MainPID"}));
  if (systemd::unitProperty(props, "LoadState") != "not-found" &&
      !linuxUnitStopped(systemd::unitProperty(props, "ActiveState"))) {
    return sys::Failf("fresh install service is not independently stopped");
  }
  if (!linuxNoMainProcess(systemd::unitProperty(props, "MainPID"))) {
    return sys::Failf("fresh install service still has a main process");
  }
  if (earlier_pid > 0) {
    // A process of the stopped unit that escaped its control group would keep the candidate
    // running after the unit is gone.
    auto image = linuxProcessImage(earlier_pid);
    if (!image && !image.error().IsNotExist()) return sys::Fail(image.error());
    if (image && linuxPathsEqual(*image, candidate)) {
      return sys::Failf("fresh install candidate process still exists after service stop");
    }
  }
  return sys::Ok();
}

sys::Result<std::optional<std::string>> linuxReadOwnedUnitFile(const std::string& path) {
  auto status = sys::fs::Lstat(path);
  if (!status) {
    if (status.error().IsNotExist()) return std::optional<std::string>();
    return sys::Fail(status.error());
  }
  HX_TRY(verifyLinuxInstallSource(path));
  // The owner and mode were checked on the path; the text that decides what the recovery
  // removes must come from a file that passes the same checks, not from whatever the path names
  // by the time it is read. The open refuses a link anywhere on the path.
  return std::optional<std::string>(HX_TRY(readLinuxInstallSource(path, trust::kMaxUnitFileBytes)));
}

// ---- the abort --------------------------------------------------------------------------------

namespace {

class FreshAbort {
 public:
  FreshAbort(const LinuxInstallRecoveryRequest& request, const sys::Clock& clock)
      : request_(request), clock_(clock) {}

  sys::Result<HostActivationResult> Run() {
    HX_TRY(proveBinding());
    root_ = HX_TRY(linuxLockRecoveryRoot(rt_.Root));
    HX_TRY(proveInstallerFiles());
    HX_TRY(proveEnrollment());
    HX_TRY(proveQuietHost());
    HX_TRY(proveUnit());
    HX_TRY(writeReceipt(linuxFreshAbortStatus::kStopping));
    // A resumed run reloads even without a file: the earlier run may have died right after
    // removing it, leaving systemd with the unit still loaded.
    HX_TRY(linuxRemoveCandidateUnit(unit_, unit_.file_existed || resume_,
                                    "fresh install candidate stop failed"));
    HX_TRY(rollBack());
    HX_TRY(proveResult());
    receipt_.CompletedAt = sys::FormatRFC3339Nano(clock_.now());
    HX_TRY(writeReceipt(linuxFreshAbortStatus::kRolledBack));
    return HostActivationResult{
        1, receipt_.Status, config_.DeviceID, candidate_.Path, "", state_path_, ""};
  }

 private:
  // Only root may undo an install, and only of the exact candidate named in full, bound to an
  // installer transaction that reached "activated", whose root and helper no one but root can
  // change: the helper is about to run as root.
  sys::Status proveBinding() {
    if (::geteuid() != 0) return sys::Failf("Linux fresh install abort requires root");
    if (request_.Sequence == 0 || !trust::matchesVersionPattern(request_.Version) ||
        !trust::matchesSHA256HexPattern(request_.ExpectedSHA256)) {
      return sys::Failf(
          "Linux fresh install abort requires exact sequence, version and candidate SHA-256");
    }
    candidate_ =
        release::HostReleaseRecord{request_.Sequence, request_.Version, request_.ExpectedSHA256,
                                   sys::path::Join({config::linuxHostInstallRoot(), "releases",
                                                    request_.ExpectedSHA256, "harbex-agent"}),
                                   ""};
    rt_ = HX_TRY(proveTransaction());
    HX_TRY(trust::validateRootOwnedPublicDirectory(rt_.Root, false));
    // The proof above opened the helper without following a link anywhere on its path.
    return verifyLinuxInstallSource(rt_.Helper);
  }

  sys::Result<release::LinuxRuntimeTransaction> proveTransaction() const {
    if (!release::linuxRuntimeTransactionNamed(request_.Root, request_.Helper,
                                               request_.TransactionID))
      return sys::Failf("Linux fresh install abort requires its runtime transaction binding");
    return release::validateLinuxRuntimeTransactionStatus(
        request_.Root, request_.Helper, request_.TransactionID,
        release::LinuxInstallerStatus::kHelperRollback.from, candidate_);
  }

  // The installer's own files say this was an install onto an empty host (no prior "current",
  // a baseline to prove against); an earlier run's receipt for this very transaction and
  // candidate makes this run a resumption; "current" still names the candidate's slot (or, on a
  // resumption, the earlier helper run removed it); and no live installer still holds the lock.
  sys::Status proveInstallerFiles() {
    journal_ = HX_TRY(readJournal());
    if (!journal_.priorCurrentOrEmpty().empty() || journal_.baselineSchema() != 1) {
      return sys::Failf("fresh install abort requires a predecessor-free baseline");
    }
    receipt_path_ = sys::path::Join({rt_.Root, kLinuxFreshAbortReceiptName});
    HX_TRY(readEarlierReceipt());
    missing_current_ = HX_TRY(linuxProveCurrentLink(
        root_, journal_.Slot, resume_,
        {"fresh install interrupted current is not absent",
         "fresh install current runtime no longer matches its candidate slot"}));
    return validateLinuxFreshLock(rt_.Root, journal_);
  }

  sys::Result<release::LinuxInstallerRecoveryJournal> readJournal() const {
    const sys::Json document = HX_TRY(trust::readLinuxFreshTrustedJSON(
        sys::path::Join({rt_.Root, release::kLinuxInstallTransactionJournal})));
    return release::LinuxInstallerRecoveryJournal::FromJson(document);
  }

  sys::Status readEarlierReceipt() {
    auto document = trust::readLinuxFreshTrustedJSON(receipt_path_);
    if (!document) {
      if (document.error().IsNotExist()) return sys::Ok();
      return sys::Fail(document.error());
    }
    const linuxFreshAbortReceipt earlier = HX_TRY(linuxFreshAbortReceipt::FromJson(*document));
    resume_ = earlier.Schema == 1 && earlier.Status == linuxFreshAbortStatus::kStopping &&
              earlier.RuntimeTransaction == rt_ &&
              release::sameHostRelease(release::OptionalRelease(earlier.Target),
                                       release::OptionalRelease(candidate_));
    if (resume_) earlier_ = earlier;
    return sys::Ok();
  }

  // The enrollment decides which unit is the candidate's; on a resumption it must be the one
  // the receipt recorded, and the installer's baseline must record all three enrollment paths
  // absent: only then is everything there the install's own to remove.
  sys::Status proveEnrollment() {
    HX_TRY(loadEnrollment());
    unit_.name = systemd::linuxServiceNameForConfig(config_);
    unit_.path = config::serviceUnitPath(unit_.name);
    unit_.candidate = candidate_.Path;
    if (resume_ && (earlier_.ConfigPath != config_.Path || earlier_.DeviceID != config_.DeviceID ||
                    earlier_.Service != unit_.name)) {
      return sys::Failf("fresh install recovery receipt does not match the enrolled edition");
    }
    return proveBaseline();
  }

  sys::Status loadEnrollment() {
    auto loaded = config::LoadAgentConfig();
    if (loaded) {
      config_ = std::move(*loaded);
      return sys::Ok();
    }
    // The helper's rollback of an earlier run may already have removed the configuration; the
    // receipt then names it, but only where the caller names the same path explicitly.
    if (!resume_ || config::explicitLinuxConfigPath() != earlier_.ConfigPath ||
        earlier_.DeviceID.empty()) {
      return sys::Fail(loaded.error());
    }
    if (auto file = sys::fs::Lstat(earlier_.ConfigPath); file || !file.error().IsNotExist()) {
      return sys::Fail(loaded.error());
    }
    config_.Path = earlier_.ConfigPath;
    config_.DeviceID = earlier_.DeviceID;
    if (earlier_.Service == "harbex-tallix.service")
      config_.AuthorityProfile = "linux_root_full_send";
    return sys::Ok();
  }

  sys::Status proveBaseline() const {
    std::vector<std::string> seen;
    for (const release::LinuxInstallerRecoveryBaselineFile& entry : journal_.baselineFiles()) {
      if (!entry.Exists || !sys::path::IsAbs(entry.Path) ||
          sys::path::Clean(entry.Path) != entry.Path ||
          std::find(seen.begin(), seen.end(), entry.Path) != seen.end()) {
        return sys::Failf("fresh install baseline contains invalid or duplicate entries");
      }
      seen.push_back(entry.Path);
    }
    for (const std::string& owned : ownedPaths()) {
      const auto& files = journal_.baselineFiles();
      auto entry =
          std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.Path == owned; });
      if (entry == files.end()) {
        return sys::Failf(
            "fresh install baseline does not bind configuration, identity and "
            "edition service");
      }
      if (*entry->Exists) {
        return sys::Failf(
            "fresh install abort refuses preserved enrollment or an existing service baseline");
      }
    }
    return sys::Ok();
  }

  // What the install created on a host that had none of it, and what the rollback must remove.
  std::vector<std::string> ownedPaths() const {
    return {sys::path::Clean(config_.Path), sys::path::Clean(config::platformIdentityPath()),
            sys::path::Clean(unit_.path)};
  }

  // No activation or update may run beside the abort, and the release state may hold nothing
  // but the candidate: a predecessor there would mean this was no fresh install.
  sys::Status proveQuietHost() {
    if (auto journal = sys::fs::Lstat(config::platformActivationJournalPath());
        journal || !journal.error().IsNotExist()) {
      return sys::Failf("fresh install abort refuses an existing native activation journal");
    }
    const systemd::UnitProperties updater = HX_TRY(systemd::systemctlProperties(
        linuxUpdateServiceNameForConfig(config_), {"LoadState", "ActiveState", "MainPID"}));
    if (!linuxUnitIdle(updater)) {
      return sys::Failf("fresh install abort refuses an active native updater");
    }
    state_path_ = config::platformHostStatePath();
    const release::HostReleaseState state = HX_TRY(loadCheckedState());
    if (resume_ && state.HighWater != earlier_.HighWater) {
      return sys::Failf("fresh install high-water changed during abort");
    }
    if (missing_current_ && (state.Active || state.Desired || state.Previous || state.Pending)) {
      return sys::Failf("fresh install missing current is not a stopped native rollback");
    }
    high_water_ = state.HighWater;
    return sys::Ok();
  }

  sys::Result<release::HostReleaseState> loadCheckedState() const {
    release::HostReleaseState state = HX_TRY(release::loadHostReleaseState(state_path_));
    HX_TRY(validateLinuxFreshState(state, candidate_));
    return state;
  }

  // The unit to be removed is exactly the candidate's: no drop-in or other fragment could make
  // stopping and removing it touch something else, its file runs the candidate, and the
  // process it runs is the candidate's bytes. A unit still loaded without its file is only
  // accepted as what an interrupted earlier run left.
  sys::Status proveUnit() {
    unit_.props = HX_TRY(systemd::systemctlProperties(
        unit_.name, {"LoadState", "ActiveState", "MainPID", "FragmentPath", "DropInPaths"}));
    if (!sys::TrimSpace(systemd::unitProperty(unit_.props, "DropInPaths")).empty()) {
      return sys::Failf("fresh install service has external drop-ins; scoped recovery is required");
    }
    HX_TRY(linuxProveUnitFile(unit_, {"fresh install service has foreign enablement metadata",
                                      "fresh install service registration is not the exact "
                                      "candidate"}));
    const std::string fragment = systemd::unitProperty(unit_.props, "FragmentPath");
    if (!fragment.empty() && !linuxPathsEqual(fragment, unit_.path)) {
      return sys::Failf("fresh install service was loaded from a different unit");
    }
    unit_.loaded = systemd::unitProperty(unit_.props, "LoadState") != "not-found";
    if (unit_.loaded && !unit_.file_existed && !unitLeftLoadedByEarlierRun()) {
      return sys::Failf("fresh install loaded service lacks its exact unit file");
    }
    unit_.main_pid = HX_TRY(linuxMainPID(systemd::unitProperty(unit_.props, "MainPID"),
                                         "fresh install service process identity is invalid"));
    return linuxProveMainProcess(
        unit_.main_pid, candidate_,
        {"fresh install running service is not the exact candidate image",
         "fresh install running service digest differs from the candidate"});
  }

  // An earlier run killed between removing the unit file and reloading systemd leaves the unit
  // loaded without its file. Stopped and without a process, it is that trace, not a foreign unit.
  bool unitLeftLoadedByEarlierRun() const {
    return resume_ && linuxNoMainProcess(systemd::unitProperty(unit_.props, "MainPID")) &&
           linuxUnitStopped(systemd::unitProperty(unit_.props, "ActiveState"));
  }

  // The receipt records the intent before the first change, and is rewritten whole each time
  // (a resumed run writes the same values), so a kill leaves it "stopping" for the rerun.
  sys::Status writeReceipt(std::string_view status) {
    receipt_.Status = std::string(status);
    if (receipt_.DeviceID.empty()) {
      receipt_.DeviceID = config_.DeviceID;
      receipt_.ConfigPath = config_.Path;
      receipt_.Service = unit_.name;
      receipt_.Target = candidate_;
      receipt_.RuntimeTransaction = rt_;
      receipt_.HighWater = high_water_;
    }
    return config::atomicWriteJSON(receipt_path_, receipt_.ToJson());
  }

  // The release state and its projection go back first, then the installer's transaction: the
  // helper runs last, since once it has run the transaction no longer reads "activated" and no
  // rerun could resume.
  sys::Status rollBack() {
    const release::HostReleaseState state = HX_TRY(loadCheckedState());
    if (state.HighWater != receipt_.HighWater) {
      return sys::Failf("fresh install high-water changed before rollback");
    }
    const release::HostReleaseState written =
        HX_TRY(release::rollbackHostReleaseActiveCandidate(state_path_, candidate_, clock_.now()));
    HX_TRY(release::writeLinuxRuntimeAttestation(&config_, written));
    // The installer may have come back meanwhile; its helper must not run under a live owner.
    HX_TRY(validateLinuxFreshLock(rt_.Root, journal_));
    HX_TRY(linuxFreshServiceQuiescent(unit_.name, unit_.main_pid, candidate_.Path));
    if (missing_current_) {
      // The helper rolls back from "current"; put it back, but only at a slot root still owns
      // and a transaction that still proves.
      HX_TRY(trust::validateRootOwnedPublicDirectory(journal_.Slot, false));
      HX_TRY(proveTransaction());
      HX_TRY(linuxRecreateCurrentLink(root_, journal_.Slot));
    }
    return release::rollbackLinuxRuntimeTransaction(rt_, candidate_);
  }

  // Success is read back from disk, not assumed from exit statuses: the helper's journal says
  // it rolled this transaction back, nothing the install created is left, and the release state
  // and its public projection agree on a host without releases.
  sys::Status proveResult() const {
    const release::LinuxInstallerRecoveryJournal after = HX_TRY(readJournal());
    if (after.Status != release::LinuxInstallerStatus::kHelperRollback.to ||
        after.TransactionID != rt_.TransactionID) {
      return sys::Failf("fresh install abort lacks its exact helper rollback receipt");
    }
    std::vector<std::string> gone = ownedPaths();
    gone.push_back(sys::path::Join({rt_.Root, "current"}));
    gone.push_back(sys::path::Join({rt_.Root, release::kLinuxInstallTransactionLock}));
    for (const std::string& path : gone) {
      auto info = sys::fs::Lstat(path);
      if (info || !info.error().IsNotExist()) {
        return sys::Failf("fresh install abort left a baseline-owned installation path");
      }
    }
    const release::HostReleaseState state = HX_TRY(release::loadHostReleaseState(state_path_));
    const release::LinuxRuntimeAttestation attestation =
        HX_TRY(release::loadLinuxRuntimeAttestation(&config_));
    if (state.HighWater != receipt_.HighWater || state.Active || state.Desired || state.Previous ||
        !linuxAbortProjectionConsistent(state, attestation)) {
      return sys::Failf("fresh install abort native state or projection is inconsistent");
    }
    return sys::Ok();
  }

  const LinuxInstallRecoveryRequest& request_;
  const sys::Clock& clock_;
  release::HostReleaseRecord candidate_;
  release::LinuxRuntimeTransaction rt_;
  sys::fs::TrustedFile root_;  // the transaction root, locked for the whole run
  release::LinuxInstallerRecoveryJournal journal_;
  std::string receipt_path_;
  linuxFreshAbortReceipt earlier_;  // the receipt of the run being resumed
  linuxFreshAbortReceipt receipt_;  // the one this run writes
  bool resume_ = false;
  bool missing_current_ = false;
  config::AgentConfig config_;
  LinuxCandidateUnit unit_;
  std::string state_path_;
  unsigned long long high_water_ = 0;
};

}  // namespace

sys::Result<HostActivationResult> AbortLinuxFreshInstall(const LinuxInstallRecoveryRequest& request,
                                                         const sys::Clock& clock) {
  return FreshAbort(request, clock).Run();
}

}  // namespace harbex::host::lifecycle
