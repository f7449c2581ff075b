// The Windows Explorer shell repair commands: their names, their result documents, and the
// expected-shell identity that terminate and start read from standard input in the generic form.
// The identity is the only outside input that can aim a shell mutation, so it is decoded exactly
// (ten keys, no repeats, no nulls, nothing after the object) and every field is checked against
// the one shape a real primary Explorer has.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host::windows {

inline constexpr std::string_view kShellRepairObserve = "windows-shell-repair-observe";
inline constexpr std::string_view kShellRepairTerminate = "windows-shell-repair-terminate";
inline constexpr std::string_view kShellRepairStart = "windows-shell-repair-start";

struct WindowsExplorerShellMutationResult {
  std::string Outcome;
  std::string Operation;
  bool MutationStarted = false;
  std::string Reason;

  static constexpr auto Fields() {
    using R = WindowsExplorerShellMutationResult;
    return sys::Record<R>(
        "WindowsExplorerShellMutationResult", "host.WindowsExplorerShellMutationResult",
        sys::Field("outcome", &R::Outcome), sys::Field("operation", &R::Operation),
        sys::Field("mutation_started", &R::MutationStarted),
        sys::Field("reason", &R::Reason).OmitEmpty());
  }
  sys::Json ToJson() const;
};

struct WindowsExplorerShellIdentity {
  std::string WindowHandle;
  unsigned int ProcessID = 0;
  std::string CreationTime;
  unsigned int SessionID = 0;
  std::string UserSID;
  std::string ExecutablePath;
  std::string WindowsDirectory;
  std::string Publisher;
  bool SignatureValid = false;
  bool WritableByCurrentUser = false;

  static constexpr auto Fields() {
    using I = WindowsExplorerShellIdentity;
    return sys::Record<I>(
        "WindowsExplorerShellIdentity", "host.WindowsExplorerShellIdentity",
        sys::Field("windowHandle", &I::WindowHandle), sys::Field("processId", &I::ProcessID),
        sys::Field("creationTime", &I::CreationTime), sys::Field("sessionId", &I::SessionID),
        sys::Field("userSid", &I::UserSID), sys::Field("executablePath", &I::ExecutablePath),
        sys::Field("windowsDirectory", &I::WindowsDirectory),
        sys::Field("publisher", &I::Publisher), sys::Field("signatureValid", &I::SignatureValid),
        sys::Field("writableByCurrentUser", &I::WritableByCurrentUser));
  }
  sys::Json ToJson() const;
};

struct WindowsExplorerShellObservation {
  std::string UserSID;
  unsigned int SessionID = 0;
  bool TokenElevated = false;
  unsigned int IntegrityRID = 0;
  bool RepairAvailable = false;
  std::string RepairUnavailableReason;
  std::optional<WindowsExplorerShellIdentity> Shell;  // null when none

  static constexpr auto Fields() {
    using O = WindowsExplorerShellObservation;
    return sys::Record<O>(
        "WindowsExplorerShellObservation", "host.WindowsExplorerShellObservation",
        sys::Field("userSid", &O::UserSID), sys::Field("sessionId", &O::SessionID),
        sys::Field("tokenElevated", &O::TokenElevated),
        sys::Field("integrityRid", &O::IntegrityRID),
        sys::Field("repair_available", &O::RepairAvailable),
        sys::Field("repair_unavailable_reason", &O::RepairUnavailableReason).OmitEmpty(),
        sys::Field("shell", &O::Shell));
  }
  sys::Json ToJson() const;
};

// Standard input as the commands see it: reads up to `n` bytes into `buf`, 0 at the end. An
// empty function stands for "no input stream".
using ShellRepairInput = std::function<sys::Result<size_t>(char* buf, size_t n)>;

// The platform operations the generic form runs; an empty one is unavailable on this platform.
struct ExplorerShellRepairOps {
  std::function<sys::Result<WindowsExplorerShellObservation>()> observe;
  std::function<sys::Result<WindowsExplorerShellMutationResult>(
      const WindowsExplorerShellIdentity&)>
      terminate;
  std::function<sys::Result<WindowsExplorerShellMutationResult>(
      const WindowsExplorerShellIdentity&)>
      start;
};

struct ShellRepairClassification {
  std::string command;
  bool handled = false;
};
// Claims a first argument of more than 20 bytes beginning "windows-shell-repair-"; a claimed
// call with further arguments or an unknown name is an error.
sys::Result<ShellRepairClassification> classifyWindowsExplorerShellRepairCommand(
    const std::vector<std::string>& args);

// The generic form: classify, then run the named operation and append its document, compact on
// one line, to `output`. Returns whether the arguments were claimed; an error means claimed.
sys::Result<bool> runWindowsExplorerShellRepairCommandWith(const std::vector<std::string>& args,
                                                           const ShellRepairInput& input,
                                                           std::string& output,
                                                           const ExplorerShellRepairOps& ops);

sys::Result<WindowsExplorerShellIdentity> decodeExpectedExplorerShell(
    const ShellRepairInput& input);

bool shellRepairSID(std::string_view s);
bool shellRepairInteractiveUserSID(std::string_view s);
bool shellRepairLocalPath(std::string_view s);
bool windowsPathEqual(std::string_view a, std::string_view b);

}  // namespace harbex::host::windows
