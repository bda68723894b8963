/*
 * Checks the ranker from the bottom up: envelopes, autocorrelation, tempo peaks and feature rows
 * first, then the attack grid, the tree model and its file, and finally the choice of a tempo and
 * whole-track runs. The lower stages get hand-made signals whose results can be worked out on
 * paper. The selection tests skip audio: `evidence_for` writes the candidate index into the first
 * feature and `scoring` builds a one-tree model that maps each index to a chosen score, so a test
 * sets the scores directly. Model files are written to the temporary folder, and
 * `ScopedModelSource` redirects the process-wide `model()` inside a block, so its cache must not
 * outlive that block.
 */
#include "tempo/zelto_bpm_rank.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "tempo/tempo_test_signals.hpp"

namespace zelto_bpm_rank {
namespace {

using zelto_bpm::SampleView;
using zelto_bpm::TempoRecord;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs `f` and turns its outcome into text, so one comparison covers both the error code and the
// message. Exceptions that carry no code get the prefix "std: ", and a call that returns normally
// gives "no error", which makes a missing throw show up as a mismatch instead of passing silently.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.code() + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("std: ") + e.what();
  }
  return "no error";
}

// ---------------------------------------------------------------- envelopes

TEST(Envelopes, FramingAtCommonRates) {
  // `n` is the frame length and `hop` the step, both in samples. The lengths are powers of two
  // picked by rounding the base-2 logarithm of 0.046 s × `sr`: at 48000 that is 2208 samples,
  // logarithm 11.11, so 2048.
  struct Case {
    double sr;
    std::size_t n, hop;
    double rate;
  };
  // The last two rates sit on either side of a rounding boundary. 3935 × 0.046 = 181.01 lies just
  // under 2^7.5 = 181.02 and gives 128, while 3936 × 0.046 = 181.06 lies just over it and gives
  // 256.
  const Case cases[] = {{22050, 1024, 220, 22050.0 / 220}, {44100, 2048, 441, 100.0}, {48000, 2048, 480, 100.0},
                        {16000, 1024, 160, 100.0},         {3935, 128, 39, 3935.0 / 39}, {3936, 256, 39, 3936.0 / 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sr);
    const std::vector<float> noise = tempo_test::noise(2.0, c.sr);
    const std::vector<double> body(noise.begin(), noise.end());
    const EnvelopeSet set = _envelopes(body, c.sr);
    // The rate is `sr` divided by the whole-sample hop, not a flat 100: at 22050 the hop is 220
    // and the rate about 100.23. Lags turned into BPM with a rounded rate would drift.
    EXPECT_EQ(set.rate, c.rate);
    // There are 1 + (size - n) / hop frames but one column fewer, because an envelope column needs
    // a frame and its predecessor. The integer division drops an incomplete last hop.
    EXPECT_EQ(static_cast<std::size_t>(set.env.cols()), (body.size() - c.n) / c.hop);
    ASSERT_EQ(set.global_features.size(), 29u);
    ASSERT_EQ(set.global_names.size(), 29u);
    EXPECT_GE(set.env.minCoeff(), 0.0);
    EXPECT_LE(set.env.maxCoeff(), 3.0);
    const std::vector<double> short_body(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.n - 1));
    EXPECT_THROW(_envelopes(short_body, c.sr), std::invalid_argument);
    // n + hop samples are the shortest body with two frames, hence a single column.
    const std::vector<double> two_frames(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.n + c.hop));
    EXPECT_EQ(_envelopes(two_frames, c.sr).env.cols(), 1);
  }
  EXPECT_EQ(_envelopes(std::vector<double>(3000, 0.1), 22050).global_names[28], "centroid_sd");
}

TEST(Envelopes, SilenceBandsWithoutBinsAndOneFrame) {
  const EnvelopeSet silent = _envelopes(std::vector<double>(22050, 0.0), 22050);
  EXPECT_EQ(silent.env.maxCoeff(), 0.0);
  // The summary holds five values per band, so index 5 * b is the power of band b. Four spectral
  // values follow at 25 to 28, which makes 29.
  for (int b = 0; b < 5; ++b) EXPECT_EQ(silent.global_features[static_cast<std::size_t>(5 * b)], 0.0);
  // Flatness is a geometric mean over an arithmetic mean, so equal values in all bins give 1 even
  // when the signal is silent.
  EXPECT_NEAR(silent.global_features[25], 1.0, 1e-12);  // flatness of the floors
  EXPECT_NEAR(silent.global_features[26], 0.0, 1e-12);
  EXPECT_EQ(silent.global_features[27], 0.0);

  // At 8 kHz band 4 ([4000, 4000)) has no bin.
  const std::vector<float> noise = tempo_test::noise(2.0, 8000);
  const EnvelopeSet low_rate = _envelopes(std::vector<double>(noise.begin(), noise.end()), 8000);
  EXPECT_EQ(low_rate.global_features[20], 0.0);
  EXPECT_EQ(low_rate.env.row(4).maxCoeff(), 0.0);
  EXPECT_GT(low_rate.env.row(3).maxCoeff(), 0.0);

  // One frame: no envelope column and undefined envelope statistics.
  const EnvelopeSet one = _envelopes(std::vector<double>(noise.begin(), noise.begin() + 560), 8000);
  EXPECT_EQ(one.env.cols(), 0);
  EXPECT_TRUE(std::isnan(one.global_features[1]));
  EXPECT_TRUE(std::isfinite(one.global_features[0]));
}

