#include "host/release/runtime_transaction.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "host/config/paths.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::release {

namespace {

constexpr size_t kMaxJournalBytes = 256000;
constexpr size_t kMaxSlotMetadataBytes = 4194304;
constexpr size_t kMaxHelperOutput = 64 * 1024;
constexpr std::string_view kInstallerTempPrefix = "harbex-install.";

sys::Error failure(std::string_view message) { return sys::Error(std::string(message)); }
// A fixed message that keeps why it failed (a missing file against a refused read, a helper's
// exit status) reachable through the chain without printing it.
sys::Error failure(std::string_view message, const sys::Error& cause) {
  return sys::Error::WithCause(std::string(message), cause);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The fully resolved path (all links followed), or empty when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string absolute(const std::string& path) {
  auto abs = sys::path::Abs(path);
  return abs ? *abs : "";
}

// A "slot" value that resolves strictly inside the root and carries the slot name of the
// journal's sequence and archive digest; returns the absolute slot, or empty.
std::string provenSlot(const std::string& root, const LinuxInstallerJournal& journal) {
  if (journal.Slot.empty()) return "";
  std::string slot = absolute(journal.Slot);
  if (slot.empty() || !trust::pathWithin(root, slot) ||
      sys::path::Base(slot) != fmtReleaseSlot(journal.Sequence, journal.ArchiveSHA256)) {
    return "";
  }
  return slot;
}

sys::Result<LinuxSlotMetadata> decodeSlotMetadata(const std::string& bytes) {
  sys::Json value = HX_TRY(sys::Decode(bytes));
  return LinuxSlotMetadata::FromJson(value);
}

// The committed projection: the root itself is root's (uid and gid 0, writable by no one else)
// and its "current" link resolves, through any chain of links, to exactly the slot.
bool committedCurrentProjection(const std::string& root, const std::string& slot) {
  sys::fs::TrustOptions options;
  options.kind = sys::fs::FileKind::kDirectory;
  auto dir = sys::fs::OpenTrusted(root, options);
  if (!dir || dir->info.uid != 0 || dir->info.gid != 0 || (dir->info.Perm() & 022) != 0) {
    return false;
  }
  const std::string current = sys::path::Join({root, "current"});
  auto link = sys::fs::LstatAt(*dir, "current");
  if (!link || !link->IsSymlink()) return false;
  return resolvedPath(current) == slot;
}

}  // namespace

sys::Json LinuxRuntimeTransaction::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<LinuxRuntimeTransaction> LinuxRuntimeTransaction::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<LinuxRuntimeTransaction>(value);
}

std::string linuxRuntimeTransactionRoot(const std::string& path) {
  std::string override_root(
      sys::TrimSpace(sys::process::Getenv("HARBEX_RUNTIME_TRANSACTION_ROOT")));
  if (!override_root.empty()) {
    override_root = sys::path::Clean(override_root);
    if (trust::pathWithin(override_root, path)) return override_root;
  }
  for (const std::string& root : config::linuxDefaultRuntimeTransactionRoots()) {
    if (trust::pathWithin(root, path)) return root;
  }
  return "";
}

bool linuxRuntimeTransactionRootProfileOwned(const std::string& root) {
  return !root.empty() &&
         linuxRuntimeTransactionRoot(config::linuxRuntimeEntryScript(root)) == root;
}

std::string fmtReleaseSlot(uint64_t sequence, std::string_view archive_sha256) {
  return fmt::format("{}-{}", sequence, sys::ToLower(archive_sha256.substr(0, 16)));
}

bool linuxInstallerTransactionID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!isLowerHex(id[i])) {
      return false;
    }
  }
  return id[14] >= '1' && id[14] <= '5' &&
         std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

sys::Result<LinuxInstallerJournal> readLinuxInstallerJournal(
    const std::string& root, const LinuxJournalReadMessages& messages) {
  const std::string path = sys::path::Join({root, kLinuxInstallTransactionJournal});
  auto record = sys::fs::ReadRecord(path, trust::boundedPathRule(kMaxJournalBytes));
  if (!record) {
    if (record.error().Code() == sys::fs::kTrustSize)
      return sys::Fail(failure(messages.unavailable));
    return sys::Fail(failure(messages.unavailable, record.error()));
  }
  auto value = sys::Decode(record->bytes);
  if (!value) return sys::Fail(failure(messages.malformed, value.error()));
  auto journal = sys::DecodeRecord<LinuxInstallerJournal>(*value);
  if (!journal) return sys::Fail(failure(messages.malformed, journal.error()));
  return std::move(*journal);
}

sys::Result<sys::fs::RecordDigest> digestLinuxRuntimeTransactionHelper(const std::string& slot,
                                                                       const std::string& helper) {
  return sys::fs::DigestRecord(HX_TRY(sys::path::Abs(helper)), trust::installerHelperRule(slot));
}

