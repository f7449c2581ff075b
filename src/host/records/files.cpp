/*
 * Turns root-protected files and sockets into snapshots, then verifies or removes an entry only
 * while it still matches its snapshot. The path and plan-directory forms open a directory, and
 * most then hand the work to helpers that act on that open handle, so that the check and the act
 * concern the same directory. Regular files are compared by digest and status, sockets by status
 * alone. A snapshot must be bound (Present) before it can be verified or removed. Not-found is a
 * normal answer only in the optional, if-present and existence forms; other errors are passed on.
 */
#include "host/records/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "host/records/checks.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"

namespace harbex::host::records {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// A directory a missing entry may be missing with: none then.
sys::Result<std::optional<ActivationDirectory>> ifPresent(sys::Result<ActivationDirectory> dir) {
  // Only not-found becomes the empty optional. A permission or link error stays an error, because
  // reading it as absence would let the if-present forms report success without having looked at
  // the entry.
  if (!dir && dir.error().IsNotExist()) return std::optional<ActivationDirectory>{};
  if (!dir) return std::unexpected(dir.error());
  return std::optional<ActivationDirectory>(std::move(*dir));
}

// The stored text alone decides between the socket and the file treatment in verification and
// removal, so it has to be exactly "socket" for a socket.
bool isSocket(const linuxPolicyActivationFile& snapshot) { return snapshot.FileType == "socket"; }

// The directory a snapshot of the entry (`given`, as its caller named it) is verified in, opened
// as its verification's first step opens it: a socket's validated parent, a file's parent as the
// read of the file walks to it.
sys::Result<ActivationDirectory> openSnapshotParent(const PlanDirectory& dir,
                                                    const std::string& name,
                                                    const std::string& given,
                                                    const linuxPolicyActivationFile& snapshot) {
  // The parent of a socket is judged against the snapshot's owner pair as it is opened. The parent
  // of a file is opened under AnyDirectory, and the owner pair is applied to the file itself
  // later, through snapshotRule.
  if (isSocket(snapshot)) return openValidatedActivationParentIn(dir, snapshot.UID, snapshot.GID);
  // Tested before the open, so that a path that is not canonical gives this message and not an
  // open error.
  if (!activationCanonicalFile(given)) return sys::Failf("{}", kLinuxPolicyNotCanonicalFile);
  return dir.OpenFor(name, fs::AnyDirectory());
}

linuxPolicyActivationFileRead fromRecord(fs::Record record) {
  return linuxPolicyActivationFileRead{std::move(record.bytes), record.after};
}

sys::Result<linuxPolicyActivationFile> optionalSnapshot(
    const std::string& p, sys::Result<linuxPolicyActivationFileRead> read) {
  if (!read) {
    // The absent snapshot carries the path and otherwise keeps its defaults. A file that exists
    // but breaks the read rule, by its owner or size for example, is an error and never counts as
    // absent.
    if (read.error().IsNotExist()) {
      linuxPolicyActivationFile absent;
      absent.Path = p;
      return absent;
    }
    return std::unexpected(read.error());
  }
  return activationFileSnapshot(p, read->bytes, read->info);
}

// Compares the whole content, so even an extra final newline fails. The snapshot is built from the
// same read that was compared, which leaves no gap for the file to change between the comparison
// and the record.
sys::Result<linuxPolicyActivationFile> requiredSnapshot(const std::string& p,
                                                        const linuxPolicyActivationFileRead& read,
                                                        const std::string& expected) {
  if (read.bytes != expected) return sys::Failf("bytes differ");
  return activationFileSnapshot(p, read.bytes, read.info);
}

// Works from the status alone: no bytes are read, so Data and SHA256 keep their defaults. Mode is
// stored as the status gives it, whereas activationFileSnapshot converts it first, so the modes of
// a socket and a file snapshot are not comparable with each other.
sys::Result<linuxPolicyActivationFile> socketSnapshot(const std::string& p,
                                                      const fs::FileInfo& info, uint32_t uid,
                                                      uint32_t gid, const std::string& file_type) {
  // A link count of 2 or more means that the socket has another name, which removing this one
  // would leave behind. The status has to come from an Lstat-like look, so that a symbolic link at
  // the name fails IsSocket instead of being judged by its target.
  if (info.uid != uid || info.gid != gid || info.nlink > 1 || !info.IsSocket()) {
    return sys::Failf("unsafe socket");
  }
  linuxPolicyActivationFile out;
  out.Path = p;
  out.Present = true;
  out.FileType = file_type;
  out.Mode = info.mode;
  out.UID = info.uid;
  out.GID = info.gid;
  out.Device = info.dev;
  out.Inode = info.ino;
  out.Links = info.nlink;
  return out;
}

// Owner and group are not compared here because socketSnapshot, which produced `now`, has already
// refused any pair other than the snapshot's. Device and inode together name the object, so a
// different socket bound at the same path while the old one exists is told apart.
sys::Status sameSocket(const linuxPolicyActivationFile& now,
                       const linuxPolicyActivationFile& snapshot) {
  if (now.Device != snapshot.Device || now.Inode != snapshot.Inode || now.Mode != snapshot.Mode) {
    return sys::Failf("socket identity changed");
  }
  return sys::Ok();
}

// Takes a fresh snapshot so that digest and mode are derived exactly as they were in the stored
// one. An edit in place shows in SHA256; a replacement by rename with identical bytes shows in the
// inode. Links is held to 1 and not to the recorded count, so a hard link added later is refused.
sys::Status sameFile(const std::string& p, const std::string& bytes, const fs::FileInfo& info,
                     const linuxPolicyActivationFile& snapshot) {
  linuxPolicyActivationFile now = activationFileSnapshot(p, bytes, info);
  if (now.SHA256 != snapshot.SHA256 || now.Device != snapshot.Device ||
      now.Inode != snapshot.Inode || now.Mode != snapshot.Mode || now.UID != snapshot.UID ||
      now.GID != snapshot.GID || now.Links != 1) {
    return sys::Failf("file identity changed");
  }
  return sys::Ok();
}

// A snapshot's file is read, verified and removed under the owner pair it recorded.
fs::RecordRule snapshotRule(const linuxPolicyActivationFile& snapshot) {
  return trust::activationFileRule(snapshot.UID, snapshot.GID,
                                   kLinuxPolicyActivationSnapshotVerifyMaxBytes);
}

// ---- the acts on an opened directory ----

sys::Status validateOn(const ActivationDirectory& dir, uint32_t uid, uint32_t gid) {
  return dir.Judge(trust::activationParentRule(uid, gid));
}

sys::Result<linuxPolicyActivationFile> socketOn(const ActivationDirectory& dir,
                                                const std::string& name, uint32_t uid, uint32_t gid,
                                                const std::string& file_type) {
  // The parent is judged before the entry is looked at: if others could write the directory, they
  // could swap the socket after its status was taken.
  HX_TRY(validateOn(dir, uid, gid));
  return socketSnapshot(dir.EntryPath(name), HX_TRY(dir.Lstat(name)), uid, gid, file_type);
}

// A socket cannot be opened and read like a file, so it is matched by status. A file is read under
// the recorded owner pair and matched by content as well, using the status taken after the read.
sys::Status verifyOn(const ActivationDirectory& dir, const std::string& name,
                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  if (isSocket(snapshot)) {
    return sameSocket(HX_TRY(socketOn(dir, name, snapshot.UID, snapshot.GID, "socket")), snapshot);
  }
  fs::Record read = HX_TRY(dir.Read(name, snapshotRule(snapshot)));
  return sameFile(dir.EntryPath(name), read.bytes, read.after, snapshot);
}

// The comparison is handed to the removal as a callback, so a mismatch is returned from within
// that one call. Calling verifyOn and then unlinking separately would widen the time in which
// another object could take the name.
sys::Status removeOn(const ActivationDirectory& dir, const std::string& name,
                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  const std::string p = dir.EntryPath(name);
  if (isSocket(snapshot)) {
    // RemoveIf is given no rule, unlike Remove below, so the socket's parent and owner are checked
    // explicitly here and in the callback.
    HX_TRY(validateOn(dir, snapshot.UID, snapshot.GID));
    return dir.RemoveIf(name, [&](const fs::FileInfo& info) -> sys::Status {
      return sameSocket(HX_TRY(socketSnapshot(p, info, snapshot.UID, snapshot.GID, "socket")),
                        snapshot);
    });
  }
  return dir.Remove(name, snapshotRule(snapshot), [&](const fs::Record& read) {
    return sameFile(p, read.bytes, read.after, snapshot);
  });
}

// A path handed to a path form is read as the read by path would take it: refused when that
// read would refuse it. Checked where that read would come.
sys::Status givenFileCanonical(const std::string* given,
                               const linuxPolicyActivationFile& snapshot) {
  // An absent or socket snapshot passes without a path test. An absent one is refused later by
  // verifyOn or removeOn as not bound, and for a socket the checks fall on its directory.
  if (given != nullptr && snapshot.Present && !isSocket(snapshot) &&
      !activationCanonicalFile(*given)) {
    return sys::Failf("{}", kLinuxPolicyNotCanonicalFile);
  }
  return sys::Ok();
}

sys::Status verifyOrAbsentOn(const ActivationDirectory& dir, const std::string& name,
                             const linuxPolicyActivationFile& snapshot, const std::string* given) {
  // A missing entry is accepted before the snapshot is examined, so even an unbound snapshot
  // succeeds here. Once something exists at the name, an unbound snapshot fails in verifyOn.
  if (!HX_TRY(dir.Exists(name))) return sys::Ok();
  HX_TRY(givenFileCanonical(given, snapshot));
  auto verified = verifyOn(dir, name, snapshot);
  if (verified) return verified;
  // Gone between the two looks (a runtime removes its socket as it exits): absent is accepted.
  auto again = dir.Lstat(name);
  // The second look is taken only after a failed verification, and only not-found turns that
  // failure into success. If the entry is still there, or the look itself fails, the caller gets
  // the first verification's error, which says what was wrong.
  if (!again && again.error().IsNotExist()) return sys::Ok();
  return verified;
}

// Has the same opening steps as verifyOrAbsentOn but takes no second look: if the entry vanishes
// after Exists, the caller gets whatever removeOn returns.
sys::Status removeIfPresentOn(const ActivationDirectory& dir, const std::string& name,
                              const linuxPolicyActivationFile& snapshot, const std::string* given) {
  if (!HX_TRY(dir.Exists(name))) return sys::Ok();
  HX_TRY(givenFileCanonical(given, snapshot));
  return removeOn(dir, name, snapshot);
}

// `act` on the entry (`given`, as its caller named it) of a directory that may be missing with
// it: nothing to do then.
sys::Status ifPresentIn(const PlanDirectory& dir, const std::string& name, const std::string& given,
                        const linuxPolicyActivationFile& snapshot,
                        sys::Status (*act)(const ActivationDirectory&, const std::string&,
                                           const linuxPolicyActivationFile&, const std::string*)) {
  // The handle opened here serves both the existence test and the act, so both see one directory
  // even if its path is renamed in between.
  auto opened = HX_TRY(openActivationDirectoryIfPresentIn(dir));
  if (!opened) return sys::Ok();
  return act(*opened, name, snapshot, &given);
}

// Does not judge the directory: both callers validate it on the same handle first, and a new
// caller must do so too.
sys::Status createOn(const ActivationDirectory& dir, const std::string& name,
                     std::string_view bytes, mode_t mode, uint32_t uid, uint32_t gid) {
  fs::FirstVersionOptions options;
  // Keeps the nine permission bits and drops file type, set-id and sticky bits: 0104755 becomes
  // 0755.
  options.mode = mode & 0777;
  options.owner = fs::FileOwner{uid, gid};
  return dir.Create(name, bytes, options);
}

}  // namespace

