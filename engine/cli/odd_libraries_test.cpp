// The engine's readers of the DJ libraries (connector-status, dj-playlists)
// on libraries that are damaged or are not what a library is: every answer
// says what the library is (ready, malformed, unreadable), at once, never a
// retryable failure of the machine and never a hang.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "cli/cli_test_support.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"

namespace odd_libraries {
namespace {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
namespace rfx = rekordbox_library_fixtures;
using Json = nlohmann::ordered_json;

// A temporary HOME (with a temporary folder of its own for the readers'
// snapshots) in which the engine is asked about one brand.
class Home {
 public:
  Home() : home_("HOME", dir_.path().string()), tmp_("TMPDIR", (dir_.path() / "tmp").string()) {
    fs::create_directories(dir_.path() / "tmp");
  }
  fs::path path() const { return dir_.path(); }

  // The brand's status record, or its playlists line; the engine is given a
  // deadline, so that a reader that blocks fails the test instead of hanging it.
  Json answer(const std::string& command, const std::string& brand) const {
    const fs::path request = dir_.file(command + "-request.json");
    std::ofstream(request) << R"({"schema":"zelto.)" << command << R"(-request@1","brands":[")" << brand << "\"]}";
    const auto r = cli_test::run_engine({command, "--request-file", request.string()}, std::chrono::seconds(30));
    EXPECT_FALSE(r.timed_out) << command << " " << brand << " gave no answer";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = cli_test::json_lines(r.out);
    EXPECT_EQ(lines.size(), 2u) << r.out;
    if (lines.empty()) return Json();
    return command == "connector-status" ? lines[0]["status"] : lines[0];
  }

 private:
  audio_fixtures::TempDir dir_;
  audio_fixtures::ScopedEnv home_, tmp_;
};

const char* const kCommands[] = {"connector-status", "dj-playlists"};

// One bit flipped in each page of a small rekordbox library in turn: each
// answer of both commands is ready (a page nothing reads) or the library's
// damage, never an I/O failure to retry.
TEST(OddLibraries, EveryDamagedPageOfAnEncryptedLibraryIsAnsweredAsDamage) {
  rfx::ScopedKey key;
  Home home;
  const fs::path dir = home.path() / "Library/Pioneer/rekordbox";
  rfx::Options options;
  options.tracks = 4;
  options.playlists = 2;
  options.playlist_file = false;  // the database alone says what the library is
  const fs::path db = rfx::make_library(dir, options);
  for (const char* command : kCommands) {
    ASSERT_EQ(home.answer(command, "rekordbox")["state"], "ready") << command;
  }
  const std::string sound = dfx::file_bytes(db);
  const auto page_size = static_cast<std::size_t>(rfx::settings().page_size);
  ASSERT_EQ(sound.size() % page_size, 0u);
  ASSERT_GE(sound.size() / page_size, 8u) << "the library spans several pages";
  std::set<std::string> seen;
  for (std::size_t page = 0; page < sound.size() / page_size; ++page) {
    std::string damaged = sound;
    damaged[page * page_size + page_size / 2] ^= 0x10;
    audio_fixtures::write_file(db, damaged);
    for (const char* command : kCommands) {
      const Json a = home.answer(command, "rekordbox");
      SCOPED_TRACE(std::string(command) + ", page " + std::to_string(page + 1) + ": " + a.dump());
      const std::string state = a.value("state", "");
      const bool damage = state == "error" && a["code"] == "malformed";
      // The first page holds what the key is checked against: damage there
      // cannot be told from a key that does not open the library.
      const bool locked = page == 0 && state == "error" && a["code"] == "unlock_failed";
      EXPECT_TRUE(state == "ready" || damage || locked);
      if (command == std::string("connector-status")) { EXPECT_EQ(a["retryable"], false); }
      seen.insert(state == "ready" ? "ready" : a["code"].get<std::string>());
    }
  }
  EXPECT_TRUE(seen.count("malformed")) << "some damage is met";
}

// A FIFO at a library's name (as no DJ program makes one): each reader
// refuses it at once as unreadable, without opening it for a read that
// would wait for a writer. VirtualDJ's lists are files of their own: a FIFO
// among them is named as a list that cannot be read, and the others are
// still read.
TEST(OddLibraries, AFifoAtALibrarysNameIsUnreadableAtOnce) {
  struct Case {
    const char* brand;
    const char* file;  // below the home
    const char* command;
    const char* state;
    const char* code;  // null: none
  };
  const Case cases[] = {
      {"serato", "Library/Application Support/Serato/Library/master.sqlite", "connector-status", "error", "unreadable"},
      {"serato", "Library/Application Support/Serato/Library/master.sqlite", "dj-playlists", "error", "unreadable"},
      {"djay", "Music/djay/djay Media Library.djayMediaLibrary/MediaLibrary.db", "connector-status", "error",
       "unreadable"},
      {"djay", "Music/djay/djay Media Library.djayMediaLibrary/MediaLibrary.db", "dj-playlists", "error", "unreadable"},
      {"rekordbox", "Library/Pioneer/rekordbox/master.db", "connector-status", "error", "unreadable"},
      {"rekordbox", "Library/Pioneer/rekordbox/master.db", "dj-playlists", "error", "unreadable"},
      {"virtualdj", "Library/Application Support/VirtualDJ/database.xml", "connector-status", "error", "unreadable"},
      {"virtualdj", "Library/Application Support/VirtualDJ/MyLists/Warmup.vdjfolder", "dj-playlists", "ready", nullptr},
  };
  rfx::ScopedKey key;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + c.command + ", a FIFO at " + c.file);
    Home home;
    const fs::path fifo = home.path() / c.file;
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path track = home.path() / "Music" / "a.mp3";
    fs::create_directories(track.parent_path());
    audio_fixtures::write_file(track, "x");
    if (std::string(c.brand) == "virtualdj") {
      audio_fixtures::write_file(fifo.parent_path() / "Sound.vdjfolder",
                                 "<VirtualFolder><song path=\"" + track.string() + "\" idx=\"0\"/></VirtualFolder>");
    }
    const Json a = home.answer(c.command, c.brand);
    EXPECT_EQ(a["state"], c.state) << a.dump();
    EXPECT_EQ(a["code"], c.code ? Json(c.code) : Json()) << a.dump();
    if (std::string(c.command) == "dj-playlists" && std::string(c.brand) == "virtualdj") {
      ASSERT_EQ(a["playlists"].size(), 1u) << a.dump();
      EXPECT_EQ(a["playlists"][0]["name"], "Sound");
      EXPECT_EQ(a["warnings"], Json::array({"unreadable_playlists"})) << a.dump();
      EXPECT_EQ(a["unreadable_playlists"], Json::array({{{"id", fifo.string()}, {"name", "Warmup"}, {"folder", ""}}}))
          << a.dump();
    }
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
  }
}

}  // namespace
}  // namespace odd_libraries
