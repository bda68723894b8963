/*
 * Stores one track's analysis result in SQLite and hands a complete summary to the caller.
 * store_track_result checks the line against the inventory, sorts the three fields into rows to
 * write and rows to delete, builds the summary through track_payload and writes them through a
 * WriteBatch. A batch keeps one transaction open over several tracks and gives each a savepoint,
 * so a failed track can be undone without losing those before it. Contract errors are thrown
 * before the track's analysis rows are written; a database error is held back until a complete
 * track has been delivered.
 */
#include "store/track_store.hpp"

#include <exception>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include <sqlite3.h>

#include "core/textfmt.hpp"
#include "engine_process/danceability_cache.hpp"
#include "store/analysis_cache.hpp"
#include "store/categorical_result.hpp"
#include "store/rhythm_records.hpp"
#include "store/track_payload.hpp"

namespace track_store {

namespace {

using nlohmann::json;

// store_track_result compares its row count with 3, the length of this list, and stored_value_text
// treats a field other than bpm and key as energy. A new field needs both changed.
constexpr const char* kFields[] = {"bpm", "key", "energy"};

// One future row of track_analysis_fields. What the track's rows share, such as path, size and
// time, is passed to write_rows separately.
struct FieldRow {
  std::string field;
  std::int64_t field_version = 0;
  std::string policy_source;
  std::string source;
  std::string value_json;
  std::optional<std::string> origin_json;
};

std::string compact(const json& v) { return textfmt::dump_json(v, textfmt::kCompactStyle); }
std::string compact(const nlohmann::ordered_json& v) { return textfmt::dump_json(v, textfmt::kCompactStyle); }

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before the epoch gives 0, not a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The summary's analyzed_at is in seconds, the field rows' updated_at in milliseconds.
std::int64_t now_seconds() { return now_ms() / 1000; }

// The stored value object's text, members in name order (as a sorted object
// writes them), written from the line's members in place: the rhythm record
// is not copied into a new object first.
std::string stored_value_text(const std::string& field, const json& entry) {
  // The pointers lead into entry, which outlives this call; nullptr marks an absent member,
  // written as null.
  std::vector<std::pair<const char*, const json*>> members;
  auto add = [&](const char* name, const char* key) {
    auto it = entry.find(key);
    members.emplace_back(name, it == entry.end() ? nullptr : &*it);
  };
  if (field == "bpm") {
    // The order is kept by hand, with "value" last, so a new member has to go in its alphabetical
    // place.
    for (const char* k : {"alternate", "categorical", "confidence", "first_beat", "rhythm", "tempo_change"}) add(k, k);
    // at() throws when the value is missing; store_track_result has checked for it before calling.
    members.emplace_back("value", &entry.at("value"));
  } else if (field == "key") {
    add("alternate", "alternate");
    // The key's value is stored under the name camelot, which sorts between alternate and
    // confidence.
    members.emplace_back("camelot", &entry.at("value"));
    add("confidence", "confidence");
    add("display", "display");
  } else {
    add("confidence", "confidence");
    members.emplace_back("value", &entry.at("value"));
  }
  // An energy entry with the value 6 and no confidence gives {"confidence":null,"value":6}. The
  // names need no escaping because they are the literals above.
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out += name;
    out += "\":";
    out += value ? compact(*value) : std::string("null");
  }
  out.push_back('}');
  return out;
}

// Missing or unfit members end this quietly. dance_ver must be the integer 1, so 1.0 is not
// accepted, and the value must lie from 1 to 10.
void maybe_store_danceability(const StoreContext& ctx, const json& track, const AudioIdentity& id) {
  if (!ctx.danceability) return;
  auto ver = track.find("dance_ver");
  if (ver == track.end() || !ver->is_number_integer() || ver->get<std::int64_t>() != 1) return;
  auto value = track.find("danceability");
  if (value == track.end() || !value->is_number()) return;
  const double d = value->get<double>();
  if (!(std::isfinite(d) && d >= 1 && d <= 10)) return;
  try {
    // Nanoseconds to milliseconds: 1700000000900000000 becomes 1700000000900.
    const auto mtime_ms = static_cast<std::uint64_t>(id.mtime_ns / 1000000);
    danceability_cache::store_danceability_value(*ctx.danceability, id.path, id.size_bytes, mtime_ms, d);
  } catch (const std::exception&) {
    // The danceability is a by-product of the run; its failure stops nothing.
  }
}

// The placeholders follow the column list, and write_summary binds by the same numbers, so a new
// column needs all three changed. REPLACE deletes a conflicting row and inserts a new one, so a
// column not listed falls back to its default.
constexpr const char* kWriteSummary =
    "INSERT OR REPLACE INTO track_analysis (path, mtime, size, analyzer_version, title, bpm,"
    " camelot, key, energy, bpm_source, key_source, conflict, is_extended, first_beat,"
    " analyzed_at, trust_tags, source_policy, energy_src, bpm_alt, bpm_conf, key_conf,"
    " energy_conf, bpm_ver, key_ver, energy_ver, camelot_alt, energy_profile, rhythm,"
    " categorical) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
    "?19,?20,?21,?22,?23,?24,?25,?26,?27,?28,?29)";
// SQLite accepts this conflict clause only if a unique index covers path and field. An existing
// row is updated in place.
constexpr const char* kWriteField =
    "INSERT INTO track_analysis_fields (path, field, mtime_ns, size, analyzer_version,"
    " field_version, trust_tags, policy_source, source, value_json, origin_json,"
    " updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"
    " ON CONFLICT(path,field) DO UPDATE SET mtime_ns=excluded.mtime_ns,"
    " size=excluded.size, analyzer_version=excluded.analyzer_version,"
    " field_version=excluded.field_version, trust_tags=excluded.trust_tags,"
    " policy_source=excluded.policy_source, source=excluded.source,"
    " value_json=excluded.value_json, origin_json=excluded.origin_json,"
    " updated_at=excluded.updated_at";
constexpr const char* kDeleteField = "DELETE FROM track_analysis_fields WHERE path=?1 AND field=?2";

}  // namespace

