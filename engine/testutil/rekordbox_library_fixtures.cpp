/*
 * Builds an SQL script and a playlist XML in memory from Options, has the script written as an
 * encrypted database, and offers ways to read, damage or compare the result. IDs, UUIDs, dates and
 * change numbers are computed from row indexes, so two runs with the same options describe the
 * same rows and a test can name a row without looking it up. Cipher settings are read from the
 * environment at each call, so a library has to be built and opened under the same key-derivation
 * rounds.
 */
#include "testutil/rekordbox_library_fixtures.hpp"


#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "core/subprocess.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/rekordbox_masterdb.hpp"

namespace rekordbox_library_fixtures {

// The step leaves gaps between IDs: content_id(2) is 41000000 + 15838 = 41015838.
std::string content_id(int i) { return std::to_string(41000000 + i * 7919); }
// The sum needs 64 bits, as the base is already past the range of a 32-bit int; playlist 1 is
// 3052105842.
std::string existing_playlist_id(int p) { return std::to_string(3052001113LL + p * 104729); }

namespace {

// An SQL text literal: each single quote inside is doubled, so O'Neil becomes 'O''Neil'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The sync columns that end every table of rekordbox's own, as its libraries declare them.
constexpr const char* kSyncColumns =
    "`UUID` VARCHAR(255) DEFAULT NULL, `rb_data_status` INTEGER DEFAULT 0, `rb_local_data_status` INTEGER DEFAULT 0, "
    "`rb_local_deleted` TINYINT(1) DEFAULT 0, `rb_local_synced` TINYINT(1) DEFAULT 0, `usn` BIGINT DEFAULT NULL, "
    "`rb_local_usn` BIGINT DEFAULT NULL, `created_at` DATETIME NOT NULL, `updated_at` DATETIME NOT NULL";

// `own_columns` has to end with a comma and a space, because the sync columns follow directly. ID
// comes first and the sync columns last, an order the INSERTs without column names in schema()
// depend on.
std::string table(const std::string& name, const std::string& own_columns) {
  return "CREATE TABLE `" + name + "` (`ID` VARCHAR(255) PRIMARY KEY, " + own_columns + kSyncColumns + ");";
}

// The library's tables as rekordbox 6 and 7 declare them (the columns the
// writer and the readers touch, with every constraint of the real ones).
std::string tables(int version) {
  std::string sql =
      table("djmdContent",
            "`FolderPath` VARCHAR(255) DEFAULT NULL, `FileNameL` VARCHAR(255) DEFAULT NULL, `Title` VARCHAR(255) DEFAULT "
            "NULL, `ArtistID` VARCHAR(255) DEFAULT NULL, `BPM` INTEGER DEFAULT NULL, `Length` INTEGER DEFAULT NULL, "
            "`KeyID` VARCHAR(255) DEFAULT NULL, `MasterDBID` VARCHAR(255) DEFAULT NULL, `MasterSongID` VARCHAR(255) "
            "DEFAULT NULL, `AnalysisDataPath` VARCHAR(255) DEFAULT NULL, `FileSize` INTEGER DEFAULT NULL, ") +
      table("djmdPlaylist",
            "`Seq` INTEGER DEFAULT NULL, `Name` VARCHAR(255) DEFAULT NULL, `ImagePath` VARCHAR(255) DEFAULT NULL, "
            "`Attribute` INTEGER DEFAULT NULL, `ParentID` VARCHAR(255) DEFAULT NULL, `SmartList` TEXT DEFAULT NULL, ") +
      table("djmdSongPlaylist",
            "`PlaylistID` VARCHAR(255) DEFAULT NULL, `ContentID` VARCHAR(255) DEFAULT NULL, `TrackNo` INTEGER DEFAULT "
            "NULL, ") +
      "CREATE TABLE `agentRegistry` (`registry_id` VARCHAR(255) PRIMARY KEY, `id_1` VARCHAR(255) DEFAULT NULL, "
      "`id_2` VARCHAR(255) DEFAULT NULL, `int_1` BIGINT DEFAULT NULL, `int_2` BIGINT DEFAULT NULL, `str_1` "
      "VARCHAR(255) DEFAULT NULL, `str_2` VARCHAR(255) DEFAULT NULL, `date_1` DATETIME DEFAULT NULL, `date_2` DATETIME "
      "DEFAULT NULL, `text_1` TEXT DEFAULT NULL, `text_2` TEXT DEFAULT NULL, `created_at` DATETIME NOT NULL, "
      "`updated_at` DATETIME NOT NULL);"
      "CREATE INDEX `djmd_playlist__parent_i_d` ON `djmdPlaylist` (`ParentID`);"
      "CREATE INDEX `djmd_song_playlist__playlist_i_d` ON `djmdSongPlaylist` (`PlaylistID`);";
  // schema() tests the same version before it fills this table; the two conditions have to agree
  // or the script names a table that does not exist.
  if (version >= 7)
    sql += table("djmdCloudFilterPlaylist",
                 "`PlaylistUUID` VARCHAR(255) DEFAULT NULL, `Seq` INTEGER DEFAULT 0, `ParentID` VARCHAR(255) DEFAULT "
                 "NULL, ");
  return sql;
}

// A fixed UUID per fixture row, in rekordbox's lower-case dashed form.
std::string uuid_of(int n) {
  // 36 characters and the NUL fit the buffer. uuid_of(1) is 1b2c0001-5a1e-4c0d-9b7e-3d4e5f000001.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-5a1e-4c0d-9b7e-%012llx", 0x1b2c0000u + static_cast<unsigned>(n),
                0x3d4e5f000000ull + static_cast<unsigned long long>(n));
  return buf;
}

std::string stamp(int minute) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "'2024-03-0%d 21:%02d:07.%03d +00:00'", 1 + minute % 9, minute % 60, (minute * 37) % 1000);
  return buf;
}

