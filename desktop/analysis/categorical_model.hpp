// Checks of the categorical engine's model folder before an analysis with
// that engine is prepared and again before it runs (both files present, a
// manifest describing a trained model of this architecture with the feature
// settings the engine expects, a model file whose digest the manifest
// declares), and the digests of the engine's own default models, computed
// once per program run for the cache's identity rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "store/cache_lookup.hpp"

namespace categorical_model {

inline constexpr const char* kArchitecture = "zelto-categorical-v1";

// A failed check, carrying one of the six codes.
class ModelError : public errors::Error {
 public:
  explicit ModelError(const std::string& code) : errors::Error(code) {}
};

struct Checked {
  std::filesystem::path folder;    // canonical
  nlohmann::ordered_json identity;  // CategoricalModelIdentity
};

// Throws ModelError.
Checked check_categorical_model(const std::filesystem::path& folder);

// Throws ModelError("zelto_categorical_model_missing" or "..._unavailable").
std::string model_file_sha256(const std::filesystem::path& path);
std::optional<std::string> file_sha256_or_none(const std::filesystem::path& path);

// The engine's own models folder of the engine program at `engine_program`,
// found by the rule the engine itself follows (resources::core_dir_of).
std::filesystem::path engine_models_dir(const std::filesystem::path& engine_program);
// The digests of the default models in `models_dir` (no caching).
cache_lookup::ShippedDigests compute_default_digests(const std::filesystem::path& models_dir);
// Computed on first use from the located engine, then kept for the run.
cache_lookup::ShippedDigests default_model_identity(const std::optional<std::filesystem::path>& engine_program);

}  // namespace categorical_model
