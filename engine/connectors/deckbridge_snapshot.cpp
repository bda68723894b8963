// The connector snapshot: closed library records indexed by exact-path key
// and basename key, and the lookup that matches one requested file.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "connectors/deckbridge.hpp"
#include "core/platform.hpp"

namespace deckbridge {

namespace {

ConnectorLookup none(std::string reason, std::int64_t candidates) {
  ConnectorLookup r;
  r.kind = "none";
  r.reason = std::move(reason);
  r.candidate_count = candidates;
  return r;
}

bool present(const std::optional<std::int64_t>& v) { return v.has_value() && *v != 0; }

}  // namespace

ConnectorSnapshot::ConnectorSnapshot(std::string brand, std::vector<ConnectorRecord> records, ExactIndex exact_by_path,
                                     BasenameIndex ids_by_basename, std::string platform,
                                     std::optional<std::string> store_id, std::optional<std::string> catalog_revision,
                                     ConnectorPerformance performance)
    : brand_(std::move(brand)),
      records_(std::make_shared<const std::vector<ConnectorRecord>>(std::move(records))),
      exact_by_path_(std::move(exact_by_path)),
      ids_by_basename_(std::move(ids_by_basename)),
      platform_(std::move(platform)),
      store_id_(std::move(store_id)),
      catalog_revision_(std::move(catalog_revision)),
      performance_(performance) {}

ConnectorSnapshot build_connector_snapshot(std::string_view brand, std::vector<ConnectorRecord> records,
                                           std::string_view platform_id,
                                           const std::optional<ConnectorRevision>& revision) {
  const auto started = std::chrono::steady_clock::now();
  const std::string plat = platform_id.empty() ? platform::current() : std::string(platform_id);

  // One exact-path key per record: the duplicate test and the index share
  // it, so a library on slow storage is consulted once per record.
  std::vector<ConnectorRecord> unique;
  ConnectorSnapshot::ExactIndex exact;
  ConnectorSnapshot::BasenameIndex by_basename;
  unique.reserve(records.size());
  exact.reserve(records.size());
  by_basename.reserve(records.size() + records.size() / 4);
  for (auto& rec : records) {
    std::string key = canonical_match_path_v1(rec.path, plat);
    const auto id = static_cast<std::int64_t>(unique.size());
    if (!exact.emplace(std::move(key), id).second) continue;
    for (auto& b : basename_match_keys(rec.path)) by_basename[std::move(b)].push_back(id);
    unique.push_back(std::move(rec));
  }

  ConnectorPerformance perf;
  perf.records_loaded = static_cast<std::int64_t>(unique.size());
  perf.index_build_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() /
      1000000;
  ConnectorSnapshot snap(std::string(brand), std::move(unique), std::move(exact), std::move(by_basename), plat,
                         revision ? std::optional<std::string>(revision->store_id) : std::nullopt,
                         revision ? std::optional<std::string>(revision->catalog_revision) : std::nullopt, perf);
  snap.record_keys_.assign(snap.records_->size(), nullptr);
  for (const auto& [key, id] : snap.exact_by_path_) snap.record_keys_[static_cast<std::size_t>(id)] = &key;
  return snap;
}

std::shared_ptr<const ConnectorRecord> ConnectorSnapshot::record_ptr(std::int64_t id) const {
  return std::shared_ptr<const ConnectorRecord>(records_, &records_->at(static_cast<std::size_t>(id)));
}

std::string ConnectorSnapshot::record_key(std::int64_t id) const {
  const auto& rec = records_->at(static_cast<std::size_t>(id));
  if (static_cast<std::size_t>(id) < record_keys_.size()) return *record_keys_[static_cast<std::size_t>(id)];
  return canonical_match_path_v1(rec.path, platform_);
}

ConnectorLookup ConnectorSnapshot::lookup(const MatchTarget& target) {
  ConnectorLookup result = decide(target);
  performance_.record(result);
  return result;
}

ConnectorLookup ConnectorSnapshot::decide(const MatchTarget& target) const {
  const std::string target_key = canonical_match_path_v1(target.path, platform_);
  if (auto it = exact_by_path_.find(target_key); it != exact_by_path_.end()) {
    ConnectorLookup r;
    r.kind = "exact";
    r.record = record_ptr(it->second);
    r.candidate_count = 1;
    return r;
  }
  if (brand_ == kDjay) return none("unmatched", 0);

  // Distinct library files among the records that share a basename key. A
  // common file name ("01 - Intro.mp3") may gather thousands of records:
  // past a few candidates the tests of "seen before" are hashed.
  constexpr std::size_t kLinear = 16;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen_ids;
  auto first_time = [&](std::int64_t id) {
    if (ids.size() < kLinear) {
      for (auto s : ids) {
        if (s == id) return false;
      }
      if (ids.size() + 1 == kLinear) seen_ids.insert(ids.begin(), ids.end()), seen_ids.insert(id);
      return true;
    }
    return seen_ids.insert(id).second;
  };
  for (const auto& key : basename_match_keys(target.path)) {
    if (auto it = ids_by_basename_.find(key); it != ids_by_basename_.end()) {
      for (auto id : it->second) {
        if (first_time(id)) ids.push_back(id);
      }
    }
  }
  std::vector<std::int64_t> distinct;  // first id of each distinct exact-path key
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen_keys;
  for (auto id : ids) {
    std::string key = record_key(id);
    bool fresh;
    if (keys.size() < kLinear) {
      fresh = std::find(keys.begin(), keys.end(), key) == keys.end();
      if (fresh && keys.size() + 1 == kLinear) seen_keys.insert(keys.begin(), keys.end()), seen_keys.insert(key);
    } else {
      fresh = seen_keys.insert(key).second;
    }
    if (!fresh) continue;
    distinct.push_back(id);
    if (keys.size() < kLinear) keys.push_back(std::move(key));
  }
  if (distinct.empty()) return none("unmatched", 0);
  if (distinct.size() >= 2) return none("ambiguous_basename", static_cast<std::int64_t>(distinct.size()));

  const auto candidate_ptr = record_ptr(distinct.front());
  const ConnectorRecord& candidate = *candidate_ptr;
  std::vector<std::pair<std::string, bool>> comparisons;
  if (present(target.size_bytes) && present(candidate.size_bytes)) {
    comparisons.emplace_back("size", *target.size_bytes == *candidate.size_bytes);
  }
  if (present(target.duration_ms) && present(candidate.duration_ms)) {
    // Library values are outside input: the difference is taken without overflow.
    const __int128 diff = static_cast<__int128>(*target.duration_ms) - *candidate.duration_ms;
    comparisons.emplace_back("duration", (diff < 0 ? -diff : diff) <= kDurationToleranceMs);
  }
  if (!comparisons.empty()) {
    ConnectorLookup r;
    for (const auto& [fact, agrees] : comparisons) {
      if (!agrees) r.conflicts.push_back(fact);
    }
    r.candidate_count = 1;
    if (!r.conflicts.empty()) {
      r.kind = "none";
      r.reason = "corroboration_conflict";
      return r;
    }
    r.kind = "fallback";
    r.record = candidate_ptr;
    for (const auto& c : comparisons) r.corroborated_by.push_back(c.first);
    return r;
  }
  if (present(candidate.duration_ms) && !present(target.duration_ms)) {
    ConnectorLookup r = none("duration_required", 1);
    r.record = candidate_ptr;
    return r;
  }
  return none("uncorroborated", 1);
}

}  // namespace deckbridge
