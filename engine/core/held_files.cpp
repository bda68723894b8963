/*
 * Keeps process-wide lists of registered database connections and of descriptors whose closing
 * must wait for them. Hold adds and removes a registration; File opens descriptors and on release
 * hands them to give_up, which asks held whether to close or keep each one. A kept descriptor
 * leaves the list when File::open takes it up again or when a Hold's release finds no registration
 * that needs it. read_all, refused_read and copy_file open their sources through
 * File::open_regular, and so follow the same rule. Both lists are changed only under the
 * registry's mutex.
 */
#include "core/held_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace held_files {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;  // bytes per read

// Compares the file itself rather than its name, so hard links and links that lead to one file
// count as one, as they do for POSIX locks.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

struct Registered {
  std::uint64_t id = 0;
  fs::path database;
  // A file renamed or unlinked after registration can no longer be found by name, yet the
  // connection may still have it open; its remembered identity covers that.
  std::vector<Identity> seen;  // the companions that existed when it was registered
};

struct Kept {
  int fd = -1;
  int flags = 0;
  Identity file;
};

// One lock over both lists: a descriptor is closed only under it, so no
// connection can be registered, open and lock its file in between the
// decision to close and the close.
struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<Registered> holds;
  std::vector<Kept> kept;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: Holds may end during exit
  return *r;
}

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::optional<Identity> identity_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

fs::path companion(const fs::path& database, const char* suffix) {
  fs::path p = database;
  p += suffix;
  return p;
}

// Whether a registered connection may hold locks on this file. Caller holds the lock.
bool held(const Registry& r, const Identity& file) {
  for (const Registered& h : r.holds) {
    if (std::find(h.seen.begin(), h.seen.end(), file) != h.seen.end()) return true;
    // Companions created after registration, such as a log made by a first write, are missing from
    // `seen`, so the names are looked up again on each call.
    for (const char* suffix : kCompanions) {
      if (identity_at(companion(h.database, suffix)) == file) return true;
    }
  }
  return false;
}

// Closes or keeps one descriptor. Caller holds the lock.
void give_up(Registry& r, int fd, int flags) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const Identity file{st.st_dev, st.st_ino};
    if (held(r, file)) {
      r.kept.push_back(Kept{fd, flags, file});
      return;
    }
  }
  ::close(fd);
}

}  // namespace

// ---- Hold ---------------------------------------------------------------------------------

Hold::Hold(const fs::path& database) {
  Registered h;
  h.database = database;
  for (const char* suffix : kCompanions) {
    if (auto id = identity_at(companion(database, suffix))) h.seen.push_back(*id);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Ids count up from 1, which leaves 0 to mark a Hold that was released or moved from.
  id_ = h.id = r.next_id++;
  r.holds.push_back(std::move(h));
}

Hold::~Hold() { release(); }

Hold::Hold(Hold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Hold::release() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // This registration goes first, or held would still count it and keep its descriptors open. With
  // two Holds on one database, the first release leaves the descriptors kept and the second closes
  // them.
  std::erase_if(r.holds, [&](const Registered& h) { return h.id == id_; });
  id_ = 0;
  // Descriptors that no connection needs kept any longer are closed now.
  std::vector<Kept> still;
  for (const Kept& k : r.kept) {
    if (held(r, k.file)) still.push_back(k);
    else ::close(k.fd);
  }
  r.kept = std::move(still);
}

// ---- Regular files ------------------------------------------------------------------------

namespace {

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::fifo: return "a FIFO";
    case Kind::folder: return "a folder";
    case Kind::device: return "a device";
    case Kind::socket: return "a socket";
    case Kind::link: return "a link";
    case Kind::other: break;
  }
  return "no regular file";
}

}  // namespace

NotRegularFile::NotRegularFile(const fs::path& path, Kind kind)
    : fs::filesystem_error(std::string("the file is ") + kind_text(kind) + ", not a regular file", path,
                           std::make_error_code(std::errc::invalid_argument)),
      kind_(kind) {}

ReadFailure::ReadFailure(const fs::path& path, int err)
    : fs::filesystem_error("cannot read", path, std::error_code(err, std::generic_category())) {}

Kind kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return Kind::fifo;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::device;
  if (S_ISSOCK(mode)) return Kind::socket;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

void refuse_unless_regular(const fs::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0 && !S_ISREG(st.st_mode)) throw NotRegularFile(path, kind_of(st.st_mode));
}

void refuse_unless_regular_beside(const fs::path& path) { refuse_unless_regular(path, false); }

void refuse_unless_regular_database(const fs::path& database) {
  refuse_unless_regular(database);
  for (const char* suffix : kCompanions) {
    // The empty suffix is the database itself, already judged above with links followed; judging
    // it here would refuse a library reached through a link.
    if (*suffix) refuse_unless_regular_beside(companion(database, suffix));
  }
}

// ---- File ---------------------------------------------------------------------------------

File File::open(const fs::path& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  Registry& r = registry();
  // A kept descriptor would skip what these flags ask of the open: emptying the file, or failing
  // when it exists.
  if ((flags & (O_TRUNC | O_EXCL)) == 0) {
    struct stat st {};
    const int rc = (flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (rc == 0) {
      const Identity file{st.st_dev, st.st_ino};
      std::lock_guard lock(r.mutex);
      for (auto it = r.kept.begin(); it != r.kept.end(); ++it) {
        if (it->file == file && it->flags == flags) {
          const int fd = it->fd;
          // Taken off the list so that one File owns it: two sharing a descriptor would share its
          // offset too.
          r.kept.erase(it);
          ::lseek(fd, 0, SEEK_SET);
          return File(fd, flags);
        }
      }
    }
  }
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) fail("cannot open", path, errno);
  return File(fd, flags);
}

