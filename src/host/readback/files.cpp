#include "host/readback/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/readback/probes.hpp"
#include "host/trust/rules.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"
#include "sys/proc.hpp"
#include "sys/text.hpp"

namespace harbex::host::readback {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

constexpr std::string_view kNotCanonicalFile =
    "native policy path must be an absolute canonical file";

// What the read by path walks: an absolute canonical file, not "/" itself.
bool canonicalFile(const std::string& p) { return absClean(p) && p != "/"; }

// A directory a missing entry may be missing with: none then.
sys::Result<std::optional<ActivationDirectory>> ifPresent(sys::Result<ActivationDirectory> dir) {
  if (!dir && dir.error().IsNotExist()) return std::optional<ActivationDirectory>{};
  if (!dir) return std::unexpected(dir.error());
  return std::optional<ActivationDirectory>(std::move(*dir));
}

// The directory opened link-free as itself, for the forms whose first step is a look at the
// entry: its errors are the directory's own.
sys::Result<ActivationDirectory> openAsItself(const PlanDirectory& dir) {
  if (!absClean(dir.Path())) return sys::Failf("directory path not canonical");
  return dir.Open(fs::AnyDirectory());
}

// The same, for the forms to which a missing directory means a missing entry.
sys::Result<std::optional<ActivationDirectory>> openIfPresent(const PlanDirectory& dir) {
  return ifPresent(openAsItself(dir));
}

sys::Result<ActivationDirectory> openValidated(const PlanDirectory& dir, uint32_t uid,
                                               uint32_t gid) {
  if (!absClean(dir.Path())) return sys::Failf("parent not canonical");
  return dir.Open(trust::activationParentRule(uid, gid));
}

bool isSocket(const linuxPolicyActivationFile& snapshot) { return snapshot.FileType == "socket"; }

// The directory a snapshot of the entry (`given`, as its caller named it) is verified in, opened
// as its verification's first step opens it: a socket's validated parent, a file's parent as the
// read of the file walks to it.
sys::Result<ActivationDirectory> openSnapshotParent(const PlanDirectory& dir,
                                                    const std::string& name,
                                                    const std::string& given,
                                                    const linuxPolicyActivationFile& snapshot) {
  if (isSocket(snapshot)) return openValidated(dir, snapshot.UID, snapshot.GID);
  if (!canonicalFile(given)) return sys::Failf("{}", kNotCanonicalFile);
  return dir.OpenFor(name, fs::AnyDirectory());
}

// A path form's directory and entry: the directory holding the path, opened for the one act.
PlanDirectory holding(const std::string& p) { return PlanDirectory(path::Dir(p)); }

linuxPolicyActivationFileRead fromRecord(fs::Record record) {
  return linuxPolicyActivationFileRead{std::move(record.bytes), record.after};
}

sys::Result<linuxPolicyActivationFile> optionalSnapshot(
    const std::string& p, sys::Result<linuxPolicyActivationFileRead> read) {
  if (!read) {
    if (read.error().IsNotExist()) {
      linuxPolicyActivationFile absent;
      absent.Path = p;
      return absent;
    }
    return std::unexpected(read.error());
  }
  return activationFileSnapshot(p, read->bytes, read->info);
}

sys::Result<linuxPolicyActivationFile> requiredSnapshot(const std::string& p,
                                                        const linuxPolicyActivationFileRead& read,
                                                        const std::string& expected) {
  if (read.bytes != expected) return sys::Failf("bytes differ");
  return activationFileSnapshot(p, read.bytes, read.info);
}

sys::Result<linuxPolicyActivationFile> socketSnapshot(const std::string& p,
                                                      const fs::FileInfo& info, uint32_t uid,
                                                      uint32_t gid, const std::string& file_type) {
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

sys::Status sameSocket(const linuxPolicyActivationFile& now,
                       const linuxPolicyActivationFile& snapshot) {
  if (now.Device != snapshot.Device || now.Inode != snapshot.Inode || now.Mode != snapshot.Mode) {
    return sys::Failf("socket identity changed");
  }
  return sys::Ok();
}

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
  HX_TRY(validateOn(dir, uid, gid));
  return socketSnapshot(dir.EntryPath(name), HX_TRY(dir.Lstat(name)), uid, gid, file_type);
}

sys::Status verifyOn(const ActivationDirectory& dir, const std::string& name,
                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  if (isSocket(snapshot)) {
    return sameSocket(HX_TRY(socketOn(dir, name, snapshot.UID, snapshot.GID, "socket")), snapshot);
  }
  fs::Record read = HX_TRY(dir.Read(name, snapshotRule(snapshot)));
  return sameFile(dir.EntryPath(name), read.bytes, read.after, snapshot);
}

sys::Status removeOn(const ActivationDirectory& dir, const std::string& name,
                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  const std::string p = dir.EntryPath(name);
  if (isSocket(snapshot)) {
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
  if (given != nullptr && snapshot.Present && !isSocket(snapshot) && !canonicalFile(*given)) {
    return sys::Failf("{}", kNotCanonicalFile);
  }
  return sys::Ok();
}

sys::Status verifyOrAbsentOn(const ActivationDirectory& dir, const std::string& name,
                             const linuxPolicyActivationFile& snapshot, const std::string* given) {
  if (!HX_TRY(dir.Exists(name))) return sys::Ok();
  HX_TRY(givenFileCanonical(given, snapshot));
  auto verified = verifyOn(dir, name, snapshot);
  if (verified) return verified;
  // Gone between the two looks (a runtime removes its socket as it exits): absent is accepted.
  auto again = dir.Lstat(name);
  if (!again && again.error().IsNotExist()) return sys::Ok();
  return verified;
}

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
  auto opened = HX_TRY(openIfPresent(dir));
  if (!opened) return sys::Ok();
  return act(*opened, name, snapshot, &given);
}

sys::Status createOn(const ActivationDirectory& dir, const std::string& name,
                     std::string_view bytes, mode_t mode, uint32_t uid, uint32_t gid) {
  fs::FirstVersionOptions options;
  options.mode = mode & 0777;
  options.owner = fs::FileOwner{uid, gid};
  return dir.Create(name, bytes, options);
}

}  // namespace

