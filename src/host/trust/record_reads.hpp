// Where each read of a root-owned record goes. A record is read through exactly one of these
// disciplines, the one its owner prescribes; no module opens a record by hand:
//
//  1. By path and bounded: sys::fs::ReadBounded (links followed unless the caller says not to,
//     non-blocking, regular files only, within a bound). The configuration, the release state of
//     a non-root caller, the activation journal, the installer's journal outside the recoveries,
//     the health file (without following a final link) and the unit files read for service
//     status, registration and the updater (readUnitFileByPath below).
//  2. The link-free status walk, then the read: readLinuxFreshTrustedJSON below, the recoveries'
//     reader of installer-written JSON (the fresh-install receipt, the installer's journal and
//     lock owner file; the unregistered recovery's own record).
//  3. The descriptor walk that judges every ancestor and compares device and inode afterwards:
//     linuxUnregisteredReadFile below, for what the unregistered-install recovery compares (the
//     recovery judges the ancestors, as only it knows whose state root is whose).
//  4. The trusted open and read of sys::fs (OpenTrusted + ReadTrusted): the link-free open from
//     "/" that judges the file on its descriptor and refuses a change during the read. The
//     protected reads of the native-policy code (the policy snapshot, the main unit file) are
//     built on it, and so shall the protected read of the readback channel, in this module.
//  5. The activation-file read with a required owner, for the native-policy journals, receipts,
//     control files and drop-ins: to be added here, on the trusted open and read.
#pragma once

#include <cstddef>
#include <string>

#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"

namespace harbex::host::trust {

// A unit file is a few kilobytes; the bound only keeps a planted giant from filling memory.
inline constexpr size_t kMaxUnitFileBytes = 1 << 20;

// A unit file read by path (links followed, as systemd follows them): within kMaxUnitFileBytes,
// a regular file only, the open never waiting. Errors are sys::fs::ReadBounded's, so that "does
// not exist" can be told apart.
sys::Result<std::string> readUnitFileByPath(const std::string& path);

// Every installer-written file the recoveries read is at most this long.
inline constexpr size_t kLinuxRecoveryMetadataLimit = 256000;

// The trusted open refused the file itself (its type, owner, mode or size), not the way to it.
bool linuxTrustRefusedFile(const sys::Error& error);

// Reads installer-written JSON that root is about to trust: no symbolic link anywhere in the
// path, a root-owned regular file without group or other write permission of at most
// kLinuxRecoveryMetadataLimit bytes, every directory up to "/" root-owned and not writable by
// group or others. Returns the decoded document (decoding errors unchanged); a missing file
// keeps its "does not exist" error.
sys::Result<sys::Json> readLinuxFreshTrustedJSON(const std::string& path);

struct linuxUnregisteredFile {
  std::string Bytes;
  sys::fs::FileInfo Info;
};

// Reads a file the unregistered-install recovery compares: a canonical absolute path opened
// without links from "/", every directory passed to `judge` (whose failure refuses the read
// with its own message), the file a regular one without
// group or other write permission (and root's when `root_owner_required`) of at most
// kLinuxRecoveryMetadataLimit bytes, unchanged during the read and still the same device and
// inode at its path afterwards.
sys::Result<linuxUnregisteredFile> linuxUnregisteredReadFile(const std::string& path,
                                                             const sys::fs::DirJudge& judge,
                                                             bool root_owner_required);

}  // namespace harbex::host::trust
