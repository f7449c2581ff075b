// What the preservation commands prove before they touch the running service: who is acting (the
// installer slot's native host, a candidate bound to its slot and bundle) and what is running
// (the predecessor service, snapshotted from its unit, systemd, the process table and its
// release slot, with an idle connected runtime), and that a readback saw those same processes.
#pragma once

#include <string>

#include "host/config/config.hpp"
#include "host/systemd/systemctl_unix.hpp"

namespace harbex::host {

// The predecessor as inspected; all fields are set together on success, and a caller never uses
// a snapshot whose inspection failed.
struct linuxPolicyPreparationRuntime {
  AgentConfig Config;
  std::string UnitPath;
  std::string UnitSHA256;  // of UnitBytes, lower case
  std::string HostPath;    // the unit's ExecStart executable, the bound release's path
  std::string HostSHA256;
  std::string NodePath;  // the runtime child's executable
  std::string NodeSHA256;
  std::string EntryResolved;  // the runtime entry script, every link resolved
  std::string Entry;          // the runtime child's second argument as passed
  std::string EntrySHA256;
  std::string PolicyPath;  // the explicit policy checked when one is expected; else empty
  std::string UnitBytes;
  long long HostPID = 0;
  long long NodePID = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  std::string HostStart;
  std::string NodeStart;
  std::string Cgroup;
  std::string CurrentLink;  // the transaction root joined with "current"
  std::string CurrentTarget;
  std::string CurrentTargetSHA256;
  UnitProperties Properties;  // the sixteen systemd properties read
};

}  // namespace harbex::host
