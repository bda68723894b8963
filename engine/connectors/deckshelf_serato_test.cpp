/*
 * Tests the Serato connector from finding the database to the finished records. Path and drive
 * root rules are checked on small inputs first, then the probe and the loader run over whole
 * SQLite files built in temporary folders. Results are compared as full records or as short
 * failure codes, and a guard created before the reads is checked after them.
 */
#include "connectors/deckshelf_serato.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/platform.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using deckbridge::ConnectorRecord;
using deckshelf::Row;
using deckshelf::Value;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;
using library_fixtures::LibraryGuard;
using library_fixtures::make_sqlite;

// Builds a Row without a database. Names and values are filled in step, so the name at one
// position belongs to the value at the same position, which lookups by column name depend on.
Row make_row(std::vector<std::pair<std::string, Value>> cells) {
  auto names = std::make_shared<std::vector<std::string>>();
  Row row;
  for (auto& [n, v] : cells) {
    names->push_back(n);
    row.values.push_back(v);
  }
  row.names = names;
  return row;
}

// Reduces an outcome to one string so that tests can compare it with EXPECT_EQ. Exceptions of
// other types are not caught here and fail the test.
std::string code_of_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    return e.code();
  } catch (const deckbridge::StoreSqliteError& e) {
    // Keeps the primary SQLite code and drops the extended part: 526 (SQLITE_CANTOPEN_ISDIR) &
    // 0xFF is 14, SQLITE_CANTOPEN.
    return "sqlite:" + std::to_string(e.result_code() & 0xFF);
  }
  return "none";
}

TEST(SeratoDiscovery, CandidatesAndChoice) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  const fs::path lib = home.path() / "Library" / "Application Support" / "Serato" / "Library";
  EXPECT_EQ(deckshelf::_serato_library_candidates(),
            (std::vector<fs::path>{lib / "master.sqlite", lib / "root.sqlite"}));
  {
    platform::ScopedOverride win("win32");
    // An empty variable must lead to the same folder as an unset one, under the home directory.
    ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(deckshelf::_serato_library_candidates().at(0),
              home.path() / "AppData" / "Local" / "Serato" / "Library" / "master.sqlite");
    // Set while the first override is still alive. Locals are destroyed in reverse order, so the
    // two are undone from the inside out.
    ScopedEnv local2("LOCALAPPDATA", "/la");
    EXPECT_EQ(deckshelf::_serato_library_candidates().at(1), fs::path("/la/Serato/Library/root.sqlite"));
  }
  EXPECT_EQ(deckshelf::discover_serato_store(), std::nullopt);
  fs::create_directories(lib);
  // The table's content is irrelevant, because discovery looks only at which files exist and reads
  // no schema.
  make_sqlite(lib / "root.sqlite", "CREATE TABLE x(a);");
  EXPECT_EQ(deckshelf::discover_serato_store(), lib / "root.sqlite");
  EXPECT_EQ(deckshelf::discover_serato_store(std::vector<fs::path>{}), lib / "root.sqlite");
  // With both files present the earlier candidate wins, so root.sqlite is no longer chosen.
  make_sqlite(lib / "master.sqlite", "CREATE TABLE x(a);");
  EXPECT_EQ(deckshelf::discover_serato_store(), lib / "master.sqlite");
  const fs::path a = home.file("a"), b = home.file("b"), c = home.file("c");
  audio_fixtures::write_file(c, "");
  // Here only c exists, and an empty file is enough. Once a is written as well, the first in the
  // list is taken.
  EXPECT_EQ(deckshelf::discover_serato_store(std::vector<fs::path>{a, b, c}), c);
  audio_fixtures::write_file(a, "");
  EXPECT_EQ(deckshelf::discover_serato_store(std::vector<fs::path>{a, b, c}), a);
}

