#include "host/lifecycle/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "host/config/paths.hpp"
#include "host/lifecycle/agent_readiness.hpp"
#include "host/lifecycle/install_policy_gates.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/runtime.hpp"
#include "host/records/files.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/runtime/reconcile.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "host/uninstall/hold.hpp"
#include "host/uninstall/loader.hpp"
#include "host/uninstall/reinstall.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::lifecycle {

namespace {

// Defined further down, used before.
sys::Result<std::string> ensureHostReleasePath(const std::string& expected_sha256);
sys::Status stageImmutableHostBinary(const std::string& source, const std::string& target,
                                     const std::string& expected_sha256);
sys::Status rollbackHostInstallRegistration(const service::PlatformServiceInfo& prior,
                                            const std::string& state_path,
                                            const release::HostReleaseRecord& candidate);

namespace fs = sys::fs;

// Far beyond any host executable, yet a bound on what staging holds in memory.
constexpr size_t kMaxHostExecutableBytes = size_t{1} << 30;

// Installed and in a state other than none, "stopped" or "failed": a live service whose cut-over
// belongs to activate-host.
bool serviceRunning(const service::PlatformServiceInfo& info) {
  return info.Installed && !info.State.empty() && info.State != "stopped" && info.State != "failed";
}

// The prior registration back, or the new one removed when there was none.
sys::Status restoreRegistration(const service::PlatformServiceInfo& prior) {
  return prior.Installed ? service::restorePlatformServiceRegistration(prior.BinaryPath)
                         : service::UnregisterPlatformService();
}

sys::Status rollbackOutcome(const sys::Status& registration, const sys::Status& release) {
  if (registration && release) return sys::Ok();
  return sys::Failf("installer rollback incomplete: registration={} release_state={}",
                    sys::OutcomeText(registration), sys::OutcomeText(release));
}

// One run of install-host, its steps in order; what a step learns is kept for the later ones.
class Installation {
 public:
  Installation(const HostInstallOptions& options, const HostInstallTiming& timing)
      : options_(options), timing_(timing) {}

  sys::Result<HostInstallResult> Run() {
    HX_TRY(admit());
    HX_TRY(preflight());
    target_ = HX_TRY(ensureHostReleasePath(expected_));
    HX_TRY(stageImmutableHostBinary(source_, target_, expected_));
    candidate_ = release::HostReleaseRecord{options_.ReleaseSequence, version_, expected_, target_,
                                            sys::FormatRFC3339Nano(timing_.clock.now())};
    return install();
  }

 private:
  // ---- admission: a refusal here changes nothing ------------------------------------------

  sys::Status admit() {
    if (::geteuid() != 0) return sys::Failf("native Linux host installation requires root");
    expected_ = sys::ToLower(sys::TrimSpace(options_.ExpectedSHA256));
    if (!trust::matchesSHA256HexPattern(expected_)) {
      return sys::Failf("expected SHA-256 must be 64 lowercase hex characters");
    }
    version_ = std::string(sys::TrimSpace(options_.ReleaseVersion));
    const unsigned long long sequence = options_.ReleaseSequence;
    const bool production = !options_.AllowUnsignedCanary;
    if (production) {
      if (sequence == 0 || !trust::matchesVersionPattern(version_)) {
        return sys::Failf(
            "production host installation requires a positive release sequence and valid "
            "release version");
      }
      if (options_.WaitForPID > 0) {
        return sys::Failf(
            "production host installation uses transactional activate-host, not wait-for-pid "
            "handoff");
      }
    } else if ((sequence != 0 || !version_.empty()) &&
               (sequence == 0 || !trust::matchesVersionPattern(version_))) {
      return sys::Failf("release sequence and version must be supplied together");
    }
    managed_ = sequence != 0;
    source_ = std::string(sys::TrimSpace(options_.Source));
    if (source_.empty()) source_ = HX_TRY(sys::process::Executable());
    source_ = HX_TRY(sys::path::Abs(source_));
    if (production) HX_TRY(verifyLinuxInstallSource(source_));
    if (options_.RequireNativePolicyPredecessor && !options_.BundleSHA256.empty()) {
      HX_TRY(preservation::verifyLinuxBundleCandidate(source_, expected_, sequence,
                                                      options_.BundleSHA256));
    }
    return sys::Ok();
  }

