/*
 * Decides whether a field record may cross the contract boundary. The two entry points, for cache
 * candidates and for prepared fields, share the same checks of value, metadata and origin; the
 * metadata check in turn runs the categorical one, which covers the fixed grid and the tempo
 * curve. Helpers such as _finite_number and _bounded_string are often called just for their throw,
 * with the result dropped. The sole shared state is the replaceable rhythm check, which is fetched
 * anew for each record that carries a rhythm.
 */
#include "cli/field_records.hpp"

#include <cmath>
#include <mutex>
#include <vector>

#include "cli/contract_checks.hpp"
#include "cli/contract_json.hpp"
#include "tempo/zelto_rhythm.hpp"

namespace field_records {

using namespace contract_checks;

namespace {


// A finite number greater than zero.
bool positive_finite(const Json& value) { return as_double(_finite_number(value)) > 0.0; }

// True when every number anywhere in `value` is finite and nesting stays
// within what the engine can read back.
bool strict_json(const Json& value) {
  // An explicit stack replaces recursion, so the nesting of the input cannot exhaust the call
  // stack. The items point into the checked value, which must not change during the walk.
  struct Item {
    const Json* v;
    std::size_t depth;
  };
  std::vector<Item> stack{{&value, 1}};
  while (!stack.empty()) {
    // Copied out before the pop, since the pushes below may reallocate the vector.
    const Item item = stack.back();
    stack.pop_back();
    const Json& v = *item.v;
    if (v.is_number_float()) {
      if (!std::isfinite(v.get<double>())) return false;
    } else if (v.is_binary() || v.is_discarded()) {
      // Neither binary data nor a discarded parse result has a JSON text form.
      return false;
    } else if (v.is_structured()) {
      // The outermost value has depth 1. An array or object at exactly MAX_DEPTH still passes,
      // even with scalars in it, while one level deeper fails, empty or not.
      if (item.depth > contract_json::MAX_DEPTH) return false;
      for (const auto& child : v) stack.push_back({&child, item.depth + 1});
    }
  }
  return true;
}

}  // namespace

binding_slot::Slot<Collaborators>& collaborator_slot() {
  // Built on first use, which C++ makes thread-safe for a local static, so no start-up order
  // matters.
  static binding_slot::Slot<Collaborators> slot{
      Collaborators{[](const Json& rhythm) { return zelto_rhythm::valid_rhythm(rhythm); }}};
  return slot;
}

Collaborators collaborators() { return collaborator_slot().get(); }

// ---------------------------------------------------------------------------
// Categorical results

bool _selected_fixed_clock_valid(const Json& fixed) {
  // There are two ways to fail here: a bad number throws directly, while a bad bar length returns
  // false and leaves the throw to the caller.
  _finite_number(member(fixed, "anchor_seconds"));
  const Json& first_bar = member(fixed, "first_bar_seconds");
  if (!first_bar.is_null()) _finite_number(first_bar);
  const Json& beats = member(fixed, "beats_per_bar");
  if (beats.is_null()) return true;
  // A bar of 3 or 4 beats passes, and so does an absent one above; 6 gives false.
  return is_integer(beats) && (numeric_equals(beats, 3) || numeric_equals(beats, 4));
}

void _validate_selected_tempo_curve(const Json& curve) {
  if (!curve.is_object()) _contract_invalid();
  const Json& tpb = member(curve, "ticks_per_beat");
  if (!is_integer(tpb) || !numeric_equals(tpb, 960)) _contract_invalid();
  const double anchor = as_double(_finite_number(member(curve, "anchor_seconds")));
  const Json& points = member(curve, "points");
  // The size is bounded before the loop, so an oversized list is refused without visiting its
  // points.
  if (!points.is_array() || points.empty() || points.size() > MAX_CONTRACT_ITEMS) _contract_invalid();
  const Json& numerator = member(curve, "meter_numerator");
  const Json& denominator = member(curve, "meter_denominator");
  // The meter is given as a whole or not at all; a numerator without a denominator is refused.
  if (numerator.is_null() != denominator.is_null()) _contract_invalid();
  if (!numerator.is_null()) {
    _contract_int(numerator, 1);
    _contract_int(denominator, 1);
  }

  bool have_previous = false;
  // The previous point is kept because its tempo, not the current one's, governs the stretch
  // between the two.
  double prev_tick = 0.0, prev_time = 0.0, prev_bpm = 0.0;
  bool have_zero = false;
  double zero_time = 0.0;
  for (const Json& point : points) {
    const Json& tick_json = member(point, "tick");
    if (!point.is_object() || !is_integer(tick_json)) _contract_invalid();
    const double time = as_double(_finite_number(member(point, "time_seconds")));
    const double bpm = as_double(_finite_number(member(point, "bpm")));
    if (bpm <= 0.0) _contract_invalid();
    const double tick = as_double(tick_json);  // every 64-bit integer fits a double
    if (have_previous) {
      // Tempo is constant from one point to the next, at 960 ticks per beat. After a point at tick
      // 0, time 1.0 and 120 bpm, a point at tick 1920 is expected at 1.0 + (60 / 120 / 960) * 1920
      // = 2.0 seconds.
      const double expected = prev_time + (60.0 / prev_bpm / 960.0) * (tick - prev_tick);
      // Both axes must rise strictly, so two points on the same tick are refused; this also means
      // tick 0 can occur at most once.
      if (!(tick > prev_tick) || !(time > prev_time)) _contract_invalid();
      // The tolerance is relative with an absolute floor: around 300 seconds it allows 3e-5, and
      // up to one second it stays at 1e-7.
      const double tolerance = std::max(1e-7 * std::max(std::fabs(time), std::fabs(expected)), 1e-7);
      if (!(std::fabs(time - expected) <= tolerance)) _contract_invalid();
    }
    // Negative ticks are allowed, so the zero point need not be the first and has to be looked
    // for.
    if (numeric_equals(tick_json, 0)) {
      have_zero = true;
      zero_time = time;
    }
    have_previous = true;
    prev_tick = tick;
    prev_time = time;
    prev_bpm = bpm;
  }
  // The anchor is the time of tick 0, so a curve without that point is refused even if its other
  // points agree. This comparison uses the absolute 1e-7 alone.
  if (!have_zero || !(std::fabs(zero_time - anchor) <= 1e-7)) _contract_invalid();
}

void _validate_categorical_metadata(std::string_view name, const Json& field) {
  const Json& result = member(field, "categorical");
  // Without a result nothing further is looked at here, not even the shape of the origin.
  if (result.is_null()) return;
  const Json& source = member(field, "source");
  const Json& origin = member(field, "origin");
  if (!origin.is_null() && !origin.is_object()) _contract_invalid();

  bool audio_source = false;
  // A stated source decides alone. When it is absent, the record must be a hole whose origin names
  // audio, which lets an unresolved tempo still carry its analysis.
  if (!source.is_null()) {
    audio_source = text_equals(source, "audio");
  } else {
    audio_source = text_equals(member(field, "state"), "hole") && text_equals(member(origin, "kind"), "audio");
  }
  if (name != "bpm" || !audio_source || !result.is_object()) _contract_invalid();
  // Comparing with Json(true) demands a real boolean; the number 1 or the text "true" does not
  // pass as complete.
  if (!text_equals(member(result, "schema"), "zelto.categorical-analysis@1") ||
      !numeric_equals(member(result, "version"), 1) || !numeric_equals(member(result, "sample_rate"), 44100) ||
      !text_equals(member(result, "source"), "audio") || member(result, "complete") != Json(true)) {
    _contract_invalid();
  }

  const Json& engine = member(result, "engine");
  const Json& body = member(result, "result");
  if (!engine.is_object() || !body.is_object() || !text_equals(member(engine, "name"), "zelto-categorical-v1")) {
    _contract_invalid();
  }
  const Json& model = member(engine, "model");
  if (!model.is_object() || !text_equals(member(model, "origin"), "trained-own") ||
      member(model, "trained") != Json(true) || !numeric_equals(member(model, "feature_revision"), 2) ||
      !text_equals(member(model, "initialization"), "independent_random") ||
      !text_equals(member(model, "weights_origin"), "no_external_weights") ||
      !_sha256_identity(member(model, "model_sha256")) || !_sha256_identity(member(model, "manifest_sha256"))) {
    _contract_invalid();
  }
  const Json& revision = member(engine, "runtime_revision");
  _contract_int(revision, 1);
  // The unsigned form is refused before the conversion: get<std::int64_t> would turn 2^64 - 1 into
  // -1, which would then pass the upper bound.
  if (revision.is_number_unsigned() || revision.get<std::int64_t>() > RUNTIME_REVISION) _contract_invalid();

  const Json& reset = member(body, "selected_grid_meter_annotations_reset");
  if (!reset.is_null() && !reset.is_boolean()) _contract_invalid();
  // Tested by presence rather than for null, so the member may be left out, but once there it must
  // hold exactly this text.
  if (has_member(body, "grid_selection_policy") &&
      !text_equals(member(body, "grid_selection_policy"), "automatic_effective_grid")) {
    _contract_invalid();
  }
  // The fixed grid and the curve are each optional and checked independently; a result with
  // neither is accepted, and so is one with both.
  const Json& fixed = member(body, "selected_fixed_grid_candidate");
  if (!fixed.is_null()) {
    if (!fixed.is_object() || !positive_finite(member(fixed, "bpm")) || !_selected_fixed_clock_valid(fixed)) {
      _contract_invalid();
    }
  }
  const Json& curve = member(body, "selected_tempo_curve");
  if (!curve.is_null()) _validate_selected_tempo_curve(curve);
  // Coverage is required, unlike the two grids above.
  if (!positive_finite(member(body, "coverage_seconds"))) _contract_invalid();

  // An origin may be missing, but one that is given has to repeat the revisions and hashes of the
  // result itself, so a result cannot be paired with the origin of another model.
  if (!origin.is_null()) {
    if (!text_equals(member(origin, "kind"), "audio") ||
        !text_equals(member(origin, "engine"), "zelto-categorical-v1") ||
        member(origin, "runtime_revision") != revision ||
        member(origin, "feature_revision") != member(model, "feature_revision") ||
        member(origin, "model_sha256") != member(model, "model_sha256") ||
        member(origin, "manifest_sha256") != member(model, "manifest_sha256")) {
      _contract_invalid();
    }
  }
  // The full walk comes last, after the cheaper named checks, and also reaches members that none
  // of them mention.
  if (!strict_json(result)) _contract_invalid();
}

// ---------------------------------------------------------------------------
// Field records

void _validate_field_value(std::string_view name, const Json& value) {
  if (name == "key") {
    // Upper-casing only changes letters, so checking the ASCII shape on the
    // text itself with "a"/"b" allowed is the same test.
    const std::string& text = _bounded_string(value).get_ref<const std::string&>();
    // One or two digits and a letter. "12a" gives 1 * 10 + 2 = 12 and passes, as does "08B" with
    // 8; "0A" and "13B" fail the range test below.
    if (text.size() < 2 || text.size() > 3) _contract_invalid();
    const char last = text.back();
    if (last != 'A' && last != 'B' && last != 'a' && last != 'b') _contract_invalid();
    int number = 0;
    // The bound i + 1 leaves out the final letter, so each character visited has to be a digit.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') _contract_invalid();
      number = number * 10 + (text[i] - '0');
    }
    if (number < 1 || number > 12) _contract_invalid();
    return;
  }
  const double v = as_double(_finite_number(value));
  if (name == "bpm" && !(v >= 20.0 && v <= 300.0)) _contract_invalid();
}

