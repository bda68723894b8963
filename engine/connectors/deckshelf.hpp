// The DJ library readers' shared ground: the host platform switch, strictly
// read-only SQLite opens, the checks every value taken from a library passes
// (paths, BPMs, keys, sizes), source names, file-name match names, djay Pro's
// store discovery and the capability table.
//
// Rule for every reader: a DJ program's files are outside input and are never
// written. SQLite databases open only through open_readonly_sqlite (a
// percent-encoded file URI with mode=ro plus query_only), so no character of a
// path can change the open mode and no -wal/-shm file is created beside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/deckbridge.hpp"
#include "core/errors.hpp"
#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace deckshelf {

namespace fs = std::filesystem;

// Source tokens carried by values read from the libraries.
inline constexpr const char* kSeratoSource = "serato-library";
inline constexpr const char* kRekordboxMasterSource = "rekordbox-master";
inline constexpr const char* kRekordboxGridfileSource = "rekordbox-gridfile";
inline constexpr const char* kVirtualdjSource = "virtualdj-database";
inline constexpr const char* kDjaySource = "djay-vault";

inline constexpr double kMinBpm = 20.0;   // beats per minute, inclusive
inline constexpr double kMaxBpm = 300.0;  // beats per minute, inclusive

// How long a read-only open waits for a DJ program's write lock before the
// read fails with "database is locked".
inline constexpr int kSqliteBusyTimeoutMs = 500;

// ---- Values as the libraries give them ----------------------------------------------

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One stored value: absent (NULL), a flag, an integer, a real, a text or bytes.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob>;

// Database failures are deckbridge::StoreSqliteError (with SQLite's extended
// result code) and XML failures deckbridge::StoreXmlError, which the
// connector status classifies.

// Closes the connection, then ends its registration with held_files.
struct SqliteCloser {
  mutable std::optional<held_files::Hold> hold;
  void operator()(sqlite3* db) const noexcept;
};
using ReadonlyDb = std::unique_ptr<sqlite3, SqliteCloser>;

// A result row whose values can be looked up by column name.
struct Row {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<Value> values;
  // The value of a column, or nullptr when the row has no such column.
  const Value* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
};

// Runs one statement and fetches every row. Throws StoreSqliteError.
std::vector<Row> query_rows(sqlite3* db, const std::string& sql);
// A prepared statement whose rows are read one at a time, so that a bounded
// query never holds more than the row at hand. Throws StoreSqliteError.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& bind(int index, std::int64_t value);  // parameters count from 1
  Statement& bind(int index, const std::string& value);
  // Advances to the next row; false when there is none.
  bool step();
  // Makes the statement ready to run again, parameters cleared.
  void reset();
  Value column(int index) const;  // columns count from 0

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs one statement that returns no rows ("BEGIN"). Throws StoreSqliteError.
void execute(sqlite3* db, const char* sql);

// Percent-decodes text: each "%" and two hex digits is a byte, kept as it
// is whether or not the bytes are UTF-8 (a file named in Latin-1 is reached
// by its real name); a "%" that starts no valid escape stays as it is.
std::string percent_decode_bytes(std::string_view text);

// The table names of the database ("SELECT name FROM sqlite_master WHERE type='table'").
std::vector<std::string> table_names(sqlite3* db);
// The column names of one table ("PRAGMA table_info(<table>)"); `table` is
// always one of the readers' fixed names.
std::vector<std::string> column_names(sqlite3* db, const std::string& table);

// ---- Reader platform --------------------------------------------------------------------

// "darwin" or "win32": the one place where the readers read the host platform.
std::string _dj_platform();

// The first candidate that exists (file or folder; broken links are missing).
// Errors other than "does not exist" while examining a path are thrown.
std::optional<fs::path> _first_existing(const std::vector<fs::path>& candidates);

std::optional<double> finite_or_none(const Value& value);

// A value's text: absent, empty, zero and false give the empty text, numbers
// their text, bytes no value.
std::optional<std::string> value_text(const Value& value);

// The file URI (RFC 8089) under which a database path is opened, every byte
// except letters, digits, "-", ".", "_", "~" and "/" percent-encoded; Windows
// drive and network paths in their URI forms. No "?mode=ro" yet.
std::string _sqlite_file_uri(const std::string& absolute_path, const std::string& platform);

// Opens a DJ program's SQLite database strictly read-only: absolute path with
// links resolved, percent-encoded file URI with "?mode=ro", query_only on.
// Never falls back to another mode. Throws StoreSqliteError. Beside a hot
// rollback journal (a writer cut off in the middle of its transaction),
// which a read-only connection cannot play back, the committed state opens
// instead, played back in memory (rollback_journal::committed_image; nothing
// is written or locked), also when one appeared while the connection was on
// its way to SQLite's shared lock (its first read meets it there); a journal
// that changes meanwhile throws ConnectorProbeFailure "changed_during_read",
// one that cannot be settled (not a plain file, a transaction over several
// databases) "unreadable". Anything but a regular file at `db_path`, or at
// a name SQLite opens beside it, is refused first
// (_refuse_unless_regular_database).
ReadonlyDb open_readonly_sqlite(const fs::path& db_path);

// Only a regular file (links followed) is read as a library's file. A FIFO,
// a folder, a device or a socket at its name is refused without being
// opened (an open could block for ever, or act on a device), with
// ConnectorProbeFailure "unreadable", what it is said in its cause (a
// held_files::NotRegularFile). A name that cannot be examined (missing, no
// permission) passes, for the open that follows to answer as it does.
void _refuse_unless_regular_file(const fs::path& path);