// The prepared statements of a batch, made once and reused for each of its tracks.
struct WriteBatch::Statements {
  explicit Statements(sqlite_db::Connection& db) : field(db, kWriteField), erase(db, kDeleteField), summary(db, kWriteSummary) {}
  void reset() noexcept {
    field.reset();
    erase.reset();
    summary.reset();
  }
  sqlite_db::Statement field, erase, summary;
};

namespace {

// Runs a statement once and makes it ready for the next track.
void run_once(sqlite_db::Statement& st) {
  st.step();
  // Skipped when step throws; write_track then resets all the statements.
  st.reset();
}

// Binds every parameter for each track, absent optionals included, so nothing depends on what the
// previous track left in the shared statement.
void write_summary(sqlite_db::Statement& st, const track_summary::TrackSummary& s) {
  st.bind(1, std::string_view(s.path));
  st.bind(2, static_cast<std::int64_t>(s.mtime));
  st.bind(3, static_cast<std::int64_t>(s.size));
  st.bind(4, std::string_view(analysis_cache::kAnalyzerVersion));
  st.bind(5, std::string_view(s.title));
  st.bind(6, s.bpm);
  st.bind(7, std::string_view(s.camelot));
  st.bind(8, std::string_view(s.key));
  st.bind(9, s.energy);
  st.bind(10, std::string_view(s.bpm_source));
  st.bind(11, std::string_view(s.key_source));
  st.bind(12, std::int64_t{s.conflict ? 1 : 0});
  st.bind(13, std::int64_t{s.is_extended ? 1 : 0});
  st.bind(14, s.first_beat);
  st.bind(15, now_seconds());
  st.bind(16, std::int64_t{s.trust_tags ? 1 : 0});
  st.bind(17, std::string_view(s.source_policy));
  st.bind(18, s.energy_src);
  st.bind(19, s.bpm_alt);
  st.bind(20, s.bpm_conf);
  st.bind(21, s.key_conf);
  st.bind(22, s.energy_conf);
  st.bind(23, s.bpm_ver);
  st.bind(24, s.key_ver);
  st.bind(25, s.energy_ver);
  st.bind(26, s.camelot_alt);
  std::optional<std::string> profile;
  if (s.energy_profile) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (double x : *s.energy_profile) list.push_back(rhythm_records::finite_or_null(x));
    profile = compact(list);
  }
  st.bind(27, profile);
  std::optional<std::string> rhythm;
  // A record that fails the check is left out, and the rest of the row is still written.
  if (s.rhythm && track_payload::is_valid_rhythm(*s.rhythm)) rhythm = compact(rhythm_records::rhythm_json(*s.rhythm));
  st.bind(28, rhythm);
  std::optional<std::string> categorical;
  if (s.categorical && categorical_result::is_valid_categorical_result(*s.categorical)) {
    categorical = compact(*s.categorical);
  }
  st.bind(29, categorical);
  run_once(st);
}

