// A DJ's road through an AI client on the real programs: the npm MCP client
// drives `zelto-key --mcp`, which starts the application under a private X
// server; the application analyses a folder of generated music with the
// engine, builds a set and exports it. The test reads the written files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mcp_client_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/playlist_readers.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_bytes(const fs::path& file) { return gui_harness::read_text(file); }

TEST(JourneyMcp, AnalyseBuildAndExportThroughAnAiClient) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  const fs::path music = home.path() / "Music" / "Journey";
  const fs::path sets = home.path() / "Sets";
  fs::create_directories(music);
  fs::create_directories(sets);
  // Four short tracks at close tempi, in neighbouring keys.
  const std::vector<std::pair<double, int>> pieces{{120, 0}, {122, 7}, {124, 5}, {121, 2}};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 20.0)),
                            music, "Tema " + std::to_string(i + 1) + ".mp3");

  const auto r = mcp_client_test::run_client("journey.mjs", home.path(), {music.string(), sets.string()},
                                             std::chrono::seconds(600));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json replies = Json::parse(r.out);

  // Analysis: every track, each with its danceability.
  const Json& analysis = replies["analysis"];
  ASSERT_EQ(analysis["tracks"].size(), pieces.size()) << analysis.dump();
  for (const auto& t : analysis["tracks"]) {
    ASSERT_TRUE(t.contains("danceability") && t["danceability"].is_number()) << t.dump();
    EXPECT_GE(t["danceability"].get<double>(), 1.0);
    EXPECT_LE(t["danceability"].get<double>(), 10.0);
  }
  EXPECT_EQ(analysis["summary"]["danceability"]["measured"], pieces.size());

  // The set: not empty, its statistics beside its tracks.
  const Json& set = replies["built"]["sets"][0];
  ASSERT_GE(set["track_count"].get<int>(), 3) << set.dump();
  ASSERT_EQ(set["tracks"].size(), set["track_count"].get<std::size_t>());
  EXPECT_FALSE(set["bpm_range"].is_null());
  std::vector<std::string> order;
  for (const auto& t : set["tracks"]) order.push_back(t["path"]);

  // The M3U8 playlist in the chosen folder holds the set's tracks in order.
  const Json& m3u = replies["m3u"]["result"];
  EXPECT_EQ(m3u["tracks_exported"], order.size());
  const fs::path playlist = m3u["path"].get<std::string>();
  EXPECT_EQ(playlist.parent_path(), sets);
  std::vector<std::string> listed;
  for (const auto& e : playlist_readers::read_m3u8(read_bytes(playlist))) listed.push_back(e.path);
  EXPECT_EQ(listed, order);

  // The Serato crate goes to the crate folder in the user's music folder,
  // created for it, with the same tracks in the same order.
  const Json& serato = replies["serato"]["result"];
  ASSERT_EQ(serato["success"], true) << serato.dump();
  const fs::path crate = serato["path"].get<std::string>();
  EXPECT_EQ(crate.parent_path(), home.path() / "Music/_Serato_/Subcrates");
  std::vector<std::string> crated;
  for (const auto& p : playlist_readers::read_crate(read_bytes(crate))) crated.push_back("/" + p);
  EXPECT_EQ(crated, order);
}

}  // namespace
