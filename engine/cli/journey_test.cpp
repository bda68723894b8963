// The engine alone, as a DJ's road through it: analyse a folder of generated
// music, build a set from what the analysis reported, and export that set in
// every file format; each written file is read back with a reader of our own
// and must hold the set's tracks in the set's order.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_test_support.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/playlist_readers.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string write_json(const fs::path& file, const json& value) {
  audio_fixtures::write_file(file, value.dump());
  return file.string();
}

json only_answer(const subprocess::Result& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = cli_test::json_lines(r.out);
  EXPECT_EQ(lines.size(), 1u) << r.out;
  return lines.empty() ? json() : lines.front();
}

TEST(JourneyEngine, AnalyseBuildAndExportEveryFileFormat) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  // VirtualDJ has been opened once: its folder and database exist.
  fs::create_directories(home.file("Documents/VirtualDJ"));
  audio_fixtures::write_file(home.file("Documents/VirtualDJ/database.xml"), "<VirtualDJ_Database/>");
  const fs::path music = home.path() / "Music" / "Journey";
  fs::create_directories(music);
  // Five short tracks at close tempi, in keys a fifth apart.
  const std::vector<std::pair<double, int>> pieces{{120, 0}, {122, 7}, {124, 5}, {121, 2}, {123, 10}};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 20.0)),
                            music, "Pista " + std::to_string(i + 1) + ".mp3");

  // Analyse: every track comes back with a tempo, a key and an energy.
  const auto analysed = cli_test::run_engine({"analyze", "--folder", music.string()}, 300s);
  ASSERT_EQ(analysed.exit_code, 0) << analysed.err;
  const auto lines = cli_test::json_lines(analysed.out);
  ASSERT_FALSE(lines.empty());
  const json done = lines.back();
  ASSERT_EQ(done["event"], "done") << analysed.out;
  ASSERT_EQ(done["tracks"].size(), pieces.size()) << done.dump();
  for (const auto& t : done["tracks"]) {
    SCOPED_TRACE(t.dump());
    EXPECT_GT(t["bpm"].get<double>(), 100.0);
    EXPECT_FALSE(t["camelot"].get<std::string>().empty());
    EXPECT_TRUE(t.contains("energy"));
  }

  // Build: the set holds the analysed tracks, in an order of its own.
  const json built =
      only_answer(cli_test::run_engine({"build", "--data", write_json(home.file("tracks.json"), done["tracks"])}));
  ASSERT_GE(built["ordered"].size(), 3u) << built.dump();
  std::vector<std::string> order;
  std::map<std::string, json> by_path;
  for (const auto& t : built["ordered"]) {
    order.push_back(t["path"]);
    by_path[t["path"]] = t;
  }
  const std::string set_file = write_json(home.file("set.json"), json{{"ordered", built["ordered"]}});

  // Export in every file format and read each file back.
  const fs::path out = home.path() / "Exports";
  fs::create_directories(out);
  const std::string volume_relative_prefix = music.string().substr(1) + "/";
  for (const std::string format : {"m3u8", "rekordbox", "serato", "djay", "virtualdj"}) {
    SCOPED_TRACE(format);
    const json answer = only_answer(cli_test::run_engine(
        {"export", "--data", set_file, "--format", format, "--name=Journey " + format, "--folder", out.string()}));
    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["tracks_exported"], order.size());
    const fs::path written = answer["path"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(written)) << written;
    const std::string bytes = cli_test::read_text(written);
    std::vector<std::string> paths;
    if (format == "m3u8" || format == "rekordbox") {
      EXPECT_EQ(written.parent_path(), out);
      for (const auto& e : playlist_readers::read_m3u8(bytes)) {
        paths.push_back(e.path);
        // Each entry names the set's own tempo and key for its track.
        const json& t = by_path[e.path];
        EXPECT_NE(e.info.find("Camelot:" + t["camelot"].get<std::string>()), std::string::npos) << e.info;
        EXPECT_EQ(e.info.rfind("-1,BPM:", 0), 0u) << e.info;
      }
    } else if (format == "serato" || format == "djay") {
      // Serato's folder did not exist: the crate goes to the one in the
      // user's music folder, named relative to the volume.
      EXPECT_EQ(written.parent_path(), home.path() / "Music/_Serato_/Subcrates");
      for (const auto& p : playlist_readers::read_crate(bytes)) {
        EXPECT_EQ(p.rfind(volume_relative_prefix, 0), 0u) << p;
        paths.push_back("/" + p);
      }
    } else {
      EXPECT_EQ(written.parent_path(), home.path() / "Documents/VirtualDJ/MyLists");
      paths = playlist_readers::read_vdjfolder(bytes);
    }
    EXPECT_EQ(paths, order);
  }
  // The djay crate is registered in Serato's crate order file.
  const std::string order_file =
      playlist_readers::utf16be_to_utf8(cli_test::read_text(home.path() / "Music/_Serato_/neworder.pref"));
  EXPECT_NE(order_file.find("Journey djay"), std::string::npos) << order_file;
}

}  // namespace
