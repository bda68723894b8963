// The rekordbox XML collection: one document holding every track of a set
// with its file facts, tempo, key, energy and tempo map, and one playlist in
// set order; and the update of rekordbox's imported-library setting.
//
// Tempo maps come from exactly one source: the rhythm result, the
// categorical result (fixed grid, selected tempo curve, or fitted tempo
// sections), or the track's BPM and first beat. A BPM the user set by hand
// is never replaced by an analysed tempo. A record that cannot be used
// gives the track no tempo entries; it never fails the export.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dj_permissions.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"
#include "key/camelot.hpp"
#include "tags/tag_reader.hpp"
#include "tempo/zelto_rhythm.hpp"
#include "writers/exports.hpp"

namespace exports {

namespace fs = std::filesystem;

namespace {

// A record that the categorical routes decline: the result is no entries.
struct Refuse {};

// One shared JSON null that lookups return by reference for an absent key, so the reference stays
// valid after the call. A caller that gets it cannot tell an absent key from one whose value is
// null; where that matters the code asks has() first.
const Record kNull = nullptr;

// The value under `key`, null when absent; Refuse when `m` is not a mapping.
const Record& opt(const Record& m, const char* key) {
  // Nested calls depend on this throw: when an outer key is absent the inner call receives null,
  // which is no mapping, and the whole record is declined.
  if (!m.is_object()) throw Refuse{};
  auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}
// The value under `key`; Refuse when absent.
const Record& req(const Record& m, const char* key) {
  if (!m.is_object()) throw Refuse{};
  auto it = m.find(key);
  if (it == m.end()) throw Refuse{};
  return *it;
}
// Unlike opt and req it does not throw, and it answers true for a key that is present with a null
// value. It also guards the const operator[] reads in this file, which need the key to exist.
bool has(const Record& m, const char* key) { return m.is_object() && m.contains(key); }

// Judged by how the number is stored, not by its value: 4 passes and 4.0 does not.
bool is_int(const Record& v) { return v.is_number_integer(); }
// Compares by value, so a version written as 1 or as 1.0 passes; a boolean or a text does not.
bool equals_number(const Record& v, double x) { return v.is_number() && v.get<double>() == x; }
bool is_true(const Record& v) { return v.is_boolean() && v.get<bool>(); }

// The test for equality comes first because two equal infinities differ by NaN, which would fail
// the second test. A NaN on either side gives false.
bool close_abs(double a, double b, double tol) { return a == b || std::fabs(a - b) <= tol; }
// The allowance is the larger of a share of the bigger magnitude and the fixed floor: with both at
// 1e-7, values near 120 may differ by 1.2e-5, while values near 0.1 still get 1e-7.
bool close_rel(double a, double b, double rel, double tol) {
  return a == b || std::fabs(a - b) <= std::max(rel * std::max(std::fabs(a), std::fabs(b)), tol);
}

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. NaN
// and infinity are refused here because callers convert the result to an integer, which is
// undefined for them.
double round_even(double x) {
  if (!std::isfinite(x)) throw Refuse{};
  return std::nearbyint(x);
}
// Bar positions are counted from a reference beat that may lie later than the one asked about, so
// the dividend can be negative. C++'s own % would give -1 for -1 % 4; here 3 is needed, which
// becomes beat 4 once 1 is added.
std::int64_t fmod_floor(std::int64_t a, std::int64_t n) { return textfmt::floor_mod(a, n); }

std::string real(double x) { return textfmt::format_double(x); }
std::string metro(std::int64_t meter) { return std::to_string(meter) + "/4"; }

// ---- Rules of the categorical record ----

bool digest_ok(const Record& v) {
  // Only the form is checked, 64 lower-case hexadecimal digits; the digest is not compared with
  // anything, and upper-case digits are declined.
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Five parallel arrays, one element per beat, held as pointers into the analysis record. Nothing
// is copied, so the record must outlive this struct.
struct Beats {
  const Record* times;
  const Record* positions;
  const Record* meters;
  const Record* support;
  const Record* meter_support;
};

// R2 to R9.
bool beats_ok(const Beats& b, double duration) {
  // The caller has already made sure that the times are an array of at least two; the other four
  // lists must match its length, since the routes read all five with one index.
  const std::size_t n = b.times->size();
  for (const Record* l : {b.positions, b.meters, b.support, b.meter_support}) {
    if (!l->is_array() || l->size() != n) return false;
  }
  for (const auto& t : *b.times) {
    if (!_export_number(t, 0.0, duration)) return false;
  }
  // Strictly rising times: phase_at's binary search needs the order, and two beats at one time
  // would make the nearest beat ambiguous.
  for (std::size_t i = 1; i < n; ++i) {
    if (!((*b.times)[i].get<double>() > (*b.times)[i - 1].get<double>())) return false;
  }
  for (const auto& m : *b.meters) {
    if (!is_int(m)) return false;
    const auto v = m.get<std::int64_t>();
    // 0 is accepted as a meter here, but the code that reads a bar position out of a beat skips it
    // and takes only 3 or 4.
    if (v != 0 && v != 3 && v != 4) return false;
  }
  for (const auto& p : *b.positions) {
    if (!is_int(p)) return false;
    const auto v = p.get<std::int64_t>();
    if (v < 0 || v > 4) return false;
  }
  // A position may not exceed its own meter: position 4 in a 3-beat bar fails the record, while a
  // beat of meter 0 may carry any position from 0 to 4.
  for (std::size_t i = 0; i < n; ++i) {
    const auto m = (*b.meters)[i].get<std::int64_t>();
    if (m > 0 && (*b.positions)[i].get<std::int64_t>() > m) return false;
  }
  for (const Record* l : {b.support, b.meter_support}) {
    for (const auto& s : *l) {
      if (!_export_number(s, 0.0)) return false;
    }
  }
  // Beats with zero support are allowed among the others, but with fewer than two supported beats
  // the whole record is declined.
  std::size_t supported = 0;
  for (const auto& s : *b.support) supported += s.get<double>() > 0 ? 1 : 0;
  return supported >= 2;
}

// Gives the meter and bar position of the beat that lies at `observed`, or nothing when no
// supported beat is there. With beats at 0.5, 1.0 and 1.5 and `observed` 1.0, the search stops at
// index 1; if that beat has meter 4 and position 3, the result is Metro 4/4 and Battito 3. The
// times must be sorted and the five lists equally long.
TempoEntry phase_at(const Beats& b, double observed) {
  const Record& times = *b.times;
  const std::size_t n = times.size();
  std::size_t lo = 0;
  std::size_t hi = n;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (times[mid].get<double>() < observed) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::optional<std::size_t> nearest;
  // The nearest beat is either the last one before `observed` or the first one not before it. The
  // value n stands for a missing neighbour at either end and is skipped, so an empty list leaves
  // no candidate.
  for (std::size_t c : {lo == 0 ? n : lo - 1, lo}) {
    if (c >= n) continue;
    if (!nearest || std::fabs(times[c].get<double>() - observed) < std::fabs(times[*nearest].get<double>() - observed)) {
      nearest = c;
    }
  }
  TempoEntry out;
  if (!nearest) return out;
  const std::size_t i = *nearest;
  // This is a lookup of a known beat, not a search for a close one: the tolerance of a microsecond
  // only absorbs rounding.
  if (std::fabs(times[i].get<double>() - observed) > 1e-6) return out;
  if ((*b.support)[i].get<double>() <= 0 || (*b.meter_support)[i].get<double>() <= 0) return out;
  const auto meter = (*b.meters)[i].get<std::int64_t>();
  if (meter != 3 && meter != 4) return out;
  out.emplace_back("Metro", metro(meter));
  const auto position = (*b.positions)[i].get<std::int64_t>();
  // A position of 0 leaves the meter in place and omits Battito.
  if (position >= 1 && position <= meter) out.emplace_back("Battito", std::to_string(position));
  return out;
}

// A missing list throws Refuse at once. A list that is present but null or of another type gets
// through here and is caught by the array tests that follow in categorical_entries and beats_ok.
Beats beats_of(const Record& native) {
  return {&req(native, "beats_seconds"), &req(native, "beat_positions"), &req(native, "meters"),
          &req(native, "beat_support"), &req(native, "meter_support")};
}

// Route 1: one entry at the start of the fixed grid.
std::vector<TempoEntry> fixed_route(const Record& native, const Beats& beats, double bpm, double duration) {
  // The selected candidate wins whenever its key is present. If its value is null the result is no
  // entries, without falling back to the other candidate.
  const Record& fixed = has(native, "selected_fixed_grid_candidate") ? native["selected_fixed_grid_candidate"]
                                                                     : req(native, "fixed_grid_candidate");
  if (fixed.is_null()) return {};
  const Record& anchor_v = req(fixed, "anchor_seconds");
  const Record& bpm_v = req(fixed, "bpm");
  const Record& first_bar_v = req(fixed, "first_bar_seconds");
  if (!_export_number(anchor_v) || !_export_number(bpm_v, 20.0, 300.0)) return {};
  const double anchor = anchor_v.get<double>();
  const double fixed_bpm = bpm_v.get<double>();
  // The grid must carry the very BPM of the record, which categorical_entries has already matched
  // to the track's; otherwise the exported grid and the track's BPM would disagree.
  if (!close_abs(fixed_bpm, bpm, 1e-7)) return {};
  const Record& matched = opt(fixed, "matched_beats");
  // An absent count arrives as null and fails the integer test, so it declines the grid just as a
  // count below 2 does.
  if (!is_int(matched) || matched.get<std::int64_t>() < 2) return {};
  const Record& support = opt(fixed, "fixed_support");
  if (!_export_number(support, 0.0, 1.0) || !(support.get<double>() > 0)) return {};
  const double period = 60.0 / fixed_bpm;
  std::optional<double> first_bar;
  if (!first_bar_v.is_null()) {
    if (!_export_number(first_bar_v)) return {};
    first_bar = first_bar_v.get<double>();
    // The first bar must fall on a beat of the grid. At 120 BPM the period is 0.5 s: with the
    // anchor at 0.1, a first bar at 1.1 is 2 beats away and passes, while 1.2 gives 2.4 - 0.2 =
    // 2.2 beats and is declined.
    const double q = (*first_bar - anchor) / period;
    if (!close_abs(q, round_even(q), 1e-6)) return {};
  }
  // A grid anchored before the audio is moved forward by whole beats to its first beat at or after
  // 0. With the anchor at -0.7 and a period of 0.5 the quotient is 1.4, the offset 2 and the start
  // 0.3. An anchor at or after 0 gives offset 0 and is itself the start.
  const double ceil_v = std::ceil(-anchor / period);
  if (!std::isfinite(ceil_v)) throw Refuse{};
  const auto offset = static_cast<std::int64_t>(std::max(0.0, ceil_v));
  const double start = anchor + static_cast<double>(offset) * period;
  if (!_export_number(Record(start), 0.0, duration)) return {};
  TempoEntry entry{{"Inizio", real(start)}, {"Bpm", real(fixed_bpm)}};
  // Replaces a value already in the entry instead of adding a second one: Metro can be set more
  // than once on the way through the loop below, and each attribute must appear once, in the order
  // it was first added.
  auto set = [&entry](const std::string& key, const std::string& value) {
    for (auto& kv : entry) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    entry.emplace_back(key, value);
  };
  const bool explicit_meter = has(fixed, "beats_per_bar");
  const Record& fixed_meter = opt(fixed, "beats_per_bar");
  if (explicit_meter) {
    // A meter that is present but null ends here with start and BPM alone. Only when the key is
    // absent may the meter be taken from the observed beats further down.
    if (fixed_meter.is_null()) return {entry};
    if (!is_int(fixed_meter) || (fixed_meter.get<std::int64_t>() != 3 && fixed_meter.get<std::int64_t>() != 4)) {
      return {};
    }
    const auto m = fixed_meter.get<std::int64_t>();
    set("Metro", metro(m));
    if (first_bar) {
      // With both meter and first bar known, the position at the start is pure arithmetic. For a
      // start of 0.1, a first bar at 1.1, a period of 0.5 and meter 4, the start is beat -2, which
      // wraps to 2 and gives Battito 3.
      const auto beat = static_cast<std::int64_t>(round_even((start - *first_bar) / period));
      set("Battito", std::to_string(fmod_floor(beat, m) + 1));
      return {entry};
    }
  }
  const std::size_t n = beats.times->size();
  // Looks for the first observed beat that can tell where the bar begins. With a stated meter this
  // is reached only when the first bar is unknown.
  for (std::size_t i = 0; i < n; ++i) {
    const double observed = (*beats.times)[i].get<double>();
    const auto position = (*beats.positions)[i].get<std::int64_t>();
    const auto meter = (*beats.meters)[i].get<std::int64_t>();
    const double weight = (*beats.support)[i].get<double>();
    const double bar_weight = (*beats.meter_support)[i].get<double>();
    if (!(weight > 0 && bar_weight > 0 && (meter == 3 || meter == 4) && position >= 1 && position <= meter)) continue;
    if (explicit_meter && meter != fixed_meter.get<std::int64_t>()) continue;
    const auto index = static_cast<std::int64_t>(round_even((observed - anchor) / period));
    // The observed beat must lie within 17.5% of a period of its nearest grid beat, 0.0875 s at
    // 120 BPM; one further off says nothing reliable about the grid's beat numbers.
    if (std::fabs(observed - (anchor + static_cast<double>(index) * period)) >= 0.175 * period) continue;
    set("Metro", metro(meter));
    // Without a first bar, the position is counted back from this beat to the start. If the beat
    // at grid index 5 has position 2 in a 4-beat bar and the offset is 0, then 1 + 0 - 5 = -4
    // wraps to 0 and the start is Battito 1.
    if (!first_bar) {
      set("Battito", std::to_string(fmod_floor(position - 1 + offset - index, meter) + 1));
      break;
    }
    const auto bar_pos = static_cast<std::int64_t>(round_even((observed - *first_bar) / period));
    // When the first bar is known, this beat counts only if its own position agrees with it. On a
    // mismatch the search goes on and the Metro just set stays until a later beat replaces it.
    if (fmod_floor(bar_pos, meter) + 1 != position) continue;
    const auto at_start = static_cast<std::int64_t>(round_even((start - *first_bar) / period));
    set("Battito", std::to_string(fmod_floor(at_start, meter) + 1));
    break;
  }
  // When no beat settled the position, the entry still goes out without Battito, with Metro if one
  // was set on the way.
  return {entry};
}

// Route 3: one entry per fitted tempo section.
std::vector<TempoEntry> fit_route(const Record& payload, const Record& native, const Beats& beats, double duration) {
  // The section and knot indices count beats of tempo_fit_beats_seconds, not of beats_seconds. The
  // record must say so in this address, because indices into the other list would pick the wrong
  // beats. A missing outer mapping throws Refuse.
  const Record& address = opt(opt(opt(payload, "index_context"), "tempo_fit"), "beat_indices_address");
  if (!(address.is_string() && address.get<std::string>() == "result.tempo_fit_beats_seconds")) return {};
  const Record& context = req(native, "tempo_fit_beats_seconds");
  const Record& fit = req(native, "tempo_fit");
  const Record& fitted = req(fit, "fitted_beat_seconds");
  const Record& sections = req(fit, "sections");
  const Record& knots = req(fit, "knot_indices");
  const Record& knot_times = req(fit, "knot_seconds");
  if (!context.is_array() || context.size() < 2) return {};
  // The two lists are parallel: `context` holds the beat times the fit was given and `fitted` the
  // times it moved them to, so index i is the same beat in both.
  if (!fitted.is_array() || fitted.size() != context.size()) return {};
  if (!sections.is_array() || sections.empty()) return {};
  if (!knots.is_array() || !knot_times.is_array() || knots.size() < 2 || knots.size() != knot_times.size()) return {};
  const auto count = static_cast<std::int64_t>(context.size());
  // The range is checked before anything else because the indices are used below to read `fitted`
  // directly.
  for (const auto& k : knots) {
    if (!is_int(k) || k.get<std::int64_t>() < 0 || k.get<std::int64_t>() >= count) return {};
  }
  for (const auto& t : knot_times) {
    if (!_export_number(t)) return {};
  }
  for (std::size_t i = 1; i < knots.size(); ++i) {
    if (knots[i].get<std::int64_t>() <= knots[i - 1].get<std::int64_t>()) return {};
  }
  for (const Record* l : {&context, &fitted}) {
    for (const auto& t : *l) {
      if (!_export_number(t)) return {};
    }
  }
  for (const Record* l : {&context, &fitted}) {
    for (std::size_t i = 1; i < l->size(); ++i) {
      if (!((*l)[i].get<double>() > (*l)[i - 1].get<double>())) return {};
    }
  }
  // The knot times repeat fitted beat times; any difference beyond 1e-7 s means the parts of the
  // record do not belong together.
  for (std::size_t i = 0; i < knots.size(); ++i) {
    if (!close_abs(fitted[knots[i].get<std::size_t>()].get<double>(), knot_times[i].get<double>(), 1e-7)) return {};
  }
  std::vector<TempoEntry> entries;
  // Lets the first section begin at beat 0. Later ones may start on the beat where the one before
  // ended, or after it, but may not overlap it.
  std::int64_t previous_end = -1;
  for (const auto& section : sections) {
    const Record& left_v = req(section, "start_beat");
    const Record& right_v = req(section, "end_beat");
    const Record& start_v = req(section, "start_seconds");
    const Record& end_v = req(section, "end_seconds");
    const Record& bpm_v = req(section, "bpm");
    if (!is_int(left_v) || !is_int(right_v)) return {};
    const auto left = left_v.get<std::int64_t>();
    const auto right = right_v.get<std::int64_t>();
    if (!(0 <= left && left < right && right < count && left >= previous_end)) return {};
    if (!_export_number(start_v) || !_export_number(end_v)) return {};
    const double start = start_v.get<double>();
    const double end = end_v.get<double>();
    if (!(end > start)) return {};
    if (!_export_number(bpm_v, 20.0, 300.0)) return {};
    const double section_bpm = bpm_v.get<double>();
    const Record& residual_bound = opt(section, "maximum_residual");
    if (!_export_number(residual_bound, 0.0)) return {};
    if (!close_abs(start, fitted[left].get<double>(), 1e-7) || !close_abs(end, fitted[right].get<double>(), 1e-7)) {
      return {};
    }
    // The stated BPM must follow from the section's own length: 16 beats over 8 s must say 120.
    if (!close_rel(section_bpm, 60.0 * static_cast<double>(right - left) / (end - start), 1e-7, 1e-7)) return {};
    const double period = (end - start) / static_cast<double>(right - left);
    double residual = 0;
    // Within a section the fitted beats must be evenly spaced, since one entry can express only
    // one constant tempo. The same pass finds the largest distance between a fitted and an
    // original beat, which may not exceed the bound the section itself states.
    for (std::int64_t i = left; i <= right; ++i) {
      const double grid = start + static_cast<double>(i - left) * period;
      if (!close_abs(fitted[i].get<double>(), grid, 1e-7)) return {};
      residual = std::max(residual, std::fabs(fitted[i].get<double>() - context[i].get<double>()));
    }
    if (residual > residual_bound.get<double>() + 1e-7) return {};
    previous_end = right;
    // Finds the section's first fitted beat at or after 0, because an entry cannot start before
    // the audio. For fitted beats at -0.4, 0.1 and 0.6 it is the second. If all lie before 0, the
    // search ends one past the section's last beat.
    std::int64_t lo = left;
    std::int64_t hi = right + 1;
    while (lo < hi) {
      const std::int64_t mid = (lo + hi) / 2;
      if (fitted[mid].get<double>() < 0.0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const std::int64_t first = lo;
    // Leaves out just this section, not the map: it has no whole beat interval after 0, or it
    // begins past the end of the audio.
    if (first >= right || fitted[first].get<double>() > duration) continue;
    TempoEntry entry{{"Inizio", real(fitted[first].get<double>())}, {"Bpm", real(section_bpm)}};
    if (!is_true(opt(native, "selected_grid_meter_annotations_reset"))) {
      // The phase is looked up at the original time of the beat, not the fitted one, because
      // phase_at accepts only a time that is in the beat list to within a microsecond.
      for (auto& kv : phase_at(beats, context[first].get<double>())) entry.push_back(kv);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Works from the outside in: which engine and model made the record, whether it fits the track,
// then which route its grid takes. An unmet condition gives no entries, either by returning empty
// or by a Refuse that _categorical_export_tempos catches.
std::vector<TempoEntry> categorical_entries(const Record& payload, const Record& track) {
  if (!payload.is_object()) return {};
  const Record& schema = opt(payload, "schema");
  if (!(schema.is_string() && schema.get<std::string>() == "zelto.categorical-analysis@1")) return {};
  if (!equals_number(opt(payload, "version"), 1)) return {};
  const Record& source = opt(payload, "source");
  if (!(source.is_string() && source.get<std::string>() == "audio")) return {};
  if (!is_true(opt(payload, "complete"))) return {};
  if (!equals_number(opt(payload, "sample_rate"), 44100)) return {};
  const Record& engine = req(payload, "engine");
  const Record& native = req(payload, "result");
  if (!engine.is_object() || !native.is_object()) return {};
  const Record& identity = opt(engine, "model");
  if (!identity.is_object()) return {};
  const Record& name = opt(engine, "name");
  if (!(name.is_string() && name.get<std::string>() == "zelto-categorical-v1")) return {};
  const Record& origin = opt(identity, "origin");
  if (!(origin.is_string() && origin.get<std::string>() == "trained-own")) return {};
  if (!is_true(opt(identity, "trained"))) return {};
  if (!equals_number(opt(identity, "feature_revision"), 2)) return {};
  if (!has(identity, "model_sha256") || !digest_ok(identity["model_sha256"])) return {};
  if (!has(identity, "manifest_sha256") || !digest_ok(identity["manifest_sha256"])) return {};
  const Record& bpm_v = req(native, "bpm");
  const Record& duration_v = req(native, "coverage_seconds");
  if (!_export_number(bpm_v, 20.0, 300.0)) return {};
  const Record& track_bpm = opt(track, "bpm");
  if (!_export_number(track_bpm, 20.0, 300.0)) return {};
  const double bpm = bpm_v.get<double>();
  // The record applies only while the track still has the BPM that was analysed: a track at 128.01
  // with a record at 128 gets nothing from it.
  if (!close_abs(track_bpm.get<double>(), bpm, 1e-7)) return {};
  if (!_export_number(duration_v, 0.001)) return {};
  const double duration = duration_v.get<double>();
  if (!opt(native, "inconclusive_reason").is_null()) return {};
  // The key must be there and must not be 0; a null value passes this test.
  if (!has(native, "family_factor") || equals_number(native["family_factor"], 0)) return {};
  const Record& mode_v = req(req(native, "grid_mode"), "mode");
  if (!mode_v.is_string()) return {};
  const std::string mode = mode_v.get<std::string>();
  if (mode != "fixed" && mode != "flexible") return {};
  // Taken before the beat lists are read, so a record with a curve does not need them. When the
  // key is present the curve decides alone: an unusable one gives no entries and does not fall
  // through to the fitted sections.
  if (mode == "flexible" && has(native, "selected_tempo_curve")) {
    return _selected_curve_export_tempos(native["selected_tempo_curve"], bpm_v, duration_v);
  }
  const Beats beats = beats_of(native);
  // Must come before beats_ok, which takes the number of beats from this list and reads it as an
  // array.
  if (!beats.times->is_array() || beats.times->size() < 2) return {};
  if (!beats_ok(beats, duration)) return {};
  if (mode == "fixed") return fixed_route(native, beats, bpm, duration);
  return fit_route(payload, native, beats, duration);
}

// ---- Rhythm route ----

std::vector<TempoEntry> rhythm_entries(const Record& rhythm, const Record& track, bool manual, bool categorical) {
  // These direct reads need the keys to exist; the caller has run valid_rhythm on the record
  // first.
  const Record& tempo_map = rhythm["tempo_map"];
  const Record& beats = rhythm["beats"];
  if (manual && rhythm["grid_mode"] == "fixed") {
    const double track_bpm = track["bpm"].get<double>();
    for (const auto& segment : tempo_map) {
      // On a fixed grid every segment must agree with the user's BPM to within half a unit of the
      // second decimal, the precision written below. For a track at 128, a segment at 128.004
      // passes and one at 128.01 drops the whole map.
      if (!(std::fabs(segment["bpm"].get<double>() - track_bpm) <= 0.005)) return {};
    }
  }
  const Record meter = rhythm.contains("meter") ? rhythm["meter"] : Record(nullptr);
  std::vector<TempoEntry> entries;
  for (const auto& segment : tempo_map) {
    const double start = segment["start"].get<double>();
    // Takes the bar position from the beat nearest the segment's start; on a tie the earlier beat
    // stays.
    std::size_t best = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) {
      if (std::fabs(beats[i]["time"].get<double>() - start) < std::fabs(beats[best]["time"].get<double>() - start)) {
        best = i;
      }
    }
    const Record& beat_in_bar = beats[best].contains("beat_in_bar") ? beats[best]["beat_in_bar"] : kNull;
    TempoEntry entry{{"Inizio", fixed_text(start, 4)}, {"Bpm", fixed_text(segment["bpm"].get<double>(), 2)}};
    // A track that also has a categorical record gets only the meter and position the rhythm
    // states. Any other track gets 4/4 and beat 1 where they are missing or 0.
    if (categorical) {
      if (!meter.is_null()) {
        entry.emplace_back("Metro", metro(meter.get<std::int64_t>()));
        if (!beat_in_bar.is_null()) entry.emplace_back("Battito", std::to_string(beat_in_bar.get<std::int64_t>()));
      }
    } else {
      const std::int64_t m = meter.is_null() || meter.get<std::int64_t>() == 0 ? 4 : meter.get<std::int64_t>();
      const std::int64_t b =
          beat_in_bar.is_null() || beat_in_bar.get<std::int64_t>() == 0 ? 1 : beat_in_bar.get<std::int64_t>();
      entry.emplace_back("Metro", metro(m));
      entry.emplace_back("Battito", std::to_string(b));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::string fixed_text(double value, int decimals) {
  // Room for the largest double, which has 309 digits before the point, plus a sign and up to 200
  // decimals; snprintf would cut a longer text off instead of writing past the end.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

TempoEntry categorical_phase_at(const Record& native, double observed) {
  // Refuse is local to this file's unnamed namespace, so no caller outside could catch it by type;
  // it becomes an empty entry here.
  try {
    return phase_at(beats_of(native), observed);
  } catch (const Refuse&) {
    return {};
  }
}

std::vector<TempoEntry> _categorical_export_tempos(const Record& track) {
  if (!track.is_object()) return {};
  // These lookups stand outside the try block and cannot throw Refuse, because the track has just
  // been shown to be a mapping.
  const Record& payload = opt(track, "categorical");
  const Record& source = opt(track, "bpm_source");
  if (!(source.is_string() && source.get<std::string>() == "audio")) return {};
  // Any review note on the BPM, like a source other than audio, rules the analysed tempo out.
  if (!opt(track, "bpm_review").is_null()) return {};
  try {
    return categorical_entries(payload, track);
  } catch (const Refuse&) {
    // A bad record costs the track its tempo entries and nothing more. Besides the refusals this
    // covers values of a type the JSON library cannot convert and domain errors from the helpers.
    return {};
  } catch (const nlohmann::json::exception&) {
    return {};
  } catch (const std::domain_error&) {
    return {};
  }
}

std::vector<TempoEntry> _selected_curve_export_tempos(const Record& curve, const Record& bpm_v, const Record& duration_v) {
  // Once the curve is known to be a mapping the lookups below cannot throw Refuse, so this
  // function can be called without a try block.
  if (!curve.is_object() || !_export_number(bpm_v) || !_export_number(duration_v)) return {};
  const double bpm = bpm_v.get<double>();
  const double duration = duration_v.get<double>();
  const Record& tpb = opt(curve, "ticks_per_beat");
  if (!is_int(tpb) || tpb.get<std::int64_t>() != 960) return {};
  const Record& anchor = opt(curve, "anchor_seconds");
  if (!_export_number(anchor)) return {};
  const Record& points = opt(curve, "points");
  if (!points.is_array() || points.empty()) return {};
  const Record& numerator = opt(curve, "meter_numerator");
  const Record& denominator = opt(curve, "meter_denominator");
  // The meter is optional, but its two halves come together or not at all.
  if (numerator.is_null() != denominator.is_null()) return {};
  if (!numerator.is_null() && !(is_int(numerator) && is_int(denominator) && numerator.get<std::int64_t>() > 0 &&
                                denominator.get<std::int64_t>() > 0)) {
    return {};
  }
  // At 120 BPM a beat of 960 ticks lasts 0.5 s, so one tick is about 0.00052 s.
  auto seconds_per_tick = [](double b) { return 60.0 / b / 960.0; };
  std::optional<std::size_t> zero;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Record& p = points[i];
    if (!p.is_object() || !is_int(opt(p, "tick")) || !_export_number(opt(p, "time_seconds")) ||
        !_export_number(opt(p, "bpm"), 20.0, 300.0)) {
      return {};
    }
    const auto tick = p["tick"].get<std::int64_t>();
    const double observed = p["time_seconds"].get<double>();
    if (i > 0) {
      const Record& before = points[i - 1];
      const auto before_tick = before["tick"].get<std::int64_t>();
      const double before_time = before["time_seconds"].get<double>();
      // The tempo is constant from one point to the next, so each time must follow from the point
      // before. From tick 0 at 0 s and 120 BPM, tick 3840 is four beats on and must lie at 2.0 s.
      // Ticks and times must both rise.
      const double expected =
          before_time + static_cast<double>(tick - before_tick) * seconds_per_tick(before["bpm"].get<double>());
      if (tick <= before_tick || observed <= before_time ||
          std::fabs(observed - expected) > std::max(1e-7 * std::max(std::fabs(observed), std::fabs(expected)), 1e-7)) {
        return {};
      }
    }
    // Ticks rise strictly, so at most one point can match. It must sit at the anchor and carry the
    // record's BPM, which ties the curve to the value the track shows.
    if (tick == 0) zero = i;
  }
  if (!zero) return {};
  const Record& z = points[*zero];
  if (std::fabs(z["time_seconds"].get<double>() - anchor.get<double>()) > 1e-7 ||
      std::fabs(z["bpm"].get<double>() - bpm) > 1e-7) {
    return {};
  }
  std::vector<TempoEntry> entries;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto tick = points[i]["tick"].get<std::int64_t>();
    double start = points[i]["time_seconds"].get<double>();
    const double point_bpm = points[i]["bpm"].get<double>();
    std::int64_t public_tick = tick;
    // A point before the audio is moved to the first whole beat at or after 0. For tick 0 at -0.3
    // s and 120 BPM, 0.3 s is 576 ticks or 0.6 beats, rounded up to 1: the entry starts at tick
    // 960 and 0.2 s. Rounding the tick itself keeps the start on a beat even when the point is
    // between beats.
    if (start < 0) {
      const double spt = seconds_per_tick(point_bpm);
      const double beats = std::ceil((static_cast<double>(tick) - start / spt) / 960.0);
      if (!std::isfinite(beats)) continue;
      public_tick = static_cast<std::int64_t>(beats) * 960;
      start = start + spt * static_cast<double>(public_tick - tick);
    }
    // A point holds until the next one, or to the end of the audio. If the move above carried its
    // start to or past that end, nothing is left of it and it is skipped.
    const double end = i + 1 < points.size() ? points[i + 1]["time_seconds"].get<double>() : duration;
    if (!_export_number(Record(start), 0.0, duration) || start >= end) continue;
    TempoEntry entry{{"Inizio", real(start)}, {"Bpm", real(point_bpm)}};
    if (!numerator.is_null()) {
      const auto num_v = numerator.get<std::int64_t>();
      const auto den_v = denominator.get<std::int64_t>();
      entry.emplace_back("Metro", std::to_string(num_v) + "/" + std::to_string(den_v));
      // A whole note is 3840 ticks, so a beat of the meter's denominator is 3840 / den_v ticks. In
      // 6/8 at tick 2400: 2400 * 8 / 3840 = 5, which is beat 6. Multiplying first keeps the test
      // exact, and a start that is not on such a beat gets no Battito.
      const std::int64_t product = public_tick * den_v;
      if (product % 3840 == 0) {
        entry.emplace_back("Battito", std::to_string(textfmt::floor_mod(product / 3840, num_v) + 1));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<TempoEntry> _rekordbox_tempo_entries(const Record& track) {
  const Record& rhythm = track.contains("rhythm") ? track["rhythm"] : kNull;
  const Record& source = track.contains("bpm_source") ? track["bpm_source"] : kNull;
  // A pending review of the BPM counts as manual, whatever the source says.
  const bool manual = (source.is_string() && source.get<std::string>() == "manual") ||
                      (track.contains("bpm_review") && !track["bpm_review"].is_null());
  const bool categorical = track.contains("categorical") && !track["categorical"].is_null();
  const Record& bpm = track.contains("bpm") ? track["bpm"] : kNull;
  if (manual && !_export_number(bpm, 20.0, 300.0)) return {};
  // A rhythm is used when the track has neither a manual BPM nor a categorical record, or when the
  // BPM is manual and the rhythm was made by hand too. An analysed rhythm on a manual track is
  // passed over.
  if (!rhythm.is_null() && zelto_rhythm::valid_rhythm(rhythm) &&
      ((!categorical && !manual) || (manual && rhythm["source"] == "manual"))) {
    return rhythm_entries(rhythm, track, manual, categorical);
  }
  // For a manual track this gives nothing, since that function itself declines a source other than
  // audio and any review note.
  if (categorical) return _categorical_export_tempos(track);
  // A manual track does not reach the plain fallback below either.
  if (manual) return {};
  const Record& first_beat = track.contains("first_beat") ? track["first_beat"] : kNull;
  // The last resort assumes one steady tempo with the first beat as the start of a 4/4 bar: BPM
  // 124 and first beat 0.35 become Inizio 0.350 and Bpm 124.00. A first beat of 0 is valid, a BPM
  // of 0 is not.
  if (_export_number(bpm, 0.0) && bpm.get<double>() > 0 && _export_number(first_beat, 0.0)) {
    return {{{"Inizio", fixed_text(first_beat.get<double>(), 3)},
             {"Bpm", fixed_text(bpm.get<double>(), 2)},
             {"Metro", "4/4"},
             {"Battito", "1"}}};
  }
  return {};
}

// ---- The collection -------------------------------------------------------------------------

namespace {

// A Windows path with forward slashes, as rekordbox writes its paths. On the
// other platforms a backslash is an ordinary character of a file name and
// stays (percent-encoded in a Location), so the path names the same file.
std::string forward_slashes(std::string path) {
  if (platform::is_windows()) std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::string rekordbox_location(const std::string& path) {
  const std::string p = forward_slashes(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, and the shift below
  // indexes kHex. Each byte outside the listed set is escaped by itself, so a space becomes %20
  // and a UTF-8 ñ becomes %C3%B1.
  for (unsigned char c : p) {
    if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~' || c == '/' || c == ':') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  // A path that starts with a drive letter has no leading slash, so the prefix supplies it; one
  // that starts at the root brings its own.
  return (encoded.find(':') != std::string::npos ? "file://localhost/" : "file://localhost") + encoded;
}

namespace {

std::string kind_of(const std::string& path) {
  // A backslash separates folders only on Windows; elsewhere it may be part of the name.
  const std::size_t slash = path.find_last_of(platform::is_windows() ? "/\\" : "/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // Dots at the start of a name do not begin an extension: ".wav" has none and is reported as MP3
  // File, the answer for every unknown extension as well.
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "MP3 File";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".wav") return "WAV File";
  if (ext == ".flac") return "FLAC File";
  if (ext == ".aiff" || ext == ".aif") return "AIFF File";
  if (ext == ".m4a") return "M4A File";
  if (ext == ".ogg") return "OGG File";
  if (ext == ".wma") return "WMA File";
  return "MP3 File";
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Only absence is an error; a key with a null value passes and the caller judges its type. Unlike
// unusable tempo data this ends the whole export, and since the document is written last, no file
// has been made by then.
const Record& required_entry(const Record& track, const char* key) {
  if (!track.is_object()) throw ValueError("Una canción del set no es un registro válido.");
  auto it = track.find(key);
  if (it == track.end()) throw ValueError(std::string("Falta el dato ") + key + " en una canción del set.");
  return *it;
}

// The defaults are what a track is exported with when its audio file cannot be read.
struct AudioFacts {
  std::int64_t seconds = 0;
  std::int64_t bitrate = 0;
  std::int64_t sample_rate = 44100;
};

AudioFacts audio_facts(const std::string& path) {
  AudioFacts facts;
  try {
    tagreader::ReadOptions options;
    options.read_length = true;
    const auto file = tagreader::read_file(path, options);
    if (!file) return facts;
    // Filled apart from `facts`, so a failure in the middle returns the plain defaults and not a
    // mixture.
    AudioFacts read;
    // Whole seconds, cut and not rounded: 245.9 becomes 245.
    if (file->length_seconds) read.seconds = static_cast<std::int64_t>(std::trunc(*file->length_seconds));
    read.bitrate = file->bitrate_kbps.value_or(0);
    read.sample_rate = file->sample_rate.value_or(44100);
    return read;
  } catch (const std::exception&) {
    return facts;
  }
}

}  // namespace

std::string export_rekordbox_xml(const std::vector<Record>& tracks, const std::string& folder,
                                 const std::string& playlist_name) {
  // Refuses a bad name before any audio file is opened.
  validate_export_name(playlist_name);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("DJ_PLAYLISTS");
  root.append_attribute("Version") = "1.0.0";
  pugi::xml_node product = root.append_child("PRODUCT");
  product.append_attribute("Name") = "Zelto Key";
  product.append_attribute("Version") = "0.9.0";
  product.append_attribute("Company") = "Dorvik";
  pugi::xml_node collection = root.append_child("COLLECTION");
  // Can be written ahead of the tracks because each pass of the loop adds exactly one or throws;
  // the playlist's count below relies on the same.
  collection.append_attribute("Entries") = std::to_string(tracks.size()).c_str();
  pugi::xml_node playlists = root.append_child("PLAYLISTS");
  pugi::xml_node top = playlists.append_child("NODE");
  top.append_attribute("Type") = "0";
  top.append_attribute("Name") = "ROOT";
  top.append_attribute("Count") = "1";
  pugi::xml_node list_node = top.append_child("NODE");
  list_node.append_attribute("Name") = playlist_name.c_str();
  list_node.append_attribute("Type") = "1";
  list_node.append_attribute("KeyType") = "0";
  list_node.append_attribute("Entries") = std::to_string(tracks.size()).c_str();

  // Read once, so an export that runs past midnight still gives all its tracks one date.
  const std::string date = today();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Record& track = tracks[i];
    const Record& path_v = required_entry(track, "path");
    const Record& title = required_entry(track, "title");
    const Record& camelot_v = required_entry(track, "camelot");
    const Record& energy = required_entry(track, "energy");
    if (!path_v.is_string()) throw ValueError("La ruta de una canción del set no es un texto.");
    if (!title.is_string()) throw ValueError("El título de una canción del set no es un texto.");
    const std::string path = path_v.get<std::string>();
    // The number ties the two halves of the document together: TrackID in the collection and Key
    // in the playlist. It comes from the position in the set, so a file that occurs twice gets two
    // separate entries.
    const std::string id = std::to_string(i + 1);
    // Stays "C" when the code is not a text or is not in the table.
    std::string tonality = "C";
    if (camelot_v.is_string()) {
      const std::string code = camelot_v.get<std::string>();
      for (const auto& [c, musical] : camelot::CAMELOT_TO_MUSICAL) {
        if (c == code) tonality = std::string(musical);
      }
    }
    const AudioFacts facts = audio_facts(path);
    struct stat st {};
    // A file that is missing or cannot be queried gets size 0 and stays in the export.
    const std::int64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    const Record& bpm = track.contains("bpm") ? track["bpm"] : kNull;

    pugi::xml_node t = collection.append_child("TRACK");
    // The texts shown in rekordbox (a title named after a file in Latin-1)
    // as the document can hold them; the Location names the file by its
    // real bytes, percent-encoded.
    auto attr = [&t](const char* name, const std::string& value) {
      t.append_attribute(name) = xml_shown_text(value).c_str();
    };
    attr("TrackID", id);
    attr("Name", title.get<std::string>());
    attr("Artist", "");
    attr("Album", "");
    attr("Genre", "");
    attr("Kind", kind_of(path));
    attr("Size", std::to_string(size));
    attr("TotalTime", std::to_string(facts.seconds));
    attr("DiscNumber", "0");
    attr("TrackNumber", id);
    attr("Year", "");
    // Without a usable BPM the attribute is left out instead of being written as 0.
    if (_export_number(bpm, 0.0)) attr("AverageBpm", value_text(bpm));
    attr("DateAdded", date);
    attr("BitRate", std::to_string(facts.bitrate > 0 ? facts.bitrate : 0));
    attr("SampleRate", std::to_string(facts.sample_rate));
    attr("Comments", "Camelot:" + value_text(camelot_v) + " Energy:" + value_text(energy) + " ZeltoKey");
    attr("PlayCount", "0");
    attr("Rating", "0");
    attr("Location", rekordbox_location(path));
    attr("Remixer", "");
    attr("Tonality", tonality);
    attr("Label", "");
    attr("Mix", "");
    // The entry's keys become the attribute names as they are, in their order; a track with no
    // entries simply has no TEMPO element.
    for (const TempoEntry& entry : _rekordbox_tempo_entries(track)) {
      pugi::xml_node tempo = t.append_child("TEMPO");
      for (const auto& [k, v] : entry) tempo.append_attribute(k.c_str()) = v.c_str();
    }
    list_node.append_child("TRACK").append_attribute("Key") = id.c_str();
  }
  indent_xml(root);
  std::ostringstream out;
  // The declaration is written by hand because printing a node, unlike saving a whole document,
  // does not add one.
  out << "<?xml version='1.0' encoding='utf-8'?>\n";
  // The raw format adds no line breaks or indentation of its own, so the layout is the one
  // prepared by indent_xml.
  root.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  out << "\n";
  return _write_export_bytes(folder, playlist_name, ".xml", out.str(), false);
}

// ---- Imported-library setting -------------------------------------------------------------------

SettingsUpdate _update_rekordbox_settings(const std::string& xml_path) {
  // The outcome is reported in `status`; "refused" and "failed" also carry a message. Every check
  // comes before the first write, so those that stop here leave the settings file untouched.
  SettingsUpdate result;
  // An unset variable becomes an empty text, which the absolute-path test below turns into a
  // refusal.
  const std::string appdata = textfmt::env("APPDATA").value_or("");
  const bool windows = platform::is_windows();
  auto absolute = [windows](const std::string& p) {
    // Accepts a drive followed by a separator, or a network path with two leading backslashes.
    // "C:music" is relative to that drive's current folder and does not pass.
    if (windows) return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.rfind("\\\\", 0) == 0;
    return !p.empty() && p[0] == '/';
  };
  const std::string sep = windows ? "\\" : "/";
  result.settings_path = appdata + (appdata.empty() ? "" : sep) + "Pioneer" + sep + "rekordbox6" + sep +
                         "rekordbox3.settings";
  // A relative folder would be resolved against the working directory and could lead to some other
  // file.
  if (!absolute(appdata)) {
    result.status = "refused";
    result.message = "APPDATA is not an absolute folder; the settings file is not looked for";
    return result;
  }
  if (!absolute(xml_path)) {
    result.status = "refused";
    result.message = "the exported file's path is not absolute";
    return result;
  }
  struct stat st {};
  // lstat describes a link itself, so a link fails the regular-file test below. Otherwise the
  // rename at the end would replace the link and leave the file it points to unchanged.
  if (::lstat(result.settings_path.c_str(), &st) != 0) {
    result.status = "no_settings_file";
    return result;
  }
  try {
    if (rekordbox_is_running()) {
      result.status = "refused";
      result.message = "Cierra Rekordbox para cambiar su configuración.";
      return result;
    }
  } catch (const std::exception& e) {
    // Not being able to tell counts as running.
    result.status = "refused";
    result.message = std::string("No se pudo comprobar si Rekordbox está abierto: ") + e.what();
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.status = "failed";
    result.message = "the settings file is not a regular file";
    return result;
  }
  pugi::xml_document doc;
  // Whitespace, comments and the declaration are kept while parsing, so that the raw save further
  // down gives the rest of the file back with its layout.
  const pugi::xml_parse_result parsed =
      doc.load_file(result.settings_path.c_str(), (pugi::parse_full | pugi::parse_ws_pcdata) & ~pugi::parse_doctype, pugi::encoding_auto);
  if (!parsed) {
    result.status = "failed";
    result.message = std::string("the settings file cannot be read: ") + parsed.description();
    return result;
  }
  pugi::xml_node found;
  // The loop takes one node and stops; any further match keeps its value.
  for (pugi::xpath_node n : doc.select_nodes("//VALUE[@name='bridgeImportedLibraryFile']")) {
    found = n.node();
    break;
  }
  if (!found) {
    result.status = "no_setting";
    return result;
  }
  const std::string value = forward_slashes(xml_path);
  pugi::xml_attribute val = found.attribute("val");
  if (!val) val = found.append_attribute("val");
  val.set_value(value.c_str());
  // The bytes are saved as UTF-8 whatever encoding was detected on loading, so the declaration has
  // to say the same. One that named the old encoding would make a reader misread the file.
  pugi::xml_node decl = doc.first_child();
  if (decl.type() == pugi::node_declaration) {
    if (!decl.attribute("encoding")) decl.append_attribute("encoding");
    decl.attribute("encoding").set_value("UTF-8");
  } else {
    decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  const std::string bytes = out.str();

  // The new content goes to a temporary file beside the settings file and
  // replaces it in one rename, so a failed write never leaves it half written.
  const std::string dir = fs::path(result.settings_path).parent_path().string();
  const std::string temp = dir + "/" + std::string(EXPORT_TEMP_PREFIX) + uuid4_hex() + std::string(TEMP_SUFFIX);
  // It keeps its own permissions, whatever this process's mask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  // `err` keeps the first failure and every later step runs only while it is 0. The rename is
  // therefore reached only after a complete write, sync and close.
  int err = fd < 0 ? errno : dj_permissions::set_mode(fd, st.st_mode & 07777);
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    // The data must be on disk before the rename; after a power cut the settings name could
    // otherwise stand for an empty or partial file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // The descriptor is closed even after a failure, and an error from closing does not hide an
    // earlier one.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0 && ::rename(temp.c_str(), result.settings_path.c_str()) != 0) err = errno;
  // The rename is the last step, so on any failure the settings file still has its old content and
  // only the temporary one has to go.
  if (err != 0) {
    ::unlink(temp.c_str());
    result.status = "failed";
    result.message = std::string("the settings file cannot be written: ") + std::strerror(err);
    return result;
  }
  result.status = "updated";
  return result;
}

}  // namespace exports