// What the read by path walks: an absolute canonical file, not "/" itself.
bool activationCanonicalFile(const std::string& p) { return absClean(p) && p != "/"; }

// The directory opened link-free as itself, for the forms whose first step is a look at the
// entry: its errors are the directory's own.
sys::Result<ActivationDirectory> openActivationDirectoryIn(const PlanDirectory& dir) {
  if (!absClean(dir.Path())) return sys::Failf("directory path not canonical");
  return dir.Open(fs::AnyDirectory());
}

// The same, for the forms to which a missing directory means a missing entry.
sys::Result<std::optional<ActivationDirectory>> openActivationDirectoryIfPresentIn(
    const PlanDirectory& dir) {
  // The canonical test inside openActivationDirectoryIn still fails as an error, because ifPresent
  // lets only not-found through as empty.
  return ifPresent(openActivationDirectoryIn(dir));
}

sys::Result<ActivationDirectory> openValidatedActivationParentIn(const PlanDirectory& dir,
                                                                 uint32_t uid, uint32_t gid) {
  // Tested before the open, so that a malformed directory path is told apart from one that is well
  // formed but cannot be opened.
  if (!absClean(dir.Path())) return sys::Failf("parent not canonical");
  return dir.Open(trust::activationParentRule(uid, gid));
}

