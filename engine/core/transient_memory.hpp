// Memory that one computation needs far more of than the others (the tables
// of a long transform whose length has a large prime factor), given back to
// the system between tracks. Within a track such memory is reused from the
// heap; after it, a process that keeps freed heap blocks for the next track
// (the analysis workers) would otherwise stay that much heavier for good.
#pragma once

namespace transient_memory {

// Records that a large transient block was just freed. Any thread.
void note_freed() noexcept;

// At the end of a track: when a large transient block was freed since the
// last call, gives the heap's free pages back to the system (every arena).
// Returns whether it did.
bool release_if_freed() noexcept;

// Gives the heap's free pages back to the system now.
void release() noexcept;

}  // namespace transient_memory