sys::Result<ActivationDirectory> openActivationDirectoryNoLinks(const std::string& p) {
  return openAsItself(PlanDirectory(p));
}

sys::Result<ActivationDirectory> openActivationEntryParent(const std::string& p) {
  if (!canonicalFile(p)) return sys::Failf("{}", kNotCanonicalFile);
  return ActivationDirectory::OpenHolding(p, fs::AnyDirectory());
}

sys::Result<ActivationDirectory> openValidatedActivationParent(const std::string& p, uint32_t uid,
                                                               uint32_t gid) {
  return openValidated(holding(p), uid, gid);
}

sys::Status validateActivationParentAt(const ActivationDirectory& dir, uint32_t uid, uint32_t gid) {
  return dir.Judge(trust::activationParentRule(uid, gid));
}

sys::Status validateActivationParentIn(const PlanDirectory& dir, uint32_t uid, uint32_t gid) {
  HX_TRY(openValidated(dir, uid, gid));
  return sys::Ok();
}

sys::Result<linuxPolicyActivationFileRead> readActivationFile(const std::string& p, uint32_t uid,
                                                              uint32_t gid, size_t limit) {
  if (!canonicalFile(p)) return sys::Failf("{}", kNotCanonicalFile);
  return fromRecord(HX_TRY(fs::ReadRecord(p, trust::activationFileRule(uid, gid, limit))));
}

sys::Result<linuxPolicyActivationFileRead> readActivationFileIn(const PlanDirectory& dir,
                                                                const std::string& name,
                                                                uint32_t uid, uint32_t gid,
                                                                size_t limit) {
  if (!canonicalFile(dir.EntryPath(name))) return sys::Failf("{}", kNotCanonicalFile);
  return fromRecord(HX_TRY(dir.Read(name, trust::activationFileRule(uid, gid, limit))));
}