TEST(Acf, UnbiasedNormalisedAutocorrelation) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix env(3, 37);
  for (Eigen::Index r = 0; r < 3; ++r) {
    // Row 2 is constant on purpose: it has no variance, so dividing by its lag-0 value would be 0
    // / 0.
    for (Eigen::Index c = 0; c < 37; ++c) env(r, c) = r == 2 ? 0.5 : u(gen);
  }
  const Matrix acf = _acf(env);
  ASSERT_EQ(acf.rows(), 3);
  ASSERT_EQ(acf.cols(), 37);
  // The expected values come from the plain definition: subtract the row mean, sum the products at
  // lag k, then divide by the 37 - k pairs that overlap. Without that last division long lags
  // would shrink towards zero merely for having fewer pairs.
  for (Eigen::Index r = 0; r < 2; ++r) {
    const double mean = env.row(r).mean();
    std::vector<double> c(37, 0.0);
    for (int k = 0; k < 37; ++k) {
      for (int t = 0; t + k < 37; ++t) c[k] += (env(r, t) - mean) * (env(r, t + k) - mean);
      c[k] /= 37 - k;
    }
    for (int k = 0; k < 37; ++k) EXPECT_NEAR(acf(r, k), c[k] / c[0], 1e-9);
  }
  EXPECT_NEAR(acf.row(2).cwiseAbs().maxCoeff(), 0.0, 1e-9);  // a constant row
  // With a single column the mean equals the only value, so this is another row without variance,
  // and the result must be 0 and not NaN.
  EXPECT_EQ(_acf(Matrix::Zero(5, 1)).maxCoeff(), 0.0);
}

// ---------------------------------------------------------------- peak tempos

TEST(PeakTempos, RefinesOrdersAndDeduplicates) {
  std::vector<double> corr(200, 0.0);
  // At 100 frames per second a lag of L frames is 6000 / L BPM. The parabola through 0.6, 0.8, 0.7
  // has its top at 0.5 × (0.6 - 0.7) / (0.6 - 1.6 + 0.7) = 0.1667 frames past lag 50, which moves
  // the tempo from 120 to 119.60.
  corr[49] = 0.6, corr[50] = 0.8, corr[51] = 0.7;
  std::vector<double> tempos = _peak_tempos(corr, 100.0, 8);
  ASSERT_EQ(tempos.size(), 1u);
  EXPECT_NEAR(tempos[0], 6000.0 / (50 + 0.1 / 0.6), 1e-9);
  EXPECT_NEAR(tempos[0], 119.60, 0.005);

  // Equal heights: the shorter lag (faster tempo) first; a near duplicate goes.
  std::vector<double> two(200, 0.0);
  // Lag 81 is no local maximum beside the higher lag 80, but it pulls the parabola about 0.48
  // frames to the right, so the second tempo ends up near 74.6 instead of 75. Lag 40 has equal
  // neighbours and stays at exactly 150.
  two[40] = 0.5, two[80] = 0.5, two[81] = 0.49;
  tempos = _peak_tempos(two, 100.0, 8);
  ASSERT_EQ(tempos.size(), 2u);
  EXPECT_EQ(tempos[0], 150.0);
  EXPECT_LT(tempos[1], 75.0);

  std::vector<double> dup(200, 0.0);
  dup[50] = 0.9;  // 120 BPM
  dup[60] = 0.8;  // 100 BPM
  dup[70] = 0.7;
  dup[90] = 0.6;
  dup[95] = 0.55;
  // The limit cuts the list after sorting by height, so it keeps the two strongest peaks and not
  // the two fastest tempos.
  EXPECT_EQ(_peak_tempos(dup, 100.0, 2), (std::vector<double>{120.0, 100.0}));
  EXPECT_EQ(_peak_tempos(dup, 100.0, 8).size(), 5u);
  // Within 0.8 % of a stronger tempo: dropped; 2 % away: kept.
  std::vector<double> near(1100, 0.0);
  // At 1000 frames per second lag 503 is 119.28 BPM, 0.6 % from the 120 BPM of lag 500. The finer
  // rate is needed because at 100 frames per second neighbouring lags around 120 BPM already lie 2
  // % apart.
  near[500] = 0.9, near[503] = 0.8, near[510] = 0.7;
  EXPECT_EQ(_peak_tempos(near, 1000.0, 8), (std::vector<double>{120.0, 60000.0 / 510}));
  // 0.04 lies under `peak_floor`, 0.05.
  EXPECT_TRUE(_peak_tempos(std::vector<double>(200, 0.04), 100.0, 8).empty());
  // 32 values end at lag 31, while 190 BPM needs a lag of 31.58, so there is no lag to search.
  EXPECT_TRUE(_peak_tempos(std::vector<double>(32, 0.5), 100.0, 8).empty());
  // Lag 31 can never give a tempo in range; lag 100 gives exactly 60 BPM.
  std::vector<double> edges(200, 0.0);
  // 6000 / 31 = 193.5 BPM, above the upper limit of 190 even though the peak is the stronger one.
  edges[31] = 0.9, edges[100] = 0.8;
  EXPECT_EQ(_peak_tempos(edges, 100.0, 8), (std::vector<double>{60.0}));
}

TEST(ReadAtLag, InterpolatesAndClamps) {
  const std::vector<double> row{1.0, 3.0, 2.0};
  EXPECT_EQ(read_at_lag(row, 0.5), 2.0);
  // A quarter of the way from 3.0 to 2.0: 3.0 - 0.25 × 1.0 = 2.75.
  EXPECT_EQ(read_at_lag(row, 1.25), 2.75);
  EXPECT_EQ(read_at_lag(row, -4.0), 1.0);
  EXPECT_EQ(read_at_lag(row, 9.0), 2.0);
  EXPECT_TRUE(std::isnan(read_at_lag(row, kNaN)));
  EXPECT_TRUE(std::isnan(read_at_lag({}, 1.0)));
}

