// The per-device run lock: which file a device's host agent locks for the life of `run`.
#pragma once

#include <string>

#include "host/config/config.hpp"
#include "sys/error.hpp"

namespace harbex::host::service {

// The trimmed device id hashed with SHA-256; the first 16 bytes as 32 lower-case hex digits.
// A missing configuration or a blank device id is an error.
sys::Result<std::string> runLockKey(const config::AgentConfig* config);

// HARBEX_RUN_LOCK_FILE (cleaned, not trimmed) when set; else the run-lock root joined with
// "agent-run-<key>.lock". With the file override no key, and so no device id, is needed.
sys::Result<std::string> platformRunLockPath(const config::AgentConfig* config);

}  // namespace harbex::host::service
