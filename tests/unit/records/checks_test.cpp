/*
 * Pins down what the record field checks accept and refuse: absolute paths, policy tokens, string
 * arrays, SHA-256 digests and UUIDs. Each test pairs accepted values with near misses that break
 * one rule at a time.
 */
#include "host/records/checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sys/crypto.hpp"

namespace harbex::host {
namespace {

TEST(RecordChecks, AbsClean) {
  for (std::string p : {"/", "/a", "/a/b.c", "/a b/c"}) EXPECT_TRUE(records::absClean(p)) << p;
  // The NUL case passes its length, 4, because a string built from the bare literal would end at
  // "/a", which is a valid path.
  for (std::string p : std::vector<std::string>{"", "a", "a/b", "/a/", "/a/./b", "/a/../b", "//a",
                                                "/a\nb", "/a\rb", std::string("/a\0b", 4)}) {
    EXPECT_FALSE(records::absClean(p)) << p;
  }
}

TEST(RecordChecks, PolicyToken) {
  EXPECT_TRUE(records::policyToken("device-1.a_b:c"));
  // 160 characters is the longest token accepted here; 161 is refused below.
  EXPECT_TRUE(records::policyToken(std::string(160, 'a')));
  for (std::string t : {std::string(), std::string(161, 'a'), std::string("a b"),
                        std::string("a/b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(records::policyToken(t)) << t;
  }
}

TEST(RecordChecks, StringArray) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(records::stringArray(List(std::vector<std::string>{})));
  EXPECT_TRUE(records::stringArray(List({"/srv/a", "b c"})));
  EXPECT_FALSE(records::stringArray(std::nullopt));
  EXPECT_FALSE(records::stringArray(List({"a", ""})));
  EXPECT_FALSE(records::stringArray(List({"a\nb"})));
  EXPECT_FALSE(records::stringArray(List({"a\rb"})));
  EXPECT_FALSE(records::stringArray(List({std::string("a\0b", 3)})));
}

TEST(RecordChecks, SHA256HexAndUUID) {
  const std::string digest = sys::SHA256Hex("x");
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(records::sha256Hex(digest));
  EXPECT_TRUE(records::sha256Hex(upper));
  EXPECT_FALSE(records::sha256Hex(digest.substr(1)));
  // Dropping one digit and adding "g" keeps the length at 64, so the refusal must come from the
  // character and not from the length.
  EXPECT_FALSE(records::sha256Hex(digest.substr(1) + "g"));

  EXPECT_TRUE(records::policyUUID("0123abcd-4567-89ef-0123-456789abcdef"));
  EXPECT_FALSE(records::policyUUID("0123ABCD-4567-89EF-0123-456789ABCDEF"));
  EXPECT_FALSE(records::policyUUID("{0123abcd-4567-89ef-0123-456789abcdef}"));
  EXPECT_FALSE(records::policyUUID("0123abcd-4567-89ef-0123-456789abcdefa"));
  EXPECT_FALSE(records::policyUUID("0123abcd-4567-89ef-0123_456789abcdef"));
  // A digit stands where the first hyphen belongs and the length stays 36, so this fails on hyphen
  // position alone.
  EXPECT_FALSE(records::policyUUID("0123abcd04567-89ef-0123-456789abcdef"));
}

}  // namespace
}  // namespace harbex::host
