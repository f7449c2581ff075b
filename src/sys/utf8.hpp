// UTF-8 decoding as Go's unicode/utf8 does it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harbex::sys {

// The rune an invalid or empty sequence decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at the start of `s` as Go's utf8.DecodeRuneInString: an invalid or empty
// sequence gives U+FFFD and a width of 1 (0 for empty input). Surrogates and values above
// U+10FFFF are invalid.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for an invalid rune).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

}  // namespace harbex::sys
