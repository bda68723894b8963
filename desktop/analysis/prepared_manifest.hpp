// The prepared manifest ("zelto.prepared-analysis@1") that the engine's
// prepare-analysis writes into the session folder as `prepared.json`: how
// the desktop program reads it (a complete, plain file of bounded size that
// belongs to this very request) and keeps it in the prepared session, and
// the diagnostics digest of the prepared summary that answers the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/audio_inventory.hpp"
#include "core/errors.hpp"

namespace analysis_control {
struct Slot;
}

namespace prepared_manifest {

inline constexpr const char* kSchema = "zelto.prepared-analysis@1";
inline constexpr const char* kSummarySchema = "zelto.prepared-summary@1";
inline constexpr std::uint64_t kMaxBytes = 33'554'432;  // contract file limit

struct PreparedManifest {
  std::string session_id;
  std::string request_key;
  std::uint64_t created_at_unix_ms = 0;
  std::optional<std::string> audio_engine;       // absent or null: none
  std::optional<std::uint64_t> runtime_revision;  // absent or null: none
  nlohmann::json model_identity;                  // absent: null
  std::vector<audio_inventory::AudioIdentity> inventory;
  nlohmann::json connectors = nlohmann::json::object();
  nlohmann::json tracks = nlohmann::json::array();
  nlohmann::json metrics;
};

class ManifestError : public errors::Error {
 public:
  ManifestError() : errors::Error("prepared_contract_invalid") {}
};

// Parses the file's bytes; throws ManifestError.
PreparedManifest parse_prepared_manifest(std::string_view bytes);

// Reads and checks the session's `prepared.json` with the slot's lock held
// by the caller. On success the slot holds the prepared session, expiring
// 15 minutes after `now`. Returns the error code otherwise
// ("analysis_session_stale", "prepared_contract_invalid"), or the DJ's
// text of a `prepared.json` that is not the program's own file
// (analysis_control::file_refused) or of a session folder that could not be
// removed.
std::optional<std::string> read_prepared_manifest(analysis_control::Slot& slot, std::uint64_t run,
                                                  const std::string& request_key, std::uint64_t now);

// The details of the "analysis_prepare_summary" event.
nlohmann::json prepared_summary_diagnostics(const nlohmann::json& summary);

// A text of 1 to 40 characters of 0-9, a-z and "_" as it is, else "other".
std::string token_or_other(const nlohmann::json& value);

}  // namespace prepared_manifest
