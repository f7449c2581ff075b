// What the two halves of the file layer (fs.cpp, fs_trusted.cpp) share and nothing else sees.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "sys/error.hpp"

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

}  // namespace harbex::sys::fs::detail
