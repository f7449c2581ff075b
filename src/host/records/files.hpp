// The one place where the native policy commands create, read, snapshot, verify and remove their
// root-protected files: the readback channel's drop-in, control file, socket and journal, the
// preservation journal and lock, the uninstall receipt and its pointer. No primitive follows a
// symbolic link in any component; every path is absolute and clean.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/records/activation.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::records {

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
sys::Status createActivationFileIn(const PlanDirectory& dir, const std::string& name,
                                   std::string_view bytes, mode_t mode, uint32_t uid, uint32_t gid);
// The same in a directory its caller opened, validated on that descriptor.
sys::Status createActivationFileAt(const ActivationDirectory& dir, const std::string& name,
                                   std::string_view bytes, mode_t mode, uint32_t uid, uint32_t gid);

linuxPolicyActivationFile activationFileSnapshot(const std::string& path, const std::string& bytes,
                                                 const sys::fs::FileInfo& info);
// The absent-path snapshot for a path that does not exist; any other failure is an error.
sys::Result<linuxPolicyActivationFile> activationSnapshotOptionalIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid);
sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid,
                                                                    const std::string& expected);
// A socket (`file_type` "socket") of uid:gid with at most one link in a parent of uid:gid.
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
sys::Status removeActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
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

// "socket", "regular", "fifo", "directory", "symlink", "char", "block" or "unknown".
std::string linuxPolicyActivationFileTypeName(mode_t st_mode);

// ---- for the acts of a command's own on the files of its plan -------------------------------

// The refusal of a path that the read by path would not walk.
inline constexpr std::string_view kLinuxPolicyNotCanonicalFile =
    "native policy path must be an absolute canonical file";
// What the read by path walks: an absolute canonical file, not "/" itself.
bool activationCanonicalFile(const std::string& path);
// The directory opened link-free as itself, for the forms whose first step is a look at the
// entry: its errors are the directory's own.
sys::Result<ActivationDirectory> openActivationDirectoryIn(const PlanDirectory& dir);
// The same, for the forms to which a missing directory means a missing entry.
sys::Result<std::optional<ActivationDirectory>> openActivationDirectoryIfPresentIn(
    const PlanDirectory& dir);
// The directory validated as an activation parent of uid:gid ("parent not canonical", its open
// error, "parent protection unsafe").
sys::Result<ActivationDirectory> openValidatedActivationParentIn(const PlanDirectory& dir,
                                                                 uint32_t uid, uint32_t gid);
// A path form's directory: the directory holding the path, opened for the one act.
PlanDirectory activationHolding(const std::string& path);

}  // namespace harbex::host::records
