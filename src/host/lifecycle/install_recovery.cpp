/*
 * Supplies the steps with which an install recovery proves and removes a candidate's service. A
 * caller locks the transaction root, proves the "current" link against that locked descriptor,
 * then fills a LinuxCandidateUnit through the unit file and main process proofs. Removal relies on
 * what those proofs stored: the text, the process id and whether the file existed. The small
 * predicates at the end interpret systemd's property strings.
 */
#include "host/lifecycle/install_recovery.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "host/lifecycle/agent_readiness.hpp"
#include "host/lifecycle/fresh_install_abort.hpp"
#include "host/trust/record_reads.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::lifecycle {

namespace {

// Bounds the stop alone; the disable and daemon-reload calls pass no timeout of their own.
constexpr std::chrono::seconds kCandidateStopTimeout{20};

sys::Error failure(std::string_view message) { return sys::Error(std::string(message)); }

// The unit file goes only as it was proven: read again in the unit directory opened without a
// link, under the source checks of the proof, and still the text the proof read, then unlinked
// on that directory's descriptor and the directory synced.
sys::Status removeProvenUnitFile(const LinuxCandidateUnit& unit) {
  const std::string path = HX_TRY(sys::path::Abs(unit.path));
  const sys::fs::RecordDirectory dir =
      HX_TRY(sys::fs::RecordDirectory::Open(sys::path::Dir(path), sys::fs::AnyDirectory()));
  return dir.Remove(sys::path::Base(path), trust::installSourceRule(trust::kMaxUnitFileBytes),
                    [&](const sys::fs::Record& now) -> sys::Status {
                      if (now.bytes != unit.proven_text) {
                        return sys::Failf("{} changed after it was proven", path);
                      }
                      return sys::Ok();
                    });
}

// A key before the first "=" of a trimmed unit line, itself trimmed.
std::string unitLineKey(std::string_view line) {
  std::string_view trimmed = sys::TrimSpace(line);
  // " Alias = x.service" gives "Alias". Without a "=", find returns npos and the whole trimmed
  // line becomes the key.
  return std::string(sys::TrimSpace(trimmed.substr(0, trimmed.find('='))));
}

}  // namespace

sys::Result<sys::fs::TrustedFile> linuxLockRecoveryRoot(const std::string& root) {
  sys::fs::TrustOptions options;
  options.kind = sys::fs::FileKind::kDirectory;
  options.owner = 0;
  options.forbidden_bits = 022;
  sys::fs::TrustedFile dir = HX_TRY(sys::fs::OpenTrusted(root, options));
  int rc;
  do {
    // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK instead of a wait; only an interrupting
    // signal causes another try.
    rc = ::flock(dir.fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return sys::Failf("install recovery refused: another recovery of {} is running", root);
    }
    return sys::Fail(sys::Error::FromErrno("flock", root, errno));
  }
  return dir;
}

sys::Result<bool> linuxProveCurrentLink(const sys::fs::TrustedFile& root, const std::string& slot,
                                        bool resume, const LinuxCurrentLinkRefusals& refusals) {
  auto resolved = sys::fs::EvalSymlinks(sys::path::Join({root.path, "current"}));
  if (!resolved && resume && resolved.error().IsNotExist()) {
    // Resolving a dangling link also reports "not found", so the name itself is looked up without
    // following it.
    auto entry = sys::fs::LstatAt(root, "current");
    if (entry || !entry.error().IsNotExist())
      return sys::Fail(failure(refusals.interrupted_not_absent));
    return true;
  }
  if (!resolved || !linuxPathsEqual(*resolved, slot)) {
    return sys::Fail(failure(refusals.not_candidate));
  }
  return false;
}

sys::Status linuxRecreateCurrentLink(const sys::fs::TrustedFile& root, const std::string& slot) {
  return sys::fs::SymlinkAt(slot, root, "current");
}

