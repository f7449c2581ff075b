#include "sys/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "sys/text.hpp"

namespace harbex::sys {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

struct Civil {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<nanoseconds> clock;
};

Civil toCivil(TimePoint t) {
  // floor, not truncation, so that instants before 1970 land in the right day and second.
  const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  const auto day = std::chrono::floor<days>(ns);
  return {std::chrono::year_month_day(sys_days(day.time_since_epoch())),
          std::chrono::hh_mm_ss<nanoseconds>(ns - day)};
}

std::string formatSeconds(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.clock.hours().count(), c.clock.minutes().count(), c.clock.seconds().count());
}

// fmtFrac of Duration.String: the `prec` lowest decimal digits of v as a fraction without
// trailing zeros (nothing when they are all zero), prepended to `out`; v loses those digits.
void prependFraction(std::string& out, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// getnum: one or two digits; `fixed` demands two.
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Reads a time stamp element by element as time.Parse does with a layout that starts
// "2006-01-02T15:04:05", and words its errors the same way.
class StampParser {
 public:
  StampParser(std::string_view value, std::string layout)
      : value_(value), layout_(std::move(layout)), s_(value) {}

  std::string_view rest() const { return s_; }
  void skip(size_t n) { s_.remove_prefix(n); }

  Error cannotParse(std::string_view element) const {
    return Error::Format("parsing time {} as {}: cannot parse {} as {}", Quote(value_),
                         Quote(layout_), Quote(s_), Quote(element));
  }
  Error outOfRange(std::string_view what) const {
    return Error::Format("parsing time {}: {} out of range", Quote(value_), what);
  }

  // The date and the time of day up to the whole seconds.
  Status dateTime() {
    if (!isDigit(s_, 0) || !isDigit(s_, 1) || !isDigit(s_, 2) || !isDigit(s_, 3)) {
      return Fail(cannotParse("2006"));
    }
    year_ = (s_[0] - '0') * 1000 + (s_[1] - '0') * 100 + (s_[2] - '0') * 10 + (s_[3] - '0');
    s_.remove_prefix(4);
    HX_TRY(expect('-', "-"));
    HX_TRY(number(month_, true, "01"));
    if (month_ < 1 || month_ > 12) return Fail(outOfRange("month"));
    HX_TRY(expect('-', "-"));
    HX_TRY(number(day_, true, "02"));
    HX_TRY(expect('T', "T"));
    HX_TRY(number(hour_, false, "15"));
    if (hour_ > 23) return Fail(outOfRange("hour"));
    HX_TRY(expect(':', ":"));
    HX_TRY(number(minute_, true, "04"));
    if (minute_ > 59) return Fail(outOfRange("minute"));
    HX_TRY(expect(':', ":"));
    HX_TRY(number(second_, true, "05"));
    if (second_ > 59) return Fail(outOfRange("second"));
    return Ok();
  }

  // Digits after a '.' or ','; the first nine give the nanoseconds, the rest are dropped.
  void fraction(size_t digits) {
    int64_t nanos = 0;
    size_t i = 0;
    for (; i < digits; ++i) {
      if (i < 9) nanos = nanos * 10 + (s_[1 + i] - '0');
    }
    for (; i < 9; ++i) nanos *= 10;
    nanos_ = nanos;
    s_.remove_prefix(1 + digits);
  }

  Status expect(char c, std::string_view element) {
    if (s_.empty() || s_[0] != c) return Fail(cannotParse(element));
    s_.remove_prefix(1);
    return Ok();
  }

  void setOffset(int64_t seconds) { offset_ = seconds; }

  Result<TimePoint> finish() const {
    if (!s_.empty()) {
      return Fail(Error::Format("parsing time {}: extra text: {}", Quote(value_), Quote(s_)));
    }
    const std::chrono::year_month_day date{std::chrono::year(year_),
                                           std::chrono::month(static_cast<unsigned>(month_)),
                                           std::chrono::day(static_cast<unsigned>(day_))};
    if (day_ < 1 || !date.ok()) return Fail(outOfRange("day"));
    // The nanosecond clock spans the years 1677 to 2262; refuse instants it cannot hold
    // rather than wrap around.
    const int64_t epochSeconds =
        static_cast<int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + hour_ * 3600 +
        minute_ * 60 + second_ - offset_;
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    if (epochSeconds > kMaxSeconds || epochSeconds < -kMaxSeconds) {
      return Fail(
          Error::Format("parsing time {}: year outside of the representable range", Quote(value_)));
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(epochSeconds) + nanoseconds(nanos_)));
  }

 private:
  Status number(int& out, bool fixed, std::string_view element) {
    if (!getNum(s_, fixed, out)) return Fail(cannotParse(element));
    return Ok();
  }

  std::string_view value_;
  std::string layout_;
  std::string_view s_;
  int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
  int64_t nanos_ = 0;
  int64_t offset_ = 0;
};

