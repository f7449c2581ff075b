/*
 * Checks decoding, encoding and validation of UTF-8 on valid, truncated, overlong and out-of-range
 * input. The encoder is checked by decoding its own output, so that test relies on the decoder
 * cases above it.
 */
#include "sys/utf8.hpp"

#include <gtest/gtest.h>

namespace harbex::sys {
namespace {

TEST(Utf8, DecodeRuneFollowsGo) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  // Width tells apart results that share a rune: U+FFFD with width 3 was really in the text, width
  // 1 marks an invalid byte, and width 0 means empty input. An invalid sequence is passed one byte
  // at a time, even if longer.
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7F, 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // an encoded U+FFFD is valid and three bytes wide
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},              // lone continuation byte
      {"\xc0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong three-byte form
      {"\xf0\x80\x80\xaf", 0xFFFD, 1},  // overlong four-byte form
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", 0xFFFD, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},   // truncated
      {"\xe2\x82x", 0xFFFD, 1},  // broken continuation
      {"\xff", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, AppendRuneRoundTripsAndReplacesInvalid) {
  // Includes both sides of the length changes: U+07FF takes two bytes and U+0800 three, U+FFFF
  // three and U+10000 four.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF', U'\u07FF', U'\u0800',
                     U'\uFFFF', U'\U00010000'}) {
    std::string s;
    AppendRune(s, r);
    DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, s.size());
  }
  // Written as numbers because a character literal cannot name a surrogate.
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xef\xbf\xbd");
  }
}

TEST(Utf8, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"));
  EXPECT_FALSE(ValidUTF8("a\xffz"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("ends in \xe2\x82"));
}

}  // namespace
}  // namespace harbex::sys