sys::Result<linuxPolicyActivationFileRead> readActivationFileAt(const ActivationDirectory& dir,
                                                                const std::string& name,
                                                                uint32_t uid, uint32_t gid,
                                                                size_t limit) {
  return fromRecord(HX_TRY(dir.Read(name, trust::activationFileRule(uid, gid, limit))));
}

sys::Status createActivationFile(const std::string& p, std::string_view bytes, mode_t mode,
                                 uint32_t uid, uint32_t gid) {
  return createActivationFileIn(holding(p), path::Base(p), bytes, mode, uid, gid);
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
  const ActivationDirectory opened = HX_TRY(openValidated(dir, uid, gid));
  return createOn(opened, name, bytes, mode, uid, gid);
}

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

sys::Result<linuxPolicyActivationFile> activationSnapshotOptional(const std::string& p,
                                                                  uint32_t uid, uint32_t gid) {
  return optionalSnapshot(p, readActivationFile(p, uid, gid, kLinuxPolicyActivationFileMaxBytes));
}

sys::Result<linuxPolicyActivationFile> activationSnapshotOptionalIn(const PlanDirectory& dir,
                                                                    const std::string& name,
                                                                    uint32_t uid, uint32_t gid) {
  return optionalSnapshot(
      dir.EntryPath(name),
      readActivationFileIn(dir, name, uid, gid, kLinuxPolicyActivationFileMaxBytes));
}

sys::Result<linuxPolicyActivationFile> activationSnapshotRequired(const std::string& p,
                                                                  uint32_t uid, uint32_t gid,
                                                                  const std::string& expected) {
  return requiredSnapshot(
      p, HX_TRY(readActivationFile(p, uid, gid, kLinuxPolicyActivationFileMaxBytes)), expected);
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

sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredType(
    const std::string& p, uint32_t uid, uint32_t gid, const std::string& file_type) {
  const ActivationDirectory dir = HX_TRY(openValidatedActivationParent(p, uid, gid));
  return socketSnapshot(p, HX_TRY(dir.Lstat(path::Base(p))), uid, gid, file_type);
}

sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredTypeIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const std::string& file_type) {
  const ActivationDirectory opened = HX_TRY(openValidated(dir, uid, gid));
  return socketSnapshot(dir.EntryPath(name), HX_TRY(opened.Lstat(name)), uid, gid, file_type);
}

sys::Status verifyActivationSnapshot(const std::string& p,
                                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  const std::string name = path::Base(p);
  return verifyOn(HX_TRY(openSnapshotParent(holding(p), name, p, snapshot)), name, snapshot);
}

sys::Status verifyActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
                                       const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  return verifyOn(HX_TRY(openSnapshotParent(dir, name, dir.EntryPath(name), snapshot)), name,
                  snapshot);
}

sys::Status verifyActivationSnapshotOrAbsent(const std::string& p,
                                             const linuxPolicyActivationFile& snapshot) {
  return ifPresentIn(holding(p), path::Base(p), p, snapshot, verifyOrAbsentOn);
}

sys::Status verifyActivationSnapshotOrAbsentIn(const PlanDirectory& dir, const std::string& name,
                                               const linuxPolicyActivationFile& snapshot) {
  return ifPresentIn(dir, name, dir.EntryPath(name), snapshot, verifyOrAbsentOn);
}

sys::Status removeActivationSnapshot(const std::string& p,
                                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  const std::string name = path::Base(p);
  return removeOn(HX_TRY(openSnapshotParent(holding(p), name, p, snapshot)), name, snapshot);
}

sys::Status removeActivationSnapshotIn(const PlanDirectory& dir, const std::string& name,
                                       const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  return removeOn(HX_TRY(openSnapshotParent(dir, name, dir.EntryPath(name), snapshot)), name,
                  snapshot);
}

sys::Status removeActivationSnapshotIfPresent(const std::string& p,
                                              const linuxPolicyActivationFile& snapshot) {
  return ifPresentIn(holding(p), path::Base(p), p, snapshot, removeIfPresentOn);
}

sys::Status removeActivationSnapshotIfPresentIn(const PlanDirectory& dir, const std::string& name,
                                                const linuxPolicyActivationFile& snapshot) {
  return ifPresentIn(dir, name, dir.EntryPath(name), snapshot, removeIfPresentOn);
}

