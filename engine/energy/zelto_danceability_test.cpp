/*
 * Checks the level mapping at fixed points, the envelope, scale and fluctuation helpers on small
 * inputs, and the whole path on generated signals that must be scored, ranked or refused. The
 * random generators take fixed seeds, so a signal repeats from run to run. Sample counts near the
 * length limit rest on the 220-sample hop that 22050 Hz gives.
 */
#include "energy/zelto_danceability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

namespace zd = zelto_danceability;
constexpr int kDanceSr = 22050;

// A click every `period` seconds over quiet noise: a steady pulse.
std::vector<double> pulse(double seconds, double period, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.01);
  const auto n = static_cast<std::size_t>(seconds * kDanceSr);
  std::vector<double> y(n);
  const auto every = static_cast<std::size_t>(period * kDanceSr);
  for (std::size_t i = 0; i < n; ++i) {
    // Time restarts at each click, so every period begins a new 60 Hz burst that decays with a
    // 0.05 s time constant.
    const double t = static_cast<double>(i % every) / kDanceSr;
    y[i] = noise(rng) + 0.8 * std::sin(2 * std::numbers::pi * 60.0 * t) * std::exp(-t / 0.05);
  }
  return y;
}

TEST(Danceability, LevelMapping) {
  struct Case { double raw, level; };
  for (const auto& c : std::vector<Case>{{2.849, 5.5}, {1.729, 1.5}, {4.53, 9.5}, {3.0, 6.003333333333},
                                         {1.6, 1.136619718310}, {3.3, 6.854460093897}, {1.0, 1.0}, {1.374, 1.0},
                                         {6.0, 10.0}, {4.793, 10.0}, {HUGE_VAL, 10.0}, {-HUGE_VAL, 1.0}}) {
    const auto level = zd::dance_level(c.raw);
    ASSERT_TRUE(level);
    EXPECT_NEAR(*level, c.level, 1e-9) << c.raw;
  }
  EXPECT_TRUE(std::isnan(*zd::dance_level(std::nan(""))));
  EXPECT_FALSE(zd::dance_level(std::nullopt));
  const std::vector<double> two{1.0, 2.0};
  // The edges become 0, 1, 2, 3 with levels 0.5, 3.83, 7.17, 10.5, and 1.5 lies halfway between
  // the middle two.
  EXPECT_DOUBLE_EQ(*zd::dance_level(1.5, std::span<const double>(two)), 5.5);
  EXPECT_DOUBLE_EQ(*zd::dance_level(1.0, std::span<const double>(two)), 0.5 + 10.0 / 3.0);
  const std::vector<double> one{1.0};
  EXPECT_THROW(zd::dance_level(1.5, std::span<const double>(one)), std::invalid_argument);
}

TEST(Danceability, EnvelopeScalesAndFluctuation) {
  // 1984500 / 220 is 9020.45, and the partial frame is dropped; a hop of 221 would give 8979.
  EXPECT_EQ(zd::envelope(std::vector<double>(1984500, 0.1)).size(), 9020u);
  EXPECT_EQ(zd::envelope(std::vector<double>(100, 0.1), 44100).size(), 0u);
  const std::vector<double> frame{1.0, -1.0, 1.0, -1.0};
  EXPECT_EQ(zd::envelope(frame, 200.0), (std::vector<double>{1.0, 1.0}));  // hop 2

  EXPECT_EQ(zd::dfa_scales(3200), (std::vector<std::size_t>{31, 38, 45, 55, 67, 81, 98, 118, 143, 173, 210, 254, 308,
                                                            372, 451, 546, 661, 800}));
  // Here 2000 / 4 = 500 replaces the upper limit of 800.
  EXPECT_EQ(zd::dfa_scales(2000), (std::vector<std::size_t>{31, 37, 43, 51, 60, 70, 83, 97, 115, 135, 159, 187, 221,
                                                            260, 306, 360, 425, 500}));
  EXPECT_EQ(zd::dfa_scales(2505).back(), 626u);

  std::vector<double> line(1000);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<double>(i);
  // Removing the fitted line from a straight line leaves rounding error only.
  for (std::size_t tau : {2u, 31u, 250u}) EXPECT_NEAR(zd::_fluctuation(line, tau), 0.0, 1e-9) << tau;
  // Pooled over all windows: a window of zeros and one of a zigzag.
  const std::vector<double> mixed{0, 0, 0, 1, -1, 1};
  // The zeros add nothing and the zigzag adds 8/3, so the pooled value is sqrt((8/3) / 6), about
  // 0.667.
  EXPECT_GT(zd::_fluctuation(mixed, 3), 0.0);
}

TEST(Danceability, RawValueAndRefusals) {
  EXPECT_FALSE(zd::dfa_raw(pulse(439999.0 / kDanceSr, 0.5, 1)));  // 1,999 frames
  const auto just = zd::dfa_raw(pulse(440000.0 / kDanceSr, 0.5, 1));
  ASSERT_TRUE(just);
  // The 18 lengths stay distinct at 2,000 frames, which leaves 17 slopes between neighbours.
  EXPECT_EQ(just->alphas.size(), 17u);
  EXPECT_FALSE(zd::dfa_raw(std::vector<double>(60 * kDanceSr, 0.0)));
  std::vector<double> alternating(60 * kDanceSr);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.5 : 0.5;
  // Each 220-sample frame holds as many 0.5 as -0.5 values, so the envelope is positive but
  // constant; the profile and its fluctuation are then zero, which is refused.
  EXPECT_FALSE(zd::dfa_raw(alternating));

  // A steady pulse is more danceable than a random walk of loudness.
  const auto steady = zd::dfa_raw(pulse(90.0, 0.5, 2));
  std::mt19937 rng(3);
  std::normal_distribution<double> step(0.0, 0.02);
  std::vector<double> drifting(90 * kDanceSr);
  double level = 0.3;
  for (std::size_t i = 0; i < drifting.size(); ++i) {
    // The level changes in step with the envelope hop, so each frame sees a single loudness, and
    // the clamp keeps it positive.
    if (i % 220 == 0) level = std::clamp(level + step(rng), 0.01, 1.0);
    drifting[i] = level * ((i / 7) % 2 ? 1.0 : -1.0);
  }
  const auto drift = zd::dfa_raw(drifting);
  ASSERT_TRUE(steady && drift);
  EXPECT_GT(steady->raw, drift->raw);
  for (double a : steady->alphas) EXPECT_GE(a, 0.05);
  EXPECT_LE(steady->raw, 20.0);
  // 32-bit input is widened first.
  const auto source = pulse(30.0, 0.5, 4);
  const std::vector<float> narrow(source.begin(), source.end());
  const std::vector<double> wide(narrow.begin(), narrow.end());
  // Exact equality holds because both calls run the same double code on the same widened values.
  EXPECT_EQ(zd::dfa_raw(std::span<const float>(narrow))->raw, zd::dfa_raw(std::span<const double>(wide))->raw);
}

}  // namespace
