#include "testutil/rekordbox_library_fixtures.hpp"

#include <sqlite3.h>

#include <map>

#include "testutil/cipher_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"

namespace rekordbox_library_fixtures {

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string schema(const Options& o) {
  std::string sql =
      "CREATE TABLE DjmdContent(ID VARCHAR(255) PRIMARY KEY, FolderPath VARCHAR(255), Title TEXT, BPM INTEGER, "
      "rb_local_deleted INTEGER DEFAULT 0, rb_local_usn BIGINT);"
      "CREATE TABLE DjmdPlaylist(ID VARCHAR(255) PRIMARY KEY, Seq INTEGER, Name VARCHAR(255), Attribute INTEGER, "
      "ParentID VARCHAR(255), rb_local_deleted INTEGER DEFAULT 0, rb_local_usn BIGINT);"
      "CREATE TABLE DjmdSongPlaylist(ID VARCHAR(255) PRIMARY KEY, PlaylistID VARCHAR(255), ContentID VARCHAR(255), "
      "TrackNo INTEGER, rb_local_deleted INTEGER DEFAULT 0, rb_local_usn BIGINT);"
      "BEGIN;";
  for (int i = 0; i < o.tracks; ++i) {
    sql += "INSERT INTO DjmdContent VALUES(" + quote(std::to_string(1000 + i)) + "," +
           quote(djay_library_fixtures::track_path(i)) + ",'Track " + std::to_string(i) + "',12800,0," +
           std::to_string(i + 1) + ");";
  }
  int song = 1;
  for (int p = 0; p < o.playlists; ++p) {
    const std::string id = std::to_string(10 + p);
    sql += "INSERT INTO DjmdPlaylist VALUES(" + quote(id) + "," + std::to_string(p + 1) + ",'Existing " +
           std::to_string(p + 1) + "',0,'root',0," + std::to_string(o.tracks + p + 1) + ");";
    for (int k = 0; k < 2 && o.tracks > 0; ++k) {
      sql += "INSERT INTO DjmdSongPlaylist VALUES(" + quote(std::to_string(song++)) + "," + quote(id) + "," +
             quote(std::to_string(1000 + (p * 2 + k) % o.tracks)) + "," + std::to_string(k + 1) + ",0,1);";
    }
  }
  return sql + "COMMIT;";
}

}  // namespace

ScopedKey::ScopedKey(int kdf_iterations)
    : key_(cipherdb::kKeyEnv, std::string(kTestPassphrase)),
      iterations_(cipherdb::kKdfIterationsEnv,
                  kdf_iterations > 0 ? std::optional<std::string>(std::to_string(kdf_iterations)) : std::nullopt) {}

cipherdb::Settings settings() { return cipherdb::settings_from_environment(); }

fs::path make_library(const fs::path& dir, const Options& o) {
  fs::create_directories(dir);
  const cipherdb::Settings s = settings();
  const std::string base = schema(o);
  const std::string plain = cipher_fixtures::plain_image(base, s);
  const std::string encrypted = cipher_fixtures::encrypt_image(plain, kTestPassphrase, s);
  audio_fixtures::write_file(dir / "master.db", encrypted);
  if (o.with_log) {
    const std::string after = cipher_fixtures::plain_image(
        base + "INSERT INTO DjmdContent VALUES('999','/music/logged.mp3','Logged',12000,0,99);", s);
    const auto frames = cipher_fixtures::changed_pages(plain, after, s.page_size);
    audio_fixtures::write_file(dir / "master.db-wal",
                               cipher_fixtures::encrypt_wal(encrypted, frames,
                                                            static_cast<std::uint32_t>(after.size() / s.page_size),
                                                            kTestPassphrase, s));
  }
  if (o.playlist_file) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASTER_PLAYLIST Version=\"1.0.0\">\n  <PLAYLISTS>\n";
    for (int p = 0; p < o.playlists; ++p)
      xml += "    <NODE Id=\"" + std::to_string(10 + p) + "\" ParentId=\"root\" Attribute=\"0\"/>\n";
    xml += "  </PLAYLISTS>\n</MASTER_PLAYLIST>\n";
    audio_fixtures::write_file(dir / "masterPlaylists6.xml", xml);
  }
  return dir / "master.db";
}

fs::path make_library(const fs::path& dir, int tracks) {
  Options o;
  o.tracks = tracks;
  return make_library(dir, o);
}

std::vector<std::string> root_playlists(const fs::path& master_db) {
  auto db = cipherdb::open_file(master_db, kTestPassphrase, settings());
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "SELECT Name FROM DjmdPlaylist WHERE ParentID='root' AND rb_local_deleted=0 ORDER BY rowid", -1,
                     &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

bool integrity_ok(const fs::path& master_db) {
  auto db = cipherdb::open_file(master_db, kTestPassphrase, settings());
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &st, nullptr);
  const bool ok = sqlite3_step(st) == SQLITE_ROW &&
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok" &&
                  sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

std::map<std::string, std::string> library_bytes(const fs::path& library_dir) {
  std::map<std::string, std::string> out;
  for (const char* name : {"master.db", "master.db-wal", "master.db-shm", "masterPlaylists6.xml"}) {
    if (fs::exists(library_dir / name)) out[name] = djay_library_fixtures::file_bytes(library_dir / name);
  }
  return out;
}

}  // namespace rekordbox_library_fixtures
