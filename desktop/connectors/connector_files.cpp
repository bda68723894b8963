#include "connectors/connector_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/private_files.hpp"
#include "support/secure_random.hpp"

namespace connector_files {

std::string temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  secure_random::fill(raw, sizeof raw);
  std::string name = ".tmp";
  for (unsigned char b : raw) name += kAlphabet[b % 62];
  return name;
}

std::optional<std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const auto folder = path.parent_path();
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = folder / temp_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const bool written = private_files::write_all(fd, bytes) && ::fsync(fd) == 0;
  const int err = written ? 0 : errno;
  ::close(fd);
  std::error_code ec;
  if (!written) {
    std::filesystem::remove(tmp, ec);
    return std::error_code(err ? err : EIO, std::generic_category());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return ec;
  }
  return std::nullopt;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string bytes;
    char buf[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > limit) { ok = false; break; }  // grew while read
    }
    if (ok) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

std::optional<nlohmann::json> read_small_json_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxSmallJsonBytes);
  if (!text) return std::nullopt;
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace connector_files
