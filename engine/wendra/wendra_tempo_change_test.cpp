/*
 * Checks the tempo-change detector from its arithmetic up to whole tracks. The vote and decision
 * tests feed hand-written readings and a stub pulse, so their expected values can be worked out by
 * hand and no audio is analysed. The window, pulse and track tests run the real estimator on
 * synthetic signals, mostly at 22050 Hz, and allow a tolerance where a tempo is estimated.
 */
#include "wendra/wendra_tempo_change.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tempo/tempo_test_signals.hpp"
#include "testutil/sample_views.hpp"

namespace {

using namespace wendra_tempo_change;
using sample_views::mono_view;
const Reading none = std::nullopt;

TEST(WendraTempoChangeVotes, FoldAndAgreement) {
  // Each row is value, reference, expected result. 120 near 90 is a tie, as 60 and 120 are both 30
  // away, and the unfolded value stays; 133 near 100 stays because 33 is less than 33.5.
  const std::tuple<double, double, double> folds[] = {{150, 100, 75},  {140, 100, 70}, {133, 100, 133}, {120, 90, 120},
                                                      {60, 90, 60},    {49, 100, 98},  {200, 100, 100}};
  for (const auto& [v, ref, want] : folds) EXPECT_EQ(_fold(v, ref), want) << v << " near " << ref;
  EXPECT_TRUE(_same(97.05, 100.0));
  EXPECT_FALSE(_same(100.0, 97.05));
}

TEST(WendraTempoChangeVotes, Majorities) {
  const std::vector<Reading> a{128.0, 128.5, none, 64.2, 129.0};
  EXPECT_NEAR(*_majority(a, 2), 128.45, 1e-12);
  // Two groups of two votes each: the one whose reference comes first wins, so the median is of
  // 100 and 101, not of 130 and 131.
  const std::vector<Reading> b{100.0, 130.0, 101.0, 131.0};
  EXPECT_DOUBLE_EQ(*_majority(b, 2), 100.5);
  const std::vector<Reading> c{100.0, none, none, none, 150.0};
  EXPECT_FALSE(_majority(c, 2));
  // Zeros count as missing. Were they kept, they would also end up as divisors in the agreement
  // test.
  const std::vector<Reading> zeros{100.0, 0.0, 0.0, 101.0};
  EXPECT_DOUBLE_EQ(*_majority(zeros, 2), 100.5);
  EXPECT_FALSE(_majority(std::vector<Reading>{0.0, none}, 1));
  // Raw: no octave folding, so 64.2 does not join 128.
  EXPECT_DOUBLE_EQ(*_raw_majority(a, 2), 128.5);
  // 128 and 64 get one vote each here, below the two needed; with folding they would agree.
  EXPECT_FALSE(_raw_majority(std::vector<Reading>{128.0, 64.0, none}, 2));
}

TEST(WendraTempoChangeDecision, Cases) {
  const auto pulse = [](double, double) { return 0.5; };
  const std::vector<Reading> near98{98.0, 98.4, 98.1, 98.2, 98.3};
  // The 98.0 lies as far from 147 as its double 196 does, so it stays unfolded and outside the
  // group. Four votes remain, just enough for the raw exit majority.
  const std::vector<Reading> rise{147.0, 147.5, 146.8, 147.2, 98.0};
  EXPECT_EQ(_decide(near98, rise, pulse), (std::pair{98.2, 147.1}));
  const std::vector<Reading> rise_short{147.0, 147.5, 146.8, none, 98.0};
  EXPECT_FALSE(_decide(near98, rise_short, pulse)) << "three raw exit votes confirm no relative";

  const std::vector<Reading> near124{124.0, 124.2, 123.9, 124.1, 124.0};
  // The 66.0 folds to 132 and joins the vote. The ratio 132 / 124 = 1.065 exceeds the 5 % minimum
  // and is near no family ratio, so the folded path answers.
  const std::vector<Reading> to132{132.0, 132.2, 131.8, 132.1, 66.0};
  EXPECT_EQ(_decide(near124, to132, pulse), (std::pair{124.0, 132.0}));
  EXPECT_FALSE(_decide(near124, to132, [](double, double) { return 0.39; })) << "intro without pulse";
  const std::vector<Reading> to127{127.0, 127.1, 126.9, 127.0, 127.0};
  EXPECT_FALSE(_decide(near124, to127, pulse)) << "2.4 % is no change";

  const std::vector<Reading> near120{120.0, 120.1, 119.9, 120.0, 120.0}, near90{90.0, 90.1, 89.9, 90.0, 90.0};
  EXPECT_FALSE(_decide(near120, near90, pulse)) << "a 3:4 fall is an estimator error";
  // The same two tempos the other way round: 120 / 90 is 4:3, which the raw readings confirm as a
  // rise.
  EXPECT_EQ(_decide(near90, near120, pulse), (std::pair{90.0, 120.0}));
  // The gate reads the intro at the octave-tolerant entry, at 0 s and 4 s.
  std::vector<std::pair<double, double>> asked;
  _decide(near124, to132, [&](double start, double bpm) {
    asked.emplace_back(start, bpm);
    return 0.5;
  });
  EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{0.0, 124.0}, {4.0, 124.0}}));
}

