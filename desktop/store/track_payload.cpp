/*
 * Turns one JSON track object into a TrackSummary and checks the composite records it may carry.
 * Small readers look up one member each and answer with nothing, false or a default when it is
 * absent or unusable, so python_track_to_cached refuses a track only for its shape, its path or
 * its file. Composite values are taken whole or dropped whole. track_event_payload stands apart:
 * it advances two counters owned by the caller from the event lines.
 */
#include "store/track_payload.hpp"

#include <sys/stat.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include "store/categorical_result.hpp"

namespace track_payload {

namespace {

using nlohmann::json;

// The pointer leads into obj, so it must not outlive it. A member holding JSON null is found and
// gives a non-null pointer.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::string> text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a JSON true counts; 1 or "true" gives false.
bool flag(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Integers unchanged, floats truncated toward zero and saturated, anything
// else the default.
std::int64_t version(const json& obj, const char* key, std::int64_t fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  // Unsigned values come first because is_number_integer accepts them too, and a value above
  // INT64_MAX read as signed would not keep its value.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // NaN compares false with both limits below, so it has to leave before the cast. It gives 0,
    // not the fallback.
    if (std::isnan(d)) return 0;
    // As a double this literal is 2^63, the first value that no longer fits, hence >=. Casting an
    // out-of-range double is undefined behaviour; 1e300 ends here as INT64_MAX.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return fallback;
}

// One to three numbers, each from 1 to 10. A single bad element drops the list: [0.5, 6] gives no
// profile, not [6].
std::optional<std::vector<double>> energy_profile(const json& obj) {
  const json* v = member(obj, "energy_profile");
  if (!v || !v->is_array() || v->empty() || v->size() > 3) return std::nullopt;
  std::vector<double> out;
  for (const auto& e : *v) {
    if (!e.is_number()) return std::nullopt;
    const double d = e.get<double>();
    if (!(std::isfinite(d) && d >= 1 && d <= 10)) return std::nullopt;
    out.push_back(d);
  }
  return out;
}

bool unit(double x) { return std::isfinite(x) && x >= 0 && x <= 1; }

}  // namespace

std::optional<track_summary::TrackSummary> python_track_to_cached(const json& track, bool trust_tags) {
  if (!track.is_object()) return std::nullopt;
  auto path = text(track, "path");
  if (!path) return std::nullopt;
  struct stat st{};
  // One stat call supplies time, size and file id, so they belong together. It follows symbolic
  // links, so a link yields the identity of its target. Times before the epoch are refused because
  // mtime is unsigned.
  if (::stat(path->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
    std::cerr << "[python_track_to_cached] file_mtime_size FAILED for path: " << *path << std::endl;
    return std::nullopt;
  }
  track_summary::TrackSummary r;
  r.path = *path;
  r.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  r.size = static_cast<std::uint64_t>(st.st_size);
  // 1700000000 s and 900000000 ns give 1700000000900000000, while mtime above keeps whole seconds
  // only.
  r.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  r.file_id = track_summary::file_id_of(st);
  r.trust_tags = trust_tags;
  r.title = text(track, "title").value_or("");
  r.bpm = number(track, "bpm").value_or(0.0);
  r.camelot = text(track, "camelot").value_or("");
  r.key = text(track, "key").value_or("");
  r.energy = number(track, "energy");
  r.bpm_source = text(track, "bpm_source").value_or("");
  r.key_source = text(track, "key_source").value_or("");
  r.conflict = flag(track, "conflict");
  r.is_extended = flag(track, "is_extended");
  r.first_beat = number(track, "first_beat");
  // Case matters here. For another source the three composites stay empty even if the payload
  // holds valid ones.
  if (r.bpm_source == "audio") {
    if (const json* v = member(track, "rhythm")) r.rhythm = parse_engine_track(*v);
    if (const json* v = member(track, "categorical")) r.categorical = clone_track_value(*v);
    if (const json* v = member(track, "tempo_change")) r.tempo_change = positive_number_pair(*v);
  }
  r.energy_src = text(track, "energy_src");
  r.bpm_alt = number(track, "bpm_alt");
  auto alt = text(track, "camelot_alt");
  // Both "" and "?" mean that there is no alternate, while camelot itself keeps a "?".
  if (alt && !alt->empty() && *alt != "?") r.camelot_alt = alt;
  r.bpm_conf = number(track, "bpm_conf");
  r.key_conf = number(track, "key_conf");
  // The second name is asked only when key_conf is absent or not a finite number; a key_conf of
  // 0.3 wins over a key_confidence of 0.8.
  if (!r.key_conf) r.key_conf = number(track, "key_confidence");
  r.energy_conf = number(track, "energy_conf");
  r.energy_profile = energy_profile(track);
  // The defaults depend on values read above, so the versions come last. A bpm of 124 without
  // bpm_ver gets 7, a missing bpm gets 0, and a stated number wins in either case.
  r.bpm_ver = version(track, "bpm_ver", r.bpm > 0 ? 7 : 0);
  r.key_ver = version(track, "key_ver", (!r.camelot.empty() && r.camelot != "?") ? 6 : 0);
  const std::int64_t energy_default = r.energy ? (r.energy_src && *r.energy_src == "audio" ? 7 : 6) : 0;
  r.energy_ver = version(track, "energy_ver", energy_default);
  return r;
}

std::optional<std::pair<double, double>> positive_number_pair(const json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) return std::nullopt;
  const double a = value[0].get<double>();
  const double b = value[1].get<double>();
  if (!(std::isfinite(a) && a > 0 && std::isfinite(b) && b > 0)) return std::nullopt;
  return std::make_pair(a, b);
}

// read_rhythm decides whether the JSON has the form of a record; is_valid_rhythm then checks its
// ranges and order.
std::optional<rhythm_records::RhythmAnalysis> parse_engine_track(const json& value) {
  auto r = rhythm_records::read_rhythm(value);
  if (!r || !is_valid_rhythm(*r)) return std::nullopt;
  return r;
}

bool is_valid_rhythm(const rhythm_records::RhythmAnalysis& r) {
  if (r.schema != kRhythmSchema || r.version != 1 || r.source != "audio") return false;
  if (!(std::isfinite(r.duration) && r.duration >= 0.001 && r.duration <= 900)) return false;
  if (r.grid_mode != "flexible" && r.grid_mode != "fixed") return false;
  if (!unit(r.confidence) || !unit(r.meter_confidence)) return false;
  if (r.meter && *r.meter != 3 && *r.meter != 4) return false;
  if (r.beats.size() < 8 || r.beats.size() > 10000) return false;
  if (r.tempo_map.empty() || r.tempo_map.size() > r.beats.size()) return false;
  if (r.waveform.empty() || r.waveform.size() > 512) return false;
  for (double w : r.waveform) {
    if (!unit(w)) return false;
  }
  double previous = -1;
  bool first = true;
  for (const auto& b : r.beats) {
    if (!(std::isfinite(b.time) && b.time >= 0 && b.time <= r.duration)) return false;
    // Times must strictly increase, so two beats at the same time are refused.
    if (!first && !(b.time > previous)) return false;
    first = false;
    previous = b.time;
    if (!unit(b.strength)) return false;
    // A beat's place in the bar is optional but needs a meter to be measured against: with meter 4
    // it runs from 1 to 4.
    if (r.meter) {
      if (b.beat_in_bar && (*b.beat_in_bar < 1 || *b.beat_in_bar > *r.meter)) return false;
    } else if (b.beat_in_bar) {
      return false;
    }
  }
  for (std::size_t i = 0; i < r.tempo_map.size(); ++i) {
    const auto& s = r.tempo_map[i];
    if (!(std::isfinite(s.start) && std::isfinite(s.end) && s.start >= 0 && s.start < s.end && s.end <= r.duration)) {
      return false;
    }
    // Neighbouring segments must meet within 0.001 in either direction, so a small overlap passes
    // like a small gap, but an end of 5.0 followed by 5.002 fails.
    if (i > 0 && !(std::fabs(s.start - r.tempo_map[i - 1].end) <= 0.001)) return false;
    if (!(std::isfinite(s.bpm) && s.bpm >= 20 && s.bpm <= 300) || !unit(s.confidence)) return false;
  }
  return true;
}

std::optional<json> clone_track_value(const json& value) {
  if (!categorical_result::is_valid_categorical_result(value)) return std::nullopt;
  return value;
}

// Returns whether the line is a known event in usable form. Both counters stay untouched when it
// returns false.
bool track_event_payload(std::uint64_t& completed, std::uint64_t& total, const json& line) {
  if (!line.is_object()) return false;
  const json* event = member(line, "event");
  if (!event || !event->is_string()) return false;
  const auto& name = event->get_ref<const std::string&>();
  auto given_total = [&]() -> std::optional<std::uint64_t> {
    const json* t = member(line, "total");
    if (!t) return std::nullopt;
    if (t->is_number_unsigned()) return t->get<std::uint64_t>();
    if (t->is_number_integer() && t->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(t->get<std::int64_t>());
    return std::nullopt;
  };
  if (name == "start") {
    if (auto t = given_total()) total = *t;
    return true;
  }
  if (name == "done") {
    if (auto t = given_total()) total = *t;
    // The end of the run overrides the count: with 5 tracks counted and a total of 9, completed
    // becomes 9.
    completed = total;
    return true;
  }
  // A failed track counts as finished too, otherwise completed would lag behind during the run.
  if (name == "error") {
    ++completed;
    return true;
  }
  if (name == "cached" || name == "progress") {
    if (!member(line, "track")) return false;
    ++completed;
    return true;
  }
  return false;
}

}  // namespace track_payload
