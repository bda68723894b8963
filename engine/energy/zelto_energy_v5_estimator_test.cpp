/*
 * Checks the energy estimator stage by stage, mostly against results that can be worked out by
 * hand: parameter table, scoring formulas, framing and percussive separation, window measurement,
 * aggregation, replay, whole profiles and rank correlation. Inputs are synthetic (ramps, clicks,
 * tones, seeded noise), so no audio file or decoder is needed. Each test builds its own data and
 * shares no mutable state with the others, so they can run in any order. Exact comparisons mark
 * results that must come out bit for bit; tolerances mark places where rounding may differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/textfmt.hpp"
#include "energy/zelto_energy_v5.hpp"

namespace {

namespace v5 = zelto_energy_v5;
using json = nlohmann::ordered_json;
// Equals v5::SAMPLE_RATE. Being an integer, it makes 8 * kSr exactly 176,400 rows, the shortest
// length a profile accepts.
constexpr int kSr = 22050;

// Turns the outcome of a call into text, "kind:message" or "none", so that one comparison checks
// both parts. Only KindError is caught; an exception of another type escapes and fails the test.
std::string kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const v5::KindError& e) {
    return e.kind() + ":" + e.what();
  }
  return "none";
}

TEST(V5Parameters, TableOrderAndTypes) {
  const auto p = v5::PARAMETERS.to_json();
  // An assertion that stops the test, because the lines below dereference the first and last
  // entries.
  ASSERT_EQ(p.size(), 15u);
  EXPECT_EQ(p.begin().key(), "density_scale_per_second");
  EXPECT_EQ(std::prev(p.end()).key(), "sustained_bonus_weight");
  // The types are checked on the dumped text because JSON number comparison treats 31 and 31.0 as
  // equal, while the report must keep 3.0 a float and 31 an integer.
  const auto text = textfmt::dump_json(p, textfmt::kCompactStyle);
  EXPECT_NE(text.find("\"density_scale_per_second\":3.0,"), std::string::npos);
  EXPECT_NE(text.find("\"impact_relative_power\":true,"), std::string::npos);
  EXPECT_NE(text.find("\"hpss_time_frames\":31,\"hpss_frequency_bins\":17,"), std::string::npos);
  EXPECT_NE(text.find("\"rms_db_low\":-30.0,"), std::string::npos);
  EXPECT_EQ(v5::PARAMETERS.revision_2_json().size(), 14u);
  EXPECT_FALSE(v5::PARAMETERS.revision_2_json().contains("impact_relative_power"));
}

TEST(V5Formulas, ScoresOfTheFiveSignals) {
  struct Case { v5::Signals s; double score, prior; };
  // The scores agree with audibility × (0.55 r + 0.25 level + 0.2 bass × r), where r = (2 ×
  // smaller + larger) / 3 of density and impact. For 0.9 and 0.3, r = 0.5 and the score is 0.275 +
  // 0.15 + 0.04 = 0.465; swapping the two changes nothing. The prior values agree with 0.65 ×
  // sqrt(density × impact) + 0.245 level + 0.105 bass, also times audibility, so a zero impact
  // removes the whole rhythm term there.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, 0.0, 0.0},
      {{1, 1, 1, 1, 1}, 1.0, 1.0},
      {{1, 0, 0, 0, 1}, 0.18333333333333335, 0.0},
      {{0.5, 0.5, 0.5, 0.5, 1.0}, 0.45, 0.5},
      {{0.5, 0.5, 0.5, 0.5, 0.5}, 0.225, 0.25},
      {{0.9, 0.3, 0.6, 0.4, 1.0}, 0.4650000000000001, 0.5267499074759312},
      {{0.3, 0.9, 0.6, 0.4, 1.0}, 0.4650000000000001, 0.5267499074759312},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(v5::score_signals(c.s), c.score);
    EXPECT_DOUBLE_EQ(v5::prior_proposal(c.s), c.prior);
  }
  // Stricter than the loop above: EXPECT_DOUBLE_EQ accepts a difference of 4 units in the last
  // place, this line accepts none.
  EXPECT_EQ(v5::score_signals({0.9, 0.3, 0.6, 0.4, 1.0}), 0.4650000000000001);
  // The range check has no tolerance: 1.0000001 is refused like NaN and infinity, in each of the
  // five slots, audibility included.
  for (double bad : {1.0000001, -0.0001, std::nan(""), HUGE_VAL}) {
    for (int slot = 0; slot < 5; ++slot) {
      v5::Signals s{0.5, 0.5, 0.5, 0.5, 1.0};
      double* fields[] = {&s.density, &s.impact, &s.level, &s.bass, &s.audibility};
      *fields[slot] = bad;
      EXPECT_EQ(kind_of([&] { v5::score_signals(s); }), "ValueError:signals_must_be_finite_in_0_1");
    }
  }
  // A level of 2.0 passes through unchecked and unclamped: 0.65 + 0.245 × 2 + 0.105 = 1.245.
  EXPECT_NEAR(v5::prior_proposal({1, 1, 2.0, 1, 1.0}), 1.245, 1e-12);

  const auto s = v5::Signals::from_json(json{{"density", 0.1}, {"impact", 0.2}, {"level", 0.3}, {"bass", 0.4}});
  EXPECT_EQ(s.audibility, 1.0);
  // The first ten characters are exactly "TypeError:", so the kind is fixed here while the message
  // text stays free to change.
  EXPECT_EQ(kind_of([] { v5::Signals::from_json(json{{"density", 0.1}, {"impact", 0.2}, {"level", 0.3},
                                                      {"bass", 0.4}, {"tempo", 0.5}}); }).substr(0, 10),
            "TypeError:");
  EXPECT_EQ(kind_of([] { v5::Signals::from_json(json{{"density", 0.1}}); }).substr(0, 10), "TypeError:");
}

TEST(V5Frames, FramingAndRunningMedian) {
  std::vector<double> x(11);
  // Each sample equals its own index, so a value returned by at() shows directly which sample was
  // read.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  // 1 + (11 - 4) / 3 = 3 frames, starting at samples 0, 3 and 6. The last one covers 6 to 9;
  // sample 10 fills no whole frame and is left out, without padding.
  const auto f = v5::_frames(x, 1, 4, 3);
  EXPECT_EQ(f.count, 3u);
  EXPECT_EQ(f.at(2, 0, 0), 6.0);
  EXPECT_EQ(f.at(2, 0, 3), 9.0);
  EXPECT_EQ(v5::_frames(x, 1, 11, 1).count, 1u);
  EXPECT_EQ(v5::_frames(x, 1, 5, 7).count, 1u);
  EXPECT_THROW(v5::_frames(x, 1, 12, 1), std::invalid_argument);
  const std::vector<double> stereo{0, 10, 1, 11, 2, 12, 3, 13};
  const auto s = v5::_frames(stereo, 2, 2, 1);
  EXPECT_EQ(s.count, 3u);
  // Frame 1, channel 1, offset 1 reads element (1 × 1 + 1) × 2 + 1 = 5 of the interleaved data,
  // which is 12.
  EXPECT_EQ(s.at(1, 1, 1), 12.0);

  const v5::Matrix row{1, 3, {1, 5, 2}};
  // With the ends repeated the row reads 1, 1, 5, 2, 2, whose running medians of three are 1, 2
  // and 2. Axis 1 runs along a row, axis 0 down a column.
  EXPECT_EQ(v5::_median_axis(row, 3, 1).values, (std::vector<double>{1, 2, 2}));
  EXPECT_EQ(v5::_median_axis(row, 1, 1).values, row.values);
  const v5::Matrix column{3, 1, {1, 5, 2}};
  EXPECT_EQ(v5::_median_axis(column, 3, 0).values, (std::vector<double>{1, 2, 2}));
}

TEST(V5Frames, PercussiveSoftMask) {
  // Both sizes exceed the median lengths (31 frames, 17 bins), so the windows in the middle see
  // real data and not just repeated edges.
  const std::size_t T = 40, F = 30;
  const auto make = [&](auto fill) {
    v5::Matrix m{T, F, std::vector<double>(T * F, 0.0)};
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t b = 0; b < F; ++b) m(t, b) = fill(t, b);
    return m;
  };
  // An all-zero spectrogram makes both medians zero; the mask must then give 0 and not the NaN of
  // 0 / 0.
  EXPECT_EQ(v5::_percussive_magnitude(make([](auto, auto) { return 0.0; })).values, std::vector<double>(T * F, 0.0));
  // In a flat spectrogram both medians are equal, so the power-2 mask is 0.09 / (0.09 + 0.09) =
  // 0.5 and halves 0.3.
  for (double v : v5::_percussive_magnitude(make([](auto, auto) { return 0.3; })).values) EXPECT_DOUBLE_EQ(v, 0.15);
  // A broadband click in frame 20 survives; a steady tone in bin 15 is removed.
  const auto click = make([](std::size_t t, std::size_t) { return t == 20 ? 0.7 : 0.0; });
  const auto out = v5::_percussive_magnitude(click);
  // One frame among 31 leaves the time median at 0 while the frequency median is 0.7, so the mask
  // is exactly 1. The steady tone below is the mirror case, with a mask of exactly 0.
  for (std::size_t b = 0; b < F; ++b) EXPECT_EQ(out(20, b), 0.7);
  const auto tone = make([](std::size_t, std::size_t b) { return b == 15 ? 0.7 : 0.0; });
  for (double v : v5::_percussive_magnitude(tone).values) EXPECT_EQ(v, 0.0);
  // Edge extension: a first frame of ones keeps a time median of 1.
  const auto first = make([](std::size_t t, std::size_t) { return t == 0 ? 1.0 : 0.0; });
  // The 31-frame window at frame 0 holds 15 repeated ones plus the frame itself, 16 of 31, so its
  // median is 1. The frequency median is 1 too, hence a mask of 0.5. Padding with zeros would give
  // 1.0 here.
  EXPECT_DOUBLE_EQ(v5::_percussive_magnitude(first)(0, 10), 0.5);
}

// Writes each sample twice in a row, the interleaved layout that measure_window expects for two
// channels.
std::vector<double> stereo_of(const std::vector<double>& mono) {
  std::vector<double> out(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

TEST(V5Window, MeasurementOfSilenceLevelsAndGain) {
  const auto silent = v5::measure_window(std::vector<double>(8 * kSr * 2, 0.0), 2, kSr);
  EXPECT_EQ(silent.bass_power_share, 0.0);
  EXPECT_EQ(silent.percussive_power_share, 0.0);
  EXPECT_EQ(silent.onset_count, 0);
  EXPECT_EQ(silent.onsets_per_second, 0.0);
  EXPECT_EQ(silent.attack_excess_p75, 0.0);
  // Silence has a finite floor of -240 dB, the level of an amplitude of 1e-12, instead of the
  // minus infinity of log10(0), which JSON cannot store.
  EXPECT_EQ(silent.rms_dbfs_p75, -240.0);
  // None of the signals can be negative, so a zero sum means that each of them is zero.
  EXPECT_EQ(silent.signals.density + silent.signals.impact + silent.signals.level + silent.signals.bass +
                silent.signals.audibility,
            0.0);
  EXPECT_EQ(silent.raw_score, 0.0);
  const auto keys = silent.to_json();
  std::vector<std::string> names;
  for (const auto& [k, v] : keys.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"signals", "onsets_per_second", "onset_count", "percussive_power_share",
                                             "attack_excess_p75", "rms_dbfs_p75", "bass_power_share", "raw_score",
                                             "prior_raw_score"}));

  std::vector<double> square(8 * kSr);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? 1.0 : -1.0;
  const auto loud = v5::measure_window(square, 1, kSr);
  // A full-scale square wave has an RMS of exactly 1, so 0 dBFS. That lies above rms_db_high (-6),
  // and the level must stop at 1.0.
  EXPECT_EQ(loud.rms_dbfs_p75, 0.0);
  EXPECT_EQ(loud.signals.level, 1.0);
  EXPECT_EQ(loud.signals.audibility, 1.0);

  // Clicks over a quiet tone: a gain of two changes only the level terms.
  std::mt19937 rng(5);
  // The standard fixes the output of mt19937 but not the algorithm of normal_distribution, so the
  // samples may differ between standard libraries. The checks therefore compare runs with each
  // other or use a loose bound: more than 8 onsets for 16 bursts.
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> music(8 * kSr);
  for (std::size_t i = 0; i < music.size(); ++i) {
    const std::size_t in_beat = i % (kSr / 2);
    music[i] = 0.1 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / kSr) +
               (in_beat < 400 ? noise(rng) : 0.0);
  }
  const auto a = v5::measure_window(music, 1, kSr);
  std::vector<double> doubled(music);
  // A factor of 2 changes just the binary exponent of each sample, without rounding. That is why
  // shares and onset results can be compared exactly below; another gain would need tolerances.
  for (auto& v : doubled) v *= 2.0;
  const auto b = v5::measure_window(doubled, 1, kSr);
  EXPECT_GT(a.onset_count, 8);
  EXPECT_EQ(b.onset_count, a.onset_count);
  EXPECT_EQ(b.percussive_power_share, a.percussive_power_share);
  EXPECT_EQ(b.bass_power_share, a.bass_power_share);
  EXPECT_EQ(b.signals.impact, a.signals.impact);
  EXPECT_EQ(b.signals.density, a.signals.density);
  EXPECT_NEAR(b.rms_dbfs_p75 - a.rms_dbfs_p75, 20.0 * std::log10(2.0), 1e-9);
  // Mono and the same signal in both channels.
  const auto st = v5::measure_window(stereo_of(music), 2, kSr);
  EXPECT_EQ(st.onset_count, a.onset_count);
  EXPECT_NEAR(st.raw_score, a.raw_score, 1e-12);
  // Channel powers are averaged, not summed: a sum would put the duplicated signal 3.01 dB higher.
  EXPECT_NEAR(st.rms_dbfs_p75, a.rms_dbfs_p75, 1e-9);

  std::vector<double> sine(8 * kSr);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.1 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kSr);
  const auto tone = v5::measure_window(stereo_of(sine), 2, kSr);
  // The RMS of a sine is 0.1 / sqrt(2) = 0.0707, or -23.01 dBFS; its level is (-23.01 + 30) / 24 =
  // 0.291.
  EXPECT_NEAR(tone.rms_dbfs_p75, -23.01, 0.01);
  EXPECT_NEAR(tone.signals.level, 0.291, 0.001);
  EXPECT_EQ(tone.signals.audibility, 1.0);
}

TEST(V5Aggregation, WeightedQuantileAndWindows) {
  using V = std::vector<double>;
  EXPECT_EQ(v5::weighted_quantile(V{3, 1, 2}, V{1, 1, 1}, 0.5), 2.0);
  // The target weight is 0.5 × 2 = 1, which the first value already reaches, so the result is 1
  // and not the midpoint 1.5.
  EXPECT_EQ(v5::weighted_quantile(V{1, 2}, V{1, 1}, 0.5), 1.0);
  // With quantile 0 the target is 0, reached at once by the smallest value even though its weight
  // is zero. A quantile above 1 is never reached and falls back to the largest value.
  EXPECT_EQ(v5::weighted_quantile(V{1, 2, 3}, V{0, 1, 0}, 0.0), 1.0);
  EXPECT_EQ(v5::weighted_quantile(V{1, 2, 3}, V{1, 1, 0}, 1.0), 2.0);
  EXPECT_EQ(v5::weighted_quantile(V{1, 2, 3}, V{0, 0, 0}, 0.5), 1.0);
  EXPECT_EQ(v5::weighted_quantile(V{1, 2, 3}, V{1, 1, 1}, 1.5), 3.0);

  auto r = v5::aggregate_windows(V{0.5}, V{8});
  EXPECT_EQ(r.energy, 5.5);
  EXPECT_FALSE(r.sustained_energy);
  EXPECT_EQ(r.p10_energy, 5.5);
  r = v5::aggregate_windows(V{0.2, 0.8, 0.5}, V{8, 8, 8});
  EXPECT_DOUBLE_EQ(r.energy, 5.5);
  // Over 24 s the lower-quartile target is 6 s, reached within the 0.2 window: 1 + 9 × 0.2 = 2.8.
  // This is below the mean of 5.5, and energy stays at the mean, so a weak sustained value does
  // not lower it.
  EXPECT_DOUBLE_EQ(*r.sustained_energy, 2.8);
  EXPECT_DOUBLE_EQ(r.p10_energy, 2.8);
  EXPECT_DOUBLE_EQ(r.p90_energy, 8.2);
  r = v5::aggregate_windows(V{0.1, 0.9, 0.9, 0.9}, V{8, 8, 8, 8});
  // The mean is 7.3 and the sustained energy 9.1; energy adds 0.2 of the difference: 7.3 + 0.36 =
  // 7.66.
  EXPECT_NEAR(r.energy, 7.66, 1e-9);
  EXPECT_NEAR(r.mean_energy, 7.3, 1e-9);
  EXPECT_DOUBLE_EQ(*r.sustained_energy, 9.1);
  EXPECT_DOUBLE_EQ(r.p10_energy, 1.9);
  r = v5::aggregate_windows(V{0.1, 0.9, 0.9}, V{8, 8, 7.9});
  // The track lasts 23.9 s, just short of the 24 s span, so there is no sustained value and no
  // bonus.
  EXPECT_FALSE(r.sustained_energy);
  EXPECT_EQ(r.energy, r.mean_energy);
  EXPECT_NEAR(r.energy, 6.69, 0.01);
  // 8, 8 and 11 s: the span from 3 s weights the windows 5, 8 and 11 s, so
  // its lower quartile is 0.9, while the span from 0 s has 0.1.
  r = v5::aggregate_windows(V{0.1, 0.9, 0.9}, V{8, 8, 11});
  // The better of the two spans counts. Trying only spans that begin at a window start would miss
  // it and give 1.9.
  EXPECT_DOUBLE_EQ(*r.sustained_energy, 1.0 + 9.0 * 0.9);
  EXPECT_EQ(v5::aggregate_windows(V{0.0, 1.0}, V{8, 8}).p90_energy, 10.0);
  // In order: a score just above 1, a NaN score, a zero duration, lists of different lengths, and
  // empty lists.
  for (const auto& [values, durations] : std::vector<std::pair<V, V>>{
           {V{1.0000001}, V{8}}, {V{std::nan("")}, V{8}}, {V{0.5}, V{0}}, {V{0.5, 0.5}, V{8, 8, 8}}, {V{}, V{}}}) {
    EXPECT_EQ(kind_of([&] { v5::aggregate_windows(values, durations); }),
              "ValueError:invalid_window_scores_or_durations");
  }
}

// Builds a curve entry with just the four keys that summarize_curve reads.
json entry(double start, double end, double raw, double prior) {
  return json{{"start_seconds", start}, {"end_seconds", end}, {"raw_score", raw}, {"prior_raw_score", prior}};
}

TEST(V5Summary, PriorBlendAndReplay) {
  auto s = v5::summarize_curve(json::array({entry(0, 8, 0.5, 0.5)})).to_json();
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(std::prev(s.end()).key(), "prior_formula_same_features");
  EXPECT_TRUE(s["sustained_energy"].is_null());
  EXPECT_DOUBLE_EQ(s["prior_formula_same_features"].get<double>(), 5.5);
  s = v5::summarize_curve(json::array({entry(0, 8, 0.2, 0.2), entry(8, 16, 0.8, 0.8), entry(16, 24, 0.5, 0.5)}))
          .to_json();
  // Agrees with 0.7 × weighted median + 0.3 × p90: 0.7 × 5.5 + 0.3 × 8.2 = 6.31. The two-window
  // case below tells median from mean: the tie picks 0.2, so 0.7 × 2.8 + 0.3 × 6.4 = 3.88.
  EXPECT_NEAR(s["prior_formula_same_features"].get<double>(), 6.31, 1e-9);
  s = v5::summarize_curve(json::array({entry(0, 8, 0.2, 0.2), entry(8, 16, 0.6, 0.6)})).to_json();
  EXPECT_NEAR(s["prior_formula_same_features"].get<double>(), 3.88, 1e-9);

  // Replay of a revision-2 profile.
  json window{{"start_seconds", 0.0}, {"end_seconds", 8.0}, {"energy", 2.0},
              {"signals", {{"density", 0.5}, {"impact", 0.9}, {"level", 0.5}, {"bass", 0.5}, {"audibility", 1.0}}},
              {"onsets_per_second", 2.0}, {"onset_count", 16}, {"percussive_power_share", 0.25},
              {"attack_excess_p75", 0.5}, {"rms_dbfs_p75", -18.0}, {"bass_power_share", 0.2},
              {"raw_score", 0.1}, {"prior_raw_score", 0.1}};
  json profile{{"schema", "zelto.lab-energy-formula@2"}, {"seconds", 8.0}, {"summary", {{"energy", 0.0}}},
               {"diagnostics", {{"window_count", 1}}}, {"curve", json::array({window})}};
  json& same = v5::rescore_measured_profile(profile);
  EXPECT_EQ(&same, &profile);
  EXPECT_EQ(profile["schema"], "zelto.lab-energy-formula@3");
  const auto& w = profile["curve"][0];
  // The stored impact of 0.9 is discarded and derived again from the measurements: sqrt(0.25) × (1
  // - e^(-0.5 / 0.5)) = 0.5 × 0.63212 = 0.31606. The old score, energy and summary are replaced as
  // well, while counts and diagnostics stay.
  EXPECT_EQ(w["signals"]["impact"].get<double>(), 0.31606027941427883);
  EXPECT_EQ(w["raw_score"].get<double>(), v5::score_signals({0.5, 0.31606027941427883, 0.5, 0.5, 1.0}));
  EXPECT_EQ(w["energy"].get<double>(), 1.0 + 9.0 * w["raw_score"].get<double>());
  EXPECT_EQ(w["onset_count"], 16);
  EXPECT_EQ(profile["summary"]["energy"].get<double>(), w["energy"].get<double>());
  EXPECT_EQ(profile["diagnostics"], json({{"window_count", 1}}));

  // The profile now carries revision 3, so a second replay must be refused and must leave it as it
  // is.
  const json untouched = profile;
  EXPECT_EQ(kind_of([&] { v5::rescore_measured_profile(profile); }),
            "ValueError:replay_requires_revision_2_measurements");
  EXPECT_EQ(profile, untouched);
  json empty{{"schema", "zelto.lab-energy-formula@2"}, {"curve", json::array()}};
  EXPECT_EQ(kind_of([&] { v5::rescore_measured_profile(empty); }), "ValueError:invalid_window_scores_or_durations");
  // The empty curve passes the revision check and fails in aggregation; the tag must still be
  // revision 2 then, so a failed replay is not marked as done.
  EXPECT_EQ(empty["schema"], "zelto.lab-energy-formula@2");
  json no_excess = json{{"schema", "zelto.lab-energy-formula@2"}, {"curve", json::array({window})}};
  no_excess["curve"][0]["attack_excess_p75"] = 0.0;
  v5::rescore_measured_profile(no_excess);
  // Without attack excess the factor 1 - e^0 is 0, whatever the percussive share. This profile has
  // no summary or diagnostics, so a replay must not depend on them.
  EXPECT_EQ(no_excess["curve"][0]["signals"]["impact"].get<double>(), 0.0);
}

TEST(V5Profile, WindowsAndRefusals) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> stereo(441000 * 2);
  for (auto& v : stereo) v = dist(rng);
  // Views the start of the shared buffer without copying. rows × channels must stay within its
  // 882,000 floats; the largest use, 441,000 × 2, fills it exactly.
  const auto view = [&](std::size_t rows, std::size_t channels = 2) {
    return audio::SampleView(stereo.data(), rows, channels, static_cast<std::ptrdiff_t>(channels), 1);
  };
  const auto one = v5::compute_profile(view(176400), kSr);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["seconds"], 8.0);
  EXPECT_EQ((*one)["diagnostics"]["window_count"], 1);
  EXPECT_EQ((*one)["schema"], "zelto.lab-energy-formula@3");
  const auto& c = (*one)["curve"][0];
  EXPECT_EQ(c["energy"].get<double>(), 1.0 + 9.0 * c["raw_score"].get<double>());
  EXPECT_EQ(c.begin().key(), "start_seconds");
  EXPECT_FALSE(v5::compute_profile(view(176399), kSr));

  const auto three = v5::compute_profile(view(441000), kSr);
  ASSERT_TRUE(three);
  // 20 s cut into 8 s windows leave a tail of exactly 4 s, which is kept as a window of its own.
  // One sample less, as below, and the tail joins the second window, which then runs from 8 s to
  // the end.
  EXPECT_EQ((*three)["curve"].size(), 3u);
  EXPECT_EQ((*three)["curve"][2]["start_seconds"], 16.0);
  EXPECT_EQ((*three)["curve"][2]["end_seconds"], 20.0);
  const auto two = v5::compute_profile(view(440999), kSr);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["curve"].size(), 2u);
  EXPECT_EQ((*two)["curve"][1]["end_seconds"], 440999.0 / kSr);

  // One-dimensional equals n x 1.
  std::vector<float> mono(stereo.begin(), stereo.begin() + 176400);
  EXPECT_EQ(*v5::compute_profile(audio::SampleView(mono), kSr),
            *v5::compute_profile(audio::SampleView(mono.data(), 176400, 1, 1, 1), kSr));

  EXPECT_FALSE(v5::compute_profile(view(176400, 3), kSr));
  // A channels-first block of 2 rows by 176,400 columns is refused as having too many channels,
  // not transposed.
  EXPECT_FALSE(v5::compute_profile(audio::SampleView(stereo.data(), 2, 176400, 176400, 1), kSr));
  for (double sr : {15999.0, 192001.0, std::nan(""), HUGE_VAL}) EXPECT_FALSE(v5::compute_profile(view(176400), sr));
  std::vector<float> peak(mono);
  peak[10] = 16.0f;
  EXPECT_TRUE(v5::compute_profile(audio::SampleView(peak), kSr));
  // The next float above 16, showing that the peak limit itself is still accepted and nothing
  // beyond it.
  peak[10] = 16.000002f;
  EXPECT_FALSE(v5::compute_profile(audio::SampleView(peak), kSr));
  peak[10] = std::nanf("");
  EXPECT_FALSE(v5::compute_profile(audio::SampleView(peak), kSr));
}

TEST(V5Comparison, RankCorrelation) {
  using V = std::vector<double>;
  EXPECT_DOUBLE_EQ(*v5::rank_correlation(V{1, 2, 3}, V{10, 20, 30}), 1.0);
  EXPECT_DOUBLE_EQ(*v5::rank_correlation(V{1, 2, 3}, V{30, 20, 10}), -1.0);
  // The tied values share rank 2.5, giving 4.5 / sqrt(4.5 × 5) = 0.9487.
  EXPECT_NEAR(*v5::rank_correlation(V{1, 2, 2, 3}, V{1, 2, 3, 4}), 0.9487, 1e-4);
  // The ranks are 2, 3, 1, 4 and 2, 4, 1, 3; the squared differences sum to 2, so 1 - 6 × 2 / (4 ×
  // 15) = 0.8.
  EXPECT_NEAR(*v5::rank_correlation(V{6.2, 7.1, 5.0, 8.4}, V{6, 8, 5, 7}), 0.8, 1e-12);
  // A constant list has no rank variance and the quotient would be 0 / 0, so the result is absent
  // instead of NaN. Empty and single-value lists fall under the same rule.
  EXPECT_FALSE(v5::rank_correlation(V{6, 6, 6}, V{1, 2, 3}));
  EXPECT_FALSE(v5::rank_correlation(V{}, V{}));
  EXPECT_FALSE(v5::rank_correlation(V{1}, V{2}));
  EXPECT_THROW(v5::rank_correlation(V{1, 2}, V{1, 2, 3}), std::invalid_argument);
}

}  // namespace