sys::Status verifyActivationAbsent(const std::string& p) {
  return verifyActivationAbsentIn(holding(p), path::Base(p));
}

sys::Status verifyActivationAbsentIn(const PlanDirectory& dir, const std::string& name) {
  if (!HX_TRY(activationEntryExistsIn(dir, name))) return sys::Ok();
  return sys::Failf("activation path unexpectedly exists");
}

sys::Result<bool> activationEntryExists(const std::string& p) {
  return activationEntryExistsIn(holding(p), path::Base(p));
}

sys::Result<bool> activationEntryExistsIn(const PlanDirectory& dir, const std::string& name) {
  auto opened = HX_TRY(openIfPresent(dir));
  if (!opened) return false;
  return opened->Exists(name);
}

sys::Result<std::optional<fs::FileInfo>> activationEntryStatusIn(const PlanDirectory& dir,
                                                                 const std::string& name) {
  auto opened = HX_TRY(openIfPresent(dir));
  if (!opened) return std::optional<fs::FileInfo>{};
  auto info = opened->Lstat(name);
  if (!info && info.error().IsNotExist()) return std::optional<fs::FileInfo>{};
  if (!info) return std::unexpected(info.error());
  return std::optional<fs::FileInfo>(*info);
}

sys::Result<linuxPolicyActivationEntry> activationEntryAt(const PlanDirectories& places,
                                                          const std::string& p) {
  if (!canonicalFile(p)) return sys::Failf("{}", kNotCanonicalFile);
  return linuxPolicyActivationEntry{places.Holding(p), path::Base(p)};
}

linuxPolicyActivationPlaces linuxPolicyActivationPlacesFor(
    const PlanDirectories& places, const linuxNativePolicyReadbackActivationPlan& plan) {
  const auto at = [&](const std::string& p) {
    return linuxPolicyActivationEntry{places.Holding(p), path::Base(p)};
  };
  return linuxPolicyActivationPlaces{places,
                                     at(plan.UnitPath),
                                     at(plan.DropInPath),
                                     at(plan.ControlPath),
                                     at(plan.SocketPath),
                                     at(plan.JournalPath)};
}

