// File-safety helpers used wherever the lifecycle code touches root-owned paths, and the
// validation patterns the whole system shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace harbex::host {

sys::Result<std::string> fileSHA256(const std::string& path);
bool pathWithin(const std::string& root, const std::string& path);
sys::Status rejectSymlinkComponents(const std::string& path);
sys::Status ensureDirectoryMode(const std::string& path, mode_t mode);

// "^\d+\.\d+\.\d+(?:-[A-Za-z0-9.-]+)?$" and "^[a-f0-9]{64}$", anchored to the whole string.
bool matchesVersionPattern(std::string_view s);
bool matchesSHA256HexPattern(std::string_view s);

}  // namespace harbex::host
