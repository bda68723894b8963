/*
 * Tests the waveform cache at two levels: the pure key and payload functions directly, and
 * get_waveform against a shell script standing in for the engine. The script records its runs and
 * arguments in files beside itself, so a test can tell a cache hit from a new run by counting
 * lines. Each fixture test installs its script first, then calls get_waveform and looks at the
 * result, the run count and the cache folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include "engine_process/fake_engine_test_support.hpp"
#include "engine_process/waveform_cache.hpp"

namespace {

namespace fs = std::filesystem;
using waveform_cache::WaveformError;

// Its path and points need not match the audio or the request under test, since the payload check
// looks at form and not at meaning.
constexpr const char* kPayload =
    R"({"path": "/m/a.mp3", "duration": 1.5, "sample_rate": 44100, "points": 64, "mtime_ms": 5, "size": 9, "peaks": [0.0, 1]})";

class Waveform : public fake_engine::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    audio = (tmp.path() / "Track.MP3").string();
    std::ofstream(audio) << "not really audio";
  }
  // The fake engine counts its runs and answers `answer`.
  void answering(const std::string& answer, const std::string& rest = "") {
    // The run is logged before anything is printed, so failing answers count too. The answer sits
    // inside single quotes in the script and must hold none itself; printf '%s' prints it without
    // adding a newline. `rest` runs last and can set the exit status.
    engine("echo run >> \"$0.runs\"; printf '%s\\n' \"$@\" > \"$0.args\"; printf '%s' '" + answer + "'; " + rest);
  }
  std::size_t runs() {
    const std::string r = read(engine_location::engine_path_candidates(resources()).string() + ".runs");
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), '\n'));
  }
  // Catches WaveformError alone, so an exception of another type fails the test instead of passing
  // as a text.
  std::string error_of(const std::string& path, std::optional<std::uint64_t> points = std::nullopt) {
    try {
      waveform_cache::get_waveform(app, path, points);
    } catch (const WaveformError& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::vector<fs::path> cache_files() {
    std::vector<fs::path> out;
    // With an error code given, a folder that does not exist yields an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "waveforms", ec)) out.push_back(e.path());
    return out;
  }
  std::string audio;
};

TEST(WaveformKey, PointsAndIdentity) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> points[] = {
      {std::nullopt, 1024}, {10, 64}, {5000, 4096}, {64, 64}, {4096, 4096}};
  for (const auto& [in, out] : points) EXPECT_EQ(waveform_cache::effective_points(in), out);
  // The accented letter matters: lower-casing ASCII bytes alone would leave Ú and ú apart.
  const auto k = waveform_cache::cache_key("/Música/A.mp3", 9, 5, 1024);
  EXPECT_EQ(k, waveform_cache::cache_key("/mÚsica/a.MP3", 9, 5, 1024));  // letter case only
  EXPECT_NE(k, waveform_cache::cache_key("/Música/A.mp3", 9, 5, 2048));
  EXPECT_NE(k, waveform_cache::cache_key("/Música/A.mp3", 10, 5, 1024));
  EXPECT_NE(k, waveform_cache::cache_key("/Música/A.mp3", 9, 6, 1024));
  EXPECT_EQ(waveform_cache::cache_file_name(0xabc), "0000000000000abc.json");
}

TEST(WaveformKey, PayloadForm) {
  // Points of 1 pass although requests are clamped to 64 at least: the range belongs to the
  // request, not to the form. 4294967296 is the first sample rate too large for 32 bits.
  const std::pair<std::string, bool> cases[] = {
      {kPayload, true},
      {std::string(kPayload) + "\n  ", true},
      {std::string(kPayload) + " x", false},
      {R"({"path": "/a", "duration": 1, "sample_rate": 1, "points": 1, "mtime_ms": 1, "size": 1, "peaks": [], "extra": 1})",
       true},
      {R"({"path": "/a", "duration": 1, "sample_rate": 1, "points": 1, "mtime_ms": 1, "size": 1})", false},
      {R"({"path": "/a", "duration": 1, "sample_rate": 1, "points": 12.5, "mtime_ms": 1, "size": 1, "peaks": []})", false},
      {R"({"path": "/a", "duration": 1, "sample_rate": 1, "points": -1, "mtime_ms": 1, "size": 1, "peaks": []})", false},
      {R"({"path": "/a", "duration": 1, "sample_rate": 4294967296, "points": 1, "mtime_ms": 1, "size": 1, "peaks": []})",
       false},
      {R"({"path": "/a", "path": "/b", "duration": 1, "sample_rate": 1, "points": 1, "mtime_ms": 1, "size": 1, "peaks": []})",
       false},
      {R"(["/a", 1.5, 44100, 2, 5, 9, [0.5, 1]])", true},
      {R"({"path": 1, "duration": 1, "sample_rate": 1, "points": 1, "mtime_ms": 1, "size": 1, "peaks": ["x"]})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(!waveform_cache::check_payload(text).has_value(), ok) << text;
}

TEST_F(Waveform, EngineOnceThenTheCache) {
  // The added newline must be gone from both the result and the stored file, which are compared
  // with the bare payload.
  answering(std::string(kPayload) + "\n");
  const std::string first = waveform_cache::get_waveform(app, audio, 10);
  EXPECT_EQ(first, kPayload);
  EXPECT_EQ(read(engine_location::engine_path_candidates(resources()).string() + ".args"),
            "waveform\n--path\n" + audio + "\n--points\n64\n");
  ASSERT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(read(cache_files()[0]), kPayload);
  // A path differing in letter case only, same size and time: the cache.
  std::string other = audio;
  // Turns Track.MP3 into Track.mp3, a second file with the same 16 bytes of content.
  other.replace(other.size() - 3, 3, "mp3");
  std::ofstream(other) << "not really audio";
  struct stat st{};
  ::stat(audio.c_str(), &st);
  // Copied after the write above, which would otherwise leave a newer modification time and so
  // another key.
  const ::timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, other.c_str(), times, 0);
  EXPECT_EQ(waveform_cache::get_waveform(app, other, 10), kPayload);
  EXPECT_EQ(runs(), 1u);
  // Another resolution is another file; a changed file another run.
  waveform_cache::get_waveform(app, audio, std::nullopt);
  EXPECT_EQ(runs(), 2u);
  // Grows the file from 16 to 20 bytes, so the key changes even if both writes fall in the same
  // millisecond. The earlier cache files stay, which makes three in the end.
  std::ofstream(audio, std::ios::app) << "more";
  waveform_cache::get_waveform(app, audio, std::nullopt);
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(cache_files().size(), 3u);
}

TEST_F(Waveform, DamagedCacheIsRewritten) {
  answering(kPayload);
  waveform_cache::get_waveform(app, audio, 64);
  const fs::path file = cache_files().at(0);
  // Valid JSON with members missing, so it is the form check that must turn it down, not the
  // parser.
  std::ofstream(file, std::ios::trunc) << R"({"path": "/a", "duration": 1})";
  EXPECT_EQ(waveform_cache::get_waveform(app, audio, 64), kPayload);
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(read(file), kPayload);
}

TEST_F(Waveform, FailuresAndTheirTexts) {
  EXPECT_TRUE(error_of((tmp.path() / "missing.mp3").string()).starts_with("No se pudo leer el audio para waveform: "));
  EXPECT_FALSE(fs::exists(data()));  // nothing touched before the file was read
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error": "Audio no encontrado: /x"})", "Audio no encontrado: /x"},
      {"garbage", "Waveform devolvió JSON inválido: "},
      {R"({"path": "/a", "points": 12.5})", "Waveform payload inválido: "},
      {R"({"error": 5})", "Waveform payload inválido: "},
  };
  // No failure leaves a cache file, so the same audio and resolution reach the engine again in
  // each round.
  for (const auto& [answer, prefix] : cases) {
    answering(answer);
    EXPECT_TRUE(error_of(audio).starts_with(prefix)) << answer << " -> " << error_of(audio);
  }
  engine("echo '  usage: zelto_cli waveform --path P  ' >&2; exit 2");
  EXPECT_EQ(error_of(audio), "Waveform error: usage: zelto_cli waveform --path P");
  // Killed by a signal with nothing on stderr, so just the prefix remains. The ulimit keeps a core
  // file from being written.
  engine("ulimit -c 0; kill -SEGV $$");
  EXPECT_EQ(error_of(audio), "Waveform error: ");
  EXPECT_TRUE(cache_files().empty());
  // With the program gone the failure comes from starting it, hence a different prefix.
  fs::remove(engine_location::engine_path_candidates(resources()));
  EXPECT_TRUE(error_of(audio).starts_with("No se pudo generar waveform: "));
}

}  // namespace
