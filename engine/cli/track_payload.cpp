/*
 * Builds the payload by writing keys one after another into an insertion-ordered object, so the
 * order of statements is the order of the output. The opening group of keys is written for every
 * record, with a default where the record lacks the key. Everything after it is conditional: a
 * null or a failed check leaves the key out. Some checks depend on values read earlier, such as
 * the energy source for the energy profile and the BPM source for the rhythm and tempo change.
 */
#include "cli/track_payload.hpp"

#include <cmath>
#include <stdexcept>

#include "cli/contract_checks.hpp"
#include "analysis/keyhub.hpp"
#include "cli/field_records.hpp"
#include "core/textfmt.hpp"

namespace track_payload {

using contract_checks::has_member;
using contract_checks::member;
using contract_checks::text_equals;

namespace {

// These are copied unchanged when not null; the array order is their output order.
constexpr const char* kPassThrough[] = {"bpm_alt",     "camelot_alt", "bpm_conf",     "key_conf",
                                        "energy_conf", "key_confidence", "bpm_ver",   "key_ver",
                                        "energy_ver",  "key_fallback", "key_fallback_reason"};

// The record's value, or `fallback` when the key is absent (null stays null).
Json read_or(const Json& track, const char* key, Json fallback) {
  return has_member(track, key) ? member(track, key) : std::move(fallback);
}

// The text after the last path separator, extension kept.
std::string last_component(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Truthiness test: null, "", false, 0, [] and {} all count as empty.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return contract_checks::as_double(v) != 0.0;
  return !v.empty();
}

}  // namespace

Json _serialize_track(const Json& track, const std::string& filepath) {
  if (!track.is_object()) throw std::invalid_argument("a track record must be an object");
  const auto finite_or_none = keyhub::bindings().finite_or_none;
  Json out = Json::object();
  out["path"] = read_or(track, "path", filepath);
  out["title"] = read_or(track, "title", last_component(filepath));
  // The default is 0 for an ordinary record and null when a categorical entry exists; a BPM that
  // is present, even null, overrides both.
  out["bpm"] = read_or(track, "bpm", member(track, "categorical").is_null() ? Json(0) : Json(nullptr));
  out["key"] = read_or(track, "key", "");
  out["camelot"] = read_or(track, "camelot", "");
  out["bpm_source"] = read_or(track, "bpm_source", "");
  out["key_source"] = read_or(track, "key_source", "");
  out["conflict"] = read_or(track, "conflict", false);
  out["is_extended"] = read_or(track, "is_extended", false);

  if (const auto energy = finite_or_none(member(track, "energy"))) out["energy"] = textfmt::round_to(*energy, 1);

  // A copy, because the next line may rewrite it; the profile check below reads the rewritten
  // value.
  Json energy_src = member(track, "energy_src");
  if (text_equals(energy_src, "mixedinkey-tag")) energy_src = "mixedinkey";
  if (non_empty(energy_src)) out["energy_src"] = energy_src;

  const Json& profile = member(track, "energy_profile");
  if (text_equals(energy_src, "audio") && profile.is_array() && !profile.empty() && profile.size() <= 3) {
    Json rounded = Json::array();
    for (const Json& item : profile) {
      const auto v = finite_or_none(item);
      if (!v || *v < 1.0 || *v > 10.0) {
        // Null marks the whole profile as rejected, so [0.5,5,6] yields no key rather than a
        // shorter list. The range is tested before rounding: 10.04 fails although it would round
        // to 10.0.
        rounded = nullptr;
        break;
      }
      rounded.push_back(textfmt::round_to(*v, 1));
    }
    if (!rounded.is_null()) out["energy_profile"] = std::move(rounded);
  }

  for (const char* key : kPassThrough) {
    const Json& v = member(track, key);
    if (!v.is_null()) out[key] = v;
  }
  // Tested against null, not for truth, so a first beat at 0.0 is kept.
  if (!member(track, "first_beat").is_null()) out["first_beat"] = member(track, "first_beat");

  const Json& bpm_source = member(track, "bpm_source");
  const Json& rhythm = member(track, "rhythm");
  if ((text_equals(bpm_source, "audio") || text_equals(bpm_source, "manual")) && !rhythm.is_null() &&
      field_records::collaborators().valid_rhythm(rhythm) && member(rhythm, "source") == bpm_source) {
    out["rhythm"] = rhythm;
  }
  if (!member(track, "categorical").is_null()) out["categorical"] = member(track, "categorical");

  const Json& tempo_change = member(track, "tempo_change");
  // The pair check has to come first, since the lines below index [0] and [1] directly. Integers
  // come out as doubles: [128,124] becomes [128.0,124.0].
  if (text_equals(bpm_source, "audio") && field_records::_tempo_change_pair(tempo_change)) {
    out["tempo_change"] = Json::array(
        {contract_checks::as_double(tempo_change[0]), contract_checks::as_double(tempo_change[1])});
  }
  if (!member(track, "bpm_origin").is_null()) out["bpm_origin"] = member(track, "bpm_origin");

  const Json& dance = member(track, "danceability");
  const Json& dance_ver = member(track, "dance_ver");
  // The value must be stored as a float, so an integer 7 is dropped. Score and version go out
  // together or not at all.
  if (dance.is_number_float() && std::isfinite(dance.get<double>()) && dance.get<double>() >= 1.0 &&
      dance.get<double>() <= 10.0 && dance_ver.is_number_integer()) {
    out["danceability"] = dance;
    out["dance_ver"] = dance_ver;
  }
  for (const char* key : {"fields", "remaining_holes", "plugin_errors"}) {
    const Json& v = member(track, key);
    if (!v.is_null()) out[key] = v;
  }
  return out;
}

}  // namespace track_payload
