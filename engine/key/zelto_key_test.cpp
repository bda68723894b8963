/*
 * Checks the key estimator stage by stage, from the mono mix and body window through spectrum,
 * tuning and chroma to profile scores, votes and the final record. Most inputs are built by hand
 * so that the right answer can be worked out on paper: ramps whose values equal their indices,
 * tones on known frequencies, and key profiles rotated to a chosen tonic. The decision tests fill
 * the votes directly and so do not depend on audio, while the estimator tests run whole
 * synthesised cadences. The tests share helpers but no mutable state, so they can run in any
 * order.
 */
#include "key/zelto_key.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "key/zelto_key_test_audio.hpp"

namespace zelto_key {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each value equals its own index, so the first and last values of a cut reveal exactly where it
// was taken.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 0.0);
  return v;
}

// ---- Spectral front end --------------------------------------------------

TEST(KeyFrontEnd, MonoMixIsThePerSampleMeanOfTheChannels) {
  Eigen::Matrix<float, Eigen::Dynamic, 2> stereo(3, 2);
  // The comma initialiser fills row by row, so the samples are (1, 3), (-1, 0) and (0.5, 0.25).
  // Their means are exact in binary, which permits the exact comparison.
  stereo << 1.0f, 3.0f, -1.0f, 0.0f, 0.5f, 0.25f;
  EXPECT_EQ(as_mono(stereo), (std::vector<double>{2.0, -0.5, 0.375}));
  const std::vector<float> mono{0.5f, -0.25f};
  EXPECT_EQ(as_mono(mono), (std::vector<double>{0.5, -0.25}));
}