File File::open_regular(const fs::path& path, int flags) {
  File file;
  try {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its kind could
    // be checked.
    file = open(path, flags | O_NONBLOCK | O_NOCTTY);
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::is_a_directory) throw NotRegularFile(path, Kind::folder);
    // A link where none may be followed.
    if (e.code() == std::errc::too_many_symbolic_link_levels && (flags & O_NOFOLLOW)) {
      // ELOOP also comes from a loop among the folders of the path, so the name itself is examined
      // before it is called a link.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw NotRegularFile(path, Kind::link);
    }
    throw;
  }
  struct stat st {};
  // Examines the opened descriptor, not the name, which may have come to mean another file since.
  // When this throws, `file` gives its descriptor up by the usual rule.
  if (::fstat(file.fd(), &st) != 0) fail("cannot examine", path, errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFile(path, kind_of(st.st_mode));
  return file;
}

File::~File() { release(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), flags_(other.flags_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    flags_ = other.flags_;
  }
  return *this;
}

void File::release() noexcept {
  if (fd_ < 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  give_up(r, fd_, flags_);
  fd_ = -1;
}

// ---- Reads --------------------------------------------------------------------------------

void read_pieces(const File& in, const fs::path& path,
                 const std::function<void(const char* data, std::size_t size)>& piece) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadFailure(path, errno);
    }
    if (n == 0) return;
    piece(buf.data(), static_cast<std::size_t>(n));
  }
}

std::string read_all(const fs::path& path, std::uintmax_t max_bytes, int flags) {
  const File in = File::open_regular(path, flags);
  std::string out;
  std::vector<char> buf(kReadChunk);
  // One byte past the bound tells a longer file; nothing more is read.
  const std::uintmax_t limit = max_bytes == kUnbounded ? kUnbounded : max_bytes + 1;
  for (;;) {
    // With max_bytes 10 the limit is 11: a 25-byte file yields at most 11 bytes and is refused,
    // while a 10-byte file gets one more read of 1 byte that finds the end. The difference never
    // reaches 0, since a result past the bound has already thrown. For kUnbounded, adding 1 would
    // wrap the limit to 0 and the first read would ask for nothing.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(buf.size(), limit - out.size()));
    const ssize_t n = ::read(in.fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadFailure(path, errno);
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > max_bytes) fail("file too large", path, EFBIG);
  }
}

std::optional<RefusedRead> refused_read(const fs::path& database) {
  for (const char* suffix : {"", "-wal", "-journal"}) {
    const fs::path path = companion(database, suffix);
    // ReadFailure and NotRegularFile derive from filesystem_error, so their handlers must stand
    // before its handler.
    try {
      const File in = File::open_regular(path, O_RDONLY | (*suffix ? O_NOFOLLOW : 0));
      read_pieces(in, path, [](const char*, std::size_t) {});
    } catch (const ReadFailure& failure) {
      return RefusedRead{path, failure.code().value()};
    } catch (const NotRegularFile&) {
    } catch (const fs::filesystem_error& failure) {
      // An open the disk itself fails is its answer too; a name that is
      // not there, or not this user's to read, says nothing of the disk.
      const int err = failure.code().value();
      if (err == EIO || err == ENXIO || err == ENODEV || err == ENOTCONN || err == ESTALE) return RefusedRead{path, err};
    }
  }
  return std::nullopt;
}

fs::path refused_file(const fs::path& database) {
  const auto refused = refused_read(database);
  return refused ? refused->path : database;
}

void copy_file(const fs::path& from, const fs::path& to, const CopyOptions& options) {
  // The source is opened first, so a missing or refused source leaves `to` as it was, not
  // truncated.
  const File in = File::open_regular(from, O_RDONLY | (options.follow_from ? 0 : O_NOFOLLOW));
  struct Out {
    int fd;
    ~Out() {
      if (fd >= 0) ::close(fd);
    }
  } out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode)};
  if (out.fd < 0) fail("cannot create copy", to, errno);
  // The mode given to open is cut by the umask and ignored for an existing file; fchmod sets it
  // exactly. With umask 077, a mode of 0640 would otherwise create 0600.
  if (::fchmod(out.fd, options.mode) != 0) fail("cannot set copy permissions", to, errno);
  read_pieces(in, from, [&](const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t w = ::write(out.fd, data + done, size - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write copy", to, errno);
      }
      done += static_cast<std::size_t>(w);
    }
  });
  if (options.sync && ::fsync(out.fd) != 0) fail("cannot sync copy", to, errno);
  // Taken out of the guard first, so its destructor cannot close the number a second time, perhaps
  // when it already belongs to another open.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) fail("cannot close copy", to, errno);
}

int names_in(int dir, std::vector<std::string>& out) {
  // closedir also closes the descriptor under the listing, so the listing works on a duplicate and
  // `dir` stays open for the caller.
  const int copy = ::dup(dir);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    const int err = errno;
    if (copy >= 0) ::close(copy);
    return err;
  }
  ::rewinddir(listing);
  errno = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // zeroed before each call because emplace_back may change it in between.
  for (const dirent* e; (e = ::readdir(listing)) != nullptr; errno = 0) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(listing);
  return err;
}

std::size_t kept_descriptors() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.kept.size();
}

}  // namespace held_files
