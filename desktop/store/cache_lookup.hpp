// The cache lookup: for every file of an analysis request and each field, the
// stored value that is still valid for the unchanged file, the same writer
// and field version, the same source choice and today's engine identity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/analysis_cache.hpp"
#include "store/track_store.hpp"

namespace cache_lookup {

inline constexpr std::int64_t kCategoricalBpmVersion = 12;
inline constexpr std::int64_t kSecondEngineBpmVersion = 20;
inline constexpr std::int64_t kKeyNetworkVersion = 20;
inline constexpr std::int64_t kGenericBpmVersion = 7;
inline constexpr std::int64_t kGenericKeyVersion = 6;
inline constexpr std::int64_t kAudioEnergyVersion = 7;
inline constexpr std::int64_t kOtherEnergyVersion = 6;
inline constexpr const char* kSecondEngine = "zelto-wendra-1";
inline constexpr const char* kKeyNetworkEngine = "zelto-keynet-1";
inline constexpr std::uint64_t kSecondEnginePolicyRevision = 1;

// Digests of the model files that ship with the engine, computed once per
// program run by the caller; absent when a file could not be read.
struct ShippedDigests {
  std::optional<std::string> key_model;    // key-v6.onnx
  std::optional<std::string> energy_model;  // energy-v6.json
  std::optional<std::string> key_network;  // the second engine's key network files
};

class LookupError : public errors::Error {
 public:
  explicit LookupError(const std::string& code) : errors::Error(code, code) {}
};

// The candidates as a JSON array, one object per file with at least one
// candidate, in inventory order. Throws analysis_cache::CacheOpenError,
// sqlite_db::DbError or LookupError ("cache_candidate_invalid").
nlohmann::ordered_json lookup_cached_tracks(const analysis_cache::AppDataDir& app_data_dir,
                                            const std::vector<track_store::AudioIdentity>& inventory,
                                            const nlohmann::json& policy, const ShippedDigests& digests);

// The same candidates with their members in name order, as the prepare
// request carries them (built without converting between the two kinds).
nlohmann::json lookup_request_candidates(const analysis_cache::AppDataDir& app_data_dir,
                                         const std::vector<track_store::AudioIdentity>& inventory,
                                         const nlohmann::json& policy, const ShippedDigests& digests);

// The same lookup on an open connection.
nlohmann::ordered_json lookup_candidates(sqlite_db::Connection& db,
                                         const std::vector<track_store::AudioIdentity>& inventory,
                                         const nlohmann::json& policy, const ShippedDigests& digests);

}  // namespace cache_lookup
