/*
 * Compares digests of short strings with known values, then uses the in-memory digest as the
 * reference for the one computed from a file. Random bytes can only be checked for length and for
 * two draws that differ.
 */
#include "sys/crypto.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace harbex::sys {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Raw("abc").size(), 32u);
  EXPECT_EQ(HexEncode(SHA256Raw("abc")), SHA256Hex("abc"));
  // The length is explicit because of the leading NUL; 0x00 and 0x0f must keep their leading
  // zeros.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Crypto, FileDigestStreamsAcrossBlocks) {
  char path[] = "/tmp/harbex-sha-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Larger than one read block and not a multiple of it.
  std::string data;
  // Gives 3,145,735 bytes. Without the i >> 9 term, the pattern would repeat every 256 bytes.
  for (int i = 0; i < (3 << 20) + 7; ++i) data += static_cast<char>(i * 31 + (i >> 9));
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  auto digest = FileSHA256Hex(path);
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  EXPECT_EQ(*digest, SHA256Hex(data));
  ::unlink(path);

  // The file was just unlinked, so the same path now serves as the missing one.
  auto missing = FileSHA256Hex(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), std::string("open ") + path + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(Crypto, RandomBytes) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace harbex::sys
