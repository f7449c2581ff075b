#include "host/service/registration.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/config/security.hpp"
#include "host/policy/predecessor.hpp"
#include "host/service/run_lock.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/record_reads.hpp"
#include "host/trust/rules.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::service {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// ---- unit text --------------------------------------------------------------------------------

// Whether a path can stand unquoted on a unit line of its own: a line break would add directives
// to a unit that root writes, a trailing backslash would continue the line into the next one, a
// blank would split ExecStart= into arguments, a quote would be unquoted and "%" expanded as a
// specifier. Lifecycle-owned paths never hold any of them.
bool safeUnitLinePath(std::string_view path, std::string_view refused) {
  return !sys::HasControl(path) && path.find_first_of(refused) == std::string_view::npos;
}

std::string environmentLine(std::string_view name, std::string_view value) {
  return "Environment=" + systemd::systemdEscapedValue(fmt::format("{}={}", name, value));
}

sys::Result<config::AgentConfig> loadServiceConfig() { return config::LoadAgentConfig(); }

// The one replacement of unit files and their backups: mode on the temporary before any data,
// one rename within the judged directory, stale temporaries of a killed writer swept first.
sys::Status replaceUnitFile(const fs::TrustedFile& dir, const std::string& name,
                            const std::string& data, mode_t mode) {
  fs::ReplaceOptions options;
  options.mode = mode;
  options.temp_prefix = ".harbex-unit-";
  options.directory = &dir;
  options.remove_stale_temporaries = true;
  return fs::ReplaceFile(name, data, options);
}

// The legacy backup lies in the state root, which a Standard service user may own: it could
// move "service-backups" aside and put a directory of its own there, holding a unit of its
// making that a restore would install as root's unit. So the backup is believed only in the
// form root wrote it: no link on the way, the file and its directory this process's user's
// (root's) and writable by no one else, one link, and a unit file's size.
constexpr size_t kMaxUnitBytes = 1 << 20;

sys::Result<std::string> readLegacyServiceBackup(const std::string& backup) {
  const std::string abs = HX_TRY(path::Abs(backup));
  fs::Record record = HX_TRY(fs::ReadRecord(
      abs, trust::legacyServiceBackupRule(path::Dir(abs), ::geteuid(), kMaxUnitBytes)));
  return std::move(record.bytes);
}

// Removes the entry at `unit_path` through its directory's link-free descriptor, whatever it is
// but a directory (a link goes as itself, never its target), and syncs the directory.
sys::Status removeUnitEntry(const std::string& unit_path) {
  const fs::RecordDirectory dir =
      HX_TRY(fs::RecordDirectory::Open(path::Dir(unit_path), fs::AnyDirectory()));
  return dir.RemoveIf(path::Base(unit_path), [](const fs::FileInfo&) { return sys::Ok(); });
}

// ---- legacy backup --------------------------------------------------------------------------

sys::Status backupLegacyServiceUnit(const config::AgentConfig& config, const std::string& unit,
                                    const std::string& unit_path, const std::string& prior) {
  if (systemd::ownedLinuxHostExecutable(prior)) return sys::Ok();
  std::string backup = config::serviceBackupPath(&config, unit);
  // The first backup is the legacy unit; a later registration must never overwrite it with one
  // of our own units.
  fs::TrustOptions any;
  any.kind = fs::FileKind::kAny;
  if (auto present = fs::OpenTrusted(HX_TRY(path::Abs(backup)), any); present) {
    return sys::Ok();
  } else if (!present.error().IsNotExist()) {
    return sys::Fail(trust::lifecyclePathError(present.error()));
  }
  std::string text = HX_TRY(trust::readUnitFileByPath(unit_path));
  std::string executable = HX_TRY(systemd::parseSystemdExecStartExecutable(text));
  if (path::Clean(executable) != path::Clean(prior) ||
      !systemd::ownedLinuxServiceExecutable(executable)) {
    return sys::Failf("refusing to back up unowned Harbex service registration");
  }
  // The backup directory lies in the state root, which a Standard service user may own: it is
  // made and written through one descriptor opened without links.
  std::string abs = HX_TRY(path::Abs(backup));
  fs::TrustedFile dir = HX_TRY(config::openSecureDirectory(path::Dir(abs)));
  return replaceUnitFile(dir, path::Base(abs), text, 0600);
}

}  // namespace

