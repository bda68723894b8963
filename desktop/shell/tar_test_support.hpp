// Update packages made header by header for the updater's tests: what the
// system's tar would not write (names that leave the folder, an entry
// twice, a size past every bound with its content cut off), gzip-compressed
// in memory.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace tar_test {

// One gzip member of `bytes`.
inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A tar archive made entry by entry: POSIX headers with whatever name,
// kind and size the case needs.
class Tar {
 public:
  Tar& entry(const std::string& name, char type, const std::string& content = "", unsigned mode = 0644,
             std::optional<std::uint64_t> declared = std::nullopt) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    octal(h, 100, 8, mode);
    octal(h, 108, 8, 0);
    octal(h, 116, 8, 0);
    octal(h, 124, 12, declared.value_or(content.size()));
    octal(h, 136, 12, 1767225600);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h, 148, 7, sum);
    bytes_ += h + content + std::string((512 - content.size() % 512) % 512, '\0');
    return *this;
  }
  Tar& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    return entry(name, '0', content, mode);
  }
  // The archive's bytes, with or without its end.
  std::string bytes(bool ended = true) const { return ended ? bytes_ + std::string(1024, '\0') : bytes_; }

 private:
  // Octal digits and a NUL, or base 256 (the first byte 0x80) for what they cannot hold.
  static void octal(std::string& h, std::size_t at, std::size_t width, std::uint64_t v) {
    if (v >> (3 * (width - 1)) == 0) {
      std::snprintf(h.data() + at, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
      return;
    }
    h[at] = static_cast<char>(0x80);
    for (std::size_t i = width - 1; i > 0; --i, v >>= 8) h[at + i] = static_cast<char>(v & 0xff);
  }
  std::string bytes_;
};

}  // namespace tar_test
