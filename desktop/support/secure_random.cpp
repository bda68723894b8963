/*
 * Draws bytes from the kernel and turns them into hexadecimal text. The text makers fill a buffer
 * through one loop and share one digit routine, and a failed read throws before any text is made.
 */
#include "support/secure_random.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace secure_random {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n, const char* digits) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

void fill(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // A call may deliver fewer bytes than asked, so pointer and remaining size move by what
    // arrived.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("system random source failed");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  unsigned char b[16];
  fill(b, sizeof b);
  // Version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The
  // other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b, sizeof b, "0123456789abcdef");
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string hex_lower(std::size_t bytes) {
  std::string raw(bytes, '\0');
  fill(raw.data(), raw.size());
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), "0123456789abcdef");
}

std::string hex_upper4() {
  unsigned char b[4];
  fill(b, sizeof b);
  return hex(b, sizeof b, "0123456789ABCDEF");
}

}  // namespace secure_random
