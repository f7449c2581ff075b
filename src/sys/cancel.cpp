#include "sys/cancel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "sys/fd.hpp"

namespace harbex::sys {

// The eventfd's counter is raised once and never read back, so the descriptor stays readable
// for good and any number of pollers see it. Outside the anonymous namespace, as the token's
// state derives from it; the signal handler sees only this part.
struct CancelCore {
  UniqueFd fd;
  std::atomic<bool> cancelled{false};

  void Cancel() {
    if (cancelled.exchange(true)) return;
    uint64_t one = 1;
    // Async-signal-safe: this runs from the signal handler too.
    while (::write(fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

struct CancelToken::State : CancelCore {};

namespace {

struct timespec toTimespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}

}  // namespace

CancelToken CancelToken::Never() { return CancelToken(); }

CancelToken CancelToken::Make() {
  CancelToken token;
  token.state_ = std::make_shared<State>();
  token.state_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without an eventfd no cancellation can be delivered; a process that cannot get one
  // descriptor cannot do anything useful either.
  if (!token.state_->fd) std::abort();
  return token;
}

void CancelToken::Cancel() const {
  if (state_) state_->Cancel();
}

bool CancelToken::Cancelled() const { return state_ && state_->cancelled.load(); }

int CancelToken::Fd() const { return state_ ? state_->fd.get() : -1; }

bool CancelToken::SleepFor(std::chrono::nanoseconds d) const {
  if (Cancelled()) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + d;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds(0)) return !Cancelled();
    struct timespec ts = toTimespec(left);
    if (!state_) {
      ::nanosleep(&ts, nullptr);  // an interruption just goes round again
      continue;
    }
    struct pollfd pfd = {state_->fd.get(), POLLIN, 0};
    int rc = ::ppoll(&pfd, 1, &ts, nullptr);
    if (rc > 0 || Cancelled()) return false;
  }
}

Error CancelToken::CanceledError() { return Error("context canceled", kCanceled); }

namespace {

// The handler can touch only what is async-signal-safe: a lock-free pointer and the state's
// atomic flag and eventfd write.
std::atomic<CancelCore*> g_watched{nullptr};
std::atomic<bool> g_fired{false};
static_assert(std::atomic<CancelCore*>::is_always_lock_free);

extern "C" void cancelSignalHandler(int) {
  int saved = errno;
  if (!g_fired.exchange(true)) {
    if (CancelCore* core = g_watched.load()) core->Cancel();
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(const CancelToken& token) : state_(token.state_) {
  g_fired.store(false);
  g_watched.store(state_.get());
  struct sigaction action {};
  action.sa_handler = cancelSignalHandler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
}

SignalWatch::~SignalWatch() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  g_watched.store(nullptr);
}

}  // namespace harbex::sys
