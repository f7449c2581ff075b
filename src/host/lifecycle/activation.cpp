#include "host/lifecycle/activation.hpp"

#include <unistd.h>

#include <string_view>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/lifecycle/agent_readiness.hpp"
#include "host/policy/predecessor.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/service/registration.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/record_reads.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::lifecycle {

namespace {

// Defined further down, used before.
sys::Error rollbackLinuxHostActivation(const std::string& journal_path,
                                       const std::string& state_path, const sys::Error& cause,
                                       HostActivationJournal& journal,
                                       const HostActivationTiming& timing = {},
                                       const std::optional<RollbackResumption>& resumed = {});

namespace fs = sys::fs;
namespace path = sys::path;

// ExecStart= is split at blanks and a line ends at a line break: a word holding either could not
// be written unquoted without adding words or directives to a unit that root runs.
bool unitWord(std::string_view word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string environmentLine(std::string_view entry) {
  return "Environment=" + systemd::systemdEscapedValue(std::string(entry));
}

namespace journal_status = activation_status;
using namespace std::chrono_literals;

// What the journal says of an attempt whose updater ended without recording an outcome.
constexpr std::string_view kUnrecordedOutcome =
    "updater transaction ended without recording an outcome";

bool updaterBusy(const systemd::UnitProperties& props) {
  const std::string state = systemd::unitProperty(props, "ActiveState");
  return state == "active" || state == "activating";
}

sys::Duration effectiveDelay(sys::Duration delay) {
  return delay < 1ns ? kDefaultActivationDelay : delay;
}

sys::Result<std::string> runningImage(const std::string& unit) {
  auto image = systemd::linuxServiceRunningImage(unit);
  if (!image) return sys::Fail(image.error().error);
  return image->Executable;
}

HostActivationResult activationResult(std::string status, std::string device, std::string target,
                                      std::string previous, std::string state_path,
                                      std::string updater = "") {
  HostActivationResult result;
  result.Status = std::move(status);
  result.DeviceID = std::move(device);
  result.TargetPath = std::move(target);
  result.PreviousPath = std::move(previous);
  result.ReleaseStatePath = std::move(state_path);
  result.UpdaterService = std::move(updater);
  return result;
}

// The start and stop polls on the activation's clock. No cancellation reaches them: after the
// cut-over delay a stop request is not observed, so that a started cut-over or rollback is not
// left half done.
service::ServicePolling servicePolling(const HostActivationTiming& timing) {
  service::ServicePolling polling;
  polling.clock = timing.clock;
  return polling;
}

// The release state exactly as the post-activation rollback leaves it for `target`: neither
// desired nor active names the target any more, desired follows active, nothing is pending.
// Before the rollback's state step desired still names the target (it was desired when the
// attempt was prepared, and only the rollback moves it off while the attempt is unresolved).
bool releaseStateRolledBack(const release::HostReleaseState& state,
                            const release::HostReleaseRecord& target) {
  const release::OptionalRelease candidate = target;
  return !state.Pending && !release::sameHostRelease(state.Desired, candidate) &&
         !release::sameHostRelease(state.Active, candidate) &&
         release::sameHostRelease(state.Desired, state.Active);
}

// The installer's journal already records `transaction` as rolled back: its helper has run.
bool installerTransactionRolledBack(
    const std::optional<release::LinuxRuntimeTransaction>& transaction) {
  if (!transaction) return false;
  auto journal =
      release::readLinuxInstallerJournal(transaction->Root, {"unavailable", "malformed"});
  return journal && journal->Schema == 1 &&
         journal->Status == release::LinuxInstallerStatus::kHelperRollback.to &&
         journal->TransactionID == transaction->TransactionID;
}

// The release state after the rollback's state step: a resumed rollback whose earlier run got
// that far takes the state as it is (the transition would refuse it, since desired has moved).
sys::Result<release::HostReleaseState> rollBackReleaseState(
    const std::string& state_path, const release::HostReleaseRecord& target,
    const HostActivationTiming& timing, const std::optional<RollbackResumption>& resumed) {
  if (resumed) {
    release::HostReleaseState state = HX_TRY(release::loadHostReleaseState(state_path));
    if (releaseStateRolledBack(state, target)) return state;
  }
  return release::rollbackHostReleaseActiveCandidate(state_path, target, timing.clock.now());
}

}  // namespace

sys::Json HostActivationResult::ToJson() const { return sys::EncodeRecord(*this); }

bool linuxAbortProjectionConsistent(const release::HostReleaseState& state,
                                    const release::LinuxRuntimeAttestation& attestation) {
  if (state.Pending || state.HighWater != attestation.HighWater) return false;
  if (!state.Active) return !state.Desired && !attestation.Active && !attestation.Desired;
  return release::sameHostRelease(state.Desired, state.Active) && attestation.Active &&
         attestation.Desired && release::sameHostRelease(attestation.Active, attestation.Desired) &&
         release::sameHostRelease(attestation.Active, state.Active);
}

std::string linuxUpdateServiceNameForConfig(const config::AgentConfig& config) {
  return config::isPrivilegedProfile(config) ? "harbex-tallix-update.service"
                                             : "harbex-agent-update.service";
}

sys::Result<std::string> renderLinuxUpdateUnit(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const config::AgentConfig& config) {
  const std::string exe = HX_TRY(path::Abs(executable));
  if (!systemd::ownedLinuxHostExecutable(exe)) {
    return sys::Failf("updater executable {} is outside the host release root {}", exe,
                      config::linuxHostInstallRoot());
  }
  fs::FileInfo info = HX_TRY(fs::Lstat(exe));
  if (!info.IsRegular()) return sys::Failf("updater executable must be a regular non-symlink file");
  std::vector<std::string> command = {exe};
  command.insert(command.end(), args.begin(), args.end());
  for (const std::string& word : command) {
    if (!unitWord(word)) {
      return sys::Failf("updater command word {} cannot be written into a unit", sys::Quote(word));
    }
  }
  const std::vector<std::string> lines = {
      "[Unit]",
      "Description=Harbex native host activation transaction",
      "After=network-online.target",
      "Wants=network-online.target",
      "",
      "[Service]",
      "Type=simple",
      "User=root",
      "Group=root",
      "WorkingDirectory=/",
      environmentLine("HOME=/root"),
      environmentLine("HARBEX_CONFIG=" + config.Path),
      environmentLine("TOVREL_CONFIG=" + config.Path),
      environmentLine("HARBEX_UPDATE_TRANSACTION=1"),
      "ExecStart=" + sys::Join(command, " "),
      "Restart=no",
      "TimeoutStopSec=20",
      "UMask=0077",
      "NoNewPrivileges=false",
      "",
  };
  return sys::Join(lines, "\n");
}

namespace {

// Root only: writes the updater unit (refusing to replace one that is not lifecycle-owned),
// reloads the manager, starts the unit and waits until systemd reports it active.
sys::Status registerAndStartLinuxUpdateService(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const config::AgentConfig& config,
                                               const HostActivationTiming& timing) {
  if (::geteuid() != 0) return sys::Failf("Linux host activation requires root");
  const std::string unit = linuxUpdateServiceNameForConfig(config);
  if (updaterBusy(HX_TRY(systemd::systemctlProperties(unit, {"LoadState", "ActiveState"})))) {
    return sys::Failf("a Harbex Linux updater transaction is already active");
  }
  const std::string text = HX_TRY(renderLinuxUpdateUnit(executable, args, config));
  const std::string dir = config::systemdRuntimeUnitDir();
  HX_TRY(fs::MkdirAll(dir, 0755));
  const std::string unit_path = path::Join({dir, unit});
  // The unit runs as root: one that does not run a host release is not ours to replace.
  if (auto existing = trust::readUnitFileByPath(unit_path); existing) {
    auto prior = systemd::parseSystemdExecStartExecutable(*existing);
    if (!prior || !systemd::ownedLinuxHostExecutable(*prior)) {
      return sys::Failf("existing Harbex updater unit is not lifecycle-owned");
    }
  } else if (!existing.error().IsNotExist()) {
    return sys::Fail(existing.error());
  }
  HX_TRY(service::atomicWriteFile(unit_path, text, 0644));
  HX_TRY(systemd::systemctlDo({"daemon-reload"}));
  HX_TRY(systemd::systemctlDo({"start", unit}));
  const auto deadline = timing.clock.monotonic() + timing.admission_timeout;
  while (true) {
    if (timing.clock.monotonic() >= deadline) {
      return sys::Failf("Harbex updater service did not enter running state");
    }
    systemd::UnitProperties props =
        HX_TRY(systemd::systemctlProperties(unit, {"ActiveState", "SubState"}));
    const std::string state = systemd::unitProperty(props, "ActiveState");
    if (state == "active") return sys::Ok();
    if (state == "failed" || state == "inactive") {
      return sys::Failf("Harbex updater service stopped before transaction admission");
    }
    (void)timing.clock.Sleep(timing.admission_interval, sys::CancelToken::Never());
  }
}

}  // namespace

sys::Duration activationDelayFromMilliseconds(long long milliseconds) {
  long long nanoseconds = 0;
  if (__builtin_mul_overflow(milliseconds, 1000000LL, &nanoseconds)) return sys::Duration(0);
  return sys::Duration(nanoseconds);
}

namespace {

// One run of activate-host, its steps in order.
class Activation {
 public:
  Activation(const std::string& expected, sys::Duration delay, const std::string& root,
             const std::string& helper, const std::string& id, const HostActivationTiming& timing)
      : expected_(expected),
        delay_(delay),
        root_(root),
        helper_(helper),
        id_(id),
        timing_(timing) {}