// ---- the main service unit -----------------------------------------------------------------

sys::Result<ServiceIdentity> linuxServiceIdentity(const config::AgentConfig& config) {
  if (config::isPrivilegedProfile(config))
    return ServiceIdentity{"root", "root", "/root", "/", false};
  std::string user(sys::TrimSpace(config.ExecutionUser));
  if (user == "root") return sys::Failf("Standard Linux service must not run as root");
  if (user.empty() || user.find_first_of(" \t\r\n/") != std::string::npos) {
    return sys::Failf("Standard Linux service requires a valid execution_user");
  }
  auto info = fs::LookupUser(user);
  if (!info) {
    return sys::Fail(sys::Error::Wrap(
        fmt::format("lookup Standard Linux execution user {}", sys::Quote(user)), info.error()));
  }
  auto group = fs::LookupGroupName(info->gid);
  if (!group) {
    return sys::Fail(sys::Error::Wrap(fmt::format("lookup primary group for {}", sys::Quote(user)),
                                      group.error()));
  }
  std::string home;
  for (const std::string& dir : config.AllowedDirectories.value_or(std::vector<std::string>{})) {
    if (!dir.empty() && dir[0] == '/') {
      home = path::Clean(dir);
      break;
    }
  }
  if (home.empty()) home = path::Clean(info->home);
  // The home is also the working directory, and both reach the unit text; "agent.json", where
  // the allowed directories come from, is the Standard service user's to edit. The working
  // directory stands unquoted on its line: a line feed (or another C0 control, or DEL) would add
  // directives to a unit that root writes, and a trailing backslash would continue the line into
  // the next. systemd splits unit lines on the line feed alone, so C1 controls and the Unicode
  // line and paragraph separators are ordinary bytes of a valid home.
  if (home.empty() || home[0] != '/' || sys::HasAsciiControl(home) ||
      home.find('\\') != std::string::npos) {
    return sys::Failf("Standard Linux execution user home is invalid");
  }
  return ServiceIdentity{user, *group, home, home, true};
}

