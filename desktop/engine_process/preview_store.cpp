/*
 * Checks a generated set, keeps it in memory under a random id and answers with a short summary,
 * so that the full result can be fetched later by that id. Storing first drops entries that are
 * too old and then the oldest ones while the store is full. All shared state sits in one object
 * behind one mutex, including the clock and the poisoned flag that tests can set. The full result
 * stays in the store, and the reply holds only selected figures and a shortened energy curve.
 */
#include "preview_store.hpp"

#include <cmath>
#include <deque>
#include <mutex>

#include "support/secure_random.hpp"

namespace preview_store {
namespace {

using Json = nlohmann::json;

struct SetPreview {
  std::string id;
  Json result;
  std::chrono::steady_clock::time_point created;
};

struct Store {
  std::mutex mu;
  bool poisoned = false;
  std::deque<SetPreview> entries;  // oldest first
  Clock clock;
};

Store& store() {
  // Never destroyed: the program's threads may still reach it once its
  // exit has begun destroying static objects.
  static Store& s = *new Store;
  return s;
}

// Takes the store's mutex itself, so it must not be called while that lock is held. The clock is
// copied and then run outside the lock.
std::chrono::steady_clock::time_point now() {
  Store& s = store();
  Clock c;
  {
    std::lock_guard lock(s.mu);
    c = s.clock;
  }
  return c ? c() : std::chrono::steady_clock::now();
}

// 1 to 12 written as an unsigned decimal (one "+" and leading zeros
// allowed), then "A" or "B".
bool is_camelot(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 2 || (s.back() != 'A' && s.back() != 'B')) return false;
  std::string_view digits(s.data(), s.size() - 1);
  // "+08A" is accepted like "8A", while "+A" has no digits left and fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Capped at 100 so that a long run of digits cannot overflow and wrap back into 1 to 12.
    value = std::min(100u, value * 10 + static_cast<unsigned>(c - '0'));
  }
  return value >= 1 && value <= 12;
}

bool positive_number(const Json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // Zero, negative and non-finite values are all refused.
  return std::isfinite(d) && d > 0;
}

// A missing key becomes null, so the reply has the same keys whatever the engine left out.
Json member_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

}  // namespace

// Returns an error code, or nothing for a good result. An empty track list has a code of its own;
// for the rest, one bad track is enough to refuse the whole set.
std::optional<std::string> check_set_result(const Json& result) {
  if (!result.is_object()) return "invalid_generation_result";
  const auto ordered = result.find("ordered");
  if (ordered == result.end() || !ordered->is_array()) return "invalid_generation_result";
  if (ordered->empty()) return "empty_generation_result";
  for (const Json& t : *ordered) {
    if (!t.is_object()) return "invalid_generation_result";
    const auto camelot = t.find("camelot"), bpm = t.find("bpm"), energy = t.find("energy"), path = t.find("path");
    if (camelot == t.end() || !is_camelot(*camelot)) return "invalid_generation_result";
    if (bpm == t.end() || !positive_number(*bpm)) return "invalid_generation_result";
    if (energy == t.end() || !positive_number(*energy)) return "invalid_generation_result";
    if (path == t.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
      return "invalid_generation_result";
  }
  return std::nullopt;
}

// Averages neighbouring values into chunks. Entries that are not numbers are skipped, so the
// values after them move up. Without any number the curve is an empty array, never null.
Json coarsen_energy_curve(const Json& stats) {
  std::vector<double> values;
  if (stats.is_object()) {
    const auto it = stats.find("energy_curve");
    if (it != stats.end() && it->is_array())
      for (const Json& v : *it)
        if (v.is_number()) values.push_back(v.get<double>());
  }
  Json curve = Json::array();
  const std::size_t n = values.size();
  if (n == 0) return curve;
  // Rounded up so that the number of chunks stays within the maximum, with at least 3 values to a
  // chunk. With chunks of 3, seven values give three points, the last from a single value.
  std::size_t chunk = (n + kMaxCurvePoints - 1) / kMaxCurvePoints;
  if (chunk < 4) chunk = 3;
  for (std::size_t start = 0; start < n; start += chunk) {
    const std::size_t end = std::min(n, start + chunk);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += values[i];
    const double mean = sum / static_cast<double>(end - start);
    // A mean of 7.25 becomes 72.5, rounds to 73 and is stored as 7.3.
    curve.push_back(std::round(mean * 10.0) / 10.0);  // halves away from zero
  }
  return curve;
}

// The result is checked before anything is stored, so a refused one leaves the store as it was.
// The ordered JSON type keeps the keys of the reply in the order they are set here.
nlohmann::ordered_json store_set_preview(Json result) {
  if (auto err = check_set_result(result)) throw PreviewError(*err);
  const std::string id = secure_random::uuid_v4();
  const Json stats = member_or_null(result, "stats");
  nlohmann::ordered_json reply_stats = nlohmann::ordered_json::object();
  for (const char* key : {"perfect_pct", "acceptable_pct", "forced_pct", "avg_energy", "energy_balance"})
    reply_stats[key] = nlohmann::ordered_json(member_or_null(stats, key));
  reply_stats["energy_curve"] = nlohmann::ordered_json(coarsen_energy_curve(stats));
  for (const char* key : {"key_clash_count", "bpm_jump_count", "dance_drop_count"})
    reply_stats[key] = nlohmann::ordered_json(member_or_null(stats, key));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["preview_id"] = id;
  reply["total"] = nlohmann::ordered_json(member_or_null(result, "total"));
  reply["rejected_count"] = nlohmann::ordered_json(member_or_null(result, "rejected_count"));
  reply["mode"] = nlohmann::ordered_json(member_or_null(result, "mode"));
  reply["stats"] = std::move(reply_stats);

  // Read before the lock below, because now() locks the same mutex and would block on itself.
  const auto created = now();
  Store& s = store();
  std::lock_guard lock(s.mu);
  if (s.poisoned) throw PreviewError("generation_lock_failed");
  // Old entries go first, so a preview that is still young is pushed out only when the store
  // remains full. The age is cut to whole seconds before it is compared.
  std::erase_if(s.entries, [&](const SetPreview& p) {
    return std::chrono::duration_cast<std::chrono::seconds>(created - p.created) >= kMaxAge;
  });
  while (s.entries.size() >= kMaxPreviews) s.entries.pop_front();
  // The result is moved here, so everything the reply needs must have been read from it before.
  s.entries.push_back(SetPreview{id, std::move(result), created});
  return reply;
}

// Returns a copy, which stays valid after the entry is dropped and the lock released. An id that
// was never stored gives the same code as one that has been removed.
Json stored_set_result(std::string_view preview_id) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  if (s.poisoned) throw PreviewError("generation_lock_failed");
  for (const SetPreview& p : s.entries)
    if (p.id == preview_id) return p.result;
  throw PreviewError("preview_expired");
}

void set_clock_for_tests(Clock clock) {
  std::lock_guard lock(store().mu);
  store().clock = std::move(clock);
}

// Makes storing and fetching fail with "generation_lock_failed" until it is set back to false; the
// entries are kept.
void poison_for_tests(bool poisoned) {
  std::lock_guard lock(store().mu);
  store().poisoned = poisoned;
}

void clear_for_tests() {
  std::lock_guard lock(store().mu);
  store().entries.clear();
}

std::size_t size_for_tests() {
  std::lock_guard lock(store().mu);
  return store().entries.size();
}

}  // namespace preview_store
