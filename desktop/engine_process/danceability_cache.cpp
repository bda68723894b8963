#include "engine_process/danceability_cache.hpp"

#include <cstdio>

namespace danceability_cache {

namespace {
constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS track_danceability (path TEXT PRIMARY KEY, size INTEGER NOT NULL,"
    " mtime_ms INTEGER NOT NULL, version INTEGER NOT NULL, value REAL DEFAULT NULL)";

sqlite_db::Connection open_once(const std::string& path) {
  sqlite_db::Connection conn(path, kBusyTimeoutMs);
  conn.exec(kTable);
  return conn;
}
}  // namespace

sqlite_db::Connection open_danceability_cache(const std::string& path) {
  try {
    return open_once(path);
  } catch (const sqlite_db::DbError&) {
    std::remove(path.c_str());
    return open_once(path);
  }
}

void store_danceability_value(sqlite_db::Connection& conn, const std::string& path, std::uint64_t size,
                              std::uint64_t mtime_ms, std::optional<double> score) {
  sqlite_db::Statement st(conn,
                          "INSERT INTO track_danceability (path, size, mtime_ms, version, value)"
                          " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(path) DO UPDATE SET size=excluded.size,"
                          " mtime_ms=excluded.mtime_ms, version=excluded.version, value=excluded.value");
  st.bind(1, std::string_view(path));
  st.bind(2, static_cast<std::int64_t>(size));
  st.bind(3, static_cast<std::int64_t>(mtime_ms));
  st.bind(4, kFieldVersion);
  st.bind(5, score);
  st.step();
}

}  // namespace danceability_cache