bool linuxRuntimeTransactionNamed(const std::string& root, const std::string& helper,
                                  const std::string& transaction_id) {
  return !root.empty() || !helper.empty() || !transaction_id.empty();
}

sys::Result<LinuxRuntimeTransaction> validateLinuxRuntimeTransactionStatus(
    const std::string& root_arg, const std::string& helper_arg, const std::string& id,
    std::string_view required_status, const HostReleaseRecord& record) {
  if (!sys::OneOf(required_status, LinuxInstallerStatus::kProvable)) {
    return sys::Failf("unsupported Linux runtime transaction proof status");
  }
  constexpr std::string_view incomplete =
      "Linux runtime transaction binding is incomplete or invalid";
  if (root_arg.empty() || helper_arg.empty() || !linuxInstallerTransactionID(id)) {
    return sys::Fail(failure(incomplete));
  }
  const std::string root = absolute(root_arg);
  if (!linuxRuntimeTransactionRootProfileOwned(root)) {
    return sys::Failf("Linux runtime transaction root is not profile-owned");
  }
  constexpr std::string_view unbound =
      "Linux runtime transaction does not bind the activation target";
  LinuxInstallerJournal journal = HX_TRY(readLinuxInstallerJournal(
      root, {"Linux runtime transaction journal is unavailable", unbound}));
  if (journal.Schema != 1 || journal.Status != required_status ||
      journal.Sequence != record.Sequence || journal.TransactionID != id ||
      !trust::matchesSHA256HexPattern(journal.ArchiveSHA256) ||
      !trust::matchesSHA256HexPattern(journal.HelperSHA256)) {
    return sys::Fail(failure(unbound));
  }
  const std::string slot = provenSlot(root, journal);
  if (slot.empty()) return sys::Failf("Linux runtime transaction slot is invalid");
  const std::string helper = absolute(helper_arg);
  if (helper.empty() || !trust::pathWithin(slot, helper) ||
      sys::path::Base(helper) != kLinuxInstallTransactionHelper) {
    return sys::Failf("Linux runtime transaction helper is outside the immutable slot");
  }
  const sys::fs::RecordDigest helper_digest =
      HX_TRY(digestLinuxRuntimeTransactionHelper(slot, helper));
  if (helper_digest.sha256 != journal.HelperSHA256) {
    return sys::Failf("Linux runtime transaction helper digest does not match its journal");
  }
  auto metadata_bytes = readLinuxSlotMetadata(slot);
  if (!metadata_bytes) {
    return sys::Fail(
        failure("Linux runtime transaction slot metadata is unavailable", metadata_bytes.error()));
  }
  constexpr std::string_view metadata_mismatch =
      "Linux runtime transaction does not match immutable slot metadata";
  auto metadata = decodeSlotMetadata(*metadata_bytes);
  if (!metadata) return sys::Fail(failure(metadata_mismatch, metadata.error()));
  if (metadata->Schema != 1 || metadata->Sequence != journal.Sequence ||
      metadata->ArchiveSHA256 != journal.ArchiveSHA256 ||
      metadata->HelperSHA256 != journal.HelperSHA256 ||
      metadata->FileHashes[std::string(kLinuxSlotHostExecutable)] != record.SHA256) {
    return sys::Fail(failure(metadata_mismatch));
  }
  if (required_status == LinuxInstallerStatus::kCommitted &&
      !committedCurrentProjection(root, slot)) {
    return sys::Failf(
        "committed Linux runtime transaction is not the root-protected current projection");
  }
  return LinuxRuntimeTransaction{root, helper, id, journal.Sequence, journal.ArchiveSHA256};
}

sys::Status rollbackLinuxRuntimeTransaction(
    const std::optional<LinuxRuntimeTransaction>& transaction, const HostReleaseRecord& target,
    std::chrono::nanoseconds timeout) {
  if (!transaction) return sys::Ok();
  constexpr std::string_view failed = "Linux runtime transaction rollback failed";
  // Between the first proof and now, the files that decide what root is about to execute may
  // have changed; prove them again immediately before starting the helper.
  constexpr std::string_view changed = "Linux runtime transaction binding changed";
  if (!linuxRuntimeTransactionNamed(transaction->Root, transaction->Helper,
                                    transaction->TransactionID)) {
    return sys::Failf("{}: {}", failed, changed);
  }
  auto proof = validateLinuxRuntimeTransactionStatus(
      transaction->Root, transaction->Helper, transaction->TransactionID,
      LinuxInstallerStatus::kHelperRollback.from, target);
  if (!proof) return sys::Fail(sys::Error::Wrap(failed, proof.error()));
  if (*proof != *transaction) {
    return sys::Failf("{}: {}", failed, changed);
  }
  sys::UniqueFd devnull = HX_TRY(sys::fs::Open("/dev/null", O_RDONLY));
  sys::process::RunOptions options;
  options.spawn.argv = {
      "python3",          transaction->Helper,       "rollback", "--root", transaction->Root,
      "--transaction-id", transaction->TransactionID};
  options.spawn.env = sys::process::Environ();
  options.spawn.new_process_group = true;  // a hung helper's own children die with it
  options.spawn.stdin_fd = devnull.get();
  options.timeout = timeout;
  options.max_output = kMaxHelperOutput;
  auto run = sys::process::Run(options);
  if (!run) return sys::Fail(failure(failed, run.error()));
  if (auto outcome = run->Outcome(); !outcome) return sys::Fail(failure(failed, outcome.error()));
  return sys::Ok();
}

