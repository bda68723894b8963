/*
 * Tests the energy engine layer by layer: spectral features, the filterbank and summaries under
 * them, score rounding, the tree model, and the whole computation. Audio comes from fixed seeds,
 * so runs repeat, and one test compares features with a stored golden file. Model tests build JSON
 * with small_model and either parse it directly or write it into a V6TempDir. For files, a
 * ScopedModelFile points the engine at the path until its scope ends, since a loaded model stays
 * cached. The directory is declared before the redirection and so outlives it.
 */
#include "energy/zelto_energy_v6.hpp"

#include <gtest/gtest.h>

#include "testutil/sample_views.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/digest.hpp"

namespace {

namespace v6 = zelto_energy_v6;
namespace fs = std::filesystem;

constexpr int kV6Sr = 22050;

using sample_views::frames_view;
using sample_views::mono_view;

// The fixture of tools/models/energy_v6/reference_features.py, built the same
// way: exact float32 samples from an integer LCG times power-of-two gains.
std::vector<float> golden_fixture() {
  const std::size_t n = 65 * kV6Sr;
  std::vector<float> out(n * 2);
  std::uint32_t state = 12345;
  const double gains[] = {0.5, 0.125, 0.25, 0.0625};
  auto next = [&] {
    // Unsigned 32-bit arithmetic wraps by definition, so the sequence is the same on any platform.
    state = 1664525u * state + 1013904223u;
    // Keeps the top 24 bits, giving a value from -1 up to but not including 1. A float32 holds 24
    // significant bits, so the later cast loses nothing as long as the gains are powers of two.
    return (static_cast<double>(state >> 8) / 16777216.0) * 2.0 - 1.0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Both draws happen before the amplitude is known, so the silent opening also advances the
    // generator. Skipping them there would shift every later sample away from the reference.
    const double a = next(), b = next();
    double amp = 0.0;
    // The first two seconds stay at zero. After that the gain changes every 11025 frames, which is
    // half a second, and cycles through the four entries. Frame 44100 gives 44100 / 11025 = 4, and
    // 4 % 4 = 0, so sound starts with gain 0.5.
    if (i >= 2 * static_cast<std::size_t>(kV6Sr)) {
      amp = gains[(i / 11025) % 4];
      // Doubling the first 1000 frames of each half second makes a burst that the onset feature
      // can find. The loudest case is 0.5 * 2 = 1.0, so samples stay within full scale.
      if (i % 11025 < 1000) amp *= 2.0;
    }
    out[2 * i] = static_cast<float>(a * amp);
    // The right channel has its own noise at half the level, so a feature pass that read just one
    // channel would not match the golden values.
    out[2 * i + 1] = static_cast<float>(b * amp * 0.5);
  }
  return out;
}

// Lets the golden file be found when the test runs outside the source tree; without the variable
// the working directory must be the source root.
fs::path source_dir() {
  const char* dir = std::getenv("ZELTO_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

std::vector<float> noise(std::size_t n, float amp, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amp, amp);
  std::vector<float> out(n);
  for (auto& v : out) v = dist(rng);
  return out;
}

class V6TempDir {
 public:
  V6TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/zelto_v6_XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~V6TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. Binary mode keeps the bytes as given, which the digest tests
    // depend on.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A one-split model on "onset_rate": left leaf 2.0, right leaf 5.0, baseline 1.0.
std::string small_model(const std::string& schema = "zelto-energy-v6-trees@1", const std::string& extra_tree = "") {
  std::string trees =
      R"({"feature":[0,0,0],"threshold":[0.5,0,0],"left":[1,0,0],"right":[2,0,0],)"
      R"("missing_left":[true,false,false],"leaf":[false,true,true],"value":[0,2.0,5.0]})";
  // The text is pasted in after a comma, so it may hold several trees as long as they are
  // separated by commas themselves.
  if (!extra_tree.empty()) trees += "," + extra_tree;
  return R"({"schema":")" + schema + R"(","feature_names":["onset_rate","crest_db"],"baseline":1.0,"trees":[)" +
         trees + "]}";
}

TEST(EnergyV6Features, MatchIndependentNumpyReference) {
  const auto samples = golden_fixture();
  const auto record = v6::spectral_features(frames_view<float>(samples, 2), kV6Sr);
  std::ifstream in(source_dir() / "engine/energy/testdata/v6_features_golden.json");
  ASSERT_TRUE(in) << "golden file missing";
  const auto golden = nlohmann::ordered_json::parse(in);
  // Stops the test on a size mismatch, because the loop below uses the position in the golden file
  // as an index into the names and values.
  ASSERT_EQ(golden.size(), v6::N_FEATURES);
  std::size_t i = 0;
  // ordered_json keeps the order of the file, so this also checks the order of the features; the
  // plain json type would sort the keys by name.
  for (const auto& [name, value] : golden.items()) {
    EXPECT_EQ(name, v6::feature_names()[i]);
    const double want = value.get<double>();
    // The tolerance is absolute up to a magnitude of 1 and relative above it: a wanted value of
    // 0.2 allows 1e-9, and one of 2000 allows 2e-6.
    EXPECT_NEAR(record.values[i], want, 1e-9 * std::max(1.0, std::abs(want))) << name;
    ++i;
  }
  // The fixture has real structure: silence is left out, two sections fit.
  EXPECT_GT(record.at("section_db_range"), 1.0);
  EXPECT_GT(record.at("onset_rate"), 0.5);
}

// Pins the positions that other code may index directly. Each mel band takes two entries, so band
// 7 starts at 14 and 48 bands fill 0 to 95, which puts onset_rate at 96. TreeWalkAndMissingValues
// writes to that index.
TEST(EnergyV6Features, RecordLayoutAndChannelHandling) {
  const auto& names = v6::feature_names();
  EXPECT_EQ(names[0], "mel00_mean");
  EXPECT_EQ(names[14], "mel07_mean");
  EXPECT_EQ(names[96], "onset_rate");
  EXPECT_EQ(names[97], "centroid_mean");
  EXPECT_EQ(names[137], "crest_db");
  EXPECT_EQ(names[138], "section_db_range");

  const auto mono = noise(8 * kV6Sr, 0.3f);
  std::vector<float> stereo(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  const auto a = v6::spectral_features(mono_view<float>(mono), kV6Sr);
  const auto b = v6::spectral_features(frames_view<float>(stereo, 2), kV6Sr);
  // Compared without a tolerance: two equal channels must mix down to exactly the mono signal.
  EXPECT_EQ(a.values, b.values);
  EXPECT_THROW(v6::spectral_features(mono_view<float>(std::span<const float>(mono).first(3000)), kV6Sr),
               std::invalid_argument);
}

// Digital silence has zero power, whose logarithm would be minus infinity, so the level features
// must land on finite floors such as -10 and -200. The rolloff reports 11025 Hz, half the sample
// rate, and the flatness stays near 1.
TEST(EnergyV6Features, SilenceGivesFiniteNeutralValues) {
  const std::vector<float> silence(8 * kV6Sr, 0.0f);
  const auto r = v6::spectral_features(mono_view<float>(silence), kV6Sr);
  EXPECT_EQ(r.at("mel00_mean"), -10.0);
  EXPECT_EQ(r.at("mel47_std"), 0.0);
  EXPECT_EQ(r.at("onset_rate"), 0.0);
  EXPECT_EQ(r.at("centroid_p50"), 0.0);
  EXPECT_EQ(r.at("rolloff_mean"), 11025.0);
  EXPECT_EQ(r.at("frame_db_p90"), -200.0);
  EXPECT_EQ(r.at("crest_db"), 0.0);
  EXPECT_EQ(r.at("section_db_range"), 0.0);
  EXPECT_GT(r.at("flatness_mean"), 0.99);
  EXPECT_LE(r.at("flatness_mean"), 1.0);
}

TEST(EnergyV6Filterbank, ShapeAndTellingValues) {
  const auto fb = v6::_mel_filterbank(kV6Sr);
  // 48 bands by 1025 bins, where 1025 is 2048 / 2 + 1. The bin spacing is 22050 / 2048 =
  // 10.7666015625 Hz, which a double holds exactly, so the frequencies can be compared for
  // equality.
  ASSERT_EQ(fb.bank.size(), 48u * 1025u);
  EXPECT_EQ(fb.freqs[1], 10.7666015625);
  EXPECT_EQ(fb.freqs[1024], 11025.0);
  double first = 0.0, last = 0.0;
  for (std::size_t k = 0; k < 1025; ++k) {
    for (std::size_t b = 0; b < 48; ++b) {
      // No band may reach the lowest three or the highest three bins, so energy at 0 Hz and at
      // half the sample rate does not enter the mel features.
      if (k <= 2 || k >= 1022) {
        EXPECT_EQ(fb.weight(b, k), 0.0) << b << "," << k;
      }
    }
    first += fb.weight(0, k);
    last += fb.weight(47, k);
    if (fb.weight(0, k) > 0.0) {
      EXPECT_TRUE(k >= 3 && k <= 10) << k;
    }
  }
  // Band 0 spreads a total of about 4 over at most eight bins, while band 47 totals about 58. The
  // weights are therefore not scaled to equal area, and doing so would change the mel features.
  EXPECT_NEAR(first, 4.05, 0.01);
  EXPECT_NEAR(last, 58.17, 0.01);
  EXPECT_EQ(v6::_mel_filterbank(kV6Sr, 2048, 0).bank.size(), 0u);
  EXPECT_THROW(v6::_mel_filterbank(0.0), std::domain_error);
}

TEST(EnergyV6Stats, SummaryOfASeries) {
  const std::vector<double> v{1, 2, 3, 4};
  const auto s = v6::_stats(v, "x");
  EXPECT_EQ(s[0].name, "x_mean");
  EXPECT_EQ(s[4].name, "x_p90");
  EXPECT_DOUBLE_EQ(s[0].value, 2.5);
  // The squared deviations of 1, 2, 3, 4 sum to 5, and 5 / 4 = 1.25, so this is the population
  // deviation, dividing by n and not by n - 1.
  EXPECT_DOUBLE_EQ(s[1].value, std::sqrt(1.25));
  // Percentiles interpolate between neighbours: 10 percent of the way along three gaps is position
  // 0.3, which gives 1.3, and 90 percent is position 2.7, which gives 3.7.
  EXPECT_DOUBLE_EQ(s[2].value, 1.3);
  EXPECT_DOUBLE_EQ(s[3].value, 2.5);
  EXPECT_DOUBLE_EQ(s[4].value, 3.7);
  const std::vector<double> with_nan{1.0, std::nan("")};
  // One NaN must turn the whole summary into NaN. It has no place in a sorted order, so
  // percentiles taken around it would look plausible and mean nothing.
  for (const auto& e : v6::_stats(with_nan, "y")) EXPECT_TRUE(std::isnan(e.value)) << e.name;
  EXPECT_THROW(v6::_stats(std::vector<double>{}, "z"), std::invalid_argument);
}

// The value is limited to 1 to 10 and rounded to one decimal, the level to a whole number, and
// exact ties go to the even digit: 7.25 gives 7.2, 6.5 gives 6 and 5.5 gives 6. Rounding works on
// the stored binary number, so 7.35, held slightly below its decimal form, gives 7.3, while 2.35,
// held slightly above, gives 2.4.
TEST(EnergyV6Scale, ValueAndLevelRounding) {
  struct Case { double raw, energy, level; };
  for (const auto& c : std::vector<Case>{{0.3, 1.0, 1.0}, {10.6, 10.0, 10.0}, {6.5, 6.5, 6.0}, {7.25, 7.2, 7.0},
                                         {7.35, 7.3, 7.0}, {2.35, 2.4, 2.0}, {6.05, 6.0, 6.0}, {9.96, 10.0, 10.0},
                                         {5.5, 5.5, 6.0}, {7.75, 7.8, 8.0}}) {
    EXPECT_EQ(v6::energy_value(c.raw), c.energy) << c.raw;
    EXPECT_EQ(v6::energy_level(c.raw), c.level) << c.raw;
  }
  // The two functions differ on input that is not finite: the value falls back to an end of the
  // scale, with NaN taking the lower one, while the level throws.
  EXPECT_EQ(v6::energy_value(std::nan("")), 1.0);
  EXPECT_EQ(v6::energy_value(HUGE_VAL), 10.0);
  EXPECT_EQ(v6::energy_value(-HUGE_VAL), 1.0);
  EXPECT_THROW(v6::energy_level(std::nan("")), std::domain_error);
  EXPECT_THROW(v6::energy_level(HUGE_VAL), std::domain_error);
}

TEST(EnergyV6Model, TreeWalkAndMissingValues) {
  const auto model = v6::parse_model(small_model());
  v6::FeatureRecord r;
  r.values[96] = 0.2;  // onset_rate
  // The prediction is the baseline plus the leaf reached: 1.0 + 2.0 = 3.0 on the left and 1.0 +
  // 5.0 = 6.0 on the right.
  EXPECT_EQ(v6::raw_prediction(*model, r), 3.0);
  r.values[96] = 0.5;  // equal to the threshold goes left
  EXPECT_EQ(v6::raw_prediction(*model, r), 3.0);
  r.values[96] = 0.7;
  EXPECT_EQ(v6::raw_prediction(*model, r), 6.0);
  // NaN compares false with the threshold, so an ordinary comparison would send it right; the
  // missing_left flag has to be looked at first.
  r.values[96] = std::nan("");  // missing_left true
  EXPECT_EQ(v6::raw_prediction(*model, r), 3.0);
  r.values[96] = HUGE_VAL;  // infinities compare as numbers
  EXPECT_EQ(v6::raw_prediction(*model, r), 6.0);

}

TEST(EnergyV6Model, BadFilesAreUnavailableNeverACrash) {
  // Turns the outcome into text so that good and bad models fit in one table. An exception of
  // another type passes through and fails the test, which holds parse_model to a single error
  // type.
  const auto code_of = [](const std::string& bytes) -> std::string {
    try {
      v6::parse_model(bytes);
    } catch (const v6::EnergyV6Unavailable& e) {
      return e.code();
    }
    return "loaded";
  };
  // Node 0 is the split and nodes 1 and 2 are leaves. The lambda below varies the feature and
  // child lists, so each structural case differs from the valid tree in one list.
  const std::string leaf = R"("missing_left":[0,0,0],"leaf":[0,1,1],"value":[0,1,2])";
  const auto tree = [&](const std::string& feature, const std::string& left, const std::string& right) {
    return R"({"schema":"zelto-energy-v6-trees@1","feature_names":["onset_rate"],"baseline":0,"trees":[{"feature":)" +
           feature + R"(,"threshold":[1,0,0],"left":)" + left + R"(,"right":)" + right + "," + leaf + "}]}";
  };
  struct Case { std::string name, bytes, code; };
  // The schema is judged before the other members: an object without one gives model_schema even
  // though its other fields are absent too. Text that is no JSON object gives model_unavailable.
  // The JSON library itself skips a leading byte-order mark, so that case pins a stricter rule.
  // Two leaves of 1e308 are finite, but their sum exceeds the largest double, about 1.8e308, and a
  // single leaf of that size is refused as well.
  const std::vector<Case> cases = {
      {"valid", tree("[0,0,0]", "[1,0,0]", "[2,0,0]"), "loaded"},
      {"wrong schema", small_model("zelto-energy-v6-trees@2"), "model_schema"},
      {"no schema", R"({"trees":[]})", "model_schema"},
      {"byte-order mark", "\xEF\xBB\xBF" + small_model(), "model_unavailable"},
      {"not json", "{", "model_unavailable"},
      {"not an object", "[1]", "model_unavailable"},
      {"missing trees", R"({"schema":"zelto-energy-v6-trees@1","feature_names":[],"baseline":0})", "model_unavailable"},
      {"baseline text", R"({"schema":"zelto-energy-v6-trees@1","feature_names":[],"baseline":"x","trees":[]})",
       "model_unavailable"},
      {"feature index out of range", tree("[3,0,0]", "[1,0,0]", "[2,0,0]"), "model_unavailable"},
      {"negative child", tree("[0,0,0]", "[-1,0,0]", "[2,0,0]"), "model_unavailable"},
      {"child past the end", tree("[0,0,0]", "[1,0,0]", "[9,0,0]"), "model_unavailable"},
      {"cycle to the root", tree("[0,0,0]", "[0,0,0]", "[2,0,0]"), "model_unavailable"},
      {"lists of different lengths", tree("[0,0]", "[1,0,0]", "[2,0,0]"), "model_unavailable"},
      {"fractional index", tree("[0.5,0,0]", "[1,0,0]", "[2,0,0]"), "model_unavailable"},
      // Models that load but cannot give a sound value.
      {"no trees: the baseline for every track",
       R"({"schema":"zelto-energy-v6-trees@1","feature_names":[],"baseline":4.5,"trees":[]})", "model_unavailable"},
      {"a feature the engine does not compute",
       R"({"schema":"zelto-energy-v6-trees@1","feature_names":["onset_rate","nope"],"baseline":0,"trees":[{"feature":[1,0,0],"threshold":[1,0,0],"left":[1,0,0],"right":[2,0,0],)" + leaf + "}]}",
       "model_unavailable"},
      {"leaves that sum to infinity", small_model("zelto-energy-v6-trees@1",
                                                  R"({"feature":[0],"threshold":[0],"left":[0],"right":[0],"missing_left":[0],"leaf":[1],"value":[1e308]})"
                                                  R"(,{"feature":[0],"threshold":[0],"left":[0],"right":[0],"missing_left":[0],"leaf":[1],"value":[1e308]})"),
       "model_unavailable"},
      {"a leaf of 1e308", small_model("zelto-energy-v6-trees@1",
                                      R"({"feature":[0],"threshold":[0],"left":[0],"right":[0],"missing_left":[0],"leaf":[1],"value":[-1e308]})"),
       "model_unavailable"},
      {"a number JSON cannot hold",
       R"({"schema":"zelto-energy-v6-trees@1","feature_names":[],"baseline":1e400,"trees":[]})", "model_unavailable"},
      {"tree without nodes",
       R"({"schema":"zelto-energy-v6-trees@1","feature_names":[],"baseline":0,"trees":[{"feature":[],"threshold":[],"left":[],"right":[],"missing_left":[],"leaf":[],"value":[]}]})",
       "model_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.bytes), c.code) << c.name;

  // A cycle below the root between two split nodes.
  const std::string loop =
      R"({"schema":"zelto-energy-v6-trees@1","feature_names":["onset_rate"],"baseline":0,"trees":[{"feature":[0,0,0],"threshold":[1,1,0],"left":[1,0,0],"right":[2,2,0],"missing_left":[0,0,0],"leaf":[0,0,1],"value":[0,0,1]}]})";
  // Node 0 goes left to node 1, whose left child is node 0 again, so a small value would circle
  // without reaching the leaf. Each index is within range on its own, so a bounds check alone does
  // not catch this.
  EXPECT_EQ(code_of(loop), "model_unavailable");
}

TEST(EnergyV6Model, FileLoadDigestAndRetryAfterFailure) {
  V6TempDir dir;
  const fs::path path = dir.path() / "energy-v6.json";
  v6::ScopedModelFile scoped(path);
  EXPECT_EQ(v6::MODEL_FILE(), path);
  try {
    v6::model_origin();
    FAIL() << "no error for a missing file";
  } catch (const v6::EnergyV6Unavailable& e) {
    EXPECT_EQ(std::string(e.what()), "model_unavailable");
    // The general error keeps the underlying one, so the reason for the failed load is not lost.
    EXPECT_TRUE(e.cause() != nullptr);
  }
  const auto audio = noise(8 * kV6Sr, 0.2f);
  EXPECT_THROW(v6::compute_energy_v6(mono_view<float>(audio), kV6Sr), v6::EnergyV6Unavailable);

  // Put back: the failure was not remembered.
  dir.file("energy-v6.json", small_model());
  const auto origin = v6::model_origin();
  EXPECT_EQ(origin.model_sha256, digest::sha256_file(path));
  EXPECT_EQ(origin.to_json().dump(), R"({"kind":"audio","engine":"zelto-energy-v6","model_sha256":")" +
                                         origin.model_sha256 + "\"}");
  // Eight seconds of audio is enough for a score but too short for a profile, which is written as
  // an explicit null.
  const auto result = v6::compute_energy_v6(mono_view<float>(audio), kV6Sr);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_json().begin().key(), "energy");
  EXPECT_TRUE(result->to_json()["profile"].is_null());

  // Once loaded, both stay: a changed file is not read again in this process.
  dir.file("energy-v6.json", small_model() + "\n");
  EXPECT_EQ(v6::model_sha256(), origin.model_sha256);
}

TEST(EnergyV6Model, SchemaErrorStillHasADigestAndWhitespaceChangesIt) {
  V6TempDir dir;
  const auto path = dir.file("energy-v6.json", small_model("zelto-energy-v6-trees@2"));
  {
    v6::ScopedModelFile scoped(path);
    // The digest covers the raw bytes and must not depend on a successful parse; the same file is
    // refused by _model just below.
    EXPECT_EQ(v6::model_sha256(), digest::sha256_file(path));
    try {
      v6::_model();
      FAIL();
    } catch (const v6::EnergyV6Unavailable& e) {
      EXPECT_EQ(e.code(), "model_schema");
    }
  }
  const auto a = dir.file("a.json", small_model());
  const auto b = dir.file("b.json", small_model() + " ");
  std::string da, db;
  {
    v6::ScopedModelFile scoped(a);
    da = v6::model_sha256();
  }
  {
    v6::ScopedModelFile scoped(b);
    // The scopes follow each other in one process, so entering one must also drop what the last
    // one loaded; otherwise db would repeat da.
    db = v6::model_sha256();
  }
  EXPECT_NE(da, db);
}

TEST(EnergyV6Compute, InputChecksAndProfile) {
  V6TempDir dir;
  v6::ScopedModelFile scoped(dir.file("energy-v6.json", small_model()));
  const auto audio = noise(90 * kV6Sr, 0.2f, 7);
  const std::span<const float> a(audio);
  const auto view = mono_view<float>(a);
  // 176400 samples are exactly 8 * 22050, the shortest accepted input; one sample less gives no
  // value. Unusable audio yields an empty result, whereas a missing model throws.
  EXPECT_TRUE(v6::compute_energy_v6(mono_view<float>(a.first(176400)), kV6Sr));
  EXPECT_FALSE(v6::compute_energy_v6(mono_view<float>(a.first(176399)), kV6Sr));
  EXPECT_FALSE(v6::compute_energy_v6(mono_view<float>(a.first(176400)), 44100));

  auto with_nan = std::vector<float>(audio.begin(), audio.begin() + 200000);
  // 200000 samples are above the minimum length, so the single bad sample is the reason for the
  // empty result.
  with_nan[123456] = std::nanf("");
  EXPECT_FALSE(v6::compute_energy_v6(mono_view<float>(with_nan), kV6Sr));
  with_nan[123456] = INFINITY;
  EXPECT_FALSE(v6::compute_energy_v6(mono_view<float>(with_nan), kV6Sr));

  // Channels first reads as two rows.
  const std::vector<float> two_rows(2 * 200000, 0.1f);
  EXPECT_FALSE(v6::compute_energy_v6(frames_view<float>(two_rows, 200000), kV6Sr));

  // A profile needs 90 seconds, or 1984500 samples. One sample less still gives a score, just
  // without the profile.
  const auto just_under = v6::compute_energy_v6(mono_view<float>(a.first(1984499)), kV6Sr);
  ASSERT_TRUE(just_under);
  EXPECT_FALSE(just_under->profile);
  const auto full = v6::compute_energy_v6(view, kV6Sr);
  ASSERT_TRUE(full && full->profile);
  const auto off = v6::compute_energy_v6(view, kV6Sr, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->profile);
  // Switching the profile off must leave the score itself exactly equal.
  EXPECT_EQ(off->raw, full->raw);
  EXPECT_EQ(off->energy, full->energy);

  // Each part is a start and a length. 1984501 / 3 leaves a remainder of 1, which goes to the
  // first part, and the last part ends at 1323001 + 661500 = 1984501, so nothing is dropped.
  const auto parts = v6::profile_parts(1984501);
  EXPECT_EQ(parts[0], (std::pair<std::size_t, std::size_t>{0, 661501}));
  EXPECT_EQ(parts[1], (std::pair<std::size_t, std::size_t>{661501, 661500}));
  EXPECT_EQ(parts[2], (std::pair<std::size_t, std::size_t>{1323001, 661500}));
}

}  // namespace
