/*
 * Locates an installed Node binary and agent entry script by building two ordered candidate lists
 * and taking from each the first path that exists and is not a directory. An environment override
 * leads each list, ahead of the installation paths. The lists are searched independently, so the
 * two results may come from different roots and either may be empty.
 */
#include "host/runtime.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "host/capabilities.hpp"
#include "host/config.hpp"
#include "sys/text.hpp"

namespace harbex::host {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Matches of `pattern` in descending byte order. "*" stays within one path element and also
// matches a leading dot; a pattern error or no match adds nothing.
void appendGlobDescending(const char* pattern, std::vector<std::string>& out) {
  glob_t g{};
  if (::glob(pattern, GLOB_PERIOD | GLOB_NOSORT, nullptr, &g) == 0) {
    std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    // This order decides which runtime firstExisting meets first, for example node-v22.1.0 before
    // node-v20.9.0.
    std::sort(matches.begin(), matches.end(), std::greater<>());
    out.insert(out.end(), matches.begin(), matches.end());
  }
  ::globfree(&g);
}

}  // namespace

std::vector<std::string> legacyNodeCandidates() {
  std::vector<std::string> out;
  if (std::string v = env("HARBEX_LEGACY_NODE"); !v.empty()) out.push_back(v);
  appendGlobDescending("/opt/harbex/runtimes/node-v*-linux-*/bin/node", out);
  // Each call sorts only its own matches, so every one found above stays ahead of these.
  appendGlobDescending("/opt/tovrel/runtimes/node-v*-linux-*/bin/node", out);
  return out;
}

std::vector<std::string> legacyEntryCandidates() {
  std::vector<std::string> out;
  if (std::string v(sys::TrimSpace(env("HARBEX_LEGACY_AGENT_ENTRY"))); !v.empty()) {
    out.push_back(v);
  }
  auto config = LoadAgentConfig();
  // A config that fails to load takes the else branch, like an unprivileged profile.
  if (config && isPrivilegedProfile(*config)) {
    out.insert(out.end(), {"/opt/harbex/pro/current/dist/src/agent-cli.js",
                           "/opt/harbex/pro-bootstrap/current/dist/src/agent-cli.js",
                           "/opt/tovrel/pro/current/dist/src/agent-cli.js"});
  } else {
    out.insert(out.end(), {"/opt/harbex/current/dist/src/agent-cli.js",
                           "/opt/tovrel/current/dist/src/agent-cli.js"});
  }
  return out;
}

std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    struct stat st {};
    // stat follows links, so a dangling "current" link makes its candidate fail and the search
    // moves on.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return {};
}

std::pair<std::string, std::string> DiscoverLegacyRuntime() {
  return {firstExisting(legacyNodeCandidates()), firstExisting(legacyEntryCandidates())};
}

}  // namespace harbex::host
