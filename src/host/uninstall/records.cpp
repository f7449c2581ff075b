/*
 * Stores, reads and judges the on-disk records of an uninstall lifecycle: one receipt per
 * transaction and one pointer naming the transaction in progress. Reads and writes go through an
 * opened private directory, whose open error is kept inside it and surfaces at the first use.
 * Reads check protection and mode before they decode strictly, and report a fault the caller can
 * tell apart. Writers check the transaction ID but not the phase or the stored content, so the
 * transition, retirement and unchanged checks here have to run before the write or removal they
 * guard. The remaining helpers compare the live policy file with its captured metadata and encode
 * the service environment.
 */
#include "host/uninstall/records.hpp"

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/config/security.hpp"
#include "host/policy/predecessor.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/probes.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"

namespace harbex::host::uninstall {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// Go's Mode().Perm(): the nine permission bits, without set-id and sticky bits.
mode_t permissionBits(const fs::FileInfo& info) { return info.mode & 0777; }

// A refusal with a fixed text that keeps what caused it reachable.
std::unexpected<sys::Error> refuse(std::string_view message, const sys::Error& cause) {
  return sys::Fail(sys::Error::WithCause(std::string(message), cause));
}

// The receipt in a failed read stays default-constructed, so callers must test the result before
// they use it.
linuxPolicyRecordRead readFailure(linuxPolicyReadFault fault, sys::Error error) {
  linuxPolicyRecordRead out;
  out.failure = linuxPolicyReadFailure{fault, std::move(error)};
  return out;
}

constexpr std::string_view kPointerInvalid =
    "protected uninstall policy lifecycle pointer is invalid";

// The protected read of the entry `name` through the private directory, or the directory's own
// open error (not-exist for a directory that is not there, as for a file that is not).
sys::Result<records::linuxPolicyActivationFileRead> readEntry(
    const linuxPolicyPrivateDirectory& dir, const std::string& name, size_t limit) {
  // Passing on the directory's own error lets callers treat a missing directory and a missing file
  // alike through IsNotExist.
  if (!dir.Handle()) return std::unexpected(dir.Handle().error());
  return records::readActivationFileAt(*dir.Handle(), name, 0, 0, limit);
}

}  // namespace

bool linuxPolicyInRuntimeTree(std::string_view p) {
  for (std::string_view tree : kLinuxPolicyRuntimeTrees) {
    // The character after the prefix must be a slash, so for a tree "/opt/x" the path "/opt/x/a"
    // is inside and "/opt/xy" is not. The comparison is purely textual and expects a clean
    // absolute path, which boundToLifecycle establishes with absClean.
    if (p == tree || (p.starts_with(tree) && p.size() > tree.size() && p[tree.size()] == '/')) {
      return true;
    }
  }
  return false;
}

sys::Status linuxPolicyKeepablePolicy(const policy::linuxNativePolicyPreservation& policy) {
  if (policy.Empty()) {
    return sys::Failf(
        "native policy preservation unavailable: existing enrollment without a verified "
        "predecessor policy requires reconciliation");
  }
  const fs::FileInfo& info = policy.info;
  // The mask 022 covers the write bits of group and others: 0644 passes, while 0664 leaves 020 and
  // is refused. A link count other than one means that the same file is reachable under another
  // name, outside the path being judged.
  if (!info.IsRegular() || (info.Perm() & 022) != 0 || info.nlink != 1) {
    return sys::Failf("canonical native policy file has unsafe ownership metadata");
  }
  if (linuxPolicyInRuntimeTree(policy.path)) {
    return sys::Failf(
        "explicit native policy is inside a runtime tree removed by the canonical uninstaller");
  }
  return sys::Ok();
}

// ---- paths -----------------------------------------------------------------------------------

std::string linuxPolicyPrivateDir(const config::AgentConfig& config) {
  return path::Join({records::linuxPolicyPreparationPaths(config).ProfileRoot, "private"});
}

sys::Result<std::string> linuxPolicyUninstallPreservationPath(const config::AgentConfig& config,
                                                              std::string_view transaction_id) {
  // The ID becomes part of a file name, so it must have the UUID form before a path is built from
  // it.
  if (!records::policyUUID(transaction_id))
    return sys::Failf("invalid uninstall lifecycle transaction");
  return path::Join({linuxPolicyPrivateDir(config), linuxPolicyReceiptFileName(transaction_id)});
}

std::string linuxPolicyUninstallActivePath(const config::AgentConfig& config) {
  return path::Join({linuxPolicyPrivateDir(config), kLinuxPolicyUninstallActiveName});
}