  sys::Result<HostActivationResult> Run() {
    state_path_ = config::platformHostStatePath();
    state_ = HX_TRY(release::loadHostReleaseState(state_path_));
    if (!state_.Desired) return sys::Failf("no desired production host release is staged");
    desired_ = *state_.Desired;
    if (!expected_.empty() && expected_ != desired_.SHA256) {
      return sys::Failf("desired host release does not match requested SHA-256");
    }
    if (HX_TRY(trust::fileSHA256(desired_.Path)) != desired_.SHA256) {
      return sys::Failf("desired host release file no longer matches its admitted SHA-256");
    }
    if (!systemd::ownedLinuxHostExecutable(desired_.Path)) {
      return sys::Failf("desired host release {} is outside the canonical host release root {}",
                        desired_.Path, config::linuxHostInstallRoot());
    }
    config_ = HX_TRY(config::LoadAgentConfig());
    unit_ = systemd::linuxServiceNameForConfig(config_);
    journal_path_ = config::platformActivationJournalPath();
    HX_TRY(resolveUnrecordedAttempt());

    image_ = HX_TRY(runningImage(unit_));
    if (state_.Active && !linuxPathsEqual(image_, state_.Active->Path)) {
      return sys::Failf("running Harbex image does not match the last verified active release");
    }
    if (linuxPathsEqual(image_, desired_.Path)) return alreadyActive();
    if (!systemd::ownedLinuxServiceExecutable(image_)) {
      return sys::Failf("running Harbex service image is not lifecycle-owned");
    }
    std::optional<release::LinuxRuntimeTransaction> transaction;
    if (release::linuxRuntimeTransactionNamed(root_, helper_, id_)) {
      transaction = HX_TRY(release::validateLinuxRuntimeTransactionStatus(
          root_, helper_, id_, release::LinuxInstallerStatus::kActivated, desired_));
    }
    policy::linuxNativePolicyPreservation preserved =
        HX_TRY(policy::captureLinuxNativePolicyPreservation(&config_));
    HX_TRY(preserved.verifyService(config_));
    if (auto prior = readActivationJournal(journal_path_);
        prior && prior->Status == journal_status::kPending) {
      return sys::Failf("an unresolved Harbex activation transaction already exists");
    }

    HostActivationJournal journal = HX_TRY(writePendingActivationJournal(
        journal_path_, config_.DeviceID, desired_, image_, transaction, timing_.clock.now()));
    const long long delay_ms = effectiveDelay(delay_) / 1ms;
    const std::vector<std::string> args = {"update-transaction",
                                           "--expected-sha256=" + desired_.SHA256,
                                           fmt::format("--activation-delay-ms={}", delay_ms)};
    if (auto started = registerAndStartLinuxUpdateService(desired_.Path, args, config_, timing_);
        !started) {
      recordAdmissionFailure(journal, started.error());
      return sys::Fail(started.error());
    }
    return result("updater_started", linuxUpdateServiceNameForConfig(config_));
  }

