/*
 * Maps command names to handlers and runs the one that the command line picks. parseCommand turns
 * the arguments into a table entry plus the arguments left over for flags, DefineFlags binds the
 * flags to one Flags record shared by all commands, and RunCommand calls the entry's handler with
 * that record. A handler copies the flags it needs into a module's arguments, calls the module,
 * and then returns its status or prints its result as JSON on standard output. Flags must be
 * defined and parsed before RunCommand, because handlers read the record as it stands.
 */
#include "cmd/harbex-agent/dispatch.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "cmd/harbex-agent/run_host.hpp"
#include "host/config/version.hpp"
#include "host/enrollment/enroll.hpp"
#include "host/lifecycle/activation.hpp"
#include "host/lifecycle/bootstrap.hpp"
#include "host/lifecycle/fresh_install_abort.hpp"
#include "host/lifecycle/install.hpp"
#include "host/lifecycle/install_policy_gates.hpp"
#include "host/lifecycle/reconcile_host_state.hpp"
#include "host/lifecycle/rollback_host.hpp"
#include "host/lifecycle/unregistered_install.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/finish.hpp"
#include "host/preservation/preactivation.hpp"
#include "host/preservation/prepare.hpp"
#include "host/runtime/reconcile.hpp"
#include "host/service/registration.hpp"
#include "host/uninstall/capture.hpp"
#include "host/uninstall/complete.hpp"
#include "host/uninstall/finalize.hpp"
#include "sys/cancel.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::cmd {

// Binds each flag to a field of f and gives it its default. The set is the same for every command,
// so it accepts a flag that the chosen command never reads; the handlers below decide which fields
// matter. The set keeps pointers into f, so f has to outlive the parsing.
void DefineFlags(sys::FlagSet& set, Flags& f) {
  set.Bool(&f.DryRun, "dry-run", false, "report convergence without writing durable state");
  // Read by run, by both installing commands (bootstrap and install-host) and by register-service,
  // so a changed default reaches all four.
  set.Int(&f.WaitForPID, "wait-for-pid", 0,
          "wait for predecessor PID before taking endpoint ownership");
  set.String(&f.ServiceExecutable, "service-executable", "",
             "service executable path for registration; defaults to this binary");
  set.String(&f.ExpectedSHA256, "expected-sha256", "",
             "required SHA-256 for native host installation");
  set.String(&f.BundleSHA256, "bundle-sha256", "", "verified Linux release archive SHA-256");
  set.String(&f.Source, "source", "",
             "source executable for native host installation; defaults to this binary");
  set.Bool(&f.RequireNativePolicyPredecessor, "require-native-policy-predecessor", false,
           "require observed explicit native policy for existing Linux enrollment");
  set.Bool(&f.AllowUnsignedCanary, "allow-unsigned-canary", false,
           "INTERNAL CANARY ONLY: bypass Authenticode verification");
  set.String(&f.BaseURL, "base-url", host::config::kDefaultEnrollmentOrigin,
             "Harbex HTTPS origin for fresh enrollment");
  set.String(&f.DeviceName, "device-name", "", "device display name for fresh enrollment");
  set.String(&f.AgentUser, "agent-user", "",
             "original interactive Windows user for fresh enrollment");
  set.String(&f.AgentHome, "agent-home", "",
             "absolute home directory of the interactive enrollment user");
  set.String(&f.ClaimToken, "claim-token", "", "optional account-bound enrollment claim");
  set.String(&f.InstallProfile, "install-profile", "standard", "fresh enrollment profile");
  set.String(&f.AgentVersion, "agent-version", "",
             "agent version reported during fresh enrollment");
  set.Uint64(&f.ReleaseSequence, "release-sequence", 0, "monotonic native host release sequence");
  set.String(&f.ReleaseVersion, "release-version", "", "native host release version");
  // Only install-host passes this on; bootstrap builds its options without it.
  set.Bool(&f.RestoreAdmittedActive, "restore-admitted-active", false,
           "repair only the exact already-admitted active host without lowering high-water");
  // Shared by activate-host, rollback-host and update-transaction, which each convert it from
  // milliseconds before use. The default of 5000 is five seconds.
  set.Int64(&f.ActivationDelayMS, "activation-delay-ms", 5000,
            "delay before updater service cuts over the live host");
  set.String(&f.RuntimeTransactionRoot, "runtime-transaction-root", "",
             "Linux installer transaction profile root");
  set.String(&f.RuntimeTransactionHelper, "runtime-transaction-helper", "",
             "immutable Linux installer transaction helper");
  // Besides the installer transaction commands, linux-native-policy-uninstall-complete takes its
  // transaction from this flag too.
  set.String(&f.RuntimeTransactionID, "runtime-transaction-id", "",
             "Linux installer transaction UUID");
  set.String(&f.Config, "config", "", "persisted enrolled ProgramData agent.json binding");
  // The recovery flags from here to the end feed one command,
  // linux-native-policy-recover-preactivation. They stand in the order in which its handler lists
  // them for the delivery record.
  set.String(&f.RecoveryEnvelope, "recovery-envelope", "",
             "signed release envelope for explicit pre-activation recovery");
  set.String(&f.RecoveryVerifier, "recovery-verifier", "",
             "trusted Linux release-envelope verifier");
  set.String(&f.RecoveryPublicKey, "recovery-public-key", "", "trusted Linux release public key");
  set.String(&f.RecoveryCheckpoint, "recovery-checkpoint", "",
             "trusted Standard release anti-replay checkpoint");
  set.String(&f.RecoveryPinnedSPKI, "recovery-pinned-spki", "", "pinned release-key SPKI SHA-256");
  set.String(&f.RecoveryVersion, "recovery-version", "", "signed release version");
  set.String(&f.RecoverySourceCommit, "recovery-source-commit", "", "signed source commit");
  set.String(&f.RecoveryArtifactSHA256, "recovery-artifact-sha256", "",
             "signed release archive SHA-256");
  set.String(&f.RecoveryInstallerSHA256, "recovery-installer-sha256", "",
             "signed installer SHA-256");
  set.Uint64(&f.RecoverySequence, "recovery-sequence", 0, "signed Standard release sequence");
  set.Uint64(&f.RecoveryArtifactSize, "recovery-artifact-size", 0, "signed release archive size");
  set.Uint64(&f.RecoveryInstallerSize, "recovery-installer-size", 0, "signed installer size");
}

