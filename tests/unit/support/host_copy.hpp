// A private copy of a host file (an executable the tests run, such as the host's node) for tests
// that need it in a tree of their own. The host's file is only ever read: a hard link would give
// it a second link and a new change time for as long as the test runs, and whatever inspects it
// meanwhile (a prepare of the project's own e2e or command-line runs on the same machine, which
// refuses a node image with two links) would see a host changed by a unit test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace harbex::testing {

// A copy of a large host file is made once and shared by every case of the test binary (ctest
// runs each case as a process of its own): it is kept in `cache_dir` under a name of the host
// file's identity (device, inode, size, modification time), so a host file changed or replaced
// later gets a copy of its own. It appears there whole or not at all: it is written under a
// temporary name and renamed into place, and a process that loses the race to another renames
// the same bytes over the same name. When `cache_dir` cannot be written, the copy goes to
// `fallback` (a path in the caller's own tree) instead. Returns the copy's path, or "" with a
// failure recorded.
inline std::string SharedHostCopy(const std::string& host, const std::string& cache_dir,
                                  const std::string& fallback) {
  namespace stdfs = std::filesystem;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ADD_FAILURE() << "no regular host file " << host;
    return "";
  }
  const std::string name = stdfs::path(host).filename().string() + "-" + std::to_string(st.st_dev) +
                           "-" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) +
                           "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
  const std::string cached = cache_dir + "/" + name;
  struct stat have;
  if (::stat(cached.c_str(), &have) == 0 && S_ISREG(have.st_mode) && have.st_size == st.st_size) {
    return cached;
  }
  std::error_code ec;
  stdfs::create_directories(cache_dir, ec);
  std::string tmp = cached + ".XXXXXX";
  const int fd = ec ? -1 : ::mkstemp(tmp.data());
  if (fd >= 0) {
    ::close(fd);
    const bool copied = stdfs::copy_file(host, tmp, stdfs::copy_options::overwrite_existing, ec) &&
                        !ec && ::chmod(tmp.c_str(), st.st_mode & 07777) == 0 &&
                        ::rename(tmp.c_str(), cached.c_str()) == 0;
    if (copied) return cached;
    ::unlink(tmp.c_str());
  }
  // A cache that cannot be written (a read-only build tree): a copy of the caller's own.
  ec.clear();
  stdfs::create_directories(stdfs::path(fallback).parent_path(), ec);
  if (ec || !stdfs::copy_file(host, fallback, ec) || ec ||
      ::chmod(fallback.c_str(), st.st_mode & 07777) != 0) {
    ADD_FAILURE() << "cannot copy " << host << " to " << fallback << ": " << ec.message();
    return "";
  }
  return fallback;
}

// The properties of a host file that no test may change, as they are now.
struct HostFileMark {
  nlink_t links = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
  timespec ctime{};
};

inline HostFileMark MarkHostFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return {};
  }
  return {st.st_nlink, st.st_mode, st.st_uid, st.st_gid, st.st_mtim, st.st_ctim};
}

}  // namespace harbex::testing
