/*
 * Checks the spectrogram's layout, its refusals and the exact placement of its frames. The refusal
 * cases compare error codes, and the signal cases use silence or single non-zero samples, whose
 * frames and magnitudes can be worked out by hand from the hop of 441 and the half window of 1024.
 */
#include "categorical/zelto_categorical_features.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "categorical/categorical_test_signals.hpp"

namespace {

namespace features = zelto_categorical_features;
using categorical_test::error_of;

constexpr std::size_t kFrames = 3000;
constexpr std::size_t kN = 1'323'000;

float at(const features::FeatureWindow& w, std::size_t bin, std::size_t frame) { return w.values[bin * kFrames + frame]; }

// Exact comparison is sound here because frames without signal keep the zeros the output was
// created with.
bool frame_is_zero(const features::FeatureWindow& w, std::size_t frame) {
  for (std::size_t k = 0; k < 1025; ++k) {
    if (at(w, k, frame) != 0.0f) return false;
  }
  return true;
}

TEST(CategoricalFeatures, LayoutAndRefusals) {
  EXPECT_EQ(features::FEATURE_SPEC.sample_count(), 1'323'000);
  EXPECT_EQ(features::FEATURE_SPEC.bin_count(), 1025);
  // An odd length shows the integer division: 2047 / 2 + 1 is 1024.
  EXPECT_EQ((features::CategoricalFeatureSpec{44100, 2047, 441, 3000}.bin_count()), 1024);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> too_long(kN + 1, 0.0f);
  // The NaN makes this input wrong in two ways, so the expected length error also proves that
  // length is tested before finiteness.
  too_long[5] = nan;
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"categorical_features_require_44100_hz", [] { features::prepare_categorical_window(std::vector<float>{}, 48000.0); }},
      {"categorical_features_require_mono_audio", [] { features::prepare_categorical_window(std::vector<float>{}); }},
      {"categorical_features_window_exceeds_30_seconds", [&] { features::prepare_categorical_window(too_long); }},
      {"categorical_features_nonfinite_audio", [&] { features::prepare_categorical_window(std::vector<float>{0.1f, nan}); }},
      {"categorical_features_nonfinite_audio", [] { features::prepare_categorical_window(std::vector<double>{1e39}); }},
  };
  for (const auto& [code, call] : cases) EXPECT_EQ(error_of(call), code);
  const auto silent = features::prepare_categorical_window(std::vector<float>(kN, 0.0f), 44100.0);
  EXPECT_EQ(silent.shape, (std::vector<std::int64_t>{1, 1025, 3000}));
  EXPECT_TRUE(std::all_of(silent.values.begin(), silent.values.end(), [](float v) { return v == 0.0f; }));
}

TEST(CategoricalFeatures, ImpulseShowsTheWindowAndTheCentring) {
  const std::vector<float> w = features::periodic_hann();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[1024], 1.0f);
  // A unit impulse at sample 441 * 100 lies in frames 98 to 102 only, where
  // every bin has the window's weight at its position.
  std::vector<float> x(kN, 0.0f);
  x[441 * 100] = 1.0f;
  const auto out = features::prepare_categorical_window(x);
  // Frame t sees the impulse at window index 1024 + 441 * (100 - t): 583 for frame 101, 1906 for
  // frame 98. Frame 97 would need 2347 and frame 103 would need -299, both outside the window.
  const std::vector<std::pair<std::size_t, float>> frames{{100, w[1024]}, {101, w[583]}, {99, w[1465]},
                                                          {102, w[142]}, {98, w[1906]}};
  for (const auto& [frame, weight] : frames) {
    for (std::size_t k : {0u, 1u, 200u, 512u, 1024u}) EXPECT_NEAR(at(out, k, frame), weight, 1e-5) << frame << " " << k;
  }
  EXPECT_TRUE(frame_is_zero(out, 97));
  EXPECT_TRUE(frame_is_zero(out, 103));
  // One sample is extended with zeros: only frames 0 to 2 see it.
  const auto one = features::prepare_categorical_window(std::vector<double>{0.5});
  // The sample sits at 1024 in the extended buffer. Frame 2 starts at 882 and reaches it, while
  // frame 3 starts at 1323. The mirror adds no copy of it.
  EXPECT_FALSE(frame_is_zero(one, 2));
  EXPECT_TRUE(frame_is_zero(one, 3));
  EXPECT_NEAR(at(one, 7, 0), 0.5f, 1e-6);  // w[1024] times 0.5 in every bin
  // A 10-second window whose last sample is not zero: zeros from frame 1003 on.
  std::vector<float> ten(441'000, 0.0f);
  // Sample 440999 lies at 442023 once extended; frame 1002 starts at 441882, frame 1003 at 442323.
  ten.back() = 1.0f;
  const auto padded = features::prepare_categorical_window(ten);
  EXPECT_FALSE(frame_is_zero(padded, 1002));
  EXPECT_TRUE(frame_is_zero(padded, 1003));
  EXPECT_TRUE(frame_is_zero(padded, 2999));
}

}  // namespace
