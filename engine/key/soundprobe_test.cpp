/*
 * Pins down the key adapter and the tempo fold through fixed inputs with exact expected results,
 * including empty, silent and non-finite ones.
 */
#include "key/soundprobe.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace soundprobe {
namespace {

TEST(SoundprobeKey, AdaptsTheEstimatorRecord) {
  zelto_key::KeyResult r;
  r.key = "A minor";
  r.mode = "minor";
  r.camelot = "8A";
  r.key_conf = 0.83;
  EXPECT_EQ(key_detection_of(r), (KeyDetection{"A", "minor", "8A", 0.83}));
  r.key_conf = 0.0;
  EXPECT_EQ(key_detection_of(r).confidence, 0.0);
  r.key = "";
  EXPECT_EQ(key_detection_of(r).key, std::nullopt);
  // Leading blanks are skipped and the word ends at the next blank, so the run of spaces before
  // the mode does not reach the key.
  r.key = "  F#   minor ";
  EXPECT_EQ(key_detection_of(r).key, "F#");
  EXPECT_EQ(key_detection_of(std::nullopt), (KeyDetection{std::nullopt, std::nullopt, std::nullopt, 0.0}));
}

TEST(SoundprobeKey, SilenceGivesNoKey) {
  const std::vector<float> silence(20 * 22050, 0.0f);
  const KeyDetection d = detect_key_ks(silence, 22050.0);
  EXPECT_EQ(d, (KeyDetection{std::nullopt, std::nullopt, std::nullopt, 0.0}));
  // The equality above treats -0.0 and 0.0 as the same, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(d.confidence));
}

TEST(SoundprobeTempo, FoldsIntoTheDjRangeWithTheCleanSibling) {
  struct Case {
    double bpm;
    long long folded;
    std::optional<double> sibling;
  };
  // 400 is halved twice, and neither 200 nor 50 is near it, so there is no sibling. 3500 uses up
  // its four halvings at 218.75 and stays above the range as 219; -10 likewise ends at -160.
  const Case cases[] = {
      {200, 100, 200.0}, {45, 90, 45.0},     {174.3, 174, std::nullopt}, {190.6, 95, 190.0},
      {191, 96, 192.0},  {59.6, 119, 60.0},  {300.4, 150, 300.0},        {350, 175, std::nullopt},
      {400, 100, std::nullopt}, {15, 60, std::nullopt}, {122.5, 122, std::nullopt}, {60, 60, std::nullopt},
      {190, 190, std::nullopt}, {190.4, 95, 190.0}, {59.9, 120, 60.0}, {0, 0, std::nullopt},
      {-10, -160, std::nullopt}, {3, 48, std::nullopt},   {3500, 219, std::nullopt}, {119.5, 120, std::nullopt},
      {120.5, 120, std::nullopt}, {95.5, 96, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct_bpm(c.bpm), c.folded) << c.bpm;
    const auto [primary, sibling] = correct_bpm_with_sibling(c.bpm);
    EXPECT_EQ(primary, c.folded) << c.bpm;
    EXPECT_EQ(sibling, c.sibling) << c.bpm;
  }
}

TEST(SoundprobeTempo, RefusesValuesThatCannotBeRounded) {
  EXPECT_THROW(correct_bpm(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
  EXPECT_THROW(correct_bpm(std::numeric_limits<double>::infinity()), std::overflow_error);
  // Doubling leaves negative infinity as it is, and the exception from correct_bpm passes through
  // the sibling function.
  EXPECT_THROW(correct_bpm_with_sibling(-std::numeric_limits<double>::infinity()), std::overflow_error);
}

}  // namespace
}  // namespace soundprobe
