/*
 * Exercises the key network from class arithmetic up to whole audio files, mostly without ONNX
 * Runtime. Most classifier tests write small files into a temporary folder, point MODELS() at it
 * and install a fake opener, so fixed scores replace inference while the features, averaging and
 * records are computed for real. Declaration order matters: a fake is declared before the scope
 * that holds its callback, so it outlives that scope. The folder scope drops the cached identity
 * and ensemble at both ends, which keeps one test's state out of the next. The last test uses the
 * real models folder and real sessions instead.
 */
#include "wendra/wendra_keynet.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/sample_views.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendra_keynet;
using audio_fixtures::TempDir;
using sample_views::mono_view;

// A sine of amplitude 0.3; the sample count is truncated, so 10 s at 22050 Hz give 220500 samples.
std::vector<float> tone(double hz, double seconds, double sr = 22050.0) {
  std::vector<float> y(static_cast<std::size_t>(seconds * sr));
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * i / sr));
  return y;
}

// A checkpoint stand-in: fixed scores, counting its runs.
struct FakeSession final : Session {
  std::vector<double> scores;
  std::string name = "cqt";
  // Mutable because run is const in the Session interface, yet the tests need to see its calls.
  mutable int runs = 0;
  // -1 means no run yet, which stays distinct from a run with zero frames.
  mutable std::int64_t last_frames = -1;
  std::vector<double> run(const Features& input) const override {
    ++runs;
    last_frames = input.frames;
    return scores;
  }
  const std::string& input_name() const override { return name; }
};

// Opens fakes whose scores are chosen by file name; records what was opened.
struct FakeOpener {
  std::map<std::string, std::vector<double>> scores_by_name;
  std::vector<std::pair<fs::path, int>> opened;
  // Borrowed pointers: the classifiers own the sessions, so an entry is valid only while the
  // classifier that opened it lives.
  std::vector<const FakeSession*> sessions;
  // The callback captures this, so the FakeOpener must stay in place and outlive each use of the
  // opener.
  SessionOpener opener() {
    return [this](const fs::path& path, int threads) {
      opened.emplace_back(path, threads);
      auto s = std::make_unique<FakeSession>();
      // Scores are copied when a session opens; later edits of the map reach only sessions opened
      // after them. A name that is not in the map gets 24 zeros, a flat distribution.
      s->scores = scores_by_name.count(path.filename().string()) ? scores_by_name[path.filename().string()]
                                                                  : std::vector<double>(24, 0.0);
      // The pointer is noted before ownership moves into the returned unique_ptr.
      sessions.push_back(s.get());
      return std::unique_ptr<Session>(std::move(s));
    };
  }
};

// With the default height the chosen class gets e^4 / (e^4 + 23), about 0.70 of the probability.
std::vector<double> peak_at(int cls, double height = 4.0) {
  std::vector<double> v(24, 0.0);
  v[static_cast<std::size_t>(cls)] = height;
  return v;
}

// A models folder with the four files (fake checkpoint bytes).
void write_models(const fs::path& dir) {
  // Each file's bytes contain its own name, so the four digests differ from one another.
  for (const char* name : {"keynet-openkeyscan3.onnx", "keynet-openkeyscan3.onnx.data", "keynet-small.onnx",
                           "keynet-small.onnx.data"})
    audio_fixtures::write_file(dir / name, std::string("bytes of ") + name);
}