// A path form's directory and entry: the directory holding the path, opened for the one act.
PlanDirectory activationHolding(const std::string& p) { return PlanDirectory(path::Dir(p)); }

// Here `p` is the directory itself. In the two functions below it names an entry, and its parent
// is what gets opened.
sys::Result<ActivationDirectory> openActivationDirectoryNoLinks(const std::string& p) {
  return openActivationDirectoryIn(PlanDirectory(p));
}

sys::Result<ActivationDirectory> openActivationEntryParent(const std::string& p) {
  if (!activationCanonicalFile(p)) return sys::Failf("{}", kLinuxPolicyNotCanonicalFile);
  return ActivationDirectory::OpenHolding(p, fs::AnyDirectory());
}

sys::Result<ActivationDirectory> openValidatedActivationParent(const std::string& p, uint32_t uid,
                                                               uint32_t gid) {
  return openValidatedActivationParentIn(activationHolding(p), uid, gid);
}

sys::Status validateActivationParentAt(const ActivationDirectory& dir, uint32_t uid, uint32_t gid) {
  return dir.Judge(trust::activationParentRule(uid, gid));
}

sys::Status validateActivationParentIn(const PlanDirectory& dir, uint32_t uid, uint32_t gid) {
  // The opened handle is dropped at once, so the answer holds for this moment only. An act that
  // depends on it should validate the handle it works through, as createActivationFileIn does.
  HX_TRY(openValidatedActivationParentIn(dir, uid, gid));
  return sys::Ok();
}

