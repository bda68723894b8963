// Which platform's rules apply. The product targets macOS (and carries the
// Windows rules); on Linux the macOS branch is taken. Tests set "win32" to
// exercise the Windows rules, which are kept and checked lexically.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "darwin" on this build (Linux stands in for macOS), or "win32" while a
// test override is active.
std::string current();

inline bool is_windows() { return current() == "win32"; }
inline bool is_macos() { return current() == "darwin"; }

// Sets the platform for the lifetime of the object (tests only); accepts
// "darwin" and "win32". Overrides nest; the previous value comes back.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::string_view name);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::string previous_;
};

}  // namespace platform
