/*
 * Decides whether a parsed JSON analysis object is accepted, walking it from the outside in and
 * stopping at the first requirement that fails. The envelope, engine and index context are checked
 * first, then control passes to the result object, where the number of beats fixes the length of
 * the arrays that run beside them. Small typed readers turn a missing or wrongly typed member into
 * an empty optional, so the checks above them handle both cases in one test. The value is only
 * read, and members that no check asks for are ignored.
 */
#include "store/categorical_result.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace categorical_result {

namespace {

using nlohmann::json;

// The pointer refers into obj, so it lasts only as long as obj stays alive and unchanged. A key
// holding JSON null gives a non-null pointer, which lets callers tell a null member from a missing
// one.
const json* get(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool text_is(const json* v, const char* text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }
bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// A finite JSON number as a double.
std::optional<double> number(const json* v) {
  // Integers and floats both pass, so 120 and 120.0 read the same. JSON built in code can hold NaN
  // or infinity, hence the finite check below.
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A JSON integer without sign (non-negative).
std::optional<std::uint64_t> unsigned_int(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The library stores an integer as signed or unsigned depending on how it was made, so both
  // kinds are taken. A float such as 1.0 is neither and is refused even though its value is whole.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer with sign.
std::optional<std::int64_t> signed_int(const json* v) {
  if (!v) return std::nullopt;
  // The library's is_number_integer is also true for unsigned values, so this branch must come
  // first. Otherwise a value of 2^63 or more would skip the limit check and come out negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// One bad element voids the whole list. An empty array is a valid empty list, so callers that need
// content must test for it.
std::optional<std::vector<double>> number_list(const json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    auto d = number(&e);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

bool strictly_increasing(const std::vector<double>& xs) {
  for (std::size_t i = 1; i < xs.size(); ++i) {
    // Equal neighbours fail, so 0.5 followed by 0.5 is refused. Lists of zero or one element pass.
    if (!(xs[i] > xs[i - 1])) return false;
  }
  return true;
}

bool absent_or_null(const json* v) { return !v || v->is_null(); }

// The architecture must carry the same name that the caller requires of the engine. Both hashes
// are tested for presence before being dereferenced, because is_sha256_hex takes a reference.
bool valid_model(const json* model) {
  if (!model || !model->is_object()) return false;
  auto feature = unsigned_int(get(*model, "feature_revision"));
  return text_is(get(*model, "architecture"), kEngineName) && text_is(get(*model, "origin"), "trained-own") &&
         is_true(get(*model, "trained")) && text_is(get(*model, "initialization"), "independent_random") &&
         text_is(get(*model, "weights_origin"), "no_external_weights") && feature && *feature == 2 &&
         get(*model, "model_sha256") && is_sha256_hex(*get(*model, "model_sha256")) &&
         get(*model, "manifest_sha256") && is_sha256_hex(*get(*model, "manifest_sha256"));
}

bool valid_fixed_grid(const json& c) {
  if (!c.is_object()) return false;
  auto bpm = number(get(c, "bpm"));
  if (!bpm || !(*bpm > 0)) return false;
  if (!number(get(c, "anchor_seconds"))) return false;
  const json* first_bar = get(c, "first_bar_seconds");
  // The key must be present, but its value may be null. This differs from beats_per_bar below,
  // which may also be left out.
  if (!first_bar || (!first_bar->is_null() && !number(first_bar))) return false;
  const json* per_bar = get(c, "beats_per_bar");
  if (!absent_or_null(per_bar)) {
    auto n = unsigned_int(per_bar);
    if (!n || (*n != 3 && *n != 4)) return false;
  }
  return true;
}

bool valid_tempo_curve(const json& c) {
  if (!c.is_object()) return false;
  auto anchor = number(get(c, "anchor_seconds"));
  if (!anchor) return false;
  const json* points = get(c, "points");
  if (!points || !points->is_array() || points->empty()) return false;
  auto ticks_per_beat = unsigned_int(get(c, "ticks_per_beat"));
  if (!ticks_per_beat || *ticks_per_beat != 960) return false;
  const json* num = get(c, "meter_numerator");
  const json* den = get(c, "meter_denominator");
  if (!num || !den) return false;
  // Both null means the curve carries no meter. If only one is null, unsigned_int refuses it, so a
  // half-given meter fails.
  if (!(num->is_null() && den->is_null())) {
    auto n = unsigned_int(num);
    auto d = unsigned_int(den);
    if (!n || !d || *n == 0 || *d == 0) return false;
  }
  // This is 2^53 - 1; every integer up to this size has an exact double. The difference of two
  // such ticks also stays well inside 64 bits.
  constexpr std::int64_t kMaxTick = 9007199254740991LL;
  struct Point { std::int64_t tick; double time; double bpm; };
  std::vector<Point> pts;
  for (const auto& p : *points) {
    if (!p.is_object()) return false;
    auto tick = signed_int(get(p, "tick"));
    auto time = number(get(p, "time_seconds"));
    auto bpm = number(get(p, "bpm"));
    if (!tick || *tick > kMaxTick || *tick < -kMaxTick || !time || !bpm || !(*bpm > 0)) return false;
    pts.push_back({*tick, *time, *bpm});
  }
  // The tolerance scales with the largest time in the curve, because double rounding error grows
  // with magnitude. With a largest time of 600 s it is 600 * 2^-46, about 8.5e-12 s. The floor of
  // 1.0 keeps it from vanishing when all times are near zero.
  double scale = std::max(1.0, std::fabs(*anchor));
  for (const auto& p : pts) scale = std::max(scale, std::fabs(p.time));
  const double tolerance = std::ldexp(1.0, -46) * scale;
  bool anchored = false;
  for (const auto& p : pts) {
    // Some point must sit at tick 0 and agree with anchor_seconds, which ties the tick axis to the
    // time axis.
    if (p.tick == 0 && std::fabs(p.time - *anchor) <= tolerance) anchored = true;
  }
  if (!anchored) return false;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const auto& prev = pts[i - 1];
    const auto& next = pts[i];
    std::int64_t diff;
    if (__builtin_sub_overflow(next.tick, prev.tick, &diff) || diff <= 0) return false;
    if (!(next.time > prev.time)) return false;
    // The earlier point's bpm holds for the whole segment, with 960 ticks to a beat. From 0.5 s at
    // 120 bpm, 960 ticks predict 0.5 + 960 * 60 / 120 / 960 = 1.0 s. The bpm of the last point is
    // therefore only checked for being positive.
    const double predicted = prev.time + static_cast<double>(diff) * 60.0 / prev.bpm / 960.0;
    if (!std::isfinite(predicted) || std::fabs(next.time - predicted) > tolerance) return false;
  }
  return true;
}

// m is the number of tempo fit beats, so every beat index in the fit must be below it.
bool valid_tempo_fit(const json& fit, std::size_t m) {
  if (!fit.is_object()) return false;
  const json* knots = get(fit, "knot_indices");
  if (!knots || !knots->is_array()) return false;
  for (const auto& k : *knots) {
    auto idx = unsigned_int(&k);
    if (!idx || *idx >= m) return false;
  }
  auto knot_seconds = number_list(get(fit, "knot_seconds"));
  if (!knot_seconds || !strictly_increasing(*knot_seconds) || knot_seconds->size() != knots->size()) return false;
  auto fitted = number_list(get(fit, "fitted_beat_seconds"));
  if (!fitted || !strictly_increasing(*fitted) || fitted->size() != m) return false;
  const json* sections = get(fit, "sections");
  if (!sections || !sections->is_array()) return false;
  for (const auto& s : *sections) {
    if (!s.is_object()) return false;
    auto start = unsigned_int(get(s, "start_beat"));
    auto end = unsigned_int(get(s, "end_beat"));
    // end_beat is inclusive: with m = 3 the highest allowed value is 2. A section may start and
    // end on the same beat.
    if (!start || !end || *start > *end || *end >= m) return false;
    if (!number(get(s, "start_seconds")) || !number(get(s, "end_seconds"))) return false;
    auto bpm = number(get(s, "bpm"));
    auto residual = number(get(s, "maximum_residual"));
    if (!bpm || !(*bpm > 0) || !residual || !(*residual >= 0)) return false;
  }
  return true;
}

bool valid_result(const json* result) {
  if (!result || !result->is_object()) return false;
  const json& r = *result;
  const json* reset = get(r, "selected_grid_meter_annotations_reset");
  if (!absent_or_null(reset) && !reset->is_boolean()) return false;
  const json* fixed = get(r, "selected_fixed_grid_candidate");
  if (!absent_or_null(fixed) && !valid_fixed_grid(*fixed)) return false;
  const json* curve = get(r, "selected_tempo_curve");
  if (!absent_or_null(curve) && !valid_tempo_curve(*curve)) return false;
  const json* policy = get(r, "grid_selection_policy");
  // A null policy is refused here, unlike the optional members above, since only a missing key
  // skips the test.
  if (policy && !text_is(policy, "automatic_effective_grid")) return false;
  auto coverage = number(get(r, "coverage_seconds"));
  if (!coverage || !(*coverage > 0)) return false;
  const json* bpm = get(r, "bpm");
  if (!bpm) return false;
  // Null is accepted as a result without a tempo, but the key itself must exist.
  if (!bpm->is_null()) {
    auto b = number(bpm);
    if (!b || !(*b > 0)) return false;
  }
  auto beats = number_list(get(r, "beats_seconds"));
  if (!beats || !strictly_increasing(*beats)) return false;
  for (double t : *beats) {
    // The range is half open: with a coverage of 10 s, a beat at 0.0 passes and one at 10.0 does
    // not.
    if (!(t >= 0) || !(t < *coverage)) return false;
  }
  // Supports, positions and meters must all have this length. With no beats they must be empty
  // arrays, not missing ones.
  const std::size_t n = beats->size();
  for (const char* key : {"beat_support", "meter_support"}) {
    auto list = number_list(get(r, key));
    if (!list || list->size() != n) return false;
    for (double v : *list) {
      if (!(v >= 0)) return false;
    }
  }
  const json* positions = get(r, "beat_positions");
  const json* meters = get(r, "meters");
  if (!positions || !positions->is_array() || positions->size() != n || !meters || !meters->is_array() ||
      meters->size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto pos = unsigned_int(&(*positions)[i]);
    auto meter = unsigned_int(&(*meters)[i]);
    if (!pos || *pos > 4 || !meter || (*meter != 0 && *meter != 3 && *meter != 4)) return false;
    // Position 0 and meter 0 occur only together. Otherwise positions count from 1 up to the
    // meter, so position 4 in meter 3 fails while position 3 in meter 4 passes.
    if ((*pos == 0) != (*meter == 0)) return false;
    if (*pos != 0 && *pos > *meter) return false;
  }
  auto energy = number_list(get(r, "transient_energy"));
  if (!energy || energy->empty()) return false;
  for (double v : *energy) {
    if (!(v >= 0)) return false;
  }
  // One frame covers 1/100 s and a partial last frame counts. The small subtraction absorbs
  // rounding noise: 10.0 s gives 1000 frames, while 10.000001 s gives 1000.0001 and so needs 1001.
  const double expected = std::ceil(*coverage * 100.0 - 0.0000001);
  if (static_cast<double>(energy->size()) != expected) return false;
  const json* fit_beats = get(r, "tempo_fit_beats_seconds");
  std::optional<std::vector<double>> fit_list;
  if (!absent_or_null(fit_beats)) {
    fit_list = number_list(fit_beats);
    if (!fit_list || !strictly_increasing(*fit_list)) return false;
  }
  const json* fit = get(r, "tempo_fit");
  if (!absent_or_null(fit)) {
    // A fit indexes into the fit beats, so it cannot stand without them. The beats may appear
    // without a fit.
    if (!fit_list) return false;
    if (!valid_tempo_fit(*fit, fit_list->size())) return false;
  }
  return true;
}

}  // namespace

bool is_sha256_hex(const json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    // Uppercase digits are refused, so a given hash has a single accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_categorical_result(const json& value) {
  if (!value.is_object()) return false;
  auto version = unsigned_int(get(value, "version"));
  auto sample_rate = unsigned_int(get(value, "sample_rate"));
  if (!text_is(get(value, "schema"), kSchema) || !version || *version != 1 ||
      !text_is(get(value, "source"), "audio") || !is_true(get(value, "complete")) || !sample_rate ||
      *sample_rate != 44100) {
    return false;
  }
  const json* engine = get(value, "engine");
  if (!engine || !engine->is_object() || !text_is(get(*engine, "name"), kEngineName)) return false;
  auto runtime = unsigned_int(get(*engine, "runtime_revision"));
  if (!runtime || *runtime < 1 || *runtime > 7 || !valid_model(get(*engine, "model"))) return false;
  const json* ctx = get(value, "index_context");
  if (!ctx || !ctx->is_object()) return false;
  const json* beats = get(*ctx, "beats_seconds");
  const json* fit = get(*ctx, "tempo_fit");
  const json* energy = get(*ctx, "transient_energy");
  if (!beats || !fit || !energy) return false;
  auto minimum = number(get(*beats, "minimum"));
  auto origin = number(get(*energy, "origin_seconds"));
  auto fps = number(get(*energy, "frames_per_second"));
  // The 100 frames per second required here is the same rate valid_result uses to compute the
  // transient_energy length, so the two must change together.
  if (!text_is(get(*beats, "clock"), kClock) || !minimum || *minimum != 0 || !text_is(get(*fit, "clock"), kClock) ||
      !text_is(get(*fit, "beat_indices_address"), "result.tempo_fit_beats_seconds") ||
      !is_true(get(*fit, "leading_negative_context_allowed")) || !text_is(get(*energy, "clock"), kClock) ||
      !origin || *origin != 0 || !fps || *fps != 100) {
    return false;
  }
  return valid_result(get(value, "result"));
}

}  // namespace categorical_result
