// The read disciplines of root-owned records, as rules of the protected-record store
// (sys/fs_store.hpp). A record is read under exactly one of them, the one its owner prescribes;
// no module opens a record by hand:
//
//  1. By path and bounded: boundedPathRule below (sys::fs::ReadBoundedFile's read: links
//     followed unless the caller says not to, non-blocking, regular files only, within a bound).
//     The configuration, the release state and the activation journal of a non-root caller
//     (rootOnlyStateRule), the installer's journal outside the recoveries, the health file of the
//     readiness wait and the unit files read for service status, registration and the updater
//     (readUnitFileByPath, record_reads.hpp).
//  2. The recoveries' reader of installer-written JSON: freshRecoveryMetadataRule below, read by
//     readLinuxFreshTrustedJSON (record_reads.hpp) for the fresh-install receipt, the installer's
//     journal and lock owner file and the unregistered recovery's own record.
//  3. The descriptor walk that judges every ancestor and compares device and inode afterwards:
//     unregisteredContextRule below, read by linuxUnregisteredReadFile (record_reads.hpp), for
//     what the unregistered-install recovery compares (the recovery judges the ancestors, as
//     only it knows whose state root is whose).
//  4. The protected file of the readback probes: protectedFileRule below, link-free from "/"
//     with "/" and every directory on the way root's and closed to group and other writes, the
//     file root's (or one service user's) with one link, and nothing of its status changed by
//     the read. The native-policy snapshots of the policy file and the main unit file
//     (policy/predecessor.hpp) are the same walk with a judgement of the file only:
//     nativePolicyFileRule and protectedUnitFileRule below.
//  5. The activation file with a required owner pair: activationFileRule below, for the
//     native-policy journals, receipts, control files, markers, drop-ins and archives, and the
//     installer journals and high-water file that the uninstall retry proves.
//  6. The install source: installSourceRule below, link-free from "/", judged as the source of
//     a production install is, for the main unit file the fresh-install recovery removes by.
//  7. The device identity, which lies where a Standard service user may plant anything:
//     deviceIdentityRule below, link-free from "/", a regular file with one link.
//  8. The release state and the activation journal as root reads them: rootOnlyStateRule below,
//     link-free from "/", root's with one link and closed to group and other writes.
//  9. The public runtime attestation: runtimeAttestationRule below, link-free from "/" with every
//     directory on the way a trusted public one, the file judged as its writer judges it.
// 10. The release slot metadata, in its slot directory opened link-free: slotMetadataRule below.
// 11. The installer's transaction helper, digested before root trusts or runs it:
//     installerHelperRule below, root's, as is every directory from its slot down to it.
// 12. The legacy service backup a restore installs as root's unit: legacyServiceBackupRule below.
// 13. The baseline backups the unregistered-install recovery loads and digests:
//     unregisteredBackupRule below.
// 14. The runtime's health file as the native-policy preparation opens it: preparationHealthRule
//     below, link-free from "/", its owner judged against the process that reports, and then
//     read as the runtime's rewrite in place leaves it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::trust {

// Discipline 1: opened by its path (links followed, or all but a final one when
// `follow_final_link` is false), non-blocking, a regular file of at most `limit` bytes, refused
// in sys::fs words ("<path> is not a regular file", "<path> is larger than <limit> bytes").
// Open and read errors are the system call's, so that "does not exist" can be told apart.
sys::fs::RecordRule boundedPathRule(size_t limit, bool follow_final_link = true);

// A judge of directories on a walk: a real directory of root's that neither group nor others
// may write, else `refusal`.
sys::fs::DirJudge rootDirectoryJudge(std::string refusal);

// Discipline 2: link-free from "/", a regular file of root's, not writable by group or others,
// of at most `limit` bytes ("fresh install recovery metadata is not a root-owned bounded regular
// file", also for one that grew past the bound during the read), and only then "/" and every
// directory on the way root's and not writable by group or others ("fresh install recovery
// metadata has an untrusted parent"). Open errors, "does not exist" and a link on the way
// included, come back unchanged.
sys::fs::RecordRule freshRecoveryMetadataRule(size_t limit);

// Discipline 3: link-free from "/" with every directory on the way passed to `judge` (whose
// refusal stands as it is), a regular file not writable by group or others (and root's when
// `root_owner_required`) of at most `limit` bytes ("unregistered context is not a bounded
// protected regular file"), unchanged by the read ("unregistered context changed during its
// protected read"; a read that fails or overflows, "unregistered context could not be read
// safely"). Other open errors come back unchanged.
sys::fs::RecordRule unregisteredContextRule(size_t limit, const sys::fs::DirJudge& judge,
                                            bool root_owner_required);

// The source ownership checks of a production install, which the install recoveries also
// apply to the installer's helper, backups and an existing unit file: a regular file
// ("production Linux host source must be a regular non-symlink file"), owned by uid 0 ("... must
// be owned by root"), not writable by group or others ("... must not be group/world writable"),
// and, with `limit`, of at most that many bytes (refused in sys::fs words). Open errors come
// back unchanged.
sys::fs::RecordRule installSourceRule(std::optional<size_t> limit = std::nullopt);

// Discipline 5: a regular file of exactly uid:gid with one link, not writable by group or
// others, of at most `limit` bytes, and the same single-linked file (device, inode, mode, owner,
// group) of the same size after the read. Its refusals read "unsafe activation file" (its status)
// and "activation file changed" (the read); open errors, "does not exist" included, come back
// unchanged.
sys::fs::RecordRule activationFileRule(uid_t uid, gid_t gid, size_t limit);

// The directory an activation file is created in (or a socket judged in): owned by uid:gid and
// not writable by group or others, else "parent protection unsafe".
sys::fs::RecordRule activationParentRule(uid_t uid, gid_t gid);