  // The dry-run convergence and the policy that the new unit must carry.
  sys::Status preflight() {
    auto dry = runtime::Reconcile(true);
    if (!dry) {
      return sys::Fail(sys::Error::Wrap("identity/config preflight failed before host installation",
                                        dry.error()));
    }
    config_ = dry->config;
    preserved_ = HX_TRY(policy::captureLinuxNativePolicyPreservation(&config_));
    const bool required = options_.RequireNativePolicyPredecessor;
    if (required && preserved_.Empty()) {
      receipt_ = HX_TRY(uninstall::loadLinuxNativePolicyUninstallReceipt(
          &config_, uninstallDirectories().Private));
      if (receipt_) {
        HX_TRY(checkReceiptBinding());
        preserved_ = HX_TRY(uninstall::preservedPolicyFromReceipt(&config_, &*receipt_));
      }
    } else if (required) {
      HX_TRY(resumeReinstall());
    }
    if (required && preserved_.Empty()) {
      return sys::Failf(
          "native policy preservation unavailable: existing enrollment without a verified "
          "predecessor policy requires reconciliation");
    }
    return sys::Ok();
  }

  // A run killed after it registered the candidate's unit finds that unit carrying the receipt's
  // policy, so the capture succeeds. The lifecycle must not be lost to it: a receipt still
  // awaiting its reinstall, bound to this very candidate and naming the captured policy file,
  // is taken up again, so that the hold and the verification run and finalize can consume it.
  // Such a run placed the hold marker before it registered anything; without one no reinstall
  // is under way, and a finished lifecycle's receipt is not consulted on every upgrade. A
  // receipt this candidate's verification already moved to "verified" is kept apart: the run
  // that wrote it may have died before it marked the release active (see completeVerified).
  sys::Status resumeReinstall() {
    const std::string marker = uninstall::linuxPolicyHoldPathsFor(config_).Marker;
    if (!HX_TRY(records::activationEntryExists(marker))) return sys::Ok();
    std::optional<uninstall::linuxPolicyUninstallPreservation> pending = HX_TRY(
        uninstall::loadLinuxNativePolicyUninstallReceipt(&config_, uninstallDirectories().Private));
    if (!pending || pending->CandidateBundleSHA256.empty() ||
        pending->PolicyPath != preserved_.path) {
      return sys::Ok();
    }
    if (pending->Phase == uninstall::kLinuxPolicyVerified) {
      if (receiptBindsThisCandidate(*pending)) verified_ = std::move(pending);
      return sys::Ok();
    }
    if (pending->Phase != uninstall::kLinuxPolicyUninstalled) return sys::Ok();
    receipt_ = std::move(pending);
    HX_TRY(checkReceiptBinding());
    preserved_ = HX_TRY(uninstall::preservedPolicyFromReceipt(&config_, &*receipt_));
    return sys::Ok();
  }

  // The directories the uninstall lifecycle's steps act in, opened once for the installation.
  uninstall::linuxPolicyReinstallDirectories& uninstallDirectories() {
    if (!uninstall_dirs_) {
      uninstall_dirs_.emplace(uninstall::linuxPolicyReinstallDirectories{
          uninstall::linuxPolicyPrivateDirectory::Open(config_), {}, {}});
    }
    return *uninstall_dirs_;
  }

  sys::Status checkReceiptBinding() const {
    const bool bound = !receipt_->CandidateBundleSHA256.empty();
    if (options_.ReleaseSequence == 0 || !trust::matchesSHA256HexPattern(options_.BundleSHA256) ||
        (bound && !receiptBindsThisCandidate(*receipt_))) {
      return sys::Failf("uninstall policy receipt is bound to another candidate release");
    }
    return sys::Ok();
  }

  // The receipt's candidate is this run's: the same bundle, release sequence and host digest.
  bool receiptBindsThisCandidate(const uninstall::linuxPolicyUninstallPreservation& receipt) const {
    return receipt.CandidateBundleSHA256 == options_.BundleSHA256 &&
           receipt.CandidateReleaseSequence == options_.ReleaseSequence &&
           receipt.CandidateHostSHA256 == expected_;
  }

  // ---- installation after staging ---------------------------------------------------------