 private:
  HostActivationResult result(std::string status, std::string updater) const {
    return activationResult(std::move(status), config_.DeviceID, desired_.Path, image_, state_path_,
                            std::move(updater));
  }

  sys::Result<HostActivationResult> alreadyActive() {
    release::HostReleaseState marked =
        HX_TRY(release::markHostReleaseActive(state_path_, desired_, timing_.clock.now()));
    HX_TRY(release::writeLinuxRuntimeAttestation(&config_, marked));
    return result("already_active", "");
  }

  // An updater that ended without recording its outcome (killed, or gone with the host) left the
  // attempt "pending", which would refuse every later activation, possibly with the service
  // stopped. Unless its unit still runs (its own transaction decides then, and the refusal below
  // stands), the host shows how far it got.
  sys::Status resolveUnrecordedAttempt() {
    auto read = readActivationJournal(journal_path_);
    if (!read || read->Status != journal_status::kPending) return sys::Ok();
    HostActivationJournal journal = std::move(*read);
    const std::string updater = linuxUpdateServiceNameForConfig(config_);
    if (updaterBusy(HX_TRY(systemd::systemctlProperties(updater, {"LoadState", "ActiveState"})))) {
      return sys::Ok();
    }
    auto image = systemd::linuxServiceRunningImage(unit_);
    const bool runs_previous = image && linuxPathsEqual(image->Executable, journal.PreviousPath);
    const bool runs_target = image && linuxPathsEqual(image->Executable, journal.Target.Path);
    const sys::TimePoint now = timing_.clock.now();
    // The old image still runs and the rollback never moved the release state: the updater
    // ended before its cut-over and nothing was changed.
    if (runs_previous && !releaseStateRolledBack(state_, journal.Target)) {
      return recordActivationJournalStatus(journal_path_, journal,
                                           journal_status::kFailedBeforeCutover,
                                           std::string(kUnrecordedOutcome), now);
    }
    // The target runs and was marked active: only the attestation and the record were missing.
    if (runs_target && release::sameHostRelease(state_.Active, journal.Target)) {
      if (release::sameHostRelease(state_.Desired, state_.Active)) {
        HX_TRY(release::writeLinuxRuntimeAttestation(&config_, state_));
      }
      return recordActivationJournalStatus(journal_path_, journal, journal_status::kCompleted, "",
                                           now);
    }
    // Between the stop of the old service and mark active, or inside a rollback of its own:
    // roll back as the transaction would have. The registration it restores is the journal's
    // previous path, which is all that survives of what the dead process knew.
    return sys::Fail(rollbackLinuxHostActivation(
        journal_path_, state_path_, sys::Error(std::string(kUnrecordedOutcome)), journal, timing_,
        RollbackResumption{runs_previous}));
  }

