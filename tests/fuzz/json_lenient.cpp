// The lenient decoder (Decode, DecodeFirst) and the encoder behind it: whatever decodes must
// encode to text that decodes back to the same encoding, and DecodeFirst must agree with Decode
// on a text that Decode accepts whole.
#include "fuzz.hpp"
#include "sys/json.hpp"

using harbex::sys::Decode;
using harbex::sys::DecodeFirst;
using harbex::sys::EncodeCompact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  auto value = Decode(text);
  auto first = DecodeFirst(text);
  if (!value) return 0;
  const std::string compact = EncodeCompact(*value);
  HARBEX_FUZZ_CHECK(first && EncodeCompact(*first) == compact, compact);

  auto again = Decode(compact);
  HARBEX_FUZZ_CHECK(again, compact);
  HARBEX_FUZZ_CHECK(EncodeCompact(*again) == compact, compact);

  auto indented = Decode(harbex::sys::EncodeIndent(*value));
  HARBEX_FUZZ_CHECK(indented && EncodeCompact(*indented) == compact, compact);
  // What Go's interface{} holds: every number a double, written in Go's float form.
  auto floats = Decode(EncodeCompact(harbex::sys::ToGoAny(*value)));
  HARBEX_FUZZ_CHECK(floats, compact);
  return 0;
}
