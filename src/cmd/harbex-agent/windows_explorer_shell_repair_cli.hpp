// The shell repair pre-dispatch: runs before the command table and bypasses the flag set.
#pragma once

#include <string>
#include <vector>

#include "host/windows/explorer_shell_repair_contract.hpp"
#include "sys/error.hpp"

namespace harbex::cmd {

// Whether the arguments were a shell repair command; an error means they were and it failed.
// terminate and start answer "not started" without reading `input`; observe fails here.
sys::Result<bool> runWindowsExplorerShellRepairCommand(const std::vector<std::string>& args,
                                                       const host::windows::ShellRepairInput& input,
                                                       std::string& output);

}  // namespace harbex::cmd
