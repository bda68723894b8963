#include "testutil/djay_library_fixtures.hpp"

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "writers/djay_listwright.hpp"
#include "writers/listwright_sql.hpp"

namespace djay_library_fixtures {

namespace dl = djay_listwright;

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE yap2 (extension CHAR NOT NULL, key CHAR NOT NULL, data BLOB, PRIMARY KEY (extension, key));
CREATE TABLE database2 (rowid INTEGER PRIMARY KEY, collection CHAR NOT NULL, key CHAR NOT NULL, data BLOB, metadata BLOB);
CREATE UNIQUE INDEX true_primary_key ON database2 (collection, key);
CREATE TABLE relationship_relationship (rowid INTEGER PRIMARY KEY, name TEXT NOT NULL, src INTEGER NOT NULL,
  dst INTEGER, rules INTEGER, manual INTEGER);
CREATE TABLE secondaryIndex_mediaItemPlaylistIndex (rowid INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex (rowid INTEGER PRIMARY KEY, bpm REAL, manualBPM REAL,
  keySignatureIndex INTEGER);
CREATE TABLE secondaryIndex_mediaItemUserDataIndex (rowid INTEGER PRIMARY KEY, manualBPM REAL);
CREATE VIRTUAL TABLE fts_searchIndex USING fts4(playlist);
CREATE TABLE view_mediaItemPlaylistsView_map (rowid INTEGER PRIMARY KEY, pageKey CHAR NOT NULL);
CREATE TABLE view_mediaItemPlaylistsView_page (pageKey CHAR NOT NULL PRIMARY KEY, "group" CHAR NOT NULL,
  prevPageKey CHAR, count INTEGER, data BLOB);
CREATE TABLE view_mediaItemPlaylistView_map (rowid INTEGER PRIMARY KEY, pageKey CHAR NOT NULL);
CREATE TABLE view_mediaItemPlaylistView_page (pageKey CHAR NOT NULL PRIMARY KEY, "group" CHAR NOT NULL,
  prevPageKey CHAR, count INTEGER, data BLOB);
INSERT INTO yap2 VALUES ('mediaItemPlaylistsView','class','YapDatabaseAutoView'),
  ('mediaItemPlaylistsView','classVersion',3),('mediaItemPlaylistsView','versionTag','1'),
  ('mediaItemPlaylistView','class','YapDatabaseAutoView'),('mediaItemPlaylistView','classVersion',3),
  ('mediaItemPlaylistView','versionTag','1'),
  ('mediaItemPlaylistIndex','class','YapDatabaseSecondaryIndex'),('mediaItemPlaylistIndex','classVersion',1),
  ('mediaItemPlaylistIndex','versionTag',''),
  ('searchIndex','class','YapDatabaseFullTextSearch'),('searchIndex','classVersion',1),('searchIndex','versionTag','7'),
  ('searchIndex','ftsVersion','fts4'),
  ('relationship','class','YapDatabaseRelationship'),('relationship','classVersion',4),('relationship','versionTag',''),
  ('','snapshot',7);
)SQL";

struct Closer {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};

std::unique_ptr<sqlite3, Closer> open_rw(const fs::path& db, bool create) {
  sqlite3* c = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(db.c_str(), &c, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(c);
    throw std::runtime_error("fixture library cannot be opened");
  }
  sqlite3_busy_timeout(c, 100);
  return std::unique_ptr<sqlite3, Closer>(c);
}

std::string root_record() {
  auto root = std::make_shared<dl::Obj>();
  root->cls = std::string("ADCMediaItemPlaylist");
  auto children = std::make_shared<dl::TList>();
  children->tag = 12;
  root->fields = {{std::string("uuid"), std::string(dl::kRoot)},
                  {std::string("name"), std::string("")},
                  {std::string("sortWeight"), dl::F32{1.5}},
                  {std::string("childUUIDs"), children}};
  return dl::encode_archive(root);
}

std::string location_record_of_uri(const std::string& uuid, const std::string& uri) {
  auto loc = std::make_shared<dl::Obj>();
  loc->cls = std::string("ADCMediaItemLocation");
  auto uris = std::make_shared<dl::TList>();
  uris->tag = 11;
  uris->items.emplace_back(std::in_place_type<dl::Url>, dl::Url{uri});
  loc->fields = {{std::string("uuid"), uuid}, {std::string("sourceURIs"), uris}};
  return dl::encode_archive(loc);
}

std::string location_record(const std::string& uuid, const std::string& path) {
  return location_record_of_uri(uuid, "file://" + path);
}

}  // namespace

void relocate(const fs::path& db, const std::string& media_uuid, const std::string& uri) {
  auto conn = open_rw(db, false);
  listwright_sql::Stmt s(conn.get(), "UPDATE database2 SET data=? WHERE collection='localMediaItemLocations' AND key=?");
  s.bind_blob(1, location_record_of_uri(media_uuid, uri)).bind(2, media_uuid);
  s.run();
}

std::string track_path(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "/music/track-%05d.mp3", i);
  return b;
}

