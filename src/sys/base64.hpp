// Standard base64 with padding, as Go's encoding/json writes and reads []byte values.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace harbex::sys {

std::string Base64Encode(std::string_view bytes);
// base64.StdEncoding.Decode: padding required, "\r" and "\n" skipped anywhere; other bytes
// outside the alphabet fail with Go's "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace harbex::sys
