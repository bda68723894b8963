#include "writers/rekordbox_masterdb.hpp"

#include <sqlite3.h>

#include <expat.h>
#include <openssl/crypto.h>

#include <fstream>
#include <set>
#include <sstream>

#include "writers/djay_listwright.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/listwright_sql.hpp"

namespace rekordbox_masterdb {

using listwright_sql::Stmt;
using listwright_sql::Value;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw fs::filesystem_error("open", p, std::make_error_code(std::errc::io_error));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("read", p, std::make_error_code(std::errc::io_error));
  return ss.str();
}

std::string id_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(static_cast<std::int64_t>(*d));
  return {};
}

bool truthy(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty() && *s != "0";
  return false;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The Id attributes of every NODE element of the playlist file. The file is
// outside input: a document type declaration is refused (no entities at all).
std::set<std::string> playlist_file_ids(const std::string& xml) {
  struct State {
    std::set<std::string> ids;
    XML_Parser parser;
    bool refused = false;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) throw std::bad_alloc();
  st.parser = p;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<State*>(ud);
        if (std::string(name) != "NODE") return;
        for (int i = 0; atts[i]; i += 2)
          if (std::string(atts[i]) == "Id") s->ids.insert(atts[i + 1]);
      },
      nullptr);
  XML_SetStartDoctypeDeclHandler(p, [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* s = static_cast<State*>(ud);
    s->refused = true;
    XML_StopParser(s->parser, XML_FALSE);
  });
  const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok || st.refused) throw std::runtime_error("masterPlaylists6.xml is malformed");
  return st.ids;
}

std::vector<std::string> columns_of(sqlite3* c, const std::string& table) {
  std::vector<std::string> out;
  Stmt s(c, "PRAGMA table_info(\"" + table + "\")");
  while (s.step()) out.push_back(s.text(1));
  return out;
}

bool has(const std::vector<std::string>& cols, const char* name) {
  for (const auto& c : cols)
    if (c == name) return true;
  return false;
}

class MasterSession final : public Session {
 public:
  MasterSession(const fs::path& master_db, const OpenOptions& options)
      : path_(master_db), dir_(master_db.parent_path()), is_running_(options.is_running) {
    opened_state_ = library_state(dir_);
    const std::string bytes = read_all(master_db);
    fs::path wal_path = master_db;
    wal_path += "-wal";
    std::string wal;
    if (fs::exists(fs::symlink_status(wal_path))) wal = read_all(wal_path);
    const auto passphrase = options.passphrase ? options.passphrase : cipherdb::key_from_environment();
    const cipherdb::Settings settings = options.settings ? *options.settings : cipherdb::settings_from_environment();
    db_ = cipherdb::open_bytes_writable(bytes, wal, passphrase.value_or(std::string()), settings);
    // A log with content means master.db alone is not the database: commit
    // first puts the same content into master.db, then removes the log.
    if (!wal.empty()) original_ = cipherdb::serialize_plain(db_.db.get());
    for (const char* t : {kContentTable, kPlaylistTable, kSongTable}) {
      auto cols = columns_of(c(), t);
      if (cols.empty()) throw cipherdb::CipherError("malformed", std::string("table ") + t + " is missing");
      cols_[t] = std::move(cols);
    }
    const char* required[][2] = {{kContentTable, "ID"},       {kContentTable, "FolderPath"}, {kPlaylistTable, "ID"},
                                 {kPlaylistTable, "Name"},    {kPlaylistTable, "ParentID"},  {kPlaylistTable, "Attribute"},
                                 {kSongTable, "PlaylistID"}, {kSongTable, "ContentID"},     {kSongTable, "TrackNo"},
                                 {kSongTable, "ID"}};
    for (auto& r : required)
      if (!has(cols_[r[0]], r[1])) throw cipherdb::CipherError("malformed", std::string("column ") + r[1] + " is missing");
  }

  ~MasterSession() override { close(); }

