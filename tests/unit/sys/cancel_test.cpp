/*
 * Exercises cancellation as a poller, a sleeper and a signal see it. Tokens are cancelled from a
 * second thread, directly or by raised signals, and the tests then look at the flag, the
 * descriptor and the result of SleepFor.
 */
#include "sys/cancel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace harbex::sys {
namespace {

using namespace std::chrono_literals;

bool readable(int fd, int timeout_ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return ::poll(&pfd, 1, timeout_ms) == 1;
}

TEST(Cancel, TokenWakesAPollerOnceCancelled) {
  CancelToken token = CancelToken::Make();
  ASSERT_GE(token.Fd(), 0);
  EXPECT_FALSE(token.Cancelled());
  EXPECT_FALSE(readable(token.Fd(), 0));
  // The thread cancels through a copy, so the wake-up below shows that copies share one state.
  std::thread canceller([copy = token] {
    std::this_thread::sleep_for(50ms);
    copy.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(readable(token.Fd(), 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(token.Cancelled());
  token.Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(readable(token.Fd(), 0));
  EXPECT_TRUE(readable(token.Fd(), 0));  // stays readable for every later poller
}

TEST(Cancel, SleepForEndsEarlyOnCancel) {
  CancelToken token = CancelToken::Make();
  EXPECT_TRUE(token.SleepFor(20ms));
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.SleepFor(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  // After a cancel even a zero sleep returns false: the result reports cancellation, not elapsed
  // time.
  EXPECT_FALSE(token.SleepFor(0ns));
}

TEST(Cancel, NeverIsNeverCancelled) {
  CancelToken never = CancelToken::Never();
  EXPECT_EQ(never.Fd(), -1);
  never.Cancel();
  EXPECT_FALSE(never.Cancelled());
  EXPECT_TRUE(never.SleepFor(1ms));
  Error e = CancelToken::CanceledError();
  EXPECT_EQ(e.Message(), "context canceled");
  EXPECT_TRUE(e.IsCanceled());
}

TEST(Cancel, SignalWatchCancelsOnFirstSignalAndAbsorbsTheRest) {
  struct sigaction before;
  ::sigaction(SIGTERM, nullptr, &before);
  CancelToken token = CancelToken::Make();
  {
    SignalWatch watch(token);
    // raise() returns only after a handler has run in this thread, so the token can be checked
    // without waiting.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(token.Cancelled());
    EXPECT_TRUE(readable(token.Fd(), 0));
    // Later signals neither end the process nor do anything else.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
  }
  struct sigaction after;
  ::sigaction(SIGTERM, nullptr, &after);
  // The watch has left its scope, so the disposition found before it must be back.
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // A new watch must work after an earlier one has gone, here with SIGINT first.
  CancelToken second = CancelToken::Make();
  SignalWatch watch(second);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(second.Cancelled());
}

}  // namespace
}  // namespace harbex::sys