bool _tempo_change_pair(const Json& value) {
  if (!value.is_array() || value.size() != 2) return false;
  for (const Json& item : value) {
    // The type is tested before the conversion so that a wrong item gives false. The order of the
    // two tempos is not compared: [124, 120] is as good as [120, 124].
    if (!is_number(item)) return false;
    const double v = as_double(item);
    if (!std::isfinite(v) || !(v > 0.0)) return false;
  }
  return true;
}

void _validate_field_metadata(std::string_view name, const Json& field) {
  _validate_categorical_metadata(name, field);
  // Tempo changes and rhythm are results of listening to the audio, so a key, an energy or a tempo
  // from another source may not carry them.
  const bool audio_tempo = name == "bpm" && text_equals(member(field, "source"), "audio");
  const Json& tempo_change = member(field, "tempo_change");
  if (!tempo_change.is_null() && (!audio_tempo || !_tempo_change_pair(tempo_change))) _contract_invalid();
  const Json& rhythm = member(field, "rhythm");
  if (!rhythm.is_null()) {
    if (!audio_tempo) _contract_invalid();
    // Copied out of the slot at the moment of use, so a replacement takes effect for the next
    // record and the copy stays valid during the call.
    const auto check = collaborators().valid_rhythm;
    if (!check(rhythm) || !text_equals(member(rhythm, "source"), "audio")) _contract_invalid();
  }
  const Json& alternate = member(field, "alternate");
  if (!alternate.is_null()) {
    if (name == "key") {
      _validate_field_value("key", alternate);
    } else {
      // An alternate tempo needs to be finite but is not held to 20 to 300, so 310 passes here
      // while it would fail as the main value.
      _finite_number(alternate);
    }
  }
  for (const char* number_member : {"confidence", "first_beat"}) {
    const Json& v = member(field, number_member);
    if (!v.is_null()) _finite_number(v);
  }
  const Json& display = member(field, "display");
  if (!display.is_null()) _bounded_string(display, /*allow_empty=*/true);
}

