#include "tempo/zelto_rhythm.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tempo/zelto_bpm.hpp"
#include "tempo/zelto_bpm_rank.hpp"

namespace zr = zelto_rhythm;
using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Validator

// A record laid out as the analysis writes it: 16 beats, meter 4, one segment.
ordered_json valid_record() {
  ordered_json r;
  r["schema"] = "zelto.rhythm@1";
  r["version"] = 1;
  r["source"] = "audio";
  r["duration"] = 10.0;
  r["complete"] = true;
  r["grid_mode"] = "fixed";
  r["confidence"] = 0.5;
  r["meter"] = 4;
  r["meter_confidence"] = 0.3;
  r["beats"] = ordered_json::array();
  for (int i = 0; i < 16; ++i)
    r["beats"].push_back({{"time", 0.5 * i}, {"strength", 0.5}, {"beat_in_bar", (i % 4) + 1}});
  r["tempo_map"] = ordered_json::array({{{"start", 0.0}, {"end", 7.5}, {"bpm", 120.0}, {"confidence", 0.5}}});
  r["waveform"] = ordered_json::array({0.25, 1.0, 0.5});
  return r;
}

struct Mutation {
  const char* name;
  std::function<void(ordered_json&)> change;
  bool valid;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

ordered_json beats_at(const std::vector<double>& times) {
  ordered_json beats = ordered_json::array();
  for (double t : times) beats.push_back({{"time", t}, {"strength", 0.5}, {"beat_in_bar", nullptr}});
  return beats;
}

ordered_json segment(double start, double end, double bpm = 120.0) {
  return {{"start", start}, {"end", end}, {"bpm", bpm}, {"confidence", 0.5}};
}

TEST(ValidRhythm, AcceptsAndRefusesByRule) {
  const std::vector<Mutation> cases = {
      {"as written", [](ordered_json&) {}, true},
      {"extra keys at every level",
       [](ordered_json& r) {
         r["extra"] = 1;
         r["beats"][0]["x"] = "y";
         r["tempo_map"][0]["x"] = nullptr;
       },
       true},
      {"schema other version", [](ordered_json& r) { r["schema"] = "zelto.rhythm@2"; }, false},
      {"schema missing", [](ordered_json& r) { r.erase("schema"); }, false},
      {"version 1.0", [](ordered_json& r) { r["version"] = 1.0; }, true},
      {"version true", [](ordered_json& r) { r["version"] = true; }, true},
      {"version text", [](ordered_json& r) { r["version"] = "1"; }, false},
      {"version 2", [](ordered_json& r) { r["version"] = 2; }, false},
      {"source manual", [](ordered_json& r) { r["source"] = "manual"; }, true},
      {"source other", [](ordered_json& r) { r["source"] = "tags"; }, false},
      {"complete false", [](ordered_json& r) { r["complete"] = false; }, true},
      {"complete 1", [](ordered_json& r) { r["complete"] = 1; }, false},
      {"complete 0", [](ordered_json& r) { r["complete"] = 0; }, false},
      {"complete missing", [](ordered_json& r) { r.erase("complete"); }, false},
      {"grid_mode flexible", [](ordered_json& r) { r["grid_mode"] = "flexible"; }, true},
      {"grid_mode other", [](ordered_json& r) { r["grid_mode"] = "dynamic"; }, false},
      {"duration 0.001", [](ordered_json& r) {
         r["duration"] = 0.001;
         r["beats"] = beats_at({0, 0.0001, 0.0002, 0.0003, 0.0004, 0.0005, 0.0006, 0.0007});
         r["tempo_map"] = ordered_json::array({segment(0.0, 0.001)});
       }, true},
      {"duration 900.0", [](ordered_json& r) { r["duration"] = 900.0; }, true},
      {"duration integer 900", [](ordered_json& r) { r["duration"] = 900; }, true},
      {"duration 0.0009", [](ordered_json& r) { r["duration"] = 0.0009; }, false},
      {"duration 900.0001", [](ordered_json& r) { r["duration"] = 900.0001; }, false},
      {"duration true", [](ordered_json& r) { r["duration"] = true; }, false},
      {"confidence 1", [](ordered_json& r) { r["confidence"] = 1; }, true},
      {"confidence 1.0", [](ordered_json& r) { r["confidence"] = 1.0; }, true},
      {"confidence true", [](ordered_json& r) { r["confidence"] = true; }, false},
      {"confidence NaN", [](ordered_json& r) { r["confidence"] = kNaN; }, false},
      {"confidence Infinity", [](ordered_json& r) { r["confidence"] = kInf; }, false},
      {"confidence null", [](ordered_json& r) { r["confidence"] = nullptr; }, false},
      {"meter_confidence 1.5", [](ordered_json& r) { r["meter_confidence"] = 1.5; }, false},
      {"meter missing", [](ordered_json& r) {
         r.erase("meter");
         for (auto& b : r["beats"]) b["beat_in_bar"] = nullptr;
       }, true},
      {"meter null", [](ordered_json& r) {
         r["meter"] = nullptr;
         for (auto& b : r["beats"]) b.erase("beat_in_bar");
       }, true},
      {"meter 4.0", [](ordered_json& r) { r["meter"] = 4.0; }, true},
      {"meter 3 with positions up to 3", [](ordered_json& r) {
         r["meter"] = 3;
         for (std::size_t i = 0; i < r["beats"].size(); ++i) r["beats"][i]["beat_in_bar"] = static_cast<int>(i % 3) + 1;
       }, true},
      {"meter 2", [](ordered_json& r) { r["meter"] = 2; }, false},
      {"meter 6", [](ordered_json& r) { r["meter"] = 6; }, false},
      {"meter text", [](ordered_json& r) { r["meter"] = "4"; }, false},
      {"meter true", [](ordered_json& r) { r["meter"] = true; }, false},
      {"beat_in_bar 4 with meter 3", [](ordered_json& r) { r["meter"] = 3; }, false},
      {"beat_in_bar with meter null", [](ordered_json& r) { r["meter"] = nullptr; }, false},
      {"beat_in_bar 0", [](ordered_json& r) { r["beats"][0]["beat_in_bar"] = 0; }, false},
      {"beat_in_bar 2.0", [](ordered_json& r) { r["beats"][1]["beat_in_bar"] = 2.0; }, false},
      {"beat_in_bar true", [](ordered_json& r) { r["beats"][0]["beat_in_bar"] = true; }, false},
      {"beat_in_bar missing", [](ordered_json& r) { r["beats"][2].erase("beat_in_bar"); }, true},
      {"equal beat times", [](ordered_json& r) { r["beats"][3]["time"] = r["beats"][2]["time"]; }, false},
      {"beat at duration", [](ordered_json& r) { r["beats"][15]["time"] = 10.0; }, true},
      {"beat beyond duration", [](ordered_json& r) { r["beats"][15]["time"] = 10.0001; }, false},
      {"beat strength above 1", [](ordered_json& r) { r["beats"][0]["strength"] = 1.0001; }, false},
      {"beat time missing", [](ordered_json& r) { r["beats"][0].erase("time"); }, false},
      {"7 beats", [](ordered_json& r) {
         r["meter"] = nullptr;
         r["beats"] = beats_at({0, 1, 2, 3, 4, 5, 6});
       }, false},
      {"8 beats", [](ordered_json& r) {
         r["meter"] = nullptr;
         r["beats"] = beats_at({0, 1, 2, 3, 4, 5, 6, 7});
       }, true},
      {"empty tempo map", [](ordered_json& r) { r["tempo_map"] = ordered_json::array(); }, false},
      {"more segments than beats", [](ordered_json& r) {
         r["meter"] = nullptr;
         r["beats"] = beats_at({0, 1, 2, 3, 4, 5, 6, 7});
         r["tempo_map"] = ordered_json::array();
         for (int i = 0; i < 9; ++i) r["tempo_map"].push_back(segment(i, i + 1));
       }, false},
      {"boundary off by 0.0005", [](ordered_json& r) {
         r["tempo_map"] = ordered_json::array({segment(0.0, 4.0), segment(4.0005, 7.5)});
       }, true},
      {"boundary off by 0.0015", [](ordered_json& r) {
         r["tempo_map"] = ordered_json::array({segment(0.0, 4.0), segment(4.0015, 7.5)});
       }, false},
      {"segment end equals start", [](ordered_json& r) { r["tempo_map"] = ordered_json::array({segment(2.0, 2.0)}); }, false},
      {"segment 0 to duration", [](ordered_json& r) { r["tempo_map"] = ordered_json::array({segment(0.0, 10.0)}); }, true},
      {"segment beyond duration", [](ordered_json& r) { r["tempo_map"] = ordered_json::array({segment(0.0, 10.5)}); }, false},
      {"segment bpm 19.99", [](ordered_json& r) { r["tempo_map"][0]["bpm"] = 19.99; }, false},
      {"segment bpm 300.01", [](ordered_json& r) { r["tempo_map"][0]["bpm"] = 300.01; }, false},
      {"segment bpm 20 and 300", [](ordered_json& r) {
         r["tempo_map"] = ordered_json::array({segment(0.0, 4.0, 20), segment(4.0, 7.5, 300)});
       }, true},
      {"empty waveform", [](ordered_json& r) { r["waveform"] = ordered_json::array(); }, false},
      {"512 waveform values", [](ordered_json& r) { r["waveform"] = std::vector<double>(512, 0.5); }, true},
      {"513 waveform values", [](ordered_json& r) { r["waveform"] = std::vector<double>(513, 0.5); }, false},
      {"waveform 1.0001", [](ordered_json& r) { r["waveform"][0] = 1.0001; }, false},
      {"waveform -0.0001", [](ordered_json& r) { r["waveform"][0] = -0.0001; }, false},
      {"beat entry as array", [](ordered_json& r) { r["beats"][0] = ordered_json::array({0.0, 0.5, 1}); }, false},
      {"segment as array", [](ordered_json& r) { r["tempo_map"][0] = ordered_json::array({0.0, 7.5, 120.0, 0.5}); }, false},
      {"beats as mapping", [](ordered_json& r) { r["beats"] = ordered_json::object({{"0", r["beats"][0]}}); }, false},
  };
  for (const auto& c : cases) {
    ordered_json r = valid_record();
    c.change(r);
    EXPECT_EQ(zr::valid_rhythm(r), c.valid) << c.name;
  }
}

TEST(ValidRhythm, BeatLimitsAndNonRecords) {
  ordered_json r = valid_record();
  r["meter"] = nullptr;
  std::vector<double> times(10000);
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = 0.0009 * static_cast<double>(i);
  r["beats"] = beats_at(times);
  EXPECT_TRUE(zr::valid_rhythm(r));
  times.push_back(9.0);
  r["beats"] = beats_at(times);
  EXPECT_FALSE(zr::valid_rhythm(r));

  // The plain JSON type is checked the same way.
  EXPECT_TRUE(zr::valid_rhythm(nlohmann::json::parse(valid_record().dump())));
  nlohmann::json plain = nlohmann::json::parse(valid_record().dump());
  plain["complete"] = 1;
  EXPECT_FALSE(zr::valid_rhythm(plain));

  for (const ordered_json& v : {ordered_json(nullptr), ordered_json::array({valid_record()}), ordered_json("zelto.rhythm@1"),
                                ordered_json(1)})
    EXPECT_FALSE(zr::valid_rhythm(v));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Onset observations

struct RateCase {
  double sr;
  std::size_t frames_for_8s;  // floor((8 sr - n_fft) / hop) + 1
  double fps;
  double first_time;  // (n_fft / 2) / sr
};

TEST(Observations, FrameGridFollowsTheSampleRate) {
  const std::vector<RateCase> cases = {
      {22050, 798, 22050.0 / 220.0, 512.0 / 22050.0},
      {44100, 796, 100.0, 1024.0 / 44100.0},
      {48000, 792, 100.0, 2048.0 / 48000.0},
      {11025, 798, 11025.0 / 110.0, 256.0 / 11025.0},
      {3000, 792, 100.0, 128.0 / 3000.0},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<std::size_t>(8 * c.sr);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(0.3 * static_cast<double>(i)) * ((i / 1000) % 2 ? 1.0 : 0.2);
    const auto obs = zr::_observations(y, c.sr);
    ASSERT_TRUE(obs) << c.sr;
    EXPECT_EQ(obs->onset.size(), c.frames_for_8s) << c.sr;
    EXPECT_EQ(obs->low.size(), c.frames_for_8s);
    EXPECT_EQ(obs->levels.size(), c.frames_for_8s);
    EXPECT_EQ(obs->times.size(), c.frames_for_8s);
    EXPECT_DOUBLE_EQ(obs->fps, c.fps) << c.sr;
    EXPECT_DOUBLE_EQ(obs->times[0], c.first_time) << c.sr;
    EXPECT_EQ(obs->onset[0], 0.0);
    EXPECT_EQ(obs->low[0], 0.0);
    for (double v : obs->onset) {
      ASSERT_GE(v, 0.0);
      // At 3000 Hz the high band has no bins, so the envelope stays at or below 0.8.
      ASSERT_LE(v, c.sr == 3000 ? 0.8 : 1.0);
    }
  }
}

TEST(Observations, TooShortSilentAndClicks) {
  // One sample short of a 1024-sample frame at 22050 Hz.
  EXPECT_FALSE(zr::_observations(std::vector<double>(1023, 0.1), 22050));
  EXPECT_TRUE(zr::_observations(std::vector<double>(1024, 0.1), 22050));

  const auto silent = zr::_observations(std::vector<double>(22050 * 8, 0.0), 22050);
  ASSERT_TRUE(silent);
  for (std::size_t i = 0; i < silent->onset.size(); ++i) {
    ASSERT_EQ(silent->onset[i], 0.0);
    ASSERT_EQ(silent->levels[i], 0.0);
  }

  // Low clicks (80 Hz bursts) every 0.5 s: the envelope peaks right after
  // each click and the low band carries it.
  const double sr = 22050;
  std::vector<double> y(static_cast<std::size_t>(sr * 8), 0.0);
  for (int beat = 0; beat < 16; ++beat) {
    const auto at = static_cast<std::size_t>(beat * 0.5 * sr + 0.25 * sr);
    for (std::size_t k = 0; k < 2000; ++k)
      y[at + k] = std::sin(2 * std::numbers::pi * 80 * static_cast<double>(k) / sr) * std::exp(-static_cast<double>(k) / 400.0);
  }
  const auto obs = zr::_observations(y, sr);
  ASSERT_TRUE(obs);
  for (int beat = 2; beat < 14; ++beat) {
    const double click = beat * 0.5 + 0.25;
    // Strongest frame within 60 ms of the click.
    double best = 0.0, best_time = 0.0;
    for (std::size_t i = 0; i < obs->onset.size(); ++i)
      if (std::fabs(obs->times[i] - click) < 0.06 && obs->onset[i] > best) {
        best = obs->onset[i];
        best_time = obs->times[i];
      }
    EXPECT_GT(best, 0.3) << beat;
    EXPECT_NEAR(best_time, click, 0.03) << beat;
    // Halfway between clicks nothing happens.
    for (std::size_t i = 0; i < obs->onset.size(); ++i) {
      if (std::fabs(obs->times[i] - (click + 0.25)) < 0.05) {
        ASSERT_LT(obs->onset[i], 0.05);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Local periods

// An envelope of unit pulses every `period` frames (fractional periods land
// on the nearest frame).
std::vector<double> pulses(std::size_t n, double period, double offset = 3.0) {
  std::vector<double> onset(n, 0.0);
  for (double t = offset; t < static_cast<double>(n); t += period) onset[static_cast<std::size_t>(std::lround(t))] = 1.0;
  return onset;
}

TEST(LocalPeriods, FollowsThePulseWithinTheAnchorRange) {
  const double fps = 22050.0 / 220.0;
  // 128 BPM at ~100.23 fps: 46.98 frames.
  const double period = 60.0 * fps / 128.0;
  const auto onset = pulses(3000, period);
  const auto lp = zr::_local_periods(onset, fps, 128.0);
  ASSERT_EQ(lp.periods.size(), onset.size());
  ASSERT_EQ(lp.periodicity.size(), 15u);  // centres 0, 200, ..., 2800
  for (double p : lp.periods) ASSERT_NEAR(p, period, 0.6);
  for (double c : lp.periodicity) EXPECT_GT(c, 0.5);

  // The anchor at half the tempo cannot pull the period an octave away: the
  // search stays within 0.65..1.55 of the anchor period, so the beats lock on
  // the pulse's double period (one pulse in two).
  const auto slow = zr::_local_periods(onset, fps, 64.0);
  for (double p : slow.periods) ASSERT_NEAR(p, 2 * period, 1.0);
}

TEST(LocalPeriods, SilentAndShortEnvelopes) {
  const double fps = 100.0;
  const auto silent = zr::_local_periods(std::vector<double>(1000, 0.0), fps, 120.0);
  ASSERT_EQ(silent.periodicity.size(), 5u);
  for (double c : silent.periodicity) EXPECT_EQ(c, 0.0);
  for (double p : silent.periods) EXPECT_EQ(p, 50.0);  // the anchor period

  // Shorter than one step: one observation, constant periods.
  const auto short_env = zr::_local_periods(pulses(150, 50.0), fps, 120.0);
  ASSERT_EQ(short_env.periodicity.size(), 1u);
  for (double p : short_env.periods) EXPECT_EQ(p, short_env.periods[0]);

  // Interpolation between centres: a pulse whose period changes from 50 to
  // 40 frames gives intermediate periods between the two observations.
  std::vector<double> onset(1200, 0.0);
  for (int t = 3; t < 600; t += 50) onset[static_cast<std::size_t>(t)] = 1.0;
  for (int t = 603; t < 1200; t += 40) onset[static_cast<std::size_t>(t)] = 1.0;
  const auto changing = zr::_local_periods(onset, fps, 120.0);
  EXPECT_NEAR(changing.periods[0], 50.0, 0.6);
  EXPECT_NEAR(changing.periods[1199], 40.0, 0.6);
  const double mid = changing.periods[300];
  EXPECT_DOUBLE_EQ(mid, (changing.periods[200] + changing.periods[400]) / 2.0);
}

// ---------------------------------------------------------------------------
// Beat path decoding

TEST(DecodeBeats, PeaksCandidatesAndPaths) {
  const double fps = 100.0;
  // Fewer than 4 qualifying peaks: nothing to decode.
  {
    std::vector<double> onset(400, 0.0);
    for (int t : {50, 100, 150}) onset[static_cast<std::size_t>(t)] = 0.8;
    onset[200] = 0.09;  // below the 0.1 floor
    EXPECT_TRUE(zr::_decode_beats(onset, std::vector<double>(400, 50.0), fps).empty());
    EXPECT_TRUE(zr::_decode_beats(std::vector<double>{0.5, 1.0}, std::vector<double>(2, 50.0), fps).empty());
  }
  // Equal peaks one period apart chain into one path covering all of them.
  {
    std::vector<double> onset(1000, 0.0);
    std::vector<std::int64_t> expected;
    for (int t = 20; t < 1000; t += 50) {
      onset[static_cast<std::size_t>(t)] = 0.5;
      expected.push_back(t);
    }
    EXPECT_EQ(zr::_decode_beats(onset, std::vector<double>(1000, 50.0), fps), expected);
  }
  // A plateau contributes its last frame; a weaker peak 9 frames after a
  // stronger one merges into it, one 10 frames later stays; weak off-beat
  // peaks between the beats are skipped.
  {
    std::vector<double> onset(600, 0.0);
    onset[100] = onset[101] = onset[102] = 0.7;  // plateau -> 102
    onset[111] = 0.5;                             // 9 frames after 102: merged away
    for (int t : {152, 202, 252, 302, 352}) onset[static_cast<std::size_t>(t)] = 0.7;
    onset[362] = 0.3;                             // 10 frames after 352: its own candidate
    onset[177] = 0.2;                             // off-beat
    const auto path = zr::_decode_beats(onset, std::vector<double>(600, 50.0), fps);
    EXPECT_EQ(path, (std::vector<std::int64_t>{102, 152, 202, 252, 302, 352}));
  }
  // With fps 22050/220 (10.023 frames per 0.1 s) peaks 10 frames apart merge.
  {
    std::vector<double> onset(400, 0.0);
    for (int t : {50, 100, 150, 200, 250}) onset[static_cast<std::size_t>(t)] = 0.6;
    onset[260] = 0.9;  // 10 frames after 250: replaces it
    const auto path = zr::_decode_beats(onset, std::vector<double>(400, 50.0), 22050.0 / 220.0);
    EXPECT_EQ(path.back(), 260);
    EXPECT_EQ(std::count(path.begin(), path.end(), 250), 0);
  }
  // A gap longer than 1.65 periods is bridged only when the earlier path's
  // score exceeds 0.15 per period of gap.
  {
    std::vector<double> onset(1000, 0.0);
    for (int t : {50, 100, 150, 200}) onset[static_cast<std::size_t>(t)] = 0.5;  // score 2.0 at 200
    onset[400] = 0.9;  // 4 periods later: 0.9 + (2.0 - 0.6) beats the path ending at 200
    const auto path = zr::_decode_beats(onset, std::vector<double>(1000, 50.0), fps);
    EXPECT_EQ(path, (std::vector<std::int64_t>{50, 100, 150, 200, 400}));

    std::vector<double> weak(2000, 0.0);
    for (int t : {50, 100, 150, 200}) weak[static_cast<std::size_t>(t)] = 0.11;  // score 0.44
    weak[1000] = 0.5;  // 16 periods later: carried 0.44 - 2.4 < 0, a new path that scores more
    const auto alone = zr::_decode_beats(weak, std::vector<double>(2000, 50.0), fps);
    EXPECT_EQ(alone, (std::vector<std::int64_t>{1000}));
  }
}

// ---------------------------------------------------------------------------
// Beat time refinement

TEST(RefineTimes, FindsTheAttackOnTheSamples) {
  const double sr = 22050;  // width 88 samples (even)
  std::vector<double> y(static_cast<std::size_t>(sr * 2), 0.0);
  const std::size_t onset_sample = 11025 + 300;
  for (std::size_t i = onset_sample; i < y.size(); ++i) y[i] = 0.5;
  // Frame times around the jump, anywhere in the window.
  std::vector<double> times = {0.5 + 300 / sr - 0.03, 0.5 + 300 / sr + 0.02, 0.5 + 300 / sr};
  for (std::int64_t f = 0; f < 3; ++f) {
    const auto refined = zr::_refine_times(y, sr, std::vector<std::int64_t>{f}, times);
    ASSERT_EQ(refined.size(), 1u);
    EXPECT_DOUBLE_EQ(refined[0], static_cast<double>(onset_sample) / sr) << f;
  }
  // Odd width (sr 22300 gives 89): one sample earlier.
  {
    const double odd_sr = 22300;
    std::vector<double> z(static_cast<std::size_t>(odd_sr), 0.0);
    for (std::size_t i = 11000; i < z.size(); ++i) z[i] = 0.5;
    const auto refined = zr::_refine_times(z, odd_sr, std::vector<std::int64_t>{0}, std::vector<double>{11000 / odd_sr});
    EXPECT_DOUBLE_EQ(refined[0], 10999 / odd_sr);
  }
  // Silence: the first attack wins, start + floor(width / 2) samples.
  {
    std::vector<double> silent(static_cast<std::size_t>(sr), 0.0);
    const double t = 0.5;
    const auto refined = zr::_refine_times(silent, sr, std::vector<std::int64_t>{0}, std::vector<double>{t});
    const double start = std::nearbyint((t - 0.065) * sr);
    EXPECT_DOUBLE_EQ(refined[0], (start + 44) / sr);
  }
  // A coarse time of 0.02 s clips the window at the start and is still refined.
  {
    std::vector<double> z(static_cast<std::size_t>(sr), 0.0);
    for (std::size_t i = 300; i < z.size(); ++i) z[i] = 1.0;
    const auto refined = zr::_refine_times(z, sr, std::vector<std::int64_t>{0}, std::vector<double>{0.02});
    EXPECT_DOUBLE_EQ(refined[0], 300 / sr);
  }
  // A window with fewer than 2 x width samples inside the audio keeps the
  // coarse time; a refined time that would not follow the previous one gives
  // the coarse time instead; an empty frame list gives no times.
  {
    std::vector<double> z(1000, 0.0);
    for (std::size_t i = 500; i < z.size(); ++i) z[i] = 1.0;
    const std::vector<double> frame_times = {500 / sr, 501 / sr, 1.0};
    const auto refined = zr::_refine_times(z, sr, std::vector<std::int64_t>{0, 1, 2}, frame_times);
    ASSERT_EQ(refined.size(), 3u);
    EXPECT_DOUBLE_EQ(refined[0], 500 / sr);
    EXPECT_DOUBLE_EQ(refined[1], 501 / sr);  // same attack again: coarse time
    EXPECT_DOUBLE_EQ(refined[2], 1.0);       // beyond the audio
    EXPECT_TRUE(zr::_refine_times(z, sr, std::vector<std::int64_t>{}, frame_times).empty());
  }
}

// ---------------------------------------------------------------------------
// Meter decision

TEST(Meter, GroupsAccentsInThreesOrFours) {
  // 11 beats: too few, whatever the accents.
  {
    const std::vector<double> a = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    const auto m = zr::_meter(a, a);
    EXPECT_FALSE(m.meter);
    EXPECT_FALSE(m.phase);
    EXPECT_EQ(m.confidence, 0.0);
  }
  // Accents on beats 1, 5 and 9: 4/4 with phase 1 and gap 1.0.
  {
    std::vector<double> a(12, 0.0);
    a[1] = a[5] = a[9] = 1.0;
    const auto m = zr::_meter(a, a);
    EXPECT_EQ(m.meter, 4);
    EXPECT_EQ(m.phase, 1);
    EXPECT_EQ(m.confidence, 1.0);
  }
  // Accents every third beat from beat 2: 3/4, phase 2.
  {
    std::vector<double> low(24, 0.2), strengths(24, 0.5);
    for (std::size_t i = 2; i < 24; i += 3) low[i] = 1.0;
    const auto m = zr::_meter(strengths, low);
    EXPECT_EQ(m.meter, 3);
    EXPECT_EQ(m.phase, 2);
    EXPECT_GT(m.confidence, 0.5);
  }
  // All equal or all zero: abstain with confidence 0.
  for (double v : {0.0, 1.0}) {
    const std::vector<double> a(16, v);
    const auto m = zr::_meter(a, a);
    EXPECT_FALSE(m.meter);
    EXPECT_EQ(m.confidence, 0.0);
  }
  // A small margin abstains and reports the margin unclipped.
  {
    std::vector<double> a(16, 1.0);
    for (std::size_t i = 0; i < 16; i += 4) a[i] = 1.1;
    const auto m = zr::_meter(a, a);
    EXPECT_FALSE(m.meter);
    EXPECT_NEAR(m.confidence, 0.1 / 1.1, 1e-12);
  }
}

// ---------------------------------------------------------------------------
// Tempo map

std::vector<double> steady(int count, double start, double step) {
  std::vector<double> t;
  for (int i = 0; i < count; ++i) t.push_back(start + step * i);
  return t;
}

TEST(TempoMap, FixedAndEmptyMaps) {
  EXPECT_TRUE(zr::_tempo_map({}, {}, 120).segments.empty());
  EXPECT_TRUE(zr::_tempo_map(std::vector<double>{1.0}, std::vector<double>{0.5}, 120).segments.empty());
  // 600 BPM throughout: no plausible local tempo.
  const auto fast = zr::_tempo_map(steady(20, 0, 0.1), std::vector<double>(20, 0.5), 120);
  EXPECT_TRUE(fast.segments.empty());
  EXPECT_EQ(fast.grid_mode, "fixed");

  const auto map = zr::_tempo_map(steady(20, 1.0, 0.5), std::vector<double>(20, 0.5), 120);
  ASSERT_EQ(map.segments.size(), 1u);
  EXPECT_EQ(map.grid_mode, "fixed");
  EXPECT_EQ(map.segments[0].start, 1.0);
  EXPECT_EQ(map.segments[0].end, 10.5);
  EXPECT_EQ(map.segments[0].bpm, 120.0);
  EXPECT_EQ(map.segments[0].confidence, 0.5);

  // One misplaced beat, or one beat repeated at the same time, leaves every
  // smoothed tempo at 120: still one fixed segment.
  auto misplaced = steady(40, 0, 0.5);
  misplaced[20] += 0.125;
  auto repeated = steady(40, 0, 0.5);
  repeated.insert(repeated.begin() + 20, repeated[20]);
  for (const auto& times : {misplaced, repeated}) {
    const auto m = zr::_tempo_map(times, std::vector<double>(times.size(), 0.5), 120);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.grid_mode, "fixed");
    EXPECT_EQ(m.segments[0].bpm, 120.0);
  }
}

// Beats whose local tempos follow `bpms` (one per interval).
std::vector<double> beats_for(const std::vector<double>& bpms) {
  std::vector<double> t = {0.0};
  for (double b : bpms) t.push_back(t.back() + 60.0 / b);
  return t;
}

TEST(TempoMap, ToleranceGrowsWithTheAnchor) {
  // Two halves at different tempos give a 10th-to-90th percentile spread
  // equal to their difference.
  struct Case {
    double anchor, low, high;
    const char* mode;
  };
  for (const Case& c : {Case{60, 60.0, 60.99, "fixed"}, Case{60, 60.0, 61.01, "flexible"}, Case{200, 200.0, 202.99, "fixed"},
                        Case{200, 200.0, 203.01, "flexible"}}) {
    std::vector<double> bpms;
    for (int i = 0; i < 30; ++i) bpms.push_back(i < 15 ? c.low : c.high);
    const auto times = beats_for(bpms);
    const auto map = zr::_tempo_map(times, std::vector<double>(times.size(), 0.5), c.anchor);
    EXPECT_EQ(map.grid_mode, c.mode) << c.anchor << " " << c.high;
  }
}

TEST(TempoMap, StepChangeGivesTwoSegments) {
  // 19 steps of 0.5 s then 20 steps of 0.375 s: 120 then 160 BPM.
  std::vector<double> times = steady(20, 0.0, 0.5);
  for (int i = 1; i <= 20; ++i) times.push_back(9.5 + 0.375 * i);
  std::vector<double> strengths(40);
  for (int i = 0; i < 40; ++i) strengths[static_cast<std::size_t>(i)] = 0.1 + 0.02 * i;
  const auto map = zr::_tempo_map(times, strengths, 120);
  EXPECT_EQ(map.grid_mode, "flexible");
  ASSERT_EQ(map.segments.size(), 2u);
  double first = 0, second = 0;
  for (int i = 0; i <= 18; ++i) first += strengths[static_cast<std::size_t>(i)];
  for (int i = 19; i < 40; ++i) second += strengths[static_cast<std::size_t>(i)];
  const auto& a = map.segments[0];
  const auto& b = map.segments[1];
  EXPECT_EQ(a.start, 0.0);
  EXPECT_EQ(a.end, 9.5);
  EXPECT_EQ(a.bpm, 120.0);
  EXPECT_NEAR(a.confidence, first / 19, 5e-5);
  EXPECT_EQ(b.start, 9.5);
  EXPECT_EQ(b.end, 17.0);
  EXPECT_EQ(b.bpm, 160.0);
  EXPECT_NEAR(b.confidence, second / 21, 5e-5);

  // A second change within 4 intervals of a cut waits until 4 intervals have passed.
  std::vector<double> bpms;
  for (int i = 0; i < 10; ++i) bpms.push_back(120);
  for (int i = 0; i < 2; ++i) bpms.push_back(160);
  for (int i = 0; i < 12; ++i) bpms.push_back(100);
  const auto quick = zr::_tempo_map(beats_for(bpms), std::vector<double>(25, 0.5), 120);
  ASSERT_GE(quick.segments.size(), 2u);
  for (std::size_t i = 0; i + 1 < quick.segments.size(); ++i) {
    EXPECT_EQ(quick.segments[i].end, quick.segments[i + 1].start);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Whole analysis on generated kicks with exact ground truth

// A kick drum: a sine sweeping from 160 Hz down to 50 Hz, decaying to
// nothing (no click at its end), starting exactly at `at`.
void add_kick(std::vector<float>& out, double sr, double at, double gain = 0.9) {
  const auto start = static_cast<std::size_t>(std::llround(at * sr));
  const auto length = static_cast<std::size_t>(0.6 * sr);
  double phase = 0.0;
  for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sr;
    phase += 2.0 * std::numbers::pi * (50.0 + 110.0 * std::exp(-t / 0.03)) / sr;
    out[start + i] += static_cast<float>(gain * std::exp(-t / 0.06) * std::sin(phase));
  }
}

// Kicks at `bpm` from `first` to the end; the kick times go to `times`.
std::vector<float> kicks(double bpm, double seconds, double sr, double first, std::vector<double>* times = nullptr) {
  std::vector<float> y(static_cast<std::size_t>(seconds * sr), 0.0f);
  for (double t = first; t < seconds; t += 60.0 / bpm) {
    add_kick(y, sr, t);
    if (times) times->push_back(t);
  }
  return y;
}

std::optional<ordered_json> analyze(const std::vector<float>& y, double sr, double anchor) {
  return zr::analyze_rhythm(audio::SampleView(y), sr, anchor);
}

std::vector<double> beat_times_of(const ordered_json& record) {
  std::vector<double> t;
  for (const auto& b : record["beats"]) t.push_back(b["time"].get<double>());
  return t;
}

double nearest_distance(double t, const std::vector<double>& truth) {
  double best = 1e9;
  for (double g : truth) best = std::min(best, std::fabs(g - t));
  return best;
}

TEST(AnalyzeRhythm, SteadyTrackGivesAFixedMapOnTheKicks) {
  const double sr = 22050;
  std::vector<double> truth;
  const auto y = kicks(128, 30, sr, 0.5, &truth);
  const auto record = analyze(y, sr, 128);
  ASSERT_TRUE(record);
  EXPECT_TRUE(zr::valid_rhythm(*record));

  // Exactly the twelve keys in order, three keys per beat.
  std::vector<std::string> keys;
  for (const auto& item : record->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "source", "duration", "complete", "grid_mode", "confidence",
                                            "meter", "meter_confidence", "beats", "tempo_map", "waveform"}));
  EXPECT_EQ((*record)["schema"], "zelto.rhythm@1");
  EXPECT_EQ((*record)["version"], 1);
  EXPECT_EQ((*record)["source"], "audio");
  EXPECT_EQ((*record)["duration"], 30.0);
  EXPECT_EQ((*record)["complete"], true);
  for (const auto& b : (*record)["beats"]) {
    std::vector<std::string> beat_keys;
    for (const auto& item : b.items()) beat_keys.push_back(item.key());
    ASSERT_EQ(beat_keys, (std::vector<std::string>{"time", "strength", "beat_in_bar"}));
  }

  // One beat on every kick, each within 10 ms: the right tempo and phase.
  const auto beats = beat_times_of(*record);
  EXPECT_EQ(beats.size(), truth.size());
  for (double t : beats) EXPECT_LT(nearest_distance(t, truth), 0.010) << t;
  EXPECT_NEAR(beats.front(), 0.5, 0.010);

  EXPECT_EQ((*record)["grid_mode"], "fixed");
  ASSERT_EQ((*record)["tempo_map"].size(), 1u);
  EXPECT_NEAR((*record)["tempo_map"][0]["bpm"].get<double>(), 128.0, 0.05);

  // The level profile: 512 chunks, the loudest at 1.0.
  const auto& waveform = (*record)["waveform"];
  ASSERT_EQ(waveform.size(), 512u);
  double loudest = 0.0;
  for (const auto& v : waveform) loudest = std::max(loudest, v.get<double>());
  EXPECT_EQ(loudest, 1.0);

  // The same input always gives the same record; a two-column input with
  // the same signal in both columns, and a one-column input, give it too.
  EXPECT_EQ(*analyze(y, sr, 128), *record);
  std::vector<float> stereo;
  for (float v : y) {
    stereo.push_back(v);
    stereo.push_back(v);
  }
  const auto from_stereo = zr::analyze_rhythm(audio::SampleView(stereo.data(), y.size(), 2, 2, 1), sr, 128);
  ASSERT_TRUE(from_stereo);
  EXPECT_EQ(*from_stereo, *record);
  const auto from_column = zr::analyze_rhythm(audio::SampleView(y.data(), y.size(), 1, 1, 1), sr, 128);
  ASSERT_TRUE(from_column);
  EXPECT_EQ(*from_column, *record);
}

TEST(AnalyzeRhythm, OffsetStartAndOtherRates) {
  // Kicks only from 4.3 s: the first beat is the first kick, none before it.
  {
    const double sr = 22050;
    std::vector<double> truth;
    const auto y = kicks(128, 30, sr, 4.3, &truth);
    const auto record = analyze(y, sr, 128);
    ASSERT_TRUE(record);
    const auto beats = beat_times_of(*record);
    EXPECT_NEAR(beats.front(), 4.3, 0.010);
    EXPECT_EQ(beats.size(), truth.size());
    for (double t : beats) EXPECT_LT(nearest_distance(t, truth), 0.010) << t;
  }
  // The lowest and highest accepted rates are analysed.
  for (double sr : {3000.0, 192000.0}) {
    std::vector<double> truth;
    const auto y = kicks(120, 20, sr, 0.3, &truth);
    const auto record = analyze(y, sr, 120);
    ASSERT_TRUE(record) << sr;
    for (double t : beat_times_of(*record)) EXPECT_LT(nearest_distance(t, truth), 0.010) << sr << " " << t;
  }
}

TEST(AnalyzeRhythm, TempoStepGivesTwoSegments) {
  // 120 BPM up to 20.3 s, then 160 BPM.
  const double sr = 22050;
  std::vector<float> y(static_cast<std::size_t>(40 * sr), 0.0f);
  std::vector<double> truth;
  for (double t = 0.3; t < 20.0; t += 0.5) truth.push_back(t);
  for (double t = 20.3; t < 40.0; t += 0.375) truth.push_back(t);
  for (double t : truth) add_kick(y, sr, t);

  // Anchored between the two tempos: both are followed and the map cuts at the step.
  const auto record = analyze(y, sr, 140);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["grid_mode"], "flexible");
  const auto& map = (*record)["tempo_map"];
  ASSERT_EQ(map.size(), 2u);
  EXPECT_NEAR(map[0]["start"].get<double>(), 0.3, 0.010);
  EXPECT_NEAR(map[0]["end"].get<double>(), 20.3, 0.010);
  EXPECT_EQ(map[0]["end"], map[1]["start"]);
  EXPECT_EQ(map[0]["bpm"], 120.0);
  EXPECT_EQ(map[1]["bpm"], 160.0);
  const auto beats = beat_times_of(*record);
  EXPECT_EQ(beats.size(), truth.size());
  for (double t : beats) EXPECT_LT(nearest_distance(t, truth), 0.010) << t;

  // Anchored at the first tempo the cut stays at the step, but the faster
  // part is counted every other kick: the 12-second section around the step
  // is most periodic at 0.75 s, 1.5 times the anchor period and twice the new
  // period, and the period search keeps that level.
  const auto anchored_low = analyze(y, sr, 120);
  ASSERT_TRUE(anchored_low);
  const auto& low_map = (*anchored_low)["tempo_map"];
  ASSERT_EQ(low_map.size(), 2u);
  EXPECT_NEAR(low_map[0]["end"].get<double>(), 20.3, 0.010);
  EXPECT_EQ(low_map[0]["bpm"], 120.0);
  EXPECT_EQ(low_map[1]["bpm"], 80.0);
}

TEST(AnalyzeRhythm, AccentEveryThirdBeatGivesThreeFour) {
  const double sr = 22050;
  std::vector<float> y(static_cast<std::size_t>(30 * sr), 0.0f);
  std::vector<double> bar_starts;
  int i = 0;
  for (double t = 0.2; t < 30; t += 0.5, ++i) {
    add_kick(y, sr, t, i % 3 == 1 ? 0.9 : 0.3);
    if (i % 3 == 1) bar_starts.push_back(t);
  }
  const auto record = analyze(y, sr, 120);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["meter"], 3);
  EXPECT_GE((*record)["meter_confidence"].get<double>(), 0.12);
  int firsts = 0;
  for (const auto& b : (*record)["beats"]) {
    const int position = b["beat_in_bar"].get<int>();
    ASSERT_GE(position, 1);
    ASSERT_LE(position, 3);
    if (position == 1) {
      ++firsts;
      EXPECT_LT(nearest_distance(b["time"].get<double>(), bar_starts), 0.010);
    }
  }
  EXPECT_EQ(firsts, static_cast<int>(bar_starts.size()));
  // Equal kicks leave the meter open: null meter, null positions.
  const auto even = analyze(kicks(120, 30, sr, 0.2), sr, 120);
  ASSERT_TRUE(even);
  EXPECT_TRUE((*even)["meter"].is_null());
  for (const auto& b : (*even)["beats"]) EXPECT_TRUE(b["beat_in_bar"].is_null());
}

TEST(AnalyzeRhythm, InputsThatGiveNoRecord) {
  const double sr = 22050;
  const auto good = kicks(120, 20, sr, 0.3);
  struct Case {
    const char* name;
    std::vector<float> y;
    double sr, anchor;
  };
  std::vector<float> with_nan = good;
  with_nan[1000] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_inf = good;
  with_inf[5] = std::numeric_limits<float>::infinity();
  std::vector<float> tone(static_cast<std::size_t>(30 * sr));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(0.1 * static_cast<double>(i)));
  const std::vector<Case> cases = {
      {"rate below 3000", good, 2999.9, 120},
      {"rate above 192000", good, 192000.5, 120},
      {"rate NaN", good, kNaN, 120},
      {"rate infinite", good, kInf, 120},
      {"anchor 19.99", good, sr, 19.99},
      {"anchor 300.01", good, sr, 300.01},
      {"anchor NaN", good, sr, kNaN},
      {"empty", {}, sr, 120},
      {"a NaN sample", with_nan, sr, 120},
      {"an infinite sample", with_inf, sr, 120},
      {"digital silence", std::vector<float>(static_cast<std::size_t>(30 * sr), 0.0f), sr, 120},
      {"below 1e-8", std::vector<float>(static_cast<std::size_t>(30 * sr), 1e-9f), sr, 120},
      {"7.99 seconds of kicks", kicks(120, 7.99, sr, 0.3), sr, 120},
      {"10.9 seconds: body window too short", kicks(120, 10.9, sr, 0.3), sr, 120},
      {"a steady tone: no pulse", tone, sr, 120},
  };
  for (const auto& c : cases) EXPECT_FALSE(zr::analyze_rhythm(audio::SampleView(c.y), c.sr, c.anchor)) << c.name;

  // Three channels.
  std::vector<float> three;
  for (float v : good) three.insert(three.end(), {v, v, v});
  EXPECT_FALSE(zr::analyze_rhythm(audio::SampleView(three.data(), good.size(), 3, 3, 1), sr, 120));
}

TEST(AnalyzeRhythm, CutAtTheLongestAnalysedStretch) {
  // At 3000 Hz, 900 s is 2,700,000 samples: that many is complete; one more
  // is cut, with the same duration.
  const double sr = 3000;
  std::vector<float> y = kicks(120, 900, sr, 0.3);
  ASSERT_EQ(y.size(), 2700000u);
  const auto whole = analyze(y, sr, 120);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["complete"], true);
  EXPECT_EQ((*whole)["duration"], 900.0);
  y.push_back(0.5f);
  const auto cut = analyze(y, sr, 120);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["complete"], false);
  EXPECT_EQ((*cut)["duration"], 900.0);
  EXPECT_EQ((*cut)["beats"], (*whole)["beats"]);
}