  // "admission_failed" says that the old service was never touched. An updater that the poll
  // only saw after it had ended (a short delay, a loaded host) may have got further: it has
  // recorded its own outcome then, or, killed, left the attempt pending with the old service
  // gone, for the next activation to resolve from what the host shows. Only an attempt still
  // pending with the old service still running is marked as not admitted.
  void recordAdmissionFailure(HostActivationJournal& journal, const sys::Error& error) {
    if (auto now = readActivationJournal(journal_path_);
        now && (now->Status != journal_status::kPending || now->PreparedAt != journal.PreparedAt)) {
      return;
    }
    if (auto image = runningImage(unit_); !image || !linuxPathsEqual(*image, image_)) return;
    (void)recordActivationJournalStatus(journal_path_, journal, journal_status::kAdmissionFailed,
                                        error.Message(), timing_.clock.now());
  }

  const std::string& expected_;
  const sys::Duration delay_;
  const std::string& root_;
  const std::string& helper_;
  const std::string& id_;
  const HostActivationTiming& timing_;
  std::string state_path_;
  release::HostReleaseState state_;
  release::HostReleaseRecord desired_;
  config::AgentConfig config_;
  std::string unit_;
  std::string journal_path_;
  std::string image_;
};

// One run of the updater's transaction.
class UpdateTransaction {
 public:
  UpdateTransaction(const sys::CancelToken& cancel, const std::string& expected,
                    sys::Duration delay, const HostActivationTiming& timing)
      : cancel_(cancel), expected_(expected), delay_(delay), timing_(timing) {}

