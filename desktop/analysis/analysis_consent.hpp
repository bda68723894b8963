// The user's consent for a prepared session ("zelto.analysis-consent@1"):
// which DJ programs whose connector is not ready may have their fields taken
// from elsewhere, and which fields' holes audio analysis may fill. Read from
// the command's argument, checked against the prepared session, and written
// into the session folder as `consent.json` for the engine.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/prepared_manifest.hpp"
#include "core/errors.hpp"

namespace analysis_consent {

inline constexpr const char* kSchema = "zelto.analysis-consent@1";

struct AnalysisConsent {
  std::string schema;
  std::string session_id;
  std::map<std::string, bool> connector_fallbacks;  // sorted by key
  std::map<std::string, bool> audio_fill;
};

// The argument cannot be read as a consent; the text is the shell's
// invalid-argument message for `consent`.
class ConsentArgError : public errors::Error {
 public:
  explicit ConsentArgError(const std::string& reason)
      : errors::Error("invalid_args",
                      "invalid args `consent` for command `execute_prepared_analysis`: " + reason) {}
};

// An object with the four members, or an array of exactly four in order.
AnalysisConsent read_consent(const nlohmann::json& value);

// Nothing, or "prepared_contract_invalid" / "connector_fallback_required".
std::optional<std::string> validate(const std::string& session_id, const AnalysisConsent& consent,
                                    const prepared_manifest::PreparedManifest& manifest);

// The file's text: compact, members in the contract's order, maps sorted.
std::string consent_text(const AnalysisConsent& consent);
// Writes `consent.json` as a new file of the program's own (never through
// what is at its name); nothing, or the DJ's text of the failure
// (analysis_control::file_not_written).
std::optional<std::string> write_consent(const std::filesystem::path& path, const AnalysisConsent& consent);

}  // namespace analysis_consent