  sys::Result<HostInstallResult> install() {
    if (managed_) {
      state_path_ = config::platformHostStatePath();
      HX_TRY(
          release::prepareHostReleaseStateForInstall(state_path_, candidate_, timing_.clock.now()));
    }
    auto real = runtime::Reconcile(false);
    if (!real) {
      abortPreparation();
      return sys::Fail(sys::Error::Wrap(
          "identity/config convergence failed before service registration", real.error()));
    }
    config_ = real->config;
    status_ = real->status;
    auto prior = service::PlatformServiceStatus();
    if (!prior) {
      abortPreparation();
      return sys::Fail(prior.error());
    }
    prior_ = *prior;
    if (receipt_ && receipt_->Phase == uninstall::kLinuxPolicyUninstalled &&
        serviceRunning(prior_) && linuxPathsEqual(prior_.BinaryPath, target_)) {
      if (auto stopped = stopUnverifiedCandidate(); !stopped) {
        abortPreparation();
        return sys::Fail(stopped.error());
      }
    }
    const bool running = serviceRunning(prior_);
    if (running && !managed_) {
      return sys::Failf(
          "running Linux service requires release state so activation can be "
          "transactional");
    }
    if (auto verified = verifyPreserved(); !verified) {
      abortPreparation();
      return sys::Fail(verified.error());
    }
    if (managed_) {
      if (auto committed =
              release::commitHostReleaseState(state_path_, candidate_, timing_.clock.now());
          !committed) {
        abortPreparation();
        return sys::Fail(sys::Error::Wrap("release-state commit failed", committed.error()));
      }
    }
    std::string activation = "staged";
    if (!running) {
      activation = HX_TRY(cutOver());
    } else if (verified_ && managed_ && linuxPathsEqual(prior_.BinaryPath, target_)) {
      activation = HX_TRY(completeVerified());
    }
    return finish(activation);
  }

  // A run killed after the verification recorded "verified" and before it marked the release
  // active leaves the verified candidate running under its hold, the release state naming the
  // predecessor active, the attestation naming the predecessor. Staging it would leave the host
  // with no way out: activate-host refuses a running image that is not the active release, and
  // finalize refuses a candidate that is not attested. When the unit still runs this very image
  // and that process, under the same hold, reads back once more exactly what was verified, the
  // run ends as the killed one would have: the release marked active and attested. Anything less
  // stages it as before. Nothing is unwound on a failure here: the candidate stays running
  // held, and the next run completes it.
  sys::Result<std::string> completeVerified() {
    auto image = systemd::linuxServiceRunningImage(systemd::linuxServiceNameForConfig(config_));
    if (!image || !linuxPathsEqual(image->Executable, target_)) return std::string("staged");
    const release::LinuxRuntimeTransaction transaction{options_.RuntimeTransactionRoot,
                                                       options_.RuntimeTransactionHelper,
                                                       options_.RuntimeTransactionID, 0, ""};
    if (!uninstall::LinuxNativePolicyConfirmReinstall(
            uninstallDirectories().Private, verified_->TransactionID, options_.BundleSHA256,
            candidate_, transaction)) {
      return std::string("staged");
    }
    auto marked = release::markHostReleaseActive(state_path_, candidate_, timing_.clock.now());
    if (!marked) {
      return sys::Fail(
          sys::Error::Wrap("verified candidate could not be marked active", marked.error()));
    }
    if (auto attested = release::writeLinuxRuntimeAttestation(&config_, *marked); !attested) {
      return sys::Fail(sys::Error::Wrap(
          "verified candidate was marked active but its runtime attestation write failed",
          attested.error()));
    }
    return std::string("running");
  }

  // A run killed after it started the candidate under the hold and before it verified it leaves
  // that candidate running unverified, the receipt still "uninstalled". Staging it for a cut-over
  // would report an installation that nothing verified, and neither finalize nor a later run
  // could end the lifecycle; it is stopped instead, and this run cuts over to it again: the hold
  // and the registration find their work done, and the verification runs.
  sys::Status stopUnverifiedCandidate() {
    if (auto stopped = service::stopLinuxServiceBounded(timing_.stop_budget, polling()); !stopped) {
      return sys::Fail(
          sys::Error::Wrap("unverified held candidate could not be stopped", stopped.error()));
    }
    prior_ = HX_TRY(service::PlatformServiceStatus());
    return sys::Ok();
  }

