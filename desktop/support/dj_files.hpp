// Files of the DJ's that the program reads or rewrites by path (an AI
// client's configuration): the one way they are opened. What stands at the
// path is the DJ's and may be anything: a named pipe (FIFO) without a
// writer, or a device, would hold a plain open or read forever, as would a
// read from a stalled network folder. So the entry is opened without
// waiting and judged by what was opened: only a regular file is read, and
// anything else is refused with what it is.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <variant>

namespace dj_files {

// What stands at a path, as far as the program cares.
enum class Kind { regular, folder, fifo, device, socket, link, other };

// Words for the DJ: "una carpeta", "una tubería con nombre (FIFO)", ...
std::string_view kind_words(Kind kind);

// Whether a link at the last name of the path is followed (the entry the
// link leads to is opened) or refused (Kind::link).
enum class Links { follow, refuse };

// Why a file was not opened or read: the system's error number (ENOENT: it
// does not exist), or none with the kind of entry found instead of a
// regular file.
struct Refusal {
  int error = 0;
  Kind kind = Kind::regular;
  bool missing() const { return error == ENOENT || error == ENOTDIR; }
};

// A regular file held open for reading (blocking reads from here on).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }

 private:
  friend std::variant<File, Refusal> open(const std::filesystem::path& path, Links links);
  int fd_ = -1;
  struct stat st_ {};
};

// Opens `path` for reading without waiting (a pipe or device opens at
// once, no terminal is taken) and keeps it only when it is a regular file.
std::variant<File, Refusal> open(const std::filesystem::path& path, Links links);

// The whole content of the regular file `path`.
std::variant<std::string, Refusal> read(const std::filesystem::path& path, Links links);

}  // namespace dj_files
