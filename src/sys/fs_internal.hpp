// What the parts of the file layer (fs.cpp, fs_trusted.cpp, fs_first.cpp) share and nothing else
// sees.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::sys::fs::detail {

// Runs a system call again for as long as a signal interrupts it.
template <typename F>
int retryEintr(F&& call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Go's PathError: "op path: text".
inline std::unexpected<Error> pathError(std::string_view op, std::string_view path, int err) {
  return std::unexpected(Error::FromErrno(op, path, err));
}

// readlinkat(dir, name) into a buffer grown until the whole target fits; `path` names the link
// in the error ("readlink <path>: ...").
inline Result<std::string> readLink(int dir, const char* name, std::string_view path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return pathError("readlink", path, errno);
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// What a writer killed before its rename leaves: a file, or a directory (which goes only while
// empty).
enum class TemporaryKind { kFile, kDirectory };

// The one rule by which a writer removes another's temporary `name` in the opened directory
// `dir`: reached without following a link, of the kind expected (a file: regular with a single
// link), owned by `owner` or by this process (which created it before any owner change), its
// flock free (every writer holds its temporary locked for as long as it lives), and still the
// entry of that name once locked. Says whether it removed it.
bool removeDeadTemporary(const TrustedFile& dir, const std::string& name, uid_t owner,
                         TemporaryKind kind);

// `name` in `dir`, for messages.
inline std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// One path component: not empty, not "." or "..", no "/".
inline bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Judges a file opened by OpenTrusted on its status (file.info) as `options` asks, in this order:
// type, owner, mode, links, size; each refusal carries its kTrust* code and file.path.
Status judgeFinal(const TrustedFile& file, const TrustOptions& options);

// One durable step about to happen (fs_first.cpp): the armed crash seam (faults) fails it with
// EIO, reading "<op> <path>: input/output error", or kills the process just before it.
Status durable(faults::Step step, std::string_view op, const std::string& path);

// Calls the test hook, when one is set, at `point` (sys/fs.hpp, namespace testing).
void FireHook(testing::Point point, const std::string& path);

}  // namespace harbex::sys::fs::detail
