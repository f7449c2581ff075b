#include "sys/crypto.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "sys/dl.hpp"
#include "sys/fs.hpp"

namespace harbex::sys {

namespace {

constexpr size_t kFileBlock = 1 << 20;  // large reads keep the hashing loop in SHA instructions

// libcrypto is opened at the first hash or random draw, not linked: most runs of the agent
// (`commands`, the shell repair answers, flag errors) never need it, and a linked libcrypto
// costs every start its relocations. The functions come from the library's stable ABI.
struct Libcrypto {
  EVP_MD* (*md_fetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
  EVP_MD_CTX* (*ctx_new)() = nullptr;
  void (*ctx_free)(EVP_MD_CTX*) = nullptr;
  int (*digest_init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*digest_update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*digest_final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
  int (*rand_bytes)(unsigned char*, int) = nullptr;
  // The implementation is fetched once: an implicit fetch per digest costs a provider lookup.
  const EVP_MD* sha256 = nullptr;
  bool ok = false;
};

const Libcrypto& libcrypto() {
  static const Libcrypto lib = [] {
    Libcrypto l;
    void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    l.ok = BindSymbol(h, "EVP_MD_fetch", l.md_fetch) &&
           BindSymbol(h, "EVP_MD_CTX_new", l.ctx_new) &&
           BindSymbol(h, "EVP_MD_CTX_free", l.ctx_free) &&
           BindSymbol(h, "EVP_DigestInit_ex", l.digest_init) &&
           BindSymbol(h, "EVP_DigestUpdate", l.digest_update) &&
           BindSymbol(h, "EVP_DigestFinal_ex", l.digest_final) &&
           BindSymbol(h, "RAND_bytes", l.rand_bytes);
    if (l.ok) l.sha256 = l.md_fetch(nullptr, "SHA256", nullptr);
    l.ok = l.ok && l.sha256 != nullptr;
    return l;
  }();
  return lib;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { libcrypto().ctx_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx newSha256() {
  const Libcrypto& l = libcrypto();
  if (!l.ok) return Ctx();
  Ctx ctx(l.ctx_new());
  if (ctx && l.digest_init(ctx.get(), l.sha256, nullptr) != 1) ctx.reset();
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, size_t size) {
  libcrypto().digest_update(ctx, data, size);
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  libcrypto().digest_final(ctx, digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string SHA256Raw(std::string_view data) {
  Ctx ctx = newSha256();
  if (!ctx) {
    // A made-up digest would silently give every device the same run lock and every file the
    // same fingerprint; without libcrypto the host is broken, so say so and stop.
    static constexpr char kMessage[] = "SHA-256 is unavailable: cannot load libcrypto.so.3\n";
    [[maybe_unused]] ssize_t n = ::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(1);
  }
  update(ctx.get(), data.data(), data.size());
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
    update(ctx.get(), block.data(), static_cast<size_t>(n));
  }
  return HexEncode(finish(ctx.get()));
}

Result<BoundedDigest> FdSHA256HexBounded(int fd, uint64_t limit,
                                         const std::string& path_for_errors) {
  Ctx ctx = newSha256();
  if (!ctx) return Failf("sha256 {}: digest unavailable", path_for_errors);
  const uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  std::vector<char> block(kFileBlock);
  BoundedDigest out;
  while (out.bytes < want) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(block.size(), want - out.bytes));
    const ssize_t n = ::pread(fd, block.data(), chunk, static_cast<off_t>(out.bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path_for_errors, errno));
    }
    if (n == 0) break;
    update(ctx.get(), block.data(), static_cast<size_t>(n));
    out.bytes += static_cast<uint64_t>(n);
  }
  out.hex = HexEncode(finish(ctx.get()));
  return out;
}

Result<std::string> FileSHA256Hex(const std::string& path) {
  UniqueFd fd = HX_TRY(fs::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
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
  const Libcrypto& l = libcrypto();
  if (n > 0 && (!l.ok || l.rand_bytes(reinterpret_cast<unsigned char*>(out.data()),
                                      static_cast<int>(n)) != 1)) {
    return Failf("crypto/rand: secure random source failed");
  }
  return out;
}

}  // namespace harbex::sys
