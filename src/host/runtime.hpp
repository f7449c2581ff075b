// Where the device runtime lives: the node executable and the entry script that `run` starts,
// and that Reconcile reports in the Status paths.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace harbex::host {

// Node executables in the order they are tried: HARBEX_LEGACY_NODE unchanged, then the bundled
// runtimes under /opt/harbex and /opt/tovrel, each in descending byte order of the path.
std::vector<std::string> legacyNodeCandidates();

// Entry scripts in the order they are tried: HARBEX_LEGACY_AGENT_ENTRY trimmed, then the
// install directories of the loaded configuration's profile (Standard when it does not load).
std::vector<std::string> legacyEntryCandidates();

// The first non-empty candidate whose status can be taken (following links) and that is not a
// directory; "" when there is none.
std::string firstExisting(const std::vector<std::string>& candidates);

// (node executable, entry script); either is "" when nothing usable exists. Evaluated afresh on
// every call, so a runtime installed while `run` waits is found at the next restart.
std::pair<std::string, std::string> DiscoverLegacyRuntime();

}  // namespace harbex::host