TEST(SeratoPaths, RecordPathFromRowsAndRoots) {
  // Three situations for a location id: 2 has a root, 3 has an empty one and 9, used below, has
  // none. With the last two a relative path comes back unchanged.
  const deckshelf::LocationRoots roots = {{Value(std::int64_t{2}), "/Volumes/USB/"}, {Value(std::int64_t{3}), ""}};
  using Cells = std::vector<std::pair<std::string, Value>>;
  const Value none = std::monostate{};
  // The id 2.0 finds the root stored under integer 2. A blank or https file_path gives no path
  // although portable_id is usable, whereas NULL or empty text moves on to the next column.
  // "C:x.mp3" has no separator after the colon and is joined to the root, while the share path
  // "\\nas\share\a.mp3" is absolute and ignores it.
  const std::vector<std::pair<Cells, std::optional<std::string>>> rows = {
      {{{"file_path", std::string("C:\\Music\\a.mp3")}}, "C:\\Music\\a.mp3"},
      {{{"file_path", std::string("file:///Users/dj/My%20Music/a.mp3")}}, "/Users/dj/My Music/a.mp3"},
      {{{"file_path", none}, {"portable_id", std::string("Music/a.mp3")}, {"location_id", std::int64_t{2}}},
       "/Volumes/USB/Music/a.mp3"},
      {{{"portable_id", std::string("\\Music\\a.mp3")}, {"location_id", 2.0}}, "/Volumes/USB/Music/a.mp3"},
      {{{"portable_id", std::string("../x/a.mp3")}, {"location_id", std::int64_t{2}}}, "../x/a.mp3"},
      {{{"portable_id", std::string("Music/a.mp3")}, {"location_id", std::int64_t{9}}}, "Music/a.mp3"},
      {{{"portable_id", std::string("Music/a.mp3")}, {"location_id", std::int64_t{3}}}, "Music/a.mp3"},
      {{{"portable_id", std::string("Music/a.mp3")}}, "Music/a.mp3"},
      {{{"file_path", std::string("   ")}, {"portable_id", std::string("Music/a.mp3")}}, std::nullopt},
      {{{"file_path", std::string("https://x/a.mp3")}, {"portable_id", std::string("/m/a.mp3")}}, std::nullopt},
      {{{"file_path", std::string("")}, {"file_name", std::string("a #1?.mp3")}}, "a #1?.mp3"},
      {{{"bpm", 120.0}}, std::nullopt},
      {{{"file_path", none}, {"portable_id", none}, {"file_name", std::string("")}}, std::nullopt},
      {{{"file_path", std::string("C:x.mp3")}, {"location_id", std::int64_t{2}}}, "/Volumes/USB/C:x.mp3"},
      {{{"file_path", std::string("\\\\nas\\share\\a.mp3")}, {"location_id", std::int64_t{2}}}, "\\\\nas\\share\\a.mp3"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::_serato_record_path(make_row(rows[i].first), roots), rows[i].second);
  }
}

TEST(SeratoPaths, LocationRootsFromTheConnectionTable) {
  TempDir dir;
  make_sqlite(dir.file("lib.sqlite"),
              "CREATE TABLE connection(location_id INTEGER, database_uri TEXT);"
              "INSERT INTO connection VALUES"
              " (1, 'file:///Volumes/USB%20Stick/_Serato_/Library/location.sqlite'),"
              " (2, 'E:\\_Serato_\\Library\\location.sqlite'),"
              " (3, '/Volumes/Other/_SERATO_/LIBRARY/LOCATION.SQLITE'),"
              " (4, '/Volumes/Other/notes.txt'),"
              " (5, 'smb://nas/_Serato_/Library/location.sqlite'),"
              " (6, NULL),"
              " (2, '/Volumes/Later/_Serato_/Library/location.sqlite');");
  auto db = deckshelf::open_readonly_sqlite(dir.file("lib.sqlite"));
  const auto roots = deckshelf::_serato_location_roots(db.get(), deckshelf::table_names(db.get()));
  // Location 1 has its %20 decoded, and 3 shows that the suffix matches in capitals. Id 2 occurs
  // twice, so its later root replaces "E:/" while it keeps second place. Rows 4, 5 and 6 yield
  // nothing: a different file name, a URI that is not a local file, and NULL.
  const deckshelf::LocationRoots expected = {{Value(std::int64_t{1}), "/Volumes/USB Stick/"},
                                             {Value(std::int64_t{2}), "/Volumes/Later/"},
                                             {Value(std::int64_t{3}), "/Volumes/Other/"}};
  EXPECT_EQ(roots, expected);
  // The caller's table list decides: the database does have a connection table, but it is not
  // queried when the list omits it.
  EXPECT_TRUE(deckshelf::_serato_location_roots(db.get(), {"asset"}).empty());
  make_sqlite(dir.file("nouri.sqlite"), "CREATE TABLE connection(location_id INTEGER, path TEXT);");
  auto db2 = deckshelf::open_readonly_sqlite(dir.file("nouri.sqlite"));
  // The table exists but has no database_uri column, which gives an empty result and no exception.
  EXPECT_TRUE(deckshelf::_serato_location_roots(db2.get(), {"connection"}).empty());
}

