// Storing each finished track of an analysis run: its danceability, one row
// per resolved field with value, origin and file identity, and (for a complete
// track) one summary row, all in one transaction per track.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "store/sqlite_db.hpp"
#include "store/track_summary.hpp"

namespace track_store {

// A file as the analysis request's inventory describes it.
struct AudioIdentity {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ns = 0;
};

using Inventory = std::unordered_map<std::string, AudioIdentity>;

// A line that breaks the engine contract, or the path guard of the writer.
class StoreError : public errors::Error {
 public:
  explicit StoreError(const std::string& code) : errors::Error(code, code) {}
};

inline constexpr const char* kContractInvalid = "prepared_contract_invalid";
inline constexpr const char* kPathMismatch = "field transaction path mismatch";

struct StoreContext {
  const nlohmann::json& line;
  const Inventory& inventory;
  sqlite_db::Connection* danceability = nullptr;  // absent when it could not be opened
  bool trust_tags = false;
  std::string_view source_policy;                  // "bpm=...;key=...;energy=..."
  sqlite_db::Connection* analysis_cache = nullptr;  // absent when it could not be opened
  std::vector<track_summary::TrackSummary>& finished;
};

// Stores what one engine line carries. Throws StoreError for contract
// violations and sqlite_db::DbError for database failures (rolled back).
void store_track_result(const StoreContext& ctx);

// The source that the request's policy text chose for a field ("audio" when
// the text names none).
std::string policy_source(std::string_view policy_text, std::string_view field);

}  // namespace track_store
