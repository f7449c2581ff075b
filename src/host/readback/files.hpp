// The readback channel's own acts on its files (records/files.hpp holds the protected file acts
// every policy command shares): the stale objects at the socket path, the directory and unit
// checks of an activation, the runtime's process identity, and the activation journal store that
// rewrites its journal only by compare-and-swap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/readback/ops.hpp"
#include "host/records/activation.hpp"
#include "host/records/files.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/time.hpp"

namespace harbex::host::readback {

using ActivationDirectory = sys::fs::RecordDirectory;
using PlanDirectory = sys::fs::PlanDirectory;
using PlanDirectories = sys::fs::PlanDirectories;

// ---- stale objects at the readback socket path ------------------------------------------------

// What root did at a readback socket path, in order, each an event of the journal at hand.
using linuxPolicyActivationEvents = std::vector<records::linuxPolicyActivationEvent>;
// The time an event is stamped with, asked only when there is one to record.
using linuxPolicyEventClock = std::function<sys::TimePoint()>;

// The readback socket directory belongs to the runtime user, who may chmod it at any time. When
// `dir_path`, opened link-free, is a directory of exactly the runtime's uid:gid with another mode,
// it is set back to 0700 through that descriptor (never by path) and a
// "socket_directory_mode_restored" event (its path and the mode it had) appended to `events`.
// Absent, not a directory, or of another owner, it is left as it is for the caller's judgement.
sys::Status restoreReadbackSocketDirectoryIn(const PlanDirectory& dir, uint32_t runtime_uid,
                                             uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                             linuxPolicyActivationEvents& events);

// The runtime user can leave anything at a socket path there (a socket bound first, a file, a
// FIFO, a tree, a link to anywhere). While no held runtime is bound there, whatever is at the
// path is stale: the directory's mode is restored as above, then it is removed relative to the
// link-free descriptor of the directory, which must pass its strict judgement (the runtime's
// uid:gid, no group or other permission bit; else "directory owner or protection unsafe"),
// without following any link and without leaving the directory's file system, and the directory
// is synced. Appends the events of what it did to `events`: the mode restored, then the removal,
// or the removal's failure (why, in "Failure"), which it also returns as the error
// "stale readback socket object could not be removed: <why>" (linuxPolicyStaleSocketUnremovable).
// A removal stopped by its bound leaves the rest for the next run.
sys::Status removeStaleReadbackSocketIn(const PlanDirectory& dir, const std::string& name,
                                        uint32_t runtime_uid, uint32_t runtime_gid,
                                        const linuxPolicyEventClock& now,
                                        linuxPolicyActivationEvents& events);
inline constexpr std::string_view kLinuxPolicyStaleSocketUnremovable =
    "stale readback socket object could not be removed";
inline constexpr int kLinuxPolicyStaleSocketUnremovableCode = -41;
bool linuxPolicyStaleSocketUnremovable(const sys::Error& error);
// The refusal a caller gives for a failed removeStaleReadbackSocket: `prefix` and the removal's own
// error when the object could not be removed (what and why), else `otherwise`.
std::string linuxPolicyStaleSocketRefusal(const sys::Error& error, std::string_view otherwise,
                                          std::string_view prefix = {});

// A directory of uid:gid that group and others cannot write (strict: nor read or search), as
// its snapshot.
sys::Result<records::linuxPolicyActivationDirectory> activationDirectorySnapshotIn(
    const PlanDirectory& dir, uint32_t uid, uint32_t gid, bool strict);
// The directory at the snapshot's path is still the one snapshotted: owner, group, mode, device
// and inode. The plan's form takes the directory from the command's handles while its path still
// leads to it (a proof as good as a new walk from "/", without one), and walks again otherwise.
sys::Status verifyActivationDirectoryIn(const PlanDirectory& dir,
                                        const records::linuxPolicyActivationDirectory& snapshot);
// The five parents of the journal's plan, in the order unit, drop-in, control, socket, journal.
sys::Status verifyActivationParentsIn(const PlanDirectories& places,
                                      const records::linuxPolicyActivationJournal& journal);
// The unit file's bytes have the SHA-256 `expected`.
sys::Status verifyActivationUnitHashIn(const PlanDirectory& dir, const std::string& name,
                                       const std::string& expected, uint32_t uid, uint32_t gid);

// The start time and real uid of a process, from its stat and status entries.
sys::Result<linuxPolicyActivationProcess> linuxPolicyActivationProcessIdentity(long long pid);
// How long a restarted service's main process may still be the manager's root child before it is
// judged by what it is.
inline constexpr std::chrono::milliseconds kLinuxPolicyActivationProcessSettle{10000};
// The identity of a process that should run as `runtime_uid`. A service the manager has just
// restarted runs, for a moment, as the manager's own child: root, before it takes the unit's user
// and runs its program; on a loaded host that moment is long enough to be seen. Found as root
// where `runtime_uid` is not, the same process (same start time) is asked again every 50 ms for
// at most `settle`; whatever it is then is returned for the caller to judge.
sys::Result<linuxPolicyActivationProcess> linuxPolicyActivationRuntimeProcess(
    const linuxNativePolicyReadbackActivationOps& ops, long long pid, long long runtime_uid,
    std::chrono::milliseconds settle = kLinuxPolicyActivationProcessSettle);
// The unit is loaded and active, from exactly the plan's unit file (FragmentPath cleaned).
bool linuxPolicyActivationExactActiveUnit(
    const systemd::UnitProperties& props,
    const records::linuxNativePolicyReadbackActivationPlan& plan);
// The plan's service is loaded and active from the plan's unit, with the plan's main process.
sys::Status verifyActivationServiceIdentity(
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivationPlan& plan);

// ---- the activation journal store ------------------------------------------------------------

// A journal in hand and the SHA-256 of the bytes last read from or written to its file: the
// token a rewrite must still find there. It keeps the journal's directory (of the command's plan)
// and rewrites through that handle.
class linuxPolicyActivationJournalStore {
 public:
  linuxPolicyActivationJournalStore(PlanDirectory dir, std::string path, uint32_t uid, uint32_t gid,
                                    records::linuxPolicyActivationJournal data, std::string hash)
      : dir_(std::move(dir)),
        path_(std::move(path)),
        uid_(uid),
        gid_(gid),
        data_(std::move(data)),
        hash_(std::move(hash)) {}

