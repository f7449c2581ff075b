/*
 * Builds the refusal for terminate and start without attempting either.
 */
#include "host/windows/shell_repair_bootstrap_policy.hpp"

namespace harbex::host::windows {

WindowsExplorerShellMutationResult shellRepairNotStarted(std::string_view command) {
  WindowsExplorerShellMutationResult result;
  result.Outcome = "not_started";
  // Any name other than terminate, even an unknown one, is reported as a start.
  result.Operation =
      command == kShellRepairTerminate ? "terminate_primary_shell" : "start_primary_shell";
  result.MutationStarted = false;
  result.Reason = std::string(kShellRepairSignedPhaseRequired);
  return result;
}

}  // namespace harbex::host::windows