sys::Status linuxProveUnitFile(LinuxCandidateUnit& unit, const LinuxUnitFileRefusals& refusals) {
  const std::optional<std::string> text = HX_TRY(linuxReadOwnedUnitFile(unit.path));
  // A missing file is no refusal here: file_existed stays false, and the caller decides whether a
  // loaded unit without a file is acceptable.
  if (!text) return sys::Ok();
  unit.file_existed = true;
  unit.proven_text = *text;
  const bool foreign = linuxUnitHasForeignEnablement(*text);
  auto executable = systemd::parseSystemdExecStartExecutable(*text);
  const bool candidate = executable && linuxPathsEqual(*executable, unit.candidate);
  // With a wrong ExecStart and an "Alias=" line together, candidate_first yields the not_candidate
  // message; otherwise control falls through to foreign_enablement. The text is refused either
  // way.
  if (!candidate && (refusals.candidate_first || !foreign)) {
    return sys::Fail(failure(refusals.not_candidate));
  }
  if (foreign) return sys::Fail(failure(refusals.foreign_enablement));
  return sys::Ok();
}

sys::Result<long long> linuxMainPID(const std::string& text, std::string_view invalid) {
  if (text.empty()) return 0LL;
  auto pid = sys::Atoi(text);
  if (!pid || *pid < 0) return sys::Fail(failure(invalid));
  return *pid;
}

sys::Status linuxProveMainProcess(long long pid, const release::HostReleaseRecord& candidate,
                                  const LinuxMainProcessRefusals& refusals) {
  if (pid == 0) return sys::Ok();
  auto image = linuxProcessImage(pid);
  if (!image || !linuxPathsEqual(*image, candidate.Path)) {
    return sys::Fail(failure(refusals.not_candidate));
  }
  // /proc/<pid>/exe leads to the file being executed, even if another file has since taken its
  // path.
  auto digest = sys::FileSHA256Hex(fmt::format("/proc/{}/exe", pid));
  if (!digest || *digest != candidate.SHA256) return sys::Fail(failure(refusals.other_digest));
  return sys::Ok();
}

sys::Status linuxRemoveCandidateUnit(const LinuxCandidateUnit& unit, bool reload,
                                     std::string_view stop_failed) {
  if (unit.loaded || unit.main_pid > 0) {
    auto stopped = systemd::systemctlOutputContext(sys::CancelToken::Never(), {"stop", unit.name},
                                                   std::chrono::nanoseconds(kCandidateStopTimeout));
    if (!stopped) return sys::Fail(sys::Error::Wrap(stop_failed, stopped.error()));
  }
  // Checked even when no stop was needed; a failure returns before the unit is disabled or its
  // file unlinked.
  HX_TRY(linuxFreshServiceQuiescent(unit.name, unit.main_pid, unit.candidate));
  if (unit.file_existed) {
    // Disabling comes while the unit file is still there for systemctl to work on. The proof
    // refused "Also=" and "Alias=", so no other unit is touched.
    HX_TRY(systemd::systemctlDo({"disable", unit.name}));
    HX_TRY(removeProvenUnitFile(unit));
  }
  if (reload) HX_TRY(systemd::systemctlDo({"daemon-reload"}));
  return sys::Ok();
}

bool linuxUnitStopped(const std::string& active_state) {
  return active_state == "inactive" || active_state == "failed";
}

bool linuxNoMainProcess(const std::string& main_pid) { return main_pid.empty() || main_pid == "0"; }

bool linuxUnitIdle(const systemd::UnitProperties& props) {
  return (systemd::unitProperty(props, "LoadState") == "not-found" ||
          linuxUnitStopped(systemd::unitProperty(props, "ActiveState"))) &&
         linuxNoMainProcess(systemd::unitProperty(props, "MainPID"));
}

bool linuxUnitHasForeignEnablement(const std::string& unit_text) {
  // Sections are not tracked, so such a line counts wherever it stands. A commented "#Alias=x" has
  // the key "#Alias" and does not count.
  for (const std::string& line : sys::Split(unit_text, "\n")) {
    const std::string key = unitLineKey(line);
    if (key == "Also" || key == "Alias") return true;
  }
  return false;
}

sys::Result<std::string> linuxProcessImage(long long pid) {
  // A main process id comes from text; one that no pid_t can hold names no process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    // Without the range check the cast could change the number: 4294967297 would become 1 in a
    // 32-bit pid_t and name another process.
    return sys::Fail(sys::Error::FromErrno("readlink", fmt::format("/proc/{}/exe", pid), ENOENT));
  }
  return sys::process::ExecutableOf(static_cast<pid_t>(pid));
}

}  // namespace harbex::host::lifecycle
