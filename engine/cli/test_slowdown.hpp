// Time limits of tests whose work includes starting a worker program.
#pragma once

namespace cli_test {

// The factor by which such tests stretch their limits: in a sanitizer build
// each program takes seconds to start.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kStartSlowdown = 4;
#else
inline constexpr int kStartSlowdown = 1;
#endif

}  // namespace cli_test