std::string linuxPolicyActivationFileTypeName(mode_t st_mode) {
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

namespace {

linuxPolicyActivationEvent socketEvent(std::string_view phase, const linuxPolicyEventClock& now) {
  linuxPolicyActivationEvent event;
  event.At = sys::FormatRFC3339Nano(now());
  event.Phase = std::string(phase);
  return event;
}

// The socket directory as root made it: the runtime's uid:gid, 0700. Its owner may chmod it at
// any time; a directory of exactly that owner with another mode is put back through the
// descriptor it was judged on. Anything else (not a directory, another owner) is left for the
// strict judgement to refuse.
sys::Status restoreSocketDirectoryOn(const ActivationDirectory& dir, uint32_t uid, uint32_t gid,
                                     const linuxPolicyEventClock& now,
                                     linuxPolicyActivationEvents& events) {
  const fs::FileInfo info = HX_TRY(fs::Fstat(dir.File().fd.get(), dir.Path()));
  if (!info.IsDir() || info.uid != uid || info.gid != gid ||
      info.Perm() == kLinuxPolicyReadbackSocketDirectoryMode) {
    return sys::Ok();
  }
  HX_TRY(fs::ChangeMode(dir.File(), kLinuxPolicyReadbackSocketDirectoryMode));
  linuxPolicyActivationEvent event = socketEvent(kLinuxPolicySocketDirectoryModeRestoredEvent, now);
  event.Path = dir.Path();
  event.Mode = fmt::format("{:04o}", info.Perm());
  events.push_back(std::move(event));
  return sys::Ok();
}

}  // namespace

sys::Status restoreReadbackSocketDirectory(const std::string& dir_path, uint32_t runtime_uid,
                                           uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                           linuxPolicyActivationEvents& events) {
  return restoreReadbackSocketDirectoryIn(PlanDirectory(dir_path), runtime_uid, runtime_gid, now,
                                          events);
}

sys::Status restoreReadbackSocketDirectoryIn(const PlanDirectory& dir, uint32_t runtime_uid,
                                             uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                             linuxPolicyActivationEvents& events) {
  // Never made, or gone with its run: nothing to keep.
  auto opened = HX_TRY(openIfPresent(dir));
  if (!opened) return sys::Ok();
  return restoreSocketDirectoryOn(*opened, runtime_uid, runtime_gid, now, events);
}

sys::Status removeStaleReadbackSocket(const std::string& p, uint32_t runtime_uid,
                                      uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                      linuxPolicyActivationEvents& events) {
  return removeStaleReadbackSocketIn(holding(p), path::Base(p), runtime_uid, runtime_gid, now,
                                     events);
}

sys::Status removeStaleReadbackSocketIn(const PlanDirectory& socket_dir, const std::string& name,
                                        uint32_t runtime_uid, uint32_t runtime_gid,
                                        const linuxPolicyEventClock& now,
                                        linuxPolicyActivationEvents& events) {
  auto opened = HX_TRY(openIfPresent(socket_dir));
  // No socket directory (never made, or gone with its run) holds nothing at the path.
  if (!opened) return sys::Ok();
  const ActivationDirectory& dir = *opened;
  HX_TRY(restoreSocketDirectoryOn(dir, runtime_uid, runtime_gid, now, events));
  const std::string p = socket_dir.EntryPath(name);
  // Judged on the descriptor the removal acts through: a directory that anyone but the runtime
  // user could change is not one whose content this may take as the runtime user's litter.
  HX_TRY(dir.Judge(trust::activationDirectoryRule(runtime_uid, runtime_gid, /*strict=*/true)));
  auto info = dir.Lstat(name);
  if (!info && info.error().IsNotExist()) return sys::Ok();
  if (!info) return std::unexpected(info.error());
  const std::string type = linuxPolicyActivationFileTypeName(info->mode);
  if (auto removed = dir.RemoveWhatever(name); !removed) {
    // What stopped it is recorded and said: a tree refilled as fast as it goes, a mount in it.
    // What went is gone; the next run goes on from what is left.
    linuxPolicyActivationEvent event = socketEvent(kLinuxPolicyStaleSocketRemoveFailedEvent, now);
    event.Path = p;
    event.FileType = type;
    event.Failure = removed.error().Message();
    events.push_back(std::move(event));
    return sys::Fail(sys::Error::AtPath(
        fmt::format("{}: {}", kLinuxPolicyStaleSocketUnremovable, removed.error().Message()),
        kLinuxPolicyStaleSocketUnremovableCode, p, &removed.error()));
  }
  linuxPolicyActivationEvent event = socketEvent(kLinuxPolicyStaleSocketRemovedEvent, now);
  event.Removed = p;
  event.FileType = type;
  events.push_back(std::move(event));
  return sys::Ok();
}

bool linuxPolicyStaleSocketUnremovable(const sys::Error& error) {
  return error.Is(kLinuxPolicyStaleSocketUnremovableCode);
}

std::string linuxPolicyStaleSocketRefusal(const sys::Error& error, std::string_view otherwise,
                                          std::string_view prefix) {
  if (const sys::Error* failed = error.Find(kLinuxPolicyStaleSocketUnremovableCode)) {
    return std::string(prefix) + failed->Message();
  }
  return std::string(otherwise);
}

sys::Result<linuxPolicyActivationDirectory> activationDirectorySnapshot(const std::string& p,
                                                                        uint32_t uid, uint32_t gid,
                                                                        bool strict) {
  return activationDirectorySnapshotIn(PlanDirectory(p), uid, gid, strict);
}

sys::Result<linuxPolicyActivationDirectory> activationDirectorySnapshotIn(const PlanDirectory& at,
                                                                          uint32_t uid,
                                                                          uint32_t gid,
                                                                          bool strict) {
  if (!absClean(at.Path())) return sys::Failf("directory path not canonical");
  const ActivationDirectory dir = HX_TRY(at.Open(trust::activationDirectoryRule(uid, gid, strict)));
  const fs::FileInfo& info = dir.Info();
  linuxPolicyActivationDirectory out;
  out.Path = at.Path();
  out.Present = true;
  out.UID = info.uid;
  out.GID = info.gid;
  out.Mode = linuxPolicyActivationDirectoryMode(info.mode);
  out.Device = info.dev;
  out.Inode = info.ino;
  return out;
}

sys::Status verifyActivationDirectory(const linuxPolicyActivationDirectory& snapshot) {
  return verifyActivationDirectoryIn(PlanDirectory(snapshot.Path), snapshot);
}

sys::Status verifyActivationDirectoryIn(const PlanDirectory& at,
                                        const linuxPolicyActivationDirectory& snapshot) {
  if (!snapshot.Present) return sys::Failf("directory snapshot absent");
  // The directory the path leads to now: the command's handle, when the way to it is still the
  // way its open passed (PlanDirectory), else a new walk. Its status is taken now.
  const ActivationDirectory dir = HX_TRY(openAsItself(at));
  const fs::FileInfo info = HX_TRY(fs::Fstat(dir.File().fd.get(), dir.Path()));
  if (info.uid != snapshot.UID || info.gid != snapshot.GID || info.dev != snapshot.Device ||
      info.ino != snapshot.Inode ||
      linuxPolicyActivationDirectoryMode(info.mode) != snapshot.Mode) {
    return sys::Failf("directory identity changed");
  }
  return sys::Ok();
}

sys::Status verifyActivationParents(const linuxPolicyActivationJournal& journal) {
  return verifyActivationParentsIn(PlanDirectories(), journal);
}

sys::Status verifyActivationParentsIn(const PlanDirectories& places,
                                      const linuxPolicyActivationJournal& journal) {
  for (const auto* dir : {&journal.UnitParent, &journal.DropInParent, &journal.ControlParent,
                          &journal.SocketParent, &journal.JournalParent}) {
    HX_TRY(verifyActivationDirectoryIn(places.At(dir->Path), *dir));
  }
  return sys::Ok();
}

namespace {

sys::Status unitHash(const sys::Result<linuxPolicyActivationFileRead>& read,
                     const std::string& expected) {
  if (!read) return std::unexpected(read.error());
  if (sys::SHA256Hex(read->bytes) != expected) return sys::Failf("unit hash mismatch");
  return sys::Ok();
}

}  // namespace

sys::Status verifyActivationUnitHash(const std::string& unit_path, const std::string& expected,
                                     uint32_t uid, uint32_t gid) {
  return unitHash(readActivationFile(unit_path, uid, gid, kLinuxPolicyActivationFileMaxBytes),
                  expected);
}

sys::Status verifyActivationUnitHashIn(const PlanDirectory& dir, const std::string& name,
                                       const std::string& expected, uint32_t uid, uint32_t gid) {
  return unitHash(readActivationFileIn(dir, name, uid, gid, kLinuxPolicyActivationFileMaxBytes),
                  expected);
}

sys::Result<linuxPolicyActivationProcess> linuxPolicyActivationProcessIdentity(long long pid) {
  if (pid < 1) return sys::Failf("invalid PID");
  std::string stat_text = HX_TRY(sys::proc::ReadStat(pid));
  auto stat = sys::proc::ParseStat(stat_text);
  if (!stat) {
    const bool short_line = stat.error().fault == sys::proc::StatFault::kShort;
    return sys::Fail(sys::Error(short_line ? "short proc stat" : "bad proc stat"));
  }
  const std::string status = HX_TRY(sys::proc::ReadStatus(pid));
  const std::optional<std::vector<std::string>> uid = sys::proc::ParseStatusIds(status).uid;
  if (!uid || uid->empty()) return sys::Failf("missing UID");
  const long long real = HX_TRY(sys::Atoi(uid->front()));
  if (real < 0) return sys::Failf("missing UID");
  return linuxPolicyActivationProcess{stat->start_ticks, real};
}

sys::Result<linuxPolicyActivationProcess> linuxPolicyActivationRuntimeProcess(
    const linuxNativePolicyReadbackActivationOps& ops, long long pid, long long runtime_uid,
    std::chrono::milliseconds settle) {
  auto process = ops.processIdentity(pid);
  const auto end = std::chrono::steady_clock::now() + settle;
  while (process && process->UID == 0 && runtime_uid != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = ops.processIdentity(pid);
    if (!again || again->Start != process->Start) return again;
    process = std::move(again);
  }
  return process;
}

bool linuxPolicyActivationExactActiveUnit(const systemd::UnitProperties& props,
                                          const linuxNativePolicyReadbackActivationPlan& plan) {
  return systemd::unitProperty(props, "LoadState") == "loaded" &&
         systemd::unitProperty(props, "ActiveState") == "active" &&
         path::Clean(systemd::unitProperty(props, "FragmentPath")) == plan.UnitPath;
}

sys::Status verifyActivationServiceIdentity(const linuxNativePolicyReadbackActivationOps& ops,
                                            const linuxNativePolicyReadbackActivationPlan& plan) {
  auto props = ops.serviceState(plan.Service);
  if (!props || !linuxPolicyActivationExactActiveUnit(*props, plan)) {
    return sys::Failf("service state changed");
  }
  auto pid = sys::Atoi(systemd::unitProperty(*props, "MainPID"));
  if (!pid || *pid != plan.MainPID) return sys::Failf("MainPID changed");
  auto process = ops.processIdentity(*pid);
  if (!process || process->Start != plan.MainStart || process->UID != plan.RuntimeUID) {
    return sys::Failf("process identity changed");
  }
  return sys::Ok();
}

// ---- the activation journal store ------------------------------------------------------------

std::string linuxPolicyActivationJournalTemporary(const std::string& journal_path,
                                                  const std::string& transaction) {
  return path::Base(journal_path) + ".tmp-" + transaction;
}

sys::Status linuxPolicyActivationJournalStore::sameAsLastSeen(const ActivationDirectory& dir,
                                                              const std::string& name) const {
  auto read =
      HX_TRY(readActivationFileAt(dir, name, uid_, gid_, kLinuxPolicyActivationJournalMaxBytes));
  if (read.info.Perm() != 0600 || sys::SHA256Hex(read.bytes) != hash_) {
    return sys::Failf("journal CAS conflict");
  }
  return sys::Ok();
}

sys::Status linuxPolicyActivationJournalStore::phase(const std::string& phase, sys::TimePoint at) {
  const std::string stamp = sys::FormatRFC3339Nano(at);
  data_.Phase = phase;
  data_.UpdatedAt = stamp;
  data_.Events.push_back({stamp, phase});
  return rewrite();
}

sys::Status linuxPolicyActivationJournalStore::event(const linuxPolicyActivationEvent& event) {
  data_.Events.push_back(event);
  return rewrite();
}

sys::Status linuxPolicyActivationJournalStore::events(
    const std::vector<linuxPolicyActivationEvent>& events) {
  data_.Events.insert(data_.Events.end(), events.begin(), events.end());
  return rewrite();
}

sys::Status linuxPolicyActivationJournalStore::rewrite() {
  const std::string bytes = EncodeLinuxPolicyActivationJournal(data_);

  // The journal is compared and replaced in the one directory the store keeps, taken as the walk
  // to the journal would reach it.
  if (!canonicalFile(path_)) return sys::Failf("{}", kNotCanonicalFile);
  const std::string name = path::Base(path_);
  const ActivationDirectory dir = HX_TRY(dir_.OpenFor(name, fs::AnyDirectory()));
  HX_TRY(sameAsLastSeen(dir, name));
  fs::FixedTemporaryOptions options;
  options.mode = 0600;
  options.stale_owner = uid_;
  // Compared again once the temporary is ours: a writer that passed the compare above at the
  // same moment as this one cannot also hold the temporary, so at most one of them moves a
  // file over the journal, and the other finds the new bytes and gives up.
  options.held = [&] { return sameAsLastSeen(dir, name); };
  HX_TRY(dir.ReplaceThrough(name, linuxPolicyActivationJournalTemporary(path_, data_.Transaction),
                            bytes, options));
  hash_ = sys::SHA256Hex(bytes);
  return sys::Ok();
}

namespace {

sys::Result<linuxPolicyActivationJournalStore> createJournalIn(
    const PlanDirectory& dir, const std::string& name, const std::string& p, uint32_t uid,
    uint32_t gid, const linuxPolicyActivationJournal& journal) {
  const ActivationDirectory opened = HX_TRY(openValidated(dir, uid, gid));
  const std::string bytes = EncodeLinuxPolicyActivationJournal(journal);
  fs::FirstVersionOptions options;
  options.mode = 0600;  // and the creating process's owner and group
  HX_TRY(opened.Create(name, bytes, options));
  return linuxPolicyActivationJournalStore(dir, p, uid, gid, journal, sys::SHA256Hex(bytes));
}

sys::Result<linuxPolicyActivationJournalStore> journalFrom(
    const PlanDirectory& dir, const std::string& p,
    sys::Result<linuxPolicyActivationFileRead> opened) {
  auto read = HX_TRY(std::move(opened));
  if (read.info.Perm() != 0600) return sys::Failf("journal mode changed");
  auto journal = DecodeLinuxPolicyActivationJournal(read.bytes);
  if (!journal || journal->Schema != kLinuxPolicyActivationJournalSchema) {
    return sys::Failf("journal malformed");
  }
  return linuxPolicyActivationJournalStore(dir, p, ::geteuid(), ::getegid(), std::move(*journal),
                                           sys::SHA256Hex(read.bytes));
}

}  // namespace

sys::Result<linuxPolicyActivationJournalStore> createActivationJournal(
    const std::string& p, uint32_t uid, uint32_t gid, const linuxPolicyActivationJournal& journal) {
  return createJournalIn(holding(p), path::Base(p), p, uid, gid, journal);
}

sys::Result<linuxPolicyActivationJournalStore> createActivationJournalIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const linuxPolicyActivationJournal& journal) {
  return createJournalIn(dir, name, dir.EntryPath(name), uid, gid, journal);
}