TEST(WendraKeynetClasses, HopsClassesAndSoftmax) {
  // The last two rates lie on either side of a rounding step: 22053 / 5 = 4410.6 goes up and 22052
  // / 5 = 4410.4 goes down.
  const std::pair<double, std::int64_t> hops[] = {{22050, 4410}, {44100, 8820}, {48000, 9600},
                                                  {11025, 2205}, {22053, 4411}, {22052, 4410}};
  for (const auto& [sr, want] : hops) EXPECT_EQ(hop_for(sr), want) << sr;
  EXPECT_EQ(HOP, hop_for(SR));

  // The last two rows lie outside 0..23 and pin the arithmetic there: 24 wraps to major number 1
  // and -1 to minor number 12.
  const std::tuple<int, const char*, const char*> classes[] = {
      {0, "G#m", "1A"}, {11, "C#m", "12A"}, {12, "B", "1B"}, {19, "C", "8B"}, {23, "E", "12B"}, {7, "Am", "8A"},
      {24, "B", "1B"},  {-1, "C#m", "12A"}};
  for (const auto& [i, key, code] : classes) EXPECT_EQ(key_from_class(i), (std::pair<std::string, std::string>{key, code})) << i;
  // 24 distinct codes show that no two classes share one.
  std::set<std::string> codes;
  for (int i = 0; i < 24; ++i) codes.insert(key_from_class(i).second);
  EXPECT_EQ(codes.size(), 24u);

  const std::vector<double> flat(24, 3.0);
  for (double p : _softmax(flat)) EXPECT_DOUBLE_EQ(p, 1.0 / 24.0);
  // The two inputs differ by a constant 1000, which must not change the result; exp(1001) taken
  // directly would overflow a double.
  std::vector<double> v{1.0, 2.0, 3.0}, shifted{1001.0, 1002.0, 1003.0};
  const auto a = _softmax(v), b = _softmax(shifted);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-15);
  const auto big = _softmax(std::vector<double>{1000.0, 5000.0});
  // Exact comparison works here because exp(-4000) underflows to zero, leaving a sum of exactly 1.
  EXPECT_EQ(big[1], 1.0);
  EXPECT_EQ(big[0], 0.0);
}

TEST(WendraKeynetInput, ShapeRatesAndLowestBin) {
  const Features f = features(mono_view(tone(65.0, 10.0)));
  EXPECT_EQ(f.bins, 103);
  // 220500 / 4410 = 50 hops plus the starting frame make 51.
  EXPECT_EQ(f.frames, 1 + 220500 / 4410);
  EXPECT_EQ(f.values.size(), static_cast<std::size_t>(103 * f.frames));
  // A 65 Hz tone is loudest in row 0 (the 65 Hz bin).
  const std::int64_t mid = f.frames / 2;
  // Compares the rows at the middle frame, away from the clip's edges; values are stored row by
  // row, so row r starts at r * frames.
  int best = 0;
  for (int r = 1; r < 103; ++r)
    if (f.values[r * f.frames + mid] > f.values[best * f.frames + mid]) best = r;
  EXPECT_EQ(best, 0);
  for (float v : f.values) EXPECT_GE(v, 0.0f);
  // The same music at 44,100 Hz keeps five frames a second.
  const Features f44 = features(mono_view(tone(65.0, 10.0, 44100.0)), 44100.0);
  // 441000 samples with a hop of 8820 again give 50 hops plus one frame.
  EXPECT_EQ(f44.frames, f.frames);
  EXPECT_EQ(features(mono_view(std::vector<float>{})).frames, 0);
  // At 2000 Hz the highest representable frequency is 1000 Hz, while the top of the 105 bins lies
  // near 65 * 2^(104/24) = 1310 Hz.
  EXPECT_THROW(features(mono_view(tone(65.0, 2.0, 2000.0)), 2000.0), std::invalid_argument);
}

TEST(WendraKeynetSession, ConstructionFindsTheFileFirst) {
  TempDir dir;
  write_models(dir.path());
  wendra_keynet::testing::ScopedModelsFolder models(dir.path());
  FakeOpener fake;
  ScopedSessionOpener scoped(fake.opener());
  try {
    KeyClassifier missing(dir.file("sub") / "absent.onnx");
    FAIL();
  } catch (const KeynetModelNotFound& e) {
    EXPECT_STREQ(e.what(), "keynet model not found: absent.onnx");
  }
  // A directory with a checkpoint's name exists but is not a regular file, so it must count as
  // missing too.
  fs::create_directory(dir.file("folder.onnx"));
  EXPECT_THROW(KeyClassifier(dir.file("folder.onnx")), KeynetModelNotFound);
  EXPECT_TRUE(fake.opened.empty()) << "nothing opened for a missing file";

  // The three constructions cover the default thread count of 2, a missing value that becomes 0
  // and an explicit 3.
  KeyClassifier by_default(fs::path{});
  KeyClassifier no_threads(fs::path{}, std::nullopt);
  KeyClassifier three(fs::path{}, 3);
  ASSERT_EQ(fake.opened.size(), 3u);
  EXPECT_EQ(fake.opened[0], (std::pair<fs::path, int>{dir.file("keynet-openkeyscan3.onnx"), 2}));
  EXPECT_EQ(fake.opened[1].second, 0);
  EXPECT_EQ(fake.opened[2].second, 3);
}

