// Stored field values (BPM, key, energy) and their origins: the records the
// analysis cache keeps per file and field, how they are read back strictly,
// the rules that decide whether a stored value may be reused, and origin
// equality for the cache's identity rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/rhythm_records.hpp"

namespace field_values {

inline constexpr const char* kValueSchema = "zelto.field-value@1";
inline constexpr const char* kConnectorOriginSchema = "zelto.connector-origin@1";
inline constexpr const char* kDependencySchema = "revision-v1";
inline constexpr const char* kCategoricalEngine = "zelto-categorical-v1";
inline constexpr std::uint64_t kCategoricalRuntimeRevision = 7;
inline constexpr std::uint64_t kCategoricalFeatureRevision = 2;

struct BpmValue {
  std::optional<std::string> schema;
  double value = 0;
  std::optional<double> alternate;
  std::optional<double> confidence;
  std::optional<double> first_beat;
  std::optional<rhythm_records::RhythmAnalysis> rhythm;
  std::optional<nlohmann::json> categorical;
  std::optional<std::vector<double>> tempo_change;
};

struct KeyValue {
  std::optional<std::string> schema;
  std::string camelot;
  std::optional<std::string> alternate;
  std::optional<double> confidence;
};

struct EnergyValue {
  std::optional<std::string> schema;
  double value = 0;
  std::optional<double> confidence;
};

struct ConnectorDependency {
  std::string schema;
  std::string role;
  std::string revision;
  bool operator==(const ConnectorDependency&) const = default;
};

struct ConnectorOrigin {
  std::optional<std::string> schema;
  std::string brand;
  std::string store_id;
  std::string catalog_revision;
  std::uint32_t match_policy = 0;
  std::vector<ConnectorDependency> dependencies;
  bool operator==(const ConnectorOrigin&) const = default;
};

struct TagOrigin {
  bool operator==(const TagOrigin&) const = default;
};
struct FilenameOrigin {
  bool operator==(const FilenameOrigin&) const = default;
};

struct AudioOrigin {
  std::optional<std::string> engine;
  std::optional<std::string> model_sha256;
  std::optional<std::string> manifest_sha256;
  std::optional<std::uint64_t> runtime_revision;
  std::optional<std::uint64_t> feature_revision;
  std::optional<std::uint64_t> policy_revision;
  bool operator==(const AudioOrigin&) const = default;
};

using FieldOrigin = std::variant<ConnectorOrigin, TagOrigin, FilenameOrigin, AudioOrigin>;

// Readers from text (one JSON value, white space after it only). Nothing
// when unreadable.
std::optional<BpmValue> parse_bpm_value(std::string_view text);
std::optional<KeyValue> parse_key_value(std::string_view text);
std::optional<EnergyValue> parse_energy_value(std::string_view text);
std::optional<FieldOrigin> parse_field_origin(std::string_view text);
// The same origin reading on a value already in memory.
std::optional<FieldOrigin> read_field_origin(const nlohmann::json& value);

bool bpm_value_has_categorical(std::string_view text);
bool bpm_value_lacks_categorical(std::string_view text);
// The same on a value parsed once (strict_json::parse) for several checks.
std::optional<BpmValue> read_bpm_value(const nlohmann::json& value);
bool parsed_bpm_has_categorical(const nlohmann::json& value);
bool parsed_bpm_lacks_categorical(const nlohmann::json& value);
std::optional<nlohmann::json> take_categorical(BpmValue value);

// `field` is "bpm", "key" or "energy"; any other name gives false.
bool stored_value_is_valid(std::string_view field, std::string_view text);
bool parsed_value_is_valid(std::string_view field, const nlohmann::json& value);
bool is_valid_camelot(std::string_view text);
bool categorical_bpm_matches(const nlohmann::json& result, double bpm);

bool field_origins_equal(const FieldOrigin& a, const FieldOrigin& b);
bool dependencies_are_current(const std::vector<ConnectorDependency>& deps);
bool categorical_origin_matches(const FieldOrigin& origin, const nlohmann::json& result);
nlohmann::json categorical_engine_identity(const nlohmann::json& model_identity);

std::string normalize_brand_token(std::string_view text);
bool is_dj_program_brand(std::string_view text);

}  // namespace field_values