// Columns declared without a type keep a value as inserted, so bpm can hold a real, text or a blob
// in different rows, and the loader meets each form as stored. Location 2 is the one drive with a
// root.
const char kAssetSchema[] =
    "CREATE TABLE asset(id INTEGER PRIMARY KEY, file_name TEXT, file_path TEXT, portable_id TEXT, bpm, key,"
    " file_size, location_id INTEGER, length_ms, length_sec);"
    "CREATE TABLE connection(location_id INTEGER, database_uri TEXT);"
    "INSERT INTO connection VALUES (2, '/Volumes/USB/_Serato_/Library/location.sqlite');";

TEST(SeratoRecords, LoadsEveryUsableRowAndLeavesTheLibraryUntouched) {
  TempDir dir;
  const fs::path db = dir.file("master.sqlite");
  make_sqlite(db, std::string(kAssetSchema) +
                      "INSERT INTO asset(file_path, portable_id, bpm, key, file_size, location_id, length_ms, length_sec)"
                      " VALUES"
                      " ('/m/a.mp3', NULL, 128.004, '8a', 245.0, NULL, 0, 215.5),"          // 1
                      " ('/m/b.mp3', NULL, 0, 'Am', 0, NULL, 215000, 999),"                 // 2: bpm refused
                      " ('/m/c.mp3', NULL, 500, NULL, -5, NULL, NULL, NULL),"               // skipped
                      " (NULL, 'Music/d.mp3', '124', 'F#m', '1024', 2, 'x', 'inf'),"        // 3: relative
                      " ('   ', '/m/e.mp3', 120, '1A', NULL, NULL, NULL, NULL),"            // skipped
                      " ('tidal://123', NULL, 120, '1A', NULL, NULL, NULL, NULL),"          // skipped
                      " ('/m/a.mp3', NULL, 99.5, X'00ff', 1e300, NULL, 9e18, -1),"          // 4: duplicate path
                      " (NULL, NULL, 120, '1A', NULL, NULL, NULL, NULL),"                   // skipped
                      " ('/m/bad\xff\nname #?%.mp3', NULL, 300, 'Zm', 77, NULL, 1, NULL);");  // 5
  LibraryGuard guard(dir.path());
  const auto records = deckshelf::load_serato_records(db);
  const std::string s = deckshelf::kSeratoSource;
  // Nine rows go in and five come out, in row order. The duplicate path is kept as a record of its
  // own.
  std::vector<ConnectorRecord> expected(5);
  // 128.004 is rounded to 128.0 and "8a" is raised to "8A". The length_ms of 0 is not positive, so
  // 215.5 seconds gives 215500.
  expected[0] = {"/m/a.mp3", 128.0, "8A", 245, 215500, std::nullopt, s, s, {}};
  // Tempo 0 is refused, so bpm and its source are both unset, while "Am" becomes "8A" with its
  // source. The valid 215000 ms takes precedence over the 999 seconds.
  expected[1] = {"/m/b.mp3", std::nullopt, "8A", std::nullopt, 215000, std::nullopt, std::nullopt, s, {}};
  // Numbers stored as text are accepted for tempo and size. Neither 'x' nor 'inf' is a usable
  // length, so the duration stays unset.
  expected[2] = {"/Volumes/USB/Music/d.mp3", 124.0, "11A", 1024, std::nullopt, std::nullopt, s, s, {}};
  // The blob is no key and 1e300 does not fit a 64-bit integer, but 9e18 lies below the limit of
  // about 9.22e18 and is kept.
  expected[3] = {"/m/a.mp3", 99.5, std::nullopt, std::nullopt, 9000000000000000000, std::nullopt, s, std::nullopt, {}};
  // A tempo of 300 is the highest accepted. The path holds a byte that is not valid UTF-8 and a
  // newline, and both must come through unchanged.
  expected[4] = {"/m/bad\xff\nname #?%.mp3", 300.0, std::nullopt, 77, 1, std::nullopt, s, std::nullopt, {}};
  EXPECT_EQ(records, expected);
  // Eight of the nine rows have a non-blank path column; only the row with no path at all is left
  // out. The probe counts the tidal row and the row with bpm 500, which the loader drops.
  EXPECT_EQ(deckshelf::probe_serato_readiness(db), (std::pair<std::int64_t, bool>{8, true}));
  guard.expect_unchanged();
}

