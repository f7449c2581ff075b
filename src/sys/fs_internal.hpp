// What the two halves of the file layer (fs.cpp, fs_trusted.cpp) share and nothing else sees.
#pragma once

#include <cerrno>
#include <expected>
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

}  // namespace harbex::sys::fs::detail
