#include "host/preservation/state.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/time.hpp"

namespace harbex::host::preservation {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

sys::Status validJournalFields(const records::linuxPolicyPreparationJournal& journal) {
  if (journal.Schema != records::kLinuxPolicyPreparationJournalSchema ||
      !records::policyToken(journal.DeviceID) || !records::absClean(journal.EnrollmentPath) ||
      !records::sha256Hex(journal.CandidateHostHash) ||
      !records::sha256Hex(journal.OriginalUnitHash)) {
    return sys::Failf("journal fields invalid");
  }
  return sys::Ok();
}

}  // namespace

// The directory appears under its name absent or complete (owner and mode given before the
// move), so a kill during creation never leaves a directory of root's default mode that every
// later run would refuse as "unexpected". An existing directory is judged, never repaired: a
// wrong owner or mode is someone else's doing and must be looked at.
namespace {

// Creates `name` in `at` or accepts an existing one of exactly that owner, and of exactly that
// mode unless `any_mode`; the directory is then one of the plan's, for the acts in it.
sys::Status ensureDirectory(const fs::PlanDirectory& at, const std::string& name, mode_t mode,
                            uid_t uid, gid_t gid, bool any_mode) {
  const std::string directory = at.EntryPath(name);
  if (!records::absClean(directory) || directory == "/" || path::Dir(directory) != at.Path()) {
    return sys::Failf("invalid preservation directory");
  }
  const records::ActivationDirectory parent = HX_TRY(at.Open(fs::AnyDirectory()));
  if (parent.Info().uid != 0 || (parent.Info().Perm() & 022) != 0) {
    return sys::Failf("preservation directory parent is not protected");
  }
  fs::FirstDirectoryOptions create;
  create.mode = mode & 07777;
  create.owner = fs::FileOwner{uid, gid};
  if (auto made = fs::CreateFirstDirectory(parent.File(), name, create); !made) {
    if (!made.error().Is(EEXIST)) return made;
  }
  const records::ActivationDirectory dir = HX_TRY(parent.OpenDirectory(name, fs::AnyDirectory()));
  const fs::FileInfo& info = dir.Info();
  if (info.uid != uid || info.gid != gid || (!any_mode && info.Perm() != (mode & 07777))) {
    return sys::Failf("existing preservation directory has unexpected owner or mode");
  }
  HX_TRY(fs::Fsync(dir.File().fd.get(), dir.Path()));
  HX_TRY(fs::Fsync(parent.File().fd.get(), parent.Path()));
  at.Plan().Keep(dir);
  return sys::Ok();
}

// A path form's directory: the parent of `directory`, of no plan.
fs::PlanDirectory parentOf(const std::string& directory) {
  return fs::PlanDirectory(path::Dir(directory));
}

sys::Status ensureAt(const std::string& directory, mode_t mode, uid_t uid, gid_t gid,
                     bool any_mode) {
  if (!records::absClean(directory) || directory == "/") {
    return sys::Failf("invalid preservation directory");
  }
  return ensureDirectory(parentOf(directory), path::Base(directory), mode, uid, gid, any_mode);
}

}  // namespace

sys::Status ensureLinuxPolicyPreparationDirectory(const std::string& directory, mode_t mode,
                                                  uid_t uid, gid_t gid) {
  return ensureAt(directory, mode, uid, gid, /*any_mode=*/false);
}

sys::Status ensureLinuxPolicyPreparationDirectoryIn(const fs::PlanDirectory& parent,
                                                    const std::string& name, mode_t mode, uid_t uid,
                                                    gid_t gid) {
  return ensureDirectory(parent, name, mode, uid, gid, /*any_mode=*/false);
}

sys::Status ensureLinuxPolicyReadbackSocketDirectory(const std::string& directory, uid_t uid,
                                                     gid_t gid) {
  return ensureAt(directory, records::kLinuxPolicyReadbackSocketDirectoryMode, uid, gid,
                  /*any_mode=*/true);
}

sys::Status ensureLinuxPolicyReadbackSocketDirectoryIn(const fs::PlanDirectory& parent,
                                                       const std::string& name, uid_t uid,
                                                       gid_t gid) {
  return ensureDirectory(parent, name, records::kLinuxPolicyReadbackSocketDirectoryMode, uid, gid,
                         /*any_mode=*/true);
}

sys::Result<linuxPolicyPreparationRelease> lockLinuxPolicyPreparation(
    const std::string& lock_path) {
  return lockLinuxPolicyPreparationIn(parentOf(lock_path), path::Base(lock_path));
}