sys::Result<std::string> renderLinuxServiceUnitWithPolicy(
    const std::string& executable, long long wait_pid, const config::AgentConfig& config,
    const std::vector<std::string>& policy_environment) {
  std::string exe = HX_TRY(path::Abs(executable));
  if (!safeUnitLinePath(exe, " \\\"'%")) {
    return sys::Failf("service executable path is not safe for a systemd unit line: {}",
                      sys::Quote(exe));
  }
  if (!systemd::ownedLinuxHostExecutable(exe)) {
    return sys::Failf("service executable {} lies outside the canonical host release root {}", exe,
                      config::linuxHostInstallRoot());
  }
  // Judged on a descriptor opened without following a link anywhere on the path.
  fs::TrustOptions exe_options;
  exe_options.kind = fs::FileKind::kAny;
  auto exe_file = fs::OpenTrusted(exe, exe_options);
  if (!exe_file && !exe_file.error().Find(fs::kTrustSymlink)) return sys::Fail(exe_file.error());
  if (!exe_file || !exe_file->info.IsRegular()) {
    return sys::Failf("service executable must be a regular non-symlink file");
  }
  ServiceIdentity id = HX_TRY(linuxServiceIdentity(config));

  std::vector<std::string> lines = {
      "[Unit]",
      "Description=Harbex native endpoint host",
      "After=network-online.target",
      "Wants=network-online.target",
      "",
      "[Service]",
      "Type=simple",
      "User=" + id.User,
      "Group=" + id.Group,
      // systemd expands specifiers in WorkingDirectory=; doubling keeps a "%" in a path literal.
      "WorkingDirectory=" + systemd::doublePercent(id.WorkingDirectory),
      environmentLine("HOME", id.Home),
      environmentLine("HARBEX_CONFIG", config.Path),
      environmentLine("TOVREL_CONFIG", config.Path),
      environmentLine("HARBEX_HEALTH_PATH", config::linuxHealthPathForConfig(&config)),
      environmentLine("TOVREL_HEALTH_PATH", config::linuxHealthPathForConfig(&config)),
      environmentLine("HARBEX_RUNTIME_ATTESTATION_PATH",
                      config::linuxRuntimeAttestationPath(&config)),
      environmentLine("TOVREL_RUNTIME_ATTESTATION_PATH",
                      config::linuxRuntimeAttestationPath(&config)),
      environmentLine("KWEN_PROCESS_CWD", id.WorkingDirectory),
  };
  for (const std::string& entry : policy_environment) {
    lines.push_back("Environment=" + systemd::systemdEscapedValue(entry));
  }
  if (!config.EnrollmentSHA256.empty()) {
    lines.push_back(environmentLine("HARBEX_PRO_ENROLLMENT_SHA256", config.EnrollmentSHA256));
  }
  std::string exec_start = "ExecStart=" + exe + " run";
  if (wait_pid > 0) exec_start += fmt::format(" --wait-for-pid={}", wait_pid);
  lines.push_back(exec_start);
  for (const char* line : {"Restart=always", "RestartSec=5", "TimeoutStopSec=20",
                           "KillMode=control-group", "UMask=0077"}) {
    lines.emplace_back(line);
  }
  lines.push_back(std::string("NoNewPrivileges=") + (id.NoNewPrivileges ? "true" : "false"));
  lines.insert(lines.end(), {"", "[Install]", "WantedBy=multi-user.target"});
  return sys::Join(lines, "\n") + "\n";
}

sys::Status atomicWriteFile(const std::string& target, const std::string& data, mode_t mode) {
  std::string abs = HX_TRY(path::Abs(target));
  fs::TrustedFile dir = HX_TRY(trust::openLifecycleDirectory(path::Dir(abs), 0755));
  return replaceUnitFile(dir, path::Base(abs), data, mode);
}

sys::Json PlatformServiceInfo::ToJson() const { return sys::EncodeRecord(*this); }

sys::Status RegisterPlatformService(const std::string& executable, long long wait_pid,
                                    const policy::linuxNativePolicyPreservation* preserved) {
  if (::geteuid() != 0) return sys::Failf("systemd service registration requires root");
  config::AgentConfig config = HX_TRY(loadServiceConfig());
  std::optional<policy::linuxNativePolicyPreservation> captured;
  if (preserved == nullptr) {
    captured = HX_TRY(policy::captureLinuxNativePolicyPreservation(&config));
    preserved = &*captured;
  }
  // A captured policy must still be what the live unit names; a preserved one (rebuilt from an
  // uninstall receipt) has no unit behind it, only its file.
  auto recheck = [&] { return captured ? preserved->verifyService(config) : preserved->verify(); };
  if (auto lock = prepareRunLock(&config); !lock) {
    return sys::Fail(sys::Error::Wrap("prepare Harbex host run lock", lock.error()));
  }
  std::string text = HX_TRY(
      renderLinuxServiceUnitWithPolicy(executable, wait_pid, config, preserved->environment));
  std::string unit = systemd::linuxServiceNameForConfig(config);
  std::string unit_path = config::serviceUnitPath(unit);
  if (auto existing = trust::readUnitFileByPath(unit_path); existing) {
    auto prior = systemd::parseSystemdExecStartExecutable(*existing);
    if (!prior || !systemd::ownedLinuxServiceExecutable(*prior)) {
      return sys::Failf(
          "refusing to replace Harbex service registration that is not lifecycle-owned");
    }
    HX_TRY(backupLegacyServiceUnit(config, unit, unit_path, *prior));
  } else if (!existing.error().IsNotExist()) {
    return sys::Fail(existing.error());
  }
  HX_TRY(recheck());
  HX_TRY(atomicWriteFile(unit_path, text, 0644));
  HX_TRY(systemd::systemctlDo({"daemon-reload"}));
  HX_TRY(recheck());
  HX_TRY(systemd::systemctlDo({"enable", unit}));
  return preserved->verify();
}

