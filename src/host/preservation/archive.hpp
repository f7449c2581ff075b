// The terminal archive of a preparation that the activation recovery closed early: before a new
// preparation can create its journals, the closed attempt is proven to be an observation-only
// attempt of this profile with the predecessor back as it was, copied durably into a fresh
// archive under the private history directory, and only then removed from its place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/records/activation.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::preservation {

inline constexpr std::string_view kLinuxPolicyTerminalArchiveSchema =
    "harbex.native-policy-terminal-archive.v1";
inline constexpr std::string_view kLinuxPolicyTerminalArchivePrefix = "activation-recovered-";

// Copies each snapshotted file (uid:gid, 0600, still as snapshotted) into a new archive
// directory in `history` (uid:gid, 0700), records the copies in "archive.json", removes the
// sources while they still match their snapshots and marks the archive "completed".
// `archive_directory` is set as soon as the archive exists, also when a later step fails.
// `history` and the sources' directories are the command's (`places`).
sys::Status archiveLinuxPolicyTerminalFiles(
    const sys::fs::PlanDirectories& places,
    const std::vector<records::linuxPolicyActivationFile>& files, const std::string& history,
    uid_t uid, gid_t gid, std::string& archive_directory);

// Archives the recovered attempt of the configuration's profile whose preservation journal is
// `journal_path`, under the preservation lock (taken and released here).
sys::Status archiveLinuxPolicyRecoveredAttempt(const sys::fs::PlanDirectories& places,
                                               const config::AgentConfig& config,
                                               const std::string& journal_path);

}  // namespace harbex::host::preservation