// The nine values for kSyncColumns in their declared order, with a leading comma, so it is
// appended straight after a row's own values. A change to the columns needs the same change here.
std::string sync_values(int n, std::int64_t usn) {
  return "," + quote(uuid_of(n)) + ",0,0,0,0,NULL," + std::to_string(usn) + "," + stamp(n) + "," + stamp(n + 1);
}

std::string schema(const Options& o) {
  // Rows take their UUID numbers from separate ranges: tracks from 0, playlists from 100, playlist
  // entries' IDs from 200, cloud filter rows from 300, the entries' sync UUIDs from 400. The
  // ranges stay apart for up to 100 tracks and 50 playlists.
  std::string sql = tables(o.version) + "BEGIN;";
  // Raised once per inserted row that has sync columns. With the default options the tracks take 1
  // to 5, the playlist 6, its cloud filter row 7 and its two entries 8 and 9, so the counter row
  // below holds 9.
  std::int64_t usn = 0;
  for (int i = 0; i < o.tracks; ++i) {
    const std::string id = content_id(i);
    sql += "INSERT INTO djmdContent VALUES(" + quote(id) + "," + quote(djay_library_fixtures::track_path(i)) + "," +
           quote(fs::path(djay_library_fixtures::track_path(i)).filename().string()) + ",'Track " + std::to_string(i) +
           "',NULL,12800,300,NULL,'1722466417'," + quote(id) + ",NULL,5000000" + sync_values(i, ++usn) + ");";
  }
  for (int p = 0; p < o.playlists; ++p) {
    const std::string id = existing_playlist_id(p);
    sql += "INSERT INTO djmdPlaylist VALUES(" + quote(id) + "," + std::to_string(p + 1) + ",'Existing " +
           std::to_string(p + 1) + "',NULL,0,'root',NULL" + sync_values(100 + p, ++usn) + ");";
    // The cloud filter row points at its playlist by UUID, not by ID: uuid_of(100 + p) is the
    // value the playlist row above was given.
    if (o.version >= 7)
      sql += "INSERT INTO djmdCloudFilterPlaylist VALUES(" + quote(std::to_string(2000000000 + p)) + "," +
             quote(uuid_of(100 + p)) + ",0,NULL" + sync_values(300 + p, ++usn) + ");";
    // Entries walk through the tracks and wrap round: with 5 tracks, p = 2 gets tracks 4 and 0.
    // With no tracks the loop is skipped, which also avoids a modulo by zero.
    for (int k = 0; k < 2 && o.tracks > 0; ++k) {
      sql += "INSERT INTO djmdSongPlaylist VALUES(" + quote(uuid_of(200 + p * 2 + k)) + "," + quote(id) + "," +
             quote(content_id((p * 2 + k) % o.tracks)) + "," + std::to_string(k + 1) +
             sync_values(400 + p * 2 + k, ++usn) + ");";
    }
  }
  // rekordbox's change counter holds the last number it handed out.
  sql += "INSERT INTO agentRegistry (registry_id, int_1, created_at, updated_at) VALUES('localUpdateCount'," +
         std::to_string(usn) + "," + stamp(0) + "," + stamp(0) + ");";
  sql += "INSERT INTO agentRegistry (registry_id, str_1, created_at, updated_at) VALUES('SyncAnalysisDataRootPath',"
         "'/music/PIONEER'," + stamp(0) + "," + stamp(0) + ");";
  return sql + "COMMIT;";
}

std::string playlist_file(const Options& o) {
  const char* product = o.version >= 7 ? "7.2.19" : "6.8.5";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                    "<MASTER_PLAYLIST Version=\"3.0.0\" AutomaticSync=\"0\">\r\n"
                    "  <PRODUCT Name=\"rekordbox\" Version=\"" + std::string(product) + "\" Company=\"Pioneer DJ\"/>\r\n"
                    "  <PLAYLISTS>\r\n";
  for (int p = 0; p < o.playlists; ++p) {
    // The node's Id is derived from the same ID that schema() inserts, so file and table describe
    // the same playlists.
    xml += "    <NODE Id=\"" + *rekordbox_masterdb::playlist_file_id(existing_playlist_id(p)) +
           "\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"" + std::to_string(1709326027000LL + p * 60000) +
           "\" Lib_Type=\"0\" CheckType=\"0\"/>\r\n";
  }
  return xml + "  </PLAYLISTS>\r\n</MASTER_PLAYLIST>\r\n";
}

}  // namespace

