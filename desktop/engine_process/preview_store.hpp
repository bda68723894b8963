// The set preview store: each complete ordered set that the engine's `build`
// produced for a preview is checked, kept in memory under a fresh preview id
// (at most 8, none older than an hour once the next one arrives), and
// answered to the front end as a short preview: counts, transition
// statistics and a coarse energy curve of at most 6 points, no track list.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace preview_store {

inline constexpr std::size_t kMaxPreviews = 8;
inline constexpr std::chrono::seconds kMaxAge{3600};
inline constexpr std::size_t kMaxCurvePoints = 6;

// "invalid_generation_result", "empty_generation_result" or
// "generation_lock_failed".
class PreviewError : public errors::Error {
 public:
  explicit PreviewError(const std::string& code) : errors::Error(code) {}
};

// Nothing when the build result is usable, else its error code.
std::optional<std::string> check_set_result(const nlohmann::json& result);

// The coarse energy curve of a statistics object (null allowed).
nlohmann::json coarsen_energy_curve(const nlohmann::json& stats);

// Checks and stores the result; returns the preview reply. Throws
// PreviewError; nothing is stored on an error.
nlohmann::ordered_json store_set_preview(nlohmann::json result);

// The stored build result of a preview id; throws PreviewError
// ("preview_expired") for an id that is not (or no longer) stored.
nlohmann::json stored_set_result(std::string_view preview_id);

// Test hooks: the monotonic clock, poisoning the lock, and emptying.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock_for_tests(Clock clock);
void poison_for_tests(bool poisoned);
void clear_for_tests();
std::size_t size_for_tests();

}  // namespace preview_store
