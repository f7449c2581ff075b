// File-safety helpers used wherever the lifecycle code touches root-owned paths, and the
// validation patterns the whole system shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::host::trust {

sys::Result<std::string> fileSHA256(const std::string& path);
bool pathWithin(const std::string& root, const std::string& path);
sys::Status rejectSymlinkComponents(const std::string& path);
sys::Status ensureDirectoryMode(const std::string& path, mode_t mode);

// The refusal of a lifecycle path that passes through a symbolic link, from an error of the
// trusted open (sys::fs::kTrustSymlink): "refusing lifecycle path through symlink: %s" naming
// the link. Any other error comes back unchanged.
sys::Error lifecyclePathError(const sys::Error& error);
// The same refusal for `link` (absolute), a link found by a status taken without following it.
sys::Error lifecycleLinkRefusal(const std::string& link);

// Opens the directory `path` without following a link anywhere in it, creating it with `mode`
// and its missing parents with `parent_mode` (both subject to the creation mask) when missing.
// A link is refused with lifecyclePathError's text. The descriptor is what later owner and mode
// changes, and files made in it, go through.
sys::Result<sys::fs::TrustedFile> openLifecycleDirectory(const std::string& path, mode_t mode,
                                                         mode_t parent_mode = 0755);

// "^\d+\.\d+\.\d+(?:-[A-Za-z0-9.-]+)?$" and "^[a-f0-9]{64}$", anchored to the whole string.
bool matchesVersionPattern(std::string_view s);
bool matchesSHA256HexPattern(std::string_view s);

}  // namespace harbex::host::trust
