#include "shell/update_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/private_files.hpp"

namespace update_package {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kInputBytes = 256 * 1024;
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxRecordBytes = 65536;  // a pax header or a long name
constexpr std::size_t kMaxRecordsPerEntry = 4;
constexpr std::size_t kMaxDepth = 64;

[[noreturn]] void invalid(const std::string& why) { throw UnpackError("package_invalid", why); }
[[noreturn]] void refused(const std::string& why) { throw UnpackError("entry_refused", why); }
[[noreturn]] void write_failed(const std::string& what, int error) {
  throw UnpackError("write_failed", what + ": " + std::strerror(error));
}

using unique_fd::Fd;

// The decompressed bytes of the archive, read as they are asked for; gzip
// members that follow one another read as one stream.
class Inflated {
 public:
  explicit Inflated(int fd) : fd_(fd), input_(kInputBytes) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) invalid("cannot start the decompression");
  }
  ~Inflated() { inflateEnd(&z_); }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  // Exactly `n` bytes into `out`; false when the stream ends before the
  // first of them, at the end of a member.
  bool read(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (between_members_) {
        if (z_.avail_in == 0) refill();
        if (z_.avail_in == 0) {
          if (got == 0) return false;
          invalid("the package is cut short");
        }
        inflateReset(&z_);
        between_members_ = false;
      }
      if (z_.avail_in == 0) refill();
      if (z_.avail_in == 0) invalid("the package is cut short");
      z_.next_out = reinterpret_cast<Bytef*>(out + got);
      z_.avail_out = static_cast<uInt>(n - got);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      got = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        between_members_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        invalid("the package is not gzip-compressed or is damaged");
      }
    }
    return true;
  }

  void skip(std::size_t n) {
    std::array<char, kBlock> scratch;
    while (n > 0) {
      const std::size_t step = std::min(n, scratch.size());
      if (!read(scratch.data(), step)) invalid("the package is cut short");
      n -= step;
    }
  }

 private:
  void refill() {
    for (;;) {
      const ssize_t r = ::read(fd_, input_.data(), input_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) invalid(std::string("cannot read the package: ") + std::strerror(errno));
      z_.next_in = reinterpret_cast<Bytef*>(input_.data());
      z_.avail_in = static_cast<uInt>(r);
      return;
    }
  }

  int fd_;
  std::vector<char> input_;
  z_stream z_{};
  bool between_members_ = true;
};

using Header = std::array<char, kBlock>;

std::size_t padding_of(std::uint64_t size) { return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock); }

// A text field: up to its first NUL.
std::string text_field(const Header& h, std::size_t at, std::size_t width) {
  const char* p = h.data() + at;
  return std::string(p, std::find(p, p + width, '\0'));
}

// A number field: octal digits between blanks and NULs, or base 256 (the
// first byte's high bit set) for what octal cannot hold.
std::uint64_t number_field(const Header& h, std::size_t at, std::size_t width, const char* what) {
  const auto* p = reinterpret_cast<const unsigned char*>(h.data() + at);
  if (p[0] & 0x80) {
    if (p[0] != 0x80) invalid(std::string("the package has a negative or too large ") + what);
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < width; ++i) {
      if (v >> 56) invalid(std::string("the package has a too large ") + what);
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < width && (p[i] == ' ' || p[i] == '\0')) ++i;
  std::uint64_t v = 0;
  for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) invalid(std::string("the package has a too large ") + what);
    v = v * 8 + (p[i] - '0');
  }
  for (; i < width; ++i)
    if (p[i] != ' ' && p[i] != '\0') invalid(std::string("the package has an unreadable ") + what);
  return v;
}

bool all_zero(const Header& h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; });
}

// The header's checksum: its bytes summed with the checksum field as blanks
// (unsigned, or signed as some old writers did).
bool checksum_holds(const Header& h) {
  const std::uint64_t stored = number_field(h, 148, 8, "checksum");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

// The entry's name in the header itself: a POSIX header's prefix, a slash
// and its name; other headers (GNU's own among them) the name field alone.
std::string header_name(const Header& h) {
  const std::string name = text_field(h, 0, 100);
  if (std::memcmp(h.data() + 257, "ustar\0", 6) != 0) return name;
  const std::string prefix = text_field(h, 345, 155);
  return prefix.empty() ? name : prefix + "/" + name;
}

// What a pax extended header says of the next entry.
struct PaxFields {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
void read_pax(std::string_view text, PaxFields& out) {
  while (!text.empty()) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 20) invalid("the package has a broken pax header");
    std::uint64_t length = 0;
    for (char c : text.substr(0, blank)) {
      if (c < '0' || c > '9') invalid("the package has a broken pax header");
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length <= blank + 1 || length > text.size() || text[length - 1] != '\n')
      invalid("the package has a broken pax header");
    const std::string_view record = text.substr(blank + 1, length - blank - 2);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) invalid("the package has a broken pax header");
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty() || value.size() > 19) invalid("the package has a broken pax size");
      for (char c : value) {
        if (c < '0' || c > '9') invalid("the package has a broken pax size");
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      out.size = v;
    } else if (key.starts_with("GNU.sparse.")) {
      out.sparse = true;
    }
    text.remove_prefix(length);
  }
}

