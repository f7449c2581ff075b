// The capture of the predecessor service's explicit native policy, carried into every new main
// service unit and re-checked around each unit change.
#pragma once

#include <string>
#include <vector>

#include "host/config/config.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::host {

struct linuxNativePolicyPreservation {
  std::vector<std::string> environment;  // the carried policy environment, in its fixed order
  std::string path;                      // the explicit policy file; empty: no predecessor
  std::string bytes;                     // a private copy of the file as read
  std::string hash;                      // SHA-256 of bytes (32 raw bytes)
  sys::fs::FileInfo info;                // the file's status after the read

  bool Empty() const { return path.empty(); }
  // Read-only re-checks; both succeed for an empty record.
  sys::Status verify() const;
  sys::Status verifyService(const AgentConfig& config) const;
};

// Reads only. Until the predecessor's unit environment is inspected, every host is taken as
// one without an explicit policy to carry: the result is the empty record.
sys::Result<linuxNativePolicyPreservation> captureLinuxNativePolicyPreservation(
    const AgentConfig* config);

}  // namespace harbex::host
