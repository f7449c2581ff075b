// The time stamp parsers: an instant that parses formats back to text that parses to the same
// instant, in RFC 3339 and in the fixed-fraction UTC form (the first byte picks its digits).
#include "fuzz.hpp"
#include "sys/time.hpp"

namespace sys = harbex::sys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  if (auto t = sys::ParseRFC3339(text)) {
    const std::string nano = sys::FormatRFC3339Nano(*t);
    auto back = sys::ParseRFC3339(nano);
    HARBEX_FUZZ_CHECK(back && *back == *t, nano);
    (void)sys::FormatRFC3339Millis(*t);
  }
  if (text.empty()) return 0;
  const int digits = 1 + static_cast<unsigned char>(text[0]) % 9;
  if (auto t = sys::ParseUTCWithFraction(text.substr(1), digits)) {
    const std::string formatted = sys::FormatUTCWithFraction(*t, digits);
    auto back = sys::ParseUTCWithFraction(formatted, digits);
    HARBEX_FUZZ_CHECK(back && *back == *t, formatted);
  }
  return 0;
}