void _validate_origin(const Json& origin) {
  if (origin.is_null()) return;
  if (!origin.is_object()) _contract_invalid();
  const Json& kind = _bounded_string(member(origin, "kind"));
  const Json& engine = member(origin, "engine");
  // What an audio origin must prove depends on its engine; an engine name not listed below is
  // accepted without further demands.
  if (text_equals(kind, "audio")) {
    if (text_equals(engine, "zelto-categorical-v1")) {
      if (!_sha256_identity(member(origin, "model_sha256")) || !_sha256_identity(member(origin, "manifest_sha256"))) {
        _contract_invalid();
      }
      const Json& revision = _contract_int(member(origin, "runtime_revision"), 1);
      if (revision.is_number_unsigned() || revision.get<std::int64_t>() > RUNTIME_REVISION) _contract_invalid();
      if (!numeric_equals(member(origin, "feature_revision"), 2) || member(origin, "feature_revision").is_boolean()) {
        _contract_invalid();
      }
    } else if (text_equals(engine, "zelto-wendra-1")) {
      _contract_int(member(origin, "policy_revision"), 1);
    } else if (text_equals(engine, "zelto-keynet-1")) {
      if (!_sha256_identity(member(origin, "model_sha256"))) _contract_invalid();
    } else if (text_equals(engine, "zelto-key-v6") || text_equals(engine, "zelto-energy-v6")) {
      // For these two engines the model hash is optional, but a present one must be well formed.
      if (has_member(origin, "model_sha256") && !_sha256_identity(member(origin, "model_sha256"))) _contract_invalid();
    }
  }
  // Kinds other than connector end here, so an unknown kind needs no more than a bounded name.
  if (!text_equals(kind, "connector")) return;
  const Json& brand = member(origin, "brand");
  if (!brand.is_string() || !one_of(brand.get_ref<const std::string&>(), CONNECTOR_BRANDS)) _contract_invalid();
  _bounded_string(member(origin, "store_id"));
  _bounded_string(member(origin, "catalog_revision"));
  const Json& policy = member(origin, "match_policy");
  if (!is_integer(policy) || !numeric_equals(policy, 1)) _contract_invalid();
  if (has_member(origin, "dependencies")) {
    const Json& deps = member(origin, "dependencies");
    if (!deps.is_array() || deps.size() > MAX_CONTRACT_ITEMS) _contract_invalid();
    // The entries of the list just have to be objects; their content is not examined.
    for (const Json& d : deps) {
      if (!d.is_object()) _contract_invalid();
    }
  }
}