TEST(AnalyzeRhythm, ARecordItsOwnValidatorRefusesIsNoResult) {
  // 30 s at 120 BPM, 40 s of kicks 4 s apart, 30 s at 100 BPM: the beat
  // path bridges the sparse middle, so the flexible map holds segments
  // slower than 20 BPM, which no reader accepts.
  const double sr = 22050;
  std::vector<float> y(static_cast<std::size_t>(100 * sr), 0.0f);
  for (double t = 0.3; t < 30; t += 0.5) add_kick(y, sr, t);
  for (double t = 30.3; t < 70; t += 4.0) add_kick(y, sr, t);
  for (double t = 70.3; t < 100; t += 0.6) add_kick(y, sr, t);

  // The stages as the analysis runs them.
  std::vector<double> samples(y.begin(), y.end());
  double peak = 0.0;
  for (double v : samples) peak = std::max(peak, std::fabs(v));
  for (double& v : samples) v /= peak;
  const auto obs = zr::_observations(samples, sr);
  ASSERT_TRUE(obs);
  const auto local = zr::_local_periods(obs->onset, obs->fps, 120);
  const auto frames = zr::_decode_beats(obs->onset, local.periods, obs->fps);
  const auto times = zr::_refine_times(samples, sr, frames, obs->times);
  std::vector<double> strengths;
  for (auto f : frames) strengths.push_back(obs->onset[static_cast<std::size_t>(f)]);
  const auto map = zr::_tempo_map(times, strengths, 120);
  ASSERT_EQ(map.grid_mode, "flexible");
  EXPECT_TRUE(std::any_of(map.segments.begin(), map.segments.end(), [](const zr::TempoSegment& s) { return s.bpm < 20.0; }));

  EXPECT_FALSE(analyze(y, sr, 120));
}