  sys::Status Run() {
    journal_path_ = config::platformActivationJournalPath();
    journal_ = HX_TRY(readActivationJournal(journal_path_));
    if (journal_.Status != journal_status::kPending || journal_.Target.SHA256 != expected_) {
      return sys::Failf("activation journal does not match updater transaction");
    }
    // From here the attempt is this process's: whatever ends it is recorded, so that no later
    // activation finds it unresolved.
    if (auto ready = prepare(); !ready) {
      (void)recordActivationJournalStatus(journal_path_, journal_,
                                          journal_status::kFailedBeforeCutover,
                                          ready.error().Message(), timing_.clock.now());
      return ready;
    }
    if (auto cut = cutOver(); !cut) {
      return sys::Fail(
          rollbackLinuxHostActivation(journal_path_, state_path_, cut.error(), journal_, timing_));
    }
    return recordActivationJournalStatus(journal_path_, journal_, journal_status::kCompleted, "",
                                         timing_.clock.now());
  }

 private:
  // The re-checks, the capture, the cut-over delay and the stop of the old service: nothing is
  // changed before the stop succeeds.
  sys::Status prepare() {
    config_ = HX_TRY(config::LoadAgentConfig());
    state_path_ = config::platformHostStatePath();
    release::HostReleaseState state = HX_TRY(release::loadHostReleaseState(state_path_));
    const release::HostReleaseRecord& target = journal_.Target;
    if (!state.Desired ||
        !release::sameHostRelease(state.Desired, release::OptionalRelease(target))) {
      return sys::Failf("desired release changed before updater transaction");
    }
    if (HX_TRY(trust::fileSHA256(target.Path)) != target.SHA256) {
      return sys::Failf("activation target SHA-256 changed before cutover");
    }
    if (!systemd::ownedLinuxServiceExecutable(journal_.PreviousPath) ||
        !systemd::ownedLinuxHostExecutable(target.Path)) {
      return sys::Failf("activation transaction references an unowned executable path");
    }
    if (auto previous = fs::Stat(journal_.PreviousPath); !previous) {
      return sys::Fail(sys::Error::Wrap("previous host image is unavailable", previous.error()));
    }
    preserved_ = HX_TRY(policy::captureLinuxNativePolicyPreservation(&config_));
    if (!timing_.clock.Sleep(effectiveDelay(delay_), cancel_)) {
      return sys::Fail(sys::CancelToken::CanceledError());
    }
    HX_TRY(preserved_.verifyService(config_));
    return service::stopLinuxServiceBounded(timing_.stop_budget, servicePolling(timing_));
  }

  // After the stop: every failure here is handed to the post-activation rollback.
  sys::Status cutOver() {
    const std::string& target = journal_.Target.Path;
    HX_TRY(service::RegisterPlatformService(target, 0));
    HX_TRY(preserved_.verifyService(config_));
    const sys::TimePoint start = timing_.clock.now();
    HX_TRY(service::startPlatformService(servicePolling(timing_)));
    HX_TRY(waitAgentServiceReady(target, journal_.DeviceID, start, timing_.readiness_limit,
                                 timing_.clock));
    HX_TRY(preserved_.verifyService(config_));
    release::HostReleaseState marked =
        HX_TRY(release::markHostReleaseActive(state_path_, journal_.Target, timing_.clock.now()));
    return release::writeLinuxRuntimeAttestation(&config_, marked);
  }

