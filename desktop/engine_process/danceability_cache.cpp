/*
 * Answers danceability scores from a SQLite table and has the engine measure the files the table
 * lacks. A request takes each file's size and modification time, looks that stamp up, and sends
 * the misses to one engine run through a temporary paths file. The values of the engine's done
 * line are then stored under those stamps and merged into the answer. A cache that cannot be
 * opened or written costs just the reuse of scores, while a failed engine run ends the request
 * with DanceabilityError.
 */
#include "danceability_cache.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/json_input.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "store/analysis_cache.hpp"
#include "support/unitext.hpp"
#include "support/private_files.hpp"

namespace danceability_cache {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {
// A NULL value records a track that was measured without a usable score, which keeps it from being
// sent to the engine again.
constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS track_danceability (path TEXT PRIMARY KEY, size INTEGER NOT NULL,"
    " mtime_ms INTEGER NOT NULL, version INTEGER NOT NULL, value REAL DEFAULT NULL)";

std::mutex g_limit_mu;
std::optional<std::chrono::milliseconds> g_limit_override;

std::chrono::milliseconds inactivity_limit() {
  std::lock_guard lock(g_limit_mu);
  return g_limit_override.value_or(kInactivityLimit);
}

// SQLite may not read the file until a statement runs, so creating the table also brings out
// damage while the caller can still replace the file.
sqlite_db::Connection open_once(const std::string& path) {
  sqlite_db::Connection conn(path, kBusyTimeoutMs);
  conn.exec(kTable);
  return conn;
}

// A file SQLite itself calls foreign or damaged; locks, a full disk or a
// missing permission are not reasons to give up the scores.
bool is_damaged(int result_code) {
  // The low byte of an extended code is the primary code: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
  // SQLITE_CORRUPT.
  const int primary = result_code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

long long now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<long long>(s.count());
}

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};

// Size and modification time (following links); nothing when unreadable or
// before 1970.
std::optional<FileStamp> stamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A negative time would wrap to a huge number in the unsigned cast below.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Nanoseconds are cut to whole milliseconds: 12 s and 345,678,901 ns become 12345. Whoever
  // stores a row must compute the same number, or the row is not found.
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000};
}

// The outer optional is empty for a miss, the inner one for a row that holds NULL. A database
// error counts as a miss, so the track is measured again.
std::optional<std::optional<double>> look_up(sqlite_db::Connection& conn, const std::string& path, const FileStamp& s) {
  try {
    sqlite_db::Statement st(conn,
                            "SELECT value FROM track_danceability WHERE path=?1 AND size=?2 AND mtime_ms=?3 AND version=?4");
    st.bind(1, std::string_view(path));
    st.bind(2, static_cast<std::int64_t>(s.size));
    st.bind(3, static_cast<std::int64_t>(s.mtime_ms));
    // Rows of another field version do not match, so a new kFieldVersion retires old scores
    // without deleting them.
    st.bind(4, kFieldVersion);
    if (!st.step()) return std::nullopt;
    switch (st.column_type(0)) {
      case SQLITE_NULL: return std::optional<double>();
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return std::optional<double>(st.column_double(0));
      // REAL is just an affinity in SQLite: the column can still hold text or a blob, which is no
      // score.
      default: return std::nullopt;
    }
  } catch (const sqlite_db::DbError&) {
    return std::nullopt;
  }
}

// The stamp dates from before the run, so a file modified while the engine works is a miss the
// next time.
struct Miss {
  std::string path;
  FileStamp stamp;
};

// Runs the engine over the misses' paths file; the values of its last
// qualifying "done" line, or nothing.
std::optional<Scores> run_engine(app_handle::AppHandle& app, const fs::path& paths_file) {
  engine_launch::EngineCommand cmd;
  try {
    cmd = engine_launch::engine_command(app, std::nullopt);
  } catch (const engine_location::LocationError& e) {
    throw DanceabilityError(e.what());
  }
  cmd.arg("danceability").arg("--paths-file").arg(paths_file.string());
  int out[2];
  // O_CLOEXEC keeps both ends out of other programs started meanwhile; an inherited write end
  // would hold back the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw DanceabilityError("spawn_failed");
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    subprocess::SpawnRequest req;
    req.argv = cmd.argv();
    req.fds = {{1, out[1]}, {2, devnull}};
    req.env = cmd.environment();
    pid = subprocess::spawn(req);
  } catch (const subprocess::SpawnError&) {
    ::close(out[0]);
    ::close(out[1]);
    if (devnull >= 0) ::close(devnull);
    throw DanceabilityError("spawn_failed");
  }
  ::close(out[1]);
  // The parent's write end is closed as well, because read reports the end only when no writer is
  // left.
  if (devnull >= 0) ::close(devnull);
  engine_launch::register_child_pid(static_cast<std::uint32_t>(pid));

  std::optional<Scores> values;
  const auto limit = inactivity_limit();
  std::string pending;
  char buf[8192];
  bool reading = true;
  auto line_done = [&](std::string line) {
    if (!engine_launch::is_utf8(line)) {
      reading = false;  // not UTF-8: the end of the output
      return false;
    }
    // The line is sent on as one JSON string and not as a parsed object, so listeners get the
    // engine's own text.
    if (line.find("\"progress\"") != std::string::npos) {
      try {
        app.emit_all(kProgressEvent, Json(line));
      } catch (const std::exception&) {
      }
      return true;
    }
    Json v;
    try {
      v = json_input::parse_with_bytes(line);
    } catch (const std::exception&) {
      return true;
    }
    if (!v.is_object()) return true;
    const auto ev = v.find("event"), ver = v.find("version"), vals = v.find("values");
    if (ev == v.end() || *ev != "done") return true;
    // The JSON type counts too: 1.0 is a float and is refused, the integer 1 passes.
    if (ver == v.end() || !(ver->is_number_integer() || ver->is_number_unsigned()) || ver->get<std::int64_t>() != 1)
      return true;
    if (vals == v.end() || !vals->is_object()) return true;
    // A later done line replaces the values of an earlier one.
    values = read_danceability_values(*vals);
    return true;
  };
  while (reading) {
    pollfd p{out[0], POLLIN, 0};
    // The limit starts anew with each wait, so it bounds the silence and not the length of the
    // run.
    const int pr = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      // Silent for too long: the run is over.
      ::kill(-pid, SIGKILL);
      break;
    }
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t scanned = pending.size();
    pending.append(buf, static_cast<std::size_t>(got));
    engine_launch::take_lines(pending, line_done, scanned);
  }
  // The last line may lack its newline and still counts, unless a line that was not UTF-8 has
  // ended the reading.
  if (reading && !pending.empty()) line_done(std::move(pending));
  ::close(out[0]);
  // An engine that closed its output and stays has the same time to end.
  const auto kill_at = std::chrono::steady_clock::now() + limit;
  // Polling instead of a blocking waitpid lets the deadline be applied to an engine that does not
  // end.
  while (!subprocess::has_exited(pid)) {
    if (std::chrono::steady_clock::now() >= kill_at) ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);  // what the engine left in its group
  // Released before waitpid: once reaped, the number may go to an unrelated process, which the
  // registry must not signal.
  engine_launch::release_child_pid(static_cast<std::uint32_t>(pid));
  // The status is collected to reap the child and decides nothing; a done line counts even if the
  // engine then exits with 130.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return values;
}

}  // namespace