// Builds the name without checking the ID; code that goes on to write or open the file checks it
// with policyUUID first.
std::string linuxPolicyReceiptFileName(std::string_view transaction_id) {
  return std::string(kLinuxPolicyReceiptPrefix) + std::string(transaction_id) +
         std::string(kLinuxPolicyReceiptSuffix);
}

bool linuxPolicyReceiptName(std::string_view name) {
  // The pointer is excluded by its exact name, so a directory scan does not decode it as a receipt
  // even if its name fits the same prefix and suffix.
  return name.starts_with(kLinuxPolicyReceiptPrefix) && name.ends_with(kLinuxPolicyReceiptSuffix) &&
         name != kLinuxPolicyUninstallActiveName;
}

// ---- the private directory -------------------------------------------------------------------

linuxPolicyPrivateDirectory linuxPolicyPrivateDirectory::Open(const config::AgentConfig& config) {
  std::string p = linuxPolicyPrivateDir(config);
  // A failed open is not reported here: the result is stored with the path, and each user meets
  // the error through Handle(). The path is moved only after the open has used it.
  auto opened = records::openActivationDirectoryNoLinks(p);
  return linuxPolicyPrivateDirectory(std::move(p), std::move(opened));
}

linuxPolicyPrivateDirectory linuxPolicyPrivateDirectory::Of(
    const config::AgentConfig& config, const linuxPolicyPrivateDirectory* opened) {
  // Reusing a directory the command already opened avoids resolving the path a second time, when
  // it could lead to a different directory.
  return opened != nullptr ? *opened : Open(config);
}

std::string linuxPolicyPrivateDirectory::EntryPath(std::string_view name) const {
  // Readers open entries by name through the directory handle; in this code the joined path serves
  // only to name the receipt in error messages.
  return path::Join({path_, name});
}

// ---- receipts --------------------------------------------------------------------------------

std::string encodeLinuxPolicyRecord(const linuxPolicyUninstallPreservation& receipt) {
  return sys::EncodeIndent(sys::EncodeRecord(receipt));
}

sys::Status writeLinuxPolicyUninstallRecord(const linuxPolicyPrivateDirectory& dir,
                                            const linuxPolicyUninstallPreservation& receipt,
                                            bool exclusive) {
  // Nothing here compares the stored receipt with the new one. A replacement that depends on what
  // was read earlier needs linuxPolicyRecordUnchanged called before it.
  if (!records::policyUUID(receipt.TransactionID))
    return sys::Failf("invalid uninstall lifecycle transaction");
  const std::string name = linuxPolicyReceiptFileName(receipt.TransactionID);
  const fs::RecordDirectory handle = HX_TRY(dir.Handle());
  // An exclusive write is for a lifecycle's first receipt and goes through the create call; later
  // updates take the replacing path below.
  if (exclusive) {
    return records::createActivationFileAt(handle, name, encodeLinuxPolicyRecord(receipt), 0600, 0,
                                           0);
  }
  // Replaced as the private JSON writer replaces a file in its directory, which it keeps 0700,
  // and made durable through the same descriptor the receipt was read through.
  HX_TRY(fs::ChangeMode(handle.File(), 0700));
  config::JSONWriteOptions options;
  options.mode = 0600;
  // The writer is given a bare entry name, so this directory is what places the file. The pointer
  // refers to the local handle, which outlives the call.
  options.directory = &handle.File();
  HX_TRY(config::atomicWriteJSON(name, sys::EncodeRecord(receipt), options));
  // The rename is durable only once the directory that holds it is.
  return fs::Fsync(handle.File().fd.get(), handle.Path());
}

namespace {

linuxPolicyRecordRead recordFrom(const std::string& p,
                                 sys::Result<records::linuxPolicyActivationFileRead> read,
                                 bool exact_mode) {
  // Every read error gets this fault, a missing file included; the kept cause tells them apart.
  if (!read) return readFailure(linuxPolicyReadFault::kUnreadable, read.error());
  // The mode must be exactly 0600, so a stricter 0400 is refused too. It is tested before
  // decoding, so a file with both faults is reported for its mode.
  if (exact_mode && permissionBits(read->info) != 0600) {
    return readFailure(linuxPolicyReadFault::kMode,
                       sys::Error::Format("{} is not of mode 0600", p));
  }
  linuxPolicyRecordRead out;
  // A record that decodes but carries another schema is as malformed as one that does not decode,
  // and the loader reports both as an invalid binding.
  if (!decodeLinuxPolicyUninstallJSON(read->bytes, out.receipt) ||
      out.receipt.Schema != kLinuxPolicySchema) {
    return readFailure(linuxPolicyReadFault::kMalformed,
                       sys::Error::Format("{} is not a strict uninstall receipt", p));
  }
  out.info = read->info;
  return out;
}

}  // namespace

