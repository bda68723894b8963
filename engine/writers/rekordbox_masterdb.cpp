#include "writers/rekordbox_masterdb.hpp"

#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/digest.hpp"
#include "core/held_files.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/listwright_sql.hpp"
#include "core/rollback_journal.hpp"

namespace rekordbox_masterdb {

using cipherdb::Stmt;
using deckshelf::Value;

namespace {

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

using Node = std::map<std::string, std::string>;

// The attributes of every NODE element of the playlist file. The file is
// outside input: a document type declaration is refused (no entities at all).
std::vector<Node> playlist_file_nodes(const std::string& xml) {
  struct State {
    std::vector<Node> nodes;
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
        Node n;
        for (int i = 0; atts[i]; i += 2) n[atts[i]] = atts[i + 1];
        s->nodes.push_back(std::move(n));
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
  return st.nodes;
}

// Where a new entry goes in the playlist file: its last "</PLAYLISTS>".
// Refuses a file it cannot read or that has no playlist list.
std::size_t playlist_list_end(const std::string& xml) {
  playlist_file_nodes(xml);
  const auto end = xml.rfind("</PLAYLISTS>");
  if (end == std::string::npos) throw std::runtime_error("masterPlaylists6.xml has no playlist list");
  return end;
}

std::optional<std::uint64_t> parse_number(const std::string& text, int base) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("no random numbers for new IDs");
}

// Lower-case dashed random UUID, version 4, as rekordbox writes them.
std::string uuid4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// A random 32-bit number as decimal text, never 0 or 0xFFFFFFFF (rekordbox's
// playlist IDs).
std::string random_id32() {
  for (;;) {
    unsigned char b[4];
    random_bytes(b, sizeof b);
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (v != 0 && v != 0xFFFFFFFFu) return std::to_string(v);
  }
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<std::string> columns_of(cipherdb::Connection& c, const std::string& table) {
  return cipherdb::column_names(c, table);
}

bool has(const std::vector<std::string>& cols, const char* name) {
  for (const auto& c : cols)
    if (c == name) return true;
  return false;
}

// Puts the playlist file's old bytes (or its absence) back in place of what
// a commit wrote there, unless someone else has replaced it since.
void put_playlist_file_back(const fs::path& xml_path, bool had, const std::string& old_bytes,
                            const std::string& written_digest) {
  if (!fs::exists(fs::symlink_status(xml_path))) return;
  if (digest::sha256_hex(read_playlist_file(xml_path)) != written_digest) return;
  if (had) cipherdb::write_file_atomic(xml_path, old_bytes);
  else fs::remove(xml_path);
}

class MasterSession final : public Session {
 public:
  MasterSession(const fs::path& master_db, const OpenOptions& options)
      : path_(master_db), dir_(master_db.parent_path()), is_running_(options.is_running), clock_(options.clock) {
    // A journal must be settled before SQLCipher reads beside it (its pager
    // would play a journal summed over the plain page back as torn).
    switch (rollback_journal::inspect_waiting(master_db, kBusyWait)) {
      case rollback_journal::State::absent:
      case rollback_journal::State::inert: break;
      case rollback_journal::State::live: throw std::runtime_error("database is locked: another process is writing it");
      case rollback_journal::State::hot: throw UnfinishedJournal(true);
      case rollback_journal::State::unusual: throw UnfinishedJournal(false);
    }
    passphrase_ = options.passphrase ? *options.passphrase : cipherdb::key_from_environment().value_or(std::string());
    settings_ = options.settings ? *options.settings : cipherdb::settings_from_environment();
    cipherdb::OpenOptions o;
    o.access = cipherdb::Access::read_write;
    o.busy_wait = kBusyWait;
    db_ = cipherdb::Connection::open(master_db, passphrase_, settings_, o);
    for (const char* t : {kContentTable, kPlaylistTable, kSongTable}) {
      auto cols = columns_of(c(), t);
      if (cols.empty()) throw cipherdb::CipherError("malformed", std::string("table ") + t + " is missing");
      cols_[t] = std::move(cols);
    }
    // Tables of rekordbox's bookkeeping; a library without them gets none.
    for (const char* t : {kCloudFilterTable, kRegistryTable}) cols_[t] = columns_of(c(), t);
    const char* required[][2] = {{kContentTable, "ID"},       {kContentTable, "FolderPath"}, {kPlaylistTable, "ID"},
                                 {kPlaylistTable, "Name"},    {kPlaylistTable, "ParentID"},  {kPlaylistTable, "Attribute"},
                                 {kSongTable, "PlaylistID"}, {kSongTable, "ContentID"},     {kSongTable, "TrackNo"},
                                 {kSongTable, "ID"}};
    for (auto& r : required)
      if (!has(cols_[r[0]], r[1])) throw cipherdb::CipherError("malformed", std::string("column ") + r[1] + " is missing");
    form_ = stamp_form(sample_stamp());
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
    row.id = fresh_id(kPlaylistTable, random_id32);
    row.name = name;
    row.parent_id = "root";
    const auto now = this->now();
    const std::string uuid = uuid4();
    insert_row(kPlaylistTable, with_bookkeeping({{"ID", row.id},
                                                 {"Seq", next_seq()},
                                                 {"Name", name},
                                                 {"Attribute", std::int64_t{0}},
                                                 {"ParentID", std::string("root")},
                                                 {"UUID", uuid}},
                                                now));
    // rekordbox gives every new playlist its row among the cloud filters.
    if (!cols_[kCloudFilterTable].empty()) {
      insert_row(kCloudFilterTable,
                 with_bookkeeping({{"ID", fresh_id(kCloudFilterTable, random_id32)},
                                   {"PlaylistUUID", uuid},
                                   {"UUID", uuid4()}},
                                  now));
    }
    created_.push_back(row.id);
    changed_ms_[row.id] = epoch_ms(now);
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
    const auto now = this->now();
    insert_row(kSongTable, with_bookkeeping({{"ID", fresh_id(kSongTable, uuid4)},
                                             {"PlaylistID", playlist_id},
                                             {"ContentID", content_id},
                                             {"TrackNo", track_no},
                                             {"UUID", uuid4()}},
                                            now));
    changed_ms_[playlist_id] = epoch_ms(now);
  }

  void begin_write() override {
    if (!c().in_transaction()) c().exec("BEGIN EXCLUSIVE");
  }

  void commit() override {
    const bool running = is_running_ ? is_running_() : djay_listwright::_process_running({}, {}, "rekordbox.exe", {"rekordbox"});
    if (running) throw std::runtime_error(std::string(kRunningText) + "; close it to save changes");
    if (!c().in_transaction()) return;  // nothing staged
    // Everything that can fail before anything changes comes first.
    const fs::path xml_path = dir_ / kPlaylistFile;
    const bool had_xml = fs::exists(fs::symlink_status(xml_path));
    const std::string old_xml = had_xml ? read_playlist_file(xml_path) : std::string();
    const std::string xml = with_entries(old_xml, had_xml);
    const bool new_xml = !created_.empty();
    CommitPlan plan;
    plan.playlist_ids = created_;
    plan.playlist_file_before = had_xml ? digest::sha256_hex(old_xml) : std::string();
    plan.playlist_file_after = new_xml ? digest::sha256_hex(xml) : plan.playlist_file_before;
    bool xml_written = false;
    try {
      if (before_commit_) before_commit_(plan);
      if (new_xml) {
        cipherdb::write_file_atomic(xml_path, xml, path_);  // a new playlist file is the library's like master.db
        xml_written = true;
      }
      c().exec("COMMIT");
    } catch (...) {
      // A commit that failed on its way may still have reached the library:
      // the write stands when the library holds it, as its next reader
      // will find it, and the playlist file keeps naming it. When that
      // cannot be told, the playlist file stays as the commit wrote it.
      Outcome outcome = Outcome::unwritten;
      if (xml_written == new_xml) {
        try {
          outcome = outcome_after_failed_commit();
        } catch (...) {
          outcome = Outcome::unknown;
        }
      }
      if (outcome == Outcome::written) {
        note_committed();
        return;
      }
      if (outcome == Outcome::unknown) {
        created_.clear();
        usn_.reset();
        throw CommitInDoubt(std::current_exception());
      }
      // The database keeps its old state: so does the playlist file, unless
      // someone else has replaced it since.
      if (xml_written) {
        try {
          put_playlist_file_back(xml_path, had_xml, old_xml, plan.playlist_file_after);
        } catch (...) {
        }
      }
      try {
        if (c().in_transaction()) c().exec("ROLLBACK");
      } catch (...) {
      }
      created_.clear();
      usn_.reset();
      throw;
    }
    note_committed();
  }

  // The write is in the library from here on, whatever a later read finds.
  // The library's change counter right after it tells a later commit of
  // another connection; when it cannot be read (the disk fails that read),
  // no later state can be told this write's alone, and nothing is ever
  // put back over it (put_back refuses: LibraryChanged).
  void note_committed() {
    created_.clear();
    usn_.reset();
    try {
      committed_version_ = c().data_version();
    } catch (...) {
      committed_version_.reset();
    }
  }

  // The library's journal mode as SQLite names it ("wal", "delete", ...).
  std::string journal_mode() {
    Stmt s(c(), "PRAGMA journal_mode");
    return s.step() ? s.text(0) : std::string();
  }

  // What the library holds after a COMMIT that failed, as every reader from
  // now on will find it (a transaction SQLite left open is rolled back
  // first).
  enum class Outcome { written, unwritten, unknown };

  // In rollback-journal mode a hot journal beside the database is played
  // back by its next reader: nothing changed; without one the file holds
  // what it holds. In write-ahead-log mode a failed commit may have written
  // its frames, its commit frame among them, past what the log's index holds
  // (a sync of the log that failed after the writes): no connection reads
  // them now, but once every connection has closed, the next one recovers
  // the log from the file and would find the write committed, unless some
  // connection writes the log first, which overwrites them (or starts the
  // log again). One write of this connection's that changes nothing (the
  // database's user version set to itself) is that first write, so that
  // what the index holds now is what the library holds from now on; when
  // only its own sync fails, its frame has still overwritten the first of
  // theirs, past which no recovery reads. When its write fails too (a
  // failing disk fails several calls in a row), their frames may still lie
  // there whole: unknown, as is every failure to read what the library
  // holds.
  Outcome outcome_after_failed_commit() {
    try {
      if (c().in_transaction()) c().exec("ROLLBACK");
    } catch (...) {
      // In rollback-journal mode the journal stays hot (judged below); in
      // write-ahead-log mode the write below cannot begin: unknown.
    }
    if (journal_mode() == "wal") {
      try {
        overwrite_frames_past_index(c());
      } catch (...) {
        const bool written = c().last_result() == SQLITE_IOERR_FSYNC;
        try {
          if (c().in_transaction()) c().exec("ROLLBACK");
        } catch (...) {
        }
        if (!written) return Outcome::unknown;
      }
    } else {
      auto journal = rollback_journal::inspect(path_);
      if (journal == rollback_journal::State::hot) {
        // This write's own journal, still hot (the commit failed at its
        // commit point, the journal's removal): finished here, as SQLite
        // finishes it (this connection's next read plays it back, through
        // the journal guard), so that no later reader has to judge it.
        try {
          Stmt s(c(), "SELECT count(*) FROM sqlite_master");
          s.step();
        } catch (...) {
          // Played back by the library's next reader instead.
        }
        journal = rollback_journal::inspect(path_);
      }
      if (journal == rollback_journal::State::hot) return Outcome::unwritten;
      if (journal == rollback_journal::State::unusual) return Outcome::unknown;
    }
    Stmt s(c(), std::string("SELECT 1 FROM ") + kPlaylistTable + " WHERE CAST(ID AS TEXT)=?");
    for (const auto& id : created_) {
      s.bind(1, id);
      if (s.step()) return Outcome::written;
      s.reset();
    }
    return Outcome::unwritten;
  }

  void rollback() override {
    if (db_ && db_.in_transaction()) db_.exec("ROLLBACK");
    created_.clear();
    usn_.reset();
  }

  void close() override { db_.close(); }

  void before_commit(BeforeCommit hook) override { before_commit_ = std::move(hook); }

  void copy_database_to(const fs::path& to) override {
    // Under this session's write lock nothing commits: the database file
    // and its log, copied as they lie (a checkpoint of another connection
    // meanwhile writes into the file only pages the log holds), are the
    // library this session reads.
    begin_write();
    listwright_backup::copy_contents(path_, to);
    fs::path wal = path_;
    wal += "-wal";
    if (fs::exists(fs::symlink_status(wal))) {
      fs::path to_wal = to;
      to_wal += "-wal";
      listwright_backup::copy_contents(wal, to_wal);
    }
    // The copy stands alone (its log folded in), in the library's journal
    // mode, and is proved by what it holds.
    const bool logged = journal_mode() == "wal";
    cipherdb::OpenOptions o;
    o.access = cipherdb::Access::read_write;
    cipherdb::Connection copy = cipherdb::Connection::open(to, passphrase_, settings_, o);
    copy.exec("PRAGMA journal_mode=DELETE");
    if (cipherdb::content_digest(copy) != cipherdb::content_digest(c()))
      throw fs::filesystem_error("library copy differs", to, std::make_error_code(std::errc::io_error));
    if (logged) copy.exec("PRAGMA journal_mode=WAL");
    copy.close();
    if (logged) listwright_backup::leave_empty_log(to);
  }

  std::string content_digest() override { return cipherdb::content_digest(c()); }

  std::vector<std::string> integrity_problems() override {
    std::vector<std::string> out;
    Stmt s(c(), "PRAGMA integrity_check");
    while (s.step()) {
      const std::string row = s.text(0);
      // A page the disk failed to read is the disk's failure, not damage.
      listwright_sql::throw_if_integrity_row_failed_read(row, path_);
      if (row != "ok") out.push_back(row);
    }
    return out;
  }

  bool changed_since_commit() override { return committed_version_ && c().data_version() != *committed_version_; }

  void put_back(const fs::path& backup_db) override {
    if (c().in_transaction()) c().exec("ROLLBACK");
    put_back_database(c(), backup_db, passphrase_, settings_,
                      [&] { return committed_version_ && c().data_version() == *committed_version_; });
  }

  std::optional<std::string> playlist_file_entry(const std::string& id) override {
    const fs::path xml_path = dir_ / kPlaylistFile;
    if (!fs::exists(fs::symlink_status(xml_path))) return std::nullopt;
    const auto want = parse_number(id, 10);
    if (!want) return std::nullopt;
    const auto row = find_playlist(id);
    for (const auto& node : playlist_file_nodes(read_playlist_file(xml_path))) {
      auto at = [&](const char* key) -> std::optional<std::string> {
        auto it = node.find(key);
        if (it == node.end()) return std::nullopt;
        return it->second;
      };
      const auto node_id = at("Id");
      if (!node_id || parse_number(*node_id, 16) != want) continue;
      if (row) {
        const auto parent = row->parent_id == "root" ? std::optional<std::string>("0") : playlist_file_id(row->parent_id);
        const auto node_parent = at("ParentId");
        if (!parent || !node_parent || parse_number(*node_parent, 16) != parse_number(*parent, 16)) continue;
        if (at("Attribute") != std::to_string(row->attribute)) continue;
      }
      const auto stamp = at("Timestamp");
      if (!stamp || !parse_number(*stamp, 10) || !at("Lib_Type") || !at("CheckType")) continue;
      return *node_id;
    }
    return std::nullopt;
  }

 private:
  using Values = std::vector<std::pair<const char*, Value>>;

  cipherdb::Connection& c() {
    if (!db_) throw std::runtime_error("session is closed");
    return db_;
  }

  void begin() { begin_write(); }

  std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

  // A creation time of the library's own rows, to write new ones alike.
  std::optional<std::string> sample_stamp() {
    for (const char* t : {kPlaylistTable, kSongTable, kContentTable}) {
      if (!has(cols_[t], "created_at")) continue;
      Stmt s(c(), std::string("SELECT created_at FROM ") + t + " WHERE typeof(created_at)='text' ORDER BY rowid DESC LIMIT 1");
      if (s.step()) return s.text(0);
    }
    return std::nullopt;
  }

  // An ID that no row of the table has, drawn the way rekordbox draws them.
  std::string fresh_id(const char* table, std::string (*draw)()) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::string id = draw();
      Stmt s(c(), std::string("SELECT 1 FROM ") + table + " WHERE CAST(ID AS TEXT)=?");
      s.bind(1, id);
      if (!s.step()) return id;
    }
    throw std::runtime_error(std::string("no free ID in ") + table);
  }

