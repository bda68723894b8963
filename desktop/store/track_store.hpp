// Storing each finished track of an analysis run: its danceability, one row
// per resolved field with value, origin and file identity, and (for a complete
// track) one summary row; each track goes in whole or not at all (its own
// transaction, or a savepoint in the run's batch, see WriteBatch).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Longest time a run's stored tracks wait for their commit.
inline constexpr std::chrono::milliseconds kBatchCommitInterval{500};

// The stores of one run under a shared commit. Each track still goes in
// whole or not at all (a savepoint of its own inside the open transaction),
// but a run whose lines come faster than the disk commits them (a re-run
// served from the cache) commits once per batch instead of once per track.
// The run commits whenever its reader is about to wait for the engine and
// once `due`, so a crash loses at most the tracks of the last moment, which
// the next run analyses again. Statements are prepared once per batch.
class WriteBatch {
 public:
  explicit WriteBatch(sqlite_db::Connection& db);
  // Commits what is open; a failure there rolls it back.
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Makes every track stored so far durable; throws sqlite_db::DbError (the
  // open tracks are then rolled back).
  void commit();
  // True when the open transaction has waited `kBatchCommitInterval`.
  bool due() const;

  // The run's prepared statements (defined where the rows are written).
  struct Statements;
  // Writes one track under a savepoint in the open transaction (begun
  // here when none is open); a failure undoes that track alone and is
  // thrown on.
  void write_track(const std::function<void(Statements&)>& write);

 private:
  sqlite_db::Connection& db_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_{};
  std::unique_ptr<Statements> statements_;
};

struct StoreContext {
  const nlohmann::json& line;
  const Inventory& inventory;
  sqlite_db::Connection* danceability = nullptr;  // absent when it could not be opened
  bool trust_tags = false;
  std::string_view source_policy;                  // "bpm=...;key=...;energy=..."
  sqlite_db::Connection* analysis_cache = nullptr;  // absent when it could not be opened
  std::vector<track_summary::TrackSummary>& finished;
  // The run's batch on `analysis_cache`; none: each track commits alone.
  WriteBatch* batch = nullptr;
};

// Stores what one engine line carries. Throws StoreError for contract
// violations and sqlite_db::DbError for database failures (rolled back),
// the latter after the track is delivered to `finished`.
void store_track_result(const StoreContext& ctx);

// The source that the request's policy text chose for a field ("audio" when
// the text names none).
std::string policy_source(std::string_view policy_text, std::string_view field);

}  // namespace track_store
