// Two DJs' exports into one djay Pro library at once: two real engine
// processes with the same home folder, started together again and again, in
// both library layouts (one database file with a rollback journal, and the
// write-ahead log djay itself keeps). After every pair the library is read
// back: it passes SQLite's integrity check, every playlist an export answered
// as saved is in it, and every refusal is true (its playlist is absent and
// the other export of the pair wrote the library meanwhile).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = djay_library_fixtures;
using json = nlohmann::json;
using audio_fixtures::TempDir;

constexpr int kPairs = 50;

json export_playlist(const fs::path& home, const fs::path& set, const std::string& name) {
  subprocess::Options o;
  o.timeout = std::chrono::seconds(60);
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string()};
  const auto r = subprocess::run({ZELTO_CLI_PROGRAM, "export", "--data", set.string(), "--format", "djay-playlist",
                                  "--name", name, "--folder", home.string()},
                                 o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
}

std::vector<std::string> integrity(const fs::path& db) {
  sqlite3* c = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(c);
  return rows;
}

}  // namespace

namespace djay_library_fixtures {
void PrintTo(Journal journal, std::ostream* out) { *out << (journal == Journal::wal ? "write-ahead log" : "rollback journal"); }
}  // namespace djay_library_fixtures

class TwoDjayWriters : public testing::TestWithParam<fx::Journal> {};

TEST_P(TwoDjayWriters, EverySavedPlaylistStaysAndEveryRefusalIsTrue) {
  TempDir dir;
  const fs::path home = dir.file("home");
  const auto lib = fx::make_library(home / "Music/djay/djay Media Library", 6, 1, GetParam());
  const fs::path set = dir.file("set.json");
  std::ofstream(set) << json{{"ordered", {{{"path", fx::track_path(0)}}, {{"path", fx::track_path(1)}}}}}.dump();
  std::vector<std::string> saved = fx::playlist_names(lib.db);
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const std::array<std::string, 2> names = {"A" + std::to_string(pair), "B" + std::to_string(pair)};
    std::array<json, 2> answers;
    // The second export starts 0 to 30 ms after the first, so that every
    // step of one meets every step of the other somewhere in the loop.
    const auto lag = std::chrono::milliseconds((pair * 7) % 31);
    std::thread first([&] { answers[0] = export_playlist(home, set, names[0]); });
    std::this_thread::sleep_for(lag);
    answers[1] = export_playlist(home, set, names[1]);
    first.join();

    EXPECT_EQ(integrity(lib.db), std::vector<std::string>{"ok"});
    const std::vector<std::string> now = fx::playlist_names(lib.db);
    int wrote = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      const json& a = answers[i];
      ASSERT_TRUE(a.is_object()) << a;
      const bool present = std::find(now.begin(), now.end(), names[i]) != now.end();
      if (a.value("success", false)) {
        EXPECT_EQ(a["playlist_name"], names[i]);
        EXPECT_TRUE(present) << "answered as saved, but not in the library: " << a;
        saved.push_back(names[i]);
        ++wrote;
      } else {
        // The one true refusal here: the other export held the library for
        // longer than a writer waits. Nothing of this one was written.
        EXPECT_EQ(a["code"], "export_in_progress") << a;
        EXPECT_FALSE(present) << "refused, but in the library: " << a;
      }
    }
    EXPECT_GE(wrote, 1) << "both refused, yet neither wrote the library: " << answers[0] << answers[1];
    std::vector<std::string> held = now, answered = saved;
    std::sort(held.begin(), held.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(held, answered) << "the library holds playlists no export answered as saved";
    if (testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TwoDjayWriters, testing::Values(fx::Journal::rollback, fx::Journal::wal),
                         [](const testing::TestParamInfo<fx::Journal>& info) {
                           return info.param == fx::Journal::wal ? std::string("WriteAheadLog")
                                                                 : std::string("RollbackJournal");
                         });
