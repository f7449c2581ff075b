/*
 * Looks after what an activation leaves on disk and proves the service it belongs to. The socket
 * functions append what they did to a list of events, and their Recorded variants then write that
 * list through the journal store. The store keeps the journal in memory with the SHA-256 of the
 * bytes it last read or wrote, and it rewrites the file only while the file still has that digest.
 * Directory snapshots and process start values serve the same end: a later check can tell whether
 * something was replaced.
 */
#include "host/readback/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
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

}  // namespace

namespace {

records::linuxPolicyActivationEvent socketEvent(std::string_view phase,
                                                const linuxPolicyEventClock& now) {
  records::linuxPolicyActivationEvent event;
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
      info.Perm() == records::kLinuxPolicyReadbackSocketDirectoryMode) {
    return sys::Ok();
  }
  HX_TRY(fs::ChangeMode(dir.File(), records::kLinuxPolicyReadbackSocketDirectoryMode));
  records::linuxPolicyActivationEvent event =
      socketEvent(records::kLinuxPolicySocketDirectoryModeRestoredEvent, now);
  event.Path = dir.Path();
  // The event keeps the mode found before the change, in four octal digits: a directory found at
  // 0755 is recorded as 0755. It is added only after the change has worked.
  event.Mode = fmt::format("{:04o}", info.Perm());
  events.push_back(std::move(event));
  return sys::Ok();
}

}  // namespace

// Success does not mean that the directory is in order: an absent one and one with another owner
// give it too, without an event. A caller that relies on the owner has to judge the directory
// itself.
sys::Status restoreReadbackSocketDirectoryIn(const PlanDirectory& dir, uint32_t runtime_uid,
                                             uint32_t runtime_gid, const linuxPolicyEventClock& now,
                                             linuxPolicyActivationEvents& events) {
  // Never made, or gone with its run: nothing to keep.
  auto opened = HX_TRY(records::openActivationDirectoryIfPresentIn(dir));
  if (!opened) return sys::Ok();
  return restoreSocketDirectoryOn(*opened, runtime_uid, runtime_gid, now, events);
}

sys::Status removeStaleReadbackSocketIn(const PlanDirectory& socket_dir, const std::string& name,
                                        uint32_t runtime_uid, uint32_t runtime_gid,
                                        const linuxPolicyEventClock& now,
                                        linuxPolicyActivationEvents& events) {
  auto opened = HX_TRY(records::openActivationDirectoryIfPresentIn(socket_dir));
  // No socket directory (never made, or gone with its run) holds nothing at the path.
  if (!opened) return sys::Ok();
  const ActivationDirectory& dir = *opened;
  // Has to come before the strict judgement below: a mode that only the runtime user changed is
  // put back first and so does not stop the removal.
  HX_TRY(restoreSocketDirectoryOn(dir, runtime_uid, runtime_gid, now, events));
  const std::string p = socket_dir.EntryPath(name);
  // Judged on the descriptor the removal acts through: a directory that anyone but the runtime
  // user could change is not one whose content this may take as the runtime user's litter.
  HX_TRY(dir.Judge(trust::activationDirectoryRule(runtime_uid, runtime_gid, /*strict=*/true)));
  // Lstat reports the entry itself, so a symbolic link is seen as a link and not as its target. An
  // absent entry is success without a removal event, though the list may already hold one for a
  // restored mode.
  auto info = dir.Lstat(name);
  if (!info && info.error().IsNotExist()) return sys::Ok();
  if (!info) return std::unexpected(info.error());
  const std::string type = records::linuxPolicyActivationFileTypeName(info->mode);
  if (auto removed = dir.RemoveWhatever(name); !removed) {
    // What stopped it is recorded and said: a tree refilled as fast as it goes, a mount in it.
    // What went is gone; the next run goes on from what is left.
    records::linuxPolicyActivationEvent event =
        socketEvent(records::kLinuxPolicyStaleSocketRemoveFailedEvent, now);
    event.Path = p;
    event.FileType = type;
    event.Failure = removed.error().Message();
    events.push_back(std::move(event));
    // The code on this error is what linuxPolicyStaleSocketUnremovable and
    // linuxPolicyStaleSocketRefusal look for, so callers can tell this failure from others without
    // reading its text.
    return sys::Fail(sys::Error::AtPath(
        fmt::format("{}: {}", kLinuxPolicyStaleSocketUnremovable, removed.error().Message()),
        kLinuxPolicyStaleSocketUnremovableCode, p, &removed.error()));
  }
  records::linuxPolicyActivationEvent event =
      socketEvent(records::kLinuxPolicyStaleSocketRemovedEvent, now);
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
  // The prefix goes only before the message of an error with this code; for other errors the
  // caller's own text is returned as it stands.
  if (const sys::Error* failed = error.Find(kLinuxPolicyStaleSocketUnremovableCode)) {
    return std::string(prefix) + failed->Message();
  }
  return std::string(otherwise);
}

