// Memory hint for large buffers written once (decoded audio, child output).
#pragma once

#include <cstddef>

namespace hugepages {

// Asks the kernel to back the 2 MiB-aligned interior of [data, data+bytes)
// with huge pages, which spares most page faults when the buffer is filled.
// Buffers under 8 MiB are left alone; failure only costs speed.
void prefer(void* data, std::size_t bytes);

}  // namespace hugepages
