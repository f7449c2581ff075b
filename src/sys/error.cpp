#include "sys/error.hpp"

#include <cerrno>
#include <cstring>

namespace harbex::sys {

namespace {

// Go's syscall.Errno texts differ from glibc's strerror in a few places; this table holds the
// ones that a path error of this system can plausibly print. Everything else falls back to
// strerror with its first letter lower-cased, which is what Go's table says for the rest.
const char* goErrnoText(int err) {
  switch (err) {
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case EEXIST:
      return "file exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ELOOP:
      return "too many levels of symbolic links";
    case EINTR:
      return "interrupted system call";
    case ESRCH:
      return "no such process";
    case EINVAL:
      return "invalid argument";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EBUSY:
      return "device or resource busy";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOTEMPTY:
      return "directory not empty";
    case ENAMETOOLONG:
      return "file name too long";
    case EXDEV:
      return "invalid cross-device link";
    case EBADF:
      return "bad file descriptor";
    case EMFILE:
      return "too many open files";
    case ECHILD:
      return "no child processes";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    case EPIPE:
      return "broken pipe";
    case ENXIO:
      return "no such device or address";
    case ENODEV:
      return "no such device";
    case EIO:
      return "input/output error";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  if (const char* text = goErrnoText(err)) return text;
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string message = path.empty() ? fmt::format("{}: {}", op, ErrnoText(err))
                                     : fmt::format("{} {}: {}", op, path, ErrnoText(err));
  return AtPath(std::move(message), err, std::string(path));
}

bool Error::IsNotExist() const { return Is(ENOENT); }

}  // namespace harbex::sys