  std::vector<ContentRow> content(std::size_t limit) override {
    const bool del = has(cols_[kContentTable], "rb_local_deleted");
    Stmt s(c(), std::string("SELECT ID, FolderPath") + (del ? ", rb_local_deleted" : "") + " FROM " + kContentTable +
                    " ORDER BY rowid LIMIT ?");
    s.bind(1, static_cast<std::int64_t>(limit));
    std::vector<ContentRow> out;
    while (s.step()) {
      ContentRow r;
      r.id = id_text(s.value(0));
      const Value fp = s.value(1);
      if (const auto* t = std::get_if<std::string>(&fp)) r.folder_path = *t;
      r.deleted = del && truthy(s.value(2));
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<PlaylistRow> playlists() override { return read_playlists(std::nullopt); }

  std::optional<PlaylistRow> find_playlist(const std::string& id) override {
    auto rows = read_playlists(id);
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }

  PlaylistRow create_playlist(const std::string& name) override {
    begin();
    PlaylistRow row;
    row.id = std::to_string(next_id(kPlaylistTable));
    row.name = name;
    row.parent_id = "root";
    insert_row(kPlaylistTable, {{"ID", row.id},
                                {"Name", name},
                                {"ParentID", std::string("root")},
                                {"Attribute", std::int64_t{0}},
                                {"Seq", next_seq()},
                                {"rb_local_deleted", std::int64_t{0}},
                                {"rb_local_usn", next_usn()}});
    created_.push_back(row.id);
    return row;
  }

  void add_track(const std::string& playlist_id, const std::string& content_id) override {
    begin();
    std::int64_t track_no = 1;
    {
      Stmt s(c(), std::string("SELECT MAX(TrackNo) FROM ") + kSongTable + " WHERE PlaylistID=?");
      s.bind(1, playlist_id);
      if (s.step() && !s.is_null(0)) track_no = s.int64(0) + 1;
    }
    insert_row(kSongTable, {{"ID", std::to_string(next_id(kSongTable))},
                            {"PlaylistID", playlist_id},
                            {"ContentID", content_id},
                            {"TrackNo", track_no},
                            {"rb_local_deleted", std::int64_t{0}},
                            {"rb_local_usn", next_usn()}});
  }

  void commit() override {
    if (!db_.db) throw std::runtime_error("session is closed");
    const bool running = is_running_ ? is_running_() : djay_listwright::_process_running({}, {}, "rekordbox.exe", {"rekordbox"});
    if (running) throw std::runtime_error(std::string(kRunningText) + "; close it to save changes");
    if (library_state(dir_) != opened_state_) throw LibraryChanged();
    // Everything that can fail before a file is touched comes first.
    std::string xml;
    const fs::path xml_path = dir_ / kPlaylistFile;
    const bool had_xml = fs::exists(fs::symlink_status(xml_path));
    if (had_xml) xml = read_all(xml_path);
    xml = with_entries(xml, had_xml);
    if (in_tx_) listwright_sql::exec(c(), "COMMIT");
    in_tx_ = false;
    std::string plain = cipherdb::serialize_plain(c());
    plain[18] = static_cast<char>(db_.journal_bytes[0]);
    plain[19] = static_cast<char>(db_.journal_bytes[1]);
    const std::string encrypted = cipherdb::encrypt_image(plain, *db_.keys, db_.salt, db_.settings);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!original_.empty()) {
      original_[18] = static_cast<char>(db_.journal_bytes[0]);
      original_[19] = static_cast<char>(db_.journal_bytes[1]);
      cipherdb::write_file_atomic(path_, cipherdb::encrypt_image(original_, *db_.keys, db_.salt, db_.settings));
      note_written();
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::path p = path_;
        p += suffix;
        fs::remove(p);
      }
      note_written();
    }
    cipherdb::write_file_atomic(path_, encrypted);
    note_written();
    if (!created_.empty()) {
      cipherdb::write_file_atomic(xml_path, xml);
      note_written();
    }
    created_.clear();
  }

  void rollback() override {
    if (in_tx_ && db_.db) listwright_sql::exec(c(), "ROLLBACK");
    in_tx_ = false;
    created_.clear();
  }

  void close() override {
    db_.db.reset();
    if (!original_.empty()) OPENSSL_cleanse(original_.data(), original_.size());
    original_.clear();
  }

  std::optional<std::string> playlist_file_entry(const std::string& id) override {
    const fs::path xml_path = dir_ / kPlaylistFile;
    if (!fs::exists(fs::symlink_status(xml_path))) return std::nullopt;
    if (playlist_file_ids(read_all(xml_path)).count(id)) return id;
    return std::nullopt;
  }

  FileState written_state() const override { return written_; }

 private:
  sqlite3* c() {
    if (!db_.db) throw std::runtime_error("session is closed");
    return db_.db.get();
  }

  void begin() {
    if (!in_tx_) listwright_sql::exec(c(), "BEGIN");
    in_tx_ = true;
  }

  void note_written() { written_ = library_state(dir_); }

  std::int64_t next_id(const char* table) {
    Stmt s(c(), std::string("SELECT COALESCE(MAX(CAST(ID AS INTEGER)), 0) FROM ") + table);
    s.step();
    return s.int64(0) + 1;
  }

  std::int64_t next_seq() {
    if (!has(cols_[kPlaylistTable], "Seq")) return 0;
    Stmt s(c(), std::string("SELECT COALESCE(MAX(Seq), 0) FROM ") + kPlaylistTable + " WHERE ParentID='root'");
    s.step();
    return s.int64(0) + 1;
  }