  // What rekordbox writes on every new row besides its own values: sync
  // states 0, a fresh local update sequence number, creation and change time.
  Values with_bookkeeping(Values values, std::chrono::system_clock::time_point at) {
    const std::string stamp = format_stamp(at, form_);
    values.emplace_back("rb_data_status", std::int64_t{0});
    values.emplace_back("rb_local_data_status", std::int64_t{0});
    values.emplace_back("rb_local_deleted", std::int64_t{0});
    values.emplace_back("rb_local_synced", std::int64_t{0});
    values.emplace_back("rb_local_usn", next_usn(stamp));
    values.emplace_back("created_at", stamp);
    values.emplace_back("updated_at", stamp);
    return values;
  }

  std::int64_t next_seq() {
    if (!has(cols_[kPlaylistTable], "Seq")) return 0;
    Stmt s(c(), std::string("SELECT COALESCE(MAX(Seq), 0) FROM ") + kPlaylistTable + " WHERE ParentID='root'");
    s.step();
    return s.int64(0) + 1;
  }

  // The library's change counter, advanced by one for every new row: the row
  // takes the new value and the counter keeps it, so no number is handed out
  // twice. The first bump starts past both the counter and every number
  // already in the tables (a counter that lags would repeat them).
  std::int64_t next_usn(const std::string& stamp) {
    const bool registry = has(cols_[kRegistryTable], "int_1") && has(cols_[kRegistryTable], "registry_id");
    if (!usn_) {
      std::int64_t top = 0;
      for (const char* t : {kContentTable, kPlaylistTable, kSongTable, kCloudFilterTable}) {
        if (!has(cols_[t], "rb_local_usn")) continue;
        Stmt s(c(), std::string("SELECT COALESCE(MAX(rb_local_usn), 0) FROM ") + t);
        s.step();
        top = std::max(top, s.int64(0));
      }
      counter_row_ = false;
      if (registry) {
        Stmt s(c(), std::string("SELECT int_1 FROM ") + kRegistryTable + " WHERE registry_id=?");
        s.bind(1, std::string(kUpdateCounter));
        if (s.step()) {
          counter_row_ = true;
          const Value v = s.value(0);
          if (const auto* i = std::get_if<std::int64_t>(&v)) top = std::max(top, *i);
        }
      }
      usn_ = top;
    }
    ++*usn_;
    if (registry && counter_row_) {
      Stmt s(c(), std::string("UPDATE ") + kRegistryTable + " SET int_1=? WHERE registry_id=?");
      s.bind(1, *usn_);
      s.bind(2, std::string(kUpdateCounter));
      s.run();
    } else if (registry) {
      insert_row(kRegistryTable,
                 {{"registry_id", std::string(kUpdateCounter)}, {"int_1", *usn_}, {"created_at", stamp}, {"updated_at", stamp}});
      counter_row_ = true;
    }
    return *usn_;
  }

