#include "writers/library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"

namespace library_lock {

namespace {

std::mutex g_limit_mutex;
std::chrono::milliseconds g_limit = kWaitLimit;

std::chrono::milliseconds wait_limit() {
  std::lock_guard lock(g_limit_mutex);
  return g_limit;
}

[[noreturn]] void fail(int err, const fs::path& path) {
  throw fs::filesystem_error("cannot lock the library", path, std::error_code(err, std::generic_category()));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Held::Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Held::~Held() {
  if (fd_ < 0) return;
  // Removed while still locked: nobody can lock this file afterwards and
  // take it for the one that bears the name.
  struct stat held {}, named {};
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(held, named)) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

fs::path lock_path(const fs::path& db) {
  fs::path path = db;
  path += kLockSuffix;
  return path;
}

Held take(const fs::path& db) {
  const fs::path path = lock_path(db);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit();
  while (true) {
    // Anything but a file of its own at its name (a folder, a FIFO, a link,
    // a device) is no lock: refused before it is opened, and, put there
    // since, by what the open finds (O_NONBLOCK: a FIFO must not stall it).
    held_files::refuse_unless_regular(path, false);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == EISDIR || err == ELOOP || err == ENXIO) held_files::refuse_unless_regular(path, false);
      fail(err, path);
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      const int err = errno;
      ::close(fd);
      fail(err, path);
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      throw held_files::NotRegularFile(path, held_files::kind_of(held.st_mode));
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        if (err == EWOULDBLOCK) throw Busy();
        fail(err, path);
      }
      std::this_thread::sleep_for(kRetryEvery);
    }
    // The holder before removed this file as it let go: lock the one that
    // bears the name now.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) return Held(fd, path);
    ::close(fd);
  }
}

bool held_by_a_writer(const fs::path& db) {
  const fs::path path = lock_path(db);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);  // lets the shared lock go at once
  return rc != 0;
}

namespace {

// SQLite's log index: its eight locks (write, checkpoint, recovery, five
// read slots) from byte 120 of "-shm", then the byte every connection that
// has the index open holds shared.
constexpr off_t kWalIndexLocks = 120;
constexpr off_t kWalIndexLockCount = 8 + 1;

#ifdef F_OFD_GETLK
constexpr int kTestLock = F_OFD_GETLK;
#else
constexpr int kTestLock = F_GETLK;
#endif

[[noreturn]] void examine_fail(int err, const fs::path& path) {
  throw fs::filesystem_error("cannot examine the library's locks", path, std::error_code(err, std::generic_category()));
}

// Whether some connection holds a lock on [start, start + len) of the file.
bool range_locked(int fd, off_t start, off_t len, const fs::path& path) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  lock.l_pid = 0;
  if (::fcntl(fd, kTestLock, &lock) != 0) examine_fail(errno, path);
  return lock.l_type != F_UNLCK;
}

// Opens `path` for reading through held_files (never a plain open and close
// beside a connection of this process, which would give its locks away).
std::optional<held_files::File> open_plain(const fs::path& path, bool may_be_absent) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && may_be_absent) return std::nullopt;
    examine_fail(errno, path);
  }
  if (!S_ISREG(st.st_mode)) examine_fail(EINVAL, path);
  return held_files::File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

bool opened_by_a_connection(const fs::path& db) {
  const auto database = open_plain(db, false);
  if (range_locked(database->fd(), rollback_journal::kPendingByte,
                   rollback_journal::kSharedFirst + rollback_journal::kSharedSize - rollback_journal::kPendingByte, db))
    return true;
  fs::path shm = db;
  shm += "-shm";
  const auto index = open_plain(shm, true);
  return index && range_locked(index->fd(), kWalIndexLocks, kWalIndexLockCount, shm);
}

bool index_being_opened(const fs::path& db) {
  fs::path shm = db;
  shm += "-shm";
  try {
    const auto index = open_plain(shm, true);
    if (!index) return false;
    // A read lock on the byte every connection holds shared conflicts only
    // with the one that holds it exclusively.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kWalIndexLocks + kWalIndexLockCount - 1;
    lock.l_len = 1;
    lock.l_pid = 0;
    if (::fcntl(index->fd(), kTestLock, &lock) != 0) return false;
    return lock.l_type == F_WRLCK;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

ScopedWaitLimit::ScopedWaitLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_limit_mutex);
  previous_ = std::exchange(g_limit, limit);
}

ScopedWaitLimit::~ScopedWaitLimit() {
  std::lock_guard lock(g_limit_mutex);
  g_limit = previous_;
}

}  // namespace library_lock
