#include "testutil/djay_fixtures.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace djay_fixtures {

namespace fs = std::filesystem;

Node text(std::string s) {
  Node n;
  n.str = std::move(s);
  return n;
}
Node f32(double d) {
  Node n;
  n.kind = Node::f32;
  n.number = d;
  return n;
}
Node f64(double d) {
  Node n;
  n.kind = Node::f64;
  n.number = d;
  return n;
}
Node list(std::vector<Node> items, unsigned char tag) {
  Node n;
  n.kind = Node::list;
  n.list_tag = tag;
  n.items = std::move(items);
  return n;
}
Node object(std::string class_name, std::vector<std::pair<std::string, Node>> fields) {
  Node n;
  n.kind = Node::object;
  n.str = std::move(class_name);
  n.fields = std::move(fields);
  return n;
}
Node url(std::string s) {
  Node n = text(std::move(s));
  n.kind = Node::url;
  return n;
}
Node raw(std::string bytes) {
  Node n = text(std::move(bytes));
  n.kind = Node::raw;
  return n;
}
std::vector<Node> texts(const std::vector<std::string>& values) {
  std::vector<Node> out;
  for (const auto& v : values) out.push_back(text(v));
  return out;
}

namespace {

class Encoder {
 public:
  explicit Encoder(bool references) : references_(references) {
    out_ = std::string("TSAF\x03\x00\x03\x00", 8);
    for (std::uint32_t w : {1u, 2u, 3u}) put(&w, 4);
  }
  void value(const Node& n) {
    switch (n.kind) {
      case Node::text: string(n.str); break;
      case Node::f32: {
        out_ += char(19);
        pad(4);
        const float f = static_cast<float>(n.number);
        put(&f, 4);
        break;
      }
      case Node::f64: {
        out_ += char(20);
        pad(8);
        put(&n.number, 8);
        break;
      }
      case Node::list: {
        out_ += static_cast<char>(n.list_tag);
        pad(4);
        const auto count = static_cast<std::uint32_t>(n.items.size());
        put(&count, 4);
        for (const Node& item : n.items) value(item);
        break;
      }
      case Node::object: {
        out_ += char(43);
        string(n.str);
        for (const auto& [key, v] : n.fields) {
          value(v);
          string(key);
        }
        out_ += '\0';
        break;
      }
      case Node::url:
        out_ += char(33);
        string(n.str);
        out_ += '\0';
        break;
      case Node::raw: out_ += n.str; break;
    }
  }
  std::string take() { return std::move(out_); }

 private:
  void put(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  void pad(std::size_t a) {
    while (out_.size() % a) out_ += '\0';
  }
  void string(const std::string& s) {
    if (references_) {
      auto it = index_.find(s);
      if (it != index_.end() && it->second < 256) {
        out_ += char(5);
        out_ += static_cast<char>(it->second);
        return;
      }
    }
    out_ += char(8);
    out_ += s;
    out_ += '\0';
    index_.emplace(s, count_++);
  }
  bool references_;
  std::string out_;
  std::map<std::string, std::size_t> index_;
  std::size_t count_ = 0;
};

}  // namespace

std::string archive(const Node& root, bool references) {
  Encoder e(references);
  e.value(root);
  return e.take();
}

std::string location(const std::string& uuid, const std::vector<std::string>& uris) {
  std::vector<Node> items;
  for (const auto& u : uris) items.push_back(url(u));
  return archive(object("ADCMediaItemLocation", {{"uuid", text(uuid)}, {"sourceURIs", list(items)}}));
}

std::string title_id(const std::string& uuid, const std::string& title, const std::optional<std::string>& artist,
                     double duration) {
  std::vector<std::pair<std::string, Node>> fields{{"uuid", text(uuid)}, {"title", text(title)}};
  if (artist) fields.emplace_back("artist", text(*artist));
  fields.emplace_back("duration", f64(duration));
  return archive(object("ADCMediaItemTitleID", fields));
}

std::string playlist(const std::string& uuid, const std::optional<std::string>& parent, const std::string& name,
                     const std::vector<std::string>& children, const std::vector<std::string>& items) {
  std::vector<std::pair<std::string, Node>> fields{{"uuid", text(uuid)}, {"name", text(name)}};
  if (parent) fields.emplace_back("parentUUID", text(*parent));
  fields.emplace_back("childUUIDs", list(texts(children), 12));
  fields.emplace_back("itemUUIDs", list(texts(items), 27));
  return archive(object("ADCMediaItemPlaylist", fields));
}

std::string playlist_item(const std::string& uuid, const std::string& playlist_key, const std::string& media) {
  return archive(object("ADCMediaItemPlaylistItem",
                        {{"uuid", text(uuid)}, {"playlistUUID", text(playlist_key)}, {"mediaItemUUID", text(media)}}));
}

std::string title_identity(const std::string& title, const std::string& artist, double duration) {
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  const std::string msg = lower(title) + "\t" + lower(artist) + "\t" +
                          std::to_string(static_cast<long long>(std::floor(duration + 0.5)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Cell null() { return Cell{}; }
Cell integer(std::int64_t v) {
  Cell c;
  c.kind = Cell::integer;
  c.i = v;
  return c;
}
Cell real(double v) {
  Cell c;
  c.kind = Cell::real;
  c.d = v;
  return c;
}
Cell txt(std::string v) {
  Cell c;
  c.kind = Cell::txt;
  c.s = std::move(v);
  return c;
}

struct Library::Impl {
  sqlite3* db = nullptr;
  mutable std::map<std::string, sqlite3_stmt*> statements;  // prepared once, reset after each use
  void check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      throw std::runtime_error(std::string("djay fixture: ") + sqlite3_errmsg(db));
    }
  }
  void exec(const std::string& sql) const {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw std::runtime_error("djay fixture SQL: " + msg);
  }
  void bind(sqlite3_stmt* st, int i, const Cell& c) const {
    switch (c.kind) {
      case Cell::null: check(sqlite3_bind_null(st, i)); break;
      case Cell::integer: check(sqlite3_bind_int64(st, i, c.i)); break;
      case Cell::real: check(sqlite3_bind_double(st, i, c.d)); break;
      case Cell::txt: check(sqlite3_bind_text(st, i, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT)); break;
    }
  }
  std::int64_t insert(const std::string& sql, const std::vector<Cell>& cells,
                      const std::optional<std::string>& blob = std::nullopt, int blob_index = 0) const {
    sqlite3_stmt*& st = statements[sql];
    if (!st) check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr));
    for (std::size_t i = 0; i < cells.size(); ++i) bind(st, static_cast<int>(i + 1), cells[i]);
    if (blob_index) {
      if (blob) {
        check(sqlite3_bind_blob(st, blob_index, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT));
      } else {
        check(sqlite3_bind_null(st, blob_index));
      }
    }
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    check(rc);
    return sqlite3_last_insert_rowid(db);
  }
};