// The rule passed covers the file and its size, not the owner of the parent directory. A caller
// that also relies on the parent has to validate it separately.
sys::Result<linuxPolicyActivationFileRead> readActivationFile(const std::string& p, uint32_t uid,
                                                              uint32_t gid, size_t limit) {
  if (!activationCanonicalFile(p)) return sys::Failf("{}", kLinuxPolicyNotCanonicalFile);
  return fromRecord(HX_TRY(fs::ReadRecord(p, trust::activationFileRule(uid, gid, limit))));
}

sys::Result<linuxPolicyActivationFileRead> readActivationFileIn(const PlanDirectory& dir,
                                                                const std::string& name,
                                                                uint32_t uid, uint32_t gid,
                                                                size_t limit) {
  // Tests the joined path, so the directory and the name are covered together before the read
  // starts.
  if (!activationCanonicalFile(dir.EntryPath(name)))
    return sys::Failf("{}", kLinuxPolicyNotCanonicalFile);
  return fromRecord(HX_TRY(dir.Read(name, trust::activationFileRule(uid, gid, limit))));
}

// Makes no canonical test, since the directory is already open and only a name is looked up in it.
// The caller must pass a plain entry name.
sys::Result<linuxPolicyActivationFileRead> readActivationFileAt(const ActivationDirectory& dir,
                                                                const std::string& name,
                                                                uint32_t uid, uint32_t gid,
                                                                size_t limit) {
  return fromRecord(HX_TRY(dir.Read(name, trust::activationFileRule(uid, gid, limit))));
}

sys::Status createActivationFileAt(const ActivationDirectory& dir, const std::string& name,
                                   std::string_view bytes, mode_t mode, uint32_t uid,
                                   uint32_t gid) {
  HX_TRY(validateActivationParentAt(dir, uid, gid));
  return createOn(dir, name, bytes, mode, uid, gid);
}

