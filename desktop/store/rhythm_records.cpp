/*
 * Converts rhythm records between JSON and structs. Reading is all or nothing: the name tables
 * resolve members to slots, small helpers check each slot, and the first failure drops the whole
 * record, including beats already collected. Writing builds the nested lists first and then the
 * outer object, in a fixed member order.
 */
#include "store/rhythm_records.hpp"

#include <array>
#include <cmath>

#include "store/strict_json.hpp"

namespace rhythm_records {

namespace {

using nlohmann::json;
using strict_json::absent;

// The order in these tables matters twice: it is the position in the array form and the slot index
// used by the readers below. Moving a name means changing those indexes too.
constexpr std::array<const char*, 3> kBeatNames{"time", "strength", "beat_in_bar"};
constexpr std::array<const char*, 4> kSegmentNames{"start", "end", "bpm", "confidence"};
constexpr std::array<const char*, 12> kRhythmNames{
    "schema", "version", "source", "duration", "complete", "grid_mode",
    "confidence", "meter", "meter_confidence", "beats", "tempo_map", "waveform"};

// A null slot is a missing member and fails like a wrong type; `out` is written only on success.
bool read_float(const json* slot, double& out) {
  if (!slot) return false;
  auto v = strict_json::as_float(*slot);
  if (!v) return false;
  out = *v;
  return true;
}

bool read_text(const json* slot, std::string& out) {
  if (!slot || !slot->is_string()) return false;
  out = slot->get<std::string>();
  return true;
}

// An optional 8-bit integer: missing or null is absent, anything else must fit.
bool read_optional_u8(const json* slot, std::optional<std::uint8_t>& out) {
  // Success without touching `out`, which stays empty as the caller's fresh record left it.
  if (absent(slot)) return true;
  // The limit of 255 keeps the narrowing below from losing anything.
  auto v = strict_json::as_unsigned(*slot, 255);
  if (!v) return false;
  out = static_cast<std::uint8_t>(*v);
  return true;
}

std::optional<Beat> read_beat(const json& value) {
  auto m = strict_json::members(value, kBeatNames, true);
  if (!m) return std::nullopt;
  Beat b;
  // Time and strength are required; only the place in the bar may be missing.
  if (!read_float((*m)[0], b.time) || !read_float((*m)[1], b.strength)) return std::nullopt;
  if (!read_optional_u8((*m)[2], b.beat_in_bar)) return std::nullopt;
  return b;
}

std::optional<TempoSegment> read_segment(const json& value) {
  auto m = strict_json::members(value, kSegmentNames, true);
  if (!m) return std::nullopt;
  TempoSegment s;
  if (!read_float((*m)[0], s.start) || !read_float((*m)[1], s.end) || !read_float((*m)[2], s.bpm) ||
      !read_float((*m)[3], s.confidence)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::optional<RhythmAnalysis> read_rhythm(const json& value) {
  auto m = strict_json::members(value, kRhythmNames, true);
  if (!m) return std::nullopt;
  // The slots point to JSON values, hence the null checks before each direct dereference below.
  const auto& s = *m;
  RhythmAnalysis r;
  if (!read_text(s[0], r.schema)) return std::nullopt;
  if (!s[1]) return std::nullopt;
  auto version = strict_json::as_unsigned(*s[1], 255);
  if (!version) return std::nullopt;
  r.version = static_cast<std::uint8_t>(*version);
  if (!read_text(s[2], r.source) || !read_float(s[3], r.duration)) return std::nullopt;
  if (!s[4] || !s[4]->is_boolean()) return std::nullopt;
  r.complete = s[4]->get<bool>();
  if (!read_text(s[5], r.grid_mode) || !read_float(s[6], r.confidence)) return std::nullopt;
  if (!read_optional_u8(s[7], r.meter) || !read_float(s[8], r.meter_confidence)) return std::nullopt;
  // All three lists must be present as arrays, but they may be empty: the loops then add nothing
  // and the record is still read.
  if (!s[9] || !s[9]->is_array() || !s[10] || !s[10]->is_array() || !s[11] || !s[11]->is_array()) {
    return std::nullopt;
  }
  for (const auto& b : *s[9]) {
    auto beat = read_beat(b);
    // One bad beat refuses the record rather than being skipped, so a grid never comes back with
    // silent gaps.
    if (!beat) return std::nullopt;
    r.beats.push_back(*beat);
  }
  for (const auto& t : *s[10]) {
    auto seg = read_segment(t);
    if (!seg) return std::nullopt;
    r.tempo_map.push_back(*seg);
  }
  for (const auto& w : *s[11]) {
    auto v = strict_json::as_float(w);
    if (!v) return std::nullopt;
    r.waveform.push_back(*v);
  }
  return r;
}

std::optional<std::optional<RhythmAnalysis>> parse_rhythm_analysis(const json& value) {
  // The inner type is spelled out because a bare nullopt would empty the outer optional and turn
  // "absent" into "unreadable".
  if (value.is_null()) return std::optional<RhythmAnalysis>{};
  auto r = read_rhythm(value);
  if (!r) return std::nullopt;
  return std::optional<RhythmAnalysis>(std::move(*r));
}

// Makes the value itself null, so code inspecting the JSON before it is dumped sees null too, not
// a NaN number.
nlohmann::ordered_json finite_or_null(double x) {
  return std::isfinite(x) ? nlohmann::ordered_json(x) : nlohmann::ordered_json(nullptr);
}

// Uses ordered_json because the plain json type sorts object members by name; here the order of
// the assignments is the order in the output.
nlohmann::ordered_json rhythm_json(const RhythmAnalysis& r) {
  using oj = nlohmann::ordered_json;
  oj beats = oj::array();
  for (const auto& b : r.beats) {
    oj o = oj::object();
    o["time"] = finite_or_null(b.time);
    o["strength"] = finite_or_null(b.strength);
    // Both branches are wrapped in the JSON type because the conditional needs a common type.
    o["beat_in_bar"] = b.beat_in_bar ? oj(*b.beat_in_bar) : oj(nullptr);
    beats.push_back(std::move(o));
  }
  oj segments = oj::array();
  for (const auto& t : r.tempo_map) {
    oj o = oj::object();
    o["start"] = finite_or_null(t.start);
    o["end"] = finite_or_null(t.end);
    o["bpm"] = finite_or_null(t.bpm);
    o["confidence"] = finite_or_null(t.confidence);
    segments.push_back(std::move(o));
  }
  oj waveform = oj::array();
  // A sample that is not finite keeps its place as null, so the count and the later positions do
  // not shift.
  for (double w : r.waveform) waveform.push_back(finite_or_null(w));
  oj o = oj::object();
  o["schema"] = r.schema;
  o["version"] = r.version;
  o["source"] = r.source;
  o["duration"] = finite_or_null(r.duration);
  o["complete"] = r.complete;
  o["grid_mode"] = r.grid_mode;
  o["confidence"] = finite_or_null(r.confidence);
  o["meter"] = r.meter ? oj(*r.meter) : oj(nullptr);
  o["meter_confidence"] = finite_or_null(r.meter_confidence);
  // The lists are moved in to avoid copying them, and are not used after this.
  o["beats"] = std::move(beats);
  o["tempo_map"] = std::move(segments);
  o["waveform"] = std::move(waveform);
  return o;
}

}  // namespace rhythm_records
