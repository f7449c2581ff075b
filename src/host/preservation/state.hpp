// The state the native policy preservation commands keep on the host (where, records/paths.hpp):
// the directory rule the profile's directories are created and accepted by, the per-profile
// lock that serialises every preservation command, and the preservation journal that a
// preparation advances.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "host/config/agent_config.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::preservation {

// The largest preservation journal read back (4 MiB).
inline constexpr size_t kLinuxPolicyPreparationJournalMaxBytes = 4194304;

// Creates `directory` or accepts an existing one with exactly that owner and mode; its parent
// must be root's and closed to group and others writing. A new directory appears under its name
// with that owner and mode or not at all; an existing one is never repaired.
sys::Status ensureLinuxPolicyPreparationDirectory(const std::string& directory, mode_t mode,
                                                  uid_t uid, gid_t gid);
// The same of `name` in a directory of the command's plan; the directory made or accepted is then
// one of the plan's too.
sys::Status ensureLinuxPolicyPreparationDirectoryIn(const sys::fs::PlanDirectory& parent,
                                                    const std::string& name, mode_t mode, uid_t uid,
                                                    gid_t gid);
// The readback socket directory, owned by the runtime's `uid`:`gid`: created 0700 as above, or an
// existing one of exactly that owner accepted whatever its mode. Its owner may chmod it at any
// time; its form is root's to keep, and the readback activation that uses it puts the mode back
// through its descriptor and records that in its journal.
sys::Status ensureLinuxPolicyReadbackSocketDirectory(const std::string& directory, uid_t uid,
                                                     gid_t gid);
sys::Status ensureLinuxPolicyReadbackSocketDirectoryIn(const sys::fs::PlanDirectory& parent,
                                                       const std::string& name, uid_t uid,
                                                       gid_t gid);

// The held preservation lock; releasing it unlocks and closes the file (the file stays). The
// lock is not re-entrant: a second take, even by the same process, fails at once.
using linuxPolicyPreparationRelease = std::function<void()>;
sys::Result<linuxPolicyPreparationRelease> lockLinuxPolicyPreparation(const std::string& lock_path);
sys::Result<linuxPolicyPreparationRelease> lockLinuxPolicyPreparationIn(
    const sys::fs::PlanDirectory& dir, const std::string& name);

// Holds a taken preservation lock to the end of its scope, released on every way out.
class linuxPolicyPreparationLockHeld {
 public:
  explicit linuxPolicyPreparationLockHeld(linuxPolicyPreparationRelease release)
      : release_(std::move(release)) {}
  linuxPolicyPreparationLockHeld(const linuxPolicyPreparationLockHeld&) = delete;
  linuxPolicyPreparationLockHeld& operator=(const linuxPolicyPreparationLockHeld&) = delete;
  ~linuxPolicyPreparationLockHeld() {
    if (release_) release_();
  }

 private:
  linuxPolicyPreparationRelease release_;
};

// Stamps UpdatedAt in the journal in hand and writes it: exclusively when `create` (prepare's
// first write), otherwise over a protected private journal.
sys::Status writeLinuxPolicyPreparationJournal(const std::string& path,
                                               records::linuxPolicyPreparationJournal& journal,
                                               bool create);
sys::Status writeLinuxPolicyPreparationJournalIn(const sys::fs::PlanDirectory& dir,
                                                 const std::string& name,
                                                 records::linuxPolicyPreparationJournal& journal,
                                                 bool create);
// A missing journal gives the not-exist error unchanged.
sys::Status readLinuxPolicyPreparationJournal(const std::string& path,
                                              records::linuxPolicyPreparationJournal& journal);
sys::Status readLinuxPolicyPreparationJournalIn(const sys::fs::PlanDirectory& dir,
                                                const std::string& name,
                                                records::linuxPolicyPreparationJournal& journal);

}  // namespace harbex::host::preservation