sys::Status createActivationFileIn(const PlanDirectory& dir, const std::string& name,
                                   std::string_view bytes, mode_t mode, uint32_t uid,
                                   uint32_t gid) {
  // The validated handle is the one the file is created through, so renaming another directory
  // into place after the check cannot redirect the new file.
  const ActivationDirectory opened = HX_TRY(openValidatedActivationParentIn(dir, uid, gid));
  return createOn(opened, name, bytes, mode, uid, gid);
}

// Only records and checks nothing: FileType is set to "regular" without consulting `info`, so the
// bytes and status must come from a read that has already established that. Data keeps the full
// content beside its digest.
linuxPolicyActivationFile activationFileSnapshot(const std::string& p, const std::string& bytes,
                                                 const fs::FileInfo& info) {
  linuxPolicyActivationFile out;
  out.Path = p;
  out.Present = true;
  out.Data = bytes;
  out.SHA256 = sys::SHA256Hex(bytes);
  out.Mode = linuxPolicyActivationFileMode(info.mode);
  out.UID = info.uid;
  out.GID = info.gid;
  out.Device = info.dev;
  out.Inode = info.ino;
  out.Links = info.nlink;
  out.FileType = "regular";
  return out;
}

// The size limit is the 1048576 bytes for ordinary files, not the larger verification limit: a
// file one byte above it gives an error, not an absent snapshot.
sys::Result<linuxPolicyActivationFile> activationSnapshotOptionalIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid) {
  return optionalSnapshot(
      dir.EntryPath(name),
      readActivationFileIn(dir, name, uid, gid, kLinuxPolicyActivationFileMaxBytes));
}

sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid,
                                                                    const std::string& expected) {
  return requiredSnapshot(
      dir.EntryPath(name),
      HX_TRY(readActivationFileIn(dir, name, uid, gid, kLinuxPolicyActivationFileMaxBytes)),
      expected);
}

sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredTypeIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const std::string& file_type) {
  // The status is taken through the handle just validated, while the recorded path comes from the
  // plan's directory, so later messages and records use the name the plan knows.
  const ActivationDirectory opened = HX_TRY(openValidatedActivationParentIn(dir, uid, gid));
  return socketSnapshot(dir.EntryPath(name), HX_TRY(opened.Lstat(name)), uid, gid, file_type);
}

sys::Status verifyActivationSnapshot(const std::string& p,
                                     const linuxPolicyActivationFile& snapshot) {
  // Tested before the directory is opened, so that an unbound snapshot is reported as such even
  // when the directory is missing. verifyOn repeats the test for callers that reach it with a
  // directory already open.
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  const std::string name = path::Base(p);
  return verifyOn(HX_TRY(openSnapshotParent(activationHolding(p), name, p, snapshot)), name,
                  snapshot);
}

sys::Status verifyActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
                                       const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  return verifyOn(HX_TRY(openSnapshotParent(dir, name, dir.EntryPath(name), snapshot)), name,
                  snapshot);
}

sys::Status verifyActivationSnapshotOrAbsent(const std::string& p,
                                             const linuxPolicyActivationFile& snapshot) {
  // The whole `p` travels along with its two parts, because splitting a path can hide that it was
  // not clean; givenFileCanonical needs the original text.
  return ifPresentIn(activationHolding(p), path::Base(p), p, snapshot, verifyOrAbsentOn);
}

sys::Status verifyActivationSnapshotOrAbsentIn(const PlanDirectory& dir, const std::string& name,
                                               const linuxPolicyActivationFile& snapshot) {
  return ifPresentIn(dir, name, dir.EntryPath(name), snapshot, verifyOrAbsentOn);
}

// No step here turns not-found into success. Use removeActivationSnapshotIfPresentIn where the
// entry may already be gone, for example when a removal is repeated.
sys::Status removeActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
                                       const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  return removeOn(HX_TRY(openSnapshotParent(dir, name, dir.EntryPath(name), snapshot)), name,
                  snapshot);
}

