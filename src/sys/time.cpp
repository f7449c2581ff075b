#include "sys/time.hpp"

#include <fmt/format.h>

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

// A parse error as Go words it.
Error cannotParse(std::string_view value, std::string_view rest, std::string_view element) {
  return Error::Format("parsing time {} as {}: cannot parse {} as {}", Quote(value),
                       Quote(kRFC3339Layout), Quote(rest), Quote(element));
}

Error outOfRange(std::string_view value, std::string_view what) {
  return Error::Format("parsing time {}: {} out of range", Quote(value), what);
}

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

std::string FormatRFC3339Millis(TimePoint t) {
  const Civil c = toCivil(t);
  // Go's layouts truncate the fraction; they never round up into the next second.
  return fmt::format("{}.{:03}Z", formatSeconds(c), c.clock.subseconds().count() / 1000000);
}

Result<TimePoint> ParseRFC3339(std::string_view value) {
  std::string_view s = value;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each step consumes one element of the layout or reports the rest that did not parse.
  auto expect = [&](char c, std::string_view element) -> Status {
    if (s.empty() || s[0] != c) return Fail(cannotParse(value, s, element));
    s.remove_prefix(1);
    return Ok();
  };
  auto number = [&](int& out, bool fixed, std::string_view element) -> Status {
    if (!getNum(s, fixed, out)) return Fail(cannotParse(value, s, element));
    return Ok();
  };
  if (s.size() < 4 || !isDigit(s, 0) || !isDigit(s, 1) || !isDigit(s, 2) || !isDigit(s, 3)) {
    return Fail(cannotParse(value, s, "2006"));
  }
  year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  HX_TRY(expect('-', "-"));
  HX_TRY(number(month, true, "01"));
  if (month < 1 || month > 12) return Fail(outOfRange(value, "month"));
  HX_TRY(expect('-', "-"));
  HX_TRY(number(day, true, "02"));
  HX_TRY(expect('T', "T"));
  HX_TRY(number(hour, false, "15"));
  if (hour > 23) return Fail(outOfRange(value, "hour"));
  HX_TRY(expect(':', ":"));
  HX_TRY(number(minute, true, "04"));
  if (minute > 59) return Fail(outOfRange(value, "minute"));
  HX_TRY(expect(':', ":"));
  HX_TRY(number(second, true, "05"));
  if (second > 59) return Fail(outOfRange(value, "second"));

  // A fraction of any length may follow the seconds; digits past the ninth are dropped.
  int64_t nanos = 0;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s, 1)) {
    size_t n = 1;
    int digits = 0;
    for (; isDigit(s, n); ++n) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    if (s.size() < 6 || s[3] != ':') return Fail(cannotParse(value, s, "Z07:00"));
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int oh = 0, om = 0;
    if (!getNum(hh, true, oh) || !getNum(mm, true, om) || (s[0] != '+' && s[0] != '-')) {
      return Fail(cannotParse(value, s, "Z07:00"));
    }
    // Offsets of 24 hours or 60 minutes occur in the wild and are accepted.
    if (oh > 24) return Fail(outOfRange(value, "time zone offset hour"));
    if (om > 60) return Fail(outOfRange(value, "time zone offset minute"));
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty())
    return Fail(Error::Format("parsing time {}: extra text: {}", Quote(value), Quote(s)));

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (day < 1 || !date.ok()) return Fail(outOfRange(value, "day"));
  // The nanosecond clock spans the years 1677 to 2262; refuse instants it cannot hold.
  const int64_t epochSeconds =
      static_cast<int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (epochSeconds > kMaxSeconds || epochSeconds < -kMaxSeconds) {
    return Fail(
        Error::Format("parsing time {}: year outside of the representable range", Quote(value)));
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(epochSeconds) + nanoseconds(nanos)));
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
               [] { return std::chrono::steady_clock::now(); }};
}

}  // namespace harbex::sys