// At 100 samples per second, 60 s is the shortest track that holds the 15 s intro and a full 45 s
// window. At 59 s the body instead runs from 3 s to the end. A 10 s track gets no value, because
// the 7 s left after 3 s is not replaced by the longer whole signal.
TEST(KeyFrontEnd, BodyWindowFollowsTheTrackLength) {
  struct Case {
    double seconds;
    double sr;
    std::optional<std::pair<std::size_t, std::size_t>> body;  // [first, last]
  };
  const Case cases[] = {
      {70.0, 100.0, std::pair<std::size_t, std::size_t>{1500, 5999}},  // 15 s .. 60 s
      {60.0, 100.0, std::pair<std::size_t, std::size_t>{1500, 5999}},
      {59.0, 100.0, std::pair<std::size_t, std::size_t>{300, 5899}},   // 56 s from 3 s on
      {50.0, 100.0, std::pair<std::size_t, std::size_t>{300, 4999}},
      {11.0, 100.0, std::pair<std::size_t, std::size_t>{300, 1099}},   // exactly 8 s
      {10.0, 100.0, std::nullopt},                                      // 7 s
      {2.5, 100.0, std::nullopt},
      {70.0, 0.0, std::nullopt},
      {70.0, -5.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The length uses a fixed rate of 100 instead of the case's own, so the cases with a zero or
    // negative rate still pass a full 70 s signal and test the rate alone.
    const auto signal = ramp(static_cast<std::size_t>(c.seconds * 100.0));
    const auto body = select_body_window(signal, c.sr);
    // Must stop the test on a mismatch, since the lines below dereference both optionals after
    // checking just one.
    ASSERT_EQ(body.has_value(), c.body.has_value()) << c.seconds << " s at " << c.sr;
    if (!body) continue;
    EXPECT_EQ(body->front(), static_cast<double>(c.body->first)) << c.seconds;
    EXPECT_EQ(body->back(), static_cast<double>(c.body->second)) << c.seconds;
  }
}

TEST(KeyFrontEnd, SpectrogramFramesAreWholeUncentredFrames) {
  // A signal shorter than one frame still gives one column. Beyond that, a frame is added per full
  // hop: 6143 samples are one short of a second frame, and 6144 = 4096 + 2048 reach it.
  EXPECT_EQ(stft_mag(ramp(1000), 22050.0).magnitudes.cols(), 1);
  EXPECT_EQ(stft_mag(ramp(4096 + 2047), 22050.0).magnitudes.cols(), 1);
  EXPECT_EQ(stft_mag(ramp(4096 + 2048), 22050.0).magnitudes.cols(), 2);
  // Even an empty signal keeps the full shape, with 4096 / 2 + 1 = 2049 rows and at least one
  // column of zeros, so later stages need no special case. The last bin is half the sample rate.
  const Stft empty = stft_mag(std::vector<double>{}, 22050.0);
  EXPECT_EQ(empty.magnitudes.rows(), 2049);
  EXPECT_EQ(empty.magnitudes.maxCoeff(), 0.0);
  EXPECT_DOUBLE_EQ(empty.freqs[2048], 11025.0);

  // A sine on bin 100 peaks there with the window sum times half its amplitude.
  const double hz = 100.0 * 22050.0 / 4096.0;
  const auto tone = key_test_audio::sine(hz, 0.2, 22050, 1.0);
  const Stft s = stft_mag(std::vector<double>(tone.begin(), tone.end()), 22050.0);
  Eigen::Index peak = 0;
  s.magnitudes.col(0).maxCoeff(&peak);
  EXPECT_EQ(peak, 100);
  // The window sums to 4095 / 2 = 2047.5, and a real sine splits evenly between positive and
  // negative frequencies, so about 1023.75 is expected.
  EXPECT_NEAR(s.magnitudes(100, 0), 4095.0 / 2.0 / 2.0, 2.0);
}

TEST(KeyFrontEnd, TuningIsTheWeightedCircularMeanOfTheOffsets) {
  auto tuning_of = [](double hz) {
    const auto tone = key_test_audio::sine(hz, 3.0);
    const Stft s = stft_mag(std::vector<double>(tone.begin(), tone.end()), 22050.0);
    return estimate_tuning_cents(s.magnitudes, s.freqs);
  };
  // Detunes under 12 cents come back as exactly 0.0, which is why these cases compare exactly. The
  // others need a tolerance: bins lie about 5.4 Hz apart, roughly 21 cents at 440 Hz, so the
  // offset is only recovered from energy spread over neighbouring bins.
  EXPECT_EQ(tuning_of(440.0), 0.0);
  EXPECT_NEAR(tuning_of(440.0 * std::pow(2.0, 20.0 / 1200.0)), 20.0, 3.0);
  EXPECT_EQ(tuning_of(440.0 * std::pow(2.0, 10.0 / 1200.0)), 0.0);  // below 12 cents
  // The sign survives, and the 12 cent threshold applies to the size of the detune, not to its
  // signed value.
  EXPECT_NEAR(tuning_of(440.0 * std::pow(2.0, -30.0 / 1200.0)), -30.0, 3.0);

  const Stft silence = stft_mag(std::vector<double>(22050, 0.0), 22050.0);
  // With no weight to average, in silence or when all bins lie outside 50 to 5000 Hz as below, the
  // result must be a plain zero and not a NaN.
  EXPECT_EQ(estimate_tuning_cents(silence.magnitudes, silence.freqs), 0.0);
  const std::vector<double> mags{1.0, 2.0, 3.0};
  EXPECT_EQ(estimate_tuning_cents(mags, std::vector<double>{10.0, 6000.0, 7000.0}), 0.0);
}

TEST(KeyFrontEnd, RunningMedianReplicatesEdgesAndCoversShortLines) {
  const std::vector<double> line{1, 9, 2, 8, 3};
  // The edge windows are (1, 1, 9) and (8, 3, 3), giving 1 and 3.
  EXPECT_EQ(median_filter(line, 3), (std::vector<double>{1, 2, 8, 3, 3}));
  EXPECT_EQ(median_filter(line, 2), (std::vector<double>{1, 2, 8, 3, 3}));  // 2 becomes 3
  // A window as long as the line switches to the median of the whole line, 3 at each position.
  // Replicated edges would instead give 1 at the start, from (1, 1, 1, 9, 2).
  EXPECT_EQ(median_filter(line, 5), (std::vector<double>{3, 3, 3, 3, 3}));
  EXPECT_EQ(median_filter(line, 0), line);
  // With an even number of values the median is the mean of the middle two, here 2 and 3.
  EXPECT_EQ(median_filter(std::vector<double>{4, 1, 3, 2}, 7), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));

  Eigen::MatrixXd m(3, 4);
  m << 1, 9, 2, 8,  //
      5, 5, 5, 5,   //
      0, 0, 7, 0;
  Eigen::MatrixXd along_rows(3, 4);
  // In the last row the lone 7 disappears, because no window of three holds more than one of it.
  // This is the property that lets the harmonic mask reject short events.
  along_rows << 1, 2, 8, 8,  //
      5, 5, 5, 5,            //
      0, 0, 0, 0;
  EXPECT_EQ(median_filter(m, 3, 1), along_rows);
  // Axis -1 means the last axis, the same as 1.
  EXPECT_EQ(median_filter(m, 3, -1), along_rows);
  // Down the columns the window covers each whole column of three.
  Eigen::MatrixXd down_columns(3, 4);
  down_columns << 1, 5, 5, 5,  //
      1, 5, 5, 5,              //
      1, 5, 5, 5;
  EXPECT_EQ(median_filter(m, 3, 0), down_columns);
}

