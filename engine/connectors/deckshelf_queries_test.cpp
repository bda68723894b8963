#include "connectors/deckshelf_queries.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "connectors/deckshelf_serato.hpp"
#include "testutil/anlz_fixtures.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using deckshelf::LibraryResult;
using deckshelf::Value;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;
using library_fixtures::LibraryGuard;
using library_fixtures::make_sqlite;
using nlohmann::ordered_json;

// A temporary HOME with private TMPDIR and the rekordbox key settings.
struct Home {
  TempDir home, tmp;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv t{"TMPDIR", tmp.path().string()};
  ScopedEnv key{"ZELTO_REKORDBOX_KEY", std::string("k")};
  ScopedEnv iter{"ZELTO_REKORDBOX_KDF_ITER", std::string("2")};
  deckshelf::ScopedQueryMemo memo{true, 0};  // fixtures are fresh: trust their status at once
  fs::path music = home.path() / "Music";
  Home() { fs::create_directories(music); }
  fs::path track(const std::string& name, std::size_t size) const {
    audio_fixtures::write_file(music / name, std::string(size, 'x'));
    return music / name;
  }
};

// Counts the record loads of one reader while it lives.
struct CountingLoads {
  std::shared_ptr<std::atomic<int>> serato = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> rekordbox = std::make_shared<std::atomic<int>>(0);
  deckbridge::Readers wrapped = [this] {
    auto r = deckbridge::readers();
    auto s = r.load_serato_records;
    r.load_serato_records = [s, n = serato](const fs::path& p) {
      ++*n;
      return s(p);
    };
    auto k = r.load_rekordbox_records;
    r.load_rekordbox_records = [k, n = rekordbox](const fs::path& m, const std::optional<fs::path>& a,
                                                  const std::string& plat) {
      ++*n;
      return k(m, a, plat);
    };
    return r;
  }();
  deckbridge::ScopedReaders guard{wrapped};
};

TEST(OneTrackQueries, SeratoMatchesExactlyOrByNameAndKeepsTheReadWhileUnchanged) {
  Home env;
  const fs::path lib = env.home.path() / "Library/Application Support/Serato/Library";
  fs::create_directories(lib);
  const fs::path a = env.track("a.mp3", 100), b = env.track("Moved - 5A.mp3", 300);
  auto write_db = [&](int bpm) {
    make_sqlite(lib / "master.sqlite",
                "CREATE TABLE asset(file_path, bpm, key, file_size);"
                "INSERT INTO asset VALUES ('" + a.string() + "', " + std::to_string(bpm) + ", '8A', 100),"
                " ('/elsewhere/Moved.mp3', 128, '', 300), ('/x/gone.mp3', 120, '1A', NULL);");
  };
  write_db(124);
  CountingLoads loads;
  LibraryGuard guard(lib);
  EXPECT_EQ(deckshelf::_query_serato_library(a.string()), (LibraryResult{124.0, "serato-library", {}, "8A", "serato-library"}));
  // Same file name elsewhere, corroborated by size; the empty key stays out.
  EXPECT_EQ(deckshelf::_query_serato_library(b.string()), (LibraryResult{128.0, "serato-library"}));
  // A file that is gone is still matched by its exact path, without a size.
  EXPECT_EQ(deckshelf::_query_serato_library("/x/gone.mp3").camelot, "1A");
  EXPECT_TRUE(deckshelf::_query_serato_library(env.track("other.mp3", 5).string()).empty());
  EXPECT_EQ(*loads.serato, 1);  // one library read served every lookup
  guard.expect_unchanged();

  write_db(126);  // the library changed: the next lookup reads it again
  EXPECT_EQ(deckshelf::_query_serato_library(a.string()).bpm, 126.0);
  EXPECT_EQ(*loads.serato, 2);
  {
    deckshelf::ScopedQueryMemo off(false);
    deckshelf::_query_serato_library(a.string());
    deckshelf::_query_serato_library(a.string());
  }
  EXPECT_EQ(*loads.serato, 4);
  fs::remove(lib / "master.sqlite");
  EXPECT_TRUE(deckshelf::_query_serato_library(a.string()).empty());
}

TEST(OneTrackQueries, VirtualDjGivesTheAlternativeTempo) {
  Home env;
  const fs::path db = env.home.path() / "Documents/VirtualDJ/database.xml";
  fs::create_directories(db.parent_path());
  const fs::path a = env.track("a.mp3", 10);
  audio_fixtures::write_file(db, "<VirtualDJ_Database><Song FilePath=\"" + a.string() +
                                     "\"><Scan AltBpm=\"0.25\" Key=\"1A\"/></Song></VirtualDJ_Database>");
  EXPECT_EQ(deckshelf::_query_virtualdj_library(a.string()),
            (LibraryResult{std::nullopt, std::nullopt, 240.0, "1A", "virtualdj-database"}));
  audio_fixtures::write_file(db, "<VirtualDJ_Database><Song FilePath=\"" + a.string() +
                                     "\"><Scan Bpm=\"0.5\"/></Song></VirtualDJ_Database>");
  EXPECT_EQ(deckshelf::_query_virtualdj_library(a.string()), (LibraryResult{120.0, "virtualdj-database"}));
  audio_fixtures::write_file(db, "<VirtualDJ_Database><Song");
  EXPECT_THROW(deckshelf::_query_virtualdj_library(a.string()), deckbridge::StoreXmlError);
}