TEST(WendraKeynetSession, SingleCheckpointAnswers) {
  TempDir dir;
  write_models(dir.path());
  wendra_keynet::testing::ScopedModelsFolder models(dir.path());
  FakeOpener fake;
  fake.scores_by_name["keynet-openkeyscan3.onnx"] = peak_at(19);
  ScopedSessionOpener scoped(fake.opener());
  const KeyClassifier k;
  // 1323000 samples at 22050 Hz are exactly 60 seconds.
  const ClassifierAnswer a = k.classify_waveform(mono_view(std::vector<float>(1323000, 0.01f)));
  // Comparing the whole text pins the field order and number format as well as the values.
  EXPECT_EQ(textfmt::dump_json(to_json(a)),
            "{\"key\": \"C\", \"camelot\": \"8B\", \"class_index\": 19, \"confidence\": " +
                textfmt::format_double(_softmax(peak_at(19))[19]) + ", \"seconds_of_audio\": 60.0}");
  // 1323000 / 4410 = 300 hops plus one frame, so the session saw the full clip of 301 frames.
  EXPECT_EQ(fake.sessions[0]->last_frames, 1 + 1323000 / 4410);

  const ClassifierAnswer empty = k.classify_waveform(mono_view(std::vector<float>{}));
  EXPECT_EQ(textfmt::dump_json(to_json(empty)), R"({"error": "audio_too_short", "seconds_of_audio": 0.0})");
  EXPECT_EQ(fake.sessions[0]->runs, 1) << "no run without a frame";

  // The open session keeps its copied scores, so a second classifier is needed to pick up the flat
  // ones.
  fake.scores_by_name["keynet-openkeyscan3.onnx"] = std::vector<double>(24, 0.5);
  const KeyClassifier flat;
  const auto r = std::get<KeyResult>(flat.classify_waveform(mono_view(tone(440.0, 3.0))));
  // All scores tie, and the lowest class wins.
  EXPECT_EQ(r.class_index, 0);
  EXPECT_EQ(r.camelot, "1A");
  EXPECT_DOUBLE_EQ(r.confidence, 1.0 / 24.0);
}

