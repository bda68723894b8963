// The engine's older analysis entry points: key detection in its four-value
// form (an adapter over the profile key estimator) and the folding of a
// tempo into the range DJs use, with the clean double or half of the result.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "key/zelto_key.hpp"

namespace soundprobe {

inline constexpr std::array<std::string_view, 12> KEY_NAMES = zelto_key::KEY_NAMES;
inline constexpr std::array<double, 12> MAJOR_PROFILE = zelto_key::MAJOR_PROFILE;
inline constexpr std::array<double, 12> MINOR_PROFILE = zelto_key::MINOR_PROFILE;

// The tempo fold.
inline constexpr double FOLD_MIN_BPM = 60.0;       // below: doubled
inline constexpr double FOLD_MAX_BPM = 190.0;      // above: halved
inline constexpr int FOLD_MAX_STEPS = 4;
inline constexpr double FOLD_MIN_CHANGE = 1.0;     // smaller change: no fold happened
inline constexpr double SIBLING_FACTOR = 2.0;
inline constexpr double SIBLING_MAX_DISTANCE = 1.5;  // exclusive
inline constexpr double SIBLING_MIN_BPM = 20.0;
inline constexpr double SIBLING_MAX_BPM = 300.0;

// (key name, mode, Camelot code, confidence); missing parts have no value
// and the confidence is 0.0.
struct KeyDetection {
  std::optional<std::string> key;
  std::optional<std::string> mode;
  std::optional<std::string> camelot;
  double confidence = 0.0;
  bool operator==(const KeyDetection&) const = default;
};

// The profile estimator's result of the samples in this form.
KeyDetection detect_key_ks(const audio::SampleView& y, double sr);

// The four-value form of an estimator result.
KeyDetection key_detection_of(const std::optional<zelto_key::KeyResult>& scored);

// Doubles a tempo below 60 or halves one above 190, at most four times, and
// rounds to a whole number (ties to even). Throws std::domain_error for a
// value that is not a number, std::overflow_error for one that does not fit.
long long correct_bpm(double b);

// The folded tempo and, after exactly one doubling or halving, the whole
// number that undoes it (within 1.5 BPM of the raw value, 20 to 300 BPM).
std::pair<long long, std::optional<double>> correct_bpm_with_sibling(double b);

}  // namespace soundprobe
