// One audio file against the DJ libraries: the one-track queries through the
// connector adapters (rekordbox with its own fallback map and analysis
// files), the choice of a track's BPM, key and energy by the source the user
// picked for each field, and the older probe answers over the connector
// status. Also binds this module's readers into the connector layer.
//
// A library read for one lookup is kept while the library's store files are
// unchanged (their status when it is settled, else their store revision) and,
// for rekordbox, the analysis files read for tracks that share a match key
// with the requested file; so repeated lookups do not copy, unlock and parse
// the whole library again, and any change makes the next lookup read afresh.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/deckshelf.hpp"
#include "connectors/deckshelf_rekordbox.hpp"

namespace deckshelf {

// A file status is trusted to reveal later changes only when its times are
// at least this much older than the moment it was taken (covers file systems
// with 2-second timestamps).
inline constexpr std::int64_t kSettledWindowNs = 2'000'000'000;

// Binds discovery, readiness, record loading and capabilities of this module
// into deckbridge's reader table (done once when the module is loaded).
void install_connector_readers();

// ---- One-track queries -----------------------------------------------------------------------

LibraryResult _query_serato_library(const std::string& file_path);
LibraryResult _query_virtualdj_library(const std::string& file_path);
LibraryResult _query_djay_vault(const std::string& file_path);
LibraryResult _query_rekordbox_library(const std::string& file_path);

// Whether library reads are kept between one-track queries (on by default),
// and the settled window; the guard sets both for its lifetime and forgets
// every kept read (benchmarks, tests).
class ScopedQueryMemo {
 public:
  explicit ScopedQueryMemo(bool enabled, std::int64_t settled_window_ns = kSettledWindowNs);
  ~ScopedQueryMemo();
  ScopedQueryMemo(const ScopedQueryMemo&) = delete;
  ScopedQueryMemo& operator=(const ScopedQueryMemo&) = delete;

 private:
  bool saved_;
  std::int64_t saved_window_;
};
// Forgets every kept library read.
void clear_query_memo();

// ---- Source policy ---------------------------------------------------------------------------------

// {brand: result} for the libraries that `sources` name, in the order
// serato, rekordbox, virtualdj, djay; each library read once.
nlohmann::ordered_json _resolve_external_metadata(const std::string& file_path, const std::vector<Value>& sources);

using BpmChoice = std::pair<std::optional<double>, std::optional<std::string>>;
using KeyChoice = std::pair<std::optional<std::string>, std::optional<std::string>>;
using EnergyChoice = std::pair<std::optional<double>, std::optional<std::string>>;

// `external` is a map of brand -> result map (as _resolve_external_metadata
// gives); an entry that is not a map throws std::invalid_argument.
BpmChoice _choose_bpm_for_source(const Value& source, const nlohmann::ordered_json& external,
                                 std::optional<double> tag_bpm, std::optional<double> filename_bpm,
                                 std::optional<double> audio_bpm, std::optional<std::string> tag_source,
                                 std::optional<std::string> filename_source, std::optional<std::string> audio_source);
KeyChoice _choose_key_for_source(const Value& source, const nlohmann::ordered_json& external,
                                 std::optional<std::string> tag_camelot, std::optional<std::string> filename_camelot,
                                 std::optional<std::string> audio_camelot, std::optional<std::string> tag_source,
                                 std::optional<std::string> filename_source, std::optional<std::string> audio_source);
EnergyChoice _choose_energy_for_source(const Value& source, const nlohmann::ordered_json& external,
                                       std::optional<double> tag_energy, std::optional<double> audio_energy);

// ---- Legacy probes -------------------------------------------------------------------------------

nlohmann::ordered_json _legacy_probe(const std::string& brand, const std::vector<fs::path>& candidates);
nlohmann::ordered_json probe_serato();
nlohmann::ordered_json probe_rekordbox();
nlohmann::ordered_json probe_virtualdj(const std::optional<std::string>& file_path = std::nullopt);
nlohmann::ordered_json probe(const Value& brand);

}  // namespace deckshelf
