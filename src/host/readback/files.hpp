// The one place where the readback channel and the preservation commands create, read,
// snapshot, verify and remove their root-protected files, and the activation journal store that
// rewrites its journal only by compare-and-swap. No primitive follows a symbolic link in any
// component; every path is absolute and clean.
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
#include "host/readback/records.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/time.hpp"

namespace harbex::host::readback {

inline constexpr size_t kLinuxPolicyActivationFileMaxBytes = 1048576;     // drop-in, control, unit
inline constexpr size_t kLinuxPolicyActivationJournalMaxBytes = 2097152;  // the journal
// A snapshot is verified against a read as large as the largest file ever snapshotted (the
// preservation journal, 4 MiB): a journal archived from its snapshot must verify whatever its
// size, and the digest comparison still admits only the bytes snapshotted.
inline constexpr size_t kLinuxPolicyActivationSnapshotVerifyMaxBytes = 4194304;

// Every primitive below acts on a directory of the command's plan (a sys::fs::PlanDirectory,
// opened at its first act and kept for the command's run) and an entry name in it: the forms
// named "...In". A few also have a form on a path, under a name of its own, for a caller whose
// one act in that directory is all it does there (a record read once, a file written once): it
// opens the directory for that act and drops it. Both fail alike, by the primitive's own
// messages and by the open error of the path the entry was named by; the path forms first
// refuse a path that is not absolute and clean. The forms named "...At" act in a directory their
// caller opened and judged itself (a sys::fs::RecordDirectory), on that very descriptor.
using ActivationDirectory = sys::fs::RecordDirectory;
using PlanDirectory = sys::fs::PlanDirectory;
using PlanDirectories = sys::fs::PlanDirectories;

// "/" and then every component opened as a directory without following a link: the handle that
// the acts on entries of the directory go through.
sys::Result<ActivationDirectory> openActivationDirectoryNoLinks(const std::string& path);
// The directory holding `path`, walked as the walk to `path` goes, so that it fails as reading
// `path` would ("native policy path must be an absolute canonical file", then the walk's open
// errors naming `path`).
sys::Result<ActivationDirectory> openActivationEntryParent(const std::string& path);
// The directory of `path`, link-free and validated (for the acts whose first step is the
// validation): "parent not canonical", its open error, "parent protection unsafe".
sys::Result<ActivationDirectory> openValidatedActivationParent(const std::string& path,
                                                               uint32_t uid, uint32_t gid);
// A directory of the plan is owner uid:gid and not writable by group or others, on its
// descriptor's status now.
sys::Status validateActivationParentIn(const PlanDirectory& dir, uint32_t uid, uint32_t gid);
// The same of a directory its caller opened, on that descriptor's status now.
sys::Status validateActivationParentAt(const ActivationDirectory& dir, uint32_t uid, uint32_t gid);

struct linuxPolicyActivationFileRead {
  std::string bytes;
  sys::fs::FileInfo info;  // the status taken after the read
};
// A regular single-linked file of uid:gid, not group/other writable, at most `limit` bytes and
// the same file across the read (trust::activationFileRule). Open errors come back unchanged (a
// missing file reads as "does not exist").
sys::Result<linuxPolicyActivationFileRead> readActivationFile(const std::string& path, uint32_t uid,
                                                              uint32_t gid, size_t limit);
sys::Result<linuxPolicyActivationFileRead> readActivationFileIn(const PlanDirectory& dir,
                                                                const std::string& name,
                                                                uint32_t uid, uint32_t gid,
                                                                size_t limit);
// The same read of an entry of a directory its caller opened and judged, relative to that very
// descriptor.
sys::Result<linuxPolicyActivationFileRead> readActivationFileAt(const ActivationDirectory& dir,
                                                                const std::string& name,
                                                                uint32_t uid, uint32_t gid,
                                                                size_t limit);
// Creates the entry exclusively, absent or complete, in a directory of uid:gid that group and
// others cannot write: an existing entry of any kind fails with the exclusive create's error,
// and no failure leaves a partial file under the final name.
sys::Status createActivationFile(const std::string& path, std::string_view bytes, mode_t mode,
                                 uint32_t uid, uint32_t gid);
sys::Status createActivationFileIn(const PlanDirectory& dir, const std::string& name,
                                   std::string_view bytes, mode_t mode, uint32_t uid, uint32_t gid);
// The same in a directory its caller opened, validated on that descriptor.
sys::Status createActivationFileAt(const ActivationDirectory& dir, const std::string& name,
                                   std::string_view bytes, mode_t mode, uint32_t uid, uint32_t gid);

linuxPolicyActivationFile activationFileSnapshot(const std::string& path, const std::string& bytes,
                                                 const sys::fs::FileInfo& info);
// The absent-path snapshot for a path that does not exist; any other failure is an error.
sys::Result<linuxPolicyActivationFile> activationSnapshotOptional(const std::string& path,
                                                                  uint32_t uid, uint32_t gid);
sys::Result<linuxPolicyActivationFile> activationSnapshotOptionalIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid);
sys::Result<linuxPolicyActivationFile> activationSnapshotRequired(const std::string& path,
                                                                  uint32_t uid, uint32_t gid,
                                                                  const std::string& expected);
sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid,
                                                                    const std::string& expected);
// A socket (`file_type` "socket") of uid:gid with at most one link in a parent of uid:gid.
sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredType(const std::string& path,
                                                                      uint32_t uid, uint32_t gid,
                                                                      const std::string& file_type);
sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredTypeIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const std::string& file_type);

// Verify and remove check the entry given (the plan's path for the role), not the snapshot's
// Path. A removal verifies the entry on a descriptor opened relative to the directory and
// unlinks it relative to the same directory.
sys::Status verifyActivationSnapshot(const std::string& path,
                                     const linuxPolicyActivationFile& snapshot);
sys::Status verifyActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
                                       const linuxPolicyActivationFile& snapshot);
sys::Status verifyActivationSnapshotOrAbsent(const std::string& path,
                                             const linuxPolicyActivationFile& snapshot);
sys::Status verifyActivationSnapshotOrAbsentIn(const PlanDirectory& dir, const std::string& name,
                                               const linuxPolicyActivationFile& snapshot);
sys::Status removeActivationSnapshot(const std::string& path,
                                     const linuxPolicyActivationFile& snapshot);
sys::Status removeActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
                                       const linuxPolicyActivationFile& snapshot);
sys::Status removeActivationSnapshotIfPresent(const std::string& path,
                                              const linuxPolicyActivationFile& snapshot);
sys::Status removeActivationSnapshotIfPresentIn(const PlanDirectory& dir, const std::string& name,
                                                const linuxPolicyActivationFile& snapshot);
// Nothing at all at the entry, a dangling link included.
sys::Status verifyActivationAbsent(const std::string& path);
sys::Status verifyActivationAbsentIn(const PlanDirectory& dir, const std::string& name);
// Whether anything (a dangling link included) is at the entry, reached without following a
// link; a status error other than not-found comes back unchanged.
sys::Result<bool> activationEntryExists(const std::string& path);
sys::Result<bool> activationEntryExistsIn(const PlanDirectory& dir, const std::string& name);
// The status of whatever is at the entry (not following a link), or nothing when nothing is.
sys::Result<std::optional<sys::fs::FileInfo>> activationEntryStatusIn(const PlanDirectory& dir,
                                                                      const std::string& name);

// An entry of a command's plan: its directory, with the command's handles, and its name there.
struct linuxPolicyActivationEntry {
  PlanDirectory dir;
  std::string name;
  std::string path() const { return dir.EntryPath(name); }
};
// The entry at `path`, refused first as a read by that path refuses it ("native policy path must
// be an absolute canonical file") unless it is an absolute clean file path.
sys::Result<linuxPolicyActivationEntry> activationEntryAt(const PlanDirectories& places,
                                                          const std::string& path);
// The five entries of an activation's plan (whose paths its validation found clean), in the
// directories of `places`.
struct linuxPolicyActivationPlaces {
  PlanDirectories places;
  linuxPolicyActivationEntry unit, dropin, control, socket, journal;
};
linuxPolicyActivationPlaces linuxPolicyActivationPlacesFor(
    const PlanDirectories& places, const linuxNativePolicyReadbackActivationPlan& plan);

// ---- stale objects at the readback socket path ------------------------------------------------

// What root did at a readback socket path, in order, each an event of the journal at hand.
using linuxPolicyActivationEvents = std::vector<linuxPolicyActivationEvent>;
// The time an event is stamped with, asked only when there is one to record.
using linuxPolicyEventClock = std::function<sys::TimePoint()>;

// The socket directory's form, which root keeps: owned by the runtime's uid:gid, this mode.
inline constexpr mode_t kLinuxPolicyReadbackSocketDirectoryMode = 0700;

// The readback socket directory belongs to the runtime user, who may chmod it at any time. When
// `dir_path`, opened link-free, is a directory of exactly the runtime's uid:gid with another mode,
// it is set back to 0700 through that descriptor (never by path) and a
// "socket_directory_mode_restored" event (its path and the mode it had) appended to `events`.
// Absent, not a directory, or of another owner, it is left as it is for the caller's judgement.
sys::Status restoreReadbackSocketDirectory(const std::string& dir_path, uint32_t runtime_uid,
                                           uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                           linuxPolicyActivationEvents& events);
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
sys::Status removeStaleReadbackSocket(const std::string& socket_path, uint32_t runtime_uid,
                                      uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                      linuxPolicyActivationEvents& events);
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
// "socket", "regular", "fifo", "directory", "symlink", "char", "block" or "unknown".
std::string linuxPolicyActivationFileTypeName(mode_t st_mode);