// ---------------------------------------------------------------- features

TEST(FeatureSchema, NamesAndPositions) {
  // The order is part of the contract with the model, because trees refer to features by position.
  // Three tempo values come first, then 18 per band, so band b starts at 3 + 18b
  // (`band1_window_min` is 14 + 18 = 32). The 29 summary values start at 93, and 12 `logbeat`
  // values per band fill 122 to 181.
  const std::vector<std::string>& names = feature_schema();
  ASSERT_EQ(names.size(), 182u);
  const std::pair<std::size_t, const char*> spots[] = {
      {0, "log_tempo"},
      {2, "is_v5"},
      {3, "band0_correlation_at_ratio0.333333"},
      {5, "band0_correlation_at_ratio0.666667"},
      {8, "band0_correlation_at_ratio1.33333"},
      {12, "band0_correlation_at_ratio4"},
      {14, "band0_window_min"},
      {20, "band0_grid_subdivision_contrast"},
      {21, "band1_correlation_at_ratio0.333333"},
      {32, "band1_window_min"},
      {92, "band4_grid_subdivision_contrast"},
      {93, "global_band0_power"},
      {95, "global_band0_novelty_sd"},
      {96, "global_band0_density25"},
      {117, "global_band4_density75"},
      {118, "spectral_flatness_mean"},
      {121, "centroid_sd"},
      {122, "global_band0_logbeat0"},
      {133, "global_band0_logbeat11"},
      {181, "global_band4_logbeat11"},
  };
  for (const auto& [pos, name] : spots) EXPECT_EQ(names[pos], name) << pos;
}

TEST(CandidateRow, EmptyGridGivesNonFiniteValues) {
  // The context is filled by hand with what a candidate row reads. The envelope is constant, so
  // its autocorrelation is zero throughout.
  CandidateContext ctx;
  ctx.env = Matrix::Constant(5, 10, 0.5);
  ctx.rate = 100.0;
  ctx.corr = _acf(ctx.env);
  for (auto& w : ctx.window_corr) w = _acf(ctx.env.leftCols(3));
  ctx.primary = 120.0;
  const Matrix nearby = local_max_envelope(ctx.env, ctx.rate);
  const FeatureRow row = candidate_row(ctx, nearby, 120.0);  // a period of 50 frames in 10
  ASSERT_EQ(row.values.size(), 93u);
  EXPECT_EQ(row.names, std::vector<std::string>(feature_schema().begin(), feature_schema().begin() + 93));
  EXPECT_EQ(row.values[16], 0.0);                // strength
  // NaN is left in the row here instead of being replaced by 0, so a candidate without a usable
  // beat grid can be told from one whose beats miss. `extract` turns such a row into an error.
  EXPECT_TRUE(std::isnan(row.values[17]));       // coverage
  EXPECT_TRUE(std::isnan(row.values[20]));       // subdivision contrast
  EXPECT_EQ(row.values[2], 1.0);                 // is_v5
}

TEST(CandidateRow, GridFindsTheBeatPhase) {
  // Band 0 attacks every 50 frames from frame 7: the grid at 120 BPM (rate 100) finds them all.
  CandidateContext ctx;
  ctx.env = Matrix::Zero(5, 1000);
  // The attacks fall on frames 7, 57, ..., 957, twenty in all. Starting at 7 instead of 0 means
  // that a grid fixed at phase 0 would miss them: its points lie 7 frames away and the tolerance
  // is 4.
  for (int t = 7; t < 1000; t += 50) ctx.env(0, t) = 2.0;
  ctx.rate = 100.0;
  ctx.corr = _acf(ctx.env);
  // Three windows of 333 frames cover 999 of the 1000 frames, so the last frame belongs to none.
  for (std::size_t w = 0; w < 3; ++w) ctx.window_corr[w] = _acf(ctx.env.middleCols(static_cast<Eigen::Index>(w) * 333, 333));
  ctx.primary = 60.0;
  const Matrix nearby = local_max_envelope(ctx.env, ctx.rate);
  // ±35 ms at 100 frames per second is 3.5 frames, which counts as 4: frame 3 still sees the
  // attack at frame 7, frame 2 does not.
  EXPECT_EQ(nearby(0, 3), 2.0);  // within 4 frames
  EXPECT_EQ(nearby(0, 2), 0.0);
  const FeatureRow row = candidate_row(ctx, nearby, 120.0);
  EXPECT_NEAR(row.values[0], 0.0, 1e-15);              // ln(120 / 120)
  EXPECT_NEAR(row.values[1], std::log(2.0), 1e-15);   // against the estimator's 60
  EXPECT_EQ(row.values[2], 0.0);
  // The attack height is 2.0, yet the strength is 1.0. The cap stops loud attacks from making up
  // for missed beats.
  EXPECT_EQ(row.values[16], 1.0);   // strength: every beat hits an attack, counted as 1
  EXPECT_EQ(row.values[17], 1.0);   // coverage
  EXPECT_EQ(row.values[18], 0.0);   // alternation2
  EXPECT_EQ(row.values[20], 1.0);   // nothing between the beats
  EXPECT_GT(row.values[7], 0.9);    // correlation at ratio 1
  // Band 1 values sit 18 places after their band 0 counterparts, so this is the strength of band
  // 1.
  EXPECT_EQ(row.values[16 + 18], 0.0);  // band 1 has no attacks
}

// ---------------------------------------------------------------- attack grid

