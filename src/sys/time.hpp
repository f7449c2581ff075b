// Time stamps and durations in Go's text forms, and the clock that logic takes as a parameter.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "sys/cancel.hpp"
#include "sys/error.hpp"

namespace harbex::sys {

using TimePoint = std::chrono::system_clock::time_point;  // nanosecond resolution on Linux
using Duration = std::chrono::nanoseconds;

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped ("Z" suffix):
// Go's t.UTC().Format(time.RFC3339Nano).
std::string FormatRFC3339Nano(TimePoint t);
// Exactly three fractional digits: "2006-01-02T15:04:05.000Z".
std::string FormatRFC3339Millis(TimePoint t);
// time.Parse(time.RFC3339, s): accepts a fraction of any length and "Z" or a numeric offset.
// Instants outside what TimePoint holds (before 1677 or after 2262) are refused.
Result<TimePoint> ParseRFC3339(std::string_view s);

// A UTC stamp with exactly `digits` (1 to 9) fractional digits, truncated, and "Z": Go's
// Format with the layout "2006-01-02T15:04:05.000Z" widened or narrowed to `digits` zeros.
std::string FormatUTCWithFraction(TimePoint t, int digits);
// time.Parse with that layout: exactly `digits` fractional digits and a literal "Z", nothing
// else. Instants outside what TimePoint holds (before 1677 or after 2262) are refused.
Result<TimePoint> ParseUTCWithFraction(std::string_view s, int digits);

// Go's Duration.Round(m): to the nearest multiple of m, halfway away from zero; saturates at
// the extremes; m <= 0 leaves d unchanged.
Duration RoundDuration(Duration d, Duration m);

// Go's Duration.String(): "0s", "350ms", "12.345s", "1m5s", "1h0m0s", "1.5µs".
std::string FormatDuration(Duration d);

// The clock that logic reads and waits on; tests substitute their own, so that a wait is seen
// and timed without passing in real time.
struct Clock {
  std::function<TimePoint()> now;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Waits `d` or until `cancel` ends; false when cancelled. Left empty, the token's own sleep.
  std::function<bool(Duration d, const CancelToken& cancel)> sleep;

  bool Sleep(Duration d, const CancelToken& cancel) const {
    return sleep ? sleep(d, cancel) : cancel.SleepFor(d);
  }
  static Clock Real();
};

}  // namespace harbex::sys