TEST(KeyFrontEnd, HarmonicMaskIsSoftAndZeroWhereSilent) {
  // Both medians are zero in silence, so the mask must avoid dividing zero by zero.
  EXPECT_EQ(fitzgerald_harmonic(Eigen::MatrixXd::Zero(5, 7)), Eigen::MatrixXd::Zero(5, 7));
  // Equal medians in time and frequency: the mask is one half.
  const Eigen::MatrixXd flat = Eigen::MatrixXd::Constant(9, 9, 2.0);
  EXPECT_TRUE(fitzgerald_harmonic(flat).isApprox(Eigen::MatrixXd::Constant(9, 9, 1.0)));
  // A sustained line across all frames is kept; a one-frame click is removed.
  Eigen::MatrixXd magnitudes = Eigen::MatrixXd::Zero(41, 41);
  // The 41 bins and frames exceed the 31-wide kernel, so true running windows are used. On the row
  // the time median is 1 and the frequency median 0; on the column it is the other way round. The
  // checked points avoid the crossing at (10, 30), where both medians are 1 and the mask would be
  // one half.
  magnitudes.row(10).setConstant(1.0);
  magnitudes.col(30).setConstant(1.0);
  const Eigen::MatrixXd h = fitzgerald_harmonic(magnitudes);
  EXPECT_NEAR(h(10, 5), 1.0, 1e-12);
  EXPECT_NEAR(h(20, 30), 0.0, 1e-12);
}

// ---- Chroma and segments -------------------------------------------------

TEST(KeyChroma, BinsShareTheirMagnitudeBetweenNeighbouringClasses) {
  struct Case {
    double hz;
    double shift;
    std::vector<std::pair<int, double>> expected;
  };
  const double a_sharp_half = 440.0 * std::pow(2.0, 0.5 / 12.0);
  const double a_plus_20 = 440.0 * std::pow(2.0, 20.0 / 1200.0);
  // The class wraps around the octave: 11.7 lies 0.7 of the way from B to the next C, so class 11
  // gets 0.3 and class 0 gets 0.7. The case at +20 cents shows that the shift is subtracted from
  // the pitch before the split.
  const double below_c = 440.0 * std::pow(2.0, (11.7 - 9.0) / 12.0);  // pitch class 11.7
  const Case cases[] = {
      {440.0, 0.0, {{9, 1.0}}},
      {a_sharp_half, 0.0, {{9, 0.5}, {10, 0.5}}},
      {a_plus_20, 20.0, {{9, 1.0}}},
      {below_c, 0.0, {{11, 0.3}, {0, 0.7}}},
  };
  for (const auto& c : cases) {
    // A second bin outside the band must not count.
    const auto chroma = spec_to_chroma(std::vector<double>{1.0, 5.0}, std::vector<double>{c.hz, 9000.0}, c.shift);
    ASSERT_TRUE(chroma.has_value()) << c.hz;
    // Classes not listed in the case stay zero, so the loop also detects magnitude leaking into
    // other classes.
    Chroma expected{};
    for (auto [pc, v] : c.expected) expected[static_cast<std::size_t>(pc)] = v;
    for (std::size_t k = 0; k < 12; ++k) EXPECT_NEAR((*chroma)[k], expected[k], 1e-9) << c.hz << " class " << k;
  }
}

