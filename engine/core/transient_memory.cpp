/*
 * A relaxed atomic flag links frees on any thread to one later heap trim; the exchange lets a
 * single caller claim all frees recorded before it.
 */
#include "core/transient_memory.hpp"

#include <atomic>
#include <malloc.h>

namespace transient_memory {

namespace {
std::atomic<bool> g_freed{false};
}  // namespace

void note_freed() noexcept { g_freed.store(true, std::memory_order_relaxed); }

bool release_if_freed() noexcept {
  if (!g_freed.exchange(false, std::memory_order_relaxed)) return false;
  ::malloc_trim(0);
  return true;
}

void release() noexcept {
  g_freed.store(false, std::memory_order_relaxed);
  ::malloc_trim(0);
}

}  // namespace transient_memory
