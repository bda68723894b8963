/*
 * Drives the cache's open, upgrade and recovery against real SQLite files in temporary folders. A
 * test usually prepares a file or folder, opens it through open_analysis_cache with a fixed
 * folder, and then inspects the schema, the rows, the file names on disk or the captured error
 * output. Braced blocks matter throughout: they close one connection before the next step touches
 * the file, since an open connection would keep its locks and log alive. The last two tests need
 * rights or kernel features that some machines lack, and skip themselves there.
 */
#include "store/analysis_cache.hpp"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <vector>

#include "core/lock_probe_test_support.hpp"
#include "store/store_test_support.hpp"
#include "support/child_test_support.hpp"

namespace {

using store_test::TempDir;

// One row of table_info, reduced to what the schema checks compare.
struct Column {
  std::string name;
  bool not_null;
};

std::vector<Column> columns(sqlite_db::Connection& db, const std::string& table) {
  sqlite_db::Statement st(db, "PRAGMA table_info(" + table + ")");
  std::vector<Column> out;
  while (st.step()) out.push_back({st.column_text(1), st.column_int(3) != 0});
  return out;
}

// Looks the object up in SQLite's own catalogue. An aggregate without GROUP BY yields one row even
// when nothing matches, so the result of step() needs no check and a missing object reads as 0.
bool exists(sqlite_db::Connection& db, const std::string& type, const std::string& name) {
  sqlite_db::Statement st(db, "SELECT count(*) FROM sqlite_master WHERE type=?1 AND name=?2");
  st.bind(1, std::string_view(type));
  st.bind(2, std::string_view(name));
  st.step();
  return st.column_int(0) == 1;
}

// All 29 columns, in the order in which a fresh CREATE TABLE lists them. A new column in the
// schema has to be added here at the same position, or the fresh-folder test fails on order alone.
const std::vector<std::string> kFullColumns{
    "path", "mtime", "size", "analyzer_version", "title", "bpm", "camelot", "key", "energy", "bpm_source",
    "key_source", "conflict", "is_extended", "first_beat", "analyzed_at", "trust_tags", "source_policy",
    "energy_src", "bpm_alt", "bpm_conf", "key_conf", "energy_conf", "bpm_ver", "key_ver", "energy_ver",
    "camelot_alt", "energy_profile", "rhythm", "categorical"};

std::vector<std::string> names(const std::vector<Column>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.push_back(c.name);
  return out;
}

// The path is captured by value because callers pass temporaries such as tmp / "file" / "sub",
// which are gone by the time the cache asks for its folder.
analysis_cache::AppDataDir dir_of(const std::filesystem::path& p) {
  return [p] { return p; };
}

TEST(AnalysisCacheOpen, FreshFolderGetsBothTablesAndIndices) {
  TempDir tmp;
  // Neither level exists yet, so the open has to create both before SQLite can create the file.
  auto app = tmp / "app" / "data";
  auto db = analysis_cache::open_analysis_cache(dir_of(app));
  EXPECT_TRUE(std::filesystem::exists(app / "analysis_cache.db"));
  EXPECT_EQ(names(columns(db, "track_analysis")), kFullColumns);
  EXPECT_EQ(names(columns(db, "track_analysis_fields")),
            (std::vector<std::string>{"path", "field", "mtime_ns", "size", "analyzer_version", "field_version",
                                      "trust_tags", "policy_source", "source", "value_json", "origin_json",
                                      "updated_at"}));
  for (const char* idx : {"idx_analyzer_version", "idx_analysis_fields_identity", "idx_analysis_fields_origin"}) {
    EXPECT_TRUE(exists(db, "index", idx)) << idx;
  }
  // The row has a value for each of the 12 columns and no NULL where one is forbidden, so 'tempo'
  // is the one thing left to refuse: the CHECK admits bpm, key and energy.
  EXPECT_FALSE(db.try_exec("INSERT INTO track_analysis_fields VALUES ('p','tempo',1,1,'v8',1,0,'a','a','{}',NULL,1)"))
      << "the field check must refuse unknown field names";
  // Write-ahead log with normal syncing: a track's commit does not sync the file.
  sqlite_db::Statement mode(db, "PRAGMA journal_mode");
  mode.step();
  EXPECT_EQ(mode.column_text(0), "wal");
  // Unlike the journal mode, which is stored in the file, this setting belongs to the connection.
  // It has to be read through the connection that the open returned; another one would show its
  // own default.
  sqlite_db::Statement sync(db, "PRAGMA synchronous");
  sync.step();
  EXPECT_EQ(sync.column_int(0), 1);  // NORMAL
  std::error_code ec;
  // A first open must succeed directly, not by way of recovery, which would leave a renamed file
  // behind.
  int broken = 0;
  for (auto& e : std::filesystem::directory_iterator(app, ec)) {
    if (e.path().filename().string().find("broken") != std::string::npos) ++broken;
  }
  EXPECT_EQ(broken, 0);
}

// The cache lists the user's music: owner-only, also when an earlier
// version left it readable, and also when it had to be replaced.
TEST(AnalysisCacheOpen, TheFileIsPrivate) {
  TempDir tmp;
  auto app = tmp / "app";
  const auto file = app / "analysis_cache.db";
  // Reads the status anew at each call, so after a replacement it sees the new file under the same
  // name. The mask includes the set-id and sticky bits, which must be clear too.
  const auto mode = [&] { return std::filesystem::status(file).permissions() & std::filesystem::perms::all; };
  { auto db = analysis_cache::open_analysis_cache(dir_of(app)); }
  EXPECT_EQ(mode(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Makes the existing file readable by group and others; the next open has to narrow it to 0600
  // again, not just create new files that way.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  { auto db = analysis_cache::open_analysis_cache(dir_of(app)); }
  EXPECT_EQ(mode(), std::filesystem::perms(0600));
  std::filesystem::remove(file);
  std::ofstream(file) << "not a database, but long enough to be read as a header by SQLite.................";
  // The foreign file is made readable on purpose: if its mode were carried over to the
  // replacement, the check below would see 0644.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  { auto db = analysis_cache::open_analysis_cache(dir_of(app)); }  // moved aside and created anew
  EXPECT_EQ(mode(), std::filesystem::perms(0600));
}

// Every older layout of the summary table, made by SQL as those versions did.
struct OldSchema {
  // Shown by SCOPED_TRACE, so a failure inside the loop tells which layout it belongs to.
  const char* name;
  // Written without a closing semicolon; the tests add one when they join it to the insert.
  const char* create;
  // Gives values by position without a column list, so their number and order must follow the
  // CREATE beside it.
  const char* insert;
  // True for the layouts that go through the table rebuild, which loses the values of columns it
  // does not copy; false for those that just gain columns.
  bool energy_not_null;
};

// The columns common to all layouts hold the same values in each (mtime 100, size 2000, bpm 124.0,
// energy 6.0), so one set of expectations serves the whole loop.
// LaterColumnsAreAppendedInOrderWithDefaults picks its layout by index 2, so new entries belong at
// the end.
const OldSchema kOldSchemas[] = {
    {"first_layout_energy_not_null",
     "CREATE TABLE track_analysis (path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL,"
     " analyzer_version TEXT NOT NULL, title TEXT NOT NULL, bpm REAL NOT NULL, camelot TEXT NOT NULL,"
     " key TEXT NOT NULL DEFAULT '', energy REAL NOT NULL, bpm_source TEXT NOT NULL DEFAULT '',"
     " key_source TEXT NOT NULL DEFAULT '', conflict INTEGER NOT NULL DEFAULT 0,"
     " is_extended INTEGER NOT NULL DEFAULT 0, analyzed_at INTEGER NOT NULL)",
     "INSERT INTO track_analysis VALUES ('/m/a.mp3', 100, 2000, 'v5', 'A', 124.0, '8A', 'Am', 6.0, 'audio',"
     " 'audio', 1, 0, 1700000000)",
     true},
    {"trust_and_first_beat_energy_not_null",
     "CREATE TABLE track_analysis (path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL,"
     " analyzer_version TEXT NOT NULL, title TEXT NOT NULL, bpm REAL NOT NULL, camelot TEXT NOT NULL,"
     " key TEXT NOT NULL DEFAULT '', energy REAL NOT NULL, bpm_source TEXT NOT NULL DEFAULT '',"
     " key_source TEXT NOT NULL DEFAULT '', conflict INTEGER NOT NULL DEFAULT 0,"
     " is_extended INTEGER NOT NULL DEFAULT 0, first_beat REAL DEFAULT NULL, analyzed_at INTEGER NOT NULL,"
     " trust_tags INTEGER NOT NULL DEFAULT 0, source_policy TEXT NOT NULL DEFAULT '',"
     " energy_src TEXT DEFAULT NULL, bpm_ver INTEGER NOT NULL DEFAULT 0)",
     "INSERT INTO track_analysis VALUES ('/m/a.mp3', 100, 2000, 'v6', 'A', 124.0, '8A', 'Am', 6.0, 'audio',"
     " 'audio', 1, 0, 0.25, 1700000000, 1, 'bpm=audio', 'audio', 7)",
     true},
    {"nullable_energy_without_later_columns",
     "CREATE TABLE track_analysis (path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL,"
     " analyzer_version TEXT NOT NULL, title TEXT NOT NULL, bpm REAL NOT NULL, camelot TEXT NOT NULL,"
     " key TEXT NOT NULL DEFAULT '', energy REAL DEFAULT NULL, bpm_source TEXT NOT NULL DEFAULT '',"
     " key_source TEXT NOT NULL DEFAULT '', conflict INTEGER NOT NULL DEFAULT 0,"
     " is_extended INTEGER NOT NULL DEFAULT 0, analyzed_at INTEGER NOT NULL)",
     "INSERT INTO track_analysis VALUES ('/m/a.mp3', 100, 2000, 'v7', 'A', 124.0, '8A', 'Am', 6.0, 'audio',"
     " 'audio', 1, 0, 1700000000)",
     false},
    {"all_but_rhythm_and_categorical",
     "CREATE TABLE track_analysis (path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL,"
     " analyzer_version TEXT NOT NULL, title TEXT NOT NULL, bpm REAL NOT NULL, camelot TEXT NOT NULL,"
     " key TEXT NOT NULL DEFAULT '', energy REAL DEFAULT NULL, bpm_source TEXT NOT NULL DEFAULT '',"
     " key_source TEXT NOT NULL DEFAULT '', conflict INTEGER NOT NULL DEFAULT 0,"
     " is_extended INTEGER NOT NULL DEFAULT 0, first_beat REAL DEFAULT NULL, analyzed_at INTEGER NOT NULL,"
     " trust_tags INTEGER NOT NULL DEFAULT 0, source_policy TEXT NOT NULL DEFAULT '',"
     " energy_src TEXT DEFAULT NULL, bpm_alt REAL DEFAULT NULL, bpm_conf REAL DEFAULT NULL,"
     " key_conf REAL DEFAULT NULL, energy_conf REAL DEFAULT NULL, bpm_ver INTEGER NOT NULL DEFAULT 0,"
     " key_ver INTEGER NOT NULL DEFAULT 0, energy_ver INTEGER NOT NULL DEFAULT 0,"
     " camelot_alt TEXT DEFAULT NULL, energy_profile TEXT DEFAULT NULL)",
     "INSERT INTO track_analysis VALUES ('/m/a.mp3', 100, 2000, 'v7', 'A', 124.0, '8A', 'Am', 6.0, 'audio',"
     " 'audio', 1, 0, 0.25, 1700000000, 1, 'bpm=audio', 'audio', 62.0, 0.9, 0.8, 0.7, 7, 6, 7, '9A', '[5.0]')",
     false},
};

// Another command opens the cache while an analysis run writes into it: the
// run's connection keeps the shared lock that tells another process's SQLite
// it is not the last one (which would then fold and remove the log under it).
TEST(AnalysisCacheOpen, OpeningAgainLeavesAnOpenConnectionsLocksInPlace) {
  TempDir tmp;
  auto app = tmp / "app";
  auto run = analysis_cache::open_analysis_cache(dir_of(app));
  // Holds the write lock during the second open. That open must get through without it: on a
  // current file each CREATE finds its object already there, and each ADD COLUMN is refused for
  // its duplicate name.
  run.exec("BEGIN IMMEDIATE");
  const auto file = app / "analysis_cache.db";
  // Establishes that the lock is held to begin with; without this the same check after the second
  // open would prove nothing. The probe asks from another process because POSIX record locks never
  // conflict within one process, and closing any descriptor of the file there drops all of them.
  ASSERT_FALSE(lock_probe::another_process_can_lock(file, lock_probe::kSharedFirst, lock_probe::kSharedSize));
  auto lookup = analysis_cache::open_analysis_cache(dir_of(app));
  EXPECT_FALSE(lock_probe::another_process_can_lock(file, lock_probe::kSharedFirst, lock_probe::kSharedSize));
  run.exec("COMMIT");
}

TEST(AnalysisCacheMigration, EveryOlderLayoutReachesTheCurrentSchemaKeepingRows) {
  for (const auto& old : kOldSchemas) {
    SCOPED_TRACE(old.name);
    TempDir tmp;
    {
      sqlite_db::Connection raw((tmp / "analysis_cache.db").string(), 1000);
      // The index is made along with the old table on purpose. DROP TABLE in the rebuild removes
      // it too, and the batch that creates missing indices has already run by then, so it must be
      // created once more after the rebuild.
      raw.exec(std::string(old.create) + ";" + old.insert +
               ";CREATE INDEX idx_analyzer_version ON track_analysis(analyzer_version)");
    }
    auto db = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
    const auto cols = columns(db, "track_analysis");
    auto got = names(cols);
    // Column order depends on the way a table was upgraded: added columns sit at the end, while a
    // rebuilt table has the order of the current CREATE. Sorting both sides compares the names
    // alone.
    std::sort(got.begin(), got.end());
    auto want = kFullColumns;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (const auto& c : cols) {
      if (c.name == "energy") {
        // This is the constraint that triggers the rebuild. Were it still there, the insert
        // without energy further down would fail.
        EXPECT_FALSE(c.not_null);
      }
    }
    // The rebuild's working table ends by being renamed to track_analysis, so finding it here
    // would mean that the batch did not finish.
    EXPECT_FALSE(exists(db, "table", "track_analysis_mig"));
    EXPECT_TRUE(exists(db, "index", "idx_analyzer_version"));
    EXPECT_TRUE(exists(db, "table", "track_analysis_fields"));

    sqlite_db::Statement st(db,
                            "SELECT path, mtime, size, title, bpm, camelot, energy, conflict, analyzed_at,"
                            " bpm_ver, energy_src, rhythm, categorical FROM track_analysis");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "/m/a.mp3");
    EXPECT_EQ(st.column_int(1), 100);
    EXPECT_EQ(st.column_int(2), 2000);
    EXPECT_EQ(st.column_text(3), "A");
    EXPECT_DOUBLE_EQ(st.column_double(4), 124.0);
    EXPECT_EQ(st.column_text(5), "8A");
    EXPECT_DOUBLE_EQ(st.column_double(6), 6.0);
    EXPECT_EQ(st.column_int(7), 1);
    EXPECT_EQ(st.column_int(8), 1700000000);
    // A rebuild copies only the 18 older columns; the rest take defaults.
    if (old.energy_not_null) {
      // The second layout stored bpm_ver 7 and energy_src 'audio'; after its rebuild they read 0
      // and NULL. The first layout never had these columns and arrives at the same values.
      EXPECT_EQ(st.column_int(9), 0);
      EXPECT_TRUE(st.is_null(10));
    }
    // None of the four layouts has rhythm or categorical, so both are NULL whichever way the table
    // was upgraded.
    EXPECT_TRUE(st.is_null(11));
    EXPECT_TRUE(st.is_null(12));
    // The upgrade must not duplicate the row either.
    EXPECT_FALSE(st.step());

    // The migrated table takes a row without energy, and a second open changes nothing.
    db.exec("INSERT INTO track_analysis (path, mtime, size, analyzer_version, title, bpm, camelot, analyzed_at)"
            " VALUES ('/m/b.mp3', 1, 2, 'v8', 'B', 0, '', 3)");
    // Opened while the first connection is still there. Energy is nullable by now, so no rebuild
    // runs, and the count of 2 is the migrated row plus the one just inserted.
    auto again = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
    EXPECT_EQ(columns(again, "track_analysis").size(), kFullColumns.size());
    sqlite_db::Statement count(again, "SELECT count(*) FROM track_analysis");
    count.step();
    EXPECT_EQ(count.column_int(0), 2);
  }
}

TEST(AnalysisCacheMigration, LaterColumnsAreAppendedInOrderWithDefaults) {
  TempDir tmp;
  {
    sqlite_db::Connection raw((tmp / "analysis_cache.db").string(), 1000);
    // This layout already allows a NULL energy, so no rebuild follows and the effect of the ADD
    // COLUMN steps stays visible in the column order.
    raw.exec(std::string(kOldSchemas[2].create) + ";" + kOldSchemas[2].insert);
  }
  auto db = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
  const auto got = names(columns(db, "track_analysis"));
  // The old table has 14 columns; what follows them are the 15 added ones, which together make the
  // 29 of the full schema.
  const std::vector<std::string> added(got.begin() + 14, got.end());
  // The order is that of the list of added columns, not that of a fresh table: trust_tags comes
  // before first_beat here, while a fresh table has them the other way round.
  EXPECT_EQ(added, (std::vector<std::string>{"trust_tags", "first_beat", "source_policy", "energy_src", "bpm_alt",
                                             "bpm_conf", "key_conf", "energy_conf", "bpm_ver", "key_ver",
                                             "energy_ver", "camelot_alt", "energy_profile", "rhythm",
                                             "categorical"}));
  sqlite_db::Statement st(db, "SELECT trust_tags, source_policy, key_ver, first_beat FROM track_analysis");
  ASSERT_TRUE(st.step());
  // The row predates these columns, so it shows their declared defaults: 0 and empty text for the
  // NOT NULL ones, NULL for first_beat.
  EXPECT_EQ(st.column_int(0), 0);
  EXPECT_EQ(st.column_text(1), "");
  EXPECT_EQ(st.column_int(2), 0);
  EXPECT_TRUE(st.is_null(3));
}

TEST(AnalysisCacheRecovery, ForeignFileIsMovedAsideAndReplaced) {
  TempDir tmp;
  store_test::write_file(tmp / "analysis_cache.db", "this is not a database, just text that is long enough\n");
  testing::internal::CaptureStderr();
  auto db = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match at the very start or not at all, which makes it a prefix test.
  EXPECT_EQ(err.rfind("[cache] open failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("renaming and creating new DB"), std::string::npos);
  std::filesystem::path moved;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (e.path().filename().string().rfind("analysis_cache.db.broken-", 0) == 0) moved = e.path();
  }
  // Stops the test here if nothing was moved; the substr and stoll below would throw on an empty
  // name.
  ASSERT_FALSE(moved.empty());
  // The moved name carries the current time in whole seconds.
  const long long stamp = std::stoll(moved.filename().string().substr(std::string("analysis_cache.db.broken-").size()));
  // The open and this check read the clock at different moments, hence a tolerance of 5 seconds
  // instead of equality.
  EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(std::time(nullptr)), 5.0);
  EXPECT_EQ(columns(db, "track_analysis").size(), kFullColumns.size());
}

// A cache whose pages SQLite calls damaged (its schema page broken) is
// moved aside and made anew, so that what the next analyses store is kept:
// left in place, every later open would fail on it and nothing would ever
// be cached again.
TEST(AnalysisCacheRecovery, ADamagedCacheIsMovedAsideAndWhatIsStoredNextIsKept) {
  TempDir tmp;
  const auto path = tmp / "analysis_cache.db";
  {
    auto db = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
    // A marker for the damaged file: it must be absent from the new cache at the end.
    db.exec("INSERT INTO track_analysis_fields VALUES ('/old','bpm',1,1,'v8',7,0,'audio','audio','{}',NULL,1)");
    // Moves all pages from the log into the main file and empties the log. A copy of page 1 left
    // in the log would be read in preference to the one damaged below.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    // The first page's b-tree header after the file header: no page type.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The 100 bytes before this offset stay intact, so SQLite still recognises a database and
    // reports SQLITE_CORRUPT. The foreign text file covers the other code that leads to recovery,
    // SQLITE_NOTADB.
    f.seekp(100);
    // The length is given explicitly because the data starts with a zero byte and would count as
    // an empty C string.
    f.write("\x00\x00\x00\x00", 4);
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Confirms that the edit counts as damage to SQLite itself before the cache's reaction is
  // tested. The mask strips extended result codes down to the primary one, as is_damaged does.
  EXPECT_EQ(sqlite3_exec(raw, "SELECT count(*) FROM track_analysis_fields", nullptr, nullptr, nullptr) & 0xff, SQLITE_CORRUPT);
  sqlite3_close(raw);
  testing::internal::CaptureStderr();
  {
    auto db = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
    db.exec("INSERT INTO track_analysis_fields VALUES ('/new','bpm',1,1,'v8',7,0,'audio','audio','{}',NULL,1)");
  }
  // A third open, now of the replacement: it must accept that file and keep the row stored in it,
  // not move it aside again.
  auto again = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("renaming and creating new DB"), std::string::npos) << err;
  sqlite_db::Statement st(again, "SELECT path FROM track_analysis_fields");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "/new");
  EXPECT_FALSE(st.step());
  int broken = 0;
  // Counts moved databases but not their companions. The prefix is 25 characters long, so in
  // "analysis_cache.db.broken-1700000000-wal" the search from 25 finds the dash at 35 and the name
  // is left out, while the same name without "-wal" has no further dash and counts.
  for (auto& e : std::filesystem::directory_iterator(tmp.path()))
    broken += e.path().filename().string().rfind("analysis_cache.db.broken-", 0) == 0 &&
              e.path().filename().string().find('-', 25) == std::string::npos;
  EXPECT_EQ(broken, 1);
}

TEST(AnalysisCacheRecovery, CompanionsTravelWithTheMovedFile) {
  TempDir tmp;
  // There is no "-shm" file, so the test also covers a companion that is absent and has to be
  // skipped. The contents do not matter, as move_aside never opens the files.
  for (const char* name : {"analysis_cache.db", "analysis_cache.db-journal", "analysis_cache.db-wal"}) {
    store_test::write_file(tmp / name, name);
  }
  analysis_cache::move_aside(tmp / "analysis_cache.db", 1700000000);
  EXPECT_EQ(analysis_cache::broken_name(tmp / "analysis_cache.db", 1700000000).filename(),
            "analysis_cache.db.broken-1700000000");
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) left.insert(e.path().filename().string());
  // Comparing the whole folder shows both that the new names exist and that none of the old ones
  // remain.
  EXPECT_EQ(left, (std::set<std::string>{"analysis_cache.db.broken-1700000000",
                                         "analysis_cache.db.broken-1700000000-journal",
                                         "analysis_cache.db.broken-1700000000-wal"}));
}