namespace {

// Writes until the text is used up, since one write may take only part of it: if 4096 of 10000
// bytes go out, the view moves on and the next write starts at byte 4096. A write interrupted by a
// signal is repeated with the same text. Empty text makes no system call.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full descriptor does not change the command's result
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

// Results bypass stdio and go straight to the descriptor, so there is no buffer to flush before
// the process exits.
void Emit(const sys::Json& value) { WriteStdout(sys::EncodeIndent(value)); }

namespace {

// --- Handlers, one per command, in table order. A command whose module this build does not
// --- carry has no handler in the table.

// The long-lived host service, under a context that the first SIGINT or SIGTERM cancels.
sys::Status runCommand(const Flags& f) {
  // The token comes first because the watch is built on it, and locals are destroyed in reverse
  // order, so the watch is gone before the token. The watch must stay a named local: a temporary
  // would end at its own line and leave the host running without it.
  sys::CancelToken cancel = sys::CancelToken::Make();
  sys::SignalWatch watch(cancel);
  return runOwnedHost(cancel, f.WaitForPID, f.DryRun);
}
// status is a reconcile that writes nothing.
sys::Status statusCommand(const Flags&) {
  // The fixed true takes the place of --dry-run, so status stays a dry run whatever flags are
  // given. If the reconcile fails, HX_TRY returns the error and nothing is printed.
  host::runtime::ReconcileResult result = HX_TRY(host::runtime::Reconcile(true));
  Emit(result.status.ToJson());
  return sys::Ok();
}
sys::Status reconcileCommand(const Flags& f) {
  // With --dry-run this makes the same call as status and prints the same kind of document.
  host::runtime::ReconcileResult result = HX_TRY(host::runtime::Reconcile(f.DryRun));
  Emit(result.status.ToJson());
  return sys::Ok();
}

sys::Status reconcileHostStateCommand(const Flags& f) {
  // The module's status is the whole result, so this command prints no JSON even on success.
  return host::lifecycle::ReconcileHostStateForRelease(f.ReleaseSequence);
}

// The enrollment options of fresh-enroll and bootstrap: the flags, the command's cancellation and
// standard output for the verification lines; client and poll interval keep their defaults.
host::enrollment::FreshEnrollmentOptions freshEnrollmentOptions(const Flags& f,
                                                                const sys::CancelToken& cancel) {
  host::enrollment::FreshEnrollmentOptions options;
  options.Context = cancel;
  options.BaseURL = f.BaseURL;
  options.DeviceName = f.DeviceName;
  options.AgentUser = f.AgentUser;
  options.AgentHome = f.AgentHome;
  options.ClaimToken = f.ClaimToken;
  options.InstallProfile = f.InstallProfile;
  options.AgentVersion = f.AgentVersion;
  // The verification lines and the final JSON document share standard output. A reader of
  // bootstrap or fresh-enroll must therefore expect text ahead of the document.
  options.Output = WriteStdout;
  return options;
}

// The installation options bootstrap and install-host both take from the flags. bootstrap
// takes only these: it never binds an installer transaction and never requires a native policy
// predecessor, whatever flags are given.
host::lifecycle::HostInstallOptions installOptions(const Flags& f) {
  host::lifecycle::HostInstallOptions options;
  options.Source = f.Source;
  options.ExpectedSHA256 = f.ExpectedSHA256;
  options.BundleSHA256 = f.BundleSHA256;
  options.WaitForPID = f.WaitForPID;
  options.AllowUnsignedCanary = f.AllowUnsignedCanary;
  options.ReleaseSequence = f.ReleaseSequence;
  options.ReleaseVersion = f.ReleaseVersion;
  return options;
}

sys::Status bootstrapCommand(const Flags& f) {
  // The token is made before the options because freshEnrollmentOptions puts it in their Context.
  // That is how a signal caught by the watch reaches an enrollment that is still waiting.
  sys::CancelToken cancel = sys::CancelToken::Make();
  sys::SignalWatch watch(cancel);
  host::lifecycle::HostBootstrapResult result =
      HX_TRY(host::lifecycle::BootstrapHost(freshEnrollmentOptions(f, cancel), installOptions(f)));
  Emit(result.ToJson());
  return sys::Ok();
}

sys::Status freshEnrollCommand(const Flags& f) {
  sys::CancelToken cancel = sys::CancelToken::Make();
  sys::SignalWatch watch(cancel);
  host::enrollment::FreshEnrollmentOptions options = freshEnrollmentOptions(f, cancel);
  host::enrollment::FreshEnrollmentResult result = HX_TRY(host::enrollment::EnrollFresh(options));
  Emit(result.ToJson());
  return sys::Ok();
}
sys::Status installHostCommand(const Flags& f) {
  host::lifecycle::HostInstallOptions options = installOptions(f);
  // These five fields are what install-host adds to the shared options. Moving one into
  // installOptions would make bootstrap obey that flag as well.
  options.RuntimeTransactionRoot = f.RuntimeTransactionRoot;
  options.RuntimeTransactionHelper = f.RuntimeTransactionHelper;
  options.RuntimeTransactionID = f.RuntimeTransactionID;
  options.RestoreAdmittedActive = f.RestoreAdmittedActive;
  options.RequireNativePolicyPredecessor = f.RequireNativePolicyPredecessor;
  Emit(HX_TRY(host::lifecycle::InstallHost(options)).ToJson());
  return sys::Ok();
}

// The install recoveries take the candidate and its installer transaction as given.
host::lifecycle::LinuxInstallRecoveryRequest installRecoveryRequest(const Flags& f) {
  // The values are matched to the request's fields by position, not by name. The first four are
  // all text, so a swap among them could compile unnoticed and send, say, the helper path as the
  // transaction root.
  return {f.ExpectedSHA256,       f.RuntimeTransactionRoot, f.RuntimeTransactionHelper,
          f.RuntimeTransactionID, f.ReleaseSequence,        f.ReleaseVersion};
}
// The recovery function is a template argument, so each instantiation is an ordinary function of
// Flags that fits the table without a wrapper. A function used here must accept the request and a
// clock and give a HostActivationResult.
template <auto Recovery>
sys::Status installRecoveryCommand(const Flags& f) {
  host::lifecycle::HostActivationResult result =
      HX_TRY(Recovery(installRecoveryRequest(f), sys::Clock::Real()));
  Emit(result.ToJson());
  return sys::Ok();
}

sys::Status activateHostCommand(const Flags& f) {
  const sys::Duration delay = host::lifecycle::activationDelayFromMilliseconds(f.ActivationDelayMS);
  // Activation gets the digest, the delay and the three installer transaction values.
  // abort-linux-activation below takes the same values without the delay.
  Emit(HX_TRY(host::lifecycle::ActivateHost(f.ExpectedSHA256, delay, f.RuntimeTransactionRoot,
                                            f.RuntimeTransactionHelper, f.RuntimeTransactionID))
           .ToJson());
  return sys::Ok();
}
sys::Status abortLinuxActivationCommand(const Flags& f) {
  Emit(HX_TRY(host::lifecycle::AbortLinuxActivation(f.ExpectedSHA256, f.RuntimeTransactionRoot,
                                                    f.RuntimeTransactionHelper,
                                                    f.RuntimeTransactionID))
           .ToJson());
  return sys::Ok();
}
sys::Status rollbackHostCommand(const Flags& f) {
  const sys::Duration delay = host::lifecycle::activationDelayFromMilliseconds(f.ActivationDelayMS);
  // Unlike activation, a rollback is given no installer transaction; the runtime-transaction flags
  // have no effect on it.
  Emit(HX_TRY(host::lifecycle::RollbackHost(f.ExpectedSHA256, delay)).ToJson());
  return sys::Ok();
}
// Only the updater unit runs the transaction; it prints nothing on success.
sys::Status updateTransactionCommand(const Flags& f) {
  const sys::Duration delay = host::lifecycle::activationDelayFromMilliseconds(f.ActivationDelayMS);
  // The callback holds f and delay by reference, which works because both live until this call
  // returns. The transaction gets the service's own cancel token, so this handler sets up no
  // SignalWatch as run does.
  const bool ran =
      HX_TRY(host::lifecycle::MaybeRunAsPlatformUpdateService([&](const sys::CancelToken& cancel) {
        return host::lifecycle::RunHostUpdateTransaction(cancel, f.ExpectedSHA256, delay);
      }));
  // A false result means that the process was not started as the updater service. It has to become
  // an error here, or a call from a shell would look like a finished update.
  if (!ran) return sys::Failf("update-transaction must run under the Harbex updater service");
  return sys::Ok();
}

sys::Status registerServiceCommand(const Flags& f) {
  std::string executable = f.ServiceExecutable;
  // Empty is the flag's default, so a missing flag and an explicit empty value both select the
  // running binary's path.
  if (executable.empty()) executable = HX_TRY(sys::process::Executable());
  HX_TRY(host::service::RegisterPlatformService(executable, f.WaitForPID));
  // The status is read back after the registration, so the printed document shows the service as
  // it now stands. An error in this query fails the command although the registration has already
  // happened.
  Emit(HX_TRY(host::service::PlatformServiceStatus()).ToJson());
  return sys::Ok();
}
sys::Status unregisterServiceCommand(const Flags&) {
  HX_TRY(host::service::UnregisterPlatformService());
  // A fixed document, reached only when the removal succeeded; the service is not queried again.
  Emit(sys::Json{{"ok", true}, {"registered", false}});
  return sys::Ok();
}
sys::Status serviceStatusCommand(const Flags&) {
  Emit(HX_TRY(host::service::PlatformServiceStatus()).ToJson());
  return sys::Ok();
}

// Reads only, so any user may ask what an upgrade would preserve.
sys::Status nativePolicyPreflightCommand(const Flags& f) {
  // The lookup for a pending uninstall is passed in as a function, and prepare hands over the same
  // one, so both commands judge that state alike. The call already gives JSON, so no ToJson is
  // needed.
  Emit(HX_TRY(host::policy::LinuxNativePolicyPreflight(
      f.RequireNativePolicyPredecessor, host::lifecycle::uninstalledLinuxNativePolicyPending)));
  return sys::Ok();
}

sys::Status nativePolicyUninstallFinalizeCommand(const Flags&) {
  Emit(HX_TRY(host::uninstall::LinuxNativePolicyUninstallFinalize()));
  return sys::Ok();
}

// Finalize (false) or recover (true) a held preservation.
template <bool Recover>
sys::Status nativePolicyFinishCommand(const Flags&) {
  // One body serves two table entries: linux-native-policy-finalize instantiates it with false and
  // linux-native-policy-recover with true. Exchanging the two would compile and run the wrong
  // operation.
  Emit(HX_TRY(host::preservation::LinuxNativePolicyFinish(Recover)));
  return sys::Ok();
}

// The installer's recovery of an early preparation failure from a signed delivery.
sys::Status nativePolicyRecoverPreactivationCommand(const Flags& f) {
  // Filled by position: nine text values, then three numbers. The compiler cannot tell the numbers
  // apart, so sequence, artifact size and installer size must keep this order.
  const host::preservation::linuxPreactivationDelivery delivery{
      f.RecoveryEnvelope,     f.RecoveryVerifier,       f.RecoveryPublicKey,
      f.RecoveryCheckpoint,   f.RecoveryPinnedSPKI,     f.RecoveryVersion,
      f.RecoverySourceCommit, f.RecoveryArtifactSHA256, f.RecoveryInstallerSHA256,
      f.RecoverySequence,     f.RecoveryArtifactSize,   f.RecoveryInstallerSize};
  Emit(HX_TRY(host::preservation::LinuxNativePolicyRecoverPreactivation(delivery)));
  return sys::Ok();
}
sys::Status uninstallCaptureCommand(const Flags&) {
  Emit(HX_TRY(host::uninstall::LinuxNativePolicyUninstallCapture()));
  return sys::Ok();
}
sys::Status uninstallCompleteCommand(const Flags& f) {
  // The transaction ID comes from the caller here, whereas the resume variant below takes no flags
  // at all.
  Emit(HX_TRY(host::uninstall::LinuxNativePolicyUninstallComplete(f.RuntimeTransactionID)));
  return sys::Ok();
}
sys::Status uninstallResumeCompleteCommand(const Flags&) {
  Emit(HX_TRY(host::uninstall::LinuxNativePolicyUninstallResumeComplete()));
  return sys::Ok();
}

// prepare carries the pending uninstall lifecycle at its "uninstalled" boundary as the preflight
// reports it.
sys::Status nativePolicyPrepareCommand(const Flags&) {
  Emit(HX_TRY(host::preservation::LinuxNativePolicyPrepare(
      host::lifecycle::uninstalledLinuxNativePolicyPending)));
  return sys::Ok();
}

sys::Status commandsCommand(const Flags&) {
  // The names are read through CommandTable() because the array itself is defined further down.
  // They come out in table order, so reordering the table changes this output.
  sys::Json names = sys::Json::array();
  // Reserves room for all the names at once in the array under the JSON value, so that adding them
  // does not reallocate. startup.cpp times this command, so extra work here shows in that
  // benchmark.
  names.get_ref<sys::Json::array_t&>().reserve(CommandTable().size());
  for (const Command& c : CommandTable()) names.push_back(std::string(c.name));
  sys::Json doc = sys::Json::object();
  doc["commands"] = std::move(names);
  doc["schema"] = 1;
  Emit(doc);
  return sys::Ok();
}

// The shell repair names are claimed by the pre-dispatch before this table is consulted; they
// stand here so that lookup and "commands" see the whole table.
sys::Status shellRepairCommand(const Flags&) {
  // Fails instead of returning Ok, so a repair command that gets this far is not mistaken for one
  // that did its work.
  return sys::Failf("Windows shell repair commands are handled before command dispatch");
}

// "run" has to stay first, because parseCommand falls back to entry 0. The count must match the
// list: an extra entry does not compile, but a count that is too high fills the end of the table
// with value-initialized entries, which lookup and "commands" would then see.
constexpr std::array<Command, 30> kCommandTable{{
    {"run", runCommand},
    {"status", statusCommand},
    {"reconcile", reconcileCommand},
    {"reconcile-host-state", reconcileHostStateCommand},
    {"bootstrap", bootstrapCommand},
    {"fresh-enroll", freshEnrollCommand},
    {"install-host", installHostCommand},
    {"activate-host", activateHostCommand},
    {"abort-linux-activation", abortLinuxActivationCommand},
    {"abort-linux-fresh-install", installRecoveryCommand<host::lifecycle::AbortLinuxFreshInstall>},
    {"prepare-linux-unregistered-install",
     installRecoveryCommand<host::lifecycle::PrepareLinuxUnregisteredInstall>},
    {"abort-linux-unregistered-install",
     installRecoveryCommand<host::lifecycle::AbortLinuxUnregisteredInstall>},
    {"rollback-host", rollbackHostCommand},
    {"update-transaction", updateTransactionCommand},
    {"register-service", registerServiceCommand},
    {"unregister-service", unregisterServiceCommand},
    {"service-status", serviceStatusCommand},
    {"commands", commandsCommand},
    {"linux-native-policy-preflight", nativePolicyPreflightCommand},
    {"linux-native-policy-prepare", nativePolicyPrepareCommand},
    {"linux-native-policy-finalize", nativePolicyFinishCommand<false>},
    {"linux-native-policy-recover", nativePolicyFinishCommand<true>},
    {"linux-native-policy-recover-preactivation", nativePolicyRecoverPreactivationCommand},
    {"linux-native-policy-uninstall-capture", uninstallCaptureCommand},
    {"linux-native-policy-uninstall-complete", uninstallCompleteCommand},
    {"linux-native-policy-uninstall-resume-complete", uninstallResumeCompleteCommand},
    {"linux-native-policy-uninstall-finalize", nativePolicyUninstallFinalizeCommand},
    {"windows-shell-repair-observe", shellRepairCommand},
    {"windows-shell-repair-terminate", shellRepairCommand},
    {"windows-shell-repair-start", shellRepairCommand},
}};

}  // namespace

// The span refers to a constant array with static storage, so it and pointers to its entries stay
// valid for the whole run.
std::span<const Command> CommandTable() { return kCommandTable; }

sys::Status RunCommand(const Command& command, const Flags& flags) {
  return command.handler(flags);
}

// Only the first argument decides. No arguments, or a first one that starts with a dash, selects
// run and keeps the whole list: "--dry-run status" is run with both words left over, not status.
// Otherwise the first word is the command and is dropped: "install-host --source x" leaves
// "--source x". An empty first argument is not taken for a flag and ends in the error below.
sys::Result<ParsedCommand> parseCommand(const std::vector<std::string>& args) {
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) {
    return ParsedCommand{&kCommandTable[0], args};
  }
  // Names must match exactly, without prefixes or case folding. If a name stood in the table
  // twice, the earlier entry would win.
  for (const Command& c : kCommandTable) {
    if (c.name == args[0]) return ParsedCommand{&c, {args.begin() + 1, args.end()}};
  }
  return sys::Failf("unknown Harbex host command {}", sys::Quote(args[0]));
}

}  // namespace harbex::cmd
