// Who may mutate the Explorer shell: only the signed service phase of the Windows installer. A
// host without that phase answers terminate and start with a result that says nothing started.
#pragma once

#include <string_view>

#include "host/windows/explorer_shell_repair_contract.hpp"

namespace harbex::host::windows {

inline constexpr std::string_view kShellRepairSignedPhaseRequired = "signed_service_phase_required";

// The not-started answer to `command` (terminate or start).
WindowsExplorerShellMutationResult shellRepairNotStarted(std::string_view command);

}  // namespace harbex::host::windows
