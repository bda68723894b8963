// Reading the contract files of the engine's contract-driven commands, and
// the acceptance rules of the prepare request, the prepared analysis
// manifest, the analysis consent and their shared inventory list. Every
// failure, whatever its cause, is the one contract error
// "prepared_contract_invalid"; reading has no effect on disk, and a
// validator returns the very object it was given (with accepted source
// tokens normalised in place, which later steps compare).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace contracts {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CONNECTOR_STATUS_REQUEST_SCHEMA = "zelto.connector-status-request@1";
inline constexpr std::string_view DJ_PLAYLISTS_REQUEST_SCHEMA = "zelto.dj-playlists-request@1";
inline constexpr std::string_view PREPARE_REQUEST_SCHEMA = "zelto.prepare-request@1";
inline constexpr std::string_view PREPARED_ANALYSIS_SCHEMA = "zelto.prepared-analysis@1";
inline constexpr std::string_view ANALYSIS_CONSENT_SCHEMA = "zelto.analysis-consent@1";
inline constexpr std::string_view CONNECTOR_STATUS_SCHEMA = "zelto.connector-status@1";

// Reads and parses the file (at most 32 MiB, the fixed dialect), then checks
// its kind: a prepared manifest is validated whole, every other contract
// only for its schema tag (its command validates the members).
Json _read_contract(const std::string& path, std::string_view schema);

void _validate_inventory(const Json& inventory);
Json& _validate_prepare_request(Json& request);
const Json& _validate_consent(const Json& consent, const Json& session_id);
Json& _validate_prepared(Json& manifest);
void _validate_connector(std::string_view key, const Json& entry);
// One to four dot-separated parts of digits, at most 20 characters. Never throws.
bool _software_version(const Json& value);

}  // namespace contracts
