// Beat tracking and tempo map.
#pragma once

namespace zelto_rhythm {

// The longest stretch of a track, in seconds from its start, that beat
// tracking analyses. The whole-track decode for beat tracking stops here.
inline constexpr double MAX_SECONDS = 900.0;

}  // namespace zelto_rhythm