  void insert_row(const char* table, const Values& values) {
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

  // The playlist file with one entry per playlist created in this session,
  // in rekordbox's form and with the file's own line ends.
  std::string with_entries(std::string xml, bool had) const {
    if (created_.empty()) return xml;
    if (!had)
      xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<MASTER_PLAYLIST Version=\"3.0.0\" AutomaticSync=\"0\">\r\n"
            "  <PLAYLISTS>\r\n  </PLAYLISTS>\r\n</MASTER_PLAYLIST>\r\n";
    const auto end = playlist_list_end(xml);  // refuses a file it cannot read before anything is written
    const std::string eol = xml.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const auto line_start = xml.rfind('\n', end);
    std::size_t insert_at = line_start == std::string::npos ? 0 : line_start + 1;
    std::string lines;
    if (xml.find_first_not_of(" \t\r", insert_at) != end) {
      insert_at = end;  // the list's end tag shares its line: the entries go on lines of their own
      lines = eol;
    }
    for (const auto& id : created_) {
      const auto hex = playlist_file_id(id);
      if (!hex) throw std::runtime_error("playlist ID is no number");
      const auto changed = changed_ms_.find(id);
      lines += "    <NODE Id=\"" + *hex + "\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"" +
               std::to_string(changed == changed_ms_.end() ? 0 : changed->second) +
               "\" Lib_Type=\"0\" CheckType=\"0\"/>" + eol;
    }
    xml.insert(insert_at, lines);
    return xml;
  }

  fs::path path_, dir_;
  std::function<bool()> is_running_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  BeforeCommit before_commit_;
  std::string passphrase_;
  cipherdb::Settings settings_;
  cipherdb::Connection db_;
  std::map<std::string, std::vector<std::string>> cols_;
  std::vector<std::string> created_;
  std::map<std::string, std::int64_t> changed_ms_;  // playlist ID -> its last change, ms since the epoch
  StampForm form_;
  std::optional<std::int64_t> usn_;  // the last number handed out in this session's transaction
  std::optional<std::int64_t> committed_version_;  // data_version right after this session's commit
  bool counter_row_ = false;
};

}  // namespace

void put_back_database(cipherdb::Connection& live, const fs::path& backup_db, std::string_view passphrase,
                       const cipherdb::Settings& settings, const std::function<bool()>& unchanged) {
  static constexpr const char* kBackupSchema = "zelto_backup";
  cipherdb::attach(live, backup_db, kBackupSchema, passphrase, settings);
  struct Detach {
    cipherdb::Connection& c;
    ~Detach() { cipherdb::detach(c, kBackupSchema); }
  } detach{live};
  live.exec("BEGIN EXCLUSIVE");
  try {
    if (!unchanged()) throw LibraryChanged();
    for (const char* table : {kPlaylistTable, kSongTable, kCloudFilterTable, kRegistryTable}) {
      const auto cols = cipherdb::column_names(live, table);
      if (cols.empty()) continue;
      if (cipherdb::column_names(live, table, kBackupSchema) != cols) throw std::runtime_error("restored copy differs");
      std::string list = cipherdb::has_rowids(live, table) ? "rowid" : "";
      for (const auto& col : cols) {
        list += list.empty() ? "\"" : ",\"";
        for (char ch : col) list += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        list += '"';
      }
      live.exec(std::string("DELETE FROM main.") + table);
      live.exec(std::string("INSERT INTO main.") + table + " (" + list + ") SELECT " + list + " FROM " + kBackupSchema +
                "." + table);
    }
    if (cipherdb::content_digest(live) != cipherdb::content_digest(live, kBackupSchema))
      throw std::runtime_error("restored copy differs");
    live.exec("COMMIT");
  } catch (...) {
    try {
      if (live.in_transaction()) live.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

bool overwrite_frames_past_index(cipherdb::Connection& live) {
  {
    Stmt mode(live, "PRAGMA journal_mode");
    if (!mode.step() || mode.text(0) != "wal") return false;
  }
  live.exec("BEGIN IMMEDIATE");
  std::int64_t version = 0;
  {
    Stmt s(live, "PRAGMA user_version");
    if (s.step()) version = s.int64(0);
  }
  live.exec("PRAGMA user_version=" + std::to_string(version));
  live.exec("COMMIT");
  return true;
}

FileState library_state(const fs::path& library_dir) {
  std::vector<std::pair<std::string, fs::path>> paths;
  for (const char* name : kLibraryFiles) paths.emplace_back(name, library_dir / name);
  return listwright_backup::file_state(paths);
}

std::optional<std::vector<std::string>> playlist_file_ids(const std::string& xml) {
  std::vector<Node> nodes;
  try {
    nodes = playlist_file_nodes(xml);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& node : nodes) {
    const auto id = node.find("Id");
    if (id == node.end()) continue;
    if (const auto n = parse_number(id->second, 16)) out.push_back(std::to_string(*n));
  }
  return out;
}

std::string read_playlist_file(const fs::path& xml) {
  try {
    return held_files::read_all(xml, kMaxPlaylistFileBytes, O_RDONLY | O_NOFOLLOW);
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::file_too_large) throw;
    throw std::runtime_error("masterPlaylists6.xml is longer than any playlist file this writer takes");
  }
}

void check_playlist_file(const fs::path& library_dir) {
  const fs::path xml_path = library_dir / kPlaylistFile;
  if (fs::exists(fs::symlink_status(xml_path))) playlist_list_end(read_playlist_file(xml_path));
}

StampForm stamp_form(const std::optional<std::string>& sample) {
  static const std::regex date(R"(^\d{4}-\d{2}-\d{2}([ T])\d{2}:\d{2}:\d{2}(?:\.(\d{1,9}))?( ?(?:[+-]\d{2}:?\d{2}|Z)?)$)");
  StampForm form;
  std::smatch m;
  if (!sample || !std::regex_match(*sample, m, date)) return form;
  form.separator = m[1].str()[0];
  form.fraction = m[2].matched ? static_cast<int>(m[2].length()) : 0;
  // New times are UTC: the zone keeps its spelling, not another offset.
  const std::string zone = m[3].str();
  if (zone.empty() || zone == "Z") form.zone = zone;
  else form.zone = std::string(zone[0] == ' ' ? " " : "") + (zone.find(':') != std::string::npos ? "+00:00" : "+0000");
  return form;
}

std::string format_stamp(std::chrono::system_clock::time_point t, const StampForm& form) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                form.separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (form.fraction > 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    out += '.';
    out.append(frac, static_cast<std::size_t>(std::min(form.fraction, 9)));
  }
  return out + form.zone;
}

std::optional<std::string> playlist_file_id(const std::string& id) {
  if (id == "root") return "0";
  const auto v = parse_number(id, 10);
  if (!v) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(*v));
  return std::string(buf);
}

std::unique_ptr<Session> open(const fs::path& master_db, const OpenOptions& options) {
  return std::make_unique<MasterSession>(master_db, options);
}

}  // namespace rekordbox_masterdb
