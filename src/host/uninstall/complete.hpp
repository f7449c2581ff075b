// The uninstaller's call after it removed the host service: the captured lifecycle moves to
// "uninstalled" once the unit is gone and the policy file, its metadata and the enrollment are
// as captured. The resume finds an interrupted uninstall's lifecycle itself and completes it
// only when the recorded predecessor processes are proven gone as well.
#pragma once

#include <string>

#include "host/uninstall/receipt.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace harbex::host::uninstall {

// One recorded process as the process table showed it.
struct linuxPolicyProcessObservation {
  bool Probed = false;   // the table answered for that id: the process, or its absence
  bool Present = false;  // a process with that id exists
  std::string Start;     // its start time in clock ticks, when present
};
// The observation of `pid` from the proc file system.
linuxPolicyProcessObservation observeLinuxPolicyProcess(long long pid);

// The service is gone and neither recorded process still runs (an id now held by a process with
// another start time counts as gone).
sys::Status validateLinuxPolicyUninstallAbsenceProof(
    const linuxPolicyUninstallPreservation* receipt, bool unit_file_absent,
    const std::string& load_state, const linuxPolicyProcessObservation& host,
    const linuxPolicyProcessObservation& runtime_child);

// `linux-native-policy-uninstall-complete --runtime-transaction-id <id>`.
sys::Result<sys::Json> LinuxNativePolicyUninstallComplete(const std::string& transaction_id);
// `linux-native-policy-uninstall-resume-complete`.
sys::Result<sys::Json> LinuxNativePolicyUninstallResumeComplete();

}  // namespace harbex::host::uninstall
