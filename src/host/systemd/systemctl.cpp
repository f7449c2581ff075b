/*
 * Runs systemctl and turns its output and unit texts into values the service code can use. Each
 * run goes through runSystemctl, whose callers choose whether they need the status, the text or
 * both. Property queries pass on through parseSystemctlShow into a map, which
 * linuxServiceRunningImage follows from unit to main pid to executable. The remaining helpers work
 * on strings alone: they read ExecStart lines, escape values, name the unit and test which
 * executables are owned. Nothing is cached, so each query asks systemd again.
 */
#include "host/systemd/systemctl.hpp"

#include <charconv>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/trust/file_safety.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::systemd {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// The output is kept on failure too, because systemctlProperties searches it to recognise an
// unknown unit. It is empty if the run could not be carried out at all.
struct SystemctlRun {
  std::string output;  // trimmed
  sys::Status status;
};

SystemctlRun runSystemctl(const sys::CancelToken& cancel, const std::vector<std::string>& args,
                          std::optional<std::chrono::nanoseconds> timeout) {
  // Used only in error messages. The command itself gets `args` as separate argv entries, so an
  // argument containing a space stays one argument.
  std::string joined = sys::Join(args, " ");
  sys::process::RunOptions options;
  options.spawn.argv.push_back(config::systemctlBinary());
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.spawn.env = sys::process::Environ();
  options.timeout = timeout;
  options.cancel = cancel;
  auto run = sys::process::Run(options);
  if (!run) {
    return {"", sys::Fail(sys::Error::Wrap(fmt::format("systemctl {}", joined), run.error()))};
  }
  std::string output(sys::TrimSpace(run->output));
  // A run cut short reads as the kill it got ("signal: killed"), and keeps why it was cut.
  sys::Status outcome = run->Outcome();
  if (outcome) return {output, sys::Ok()};
  sys::Error cause = std::move(outcome).error();
  // The message is built while `cause` is still intact; it is moved into the new error afterwards,
  // so callers can still test the chain for a deadline or cancellation.
  std::string message = output.empty()
                            ? fmt::format("systemctl {}: {}", joined, cause.Message())
                            : fmt::format("systemctl {}: {}: {}", joined, cause.Message(), output);
  return {output, sys::Fail(sys::Error::WithCause(std::move(message), std::move(cause)))};
}

}  // namespace

// Has neither a token nor a timeout, so it blocks until systemctl returns.
sys::Status systemctlDo(const std::vector<std::string>& args) {
  return runSystemctl(sys::CancelToken::Never(), args, std::nullopt).status;
}

// The whole text must be a number that fits 32 bits: "1234" gives 1234, while "", "12a", "-1" and
// "4294967296" give nullopt.
std::optional<uint32_t> parseUnitUint32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing LoadState counts as unknown, so callers must include it in the names they query;
// otherwise even a loaded unit looks unknown.
bool unitUnknown(const UnitProperties& props) {
  auto it = props.find("LoadState");
  return it == props.end() || it->second.empty() || it->second == "not-found";
}

// An absent property and an empty one look the same to the caller.
std::string unitProperty(const UnitProperties& props, const std::string& name) {
  auto it = props.find(name);
  return it == props.end() ? std::string() : it->second;
}

std::string serviceStateFor(const std::string& active_state) {
  if (active_state == "active") return "running";
  if (active_state == "failed") return "failed";
  if (active_state == "inactive") return "stopped";
  if (active_state == "activating") return "start_pending";
  if (active_state == "deactivating") return "stop_pending";
  // Other states pass through under systemd's own name, so "reloading" stays "reloading" and an
  // empty state stays empty.
  return active_state;
}

std::string doublePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

sys::Result<std::string> systemctlOutputContext(const sys::CancelToken& cancel,
                                                const std::vector<std::string>& args,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  SystemctlRun run = runSystemctl(cancel, args, timeout);
  // The output is not returned separately on failure; it survives only inside the error message.
  if (!run.status) return sys::Fail(run.status.error());
  return run.output;
}

sys::Result<std::string> systemctlOutput(const std::vector<std::string>& args) {
  return systemctlOutputContext(sys::CancelToken::Never(), args);
}

