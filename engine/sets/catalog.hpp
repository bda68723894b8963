// Statistics over a whole catalogue of analysed tracks, shown to the DJ
// before a set is built: key spread, tempo range and mean, energy histogram
// and mean, tempo outliers, key concentration and a cappella versions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace catalog {

inline constexpr double kOutlierThreshold = 2.0;  // standard deviations
inline constexpr double kHighDensity = 0.6;       // share of the top keys, strictly above
inline constexpr double kMediumDensity = 0.4;
inline constexpr std::size_t kTopKeys = 3;
inline constexpr const char* kAcapellaPattern = "acapell[ao]";  // anywhere, any case

// A record that cannot be summarised: code "missing_key" (no `camelot`,
// `bpm` or `energy`) or "type_error" (a value of the wrong kind).
class CatalogError : public errors::Error {
 public:
  using errors::Error::Error;
};

struct CatalogStats {
  std::int64_t total_tracks = 0;
  // Camelot value (a JSON null counts as the text "null") -> tracks, most
  // frequent first; equal counts in order of first occurrence.
  std::vector<std::pair<std::string, std::int64_t>> camelot_distribution;
  // Smallest and largest BPM as found in the records (integer or real).
  nlohmann::ordered_json bpm_range = nlohmann::ordered_json::array({0, 0});
  // Mean BPM to 1 decimal; an integer when every BPM is an integer and the
  // mean is whole.
  nlohmann::ordered_json bpm_mean = 0.0;
  // "5.0-6.0" -> tracks, in order of first occurrence.
  std::vector<std::pair<std::string, std::int64_t>> energy_histogram;
  // Mean energy to 2 decimals, integer under the same rule as bpm_mean.
  nlohmann::ordered_json energy_mean = 0.0;
  std::vector<nlohmann::ordered_json> outliers;  // whole records, input order
  std::string density = "low";                   // "low", "medium" or "high"
  std::vector<nlohmann::ordered_json> acapellas;  // whole records, input order

  // The keys above in this order.
  nlohmann::ordered_json to_json() const;
};

// Summarises the catalogue. Throws CatalogError for a record without
// `camelot`, `bpm` or `energy`, or with a value of the wrong kind (a
// non-numeric BPM or energy, a non-text title); nothing partial is returned.
CatalogStats analyze_catalog(const std::vector<nlohmann::ordered_json>& tracks);

// The exact arithmetic mean of JSON numbers (no intermediate rounding):
// an integer when every value is an integer and the mean is whole, else the
// double nearest to the exact mean. Values must be finite numbers.
nlohmann::ordered_json exact_mean(std::span<const nlohmann::ordered_json> values);

}  // namespace catalog