  // Registration, start and readiness of the candidate; every failure unwinds what was done.
  sys::Result<std::string> cutOver() {
    if (receipt_) {
      if (auto held = installLinuxNativePolicyUninstallCandidateHold(
              config_, uninstallDirectories(), *receipt_, false, candidate_, options_);
          !held) {
        return unwound(
            "candidate startup policy intent could not be established before unit "
            "registration",
            held, false);
      }
    }
    // With a receipt the unit carries the receipt's policy, checked against its policy file: the
    // unit of the uninstalled predecessor is gone, so a capture would find no policy to carry.
    const policy::linuxNativePolicyPreservation* carried = receipt_ ? &preserved_ : nullptr;
    if (auto registered = service::RegisterPlatformService(target_, options_.WaitForPID, carried);
        !registered) {
      return unwound("service registration failed", registered, false);
    }
    if (receipt_) {
      if (auto held = installLinuxNativePolicyUninstallCandidateHold(
              config_, uninstallDirectories(), *receipt_, true, candidate_, options_);
          !held) {
        return unwound("candidate startup policy hold could not be established", held, false);
      }
    }
    const sys::TimePoint start = timing_.clock.now();
    if (auto started = service::startPlatformService(polling()); !started) {
      return unwound("candidate service start failed", started, true);
    }
    if (options_.WaitForPID > 0) return std::string("waiting_predecessor");

    if (auto ready = waitAgentServiceReady(target_, config_.DeviceID, start,
                                           timing_.readiness_limit, timing_.clock);
        !ready) {
      return unwound("candidate service readiness failed", ready, true);
    }
    if (receipt_) {
      release::LinuxRuntimeTransaction transaction{options_.RuntimeTransactionRoot,
                                                   options_.RuntimeTransactionHelper,
                                                   options_.RuntimeTransactionID, 0, ""};
      if (auto verified = uninstall::LinuxNativePolicyUninstallVerifyReinstall(
              uninstallDirectories().Private, receipt_->TransactionID, options_.BundleSHA256,
              candidate_, transaction);
          !verified) {
        return unwound("candidate policy epoch/readback verification failed",
                       sys::Fail(verified.error()), true);
      }
    }
    if (managed_) {
      auto marked = release::markHostReleaseActive(state_path_, candidate_, timing_.clock.now());
      if (!marked) {
        return unwound("candidate became ready but active-state commit failed",
                       sys::Fail(marked.error()), true);
      }
      if (auto attested = release::writeLinuxRuntimeAttestation(&config_, *marked); !attested) {
        stop();
        sys::Status rollback = unwindAfterActive();
        return sys::Failf(
            "candidate became ready but runtime attestation write failed: {}; rollback={}",
            attested.error().Message(), sys::OutcomeText(rollback));
      }
    }
    return std::string("running");
  }

  sys::Result<HostInstallResult> finish(const std::string& activation) {
    HX_TRY(verifyPreserved());
    service::PlatformServiceInfo service = HX_TRY(service::PlatformServiceStatus());
    HostInstallResult result;
    result.SourceSHA256 = expected_;
    result.TargetPath = target_;
    result.Service = std::move(service);
    result.Activation = activation;
    result.IdentityDeviceID = config_.DeviceID;
    result.ConfigChanged = status_.ConfigChanged;
    result.IdentityCreated = status_.IdentityCreated;
    result.ReleaseSequence = options_.ReleaseSequence;
    result.ReleaseVersion = version_;
    result.ReleaseStatePath = state_path_;
    return result;
  }

  // ---- failure handling ---------------------------------------------------------------------

  sys::Status verifyPreserved() const {
    return receipt_ ? preserved_.verify() : preserved_.verifyService(config_);
  }

  // Before the commit only the preparation is undone; its own failure is not the one reported.
  void abortPreparation() {
    if (managed_)
      (void)release::abortHostReleasePreparation(state_path_, candidate_, timing_.clock.now());
  }

  void stop() { (void)service::stopLinuxServiceBounded(timing_.stop_budget, polling()); }

  service::ServicePolling polling() const {
    service::ServicePolling polling;
    polling.clock = timing_.clock;
    return polling;
  }

  // Fails the installation with "<step>: <error>; rollback=<unwinding>", stopping the candidate
  // first when it was started.
  sys::Result<std::string> unwound(std::string_view step, const sys::Status& failure,
                                   bool started) {
    if (started) stop();
    sys::Status rollback =
        rollbackHostInstallRegistration(prior_, managed_ ? state_path_ : "", candidate_);
    return sys::Failf("{}: {}; rollback={}", step, failure.error().Message(),
                      sys::OutcomeText(rollback));
  }

