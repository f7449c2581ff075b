// SHA-256 and secure random numbers (OpenSSL libcrypto).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace harbex::sys {

// 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);
// Streams the file at `path` (following links) through SHA-256 in large blocks. Open and read
// errors are returned as path errors.
Result<std::string> FileSHA256Hex(const std::string& path);
Result<std::string> FdSHA256Hex(int fd, const std::string& path_for_errors);
// Streams the bytes of `fd` from its start (pread: the descriptor's offset stays as it is)
// through SHA-256, at most `limit` + 1 of them, so that a caller sees a file longer than its
// bound without ever holding it. `bytes` receives how many were read.
struct BoundedDigest {
  std::string hex;  // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;
};
Result<BoundedDigest> FdSHA256HexBounded(int fd, uint64_t limit,
                                         const std::string& path_for_errors);
// The raw 32-byte digest.
std::string SHA256Raw(std::string_view data);

std::string HexEncode(std::string_view bytes);
Result<std::string> RandomBytes(size_t n);

}  // namespace harbex::sys