TEST(KeyChroma, BandEdgesSilenceAndFlatness) {
  // Both band edges count; the 0 Hz bin never does, even inside the band.
  auto edges = spec_to_chroma(std::vector<double>{7.0, 1.0, 1.0}, std::vector<double>{0.0, 50.0, 5000.0}, 0.0, -1.0);
  ASSERT_TRUE(edges.has_value());
  EXPECT_NEAR(std::accumulate(edges->begin(), edges->end(), 0.0), 1.0, 1e-12);
  // A lower limit of -1 admits 0 Hz to the band, but that bin has no pitch, so nothing remains to
  // build a chroma from.
  EXPECT_EQ(spec_to_chroma(std::vector<double>{1.0}, std::vector<double>{0.0}, 0.0, -1.0), std::nullopt);
  EXPECT_EQ(spec_to_chroma(std::vector<double>{0.0, 0.0}, std::vector<double>{100.0, 200.0}), std::nullopt);
  // One bin on each of the 12 notes: a flat vector.
  std::vector<double> mags(12, 1.0), freqs(12);
  for (int k = 0; k < 12; ++k) freqs[static_cast<std::size_t>(k)] = key_test_audio::note_hz(60 + k);
  // Equal shares of one twelfth favour no key, and a vector without variance has no correlation
  // with a profile.
  EXPECT_EQ(spec_to_chroma(mags, freqs), std::nullopt);
  // The bass band misses energy at 300 Hz and above.
  Eigen::MatrixXd magnitudes(2, 1);
  magnitudes << 1.0, 1.0;
  EXPECT_EQ(bass_chroma(magnitudes, std::vector<double>{300.0, 400.0}), std::nullopt);
}

TEST(KeyChroma, ChromaOfSilenceHasNoValueButKeepsTheSpectrogram) {
  const ChromaResult r = chroma(std::vector<double>(10000, 0.0), 22050.0);
  EXPECT_EQ(r.chroma, std::nullopt);
  EXPECT_EQ(r.magnitudes.rows(), 2049);
  // 10000 samples give 1 + (10000 - 4096) / 2048, rounded down, which is 3 frames.
  EXPECT_EQ(r.magnitudes.cols(), 3);
  EXPECT_EQ(r.magnitudes.maxCoeff(), 0.0);
  EXPECT_EQ(r.freqs.size(), 2049u);
}

TEST(KeyChroma, SegmentsCoverTheBodyExactly) {
  auto sizes = [](std::size_t n) {
    // The segments are views, so the body needs a name that outlives the loop; only start values
    // and sizes are copied out.
    const auto body = ramp(n);
    std::vector<std::pair<double, std::size_t>> out;
    for (auto s : nonoverlap_segments(body)) out.emplace_back(s.front(), s.size());
    return out;
  };
  using V = std::vector<std::pair<double, std::size_t>>;
  // 10 / 3 rounds down to 3, and the last segment takes the remaining 4. Two samples cannot fill
  // three segments, so they come back as one.
  EXPECT_EQ(sizes(10), (V{{0, 3}, {3, 3}, {6, 4}}));
  EXPECT_EQ(sizes(9), (V{{0, 3}, {3, 3}, {6, 3}}));
  EXPECT_EQ(sizes(2), (V{{0, 2}}));
}

// ---- Profile scoring -----------------------------------------------------

Chroma normalised_profile(const Profile& p, int tonic = 0) {
  const double sum = std::accumulate(p.begin(), p.end(), 0.0);
  Chroma c{};
  // Moves scale degree k to pitch class k + tonic, wrapping at 12. Dividing by the sum gives the
  // scale of a real chroma and leaves correlations unchanged.
  for (int k = 0; k < 12; ++k) c[static_cast<std::size_t>((k + tonic) % 12)] = p[static_cast<std::size_t>(k)] / sum;
  return c;
}