void _validate_cache_field(std::string_view name, Json& field) {
  if (!field.is_object() || !member(field, "value").is_object()) _contract_invalid();
  // This write happens before the remaining checks, so a candidate refused further down may
  // already have its token normalised.
  field["policy_source"] = _policy_source(member(field, "policy_source"));
  // The references are taken after the write above on purpose: ordered_json keeps members in a
  // vector, and inserting a new one could leave earlier references dangling.
  const Json& source = _bounded_string(member(field, "source"));
  const Json& value_object = member(field, "value");
  const char* value_member = name == "key" ? "camelot" : "value";
  if (!has_member(value_object, value_member)) _contract_invalid();
  _validate_field_value(name, member(value_object, value_member));
  // A candidate keeps its metadata inside the value object, but source and origin beside it. The
  // copy joins them in the flat shape the metadata check expects, overriding any inner source or
  // origin, and leaves the caller's value object untouched.
  Json copy = value_object;
  copy["source"] = source;
  copy["origin"] = member(field, "origin");
  _validate_field_metadata(name, copy);
  _validate_origin(member(field, "origin"));
}

void _validate_prepared_field(std::string_view name, Json& field, bool resolved_only) {
  if (!field.is_object()) _contract_invalid();
  // Run before the state is known so that holes are covered too; a resolved field goes through it
  // a second time inside the metadata check.
  _validate_categorical_metadata(name, field);
  const Json& state = member(field, "state");
  if (text_equals(state, "resolved")) {
    if (!has_member(field, "value")) _contract_invalid();
    _validate_field_value(name, member(field, "value"));
    _bounded_string(member(field, "source"));
    _contract_int(member(field, "version"), 1);
    _validate_field_metadata(name, field);
    _validate_origin(member(field, "origin"));
    return;
  }
  // With resolved_only set, a hole skips this branch and meets the same throw as an unknown state.
  if (!resolved_only && text_equals(state, "hole")) {
    _bounded_string(member(field, "reason"));
    field["selected_source"] = _policy_source(member(field, "selected_source"));
    return;
  }
  _contract_invalid();
}

}  // namespace field_records