size_t countDigits(std::string_view s, size_t from) {
  size_t n = 0;
  while (isDigit(s, from + n)) ++n;
  return n;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) {
  const Civil c = toCivil(t);
  std::string out = formatSeconds(c);
  auto frac = static_cast<uint64_t>(c.clock.subseconds().count());
  std::string fraction;
  prependFraction(fraction, frac, 9);
  out += fraction;
  out += 'Z';
  return out;
}

std::string FormatRFC3339Millis(TimePoint t) { return FormatUTCWithFraction(t, 3); }

Result<TimePoint> ParseRFC3339(std::string_view value) {
  StampParser p(value, std::string(kRFC3339Layout));
  HX_TRY(p.dateTime());
  // A fraction of any length may follow the seconds although the layout has none.
  std::string_view s = p.rest();
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s, 1)) {
    p.fraction(countDigits(s, 1));
  }
  s = p.rest();
  if (!s.empty() && s[0] == 'Z') {
    p.skip(1);
    return p.finish();
  }
  if (s.size() < 6 || s[3] != ':') return Fail(p.cannotParse("Z07:00"));
  std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
  int oh = 0, om = 0;
  if (!getNum(hh, true, oh) || !getNum(mm, true, om) || (s[0] != '+' && s[0] != '-')) {
    return Fail(p.cannotParse("Z07:00"));
  }
  // Offsets of 24 hours or 60 minutes occur in the wild and are accepted.
  if (oh > 24) return Fail(p.outOfRange("time zone offset hour"));
  if (om > 60) return Fail(p.outOfRange("time zone offset minute"));
  const int64_t offset = (oh * 60 + om) * 60;
  p.setOffset(s[0] == '-' ? -offset : offset);
  p.skip(6);
  return p.finish();
}

Result<TimePoint> ParseUTCWithFraction(std::string_view value, int digits) {
  const auto n = static_cast<size_t>(std::clamp(digits, 1, 9));
  StampParser p(value, "2006-01-02T15:04:05." + std::string(n, '0') + "Z");
  HX_TRY(p.dateTime());
  std::string_view s = p.rest();
  // Exactly n digits; a sign where a digit belongs is refused.
  if (s.empty() || s[0] != '.' || countDigits(s, 1) < n) {
    return Fail(p.cannotParse("." + std::string(n, '0')));
  }
  p.fraction(n);
  HX_TRY(p.expect('Z', "Z"));
  return p.finish();
}

std::string FormatUTCWithFraction(TimePoint t, int digits) {
  const auto n = std::clamp(digits, 1, 9);
  const Civil c = toCivil(t);
  int64_t frac = c.clock.subseconds().count();
  for (int i = n; i < 9; ++i) frac /= 10;  // Go's layouts truncate the fraction
  return fmt::format("{}.{:0{}}Z", formatSeconds(c), frac, n);
}

Duration RoundDuration(Duration d, Duration m) {
  const int64_t dv = d.count(), mv = m.count();
  if (mv <= 0) return d;
  int64_t r = dv % mv;
  // Halfway values round away from zero; a result beyond the range saturates.
  auto lessThanHalf = [mv](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(mv);
  };
  int64_t out = 0;
  if (dv < 0) {
    r = -r;
    if (lessThanHalf(r)) return Duration(dv + r);
    if (__builtin_sub_overflow(dv, mv - r, &out))
      return Duration(std::numeric_limits<int64_t>::min());
    return Duration(out);
  }
  if (lessThanHalf(r)) return Duration(dv - r);
  if (__builtin_add_overflow(dv, mv - r, &out))
    return Duration(std::numeric_limits<int64_t>::max());
  return Duration(out);
}

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  const bool negative = count < 0;
  // The magnitude as unsigned, which also holds that of the most negative duration.
  uint64_t u = negative ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u == 0) return "0s";
  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.2ms, 3µs, 5ns.
    int prec = 0;
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

Clock Clock::Real() {
  return Clock{[] { return std::chrono::system_clock::now(); },
               [] { return std::chrono::steady_clock::now(); },
               [](Duration d, const CancelToken& cancel) { return cancel.SleepFor(d); }};
}

}  // namespace harbex::sys