sys::Status removeActivationSnapshotIfPresentIn(const PlanDirectory& dir, const std::string& name,
                                                const linuxPolicyActivationFile& snapshot) {
  // Succeeds when the directory or the entry is missing, whatever the snapshot holds. If an entry
  // exists it must match a bound snapshot, so something unexpected at the name is reported and not
  // deleted.
  return ifPresentIn(dir, name, dir.EntryPath(name), snapshot, removeIfPresentOn);
}

sys::Status verifyActivationAbsent(const std::string& p) {
  return verifyActivationAbsentIn(activationHolding(p), path::Base(p));
}

sys::Status verifyActivationAbsentIn(const PlanDirectory& dir, const std::string& name) {
  // A missing directory counts as an absent entry. A failure to look is returned as an error, so
  // Ok means that absence was actually observed.
  if (!HX_TRY(activationEntryExistsIn(dir, name))) return sys::Ok();
  return sys::Failf("activation path unexpectedly exists");
}

sys::Result<bool> activationEntryExists(const std::string& p) {
  return activationEntryExistsIn(activationHolding(p), path::Base(p));
}

// False covers both a missing directory and a missing name in an existing one; callers cannot tell
// the two apart.
sys::Result<bool> activationEntryExistsIn(const PlanDirectory& dir, const std::string& name) {
  auto opened = HX_TRY(openActivationDirectoryIfPresentIn(dir));
  if (!opened) return false;
  return opened->Exists(name);
}

sys::Result<std::optional<fs::FileInfo>> activationEntryStatusIn(const PlanDirectory& dir,
                                                                 const std::string& name) {
  auto opened = HX_TRY(openActivationDirectoryIfPresentIn(dir));
  if (!opened) return std::optional<fs::FileInfo>{};
  auto info = opened->Lstat(name);
  // Lstat reports a missing entry as an error, so it is mapped to the empty optional here,
  // matching the missing directory above. Other errors are passed on, which gives callers three
  // outcomes: a status, nothing, or a failure.
  if (!info && info.error().IsNotExist()) return std::optional<fs::FileInfo>{};
  if (!info) return std::unexpected(info.error());
  return std::optional<fs::FileInfo>(*info);
}

sys::Result<linuxPolicyActivationEntry> activationEntryAt(const PlanDirectories& places,
                                                          const std::string& p) {
  // Refused before the path is split, since Base gives a plausible name even for a bad path: the
  // relative "etc/a" would yield "a".
  if (!activationCanonicalFile(p)) return sys::Failf("{}", kLinuxPolicyNotCanonicalFile);
  return linuxPolicyActivationEntry{places.Holding(p), path::Base(p)};
}

linuxPolicyActivationPlaces linuxPolicyActivationPlacesFor(
    const PlanDirectories& places, const linuxNativePolicyReadbackActivationPlan& plan) {
  // The same split as activationEntryAt without its test, so this function has no way to report a
  // bad path and relies on the plan having been validated.
  const auto at = [&](const std::string& p) {
    return linuxPolicyActivationEntry{places.Holding(p), path::Base(p)};
  };
  // The values are matched to the members by position: places, unit, dropin, control, socket,
  // journal. The last five share one type, so swapping two would still compile and would send acts
  // to the wrong file.
  return linuxPolicyActivationPlaces{places,
                                     at(plan.UnitPath),
                                     at(plan.DropInPath),
                                     at(plan.ControlPath),
                                     at(plan.SocketPath),
                                     at(plan.JournalPath)};
}

std::string linuxPolicyActivationFileTypeName(mode_t st_mode) {
  // The mask removes the permission bits: a socket's 0140600 becomes 0140000, which is S_IFSOCK.
  // The type is a value and not a set of flags, since S_IFSOCK contains the bits of both S_IFREG
  // and S_IFDIR; testing single bits would misname it. Pass the raw st_mode, because a mode
  // already cut to permissions gives "unknown".
  switch (st_mode & S_IFMT) {
    case S_IFSOCK:
      return "socket";
    case S_IFREG:
      return "regular";
    case S_IFIFO:
      return "fifo";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symlink";
    case S_IFCHR:
      return "char";
    case S_IFBLK:
      return "block";
    default:
      return "unknown";
  }
}

}  // namespace harbex::host::records