linuxPolicyRecordRead readLinuxPolicyRecord(const linuxPolicyPrivateDirectory& dir,
                                            const std::string& name, bool exact_mode) {
  return recordFrom(dir.EntryPath(name), readEntry(dir, name, kLinuxPolicyReceiptMaxBytes),
                    exact_mode);
}

bool linuxPolicyRecordUnchanged(const linuxPolicyPrivateDirectory& dir,
                                const linuxPolicyUninstallPreservation& in_hand) {
  // False means "not proven unchanged": an invalid ID, an unreadable file, a wrong mode and a real
  // difference all give the same answer.
  if (!records::policyUUID(in_hand.TransactionID)) return false;
  auto now = readLinuxPolicyRecord(dir, linuxPolicyReceiptFileName(in_hand.TransactionID), true);
  // The comparison takes in every field, the embedded candidate binding, runtime identity and hold
  // intent included, so a change to any one of them stops a write based on the older copy.
  return now && now.receipt == in_hand;
}

// ---- the active pointer ----------------------------------------------------------------------

std::string encodeLinuxPolicyUninstallActive(const linuxPolicyUninstallActive& pointer) {
  return sys::EncodeCompact(sys::EncodeRecord(pointer)) + "\n";
}

sys::Result<std::optional<linuxPolicyUninstallActive>> readLinuxPolicyUninstallActive(
    const linuxPolicyPrivateDirectory& dir) {
  auto read = readEntry(dir, std::string(kLinuxPolicyUninstallActiveName),
                        kLinuxPolicyUninstallActiveMaxBytes);
  if (!read) {
    // Only a missing entry or directory counts as no pointer. If other errors did too, the loader
    // would treat a lifecycle in progress as absent.
    if (read.error().IsNotExist()) return std::optional<linuxPolicyUninstallActive>{};
    return refuse(kPointerInvalid, read.error());
  }
  linuxPolicyUninstallActive pointer = linuxPolicyUninstallActive::Zero();
  // Wrong mode, bad JSON, another schema and a malformed ID share one refusal. A pointer with
  // schema 2, for instance, is an error and not an absent pointer.
  if (permissionBits(read->info) != 0600 || !decodeLinuxPolicyUninstallJSON(read->bytes, pointer) ||
      pointer.Schema != 1 || !records::policyUUID(pointer.TransactionID)) {
    return sys::Failf("{}", kPointerInvalid);
  }
  return std::optional<linuxPolicyUninstallActive>(std::move(pointer));
}

sys::Status createLinuxPolicyUninstallActive(const linuxPolicyPrivateDirectory& dir,
                                             std::string_view transaction_id) {
  if (!records::policyUUID(transaction_id))
    return sys::Failf("invalid uninstall lifecycle transaction");
  // Schema keeps its default of 1, the only value the reader accepts.
  linuxPolicyUninstallActive pointer;
  pointer.TransactionID = std::string(transaction_id);
  const fs::RecordDirectory handle = HX_TRY(dir.Handle());
  return records::createActivationFileAt(handle, std::string(kLinuxPolicyUninstallActiveName),
                                         encodeLinuxPolicyUninstallActive(pointer), 0600, 0, 0);
}

// The phase is not looked at here; validateLinuxPolicyUninstallPointerRetirement holds that rule
// and belongs before this call.
sys::Status retireLinuxPolicyUninstallActive(const linuxPolicyPrivateDirectory& dir) {
  constexpr std::string_view kNotRetired = "terminal lifecycle pointer could not be retired";
  // Removed and made durable through the one descriptor of the private directory.
  if (!dir.Handle()) return refuse(kNotRetired, dir.Handle().error());
  const fs::RecordDirectory& handle = *dir.Handle();
  if (auto removed = fs::RemoveAt(handle.File(), std::string(kLinuxPolicyUninstallActiveName));
      !removed) {
    return refuse(kNotRetired, removed.error());
  }
  // By now the name is already gone from the directory, but without the sync a crash could bring
  // it back, hence the separate message.
  if (auto synced = handle.Sync(); !synced) {
    return refuse("terminal lifecycle retirement was not durable", synced.error());
  }
  return sys::Ok();
}