  // After the candidate was marked active, rolling back desired alone would leave the stopped
  // candidate recorded as active and desired, and the next activate-host would refuse the host.
  // The active candidate is rolled back instead (the prior active release returns), and the
  // projection is republished once from the state written, so that readers do not keep
  // believing in a release that no longer runs.
  sys::Status unwindAfterActive() {
    sys::Status registration = restoreRegistration(prior_);
    sys::Status release = sys::Ok();
    auto state =
        release::rollbackHostReleaseActiveCandidate(state_path_, candidate_, timing_.clock.now());
    if (!state) {
      release = sys::Fail(state.error());
    } else if (auto attested = release::writeLinuxRuntimeAttestation(&config_, *state); !attested) {
      release =
          sys::Fail(sys::Error::Wrap("runtime attestation republish failed", attested.error()));
    }
    return rollbackOutcome(registration, release);
  }

  const HostInstallOptions& options_;
  const HostInstallTiming& timing_;
  std::string expected_;
  std::string version_;
  bool managed_ = false;
  std::string source_;
  std::string target_;
  release::HostReleaseRecord candidate_;
  std::string state_path_;
  config::AgentConfig config_;
  runtime::Status status_;
  service::PlatformServiceInfo prior_;
  policy::linuxNativePolicyPreservation preserved_;
  std::optional<uninstall::linuxPolicyUninstallPreservation> receipt_;
  // A receipt this candidate's verification already recorded "verified"; never carried into
  // the unit, only consulted to complete a run that died after that record.
  std::optional<uninstall::linuxPolicyUninstallPreservation> verified_;
  std::optional<uninstall::linuxPolicyReinstallDirectories> uninstall_dirs_;
};

}  // namespace

sys::Json HostInstallResult::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<HostInstallResult> InstallHost(const HostInstallOptions& options,
                                           const HostInstallTiming& timing) {
  return Installation(options, timing).Run();
}

namespace {

constexpr std::string_view kSourceNotRegular =
    "production Linux host source must be a regular non-symlink file";

// The source ownership rules, on a status taken without following the file itself.
sys::Status judgeLinuxInstallSource(const fs::FileInfo& info) {
  return trust::installSourceRule().judge(info);
}

}  // namespace

sys::Status verifyLinuxInstallSource(const std::string& path) {
  if (::geteuid() != 0) return sys::Failf("production Linux host installation requires root");
  return judgeLinuxInstallSource(HX_TRY(fs::Lstat(path)));
}

sys::Status verifyLinuxInstallSourceStatus(const fs::FileInfo& info) {
  if (::geteuid() != 0) return sys::Failf("production Linux host installation requires root");
  return judgeLinuxInstallSource(info);
}

sys::Result<std::string> readLinuxInstallSource(const std::string& path, size_t max_size) {
  if (::geteuid() != 0) return sys::Failf("production Linux host installation requires root");
  const std::string absolute = HX_TRY(sys::path::Abs(path));
  auto record = fs::ReadRecord(absolute, trust::installSourceRule(max_size));
  if (!record) {
    const sys::Error* link = record.error().Find(fs::kTrustSymlink);
    if (link != nullptr && link->Path() == absolute) return sys::Failf("{}", kSourceNotRegular);
    return sys::Fail(trust::lifecyclePathError(record.error()));
  }
  return std::move(record->bytes);
}