TEST(WendraKeynetEnsemble, AveragesProbabilitiesAndReportsMembers) {
  TempDir dir;
  write_models(dir.path());
  wendra_keynet::testing::ScopedModelsFolder models(dir.path());
  FakeOpener fake;
  // Each member prefers its own class; both rate class 4 second best, so
  // the mean puts class 4 first although neither member chose it.
  std::vector<double> a = peak_at(7, 3.0), b = peak_at(19, 3.0);
  a[4] = 2.9;
  b[4] = 2.9;
  fake.scores_by_name["keynet-openkeyscan3.onnx"] = a;
  fake.scores_by_name["keynet-small.onnx"] = b;
  ScopedSessionOpener scoped(fake.opener());
  const EnsembleClassifier e;
  ASSERT_EQ(fake.opened.size(), 2u);
  EXPECT_EQ(fake.opened[0].first.filename(), "keynet-openkeyscan3.onnx");
  EXPECT_EQ(fake.opened[1].first.filename(), "keynet-small.onnx");
  const auto r = std::get<EnsembleResult>(e.classify_waveform(mono_view(tone(220.0, 5.0))));
  const auto pa = _softmax(a), pb = _softmax(b);
  // Each member gives class 4 about 0.30, so its mean stays 0.30. Classes 7 and 19 get about 0.33
  // from one member and 0.02 from the other, a mean near 0.17.
  EXPECT_EQ(r.class_index, 4);
  EXPECT_EQ(r.camelot, "5A");
  EXPECT_EQ(r.key, "Cm");
  EXPECT_DOUBLE_EQ(r.confidence, (pa[4] + pb[4]) / 2.0);
  EXPECT_NE(r.camelot_alt, r.camelot);
  // These are the members' own favourites, classes 7 and 19, not the class the mean selected.
  EXPECT_EQ(r.members, (std::vector<std::pair<std::string, std::string>>{{"keynet-openkeyscan3", "8A"},
                                                                        {"keynet-small", "8B"}}));
  EXPECT_FALSE(r.members_agree);
  EXPECT_EQ(textfmt::dump_json(to_json(r)).substr(0, 8), "{\"key\": ");

  // One member: its own probability, an alternative all the same.
  const EnsembleClassifier one({dir.file("keynet-small.onnx")});
  const auto s = std::get<EnsembleResult>(one.classify_waveform(mono_view(tone(220.0, 5.0))));
  EXPECT_EQ(s.camelot, "8B");
  EXPECT_DOUBLE_EQ(s.confidence, pb[19]);
  EXPECT_TRUE(s.members_agree);
  EXPECT_EQ(s.members.size(), 1u);
  // Class 4 holds the second-highest score of this member, 2.9 against 3.0, and its code is "5A".
  EXPECT_EQ(s.camelot_alt, "5A");

  // The same file name in two folders: one entry, the later code.
  fs::create_directory(dir.file("other"));
  // The content is irrelevant, since the fake opener does not read it; the file just has to exist
  // to pass the check before opening.
  audio_fixtures::write_file(dir.file("other") / "keynet-small.onnx", "x");
  fake.scores_by_name["keynet-small.onnx"] = peak_at(2);
  // Both files have the stem "keynet-small", so the second result overwrites the first entry, and
  // the single code left counts as agreement.
  const EnsembleClassifier twins({dir.file("keynet-small.onnx"), dir.file("other") / "keynet-small.onnx"});
  const auto t = std::get<EnsembleResult>(twins.classify_waveform(mono_view(tone(220.0, 5.0))));
  EXPECT_EQ(t.members, (std::vector<std::pair<std::string, std::string>>{{"keynet-small", "3A"}}));
  EXPECT_TRUE(t.members_agree);

  // No frame: the error record and no session run.
  const int runs = fake.sessions[0]->runs;
  std::vector<float> bad = tone(220.0, 5.0);
  // One NaN sample leaves the transform without frames, so the clip is answered like an empty one.
  bad[10] = std::nanf("");
  EXPECT_EQ(textfmt::dump_json(to_json(e.classify_waveform(mono_view(bad)))),
            R"({"error": "audio_too_short", "seconds_of_audio": 0.0})");
  EXPECT_EQ(fake.sessions[0]->runs, runs);

  // A missing second checkpoint: its own message, nothing half made.
  fs::remove(dir.file("keynet-small.onnx"));
  try {
    // The first checkpoint still opens; the second one throws out of the constructor, so no
    // ensemble with a single member appears.
    EnsembleClassifier broken;
    FAIL();
  } catch (const KeynetModelNotFound& ex) {
    EXPECT_STREQ(ex.what(), "keynet model not found: keynet-small.onnx");
  }
}

TEST(WendraKeynetIdentity, DigestOfTheFourFilesCachedPerProcess) {
  TempDir dir;
  write_models(dir.path());
  std::string manifest;
  // The manifest is rebuilt by hand, which pins the file order, the space and the newline that the
  // identity depends on.
  for (const char* name : {"keynet-openkeyscan3.onnx", "keynet-openkeyscan3.onnx.data", "keynet-small.onnx",
                           "keynet-small.onnx.data"})
    manifest += std::string(name) + " " + digest::sha256_file(dir.file(name)) + "\n";
  std::string first;
  {
    wendra_keynet::testing::ScopedModelsFolder models(dir.path());
    first = model_identity();
    EXPECT_EQ(first, digest::sha256_hex(manifest));
    // With one file deleted, a second read would throw, so an equal answer can only come from the
    // cache.
    fs::remove(dir.file("keynet-small.onnx.data"));
    EXPECT_EQ(model_identity(), first) << "cached: the files are not read again";
    EXPECT_EQ(textfmt::dump_json(to_json(model_origin())),
              "{\"kind\": \"audio\", \"engine\": \"zelto-keynet-1\", \"model_sha256\": \"" + first + "\"}");
  }
  {
    // Entering a new scope emptied the cache, so the deleted file is noticed now.
    wendra_keynet::testing::ScopedModelsFolder models(dir.path());
    EXPECT_THROW(model_identity(), errors::Error);
    EXPECT_THROW(model_origin(), errors::Error);
    // Writes the same bytes as write_models did, so the digest must return to its first value.
    audio_fixtures::write_file(dir.file("keynet-small.onnx.data"), "bytes of keynet-small.onnx.data");
    EXPECT_EQ(model_identity(), first) << "a failure is not remembered";
  }
  TempDir copy;
  write_models(copy.path());
  {
    wendra_keynet::testing::ScopedModelsFolder models(copy.path());
    EXPECT_EQ(model_identity(), first) << "only names and contents count";
  }
  // Only the last letter changes its case; name and length stay the same, so the identity must
  // follow the content.
  audio_fixtures::write_file(copy.file("keynet-openkeyscan3.onnx"), "bytes of keynet-openkeyscan3.onnX");
  {
    wendra_keynet::testing::ScopedModelsFolder models(copy.path());
    EXPECT_NE(model_identity(), first);
  }
}