Library::Library(fs::path file, bool user_index, bool append) : impl_(new Impl) {
  std::error_code ec;
  if (!append) fs::remove(file, ec);
  if (sqlite3_open(file.c_str(), &impl_->db) != SQLITE_OK) throw std::runtime_error("djay fixture: cannot create");
  if (append) {
    impl_->exec("BEGIN");
    return;
  }
  impl_->exec(
      "PRAGMA journal_mode=DELETE;"
      "CREATE TABLE database2(rowid INTEGER PRIMARY KEY, collection CHAR NOT NULL, key CHAR NOT NULL, data BLOB,"
      " metadata BLOB);"
      "CREATE UNIQUE INDEX true_primary_key ON database2(collection, key);"
      "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid INTEGER PRIMARY KEY, bpm REAL, manualBPM REAL,"
      " keySignatureIndex INTEGER);");
  if (user_index) {
    impl_->exec("CREATE TABLE secondaryIndex_mediaItemUserDataIndex(rowid INTEGER PRIMARY KEY, manualBPM REAL);");
  }
  impl_->exec("BEGIN");
}

Library::~Library() { close(); }

std::int64_t Library::add(const std::string& collection, const std::string& key,
                          const std::optional<std::string>& data) {
  return impl_->insert("INSERT INTO database2(collection, key, data) VALUES (?, ?, ?)", {txt(collection), txt(key)},
                       data, 3);
}

void Library::track(const std::string& key, Cell bpm, Cell manual_bpm, Cell key_index,
                    const std::optional<std::string>& location_blob) {
  if (location_blob) add("localMediaItemLocations", key, location_blob);
  const std::int64_t rowid = add("mediaItemAnalyzedData", key, std::string("analysed"));
  impl_->insert("INSERT INTO secondaryIndex_mediaItemAnalyzedDataIndex VALUES (?, ?, ?, ?)",
                {integer(rowid), bpm, manual_bpm, key_index});
}

void Library::user_bpm(const std::string& key, Cell manual_bpm) {
  const std::int64_t rowid = add("mediaItemUserData", key, std::string("user"));
  impl_->insert("INSERT INTO secondaryIndex_mediaItemUserDataIndex VALUES (?, ?)", {integer(rowid), manual_bpm});
}

void Library::exec(const std::string& sql) { impl_->exec(sql); }

void Library::close() {
  if (!impl_) return;
  if (impl_->db) {
    for (auto& [sql, st] : impl_->statements) sqlite3_finalize(st);
    sqlite3_exec(impl_->db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(impl_->db);
  }
  delete impl_;
  impl_ = nullptr;
}

}  // namespace djay_fixtures
