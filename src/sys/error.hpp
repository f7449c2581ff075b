// Errors are values. An Error carries the text exactly as the command line will print it, the
// errno of the failing system call (0 when none), and optionally the error it wraps, so that a
// caller can ask whether a failure was, somewhere down the chain, "no such file" or a
// cancellation without parsing text.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace harbex::sys {

// Codes that are not errnos. Negative so they never collide with one.
inline constexpr int kCanceled = -1;          // the command's context was cancelled
inline constexpr int kDeadlineExceeded = -2;  // a deadline ran out

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // A formatted message without cause.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // A system call's failure, printed the way path errors print: "open /x: no such file or
  // directory". `op` is the operation and `path` its subject; an empty path leaves it out.
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  // Wraps `cause` (Go's "%w"): the message is `message` exactly as given (it normally already
  // contains the cause's text), and the cause stays reachable for Is().
  static Error WithCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // "prefix: <cause text>", keeping the cause.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string message = fmt::format("{}: {}", prefix, cause.message_);
    return WithCause(std::move(message), std::move(cause));
  }

  // A failure about one path (Go's PathError.Path): the message as given, the code, and the path
  // it concerns, so that a caller can put the path into a message of its own.
  // `cause`, when given, stays reachable for Is() and Find().
  static Error AtPath(std::string message, int code, std::string path,
                      const Error* cause = nullptr) {
    Error e(std::move(message), code);
    e.path_ = std::move(path);
    if (cause != nullptr) e.cause_ = std::make_shared<const Error>(*cause);
    return e;
  }

  const std::string& Message() const { return message_; }
  // The code of this error itself (errno, kCanceled, ... or 0).
  int Code() const { return code_; }
  // The path this error itself concerns (set by FromErrno and AtPath), or empty.
  const std::string& Path() const { return path_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `code`.
  bool Is(int code) const { return Find(code) != nullptr; }
  // The first error of the chain, this one included, that carries `code`; null when none does.
  const Error* Find(int code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->code_ == code) return e;
    }
    return nullptr;
  }
  bool IsNotExist() const;  // ENOENT anywhere in the chain
  bool IsCanceled() const { return Is(kCanceled); }

 private:
  std::string message_;
  int code_ = 0;
  std::string path_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that stopped it. It must be looked at: a result dropped on the floor is
// a compile error, since a dropped error is a failure reported as success.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// The result of an operation that produces nothing but may fail.
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::Format(format, std::forward<Args>(args)...));
}

// Lower-case errno text as Go prints it ("no such file or directory", "permission denied").
std::string ErrnoText(int err);

// A step's outcome as Go's %v prints an error: "<nil>" when it succeeded.
template <class T>
std::string OutcomeText(const Result<T>& result) {
  return result ? std::string("<nil>") : result.error().Message();
}

}  // namespace harbex::sys

// Evaluates a Result/Status expression; on failure returns its error from the enclosing function,
// otherwise yields the value (nothing for a Status). Usage:
//   auto text = HX_TRY(sys::ReadFile(path));
//   HX_TRY(sys::Ok());
#define HX_TRY(...)                                                                 \
  ({                                                                                \
    auto&& hx_try_result_ = (__VA_ARGS__);                                          \
    if (!hx_try_result_) return std::unexpected(std::move(hx_try_result_).error()); \
    std::move(hx_try_result_).value();                                              \
  })
