// What sys's writers to pipes and sockets share: a scope in which a write to a peer that has
// gone cannot kill the agent with SIGPIPE, whatever disposition the agent set for itself.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace harbex::sys::detail {

// Blocks SIGPIPE for the calling thread while it lives; a SIGPIPE raised meanwhile (a write
// that failed with EPIPE) is dropped before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeBlock() {
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec zero = {0, 0};
      while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

}  // namespace harbex::sys::detail
