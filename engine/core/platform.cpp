/*
 * Holds one process-wide platform name behind a mutex. Each override saves the name it replaces
 * and restores it on destruction, so overrides must end in the reverse order of their creation,
 * whichever thread made them.
 */
#include "core/platform.hpp"

#include <mutex>
#include <stdexcept>

namespace platform {

namespace {
std::mutex g_mutex;
std::string g_override;  // empty: no override
}  // namespace

std::string current() {
  std::lock_guard lock(g_mutex);
  return g_override.empty() ? std::string("darwin") : g_override;
}

ScopedOverride::ScopedOverride(std::string_view name) {
  if (name != "darwin" && name != "win32") throw std::invalid_argument("unknown platform: " + std::string(name));
  std::lock_guard lock(g_mutex);
  previous_ = g_override;
  g_override = std::string(name);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = previous_;
}

}  // namespace platform
