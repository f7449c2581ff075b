// Runs a piece of a test in a child process with a mount namespace of its own and a fresh
// tmpfs over /tmp, so that the test can give /tmp (and everything under it) whatever owner and
// mode it needs, the trusted ancestry of a protected read included, without touching the
// machine's /tmp.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace harbex::testing {

inline bool canUsePrivateTmp() { return ::geteuid() == 0; }

// Empties the private /tmp (the mount point itself stays) and gives it mode 0755 again.
inline void clearPrivateTmp() {
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    std::filesystem::remove_all(entry.path());
  }
  ::chmod("/tmp", 0755);
}

// The texts `body` returns, computed in the child. An empty vector with a failure recorded
// when the namespace could not be made.
inline std::vector<std::string> inPrivateTmp(
    const std::function<std::vector<std::string>()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") != 0) {
      out = "\x01namespace unavailable";
    } else {
      for (const std::string& line : body()) out += line + '\x1e';
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string in;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) in.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child ended abnormally";
    return {};
  }
  if (in.starts_with('\x01')) {
    ADD_FAILURE() << in.substr(1);
    return {};
  }
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < in.size();) {
    size_t end = in.find('\x1e', pos);
    lines.push_back(in.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace harbex::testing
