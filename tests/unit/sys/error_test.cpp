/*
 * Checks the text of errors built from errno or wrapped with context, whether the errno stays
 * reachable, and how HX_TRY hands a failure up through nested calls.
 */
#include "sys/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace harbex::sys {
namespace {

TEST(Error, PathErrorsPrintLikeGo) {
  Error e = Error::FromErrno("open", "/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(e.IsNotExist());
}

TEST(Error, WrapKeepsTheCauseReachable) {
  Error wrapped = Error::Wrap("parse /etc/a.json", Error::FromErrno("read", "/etc/a.json", EACCES));
  EXPECT_EQ(wrapped.Message(), "parse /etc/a.json: read /etc/a.json: permission denied");
  EXPECT_TRUE(wrapped.Is(EACCES));
  EXPECT_FALSE(wrapped.IsNotExist());
}

Result<int> half(int v) {
  if (v % 2) return Failf("{} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  int h = HX_TRY(half(v));
  return HX_TRY(half(h));
}

TEST(Error, TryPropagatesTheFirstFailure) {
  // 8 halves to 4, then 2; 6 halves to 3, which the second half() refuses.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().Message(), "3 is odd");
}

}  // namespace
}  // namespace harbex::sys
