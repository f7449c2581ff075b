/*
 * Runs the scan that returns raw member text for a list of key paths and checks what it refuses:
 * repeated keys, malformed text and nesting that goes too deep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/json.hpp"

namespace harbex::sys {
namespace {

TEST(ScanUnique, KeepsTheExactTextOfWantedMembers) {
  const std::string text =
      R"( {"a" : { "b":  "x\u0079" , "c":[{"b":1}], "d":{} }, "e":-1.5e3, "n":null} )";
  // Results come back in the order of the paths, one slot each. A path that finds nothing leaves
  // its slot empty, and the empty path {} gives the whole value without the spaces around it.
  auto raw = ScanUnique(text, {{"a", "b"}, {"a"}, {"e"}, {"n"}, {"a", "c", "b"}, {"z"}, {}});
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_EQ(raw->size(), 7u);
  EXPECT_EQ((*raw)[0], R"("x\u0079")");
  EXPECT_EQ((*raw)[1], R"({ "b":  "x\u0079" , "c":[{"b":1}], "d":{} })");
  EXPECT_EQ((*raw)[2], "-1.5e3");
  EXPECT_EQ((*raw)[3], "null");
  EXPECT_FALSE((*raw)[4]) << "a path never runs through an array";
  EXPECT_FALSE((*raw)[5]);
  EXPECT_EQ((*raw)[6], text.substr(1, text.size() - 2));
}

TEST(ScanUnique, RefusesARepeatedKeyAtAnyDepth) {
  for (std::string_view bad :
       {R"({"a":1,"a":2})", R"({"x":{"a":1,"a":2}})", R"([1,{"a":[{"k":1,"k":2}]}])",
        R"({"a":1,"\u0061":2})", R"({"\ud83d\ude00":1,"😀":2})"}) {
    auto scan = ScanUnique(bad);
    ASSERT_FALSE(scan) << bad;
    EXPECT_EQ(scan.error().Message(), "duplicate or invalid JSON key") << bad;
  }
  // The same key in sibling objects, or a key equal to another but for case, is no repeat.
  EXPECT_TRUE(ScanUnique(R"({"a":{"k":1},"b":{"k":1},"A":2})"));
}

TEST(ScanUnique, AcceptsWhatDecodeAcceptsAndNothingAfterIt) {
  for (std::string_view good : {"0", "\"\"", "[]", "{}", " [1,[2,{}]] \n", "1e400"}) {
    EXPECT_TRUE(ScanUnique(good)) << good;
  }
  for (std::string_view bad : {"", " ", "{} {}", "[1,]", "{\"a\"}", "{\"a\":1,}", "tru", "01",
                               "\"\x01\"", "[1}", "{\"a\":1]"}) {
    auto scan = ScanUnique(bad);
    EXPECT_FALSE(scan) << bad;
    // Empty input is left out of the comparison with Decode.
    if (!scan && bad != "") {
      EXPECT_FALSE(Decode(bad)) << "Decode accepts what the scan refused: " << bad;
    }
  }
  // 9999 nested arrays pass and 10001 fail.
  EXPECT_TRUE(ScanUnique(std::string(9999, '[') + std::string(9999, ']')));
  EXPECT_FALSE(ScanUnique(std::string(10001, '[') + std::string(10001, ']')));
}

}  // namespace
}  // namespace harbex::sys
