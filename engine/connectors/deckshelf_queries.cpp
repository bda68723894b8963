/*
 * Answers what each DJ library knows about one audio file, then picks the tempo, key and energy to
 * use for a chosen source. A query finds a lease on the library's store, loads a snapshot through
 * the brand's adapter and looks the file up in it. Snapshots of three brands are kept per brand
 * behind one mutex and reused while the marks or revision of their store still agree; djay is read
 * anew on each call. The choosers work on the JSON map the resolver builds, falling back to tag,
 * filename and audio values. The end holds status probes and the binding of this engine's readers
 * into deckbridge.
 */
#include "connectors/deckshelf_queries.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <unordered_map>
#include <mutex>
#include <set>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf_serato.hpp"
#include "connectors/djay_vault.hpp"
#include "connectors/deckshelf_virtualdj.hpp"

namespace deckshelf {

namespace {

// Folds every platform other than "darwin" into "win32", so the adapters and match keys see just
// two path conventions; on Linux, too, the result is "win32".
std::string connector_platform() { return _dj_platform() == "darwin" ? "darwin" : "win32"; }

// Follows links and gives no value when the file cannot be examined, so a lookup for a missing
// file still runs, only without a size to compare.
std::optional<std::int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// ---- Kept library reads ------------------------------------------------------------------------
//
// A kept read is reused only while everything it was computed from is
// unchanged: the store files (checked by their status when it is settled,
// else by the full store revision) and, for rekordbox, the analysis files
// read for tracks that share a match key with the requested file.

// A file's identity and times; no value when it cannot be examined.
struct FileMark {
  // Device and inode reveal a file replaced by another of equal size and time. ctime is kept
  // beside mtime because a program can set mtime back, while the change time still moves.
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileMark&) const = default;
};
using Mark = std::optional<FileMark>;

// Absence is a state of its own: two missing files compare equal, and a file that appears or
// vanishes between two marks makes them differ. Times are joined into one nanosecond count, so 5 s
// and 20 ns become 5000000020.
Mark file_mark(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Wall-clock time rather than a steady clock, because the result is compared with file times,
// which count from the same epoch.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A status is trusted to reveal every later change only when its times lie
// clearly before the moment it was taken: a write within the timestamp
// granularity of the file system could otherwise leave size and times equal.
std::int64_t g_settled_window_ns = kSettledWindowNs;

// Both times must lie strictly before the window. With a window of 2 s and a status taken at 10 s,
// a file last written at 7 s is settled and one written at 8 s is not; a time in the future is not
// settled either. A missing file counts as settled, having no times that could mislead.
bool settled(const Mark& m, std::int64_t taken_ns) {
  return !m || (m->mtime_ns < taken_ns - g_settled_window_ns && m->ctime_ns < taken_ns - g_settled_window_ns);
}

// Lists the files whose marks stand for the store, in an order that depends only on the lease,
// since marks are later compared position by position. The "-wal" path is listed even when no such
// file exists: SQLite can commit into the log and leave the main file untouched, so a log that
// appears must change the marks. A composite lease supplies its own list, used as it is.
std::vector<fs::path> store_files(const deckbridge::Lease& lease) {
  auto with_log = [](std::vector<fs::path>& out, const fs::path& p) {
    out.push_back(p);
    fs::path wal = p;
    wal += "-wal";
    out.push_back(wal);
  };
  std::vector<fs::path> out;
  if (const auto* l = std::get_if<deckbridge::ConnectorLease>(&lease)) with_log(out, l->store_path);
  if (const auto* r = std::get_if<deckbridge::RekordboxLease>(&lease)) {
    with_log(out, r->master_path);
    if (r->anlz_path) with_log(out, *r->anlz_path);
  }
  if (const auto* c = std::get_if<deckbridge::CompositeConnectorLease>(&lease)) out = c->store_paths;
  return out;
}

// One mark per path of store_files, in that order; the flag holds only if every one of them was
// settled.
struct StoreMarks {
  std::vector<Mark> marks;
  bool settled = false;
};

// The clock is read before the files are examined. A write that lands while the loop runs then has
// a time near or after `taken` and leaves the marks unsettled, instead of slipping below the
// limit.
StoreMarks marks_of(const deckbridge::Lease& lease) {
  const std::int64_t taken = now_ns();
  StoreMarks out;
  out.settled = true;
  for (const auto& p : store_files(lease)) {
    out.marks.push_back(file_mark(p));
    out.settled = out.settled && settled(out.marks.back(), taken);
  }
  return out;
}

// One library read with the evidence needed to reuse it. The store marks are the cheap check,
// store_id and catalog_revision the thorough one, and both must describe the content the snapshot
// was built from.
struct KeptRead {
  deckbridge::Lease lease;
  std::optional<std::string> store_id, catalog_revision;
  StoreMarks store;
  std::string platform;
  // Analysis files read for tracks, by each match key of their track.
  std::unordered_map<std::string, std::vector<std::pair<fs::path, Mark>>> consulted;
  std::shared_ptr<deckbridge::ConnectorSnapshot> snapshot;
};

// Guards the kept reads, the enabled flag and the settled window. Functions that use these without
// locking, such as still_valid and marks_of, rely on the caller holding it.
std::mutex g_memo_mutex;
std::map<std::string, KeptRead> g_memo;
bool g_memo_enabled = true;

// The keys under which a track's analysis files are filed and later found again. Both sides must
// use the same platform, or the canonical path would differ and a changed analysis file would go
// unnoticed.
std::vector<std::string> match_keys(const std::string& path, const std::string& platform) {
  std::vector<std::string> keys = deckbridge::basename_match_keys(path);
  keys.push_back(deckbridge::canonical_match_path_v1(path, platform));
  return keys;
}

// Decides whether the kept read may answer for this target; the caller must hold the mutex, as the
// marks in `kept` may be replaced. The checks run from cheap to costly: the lease, then file
// status, then the store revision, and last the analysis files of tracks that share a key with the
// target.
bool still_valid(KeptRead& kept, const deckbridge::Lease& lease, const deckbridge::MatchTarget& target) {
  if (!(kept.lease == lease)) return false;
  // Taken before the revision is read. Should the store change after this point, the marks saved
  // below are already out of date, so the next call sees a difference and asks for the revision
  // again.
  StoreMarks now = marks_of(lease);
  if (!(kept.store.settled && now.marks == kept.store.marks)) {
    const deckbridge::ConnectorRevision rev = deckbridge::connector_revision_for_lease(lease);
    if (kept.store_id != rev.store_id || kept.catalog_revision != rev.catalog_revision) return false;
    kept.store = std::move(now);  // same content: its status may be trusted from here on
  }
  // Only files filed under the target's own keys are examined. A changed analysis file of some
  // unrelated track does not discard the read here; it does so once a file sharing that track's
  // key is asked for.
  if (!kept.consulted.empty()) {
    for (const auto& key : match_keys(target.path, kept.platform)) {
      auto it = kept.consulted.find(key);
      if (it == kept.consulted.end()) continue;
      for (const auto& [path, mark] : it->second) {
        if (file_mark(path) != mark) return false;
      }
    }
  }
  return true;
}

// Looks one file up in the brand's library read, reusing the kept read while
// what it was computed from is unchanged. `load` reads the library afresh.
deckbridge::ConnectorLookup lookup_in(const std::string& brand, const deckbridge::Lease& lease,
                                      const std::string& platform,
                                      const std::function<deckbridge::ConnectorSnapshot()>& load,
                                      const deckbridge::MatchTarget& target, bool trace_analysis) {
  // Held through the load as well, so queries arriving together wait for one read instead of each
  // starting their own, even across brands. `load` must therefore not call anything that takes
  // this mutex, such as clear_query_memo, because std::mutex is not recursive.
  std::lock_guard lock(g_memo_mutex);
  if (g_memo_enabled) {
    auto it = g_memo.find(brand);
    if (it != g_memo.end() && still_valid(it->second, lease, target)) return it->second.snapshot->lookup(target);
    // Dropped before the new read begins, so a load that throws leaves no outdated entry behind.
    g_memo.erase(brand);
  }
  // Both the marks and the start time are taken before loading. A store written during the load
  // then differs from these marks at the next check; marks taken afterwards would match the new
  // file while the snapshot held the old content.
  const StoreMarks store = marks_of(lease);
  const std::int64_t started = now_ns();
  AnalysisTrace trace;
  if (trace_analysis) _trace_rekordbox_analysis_files(&trace);
  std::shared_ptr<deckbridge::ConnectorSnapshot> snapshot;
  try {
    snapshot = std::make_shared<deckbridge::ConnectorSnapshot>(load());
  } catch (...) {
    // The trace target is a local variable, so it is unhooked on the failing path as well as the
    // normal one; otherwise the reader would keep a pointer to a destroyed object.
    _trace_rekordbox_analysis_files(nullptr);
    throw;
  }
  _trace_rekordbox_analysis_files(nullptr);
  if (g_memo_enabled) {
    // Unsettled store marks do not prevent keeping: still_valid then compares the revision and
    // adopts newer marks. Analysis files have no such second check, which is why they can veto the
    // entry below.
    KeptRead kept{lease, snapshot->store_id(), snapshot->catalog_revision(), store, platform, {}, snapshot};
    bool keep = true;
    for (const auto& [location, anlz] : trace) {
      // This mark is taken after the file was read, so it is judged against the time the load
      // started. One unsettled file keeps the whole snapshot from being stored, though it still
      // answers the present lookup.
      const Mark mark = file_mark(anlz);
      // An analysis file written around the read cannot be checked by its status later.
      if (!settled(mark, started)) keep = false;
      for (const auto& key : match_keys(location, platform)) kept.consulted[key].emplace_back(anlz, mark);
    }
    if (keep) g_memo.insert_or_assign(brand, std::move(kept));
  }
  return snapshot->lookup(target);
}

// An exact match is always accepted, a fallback match only if the caller allows it; any other kind
// gives an empty result. A source token is set only together with its value, so a record with a
// key but no tempo leaves bpm_source unset.
LibraryResult result_of(const deckbridge::ConnectorLookup& match, bool accept_fallback, const std::string& token,
                        bool with_alt) {
  LibraryResult out;
  const bool accepted = match.kind == "exact" || (accept_fallback && match.kind == "fallback");
  if (!accepted || !match.record) return out;
  const auto& rec = *match.record;
  if (rec.bpm) {
    out.bpm = rec.bpm;
    out.bpm_source = token;
  }
  if (with_alt && rec.bpm_alt) out.bpm_alt = rec.bpm_alt;
  if (rec.camelot && !rec.camelot->empty()) {
    out.camelot = rec.camelot;
    out.key_source = token;
  }
  return out;
}

// The rekordbox fallback: the analysis databases, for a tempo the map lacks.
LibraryResult rekordbox_fallback(const std::string& file_path) {
  // The master database comes first, and its answer stands if it has both tempo and key. The grid
  // files searched below can add only a tempo, and only where none was found.
  LibraryResult result = _query_rekordbox_master_db(file_path);
  if (result.bpm && result.camelot && !result.camelot->empty()) return result;
  const std::string target = _canonical_match_path(file_path);
  for (const auto& db_path : _rekordbox_gridfile_candidates()) {
    try {
      if (!_first_existing({db_path})) continue;
      auto db = open_readonly_sqlite(db_path);
      const auto rows = query_rows(db.get(), "SELECT * FROM manage_tbl");
      // The rows outlive the connection, so the database is closed before the comparison and the
      // grid file read.
      db.reset();
      const Row* chosen = nullptr;
      for (const Row& row : rows) {
        const Value* song = row.get("SongFilePath");
        auto text = song ? value_text(*song) : std::nullopt;
        if (text && !text->empty() && _canonical_match_path(*text) == target) {
          chosen = &row;
          break;
        }
      }
      // Without a matching row the next candidate is tried. The first database that has one ends
      // the search, even if its analysis file yields no tempo.
      if (!chosen) continue;
      const Value* anlz = chosen->get("AnalyzeFilePath");
      auto anlz_path = anlz ? value_text(*anlz) : std::nullopt;
      if (anlz_path && !anlz_path->empty() && !result.bpm) {
        if (auto bpm = _read_rekordbox_gridfile_bpm(*anlz_path)) {
          result.bpm = bpm;
          result.bpm_source = kRekordboxGridfileSource;
        }
      }
      return result;
    } catch (const std::exception&) {
      continue;  // a candidate that cannot be read is skipped
    }
  }
  return result;
}

}  // namespace

// Swaps in the new settings and saves the old ones for the destructor. Kept reads are cleared on
// entry and exit because their settled flags were worked out with the window in force at the time.
// Nested scopes must end in reverse order, or an inner scope's saved values would be restored
// last.
ScopedQueryMemo::ScopedQueryMemo(bool enabled, std::int64_t settled_window_ns) {
  std::lock_guard lock(g_memo_mutex);
  saved_ = std::exchange(g_memo_enabled, enabled);
  saved_window_ = std::exchange(g_settled_window_ns, settled_window_ns);
  g_memo.clear();
}

ScopedQueryMemo::~ScopedQueryMemo() {
  std::lock_guard lock(g_memo_mutex);
  g_memo_enabled = saved_;
  g_settled_window_ns = saved_window_;
  g_memo.clear();
}

void clear_query_memo() {
  std::lock_guard lock(g_memo_mutex);
  g_memo.clear();
}

// ---- One-track queries -----------------------------------------------------------------------------

LibraryResult _query_serato_library(const std::string& file_path) {
  // No lease means no library was found, which gives an empty result rather than an error. The
  // load lambda captures by reference; that holds because lookup_in runs it before returning and
  // does not store it.
  deckbridge::SeratoAdapter adapter;
  auto lease = adapter.discover(_serato_library_candidates());
  if (!lease) return {};
  const std::string plat = connector_platform();
  deckbridge::MatchTarget target{file_path, file_size(file_path), std::nullopt};
  auto match = lookup_in("serato", *lease, plat, [&] { return adapter.load(lease, plat); }, target, false);
  return result_of(match, true, kSeratoSource, false);
}

LibraryResult _query_virtualdj_library(const std::string& file_path) {
  deckbridge::VirtualDjAdapter adapter;
  // Discovery depends on the requested file, so two files may lead to different leases. As one
  // read is kept per brand, a differing lease fails still_valid and causes a fresh load.
  auto lease = adapter.discover({file_path}, std::nullopt);
  if (!lease) return {};
  const std::string plat = connector_platform();
  deckbridge::MatchTarget target{file_path, file_size(file_path), std::nullopt};
  auto match = lookup_in("virtualdj", *lease, plat, [&] { return adapter.load(lease, plat); }, target, false);
  return result_of(match, true, kVirtualdjSource, true);
}

LibraryResult _query_djay_vault(const std::string& file_path) {
  // Only an exact match counts here, and the target carries no file size.
  deckbridge::DjayAdapter adapter;
  auto lease = adapter.discover(std::nullopt);
  if (!lease) return {};
  // The djay read depends on the requested files, so it is never kept.
  auto snapshot = adapter.load(lease, connector_platform(), {file_path});
  return result_of(snapshot.lookup(deckbridge::MatchTarget{file_path, std::nullopt, std::nullopt}), false, kDjaySource,
                   false);
}

// The older databases are consulted only when no lease is found. Once there is one, a track it
// does not match gives an empty result without trying them.
LibraryResult _query_rekordbox_library(const std::string& file_path) {
  deckbridge::RekordboxAdapter adapter;
  auto lease = adapter.discover(std::nullopt);
  if (!lease) return rekordbox_fallback(file_path);
  const std::string plat = connector_platform();
  deckbridge::MatchTarget target{file_path, file_size(file_path), std::nullopt};
  auto match = lookup_in("rekordbox", *lease, plat, [&] { return adapter.load(lease, plat); }, target, true);
  LibraryResult out;
  if ((match.kind != "exact" && match.kind != "fallback") || !match.record) return out;
  if (match.record->bpm) {
    out.bpm = match.record->bpm;
    // Sources come from the record itself, not from one fixed token as in result_of, so tempo and
    // key of the same track can name different origins.
    out.bpm_source = match.record->bpm_source;
  }
  if (match.record->camelot && !match.record->camelot->empty()) {
    out.camelot = match.record->camelot;
    out.key_source = match.record->key_source;
  }
  return out;
}

// ---- Source policy ------------------------------------------------------------------------------------

nlohmann::ordered_json _resolve_external_metadata(const std::string& file_path, const std::vector<Value>& sources) {
  // Names are normalised first, so repeated or differently spelled requests for one library cause
  // a single query. Results appear in the fixed order below whatever the order asked for, and
  // tokens without a query here are ignored. A queried library that finds nothing still gets its
  // entry.
  std::set<std::string> wanted;
  for (const auto& s : sources) wanted.insert(_normalize_metadata_source(s));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (wanted.count("serato")) out["serato"] = _query_serato_library(file_path).to_json();
  if (wanted.count("rekordbox")) out["rekordbox"] = _query_rekordbox_library(file_path).to_json();
  if (wanted.count("virtualdj")) out["virtualdj"] = _query_virtualdj_library(file_path).to_json();
  if (wanted.count("djay")) out["djay"] = _query_djay_vault(file_path).to_json();
  return out;
}

namespace {

// The entry of `external` under the source token, when there is one.
const nlohmann::ordered_json* entry_of(const nlohmann::ordered_json& external, const std::string& s) {
  // A null or otherwise non-map value throws, while a missing source is an ordinary null result.
  // The pointer leads into `external` and is valid only while that object lives unchanged.
  if (!external.is_object()) throw std::invalid_argument("external metadata must be a map");
  auto it = external.find(s);
  if (it == external.end()) return nullptr;
  if (!it->is_object()) throw std::invalid_argument("external metadata entry must be a map");
  return &*it;
}

// The entry's source under `key`: the token when the key is missing, absent when its value is null.
std::optional<std::string> source_of(const nlohmann::ordered_json& entry, const char* key, const std::string& s) {
  auto it = entry.find(key);
  if (it == entry.end()) return s;
  if (it->is_null()) return std::nullopt;
  // A source that is not a string is kept as its JSON text, so the number 3 becomes "3".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A missing key and a null value count alike as no value; zero or an empty string counts as
// present.
bool present(const nlohmann::ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

// An empty source string is treated like a missing one, so a chosen value never carries a blank
// label.
std::string or_default(const std::optional<std::string>& v, const char* fallback) {
  return v && !v->empty() ? *v : std::string(fallback);
}

bool nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// The library's own entry wins. For "serato" without one, a tag of 128 and a filename of 126 give
// 128 with "tag-fallback" unless tag_source names another. "audio" skips tag and filename, and the
// last line may return no tempo at all.
BpmChoice _choose_bpm_for_source(const Value& source, const nlohmann::ordered_json& external,
                                 std::optional<double> tag_bpm, std::optional<double> filename_bpm,
                                 std::optional<double> audio_bpm, std::optional<std::string> tag_source,
                                 std::optional<std::string> filename_source, std::optional<std::string> audio_source) {
  const std::string s = _normalize_metadata_source(source);
  if (const auto* entry = entry_of(external, s); entry && present(*entry, "bpm")) {
    // The conversion throws if the stored tempo is not a number; nothing falls through to the tag
    // in that case.
    return {entry->at("bpm").get<double>(), source_of(*entry, "bpm_source", s)};
  }
  // djay never borrows a tag, filename or audio value: the caller gets no tempo and a label saying
  // why.
  if (s == "djay") return {std::nullopt, "missing-djay"};
  if (s == "mixedinkey" && tag_bpm) return {tag_bpm, or_default(tag_source, "mixedinkey-tag")};
  if (s == "mixedinkey" && filename_bpm) return {filename_bpm, or_default(filename_source, "mixedinkey-filename")};
  if (s != "audio" && tag_bpm) return {tag_bpm, or_default(tag_source, "tag-fallback")};
  if (s != "audio" && filename_bpm) return {filename_bpm, or_default(filename_source, "filename-fallback")};
  return {audio_bpm, audio_source};
}

// Follows the tempo order with two differences. For "mixedinkey" the filename comes before the
// tag, so "8A" in the name beats "9A" in the tag. If nothing is found, the result is "?" with
// "low_confidence" instead of an absent key, except for djay.
KeyChoice _choose_key_for_source(const Value& source, const nlohmann::ordered_json& external,
                                 std::optional<std::string> tag_camelot, std::optional<std::string> filename_camelot,
                                 std::optional<std::string> audio_camelot, std::optional<std::string> tag_source,
                                 std::optional<std::string> filename_source, std::optional<std::string> audio_source) {
  const std::string s = _normalize_metadata_source(source);
  if (const auto* entry = entry_of(external, s); entry && present(*entry, "camelot")) {
    const auto& c = entry->at("camelot");
    // An empty string in the entry counts as no key and lets the search go on; a value that is not
    // a string is turned into its JSON text.
    if (!c.is_string() || !c.get<std::string>().empty()) {
      return {c.is_string() ? c.get<std::string>() : c.dump(), source_of(*entry, "key_source", s)};
    }
  }
  if (s == "djay") return {std::nullopt, "missing-djay"};
  if (s == "mixedinkey" && nonempty(filename_camelot)) return {filename_camelot, or_default(filename_source, "mixedinkey-filename")};
  if (s == "mixedinkey" && nonempty(tag_camelot)) return {tag_camelot, or_default(tag_source, "mixedinkey-tag")};
  if (s != "audio" && nonempty(tag_camelot)) return {tag_camelot, or_default(tag_source, "tag-fallback")};
  if (s != "audio" && nonempty(filename_camelot)) return {filename_camelot, or_default(filename_source, "filename-fallback")};
  if (nonempty(audio_camelot)) return {audio_camelot, audio_source};
  return {std::string("?"), std::string("low_confidence")};
}

// There is no filename step and no special case for djay, which may therefore take the tag's
// energy as "tag-fallback". The last line labels the result "audio" even when audio_energy is
// absent.
EnergyChoice _choose_energy_for_source(const Value& source, const nlohmann::ordered_json& external,
                                       std::optional<double> tag_energy, std::optional<double> audio_energy) {
  const std::string s = _normalize_metadata_source(source);
  if (const auto* entry = entry_of(external, s); entry && present(*entry, "energy")) {
    return {entry->at("energy").get<double>(), source_of(*entry, "energy_source", s)};
  }
  if (s == "mixedinkey" && tag_energy) return {tag_energy, std::string("mixedinkey")};
  if (s != "audio" && tag_energy) return {tag_energy, std::string("tag-fallback")};
  return {audio_energy, std::string("audio")};
}

// ---- Legacy probes ------------------------------------------------------------------------------------

nlohmann::ordered_json _legacy_probe(const std::string& brand, const std::vector<fs::path>& candidates) {
  // Turns the connector status into the older flat shape. "store" and "tracks" appear only for a
  // ready or empty library, "reason" only for other states, so callers must check before reading
  // them.
  const auto status = deckbridge::connector_status(brand, {}, candidates);
  const std::string state = status.value("state", "");
  nlohmann::ordered_json out;
  out["brand"] = brand;
  // A library that exists but cannot be used still counts as found; its state and reason tell the
  // rest.
  out["found"] = state != "not_found";
  out["state"] = state;
  out["code"] = status.contains("code") ? status["code"] : nlohmann::ordered_json();
  if (state == "ready" || state == "empty") {
    // The store shown is the first candidate that exists, or an empty string if none does by the
    // time of this check.
    auto first = _first_existing(candidates);
    out["store"] = first ? first->string() : std::string();
    out["tracks"] = status.contains("track_count") ? status["track_count"] : nlohmann::ordered_json(0);
  } else {
    const auto msg = status.contains("message") && status["message"].is_string() ? status["message"].get<std::string>() : "";
    out["reason"] = msg.empty() ? brand + " library not found" : msg;
  }
  return out;
}

nlohmann::ordered_json probe_serato() { return _legacy_probe("serato", _serato_library_candidates()); }
nlohmann::ordered_json probe_rekordbox() { return _legacy_probe("rekordbox", _rekordbox_master_candidates()); }
nlohmann::ordered_json probe_virtualdj(const std::optional<std::string>& file_path) {
  return _legacy_probe("virtualdj", _virtualdj_database_candidates(file_path));
}

// Accepts any spelling the normaliser maps to a known token. An unsupported brand is echoed back
// as given, not as its token, and that answer has no "state" or "code".
nlohmann::ordered_json probe(const Value& brand) {
  const std::string token = _normalize_metadata_source(brand);
  if (token == "serato") return probe_serato();
  if (token == "rekordbox") return probe_rekordbox();
  if (token == "virtualdj") return probe_virtualdj();
  if (token == "djay") return _legacy_probe("djay", _djay_vault_candidates());
  nlohmann::ordered_json out;
  out["brand"] = value_text(brand).value_or("");
  out["found"] = false;
  out["reason"] = "unsupported dj brand";
  return out;
}

// ---- Reader bindings ---------------------------------------------------------------------------------

void install_connector_readers() {
  // Hands deckbridge a table of callbacks into this engine's readers. The lambdas capture nothing,
  // so they depend on no object's lifetime; several only adapt types between the two sides.
  deckbridge::install_readers([](deckbridge::Readers& r) {
    r.discover_serato_store = [](const deckbridge::Candidates& c) { return discover_serato_store(c); };
    r.discover_rekordbox_store = [](const deckbridge::Candidates& c) { return discover_rekordbox_store(c); };
    r.discover_djay_store = [](const deckbridge::Candidates& c) { return discover_djay_store(c); };
    r.discover_virtualdj_stores = [](const std::vector<std::string>& files, const deckbridge::Candidates& c) {
      return discover_virtualdj_stores(files, c);
    };
    r.probe_serato_readiness = [](const fs::path& p) { return probe_serato_readiness(p); };
    r.probe_rekordbox_readiness = [](const fs::path& p) { return probe_rekordbox_readiness(p); };
    r.probe_virtualdj_readiness = [](const std::vector<fs::path>& p) { return probe_virtualdj_readiness(p); };
    r.load_serato_records = [](const fs::path& p) { return load_serato_records(p); };
    r.load_rekordbox_records = [](const fs::path& master, const std::optional<fs::path>& anlz, const std::string& plat) {
      // Deckbridge passes the platform as a plain string, and an empty one is turned into an
      // absent value for the reader.
      return load_rekordbox_records(master, anlz, plat.empty() ? std::nullopt : std::optional<std::string>(plat));
    };
    r.load_virtualdj_records = [](const fs::path& p) { return load_virtualdj_records(p); };
    r.dj_capabilities = [](std::string_view name) { return dj_capabilities(Value(std::string(name))).to_json(); };
    r.probe_djay_readiness = [](const fs::path& p) { return djay_vault::probe_djay_readiness(p); };
    r.load_djay_records = [](const fs::path& p, const std::vector<std::string>& file_paths) {
      const djay_vault::DjayRecords got = djay_vault::load_djay_records(p, file_paths);
      deckbridge::DjayRecords out;
      out.records = got.records();
      // Engaged before the loop, so a read that skipped nothing reports an empty map, distinct
      // from no skip information at all.
      out.skipped.emplace();
      for (const auto& [code, n] : got.skipped()) (*out.skipped)[code] = n;
      return out;
    };
  });
}

}  // namespace deckshelf
