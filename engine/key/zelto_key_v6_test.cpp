/*
 * Drives the estimator through real files, a scripted decoder on PATH and small test networks,
 * checking the kind of each failure and whether it carries a cause. The windowing and the record
 * are tested without a network, by a recorder that stands in for inference and by hand-made
 * scores. The last tests run the shipped network on synthesised cadences and swap model files to
 * see which digest is reported. The module's state is process-wide, so model files, time limits
 * and PATH are changed through scoped objects that put the old value back.
 */
#include "key/zelto_key_v6.hpp"

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/resources.hpp"
#include "key/zelto_key_test_audio.hpp"
#include "testutil/audio_fixtures.hpp"

namespace zelto_key_v6 {
namespace {

namespace fs = std::filesystem;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;

constexpr int kSr = SAMPLE_RATE;

// The source tree from the test environment (compiled paths may be relative).
fs::path test_model(const std::string& name) {
  // Without the variable, paths are taken from the current folder, which then has to be the root
  // of the source tree.
  const char* dir = std::getenv("ZELTO_SOURCE_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "engine/key/testdata" / name;
}
fs::path shipped_model() { return resources::models_dir() / MODEL_FILE_NAME; }

// Written at the estimator's own rate, so decoding needs no resampling and sample counts can be
// compared exactly.
fs::path wav(const fs::path& dir, const std::string& name, const std::vector<float>& samples) {
  const fs::path file = dir / name;
  audio_fixtures::write_float_wav(file, samples, kSr);
  return file;
}

// The kind of KeyV6Unavailable that `f` throws ("" when it throws nothing)
// and whether a cause is attached.
template <class F>
std::pair<std::string, bool> unavailable_kind(F&& f) {
  // The result of `f` is dropped. Only KeyV6Unavailable is caught; another exception type leaves
  // the helper and fails the test.
  try {
    f();
  } catch (const KeyV6Unavailable& e) {
    // Checks in passing, for each failure seen here, that the message is exactly the kind.
    EXPECT_EQ(std::string(e.what()), e.kind());
    return {e.kind(), e.cause() != nullptr};
  }
  return {"", false};
}

// ---- Failures from real causes -------------------------------------------------

TEST(KeyV6Unavailable, ModelMissingOnlyAfterTheTrackDecodes) {
  TempDir dir;
  // Declared after the folder, so it is destroyed first and the override is gone before the folder
  // is.
  testing::ScopedModelFile model(dir.path() / "absent.onnx");
  const auto ten_seconds = wav(dir.path(), "tone.wav", key_test_audio::sine(440.0, 10.0));
  // No cause: session() finds no regular file and stops before reading.
  EXPECT_EQ(unavailable_kind([&] { compute_zelto_key_v6(ten_seconds); }), std::make_pair(std::string(kModelMissing), false));
  // The digest goes straight to the read, whose own failure becomes the cause.
  EXPECT_EQ(unavailable_kind([] { model_sha256(); }), std::make_pair(std::string(kModelMissing), true));
  EXPECT_EQ(unavailable_kind([] { model_origin(); }).first, kModelMissing);
  // A track that is too short fails on its duration first.
  const auto five_seconds = wav(dir.path(), "short.wav", key_test_audio::sine(440.0, 5.0));
  // The model is still absent here, so this kind shows that the duration is checked before the
  // model is looked for.
  EXPECT_EQ(unavailable_kind([&] { compute_zelto_key_v6(five_seconds); }).first, kDurationOutOfScope);
}

TEST(KeyV6Unavailable, CorruptModelIsUnavailableAndRetriedLater) {
  TempDir dir;
  const fs::path file = dir.path() / "key-v6.onnx";
  audio_fixtures::write_file(file, "this is not a network");
  testing::ScopedModelFile model(file);
  const auto track = wav(dir.path(), "tone.wav", key_test_audio::sine(440.0, 10.0));
  // The file exists and can be read, so it gets past the "model_missing" checks and fails only
  // when a session is made from its bytes.
  EXPECT_EQ(unavailable_kind([&] { compute_zelto_key_v6(track); }),
            std::make_pair(std::string(kModelUnavailable), true));
  // The failure is not kept: a good model installed later is taken up.
  fs::copy_file(shipped_model(), file, fs::copy_options::overwrite_existing);
  // Still inside the same override scope: nothing but the new file contents has changed, so the
  // failed load cannot have been cached.
  EXPECT_TRUE(compute_zelto_key_v6(track).has_value());
}

TEST(KeyV6Unavailable, ModelWithTwentyThreeOutputsFailsEvenOnASilentWindow) {
  TempDir dir;
  testing::ScopedModelFile model(test_model("key_v6_23_outputs.onnx"));
  // Exactly one window of zeros, so the tone falls wholly in the second. The first window would
  // weigh nothing, yet its row of 23 values must still be rejected.
  std::vector<float> samples(static_cast<std::size_t>(15 * kSr), 0.0f);
  const auto tone = key_test_audio::sine(440.0, 8.0);
  samples.insert(samples.end(), tone.begin(), tone.end());
  const auto track = wav(dir.path(), "late.wav", samples);
  EXPECT_EQ(unavailable_kind([&] { compute_zelto_key_v6(track); }).first, kInvalidModelOutput);
}

TEST(KeyV6Unavailable, NetworksThatDoNotFitOrDoNotRunAreTypedFailures) {
  // Outlives the loop. Each model scope below empties the session cache, so each case makes a new
  // model that takes this limit.
  testing::ScopedInferenceTimeout limit(std::chrono::milliseconds(300));
  // A full-length window handed straight to the model, which leaves decoding out of the test.
  const std::vector<float> window(WINDOW_SAMPLES, 0.5f);
  struct Case {
    const char* model;
    std::string_view kind;
  };
  const Case cases[] = {
      {"key_v6_input_samples.onnx", kModelUnavailable},  // another input name
      {"key_v6_input_double.onnx", kModelUnavailable},   // double samples
      {"key_v6_input_short.onnx", kModelUnavailable},    // 1,000 samples a window
      {"key_v6_run_fails.onnx", kInvalidModelOutput},    // every run fails
      {"key_v6_endless.onnx", kInvalidModelOutput},      // never finishes
  };
  for (const auto& c : cases) {
    testing::ScopedModelFile model(test_model(c.model));
    // Making the session and running it share one lambda, since the first three cases fail in
    // session() and the last two in run().
    EXPECT_EQ(unavailable_kind([&] { session()->run(window); }), std::make_pair(std::string(c.kind), true))
        << c.model;
  }
}

TEST(KeyV6Unavailable, DurationMustBeKnownAndWithinEightToNineHundredSeconds) {
  TempDir dir;
  // A decoder that always fails shows which lengths get as far as decoding.
  ScopedEnv path("PATH", audio_fixtures::fake_decoder(dir.path(), "exit 1").string());
  struct Case {
    std::optional<double> seconds;
    std::string_view kind;
    bool cause;
  };
  const Case cases[] = {
      {8.0, kDecodeFailed, false},
      {900.0, kDecodeFailed, false},
      {7.99, kDurationOutOfScope, false},
      {900.01, kDurationOutOfScope, false},
      {std::numeric_limits<double>::infinity(), kDurationOutOfScope, false},
      {std::numeric_limits<double>::quiet_NaN(), kDurationUnavailable, true},
      {std::nullopt, kDurationUnavailable, true},
  };
  for (const auto& c : cases) {
    // Answers with the case's length for any path, so no file of that length is needed.
    pcmgate::ScopedStreamLengthReader reader([&](const fs::path&) { return c.seconds; });
    EXPECT_EQ(unavailable_kind([&] { decode_full_track(dir.path() / "any.mp3"); }),
              std::make_pair(std::string(c.kind), c.cause))
        << c.seconds.value_or(-1.0);
  }
  // A file the tag reader does not recognise.
  audio_fixtures::write_file(dir.path() / "notes.txt", "not audio");
  // The replaced reader ended with the loop, so this goes through the real one.
  EXPECT_EQ(unavailable_kind([&] { decode_full_track(dir.path() / "notes.txt"); }).first, kDurationUnavailable);
}

TEST(KeyV6Unavailable, DecoderFailures) {
  TempDir dir;
  const auto track = wav(dir.path(), "tone.wav", key_test_audio::sine(440.0, 10.0));
  struct Case {
    std::string body;
    std::string_view kind;
    bool cause;
  };
  const Case cases[] = {
      {"\"$REAL_FFMPEG\" \"$@\"; exit 1", kDecodeFailed, false},  // samples, then a failure status
      {"printf 'abcdef'", kDecodeFailed, false},                   // 6 bytes
      {"exit 0", kDecodeFailed, false},                            // no output
      {"exec sleep 30", kDecodeUnavailable, true},                 // past the time-out
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that each script is the only decoder in its own folder.
    TempDir bin_dir;
    ScopedEnv path("PATH", audio_fixtures::fake_decoder(bin_dir.path(), c.body).string());
    // Only the sleeping decoder gets a short limit; the others have a minute, so a slow machine
    // does not turn their failure into a time-out.
    pcmgate::ScopedDecoderTimeout timeout(std::chrono::milliseconds(c.kind == kDecodeUnavailable ? 300 : 60000));
    // Only the time-out has a cause, built from its message; a bad status or a bad byte count is
    // reported by kind alone.
    EXPECT_EQ(unavailable_kind([&] { decode_full_track(track); }), std::make_pair(std::string(c.kind), c.cause))
        << c.body;
  }
  // This folder holds just the track and no decoder. The track's length is in range, so the search
  // for the decoder is what fails.
  ScopedEnv no_decoder("PATH", dir.path().string());
  EXPECT_EQ(unavailable_kind([&] { decode_full_track(track); }).first, kFfmpegUnavailable);
}

TEST(KeyV6Unavailable, DecodedAudioMustBeLongEnoughAndFinite) {
  TempDir dir;
  {
    // The container claims 10 s; the decoder finds 7 s.
    pcmgate::ScopedStreamLengthReader claims([](const fs::path&) { return 10.0; });
    const auto seven = wav(dir.path(), "seven.wav", key_test_audio::sine(440.0, 7.0));
    // The claimed 10 s passes the duration check, but 7 x 22050 = 154,350 decoded samples are
    // fewer than the 176,400 required.
    EXPECT_EQ(unavailable_kind([&] { decode_full_track(seven); }).first, kInvalidAudio);
  }

  auto samples = key_test_audio::sine(440.0, 10.0);
  // One bad sample among 220,500 must be enough to reject the track.
  samples[12345] = std::numeric_limits<float>::quiet_NaN();
  const auto with_nan = wav(dir.path(), "nan.wav", samples);
  EXPECT_EQ(unavailable_kind([&] { decode_full_track(with_nan); }).first, kInvalidAudio);
}

TEST(KeyV6Decode, RunsTheDecoderWithTheFixedArguments) {
  TempDir dir;
  const auto track = wav(dir.path(), "tone.wav", key_test_audio::sine(440.0, 10.0));
  // The script notes its arguments and passes them on to the real decoder, so one run gives both
  // the samples and the command line.
  const fs::path bin = audio_fixtures::fake_decoder(dir.path(), audio_fixtures::recording_passthrough_body());
  ScopedEnv path("PATH", bin.string());
  const auto samples = decode_full_track(track);
  EXPECT_EQ(samples.size(), static_cast<std::size_t>(10 * kSr));
  // The whole command in order, program path included: what comes before "-i" governs the input,
  // what comes after the track governs the output.
  const std::vector<std::string> expected{(bin / "ffmpeg").string(),
                                          "-v", "error", "-nostdin", "-threads", "1",
                                          "-format_whitelist", std::string(pcmgate::DECODER_FORMAT_WHITELIST), "-protocol_whitelist", "file,pipe", "-i", fs::absolute(track).string(),
                                          "-t", "900", "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"};
  EXPECT_EQ(audio_fixtures::recorded_arguments(bin), expected);
}

// ---- Windows and weighting -----------------------------------------------------

struct Recorder {
  // One entry for each run, in call order.
  std::vector<std::vector<float>> windows;
  // Reply i answers run i. at() throws when there are more runs than replies, so an unexpected
  // window fails the test.
  std::vector<std::vector<double>> replies;
  // The lambda holds `this`, so the recorder must outlive the runner.
  WindowRunner runner() {
    return [this](std::span<const float> w) {
      // Copied, because pooled_scores fills the same buffer again for the next window.
      windows.emplace_back(w.begin(), w.end());
      return replies.at(windows.size() - 1);
    };
  }
};

// With a class of its own for each window, the pooled score of that class is the window's share of
// the total weight.
std::vector<double> one_hot(std::size_t k) {
  std::vector<double> v(N_CLASSES, 0.0);
  v[k] = 1.0;
  return v;
}

TEST(KeyV6Windows, SixteenSecondsMakeOneWindow) {
  // A peak of 0.25 makes the rescaling to 1 visible below.
  auto samples = key_test_audio::sine(440.0, 16.0, kSr, 0.25);
  Recorder rec;
  // One reply is enough: the second left after 15 s is under the minimum and is dropped.
  rec.replies = {one_hot(3)};
  const auto scores = pooled_scores(samples, rec.runner());
  ASSERT_EQ(rec.windows.size(), 1u);
  ASSERT_TRUE(scores.has_value());
  // A single window's weight cancels out, whatever its active fraction.
  EXPECT_DOUBLE_EQ((*scores)[3], 1.0);
  // Normalised to a peak of 1 in place.
  float peak = 0.0f;
  for (float v : samples) peak = std::max(peak, std::abs(v));
  EXPECT_FLOAT_EQ(peak, 1.0f);
}

TEST(KeyV6Windows, ShortLastWindowIsPaddedAndWeightedByItsOwnLength) {
  // 15 s of a tone above a tenth of the peak, then 8 s of which half is active.
  std::vector<float> samples(static_cast<std::size_t>(23 * kSr), 0.0f);
  // At half the later peak, well over the 0.1 threshold, so all of the first window counts as
  // active.
  for (std::size_t i = 0; i < static_cast<std::size_t>(15 * kSr); ++i) samples[i] = 0.5f;
  for (std::size_t i = 15 * kSr; i < static_cast<std::size_t>(19 * kSr); ++i) samples[i] = 1.0f;
  Recorder rec;
  rec.replies = {one_hot(0), one_hot(1)};
  const auto scores = pooled_scores(samples, rec.runner());
  ASSERT_EQ(rec.windows.size(), 2u);
  for (const auto& w : rec.windows) EXPECT_EQ(w.size(), static_cast<std::size_t>(WINDOW_SAMPLES));
  // The last sample that comes from the track itself; padding begins right after it.
  EXPECT_EQ(rec.windows[1][8 * kSr - 1], 0.0f);
  // This place held 0.5 in the first window, so a zero shows that the reused buffer was cleared.
  EXPECT_EQ(rec.windows[1][static_cast<std::size_t>(WINDOW_SAMPLES) - 1], 0.0f);
  EXPECT_EQ(rec.windows[1][0], 1.0f);
  // Weights 15 x 1.0 and 8 x 0.5.
  ASSERT_TRUE(scores.has_value());
  EXPECT_DOUBLE_EQ((*scores)[0], 15.0 / 19.0);
  EXPECT_DOUBLE_EQ((*scores)[1], 4.0 / 19.0);
}

TEST(KeyV6Windows, WindowCountsAndSilence) {
  struct Case {
    std::size_t samples;
    std::size_t windows;
  };
  // 30 s fills two windows; one sample more leaves a remainder that is dropped; 38 s is 15 + 15 +
  // 8, where the last part just reaches the minimum; 8 s alone makes one window.
  for (const Case c : {Case{30u * kSr, 2u}, Case{30u * kSr + 1, 2u}, Case{38u * kSr, 3u}, Case{8u * kSr, 1u}}) {
    std::vector<float> samples(c.samples, 0.5f);
    Recorder rec;
    // More replies than any case needs, so the count comes from the windowing and not from running
    // out of replies.
    rec.replies.assign(4, one_hot(5));
    EXPECT_TRUE(pooled_scores(samples, rec.runner()).has_value());
    EXPECT_EQ(rec.windows.size(), c.windows) << c.samples;
  }
  // All zeros: nothing is run and there is no value.
  std::vector<float> silent(static_cast<std::size_t>(20 * kSr), 0.0f);
  Recorder none;
  EXPECT_EQ(pooled_scores(silent, none.runner()), std::nullopt);
  EXPECT_TRUE(none.windows.empty());
  // Sound only in the dropped last second: both windows run, neither weighs.
  std::vector<float> tail(static_cast<std::size_t>(16 * kSr), 0.001f);
  // Sets the peak to 1, so the rest stays at 0.001, far under the threshold, and the total weight
  // is zero.
  tail.back() = 1.0f;
  Recorder quiet;
  quiet.replies = {one_hot(2)};
  EXPECT_EQ(pooled_scores(tail, quiet.runner()), std::nullopt);
  EXPECT_EQ(quiet.windows.size(), 1u);
}

TEST(KeyV6Windows, OutputMustBeTwentyFourFiniteValues) {
  std::vector<float> samples(static_cast<std::size_t>(20 * kSr), 0.5f);
  auto bad_nan = one_hot(0);
  bad_nan[7] = std::numeric_limits<double>::quiet_NaN();
  auto negative = one_hot(0);
  negative[5] = -0.25;
  // Wrong sizes, a NaN, all zeros and negative values each have to be refused. In `negative` the
  // -0.25 stands beside a 1.0, so the test for a value above zero would let it through; only the
  // sign check stops it.
  for (const auto& reply : {std::vector<double>(23, 1.0 / 23), std::vector<double>{}, bad_nan,
                            std::vector<double>(N_CLASSES, 0.0), std::vector<double>(N_CLASSES, -1.0), negative}) {
    // A fresh copy for each reply, since the samples are rescaled in place.
    auto copy = samples;
    Recorder rec;
    rec.replies = {reply};
    EXPECT_EQ(unavailable_kind([&] { pooled_scores(copy, rec.runner()); }).first, kInvalidModelOutput);
  }
}

// ---- Record -------------------------------------------------------------------

TEST(KeyV6Record, ConfidenceAlternativeAndOrigin) {
  struct Case {
    double top;
    double conf;
  };
  // One score above the confidence range, one below and one inside it, to see both limits and the
  // unchanged value.
  for (const Case c : {Case{0.93, 0.7}, Case{0.12, 0.25}, Case{0.4, 0.4}}) {
    Scores s{};
    s[22] = c.top;   // "8A"
    // Half the top score, so it comes second in each case and becomes the alternative.
    s[3] = c.top / 2;  // "8B"
    const auto r = key_from_scores(s, "digest");
    EXPECT_EQ(r.camelot, "8A");
    EXPECT_EQ(r.key, "A minor");
    EXPECT_EQ(r.mode, "minor");
    EXPECT_EQ(r.camelot_alt, "8B");
    EXPECT_DOUBLE_EQ(r.key_conf, c.conf);
    EXPECT_EQ(r.key_ver, 6);
    EXPECT_EQ(r.origin, (zelto_key::KeyOrigin{"audio", "zelto-key-v6", "digest"}));
  }
  // Ties go to the lower position; the alternative always differs.
  const auto tied = key_from_scores(Scores{}, "d");
  EXPECT_EQ(tied.camelot, "11B");
  EXPECT_EQ(tied.camelot_alt, "6B");
}

// ---- The shipped network ------------------------------------------------------------

TEST(KeyV6Network, HearsTheKeyOfSynthesisedCadences) {
  TempDir dir;
  const std::string digest = digest::sha256_file(shipped_model());
  // C major and A minor share their scale, so telling 8B from 8A takes more than the set of notes.
  // Tonic 7 is G, which adds a minor key elsewhere on the wheel.
  for (const auto& [tonic, mode, camelot] : {std::tuple{0, "major", "8B"}, std::tuple{9, "minor", "8A"},
                                             std::tuple{7, "minor", "6A"}}) {
    // Sixteen one-second chords are four rounds of the cadence; the network hears the first 15 s.
    const auto track = wav(dir.path(), std::string(camelot) + ".wav", key_test_audio::cadence(tonic, mode, 16.0));
    const auto r = compute_zelto_key_v6(track);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->camelot, camelot);
    EXPECT_NE(r->camelot_alt, std::optional<std::string>(r->camelot));
    ASSERT_TRUE(r->origin.has_value());
    EXPECT_EQ(r->origin->model_sha256, digest);
  }
  // The digest is cached by now, and it must agree with the hash taken directly from the file.
  EXPECT_EQ(model_sha256(), digest);
  const auto silent = wav(dir.path(), "silent.wav", std::vector<float>(static_cast<std::size_t>(12 * kSr), 0.0f));
  // Silence is a result, not a failure: the track decodes and the model loads, but no window is
  // run.
  EXPECT_EQ(compute_zelto_key_v6(silent), std::nullopt);
}

TEST(KeyV6Network, OriginNamesTheBytesTheSessionWasMadeFrom) {
  TempDir dir;
  const fs::path file = dir.path() / "key-v6.onnx";
  const fs::path other = test_model("key_v6_24_outputs.onnx");
  const std::string shipped = digest::sha256_file(shipped_model());
  const std::string other_digest = digest::sha256_file(other);
  const auto track = wav(dir.path(), "tone.wav", key_test_audio::cadence(0, "major", 10.0));
  {
    // The digest is taken, then the file is replaced before the first session:
    // the record names the model that ran.
    fs::copy_file(shipped_model(), file);
    testing::ScopedModelFile model(file);
    EXPECT_EQ(model_sha256(), shipped);
    fs::copy_file(other, file, fs::copy_options::overwrite_existing);
    // session() reads and hashes the file again and does not rely on the digest cached two lines
    // above.
    const auto r = compute_zelto_key_v6(track);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->origin->model_sha256, other_digest);
  }
  {
    // Once made, the session and the digest stay what they were, whatever
    // happens to the file.
    fs::copy_file(shipped_model(), file, fs::copy_options::overwrite_existing);
    // A new scope empties both caches, so this part starts from the restored file.
    testing::ScopedModelFile model(file);
    ASSERT_TRUE(compute_zelto_key_v6(track).has_value());
    fs::copy_file(other, file, fs::copy_options::overwrite_existing);
    EXPECT_EQ(model_sha256(), shipped);
    // Were the file read again, this would give the other digest; both answers have to come from
    // the caches.
    EXPECT_EQ(compute_zelto_key_v6(track)->origin->model_sha256, shipped);
  }
}

}  // namespace
}  // namespace zelto_key_v6
