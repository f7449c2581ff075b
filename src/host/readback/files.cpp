#include "host/readback/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/policy/predecessor.hpp"
#include "host/readback/probes.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"
#include "sys/proc.hpp"
#include "sys/text.hpp"

namespace harbex::host::readback {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// The entry at `path` as its directory sees it, reached without following a link anywhere: the
// directory opened link-free, then the last component's own status.
struct Entry {
  fs::TrustedFile parent;
  std::string name;
};

sys::Result<Entry> openParent(const std::string& p) {
  Entry entry;
  entry.parent = HX_TRY(openActivationDirectoryNoLinks(path::Dir(p)));
  entry.name = path::Base(p);
  return entry;
}

sys::Result<fs::FileInfo> lstatNoLinks(const std::string& p) {
  Entry entry = HX_TRY(openParent(p));
  return fs::LstatAt(entry.parent, entry.name);
}

bool readRefusal(const sys::Error& error) {
  return error.Is(fs::kTrustSize) || error.Is(fs::kTrustChanged);
}

}  // namespace

sys::Result<fs::TrustedFile> openActivationDirectoryNoLinks(const std::string& p) {
  if (!absClean(p)) return sys::Failf("directory path not canonical");
  fs::TrustOptions options;
  options.kind = fs::FileKind::kDirectory;
  return fs::OpenTrusted(p, options);
}

sys::Status validateActivationParent(const std::string& p, uint32_t uid, uint32_t gid) {
  const std::string parent = path::Dir(p);
  if (!absClean(parent)) return sys::Failf("parent not canonical");
  fs::TrustedFile dir = HX_TRY(openActivationDirectoryNoLinks(parent));
  const fs::FileInfo& info = dir.info;
  if (info.uid != uid || info.gid != gid || (info.Perm() & 022) != 0) {
    return sys::Failf("parent protection unsafe");
  }
  return sys::Ok();
}

sys::Result<linuxPolicyActivationFileRead> readActivationFile(const std::string& p, uint32_t uid,
                                                              uint32_t gid, size_t limit) {
  fs::TrustedFile file = HX_TRY(policy::openNativePolicyNoLinks(p));
  const fs::FileInfo before = file.info;
  if (!before.IsRegular() || before.uid != uid || before.gid != gid || before.nlink != 1 ||
      (before.Perm() & 022) != 0 || before.size < 0 || static_cast<uint64_t>(before.size) > limit) {
    return sys::Failf("unsafe activation file");
  }
  auto bytes = fs::ReadTrusted(file, limit);
  if (!bytes) {
    if (readRefusal(bytes.error())) return sys::Failf("activation file changed");
    return std::unexpected(bytes.error());
  }
  auto after = fs::Fstat(file.fd.get(), file.path);
  if (!after || !policy::sameNativePolicyFile(before, *after) ||
      static_cast<off_t>(bytes->size()) != after->size || bytes->size() > limit) {
    return sys::Failf("activation file changed");
  }
  return linuxPolicyActivationFileRead{std::move(*bytes), *after};
}

