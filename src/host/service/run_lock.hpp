// The per-device run lock: which file a device's host agent locks for the life of `run`, and
// taking it, an exclusive, non-blocking advisory lock on the whole lock file held through one
// open descriptor.
#pragma once

#include <optional>
#include <string>

#include "host/config/agent_config.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"

namespace harbex::host::service {

// The trimmed device id hashed with SHA-256; the first 16 bytes as 32 lower-case hex digits.
// A missing configuration or a blank device id is an error.
sys::Result<std::string> runLockKey(const config::AgentConfig* config);

// HARBEX_RUN_LOCK_FILE (cleaned, not trimmed) when set; else the run-lock root joined with
// "agent-run-<key>.lock". With the file override no key, and so no device id, is needed.
sys::Result<std::string> platformRunLockPath(const config::AgentConfig* config);

// Creates the run-lock directory (0755, root-owned when run as root) and the lock file (0600,
// owned by the service user and that user's primary group when run as root). Returns the path.
sys::Result<std::string> prepareRunLock(const config::AgentConfig* config);

// A held run lock. Release() (or calling the object) gives it up: the first call unlocks and
// closes, every call returns that first result. The file stays with the holder's pid in it.
// Destroying a held lock releases it; the lock also ends with the process, however it ends.
class RunLock {
 public:
  RunLock() = default;
  explicit RunLock(sys::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&& other) noexcept;
  ~RunLock() { (void)Release(); }

  sys::Status Release();
  sys::Status operator()() { return Release(); }
  const std::string& Path() const { return path_; }
  bool Held() const { return fd_.valid(); }

 private:
  sys::UniqueFd fd_;
  std::string path_;
  std::optional<sys::Status> result_;
};

// Takes the lock for the configuration's device without waiting: a second agent for the same
// device fails with "another Harbex host already owns device <id>". The descriptor is
// close-on-exec, so the runtime child never holds the lock on its own.
sys::Result<RunLock> AcquireRunLock(const config::AgentConfig* config);
inline sys::Result<RunLock> AcquireRunLock(const config::AgentConfig& config) {
  return AcquireRunLock(&config);
}

}  // namespace harbex::host::service