sys::Result<records::linuxPolicyActivationDirectory> activationDirectorySnapshotIn(
    const PlanDirectory& at, uint32_t uid, uint32_t gid, bool strict) {
  // The path is stored in the snapshot and used later to look the directory up again, so only its
  // canonical form is accepted.
  if (!records::absClean(at.Path())) return sys::Failf("directory path not canonical");
  const ActivationDirectory dir = HX_TRY(at.Open(trust::activationDirectoryRule(uid, gid, strict)));
  // One status serves all fields, so they describe the same moment. The mode is stored through
  // linuxPolicyActivationDirectoryMode, and verifyActivationDirectoryIn has to convert in the same
  // way before it compares.
  const fs::FileInfo& info = dir.Info();
  records::linuxPolicyActivationDirectory out;
  out.Path = at.Path();
  out.Present = true;
  out.UID = info.uid;
  out.GID = info.gid;
  out.Mode = records::linuxPolicyActivationDirectoryMode(info.mode);
  out.Device = info.dev;
  out.Inode = info.ino;
  return out;
}

sys::Status verifyActivationDirectoryIn(const PlanDirectory& at,
                                        const records::linuxPolicyActivationDirectory& snapshot) {
  if (!snapshot.Present) return sys::Failf("directory snapshot absent");
  // The directory the path leads to now: the command's handle, when the way to it is still the
  // way its open passed (PlanDirectory), else a new walk. Its status is taken now.
  const ActivationDirectory dir = HX_TRY(records::openActivationDirectoryIn(at));
  const fs::FileInfo info = HX_TRY(fs::Fstat(dir.File().fd.get(), dir.Path()));
  // Device and inode reveal a replaced directory: if the old one is renamed away and a new one is
  // made with the same owner and mode, one of the two numbers differs.
  if (info.uid != snapshot.UID || info.gid != snapshot.GID || info.dev != snapshot.Device ||
      info.ino != snapshot.Inode ||
      records::linuxPolicyActivationDirectoryMode(info.mode) != snapshot.Mode) {
    return sys::Failf("directory identity changed");
  }
  return sys::Ok();
}

sys::Status verifyActivationParentsIn(const PlanDirectories& places,
                                      const records::linuxPolicyActivationJournal& journal) {
  // All five parents must have been present when their snapshots were taken, since an absent
  // snapshot is an error here. The first failure ends the loop.
  for (const auto* dir : {&journal.UnitParent, &journal.DropInParent, &journal.ControlParent,
                          &journal.SocketParent, &journal.JournalParent}) {
    HX_TRY(verifyActivationDirectoryIn(places.At(dir->Path), *dir));
  }
  return sys::Ok();
}

namespace {

sys::Status unitHash(const sys::Result<records::linuxPolicyActivationFileRead>& read,
                     const std::string& expected) {
  if (!read) return std::unexpected(read.error());
  if (sys::SHA256Hex(read->bytes) != expected) return sys::Failf("unit hash mismatch");
  return sys::Ok();
}

}  // namespace

sys::Status verifyActivationUnitHashIn(const PlanDirectory& dir, const std::string& name,
                                       const std::string& expected, uint32_t uid, uint32_t gid) {
  return unitHash(records::readActivationFileIn(dir, name, uid, gid,
                                                records::kLinuxPolicyActivationFileMaxBytes),
                  expected);
}

// Pairs the start time in clock ticks with the real UID. The ticks tell apart two processes that
// had the same PID one after the other, which is why callers compare them as well.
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
  // The kernel lists real, effective, saved and file-system UID in that order, so 1000 0 0 0 gives
  // 1000.
  const long long real = HX_TRY(sys::Atoi(uid->front()));
  if (real < 0) return sys::Failf("missing UID");
  return linuxPolicyActivationProcess{stat->start_ticks, real};
}

