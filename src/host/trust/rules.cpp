// The named rules of the protected-record store.
#include "host/trust/rules.hpp"

#include <string>
#include <utility>

#include "host/trust/file_safety.hpp"
#include "host/trust/trusted_directory.hpp"

namespace harbex::host::trust {

namespace fs = sys::fs;

namespace {

// Root's, and closed to writes by group and others: a directory nobody but root can change.
bool rootProtected(const fs::FileInfo& info) { return info.uid == 0 && (info.Perm() & 022) == 0; }

// The installer's temporary tree lies under "/tmp", which everybody may write into: its sticky
// bit keeps one user's entries from another's, and nothing else of it may differ.
bool stickyTmp(const std::string& dir, const fs::FileInfo& info) {
  // The mode is compared whole: 01777 passes, while 0777 without the sticky bit fails. The name
  // must match exactly as well, so a directory below "/tmp" gets no exemption.
  return dir == "/tmp" && info.uid == 0 && info.Perm() == 01777;
}

// A regular file with one link and at most `limit` bytes that must stay the same single-linked
// file of the same size across the read.
fs::RecordRule singleLinkedFile(size_t limit, std::string unsafe, std::string changed) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  // A second hard link would be another name for the same inode, in a directory that the walk
  // never judged.
  rule.max_links = 1;
  rule.max_size = limit;
  rule.after_read = fs::AfterRead::kSameFile;
  rule.texts.unsafe = std::move(unsafe);
  rule.texts.changed = std::move(changed);
  return rule;
}

}  // namespace

fs::RecordRule boundedPathRule(size_t limit, bool follow_final_link) {
  fs::RecordRule rule;
  // The flag decides only about the last component; links among the directories before it are
  // followed either way.
  rule.walk = follow_final_link ? fs::PathWalk::kFollowLinks : fs::PathWalk::kFollowAllButFinalLink;
  rule.max_size = limit;
  return rule;
}

fs::DirJudge rootDirectoryJudge(std::string refusal) {
  // The closure owns its copy of the text, because the judge is stored in a rule and runs long
  // after this function has returned.
  return
      [refusal = std::move(refusal)](const std::string&, const fs::FileInfo& info) -> sys::Status {
        if (!info.IsDir() || !rootProtected(info)) return sys::Fail(sys::Error(refusal));
        return sys::Ok();
      };
}

fs::RecordRule freshRecoveryMetadataRule(size_t limit) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.owner = fs::OwnedByUser(0);
  // These are the write bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022 leaves
  // 020 and is refused.
  rule.forbidden_bits = 022;
  rule.max_size = limit;
  // The judge is set on both members, so "/" and the directories below it are held to one test and
  // refused in the same words.
  rule.root = rootDirectoryJudge("fresh install recovery metadata has an untrusted parent");
  rule.ancestors = rule.root;
  // The file is what the caller asked about: its own faults are told before those of the way.
  rule.entry_first = true;
  rule.texts.unsafe = "fresh install recovery metadata is not a root-owned bounded regular file";
  rule.texts.overflow = rule.texts.unsafe;
  return rule;
}

fs::RecordRule unregisteredContextRule(size_t limit, const fs::DirJudge& judge,
                                       bool root_owner_required) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  // Without the requirement the owner stays open and a file of any user passes; the ban on group
  // and other writes below holds in both cases.
  if (root_owner_required) rule.owner = fs::OwnedByUser(0);
  rule.forbidden_bits = 022;
  rule.max_size = limit;
  // The judge runs during the read, not here, so whatever it captured by reference must still be
  // alive then.
  rule.ancestors = judge;
  rule.texts.unsafe = "unregistered context is not a bounded protected regular file";
  rule.texts.changed = "unregistered context changed during its protected read";
  rule.texts.overflow = "unregistered context could not be read safely";
  rule.texts.unreadable = "unregistered context could not be read safely";
  return rule;
}

