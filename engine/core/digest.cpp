/*
 * Streams a file, or takes a block of memory, through SHA-256 and returns the digest as hex text.
 * Each public function makes its own local Hasher, feeds it with update and finishes with one call
 * of hex, so calls share no state. Files pass through one fixed buffer, so memory use does not
 * grow with their size.
 */
#include "core/digest.hpp"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/errors.hpp"

namespace digest {

namespace {

struct Hasher {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Hasher() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw errors::Error("internal_error", "SHA-256 unavailable");
  }
  void update(const void* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) throw errors::Error("internal_error", "SHA-256 update failed");
  }
  // Finalises the context, so it may be called once, after the last update.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw errors::Error("internal_error", "SHA-256 final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // High nibble first: 0x3A becomes '3', then 'a'.
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 0xF]);
    }
    return out;
  }
};

std::string code_for_errno(int e) {
  if (e == ENOENT || e == ENOTDIR) return "not_found";
  if (e == EACCES || e == EPERM) return "permission_denied";
  return "io_error";
}

}  // namespace

std::string sha256_file(const std::filesystem::path& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    // Saved before the message is built, since its allocations may change errno.
    int e = errno;
    throw errors::Error(code_for_errno(e), "cannot open " + path.string());
  }
  Hasher h;
  std::vector<unsigned char> buf(kReadChunk);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) h.update(buf.data(), n);
    // A short read means the end or an error, and ferror tells which. A file of exactly kReadChunk
    // bytes needs a second read, which returns 0.
    if (n < buf.size()) {
      if (std::ferror(f.get())) throw errors::Error("io_error", "cannot read " + path.string());
      break;
    }
  }
  return h.hex();
}

std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& before_piece) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    int e = errno;
    throw errors::Error(code_for_errno(e), "cannot open " + path.string());
  }
  Hasher h;
  std::vector<unsigned char> buf(kReadChunk);
  for (;;) {
    before_piece();
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    // Only an empty read ends this loop, so a 3-byte file calls before_piece twice.
    if (n == 0) {
      if (std::ferror(f.get())) throw errors::Error("io_error", "cannot read " + path.string());
      break;
    }
    h.update(buf.data(), n);
  }
  return h.hex();
}

std::string sha256_hex(std::string_view bytes) {
  Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

}  // namespace digest