Library make_library(const fs::path& dir, int tracks, int playlists, Journal journal) {
  fs::create_directories(dir);
  Library lib;
  lib.db = dir / "MediaLibrary.db";
  fs::remove(lib.db);
  auto conn = open_rw(lib.db, true);
  sqlite3* c = conn.get();
  listwright_sql::exec(c, "PRAGMA synchronous=OFF");
  if (journal == Journal::wal) listwright_sql::exec(c, "PRAGMA journal_mode=WAL");
  listwright_sql::exec(c, kSchema);
  listwright_sql::exec(c, "BEGIN");
  {
    listwright_sql::Stmt root(c, "INSERT INTO database2 (collection,key,data) VALUES ('mediaItemPlaylists',?,?)");
    root.bind(1, std::string(dl::kRoot)).bind_blob(2, root_record());
    root.run();
  }
  const std::int64_t root_rowid = listwright_sql::last_rowid(c);
  listwright_sql::exec(c, "INSERT INTO secondaryIndex_mediaItemPlaylistIndex (rowid, name) VALUES (" +
                              std::to_string(root_rowid) + ", '');INSERT INTO fts_searchIndex (rowid, playlist) VALUES (" +
                              std::to_string(root_rowid) + ", '')");
  dl::_append_view_page(c, "mediaItemPlaylistsView", "root", {root_rowid});
  listwright_sql::Stmt media(c, "INSERT INTO database2 (collection,key,data) VALUES ('mediaItems',?,?)");
  listwright_sql::Stmt loc(c, "INSERT INTO database2 (collection,key,data) VALUES ('localMediaItemLocations',?,?)");
  listwright_sql::Stmt analyzed(c, "INSERT INTO database2 (collection,key,data) VALUES ('mediaItemAnalyzedData',?,?)");
  listwright_sql::Stmt analyzed_index(c, "INSERT INTO secondaryIndex_mediaItemAnalyzedDataIndex (rowid,bpm,keySignatureIndex) VALUES (?,?,?)");
  std::vector<dl::MediaRef> refs;
  for (int i = 0; i < tracks; ++i) {
    const std::string uuid = dl::_new_key();
    media.bind(1, uuid).bind_blob(2, std::string("media"));
    media.run();
    refs.push_back({uuid, listwright_sql::last_rowid(c)});
    loc.bind(1, uuid).bind_blob(2, location_record(uuid, track_path(i)));
    loc.run();
    analyzed.bind(1, uuid).bind_blob(2, std::string("analysis"));
    analyzed.run();
    analyzed_index.bind(1, listwright_sql::last_rowid(c)).bind(2, std::int64_t{100 + i % 60}).bind(3, std::int64_t{i % 24});
    analyzed_index.run();
    lib.media_uuids.push_back(uuid);
  }
  // The store is checked before the first playlist; each one after it takes
  // the root record as the insert before it left it (a check per playlist
  // would cost the square of their number).
  std::int64_t rowid = 0;
  std::shared_ptr<dl::Obj> root;
  for (int p = 0; p < playlists && tracks > 0; ++p) {
    if (p == 0) {
      std::tie(rowid, root) = dl::_check_store(c);
    } else {
      listwright_sql::Stmt s(c, "SELECT data FROM database2 WHERE rowid=?");
      s.bind(1, rowid);
      if (!s.step()) throw std::runtime_error("root record gone");
      const auto data = s.value(0);
      const dl::TypedValue v = dl::decode_typed(std::get<deckshelf::Blob>(data).bytes);
      root = std::get<std::shared_ptr<dl::Obj>>(v);
    }
    std::vector<dl::MediaRef> three;
    for (int k = 0; k < 3; ++k) three.push_back(refs[static_cast<std::size_t>((p * 3 + k) % tracks)]);
    dl::_insert_playlist(c, "Existing " + std::to_string(p + 1), three, rowid, *root);
  }
  listwright_sql::exec(c, "COMMIT");
  return lib;
}

void exec(const fs::path& db, const std::string& sql) {
  auto conn = open_rw(db, false);
  listwright_sql::exec(conn.get(), sql);
}

std::vector<std::string> playlist_names(const fs::path& db) {
  auto conn = open_rw(db, false);
  std::vector<std::string> out;
  listwright_sql::Stmt s(conn.get(), "SELECT data FROM database2 WHERE collection='mediaItemPlaylists' AND key<>? ORDER BY rowid");
  s.bind(1, std::string(dl::kRoot));
  while (s.step()) {
    const auto rec = dl::_read_record(std::get<deckshelf::Blob>(s.value(0)).bytes, "ADCMediaItemPlaylist");
    out.push_back(rec.value("name", std::string()));
  }
  return out;
}

bool integrity_ok(const fs::path& db) {
  sqlite3* c = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_ROW && std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
  sqlite3_finalize(st);
  sqlite3_close_v2(c);
  return ok;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> backed_up_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.' || name.find(".zelto-") != std::string::npos || name.ends_with("-shm") ||
        !e.is_regular_file() || (name.ends_with("-wal") && e.file_size() == 0))
      continue;
    out[name] = file_bytes(e.path());
  }
  return out;
}

fs::path copy_back_as_told(const std::string& answer) {
  const std::string lead = "que guarda la copia de seguridad (";
  const auto at = answer.find(lead);
  const auto end = at == std::string::npos ? at : answer.find(')', at);
  const auto colon = answer.rfind("\": ");
  if (end == std::string::npos || colon == std::string::npos || colon < end) return {};
  const auto quote = answer.rfind('"', colon - 1);
  if (quote == std::string::npos || quote < end) return {};
  const fs::path library = answer.substr(quote + 1, colon - quote - 1);
  const fs::path backup = answer.substr(colon + 3);
  const std::string list = answer.substr(at + lead.size(), end - at - lead.size());
  for (auto open = list.find('"'); open != std::string::npos;) {
    const auto close = list.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string name = list.substr(open + 1, close - open - 1);
    fs::copy_file(backup / name, library / name, fs::copy_options::overwrite_existing);
    open = list.find('"', close + 1);
  }
  return backup;
}

}  // namespace djay_library_fixtures
