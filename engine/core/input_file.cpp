/*
 * Loads a whole file or standard input into one string under a byte limit. A named path is opened,
 * checked through its own descriptor and then handed to the read loop that standard input enters
 * directly. Failed system calls surface as std::system_error, broken limits as Refused.
 */
#include "core/input_file.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace input_file {

namespace {

std::system_error read_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), "cannot read " + what);
}

// Everything `fd` holds up to its end; refused once it passes `max_bytes`.
// `expected` sizes the buffer for a file of known length.
std::string read_bounded(int fd, std::uint64_t expected, std::uint64_t max_bytes, const std::string& what) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string text;
  // The spare byte lets a file of the expected size reach its end without growing the buffer: 7
  // bytes get 8, so the second read has room for one and returns 0.
  text.resize(static_cast<std::size_t>(std::min(expected, max_bytes)) + 1);
  std::size_t used = 0;
  while (true) {
    // A read into zero bytes of room would return 0 and pass for the end of the file.
    if (used == text.size()) text.resize(text.size() + kChunk);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard input left non-blocking by whoever started us: wait for more.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) throw read_error(what);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) throw Refused(TOO_LARGE, what + " holds more than " + std::to_string(max_bytes) + " bytes");
  }
  text.resize(used);
  return text;
}

}  // namespace

std::string read(const std::string& path, std::uint64_t max_bytes) {
  if (path == "-") return read_bounded(STDIN_FILENO, 0, max_bytes, "standard input");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine " + path);
  if (!S_ISREG(st.st_mode)) throw Refused(NOT_A_FILE, path + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refusing on the reported size spares allocating and filling a buffer for nothing.
  if (size > max_bytes) throw Refused(TOO_LARGE, path + " holds more than " + std::to_string(max_bytes) + " bytes");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return read_bounded(fd, size, max_bytes, path);  // a file that grows is bounded too
}

}  // namespace input_file
