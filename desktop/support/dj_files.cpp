/*
 * Opens a path and checks the type of the descriptor it got, so a swap of the entry after the open
 * can't change the verdict. `read` goes through `open` and returns its refusal unchanged. An
 * accepted descriptor belongs to one `File` at a time, which closes it when destroyed.
 */
#include "support/dj_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace dj_files {

namespace {

// `Kind::link` can come only from an `lstat` result: `stat` and `fstat` describe what a link leads
// to.
Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISFIFO(mode)) return Kind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::device;
  if (S_ISSOCK(mode)) return Kind::socket;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

}  // namespace

std::string_view kind_words(Kind kind) {
  switch (kind) {
    case Kind::regular: return "un archivo";
    case Kind::folder: return "una carpeta";
    case Kind::fifo: return "una tubería con nombre (FIFO)";
    case Kind::device: return "un dispositivo";
    case Kind::socket: return "un socket";
    case Kind::link: return "un enlace";
    case Kind::other: break;
  }
  return "algo que no es un archivo";
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), st_(other.st_) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep its number, to be closed
  // again later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    st_ = other.st_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<File, Refusal> open(const std::filesystem::path& path, Links links) {
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
  if (fd < 0) {
    // Saved first, as the `lstat` or `stat` below may overwrite `errno`.
    const int err = errno;
    // A socket cannot be opened at all, a refused link gives ELOOP: what
    // stands there is named rather than the error.
    if (err == ENXIO || err == ELOOP) {
      struct stat st {};
      const int looked = links == Links::refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
      if (looked == 0 && !S_ISREG(st.st_mode)) return Refusal{0, kind_of_mode(st.st_mode)};
    }
    return Refusal{err, Kind::regular};
  }
  File file;
  // Owned before the checks, so each early return below closes it.
  file.fd_ = fd;
  if (::fstat(fd, &file.st_) != 0) return Refusal{errno, Kind::regular};
  if (!S_ISREG(file.st_.st_mode)) return Refusal{0, kind_of_mode(file.st_.st_mode)};
  // A regular file: reads wait for the disk as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::variant<std::string, Refusal> read(const std::filesystem::path& path, Links links) {
  auto opened = open(path, links);
  if (auto* refusal = std::get_if<Refusal>(&opened)) return *refusal;
  const File& file = std::get<File>(opened);
  std::string out;
  char buf[65536];
  for (;;) {
    // A 100000-byte file may come as 65536, then 34464, then 0 for the end. An error midway drops
    // what was gathered.
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refusal{errno, Kind::regular};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace dj_files
