// The engine-backed commands against the real engine program of this build
// (found through the development fallback), on a short generated track.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/subprocess.hpp"
#include "engine_process/danceability_cache.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "engine_process/preview_store.hpp"
#include "engine_process/set_commands.hpp"
#include "engine_process/waveform_cache.hpp"
#include "shell/headless_app.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Skipping in SetUp keeps the test body from running, so a build without the engine reports
// skipped tests, not failures. The track is made afresh for each test by the ffmpeg found on the
// PATH, and a failed run ends the test there with its error output.
class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto engine = engine_location::development_engine();
    if (!engine || !fs::exists(*engine)) GTEST_SKIP() << "the engine program of this build is not built";
    track = (tmp.path() / "Señal 1.wav").string();
    // A 220 Hz tone whose loudness falls away and starts again each half second: 4 s at 22050 Hz,
    // so 88200 samples with 8 attacks, at a steady 120 per minute.
    const auto r = subprocess::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc='0.8*sin(2*PI*220*t)*exp(-8*mod(t,0.5))':d=4:s=22050", track});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Declared before `app`, whose data folder lies inside it: members are built in this order and
  // destroyed in reverse, so the folder outlives the app.
  scratch_dir::ScratchDir tmp;
  headless_app::HeadlessApp app{tmp.path() / "data", false};
  std::string track;
};

