// Tests of SQLite's locks as another process meets them: whether another
// process could take a write lock on a range of a database file at once, as
// another program's SQLite would to take what that range stands for.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace lock_probe {

// SQLite's lock bytes in a database file (its file format's locking section):
// the write reservation, and the range of the shared locks.
inline constexpr off_t kReservedByte = 0x40000001;
inline constexpr off_t kSharedFirst = 0x40000002;
inline constexpr off_t kSharedSize = 510;

// Runs the attempt in a child process (POSIX locks are a process's own, so
// this process could never be refused by itself).
inline bool another_process_can_lock(const std::filesystem::path& file, off_t start, off_t size) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = size;
    ::_exit(fd < 0 ? 2 : ::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the probe could not open " << file;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lock_probe
