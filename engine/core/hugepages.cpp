/*
 * Rounds a buffer inward to 2 MiB boundaries and passes that span to madvise, or does nothing
 * where MADV_HUGEPAGE is undefined.
 */
#include "core/hugepages.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace hugepages {

void prefer(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (data == nullptr || bytes < 4 * kHuge) return;
  // Rounding inward keeps neighbouring memory out of the hint.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace hugepages