// One track's rows: the resolved fields, the deletions of the others and,
// for a complete track, the summary.
void write_rows(WriteBatch::Statements& st, const AudioIdentity& id, const std::vector<FieldRow>& rows,
                const std::vector<std::string>& deletions, const track_summary::TrackSummary* summary,
                bool trust_tags, std::int64_t updated_at) {
  for (const auto& r : rows) {
    st.field.bind(1, std::string_view(id.path));
    st.field.bind(2, std::string_view(r.field));
    st.field.bind(3, id.mtime_ns);
    st.field.bind(4, static_cast<std::int64_t>(id.size_bytes));
    st.field.bind(5, std::string_view(analysis_cache::kAnalyzerVersion));
    st.field.bind(6, r.field_version);
    st.field.bind(7, std::int64_t{trust_tags ? 1 : 0});
    st.field.bind(8, std::string_view(r.policy_source));
    st.field.bind(9, std::string_view(r.source));
    st.field.bind(10, std::string_view(r.value_json));
    st.field.bind(11, r.origin_json);
    st.field.bind(12, updated_at);
    run_once(st.field);
  }
  // A field that is no longer resolved loses the row an earlier run may have left, so an old value
  // does not pass for a current one.
  for (const auto& field : deletions) {
    st.erase.bind(1, std::string_view(id.path));
    st.erase.bind(2, std::string_view(field));
    run_once(st.erase);
  }
  // Without a summary an existing summary row stays as it is.
  if (summary) write_summary(st.summary, *summary);
}

}  // namespace

// Prepares and begins nothing; that waits for the first write_track, so an unused batch opens no
// transaction.
WriteBatch::WriteBatch(sqlite_db::Connection& db) : db_(db) {}

// Commits what is still open. An exception must not leave a destructor, so a caller that needs to
// learn of a failed commit calls commit() itself first.
WriteBatch::~WriteBatch() {
  try {
    commit();
  } catch (const std::exception&) {
    // Rolled back by commit; the run has ended already.
  }
}

void WriteBatch::commit() {
  if (!open_) return;
  // Cleared before the attempt, so that after a failure the destructor does not commit again.
  open_ = false;
  try {
    db_.exec("COMMIT");
  } catch (...) {
    // A refused COMMIT can leave the transaction open in SQLite, and the next BEGIN would then
    // fail.
    db_.try_exec("ROLLBACK");
    throw;
  }
}

// Only reports; the caller has to commit. The interval runs from the start of the transaction, not
// from the last track, and the steady clock ignores changes of the system time.
bool WriteBatch::due() const {
  return open_ && std::chrono::steady_clock::now() - opened_ >= kBatchCommitInterval;
}

// Runs write inside a savepoint of the batch's transaction. If it throws, this track's changes are
// undone, earlier tracks normally stay pending for the commit, and the exception goes on to the
// caller.
void WriteBatch::write_track(const std::function<void(Statements&)>& write) {
  if (!statements_) statements_ = std::make_unique<Statements>(db_);
  if (!open_) {
    db_.exec("BEGIN DEFERRED");
    // Set only after BEGIN has succeeded, otherwise commit() would try to end a transaction that
    // does not exist.
    open_ = true;
    opened_ = std::chrono::steady_clock::now();
  }
  db_.exec("SAVEPOINT track");
  try {
    write(*statements_);
    db_.exec("RELEASE track");
  } catch (...) {
    // SQLite refuses to bind to a statement that was stepped and not reset, so the next track
    // could not use the one that failed.
    statements_->reset();
    db_.try_exec("ROLLBACK TO track");
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack; without the release
    // each failed track would leave one behind.
    db_.try_exec("RELEASE track");
    // Some failures (a full disk, an I/O error) end the whole transaction.
    if (sqlite3_get_autocommit(db_.handle())) open_ = false;
    throw;
  }
}

// Finds the field's entry in a text such as "bpm=tags;key=audio": bpm gives "tags", and energy,
// which is not listed, gives "audio". The first match wins and spaces are not trimmed.
std::string policy_source(std::string_view policy_text, std::string_view field) {
  std::size_t start = 0;
  while (start <= policy_text.size()) {
    std::size_t end = policy_text.find(';', start);
    // The last piece ends at size(), which puts start at size() + 1 and ends the loop.
    if (end == std::string_view::npos) end = policy_text.size();
    std::string_view piece = policy_text.substr(start, end - start);
    // The length check keeps the index in range, and the '=' check keeps "bpm" from matching a
    // longer name. "bpm=" gives an empty source, not the default.
    if (piece.size() > field.size() && piece.substr(0, field.size()) == field && piece[field.size()] == '=') {
      return std::string(piece.substr(field.size() + 1));
    }
    start = end + 1;
  }
  return "audio";
}

