#include "connectors/deckshelf.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <mutex>

#include "connectors/deckshelf_queries.hpp"
#include "core/held_files.hpp"
#include "core/platform.hpp"
#include "core/rollback_journal.hpp"
#include "core/textfmt.hpp"
#include "key/camelot.hpp"
#include "writers/library_lock.hpp"

namespace deckshelf {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_absent_or_falsy(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (auto b = std::get_if<bool>(&v)) return !*b;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i == 0;
  if (auto d = std::get_if<double>(&v)) return *d == 0.0;
  if (auto s = std::get_if<std::string>(&v)) return s->empty();
  return false;
}

// The text form of a value; no value for bytes, which are never a path, key or name.
std::optional<std::string> text_of(const Value& v) {
  if (is_absent_or_falsy(v)) return std::string();
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "True" : "False");
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return textfmt::format_double(*d);
  return std::nullopt;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A location names the file whose name holds the bytes it percent-encodes,
// whether or not they are UTF-8 (a name written in Latin-1).
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  return bytes;
}

std::mutex g_seams_mutex;
PlatformSeams g_seams;

// The connector layer finds this module's readers through its reader table.
[[maybe_unused]] const bool g_readers_bound = (install_connector_readers(), true);

}  // namespace

// ---- SQLite -----------------------------------------------------------------------------------

void SqliteCloser::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
  hold.reset();
}

const Value* Row::get(std::string_view name) const {
  if (!names) return nullptr;
  for (std::size_t i = 0; i < names->size(); ++i) {
    if ((*names)[i].size() == name.size() && starts_with_ci((*names)[i], name)) return &values[i];
  }
  return nullptr;
}

namespace {

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* b = static_cast<const char*>(sqlite3_column_blob(st, i));
      return Value(Blob{std::string(b ? b : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))});
    }
    default: return Value(std::monostate{});
  }
}

}  // namespace

std::vector<Row> query_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(st, &sqlite3_finalize);
  const int n = sqlite3_column_count(st);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    names->push_back(name ? name : "");
  }
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    Row row{names, {}};
    row.values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.values.push_back(column_value(st, i));
    rows.push_back(std::move(row));
  }
  return rows;
}


Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
    throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) {
    throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  }
  return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
  if (sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  }
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Value Statement::column(int index) const { return column_value(st_, index); }

void execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
}

std::string percent_decode_bytes(std::string_view text) { return percent_decode(text); }

std::vector<std::string> table_names(sqlite3* db) {
  std::vector<std::string> out;
  for (const Row& r : query_rows(db, "SELECT name FROM sqlite_master WHERE type='table'")) {
    if (auto s = std::get_if<std::string>(&r.values[0])) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  for (const Row& r : query_rows(db, "PRAGMA table_info(" + table + ")")) {
    if (auto s = std::get_if<std::string>(&r.values.at(1))) out.push_back(*s);
  }
  return out;
}

// ---- Reader platform ---------------------------------------------------------------------

std::string _dj_platform() { return platform::current(); }

namespace {

// Whether a path exists (links followed). "Does not exist" covers a missing
// entry, a component that is not a folder, a loop of links and a name too
// long; any other failure (a folder that cannot be searched) is thrown.
bool path_exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  int e = errno;
  if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG || e == EBADF) return false;
  throw fs::filesystem_error("stat", p, std::error_code(e, std::generic_category()));
}

}  // namespace