  // One more than the highest local update sequence number of the tables.
  std::int64_t next_usn() {
    std::int64_t top = 0;
    for (const char* t : {kContentTable, kPlaylistTable, kSongTable}) {
      if (!has(cols_[t], "rb_local_usn")) continue;
      Stmt s(c(), std::string("SELECT COALESCE(MAX(rb_local_usn), 0) FROM ") + t);
      s.step();
      top = std::max(top, s.int64(0));
    }
    return top + 1;
  }

  void insert_row(const char* table, const std::vector<std::pair<const char*, Value>>& values) {
    std::string names, marks;
    std::vector<const Value*> bound;
    for (const auto& [name, v] : values) {
      if (!has(cols_[table], name)) continue;
      names += (names.empty() ? "" : ",") + std::string(name);
      marks += marks.empty() ? "?" : ",?";
      bound.push_back(&v);
    }
    Stmt s(c(), std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")");
    for (std::size_t i = 0; i < bound.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (const auto* t = std::get_if<std::string>(bound[i])) s.bind(at, *t);
      else s.bind(at, std::get<std::int64_t>(*bound[i]));
    }
    s.run();
  }

  std::vector<PlaylistRow> read_playlists(const std::optional<std::string>& only) {
    const bool pdel = has(cols_[kPlaylistTable], "rb_local_deleted");
    const bool sdel = has(cols_[kSongTable], "rb_local_deleted");
    std::vector<PlaylistRow> out;
    std::map<std::string, std::size_t> at;
    {
      Stmt s(c(), std::string("SELECT ID, Name, ParentID, Attribute") + (pdel ? ", rb_local_deleted" : "") + " FROM " +
                      kPlaylistTable + (only ? " WHERE CAST(ID AS TEXT)=?" : "") + " ORDER BY rowid");
      if (only) s.bind(1, *only);
      while (s.step()) {
        PlaylistRow r;
        r.id = id_text(s.value(0));
        const Value n = s.value(1);
        if (const auto* t = std::get_if<std::string>(&n)) r.name = *t;
        r.parent_id = id_text(s.value(2));
        const Value a = s.value(3);
        r.attribute = std::holds_alternative<std::int64_t>(a) ? std::get<std::int64_t>(a) : -1;
        r.deleted = pdel && truthy(s.value(4));
        at[r.id] = out.size();
        out.push_back(std::move(r));
      }
    }
    Stmt s(c(), std::string("SELECT PlaylistID, ContentID, TrackNo") + (sdel ? ", rb_local_deleted" : "") + " FROM " +
                    kSongTable + (only ? " WHERE CAST(PlaylistID AS TEXT)=?" : "") + " ORDER BY rowid");
    if (only) s.bind(1, *only);
    while (s.step()) {
      auto it = at.find(id_text(s.value(0)));
      if (it == at.end()) continue;
      SongEntry e;
      e.content_id = id_text(s.value(1));
      const Value tn = s.value(2);
      if (const auto* i = std::get_if<std::int64_t>(&tn)) e.track_no = *i;
      e.deleted = sdel && truthy(s.value(3));
      out[it->second].songs.push_back(std::move(e));
    }
    return out;
  }

  // The playlist file with one entry per playlist created in this session.
  std::string with_entries(std::string xml, bool had) const {
    if (created_.empty()) return xml;
    if (!had) xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASTER_PLAYLIST Version=\"1.0.0\">\n  <PLAYLISTS>\n  </PLAYLISTS>\n</MASTER_PLAYLIST>\n";
    playlist_file_ids(xml);  // refuses a file it cannot read before anything is written
    const auto end = xml.rfind("</PLAYLISTS>");
    if (end == std::string::npos) throw std::runtime_error("masterPlaylists6.xml has no playlist list");
    const auto line_start = xml.rfind('\n', end);
    std::size_t insert_at = line_start == std::string::npos ? 0 : line_start + 1;
    if (xml.find_first_not_of(" \t\r", insert_at) != end) insert_at = end;
    std::string lines;
    for (const auto& id : created_)
      lines += "    <NODE Id=\"" + xml_escape(id) + "\" ParentId=\"root\" Attribute=\"0\"/>\n";
    xml.insert(insert_at, lines);
    return xml;
  }

  fs::path path_, dir_;
  std::function<bool()> is_running_;
  cipherdb::WritableDatabase db_;
  std::string original_;
  std::map<std::string, std::vector<std::string>> cols_;
  FileState opened_state_, written_;
  std::vector<std::string> created_;
  bool in_tx_ = false;
};

}  // namespace

FileState library_state(const fs::path& library_dir) {
  std::vector<std::pair<std::string, fs::path>> paths;
  for (const char* name : kLibraryFiles) paths.emplace_back(name, library_dir / name);
  return listwright_backup::file_state(paths);
}

std::unique_ptr<Session> open(const fs::path& master_db, const OpenOptions& options) {
  return std::make_unique<MasterSession>(master_db, options);
}

}  // namespace rekordbox_masterdb