// The name's components inside the folder; a name that would leave it is refused.
std::vector<std::string> components_of(const std::string& name) {
  if (name.size() > kMaxNameBytes) refused("the package holds a name of more than " + std::to_string(kMaxNameBytes) + " bytes");
  if (name.find('\0') != std::string::npos) refused("the package holds a name with a NUL byte");
  if (name.starts_with('/')) refused("the package holds a name outside its folder: " + name);
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= name.size();) {
    const auto slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    if (part == "..") refused("the package holds a name outside its folder: " + name);
    if (!part.empty() && part != ".") out.push_back(part);
    at = slash + 1;
  }
  if (out.size() > kMaxDepth) refused("the package nests folders more than " + std::to_string(kMaxDepth) + " deep");
  return out;
}

// The folder that holds the entry `parts`, its missing folders made on the way.
Fd open_parent(int root, const std::vector<std::string>& parts, const std::string& name) {
  Fd held(::dup(root));
  if (held.get() < 0) write_failed("open the new program folder", errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    int fd = ::openat(held.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(held.get(), part, 0755) != 0 && errno != EEXIST) write_failed("make a folder for " + name, errno);
      fd = ::openat(held.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP))
      refused("the package holds both a file and a folder at the name of " + name);
    if (fd < 0) write_failed("open the folder of " + name, errno);
    held = Fd(fd);
  }
  return held;
}

void make_folder(int parent, const std::string& last, unsigned mode, const std::string& name) {
  if (::mkdirat(parent, last.c_str(), (mode | 0700) & 0777) == 0) return;
  if (errno != EEXIST) write_failed("make the folder " + name, errno);
  struct stat st {};
  if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    refused("the package holds both a file and a folder at the name of " + name);
}

}  // namespace

void unpack(int archive_fd, int folder_fd, const Limits& limits, const Hooks& hooks) {
  const auto check_stop = [&] {
    if (hooks.stop && hooks.stop()) throw UnpackError("stopped", "the unpack was stopped");
  };
  Inflated in(archive_fd);
  std::vector<char> piece(kPieceBytes);
  std::uint64_t bytes = 0, entries = 0;
  std::optional<std::string> long_name;  // of the next entry, from a record before it
  PaxFields pax;
  std::size_t records = 0;  // records before the next entry
  Header h;
  for (;;) {
    check_stop();
    if (!in.read(h.data(), kBlock) || all_zero(h)) {
      if (entries == 0) invalid("the package holds nothing");
      if (records > 0) invalid("the package is cut short");
      return;
    }
    if (!checksum_holds(h)) invalid("the package is not a tar archive or is damaged");
    const char type = h[156];
    const std::uint64_t own_size = number_field(h, 124, 12, "size");
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // A record about the next entry (or, 'g', all of them): a long name,
      // a long link target, pax fields.
      if (++records > kMaxRecordsPerEntry) invalid("the package has too many records before one entry");
      if (own_size > kMaxRecordBytes) invalid("the package has an extended record of more than 64 KiB");
      std::string record(static_cast<std::size_t>(own_size), '\0');
      if (!in.read(record.data(), record.size())) invalid("the package is cut short");
      in.skip(padding_of(own_size));
      if (type == 'L') long_name = record.substr(0, record.find('\0'));
      if (type == 'x') read_pax(record, pax);
      continue;
    }
    const std::uint64_t size = pax.size.value_or(own_size);
    const std::string name = pax.path ? *pax.path : (long_name ? *long_name : header_name(h));
    const bool sparse = pax.sparse || type == 'S';
    long_name.reset();
    pax = PaxFields{};
    records = 0;
    // Old writers mark a folder by the slash that ends its name alone.
    const bool folder = type == '5' || ((type == '0' || type == '\0') && name.ends_with('/') && size == 0);
    if (sparse) refused("the package holds a sparse file: " + name);
    if (!folder && type != '0' && type != '\0' && type != '7')
      refused("the package holds an entry that is neither a file nor a folder: " + name);
    if (folder && size != 0) invalid("the package has a folder with content: " + name);
    const auto parts = components_of(name);
    if (parts.empty()) {
      if (!folder) refused("the package holds a file without a name");
      continue;  // the package's folder itself
    }
    if (++entries > limits.max_entries)
      throw UnpackError("too_large", "the package holds more than " + std::to_string(limits.max_entries) + " entries");
    if (size > limits.max_bytes - bytes)
      throw UnpackError("too_large", "the package unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
    bytes += size;
    const unsigned mode = static_cast<unsigned>(number_field(h, 100, 8, "mode") & 0777);
    const Fd parent = open_parent(folder_fd, parts, name);
    if (folder) {
      make_folder(parent.get(), parts.back(), mode, name);
    } else {
      Fd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.get() < 0 && errno == EEXIST) refused("the package holds " + name + " twice");
      if (out.get() < 0) write_failed("create " + name, errno);
      for (std::uint64_t left = size; left > 0;) {
        check_stop();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        if (!in.read(piece.data(), n)) invalid("the package is cut short");
        if (!private_files::write_all(out.get(), std::string_view(piece.data(), n))) write_failed("write " + name, errno);
        left -= n;
      }
      in.skip(padding_of(size));
      if (const int error = out.close()) write_failed("write " + name, error);
    }
    if (hooks.written) hooks.written(name);
  }
}

}  // namespace update_package
