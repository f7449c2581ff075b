/*
 * Supplies the parts an activation is built from: the JSON form of its result, the comparison of
 * release state with attestation, and the name, directory and text of the updater unit. Rendering
 * checks the executable on disk but only returns text; placing the unit and starting it are left
 * to the caller.
 */
#include "host/lifecycle/activation_unix.hpp"

#include <string_view>

#include "host/config/capabilities.hpp"
#include "host/config/paths_linux.hpp"
#include "host/systemd/systemctl_unix.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// ExecStart= is split at blanks and a line ends at a line break: a word holding either could not
// be written unquoted without adding words or directives to a unit that root runs.
bool unitWord(std::string_view word) {
  if (word.empty()) return false;
  // Bytes are read as unsigned so that those of a UTF-8 path, 0x80 and above, pass; as negative
  // signed values they would count as control characters.
  for (unsigned char c : word) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The configuration path does not go through unitWord, so it must be escaped here together with
// its variable name.
std::string environmentLine(std::string_view entry) {
  return "Environment=" + systemdEscapedValue(std::string(entry));
}

}  // namespace

sys::Json HostActivationResult::ToJson() const {
  sys::Json j = sys::Json::object();
  j["schema"] = Schema;
  j["status"] = Status;
  j["device_id"] = DeviceID;
  j["target_path"] = TargetPath;
  if (!PreviousPath.empty()) j["previous_path"] = PreviousPath;
  j["release_state_path"] = ReleaseStatePath;
  if (!UpdaterService.empty()) j["updater_service"] = UpdaterService;
  return j;
}

bool linuxAbortProjectionConsistent(const HostReleaseState& state,
                                    const LinuxRuntimeAttestation& attestation) {
  // Matching releases are not enough: a state at high-water 7 beside an attestation at 6 is
  // inconsistent.
  if (state.Pending || state.HighWater != attestation.HighWater) return false;
  if (!state.Active) return !state.Desired && !attestation.Active && !attestation.Desired;
  // Three comparisons tie four records together: desired to active in the state, active to desired
  // in the attestation, and then active to active across the two.
  return sameHostRelease(state.Desired, state.Active) && attestation.Active &&
         attestation.Desired && sameHostRelease(attestation.Active, attestation.Desired) &&
         sameHostRelease(attestation.Active, state.Active);
}

std::string systemdRuntimeUnitDir() {
  std::string dir(sys::TrimSpace(envValue("HARBEX_SYSTEMD_RUNTIME_UNIT_DIR")));
  // The test follows the trimming, so a value made of blanks alone also selects the default.
  return dir.empty() ? std::string("/run/systemd/system") : path::Clean(dir);
}

// The fresh install abort asks systemd about the updater under this name, so it must be the name
// the unit was started with.
std::string linuxUpdateServiceNameForConfig(const AgentConfig& config) {
  return isPrivilegedProfile(config) ? "harbex-tallix-update.service"
                                     : "harbex-agent-update.service";
}

sys::Result<std::string> renderLinuxUpdateUnit(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const AgentConfig& config) {
  // The path is made absolute first, so the root check, the file check and ExecStart= all use the
  // same string.
  const std::string exe = HX_TRY(path::Abs(executable));
  if (!ownedLinuxHostExecutable(exe)) {
    return sys::Failf("updater executable {} is outside the host release root {}", exe,
                      linuxHostInstallRoot());
  }
  // Lstat describes a final link itself, so a link to a regular file is refused below.
  fs::FileInfo info = HX_TRY(fs::Lstat(exe));
  if (!info.IsRegular()) return sys::Failf("updater executable must be a regular non-symlink file");
  std::vector<std::string> command = {exe};
  command.insert(command.end(), args.begin(), args.end());
  // The executable is the first word and is checked too. An argument such as "a b" would otherwise
  // reach the updater as two.
  for (const std::string& word : command) {
    if (!unitWord(word)) {
      return sys::Failf("updater command word {} cannot be written into a unit", sys::Quote(word));
    }
  }
  // With Type=simple, starting the unit does not wait for the transaction to finish, and
  // Restart=no keeps systemd from repeating one that failed.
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
  // Join puts breaks only between elements, so the empty last element is what ends the text with a
  // line break.
  return sys::Join(lines, "\n");
}

}  // namespace harbex::host