sys::Result<linuxPolicyActivationProcess> linuxPolicyActivationRuntimeProcess(
    const linuxNativePolicyReadbackActivationOps& ops, long long pid, long long runtime_uid,
    std::chrono::milliseconds settle) {
  // systemd starts a service process as root and switches the user before it runs the program, so
  // an early read can show UID 0 for a runtime meant to have another. The loop reads again every
  // 50 ms until settle is over; a settle of 0 gives the first read. The result may still have UID
  // 0, so the caller has to compare it.
  auto process = ops.processIdentity(pid);
  const auto end = std::chrono::steady_clock::now() + settle;
  while (process && process->UID == 0 && runtime_uid != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = ops.processIdentity(pid);
    // With a failed read or another start value, the process first seen can no longer be followed,
    // so the new result is returned at once instead of waiting on.
    if (!again || again->Start != process->Start) return again;
    process = std::move(again);
  }
  return process;
}

// Only the path from systemd is cleaned; plan.UnitPath is compared as written and must already be
// in clean form.
bool linuxPolicyActivationExactActiveUnit(
    const systemd::UnitProperties& props,
    const records::linuxNativePolicyReadbackActivationPlan& plan) {
  return systemd::unitProperty(props, "LoadState") == "loaded" &&
         systemd::unitProperty(props, "ActiveState") == "active" &&
         path::Clean(systemd::unitProperty(props, "FragmentPath")) == plan.UnitPath;
}

sys::Status verifyActivationServiceIdentity(
    const linuxNativePolicyReadbackActivationOps& ops,
    const records::linuxNativePolicyReadbackActivationPlan& plan) {
  auto props = ops.serviceState(plan.Service);
  if (!props || !linuxPolicyActivationExactActiveUnit(*props, plan)) {
    return sys::Failf("service state changed");
  }
  auto pid = sys::Atoi(systemd::unitProperty(*props, "MainPID"));
  if (!pid || *pid != plan.MainPID) return sys::Failf("MainPID changed");
  // Reads the process once and does not wait for the UID to settle, so a process still running as
  // root fails here if the plan names another user.
  auto process = ops.processIdentity(*pid);
  if (!process || process->Start != plan.MainStart || process->UID != plan.RuntimeUID) {
    return sys::Failf("process identity changed");
  }
  return sys::Ok();
}

// ---- the activation journal store ------------------------------------------------------------

std::string linuxPolicyActivationJournalTemporary(const std::string& journal_path,
                                                  const std::string& transaction) {
  // A bare entry name in the journal's own directory: journal.json with transaction t1 gives
  // journal.json.tmp-t1. It must be the same for all writers of a transaction, since holding this
  // one file is what keeps them apart in rewrite.
  return path::Base(journal_path) + ".tmp-" + transaction;
}

sys::Status linuxPolicyActivationJournalStore::sameAsLastSeen(const ActivationDirectory& dir,
                                                              const std::string& name) const {
  auto read = HX_TRY(records::readActivationFileAt(dir, name, uid_, gid_,
                                                   records::kLinuxPolicyActivationJournalMaxBytes));
  // A changed mode counts as a conflict just as changed bytes do. hash_ stands for what this store
  // last read or wrote, so an edit by another writer shows here.
  if (read.info.Perm() != 0600 || sys::SHA256Hex(read.bytes) != hash_) {
    return sys::Failf("journal CAS conflict");
  }
  return sys::Ok();
}

// The event and UpdatedAt share one stamp. data_ is changed before the write and not put back if
// the write fails, so a later successful rewrite carries this phase too.
sys::Status linuxPolicyActivationJournalStore::phase(const std::string& phase, sys::TimePoint at) {
  const std::string stamp = sys::FormatRFC3339Nano(at);
  data_.Phase = phase;
  data_.UpdatedAt = stamp;
  data_.Events.push_back({stamp, phase});
  return rewrite();
}

sys::Status linuxPolicyActivationJournalStore::event(
    const records::linuxPolicyActivationEvent& event) {
  data_.Events.push_back(event);
  return rewrite();
}

// The whole batch takes one rewrite, so its entries reach the file together. UpdatedAt is left
// alone here and in event; only phase moves it.
sys::Status linuxPolicyActivationJournalStore::events(
    const std::vector<records::linuxPolicyActivationEvent>& events) {
  data_.Events.insert(data_.Events.end(), events.begin(), events.end());
  return rewrite();
}