TEST(KeyProfiles, CMajorProfileVotesAcrossBothProfileSets) {
  const WeightMap w = profile_weights(normalised_profile(MAJOR_PROFILE));
  // Of the 24 possible keys only those with a positive correlation are stored.
  ASSERT_EQ(w.size(), 13u);
  // The Krumhansl major profile correlates perfectly with itself, adding 1.0, and the Temperley
  // major profile adds the other 0.8931.
  EXPECT_NEAR(*w.find({0, MAJOR}), 1.8931, 1e-4);
  EXPECT_NEAR(*w.find({5, MAJOR}), 1.2603, 1e-4);
  EXPECT_NEAR(*w.find({9, MINOR}), 1.0357, 1e-4);
  EXPECT_EQ(w.max_entry()->first, (Candidate{0, MAJOR}));
  const std::vector<Candidate> head{{0, MAJOR}, {0, MINOR}, {2, MAJOR}, {2, MINOR}, {4, MINOR}, {5, MAJOR}};
  // Insertion order is part of the result, since equal weights are decided in favour of the first
  // inserted. Tonics ascend, with major before minor.
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(w.entries()[i].first, head[i]) << i;
  EXPECT_EQ(w.entries()[10].first, (Candidate{10, MAJOR}));
  // D# and G# major break the ascending order because they correlate negatively with the Krumhansl
  // profile and enter only with the Temperley pass.
  EXPECT_EQ(w.entries()[11].first, (Candidate{3, MAJOR}));
  EXPECT_EQ(w.entries()[12].first, (Candidate{8, MAJOR}));
  for (const auto& [k, v] : w) EXPECT_GT(v, 0.0);
}

TEST(KeyProfiles, CombinedVoteWeighsFullBandAndBass) {
  const Chroma c = normalised_profile(MINOR_PROFILE, 9);
  const WeightMap base = profile_weights(c);
  Chroma flat;
  flat.fill(1.0 / 12.0);
  // A flat chroma has no variance, so its correlations are NaN and must not be stored as weights.
  EXPECT_TRUE(profile_weights(flat).empty());
  EXPECT_TRUE(combined_candidate_weights(std::nullopt, std::nullopt).empty());

  const WeightMap full_only = combined_candidate_weights(c, std::nullopt);
  const WeightMap bass_only = combined_candidate_weights(std::nullopt, c);
  const WeightMap both = combined_candidate_weights(c, c);
  ASSERT_EQ(full_only.size(), base.size());
  ASSERT_EQ(bass_only.size(), base.size());
  ASSERT_EQ(both.size(), base.size());
  // The bass adds to keys that are already present, so the order stays that of the full band and
  // each weight becomes 1.0 + 0.5 = 1.5 times the base.
  for (std::size_t i = 0; i < base.size(); ++i) {
    EXPECT_EQ(full_only.entries()[i], base.entries()[i]);
    EXPECT_EQ(bass_only.entries()[i].first, base.entries()[i].first);
    EXPECT_DOUBLE_EQ(bass_only.entries()[i].second, 0.5 * base.entries()[i].second);
    EXPECT_EQ(both.entries()[i].first, base.entries()[i].first);
    EXPECT_DOUBLE_EQ(both.entries()[i].second, 1.5 * base.entries()[i].second);
  }
}

TEST(KeyProfiles, KrumhanslOnlyVoteFindsTheRotatedProfile) {
  const WeightMap w = ks_only_weights(normalised_profile(MAJOR_PROFILE, 7));
  EXPECT_EQ(w.max_entry()->first, (Candidate{7, MAJOR}));
  EXPECT_NEAR(w.max_entry()->second, 1.0, 1e-12);
  for (const auto& [k, v] : w) EXPECT_GT(v, 0.0);
  EXPECT_TRUE(ks_only_weights(std::nullopt).empty());
  // An all-zero chroma yields NaN, not zero, so code that uses the correlation has to filter it
  // out.
  EXPECT_TRUE(std::isnan(pearson(Chroma{}, MAJOR_PROFILE)));
}

// ---- Decision ------------------------------------------------------------

VoteMap votes_of(std::initializer_list<std::pair<std::string, double>> entries) {
  VoteMap v;
  // The order of the list becomes the order of insertion, and with it the tie-break.
  for (const auto& [k, w] : entries) v.add(k, w);
  return v;
}

TEST(KeyDecision, AlternativePrefersAnAmbiguousRelative) {
  struct Case {
    VoteMap vote;
    std::string primary;
    std::optional<std::string> alt;
  };
  // The relative, with the same number and the other letter, is taken once it reaches 0.7 of the
  // primary's vote. At 0.69 it gets no preference and competes on strength: it loses to 7A at 0.8
  // but beats 7A at 0.5.
  const Case cases[] = {
      {votes_of({{"5A", 1.0}, {"5B", 0.7}}), "5A", "5B"},               // ratio exactly 0.7
      {votes_of({{"5A", 1.0}, {"7A", 0.8}, {"5B", 0.69}}), "5A", "7A"},  // strongest other
      {votes_of({{"5A", 1.0}, {"5B", 0.69}, {"7A", 0.5}}), "5A", "5B"},  // relative is strongest
      {votes_of({{"5A", 1.0}}), "5A", std::nullopt},
      {votes_of({{"3A", 0.5}, {"9B", 0.5}}), "8B", "3A"},  // first of equals; no primary vote
  };
  for (const auto& c : cases) EXPECT_EQ(choose_camelot_alt(c.vote, c.primary), c.alt) << c.primary;
}