sys::Result<linuxPolicyActivationJournalStore> openActivationJournal(const std::string& p) {
  return journalFrom(
      holding(p), p,
      readActivationFile(p, ::geteuid(), ::getegid(), kLinuxPolicyActivationJournalMaxBytes));
}

sys::Result<linuxPolicyActivationJournalStore> openActivationJournalIn(const PlanDirectory& dir,
                                                                       const std::string& name) {
  return journalFrom(dir, dir.EntryPath(name),
                     readActivationFileIn(dir, name, ::geteuid(), ::getegid(),
                                          kLinuxPolicyActivationJournalMaxBytes));
}

namespace {

// What was done is recorded whether or not the act went all the way; a failed record of a
// completed act is that act's failure.
sys::Status recordSocketEvents(linuxPolicyActivationJournalStore& store, const sys::Status& done,
                               const linuxPolicyActivationEvents& events) {
  if (!events.empty()) {
    if (auto recorded = store.events(events); !recorded && done) return recorded;
  }
  return done;
}

}  // namespace

sys::Status removeStaleReadbackSocketRecorded(linuxPolicyActivationJournalStore& store,
                                              const PlanDirectory& dir, const std::string& name,
                                              uint32_t runtime_uid, uint32_t runtime_gid,
                                              const linuxPolicyEventClock& now) {
  linuxPolicyActivationEvents events;
  const sys::Status removed =
      removeStaleReadbackSocketIn(dir, name, runtime_uid, runtime_gid, now, events);
  return recordSocketEvents(store, removed, events);
}

sys::Status restoreReadbackSocketDirectoryRecorded(linuxPolicyActivationJournalStore& store,
                                                   const PlanDirectory& dir, uint32_t runtime_uid,
                                                   uint32_t runtime_gid,
                                                   const linuxPolicyEventClock& now) {
  linuxPolicyActivationEvents events;
  const sys::Status restored =
      restoreReadbackSocketDirectoryIn(dir, runtime_uid, runtime_gid, now, events);
  return recordSocketEvents(store, restored, events);
}

}  // namespace harbex::host::readback
