/*
 * Turns a Serato library database into connector records: it finds the database file, picks one
 * track table and reads its rows into paths with tempo and key. The readiness probe and the loader
 * apply the same schema test, a path column plus bpm or key, and both raise "unsupported_schema"
 * when it fails. The loader also builds a list of drive roots keyed by location id, and uses it to
 * complete the relative paths found in the track rows.
 */
#include "connectors/deckshelf_serato.hpp"

#include <algorithm>

#include "core/textfmt.hpp"

namespace deckshelf {

namespace {

bool contains_text(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Absolute by POSIX rules ("/...") or by Windows rules (C:\..., C:/..., \\server\share).
bool is_absolute_any(const std::string& p) {
  if (!p.empty() && p[0] == '/') return true;
  // The separator after the colon is required: "C:x.mp3" is relative to a drive's current folder,
  // so it does not count as absolute.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && is_sep(p[2])) return true;
  // Needs a server and a share. "\\nas\share" passes, while "\\nas", "\\nas\" and a path with an
  // empty server name do not.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    std::size_t server_end = p.find_first_of("/\\", 2);
    if (server_end == std::string::npos || server_end == 2) return false;
    std::size_t share_start = server_end + 1;
    return share_start < p.size() && !is_sep(p[share_start]);
  }
  return false;
}

// Used only as a yes/no test. A missing column, SQL NULL and empty text give nullopt; a number or
// text made of spaces counts as present.
std::optional<std::string> present_text(const Value* v) {
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (auto s = std::get_if<std::string>(v)) {
    if (s->empty()) return std::nullopt;
  }
  return std::string();  // present; the caller passes the value itself on
}

std::optional<std::string> chosen_table(const std::vector<std::string>& tables) {
  for (const auto& t : _SERATO_TABLES) {
    if (contains_text(tables, t)) return t;
  }
  return std::nullopt;
}

[[noreturn]] void unsupported_schema() { throw deckbridge::ConnectorProbeFailure("unsupported_schema"); }

}  // namespace

std::vector<fs::path> _serato_library_candidates() {
  fs::path folder;
  if (_dj_platform() == "darwin") {
    folder = _home_dir() / "Library" / "Application Support" / "Serato" / "Library";
  } else {
    auto local = textfmt::env("LOCALAPPDATA");
    // An empty LOCALAPPDATA is treated as unset; otherwise the folder would become a relative
    // path.
    fs::path base = local && !local->empty() ? fs::path(*local) : _home_dir() / "AppData" / "Local";
    folder = base / "Serato" / "Library";
  }
  return {folder / "master.sqlite", folder / "root.sqlite"};
}

std::optional<fs::path> discover_serato_store(const std::optional<std::vector<fs::path>>& candidates) {
  const std::vector<fs::path> list = candidates && !candidates->empty() ? *candidates : _serato_library_candidates();
  return _first_existing(list);
}

LocationRoots _serato_location_roots(sqlite3* connection, const std::vector<std::string>& tables) {
  LocationRoots roots;
  // A library without this table or its two columns yields no roots instead of an error, so
  // relative paths then stay as they are.
  if (!contains_text(tables, "connection")) return roots;
  const auto columns = column_names(connection, "connection");
  if (!contains_text(columns, "location_id") || !contains_text(columns, "database_uri")) return roots;
  for (const Row& row : query_rows(connection, "SELECT location_id, database_uri FROM connection")) {
    auto path = _local_library_path(row.values.at(1));
    if (!path) continue;
    // Done before the suffix test, so that one spelling with forward slashes also matches
    // locations written with backslashes.
    std::replace(path->begin(), path->end(), '\\', '/');
    const std::size_t n = std::string_view(kSeratoLocationSuffix).size();
    if (path->size() < n) continue;
    std::string tail = path->substr(path->size() - n);
    // Only the copied tail is lowered; the root is cut from the untouched path and keeps its case.
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail != kSeratoLocationSuffix) continue;
    // The suffix begins with a slash, so the cut removes it and it is put back:
    // "E:/_Serato_/Library/location.sqlite" becomes "E:" and then "E:/". Every root therefore ends
    // in a slash, which the join in _serato_record_path relies on.
    std::string root = path->substr(0, path->size() - n) + "/";
    const Value& id = row.values.at(0);
    // Ids stay unique in the list: a later row with an equal id replaces the root but keeps the
    // earlier position.
    auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& e) { return values_equal(e.first, id); });
    if (it != roots.end()) it->second = root;
    else roots.emplace_back(id, root);
  }
  return roots;
}