TEST(WendraTempoChangeDecision, RoundsOnTheExactValue) {
  const auto pulse = [](double, double) { return 1.0; };
  const std::vector<Reading> entry(5, 100.0);
  // 120.125 is exact in binary, a true tie that goes to the even digit. The two values below have
  // no exact double, so the stored value decides the direction.
  EXPECT_EQ(_decide(entry, std::vector<Reading>(5, 120.125), pulse)->second, 120.12);
  EXPECT_EQ(_decide(entry, std::vector<Reading>(5, 128.445), pulse)->second, 128.44);
  EXPECT_EQ(_decide(entry, std::vector<Reading>(5, 128.455), pulse)->second, 128.46);
}

TEST(WendraTempoChangeWindows, WindowBoundsAndReadings) {
  const std::vector<float> y = tempo_test::kick_track(120.0, 30.0);
  // 30 s x 22050 Hz. The window 10 s + 20 s ends exactly on this count, so removing one sample
  // makes it leave the signal.
  ASSERT_EQ(y.size(), 661500u);
  const Reading whole = _window_bpm(mono_view(y), 22050.0, 10.0, 20.0);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(*whole, 120.0, 1.0);
  const std::vector<float> shorter(y.begin(), y.end() - 1);
  EXPECT_FALSE(_window_bpm(mono_view(shorter), 22050.0, 10.0, 20.0));
  // -0.00001 s is -0.22 samples and truncates to 0, so it is accepted; a full sample before the
  // start is not.
  EXPECT_TRUE(_window_bpm(mono_view(y), 22050.0, -0.00001, 12.0));
  EXPECT_FALSE(_window_bpm(mono_view(y), 22050.0, -1.0 / 22050.0, 12.0));
}

TEST(WendraTempoChangeWindows, PulseStrength) {
  const std::vector<float> kicks = tempo_test::kick_track(120.0, 30.0, 22050.0, 0.1, false);
  const double strong = _pulse(mono_view(kicks), 22050.0, 0.0, 12.0, 120.0);
  EXPECT_GE(strong, MIN_PULSE);
  std::vector<float> louder(kicks);
  for (float& v : louder) v *= 4.0f;
  // Dividing by the peak cancels the gain, so loudness must not change the pulse.
  EXPECT_DOUBLE_EQ(_pulse(mono_view(louder), 22050.0, 0.0, 12.0, 120.0), strong);
  const std::vector<float> noise = tempo_test::noise(30.0);
  EXPECT_LT(_pulse(mono_view(noise), 22050.0, 0.0, 12.0, 120.0), MIN_PULSE);
  const std::vector<float> silence(22050 * 30, 0.0f);
  EXPECT_EQ(_pulse(mono_view(silence), 22050.0, 0.0, 12.0, 120.0), 0.0);
  EXPECT_EQ(_pulse(mono_view(kicks), 22050.0, 40.0, 12.0, 120.0), 0.0) << "past the end";
  // No candidate within 40..220 BPM: an error, not a number.
  EXPECT_THROW(_pulse(mono_view(kicks), 22050.0, 0.0, 12.0, 10.0), TempoChangeError);
  EXPECT_THROW(_pulse(mono_view(kicks), 22050.0, 0.0, 12.0, 500.0), TempoChangeError);
  // 230 itself is out of range, but its half, 115, is a valid candidate.
  EXPECT_NO_THROW(_pulse(mono_view(kicks), 22050.0, 0.0, 12.0, 230.0));
}

TEST(WendraTempoChangeTrack, FindsARiseAndIgnoresShortOrSteadyTracks) {
  std::vector<float> y = tempo_test::kick_track(100.0, 45.0, 22050.0, 0.1, true);
  const std::vector<float> fast = tempo_test::kick_track(130.0, 80.0, 22050.0, 0.05, true);
  // 45 s at 100 BPM and then 80 s at 130 make 125 s. Entry windows end by 30 s and the earliest
  // exit window starts at 55 s, so none straddles the join.
  y.insert(y.end(), fast.begin(), fast.end());
  const auto change = entry_exit(mono_view(y), 22050.0);
  ASSERT_TRUE(change);
  EXPECT_NEAR(change->first, 100.0, 2.0);
  EXPECT_NEAR(change->second, 130.0, 2.6);

  const std::vector<float> steady = tempo_test::kick_track(124.0, 90.0);
  EXPECT_FALSE(entry_exit(mono_view(steady), 22050.0));
  // Just under the 80 s minimum, so the length alone gives no answer.
  const std::vector<float> short_track(static_cast<std::size_t>(79.9 * 22050), 0.1f);
  EXPECT_FALSE(entry_exit(mono_view(short_track), 22050.0));
  // The zero rate is tested before the length, so this short track throws instead of returning
  // empty.
  EXPECT_THROW(entry_exit(mono_view(short_track), 0.0), TempoChangeError);
}

}  // namespace
