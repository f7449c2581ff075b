/*
 * Answers shell repair commands ahead of the command table. The arguments are classified first:
 * false sends the caller on to its normal parsing, while true means `output` holds the whole
 * answer. Observe goes through the shared runner, and any other handled command gets a fixed "not
 * started" document.
 */
#include "cmd/harbex-agent/windows_explorer_shell_repair_cli.hpp"

#include "host/windows/explorer_shell_repair_other.hpp"
#include "host/windows/shell_repair_bootstrap_policy.hpp"
#include "sys/json.hpp"

namespace harbex::cmd {

sys::Result<bool> runWindowsExplorerShellRepairCommand(const std::vector<std::string>& args,
                                                       const host::windows::ShellRepairInput& input,
                                                       std::string& output) {
  auto cls = HX_TRY(host::windows::classifyWindowsExplorerShellRepairCommand(args));
  if (!cls.handled) return false;
  if (cls.command == host::windows::kShellRepairObserve) {
    // Only the observe operation is filled in, since this branch is reached for no other command.
    host::windows::ExplorerShellRepairOps ops;
    ops.observe = host::windows::WindowsExplorerShellObserve;
    return host::windows::runWindowsExplorerShellRepairCommandWith(args, input, output, ops);
  }
  // No mutation can start here, so the identity on standard input is never read.
  output += sys::EncodeCompact(host::windows::shellRepairNotStarted(cls.command).ToJson());
  output += '\n';
  return true;
}

}  // namespace harbex::cmd
