/*
 * Turns the profile estimator's record into optional fields and folds raw tempos towards the 60 to
 * 190 BPM band. detect_key_ks passes the estimator's result straight through key_detection_of,
 * while correct_bpm_with_sibling starts from correct_bpm and lets its exceptions through. No state
 * is kept between calls.
 */
#include "key/soundprobe.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/textfmt.hpp"

namespace soundprobe {

KeyDetection key_detection_of(const std::optional<zelto_key::KeyResult>& scored) {
  KeyDetection out;
  if (!scored) return out;
  const std::string& key = scored->key;
  const auto begin = key.find_first_not_of(" \t\n\v\f\r");
  if (begin != std::string::npos) {
    const auto end = key.find_first_of(" \t\n\v\f\r", begin);
    out.key = key.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  if (!scored->mode.empty()) out.mode = scored->mode;
  out.camelot = scored->camelot;
  out.confidence = scored->key_conf;
  return out;
}

KeyDetection detect_key_ks(const audio::SampleView& y, double sr) {
  return key_detection_of(zelto_key::compute_zelto_key(y, sr));
}

long long correct_bpm(double b) {
  for (int i = 0; i < FOLD_MAX_STEPS; ++i) {
    // NaN fails both comparisons and leaves the loop at once, and infinity survives each step
    // unchanged; the two checks after the loop reject them.
    if (b < FOLD_MIN_BPM) {
      b *= 2.0;
    } else if (b > FOLD_MAX_BPM) {
      b /= 2.0;
    } else {
      break;
    }
  }
  if (std::isnan(b)) throw std::domain_error("cannot round a tempo that is not a number");
  const double r = textfmt::round_half_even(b);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!(std::abs(r) < 9223372036854775808.0)) throw std::overflow_error("tempo out of range");
  return static_cast<long long>(r);
}

std::pair<long long, std::optional<double>> correct_bpm_with_sibling(double b) {
  const long long primary = correct_bpm(b);
  const double p = static_cast<double>(primary);
  std::optional<double> sibling;
  // A smaller difference is plain rounding. 190.6 halves to 95.3 and rounds to 95; 190 lies 0.6
  // from the raw value, so it becomes the sibling.
  if (std::abs(b - p) >= FOLD_MIN_CHANGE) {
    for (double candidate : {p * SIBLING_FACTOR, p / SIBLING_FACTOR}) {
      if (std::abs(b - candidate) < SIBLING_MAX_DISTANCE && candidate >= SIBLING_MIN_BPM &&
          candidate <= SIBLING_MAX_BPM) {
        sibling = textfmt::round_half_even(candidate);
        break;
      }
    }
  }
  return {primary, sibling};
}

}  // namespace soundprobe
