// The readers of disciplines 1 to 3 (trust/rules.hpp names every discipline): the unit file by
// path, and, under the store's rules for them, the recoveries' reader of installer-written JSON
// and the unregistered recovery's descriptor walk.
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
// a regular file only, the open never waiting (boundedPathRule). Errors are the system call's, so
// that "does not exist" can be told apart.
sys::Result<std::string> readUnitFileByPath(const std::string& path);

// Every installer-written file the recoveries read is at most this long.
inline constexpr size_t kLinuxRecoveryMetadataLimit = 256000;

// The trusted open refused the file itself (its type, owner, mode or size), not the way to it.
bool linuxRefusedFile(const sys::Error& error);

// Reads installer-written JSON that root is about to trust: no symbolic link anywhere in the
// path, a root-owned regular file without group or other write permission of at most
// kLinuxRecoveryMetadataLimit bytes, every directory up to "/" root-owned and not writable by
// group or others (freshRecoveryMetadataRule). Returns the decoded document (decoding errors
// unchanged); a missing file keeps its "does not exist" error, and a link on the way is refused
// as a lifecycle path through a link.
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