// The decoder of the run-time layout (in a development build, the source
// tree's resources) comes first on the PATH the engine is started with, and
// it decodes the engine's way.
TEST_F(RealEngine, ShippedDecoderComesFirstOnTheEnginesPath) {
  const char* source = std::getenv("ZELTO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path tools = fs::path(source) / "resources" / "tools" / "ffmpeg";
  ASSERT_TRUE(fs::is_regular_file(tools / "ffmpeg")) << "scripts/setup.sh builds the decoder at " << tools;

  const auto cmd = engine_launch::engine_command(app, *engine_location::development_engine(), std::nullopt);
  std::optional<std::string> path;
  for (const std::string& e : cmd.environment())
    if (e.starts_with("PATH=")) path = e.substr(5);
  ASSERT_TRUE(path.has_value());
  const fs::path first = path->substr(0, path->find(':'));
  // Compares the folders themselves, so a symbolic link or another spelling of the same path
  // passes.
  EXPECT_TRUE(fs::equivalent(first, tools)) << *path;

  const auto r = subprocess::run({(first / "ffmpeg").string(), "-v", "error", "-nostdin", "-i", track, "-t", "90", "-ac",
                                  "1", "-ar", "22050", "-f", "f32le", "pipe:1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Mono 32-bit floats: 4 s x 22050 x 4 bytes = 352800 bytes exactly. The 90 s limit does not cut
  // so short a track.
  EXPECT_EQ(r.out.size(), 4u * 22050u * sizeof(float));
}

TEST_F(RealEngine, WaveformDanceabilityPreviewCatalogAndExport) {
  const json wave = json::parse(waveform_cache::get_waveform(app, track, 64));
  EXPECT_EQ(wave["path"], track);
  EXPECT_EQ(wave["points"], 64);
  ASSERT_EQ(wave["peaks"].size(), 64u);
  EXPECT_NEAR(wave["duration"].get<double>(), 4.0, 0.05);
  // Peaks are scaled to the loudest one: the tone stays within 0.8, yet the top must be exactly
  // 1.0. The size check above has to be an ASSERT, since the maximum of an empty list could not be
  // dereferenced.
  EXPECT_EQ(*std::max_element(wave["peaks"].begin(), wave["peaks"].end()), 1.0);

  const auto scores = danceability_cache::danceability_for_paths(app, {track});
  ASSERT_EQ(scores.count(track), 1u);
  // A path can be answered without a score, so the range from 1 to 10 is checked just when there
  // is one.
  if (scores.at(track)) {
    EXPECT_GE(*scores.at(track), 1.0);
    EXPECT_LE(*scores.at(track), 10.0);
  }

  json tracks = json::array();
  for (int i = 0; i < 12; ++i)
    tracks.push_back({{"path", "/m/" + std::to_string(i) + ".mp3"}, {"title", "T" + std::to_string(i)},
                      {"bpm", 120 + i}, {"camelot", std::to_string(1 + i % 12) + "A"}, {"energy", 4 + i % 5}});
  // Taken before the track without a key joins the list: the catalogue gets 12 tracks, the preview
  // 13.
  const std::string keyed = json{{"tracks", tracks}}.dump();
  tracks.push_back({{"path", "/m/no-key.mp3"}, {"title", "No key"}, {"bpm", 120}, {"energy", 5}});
  const std::string payload = json{{"tracks", tracks}}.dump();
  const json preview = json::parse(set_commands::preview_set(app, payload, "peak", std::nullopt));
  EXPECT_GE(preview["total"].get<int>(), 1);
  EXPECT_GE(preview["rejected_count"].get<int>(), 1);  // the track without a key at least
  EXPECT_EQ(preview["total"].get<int>() + preview["rejected_count"].get<int>(), 13);
  EXPECT_EQ(preview["mode"], "peak");
  EXPECT_LE(preview["stats"]["energy_curve"].size(), 6u);

  const json catalog = json::parse(set_commands::analyze_catalog(app, keyed));
  EXPECT_EQ(catalog["total_tracks"], 12);
  EXPECT_TRUE(catalog.contains("camelot_distribution"));

  const json set = {{"ordered", json::array({{{"path", track}, {"title", "Señal"}, {"bpm", 120}, {"camelot", "8A"},
                                              {"energy", 5}}})}};
  const json exported =
      json::parse(set_commands::export_set(app, set.dump(), "m3u8", "Noche uno", tmp.path().string()));
  // A reply without `success` counts as a failure here, and the ASSERT stops before `path` is read
  // from such a reply.
  ASSERT_TRUE(exported.value("success", false)) << exported.dump();
  EXPECT_TRUE(fs::exists(exported["path"].get<std::string>()));
  // Set options outside the engine's choices are the caller's bad argument,
  // refused before the engine runs.
  set_commands::VexloModeConfig bad;
  bad.bpmTolerance = "loose";
  try {
    set_commands::preview_set(app, payload, "peak", bad);
    ADD_FAILURE() << "accepted";
  } catch (const set_commands::CommandError& e) {
    EXPECT_EQ(e.code(), "invalid_args");
    // `rfind` from position 0 tests for a prefix, so the list of accepted values after it may
    // change freely.
    EXPECT_EQ(std::string(e.what()).rfind("invalid args `config.bpmTolerance` for command `preview_set`: ", 0), 0u) << e.what();
  }
}

// A library larger than any the engine once refused, with crowd psychology:
// the preview places it, and the stored result holds every placed track.
TEST_F(RealEngine, PreviewsAWholeLibraryWithCrowdPsychology) {
  static const char* const kLetters[] = {"A", "B"};
  json tracks = json::array();
  // The values cycle to cover their ranges: bpm 118.0 to 131.9, 24 keys, energy 2 to 9,
  // danceability 1 to 10. Track 13, for example, has bpm 118 + (481 % 140) / 10 = 124.1, key 2B,
  // energy 5 and danceability 10.
  for (int i = 0; i < 6000; ++i)
    tracks.push_back({{"path", "/m/" + std::to_string(i) + ".mp3"},
                      {"title", "T" + std::to_string(i)},
                      {"bpm", 118 + (i * 37) % 140 / 10.0},
                      {"camelot", std::to_string(1 + i % 12) + kLetters[i / 12 % 2]},
                      {"energy", 2 + (i * 7) % 8},
                      {"danceability", 1 + (i * 3) % 10}});
  set_commands::VexloModeConfig crowd;
  crowd.useCrowdPsychology = true;
  const std::string payload = json{{"tracks", tracks}}.dump();
  const json preview = json::parse(set_commands::preview_set(app, payload, "full", crowd));
  // Up to 999 tracks may be turned away, as long as the counts still add up to 6000.
  EXPECT_GT(preview["total"].get<int>(), 5000);
  EXPECT_EQ(preview["total"].get<int>() + preview["rejected_count"].get<int>(), 6000);
  const json stored = preview_store::stored_set_result(preview["preview_id"].get<std::string>());
  EXPECT_EQ(stored["ordered"].size(), preview["total"].get<std::size_t>());
}

}  // namespace
