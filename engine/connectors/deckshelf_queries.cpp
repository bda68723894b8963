#include "connectors/deckshelf_queries.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf_serato.hpp"
#include "connectors/deckshelf_virtualdj.hpp"

namespace deckshelf {

namespace {

std::string connector_platform() { return _dj_platform() == "darwin" ? "darwin" : "win32"; }

std::optional<std::int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// Size and modification time of a file, or no value when it cannot be examined.
using FileMark = std::optional<std::pair<std::int64_t, std::int64_t>>;
FileMark file_mark(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// ---- Kept library reads ------------------------------------------------------------------------

struct KeptRead {
  deckbridge::Lease lease;
  std::optional<std::string> store_id, catalog_revision;
  std::vector<std::pair<fs::path, FileMark>> consulted;  // analysis files the read depended on
  std::shared_ptr<deckbridge::ConnectorSnapshot> snapshot;
};

std::mutex g_memo_mutex;
std::map<std::string, KeptRead> g_memo;
bool g_memo_enabled = true;

bool still_valid(const KeptRead& kept, const deckbridge::Lease& lease) {
  if (!(kept.lease == lease)) return false;
  const deckbridge::ConnectorRevision now = deckbridge::connector_revision_for_lease(lease);
  if (kept.store_id != now.store_id || kept.catalog_revision != now.catalog_revision) return false;
  for (const auto& [path, mark] : kept.consulted) {
    if (file_mark(path) != mark) return false;
  }
  return true;
}

// Looks one file up in the brand's library read, reusing the kept read while
// its store files are unchanged. `load` reads the library afresh.
deckbridge::ConnectorLookup lookup_in(const std::string& key, const deckbridge::Lease& lease,
                                      const std::function<deckbridge::ConnectorSnapshot()>& load,
                                      const deckbridge::MatchTarget& target, bool trace_analysis) {
  std::lock_guard lock(g_memo_mutex);
  if (g_memo_enabled) {
    auto it = g_memo.find(key);
    if (it != g_memo.end() && still_valid(it->second, lease)) return it->second.snapshot->lookup(target);
  }
  std::vector<fs::path> trace;
  if (trace_analysis) _trace_rekordbox_analysis_files(&trace);
  std::shared_ptr<deckbridge::ConnectorSnapshot> snapshot;
  try {
    snapshot = std::make_shared<deckbridge::ConnectorSnapshot>(load());
  } catch (...) {
    _trace_rekordbox_analysis_files(nullptr);
    g_memo.erase(key);
    throw;
  }
  _trace_rekordbox_analysis_files(nullptr);
  if (g_memo_enabled) {
    KeptRead kept{lease, snapshot->store_id(), snapshot->catalog_revision(), {}, snapshot};
    for (const auto& p : trace) kept.consulted.emplace_back(p, file_mark(p));
    g_memo.insert_or_assign(key, std::move(kept));
  }
  return snapshot->lookup(target);
}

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
  LibraryResult result = _query_rekordbox_master_db(file_path);
  if (result.bpm && result.camelot && !result.camelot->empty()) return result;
  const std::string target = _canonical_match_path(file_path);
  for (const auto& db_path : _rekordbox_gridfile_candidates()) {
    try {
      if (!_first_existing({db_path})) continue;
      auto db = open_readonly_sqlite(db_path);
      const auto rows = query_rows(db.get(), "SELECT * FROM manage_tbl");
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

ScopedQueryMemo::ScopedQueryMemo(bool enabled) {
  std::lock_guard lock(g_memo_mutex);
  saved_ = std::exchange(g_memo_enabled, enabled);
  g_memo.clear();
}

ScopedQueryMemo::~ScopedQueryMemo() {
  std::lock_guard lock(g_memo_mutex);
  g_memo_enabled = saved_;
  g_memo.clear();
}

void clear_query_memo() {
  std::lock_guard lock(g_memo_mutex);
  g_memo.clear();
}

// ---- One-track queries -----------------------------------------------------------------------------

LibraryResult _query_serato_library(const std::string& file_path) {
  deckbridge::SeratoAdapter adapter;
  auto lease = adapter.discover(_serato_library_candidates());
  if (!lease) return {};
  const std::string plat = connector_platform();
  deckbridge::MatchTarget target{file_path, file_size(file_path), std::nullopt};
  auto match = lookup_in("serato", *lease, [&] { return adapter.load(lease, plat); }, target, false);
  return result_of(match, true, kSeratoSource, false);
}

LibraryResult _query_virtualdj_library(const std::string& file_path) {
  deckbridge::VirtualDjAdapter adapter;
  auto lease = adapter.discover({file_path}, std::nullopt);
  if (!lease) return {};
  const std::string plat = connector_platform();
  deckbridge::MatchTarget target{file_path, file_size(file_path), std::nullopt};
  auto match = lookup_in("virtualdj", *lease, [&] { return adapter.load(lease, plat); }, target, false);
  return result_of(match, true, kVirtualdjSource, true);
}

LibraryResult _query_djay_vault(const std::string& file_path) {
  deckbridge::DjayAdapter adapter;
  auto lease = adapter.discover(std::nullopt);
  if (!lease) return {};
  // The djay read depends on the requested files, so it is never kept.
  auto snapshot = adapter.load(lease, connector_platform(), {file_path});
  return result_of(snapshot.lookup(deckbridge::MatchTarget{file_path, std::nullopt, std::nullopt}), false, kDjaySource,
                   false);
}

LibraryResult _query_rekordbox_library(const std::string& file_path) {
  deckbridge::RekordboxAdapter adapter;
  auto lease = adapter.discover(std::nullopt);
  if (!lease) return rekordbox_fallback(file_path);
  const std::string plat = connector_platform();
  deckbridge::MatchTarget target{file_path, file_size(file_path), std::nullopt};
  auto match = lookup_in("rekordbox", *lease, [&] { return adapter.load(lease, plat); }, target, true);
  LibraryResult out;
  if ((match.kind != "exact" && match.kind != "fallback") || !match.record) return out;
  if (match.record->bpm) {
    out.bpm = match.record->bpm;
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
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool present(const nlohmann::ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

std::string or_default(const std::optional<std::string>& v, const char* fallback) {
  return v && !v->empty() ? *v : std::string(fallback);
}

bool nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

BpmChoice _choose_bpm_for_source(const Value& source, const nlohmann::ordered_json& external,
                                 std::optional<double> tag_bpm, std::optional<double> filename_bpm,
                                 std::optional<double> audio_bpm, std::optional<std::string> tag_source,
                                 std::optional<std::string> filename_source, std::optional<std::string> audio_source) {
  const std::string s = _normalize_metadata_source(source);
  if (const auto* entry = entry_of(external, s); entry && present(*entry, "bpm")) {
    return {entry->at("bpm").get<double>(), source_of(*entry, "bpm_source", s)};
  }
  if (s == "djay") return {std::nullopt, "missing-djay"};
  if (s == "mixedinkey" && tag_bpm) return {tag_bpm, or_default(tag_source, "mixedinkey-tag")};
  if (s == "mixedinkey" && filename_bpm) return {filename_bpm, or_default(filename_source, "mixedinkey-filename")};
  if (s != "audio" && tag_bpm) return {tag_bpm, or_default(tag_source, "tag-fallback")};
  if (s != "audio" && filename_bpm) return {filename_bpm, or_default(filename_source, "filename-fallback")};
  return {audio_bpm, audio_source};
}

KeyChoice _choose_key_for_source(const Value& source, const nlohmann::ordered_json& external,
                                 std::optional<std::string> tag_camelot, std::optional<std::string> filename_camelot,
                                 std::optional<std::string> audio_camelot, std::optional<std::string> tag_source,
                                 std::optional<std::string> filename_source, std::optional<std::string> audio_source) {
  const std::string s = _normalize_metadata_source(source);
  if (const auto* entry = entry_of(external, s); entry && present(*entry, "camelot")) {
    const auto& c = entry->at("camelot");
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
  const auto status = deckbridge::connector_status(brand, {}, candidates);
  const std::string state = status.value("state", "");
  nlohmann::ordered_json out;
  out["brand"] = brand;
  out["found"] = state != "not_found";
  out["state"] = state;
  out["code"] = status.contains("code") ? status["code"] : nlohmann::ordered_json();
  if (state == "ready" || state == "empty") {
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
      return load_rekordbox_records(master, anlz, plat.empty() ? std::nullopt : std::optional<std::string>(plat));
    };
    r.load_virtualdj_records = [](const fs::path& p) { return load_virtualdj_records(p); };
    r.dj_capabilities = [](std::string_view name) { return dj_capabilities(Value(std::string(name))).to_json(); };
  });
}

}  // namespace deckshelf