// ---------------------------------------------------------------------------
// The BPM entry's beat-grid path

TEST(BpmEntryGrid, StoresTheRecordAndItsFirstBeat) {
  const double sr = 22050;
  std::vector<double> truth;
  const auto y = kicks(128, 30, sr, 0.5, &truth);
  // The ranker is replaced by a fixed answer; the beat tracker is the real one.
  const zelto_bpm::Collaborators real = zelto_bpm::collaborators();
  ASSERT_TRUE(real.analyze_rhythm);
  zelto_bpm::Collaborators bound = real;
  bound.compute_ranked_bpm = [](const audio::SampleView&, double) {
    zelto_bpm::TempoRecord r;
    r.bpm = 128.0;
    r.bpm_conf = 0.9;
    r.bpm_ver = 6;
    r.first_beat = 7.25;
    return std::optional<zelto_bpm::TempoRecord>(r);
  };
  const zelto_bpm::ScopedCollaborators scope(bound);

  const auto with_grid = zelto_bpm::compute_zelto_bpm(audio::SampleView(y), sr);
  ASSERT_TRUE(with_grid);
  ASSERT_TRUE(with_grid->rhythm);
  EXPECT_TRUE(zr::valid_rhythm(*with_grid->rhythm));
  EXPECT_EQ(*with_grid->rhythm, *analyze(y, sr, 128));
  EXPECT_EQ(with_grid->first_beat, (*with_grid->rhythm)["beats"][0]["time"].get<double>());
  EXPECT_NEAR(with_grid->first_beat, 0.5, 0.010);
  const auto payload = with_grid->to_json();
  ASSERT_TRUE(payload.contains("rhythm"));
  EXPECT_EQ(payload["rhythm"]["schema"], "zelto.rhythm@1");

  const auto without = zelto_bpm::compute_zelto_bpm(audio::SampleView(y), sr, std::nullopt, false);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->rhythm);
  EXPECT_EQ(without->first_beat, 7.25);
  EXPECT_EQ(without->bpm, with_grid->bpm);

  // No beat path (a steady tone): no "rhythm", the ranker's first beat stays.
  std::vector<float> tone(static_cast<std::size_t>(30 * sr));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(0.1 * static_cast<double>(i)));
  const auto no_path = zelto_bpm::compute_zelto_bpm(audio::SampleView(tone), sr);
  ASSERT_TRUE(no_path);
  EXPECT_FALSE(no_path->rhythm);
  EXPECT_EQ(no_path->first_beat, 7.25);
}

TEST(BpmEntryGrid, RealRankerAndTracker) {
  // The shipped collaborators as bound, ranker model included.
  if (!std::filesystem::exists(zelto_bpm_rank::model_path())) GTEST_SKIP() << "no tempo model at " << zelto_bpm_rank::model_path();
  const double sr = 22050;
  std::vector<double> truth;
  const auto y = kicks(128, 40, sr, 0.5, &truth);
  const auto rec = zelto_bpm::compute_zelto_bpm(audio::SampleView(y), sr);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->rhythm);
  EXPECT_TRUE(zr::valid_rhythm(*rec->rhythm));
  EXPECT_EQ(*rec->rhythm, *analyze(y, sr, rec->bpm));
  EXPECT_EQ(rec->first_beat, (*rec->rhythm)["beats"][0]["time"].get<double>());
  for (double t : beat_times_of(*rec->rhythm)) EXPECT_LT(nearest_distance(t, truth), 0.010) << t;
}

}  // namespace