sys::Status restorePlatformServiceRegistration(const std::string& prior_executable) {
  config::AgentConfig config = HX_TRY(loadServiceConfig());
  if (systemd::ownedLinuxHostExecutable(prior_executable))
    return RegisterPlatformService(prior_executable, 0);
  if (!systemd::ownedLinuxServiceExecutable(prior_executable)) {
    return sys::Failf("prior service executable is not lifecycle-owned");
  }
  std::string unit = systemd::linuxServiceNameForConfig(config);
  auto backup = readLegacyServiceBackup(config::serviceBackupPath(&config, unit));
  if (!backup) {
    return sys::Fail(
        sys::Error::Wrap("legacy service rollback registration is unavailable", backup.error()));
  }
  std::string executable = HX_TRY(systemd::parseSystemdExecStartExecutable(*backup));
  if (path::Clean(executable) != path::Clean(prior_executable)) {
    return sys::Failf(
        "legacy service rollback registration does not match the previous executable");
  }
  HX_TRY(atomicWriteFile(config::serviceUnitPath(unit), *backup, 0644));
  HX_TRY(systemd::systemctlDo({"daemon-reload"}));
  return systemd::systemctlDo({"enable", unit});
}

sys::Result<PlatformServiceInfo> PlatformServiceStatus() {
  config::AgentConfig config = HX_TRY(loadServiceConfig());
  PlatformServiceInfo info;
  info.Name = systemd::linuxServiceNameForConfig(config);
  systemd::UnitProperties props = HX_TRY(systemd::systemctlProperties(
      info.Name, {"LoadState", "ActiveState", "SubState", "MainPID", "FragmentPath"}));
  if (systemd::unitUnknown(props)) return info;
  info.Installed = true;
  info.State = systemd::serviceStateFor(systemd::unitProperty(props, "ActiveState"));
  info.ProcessID = systemd::parseUnitUint32(systemd::unitProperty(props, "MainPID")).value_or(0);
  std::string fragment = systemd::unitProperty(props, "FragmentPath");
  if (fragment.empty()) fragment = config::serviceUnitPath(info.Name);
  if (auto text = trust::readUnitFileByPath(fragment); text) {
    if (auto exe = systemd::parseSystemdExecStartExecutable(*text); exe) info.BinaryPath = *exe;
  }
  return info;
}

sys::Status startPlatformService(const ServicePolling& polling) {
  config::AgentConfig config = HX_TRY(loadServiceConfig());
  HX_TRY(systemd::systemctlOutputContext(polling.cancel,
                                         {"start", systemd::linuxServiceNameForConfig(config)}));
  const auto deadline = polling.clock.monotonic() + polling.start_timeout;
  while (true) {
    PlatformServiceInfo info = HX_TRY(PlatformServiceStatus());
    if (info.State == "running" && info.ProcessID > 0) return sys::Ok();
    if (info.State == "failed") {
      return sys::Failf("Harbex systemd service entered failed state during startup");
    }
    if (polling.clock.monotonic() >= deadline) break;
    if (!polling.clock.Sleep(polling.start_interval, polling.cancel)) {
      return sys::Fail(sys::CancelToken::CanceledError());
    }
  }
  return sys::Failf("Harbex systemd service did not reach running state before timeout");
}

sys::Status stopLinuxServiceBounded(std::chrono::nanoseconds budget) {
  return stopLinuxServiceBounded(budget, ServicePolling{});
}