std::optional<std::string> _serato_record_path(const Row& row, const LocationRoots& roots) {
  const Value* raw = nullptr;
  for (const auto& column : kSeratoPathColumns) {
    const Value* v = row.get(column);
    // The first present column decides, even if its value then proves unusable. A file_path of
    // spaces ends in nullopt although portable_id may hold a good path.
    if (present_text(v)) {
      raw = v;
      break;
    }
  }
  if (!raw) return std::nullopt;
  auto path = _local_library_path(*raw);
  if (!path) return std::nullopt;
  if (is_absolute_any(*path)) return path;
  const Value* id = row.get("location_id");
  const Value none = std::monostate{};
  auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& e) { return values_equal(e.first, id ? *id : none); });
  if (it == roots.end() || it->second.empty()) return path;
  std::string rel = *path;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    // A ".." segment could climb out of the drive root, so such a path is returned unjoined. Whole
    // segments are compared, so a name like "a..b" passes.
    if (rel.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..") return path;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The root already ends in a slash, so leading ones go: "\Music\a.mp3" is now "/Music/a.mp3",
  // then "Music/a.mp3", and joins to "/Volumes/USB/Music/a.mp3".
  rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
  return it->second + rel;
}

std::pair<std::int64_t, bool> probe_serato_readiness(const fs::path& db_path) {
  auto db = open_readonly_sqlite(db_path);
  const auto tables = table_names(db.get());
  std::int64_t total_rows = 0, usable_paths = 0;
  bool supported = false;
  if (auto table = chosen_table(tables)) {
    const auto columns = column_names(db.get(), *table);
    std::vector<std::string> paths;
    for (const auto& c : kSeratoPathColumns) {
      if (contains_text(columns, c)) paths.push_back(c);
    }
    if (!paths.empty() && (contains_text(columns, "bpm") || contains_text(columns, "key"))) {
      supported = true;
      auto count = [&](const std::string& sql) {
        const auto rows = query_rows(db.get(), sql);
        const auto* n = std::get_if<std::int64_t>(&rows.at(0).values.at(0));
        return n ? *n : 0;
      };
      total_rows += count("SELECT COUNT(*) FROM " + *table);
      std::string predicate;
      for (const auto& c : paths) {
        if (!predicate.empty()) predicate += " OR ";
        // NULL stays NULL through TRIM, and blank text becomes '' and then NULL, so a row counts
        // once if at least one path column holds more than spaces. Tempo and key values are not
        // looked at, so this count can exceed the number of records loaded.
        predicate += "NULLIF(TRIM(" + c + "), '') IS NOT NULL";
      }
      usable_paths += count("SELECT COUNT(*) FROM " + *table + " WHERE " + predicate);
    }
  }
  db.reset();
  if (!supported) unsupported_schema();
  return {usable_paths, total_rows > 0};
}

std::vector<deckbridge::ConnectorRecord> load_serato_records(const fs::path& db_path) {
  std::vector<deckbridge::ConnectorRecord> records;
  std::vector<Row> rows;
  LocationRoots roots;
  {
    auto db = open_readonly_sqlite(db_path);
    const auto tables = table_names(db.get());
    roots = _serato_location_roots(db.get(), tables);
    auto table = chosen_table(tables);
    if (!table) unsupported_schema();
    const auto available = column_names(db.get(), *table);
    std::vector<std::string> columns;
    for (const auto& c : _SERATO_COLUMNS) {
      // Naming a column the table lacks would make the whole SELECT fail, so optional ones are
      // left out and later read as null pointers.
      if (contains_text(available, c)) columns.push_back(c);
    }
    const bool has_path = std::any_of(kSeratoPathColumns.begin(), kSeratoPathColumns.end(),
                                      [&](const std::string& c) { return contains_text(columns, c); });
    const bool has_value = contains_text(columns, "bpm") || contains_text(columns, "key");
    if (!has_path || !has_value) unsupported_schema();
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
    rows = query_rows(db.get(), sql + " FROM " + *table);
  }  // the live database is closed before any record is built
  records.reserve(rows.size());
  for (const Row& row : rows) {
    auto path = _serato_record_path(row, roots);
    if (!path) continue;
    const Value* bpm_raw = row.get("bpm");
    const Value* key_raw = row.get("key");
    auto bpm = bpm_raw ? _valid_bpm(*bpm_raw) : std::nullopt;
    auto camelot = key_raw ? _valid_camelot(*key_raw) : std::nullopt;
    // One valid value is enough. A row with bpm 500 and no key is dropped, while bpm 0 with key
    // "Am" is kept for its key.
    if (!bpm && !camelot) continue;
    deckbridge::ConnectorRecord rec;
    rec.path = std::move(*path);
    rec.bpm = bpm;
    rec.camelot = camelot;
    if (const Value* v = row.get("file_size")) rec.size_bytes = _positive_integral(*v);
    if (const Value* v = row.get("length_ms")) rec.duration_ms = _positive_integral(*v);
    // Seconds are a fallback for a missing or non-positive length_ms: 0 with length_sec 215.5
    // gives 215500, but 215000 with 999 stays 215000.
    if (!rec.duration_ms) {
      if (const Value* v = row.get("length_sec")) rec.duration_ms = _virtualdj_duration_ms(*v);
    }
    if (bpm) rec.bpm_source = kSeratoSource;
    if (camelot) rec.key_source = kSeratoSource;
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace deckshelf