  const sys::CancelToken& cancel_;
  const std::string& expected_;
  const sys::Duration delay_;
  const HostActivationTiming& timing_;
  std::string journal_path_;
  HostActivationJournal journal_;
  std::string state_path_;
  config::AgentConfig config_;
  policy::linuxNativePolicyPreservation preserved_;
};

}  // namespace

sys::Result<HostActivationResult> ActivateHost(const std::string& expected_sha256,
                                               sys::Duration delay,
                                               const std::string& transaction_root,
                                               const std::string& transaction_helper,
                                               const std::string& transaction_id,
                                               const HostActivationTiming& timing) {
  return Activation(expected_sha256, delay, transaction_root, transaction_helper, transaction_id,
                    timing)
      .Run();
}

sys::Result<bool> MaybeRunAsPlatformUpdateService(
    const std::function<sys::Status(const sys::CancelToken&)>& operation) {
  if (sys::process::Getenv("HARBEX_UPDATE_TRANSACTION") != "1") return false;
  if (::geteuid() != 0) return sys::Failf("Harbex Linux update transaction must run as root");
  if (sys::TrimSpace(sys::process::Getenv("INVOCATION_ID")).empty()) {
    return sys::Failf("Harbex Linux update transaction must run under systemd");
  }
  HX_TRY(service::linuxUpdateContext(operation));
  return true;
}

sys::Status RunHostUpdateTransaction(const sys::CancelToken& cancel,
                                     const std::string& expected_sha256, sys::Duration delay,
                                     const HostActivationTiming& timing) {
  return UpdateTransaction(cancel, expected_sha256, delay, timing).Run();
}

namespace {

// Stops the candidate, has the installer's helper roll its transaction back, rolls the release
// state back, republishes the attestation and restores, starts and waits for the predecessor,
// recording the outcome in the journal at `journal_path`. Never succeeds: restoring the
// predecessor gives "activation failed and rolled back: <cause>". `journal` becomes the record
// last written.
sys::Error rollbackLinuxHostActivation(const std::string& journal_path,
                                       const std::string& state_path, const sys::Error& cause,
                                       HostActivationJournal& journal,
                                       const HostActivationTiming& timing,
                                       const std::optional<RollbackResumption>& resumed) {
  const std::string& activation = cause.Message();
  // Every status but the last ignores its own write failure: the step's error is the one that
  // matters to the caller.
  auto record = [&](std::string_view status, std::string failure) {
    return recordActivationJournalStatus(journal_path, journal, status, std::move(failure),
                                         timing.clock.now());
  };
  // A step that failed: its status with "activation=<cause> <step>=<error>" recorded, and the
  // same pair after the message.
  auto failed = [&](std::string_view status, std::string_view message, std::string_view step,
                    const sys::Error& error) {
    std::string detail = fmt::format("activation={} {}={}", activation, step, error.Message());
    (void)record(status, detail);
    return sys::Error(fmt::format("{}: {}", message, detail));
  };

  if (!resumed || !resumed->predecessor_running) {
    if (auto stopped = service::stopLinuxServiceBounded(timing.stop_budget, servicePolling(timing));
        !stopped) {
      return failed(journal_status::kRollbackStopFailed,
                    "activation failed and candidate stop failed before runtime rollback", "stop",
                    stopped.error());
    }
  }
  // The installer's runtime tree goes back before the predecessor starts on it.
  if (!resumed || !installerTransactionRolledBack(journal.RuntimeTransaction)) {
    if (auto runtime =
            release::rollbackLinuxRuntimeTransaction(journal.RuntimeTransaction, journal.Target);
        !runtime) {
      return failed(journal_status::kRollbackRuntimeFailed,
                    "activation failed and runtime rollback failed before predecessor restart",
                    "runtime", runtime.error());
    }
  }
  auto state = rollBackReleaseState(state_path, journal.Target, timing, resumed);
  if (!state) {
    return failed(journal_status::kRollbackStateFailed,
                  "activation failed; release state rollback failed before predecessor restart",
                  "state", state.error());
  }
  auto config = config::LoadAgentConfig();
  if (!config) {
    return failed(journal_status::kRollbackAttestationFailed,
                  "activation failed; attestation config load failed before predecessor restart",
                  "attestation", config.error());
  }
  if (auto attested = release::writeLinuxRuntimeAttestation(&*config, *state); !attested) {
    return failed(journal_status::kRollbackAttestationFailed,
                  "activation failed; attestation write failed before predecessor restart",
                  "attestation", attested.error());
  }

  sys::Status registered = service::restorePlatformServiceRegistration(journal.PreviousPath);
  const sys::TimePoint start = timing.clock.now();
  sys::Status started = sys::Ok();
  sys::Status ready = sys::Ok();
  if (registered) started = service::startPlatformService(servicePolling(timing));
  if (registered && started) {
    ready = waitAgentServiceReady(journal.PreviousPath, journal.DeviceID, start,
                                  timing.readiness_limit, timing.clock);
  }
  if (!registered || !started || !ready) {
    const std::string detail = fmt::format("activation={} register={} start={} ready={}",
                                           activation, sys::OutcomeText(registered),
                                           sys::OutcomeText(started), sys::OutcomeText(ready));
    (void)record(journal_status::kRollbackFailed, detail);
    return sys::Error("activation failed and rollback failed: " + detail);
  }
  if (auto finalized = record(journal_status::kRolledBack, activation); !finalized) {
    return sys::Error::Format(
        "activation failed and service rolled back, but journal finalization failed: "
        "activation={} journal={}",
        activation, finalized.error().Message());
  }
  return sys::Error::Wrap("activation failed and rolled back", cause);
}

// "current" in the installer's root shows the installer's rollback: no link to resolve when
// there was none before, else the prior target (absolute, or relative to the root).
bool currentShowsPriorTarget(const std::string& root, const std::string& prior) {
  auto resolved = fs::EvalSymlinks(path::Join({root, "current"}));
  if (prior.empty()) return !resolved && resolved.error().IsNotExist();
  if (!resolved) return false;
  return linuxPathsEqual(*resolved, path::IsAbs(prior) ? prior : path::Join({root, prior}));
}

// One run of abort-linux-activation: fourteen proofs, the rollback, and the receipt read back.
class ActivationAbort {
 public:
  ActivationAbort(const std::string& expected, const std::string& root, const std::string& helper,
                  const std::string& id, const HostActivationTiming& timing)
      : expected_(expected), root_(root), helper_(helper), id_(id), timing_(timing) {}