// A directory of uid:gid that group and others cannot write (strict: nor read or search), as
// its snapshot.
sys::Result<linuxPolicyActivationDirectory> activationDirectorySnapshot(const std::string& path,
                                                                        uint32_t uid, uint32_t gid,
                                                                        bool strict);
sys::Result<linuxPolicyActivationDirectory> activationDirectorySnapshotIn(const PlanDirectory& dir,
                                                                          uint32_t uid,
                                                                          uint32_t gid,
                                                                          bool strict);
// The directory at the snapshot's path is still the one snapshotted: owner, group, mode, device
// and inode. The plan's form takes the directory from the command's handles while its path still
// leads to it (a proof as good as a new walk from "/", without one), and walks again otherwise.
sys::Status verifyActivationDirectory(const linuxPolicyActivationDirectory& snapshot);
sys::Status verifyActivationDirectoryIn(const PlanDirectory& dir,
                                        const linuxPolicyActivationDirectory& snapshot);
// The five parents of the journal's plan, in the order unit, drop-in, control, socket, journal.
sys::Status verifyActivationParents(const linuxPolicyActivationJournal& journal);
sys::Status verifyActivationParentsIn(const PlanDirectories& places,
                                      const linuxPolicyActivationJournal& journal);
// The unit file's bytes have the SHA-256 `expected`.
sys::Status verifyActivationUnitHash(const std::string& unit_path, const std::string& expected,
                                     uint32_t uid, uint32_t gid);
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
bool linuxPolicyActivationExactActiveUnit(const systemd::UnitProperties& props,
                                          const linuxNativePolicyReadbackActivationPlan& plan);
// The plan's service is loaded and active from the plan's unit, with the plan's main process.
sys::Status verifyActivationServiceIdentity(const linuxNativePolicyReadbackActivationOps& ops,
                                            const linuxNativePolicyReadbackActivationPlan& plan);

// ---- the activation journal store ------------------------------------------------------------

// A journal in hand and the SHA-256 of the bytes last read from or written to its file: the
// token a rewrite must still find there. It keeps the journal's directory (of the command's plan)
// and rewrites through that handle.
class linuxPolicyActivationJournalStore {
 public:
  linuxPolicyActivationJournalStore(PlanDirectory dir, std::string path, uint32_t uid, uint32_t gid,
                                    linuxPolicyActivationJournal data, std::string hash)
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
  sys::Status event(const linuxPolicyActivationEvent& event);
  // The same for several events, in one rewrite.
  sys::Status events(const std::vector<linuxPolicyActivationEvent>& events);
  void close() {}

  const std::string& path() const { return path_; }
  // The journal's directory, with the handles of the command that opened the journal.
  const PlanDirectory& directory() const { return dir_; }
  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  linuxPolicyActivationJournal& data() { return data_; }
  const linuxPolicyActivationJournal& data() const { return data_; }
  const std::string& hash() const { return hash_; }

 private:
  sys::Status sameAsLastSeen(const ActivationDirectory& dir, const std::string& name) const;
  sys::Status rewrite();

  PlanDirectory dir_;
  std::string path_;
  uint32_t uid_;
  uint32_t gid_;
  linuxPolicyActivationJournal data_;
  std::string hash_;
};

// The temporary a phase write goes through: the journal's name, ".tmp-" and the transaction.
std::string linuxPolicyActivationJournalTemporary(const std::string& journal_path,
                                                  const std::string& transaction);

// Creates the journal exclusively (mode 0600, this process's owner and group, which `uid` and
// `gid` must be).
sys::Result<linuxPolicyActivationJournalStore> createActivationJournal(
    const std::string& path, uint32_t uid, uint32_t gid,
    const linuxPolicyActivationJournal& journal);
sys::Result<linuxPolicyActivationJournalStore> createActivationJournalIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const linuxPolicyActivationJournal& journal);
sys::Result<linuxPolicyActivationJournalStore> openActivationJournal(const std::string& path);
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
sys::Status restoreReadbackSocketDirectoryRecorded(linuxPolicyActivationJournalStore& store,
                                                   const PlanDirectory& dir, uint32_t runtime_uid,
                                                   uint32_t runtime_gid,
                                                   const linuxPolicyEventClock& now);

}  // namespace harbex::host::readback