sys::Status linuxPolicyActivationJournalStore::rewrite() {
  const std::string bytes = records::EncodeLinuxPolicyActivationJournal(data_);

  // The journal is compared and replaced in the one directory the store keeps, taken as the walk
  // to the journal would reach it.
  if (!records::activationCanonicalFile(path_))
    return sys::Failf("{}", records::kLinuxPolicyNotCanonicalFile);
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
  // Moves on only after the file was replaced. Without this step the next rewrite would compare
  // the new file with the old digest and report a conflict.
  hash_ = sys::SHA256Hex(bytes);
  return sys::Ok();
}

namespace {

sys::Result<linuxPolicyActivationJournalStore> createJournalIn(
    const PlanDirectory& dir, const std::string& name, const std::string& p, uint32_t uid,
    uint32_t gid, const records::linuxPolicyActivationJournal& journal) {
  const ActivationDirectory opened =
      HX_TRY(records::openValidatedActivationParentIn(dir, uid, gid));
  // The same bytes are written and hashed, so the first rewrite of the new store finds the digest
  // it expects.
  const std::string bytes = records::EncodeLinuxPolicyActivationJournal(journal);
  fs::FirstVersionOptions options;
  options.mode = 0600;  // and the creating process's owner and group
  HX_TRY(opened.Create(name, bytes, options));
  return linuxPolicyActivationJournalStore(dir, p, uid, gid, journal, sys::SHA256Hex(bytes));
}

sys::Result<linuxPolicyActivationJournalStore> journalFrom(
    const PlanDirectory& dir, const std::string& p,
    sys::Result<records::linuxPolicyActivationFileRead> opened) {
  auto read = HX_TRY(std::move(opened));
  // sameAsLastSeen demands 0600 as well, so a journal with another mode is refused on opening
  // instead of at its first rewrite.
  if (read.info.Perm() != 0600) return sys::Failf("journal mode changed");
  auto journal = records::DecodeLinuxPolicyActivationJournal(read.bytes);
  if (!journal || journal->Schema != records::kLinuxPolicyActivationJournalSchema) {
    return sys::Failf("journal malformed");
  }
  // The digest is taken over the bytes as read and not over a new encoding, so a file that the
  // encoder would lay out differently still matches in the first compare.
  return linuxPolicyActivationJournalStore(dir, p, ::geteuid(), ::getegid(), std::move(*journal),
                                           sys::SHA256Hex(read.bytes));
}

}  // namespace

sys::Result<linuxPolicyActivationJournalStore> createActivationJournalIn(
    const PlanDirectory& dir, const std::string& name, uint32_t uid, uint32_t gid,
    const records::linuxPolicyActivationJournal& journal) {
  return createJournalIn(dir, name, dir.EntryPath(name), uid, gid, journal);
}

// Expects the journal to belong to the effective user and group of this process, whereas
// createActivationJournalIn takes both from its caller.
sys::Result<linuxPolicyActivationJournalStore> openActivationJournalIn(const PlanDirectory& dir,
                                                                       const std::string& name) {
  return journalFrom(dir, dir.EntryPath(name),
                     records::readActivationFileIn(dir, name, ::geteuid(), ::getegid(),
                                                   records::kLinuxPolicyActivationJournalMaxBytes));
}

namespace {

// What was done is recorded whether or not the act went all the way; a failed record of a
// completed act is that act's failure.
sys::Status recordSocketEvents(linuxPolicyActivationJournalStore& store, const sys::Status& done,
                               const linuxPolicyActivationEvents& events) {
  // Without events the journal is not rewritten. If both the act and its record fail, the act's
  // error is returned and the one from the record is dropped.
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
  // The status is kept instead of returned at once, because a failed removal can have added events
  // too, and they must reach the journal first.
  const sys::Status removed =
      removeStaleReadbackSocketIn(dir, name, runtime_uid, runtime_gid, now, events);
  return recordSocketEvents(store, removed, events);
}

sys::Status restoreSocketDirectoryRecorded(linuxPolicyActivationJournalStore& store,
                                           const PlanDirectory& dir, uint32_t runtime_uid,
                                           uint32_t runtime_gid, const linuxPolicyEventClock& now) {
  linuxPolicyActivationEvents events;
  // An event exists here only if the mode was put back, so a call that changed nothing leaves the
  // journal file untouched.
  const sys::Status restored =
      restoreReadbackSocketDirectoryIn(dir, runtime_uid, runtime_gid, now, events);
  return recordSocketEvents(store, restored, events);
}

}  // namespace harbex::host::readback
