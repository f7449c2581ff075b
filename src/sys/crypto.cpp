#include "sys/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "sys/fs.hpp"

namespace harbex::sys {

namespace {

constexpr size_t kDigestSize = 32;
constexpr size_t kFileBlock = 1 << 20;  // large reads keep the hashing loop in SHA instructions

// The implementation is fetched once: an implicit fetch per digest costs a provider lookup.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx newSha256() {
  Ctx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string SHA256Raw(std::string_view data) {
  Ctx ctx = newSha256();
  if (!ctx) return std::string(kDigestSize, '\0');
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256Raw(data)); }

Result<std::string> FdSHA256Hex(int fd, const std::string& path_for_errors) {
  Ctx ctx = newSha256();
  if (!ctx) return Failf("sha256 {}: digest unavailable", path_for_errors);
  std::vector<char> block(kFileBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path_for_errors, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
  }
  return HexEncode(finish(ctx.get()));
}

Result<std::string> FileSHA256Hex(const std::string& path) {
  UniqueFd fd = HX_TRY(fs::Open(path, O_RDONLY));
  return FdSHA256Hex(fd.get(), path);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Failf("crypto/rand: secure random source failed");
  }
  return out;
}

}  // namespace harbex::sys