// ---- shared checks ---------------------------------------------------------------------------

bool linuxPolicyPhaseKnown(std::string_view phase) {
  // Covers the four pending phases and the terminal one; a phase missing here makes the pointer
  // check refuse its receipt.
  return phase == kLinuxPolicyCaptured || phase == kLinuxPolicyUninstalled ||
         phase == kLinuxPolicyVerified || phase == kLinuxPolicyReleasing ||
         phase == kLinuxPolicyInstalled;
}

sys::Status validateLinuxPolicyUninstallPointerRecord(
    const linuxPolicyUninstallActive* pointer, const linuxPolicyUninstallPreservation* receipt) {
  // The null tests come first because the later operands dereference both records. Checking the
  // form of the pointer's ID is enough, since the receipt's ID must equal it.
  if (pointer == nullptr || receipt == nullptr || pointer->Schema != 1 ||
      receipt->Schema != kLinuxPolicySchema || !records::policyUUID(pointer->TransactionID) ||
      pointer->TransactionID != receipt->TransactionID) {
    return sys::Failf("active lifecycle pointer and record do not match");
  }
  if (!linuxPolicyPhaseKnown(receipt->Phase)) {
    return sys::Failf("active lifecycle phase is not reusable");
  }
  return sys::Ok();
}

sys::Status validateLinuxPolicyUninstallTransition(std::string_view from, std::string_view to) {
  for (const auto& [a, b] : kLinuxPolicyTransitions) {
    // Both ends must match one listed pair. Captured to uninstalled passes, while captured to
    // verified, any step back and a phase to itself are refused, so a repeated run must not ask to
    // move to the phase it is already in.
    if (from == a && to == b) return sys::Ok();
  }
  return sys::Failf("uninstall lifecycle transition is invalid");
}

sys::Status validateLinuxPolicyUninstallPointerRetirement(
    const linuxPolicyUninstallPreservation* receipt) {
  // Removing the pointer of an unfinished lifecycle would leave its receipt an orphan, which then
  // blocks later loads.
  if (receipt == nullptr || receipt->Phase != kLinuxPolicyInstalled ||
      !records::policyUUID(receipt->TransactionID)) {
    return sys::Failf("only a terminal installed lifecycle pointer may be retired");
  }
  return sys::Ok();
}

sys::Result<linuxPolicyUninstallPolicySnapshot> linuxPolicyUninstallSnapshotFrom(
    std::string_view bytes, const fs::FileInfo* info) {
  if (info == nullptr || !info->IsRegular()) {
    return sys::Failf("native policy snapshot is not a regular file");
  }
  // The same rule as in linuxPolicyKeepablePolicy, applied again because the file may have changed
  // since it was first accepted.
  if (info->nlink != 1 || (info->mode & 022) != 0) {
    return sys::Failf("native policy snapshot metadata is unsafe");
  }
  linuxPolicyUninstallPolicySnapshot out;
  out.UID = info->uid;
  out.GID = info->gid;
  // Only the nine permission bits are kept, so a regular file's 0100644 becomes 0644, and the
  // comparison with PolicyMode does not see file type or set-id bits.
  out.Mode = permissionBits(*info);
  out.Device = info->dev;
  out.Inode = info->ino;
  out.Links = info->nlink;
  out.Bytes = std::string(bytes);
  return out;
}

sys::Status validateLinuxPolicyUninstallPolicySnapshot(
    const linuxPolicyUninstallPreservation& receipt,
    const linuxPolicyUninstallPolicySnapshot& snapshot) {
  // Device and inode are part of the match, so a file replaced by another with identical bytes and
  // mode still counts as changed. Empty content is refused whatever its digest.
  if (!records::sha256Hex(receipt.PolicySHA256) || snapshot.Bytes.empty() ||
      sys::SHA256Hex(snapshot.Bytes) != receipt.PolicySHA256 || snapshot.UID != receipt.PolicyUID ||
      snapshot.GID != receipt.PolicyGID || snapshot.Mode != receipt.PolicyMode ||
      snapshot.Device != receipt.PolicyDevice || snapshot.Inode != receipt.PolicyInode ||
      snapshot.Links != receipt.PolicyLinks) {
    return sys::Failf("authoritative policy snapshot changed");
  }
  return sys::Ok();
}