std::vector<double> impulses(double sr, double seconds, double from, double to, double every) {
  std::vector<double> body(static_cast<std::size_t>(seconds * sr), 0.0);
  // The 1e-9 keeps the last impulse when repeated addition leaves `t` a hair above `to`. `to` must
  // lie before the end of the body, since the index is not checked.
  for (double t = from; t <= to + 1e-9; t += every) body[static_cast<std::size_t>(std::llround(t * sr))] = 1.0;
  return body;
}

TEST(AttackGrid, ImpulseTrainWorkedExample) {
  // Impulses at 1.0, 1.5, ..., 44.0 s make 43 / 0.5 + 1 = 87 attacks. Coverage is the distance
  // from first to last attack over the body length, 43 / 45 = 0.956.
  const auto grid = attack_grid(impulses(44100, 45.0, 1.0, 44.0, 0.5), 44100);
  ASSERT_TRUE(grid);
  EXPECT_NEAR(grid->bpm, 120.0, 1e-6);
  EXPECT_NEAR(grid->interval_cv, 0.0, 1e-9);
  EXPECT_EQ(grid->uniform_intervals, 1.0);
  EXPECT_NEAR(grid->span_coverage, 43.0 / 45.0, 1e-12);
  EXPECT_EQ(grid->attack_count, 87);
  const nlohmann::ordered_json j = grid->to_json();
  EXPECT_EQ(j.begin().key(), "bpm");
  EXPECT_EQ(j["attack_count"], 87);
}

TEST(AttackGrid, RejectsShortSparseAndSilentTrains) {
  EXPECT_FALSE(attack_grid(impulses(44100, 45.0, 1.0, 36.0, 0.5), 44100));  // coverage 35/45
  EXPECT_FALSE(attack_grid(std::vector<double>(44100 * 10, 0.0), 44100));
  // 12 attacks spread over the body pass the count; 11 do not.
  const auto twelve = attack_grid(impulses(44100, 6.2, 0.25, 5.75, 0.5), 44100);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->attack_count, 12);
  EXPECT_FALSE(attack_grid(impulses(44100, 5.7, 0.25, 5.25, 0.5), 44100));
  EXPECT_THROW(attack_grid(std::vector<double>(1200, 0.0), 22050), std::invalid_argument);
  // A tempo outside 60..190 BPM.
  EXPECT_FALSE(attack_grid(impulses(22050, 40.0, 0.5, 39.5, 0.3), 22050));
}

// ---------------------------------------------------------------- tree model

// A chain of nodes testing one feature: value <= cuts[0] -> probs[0],
// <= cuts[1] -> probs[1], ..., else probs.back().
Tree chain(std::int64_t feature, const std::vector<double>& cuts, const std::vector<double>& probs) {
  Tree t;
  const auto k = static_cast<std::int64_t>(cuts.size());
  // Inner node i at 2i, its leaf at 2i + 1; the last leaf at 2k.
  for (std::int64_t i = 0; i < k; ++i) {
    t.left.insert(t.left.end(), {2 * i + 1, -1});
    // Node 2i + 2 is the next inner node, or the closing leaf 2k after the last cut. The child -1
    // marks a leaf, whose feature and threshold are mere fillers.
    t.right.insert(t.right.end(), {2 * i + 2, -1});
    t.feature.insert(t.feature.end(), {feature, 0});
    t.threshold.insert(t.threshold.end(), {cuts[static_cast<std::size_t>(i)], 0.0});
    t.positive_probability.insert(t.positive_probability.end(), {0.0, probs[static_cast<std::size_t>(i)]});
  }
  t.left.push_back(-1);
  t.right.push_back(-1);
  t.feature.push_back(0);
  t.threshold.push_back(0.0);
  t.positive_probability.push_back(probs.back());
  return t;
}

TEST(ForestScores, ThresholdTiesNaNAndLeafRoots) {
  TreeModel m;
  m.trees.push_back(chain(0, {0.5}, {0.2, 0.8}));
  Tree root_leaf;
  // A tree may be a lone leaf: its root has no children, so it adds 0.4 to the sum for every row
  // without reading a feature.
  root_leaf.left = {-1};
  root_leaf.right = {-1};
  root_leaf.feature = {0};
  root_leaf.threshold = {0.0};
  root_leaf.positive_probability = {0.4};
  m.trees.push_back(root_leaf);
  // Single-precision numbers just above 0.5 are about 6e-8 apart, so 0.50000001 becomes 0.5 and
  // ties with the threshold. Comparing in double precision would send it right and change the
  // score from 0.3 to 0.6.
  const std::vector<double> s = forest_scores({{0.5}, {0.50000001}, {kNaN}, {-3.0}}, m);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_DOUBLE_EQ(s[0], (0.2 + 0.4) / 2);  // equal to the threshold: left
  EXPECT_DOUBLE_EQ(s[1], (0.2 + 0.4) / 2);  // rounds to 0.5 in single precision
  EXPECT_DOUBLE_EQ(s[2], (0.8 + 0.4) / 2);  // NaN goes right
  EXPECT_DOUBLE_EQ(s[3], (0.2 + 0.4) / 2);
  EXPECT_TRUE(forest_scores({}, m).empty());

  // A hand-made model that loops or points outside fails instead of hanging.
  TreeModel bad;
  Tree loop = chain(0, {0.5}, {0.1, 0.9});
  // The value 1.0 is above the cut and goes right, back to the root, so without a check the walk
  // would not end.
  loop.right[0] = 0;
  bad.trees.push_back(loop);
  EXPECT_EQ(code_of([&] { forest_scores({{1.0}}, bad); }).substr(0, 12), "lookup_error");
  bad.trees[0].right[0] = 7;
  EXPECT_EQ(code_of([&] { forest_scores({{1.0}}, bad); }).substr(0, 12), "lookup_error");
  // Feature 3 is asked of a row that has just one value.
  bad.trees[0] = chain(3, {0.5}, {0.1, 0.9});
  EXPECT_EQ(code_of([&] { forest_scores({{1.0}}, bad); }).substr(0, 12), "lookup_error");
}

