// `reconcile-host-state`: reconciliation of the host release state against a release belongs to
// the Windows host; on Linux it always fails and reads or writes nothing.
#pragma once

#include <cstdint>

#include "sys/error.hpp"

namespace harbex::host::lifecycle {

// Fails, with a message naming the sequence-bound form when `release_sequence` is not 0.
sys::Status ReconcileHostStateForRelease(uint64_t release_sequence);

}  // namespace harbex::host::lifecycle