// A line that is no object or has no track is ignored, while a track that breaks the contract
// throws StoreError.
void store_track_result(const StoreContext& ctx) {
  const json& line = ctx.line;
  if (!line.is_object()) return;
  auto track_it = line.find("track");
  if (track_it == line.end()) return;
  const json& track = *track_it;
  if (!track.is_object() || track.empty()) throw StoreError(kContractInvalid);
  auto path_it = track.find("path");
  if (path_it == track.end() || !path_it->is_string()) throw StoreError(kContractInvalid);
  auto inv = ctx.inventory.find(path_it->get<std::string>());
  if (inv == ctx.inventory.end()) throw StoreError(kContractInvalid);
  // The field rows take path, size and time from this inventory entry, not from the file lookup
  // made for the summary further down.
  const AudioIdentity& id = inv->second;

  // Runs before the fields are checked, so a track refused below can still have its danceability
  // stored.
  maybe_store_danceability(ctx, track, id);
  // Taken once, so all field rows of the track carry the same time.
  const std::int64_t updated_at = now_ms();

  auto fields_it = track.find("fields");
  if (fields_it == track.end() || !fields_it->is_object()) throw StoreError(kContractInvalid);
  const json& fields = *fields_it;
  // All three entries must be objects before one is read, so the at() calls in the next loop find
  // their members.
  for (const char* f : kFields) {
    auto e = fields.find(f);
    if (e == fields.end() || !e->is_object()) throw StoreError(kContractInvalid);
  }
  std::vector<FieldRow> rows;
  std::vector<std::string> deletions;
  for (const char* f : kFields) {
    const json& entry = fields.at(f);
    auto state = entry.find("state");
    // A missing or different state is no error; it only means that the stored row has to go.
    if (state == entry.end() || !state->is_string() || state->get_ref<const std::string&>() != "resolved") {
      deletions.emplace_back(f);
      continue;
    }
    auto value = entry.find("value");
    auto version = entry.find("version");
    auto source = entry.find("source");
    // A version above INT64_MAX is refused here, whereas the payload reader saturates it.
    if (value == entry.end() || version == entry.end() || !version->is_number_integer() ||
        (version->is_number_unsigned() &&
         version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ||
        source == entry.end() || !source->is_string()) {
      throw StoreError(kContractInvalid);
    }
    FieldRow row;
    row.field = f;
    row.field_version = version->get<std::int64_t>();
    row.policy_source = policy_source(ctx.source_policy, f);
    row.source = source->get<std::string>();
    row.value_json = stored_value_text(row.field, entry);
    auto origin = entry.find("origin");
    if (origin != entry.end() && !origin->is_null()) row.origin_json = compact(*origin);
    rows.push_back(std::move(row));
  }

  // Looks the file up again now. If it has gone there is no summary, but the field rows are still
  // written.
  auto summary = track_payload::python_track_to_cached(track, ctx.trust_tags);
  if (summary) summary->source_policy = std::string(ctx.source_policy);
  auto event = line.find("event");
  // Needs a "progress" event and all three fields resolved. A "cached" line therefore updates its
  // field rows but writes no summary row and delivers nothing to finished.
  const bool complete = summary && event != line.end() && event->is_string() &&
                        event->get_ref<const std::string&>() == "progress" && rows.size() == 3;

  // The cache's failure is thrown once the track is delivered: a result is
  // never lost because the program could not keep it.
  std::exception_ptr unkept;
  if (ctx.analysis_cache) {
    // The summary row uses the track's path and the field rows the inventory's; if they differed,
    // one track would be stored under two names.
    if (complete && summary->path != id.path) throw StoreError(kPathMismatch);
    // Points into summary, which must therefore not be moved until the write is over.
    const track_summary::TrackSummary* row = complete ? &*summary : nullptr;
    auto write = [&](WriteBatch::Statements& st) { write_rows(st, id, rows, deletions, row, ctx.trust_tags, updated_at); };
    try {
      if (ctx.batch) {
        ctx.batch->write_track(write);
      } else {
        WriteBatch alone(*ctx.analysis_cache);
        alone.write_track(write);
        // Committed explicitly so that a failure reaches the catch below; the destructor would
        // swallow it.
        alone.commit();
      }
    } catch (const sqlite_db::DbError&) {
      // Only database errors wait; other exceptions leave at once, before the track is delivered.
      unkept = std::current_exception();
    }
  }
  if (complete) ctx.finished.push_back(std::move(*summary));
  if (unkept) std::rethrow_exception(unkept);
}

}  // namespace track_store