sqlite_db::Connection open_danceability_cache(const std::string& path) {
  try {
    return open_once(path);
  } catch (const sqlite_db::DbError& first) {
    if (!is_damaged(first.result_code())) throw;
    analysis_cache::move_aside(path, now_seconds());
    // This attempt is the last; if it fails too, the error goes to the caller.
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
  // SQLite integers are signed; look_up casts the same way, so the numbers compare equal.
  st.bind(2, static_cast<std::int64_t>(size));
  st.bind(3, static_cast<std::int64_t>(mtime_ms));
  st.bind(4, kFieldVersion);
  st.bind(5, score);
  st.step();
}

fs::path danceability_cache_path(app_handle::AppHandle& app) {
  fs::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    throw DanceabilityError(std::string("app_data_dir: ") + e.what());
  }
  if (auto err = private_files::ensure_dir(dir)) throw DanceabilityError("mkdir app_data_dir: " + *err);
  return dir / std::string(kFileName);
}

Scores read_danceability_values(const Json& values) {
  Scores out;
  for (const auto& [path, v] : values.items()) {
    std::optional<double> score;
    if (v.is_number()) {
      const double d = v.get<double>();
      if (std::isfinite(d) && d >= 1.0 && d <= 10.0) score = d;
    }
    // An unusable value keeps its key without a score: 7.25 stays 7.25, while 11 and "x" become
    // empty.
    out[path] = score;
  }
  return out;
}

Scores danceability_for_paths(app_handle::AppHandle& app, const std::vector<std::string>& paths) {
  // Without its cache every score is measured and answered, and none kept.
  std::optional<sqlite_db::Connection> conn;
  try {
    conn.emplace(open_danceability_cache(danceability_cache_path(app).string()));
  } catch (const std::exception& e) {
    std::cerr << "[cache] danceability cache not opened, scores are not kept: " << e.what() << "\n";
  }
  Scores answer;
  std::vector<Miss> misses;
  for (const std::string& path : paths) {
    const auto s = stamp(path);
    if (!s) {
      // A file without a stamp is neither sent to the engine nor cached.
      answer[path] = std::nullopt;
      continue;
    }
    // The test looks at the outer optional, so a row with a NULL score is a hit and is answered
    // without a score.
    if (auto hit = conn ? look_up(*conn, path, *s) : std::nullopt)
      answer[path] = *hit;
    else
      misses.push_back(Miss{path, *s});
  }
  if (misses.empty()) return answer;

  Json list = Json::array();
  for (const Miss& m : misses) list.push_back(m.path);
  std::optional<engine_jobs::RequestFile> file;
  try {
    file.emplace("zelto_temp_dance", textfmt::dump_json(list, textfmt::kCompactStyle));
  } catch (const engine_jobs::RequestFileError&) {
    throw DanceabilityError("danceability_tmp_failed");
  }
  const auto values = run_engine(app, file->path());
  // The engine reads the file by its path, so it must last until the run is over. If run_engine
  // throws, the destructor removes it.
  file->remove();
  // One failed run fails the whole request, answers already found in the cache included.
  if (!values) throw DanceabilityError("danceability_failed");
  for (const Miss& m : misses) {
    const auto it = values->find(m.path);
    // A path the engine left out gets no score, and that is stored as NULL like a measured one.
    const std::optional<double> score = it == values->end() ? std::nullopt : it->second;
    try {
      if (conn) store_danceability_value(*conn, m.path, m.stamp.size, m.stamp.mtime_ms, score);
    } catch (const sqlite_db::DbError&) {
      // The score is still answered.
    }
    answer[m.path] = score;
  }
  return answer;
}

std::string scores_json(const Scores& scores) {
  Json obj = Json::object();
  for (const auto& [path, score] : scores) obj[path] = score ? Json(*score) : Json(nullptr);
  return textfmt::dump_json(obj, textfmt::kCompactStyle);
}

// An empty value brings back kInactivityLimit. A run in progress keeps the limit it read at its
// start.
void set_inactivity_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_limit_mu);
  g_limit_override = limit;
}

}  // namespace danceability_cache