TEST(SeratoRecords, SchemaChoicesAndEmptyTables) {
  TempDir dir;
  // For a case that expects a failure, readiness and records are never compared, because the call
  // throws first.
  struct Case {
    const char* name;
    std::string sql;
    std::string failure;  // "none" when it loads
    std::pair<std::int64_t, bool> readiness;
    std::size_t records;
  };
  // An asset table is chosen by name alone: when it has no bpm or key, the call fails even though
  // history_entry beside it would do. Blank paths give {0, true}, since the table has rows but
  // none is usable. In the last case the probe reports one row and the loader none, because a
  // tempo of 0 is refused.
  const std::vector<Case> cases = {
      {"empty asset", "CREATE TABLE asset(file_path, bpm, key);", "none", {0, false}, 0},
      {"blank paths", "CREATE TABLE asset(file_path, portable_id, bpm); INSERT INTO asset VALUES (NULL,'',1),('  ',NULL,2);",
       "none", {0, true}, 0},
      {"history only", "CREATE TABLE history_entry(file_name, key); INSERT INTO history_entry VALUES ('a.mp3','5A');",
       "none", {1, true}, 1},
      {"asset without values beside history",
       "CREATE TABLE asset(file_path, file_size); CREATE TABLE history_entry(file_path, bpm);"
       "INSERT INTO history_entry VALUES ('/a.mp3', 120);",
       "unsupported_schema", {0, false}, 0},
      {"asset without paths", "CREATE TABLE asset(title, bpm);", "unsupported_schema", {0, false}, 0},
      {"no track table", "CREATE TABLE other(file_path, bpm);", "unsupported_schema", {0, false}, 0},
      {"key only, zero tempo column missing",
       "CREATE TABLE asset(file_path, bpm); INSERT INTO asset VALUES ('/a.mp3', 0);", "none", {1, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir.file(std::string(c.name) + ".sqlite");
    make_sqlite(db, c.sql);
    // Created after make_sqlite, so that the new file belongs to the state it compares against.
    LibraryGuard guard(dir.path());
    // The inner comparison sits inside the lambda, so a throw skips it and is reported as a code
    // by the outer one.
    EXPECT_EQ(code_of_failure([&] { EXPECT_EQ(deckshelf::probe_serato_readiness(db), c.readiness); }), c.failure);
    EXPECT_EQ(code_of_failure([&] { EXPECT_EQ(deckshelf::load_serato_records(db).size(), c.records); }), c.failure);
    guard.expect_unchanged();
  }
  const fs::path keyonly = dir.file("keyonly.sqlite");
  make_sqlite(keyonly, "CREATE TABLE asset(file_name, key); INSERT INTO asset VALUES ('a.mp3', '5A');");
  const auto recs = deckshelf::load_serato_records(keyonly);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].camelot, "5A");
  EXPECT_EQ(recs[0].key_source, "serato-library");
  EXPECT_FALSE(recs[0].bpm);
  // The source is set only along with its value, so a track with just a key has no tempo source.
  EXPECT_FALSE(recs[0].bpm_source);
}

TEST(SeratoRecords, BadFilesFailWithTheDatabaseError) {
  TempDir dir;
  // Filler text has no SQLite header, so the file is reported as not being a database.
  audio_fixtures::write_file(dir.file("text.sqlite"), std::string(8192, 'z'));
  make_sqlite(dir.file("locked.sqlite"), std::string(kAssetSchema) + "INSERT INTO asset(file_path, bpm) VALUES ('/a', 120);");
  LibraryGuard guard(dir.path());
  const std::string notadb = "sqlite:" + std::to_string(SQLITE_NOTADB);
  EXPECT_EQ(code_of_failure([&] { deckshelf::probe_serato_readiness(dir.file("text.sqlite")); }), notadb);
  EXPECT_EQ(code_of_failure([&] { deckshelf::load_serato_records(dir.file("text.sqlite")); }), notadb);
  EXPECT_EQ(code_of_failure([&] { deckshelf::load_serato_records(dir.file("missing.sqlite")); }),
            "sqlite:" + std::to_string(SQLITE_CANTOPEN));
  // Checked before the writer below starts, because its transaction works on a file in the same
  // folder.
  guard.expect_unchanged();
  {
    // Another program holds the write lock: the read fails soon with "busy", it does not hang.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("locked.sqlite").c_str(), &writer), SQLITE_OK);
    // The exclusive transaction stays open during the load, which is what makes the read fail.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE asset SET bpm = 121;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(code_of_failure([&] { deckshelf::load_serato_records(dir.file("locked.sqlite")); }),
              "sqlite:" + std::to_string(SQLITE_BUSY));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
  }
  // After the rollback the same file loads again, and the tempo is 120, not the uncommitted 121.
  EXPECT_EQ(deckshelf::load_serato_records(dir.file("locked.sqlite")).at(0).bpm, 120.0);
}

}  // namespace
