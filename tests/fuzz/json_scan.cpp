// The token scan of one object: it must accept exactly the objects that the decoder accepts
// (nothing after them), and see the same members, the last of a repeated key winning.
#include <map>
#include <string>

#include "fuzz.hpp"
#include "sys/json.hpp"

namespace sys = harbex::sys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  auto scanned = sys::ScanObject(text);
  auto decoded = sys::Decode(text);
  if (decoded && decoded->is_object()) HARBEX_FUZZ_CHECK(scanned && !scanned->trailing, text);
  if (!scanned) return 0;
  (void)sys::RefuseUnknownKeys(*scanned, {"schema", "status", "id"});
  if (scanned->trailing) return 0;
  HARBEX_FUZZ_CHECK(decoded && decoded->is_object(), text);

  std::map<std::string, std::string> last;
  for (const auto& member : scanned->members) last[member.key] = sys::EncodeCompact(member.value);
  HARBEX_FUZZ_CHECK(last.size() == decoded->size(), text);
  for (const auto& [key, value] : decoded->items()) {
    auto it = last.find(key);
    HARBEX_FUZZ_CHECK(it != last.end() && it->second == sys::EncodeCompact(value), key);
  }
  return 0;
}