std::string grid(unsigned tempo) {
  return anlz_fixtures::file({anlz_fixtures::pqtz({{1, tempo, 0}, {2, tempo, 500}})});
}

TEST(OneTrackQueries, RekordboxConnectorRoadAndKeptReads) {
  Home env;
  const fs::path folder = env.home.path() / "Library/Pioneer/rekordbox";
  fs::create_directories(folder);
  const fs::path a = env.track("a.mp3", 10), b = env.track("b.mp3", 20);
  const fs::path dat = folder / "b.DAT";
  audio_fixtures::write_file(dat, grid(12500));
  const auto s = cipher_fixtures::fast_settings();
  cipher_fixtures::write_database(folder / "master.db",
                                  "CREATE TABLE DjmdContent(FolderPath TEXT, BPM INTEGER, KeyName TEXT);"
                                  "INSERT INTO DjmdContent VALUES ('" + a.string() + "', 12800, NULL),"
                                  " ('" + b.string() + "', NULL, 'Am');",
                                  "k", s);
  make_sqlite(folder / "networkAnalyze6.db", "CREATE TABLE manage_tbl(SongFilePath, AnalyzeFilePath);"
                                             "INSERT INTO manage_tbl VALUES ('" + b.string() + "', '" + dat.string() + "');");
  CountingLoads loads;
  EXPECT_EQ(deckshelf::_query_rekordbox_library(a.string()), (LibraryResult{128.0, "rekordbox-master"}));
  EXPECT_EQ(deckshelf::_query_rekordbox_library(b.string()),
            (LibraryResult{125.0, "rekordbox-gridfile", std::nullopt, "8A", "rekordbox-master"}));
  EXPECT_EQ(*loads.rekordbox, 1);
  // An analysis file the read used changed: the read is not reused.
  audio_fixtures::write_file(dat, grid(12600) + "");
  fs::last_write_time(dat, fs::last_write_time(dat) + std::chrono::seconds(5));
  EXPECT_EQ(deckshelf::_query_rekordbox_library(b.string()).bpm, 126.0);
  EXPECT_EQ(*loads.rekordbox, 2);
  EXPECT_TRUE(deckshelf::_query_rekordbox_library(env.track("c.mp3", 1).string()).empty());
  EXPECT_EQ(library_fixtures::count_entries_with_prefix(env.tmp.path(), "zelto-rb-"), 0);
  // A library that cannot be unlocked is an error for the caller, not an empty answer.
  ScopedEnv wrong("ZELTO_REKORDBOX_KEY", std::string("nope"));
  deckshelf::clear_query_memo();
  try {
    deckshelf::_query_rekordbox_library(a.string());
    ADD_FAILURE() << "no failure";
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    EXPECT_EQ(e.code(), "unlock_failed");
  }
}

TEST(OneTrackQueries, RekordboxFallbackRoadWithoutALibrary) {
  Home env;
  deckshelf::_reset_rekordbox_master_cache();
  const fs::path folder = env.home.path() / "Library/Application Support/Pioneer/rekordbox";
  fs::create_directories(folder);
  const fs::path a = env.track("a.mp3", 10);
  const fs::path dat = folder / "a.DAT";
  audio_fixtures::write_file(dat, grid(13000));
  // The first candidate is not a database and is skipped; the second lists the file twice.
  fs::create_directories(env.home.path() / "Library/Pioneer/rekordbox");
  audio_fixtures::write_file(env.home.path() / "Library/Pioneer/rekordbox/networkAnalyze6.db", std::string(4096, 'z'));
  make_sqlite(folder / "networkAnalyze6.db", "CREATE TABLE manage_tbl(ID, SongFilePath, AnalyzeFilePath);"
                                             "INSERT INTO manage_tbl VALUES (1, '" + a.string() + "', '" + dat.string() + "'),"
                                             " (2, '" + a.string() + "', '/nowhere.DAT');");
  EXPECT_EQ(deckshelf::_query_rekordbox_library(a.string()), (LibraryResult{130.0, "rekordbox-gridfile"}));
  EXPECT_TRUE(deckshelf::_query_rekordbox_library(env.track("b.mp3", 1).string()).empty());
  deckshelf::_reset_rekordbox_master_cache();
}

TEST(SourcePolicy, ResolvesOnlyTheNamedLibrariesInFixedOrder) {
  Home env;
  const auto empty = deckshelf::_resolve_external_metadata("/m/a.mp3", {std::string("audio"), std::string("mixedinkey")});
  EXPECT_EQ(empty.dump(), "{}");
  const auto three = deckshelf::_resolve_external_metadata(
      "/m/a.mp3", {std::string("djay"), std::string("Serato"), std::string("serato_"), std::string("rekordbox"),
                   std::string("whatever")});
  std::vector<std::string> keys;
  for (auto it = three.begin(); it != three.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"serato", "rekordbox", "djay"}));
  EXPECT_EQ(three["serato"].dump(), "{}");
  deckshelf::_reset_rekordbox_master_cache();
}