  sys::Result<HostActivationResult> Run() {
    HX_TRY(prove());
    const sys::Error rollback = rollbackLinuxHostActivation(
        journal_path_, state_path_, sys::Error("installer requested post-activation abort"),
        journal_, timing_);
    if (!receiptHolds()) return sys::Fail(rollback);
    return activationResult("rolled_back", config_.DeviceID, journal_.Target.Path,
                            journal_.PreviousPath, state_path_);
  }

 private:
  // Nothing is changed before every proof holds.
  sys::Status prove() {
    if (::geteuid() != 0) return sys::Failf("Linux activation abort requires root");
    if (!trust::matchesSHA256HexPattern(expected_)) {
      return sys::Failf("Linux activation abort requires an exact candidate SHA-256");
    }
    if (sys::TrimSpace(root_).empty() || sys::TrimSpace(helper_).empty() ||
        sys::TrimSpace(id_).empty()) {
      return sys::Failf("Linux activation abort requires an exact runtime transaction binding");
    }
    config_ = HX_TRY(config::LoadAgentConfig());
    unit_ = systemd::linuxServiceNameForConfig(config_);
    if (updaterBusy(HX_TRY(systemd::systemctlProperties(linuxUpdateServiceNameForConfig(config_),
                                                        {"ActiveState"})))) {
      return sys::Failf("refusing Linux activation abort while native updater is active");
    }
    journal_path_ = config::platformActivationJournalPath();
    journal_ = HX_TRY(readActivationJournal(journal_path_));
    if (journal_.Status != journal_status::kCompleted || journal_.Target.SHA256 != expected_ ||
        !journal_.RuntimeTransaction) {
      return sys::Failf("Linux activation abort does not match a completed native transaction");
    }
    if (journal_.DeviceID != config_.DeviceID) {
      return sys::Failf(
          "Linux activation abort journal device does not match enrolled configuration");
    }
    if (!release::linuxRuntimeTransactionNamed(root_, helper_, id_)) {
      return sys::Failf("Linux activation abort requires an exact runtime transaction binding");
    }
    transaction_ = HX_TRY(release::validateLinuxRuntimeTransactionStatus(
        root_, helper_, id_, release::LinuxInstallerStatus::kHelperRollback.from, journal_.Target));
    if (auto trusted = trust::validateRootOwnedPublicDirectory(transaction_.Root, false);
        !trusted) {
      return sys::Fail(sys::Error::Wrap("Linux activation abort runtime root is not root-owned",
                                        trusted.error()));
    }
    fs::FileInfo helper = HX_TRY(fs::Lstat(transaction_.Helper));
    if (!helper.IsRegular() || helper.uid != 0 || (helper.Perm() & 022) != 0) {
      return sys::Failf(
          "Linux activation abort runtime helper is not a root-owned immutable regular file");
    }
    const release::LinuxRuntimeTransaction& recorded = *journal_.RuntimeTransaction;
    if (transaction_.Root != recorded.Root || transaction_.Helper != recorded.Helper ||
        transaction_.TransactionID != recorded.TransactionID) {
      return sys::Failf(
          "Linux activation abort runtime transaction differs from native activation journal");
    }
    state_path_ = config::platformHostStatePath();
    release::HostReleaseState state = HX_TRY(release::loadHostReleaseState(state_path_));
    const release::OptionalRelease target = journal_.Target;
    if (state.Pending || !release::sameHostRelease(state.Active, target) ||
        !release::sameHostRelease(state.Desired, target)) {
      return sys::Failf("Linux activation abort release state is no longer the candidate");
    }
    auto image = runningImage(unit_);
    if (!image || !linuxPathsEqual(*image, journal_.Target.Path)) {
      return sys::Failf("Linux activation abort candidate service image is not running");
    }
    return sys::Ok();
  }

