/*
 * Forwards the track commands' calls to whatever functions `keyhub` currently has bound,
 * translating between JSON arguments and the analysis option structs. The wrappers for analysis,
 * phase A and hole counting throw LoadError when their binding is empty, while the has_ queries
 * let a caller ask beforehand. Results go back as JSON, and serialize_track strips non-finite
 * numbers before building the payload. No binding is cached between calls.
 */
#include "cli/facade_calls.hpp"

#include <cmath>

#include "analysis/analyze.hpp"
#include "analysis/keyhub.hpp"
#include "cli/track_payload.hpp"
#include "cli/zelto_cli.hpp"

namespace facade_calls {

namespace {

// Drops members whose numbers are not finite, recursively.
json without_non_finite(const json& value) {
  // Object members vanish, but array elements turn into null so that the others keep their
  // positions: {"bpm": NaN, "p": [Infinity, 5.0]} becomes {"p": [null, 5.0]}. A bare non-finite
  // number passed at the top would come back unchanged, which is why serialize_track hands in
  // objects alone.
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      if (v.is_number_float() && !std::isfinite(v.get<double>())) continue;
      out[k] = without_non_finite(v);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) {
      out.push_back(v.is_number_float() && !std::isfinite(v.get<double>()) ? json(nullptr) : without_non_finite(v));
    }
    return out;
  }
  return value;
}

std::optional<std::string> text_or_null(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

void load() { keyhub::load(); }

bool has_analyze_track() { return static_cast<bool>(keyhub::bindings().analyze_track); }
bool has_phase_a_track() { return static_cast<bool>(keyhub::bindings().phase_a_track); }
bool has_deduplicate() { return static_cast<bool>(keyhub::bindings().deduplicate); }

json analyze_track(const worker_pool::AnalyzeCall& call) {
  // Holding a copy means the emptiness test and the call below use the same function, even if the
  // binding is replaced in between.
  auto fn = keyhub::bindings().analyze_track;
  if (!fn) throw keyhub::LoadError("missing name: analyze.analyze_track");
  analyze::TrackOptions o;
  o.log_fn = call.log_fn;
  // Tags are trusted on a JSON true alone; 1, "true" and null all count as false.
  o.trust_tags = call.trust_tags.is_boolean() && call.trust_tags.get<bool>();
  // A value that is not a string becomes an absent option here, whereas a missing audio engine
  // becomes an empty string.
  o.analysis_policy = text_or_null(call.analysis_policy);
  o.audio_engine = call.audio_engine.is_string() ? call.audio_engine.get<std::string>() : std::string();
  o.bpm_source = text_or_null(call.bpm_source);
  o.key_source = text_or_null(call.key_source);
  o.energy_source = text_or_null(call.energy_source);
  o.needed = call.needed;
  // The object test must come first because json::value throws on other types. The progress and
  // cancel callbacks are handed over in this branch alone, so without a categorical object those
  // options keep their defaults.
  if (call.categorical.is_object()) {
    o.model_directory = text_or_null(call.categorical.value("model_directory", json(nullptr)));
    o.model_identity = call.categorical.value("model_identity", json(nullptr));
    o.runtime_revision = call.categorical.value("runtime_revision", json(nullptr));
    o.progress = call.progress;
    o.cancelled = call.cancelled;
  }
  return fn(call.path, o);
}

json phase_a_track(const std::string& path, bool trust_tags, const std::string& analysis_policy,
                   const std::string& bpm_source, const std::string& key_source, const std::string& energy_source) {
  auto fn = keyhub::bindings().phase_a_track;
  if (!fn) throw keyhub::LoadError("missing name: analyze.phase_a_track");
  analyze::SourceOptions o;
  o.trust_tags = trust_tags;
  o.analysis_policy = analysis_policy;
  o.bpm_source = bpm_source;
  o.key_source = key_source;
  o.energy_source = energy_source;
  return fn(path, o, {}).to_json();
}

Dedup deduplicate(const std::vector<json>& tracks) {
  auto fn = keyhub::bindings().deduplicate;
  dedup::DedupResult r = fn(tracks, {});
  Dedup out;
  out.tracks = std::move(r.selected);
  out.groups = r.groups_info_json();
  return out;
}

json count_destination_holes(const std::vector<std::string>& paths, const json& options,
                             const std::function<void(std::size_t, std::size_t, const std::string&)>& emit) {
  auto fn = keyhub::bindings().count_destination_holes;
  if (!fn) throw keyhub::LoadError("missing name: analyze.count_destination_holes");
  return fn(paths, options, emit).to_json();
}

json serialize_track(const json& track, const std::string& path) {
  // Anything but an object is replaced by an empty record, so the serializer is given an object
  // whatever the caller had.
  return track_payload::_serialize_track(track.is_object() ? without_non_finite(track) : json::object(), path);
}

bool is_cancellation(const std::exception& error) {
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, and it also
  // accepts classes derived from either type.
  return dynamic_cast<const zelto_cli::InterruptedError*>(&error) != nullptr ||
         dynamic_cast<const analyze::AnalysisInterrupted*>(&error) != nullptr;
}

}  // namespace facade_calls