sys::Result<UnitProperties> systemctlProperties(const std::string& unit,
                                                const std::vector<std::string>& names) {
  std::vector<std::string> args = {"show", unit, "--no-pager"};
  for (const auto& name : names) args.push_back("--property=" + name);
  SystemctlRun run = runSystemctl(sys::CancelToken::Never(), args, std::nullopt);
  if (!run.status) {
    std::string lower = sys::ToLower(run.output);
    // An unknown unit is an answer here, not an error: the map returned below makes unitUnknown
    // true. Other failures, such as systemctl not starting, still reach the caller as errors.
    if (lower.find("could not be found") != std::string::npos ||
        lower.find("not-found") != std::string::npos) {
      return UnitProperties{{"LoadState", "not-found"}};
    }
    return sys::Fail(run.status.error());
  }
  return parseSystemctlShow(run.output);
}

UnitProperties parseSystemctlShow(std::string_view output) {
  UnitProperties props;
  for (const std::string& line : sys::Split(output, "\n")) {
    // Splits at the first "=" only, so "Environment=A=1" gives the name "Environment" and the
    // value "A=1". Lines without "=" are skipped, and a repeated name keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    props[std::string(sys::TrimSpace(std::string_view(line).substr(0, eq)))] =
        std::string(sys::TrimSpace(std::string_view(line).substr(eq + 1)));
  }
  return props;
}

sys::Result<std::string> parseSystemdExecStartExecutable(const std::string& unit_text) {
  constexpr std::string_view kKey = "ExecStart=";
  for (const std::string& raw : sys::Split(unit_text, "\n")) {
    std::string_view line = sys::TrimSpace(raw);
    if (!line.starts_with(kKey)) continue;
    // Strips the prefix characters systemd allows before the path. For
    // `ExecStart=-"/opt/harbex/bin/../agent" run` this leaves the quoted path and "run"; the first
    // field then loses its quotes and is cleaned to /opt/harbex/agent.
    std::string_view value = sys::TrimLeftChars(sys::TrimSpace(line.substr(kKey.size())), "-+!:@");
    std::vector<std::string> fields = sys::Fields(value);
    if (fields.empty()) return sys::Failf("systemd ExecStart is empty");
    std::string_view executable = sys::TrimChars(fields[0], "\"'");
    if (executable.empty() || executable[0] != '/') {
      return sys::Failf("systemd ExecStart executable is not absolute");
    }
    return path::Clean(executable);
  }
  return sys::Failf("systemd unit has no ExecStart");
}

// Percent signs are doubled before quoting, so the value 50% "x" comes out as "50%% \"x\"".
std::string systemdEscapedValue(const std::string& value) {
  // Go's quoting is exactly the escape set that systemd's Environment= parser reads back.
  return sys::Quote(doublePercent(value));
}

bool ownedLinuxHostExecutable(const std::string& p) {
  return trust::pathWithin(config::linuxHostInstallRoot(), path::Clean(p));
}

bool ownedLinuxServiceExecutable(const std::string& p) {
  // Cleaned before the ownership tests so that ".." cannot hide the real location:
  // /opt/harbex/../x is judged as /opt/x.
  std::string cleaned = path::Clean(p);
  return ownedLinuxHostExecutable(cleaned) || !config::platformInstallRoot(cleaned).empty();
}

std::string linuxServiceNameForConfig(const config::AgentConfig& config) {
  return config::isPrivilegedProfile(config) ? "harbex-tallix.service" : "harbex-agent.service";
}

std::expected<RunningImage, RunningImageError> linuxServiceRunningImage(const std::string& unit) {
  auto props = systemctlProperties(unit, {"LoadState", "ActiveState", "MainPID"});
  if (!props) return std::unexpected(RunningImageError{props.error(), 0});
  // Only "active" passes; a unit still activating or deactivating is reported as not running, even
  // if it already has a process.
  if (unitUnknown(*props) || unitProperty(*props, "ActiveState") != "active") {
    return std::unexpected(
        RunningImageError{sys::Error::Format("service {} is not running", unit), 0});
  }
  auto pid = parseUnitUint32(unitProperty(*props, "MainPID"));
  // systemd reports MainPID as 0 when the unit has no main process, so 0 is refused along with
  // text that does not parse.
  if (!pid || *pid == 0) {
    return std::unexpected(
        RunningImageError{sys::Error::Format("service {} has no main pid", unit), 0});
  }
  auto exe = sys::process::ExecutableOf(static_cast<pid_t>(*pid));
  // The pid goes with this error, so a caller can tell an unreadable image of a known process from
  // the failures above, which carry 0.
  if (!exe) return std::unexpected(RunningImageError{exe.error(), *pid});
  return RunningImage{path::Clean(*exe), *pid};
}

}  // namespace harbex::host::systemd