  // Records `phase` at `at` in the journal in hand (kept even when the write fails) and
  // rewrites the file, only while it still holds the bytes this store last saw.
  sys::Status phase(const std::string& phase, sys::TimePoint at);
  // Appends `event` to the journal in hand and rewrites the file by the same compare-and-swap
  // as `phase`; "Phase" and "UpdatedAt" stay as they are.
  sys::Status event(const records::linuxPolicyActivationEvent& event);
  // The same for several events, in one rewrite.
  sys::Status events(const std::vector<records::linuxPolicyActivationEvent>& events);
  void close() {}

  const std::string& path() const { return path_; }
  // The journal's directory, with the handles of the command that opened the journal.
  const PlanDirectory& directory() const { return dir_; }
  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  records::linuxPolicyActivationJournal& data() { return data_; }
  const records::linuxPolicyActivationJournal& data() const { return data_; }
  const std::string& hash() const { return hash_; }

 private:
  sys::Status sameAsLastSeen(const ActivationDirectory& dir, const std::string& name) const;
  sys::Status rewrite();

  PlanDirectory dir_;
  std::string path_;
  uint32_t uid_;
  uint32_t gid_;
  records::linuxPolicyActivationJournal data_;
  std::string hash_;
};

// The temporary a phase write goes through: the journal's name, ".tmp-" and the transaction.
std::string linuxPolicyActivationJournalTemporary(const std::string& journal_path,
                                                  const std::string& transaction);

// Creates the journal exclusively (mode 0600, this process's owner and group, which `uid` and
// `gid` must be).
sys::Result<linuxPolicyActivationJournalStore> createActivationJournalIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const records::linuxPolicyActivationJournal& journal);
sys::Result<linuxPolicyActivationJournalStore> openActivationJournalIn(const PlanDirectory& dir,
                                                                       const std::string& name);

// removeStaleReadbackSocketIn (or restoreReadbackSocketDirectoryIn), then what it did recorded
// as events of the journal in `store`: done first and recorded after, so that a kill between
// loses the record, never the state. A failed act is recorded as far as it went and its error
// returned.
sys::Status removeStaleReadbackSocketRecorded(linuxPolicyActivationJournalStore& store,
                                              const PlanDirectory& dir, const std::string& name,
                                              uint32_t runtime_uid, uint32_t runtime_gid,
                                              const linuxPolicyEventClock& now);
sys::Status restoreSocketDirectoryRecorded(linuxPolicyActivationJournalStore& store,
                                           const PlanDirectory& dir, uint32_t runtime_uid,
                                           uint32_t runtime_gid, const linuxPolicyEventClock& now);

}  // namespace harbex::host::readback