  // Success is decided by what is on disk and running afterwards, not by what the rollback said.
  bool receiptHolds() const {
    auto journal = readActivationJournal(journal_path_);
    if (!journal || journal->Status != journal_status::kRolledBack) return false;
    auto state = release::loadHostReleaseState(state_path_);
    if (!state || state->HighWater < journal_.Target.Sequence) return false;
    auto image = runningImage(unit_);
    if (!image || !linuxPathsEqual(*image, journal_.PreviousPath)) return false;
    auto attestation = release::loadLinuxRuntimeAttestation(&config_);
    if (!attestation || !linuxAbortProjectionConsistent(*state, *attestation)) return false;
    auto installer =
        release::readLinuxInstallerJournal(transaction_.Root, {"unavailable", "malformed"});
    if (!installer || installer->Schema != 1 ||
        installer->Status != release::LinuxInstallerStatus::kHelperRollback.to ||
        installer->TransactionID != transaction_.TransactionID) {
      return false;
    }
    return currentShowsPriorTarget(transaction_.Root, installer->priorCurrentOrEmpty());
  }

  const std::string& expected_;
  const std::string& root_;
  const std::string& helper_;
  const std::string& id_;
  const HostActivationTiming& timing_;
  config::AgentConfig config_;
  std::string unit_;
  std::string journal_path_;
  HostActivationJournal journal_;
  release::LinuxRuntimeTransaction transaction_;
  std::string state_path_;
};

}  // namespace

sys::Result<HostActivationResult> AbortLinuxActivation(const std::string& expected_sha256,
                                                       const std::string& transaction_root,
                                                       const std::string& transaction_helper,
                                                       const std::string& transaction_id,
                                                       const HostActivationTiming& timing) {
  return ActivationAbort(expected_sha256, transaction_root, transaction_helper, transaction_id,
                         timing)
      .Run();
}

}  // namespace harbex::host::lifecycle