// A directory the activation snapshots: owned by uid:gid and not writable by group or others
// (with `strict`, no group or other permission bit at all), else "directory owner or protection
// unsafe".
sys::fs::RecordRule activationDirectoryRule(uid_t uid, gid_t gid, bool strict);

// Discipline 4: "/" root's and not writable by group or others ("untrusted filesystem root"),
// every directory on the way too ("untrusted protected path ancestor"; with
// `installer_temporary`, "/tmp" may be root's sticky 01777), the file regular, root's (any group)
// or exactly `other_owner`'s, with one link, not writable by group or others and at most `limit`
// bytes ("not a bounded protected regular file"), and every field of its status the same after
// the read ("protected file changed during read", also for a read that fails or overflows).
sys::fs::RecordRule protectedFileRule(size_t limit, bool installer_temporary = false,
                                      const std::optional<sys::fs::FileOwner>& other_owner = {});

// The operator's policy file as the native-policy capture snapshots it: link-free from "/", a
// regular file of any owner and mode with one link and at most `limit` bytes ("native policy must
// be a bounded regular non-linked file"), the same single-linked file of the same size after the
// read ("native policy changed while reading", also for one that grew past the bound). Open
// errors read "native policy preservation unavailable: explicit file cannot be read safely: "
// and the error.
sys::fs::RecordRule nativePolicyFileRule(size_t limit);

// The main unit file as the native-policy code reads it: link-free from "/", a regular file of
// root's with one link, not writable by group or others, of at most `limit` bytes ("predecessor
// service unit is not protected and lifecycle-owned"), the same single-linked file of the same
// size after the read ("predecessor service unit changed while reading"). Open errors come back
// unchanged, so that a missing unit reads as "does not exist".
sys::fs::RecordRule protectedUnitFileRule(size_t limit);

// Discipline 7, for the identity at `path` (as the caller names it): a regular file with one link
// ("identity file %s is not a single-link regular file") of at most `limit` bytes ("identity file
// %s is larger than %d bytes", also for one that grows past the bound), unchanged by the read
// ("identity file %s changed while reading"). A link on the way is refused as a lifecycle path
// through a link; other open and read errors come back unchanged.
sys::fs::RecordRule deviceIdentityRule(const std::string& path, size_t limit);

// Discipline 8, for the state file at `path` (as the caller names it): a regular file of root's
// with one link, not writable by group or others ("refusing root-only state file %s that is not
// a single-link regular file owned by root without group or other write permission"), of at most
// `limit` bytes ("refusing root-only state file %s larger than %d bytes"), unchanged by the read
// ("refusing root-only state file %s that changed while reading"). "Does not exist" comes back
// unchanged; any other open or read error reads "refusing root-only state file %s that cannot be
// opened without following links: <error>". For a caller that is not root (`as_root` false),
// the ordinary read of discipline 1 instead, with the same refusal of a size over the bound.
sys::fs::RecordRule rootOnlyStateRule(const std::string& path, size_t limit, bool as_root);

// Discipline 9: every directory on the way a trusted public one (judgeTrustedPublicDirectory
// with the attestation's texts, whose refusal stands), the file judged by `public_file` (its
// writer's check of a public file, whose refusal stands) and of at most `limit` bytes. Every
// other failure (an open or read error, a size over the bound, a file that changed) reads
// "runtime attestation is unavailable", the error its cause.
sys::fs::RecordRule runtimeAttestationRule(
    size_t limit, std::function<sys::Status(const sys::fs::FileInfo&)> public_file);

// Discipline 10, read in the slot directory: whatever the entry is, it must be a regular file of
// mode 0644 ("Linux slot metadata is not a root-owned 0644 regular file"; also for a link, which
// is not followed) owned by root ("Linux slot metadata is not owned by root"), of at most `limit`
// bytes ("Linux slot metadata exceeds maximum size"). Other errors come back unchanged. The
// judge is the rule's `judge`, so that a status taken before the read is judged alike.
sys::fs::RecordRule slotMetadataRule(size_t limit);

// Discipline 11, for a helper in `slot`: every directory from `slot` down to the helper, and the
// helper, root's and not writable by group or others; the helper a regular file. A refusal, or
// an open that fails, reads "Linux runtime transaction helper is unsafe" (the error its cause);
// a failed or changed digest "Linux runtime transaction helper digest does not match its
// journal".
sys::fs::RecordRule installerHelperRule(const std::string& slot);

// Discipline 12, for a backup in `directory` (absolute): link-free from "/", that directory owned
// by `owner` and not writable by group or others ("legacy service backup directory %s is not
// owned by root or is writable by others"), the file a regular one of `owner`'s with one link,
// not writable by group or others, of at most `limit` bytes, refused in sys::fs words.
sys::fs::RecordRule legacyServiceBackupRule(const std::string& directory, uid_t owner,
                                            size_t limit);

// Discipline 13: link-free from "/", a regular file of root's not writable by group or others,
// with at most `max_links` links (0: any number) and, with `limit`, of at most that many bytes,
// refused in sys::fs words; errors unchanged.
sys::fs::RecordRule unregisteredBackupRule(std::optional<size_t> limit, nlink_t max_links = 0);

// Discipline 14, for sys::fs::OpenRecord (the runtime rewrites the report in place, so its reader
// takes what its own read finds): whatever the entry is, it must be a regular file of at most
// `limit` bytes ("predecessor health unavailable"), then pass `owner` (the caller's judgement
// against the reporting process, whose refusal stands). Open errors come back unchanged.
sys::fs::RecordRule preparationHealthRule(
    size_t limit, std::function<sys::Status(const sys::fs::FileInfo&)> owner);

}  // namespace harbex::host::trust
