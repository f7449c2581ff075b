// What the two install recoveries (the fresh-install abort and the unregistered-install abort) do
// alike: they keep every other recovery of the same runtime transaction root out while they run,
// prove the "current" link, the candidate's unit file and main process, and stop and remove the
// candidate's unit. Each recovery passes its own refusal messages, which name the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/release/host_release_state.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::host::lifecycle {

// Opens the runtime transaction root (no link anywhere on the way; owned by root and writable by
// no one else, as the recoveries have proven it) and takes an exclusive flock on it, held for as
// long as the descriptor lives. Two recoveries of one root would otherwise both run the
// installer helper's rollback; the second is refused at once. The kernel drops the lock with
// the process, so a killed recovery never wedges the next one.
sys::Result<sys::fs::TrustedFile> linuxLockRecoveryRoot(const std::string& root);

struct LinuxCurrentLinkRefusals {
  std::string_view interrupted_not_absent;  // resumed, "current" missing but a name is there
  std::string_view not_candidate;           // "current" does not resolve to the slot
};
// "current" in the locked root resolves to the candidate's slot. Only a resumed run may find it
// missing (the helper's rollback of the earlier run removed it): then no entry of that name may
// be there at all, a dangling link included. Returns whether it is missing.
sys::Result<bool> linuxProveCurrentLink(const sys::fs::TrustedFile& root, const std::string& slot,
                                        bool resume, const LinuxCurrentLinkRefusals& refusals);

// Re-creates the "current" link in the locked root, pointing at `slot`, relative to the root's
// descriptor, retried while interrupted; a failure is the "symlink <slot> <link>" error.
sys::Status linuxRecreateCurrentLink(const sys::fs::TrustedFile& root, const std::string& slot);

// The main unit as a recovery found it, and what it removes of it.
struct LinuxCandidateUnit {
  std::string name;
  std::string path;       // its file in the unit directory
  std::string candidate;  // the candidate executable it must run
  systemd::UnitProperties props;
  bool loaded = false;        // LoadState is not "not-found"
  bool file_existed = false;  // the file was there and proven
  std::string proven_text;    // what the proof read of it, which its removal requires again
  long long main_pid = 0;
};

struct LinuxUnitFileRefusals {
  std::string_view foreign_enablement;  // an "Also=" or "Alias=" line
  std::string_view not_candidate;       // ExecStart does not run the candidate
  bool candidate_first = false;         // which of the two speaks when both apply
};
// When the unit file exists: it passes the source checks, and its text (read from a descriptor
// that passes them too) registers exactly the candidate and enables nothing else. Sets
// `unit.file_existed`.
sys::Status linuxProveUnitFile(LinuxCandidateUnit& unit, const LinuxUnitFileRefusals& refusals);

// MainPID as systemd shows it: empty is 0; anything but a decimal integer of at least 0 is
// refused with `invalid`.
sys::Result<long long> linuxMainPID(const std::string& text, std::string_view invalid);

struct LinuxMainProcessRefusals {
  std::string_view not_candidate;  // the process runs another image
  std::string_view other_digest;   // the image it runs has other bytes
};
// A main process above 0 runs the candidate's path (the kernel's " (deleted)" mark dropped) and
// the bytes it runs, read through /proc/<pid>/exe, have the candidate's digest.
sys::Status linuxProveMainProcess(long long pid, const release::HostReleaseRecord& candidate,
                                  const LinuxMainProcessRefusals& refusals);

// Stops the unit when it is loaded or has a process (20 s; a failure is `stop_failed: <cause>`),
// proves it quiescent, then, when its file existed, disables it and removes the file through the
// unit directory's link-free descriptor, read again there under the source checks it was proven
// by and still holding the text that was proven (RecordDirectory::Remove); reloads systemd when
// `reload`.
sys::Status linuxRemoveCandidateUnit(const LinuxCandidateUnit& unit, bool reload,
                                     std::string_view stop_failed);

// A unit systemd does not know, or one that is inactive or failed, without a main process.
bool linuxUnitIdle(const systemd::UnitProperties& props);
bool linuxUnitStopped(const std::string& active_state);  // "inactive" or "failed"
bool linuxNoMainProcess(const std::string& main_pid);    // MainPID empty or "0"
// A unit text with an "Also=" or "Alias=" line: enabling it would touch units not its own.
bool linuxUnitHasForeignEnablement(const std::string& unit_text);
// The image a process runs (/proc/<pid>/exe without the kernel's " (deleted)" mark).
sys::Result<std::string> linuxProcessImage(long long pid);

}  // namespace harbex::host::lifecycle
