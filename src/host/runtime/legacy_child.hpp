// Launching the runtime child and waiting for it without waking the agent: the main thread
// blocks in one poll on the cancellation descriptor and the child's exit descriptor, and nothing
// runs periodically.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sys/cancel.hpp"
#include "sys/error.hpp"

namespace harbex::host::runtime {

inline constexpr auto kKilledChildWait = std::chrono::seconds(5);

// Starts `node entry` in `cwd` with exactly `env`, as leader of a new process group sharing the
// agent's standard streams, and waits for its exit (its result) or for `cancel` (the child is
// killed, awaited up to 5 s, and the run counts as a success). The group is killed on every way
// out.
sys::Status runDirectLegacyRuntime(const sys::CancelToken& cancel, const std::string& node,
                                   const std::string& entry, const std::string& cwd,
                                   const std::vector<std::string>& env);

}  // namespace harbex::host::runtime