std::optional<fs::path> _first_existing(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

std::optional<double> finite_or_none(const Value& value) {
  std::optional<double> d;
  if (auto b = std::get_if<bool>(&value)) d = *b ? 1.0 : 0.0;
  else if (auto i = std::get_if<std::int64_t>(&value)) d = static_cast<double>(*i);
  else if (auto x = std::get_if<double>(&value)) d = *x;
  else if (auto s = std::get_if<std::string>(&value)) d = textfmt::parse_double(*s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::string _sqlite_file_uri(const std::string& path, const std::string& platform) {
  auto encode = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
    return out;
  };
  if (platform == "win32") {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
      return "file:///" + p.substr(0, 2) + encode(p.substr(2));
    }
    if (p.rfind("//", 0) == 0) return "file://" + encode(p.substr(2));
    return "file:" + encode(p);
  }
  return "file://" + encode(path);
}

namespace {

[[noreturn]] void throw_sqlite_error(sqlite3* db) {
  throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// The committed state of a database beside a hot rollback journal (a writer
// cut off in the middle of its transaction), played back in memory: a
// read-only connection cannot play the journal back onto the file, and this
// reader may not. No value when the file as it lies is the committed state:
// no journal, an inert one, or a live one (its writer at work, whose pages
// SQLite's own locks keep from this connection's reads).
std::optional<std::string> committed_state(const fs::path& db) {
  return reading_beside_journal([&]() -> std::optional<std::string> {
    if (rollback_journal::inspect(db) == rollback_journal::State::live) return std::nullopt;
    return rollback_journal::committed_image(db);
  });
}

// A read-only, query-only connection on a database image in memory.
ReadonlyDb open_image_readonly(std::string image) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  ReadonlyDb db(raw, SqliteCloser{});
  if (rc != SQLITE_OK) throw deckbridge::StoreSqliteError(rc, sqlite3_errstr(rc));
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size() ? image.size() : 1));
  if (!bytes) throw std::bad_alloc();
  std::memcpy(bytes, image.data(), image.size());
  const auto size = static_cast<sqlite3_int64>(image.size());
  if (sqlite3_deserialize(raw, "main", bytes, size, size, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK)
    throw_sqlite_error(raw);
  if (sqlite3_exec(raw, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite_error(raw);
  return db;
}

}  // namespace

bool _journal_being_written(const fs::path& db) {
  if (rollback_journal::inspect(db) != rollback_journal::State::live) return false;
  try {
    const held_files::File j = held_files::File::open(rollback_journal::journal_of(db), O_RDONLY | O_NOFOLLOW);
    unsigned char first = 0;
    ssize_t n;
    do {
      n = ::pread(j.fd(), &first, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 1 || first != 0;
  } catch (const fs::filesystem_error& e) {
    // Removed since it was seen: its writer has ended its transaction.
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
}

namespace {

// The read-only connection on the file in place, its first read made.
ReadonlyDb open_in_place(const fs::path& p) {
  // A log index that another connection is setting up keeps this one out
  // of the log for all of SQLite's own tries (seconds): waited for as a
  // lock is, and answered as a library in use.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
       library_lock::index_being_opened(p);) {
    if (std::chrono::steady_clock::now() >= until)
      throw deckbridge::StoreSqliteError(SQLITE_BUSY, "another connection is opening the log index");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string uri = _sqlite_file_uri(p.string(), "darwin") + "?mode=ro";
  held_files::Hold hold(p);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  ReadonlyDb db(raw, SqliteCloser{std::move(hold)});
  if (rc != SQLITE_OK) {
    int code = raw ? sqlite3_extended_errcode(raw) : rc;
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw deckbridge::StoreSqliteError(code, msg);
  }
  sqlite3_busy_timeout(raw, kSqliteBusyTimeoutMs);
  if (sqlite3_exec(raw, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    int code = sqlite3_extended_errcode(raw);
    std::string msg = sqlite3_errmsg(raw);
    throw deckbridge::StoreSqliteError(code, msg);
  }
  // The first read waits for another program's lock as SQLite's readers
  // wait. Kept out for the whole wait, the library is in use, or being
  // changed when a writer's journal holds its transaction.
  if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(raw);
    const std::string msg = sqlite3_errmsg(raw);
    if (((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) && _journal_being_written(p))
      throw deckbridge::ConnectorProbeFailure("changed_during_read");
    throw deckbridge::StoreSqliteError(code, msg);
  }
  return db;
}

}  // namespace

namespace {

// The readers' refusal of a library's file that is not a regular file,
// what is there said in its cause.
[[noreturn]] void refuse_file(const held_files::NotRegularFile& what) {
  throw deckbridge::ConnectorProbeFailure("unreadable", std::make_exception_ptr(what));
}

}  // namespace

std::optional<held_files::NotRegularFile> _not_regular_file(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const held_files::NotRegularFile& e) {
    return e;
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    if (e.code() == "unreadable") return _not_regular_file(e.cause());
  } catch (...) {
  }
  return std::nullopt;
}

bool _refused_as_not_regular_file(const deckbridge::ConnectorProbeFailure& failure) {
  return failure.code() == "unreadable" && _not_regular_file(failure.cause()).has_value();
}

void _refuse_unless_regular_file(const fs::path& path) {
  try {
    held_files::refuse_unless_regular(path);
  } catch (const held_files::NotRegularFile& e) {
    refuse_file(e);
  }
}

void _refuse_unless_regular_database(const fs::path& db) {
  try {
    held_files::refuse_unless_regular_database(db);
  } catch (const held_files::NotRegularFile& e) {
    refuse_file(e);
  }
}

LibraryFile _open_library_file(const fs::path& path) {
  _refuse_unless_regular_file(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw fs::filesystem_error("fstat", path, std::error_code(e, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse_file(held_files::NotRegularFile(path, held_files::kind_of(st.st_mode)));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int e = errno;
    ::close(fd);
    throw fs::filesystem_error("fdopen", path, std::error_code(e, std::generic_category()));
  }
  return LibraryFile(f, &std::fclose);
}

ReadonlyDb open_readonly_sqlite(const fs::path& db_path) {
  _refuse_unless_regular_file(db_path);
  fs::path p = db_path;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) {
    fs::path resolved = fs::weakly_canonical(abs, ec);
    p = ec ? abs.lexically_normal() : resolved;
  }
  // The files SQLite opens beside the one the links lead to.
  _refuse_unless_regular_database(p);
  deckbridge::reading_database(p);
  // SQLite's pager looks for a hot journal once it holds its shared lock;
  // one it meets there (a writer cut off while this connection was on its
  // way to that lock) it cannot play back read-only. The committed state is
  // then that journal played back in memory: looked for again, a few times
  // while journals keep coming and going.
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    if (auto image = committed_state(p)) return open_image_readonly(std::move(*image));
    try {
      return open_in_place(p);
    } catch (const deckbridge::StoreSqliteError& e) {
      if (e.result_code() != SQLITE_READONLY_ROLLBACK || tried == kTries) throw;
    }
  }
}

std::optional<std::string> _local_library_path(const Value& value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  std::string s(textfmt::strip(*text));
  std::string result;
  if (starts_with_ci(s, "file:")) {
    std::string_view rest = std::string_view(s).substr(5);
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/?#");
      netloc = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::size_t stop = rest.find_first_of("?#");
    std::string path = percent_decode(rest.substr(0, stop));
    if (!netloc.empty() && ascii_lower(netloc) != "localhost") {
      result = "//" + std::string(netloc) + path;
    } else {
      if (path.size() >= 4 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':' &&
          path[3] == '/') {
        path.erase(0, 1);
      }
      result = path;
    }
  } else if (s.find("://") != std::string::npos) {
    return std::nullopt;
  } else {
    result = s;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::int64_t> _positive_integral(const Value& value) {
  std::optional<std::int64_t> n;
  if (auto b = std::get_if<bool>(&value)) n = *b ? 1 : 0;
  else if (auto i = std::get_if<std::int64_t>(&value)) n = *i;
  else if (auto d = std::get_if<double>(&value)) {
    // The value must be whole: 245.0 counts, 245.5 does not.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) >= 9.2e18) return std::nullopt;
    n = static_cast<std::int64_t>(*d);
  } else if (auto s = std::get_if<std::string>(&value)) {
    n = textfmt::parse_int(*s);
  }
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// ---- Metadata values and match names ---------------------------------------------------------

std::string _normalize_metadata_source(const Value& value) {
  auto text = text_of(value);
  if (!text || text->empty()) return "audio";
  std::string t = textfmt::to_lower(textfmt::strip(*text));
  t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '_' || c == '-'; }), t.end());
  static const std::map<std::string, std::string, std::less<>> kTokens = {
      {"serato", "serato"}, {"rekordbox", "rekordbox"}, {"virtualdj", "virtualdj"}, {"djay", "djay"},
      {"djaypro", "djay"},  {"mixedinkey", "mixedinkey"}, {"audio", "audio"}};
  auto it = kTokens.find(t);
  return it == kTokens.end() ? "audio" : it->second;
}

std::string _canonical_match_path(const std::optional<std::string>& path) {
  std::string text = path.value_or("");
  std::string key;
  bool resolved = false;
  if (path && text.find('\0') == std::string::npos) {
    try {
      fs::path abs = text.empty() ? fs::current_path() : fs::absolute(fs::path(text));
      key = fs::weakly_canonical(abs).string();
      resolved = true;
    } catch (const std::exception&) {
      resolved = false;
    }
  }
  if (!resolved) key = text;
  std::replace(key.begin(), key.end(), '\\', '/');
  // Plain ASCII paths skip the Unicode case mapping.
  if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return ascii_lower(key);
  return textfmt::to_lower(key);
}

std::optional<double> _valid_bpm(const Value& value) {
  auto d = finite_or_none(value);
  if (!d || *d < kMinBpm || *d > kMaxBpm) return std::nullopt;
  return textfmt::round_to(*d, 2);
}

namespace {

bool is_camelot_form(std::string_view t) {
  if (t.size() == 2) return t[0] >= '1' && t[0] <= '9' && std::string_view("aAbB").find(t[1]) != std::string_view::npos;
  if (t.size() == 3)
    return t[0] == '1' && t[1] >= '0' && t[1] <= '2' && std::string_view("aAbB").find(t[2]) != std::string_view::npos;
  return false;
}

bool is_mode_word(std::string_view rest) {
  std::string r = ascii_lower(rest);
  return r.empty() || r == "m" || r == "maj" || r == "major" || r == "min" || r == "minor";
}

// Whole text: a root letter, an optional sign (#, b or B), blanks, an optional mode word.
bool is_note_name(std::string_view t) {
  if (t.empty() || std::string_view("ABCDEFGabcdefg").find(t[0]) == std::string_view::npos) return false;
  auto tail_ok = [](std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    return is_mode_word(rest.substr(i));
  };
  if (t.size() > 1 && (t[1] == '#' || t[1] == 'b' || t[1] == 'B') && tail_ok(t.substr(2))) return true;
  return tail_ok(t.substr(1));
}

}  // namespace

std::optional<std::string> _valid_camelot(const Value& value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  std::string t(textfmt::strip(*text));
  replace_all(t, "\xE2\x99\xAF", "#");  // ♯
  replace_all(t, "\xE2\x99\xAD", "b");  // ♭
  if (is_camelot_form(t)) {
    std::string code = t;
    code.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(code.back())));
    if (camelot::VALID_CAMELOT.contains(code)) return code;
  }
  if (!is_note_name(t)) return std::nullopt;
  if (!t.empty() && t.back() == 'M') t = t.substr(0, t.size() - 1) + "maj";
  return camelot::note_name_to_camelot(t);
}

std::string windows_safe_basename(const std::string& file_path) {
  std::size_t pos = file_path.find_last_of("/\\");
  return pos == std::string::npos ? file_path : file_path.substr(pos + 1);
}

namespace {

// Start of a trailing key suffix ("\s*[-–]\s*(1[0-2]|[1-9])[abAB]\s*$"), if any.
std::optional<std::size_t> key_suffix_start(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && is_space(s[i - 1])) --i;
  if (i == 0 || std::string_view("abAB").find(s[i - 1]) == std::string_view::npos) return std::nullopt;
  --i;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (i == 0 || !is_digit(s[i - 1])) return std::nullopt;
  auto dash_before = [&](std::size_t j) -> std::optional<std::size_t> {
    while (j > 0 && is_space(s[j - 1])) --j;
    if (j >= 1 && s[j - 1] == '-') j -= 1;
    else if (j >= 3 && s.substr(j - 3, 3) == "\xE2\x80\x93") j -= 3;  // en dash
    else return std::nullopt;
    while (j > 0 && is_space(s[j - 1])) --j;
    return j;
  };
  const char last = s[i - 1];
  if (i >= 2 && s[i - 2] == '1' && last >= '0' && last <= '2') {
    if (auto j = dash_before(i - 2)) return j;
  }
  if (last >= '1' && last <= '9') return dash_before(i - 1);
  return std::nullopt;
}

std::string lower_text(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return ascii_lower(s);
  return textfmt::to_lower(s);
}

}  // namespace

std::vector<std::string> _filename_match_variants(const std::string& file_path) {
  const std::string name = windows_safe_basename(file_path);
  std::size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::vector<std::string> out{lower_text(name)};
  if (auto start = key_suffix_start(stem)) {
    std::string rest(textfmt::strip(std::string_view(stem).substr(0, *start)));
    if (!rest.empty() && lower_text(rest) != lower_text(stem)) out.push_back(lower_text(rest + ext));
  }
  return out;
}

// ---- djay Pro store discovery ---------------------------------------------------------------

PlatformSeams platform_seams() {
  std::lock_guard lock(g_seams_mutex);
  return g_seams;
}

ScopedPlatformSeams::ScopedPlatformSeams(PlatformSeams replacement) {
  std::lock_guard lock(g_seams_mutex);
  saved_ = std::exchange(g_seams, std::move(replacement));
}

ScopedPlatformSeams::~ScopedPlatformSeams() {
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(saved_);
}

void log_warning(const std::string& message) {
  if (auto sink = platform_seams().warn) {
    sink(message);
    return;
  }
  std::fprintf(stderr, "WARNING:deckshelf:%s\n", message.c_str());
}

std::optional<std::string> value_text(const Value& value) { return text_of(value); }

fs::path _home_dir() {
  if (auto h = textfmt::env("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  throw std::runtime_error("the home folder cannot be determined");
}

std::vector<fs::path> _djay_vault_candidates() {
  const fs::path music = _home_dir() / "Music";
  std::vector<fs::path> out;
  const std::string plat = _dj_platform();
  if (plat == "win32") {
    if (auto query = platform_seams().windows_music_folder) {
      if (auto folder = query()) out.push_back(fs::path(*folder) / "djay" / "djay Media Library" / "MediaLibrary.db");
    }
  }
  if (plat == "darwin") out.push_back(music / "djay" / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db");
  fs::path plain = music / "djay" / "djay Media Library" / "MediaLibrary.db";
  if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
  return out;
}

std::optional<fs::path> discover_djay_store(const std::optional<std::vector<fs::path>>& candidates) {
  return _first_existing(candidates ? *candidates : _djay_vault_candidates());
}

// ---- Capabilities -------------------------------------------------------------------------------

nlohmann::ordered_json Capabilities::to_json() const {
  nlohmann::ordered_json j;
  j["bpm"] = bpm;
  j["key"] = key;
  j["energy"] = energy;
  j["bpm_alt"] = bpm_alt;
  return j;
}

Capabilities dj_capabilities(const Value& brand) {
  const std::string token = _normalize_metadata_source(brand);
  for (const auto& [name, caps] : DJ_CAPABILITIES) {
    if (name == token) return caps;
  }
  return {};
}

}  // namespace deckshelf

namespace deckshelf {

bool values_equal(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) -> std::optional<double> {
    if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  auto na = numeric(a), nb = numeric(b);
  if (na && nb) return *na == *nb;
  return a == b;
}

}  // namespace deckshelf