// Evidence over `tempos` with 182-value rows; the feature "log_tempo" is the
// candidate index, so a chain model can give every candidate its own score.
Evidence evidence_for(const std::vector<double>& tempos, double baseline_bpm) {
  Evidence ev;
  ev.baseline.bpm = baseline_bpm;
  ev.baseline.bpm_alt = 90.0;
  ev.baseline.bpm_conf = 0.5;
  ev.candidates_bpm = tempos;
  ev.feature_names = feature_schema();
  for (std::size_t i = 0; i < tempos.size(); ++i) {
    std::vector<double> row(182, 0.0);
    row[0] = static_cast<double>(i);
    row[95] = 0.1;   // global_band0_novelty_sd
    row[96] = 0.5;   // global_band0_density25
    ev.features.push_back(row);
  }
  return ev;
}

// Looks up a column by name so that tests do not depend on its number. An unknown name yields 182,
// one past the end of a row, so pass only names from the schema.
std::size_t column(const std::string& name) {
  const auto& names = feature_schema();
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Cuts lie halfway between candidate indexes. For scores {0.1, 0.9, 0.3} they are 0.5 and 1.5, so
// index 1 fails the first, passes the second and gets 0.9. With one tree the mean over trees is
// that leaf value itself.
TreeModel scoring(const std::vector<double>& scores, double minimum_score = 0.5, double minimum_margin = 0.1) {
  TreeModel m;
  m.feature_names = feature_schema();
  std::vector<double> cuts;
  for (std::size_t i = 0; i + 1 < scores.size(); ++i) cuts.push_back(static_cast<double>(i) + 0.5);
  m.trees.push_back(chain(0, cuts, scores));
  m.minimum_score = minimum_score;
  m.minimum_margin = minimum_margin;
  return m;
}

TEST(Select, ChoosesTheBestCandidateUnderTheThresholds) {
  const std::vector<double> tempos{60.0, 90.125, 120.0, 180.0};
  EXPECT_FALSE(select(std::nullopt, scoring({0.1, 0.2, 0.3, 0.4})));

  // The best leaves the estimator's candidate: tempo rounded, old tempo as alternative.
  auto p = select(evidence_for(tempos, 120.0), scoring({0.1, 0.9, 0.3, 0.2}));
  ASSERT_TRUE(p);
  // 90.125 is exact in binary, so this is a true tie at two decimals, and it goes to the even
  // digit: 90.12, not 90.13.
  EXPECT_EQ(p->record.bpm, 90.12);
  EXPECT_EQ(p->record.bpm_alt, 120.0);
  EXPECT_EQ(p->record.bpm_ver, 6);
  EXPECT_EQ(p->research["selected_index"], 1);
  EXPECT_EQ(p->research["v5_index"], 2);
  // The margin is the best score minus that of the estimator's candidate, 0.9 - 0.3, and not the
  // lead over the runner-up. That is why the tie at 0.9 further down can still win.
  EXPECT_DOUBLE_EQ(p->research["proposal_margin"].get<double>(), 0.6);
  EXPECT_EQ(p->research["model"], "multiband-audio-rank-v1");
  EXPECT_EQ(p->research["candidate_count"], 4);

  // Equal top scores: the earlier (slower) one.
  EXPECT_EQ(select(evidence_for(tempos, 120.0), scoring({0.1, 0.9, 0.3, 0.9}))->research["selected_index"], 1);
  // Equal distances from the estimator's tempo: the earlier candidate is its own.
  EXPECT_EQ(select(evidence_for({100.0, 110.0}, 105.0), scoring({0.1, 0.9}))->research["v5_index"], 0);
  // Below the score or the margin: the estimator's candidate stays, scores still listed.
  p = select(evidence_for(tempos, 120.0), scoring({0.1, 0.45, 0.3, 0.2}));
  EXPECT_EQ(p->record.bpm, 120.0);
  EXPECT_EQ(p->record.bpm_alt, 90.0);
  EXPECT_EQ(p->research["scores"].size(), 4u);
  // Here the score passes, but the margin of 0.55 - 0.5 = 0.05 is under 0.1.
  EXPECT_EQ(select(evidence_for(tempos, 120.0), scoring({0.1, 0.55, 0.5, 0.2}))->research["selected_index"], 2);
  // Exactly at both thresholds the best stands.
  EXPECT_EQ(select(evidence_for(tempos, 120.0), scoring({0.1, 0.5, 0.25, 0.2}, 0.5, 0.25))->research["selected_index"], 1);
  // The best is the estimator's own: margin 0.
  p = select(evidence_for(tempos, 120.0), scoring({0.1, 0.2, 0.9, 0.3}));
  EXPECT_EQ(p->research["proposal_margin"], 0.0);
  EXPECT_EQ(p->record.bpm_alt, 90.0);
}

TEST(Select, SchemaMustMatch) {
  TreeModel m = scoring({0.1, 0.9});
  // Both names are still present after the swap; the order alone must fail, as trees address
  // features by position.
  std::swap(m.feature_names[0], m.feature_names[1]);
  EXPECT_EQ(code_of([&] { select(evidence_for({100.0, 110.0}, 100.0), m); }), "value_error: Feature schema changed");
  m.feature_names.pop_back();
  EXPECT_EQ(code_of([&] { select(evidence_for({100.0, 110.0}, 100.0), m); }), "value_error: Feature schema changed");
}

// ---------------------------------------------------------------- model file

// A model file; `format` is the JSON text of its "format" (none when empty).
std::string model_text(const std::string& trees, const std::string& format = "\"zelto-bpm-rank-forest@1\"") {
  std::string names = "[";
  // The opening bracket makes the length 1, so the first name gets no comma and the later ones do.
  for (const auto& n : feature_schema()) names += (names.size() > 1 ? ",\"" : "\"") + n + "\"";
  names += "]";
  const std::string head = format.empty() ? "{" : "{\"format\": " + format + ", ";
  // `with_minimum_score` searches for the exact spelling of "minimum_score" used here, so the two
  // must change together.
  return head + "\"feature_names\": " + names + ", \"trees\": " + trees + ", \"minimum_score\": 0.5, \"minimum_margin\": 0.1}";
}

std::string with_minimum_score(std::string text, const std::string& score) {
  const std::string key = "\"minimum_score\": 0.5";
  return text.replace(text.find(key), key.size(), "\"minimum_score\": " + score);
}

const char* kGoodTree = R"([{"left": [1, -1, -1], "right": [2, -1, -1], "feature": [0, 0, 0],
  "threshold": [0.5, 0, 0], "positive_probability": [0.5, 0.25, 0.75]}])";