TEST(SourcePolicy, ChoiceTables) {
  const ordered_json ext = ordered_json::parse(
      R"({"serato": {}, "virtualdj": {"bpm": 128.0}, "rekordbox": {"bpm": 128.0, "bpm_source": null, "camelot": ""},
          "djay": {"energy": 7}})");
  using B = deckshelf::BpmChoice;
  using O = std::optional<std::string>;
  const std::optional<double> none;
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("djay"), ext, 124.0, none, none, O(), O(), O()),
            (B{none, "missing-djay"}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("serato"), ext, 124.0, none, none, "tag", O(), O()), (B{124.0, "tag"}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("serato"), ext, 124.0, none, none, O(), O(), O()),
            (B{124.0, "tag-fallback"}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("mixedInKey"), ext, 124.0, 125.0, none, O(), O(), O()),
            (B{124.0, "mixedinkey-tag"}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("virtualdj"), ext, none, none, none, O(), O(), O()),
            (B{128.0, "virtualdj"}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("rekordbox"), ext, none, none, none, O(), O(), O()), (B{128.0, O()}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("audio"), ext, 0.0, 1.0, 99.0, O(), O(), "zelto"), (B{99.0, "zelto"}));
  EXPECT_EQ(deckshelf::_choose_bpm_for_source(std::string("serato"), ext, 0.0, none, none, O(), O(), O()), (B{0.0, "tag-fallback"}));

  using K = deckshelf::KeyChoice;
  EXPECT_EQ(deckshelf::_choose_key_for_source(std::string("mixedinkey"), ext, "5A", "8A", O(), O(), O(), O()),
            (K{"8A", "mixedinkey-filename"}));
  EXPECT_EQ(deckshelf::_choose_key_for_source(std::string("rekordbox"), ext, "", O(), O(), O(), O(), O()),
            (K{"?", "low_confidence"}));
  EXPECT_EQ(deckshelf::_choose_key_for_source(std::string("audio"), ext, "1A", O(), "11B", O(), O(), O()), (K{"11B", O()}));
  EXPECT_EQ(deckshelf::_choose_key_for_source(std::string("djay"), ext, "1A", O(), O(), O(), O(), O()),
            (K{O(), "missing-djay"}));

  using E = deckshelf::EnergyChoice;
  EXPECT_EQ(deckshelf::_choose_energy_for_source(std::string("serato"), ext, 7.0, 3.0), (E{7.0, "tag-fallback"}));
  EXPECT_EQ(deckshelf::_choose_energy_for_source(std::string("audio"), ext, 7.0, 3.0), (E{3.0, "audio"}));
  EXPECT_EQ(deckshelf::_choose_energy_for_source(std::string("djay"), ext, none, none), (E{7.0, "djay"}));
  EXPECT_THROW(deckshelf::_choose_bpm_for_source(std::string("serato"), ordered_json::parse(R"({"serato": 1})"), none,
                                                 none, none, O(), O(), O()),
               std::invalid_argument);
}

TEST(LegacyProbes, AnswersFromTheConnectorStatus) {
  Home env;
  auto r = deckshelf::probe_rekordbox();
  EXPECT_EQ(r.dump(), R"({"brand":"rekordbox","found":false,"state":"not_found","code":null,"reason":"rekordbox library not found"})");
  const fs::path lib = env.home.path() / "Library/Application Support/Serato/Library";
  fs::create_directories(lib);
  make_sqlite(lib / "root.sqlite", "CREATE TABLE asset(file_path, bpm); INSERT INTO asset VALUES ('/a.mp3', 120);");
  make_sqlite(lib / "master.sqlite", "CREATE TABLE asset(file_path, bpm);");
  EXPECT_EQ(deckshelf::probe(std::string("SERATO")).dump(),
            R"({"brand":"serato","found":true,"state":"empty","code":null,"store":")" + (lib / "master.sqlite").string() +
                R"(","tracks":0})");
  make_sqlite(lib / "master.sqlite", "CREATE TABLE other(a);");
  r = deckshelf::probe(std::string("serato"));
  EXPECT_EQ(r["state"], "error");
  EXPECT_EQ(r["code"], "unsupported_schema");
  EXPECT_EQ(r["reason"], "Connector store schema is unsupported.");
  EXPECT_FALSE(r.contains("store"));
  EXPECT_EQ(deckshelf::probe(std::string("Winamp")).dump(), R"({"brand":"Winamp","found":false,"reason":"unsupported dj brand"})");
  EXPECT_EQ(deckshelf::probe(std::string("mixedinkey"))["reason"], "unsupported dj brand");
  EXPECT_EQ(deckshelf::probe(std::string("djay-pro"))["brand"], "djay");
}

}  // namespace