// Only numbers 1 to 12 followed by a letter have a relative; other texts and a missing code give
// no value.
TEST(KeyDecision, RelativeKeepsTheNumberAndSwapsTheLetter) {
  EXPECT_EQ(relative_camelot("8A"), "8B");
  EXPECT_EQ(relative_camelot("12B"), "12A");
  EXPECT_EQ(relative_camelot("1B"), "1A");
  EXPECT_EQ(relative_camelot("13A"), std::nullopt);
  EXPECT_EQ(relative_camelot("7"), std::nullopt);
  EXPECT_EQ(relative_camelot(""), std::nullopt);
  EXPECT_EQ(relative_camelot(std::nullopt), std::nullopt);
}

TEST(KeyDecision, KrumhanslVotesDecideThePrimaryAndTheCombinedVotesTheAlternative) {
  Votes v;
  // The two maps disagree on purpose: the combined votes favour 8A, yet the Krumhansl vote makes
  // 8B primary and leaves 8A as the alternative.
  v.vote = votes_of({{"8A", 0.7}, {"3B", 0.5}});
  v.ks_vote = votes_of({{"8B", 0.9}});
  // The key name and mode come from the candidate stored for the winning code, so a code that can
  // win needs an entry here.
  v.vote_meta = {{"8A", {9, MINOR}}, {"3B", {1, MAJOR}}, {"8B", {0, MAJOR}}};
  v.all_weights.add({9, MINOR}, 2.0);
  v.all_weights.add({0, MAJOR}, 1.0);
  v.all_weights.add({1, MAJOR}, 1.0);
  const auto r = key_from_votes(v);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->camelot, "8B");
  EXPECT_EQ(r->key, "C major");
  EXPECT_EQ(r->mode, "major");
  EXPECT_EQ(r->camelot_alt, "8A");
  EXPECT_DOUBLE_EQ(r->key_conf, 0.25);  // 1 of 4
  EXPECT_EQ(r->key_ver, 4);
  EXPECT_EQ(r->key_source, "audio");

  EXPECT_EQ(key_from_votes(Votes{}), std::nullopt);
  // Equal votes: the earlier code wins.
  EXPECT_EQ(stabilize_primary(votes_of({{"2A", 1.0}, {"4B", 1.0}}), VoteMap{}), "2A");
}

TEST(KeyDecision, ConfidenceIsTheShareLimitedToItsRange) {
  EXPECT_DOUBLE_EQ(bounded_confidence(0.1, 1.0), 0.25);
  EXPECT_DOUBLE_EQ(bounded_confidence(0.9, 1.0), 0.7);
  EXPECT_DOUBLE_EQ(bounded_confidence(0.5, 1.0), 0.5);
  // A ratio that is not a number is the least confident, not the most.
  EXPECT_DOUBLE_EQ(bounded_confidence(0.0, 0.0), 0.25);
  // Comparisons with a NaN are false, so range checks alone may let one through; it needs its own
  // handling.
  EXPECT_DOUBLE_EQ(bounded_confidence(kNaN, 1.0), 0.25);
}

TEST(KeyDecision, PositionVoteSkipsUnusableWeights) {
  Votes v;
  cast_position_vote(v, WeightMap{}, std::nullopt);
  WeightMap negative;
  // The best weight here is zero. A position needs a weight above zero to vote, and a rejected one
  // must leave the summed weights untouched as well.
  negative.add({0, MAJOR}, 0.0);
  cast_position_vote(v, negative, std::nullopt);
  EXPECT_TRUE(v.vote.empty());
  EXPECT_TRUE(v.all_weights.empty());
  // A bass-only position votes but casts no Krumhansl vote.
  cast_position_vote(v, combined_candidate_weights(std::nullopt, normalised_profile(MAJOR_PROFILE, 2)), std::nullopt);
  // The profile was rotated to D, and D major is 10B.
  EXPECT_EQ(v.vote.max_entry()->first, "10B");
  EXPECT_TRUE(v.ks_vote.empty());
}