TEST(AnalysisCacheRecovery, LockedDatabaseIsNotMovedAside) {
  TempDir tmp;
  {
    auto first = analysis_cache::open_analysis_cache(dir_of(tmp.path()));
    first.exec("INSERT INTO track_analysis_fields VALUES ('/a','bpm',1,1,'v8',7,0,'audio','audio','{}',NULL,1)");
  }
  // Another connection holds an exclusive lock (the only connection, as the
  // write-ahead log requires for that): opening waits, fails, and must leave
  // the library where it is.
  sqlite_db::Connection holder((tmp / "analysis_cache.db").string(), 0);
  // The locking mode has to be set before the transaction starts. In write-ahead mode BEGIN
  // EXCLUSIVE by itself still lets other connections read; with the exclusive locking mode they
  // are shut out altogether.
  holder.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
  sqlite3_busy_timeout(holder.handle(), 0);
  analysis_cache::AppDataDir app = dir_of(tmp.path());
  testing::internal::CaptureStderr();
  // The open waits out the 5 s busy time-out once, and says that the file
  // is left as it is.
  EXPECT_THROW(
      {
        try {
          analysis_cache::open_analysis_cache(app);
        } catch (const analysis_cache::CacheOpenError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("cache open failed: ", 0), 0u) << e.what();
          // Thrown on so that EXPECT_THROW sees it as well: the inner handler checks the text, the
          // outer macro the type.
          throw;
        }
      },
      analysis_cache::CacheOpenError);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the file is left as it is"), std::string::npos) << err;
  // A busy database is not among the damage codes, so the recovery branch and its message must not
  // be reached.
  EXPECT_EQ(err.find("renaming"), std::string::npos) << err;
  holder.exec("COMMIT");
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find("broken"), std::string::npos) << e.path();
  }
}

