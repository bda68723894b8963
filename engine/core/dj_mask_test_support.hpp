// Tests of files made for the DJ and of the DJ's files: this process's
// file-creation mask and the mask variable (what the desktop program hands
// a restart of itself, or a stray one some other program passed on) set for
// the length of a scope; a path's mode and change time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <ctime>

#include "core/dj_permissions.hpp"

namespace dj_mask_test {

class ScopedMasks {
 public:
  ScopedMasks(mode_t process_mask, std::optional<std::string> variable) : mask_(::umask(process_mask)) {
    const std::string name(dj_permissions::kMaskVariable);
    if (const char* v = std::getenv(name.c_str())) saved_ = v;
    if (variable)
      ::setenv(name.c_str(), variable->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedMasks() {
    ::umask(mask_);
    const std::string name(dj_permissions::kMaskVariable);
    if (saved_)
      ::setenv(name.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ScopedMasks(const ScopedMasks&) = delete;
  ScopedMasks& operator=(const ScopedMasks&) = delete;

 private:
  mode_t mask_;
  std::optional<std::string> saved_;
};

// The permission bits of a path itself (a link is not followed); -1 when it is missing.
inline int mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The change time of a path itself ({-1, 0} when it is missing): a new mode
// or a new name of a file gives it a new one.
inline timespec change_time(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ctim : timespec{-1, 0};
}

inline bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace dj_mask_test