sys::Status createActivationFile(const std::string& p, std::string_view bytes, mode_t mode,
                                 uint32_t uid, uint32_t gid) {
  HX_TRY(validateActivationParent(p, uid, gid));
  Entry entry = HX_TRY(openParent(p));
  fs::FirstVersionOptions options;
  options.mode = mode & 0777;
  options.owner = fs::FileOwner{uid, gid};
  return fs::CreateFirstVersion(entry.parent, entry.name, bytes, options);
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
  auto read = readActivationFile(p, uid, gid, kLinuxPolicyActivationFileMaxBytes);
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

sys::Result<linuxPolicyActivationFile> activationSnapshotRequired(const std::string& p,
                                                                  uint32_t uid, uint32_t gid,
                                                                  const std::string& expected) {
  auto read = HX_TRY(readActivationFile(p, uid, gid, kLinuxPolicyActivationFileMaxBytes));
  if (read.bytes != expected) return sys::Failf("bytes differ");
  return activationFileSnapshot(p, read.bytes, read.info);
}

sys::Result<linuxPolicyActivationFile> activationSnapshotRequiredType(
    const std::string& p, uint32_t uid, uint32_t gid, const std::string& file_type) {
  HX_TRY(validateActivationParent(p, uid, gid));
  fs::FileInfo info = HX_TRY(lstatNoLinks(p));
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

sys::Status verifyActivationSnapshot(const std::string& p,
                                     const linuxPolicyActivationFile& snapshot) {
  if (!snapshot.Present) return sys::Failf("snapshot not bound");
  if (snapshot.FileType == "socket") {
    auto now = HX_TRY(activationSnapshotRequiredType(p, snapshot.UID, snapshot.GID, "socket"));
    if (now.Device != snapshot.Device || now.Inode != snapshot.Inode || now.Mode != snapshot.Mode) {
      return sys::Failf("socket identity changed");
    }
    return sys::Ok();
  }
  auto read = HX_TRY(readActivationFile(p, snapshot.UID, snapshot.GID,
                                        kLinuxPolicyActivationSnapshotVerifyMaxBytes));
  linuxPolicyActivationFile now = activationFileSnapshot(p, read.bytes, read.info);
  if (now.SHA256 != snapshot.SHA256 || now.Device != snapshot.Device ||
      now.Inode != snapshot.Inode || now.Mode != snapshot.Mode || now.UID != snapshot.UID ||
      now.GID != snapshot.GID || now.Links != 1) {
    return sys::Failf("file identity changed");
  }
  return sys::Ok();
}

sys::Status verifyActivationSnapshotOrAbsent(const std::string& p,
                                             const linuxPolicyActivationFile& snapshot) {
  auto info = lstatNoLinks(p);
  if (!info && info.error().IsNotExist()) return sys::Ok();
  if (!info) return std::unexpected(info.error());
  auto verified = verifyActivationSnapshot(p, snapshot);
  if (verified) return verified;
  // Gone between the two looks (a runtime removes its socket as it exits): absent is accepted.
  auto again = lstatNoLinks(p);
  if (!again && again.error().IsNotExist()) return sys::Ok();
  return verified;
}

sys::Status removeActivationSnapshot(const std::string& p,
                                     const linuxPolicyActivationFile& snapshot) {
  HX_TRY(verifyActivationSnapshot(p, snapshot));
  Entry entry = HX_TRY(openParent(p));
  HX_TRY(fs::UnlinkAt(entry.parent, entry.name));
  return fs::SyncDirectory(entry.parent);
}

sys::Status removeActivationSnapshotIfPresent(const std::string& p,
                                              const linuxPolicyActivationFile& snapshot) {
  auto info = lstatNoLinks(p);
  if (!info && info.error().IsNotExist()) return sys::Ok();
  if (!info) return std::unexpected(info.error());
  return removeActivationSnapshot(p, snapshot);
}

sys::Status verifyActivationAbsent(const std::string& p) {
  if (!HX_TRY(activationEntryExists(p))) return sys::Ok();
  return sys::Failf("activation path unexpectedly exists");
}

sys::Result<bool> activationEntryExists(const std::string& p) {
  auto info = lstatNoLinks(p);
  if (!info && info.error().IsNotExist()) return false;
  if (!info) return std::unexpected(info.error());
  return true;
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

sys::Result<std::optional<linuxPolicyActivationEvent>> removeStaleReadbackSocket(
    const std::string& p, uint32_t runtime_uid, uint32_t runtime_gid, sys::TimePoint now) {
  auto opened = openParent(p);
  // No socket directory (never made, or gone with its run) holds nothing at the path.
  if (!opened && opened.error().IsNotExist()) return std::optional<linuxPolicyActivationEvent>{};
  Entry entry = HX_TRY(std::move(opened));
  // Judged on the descriptor the removal acts through: a directory that anyone but the runtime
  // user could change is not one whose content this may take as the runtime user's litter.
  const fs::FileInfo& dir = entry.parent.info;
  if (!dir.IsDir() || dir.uid != runtime_uid || dir.gid != runtime_gid || (dir.Perm() & 077) != 0) {
    return sys::Failf("directory owner or protection unsafe");
  }
  auto info = fs::LstatAt(entry.parent, entry.name);
  if (!info && info.error().IsNotExist()) return std::optional<linuxPolicyActivationEvent>{};
  if (!info) return std::unexpected(info.error());
  HX_TRY(fs::RemoveEntryNoFollow(entry.parent, entry.name));
  HX_TRY(fs::SyncDirectory(entry.parent));
  linuxPolicyActivationEvent event;
  event.At = sys::FormatRFC3339Nano(now);
  event.Phase = std::string(kLinuxPolicyStaleSocketRemovedEvent);
  event.Removed = p;
  event.FileType = linuxPolicyActivationFileTypeName(info->mode);
  return std::optional<linuxPolicyActivationEvent>{std::move(event)};
}

sys::Result<linuxPolicyActivationDirectory> activationDirectorySnapshot(const std::string& p,
                                                                        uint32_t uid, uint32_t gid,
                                                                        bool strict) {
  fs::TrustedFile dir = HX_TRY(openActivationDirectoryNoLinks(p));
  const fs::FileInfo& info = dir.info;
  const mode_t forbidden = strict ? 077 : 022;
  if (info.uid != uid || info.gid != gid || (info.Perm() & forbidden) != 0) {
    return sys::Failf("directory owner or protection unsafe");
  }
  linuxPolicyActivationDirectory out;
  out.Path = p;
  out.Present = true;
  out.UID = info.uid;
  out.GID = info.gid;
  out.Mode = linuxPolicyActivationDirectoryMode(info.mode);
  out.Device = info.dev;
  out.Inode = info.ino;
  return out;
}

sys::Status verifyActivationDirectory(const linuxPolicyActivationDirectory& snapshot) {
  if (!snapshot.Present) return sys::Failf("directory snapshot absent");
  fs::TrustedFile dir = HX_TRY(openActivationDirectoryNoLinks(snapshot.Path));
  const fs::FileInfo& info = dir.info;
  if (info.uid != snapshot.UID || info.gid != snapshot.GID || info.dev != snapshot.Device ||
      info.ino != snapshot.Inode ||
      linuxPolicyActivationDirectoryMode(info.mode) != snapshot.Mode) {
    return sys::Failf("directory identity changed");
  }
  return sys::Ok();
}

sys::Status verifyActivationParents(const linuxPolicyActivationJournal& journal) {
  for (const auto* dir : {&journal.UnitParent, &journal.DropInParent, &journal.ControlParent,
                          &journal.SocketParent, &journal.JournalParent}) {
    HX_TRY(verifyActivationDirectory(*dir));
  }
  return sys::Ok();
}

sys::Status verifyActivationUnitHash(const std::string& unit_path, const std::string& expected,
                                     uint32_t uid, uint32_t gid) {
  auto read = HX_TRY(readActivationFile(unit_path, uid, gid, kLinuxPolicyActivationFileMaxBytes));
  if (sys::SHA256Hex(read.bytes) != expected) return sys::Failf("unit hash mismatch");
  return sys::Ok();
}

sys::Result<linuxPolicyActivationProcess> linuxPolicyActivationProcessIdentity(long long pid) {
  if (pid < 1) return sys::Failf("invalid PID");
  std::string stat_text = HX_TRY(sys::proc::ReadStat(pid));
  auto stat = sys::proc::ParseStat(stat_text);
  if (!stat) {
    const bool short_line = stat.error().fault == sys::proc::StatFault::kShort;
    return sys::Fail(sys::Error(short_line ? "short proc stat" : "bad proc stat"));
  }
  std::string status = HX_TRY(sys::fs::ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string_view line : sys::Split(status, "\n")) {
    if (!line.starts_with("Uid:")) continue;
    std::vector<std::string> fields = sys::Fields(line.substr(4));
    if (fields.empty()) break;
    long long uid = HX_TRY(sys::Atoi(fields[0]));
    if (uid < 0) break;
    return linuxPolicyActivationProcess{stat->start_ticks, uid};
  }
  return sys::Failf("missing UID");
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

sys::Status linuxPolicyActivationJournalStore::sameAsLastSeen() const {
  auto read = HX_TRY(readActivationFile(path_, uid_, gid_, kLinuxPolicyActivationJournalMaxBytes));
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

sys::Status linuxPolicyActivationJournalStore::rewrite() {
  const std::string bytes = EncodeLinuxPolicyActivationJournal(data_);

  HX_TRY(sameAsLastSeen());
  Entry entry = HX_TRY(openParent(path_));
  fs::FixedTemporaryOptions options;
  options.mode = 0600;
  options.stale_owner = uid_;
  // Compared again once the temporary is ours: a writer that passed the compare above at the
  // same moment as this one cannot also hold the temporary, so at most one of them moves a
  // file over the journal, and the other finds the new bytes and gives up.
  options.held = [this] { return sameAsLastSeen(); };
  HX_TRY(fs::ReplaceThroughTemporary(
      entry.parent, entry.name, linuxPolicyActivationJournalTemporary(path_, data_.Transaction),
      bytes, options));
  hash_ = sys::SHA256Hex(bytes);
  return sys::Ok();
}

sys::Result<linuxPolicyActivationJournalStore> createActivationJournal(
    const std::string& p, uint32_t uid, uint32_t gid, const linuxPolicyActivationJournal& journal) {
  HX_TRY(validateActivationParent(p, uid, gid));
  const std::string bytes = EncodeLinuxPolicyActivationJournal(journal);
  Entry entry = HX_TRY(openParent(p));
  fs::FirstVersionOptions options;
  options.mode = 0600;  // and the creating process's owner and group
  HX_TRY(fs::CreateFirstVersion(entry.parent, entry.name, bytes, options));
  return linuxPolicyActivationJournalStore(p, uid, gid, journal, sys::SHA256Hex(bytes));
}

sys::Result<linuxPolicyActivationJournalStore> openActivationJournal(const std::string& p) {
  const uint32_t uid = ::geteuid();
  const uint32_t gid = ::getegid();
  auto read = HX_TRY(readActivationFile(p, uid, gid, kLinuxPolicyActivationJournalMaxBytes));
  if (read.info.Perm() != 0600) return sys::Failf("journal mode changed");
  auto journal = DecodeLinuxPolicyActivationJournal(read.bytes);
  if (!journal || journal->Schema != kLinuxPolicyActivationJournalSchema) {
    return sys::Failf("journal malformed");
  }
  return linuxPolicyActivationJournalStore(p, uid, gid, std::move(*journal),
                                           sys::SHA256Hex(read.bytes));
}

sys::Status removeStaleReadbackSocketRecorded(linuxPolicyActivationJournalStore& store,
                                              const std::string& socket_path, uint32_t runtime_uid,
                                              uint32_t runtime_gid, sys::TimePoint now) {
  auto removed = HX_TRY(removeStaleReadbackSocket(socket_path, runtime_uid, runtime_gid, now));
  if (!removed) return sys::Ok();
  return store.event(*removed);
}

}  // namespace harbex::host::readback
