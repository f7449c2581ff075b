// `rollback-host`: points the release state back at an admitted release (the active one, else the
// previous one, chosen by digest) and hands it to the activation, without an installer
// transaction binding.
#pragma once

#include <string>

#include "host/lifecycle/activation.hpp"
#include "sys/error.hpp"
#include "sys/time.hpp"

namespace harbex::host::lifecycle {

// The digest is taken exactly as given: 64 lower-case hexadecimal digits. The new desired
// release is written before the activation runs and stays when it fails.
sys::Result<HostActivationResult> RollbackHost(const std::string& sha256, sys::Duration delay,
                                               const HostActivationTiming& timing = {});

}  // namespace harbex::host::lifecycle
