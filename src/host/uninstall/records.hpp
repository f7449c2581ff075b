// Where an uninstall lifecycle keeps its receipt and active pointer, how both are written and
// read, and the checks every later step shares: pointer agreement, the phase machine, the
// pointer's retirement, the policy file snapshot and the refusal of orphaned receipts. Only the
// writers below write; everything else reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/policy/predecessor.hpp"
#include "host/uninstall/receipt.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::uninstall {

inline constexpr std::string_view kLinuxPolicyReceiptPrefix = "uninstall-preservation-";
inline constexpr std::string_view kLinuxPolicyReceiptSuffix = ".json";
inline constexpr std::string_view kLinuxPolicyUninstallActiveName =
    "uninstall-preservation-active.json";
inline constexpr size_t kLinuxPolicyReceiptMaxBytes = 2097152;
inline constexpr size_t kLinuxPolicyUninstallActiveMaxBytes = 4096;

// The runtime trees the uninstaller removes: a policy kept through an uninstall lies in none.
inline constexpr std::string_view kLinuxPolicyRuntimeTrees[] = {"/opt/harbex", "/opt/tovrel",
                                                                "/usr/lib/harbex"};
bool linuxPolicyInRuntimeTree(std::string_view path);

// The explicit policy a lifecycle keeps, as the capture and the reinstall verification both
// require it: named by the unit, in a safe file of one link that no write bit but the owner's
// reaches, outside the trees an uninstall removes.
sys::Status linuxPolicyKeepablePolicy(const policy::linuxNativePolicyPreservation& policy);

// ---- paths -----------------------------------------------------------------------------------

// The profile's private directory: "private" in the preservation profile root.
std::string linuxPolicyPrivateDir(const config::AgentConfig& config);
// The receipt of a lifecycle; an id that is no lower-case UUID text is refused.
sys::Result<std::string> linuxPolicyUninstallPreservationPath(const config::AgentConfig& config,
                                                              std::string_view transaction_id);
std::string linuxPolicyUninstallActivePath(const config::AgentConfig& config);
// "uninstall-preservation-", the id, ".json": the name a receipt is kept under.
std::string linuxPolicyReceiptFileName(std::string_view transaction_id);
// A directory entry a scan for receipts considers: the receipt prefix and suffix, and not the
// pointer.
bool linuxPolicyReceiptName(std::string_view name);

// ---- the private directory -------------------------------------------------------------------

// The profile's private directory as one command holds it: opened once, link-free from "/", and
// every read, first version, replacement and removal of a receipt or of the pointer that the
// command makes goes relative to that one descriptor, so that a directory swapped for another
// after the open redirects none of them. A directory that was not there at the open (no
// lifecycle ever began on the host), or that the walk refused, keeps the open's error: each act
// then finds nothing, or fails, as it would on its own path.
class linuxPolicyPrivateDirectory {
 public:
  static linuxPolicyPrivateDirectory Open(const config::AgentConfig& config);
  // The directory a step acts through: the command's own (`opened`) when the command opened it,
  // else `config`'s, opened now.
  static linuxPolicyPrivateDirectory Of(const config::AgentConfig& config,
                                        const linuxPolicyPrivateDirectory* opened);

  const std::string& Path() const { return path_; }  // for messages and documents only
  std::string EntryPath(std::string_view name) const;
  // The handle, or the open's error (not-exist for a directory that is not there).
  const sys::Result<sys::fs::RecordDirectory>& Handle() const { return opened_; }

 private:
  linuxPolicyPrivateDirectory(std::string path, sys::Result<sys::fs::RecordDirectory> opened)
      : path_(std::move(path)), opened_(std::move(opened)) {}
  std::string path_;
  sys::Result<sys::fs::RecordDirectory> opened_;
};

// ---- receipts --------------------------------------------------------------------------------

// The receipt's file form: indented by two spaces, one final line feed.
std::string encodeLinuxPolicyRecord(const linuxPolicyUninstallPreservation& receipt);

// Writes a receipt under its lifecycle's name in the private directory. `exclusive` (the
// capture's first version): created absent-or-complete under its final name, root's, mode 0600,
// an existing file refused. Otherwise (every later version) it replaces the file in one rename
// and the directory is synced after it; a failure leaves the previous version. Callers replace
// only a copy they read and checked in the same run (linuxPolicyRecordUnchanged).
sys::Status writeLinuxPolicyUninstallRecord(const linuxPolicyPrivateDirectory& dir,
                                            const linuxPolicyUninstallPreservation& receipt,
                                            bool exclusive);