sys::Result<linuxPolicyPreparationRelease> lockLinuxPolicyPreparationIn(
    const fs::PlanDirectory& dir, const std::string& name) {
  // Reached without following a link anywhere: the lock decides which of two root commands may
  // rewrite the journal, so a planted link must not hand it a file of someone else's choosing.
  // Its directory is the one the walk to the lock passes, taken from the plan's handles.
  const records::ActivationDirectory holding = HX_TRY(dir.OpenFor(name, fs::AnyDirectory()));
  fs::TrustOptions open;
  open.from = &holding.File();
  open.kind = fs::FileKind::kAny;
  open.access = O_RDWR;
  open.create = 0600;
  fs::TrustedFile file = HX_TRY(fs::OpenTrusted(name, open));
  if (file.created) {
    // The creation mask may have narrowed the mode; the lock is root's own file.
    HX_TRY(fs::ChangeMode(file, 0600));
    file.info = HX_TRY(fs::Fstat(file.fd.get(), file.path));
  }
  const fs::FileInfo& info = file.info;
  if (!info.IsRegular() || info.uid != 0 || info.Perm() != 0600 || info.nlink != 1) {
    return sys::Failf("preservation lock is not protected");
  }
  if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return sys::Fail(sys::Error::WithCause("another preservation operation owns this profile",
                                           sys::Error::FromErrno("flock", file.path, errno)));
  }
  auto held = std::make_shared<sys::UniqueFd>(std::move(file.fd));
  return linuxPolicyPreparationRelease([held] {
    if (!held->valid()) return;
    (void)::flock(held->get(), LOCK_UN);
    held->reset();
  });
}

namespace {

// The journal `name` of `at`, named `journal_path` by its caller.
sys::Status writeJournalIn(const fs::PlanDirectory& at, const std::string& name,
                           const std::string& journal_path,
                           records::linuxPolicyPreparationJournal& journal, bool create) {
  journal.UpdatedAt = sys::FormatRFC3339Nano(std::chrono::system_clock::now());
  const std::string bytes = records::EncodeLinuxPolicyPreparationJournal(journal);
  if (create) return records::createActivationFileIn(at, name, bytes, 0600, 0, 0);
  // The journal is judged and replaced in its one directory, as the walk to it reaches it.
  // (A path no walk takes is refused as the open by that path refuses it.)
  auto dir = records::absClean(journal_path) && journal_path != "/"
                 ? at.OpenFor(name, fs::AnyDirectory())
                 : records::openActivationEntryParent(journal_path);
  auto current =
      dir ? records::readActivationFileAt(*dir, name, 0, 0, kLinuxPolicyPreparationJournalMaxBytes)
          : sys::Result<records::linuxPolicyActivationFileRead>(std::unexpected(dir.error()));
  if (!current) {
    return sys::Fail(
        sys::Error::WithCause("preservation journal is not protected", current.error()));
  }
  if (current->info.Perm() != 0600) return sys::Failf("preservation journal is not protected");
  // The private JSON writer's directory rule: the directory stays private.
  HX_TRY(fs::ChangeMode(dir->File(), 0700));
  // A prepare killed before an exclusive create here (the activation journal's first version)
  // left its temporary, which no later create of that attempt will sweep: recover, which may
  // write nothing else here, takes it with its own write.
  fs::RemoveDeadFirstTemporaries(dir->File(), 0);
  config::JSONWriteOptions options;
  options.mode = 0600;
  options.directory = &dir->File();
  return config::atomicWriteJSON(name, records::ToJson(journal), options);
}

}  // namespace

sys::Status writeLinuxPolicyPreparationJournal(const std::string& journal_path,
                                               records::linuxPolicyPreparationJournal& journal,
                                               bool create) {
  return writeJournalIn(parentOf(journal_path), path::Base(journal_path), journal_path, journal,
                        create);
}

sys::Status writeLinuxPolicyPreparationJournalIn(const fs::PlanDirectory& at,
                                                 const std::string& name,
                                                 records::linuxPolicyPreparationJournal& journal,
                                                 bool create) {
  return writeJournalIn(at, name, at.EntryPath(name), journal, create);
}

namespace {

sys::Status journalFrom(sys::Result<records::linuxPolicyActivationFileRead> opened,
                        records::linuxPolicyPreparationJournal& journal) {
  auto read = HX_TRY(std::move(opened));
  if (read.info.Perm() != 0600) return sys::Failf("preservation journal is not private");
  auto decoded =
      records::DecodeLinuxPolicyPreparationJournal(read.bytes, records::RecordDecoding::kStrict);
  if (!decoded) {
    return sys::Fail(
        sys::Error::WithCause("preservation journal invalid; recovery HOLD", decoded.error()));
  }
  if (auto valid = validJournalFields(*decoded); !valid) {
    return sys::Fail(
        sys::Error::WithCause("preservation journal invalid; recovery HOLD", valid.error()));
  }
  journal = std::move(*decoded);
  return sys::Ok();
}

}  // namespace

sys::Status readLinuxPolicyPreparationJournal(const std::string& journal_path,
                                              records::linuxPolicyPreparationJournal& journal) {
  return journalFrom(
      records::readActivationFile(journal_path, 0, 0, kLinuxPolicyPreparationJournalMaxBytes),
      journal);
}

sys::Status readLinuxPolicyPreparationJournalIn(const fs::PlanDirectory& dir,
                                                const std::string& name,
                                                records::linuxPolicyPreparationJournal& journal) {
  return journalFrom(
      records::readActivationFileIn(dir, name, 0, 0, kLinuxPolicyPreparationJournalMaxBytes),
      journal);
}

}  // namespace harbex::host::preservation
