// Reading djay Pro's library: schema check, record loading, title identity
// matching and the readiness probe. Each call owns one read-only connection
// and one read transaction.
#include "connectors/djay_vault.hpp"

#include <sqlite3.h>

#include <system_error>

#include "core/textfmt.hpp"
#include <unordered_map>

#include "tags/tag_reader.hpp"

namespace djay_vault {

using deckbridge::ConnectorProbeFailure;
using deckbridge::ConnectorRecord;
using deckshelf::Statement;
using deckshelf::Value;

namespace {

constexpr const char* kDatabase2 = "database2";
constexpr const char* kAnalyzedIndex = "secondaryIndex_mediaItemAnalyzedDataIndex";
constexpr const char* kUserIndex = "secondaryIndex_mediaItemUserDataIndex";

// Tables the readers query, with the columns they name, in check order.
const std::vector<std::pair<std::string, std::vector<std::string>>> kExpected = {
    {kDatabase2, {"rowid", "collection", "key", "data"}},
    {kAnalyzedIndex, {"rowid", "bpm", "manualBPM", "keySignatureIndex"}},
};

constexpr const char* kManualQuery =
    "SELECT d.key,u.manualBPM FROM database2 d JOIN secondaryIndex_mediaItemUserDataIndex u ON d.rowid=u.rowid "
    "WHERE d.collection='mediaItemUserData' LIMIT ?";

constexpr const char* kLocationJoin =
    "FROM database2 l JOIN database2 d ON l.key=d.key JOIN secondaryIndex_mediaItemAnalyzedDataIndex a ON "
    "a.rowid=d.rowid WHERE l.collection='localMediaItemLocations' AND d.collection='mediaItemAnalyzedData'";

constexpr const char* kTitleIdQuery =
    "SELECT t.key,t.data,a.bpm,a.manualBPM,a.keySignatureIndex FROM database2 t JOIN database2 d ON t.key=d.key "
    "JOIN secondaryIndex_mediaItemAnalyzedDataIndex a ON a.rowid=d.rowid WHERE t.collection='mediaItemTitleIDs' "
    "AND d.collection='mediaItemAnalyzedData' AND NOT EXISTS (SELECT 1 FROM database2 l WHERE l.key=t.key AND "
    "l.collection IN ('localMediaItemLocations','globalMediaItemLocations')) LIMIT ?";

[[noreturn]] void unsupported() { throw ConnectorProbeFailure("unsupported_schema"); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool separator(char c) { return c == '/' || c == '\\'; }

// Drive-absolute ("C:\", "c:/") or a share ("\\server\share").
bool windows_absolute(std::string_view p) {
  if (p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && separator(p[2])) return true;
  if (p.size() < 2 || !separator(p[0]) || !separator(p[1])) return false;
  std::string_view rest = p.substr(2);
  std::size_t sep = rest.find_first_of("/\\");
  if (sep == 0 || sep == std::string_view::npos) return false;
  std::string_view share = rest.substr(sep + 1);
  const std::size_t end = share.find_first_of("/\\");
  return !share.substr(0, end).empty();
}


// A read-only connection with its one read transaction begun. The
// transaction is never committed; closing the connection ends it.
deckshelf::ReadonlyDb open_snapshot(const fs::path& db_path) {
  deckshelf::ReadonlyDb db = deckshelf::open_readonly_sqlite(db_path);
  deckshelf::execute(db.get(), "BEGIN");
  return db;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::optional<std::string> text(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

// Whether the key equals the record's "uuid" (a missing one never does).
bool uuid_is(const ArchiveObject& record, const std::optional<std::string>& key) {
  const ArchiveValue* uuid = record.find("uuid");
  return key && uuid && uuid->text() && *uuid->text() == *key;
}

// The BPM source: the user's manual value, else the analysed manual value,
// else the analysed value; a later one is taken only when the earlier is null.
Value selected_bpm(const ManualBpms& manual, const std::optional<std::string>& key, const Value& analyzed_manual,
                   const Value& raw) {
  if (key) {
    if (auto it = manual.find(*key); it != manual.end()) return it->second;
  }
  if (!std::holds_alternative<std::monostate>(analyzed_manual)) return analyzed_manual;
  return raw;
}

ConnectorRecord make_record(std::string path, std::optional<double> bpm, std::optional<std::string> camelot) {
  ConnectorRecord r;
  r.path = std::move(path);
  r.bpm = bpm;
  r.camelot = std::move(camelot);
  if (r.bpm) r.bpm_source = std::string(kSource);
  if (r.camelot && !r.camelot->empty()) r.key_source = std::string(kSource);
  return r;
}

// Windows rules for a path that is drive-absolute or names a share;
// everything else is matched under the macOS rules.
std::string_view platform_of(std::string_view p) { return windows_absolute(p) ? "win32" : "darwin"; }

ManualBpms read_manual_bpms(sqlite3* db, const std::set<std::string>& tables) {
  ManualBpms manual;
  if (!tables.count(kUserIndex)) return manual;
  const std::vector<std::string> columns = deckshelf::column_names(db, kUserIndex);
  if (!has(columns, "rowid") || !has(columns, "manualBPM")) unsupported();
  Statement st(db, kManualQuery);
  st.bind(1, MAX_RECORDS + 1);
  while (st.step()) {
    if (static_cast<std::int64_t>(manual.size()) >= MAX_RECORDS) unsupported();
    Value value = st.column(1);
    if (std::holds_alternative<std::monostate>(value)) continue;
    const auto key = text(st.column(0));
    if (!key) continue;  // djay's keys are texts; another kind matches no item
    manual[*key] = std::move(value);
  }
  return manual;
}

}  // namespace

// ---- File locations ----------------------------------------------------------------------------

std::optional<std::string> _file_path(std::string_view uri) {
  if (uri.size() < 5 || textfmt::to_lower(uri.substr(0, 5)) != "file:") return std::nullopt;
  std::string_view rest = uri.substr(5);
  std::string_view authority;
  bool has_authority = false;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    has_authority = true;
    // An authority with an unbalanced bracket does not split.
    if ((authority.find('[') == std::string_view::npos) != (authority.find(']') == std::string_view::npos)) {
      return std::nullopt;
    }
  }
  std::string_view path = rest;
  const std::size_t q = rest.find_first_of("?#");
  if (q != std::string_view::npos) {
    path = rest.substr(0, q);
    std::string_view tail = rest.substr(q);
    // A non-empty query or fragment is refused.
    const std::size_t hash = tail.find('#');
    std::string_view query = tail[0] == '?' ? tail.substr(1, hash == std::string_view::npos ? hash : hash - 1)
                                            : std::string_view();
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : tail.substr(hash + 1);
    if (!query.empty() || !fragment.empty()) return std::nullopt;
  }
  std::string decoded = deckshelf::percent_decode_bytes(path);
  std::string result;
  if (has_authority && !authority.empty() && textfmt::to_lower(authority) != "localhost") {
    result = "//" + std::string(authority) + decoded;
  } else {
    result = std::move(decoded);
    if (result.size() >= 4 && result[0] == '/' && ascii_letter(result[1]) && result[2] == ':' &&
        separator(result[3])) {
      result.erase(0, 1);
    }
  }
  if (result.find('\0') != std::string::npos) return std::nullopt;
  if (!windows_absolute(result) && (result.empty() || result[0] != '/')) return std::nullopt;
  return result;
}

std::optional<std::string> _file_path(const ArchiveValue& uri) {
  const std::string* text = uri.text();
  if (!text) return std::nullopt;
  return _file_path(std::string_view(*text));
}

// ---- Schema ---------------------------------------------------------------------------------------

std::set<std::string> _validate_schema(sqlite3* connection) {
  std::set<std::string> tables;
  for (const std::string& name : deckshelf::table_names(connection)) tables.insert(name);
  for (const auto& [table, required] : kExpected) {
    if (!tables.count(table)) unsupported();
    const std::vector<std::string> columns = deckshelf::column_names(connection, table);
    for (const std::string& column : required) {
      if (!has(columns, column)) unsupported();
    }
  }
  return tables;
}

// ---- Title identity -------------------------------------------------------------------------------

std::optional<std::pair<std::string, double>> _read_file_identity(const std::string& path) {
  std::optional<tagreader::TagFile> file;
  try {
    file = tagreader::read_file(path, tagreader::ReadOptions{true});
  } catch (const tagreader::TagReadError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!file || !file->length_seconds) return std::nullopt;
  auto first = [&](std::string_view name) {
    const std::vector<std::string>* values = file->normalised.find(name);
    return values && !values->empty() ? values->front() : std::string();
  };
  const auto id = djay_title_id(first("title"), first("artist"), *file->length_seconds);
  if (!id) return std::nullopt;
  return std::make_pair(*id, *file->length_seconds);
}

std::vector<ConnectorRecord> _unlocated_records(sqlite3* connection, const ManualBpms& manual,
                                                const std::vector<std::string>& file_paths,
                                                _SkippedRecords& skipped) {
  // identity -> canonical match path -> (requested path, file length)
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::pair<std::string, double>>>> candidates;
  std::set<std::string> seen;
  for (const std::string& path : file_paths) {
    if (!seen.insert(path).second) continue;
    const auto identity = _read_file_identity(path);
    if (!identity) continue;
    const std::string match = deckbridge::canonical_match_path_v1(path);
    auto& entries = candidates[identity->first];
    bool replaced = false;
    for (auto& [m, entry] : entries) {
      if (m == match) {
        entry = {path, identity->second};
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(match, std::make_pair(path, identity->second));
  }
  std::vector<ConnectorRecord> out;
  if (candidates.empty()) return out;

  Statement st(connection, kTitleIdQuery);
  st.bind(1, MAX_RECORDS + 1);
  std::int64_t count = 0;
  while (st.step()) {
    if (count++ >= MAX_RECORDS) unsupported();
    const auto key = text(st.column(0));
    if (!key) continue;
    const auto found = candidates.find(*key);
    if (found == candidates.end() || found->second.size() != 1) continue;
    ArchiveObject record;
    try {
      record = read_djay_archive(st.column(1), kTitleIdClass);
    } catch (const ConnectorProbeFailure& e) {
      skipped.note(e.code());
      continue;
    }
    if (!uuid_is(record, key)) continue;
    const ArchiveValue* artist = record.find("artist");
    const ArchiveValue empty{std::make_shared<const std::string>()};
    if (djay_title_id(record.find("title"), artist ? artist : &empty, record.find("duration")) != *key) continue;
    const auto& [path, file_seconds] = found->second.front().second;
    if (std::abs(file_seconds - *record.find("duration")->number()) > IDENTITY_DURATION_TOLERANCE) continue;
    const auto bpm = _bpm(selected_bpm(manual, key, st.column(3), st.column(2)));
    auto camelot = djay_key_to_camelot(st.column(4));
    if (!bpm && !camelot) continue;
    out.push_back(make_record(path, bpm, std::move(camelot)));
  }
  return out;
}

// ---- Records --------------------------------------------------------------------------------------

DjayRecords load_djay_records(const fs::path& db_path, const std::vector<std::string>& file_paths) {
  deckshelf::ReadonlyDb db = open_snapshot(db_path);
  const std::set<std::string> tables = _validate_schema(db.get());
  const ManualBpms manual = read_manual_bpms(db.get(), tables);

  std::vector<ConnectorRecord> records;
  _SkippedRecords skipped;
  {
    Statement st(db.get(), std::string("SELECT l.key,l.data,a.bpm,a.manualBPM,a.keySignatureIndex ") + kLocationJoin +
                               " ORDER BY l.rowid LIMIT ?");
    st.bind(1, MAX_RECORDS + 1);
    std::int64_t count = 0;
    while (st.step()) {
      if (count++ >= MAX_RECORDS) unsupported();
      const auto key = text(st.column(0));
      ArchiveObject location;
      try {
        location = read_djay_archive(st.column(1), kLocationClass);
      } catch (const ConnectorProbeFailure& e) {
        skipped.note(e.code());
        continue;
      }
      const ArchiveValue* uris = location.find("sourceURIs");
      if (!uuid_is(location, key) || (uris && !uris->list())) {
        skipped.note("malformed");
        continue;
      }
      ++skipped.decoded;
      const auto bpm = _bpm(selected_bpm(manual, key, st.column(3), st.column(2)));
      const auto camelot = djay_key_to_camelot(st.column(4));
      if (!bpm && !camelot) continue;
      if (!uris) continue;
      for (const ArchiveValue& uri : *uris->list()) {
        auto path = _file_path(uri);
        if (!path || path->empty()) continue;
        records.push_back(make_record(std::move(*path), bpm, camelot));
      }
    }
  }
  if (skipped.decoded == 0 && !skipped.reasons.empty()) {
    throw ConnectorProbeFailure(most_frequent_code(skipped.reasons));
  }
  for (ConnectorRecord& r : _unlocated_records(db.get(), manual, file_paths, skipped)) records.push_back(std::move(r));

  // Records of one path that agree fold into the last one (at the first's
  // place); records of one path that disagree are all dropped.
  std::vector<std::string> order;
  std::unordered_map<std::string, ConnectorRecord> by_path;
  std::set<std::string> conflicting;
  for (ConnectorRecord& r : records) {
    const std::string key = deckbridge::canonical_match_path_v1(r.path, platform_of(r.path));
    auto it = by_path.find(key);
    if (it == by_path.end()) {
      order.push_back(key);
      by_path.emplace(key, std::move(r));
      continue;
    }
    if (it->second.bpm != r.bpm || it->second.camelot != r.camelot) conflicting.insert(key);
    it->second = std::move(r);
  }
  if (!conflicting.empty()) skipped.set("conflicting_duplicate", static_cast<std::int64_t>(conflicting.size()));
  std::vector<ConnectorRecord> kept;
  kept.reserve(order.size());
  for (const std::string& key : order) {
    if (!conflicting.count(key)) kept.push_back(std::move(by_path.at(key)));
  }
  return DjayRecords(std::move(kept), skipped.reasons);
}

// ---- Readiness ------------------------------------------------------------------------------------

std::pair<std::int64_t, bool> probe_djay_readiness(const fs::path& db_path) {
  deckshelf::ReadonlyDb db = open_snapshot(db_path);
  _validate_schema(db.get());
  bool has_rows = false;
  {
    Statement st(db.get(), "SELECT 1 FROM secondaryIndex_mediaItemAnalyzedDataIndex LIMIT 1");
    has_rows = st.step();
  }
  std::int64_t count = 0;
  {
    Statement st(db.get(), "SELECT COUNT(*) FROM secondaryIndex_mediaItemAnalyzedDataIndex");
    if (st.step()) {
      const Value n = st.column(0);
      if (const auto* i = std::get_if<std::int64_t>(&n)) count = *i;
    }
  }
  if (count > MAX_RECORDS) unsupported();
  _SkippedRecords failures;
  std::int64_t decoded = 0;
  Statement st(db.get(), std::string("SELECT l.key,l.data ") + kLocationJoin + " ORDER BY l.rowid LIMIT 64");
  while (st.step()) {
    const auto key = text(st.column(0));
    std::string code;
    try {
      const ArchiveObject location = read_djay_archive(st.column(1), kLocationClass);
      const ArchiveValue* uris = location.find("sourceURIs");
      if (!uuid_is(location, key) || !uris || !uris->list()) code = "malformed";
    } catch (const ConnectorProbeFailure& e) {
      code = e.code();
    }
    if (code.empty()) {
      ++decoded;
      continue;
    }
    failures.note(code);
  }
  if (!failures.reasons.empty() && decoded == 0) throw ConnectorProbeFailure(most_frequent_code(failures.reasons));
  return {count, has_rows};
}

}  // namespace djay_vault