fs::RecordRule installSourceRule(std::optional<size_t> limit) {
  fs::RecordRule rule;
  // Any kind is opened and then judged by the source check, in its own words.
  rule.kind = fs::FileKind::kAny;
  rule.max_size = limit;
  rule.judge = [](const fs::FileInfo& info) -> sys::Status {
    // The first failing check names the refusal: a group-writable file of another user is reported
    // for its owner, and a directory for its type whoever owns it.
    if (!info.IsRegular()) {
      return sys::Failf("production Linux host source must be a regular non-symlink file");
    }
    if (info.uid != 0) return sys::Failf("production Linux host source must be owned by root");
    if ((info.Perm() & 022) != 0) {
      return sys::Failf("production Linux host source must not be group/world writable");
    }
    return sys::Ok();
  };
  return rule;
}

fs::RecordRule activationFileRule(uid_t uid, gid_t gid, size_t limit) {
  fs::RecordRule rule =
      singleLinkedFile(limit, "unsafe activation file", "activation file changed");
  // The pair is matched as a whole: a file of the right user but another group is refused, unlike
  // under the rules that use OwnedByUser.
  rule.owner = fs::OwnedBy(uid, gid);
  rule.forbidden_bits = 022;
  return rule;
}

fs::RecordRule activationParentRule(uid_t uid, gid_t gid) {
  fs::RecordRule rule = fs::AnyDirectory();
  rule.owner = fs::OwnedBy(uid, gid);
  rule.forbidden_bits = 022;
  rule.texts.unsafe = "parent protection unsafe";
  return rule;
}

fs::RecordRule activationDirectoryRule(uid_t uid, gid_t gid, bool strict) {
  fs::RecordRule rule = fs::AnyDirectory();
  rule.owner = fs::OwnedBy(uid, gid);
  // A directory of mode 0750 shows the difference: 0750 & 077 leaves 050, so strict refuses it,
  // while 0750 & 022 is 0 and passes. Mode 0700 passes both.
  rule.forbidden_bits = strict ? 077 : 022;
  rule.texts.unsafe = "directory owner or protection unsafe";
  return rule;
}

fs::RecordRule protectedFileRule(size_t limit, bool installer_temporary,
                                 const std::optional<fs::FileOwner>& other_owner) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.owner = other_owner ? fs::RootOr(*other_owner) : fs::OwnedByUser(0);
  rule.forbidden_bits = 022;
  rule.max_links = 1;
  rule.max_size = limit;
  // "/" has its own judge so that its refusal can be told from that of a directory below it. The
  // sticky exemption is not offered here.
  rule.root = [](const std::string&, const fs::FileInfo& info) -> sys::Status {
    if (!rootProtected(info)) return sys::Failf("untrusted filesystem root");
    return sys::Ok();
  };
  rule.ancestors = [installer_temporary](const std::string& dir,
                                         const fs::FileInfo& info) -> sys::Status {
    // This test has to come first: 01777 & 022 is 022, so rootProtected would refuse the very
    // directory that the exemption is for.
    if (installer_temporary && stickyTmp(dir, info)) return sys::Ok();
    if (!info.IsDir() || !rootProtected(info)) {
      return sys::Failf("untrusted protected path ancestor");
    }
    return sys::Ok();
  };
  // This asks for more than the kSameFile of singleLinkedFile: any change in the file's status
  // during the read discards the bytes, not just another identity or size.
  rule.after_read = fs::AfterRead::kSameStatus;
  rule.texts.unsafe = "not a bounded protected regular file";
  rule.texts.changed = "protected file changed during read";
  rule.texts.unreadable = "protected file changed during read";
  return rule;
}

fs::RecordRule nativePolicyFileRule(size_t limit) {
  // Owner and mode are left open on purpose, as the policy file is the operator's. The single
  // link, the bound and the check after the read still apply.
  fs::RecordRule rule =
      singleLinkedFile(limit, "native policy must be a bounded regular non-linked file",
                       "native policy changed while reading");
  rule.texts.open_context =
      "native policy preservation unavailable: explicit file cannot be read safely";
  return rule;
}

fs::RecordRule protectedUnitFileRule(size_t limit) {
  fs::RecordRule rule =
      singleLinkedFile(limit, "predecessor service unit is not protected and lifecycle-owned",
                       "predecessor service unit changed while reading");
  // singleLinkedFile says nothing of owner or mode; without these two settings a unit file that an
  // ordinary user can write would pass as lifecycle-owned.
  rule.owner = fs::OwnedByUser(0);
  rule.forbidden_bits = 022;
  return rule;
}