TEST(WendraKeynetFileEntry, DecodeFailuresAreRecordsAndLengthsAreCut) {
  TempDir dir;
  write_models(dir.path());
  wendra_keynet::testing::ScopedModelsFolder models(dir.path());
  FakeOpener fake;
  fake.scores_by_name["keynet-openkeyscan3.onnx"] = peak_at(7);
  fake.scores_by_name["keynet-small.onnx"] = peak_at(7);
  ScopedSessionOpener scoped(fake.opener());
  // The second call must return the cached object. The fake opener is already installed, so the
  // ensemble made here holds fake sessions.
  EXPECT_EQ(default_ensemble().get(), default_ensemble().get());

  audio_fixtures::write_file(dir.file("broken.mp3"), "not audio at all");
  // The error text is the kind reported by the decoder, and the path is the one passed in.
  EXPECT_EQ(textfmt::dump_json(to_json(classify_key(dir.file("broken.mp3")))),
            "{\"error\": \"ffmpeg_decode_failed\", \"path\": " +
                textfmt::quote_json_string(dir.file("broken.mp3").string(), true) + "}");

  const auto wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(220.0, 40.0));
  const auto whole = std::get<EnsembleResult>(classify_key(wav));
  EXPECT_EQ(whole.camelot, "8A");
  EXPECT_NEAR(whole.seconds_of_audio, 40.0, 0.05);
  // 30 s at 22050 Hz cut to a whole 661500 samples, so exact equality holds here, unlike for the
  // full decoded length above.
  EXPECT_EQ(std::get<EnsembleResult>(classify_key(wav, 30.0)).seconds_of_audio, 30.0);
  // A limit of zero removes all samples, which leads to the too-short record and not to a decode
  // failure.
  EXPECT_TRUE(std::holds_alternative<TooShort>(classify_key(wav, 0.0)));
  EXPECT_EQ(_decode(wav, 30.0).first.size(), 661500u);
  const KeyClassifier single;
  // A limit beyond the 40 s track leaves it uncut.
  EXPECT_TRUE(std::holds_alternative<KeyResult>(single.classify(wav, 100.0)));
}

// The shipped checkpoints: they open in ONNX Runtime, take any frame count,
// and their answer depends on the audio.
TEST(WendraKeynetShipped, CheckpointsHearTheKey) {
  // Sums the given notes, each with four harmonics whose amplitude falls as 0.1 / h, so the
  // spectrum resembles a played chord more than bare sines do.
  const auto chord = [](std::initializer_list<double> hz, double seconds) {
    std::vector<float> y(static_cast<std::size_t>(seconds * 22050));
    for (std::size_t i = 0; i < y.size(); ++i)
      for (double f : hz)
        for (int h = 1; h <= 4; ++h)
          y[i] += static_cast<float>(0.1 / h * std::sin(2.0 * std::numbers::pi * f * h * i / 22050.0));
    return y;
  };
  // No folder or opener scope is active here, so this opens the default checkpoints through ONNX
  // Runtime and needs them to be present.
  const EnsembleClassifier e;
  // C major (C3 bass, C-E-G) and F# major: different keys, named by their tonic.
  const auto c = std::get<EnsembleResult>(e.classify_waveform(mono_view(chord({130.81, 261.63, 329.63, 392.0}, 20.0))));
  const auto fs_ = std::get<EnsembleResult>(e.classify_waveform(mono_view(chord({185.0, 369.99, 466.16, 554.37}, 20.0))));
  EXPECT_EQ(c.camelot, "8B");
  EXPECT_EQ(fs_.camelot, "2B");
  // The two checkpoints have different stems, so neither entry overwrites the other.
  EXPECT_EQ(c.members.size(), 2u);
  // One frame is enough input.
  EXPECT_TRUE(std::holds_alternative<EnsembleResult>(e.classify_waveform(mono_view(chord({220.0}, 0.1)))));
  // A SHA-256 digest in hexadecimal has 64 characters; the call also requires all four identity
  // files to be readable.
  EXPECT_EQ(model_identity().size(), 64u);
}

}  // namespace