// Owns one file for its lifetime. The process id and a running counter keep names apart between
// parallel test runs and within one run.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    path = std::filesystem::temp_directory_path() /
           ("zelto-bpm-model-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file. Binary mode keeps the bytes equal to the text that gets hashed.
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

TEST(BpmModelFile, ChecksumFormatAndTreeChecks) {
  const std::string good = model_text(kGoodTree);
  const TempFile file(good);
  const auto m = load_model(file.path, digest::sha256_hex(good));
  ASSERT_EQ(m->trees.size(), 1u);
  EXPECT_EQ(m->minimum_score, 0.5);
  EXPECT_EQ(m->feature_names, feature_schema());

  // One more byte of white space is another file.
  const TempFile spaced(good + " ");
  EXPECT_EQ(code_of([&] { load_model(spaced.path, digest::sha256_hex(good)); }), "value_error: BPM model checksum mismatch");

  struct Case {
    std::string text;
    std::string code;
  };
  // Unlabelled tree cases, in order: a child index outside the arrays, a child that leads back to
  // the root, feature 182 where the last is 181, a child one past the end, a missing
  // "positive_probability", and text in place of a number.
  const Case cases[] = {
      {"{\"feature_names\": [", "parse_error"},
      {model_text("[]"), "value_error"},
      {R"({"trees": [], "minimum_score": 0.5, "minimum_margin": 0.1})", "lookup_error"},
      {model_text(R"([{"left": [1, -1], "right": [5, -1], "feature": [0, 0], "threshold": [0.5, 0], "positive_probability": [0, 1]}])"), "lookup_error"},
      {model_text(R"([{"left": [1, -1], "right": [0, -1], "feature": [0, 0], "threshold": [0.5, 0], "positive_probability": [0, 1]}])"), "lookup_error"},
      {model_text(R"([{"left": [1, -1, -1], "right": [2, -1, -1], "feature": [182, 0, 0], "threshold": [0.5, 0, 0], "positive_probability": [0, 1, 0]}])"), "lookup_error"},
      {model_text(R"([{"left": [1, -1], "right": [2, -1], "feature": [0, 0], "threshold": [0.5, 0], "positive_probability": [0, 1]}])"), "lookup_error"},
      {model_text(R"([{"left": [-1], "right": [-1], "feature": [0], "threshold": [0]}])"), "lookup_error"},
      {model_text(R"([{"left": [1, -1, -1], "right": [2, -1, -1], "feature": [0, 0, 0], "threshold": ["x", 0, 0], "positive_probability": [0, 1, 0]}])"), "type_error"},
      // A number JSON cannot hold.
      {model_text(R"([{"left": [1, -1, -1], "right": [2, -1, -1], "feature": [0, 0, 0], "threshold": [1e400, 0, 0], "positive_probability": [0, 1, 0]}])"), "parse_error"},
      // "format" missing or another one.
      {model_text(kGoodTree, ""), "lookup_error"},
      {model_text(kGoodTree, "\"zelto-bpm-rank-forest@2\""), "value_error"},
      {model_text(kGoodTree, "1"), "value_error"},
      // A child index past the signed range would wrap to -1, a leaf.
      {model_text(R"([{"left": [18446744073709551615, -1, -1], "right": [2, -1, -1], "feature": [0, 0, 0], "threshold": [0.5, 0, 0], "positive_probability": [0, 1, 0]}])"), "lookup_error"},
      // Leaf probabilities and thresholds that are no probability or number.
      {model_text(R"([{"left": [1, -1, -1], "right": [2, -1, -1], "feature": [0, 0, 0], "threshold": [0.5, 0, 0], "positive_probability": [0, 1e308, 0]}])"), "value_error"},
      {model_text(R"([{"left": [1, -1, -1], "right": [2, -1, -1], "feature": [0, 0, 0], "threshold": [0.5, 0, 0], "positive_probability": [0, -0.5, 0]}])"), "value_error"},
      {with_minimum_score(model_text(kGoodTree), "2"), "value_error"},
  };
  for (const Case& c : cases) {
    // The texts begin with the same long list of names, so the trace shows the last 200
    // characters, where the tree is.
    SCOPED_TRACE(c.text.substr(c.text.size() > 200 ? c.text.size() - 200 : 0));
    const TempFile bad(c.text);
    // Each bad text is loaded with its own digest. Otherwise the checksum test would fail first
    // and the later checks would not be reached.
    EXPECT_EQ(code_of([&] { load_model(bad.path, digest::sha256_hex(c.text)); }).substr(0, c.code.size()), c.code);
  }
}

TEST(BpmModelFile, CacheKeepsOnlySuccess) {
  const std::string good = model_text(kGoodTree);
  const auto dir = std::filesystem::temp_directory_path() / ("zelto-bpm-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "bpm-v6.json";
  std::filesystem::remove(path);
  {
    const ScopedModelSource source(path, digest::sha256_hex(good));
    // Nothing has been written yet, so this load fails. If the failure were remembered, the call
    // after the write below would fail too.
    EXPECT_EQ(code_of([] { model(); }).substr(0, 9), "not_found");
    std::ofstream(path, std::ios::binary) << good;
    const auto first = model();
    // With the file gone, a second read would throw, so an equal pointer proves that the answer
    // came from the cache.
    std::filesystem::remove(path);
    EXPECT_EQ(model().get(), first.get());  // not read again
  }
  std::filesystem::remove_all(dir);
}

TEST(ShippedBpmModel, MatchesItsDigestAndSchemaAndRanks) {
  const std::filesystem::path path = model_path();
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(digest::sha256_file(path), MODEL_SHA256);
  const auto m = model();
  EXPECT_EQ(m->feature_names, feature_schema());
  EXPECT_GE(m->trees.size(), 10u);
  EXPECT_GE(m->minimum_score, 0.0);
  EXPECT_LE(m->minimum_score, 1.0);
  EXPECT_GE(m->minimum_margin, 0.0);
  // The scores depend on the audio: the candidates of a real track differ.
  const std::vector<float> y = tempo_test::kick_track(128.0, 30.0);
  const auto ev = extract(SampleView(y), 22050.0);
  ASSERT_TRUE(ev);
  const std::vector<double> s = forest_scores(ev->features, *m);
  EXPECT_GT(*std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end()), 0.1);
}

// ---------------------------------------------------------------- evidence selection

TEST(SelectEvidence, GridOverridesAndNoOnsetsGiveNothing) {
  const TreeModel m = scoring({0.1, 0.95, 0.3});
  const std::vector<double> tempos{60.0, 90.0, 120.0};
  AttackGrid grid{120.015, 1.0, 0.0, 0.95, 40};
  // A grid alone is not enough: without evidence there is no baseline record to build on.
  EXPECT_FALSE(select_evidence(std::nullopt, grid, m));
  Evidence still = evidence_for(tempos, 120.0);
  // With the novelty deviation at zero in the five bands the track has no onsets, and this is
  // checked before the grid. The tiny 1e-9 in band 4 below reopens the gate, so the test is
  // against exactly zero and not limited to the low bands.
  for (auto& row : still.features) row[95] = 0.0;
  EXPECT_FALSE(select_evidence(still, grid, m));
  still.features[0][column("global_band4_novelty_sd")] = 1e-9;
  EXPECT_TRUE(select_evidence(still, grid, m));

  auto r = select_evidence(evidence_for(tempos, 120.0), grid, m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bpm, 120.02);
  EXPECT_EQ(r->bpm_alt, 90.0);  // within 0.02: the alternative stays
  EXPECT_EQ(r->bpm_ver, 6);
  EXPECT_EQ((*r->research)["decision"], "observable_attack_grid");
  EXPECT_EQ((*r->research)["grid"]["attack_count"], 40);
  // The score of 0.95 would pass, but the grid decides first and the result lists no ranking
  // values.
  EXPECT_FALSE(r->research->contains("ranking_score"));
  std::vector<std::string> keys;
  for (auto& [k, v] : r->research->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "decision", "grid", "hint_used", "confidence_kind"}));

  grid.bpm = 121.5;
  r = select_evidence(evidence_for(tempos, 120.0), grid, m);
  EXPECT_EQ(r->bpm, 121.5);
  // 121.5 is far enough from the estimator's 120 to count as a new tempo, so the old one moves
  // into the alternative.
  EXPECT_EQ(r->bpm_alt, 120.0);
}