TEST(AnalysisCacheOpen, FolderErrorsCarryTheirPrefixes) {
  TempDir tmp;
  // A folder cannot be made beneath an ordinary file, whatever the user's rights, so the failure
  // also occurs when the tests run as the superuser.
  store_test::write_file(tmp / "file", "x");
  try {
    analysis_cache::open_analysis_cache(dir_of(tmp / "file" / "sub"));
    FAIL() << "expected an error";
  } catch (const analysis_cache::CacheOpenError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("mkdir app_data_dir: ", 0), 0u) << e.what();
  }
  try {
    // The resolver's own exception type must not escape: the open turns it into a CacheOpenError
    // with "app_data_dir: " put before its message.
    analysis_cache::open_analysis_cache([]() -> std::filesystem::path { throw std::runtime_error("no home"); });
    FAIL() << "expected an error";
  } catch (const analysis_cache::CacheOpenError& e) {
    EXPECT_STREQ(e.what(), "app_data_dir: no home");
  }
}

// A cache the system lets SQLite read but not write (here a file marked
// immutable, which not even the superuser may change) is read as it is,
// and the reason names the file and the system's refusal of it: never a
// bare error number.
TEST(AnalysisCacheOpen, ACacheReadButNotWrittenNamesTheFileItself) {
  TempDir tmp;
  const std::filesystem::path file = tmp / "analysis_cache.db";
  { auto db = analysis_cache::open_analysis_cache(dir_of(tmp.path())); }
  // Reads the file's flags, changes the one bit and writes them back, so the other flags survive.
  // Returns false if any step fails, and closes the descriptor either way.
  const auto set_immutable = [&](bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  if (!set_immutable(true)) GTEST_SKIP() << "this file system or user cannot mark a file immutable";
  std::optional<dj_words::Unkept> why;
  // Held in an optional so that the connection can be closed at a chosen point, before the flag is
  // taken off, while still being opened inside the try block.
  std::optional<sqlite_db::Connection> db;
  try {
    db.emplace(analysis_cache::open_analysis_cache(dir_of(tmp.path()), &why));
  } catch (...) {
    // The flag has to come off on this path too, since an immutable file cannot be deleted and
    // would outlive the test's temporary folder.
    set_immutable(false);
    throw;
  }
  db.reset();
  ASSERT_TRUE(set_immutable(false));
  ASSERT_TRUE(why.has_value());
  // The place is the database file, not the folder around it, which is writable here.
  EXPECT_EQ(why->place, file);
  // Compares the exact Spanish text shown to the user, so a change of wording in dj_words has to
  // be made here as well.
  EXPECT_EQ(dj_words::place_and_cause(*why), "«" + file.string() + "»: no hay permiso para escribir");
  EXPECT_EQ(dj_words::remedy(*why), "Revisa sus permisos.");
}

// The cache's disk out of inodes, bytes to spare (a small file system the
// test mounts, in a mount namespace of a child of its own): SQLite cannot
// make the cache's log, and the cache, which can be read, is read as it
// is with every row it holds; the cause is no inode left, and what to do
// is to remove files, never to free space nor a folder said missing.
TEST(AnalysisCacheOpen, ACacheOnADiskOutOfInodesIsReadAsItIsWithTheTrueCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount the test's disk";
  TempDir tmp;
  const std::filesystem::path disk = tmp / "share";
  const std::filesystem::path data = disk / "com.dorvik.zeltokey";
  std::filesystem::create_directories(disk);
  // The work runs in the child, where the disk is mounted, and comes back as text: row count,
  // cause and remedy, one per line. The comparison happens in the parent, because a failed
  // expectation in the child would not reach this test's result.
  const std::string told = child_test::in_a_child(
      [&] {
        {
          // The cache is created while inodes are still left, and closed at the end of the block.
          // SQLite removes the log files when the last connection closes, so the next open needs
          // new inodes for them.
          auto db = analysis_cache::open_analysis_cache(dir_of(data));
          db.exec("INSERT INTO track_analysis (path, mtime, size, analyzer_version, title, bpm, camelot, analyzed_at)"
                  " VALUES ('/m/a.mp3', 1, 2, 'v', 'A', 120.0, '8A', 3)");
        }
        for (int i = 0;; ++i) {
          // O_EXCL makes each pass create a new file and so use up an inode. The files stay empty
          // and take no data space, and the first refusal ends the loop.
          const int fd = ::open((disk / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
          if (fd < 0) break;
          ::close(fd);
        }
        std::optional<dj_words::Unkept> why;
        auto db = analysis_cache::open_analysis_cache(dir_of(data), &why);
        sqlite_db::Statement rows(db, "SELECT count(*) FROM track_analysis");
        rows.step();
        // "kept" stands in when no reason was given, so an open that wrongly counts as writable
        // shows up in the comparison below.
        return "rows " + std::to_string(rows.column_int(0)) + "\n" + (why ? dj_words::place_and_cause(*why) : "kept") +
               "\n" + (why ? dj_words::remedy(*why) : "") + "\n";
      },
      [&] {
        // The order matters: first a namespace of its own, then private propagation for every
        // mount in it, and then the new disk, so that the mount does not spread to the rest of the
        // system. With 64 inodes against 64 MB, the inodes run out long before the bytes.
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("zelto-inodes", disk.c_str(), "tmpfs", 0, "size=64m,nr_inodes=64,mode=0755") == 0;
      },
      "unmounted\n");
  // Being the superuser is not enough, for instance in a container that withholds the right to
  // mount, so a failed setup skips the test instead of failing it.
  if (told == "unmounted\n") GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  // "rows 1" shows that the row stored before the disk filled up is still readable through the
  // fallback.
  EXPECT_EQ(told, "rows 1\n«" + data.string() +
                      "»: no quedan inodos libres en el disco: no caben más archivos aunque quede espacio\n"
                      "Borra en ese disco los archivos que sobren: cada archivo gasta un inodo, por pequeño que sea.\n");
}

}  // namespace
