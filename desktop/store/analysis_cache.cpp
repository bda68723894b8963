#include "store/analysis_cache.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iostream>
#include <system_error>

#include "core/held_files.hpp"
#include "support/private_files.hpp"

namespace analysis_cache {

namespace {

constexpr const char* kTrackAnalysisColumns =
    "(path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL,"
    " analyzer_version TEXT NOT NULL, title TEXT NOT NULL, bpm REAL NOT NULL, camelot TEXT NOT NULL,"
    " key TEXT NOT NULL DEFAULT '', energy REAL DEFAULT NULL, bpm_source TEXT NOT NULL DEFAULT '',"
    " key_source TEXT NOT NULL DEFAULT '', conflict INTEGER NOT NULL DEFAULT 0,"
    " is_extended INTEGER NOT NULL DEFAULT 0, first_beat REAL DEFAULT NULL, analyzed_at INTEGER NOT NULL,"
    " trust_tags INTEGER NOT NULL DEFAULT 0, source_policy TEXT NOT NULL DEFAULT '',"
    " energy_src TEXT DEFAULT NULL, bpm_alt REAL DEFAULT NULL, bpm_conf REAL DEFAULT NULL,"
    " key_conf REAL DEFAULT NULL, energy_conf REAL DEFAULT NULL, bpm_ver INTEGER NOT NULL DEFAULT 0,"
    " key_ver INTEGER NOT NULL DEFAULT 0, energy_ver INTEGER NOT NULL DEFAULT 0,"
    " camelot_alt TEXT DEFAULT NULL, energy_profile TEXT DEFAULT NULL, rhythm TEXT DEFAULT NULL,"
    " categorical TEXT DEFAULT NULL)";

std::string create_batch() {
  return std::string("CREATE TABLE IF NOT EXISTS track_analysis ") + kTrackAnalysisColumns +
         ";"
         "CREATE INDEX IF NOT EXISTS idx_analyzer_version ON track_analysis(analyzer_version);"
         "CREATE TABLE IF NOT EXISTS track_analysis_fields ("
         " path TEXT NOT NULL,"
         " field TEXT NOT NULL CHECK (field IN ('bpm','key','energy')),"
         " mtime_ns INTEGER NOT NULL, size INTEGER NOT NULL, analyzer_version TEXT NOT NULL,"
         " field_version INTEGER NOT NULL, trust_tags INTEGER NOT NULL, policy_source TEXT NOT NULL,"
         " source TEXT NOT NULL, value_json TEXT NOT NULL, origin_json TEXT DEFAULT NULL,"
         " updated_at INTEGER NOT NULL, PRIMARY KEY (path, field));"
         "CREATE INDEX IF NOT EXISTS idx_analysis_fields_identity ON track_analysis_fields(path, mtime_ns, size);"
         "CREATE INDEX IF NOT EXISTS idx_analysis_fields_origin ON track_analysis_fields(field, policy_source);";
}

// Columns that older files lack, added in this order.
constexpr const char* kAddedColumns[] = {
    "trust_tags INTEGER NOT NULL DEFAULT 0", "first_beat REAL DEFAULT NULL",
    "source_policy TEXT NOT NULL DEFAULT ''", "energy_src TEXT DEFAULT NULL",
    "bpm_alt REAL DEFAULT NULL", "bpm_conf REAL DEFAULT NULL",
    "key_conf REAL DEFAULT NULL", "energy_conf REAL DEFAULT NULL",
    "bpm_ver INTEGER NOT NULL DEFAULT 0", "key_ver INTEGER NOT NULL DEFAULT 0",
    "energy_ver INTEGER NOT NULL DEFAULT 0", "camelot_alt TEXT DEFAULT NULL",
    "energy_profile TEXT DEFAULT NULL", "rhythm TEXT DEFAULT NULL",
    "categorical TEXT DEFAULT NULL",
};

// Older tables declared `energy` NOT NULL, which the current writer cannot fill.
bool energy_needs_rebuild(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(track_analysis)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  bool needed = false;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (!name || sqlite3_column_type(stmt, 3) != SQLITE_INTEGER) continue;
    if (std::string_view(name) == "energy" && sqlite3_column_int64(stmt, 3) != 0) needed = true;
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE && needed;
}

std::string rebuild_batch() {
  const char* copied =
      "path, mtime, size, analyzer_version, title, bpm, camelot, key, energy, bpm_source, key_source,"
      " conflict, is_extended, first_beat, analyzed_at, trust_tags, source_policy, categorical";
  return std::string("BEGIN;DROP TABLE IF EXISTS track_analysis_mig;CREATE TABLE track_analysis_mig ") +
         kTrackAnalysisColumns + ";INSERT INTO track_analysis_mig (" + copied + ") SELECT " + copied +
         " FROM track_analysis;DROP TABLE track_analysis;"
         "ALTER TABLE track_analysis_mig RENAME TO track_analysis;COMMIT;";
}

long long now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<long long>(s);
}

// Only a file that SQLite itself calls damaged or foreign is moved aside; a
// lock, a full disk or a permission problem leaves the DJ's library in place.
bool is_damaged(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

void move_aside(const std::filesystem::path& path, long long unix_seconds) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const auto target = broken_name(path, unix_seconds);
  std::filesystem::rename(path, target, ec);
  if (ec) return;
  // The journal companions travel with the file so a hot journal never meets
  // a database it does not belong to.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path companion = path;
    companion += suffix;
    if (std::filesystem::exists(companion, ec)) {
      std::filesystem::path moved = target;
      moved += suffix;
      std::filesystem::rename(companion, moved, ec);
    }
  }
}