// A count of 0 or less hands over no value for the rounds instead of the text "0".
ScopedKey::ScopedKey(int kdf_iterations)
    : key_(cipherdb::kKeyEnv, std::string(kTestPassphrase)),
      iterations_(cipherdb::kKdfIterationsEnv,
                  kdf_iterations > 0 ? std::optional<std::string>(std::to_string(kdf_iterations)) : std::nullopt) {}

cipherdb::Settings settings() { return cipherdb::settings_from_environment(); }

fs::path make_library(const fs::path& dir, const Options& o) {
  fs::create_directories(dir);
  const cipherdb::Settings s = settings();
  const std::string base = schema(o);
  std::optional<std::string> logged;
  if (o.with_log) {
    // Names its columns, unlike the rows in schema(), so those left out take their defaults; the
    // two dates have none and must be given.
    logged = "INSERT INTO djmdContent (ID, FolderPath, Title, BPM, UUID, rb_local_usn, created_at, updated_at) "
             "VALUES('999','/music/logged.mp3','Logged',12000,'0c9e7d3a-1f2b-4c5d-8e9f-0a1b2c3d4e5f',999,"
             "'2024-03-09 10:00:00.000 +00:00','2024-03-09 10:00:00.000 +00:00');";
  }
  cipher_fixtures::write_database(dir / "master.db", base, kTestPassphrase, s, logged);
  if (o.playlist_file) audio_fixtures::write_file(dir / "masterPlaylists6.xml", playlist_file(o));
  return dir / "master.db";
}

fs::path make_library(const fs::path& dir, int tracks) {
  Options o;
  o.tracks = tracks;
  return make_library(dir, o);
}

std::vector<std::string> root_playlists(const fs::path& master_db) {
  auto db = cipherdb::Connection::open(master_db, kTestPassphrase, settings());
  std::vector<std::string> out;
  // SQLite matches table names without regard to case. The text primary key is no alias for the
  // rowid, so this order is that of insertion and not of the IDs.
  cipherdb::Stmt st(db, "SELECT Name FROM DjmdPlaylist WHERE ParentID='root' AND rb_local_deleted=0 ORDER BY rowid");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

bool integrity_ok(const fs::path& master_db) {
  auto db = cipherdb::Connection::open(master_db, kTestPassphrase, settings());
  cipherdb::Stmt st(db, "PRAGMA integrity_check");
  // A sound database gives exactly one row, "ok"; the last step() makes sure that nothing follows
  // it.
  return st.step() && st.text(0) == "ok" && !st.step();
}

void break_an_index(const fs::path& master_db) {
  sqlcipher_client::Client c(master_db, kTestPassphrase, settings());
  // Only the stored declaration changes. The index's entries still hold ParentID values while its
  // text now says Name, and that mismatch is what the check finds. SQLite refuses the UPDATE
  // unless writable_schema is on.
  const std::string failed = c.exec(
      "PRAGMA writable_schema=ON;"
      "UPDATE sqlite_master SET sql='CREATE INDEX `djmd_playlist__parent_i_d` ON `djmdPlaylist` (`Name`)' "
      "WHERE name='djmd_playlist__parent_i_d';"
      "PRAGMA writable_schema=OFF;");
  if (!failed.empty()) throw std::runtime_error("cannot break the index: " + failed);
}

nlohmann::json independent_dump(const fs::path& master_db, const std::string& playlist_id) {
  subprocess::Options o;
  o.timeout = std::chrono::seconds(60);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The passphrase goes through the environment, while the rounds and the playlist go as
  // arguments.
  env.push_back(std::string("ZELTO_TEST_SQLCIPHER_KEY=") + kTestPassphrase);
  o.env = env;
  const auto r = subprocess::run({"python3", std::string(ZELTO_TESTUTIL_DIR) + "/sqlcipher4_dump.py", master_db.string(),
                                  std::to_string(settings().kdf_iterations), playlist_id},
                                 o);
  if (!r.ok()) {
    ADD_FAILURE() << "independent reader failed: " << r.err;
    // A null value lets the caller go on after the test is marked failed; output that is not JSON
    // makes parse() throw instead.
    return nlohmann::json();
  }
  return nlohmann::json::parse(r.out);
}

std::map<std::string, std::string> library_bytes(const fs::path& library_dir) {
  std::map<std::string, std::string> out;
  // A file that is absent gets no entry, so comparing two of these maps also shows a file that
  // appeared or vanished.
  for (const char* name : {"master.db", "master.db-wal", "master.db-shm", "master.db-journal", "masterPlaylists6.xml"}) {
    if (fs::exists(library_dir / name)) out[name] = djay_library_fixtures::file_bytes(library_dir / name);
  }
  return out;
}

}  // namespace rekordbox_library_fixtures
