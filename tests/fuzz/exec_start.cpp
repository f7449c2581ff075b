// The reader of a unit's ExecStart executable: what it returns is an absolute, cleaned path
// holding no blank, whatever the unit text holds.
#include <string>

#include "fuzz.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(harbex::fuzz::Text(data, size));
  auto path = harbex::host::systemd::parseSystemdExecStartExecutable(text);
  if (!path) {
    HARBEX_FUZZ_CHECK(!path.error().Message().empty(), text);
    return 0;
  }
  HARBEX_FUZZ_CHECK(!path->empty() && (*path)[0] == '/', *path);
  HARBEX_FUZZ_CHECK(harbex::sys::path::Clean(*path) == *path, *path);
  HARBEX_FUZZ_CHECK(harbex::sys::Fields(*path).size() == 1, *path);
  return 0;
}
