// The shell repair operations on a platform without an Explorer shell.
#pragma once

#include "host/windows/explorer_shell_repair_contract.hpp"
#include "sys/error.hpp"

namespace harbex::host::windows {

// Always "Windows Explorer shell repair is unavailable on this platform".
sys::Result<WindowsExplorerShellObservation> WindowsExplorerShellObserve();

}  // namespace harbex::host::windows