fs::RecordRule deviceIdentityRule(const std::string& path, size_t limit) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  // No owner or mode is demanded, so the link count matters more here: a user who hard-links a
  // foreign file under this name raises that file's count to 2, and the read is refused.
  rule.max_links = 1;
  rule.max_size = limit;
  rule.texts.unsafe = fmt::format("identity file {} is not a single-link regular file", path);
  rule.texts.too_large = fmt::format("identity file {} is larger than {} bytes", path, limit);
  rule.texts.overflow = rule.texts.too_large;
  rule.texts.changed = fmt::format("identity file {} changed while reading", path);
  rule.texts.alone = true;
  // Only a refused link gets new words, and it keeps its kTrustSymlink code and the link's path.
  // Every other error passes through, so "does not exist" stays visible.
  rule.reword = [](sys::Error error) { return lifecyclePathError(error); };
  return rule;
}

fs::RecordRule rootOnlyStateRule(const std::string& path, size_t limit, bool as_root) {
  // Built before the branch because both variants refuse an oversized file in the same words.
  const std::string too_large =
      fmt::format("refusing root-only state file {} larger than {} bytes", path, limit);
  // A caller that is not root gets no owner, mode or link-count test, and links are followed. Only
  // the size refusal takes this rule's wording; other errors keep their own.
  if (!as_root) {
    fs::RecordRule rule = boundedPathRule(limit);
    rule.texts.too_large = too_large;
    rule.texts.alone = true;
    return rule;
  }
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.owner = fs::OwnedByUser(0);
  rule.forbidden_bits = 022;
  rule.max_links = 1;
  rule.max_size = limit;
  rule.texts.unsafe = fmt::format(
      "refusing root-only state file {} that is not a single-link regular file owned by root "
      "without group or other write permission",
      path);
  rule.texts.too_large = too_large;
  rule.texts.overflow = too_large;
  rule.texts.alone = true;
  rule.texts.changed =
      fmt::format("refusing root-only state file {} that changed while reading", path);
  // A missing state is the empty state to its reader, so "does not exist" must stay visible.
  rule.reword = [context = fmt::format(
                     "refusing root-only state file {} that cannot be opened without following "
                     "links",
                     path)](sys::Error error) {
    if (error.IsNotExist()) return error;
    return sys::Error::Wrap(context, std::move(error));
  };
  return rule;
}

fs::RecordRule runtimeAttestationRule(size_t limit,
                                      std::function<sys::Status(const fs::FileInfo&)> public_file) {
  // The closure below captures this view by value. That is sound after the function returns
  // because the view points at a string literal, which lives as long as the program.
  constexpr std::string_view unavailable = "runtime attestation is unavailable";
  fs::RecordRule rule;
  // Any kind is opened and then judged by the public file check, in its own words.
  rule.kind = fs::FileKind::kAny;
  rule.max_size = limit;
  rule.ancestors = trustedPublicChainJudge(kAttestationChainMessages);
  rule.judge = std::move(public_file);
  rule.texts.unsafe = std::string(unavailable);
  rule.texts.changed = std::string(unavailable);
  rule.texts.unreadable = std::string(unavailable);
  // Failures of the open, the bound and the read collapse into one text for the reader, while the
  // underlying error stays reachable as the cause.
  rule.reword = [unavailable](sys::Error error) {
    return sys::Error::WithCause(std::string(unavailable), std::move(error));
  };
  return rule;
}