sys::Status stopLinuxServiceBounded(std::chrono::nanoseconds budget,
                                    const ServicePolling& polling) {
  PlatformServiceInfo info = HX_TRY(PlatformServiceStatus());
  if (!info.Installed || info.State == "stopped") return sys::Ok();
  // A stop that outlives the budget is not a failure yet: the status poll below decides.
  auto stopped = systemd::systemctlOutputContext(polling.cancel, {"stop", info.Name}, budget);
  if (!stopped && !stopped.error().Is(sys::kDeadlineExceeded)) return sys::Fail(stopped.error());
  const auto deadline = polling.clock.monotonic() + budget;
  while (true) {
    PlatformServiceInfo now = HX_TRY(PlatformServiceStatus());
    if (!now.Installed || now.State == "stopped" || now.State == "failed") return sys::Ok();
    if (polling.clock.monotonic() >= deadline) break;
    if (!polling.clock.Sleep(polling.stop_interval, polling.cancel)) {
      return sys::Fail(sys::CancelToken::CanceledError());
    }
  }
  return sys::Failf("service {} did not stop before timeout", info.Name);
}

sys::Status UnregisterPlatformService() {
  if (::geteuid() != 0) return sys::Failf("systemd service unregistration requires root");
  PlatformServiceInfo info = HX_TRY(PlatformServiceStatus());
  if (!info.Installed) return sys::Ok();
  if (info.State != "stopped" && info.State != "failed") {
    return sys::Failf("refusing to remove running Harbex service; stop it first");
  }
  if (!info.BinaryPath.empty() && !systemd::ownedLinuxServiceExecutable(info.BinaryPath)) {
    return sys::Failf("refusing to remove Harbex service registration that is not lifecycle-owned");
  }
  (void)systemd::systemctlDo({"disable", info.Name});
  // The unit was judged by the status above, which reads it by path as systemd does; its entry
  // goes through the unit directory's link-free descriptor, a link as itself and never its
  // target, and the directory is synced.
  const std::string unit_path = config::serviceUnitPath(info.Name);
  auto removed = removeUnitEntry(unit_path);
  if (!removed && !removed.error().IsNotExist()) return sys::Fail(removed.error());
  return systemd::systemctlDo({"daemon-reload"});
}

sys::Result<PredecessorWait> WaitForPredecessor(const sys::CancelToken& cancel, long long pid) {
  return waitForPredecessor(cancel, pid, ServicePolling{});
}

sys::Result<PredecessorWait> waitForPredecessor(const sys::CancelToken& cancel, long long pid,
                                                const ServicePolling& polling) {
  if (pid <= 0) return PredecessorWait::Gone;
  if (pid == ::getpid()) return sys::Failf("refusing to wait on the current process");
  fmt::print(stderr, "Harbex service waiting for predecessor pid {} to exit\n", pid);
  std::fflush(stderr);
  while (true) {
    // No process can have an id beyond pid_t; probing a truncated value would find another.
    sys::Status probe = sys::Ok();
    if (pid > INT_MAX) {
      probe = sys::Fail(sys::Error(sys::ErrnoText(ESRCH), ESRCH));
    } else {
      probe = sys::process::Kill(static_cast<pid_t>(pid), 0);
    }
    if (!probe && probe.error().Code() == ESRCH) break;
    if (!probe && probe.error().Code() != EPERM) {
      return sys::Fail(
          sys::Error::Wrap(fmt::format("probe predecessor pid {}", pid), probe.error()));
    }
    if (!polling.clock.Sleep(polling.predecessor_interval, cancel)) {
      return PredecessorWait::Cancelled;
    }
  }
  fmt::print(stderr, "Harbex predecessor pid {} exited; service taking ownership\n", pid);
  std::fflush(stderr);
  return PredecessorWait::Gone;
}

sys::Status linuxUpdateContext(
    const std::function<sys::Status(const sys::CancelToken&)>& operation) {
  sys::CancelToken token = sys::CancelToken::Make();
  sys::SignalWatch watch(token);
  return operation(token);
}

}  // namespace harbex::host::service
