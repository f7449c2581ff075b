/*
 * Checks Base64Encode and Base64Decode against each other on fixed pairs, then gives the decoder
 * line-wrapped text it must accept and malformed text it must refuse with an error.
 */
#include "sys/base64.hpp"

#include <gtest/gtest.h>

namespace harbex::sys {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  // The zero-byte case passes its length, since a view built from the bare literal would end at
  // the first NUL.
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"},
               {std::string_view("\x00\x01", 2), "AAE="},
               {"{\"a\":1}\n", "eyJhIjoxfQo="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Line breaks are skipped between groups and after the padding.
  auto wrapped = Base64Decode("Zm9v\r\nYg==\n");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foob");
}

TEST(Base64, CorruptInputIsRefused) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Z===", "Zm9v-A==", "Zg==Zg==", "Zm8=x", "*"}) {
    auto decoded = Base64Decode(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_TRUE(decoded.error().Message().starts_with("illegal base64 data at input byte "))
        << decoded.error().Message();
  }
}

}  // namespace
}  // namespace harbex::sys