fs::RecordRule slotMetadataRule(size_t limit) {
  constexpr std::string_view not_public =
      "Linux slot metadata is not a root-owned 0644 regular file";
  fs::RecordRule rule;
  // With a fixed kind the store would refuse a directory or device itself; accepting any kind lets
  // the judge below refuse it in the metadata's own words.
  rule.kind = fs::FileKind::kAny;
  rule.max_size = limit;
  rule.judge = [not_public](const fs::FileInfo& info) -> sys::Status {
    // The mode must equal 0644 exactly, so a tighter 0600 is refused as well as a looser 0664.
    // Type and mode are tested before the owner, which decides the message when several are wrong.
    if (!info.IsRegular() || info.Perm() != 0644)
      return sys::Fail(sys::Error(std::string(not_public)));
    if (info.uid != 0) return sys::Failf("Linux slot metadata is not owned by root");
    return sys::Ok();
  };
  rule.texts.too_large = "Linux slot metadata exceeds maximum size";
  rule.texts.overflow = rule.texts.too_large;
  rule.texts.alone = true;
  rule.reword = [not_public](sys::Error error) {
    // A link is refused during the open, before the judge can see it, so it is given the judge's
    // text for an entry that is not a regular file.
    if (error.Is(fs::kTrustSymlink)) return sys::Error(std::string(not_public));
    return error;
  };
  return rule;
}

fs::RecordRule installerHelperRule(const std::string& slot) {
  constexpr std::string_view unsafe = "Linux runtime transaction helper is unsafe";
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.owner = fs::OwnedByUser(0);
  rule.forbidden_bits = 022;
  // Root runs the helper: whoever could change it, or a directory it lies in below the slot,
  // could change what root executes.
  rule.ancestors = [slot, unsafe](const std::string& dir, const fs::FileInfo& info) -> sys::Status {
    // Directories above the slot pass unjudged. For slot "/s/a" and helper "/s/a/bin/h", "/s" is
    // skipped while "/s/a" and "/s/a/bin" must be root's and closed to group and other writes.
    if ((dir == slot || pathWithin(slot, dir)) && !rootProtected(info)) {
      return sys::Fail(sys::Error(std::string(unsafe)));
    }
    return sys::Ok();
  };
  rule.texts.unsafe = std::string(unsafe);
  // A helper that changes or cannot be read while it is being digested is reported like a wrong
  // digest, since in either case no digest can be matched to the journal.
  rule.texts.changed = "Linux runtime transaction helper digest does not match its journal";
  rule.texts.unreadable = rule.texts.changed;
  rule.reword = [unsafe](sys::Error error) {
    return sys::Error::WithCause(std::string(unsafe), std::move(error));
  };
  return rule;
}

fs::RecordRule legacyServiceBackupRule(const std::string& directory, uid_t owner, size_t limit) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.owner = fs::OwnedByUser(owner);
  rule.forbidden_bits = 022;
  rule.max_links = 1;
  rule.max_size = limit;
  // Only the backup's own directory is judged: it lies in the state root, which a Standard
  // service user may own, and is the one directory root made for it.
  rule.ancestors = [directory, owner](const std::string& dir,
                                      const fs::FileInfo& info) -> sys::Status {
    // The comparison is by exact string, so `directory` must be spelled as the walk names it,
    // absolute and without a trailing slash. Otherwise no directory matches and this test never
    // runs.
    if (dir == directory && (info.uid != owner || (info.Perm() & 022) != 0)) {
      return sys::Failf(
          "legacy service backup directory {} is not owned by root or is writable by others",
          directory);
    }
    return sys::Ok();
  };
  return rule;
}

fs::RecordRule unregisteredBackupRule(std::optional<size_t> limit, nlink_t max_links) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.owner = fs::OwnedByUser(0);
  rule.forbidden_bits = 022;
  // Zero switches the link test off, as an empty `limit` does the size test; owner and mode are
  // checked regardless. With 2, a file that has a third name is refused.
  rule.max_links = max_links;
  rule.max_size = limit;
  return rule;
}

fs::RecordRule preparationHealthRule(size_t limit,
                                     std::function<sys::Status(const fs::FileInfo&)> owner) {
  fs::RecordRule rule;
  rule.kind = fs::FileKind::kRegular;
  rule.max_size = limit;
  // No after_read check is set, because the runtime may rewrite the report in place while it is
  // open. The caller's judgement of the owner is what ties the file to the reporting process.
  rule.judge = std::move(owner);
  rule.texts.unsafe = "predecessor health unavailable";
  rule.texts.alone = true;
  return rule;
}

}  // namespace harbex::host::trust