// How a receipt read failed, for callers that name each way differently.
enum class linuxPolicyReadFault {
  kUnreadable,  // the protected read refused it (a missing file keeps its not-exist error)
  kMode,        // readable, but its permission bits are not exactly 0600
  kMalformed,   // not a strict receipt of this schema
};
struct linuxPolicyReadFailure {
  linuxPolicyReadFault fault;
  sys::Error error;
};
struct linuxPolicyRecordRead {
  linuxPolicyUninstallPreservation receipt;
  sys::fs::FileInfo info;
  std::optional<linuxPolicyReadFailure> failure;  // set: `receipt` is not to be used
  explicit operator bool() const { return !failure; }
};
// The protected read of the receipt `name` of the private directory (a root-owned
// single-linked file not writable by group or others, at most 2 MiB, unchanged during the read),
// strictly decoded with the receipt schema. `exact_mode` also requires permission bits 0600.
linuxPolicyRecordRead readLinuxPolicyRecord(const linuxPolicyPrivateDirectory& dir,
                                            const std::string& name, bool exact_mode);

// The compare of a compare-and-swap: the receipt of the copy's lifecycle, read again (mode 0600,
// strict), holds exactly the copy in hand.
bool linuxPolicyRecordUnchanged(const linuxPolicyPrivateDirectory& dir,
                                const linuxPolicyUninstallPreservation& in_hand);

// ---- the active pointer ----------------------------------------------------------------------

// The pointer's file form: {"schema":1,"transaction_id":"..."} and a line feed.
std::string encodeLinuxPolicyUninstallActive(const linuxPolicyUninstallActive& pointer);
// None when the file does not exist; anything else that is not a valid root-private pointer is
// "protected uninstall policy lifecycle pointer is invalid".
sys::Result<std::optional<linuxPolicyUninstallActive>> readLinuxPolicyUninstallActive(
    const linuxPolicyPrivateDirectory& dir);
// Creates the pointer of a new lifecycle exclusively (absent-or-complete, root's, 0600).
sys::Status createLinuxPolicyUninstallActive(const linuxPolicyPrivateDirectory& dir,
                                             std::string_view transaction_id);
// Removes the pointer of a terminal lifecycle and syncs the private directory.
sys::Status retireLinuxPolicyUninstallActive(const linuxPolicyPrivateDirectory& dir);

// ---- shared checks ---------------------------------------------------------------------------

bool linuxPolicyPhaseKnown(std::string_view phase);
sys::Status validateLinuxPolicyUninstallPointerRecord(
    const linuxPolicyUninstallActive* pointer, const linuxPolicyUninstallPreservation* receipt);
sys::Status validateLinuxPolicyUninstallTransition(std::string_view from, std::string_view to);
sys::Status validateLinuxPolicyUninstallPointerRetirement(
    const linuxPolicyUninstallPreservation* receipt);

// What a receipt keeps of the policy file, from one read of it.
struct linuxPolicyUninstallPolicySnapshot {
  long long UID = 0;
  long long GID = 0;
  long long Mode = 0;  // permission bits (mode & 0777)
  unsigned long long Device = 0;
  unsigned long long Inode = 0;
  unsigned long long Links = 0;
  std::string Bytes;
};
sys::Result<linuxPolicyUninstallPolicySnapshot> linuxPolicyUninstallSnapshotFrom(
    std::string_view bytes, const sys::fs::FileInfo* info);
sys::Status validateLinuxPolicyUninstallPolicySnapshot(
    const linuxPolicyUninstallPreservation& receipt,
    const linuxPolicyUninstallPolicySnapshot& snapshot);
// The policy file is still the very file the receipt recorded and holds `bytes` (the receipt's
// decoded policy bytes).
bool linuxPolicyUninstallPolicyFileUnchanged(const linuxPolicyUninstallPreservation& receipt,
                                             const std::string& bytes);

// Every receipt in the private directory other than the active lifecycle's (`active_id`, empty
// for none) must be a finished lifecycle's: root-private, strict, "installed", and named by its
// own id. A missing directory holds none.
sys::Status rejectOrphanLinuxPolicyUninstallReceipts(const linuxPolicyPrivateDirectory& dir,
                                                     std::string_view active_id);

// ---- content kept in a receipt ---------------------------------------------------------------

// Environment: standard base64 of a compact JSON array of texts (the carried policy
// environment, "NAME=value" in its fixed order). Decoding gives none for anything else, or for
// entries that are empty or hold NUL, CR or LF.
std::string encodeLinuxPolicyEnvironment(const std::vector<std::string>& environment);
std::optional<std::vector<std::string>> decodeLinuxPolicyEnvironment(std::string_view encoded);
// The receipt's environment, empty on any fault.
std::vector<std::string> mustUninstallEnvironment(const linuxPolicyUninstallPreservation& receipt);

// The SHA-256 of the agent configuration file by the protected read. A Standard configuration
// at "/etc/harbex/agent.json" belongs to its execution user once handed over, so it may also be
// owned by that user and the user's primary group (looked up as the hand-over does); every other
// rule of the protected read stays.
sys::Result<std::string> linuxPolicyConfigSHA256(const config::AgentConfig& config);

}  // namespace harbex::host::uninstall
