/*
 * Fails outright, so a caller gets an error rather than an observation without a shell.
 */
#include "host/windows/explorer_shell_repair_other.hpp"

namespace harbex::host::windows {

sys::Result<WindowsExplorerShellObservation> WindowsExplorerShellObserve() {
  return sys::Failf("Windows Explorer shell repair is unavailable on this platform");
}

}  // namespace harbex::host::windows
