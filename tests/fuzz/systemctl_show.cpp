// The reader of `systemctl show` output: every name and value it keeps is trimmed, no name
// holds "=", and each comes from a line of the output.
#include <string>

#include "fuzz.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  const harbex::host::systemd::UnitProperties props =
      harbex::host::systemd::parseSystemctlShow(text);
  for (const auto& [name, value] : props) {
    HARBEX_FUZZ_CHECK(name.find('=') == std::string::npos, name);
    HARBEX_FUZZ_CHECK(harbex::sys::TrimSpace(name) == name, name);
    HARBEX_FUZZ_CHECK(harbex::sys::TrimSpace(value) == value, value);
    HARBEX_FUZZ_CHECK(text.find(name) != std::string_view::npos, name);
    HARBEX_FUZZ_CHECK(text.find(value) != std::string_view::npos, value);
  }
  return 0;
}