TEST(KeyResultRecord, JsonKeepsTheFieldOrder) {
  KeyResult r;
  r.key = "A minor";
  r.mode = "minor";
  r.camelot = "8A";
  r.key_conf = 0.5;
  // Unset optional fields are left out, not written as null.
  EXPECT_EQ(r.to_json().dump(),
            R"({"key":"A minor","mode":"minor","camelot":"8A","key_source":"audio","key_conf":0.5,"key_ver":4})");
  // The alternative is set before the origin but is written after it: the order comes from the
  // writer, not from the assignments.
  r.camelot_alt = "8B";
  r.origin = KeyOrigin{"audio", "zelto-key-v6", "ab"};
  r.key_ver = 6;
  EXPECT_EQ(r.to_json().dump(),
            R"({"key":"A minor","mode":"minor","camelot":"8A","key_source":"audio","key_conf":0.5,"key_ver":6,)"
            R"("origin":{"kind":"audio","engine":"zelto-key-v6","model_sha256":"ab"},"camelot_alt":"8B"})");
}

// ---- Estimators ----------------------------------------------------------

struct KeyCase {
  int tonic;
  std::string_view mode;
  std::string_view camelot;
};
// C major and A minor are relatives built on the same notes, so telling them apart tests the
// choice of mode and not just of the note set.
constexpr KeyCase kCadences[] = {{0, "major", "8B"}, {9, "minor", "8A"}, {6, "minor", "11A"}};

TEST(KeyEstimatorV4, FindsTheKeyOfSynthesisedCadences) {
  for (const auto& c : kCadences) {
    // At 20 s the cadence is too short for the 45 s window, so the body is the 17 s from 3 s on.
    const auto audio = key_test_audio::cadence(c.tonic, c.mode, 20.0);
    const auto r = compute_zelto_key(audio, 22050.0);
    ASSERT_TRUE(r.has_value()) << c.camelot;
    EXPECT_EQ(r->camelot, c.camelot);
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_GE(r->key_conf, 0.25);
    EXPECT_LE(r->key_conf, 0.7);
    EXPECT_NE(r->camelot_alt, std::optional<std::string>(r->camelot));
  }
}

TEST(KeyEstimatorV4, NoEstimateWithoutABodyOrSound) {
  const auto audio = key_test_audio::cadence(0, "major", 20.0);
  EXPECT_EQ(compute_zelto_key(audio, 0.0), std::nullopt);
  // Cutting to 10 s leaves 7 s of body, below the minimum of 8 s. The silent signal below has a
  // long enough body but produces no votes.
  EXPECT_EQ(compute_zelto_key(std::vector<float>(audio.begin(), audio.begin() + 10 * 22050), 22050.0), std::nullopt);
  EXPECT_EQ(compute_zelto_key(std::vector<float>(20 * 22050, 0.0f), 22050.0), std::nullopt);
}