namespace {

sys::Result<std::string> readLinuxSlotMetadataWithDirectoryValidation(
    const std::string& slot, const LinuxDirectoryCheck& parent_check) {
  // The slot directory is opened without following a link, and the metadata's status taken in
  // it, before the directories are judged: a link anywhere on the way to the metadata is
  // refused as a lifecycle path through a link first.
  auto opened =
      sys::fs::RecordDirectory::Open(HX_TRY(sys::path::Abs(slot)), sys::fs::AnyDirectory());
  const std::string name(kLinuxSlotMetadataName);
  std::optional<sys::Result<sys::fs::FileInfo>> status;
  if (opened) {
    status = opened->Lstat(name);
    if (*status && (*status)->IsSymlink()) {
      return sys::Fail(trust::lifecycleLinkRefusal(opened->EntryPath(name)));
    }
  } else if (opened.error().Is(sys::fs::kTrustSymlink)) {
    return sys::Fail(trust::lifecyclePathError(opened.error()));
  }
  HX_TRY(parent_check(slot));
  if (!opened) return sys::Fail(opened.error());
  // The status is judged, and the file then read, in the slot directory as opened without
  // links: a file swapped in after the checks is not what gets read.
  const sys::fs::RecordRule rule = trust::slotMetadataRule(kMaxSlotMetadataBytes);
  HX_TRY(rule.judge(HX_TRY(std::move(*status))));
  sys::fs::Record record = HX_TRY(opened->Read(name, rule));
  return std::move(record.bytes);
}

}  // namespace

sys::Result<std::string> readLinuxSlotMetadata(const std::string& slot) {
  return readLinuxSlotMetadataWithDirectoryValidation(slot, validateLinuxImmutableDirectory);
}

sys::Status validateLinuxImmutableDirectory(const std::string& directory) {
  return trust::validateTrustedPublicChain(
      directory, false,
      {"Linux slot metadata parent is not absolute",
       "Linux slot metadata parent is not a root-owned non-writable directory",
       "Linux slot metadata parent is not owned by root"});
}

namespace {

constexpr std::string_view kUntrustedAncestry =
    "Linux installer temporary candidate has writable or untrusted ancestry";

// A link or another kind of file where a directory of the temporary tree must be reads as
// the refusal `message`; any other failure of the open keeps its own error.
sys::Error asTrustRefusal(const sys::Error& error, std::string_view message) {
  if (error.Is(sys::fs::kTrustSymlink) || error.Is(sys::fs::kTrustType)) {
    return sys::Error(std::string(message));
  }
  return error;
}

// A fixed directory of the installer's temporary tree opened without following a link, or the
// refusal `message` when a link or another kind of file stands there.
sys::Result<sys::fs::TrustedFile> openInstallerTemporaryDirectory(const std::string& path,
                                                                  std::string_view message) {
  sys::fs::TrustOptions options;
  options.kind = sys::fs::FileKind::kDirectory;
  auto dir = sys::fs::OpenTrusted(path, options);
  if (!dir) return sys::Fail(asTrustRefusal(dir.error(), message));
  return dir;
}

sys::Status judgeCandidateAncestor(const sys::fs::FileInfo& info) {
  if (!info.IsDir() || (info.Perm() & 022) != 0 || info.uid != 0) {
    return sys::Fail(sys::Error(std::string(kUntrustedAncestry)));
  }
  return sys::Ok();
}

// Every directory from the private directory (opened as `private_dir`) down to the candidate
// is root's and writable by no one else, and the candidate lies inside it. Each directory is
// opened relative to the one before without following a link and judged on its own
// descriptor, so a directory renamed or replaced by a link after its judgement is not what the
// walk goes on through.
sys::Status candidateAncestryFrom(const sys::fs::TrustedFile& private_dir,
                                  const std::string& private_path,
                                  const std::string& candidate_arg) {
  const std::string candidate = sys::path::Clean(candidate_arg);
  if (!trust::pathWithin(private_path, candidate)) {
    return sys::Failf("Linux installer temporary candidate escaped its private directory");
  }
  const std::string relative = candidate.substr(private_path == "/" ? 1 : private_path.size() + 1);
  sys::fs::TrustOptions options;
  options.from = &private_dir;
  options.kind = sys::fs::FileKind::kDirectory;
  options.judge = [](const std::string&, const sys::fs::FileInfo& info) {
    return judgeCandidateAncestor(info);
  };
  auto dir = sys::fs::OpenTrusted(relative, options);
  if (!dir) return sys::Fail(asTrustRefusal(dir.error(), kUntrustedAncestry));
  return judgeCandidateAncestor(dir->info);
}

sys::Status candidateAncestry(const std::string& candidate_arg, const std::string& private_arg) {
  const std::string private_path = sys::path::Clean(private_arg);
  const sys::fs::TrustedFile private_dir =
      HX_TRY(openInstallerTemporaryDirectory(private_path, kUntrustedAncestry));
  return candidateAncestryFrom(private_dir, private_path, candidate_arg);
}

}  // namespace

