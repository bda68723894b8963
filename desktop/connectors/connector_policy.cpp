/*
 * Fetches the connector policy, rebuilds it from the parts its rules accept, and keeps its two
 * analysis time-outs in a slot behind a mutex. A refresh runs from the HTTP fetch through parsing
 * and sanitising to the cache file; if that yields nothing it reads the cache file, and last takes
 * the default document. Whichever document wins, its time-outs replace the slot's content, so a
 * document without them clears earlier values. Start-up goes straight from the cache file to the
 * slot. A cached document passes the same rules as a fetched one.
 */
#include "connectors/connector_policy.hpp"

#include <mutex>

#include "connectors/connector_files.hpp"
#include "connectors/connector_http.hpp"
#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace connector_policy {
namespace {

using In = nlohmann::json;

// Guards g_slot. It is not recursive, so code holding it must not call policy_analysis_timeouts,
// which locks it again.
std::mutex g_slot_mu;
std::optional<ConnectorPolicyTimeouts> g_slot;

// The rebuild walks this list, so it decides both which brands survive and their order in the
// output.
constexpr std::string_view kBrands[] = {"rekordbox", "serato", "virtualdj", "djay"};
constexpr std::string_view kCopyCodes[] = {"permission_denied",   "unreadable",    "malformed",
                                           "unsupported_schema",  "unlock_failed", "dependency_missing",
                                           "changed_during_read", "io_error",      "library_busy"};

// The pointer refers into `object` and is valid only while that lives unchanged. A key holding
// JSON null gives a non-null pointer, so callers treat null as a present value, not as an absent
// one.
const In* member(const In& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer without sign, fraction or exponent, within [lo, hi].
std::optional<std::uint64_t> bounded_unsigned(const In& v, std::uint64_t lo, std::uint64_t hi) {
  // The parser types 600.0 and 6e2 as floating point and -1 as a signed integer, so this check
  // refuses them before a conversion could round or wrap them.
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// A character above U+FFFF takes a surrogate pair in UTF-16 and so counts as two.
std::size_t utf16_units(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text) n += c > 0xFFFF ? 2 : 1;
  return n;
}

}  // namespace

// ---- The slot --------------------------------------------------------------

void store_connector_policy(const ConnectorPolicyTimeouts& timeouts) {
  std::lock_guard lock(g_slot_mu);
  g_slot = timeouts;
}

ConnectorPolicyTimeouts policy_analysis_timeouts() {
  std::lock_guard lock(g_slot_mu);
  return g_slot.value_or(ConnectorPolicyTimeouts{});
}

std::uint64_t inactivity_limit_seconds(std::optional<std::uint64_t> t) {
  // An absent value, 59 and 3601 give 360; 60 and 3600 are in range and returned as they are.
  return t && *t >= kInactivityMin && *t <= kInactivityMax ? *t : kDefaultInactivitySeconds;
}

std::uint64_t analysis_inactivity_limit_seconds() {
  return inactivity_limit_seconds(policy_analysis_timeouts().inactivity_timeout_s);
}

// Unlike the inactivity limit this has no default: the caller gets nothing when the slot has no
// value in range. The range is checked here because store_connector_policy takes any number.
std::optional<std::uint64_t> prepared_track_timeout_seconds() {
  const auto t = policy_analysis_timeouts().track_timeout_s;
  if (t && *t >= kTrackMin && *t <= kTrackMax) return t;
  return std::nullopt;
}

void clear_slot_for_tests() {
  std::lock_guard lock(g_slot_mu);
  g_slot.reset();
}

// ---- The document ----------------------------------------------------------

Json default_policy() {
  Json doc = Json::object();
  doc["schema"] = std::string(kSchema);
  doc["updated_at"] = nullptr;
  doc["connectors"] = Json::object();
  return doc;
}

// Trims first, then counts, so surrounding blanks do not use up the limit and a text of blanks
// alone is refused. Either angle bracket anywhere refuses the whole text.
std::optional<std::string> sanitize_policy_message(const In* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::u32string text = unitext::decode(value->get_ref<const std::string&>());
  // A view into `text`, which must therefore stay a named local until the encode below.
  const std::u32string_view trimmed = unitext::trim(text);
  const std::size_t units = utf16_units(trimmed);
  if (units < 1 || units > kMaxMessageUnits) return std::nullopt;
  if (trimmed.find_first_of(U"<>") != std::u32string_view::npos) return std::nullopt;
  return unitext::encode(trimmed);
}

// Accepts digits in one to four groups parted by single dots. The text is returned unchanged, so
// leading zeros stay.
std::optional<std::string> sanitize_version_text(const In* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  std::size_t groups = 1, group_len = 0;
  for (char c : text) {
    if (c == '.') {
      if (group_len == 0) return std::nullopt;
      ++groups;
      group_len = 0;
    } else if (c >= '0' && c <= '9') {
      ++group_len;
    } else {
      return std::nullopt;
    }
  }
  // The loop sees an empty group only when a dot follows it; this catches the one after a trailing
  // dot, as in "1.".
  if (group_len == 0 || groups > kMaxVersionGroups) return std::nullopt;
  return text;
}

// An accepted version may be a single group of 20 digits, which can exceed 64 bits, hence the
// 128-bit type. The result has at least one element: an empty text gives one 0.
std::vector<unsigned __int128> version_components(std::string_view text) {
  std::vector<unsigned __int128> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view group = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned __int128 value = 0;
    bool ok = !group.empty() && group.size() <= 39;
    for (char c : group) {
      if (c < '0' || c > '9') { ok = false; break; }
      const unsigned __int128 next = value * 10 + static_cast<unsigned>(c - '0');
      // Unsigned arithmetic wraps at 2^128, and dividing back then no longer gives the old value.
      // A group of 39 nines fails here on its last digit and reads as 0.
      if (next / 10 != value) { ok = false; break; }  // past 128 bits
      value = next;
    }
    out.push_back(ok ? value : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares numbers group by group, not text, so "10" is above "9.99" (10 > 9), and "7.1" equals
// "7.1.0" because the missing third group reads as 0.
int compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_components(a), y = version_components(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const unsigned __int128 p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// "from" and "message" are required, "to" and "platforms" optional. An optional member that is
// present but broken refuses the range, which in turn makes sanitize_connector_policy refuse the
// document.
std::optional<Json> sanitize_broken_range(const In& value) {
  if (!value.is_object()) return std::nullopt;
  const auto from = sanitize_version_text(member(value, "from"));
  if (!from) return std::nullopt;
  std::optional<std::string> to;
  if (const In* t = member(value, "to")) {
    to = sanitize_version_text(t);
    // Equal ends are allowed, so a range may cover a single version.
    if (!to || compare_versions(*from, *to) > 0) return std::nullopt;
  }
  std::optional<Json> platforms;
  if (const In* p = member(value, "platforms")) {
    if (!p->is_array() || p->empty()) return std::nullopt;
    Json kept = Json::array();
    for (const In& item : *p) {
      if (!item.is_string() || (item != "macos" && item != "windows")) return std::nullopt;
      // Repeats are dropped and the first occurrence keeps its place: macos, macos, windows
      // becomes macos, windows.
      if (std::find(kept.begin(), kept.end(), Json(item.get<std::string>())) == kept.end())
        kept.push_back(item.get<std::string>());
    }
    platforms = std::move(kept);
  }
  const auto message = sanitize_policy_message(member(value, "message"));
  if (!message) return std::nullopt;
  Json out = Json::object();
  out["from"] = *from;
  if (to) out["to"] = *to;
  if (platforms) out["platforms"] = std::move(*platforms);
  out["message"] = *message;
  return out;
}

// Copies known members into a new document instead of editing the input, so unknown keys vanish
// without causing a refusal, while a known key with a bad value refuses everything.
std::optional<Json> sanitize_connector_policy(const In& value) {
  if (!value.is_object()) return std::nullopt;
  const In* schema = member(value, "schema");
  if (!schema || !schema->is_string() || schema->get_ref<const std::string&>() != kSchema) return std::nullopt;
  Json out = Json::object();
  out["schema"] = std::string(kSchema);
  const In* updated = member(value, "updated_at");
  if (!updated || updated->is_null())
    out["updated_at"] = nullptr;
  else if (updated->is_string())
    out["updated_at"] = updated->get<std::string>();
  else
    return std::nullopt;

  const In* connectors = member(value, "connectors");
  if (!connectors || !connectors->is_object()) return std::nullopt;
  Json brands = Json::object();
  // An absent brand is skipped; a present one needs "tested_up_to" and "broken", though both may
  // be empty.
  for (std::string_view brand : kBrands) {
    const In* entry = member(*connectors, brand);
    if (!entry) continue;
    if (!entry->is_object()) return std::nullopt;
    const In* tested = member(*entry, "tested_up_to");
    if (!tested || !tested->is_object()) return std::nullopt;
    Json tested_out = Json::object();
    for (const char* os : {"windows", "macos"}) {
      if (const In* v = member(*tested, os)) {
        auto text = sanitize_version_text(v);
        if (!text) return std::nullopt;
        tested_out[os] = *text;
      }
    }
    const In* broken = member(*entry, "broken");
    if (!broken || !broken->is_array() || broken->size() > kMaxBrokenRanges) return std::nullopt;
    Json broken_out = Json::array();
    for (const In& range : *broken) {
      auto rebuilt = sanitize_broken_range(range);
      if (!rebuilt) return std::nullopt;
      broken_out.push_back(std::move(*rebuilt));
    }
    Json rebuilt = Json::object();
    rebuilt["tested_up_to"] = std::move(tested_out);
    rebuilt["broken"] = std::move(broken_out);
    if (const In* d = member(*entry, "disabled")) {
      if (!d->is_boolean()) return std::nullopt;
      rebuilt["disabled"] = d->get<bool>();
    }
    if (const In* m = member(*entry, "disabled_message")) {
      auto text = sanitize_policy_message(m);
      if (!text) return std::nullopt;
      rebuilt["disabled_message"] = *text;
    }
    brands[std::string(brand)] = std::move(rebuilt);
  }
  out["connectors"] = std::move(brands);

  if (const In* analysis = member(value, "analysis")) {
    if (!analysis->is_object()) return std::nullopt;
    Json a = Json::object();
    if (const In* v = member(*analysis, "inactivity_timeout_s")) {
      auto n = bounded_unsigned(*v, kInactivityMin, kInactivityMax);
      if (!n) return std::nullopt;
      // Stored as an unsigned number, the type timeouts_of insists on.
      a["inactivity_timeout_s"] = *n;
    }
    if (const In* v = member(*analysis, "track_timeout_s")) {
      auto n = bounded_unsigned(*v, kTrackMin, kTrackMax);
      if (!n) return std::nullopt;
      a["track_timeout_s"] = *n;
    }
    out["analysis"] = std::move(a);
  }
  if (const In* copy = member(value, "copy")) {
    if (!copy->is_object()) return std::nullopt;
    Json c = Json::object();
    for (std::string_view code : kCopyCodes) {
      if (const In* v = member(*copy, code)) {
        auto text = sanitize_policy_message(v);
        if (!text) return std::nullopt;
        c[std::string(code)] = *text;
      }
    }
    out["copy"] = std::move(c);
  }
  return out;
}

// Uses find because operator[] on a const document must not be given a missing key. A value out of
// range is dropped alone here, without affecting the other.
ConnectorPolicyTimeouts timeouts_of(const Json& document) {
  ConnectorPolicyTimeouts t;
  auto a = document.find("analysis");
  if (a == document.end() || !a->is_object()) return t;
  auto pick = [&](const char* key, std::uint64_t lo, std::uint64_t hi) -> std::optional<std::uint64_t> {
    auto it = a->find(key);
    if (it == a->end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    return v >= lo && v <= hi ? std::optional(v) : std::nullopt;
  };
  t.inactivity_timeout_s = pick("inactivity_timeout_s", kInactivityMin, kInactivityMax);
  t.track_timeout_s = pick("track_timeout_s", kTrackMin, kTrackMax);
  return t;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = connector_files::read_regular_file(path, kMaxPolicyBytes);
  if (!text) return std::nullopt;
  // Parsing throws on malformed text; that ends as nothing, like a document the rules refuse.
  try {
    return sanitize_connector_policy(In::parse(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// On failure the slot is not touched, so it keeps what it held before the call.
void load_cached_policy(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) return;
  if (auto doc = read_json_file(app_data_dir / kCacheFileName)) store_connector_policy(timeouts_of(*doc));
}

namespace {

// The fetched document, or nothing on any failure (the reason is dropped).
std::optional<In> fetch_policy() {
  connector_http::Request r;
  r.url = connector_http::settings().base_url + std::string(kPolicyPath);
  r.headers = {"Accept: application/json"};
  r.total_timeout = std::chrono::seconds(kFetchTimeoutSeconds);
  r.max_redirects = kMaxRedirects;
  r.body_limit = kMaxPolicyBytes;
  const auto result = connector_http::get(r);
  // A redirect status left over after the permitted hops, a 304 or a 500 counts as a failed fetch.
  if (!result.reply || result.reply->status < 200 || result.reply->status > 299) return std::nullopt;
  try {
    return In::parse(result.reply->body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A failed write is ignored on purpose: the reply does not depend on the cache.
void write_cache(const std::filesystem::path& path, const Json& document) {
  (void)connector_files::write_file_atomic(path, textfmt::dump_json(document, textfmt::kCompactStyle));
}

}  // namespace

Json get_connector_policy(const std::filesystem::path& app_data_dir) {
  const std::optional<std::filesystem::path> cache =
      app_data_dir.empty() ? std::nullopt : std::optional(app_data_dir / kCacheFileName);
  std::optional<Json> chosen;
  if (auto fetched = fetch_policy()) {
    chosen = sanitize_connector_policy(*fetched);
    // Only an accepted document reaches the file, so a refused answer cannot overwrite the last
    // good one.
    if (chosen && cache) write_cache(*cache, *chosen);
  }
  if (!chosen && cache) chosen = read_json_file(*cache);
  if (!chosen) chosen = default_policy();
  // Runs for the default document too, which empties both time-outs. It must come before `chosen`
  // is moved into the reply.
  store_connector_policy(timeouts_of(*chosen));
  Json reply = Json::object();
  reply["platform"] = "macos";
  reply["policy"] = std::move(*chosen);
  return reply;
}

}  // namespace connector_policy
