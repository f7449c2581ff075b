// Cancellation: a token that commands pass down, cancelled by SIGINT/SIGTERM for the commands
// that have a signal-cancelled context. Waiting on it costs no wake-ups: it is an eventfd that
// becomes readable once, so the main loop can poll it together with other descriptors.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>

#include "sys/error.hpp"

namespace harbex::sys {

class CancelToken {
 public:
  // A token that is never cancelled.
  static CancelToken Never();
  // A fresh token that can be cancelled with Cancel().
  static CancelToken Make();

  void Cancel() const;
  bool Cancelled() const;
  // A descriptor that polls readable once cancelled (-1 for Never()).
  int Fd() const;
  // Sleeps for `d` or until cancelled; returns false when cancelled.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // The error a cancelled operation reports ("context canceled", code kCanceled).
  static Error CanceledError();

 private:
  friend class SignalWatch;
  struct State;
  std::shared_ptr<State> state_;
};

// Installs handlers so that the first SIGINT or SIGTERM cancels `token`, and later ones are
// absorbed, until the returned watch is destroyed (then the dispositions from before the watch,
// normally the defaults, come back). One watch at a time per process.
class SignalWatch {
 public:
  explicit SignalWatch(const CancelToken& token);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::shared_ptr<CancelToken::State> state_;  // kept alive while the handler may use it
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace harbex::sys