// The same refusal for a library's database file and every name SQLite
// opens beside it (its journal, its log and the log's index), made right
// before SQLite opens the library: one of them that is a FIFO would keep
// SQLite's open waiting for ever. What remains is the moment between this
// look and SQLite's own opens, in which only someone who may change the
// library's folder could put a FIFO there.
void _refuse_unless_regular_database(const fs::path& db);

// The library's file that is not a regular file that `error` refuses:
// itself a held_files::NotRegularFile (the writers' own reads), or the
// cause of one of these refusals ("unreadable"); no value for any other
// failure.
std::optional<held_files::NotRegularFile> _not_regular_file(std::exception_ptr error);

// Whether `failure` is one of these refusals (of _refuse_unless_regular_file,
// _refuse_unless_regular_database or _open_library_file), told apart from
// every other "unreadable".
bool _refused_as_not_regular_file(const deckbridge::ConnectorProbeFailure& failure);

// A library's file opened for reading after that check, without blocking:
// a file swapped for something else meanwhile is refused the same way. The
// system's failures are fs::filesystem_error.
using LibraryFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
LibraryFile _open_library_file(const fs::path& path);

// Whether a writer is changing the database file `db` right now: it holds
// the write reservation (rollback_journal::State::live) and its journal
// already holds records of its transaction (a first byte that is not zero),
// so its pages may be reaching the file. A reservation held beside a journal
// with nothing of a transaction in it (a connection in exclusive locking
// mode between its transactions, a writer that has not written yet) leaves
// the file as it was committed: SQLite's locks say whether it can be read.
bool _journal_being_written(const fs::path& db);

// Runs a read of a library that may lie beside a rollback journal and gives
// the journal's refusals the probe's codes: a journal whose writer is at
// work or that changed during the read "changed_during_read", one that
// cannot be settled "unreadable".
template <class Read>
auto reading_beside_journal(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const rollback_journal::Busy&) {
    throw deckbridge::ConnectorProbeFailure("changed_during_read", std::current_exception());
  } catch (const rollback_journal::Unrecoverable&) {
    throw deckbridge::ConnectorProbeFailure("unreadable", std::current_exception());
  }
}

// A library's path entry as a local file path: file URIs decoded, streaming
// identifiers ("scheme://...") refused, plain paths kept as they are.
std::optional<std::string> _local_library_path(const Value& value);

std::optional<std::int64_t> _positive_integral(const Value& value);

// Seconds per beat (VirtualDJ's stored tempo) to a checked BPM.
std::optional<double> _virtualdj_scan_bpm(const Value& raw);
// A length in seconds to whole milliseconds when 0 < seconds < 86,400.
std::optional<std::int64_t> _virtualdj_duration_ms(const Value& raw);

// Whether two stored values are equal (numbers compared by value).
bool values_equal(const Value& a, const Value& b);

// ---- Metadata values and match names --------------------------------------------------

// "serato", "rekordbox", "virtualdj", "djay", "mixedinkey" or "audio".
std::string _normalize_metadata_source(const Value& value);

// Lower-case, forward-slash key of a path resolved against the file system.
std::string _canonical_match_path(const std::optional<std::string>& path);

// A BPM from 20 to 300 inclusive, rounded to two decimals (ties to even).
std::optional<double> _valid_bpm(const Value& value);

// A Camelot code given as such ("8a") or as a note name ("Am", "F♯m").
std::optional<std::string> _valid_camelot(const Value& value);

// The last piece of a path split at both "/" and "\".
std::string windows_safe_basename(const std::string& file_path);

// The lower-case file name and, when its stem ends in a key suffix
// (" - 5A"), the name without it.
std::vector<std::string> _filename_match_variants(const std::string& file_path);

// ---- djay Pro store discovery ------------------------------------------------------------

// Windows registry access for the user's Music folder: the expanded "My
// Music" value, or no value when the registry cannot be read. Absent on this
// host unless a test binds it.
using MusicFolderQuery = std::function<std::optional<std::string>()>;

// The module's warning log ("deckshelf", warning level); empty: standard error.
using WarningSink = std::function<void(const std::string& message)>;

struct PlatformSeams {
  MusicFolderQuery windows_music_folder{};  // empty: no registry service
  WarningSink warn{};
};

// Writes one warning of the module's logger.
void log_warning(const std::string& message);
PlatformSeams platform_seams();
class ScopedPlatformSeams {
 public:
  explicit ScopedPlatformSeams(PlatformSeams replacement);
  ~ScopedPlatformSeams();
  ScopedPlatformSeams(const ScopedPlatformSeams&) = delete;
  ScopedPlatformSeams& operator=(const ScopedPlatformSeams&) = delete;

 private:
  PlatformSeams saved_;
};

// The user's home folder (HOME).
fs::path _home_dir();

std::vector<fs::path> _djay_vault_candidates();
// The first existing candidate; an explicit empty list finds nothing.
std::optional<fs::path> discover_djay_store(const std::optional<std::vector<fs::path>>& candidates = std::nullopt);

// ---- Capabilities ---------------------------------------------------------------------------

struct Capabilities {
  bool bpm = false;
  bool key = false;
  bool energy = false;
  bool bpm_alt = false;
  bool operator==(const Capabilities&) const = default;
  nlohmann::ordered_json to_json() const;
};

// Brand token -> what its library offers, in table order.
inline const std::vector<std::pair<std::string, Capabilities>> DJ_CAPABILITIES = {
    {"serato", {true, true, false, false}},
    {"rekordbox", {true, true, false, false}},
    {"virtualdj", {true, true, false, true}},
    {"djay", {true, true, false, false}},
};

// A copy of the brand's row (any spelling); all false for other names.
Capabilities dj_capabilities(const Value& brand);

}  // namespace deckshelf