std::filesystem::path broken_name(const std::filesystem::path& path, long long unix_seconds) {
  std::filesystem::path out = path;
  out.replace_extension("db.broken-" + std::to_string(unix_seconds));
  return out;
}

sqlite_db::Connection connect_analysis_cache(const std::filesystem::path& path) {
  sqlite_db::Connection conn(path.string(), kBusyTimeoutMs);
  // Write-ahead log: a track's commit appends to the log instead of syncing
  // a rollback journal and the database several times, and readers no
  // longer wait for the writer. A killed writer loses no committed track;
  // after a power loss the last commits may be missing, never half-written.
  // Where the file system cannot share the log, the file keeps its mode.
  conn.try_exec("PRAGMA journal_mode=WAL");
  conn.try_exec("PRAGMA synchronous=NORMAL");
  // The journals of single statements and savepoints (a track's page
  // images) and sorts stay in memory: on disk they cost a write per page.
  conn.try_exec("PRAGMA temp_store=MEMORY");
  conn.exec(create_batch());
  for (const char* column : kAddedColumns) {
    conn.try_exec(std::string("ALTER TABLE track_analysis ADD COLUMN ") + column);
  }
  if (energy_needs_rebuild(conn.handle())) {
    try {
      conn.exec(rebuild_batch());
    } catch (...) {
      conn.try_exec("ROLLBACK");
      throw;
    }
    conn.try_exec("CREATE INDEX IF NOT EXISTS idx_analyzer_version ON track_analysis(analyzer_version)");
  }
  return conn;
}

dj_words::Unkept unkept_of(const sqlite_db::DbError& error, const std::filesystem::path& dir) {
  const auto& refused = error.refusal();
  if (!refused) return dj_words::diagnose(dir, error.system_errno());
  // The file at the cache's name is not one of the program's own.
  if (refused->text.find(private_files::kNotOwnFile) != std::string::npos)
    return dj_words::Unkept{refused->where.empty() ? dir / kFileName : refused->where, *refused};
  if (refused->problem != private_files::Problem::none)
    return dj_words::Unkept{refused->where.empty() ? dir : refused->where, *refused};
  return dj_words::diagnose(dir, refused->error);
}

namespace {

// The cache read as it is, never written: it must be a database holding the
// cache's tables.
sqlite_db::Connection read_only_cache(const std::filesystem::path& path) {
  sqlite_db::Connection conn(path.string(), kBusyTimeoutMs, sqlite_db::Connection::Mode::read_only);
  conn.exec("SELECT 1 FROM track_analysis_fields LIMIT 0; SELECT 1 FROM track_analysis LIMIT 0");
  return conn;
}

}  // namespace

sqlite_db::Connection open_analysis_cache(const AppDataDir& app_data_dir,
                                          std::optional<dj_words::Unkept>* read_only_because) {
  std::filesystem::path dir;
  try {
    dir = app_data_dir();
  } catch (const std::exception& e) {
    throw CacheOpenError("app_data_dir", std::string("app_data_dir: ") + e.what());
  }
  const auto path = dir / kFileName;
  // What could not be kept, and a read-only open of what is there when the
  // cache cannot be written but can be read.
  const auto read_instead = [&](dj_words::Unkept why, const std::string& code, const std::string& message) {
    // Only where the program cannot write there: a cache another
    // connection holds (locked) is not read behind its back.
    const int err = why.failure.error;
    const bool unwritable = why.failure.problem == private_files::Problem::other_owner || err == EROFS ||
                            err == EACCES || err == EPERM || err == ENOSPC || err == EDQUOT;
    if (!unwritable) throw CacheOpenError(code, message, std::move(why));
    try {
      auto conn = read_only_cache(path);
      std::cerr << "[cache] " << message << " \u2014 read as it is, never written" << std::endl;
      if (read_only_because) *read_only_because = std::move(why);
      return conn;
    } catch (const std::exception&) {
      throw CacheOpenError(code, message, std::move(why));
    }
  };
  if (auto failure = private_files::ensure_folder(dir)) {
    const std::string message = "mkdir app_data_dir: " + failure->text;
    dj_words::Unkept why = failure->problem != private_files::Problem::none
                               ? dj_words::Unkept{failure->where.empty() ? dir : failure->where, *failure}
                               : dj_words::diagnose(dir, failure->error);
    return read_instead(std::move(why), "mkdir app_data_dir", message);
  }
  try {
    auto conn = connect_analysis_cache(path);
    // The system let SQLite read the file but not write it: the file is
    // judged, not only its folder.
    if (conn.read_only() && read_only_because) *read_only_because = dj_words::diagnose(path, 0);
    return conn;
  } catch (const sqlite_db::DbError& first) {
    // A file that is fine but out of reach (locked, refused for what lies at
    // its name, on a full or read-only disk) is the DJ's cache all the same:
    // it stays where it is, and this open fails with the reason, or reads it
    // as it is where it can.
    if (!is_damaged(first.result_code())) {
      std::cerr << "[cache] open failed: " << first.what() << " \u2014 the file is left as it is" << std::endl;
      return read_instead(unkept_of(first, dir), "cache open failed", std::string("cache open failed: ") + first.what());
    }
    std::cerr << "[cache] open failed: " << first.what() << " \u2014 renaming and creating new DB" << std::endl;
    move_aside(path, now_seconds());
    try {
      return connect_analysis_cache(path);
    } catch (const sqlite_db::DbError& second) {
      throw CacheOpenError("cache recovery failed", std::string("cache recovery failed: ") + second.what(),
                           unkept_of(second, dir));
    }
  }
}

}  // namespace analysis_cache