TEST(KeyEstimatorExcerpts, UsesOnlyValidExcerpts) {
  const int sr = 22050;
  // Exactly the minimum length. It is accepted because excerpts are used whole; dropping the first
  // 3 s as for a full track would leave only 5 s.
  const auto a_minor = key_test_audio::cadence(9, "minor", 8.0, sr);
  const auto one = compute_zelto_key_multisegment(std::vector<std::vector<float>>{a_minor}, sr);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->camelot, "8A");
  EXPECT_EQ(one->key_ver, 4);
  ASSERT_TRUE(one->camelot_alt.has_value());

  // Identical excerpts agree with one alone; short and non-finite excerpts are skipped.
  auto short_one = std::vector<float>(a_minor.begin(), a_minor.end() - 1);
  auto with_nan = a_minor;
  // One bad sample rules out the whole excerpt, since a NaN would spread to all bins of the frames
  // that contain it.
  with_nan[1000] = std::numeric_limits<float>::quiet_NaN();
  const auto e_major = key_test_audio::cadence(4, "major", 8.0, sr);
  // Placed first in the list and in another key, so letting it vote would disturb the result.
  auto e_short = std::vector<float>(e_major.begin(), e_major.end() - 1);
  const auto mixed =
      compute_zelto_key_multisegment(std::vector<std::vector<float>>{e_short, a_minor, with_nan, a_minor}, sr);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->camelot, one->camelot);
  EXPECT_EQ(mixed->key, one->key);
  // A second identical excerpt doubles both the winning weight and the total, so their ratio stays
  // the same.
  EXPECT_DOUBLE_EQ(mixed->key_conf, one->key_conf);

  EXPECT_EQ(compute_zelto_key_multisegment(std::vector<std::vector<float>>{short_one, with_nan}, sr), std::nullopt);
  EXPECT_EQ(compute_zelto_key_multisegment(std::vector<std::vector<float>>{}, sr), std::nullopt);
  // Infinity and NaN both pass a plain test for a rate at or below zero, so the rate must also be
  // checked for being finite.
  for (double bad : {0.0, -22050.0, std::numeric_limits<double>::infinity(), kNaN}) {
    EXPECT_EQ(compute_zelto_key_multisegment(std::vector<std::vector<float>>{a_minor}, bad), std::nullopt) << bad;
  }
}

// ---- Late relative consensus ---------------------------------------------

KeyResult record(std::string camelot, std::optional<std::string> alt, double conf, std::string key = "A minor",
                 std::string mode = "minor") {
  KeyResult r;
  r.key = std::move(key);
  r.mode = std::move(mode);
  r.camelot = std::move(camelot);
  r.key_conf = conf;
  r.camelot_alt = std::move(alt);
  return r;
}

TEST(KeyLateConsensus, SwitchesToTheRelativeOnlyWhenBothLateWindowsAgree) {
  const KeyResult primary = record("8A", "8B", 0.6);
  const std::optional<KeyResult> late1 = record("8B", std::nullopt, 0.5, "C major", "major");
  // The differing key text shows which late window supplies the name: the result below carries
  // that of the first.
  const std::optional<KeyResult> late2 = record("8B", std::nullopt, 0.55, "C major (late)", "major");

  const std::vector<std::optional<KeyResult>> agree{late1, late2};
  const auto switched = apply_late_relative_consensus(primary, agree);
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->camelot, "8B");
  // The codes trade places, so the former primary is kept as the alternative.
  EXPECT_EQ(switched->camelot_alt, "8A");
  EXPECT_EQ(switched->key, "C major");
  EXPECT_EQ(switched->mode, "major");
  // The more cautious of the late confidences, 0.5 and 0.55, is reported.
  EXPECT_DOUBLE_EQ(switched->key_conf, 0.5);
  EXPECT_EQ(switched->key_ver, primary.key_ver);

  // A late window without a confidence counts as 0.25.
  auto no_conf = late2;
  // Zero stands for a missing confidence; its replacement 0.25 is below the other window's 0.5 and
  // so becomes the result.
  no_conf->key_conf = 0.0;
  EXPECT_DOUBLE_EQ(apply_late_relative_consensus(primary, std::vector<std::optional<KeyResult>>{late1, no_conf})->key_conf,
                   0.25);

  const std::optional<KeyResult> disagree = record("8A", std::nullopt, 0.5);
  auto no_mode = late2;
  no_mode->mode.clear();
  // Exactly two late windows are required, both present, complete and naming the relative. A
  // single window, a third one, a differing code, a missing result or an empty mode each leave the
  // primary as it was, compared field by field.
  const std::vector<std::vector<std::optional<KeyResult>>> unchanged_cases{
      {late1},
      {late1, late2, late2},
      {late1, disagree},
      {late1, std::nullopt},
      {late1, no_mode},
  };
  for (const auto& lates : unchanged_cases) EXPECT_EQ(apply_late_relative_consensus(primary, lates), primary);
  // Both late windows agree on 8B, but the primary's own alternative is 3A and not its relative,
  // so no switch happens.
  EXPECT_EQ(apply_late_relative_consensus(record("8A", "3A", 0.6), agree), record("8A", "3A", 0.6));
  // Late windows can only revise an estimate; they do not create one where the primary is missing.
  EXPECT_EQ(apply_late_relative_consensus(std::nullopt, agree), std::nullopt);
}

}  // namespace
}  // namespace zelto_key