TEST(SelectEvidence, ScoreThresholdSparsenessAndPulseStability) {
  const std::vector<double> tempos{60.0, 90.0, 120.0};
  const std::size_t density = column("global_band0_density25");
  const std::size_t band0 = column("band0_window_min"), band1 = column("band1_window_min");

  // Score exactly at the threshold is accepted.
  auto r = select_evidence(evidence_for(tempos, 120.0), std::nullopt, scoring({0.1, 0.9, 0.3}));
  EXPECT_EQ((*r->research)["decision"], "learned_rank");
  EXPECT_EQ(r->bpm, 90.0);
  EXPECT_EQ(r->bpm_alt, 120.0);
  EXPECT_EQ((*r->research)["threshold"], 0.9);
  EXPECT_EQ((*r->research)["model"], "multiband-v6");

  // Below 0.9 the estimator stays, unless the music is sparse (0.8).
  r = select_evidence(evidence_for(tempos, 120.0), std::nullopt, scoring({0.1, 0.85, 0.3}));
  // 0.85 clears the model's own minimum of 0.5, so `select` does propose 90 BPM. It is the
  // stricter 0.9 applied afterwards that rejects it.
  EXPECT_EQ((*r->research)["decision"], "baseline_preserved");
  EXPECT_EQ(r->bpm, 120.0);
  EXPECT_EQ((*r->research)["weaker_pulse_rejected"], false);
  Evidence sparse = evidence_for(tempos, 120.0);
  // Changing the first row is enough even though the proposal is row 1 and the estimator's
  // candidate row 2: density describes the whole track and is read from row 0. The limit of 0.08
  // itself still counts as sparse.
  sparse.features[0][density] = 0.08;
  r = select_evidence(sparse, std::nullopt, scoring({0.1, 0.85, 0.3}));
  EXPECT_EQ((*r->research)["decision"], "learned_rank");
  EXPECT_EQ((*r->research)["threshold"], 0.8);

  // An established low-frequency pulse that the proposal weakens keeps the estimator.
  Evidence pulse = evidence_for(tempos, 120.0);
  pulse.features[2][band1] = 0.2;    // established, exactly at 0.2
  // Row 2 is the estimator's candidate and row 1 the proposal. Their pulses sit in different low
  // bands and are still compared with each other: 0.149 against 0.75 × 0.2 = 0.15, so the proposal
  // loses despite its score of 0.95.
  pulse.features[1][band0] = 0.149;  // below 0.75 × 0.2
  r = select_evidence(pulse, std::nullopt, scoring({0.1, 0.95, 0.3}));
  EXPECT_EQ((*r->research)["decision"], "baseline_preserved");
  EXPECT_EQ((*r->research)["weaker_pulse_rejected"], true);
  EXPECT_EQ(r->bpm, 120.0);
  // Written as the product, not as 0.15, so that it rounds the same way as the limit it is
  // compared with.
  pulse.features[1][band0] = 0.75 * 0.2;  // exactly 0.75 × old: not weaker
  EXPECT_EQ((*select_evidence(pulse, std::nullopt, scoring({0.1, 0.95, 0.3}))->research)["decision"], "learned_rank");
  pulse.features[2][band1] = 0.19;  // not established: any proposal may win
  pulse.features[1][band0] = 0.0;
  EXPECT_EQ((*select_evidence(pulse, std::nullopt, scoring({0.1, 0.95, 0.3}))->research)["decision"], "learned_rank");

  // Accepted at the estimator's own candidate: the proposal's record.
  r = select_evidence(evidence_for(tempos, 120.0), std::nullopt, scoring({0.1, 0.3, 0.95}));
  EXPECT_EQ((*r->research)["decision"], "learned_rank");
  EXPECT_EQ(r->bpm, 120.0);
  EXPECT_EQ(r->bpm_alt, 90.0);
}