sys::Result<std::string> readLinuxPreactivationCandidateMetadata(const std::string& candidate_arg) {
  const std::string candidate = sys::path::Clean(candidate_arg);
  if (sys::path::Base(candidate) != "preflight-release") {
    return sys::Failf("Linux pre-activation candidate is not in the installer preflight directory");
  }
  const std::string private_dir = sys::path::Dir(candidate);
  const std::string name = sys::path::Base(private_dir);
  if (sys::path::Dir(private_dir) != "/tmp" || !name.starts_with(kInstallerTempPrefix) ||
      name.size() != kInstallerTempPrefix.size() + 6) {
    return sys::Failf(
        "Linux pre-activation candidate is outside the Standard installer temporary directory");
  }
  for (char c : name.substr(kInstallerTempPrefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum)
      return sys::Failf("Linux pre-activation candidate temporary directory name is invalid");
  }
  HX_TRY(validateLinuxInstallerTemporaryTree(candidate, private_dir));
  // The candidate's ancestry is judged again right before its metadata is read: the tree is the
  // installer's private one, and what the read trusts is what it is at that moment, not at the
  // tree check's.
  return readLinuxSlotMetadataWithDirectoryValidation(
      candidate, [&](const std::string& slot) { return candidateAncestry(slot, private_dir); });
}

sys::Status validateLinuxInstallerTemporaryTree(const std::string& candidate_arg,
                                                const std::string& private_arg) {
  const std::string private_dir = sys::path::Clean(private_arg);
  const std::string candidate = sys::path::Clean(candidate_arg);
  if (private_dir == "/tmp" || !trust::pathWithin(private_dir, candidate)) {
    return sys::Failf("Linux pre-activation candidate temporary tree is invalid");
  }
  constexpr std::string_view kNotStickyTmp =
      "Linux installer temporary parent is not root-owned sticky /tmp";
  constexpr std::string_view kNotPrivate =
      "Linux installer temporary directory is not root-owned mode 0700";
  const sys::fs::TrustedFile tmp = HX_TRY(openInstallerTemporaryDirectory("/tmp", kNotStickyTmp));
  if (tmp.info.Perm() != 01777 || tmp.info.uid != 0) {
    return sys::Fail(sys::Error(std::string(kNotStickyTmp)));
  }
  const sys::fs::TrustedFile priv =
      HX_TRY(openInstallerTemporaryDirectory(private_dir, kNotPrivate));
  if (priv.info.Perm() != 0700 || priv.info.uid != 0) {
    return sys::Fail(sys::Error(std::string(kNotPrivate)));
  }
  return candidateAncestryFrom(priv, private_dir, candidate);
}

uint64_t linuxRuntimeReleaseSequenceForRoot(const std::string& root, const std::string& entry_path,
                                            const HostReleaseRecord& record) {
  auto journal = readLinuxInstallerJournal(root, {"unavailable", "malformed"});
  if (!journal || journal->Schema != 1 || journal->Status != LinuxInstallerStatus::kCommitted ||
      journal->Sequence != record.Sequence ||
      !trust::matchesSHA256HexPattern(journal->ArchiveSHA256)) {
    return 0;
  }
  const std::string slot = provenSlot(root, *journal);
  if (slot.empty()) return 0;
  auto bytes = readLinuxSlotMetadata(slot);
  if (!bytes) return 0;
  auto metadata = decodeSlotMetadata(*bytes);
  if (!metadata || metadata->Schema != 1 || metadata->Sequence != journal->Sequence ||
      metadata->ArchiveSHA256 != journal->ArchiveSHA256) {
    return 0;
  }
  const std::string entry = resolvedPath(entry_path);
  if (entry.empty() || !trust::pathWithin(slot, entry)) return 0;
  return journal->Sequence;
}

}  // namespace harbex::host::release