bool linuxPolicyUninstallPolicyFileUnchanged(const linuxPolicyUninstallPreservation& receipt,
                                             const std::string& bytes) {
  auto file = policy::readNativePolicySnapshot(receipt.PolicyPath);
  if (!file) return false;
  auto snapshot = linuxPolicyUninstallSnapshotFrom(file->bytes, &file->info);
  // The bytes must equal the caller's decoded copy, and the digest and metadata must equal the
  // receipt's fields. An unreadable policy file has already counted as changed.
  return snapshot && snapshot->Bytes == bytes &&
         validateLinuxPolicyUninstallPolicySnapshot(receipt, *snapshot).has_value();
}

sys::Status rejectOrphanLinuxPolicyUninstallReceipts(const linuxPolicyPrivateDirectory& dir,
                                                     std::string_view active_id) {
  if (!dir.Handle()) {
    // A directory that does not exist holds no receipts, so there is nothing to reject; any other
    // open error is passed on.
    if (dir.Handle().error().IsNotExist()) return sys::Ok();
    return std::unexpected(dir.Handle().error());
  }
  const std::vector<std::string> names = HX_TRY(fs::ReadDirNamesAt(dir.Handle()->File()));
  // An empty ID means that no receipt is exempt. Building a name from it would give the bare
  // prefix and suffix, and a file of that name would be skipped unexamined.
  const std::string active =
      active_id.empty() ? std::string() : linuxPolicyReceiptFileName(active_id);
  for (const std::string& name : names) {
    if (!linuxPolicyReceiptName(name) || (!active.empty() && name == active)) continue;
    // Anything else here is a lifecycle no pointer names: only a finished one, under its own
    // name, may stay unreconciled.
    auto read = readLinuxPolicyRecord(dir, name, true);
    // A receipt that cannot be read is rejected as well, because its phase cannot be shown to be
    // installed.
    if (!read || read.receipt.Phase != kLinuxPolicyInstalled ||
        !records::policyUUID(read.receipt.TransactionID) ||
        name != linuxPolicyReceiptFileName(read.receipt.TransactionID)) {
      return sys::Failf("orphaned uninstall policy receipt requires explicit recovery");
    }
  }
  return sys::Ok();
}

// ---- content kept in a receipt ---------------------------------------------------------------

std::string encodeLinuxPolicyEnvironment(const std::vector<std::string>& environment) {
  // Starting from an explicit array makes an empty list encode as [] rather than null, which the
  // decoder would refuse; its base64 text is W10=.
  sys::Json list = sys::Json::array();
  for (const std::string& entry : environment) list.push_back(entry);
  return sys::Base64Encode(sys::EncodeCompact(list));
}

std::optional<std::vector<std::string>> decodeLinuxPolicyEnvironment(std::string_view encoded) {
  auto json = sys::Base64Decode(encoded);
  if (!json) return std::nullopt;
  auto value = sys::Decode(*json);
  // The value must be an array at the top level, and one element that is neither string nor null
  // rejects the whole list, so no partial environment is returned.
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const sys::Json& entry : *value) {
    if (entry.is_null()) {
      list.emplace_back();  // Go reads a null element as "", which the check below refuses
    } else if (entry.is_string()) {
      list.push_back(entry.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  if (!records::stringArray(list)) return std::nullopt;
  return list;
}

std::vector<std::string> mustUninstallEnvironment(const linuxPolicyUninstallPreservation& receipt) {
  // A bad environment silently becomes an empty list here, so this is for receipts whose
  // environment has already been decoded with success, as the loader does before it returns one.
  return decodeLinuxPolicyEnvironment(receipt.Environment).value_or(std::vector<std::string>{});
}

sys::Result<std::string> linuxPolicyConfigSHA256(const config::AgentConfig& config) {
  const std::string& p = config.Path;
  // Only a standard profile at the default configuration path may have a file owned by its
  // execution user. Other profiles and paths go straight to the plain protected hash at the end.
  if (!config::isPrivilegedProfile(config) && path::Clean(p) == config::kLinuxConfigPath) {
    // Unknown, root or no execution user: the hand-over leaves the file root's, and the plain
    // protected read judges it.
    if (auto owner = config::lookupStandardOwner(config, "config")) {
      // Once an owner is found, a failed read is returned as the error; it does not fall back to
      // the plain protected read below.
      auto read = HX_TRY(readback::linuxPolicyReadbackProtectedFileOwnedBy(
          p, readback::linuxPolicyReadbackHashLimit(p), owner->uid, owner->gid));
      return read.sha256;
    }
  }
  return readback::linuxPolicyReadbackHash(p);
}

}  // namespace harbex::host::uninstall