// ---------------------------------------------------------------- end to end

TEST(ComputeRankedBpm, KickTrackAtAKnownTempo) {
  const std::vector<float> y = tempo_test::kick_track(128.0, 70.0);
  // The hint is half the real tempo; a ranker that followed it would land outside the 4 %
  // tolerance.
  const auto r = compute_ranked_bpm(SampleView(y), 22050.0, 64.0);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->bpm, 128.0, 128.0 * 0.04);
  EXPECT_EQ(r->bpm_ver, 6);
  EXPECT_EQ((*r->research)["model"], "multiband-v6");
  EXPECT_EQ((*r->research)["hint_used"], false);
}

TEST(ComputeRankedBpm, NoTempoNeedsNoModelAndAMissingModelFailsUntilRestored) {
  const std::vector<float> tone = tempo_test::sine(330.0, 30.0);
  const std::vector<float> kicks = tempo_test::kick_track(100.0, 30.0);
  const auto missing = std::filesystem::temp_directory_path() / "zelto-no-such-dir" / "bpm-v6.json";
  {
    const ScopedModelSource source(missing, std::string(MODEL_SHA256));
    // The steady tone has no tempo, so the answer comes before the model is needed and the missing
    // file goes unnoticed. The kicks do reach the load and fail.
    EXPECT_FALSE(compute_ranked_bpm(SampleView(tone), 22050.0));
    EXPECT_EQ(code_of([&] { compute_ranked_bpm(SampleView(kicks), 22050.0); }).substr(0, 9), "not_found");
  }
  // The block has ended, so `model()` points at the shipped file again and the earlier failure has
  // left no trace.
  EXPECT_TRUE(compute_ranked_bpm(SampleView(kicks), 22050.0));
}

TEST(ComputeZeltoBpm, EndToEndWithFallbackWindow) {
  // 95 s of a steady tone, then kicks at 96 BPM: only the fallback windows find the tempo.
  std::vector<float> y = tempo_test::sine(220.0, 150.0);
  const std::vector<float> kicks = tempo_test::kick_track(96.0, 55.0);
  const std::size_t at = 95 * 22050;
  // The kicks last 55 s and fill the track exactly from 95 to 150 s. The tone beneath them is cut
  // to 0.3 so that it does not mask the attacks.
  for (std::size_t i = 0; i < kicks.size() && at + i < y.size(); ++i) y[at + i] = 0.3f * y[at + i] + kicks[i];
  const zelto_bpm::ScopedCollaborators bind(
      {[](const SampleView& v, double sr) { return compute_ranked_bpm(v, sr); },
       [](const SampleView&, double, double) -> std::optional<nlohmann::ordered_json> { return std::nullopt; }});
  const auto r = zelto_bpm::compute_zelto_bpm(SampleView(y), 22050.0, 192.0, false);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->bpm, 96.0, 96.0 * 0.04);
  EXPECT_EQ(r->bpm_ver, zelto_bpm::BPM_FIELD_VERSION);
  // `compute_ranked_bpm` attaches "research" to its record, but the result that comes by way of
  // the fallback windows must not carry it. The rhythm is absent because the second collaborator
  // bound above returns nothing.
  EXPECT_FALSE(r->research);
  EXPECT_FALSE(r->rhythm);
}

}  // namespace
}  // namespace zelto_bpm_rank
