// Plants a symbolic link at each component of a path in turn, the way a user who can write one
// of its directories would, so that a test can check that root refuses the path without acting
// on what the link points to.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace harbex::testing {

// For each component of `rel` (a relative path under the existing directory `base`), from the
// first to the last: empties `base`, calls `build` (which must create the whole tree, so that
// every component exists), moves the component aside to "<component>.decoy", puts a link to
// the decoy in its place and calls `check(link, decoy)`.
inline void forEachComponentAsLink(
    const std::string& base, const std::string& rel, const std::function<void()>& build,
    const std::function<void(const std::string& link, const std::string& decoy)>& check) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> prefixes;
  std::string prefix = base;
  for (const auto& part : stdfs::path(rel)) {
    prefix += "/" + part.string();
    prefixes.push_back(prefix);
  }
  for (const std::string& link : prefixes) {
    for (const auto& entry : stdfs::directory_iterator(base)) stdfs::remove_all(entry.path());
    build();
    const std::string decoy = link + ".decoy";
    ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(link))) << link;
    stdfs::rename(link, decoy);
    stdfs::create_symlink(decoy, link);
    SCOPED_TRACE("link at " + link);
    check(link, decoy);
  }
}

// The permission bits and owner of a path, not following a link, for before/after comparisons.
struct Mark {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Mark&) const = default;
};
inline Mark markOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

}  // namespace harbex::testing