namespace {

// "<install root>/releases/<sha256>/harbex-agent", every directory made sure of as a root-owned
// 0755 lifecycle directory without a link.
sys::Result<std::string> ensureHostReleasePath(const std::string& expected_sha256) {
  const std::string root = config::linuxHostInstallRoot();
  const std::string releases = sys::path::Join({root, "releases"});
  const std::string slot = sys::path::Join({releases, expected_sha256});
  for (const std::string& dir : {root, releases, slot})
    HX_TRY(trust::ensureDirectoryMode(dir, 0755));
  return sys::path::Join({slot, "harbex-agent"});
}

// Copies `source` to `target` unless it is there already with the expected digest (then only
// its mode is reset to 0755); an existing target is never replaced. The digest is checked on the
// bytes read from the source, which are the bytes staged, and on the target after the rename.
sys::Status stageImmutableHostBinary(const std::string& source, const std::string& target,
                                     const std::string& expected_sha256) {
  // The source is the caller's file: the directories it names are taken as the caller named
  // them (their links resolved), but the file itself is opened without following a link and
  // judged on that descriptor, and its bytes are read once from it: what is hashed is what gets
  // staged, and a source swapped meanwhile is refused rather than copied.
  fs::TrustOptions source_options;
  source_options.kind = fs::FileKind::kRegular;
  auto src = fs::OpenTrusted(
      sys::path::Join({HX_TRY(fs::EvalSymlinks(sys::path::Dir(source))), sys::path::Base(source)}),
      source_options);
  if (!src) {
    if (src.error().Is(fs::kTrustType) || src.error().Is(fs::kTrustSymlink)) {
      return sys::Failf("host source must be a regular non-symlink file");
    }
    return sys::Fail(src.error());
  }
  // The slot directory is opened once without following a link anywhere on its path; the
  // target is looked at, staged and read back in it, so that a directory swapped for a link
  // meanwhile redirects nothing.
  fs::TrustOptions dir_options;
  dir_options.kind = fs::FileKind::kDirectory;
  auto opened = fs::OpenTrusted(HX_TRY(sys::path::Abs(sys::path::Dir(target))), dir_options);
  if (!opened) return sys::Fail(trust::lifecyclePathError(opened.error()));
  const fs::TrustedFile& dir = *opened;
  const std::string name = sys::path::Base(target);
  fs::TrustOptions in_dir;
  in_dir.from = &dir;
  const std::string bytes = HX_TRY(fs::ReadFd(src->fd.get(), kMaxHostExecutableBytes + 1, source));
  if (bytes.size() > kMaxHostExecutableBytes) {
    return sys::Failf("host source is larger than {} bytes", kMaxHostExecutableBytes);
  }
  if (sys::SHA256Hex(bytes) != expected_sha256) return sys::Failf("host source SHA-256 mismatch");

  // A release is immutable once staged: the same bytes are reused, other bytes refused.
  auto existing = fs::OpenTrusted(name, in_dir);
  if (existing) {
    if (HX_TRY(sys::FdSHA256Hex(existing->fd.get(), target)) != expected_sha256) {
      return sys::Failf("immutable host slot already exists with a different digest");
    }
    return fs::ChangeMode(*existing, 0755);
  }
  const int code = existing.error().Code();
  if (code == fs::kTrustType || code == fs::kTrustSymlink) {
    return sys::Failf("immutable host target is not a regular file");
  }
  if (!existing.error().IsNotExist()) return sys::Fail(existing.error());

  fs::ReplaceOptions options;
  options.mode = 0755;
  if (::geteuid() == 0) options.owner = fs::FileOwner{0, 0};
  options.temp_prefix = ".harbex-host-";
  // A copy cut short by a kill leaves its temporary; the next staging sweeps it.
  options.remove_stale_temporaries = true;
  // Never over a target that appeared meanwhile.
  options.keep_existing_target = true;
  options.directory = &dir;
  HX_TRY(fs::ReplaceFile(name, bytes, options));
  // What was moved into place is read back through a judged descriptor, as an existing slot is.
  const fs::TrustedFile installed = HX_TRY(fs::OpenTrusted(name, in_dir));
  if (HX_TRY(sys::FdSHA256Hex(installed.fd.get(), target)) != expected_sha256) {
    return sys::Failf("installed host SHA-256 mismatch");
  }
  return sys::Ok();
}

// The unwinding after the commit: the prior registration restored (or the new one removed),
// then, for a managed install (`state_path` not empty), desired rolled back to active.
sys::Status rollbackHostInstallRegistration(const service::PlatformServiceInfo& prior,
                                            const std::string& state_path,
                                            const release::HostReleaseRecord& candidate) {
  sys::Status registration = restoreRegistration(prior);
  sys::Status release = sys::Ok();
  if (!state_path.empty()) {
    if (auto state = release::rollbackHostReleaseDesired(state_path, candidate); !state) {
      release = sys::Fail(state.error());
    }
  }
  return rollbackOutcome(registration, release);
}

}  // namespace

}  // namespace harbex::host::lifecycle
