// The release sequence that the runtime child is told (HARBEX_RELEASE_SEQUENCE).
#pragma once

#include <cstdint>
#include <string>

namespace harbex::host::release {

// The sequence of the release this process runs, when the release state (or, for a reader that
// may not read it, the runtime attestation) names this executable as both active and desired,
// and a committed installer transaction's slot holds the entry script. Never fails: any doubt
// gives 0, and the child then sees an empty HARBEX_RELEASE_SEQUENCE.
uint64_t platformRuntimeReleaseSequence(const std::string& config_path,
                                        const std::string& entry_path);

}  // namespace harbex::host::release
