/*
 * Orders track records into a set: a first track is seated, then one scored track follows another
 * until no candidate fits, and the leftovers get a text reason. build_harmonic_set drives an
 * OrderingRun, whose constructor reads the JSON into plain fields, a key relation table and sorted
 * indexes. From there step narrows the pool by direction, searches key and tempo levels, and falls
 * back to a bridge track. The pool, entry index, energy bands and used marks describe the same
 * unplaced tracks, so they change together in seat_first and seat_next. The indexed and plain
 * paths must agree on the choice.
 */
#include "sets/mixsmith.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "core/textfmt.hpp"

namespace mixsmith {

namespace {

using textfmt::floor_mod;

// Level bits of a code seen from another code.
constexpr std::uint8_t kSame = 1;
// A pair of codes can carry several of these bits at once, so tests mask them and do not compare
// for equality. The relation runs from one code to another and is filled from the first code's own
// lists.
constexpr std::uint8_t kPrimary = 2;
constexpr std::uint8_t kExtended = 4;
constexpr std::uint8_t kModulation = 8;
constexpr std::uint8_t kLastResort = 16;
// kSame is left out: a code gets one of these bits when a neighbour list names it, and that
// decides membership in Code::neighbours.
constexpr std::uint8_t kAnyLevel = kPrimary | kExtended | kModulation | kLastResort;

constexpr std::string_view kNoBaseSet = "No se pudo construir el set base";

// An absent set type matches no name, so callers that test the names in turn fall through to their
// default branch.
bool is(const SetType& set_type, std::string_view name) { return set_type && *set_type == name; }

using textfmt::truthy;

// For places that have no track position at hand; OrderingRun::fail raises the same error kind
// with the position in front.
[[noreturn]] void bad_value(std::string_view what) { throw SetBuildError("invalid_track", std::string(what)); }

// Integers and reals both come back as double. Null, text and boolean values throw; they do not
// count as 0.
double number_of(const Record& v, std::string_view what) {
  if (!v.is_number()) bad_value(std::string(what) + " is not a number");
  return v.get<double>();
}

// Text of a value inside a reason: texts as they are, integers in digits,
// reals in their shortest round-trip form with a fraction.
std::string value_text(const Record& v) {
  // Signed and unsigned integers have branches of their own because an unsigned value above the
  // int64 range would not survive a signed read.
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return textfmt::format_double(v.get<double>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::null: return "None";
    default: return textfmt::dump_json(v);
  }
}

// round(x, 6) <= limit and round(x, 6) >= limit, exact on the binary value;
// the decimal rounding runs only where it can change the answer.
bool round6_le(double x, double limit) {
  // Rounding to six places moves x by about 5e-7 at most, so a margin of 1e-6 settles clear cases.
  // With limit 1.5, x = 1.5000004 is within the margin, reaches round_to, becomes 1.5 and passes.
  // From 1e6 upward the shortcut is skipped, since adding 1e-6 to a large double can be lost.
  if (std::fabs(x) < 1e6) {
    if (x + 1e-6 <= limit) return true;
    if (x - 1e-6 > limit) return false;
  }
  return textfmt::round_to(x, 6) <= limit;
}

// Mirror of round6_le with the same margin: 1.1999997 against 1.2 is undecided by the two
// shortcuts, rounds to 1.2 and passes.
bool round6_ge(double x, double limit) {
  if (std::fabs(x) < 1e6) {
    if (x - 1e-6 >= limit) return true;
    if (x + 1e-6 < limit) return false;
  }
  return textfmt::round_to(x, 6) >= limit;
}

// A Camelot code read as a wheel number (mod 12) and a letter: 'A', 'B', or 0
// for any other letter.
struct ParsedCode {
  // The wheel wraps here: 12 is stored as 0, so the step from 12 to 1 is as short as the one from
  // 1 to 2.
  std::int64_t num_mod12;
  char letter;
};

// "8A" gives 8 and 'A'; "12b" gives 0 and 'B'. Empty text, or text whose front part is no integer,
// gives nullopt, which the scores treat as no direction bonus and not as an error.
std::optional<ParsedCode> parse_code(std::string_view code) {
  auto [num_text, last] = textfmt::split_last_codepoint(code);
  if (last.empty()) return std::nullopt;
  auto num = textfmt::parse_int(num_text);
  if (!num) return std::nullopt;
  const std::string up = textfmt::to_upper(last);
  // An unknown letter still leaves the number usable: the wheel distance can earn its bonus while
  // the letter tests cannot match 0.
  const char letter = up == "A" ? 'A' : up == "B" ? 'B' : 0;
  return ParsedCode{floor_mod(*num, 12), letter};
}

double direction_score(const std::optional<ParsedCode>& cur, const std::optional<ParsedCode>& cand, bool rising,
                       bool falling) {
  // Lower scores win, so a bonus is negative. The wheel distance below lies in -6..5: from 11 to 1
  // it is (1 - 11 + 18) % 12 - 6 = 2, and from 1 to 11 it is -2.
  if (!cur || !cand) return 0.0;
  // Both numbers are already 0..11, so one shift into 0..23 keeps % non-negative.
  const std::int64_t diff = (cand->num_mod12 - cur->num_mod12 + 18) % 12 - 6;
  double bonus = 0.0;
  // Two steps up the wheel pay off while the energy arc rises, two steps down while it falls.
  // Other distances, and a flat arc, give nothing.
  if (diff == 2 && rising) {
    bonus -= 1.5;
  } else if (diff == -2 && falling) {
    bonus -= 1.5;
  }
  // The letter change is judged apart from the number and adds up with it, so a move from 8A to
  // 10B on a rising arc earns -2.0, the largest bonus.
  if (cur->letter == 'A' && cand->letter == 'B' && rising) {
    bonus -= 0.5;
  } else if (cur->letter == 'B' && cand->letter == 'A' && falling) {
    bonus -= 0.5;
  }
  return bonus;
}

// bpm, bpm/2 or bpm*2, whichever is nearest ref; bpm itself on a tie.
inline double nearest_octave(double bpm, double ref) {
  // Zero has no octave to fold: half and twice 0 are 0, and a zero reference says nothing about
  // which octave to take.
  if (bpm == 0.0 || ref == 0.0) return bpm;
  double best = bpm;
  // The comparisons are strict, so on equal distance the earlier choice stays: bpm, then half,
  // then twice. For bpm 64 and ref 128 the distances are 64, 96 and 0, and 128 is returned.
  double best_d = std::fabs(bpm - ref);
  const double half = bpm / 2.0;
  if (std::fabs(half - ref) < best_d) {
    best = half;
    best_d = std::fabs(half - ref);
  }
  const double twice = bpm * 2.0;
  if (std::fabs(twice - ref) < best_d) best = twice;
  return best;
}

// Read once in the OrderingRun constructor. Set, it turns off the tempo index, and with it the
// indexed filter and the bands that depend on it, so that a run takes the plain scans.
std::atomic<bool> g_full_scan{false};

// The arc is compared with its own value 0.05 earlier and has to move by more than 0.2. On the
// default arc at 0.30 the values are about 7.25 and 6.83, so it rises; between 0.50 and 0.80 it
// gains about 0.14 per step and counts as flat.
bool arc_rising(double now, double prev) { return now > prev + 0.2; }
bool arc_falling(double now, double prev) { return now < prev - 0.2; }

// Clamped at the start of the set: at pct 0 both arc readings are equal, so the opening position
// is neither rising nor falling.
double prev_pct(double pct) { return std::max(pct - 0.05, 0.0); }

}  // namespace

// ---- Configuration ----------------------------------------------------------

RunConfig parse_run_config(const nlohmann::ordered_json& config) {
  // Missing keys leave the RunConfig defaults as they are, and so does a configuration that is
  // empty or null. A configuration that is truthy but no object throws.
  RunConfig out;
  if (!truthy(config)) return out;
  if (!config.is_object()) throw SetBuildError("invalid_set_config", "the set configuration is not an object");
  auto number = [&](const char* key, double& field) {
    auto it = config.find(key);
    if (it == config.end()) return;
    // A present value of the wrong kind throws, null included; to get the default the key has to
    // be left out.
    if (!it->is_number()) throw SetBuildError("invalid_set_config", std::string(key) + " is not a number");
    field = it->get<double>();
  };
  auto text = [&](const char* key, std::string& field) {
    auto it = config.find(key);
    if (it == config.end()) return;
    // Unlike a number, a value that is not text does not throw: it replaces the default with empty
    // text. Words are not checked here either, and the run later takes an unknown tolerance word
    // as the normal one.
    field = it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key, bool& field) {
    auto it = config.find(key);
    if (it != config.end()) field = truthy(*it);
  };
  flag("exclude_outliers", out.exclude_outliers);
  number("zone_limit", out.zone_limit);
  number("max_energy_drop", out.max_energy_drop);
  text("bpm_tolerance", out.bpm_tolerance);
  text("modulation_type", out.modulation_type);
  flag("use_crowd_psychology", out.use_crowd_psychology);
  flag("use_danceability", out.use_danceability);
  return out;
}

// ---- Arcs -------------------------------------------------------------------

double energy_arc(const SetType& set_type, double pct) {
  // pct is the position in the set from 0 to 1. The named arcs are straight lines: warmup climbs
  // from 3 to 7, peak from 7.5 to 9.5, closing falls from 7.5 to 3.
  if (is(set_type, "warmup")) return 3.0 + pct * 4.0;
  if (is(set_type, "peak")) return 7.5 + pct * 2.0;
  if (is(set_type, "closing")) return 7.5 - pct * 4.5;
  // The default arc, for "full", unknown names and no set type, has four pieces that meet at their
  // ends: 4 at 0, 6 at 0.15, 8.5 at 0.45, 9.5 at 0.8 and 5 at 1. Changing one piece alone would
  // leave a jump, which arc_rising, arc_falling and energy_limit would read as a sharp move.
  if (pct < 0.15) return 4.0 + (pct / 0.15) * 2.0;
  if (pct < 0.45) return 6.0 + ((pct - 0.15) / 0.3) * 2.5;
  if (pct < 0.8) return 8.5 + (pct - 0.45) / 0.35;
  return 9.5 - ((pct - 0.8) / 0.2) * 4.5;
}

double dance_arc(const SetType& set_type, double pct) {
  // Danceability wanted at pct, built like energy_arc but flatter. The default runs 5.5 at 0, 7 at
  // 0.15, 8 at 0.8 and 6.5 at 1, with its pieces meeting at the same points.
  if (is(set_type, "warmup")) return 5.0 + pct * 2.0;
  if (is(set_type, "peak")) return 7.5;
  if (is(set_type, "closing")) return 7.5 - pct * 2.5;
  if (pct < 0.15) return 5.5 + (pct / 0.15) * 1.5;
  if (pct < 0.8) return 7.0 + (pct - 0.15) / 0.65;
  return 8.0 - ((pct - 0.8) / 0.2) * 1.5;
}

// ---- Tempo entry and exit ---------------------------------------------------

bool positive_number(const Record& value) {
  // Accepts integers and reals. Infinity and NaN are refused so that later ratios and distances
  // stay meaningful.
  if (!value.is_number()) return false;
  const double v = value.get<double>();
  return std::isfinite(v) && v > 0.0;
}

double octave_near(double bpm, double ref) { return nearest_octave(bpm, ref); }

Record octave_near(const Record& bpm, const Record& ref) {
  // A missing, null or zero tempo on either side comes back unchanged, before number_of could
  // throw on null.
  if (!truthy(bpm) || !truthy(ref)) return bpm;
  const double b = number_of(bpm, "tempo");
  const double r = number_of(ref, "tempo");
  // For 64 near 128 the result is the real 128.0; for 127 near 128 the original record is
  // returned.
  const double near = octave_near(b, r);
  if (near == b) return bpm;  // bpm itself keeps its kind (an integer stays one)
  return Record(near);
}

std::pair<double, double> align_tempo_change(double entry, double exit, double bpm) {
  double factor = 1.0;
  double best = std::numeric_limits<double>::infinity();
  // One factor is applied to both tempos, so their ratio is kept. Whichever end lies closest to
  // bpm decides: for 64 and 65 with bpm 128 the best distances are 63, 95.5 and 0, so factor 2
  // gives 128 and 130. The strict comparison prefers factor 1 on a tie.
  for (double f : {1.0, 0.5, 2.0}) {
    const double d = std::min(std::fabs(entry * f - bpm), std::fabs(exit * f - bpm));
    if (d < best) {
      best = d;
      factor = f;
    }
  }
  return {entry * factor, exit * factor};
}

// Yields a pair when the field version matches exactly and both tempos are positive and finite. A
// failed condition gives nullopt, not an error, so the caller can try the next source. The pair is
// moved to the octave of bpm.
std::optional<TempoPair> wendra_tempo_change(const Record& track, const Record& bpm) {
  auto ver = track.find("bpm_ver");
  if (ver == track.end() || !ver->is_number() || ver->get<double>() != WENDRA_BPM_FIELD_VERSION) return std::nullopt;
  auto pair = track.find("tempo_change");
  if (pair == track.end() || !pair->is_array() || pair->size() != 2) return std::nullopt;
  if (!positive_number((*pair)[0]) || !positive_number((*pair)[1])) return std::nullopt;
  auto [entry, exit] =
      align_tempo_change((*pair)[0].get<double>(), (*pair)[1].get<double>(), number_of(bpm, "bpm"));
  return TempoPair{Record(entry), Record(exit)};
}

namespace {

// Relative change, so the same threshold works for slow and fast tracks. entry must not be zero;
// the callers pass values that went through positive_number.
bool one_tempo(double entry, double exit) { return std::fabs(exit / entry - 1) <= TEMPO_CHANGE_MIN_RATIO; }

// The categorical engine's stable sections as (entry, exit), when the shown
// BPM is that engine's own and its sections are long enough.
std::optional<TempoPair> categorical_tempo_change(const Record& track, double bpm) {
  auto cat = track.find("categorical");
  if (cat == track.end() || !cat->is_object()) return std::nullopt;
  auto result = cat->find("result");
  if (result == cat->end() || !result->is_object()) return std::nullopt;
  auto result_bpm = result->find("bpm");
  if (result_bpm == result->end() || !positive_number(*result_bpm)) return std::nullopt;
  // The sections are used when their engine's tempo equals the track's bpm up to rounding noise.
  // Otherwise they describe a tempo other than the one shown. The negated <= also refuses NaN.
  if (!(std::fabs(result_bpm->get<double>() - bpm) <= 1e-07)) return std::nullopt;
  auto grid_mode = result->find("grid_mode");
  if (grid_mode == result->end() || !grid_mode->is_object()) return std::nullopt;
  auto sections = grid_mode->find("stable_sections");
  if (sections == grid_mode->end() || !sections->is_array()) return std::nullopt;
  // One malformed section rejects the whole list. This pass also makes the unchecked reads of the
  // next loop valid.
  for (const auto& s : *sections) {
    if (!s.is_object()) return std::nullopt;
    auto d = s.find("duration");
    auto b = s.find("bpm");
    if (d == s.end() || b == s.end() || !positive_number(*d) || !positive_number(*b)) return std::nullopt;
  }
  const Record* first_entry = nullptr;
  const Record* last_exit = nullptr;
  // The entry is the first section long enough for an entry, the exit the last one long enough for
  // an exit. With lengths that both qualify at the first and third sections, those two are taken
  // and the short one between them is passed over. One long section can fill both roles.
  for (const auto& s : *sections) {
    const double duration = s["duration"].get<double>();
    if (duration >= TEMPO_ENTRY_MIN_SECONDS && !first_entry) first_entry = &s["bpm"];
    if (duration >= TEMPO_EXIT_MIN_SECONDS) last_exit = &s["bpm"];
  }
  if (!first_entry || !last_exit) return std::nullopt;
  // The exit is folded towards the entry before the comparison, so sections of 128 and 64 count as
  // one tempo and not as a change.
  TempoPair out{*first_entry, octave_near(*last_exit, *first_entry)};
  if (one_tempo(out.entry.get<double>(), out.exit.get<double>())) return std::nullopt;
  return out;
}

}  // namespace

// Returns the tempo at which a track is entered and the one at which it is left. In the plain case
// both are its bpm; they differ when the bpm came from audio, has no review entry and a source
// below reports a real change. Tests run from cheap to specific, and a failed one falls back to
// the plain pair.
TempoPair tempo_entry_exit(const Record& track) {
  if (!track.is_object()) bad_value("a track record is not an object");
  // A missing bpm becomes null here and is returned as null in both places. The constructor then
  // stores its kind, and entry or exit_tempo fail when the value is needed.
  const Record bpm = track.contains("bpm") ? track["bpm"] : Record();
  const TempoPair same{bpm, bpm};
  auto source = track.find("bpm_source");
  if (source == track.end() || !source->is_string() || source->get_ref<const std::string&>() != "audio") return same;
  auto review = track.find("bpm_review");
  if (review != track.end() && !review->is_null()) return same;
  if (!positive_number(bpm)) return same;
  if (auto pair = wendra_tempo_change(track, bpm)) {
    // A valid tempo_change pair settles the matter even when it shows no real change: the
    // categorical sections are then not consulted.
    if (one_tempo(pair->entry.get<double>(), pair->exit.get<double>())) return same;
    return *pair;
  }
  if (auto pair = categorical_tempo_change(track, bpm.get<double>())) return *pair;
  return same;
}

// ---- Camelot direction score ------------------------------------------------

double camelot_direction_score(std::optional<std::string_view> cur_cam, std::optional<std::string_view> cand_cam,
                               const SetType& set_type, double pct) {
  // Standalone form of the key bonus used inside base_score_with: it parses the codes and reads
  // the arc itself. Unknown or unreadable codes score 0.
  if (!cur_cam || !cand_cam) return 0.0;
  auto cur = parse_code(*cur_cam);
  auto cand = parse_code(*cand_cam);
  if (!cur || !cand) return 0.0;
  const double now = energy_arc(set_type, pct);
  const double prev = energy_arc(set_type, prev_pct(pct));
  return direction_score(cur, cand, arc_rising(now, prev), arc_falling(now, prev));
}

// ---- Rejection reasons ------------------------------------------------------

SetContext set_context(std::span<const Record> tracks, std::span<const std::size_t> ordered) {
  // Collects what classify_rejection compares against: the lowest and highest bpm of the seated
  // tracks and the camelot codes among them. Tracks with a missing, null or zero bpm do not affect
  // the range.
  SetContext ctx;
  bool any = false;
  for (std::size_t i : ordered) {
    const Record& t = tracks[i];
    if (!t.is_object()) bad_value("a track record is not an object");
    auto bpm = t.find("bpm");
    if (bpm != t.end() && truthy(*bpm)) {
      const double v = number_of(*bpm, "bpm");
      // The record itself is stored, not the double, so a reason prints an integer bpm without a
      // fraction. On equal values the first one met stays.
      if (!any || v < ctx.min_bpm.get<double>()) ctx.min_bpm = *bpm;
      if (!any || v > ctx.max_bpm.get<double>()) ctx.max_bpm = *bpm;
      any = true;
    }
    auto cam = t.find("camelot");
    if (cam == t.end()) {
      ctx.camelots.insert("");
    } else if (cam->is_string()) {
      ctx.camelots.insert(cam->get<std::string>());
    }
  }
  return ctx;
}

namespace {

// True when none of the track's harmonic neighbours (its own code, primary and
// extended) is among the set's codes. A code that is not text never fails here.
bool no_neighbour_in_set(const Record& cam, const std::set<std::string>& set_camelots) {
  // camelot::get_compatible_keys is asked for the rejected track's own lists, so the direction is
  // from this track to the set. Modulation and last-resort neighbours are not looked at: a track
  // reachable by those alone still counts as having no neighbour.
  if (!cam.is_string()) return false;
  const std::string& code = cam.get_ref<const std::string&>();
  auto keys = camelot::get_compatible_keys(code);
  if (set_camelots.count(code)) return false;
  for (const auto* list : {&keys.primary, &keys.extended}) {
    for (const auto& k : *list) {
      if (set_camelots.count(k)) return false;
    }
  }
  return true;
}

}  // namespace

std::string classify_rejection(const Record& track, const SetContext& set, const SetType& set_type) {
  // The first matching test decides, so their order ranks the reasons: tempo, then key, then
  // energy for the set type, then a near miss in tempo, then the general text. The checks read the
  // seated set's range, not the positions the run tried.
  if (!track.is_object()) bad_value("a track record is not an object");
  Record bpm = track.contains("bpm") ? track["bpm"] : Record(0);
  const Record cam = track.contains("camelot") ? track["camelot"] : Record(std::string(camelot::kMissingKey));
  const Record energy = track.contains("energy") ? track["energy"] : Record(5.0);
  const double set_min = set.min_bpm.get<double>();
  const double set_max = set.max_bpm.get<double>();
  constexpr double margin = BPM_OUTLIER_MARGIN;

  if (set_max > 0) {
    // The tempo is folded towards the middle of the set's range, and the folded value is kept when
    // it lands within the margin. With a set of 120 to 130 a track at 62 becomes 124 and is not
    // called too slow. If folding does not help, the reason shows the track's own bpm.
    const Record folded = octave_near(bpm, Record((set_min + set_max) / 2.0));
    const double f = number_of(folded, "bpm");
    if (set_min - margin <= f && f <= set_max + margin) bpm = folded;
  }
  if (set_max > 0 && number_of(bpm, "bpm") > set_max + margin) {
    return "BPM muy alto vs el set (" + value_text(bpm) + " BPM, set llega a " + value_text(set.max_bpm) + ")";
  }
  if (set_min > 0 && number_of(bpm, "bpm") < set_min - margin) {
    return "BPM muy bajo vs el set (" + value_text(bpm) + " BPM, set arranca en " + value_text(set.min_bpm) + ")";
  }
  if (no_neighbour_in_set(cam, set.camelots)) {
    return "Key " + value_text(cam) + " sin vecinos armónicos en el set";
  }
  // Energy is converted inside the branch, so a value that is no number throws for these set types
  // and goes unnoticed for the others.
  if (is(set_type, "warmup") && number_of(energy, "energy") >= 8.5) {
    return "Energía " + value_text(energy) + " muy alta para un warmup";
  }
  if (is(set_type, "peak") && number_of(energy, "energy") <= 4.0) {
    return "Energía " + value_text(energy) + " muy baja para un peak time";
  }
  if (is(set_type, "closing") && number_of(energy, "energy") >= 9.0) {
    return "Energía " + value_text(energy) + " demasiado alta para closing";
  }
  if (set_max > 0) {
    const double b = number_of(bpm, "bpm");
    // Distance to the nearer edge, negative inside the range. The margin tests above have already
    // returned for anything farther, so this catches tracks outside the range by no more than the
    // margin.
    const double distance = b > set_max ? b - set_max : set_min - b;
    if (distance > 0 && distance <= margin) {
      return "BPM " + value_text(bpm) + " en el borde + sin transición fluida disponible";
    }
  }
  if (set_type && !set_type->empty()) return "No encajó en el arco " + *set_type + " (BPM/key/energía)";
  return "No encontró transición armónica fluida";
}

std::vector<RejectedTrack> annotate_rejection_reasons(std::span<const Record> tracks,
                                                      std::span<const std::size_t> rejected,
                                                      std::span<const std::size_t> ordered, const SetType& set_type) {
  std::vector<RejectedTrack> out;
  if (rejected.empty()) return out;
  std::optional<SetContext> ctx;
  // Without a seated track there is no range or key to compare with, and the same fixed reason
  // goes to the rejected tracks.
  if (!ordered.empty()) ctx = set_context(tracks, ordered);
  out.reserve(rejected.size());
  for (std::size_t i : rejected) {
    const Record& t = tracks[i];
    if (!t.is_object()) bad_value("track " + std::to_string(i) + ": the record is not an object");
    // The reason is written into a copy. The caller's record stays as it was, and an existing
    // "reason" field is replaced in the copy. The position goes along so that the track can be
    // found again.
    Record copy = t;
    copy["reason"] = ctx ? classify_rejection(t, *ctx, set_type) : std::string(kNoBaseSet);
    out.push_back({i, std::move(copy)});
  }
  return out;
}

// ---- The ordering run -------------------------------------------------------

// A list of tracks less up to four excluded ones, all of which belong to it.
struct OrderingRun::Remaining {
  // A lookahead chain excludes the candidate first and then one track a level, so the array cannot
  // overflow from crowd_with. Other entries may ask for more depth; lookahead checks n_excluded
  // before it adds one.
  static constexpr int kMaxExcluded = LOOKAHEAD_DEPTH + 1;  // the candidate and one track a level
  std::span<const std::size_t> base;
  std::size_t excluded[kMaxExcluded] = {};
  int n_excluded = 0;
  std::size_t size = 0;

  // A linear search is enough for such a short array, and it spares each branch a copy of the
  // pool.
  bool skips(std::size_t t) const {
    for (int i = 0; i < n_excluded; ++i) {
      if (excluded[i] == t) return true;
    }
    return false;
  }
  // Returns a changed copy, so sibling branches of the search do not see one another's exclusions.
  // The track must belong to base and not be excluded yet; otherwise size, which is simply lowered
  // by one, would be wrong. There must also be a free slot.
  Remaining without(std::size_t t) const {
    Remaining r = *this;
    r.excluded[r.n_excluded++] = t;
    r.size = size - 1;
    return r;
  }
};

namespace {

// Keeps the `cap` lowest (score, track) pairs: the head of a stable sort by
// score. Equal scores keep the order of arrival, or with `by_track` the lower
// track position first (the same thing when tracks arrive in pool order).
// Returns false when the pair did not go in (it comes after all `cap` kept).
template <bool by_track, std::size_t N>
bool keep_lowest(std::pair<double, std::size_t> (&top)[N], std::size_t& n, std::size_t cap, double score,
                 std::size_t track) {
  auto before = [&](const std::pair<double, std::size_t>& other) {
    return score < other.first || (by_track && score == other.first && track < other.second);
  };
  // When full, a pair that does not beat the last kept one changes nothing. With by_track false an
  // equal score is refused here, which keeps the earlier arrival.
  if (n == cap && !before(top[n - 1])) return false;
  // Insertion from the back: a free slot is opened, or the last kept pair is given up, and larger
  // pairs move down. With cap 3 and scores 1, 4, 6 kept, a score of 3 leaves 1, 3, 4.
  std::size_t i = n < cap ? n++ : n - 1;
  while (i > 0 && before(top[i - 1])) {
    top[i] = top[i - 1];
    --i;
  }
  top[i] = {score, track};
  return true;
}

}  // namespace

// The options of one track among the whole base list at one position: how
// many there are and the best few by base score. Within a step the pool and
// the lookahead positions are fixed, so every candidate's search shares these.
struct OrderingRun::Memo {
  // Enough for a node's four kept options less the excluded ones.
  static_assert(kRanked == LOOKAHEAD_BRANCHES + Remaining::kMaxExcluded);
  struct KeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::uint64_t>& k) const {
      // Nearby positions share many bits, so pct is multiplied by a large odd constant to spread
      // them before the track is mixed in. Equality is still tested on the whole key, so a
      // collision costs time and not correctness.
      return std::hash<std::uint64_t>()(k.second * 0x9E3779B97F4A7C15ull ^ k.first);
    }
  };

  // `is_pool`: the base is the run's pool (every unplaced track, in order).
  Memo(std::span<const std::size_t> b, bool pool) : base(b), is_pool(pool) {}
  // A view, not a copy: the list must outlive the memo and must not change while the memo is used.
  std::span<const std::size_t> base;
  bool is_pool;
  // Keyed by the current track and the exact bits of pct. Branches of equal depth reach their pct
  // by the same additions, so their bits agree and they share an entry.
  std::unordered_map<std::pair<std::size_t, std::uint64_t>, Ranked, KeyHash> ranked;
};

OrderingRun::OrderingRun(std::span<const Record> tracks, SetType set_type, double bpm_flex, const RunConfig& config)
    : records_(tracks), set_type_(std::move(set_type)), config_(config) {
  const std::size_t n = records_.size();
  // Outlier splitting needs a bpm from every record, so a missing or odd one fails here, before
  // the run is set up. Without the option, such a record fails later and only if its tempo is
  // read.
  if (config_.exclude_outliers) {
    std::vector<double> bpms;
    bpms.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Record& r = records_[i];
      if (!r.is_object()) fail(i, "the record is not an object");
      auto bpm = r.find("bpm");
      if (bpm == r.end()) fail(i, "has no bpm");
      if (!bpm->is_number()) fail(i, "bpm is not a number");
      bpms.push_back(bpm->get<double>());
    }
    // The lists hold positions in records_, not copies. Outliers take no part in the ordering and
    // are added to the rejected ones at the end of run.
    auto split = camelot::detect_bpm_outliers(std::span<const double>(bpms));
    tracks_ = std::move(split.main);
    outliers_ = std::move(split.outliers);
  } else {
    tracks_.resize(n);
    for (std::size_t i = 0; i < n; ++i) tracks_[i] = i;
  }

  // Any word other than "strict" or "flexible" selects the normal table. bpm_flex is then added to
  // all six levels, which is how the second attempt of build_harmonic_set widens the search.
  const LevelTolerances& base = config_.bpm_tolerance == "strict"     ? STRICT_TOLERANCES
                                : config_.bpm_tolerance == "flexible" ? FLEXIBLE_TOLERANCES
                                                                      : NORMAL_TOLERANCES;
  for (int i = 0; i < 6; ++i) tol_[i] = base.l[i] + bpm_flex;
  drastic_ = config_.modulation_type == "drastic";
  // The name is turned into an enum once. An unknown name becomes Shape::other, which follows the
  // default arcs but gets none of the rules tied to a shape; no name at all is Shape::free, which
  // has its own scoring.
  shape_ = !set_type_                 ? Shape::free
           : *set_type_ == "warmup"  ? Shape::warmup
           : *set_type_ == "full"    ? Shape::full
           : *set_type_ == "peak"    ? Shape::peak
           : *set_type_ == "closing" ? Shape::closing
                                     : Shape::other;
  // Opening energy window of the set type, for the first-track score.
  static constexpr std::pair<std::string_view, std::pair<double, double>> kFirstEnergy[] = {
      {"warmup", {3.0, 5.0}}, {"full", {4.0, 6.0}}, {"peak", {7.0, 9.0}}, {"closing", {6.0, 8.0}}};
  for (const auto& [name, window] : kFirstEnergy) {
    if (is(set_type_, name)) std::tie(e_lo_, e_hi_) = window;
  }

  // These arrays are indexed by record position, outliers included, so no translation from run
  // order is needed. Outlier slots keep their defaults and in_run_ stays 0 for them.
  in_run_.assign(n, 0);
  used_.assign(n, 0);
  // 0 marks a track that has not been mixed in yet; mixed_factor reads it as 1.
  mixed_factor_.assign(n, 0.0);
  track_.assign(n, Track{});

  // The kind is kept next to the value so that a wrong type is reported when a rule first needs
  // the field and not at load. A record that is never asked for its energy may therefore lack it.
  auto field = [](const Record& v) {
    Field f;
    f.kind = v.is_null() ? Kind::null : v.is_number() ? Kind::number : Kind::other;
    if (f.kind == Kind::number) f.v = v.get<double>();
    return f;
  };
  auto read = [&](const Record& r, const char* key) {
    auto it = r.find(key);
    return it == r.end() ? Field{} : field(*it);
  };

  // Distinct camelot values: texts by their text, other values by their JSON
  // text, so that only equal values share a code.
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> code_texts;
  for (std::size_t i : tracks_) {
    in_run_[i] = 1;
    const Record& r = records_[i];
    if (!r.is_object()) fail(i, "the record is not an object");
    Track& t = track_[i];
    t.energy = read(r, "energy");
    t.bpm = read(r, "bpm");
    t.dance = read(r, "danceability");
    const TempoPair pair = tempo_entry_exit(r);
    t.entry = field(pair.entry);
    t.exit = field(pair.exit);
    auto cam = r.find("camelot");
    if (cam == r.end()) continue;
    // The prefix keeps text apart from other kinds: the text 8 becomes T8 and the number 8 becomes
    // J8, so they do not share a code.
    const std::string key = cam->is_string() ? "T" + cam->get<std::string>() : "J" + textfmt::dump_json(*cam);
    // Code numbers are handed out in order of first appearance and index codes_, bucket_, bands_
    // and the relation table alike.
    auto [it, fresh] = ids.try_emplace(key, static_cast<int>(codes_.size()));
    if (fresh) {
      Code c;
      c.text = cam->is_string();
      c.null_value = cam->is_null();
      if (c.text) {
        // Text that does not parse still gets a code and can match itself or a list that names it.
        // It merely stays unreadable for the direction bonus.
        if (auto parsed = parse_code(cam->get_ref<const std::string&>())) {
          c.readable = true;
          c.num_mod12 = parsed->num_mod12;
          c.letter = parsed->letter;
        }
      }
      codes_.push_back(std::move(c));
      code_texts.push_back(key);
    }
    t.code = it->second;
  }

  const std::size_t k = codes_.size();
  all_coded_ = true;
  bucket_.assign(k, {});
  for (std::size_t i : tracks_) {
    if (track_[i].code < 0) {
      all_coded_ = false;
    } else {
      // Tracks are visited in run order, so each bucket is in run order too. Placed tracks are not
      // taken out; readers check used_.
      bucket_[static_cast<std::size_t>(track_[i].code)].push_back(i);
    }
  }
  // One row per from-code: the cell for a to b is a * k + b. The table is filled from the row's
  // own lists, so nothing here makes it symmetric.
  relation_.assign(k * k, 0);
  for (std::size_t a = 0; a < k; ++a) {
    // Set for codes that are not text too, so equal odd values are related to themselves and to
    // nothing else.
    relation_[a * k + a] |= kSame;
    codes_[a].related.push_back(static_cast<int>(a));
    if (!codes_[a].text) continue;
    const auto keys = camelot::get_compatible_keys(std::string_view(code_texts[a]).substr(1));
    const std::pair<const std::vector<std::string>*, std::uint8_t> levels[] = {
        {&keys.primary, kPrimary}, {&keys.extended, kExtended}, {&keys.modulation, kModulation},
        {&keys.last_resort, kLastResort}};
    for (auto [list, bit] : levels) {
      for (const auto& code : *list) {
        auto it = ids.find("T" + code);
        if (it == ids.end()) continue;
        std::uint8_t& rel = relation_[a * k + static_cast<std::size_t>(it->second)];
        // Both tests look at the cell before the new bit goes in, so a code named by two lists is
        // added once. related starts with the code itself, while neighbours holds it only if one
        // of the lists names it.
        if (!(rel & kAnyLevel)) codes_[a].neighbours.push_back(it->second);
        if (!rel) codes_[a].related.push_back(it->second);
        rel |= bit;
      }
    }
  }

  pool_ = tracks_;
  // The index needs every value a full scan would read to be there: a
  // missing or odd value must end the build exactly where the scan would.
  const auto finite = [](const Field& f) { return f.kind == Kind::number && std::isfinite(f.v); };
  // One track that fails this test switches the index off for the whole run. Every code must be
  // text because keys would throw on others, and the index would hide that.
  indexed_ = !g_full_scan.load() && all_coded_ && std::all_of(tracks_.begin(), tracks_.end(), [&](std::size_t t) {
               const Track& tr = track_[t];
               return finite(tr.entry) && finite(tr.exit) && finite(tr.bpm) && codes_[static_cast<std::size_t>(tr.code)].text;
             });
  if (indexed_) build_tempo_index();
  // Stricter than indexed_: the filter reads the energy of the pool's tracks, so an energy that is
  // no number must take the plain path, where it fails in order.
  filter_indexed_ = indexed_ && std::all_of(tracks_.begin(), tracks_.end(),
                                            [&](std::size_t t) { return track_[t].energy.kind == Kind::number; });
  // The bands also need every energy and danceability to be a finite number
  // (and every value small enough that no score overflows).
  const auto small = [](const Field& f) { return f.kind == Kind::number && std::fabs(f.v) <= 1e12; };
  // Danceability may be missing, since dance_score then returns 0, but a value that is present
  // must be usable. entry and exit are checked apart from bpm because tempo_entry_exit may give
  // them other values.
  ranked_ = indexed_ && std::all_of(tracks_.begin(), tracks_.end(), [&](std::size_t t) {
              const Track& tr = track_[t];
              const bool dance_ok = tr.dance.kind == Kind::absent || tr.dance.kind == Kind::null || small(tr.dance);
              return small(tr.energy) && small(tr.entry) && small(tr.exit) && small(tr.bpm) && dance_ok;
            });
  if (ranked_) build_bands();
}

// Groups the unplaced tracks of each code by energy and sorts each group by entry tempo.
// rank_from_bands relies on both orders: bands ascend in energy, and entries within a band ascend
// in tempo, then energy, then track.
void OrderingRun::build_bands() {
  // Energy bands of half a point: a ranking looks at the bands near the
  // target energy, where the base score's energy terms are small.
  constexpr double kBandWidth = 0.5;
  bands_.assign(codes_.size(), {});
  band_of_.assign(records_.size(), 0);
  std::vector<std::vector<std::pair<double, std::size_t>>> keyed(codes_.size());  // (band key, track)
  for (std::size_t t : tracks_) {
    if (used_[t]) continue;
    const double e = track_[t].energy.v;
    // Energy 7.3 gives key 14 and 7.5 gives 15, so a band covers [7.0, 7.5). With no set type
    // there is no target energy, and one band per code is enough.
    const double key = shape_ == Shape::free ? 0.0 : std::floor(e / kBandWidth);
    keyed[static_cast<std::size_t>(track_[t].code)].emplace_back(key, t);
  }
  for (std::size_t c = 0; c < codes_.size(); ++c) {
    auto& list = keyed[c];
    // Within a key the tracks come in rising energy, so the first one opens the band with its
    // lowest energy and the last one leaves its highest in hi_e.
    std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : track_[a.second].energy.v < track_[b.second].energy.v;
    });
    auto& bands = bands_[c];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::size_t t = list[i].second;
      const double e = track_[t].energy.v;
      // A band is made when the key changes, so empty half points leave no band and a band's
      // number is not its key. band_of_ records the number for unindex.
      if (i == 0 || list[i].first != list[i - 1].first) bands.push_back(Band{e, e, 0.0, 0.0, {}});
      bands.back().hi_e = e;
      bands.back().list.push_back({track_[t].entry.v, e, t});
      band_of_[t] = static_cast<std::uint32_t>(bands.size() - 1);
    }
    for (Band& b : bands) {
      std::sort(b.list.begin(), b.list.end(), [](const BandEntry& x, const BandEntry& y) {
        return std::tie(x.entry, x.energy, x.t) < std::tie(y.entry, y.energy, y.t);
      });
      // The tempo range is taken while the band is full. unindex does not shrink it, nor the
      // energy range, so later both are outer limits: they may let a band be visited in vain but
      // do not hide a track.
      b.lo_entry = b.list.front().entry;
      b.hi_entry = b.list.back().entry;
    }
  }
}

// Two indexes per code, both sorted by tempo and then track. The entry index follows the pool and
// loses tracks as they are seated; the bpm index keeps the run's whole list, because
// count_neighbors counts placed tracks as well.
void OrderingRun::build_tempo_index() {
  entry_index_.assign(codes_.size(), {});
  bpm_index_.assign(codes_.size(), {});
  for (std::size_t t : tracks_) {
    const auto c = static_cast<std::size_t>(track_[t].code);
    if (!used_[t]) entry_index_[c].emplace_back(track_[t].entry.v, t);
    bpm_index_[c].emplace_back(track_[t].bpm.v, t);
  }
  for (auto& list : entry_index_) std::sort(list.begin(), list.end());
  for (auto& list : bpm_index_) std::sort(list.begin(), list.end());
}

// Takes one track out of the pool, its band and the entry index. Callers do this before they set
// used_, and a track already gone from a list is simply not found there.
void OrderingRun::unindex(std::size_t t) {
  // Bisection works because pool_ starts as tracks_, which ascends, and erasing keeps that order.
  auto at = std::lower_bound(pool_.begin(), pool_.end(), t);
  if (at != pool_.end() && *at == t) pool_.erase(at);
  if (ranked_) {
    auto& list = bands_[static_cast<std::size_t>(track_[t].code)][band_of_[t]].list;
    // The key must be built from the same three values and compared in the same order as in
    // build_bands, or the search would miss the entry and leave a placed track in the band.
    const BandEntry key{track_[t].entry.v, track_[t].energy.v, t};
    auto it = std::lower_bound(list.begin(), list.end(), key, [](const BandEntry& x, const BandEntry& y) {
      return std::tie(x.entry, x.energy, x.t) < std::tie(y.entry, y.energy, y.t);
    });
    if (it != list.end() && it->t == t) list.erase(it);
  }
  if (!indexed_) return;
  TempoList& list = entry_index_[static_cast<std::size_t>(track_[t].code)];
  const std::pair<double, std::size_t> key{track_[t].entry.v, t};
  auto it = std::lower_bound(list.begin(), list.end(), key);
  if (it != list.end() && *it == key) list.erase(it);
}

// Appends the tracks whose entry tempo, its half or its double may lie near ref. For ref 128 and
// limit 4 the windows are 124 to 132, 248 to 264 and 62 to 66.
void OrderingRun::tempo_window(const TempoList& list, double ref, double limit, std::vector<std::size_t>& out) {
  // Widened a little: the exact test that follows decides, the window only
  // has to hold every track that can pass it.
  const double slack = 1e-9 * (std::fabs(ref) + limit + 1.0);
  const std::pair<double, double> windows[3] = {{ref - limit, ref + limit},
                                                {2.0 * (ref - limit), 2.0 * (ref + limit)},
                                                {(ref - limit) / 2.0, (ref + limit) / 2.0}};
  for (auto [lo, hi] : windows) {
    // Track 0 in the search key sorts before any other track of the same tempo, so a run of equal
    // tempos is entered at its start.
    auto it = std::lower_bound(list.begin(), list.end(), std::pair<double, std::size_t>(lo - slack, 0));
    for (; it != list.end() && it->first <= hi + slack; ++it) out.push_back(it->second);
  }
}

// Collects unplaced tracks whose code carries one of the wanted bits and whose folded tempo passes
// the limit. The order is by code and tempo, not by pool, so callers have to break ties by track.
std::vector<std::size_t> OrderingRun::indexed_candidates(int cur_code, std::uint8_t bits, double ref,
                                                         double limit) const {
  std::vector<std::size_t> out;
  for (int c : codes_[static_cast<std::size_t>(cur_code)].related) {
    if (relation(cur_code, c) & bits) tempo_window(entry_index_[static_cast<std::size_t>(c)], ref, limit, out);
  }
  // The same test as in the plain scan decides at the end. Written as a negated <=, it also drops
  // a NaN distance.
  std::erase_if(out, [&](std::size_t t) { return !(std::fabs(nearest_octave(entry(t), ref) - ref) <= limit); });
  // Under four limits the three octave windows can overlap and list a track twice.
  if (!(ref > 4.0 * limit)) in_pool_order(out);
  return out;
}

std::size_t OrderingRun::count_within(const TempoList& list, double ref, double limit) {
  // The tempo passes when x, x/2 or 2x is within the limit (nearest_octave
  // takes the nearest of the three). Each distance grows monotonically away
  // from its best point, so each test holds on one run of the sorted list:
  // find the three runs by bisection and count their union.
  std::pair<std::size_t, std::size_t> runs[3];
  // The scales stand for x, x/2 and 2x. For ref 128 and limit 5 the three runs hold tempos of 123
  // to 133, 246 to 266 and 61.5 to 66.5.
  const double scales[3] = {1.0, 0.5, 2.0};
  for (int i = 0; i < 3; ++i) {
    const double k = scales[i];
    // Both predicates must be true for a front part of the list and false after it, which
    // partition_point needs. They use the very comparison of the plain test, so a tempo exactly on
    // the limit is judged the same way.
    const auto far_below = [&](const std::pair<double, std::size_t>& e) {
      const double v = e.first * k;
      return v < ref && !(std::fabs(v - ref) <= limit);
    };
    const auto not_far_above = [&](const std::pair<double, std::size_t>& e) {
      const double v = e.first * k;
      return !(v > ref && !(std::fabs(v - ref) <= limit));
    };
    const auto lo = std::partition_point(list.begin(), list.end(), far_below);
    const auto hi = std::partition_point(list.begin(), list.end(), not_far_above);
    // If nothing is in reach, hi can fall before lo; the max turns that into an empty run.
    runs[i] = {static_cast<std::size_t>(lo - list.begin()), static_cast<std::size_t>(std::max(lo, hi) - list.begin())};
  }
  // Sorted by start, the runs can be merged in one pass. Runs [2,5) and [4,7) give 3, and then 2
  // more from position 5, so a track within reach by two scales counts once.
  std::sort(std::begin(runs), std::end(runs));
  std::size_t count = 0;
  std::size_t covered = 0;
  for (auto [lo, hi] : runs) {
    lo = std::max(lo, covered);
    if (hi > lo) {
      count += hi - lo;
      covered = hi;
    }
  }
  return count;
}

void OrderingRun::in_pool_order(std::vector<std::size_t>& v) const {
  // The run's tracks keep the caller's order (the outlier split keeps it
  // too), so pool order is the order of positions.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Raises the same error kind as bad_value with the track's position in the caller's list. It does
// not return, so the readers below can use the value after the check.
void OrderingRun::fail(std::size_t t, std::string_view what) const {
  throw SetBuildError("invalid_track", "track " + std::to_string(t) + ": " + std::string(what));
}

// The readers from here on test the kind at each use. The order in which a rule calls them
// therefore decides which error a bad record raises, and that is why some callers read values
// early or late.
double OrderingRun::energy(std::size_t t) const {
  const Field& f = track_[t].energy;
  if (f.kind != Kind::number) fail(t, f.kind == Kind::absent ? "has no energy" : "energy is not a number");
  return f.v;
}

// The fallback stands in for a missing field alone. Null and text still fail.
double OrderingRun::energy_or(std::size_t t, double fallback) const {
  const Field& f = track_[t].energy;
  if (f.kind == Kind::absent) return fallback;
  if (f.kind != Kind::number) fail(t, "energy is not a number");
  return f.v;
}

// Missing and null both mean unknown and give nullopt; other kinds that are no number fail.
std::optional<double> OrderingRun::dance(std::size_t t) const {
  const Field& f = track_[t].dance;
  if (f.kind == Kind::absent || f.kind == Kind::null) return std::nullopt;
  if (f.kind != Kind::number) fail(t, "danceability is not a number");
  return f.v;
}

double OrderingRun::bpm(std::size_t t) const {
  const Field& f = track_[t].bpm;
  if (f.kind != Kind::number) fail(t, f.kind == Kind::absent ? "has no bpm" : "bpm is not a number");
  return f.v;
}

double OrderingRun::entry(std::size_t t) const {
  const Field& f = track_[t].entry;
  if (f.kind != Kind::number) fail(t, "has no numeric tempo");
  return f.v;
}

double OrderingRun::exit_tempo(std::size_t t) const {
  const Field& f = track_[t].exit;
  if (f.kind != Kind::number) fail(t, "has no numeric tempo");
  return f.v;
}

// A missing code is stored as a negative number, which must not reach the relation table as an
// index.
int OrderingRun::code(std::size_t t) const {
  const int c = track_[t].code;
  if (c < 0) fail(t, "has no camelot");
  return c;
}

// Stricter than code: for places that need the track's neighbour lists, which exist for text codes
// alone.
const OrderingRun::Code& OrderingRun::keys(std::size_t t) const {
  const Code& c = codes_[static_cast<std::size_t>(code(t))];
  if (!c.text) fail(t, "camelot is not text");
  return c;
}

// Row is the code moved from, column the code moved to; swapping them may change the answer. Both
// must be valid code numbers.
std::uint8_t OrderingRun::relation(int from, int to) const {
  return relation_[static_cast<std::size_t>(from) * codes_.size() + static_cast<std::size_t>(to)];
}

// -- placement state --

void OrderingRun::seat_first(std::size_t t) {
  // Starts a placement over: marks are cleared and the pool goes back to the whole run. The
  // clearing has to come first, since the two index builders skip tracks that are still marked as
  // used.
  result_.assign(1, t);
  std::fill(used_.begin(), used_.end(), 0);
  pool_ = tracks_;
  if (indexed_) build_tempo_index();
  filter_indexed_ = indexed_ && std::all_of(tracks_.begin(), tracks_.end(),
                                            [&](std::size_t t) { return track_[t].energy.kind == Kind::number; });
  if (ranked_) build_bands();
  // The first track leaves the rebuilt lists and is then marked, the same order seat_next keeps.
  unindex(t);
  used_[t] = 1;
  current_ = t;
  // The first track counts as the first of its key zone, while its energy does not start a high
  // streak.
  zone_count_ = 1;
  high_streak_ = 0;
}

void OrderingRun::seat_next(std::size_t t) {
  // place reads the effective tempo of the track that is still current, so it has to run before
  // current_ moves on.
  place(t, current_);
  result_.push_back(t);
  // The mark is tested before it is set: a track already seated is no longer in the lists.
  if (!used_[t]) unindex(t);
  used_[t] = 1;
  current_ = t;
}

// Returns a copy, so callers can build a memo on it without depending on later changes to pool_.
std::vector<std::size_t> OrderingRun::pool() const { return pool_; }

// -- tempo operations and transition tests --

std::pair<double, double> OrderingRun::tempos(std::size_t t) const { return {entry(t), exit_tempo(t)}; }

double OrderingRun::mixed_factor(std::size_t t) const { return mixed_factor_[t] != 0.0 ? mixed_factor_[t] : 1.0; }

// The tempo at which the track is left as it is actually played: its exit tempo in the octave it
// was mixed in. Tempo comparisons for the next track start from this value.
double OrderingRun::eff(std::size_t t) const { return exit_tempo(t) * mixed_factor(t); }

// The entry tempo moved to the octave nearest to what is playing, so 64 after 128 counts as 128.
double OrderingRun::rel(std::size_t t, std::size_t current) const { return nearest_octave(entry(t), eff(current)); }

// Fixes the octave of t after current. With entry 64, exit 65 and current at 128 the factor is 2,
// and the next track is then compared with 130 and not with 65.
void OrderingRun::place(std::size_t t, std::size_t current) {
  const Field& e = track_[t].entry;
  if (e.kind == Kind::other) fail(t, "has no numeric tempo");
  // A zero or null entry gives factor 1 and avoids a division by zero.
  const bool nonzero = e.kind == Kind::number && e.v != 0.0;
  mixed_factor_[t] = nonzero ? rel(t, current) / e.v : 1.0;
}

bool OrderingRun::bpm_within(std::size_t t, std::size_t current, double limit) const {
  return std::fabs(rel(t, current) - eff(current)) <= limit;
}

OrderingRun::Arc OrderingRun::arc_at(double pct) const {
  // Both readings are taken together so that the energy limit and the key direction judge the same
  // movement of the arc.
  return {energy_arc(set_type_, pct), energy_arc(set_type_, prev_pct(pct))};
}

double OrderingRun::energy_limit(const Arc& a) const {
  if (shape_ == Shape::free) return config_.max_energy_drop;
  // The allowed drop widens by 1.5 where the arc itself falls steeply. On the default arc at 0.85
  // the target is 8.375 against 9.5 before, so it applies; closing falls by 0.225 per step and
  // does not reach 0.3.
  const bool intentional_drop = a.target < a.prev - 0.3;
  return intentional_drop ? config_.max_energy_drop + 1.5 : config_.max_energy_drop;
}

bool OrderingRun::energy_ok_with(std::size_t t, std::size_t current, double limit) const {
  const double cur_e = energy(current);
  // Only a fall is limited; a rise gives a negative number and passes any limit of 0 or more. The
  // rounding keeps 8.3 - 6.3 from failing a limit of 2 through binary noise.
  return round6_le(cur_e - energy(t), limit);
}

bool OrderingRun::energy_ok(std::size_t t, std::size_t current, double pct) const {
  return energy_ok_with(t, current, energy_limit(arc_at(pct)));
}

// -- scores --

double OrderingRun::base_score_with(std::size_t t, std::size_t current, const Arc& a, bool valley) const {
  // Cost of playing t after current; lower is better. The tempo distance counts one to one, so the
  // other weights read as beats per minute. rank_from_bands bounds this sum with the same terms in
  // the same order, so a changed weight, term or order must be changed there too.
  const double t_bpm = rel(t, current);
  const double cur_bpm = eff(current);
  const double bpm_d = std::fabs(t_bpm - cur_bpm);
  const double cur_e = energy(current);
  const double t_e = energy(t);
  // The first 1.5 points of a fall are free. From 8 to 6 the excess is 0.5, which costs 0.25
  // without a set type and 0.2 with one.
  const double energy_drop = std::max(cur_e - t_e - 1.5, 0.0);
  if (shape_ == Shape::free) return bpm_d + 0.5 * energy_drop;

  double target = a.target;
  // A valley asks for a calmer track than the arc does, but not below 3.
  if (valley) target = std::max(target - VALLEY_DIP, 3.0);
  const double energy_fit = std::fabs(t_e - target);
  const int cur_code = code(current);
  const int t_code = code(t);
  auto parsed = [&](int c) -> std::optional<ParsedCode> {
    const Code& k = codes_[static_cast<std::size_t>(c)];
    if (!k.readable) return std::nullopt;
    return ParsedCode{k.num_mod12, k.letter};
  };
  const double cam_bonus = direction_score(parsed(cur_code), parsed(t_code), arc_rising(a.target, a.prev),
                                           arc_falling(a.target, a.prev));
  // A small nudge of 0.2 for moving the tempo the way the set type goes. It can decide between
  // near equals but not outweigh a tempo distance of a full beat.
  double bpm_trend = 0.0;
  if ((shape_ == Shape::full || shape_ == Shape::warmup || shape_ == Shape::peak) && t_bpm > cur_bpm) {
    bpm_trend = -0.2;
  } else if (shape_ == Shape::closing && t_bpm < cur_bpm) {
    bpm_trend = -0.2;
  }
  // Example before the last two terms: distance 2, excess drop 0.5 and an energy 1 point off
  // target give 2 + 0.2 + 1.5 = 3.7. The result can be negative when the fit is perfect and the
  // bonuses apply.
  return bpm_d + 0.4 * energy_drop + 1.5 * energy_fit + cam_bonus + bpm_trend;
}

double OrderingRun::base_score(std::size_t t, std::size_t current, double pct, bool valley) const {
  return base_score_with(t, current, arc_at(pct), valley);
}

double OrderingRun::dance_score(std::size_t t, std::size_t current, double pct) const {
  const Field& df = track_[t].dance;
  const Field& cf = track_[current].dance;
  auto missing = [](const Field& f) { return f.kind == Kind::absent || f.kind == Kind::null; };
  // One unknown side is enough to leave danceability out; a missing value is neither rewarded nor
  // punished.
  if (missing(df) || missing(cf)) return 0.0;
  const double d = *dance(t);
  const double cur_d = *dance(current);
  const double step = d - cur_d;
  // Changes up to 1.5 are free, and a fall costs twice as much as a rise: 3 points down cost 1.8,
  // 3 points up cost 0.9.
  const double jump = std::max(0.0, std::fabs(step) - 1.5) * (step < 0 ? 1.2 : 0.6);
  if (shape_ == Shape::free) return jump;
  return jump + 0.4 * std::fabs(d - dance_arc(set_type_, pct));
}

int OrderingRun::recent_energy_bucket(std::size_t t) const {
  // Buckets are two points wide: 7.5 falls in 3 and 8.0 in 4. A missing energy counts as 5 and
  // falls in 2.
  return static_cast<int>(std::floor(energy_or(t, 5.0) / 2.0));
}

double OrderingRun::crowd_with(std::size_t t, std::size_t current, double pct, bool valley, Memo& memo) const {
  // The energies are read first, as the score reads them before anything else.
  energy_or(t, 5.0);
  energy_or(current, 5.0);
  // The memo's base is the pool of the step: every unplaced track.
  Remaining after{memo.base, {}, 0, memo.base.size()};
  // t is taken out of the remaining tracks so that the lookahead does not offer it as its own
  // successor. A track outside the run or already placed is not in the pool, and excluding it
  // would make size wrong.
  if (in_run_[t] && !used_[t]) after = after.without(t);
  const double next_pct =
      std::min(1.0, pct + 1.0 / static_cast<double>(std::max<std::size_t>(tracks_.size(), 1)));
  // The search starts from t as if it had been played, one position later. t has not been placed
  // yet, so its effective tempo is read with factor 1.
  const double la = lookahead(t, after, next_pct, LOOKAHEAD_DEPTH, &memo);
  // With the same memo and pct this reuses the ranking that the lookahead has just made for t, so
  // the count costs little.
  const std::size_t future_count = rank_options(t, after, next_pct, &memo).count;
  return crowd_terms(t, current, pct, valley, la, future_count, after.size > 0, recent_tracks());
}

// Summary of the last tracks, the same for every candidate of a step; best_by_bound computes it
// once for its bounds.
OrderingRun::Recent OrderingRun::recent_tracks() const {
  Recent out;
  out.n = std::min<std::size_t>(4, result_.size());
  for (std::size_t i = result_.size() - out.n; i < result_.size(); ++i) {
    // Counts high energies among up to four last tracks, a missing energy as 0. The code, bucket
    // and tempo arrays cover the last three.
    if (energy_or(result_[i], 0.0) >= 7.5) ++out.high;
  }
  if (out.n >= 3) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t r = result_[result_.size() - 3 + k];
      const int c = track_[r].code;
      // Missing and null codes both become -1. crowd_terms maps the candidate the same way, so
      // three unknown keys followed by another count as a repeat.
      out.code[k] = c < 0 || codes_[static_cast<std::size_t>(c)].null_value ? -1 : c;
      out.bucket[k] = recent_energy_bucket(r);
      out.eff[k] = eff(r);
    }
  }
  return out;
}

double OrderingRun::crowd_terms(std::size_t t, std::size_t current, double pct, bool valley, double la,
                                std::size_t future_count, bool any_after, const Recent& recent) const {
  const double e = energy_or(t, 5.0);
  const double cur_e = energy_or(current, 5.0);

  double penalty = 0.0;
  // The order of these additions matters beyond the result: best_by_bound calls this with la = 0
  // and LOOKAHEAD_BRANCHES options to get a lower bound. la must keep a positive weight, and four
  // or more options must stay the cheapest case.
  penalty += 0.65 * la;

  // Limits on peaking too early, or rising too hard while closing. In a full set the branches
  // exclude each other: 8.9 at 0.10 costs 4 and not 7.
  if (shape_ == Shape::full) {
    if (pct < 0.15 && e >= 8.0) {
      penalty += 4.0;
    } else if (pct < 0.45 && e >= 8.8) {
      penalty += 3.0;
    }
  } else if (shape_ == Shape::warmup) {
    if (pct < 0.85 && e >= 8.0) penalty += 5.0;
  } else if (shape_ == Shape::closing) {
    if (round6_ge(e - cur_e, 1.5)) penalty += 3.0;
  } else if (shape_ == Shape::peak) {
    if (pct < 0.2 && e >= 9.5) penalty += 1.5;
  }

  const bool is_reset = round6_ge(cur_e - e, 1.2);
  // After three high tracks among the last four, staying level or rising costs 5, while a fall of
  // at least 1.2 earns 1.5. A smaller fall is neutral.
  if (recent.high >= 3) {
    if (e >= cur_e) {
      penalty += 5.0;
    } else if (is_reset) {
      penalty -= 1.5;
    }
  }

  // A candidate that leads nowhere is costly, but the last track of a set needs no successor, so
  // the terms are skipped when nothing would remain.
  if (any_after) {
    if (future_count == 0) {
      penalty += 6.0;
    } else if (future_count == 1) {
      penalty += 3.0;
    } else if (future_count >= 4) {
      penalty -= 0.8;
    }
  }
  // Adds to the 6 above: a calm moment with no way out costs 12 while tracks remain. It has no
  // test for remaining tracks, so it applies to the last one as well.
  if ((valley || is_reset) && future_count == 0) penalty += 6.0;

  if (recent.n >= 3) {
    const int t_code = track_[t].code < 0 || codes_[static_cast<std::size_t>(track_[t].code)].null_value ? -1
                                                                                                      : track_[t].code;
    // Three repetition checks, on key, energy bucket and tempo. Each needs all of the last three
    // tracks to agree with the candidate, so one different track among them clears it.
    if (recent.code[0] == t_code && recent.code[1] == t_code && recent.code[2] == t_code) penalty += 2.0;
    const int bucket = recent_energy_bucket(t);
    if (recent.bucket[0] == bucket && recent.bucket[1] == bucket && recent.bucket[2] == bucket) penalty += 1.5;
    const double t_rel = rel(t, current);
    const auto near = [&](double r) { return std::fabs(r - t_rel) <= 1.0; };
    if (std::all_of(std::begin(recent.eff), std::end(recent.eff), near)) penalty += 1.0;
  }

  if (shape_ == Shape::free && recent.n == 4 && future_count <= 1) penalty += 2.0;

  // Danceability is weighed here when dance_score is off, so that it does not count twice.
  if (!config_.use_danceability) {
    const Field& df = track_[t].dance;
    const Field& cf = track_[current].dance;
    auto present = [](const Field& f) { return f.kind != Kind::absent && f.kind != Kind::null; };
    if (present(df) && present(cf)) {
      const double d = *dance(t);
      const double dance_drop = *dance(current) - d;
      // A fall from 8 to 5.5 exceeds the free 1.5 by 1 and costs 1.2, or 0.6 where a calmer track
      // is wanted.
      if (dance_drop > 1.5) penalty += (dance_drop - 1.5) * ((valley || is_reset) ? 0.6 : 1.2);
      // In the main part of a full or peak set, danceability above 6 lowers the cost: 8 gives
      // -0.6.
      if ((shape_ == Shape::full || shape_ == Shape::peak) && 0.45 <= pct && pct <= 0.85) {
        penalty -= 0.3 * std::max(0.0, d - 6.0);
      }
    }
  }
  return penalty;
}

double OrderingRun::crowd_psychology_score(std::size_t t, std::size_t current, double pct, bool valley) const {
  // The copy lives as long as the memo that views it. step shares one memo between its candidates;
  // this single query builds its own.
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return crowd_with(t, current, pct, valley, memo);
}

double OrderingRun::score_with(std::size_t t, std::size_t current, double pct, const Arc& a, bool valley,
                               Memo& memo) const {
  // The parts are added in a fixed order, base, dance, crowd, and best_by_bound repeats it, so
  // that both give the same floating-point sum.
  double base = base_score_with(t, current, a, valley);
  if (config_.use_danceability) base += dance_score(t, current, pct);
  if (config_.use_crowd_psychology) return base + crowd_with(t, current, pct, valley, memo);
  return base;
}

double OrderingRun::score(std::size_t t, std::size_t current, double pct, bool valley) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return score_with(t, current, pct, arc_at(pct), valley, memo);
}

std::optional<std::size_t> OrderingRun::best_with(std::span<const std::size_t> candidates, std::size_t current,
                                                  double pct, bool valley, Memo& memo, bool by_track) const {
  if (candidates.empty()) return std::nullopt;
  const Arc a = arc_at(pct);
  const double limit = energy_limit(a);
  std::vector<std::size_t> ok;
  for (std::size_t t : candidates) {
    if (energy_ok_with(t, current, limit)) ok.push_back(t);
  }
  // The energy limit is a preference at this point: if no candidate keeps it, all of them compete.
  // The bridge search in step, by contrast, insists on it.
  const std::span<const std::size_t> pool = ok.empty() ? candidates : std::span<const std::size_t>(ok);
  // The bounded search needs finite fields, which ranked_ guarantees, and a memo over the pool.
  // Without crowd terms a score is cheap and the plain loop does.
  if (config_.use_crowd_psychology && ranked_ && memo.is_pool) {
    return best_by_bound(pool, current, pct, a, valley, memo, by_track);
  }
  std::size_t chosen = pool.front();
  double chosen_score = score_with(chosen, current, pct, a, valley, memo);
  for (std::size_t t : pool.subspan(1)) {
    const double s = score_with(t, current, pct, a, valley, memo);
    // Without by_track the first of equal scores wins, which suits lists in pool order. Lists from
    // the index come in another order, and comparing positions gives them the same winner.
    if (s < chosen_score || (by_track && s == chosen_score && t < chosen)) {
      chosen = t;
      chosen_score = s;
    }
  }
  return chosen;
}

std::size_t OrderingRun::best_by_bound(std::span<const std::size_t> pool, std::size_t current, double pct,
                                       const Arc& a, bool valley, Memo& memo, bool by_track) const {
  // The crowd score is its terms with the lookahead penalty (never negative)
  // and the way-out terms (smallest with four or more options) added in a
  // fixed order; each addition is monotone in floating point, so the score
  // with no penalty and four options bounds the real score from below,
  // exactly. A candidate whose bound is above the best score found cannot
  // win and needs no lookahead. The choice is the one of the plain loop:
  // the lowest score, the earliest candidate (or lowest track) on equal scores.
  const std::size_t n = pool.size();
  const auto earlier = [&](std::size_t i, std::size_t j) { return by_track ? pool[i] < pool[j] : i < j; };
  std::vector<double> base(n);
  std::vector<double> bound(n);
  const Recent recent = recent_tracks();
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = pool[i];
    double b = base_score_with(t, current, a, valley);
    if (config_.use_danceability) b += dance_score(t, current, pct);
    base[i] = b;
    // Must agree with after.size > 0 in crowd_with, or the bound would rest on other way-out terms
    // than the real score.
    const bool any_after = memo.base.size() > (in_run_[t] && !used_[t] ? 1u : 0u);
    bound[i] = b + crowd_terms(t, current, pct, valley, 0.0, LOOKAHEAD_BRANCHES, any_after, recent);
    // The candidate with the lowest bound is scored first: it is likely to score well, and a low
    // best score lets more of the others be skipped.
    if (bound[i] < bound[first] || (bound[i] == bound[first] && earlier(i, first))) first = i;
  }
  std::size_t chosen = first;
  double chosen_score = base[first] + crowd_with(pool[first], current, pct, valley, memo);
  for (std::size_t i = 0; i < n; ++i) {
    // The bound equal to the best score can only tie, and a tie goes to the earlier one.
    if (i == first || bound[i] > chosen_score || (bound[i] == chosen_score && !earlier(i, chosen))) continue;
    // The stored base is reused, so the full score here is the same sum score_with would give.
    const double s = base[i] + crowd_with(pool[i], current, pct, valley, memo);
    if (s < chosen_score || (s == chosen_score && earlier(i, chosen))) {
      chosen = i;
      chosen_score = s;
    }
  }
  return pool[chosen];
}

std::optional<std::size_t> OrderingRun::best(std::span<const std::size_t> candidates, std::size_t current,
                                             double pct, bool valley) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return best_with(candidates, current, pct, valley, memo);
}

// -- lookahead --

bool OrderingRun::is_option(std::size_t cur, std::size_t t, const OptionTest& test) const {
  // The tests run from cheap to costly and stop at the first failure. The key test needs no tempo,
  // so a track in an unrelated key with a broken tempo does not fail the build here.
  if (!(relation(test.cur_code, code(t)) & test.allowed)) return false;
  // Computed when a track first passes the key test and then kept in the test object for the
  // following tracks. An OptionTest therefore belongs to one current track and one pct.
  if (!test.cur_eff) test.cur_eff = eff(cur);
  if (!(std::fabs(nearest_octave(entry(t), *test.cur_eff) - *test.cur_eff) <= test.bpm_limit)) return false;
  if (!test.e_limit) test.e_limit = energy_limit(arc_at(test.pct));
  return energy_ok_with(t, cur, *test.e_limit);
}

OrderingRun::OptionTest OrderingRun::option_test(std::size_t cur, double pct) const {
  // Called for its check: the current track must have a text code even if there is nothing to
  // compare it with.
  keys(cur);
  OptionTest test;
  test.cur_code = code(cur);
  // Options are judged by one wide limit, the fifth level with the rescue allowance, so they
  // include what step could still reach after its first search failed. Modulation counts in
  // drastic mode alone.
  test.allowed = kSame | kPrimary | kExtended | kLastResort | (drastic_ ? kModulation : 0);
  test.bpm_limit = tol_[4] + RESCUE;
  test.pct = pct;
  return test;
}

void OrderingRun::rank_pool(std::size_t cur, double pct, Ranked& r) const {
  // rank_from_bands returns false before it touches r, so the scan below starts from an empty
  // ranking.
  if (ranked_ && rank_from_bands(cur, pct, r)) return;
  const OptionTest test = option_test(cur, pct);
  const Arc a = arc_at(pct);
  auto consider = [&](std::size_t t) {
    if (!is_option(cur, t, test)) return;
    ++r.count;
    keep_lowest<true>(r.top, r.n_top, kRanked, base_score_with(t, cur, a, false), t);
  };
  // With a code on every track, skipping unrelated buckets changes nothing. If one code is
  // missing, the whole pool is scanned so that code fails at the same track as a plain scan.
  if (all_coded_) {
    // Only tracks in a related key can be options: visit those keys' tracks.
    for (int c : codes_[static_cast<std::size_t>(test.cur_code)].related) {
      if (!(relation(test.cur_code, c) & test.allowed)) continue;
      for (std::size_t t : bucket_[static_cast<std::size_t>(c)]) {
        if (!used_[t]) consider(t);
      }
    }
  } else {
    for (std::size_t t : pool_) consider(t);
  }
}

OrderingRun::RankedOptions OrderingRun::ranked_options(std::size_t cur, double pct) const {
  Ranked r;
  rank_pool(cur, pct, r);
  // The band path stops counting at kRanked while the scan counts on; capping here makes both give
  // the same number.
  return {std::min(r.count, kRanked), std::vector<std::pair<double, std::size_t>>(r.top, r.top + r.n_top)};
}

OrderingRun::Ranking OrderingRun::rank_options(std::size_t cur, const Remaining& rem, double pct, Memo* memo) const {
  Ranking out;
  const OptionTest test = option_test(cur, pct);
  const Arc a = arc_at(pct);
  // The memo holds for its own list alone, so the view must have the same address and length. A
  // spelled-out rest list does not match and is ranked directly.
  if (memo && rem.base.data() == memo->base.data() && rem.base.size() == memo->base.size()) {
    // The ranking is made over the whole base, with no exclusions, and each caller then subtracts
    // its own. That is what lets candidates with different exclusions share it.
    auto [it, fresh] = memo->ranked.try_emplace({cur, std::bit_cast<std::uint64_t>(pct)});
    Ranked& r = it->second;
    if (fresh) {
      if (memo->is_pool) {
        rank_pool(cur, pct, r);
      } else {
        for (std::size_t t : memo->base) {
          if (!is_option(cur, t, test)) continue;
          ++r.count;
          keep_lowest<false>(r.top, r.n_top, kRanked, base_score_with(t, cur, a, false), t);
        }
      }
    }
    // The excluded tracks belong to the base: take out those that are options.
    out.count = r.count;
    // Even a count that stopped at kRanked stays usable: kRanked is LOOKAHEAD_BRANCHES plus the
    // most exclusions possible, so at least LOOKAHEAD_BRANCHES remain, and more makes no
    // difference to the users of the count.
    for (int i = 0; i < rem.n_excluded; ++i) {
      if (is_option(cur, rem.excluded[i], test)) --out.count;
    }
    const std::size_t want = std::min(LOOKAHEAD_BRANCHES, out.count);
    // The exclusions can remove no more than kMaxExcluded of the kept pairs, so enough are left in
    // score order.
    for (std::size_t i = 0; i < r.n_top && out.n_kept < want; ++i) {
      if (!rem.skips(r.top[i].second)) out.kept[out.n_kept++] = r.top[i];
    }
    return out;
  }
  for (std::size_t t : rem.base) {
    if ((rem.n_excluded && rem.skips(t)) || !is_option(cur, t, test)) continue;
    ++out.count;
    keep_lowest<false>(out.kept, out.n_kept, LOOKAHEAD_BRANCHES, base_score_with(t, cur, a, false), t);
  }
  return out;
}

namespace {

// A band's entries ordered by (entry tempo, energy, track): equal tracks,
// as far as the rules can tell, sit side by side in track order.
template <typename Entry>
bool band_class_less(const Entry& x, const Entry& y) {
  return std::tie(x.entry, x.energy) < std::tie(y.entry, y.energy);
}

// The end of the run of equal (entry, energy) that starts at i, and the
// start of the one that ends just before j.
template <typename Entry>
std::size_t band_run_end(const std::vector<Entry>& list, std::size_t i) {
  // Most useful for lists with few repeats: a look at the next entry often ends the run without a
  // bisection. i must be a valid position.
  if (i + 1 >= list.size() || band_class_less(list[i], list[i + 1])) return i + 1;
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(i);
  const auto end = std::upper_bound(from, list.end(), list[i], band_class_less<Entry>);
  return static_cast<std::size_t>(end - list.begin());
}

template <typename Entry>
std::size_t band_run_start(const std::vector<Entry>& list, std::size_t j) {
  // j is one past the run's last entry and must be at least 1.
  const std::size_t last = j - 1;
  if (last == 0 || band_class_less(list[last - 1], list[last])) return last;
  const auto to = list.begin() + static_cast<std::ptrdiff_t>(last);
  const auto start = std::lower_bound(list.begin(), to, list[last], band_class_less<Entry>);
  return static_cast<std::size_t>(start - list.begin());
}

}  // namespace

bool OrderingRun::rank_from_bands(std::size_t cur, double pct, Ranked& r) const {
  const OptionTest test = option_test(cur, pct);
  const double ref = eff(cur);
  const double limit = test.bpm_limit;
  // An option's entry tempo e lies within the limit of ref at e, e/2 or 2e.
  // When ref is more than four limits, the three entry windows are far apart
  // and in each the nearest octave is that window's own: the tempo distance
  // grows steadily from the window's centre, so walks outward from the
  // centres visit a band's options in order of tempo distance.
  if (!(ref > 4.0 * limit) || !std::isfinite(ref)) return false;
  const Arc a = arc_at(pct);
  const double e_limit = energy_limit(a);
  const double cur_e = energy(cur);
  static constexpr double kScales[3] = {1.0, 0.5, 2.0};  // the octave of an entry e is e * scale
  const auto entry_below = [](const BandEntry& x, double e) { return x.entry < e; };
  // A window holds no entry of the band.
  const auto outside = [&](const Band& b, double scale) {
    // Uses the band's stored tempo range, which may be wider than what is left in it, so this can
    // miss an empty window but does not skip a filled one.
    return b.lo_entry * scale - ref > limit || ref - b.hi_entry * scale > limit;
  };
  const auto passes_drop = [&](double energy) { return round6_le(cur_e - energy, e_limit); };

  // The codes whose tracks can be options, with the key direction bonus of
  // a move to them, best bonus first.
  struct Target {
    double cam;
    int code;
  };
  std::vector<Target> targets;
  const Code& from = codes_[static_cast<std::size_t>(test.cur_code)];
  const auto parsed = [](const Code& k) -> std::optional<ParsedCode> {
    if (!k.readable) return std::nullopt;
    return ParsedCode{k.num_mod12, k.letter};
  };
  for (int c : from.related) {
    if (!(relation(test.cur_code, c) & test.allowed)) continue;
    // The bonus depends on the two codes and the arc alone, so it is worked out once per code and
    // serves all of its tracks.
    const double cam = direction_score(parsed(from), parsed(codes_[static_cast<std::size_t>(c)]),
                                       arc_rising(a.target, a.prev), arc_falling(a.target, a.prev));
    targets.push_back({cam, c});
  }
  std::stable_sort(targets.begin(), targets.end(), [](const Target& x, const Target& y) { return x.cam < y.cam; });

  // How many options, up to kRanked: each code's bands from the highest
  // energy down (an energy that fails the drop test fails for every lower one).
  r.count = 0;
  for (const Target& target : targets) {
    const auto& bands = bands_[static_cast<std::size_t>(target.code)];
    // Starting from the highest energy, the first band whose top fails the drop test ends the
    // code, since lower bands fall even deeper.
    for (auto b = bands.rbegin(); b != bands.rend() && r.count < kRanked && passes_drop(b->hi_e); ++b) {
      const auto& list = b->list;
      for (double scale : kScales) {
        if (outside(*b, scale)) continue;
        const double lo = (ref - limit) / scale;
        // The start is moved slightly below the exact edge so that rounding in the division cannot
        // skip a track; is_option then decides on the real limit.
        std::size_t i = static_cast<std::size_t>(
            std::lower_bound(list.begin(), list.end(), lo - 1e-9 * (std::fabs(lo) + 1.0), entry_below) -
            list.begin());
        while (i < list.size() && r.count < kRanked && !(list[i].entry * scale - ref > limit)) {
          const std::size_t j = band_run_end(list, i);
          // One test speaks for the whole run, since its tracks share code, entry tempo and
          // energy, the things is_option looks at.
          if (is_option(cur, list[i].t, test)) r.count = std::min(kRanked, r.count + (j - i));
          i = j;
        }
      }
    }
  }

  // The best kRanked by (base score, track). The base score adds, in this
  // order, the tempo distance, the energy drop and fit, the key direction and
  // the tempo trend. With the energy terms at their smallest over a band and
  // the trend at its smallest, that sum at a tempo distance bounds from below,
  // exactly (each addition is monotone), every option of the band at that
  // distance or farther; a walk, a band or a code stops where its bound passes
  // the last kept score.
  r.n_top = 0;
  // The smallest value the trend term can take for this shape. Shapes that have no trend must use
  // 0, or the bound would be lower than needed.
  const double trend_min =
      shape_ == Shape::full || shape_ == Shape::warmup || shape_ == Shape::peak || shape_ == Shape::closing ? -0.2
                                                                                                         : 0.0;
  // Nothing is beaten until kRanked pairs are kept, and an equal bound is not beaten: such a track
  // could still win by its lower position.
  const auto beaten = [&](double bound) { return r.n_top == kRanked && bound > r.top[kRanked - 1].first; };
  // The smallest energy misfit possible in a band: 0 if the target lies inside, else the distance
  // to the nearer edge. For a band of 7.0 to 7.4 and target 8 it is 0.6.
  const auto fit_over = [&](double lo_e, double hi_e) {
    if (lo_e <= a.target && a.target <= hi_e) return 0.0;
    return a.target < lo_e ? std::fabs(lo_e - a.target) : std::fabs(hi_e - a.target);
  };
  // Weights and order mirror base_score_with. An equal order of additions is what makes the bound
  // exact in floating point.
  const auto bound = [&](double d, double drop, double fit, double cam) {
    if (shape_ == Shape::free) return d + 0.5 * drop;
    return d + 0.4 * drop + 1.5 * fit + cam + trend_min;
  };
  const auto band_drop = [&](const Band& b) { return std::max(cur_e - b.hi_e - 1.5, 0.0); };
  // The run [i, j) of equal tracks, earliest first, until one does not go in.
  const auto offer = [&](const std::vector<BandEntry>& list, std::size_t i, std::size_t j) {
    if (!is_option(cur, list[i].t, test)) return;
    const double s = base_score_with(list[i].t, cur, a, false);
    // The tracks of a run share one score and come in rising position, so once one is refused the
    // rest would be refused too.
    for (std::size_t k = i; k < j && keep_lowest<true>(r.top, r.n_top, kRanked, s, list[k].t); ++k) {
    }
  };
  const auto walk = [&](const Band& b, double cam) {
    const auto& list = b.list;
    const double drop = band_drop(b);
    const double fit = fit_over(b.lo_e, b.hi_e);
    for (double scale : kScales) {
      if (outside(b, scale)) continue;
      // The first entry at or above the window's centre. One walk goes up from here and the other
      // goes down from the entry before it, so none is visited twice.
      const std::size_t mid = static_cast<std::size_t>(
          std::lower_bound(list.begin(), list.end(), ref / scale, entry_below) - list.begin());
      for (std::size_t i = mid; i < list.size();) {  // octave at or above ref
        const double d = list[i].entry * scale - ref;
        // Distance grows with each step, so a failure here ends this direction for good.
        if (d > limit || beaten(bound(d, drop, fit, cam))) break;
        const std::size_t j = band_run_end(list, i);
        offer(list, i, j);
        i = j;
      }
      for (std::size_t j = mid; j > 0;) {  // octave below ref
        const double d = ref - list[j - 1].entry * scale;
        if (d > limit || beaten(bound(d, drop, fit, cam))) break;
        const std::size_t i = band_run_start(list, j);
        offer(list, i, j);
        j = i;
      }
    }
  };
  for (const Target& target : targets) {
    // Codes come best bonus first: once one cannot reach the kept scores,
    // no later one can.
    if (beaten(bound(0.0, 0.0, 0.0, target.cam))) break;
    const auto& bands = bands_[static_cast<std::size_t>(target.code)];
    // Without a set type there is one band per code and no key bonus in the score, so the bands
    // are walked directly.
    if (shape_ == Shape::free) {
      for (const Band& b : bands) walk(b, 0.0);
      continue;
    }
    // From the band of the target energy outward: upward the fit grows (and
    // the drop is at least 0), downward both grow.
    std::size_t up = 0;
    while (up < bands.size() && bands[up].hi_e < a.target) ++up;
    // Going up, a band that fails the drop test is passed over and not a reason to stop, since a
    // higher band may pass. Going down, the same failure ends the loop.
    for (std::size_t k = up; k < bands.size(); ++k) {
      if (beaten(bound(0.0, 0.0, fit_over(bands[k].lo_e, bands[k].hi_e), target.cam))) break;
      if (passes_drop(bands[k].hi_e)) walk(bands[k], target.cam);
    }
    for (std::size_t k = up; k > 0; --k) {
      const Band& b = bands[k - 1];
      if (!passes_drop(b.hi_e) || beaten(bound(0.0, band_drop(b), fit_over(b.lo_e, b.hi_e), target.cam))) break;
      walk(b, target.cam);
    }
  }
  return true;
}

std::vector<std::size_t> OrderingRun::future_options(std::size_t cur, std::span<const std::size_t> remaining,
                                                     double pct) const {
  // The options as a plain list in the order of remaining, by the same test the rankings use.
  // Nothing is scored or shortened.
  const OptionTest test = option_test(cur, pct);
  std::vector<std::size_t> out;
  for (std::size_t t : remaining) {
    if (is_option(cur, t, test)) out.push_back(t);
  }
  return out;
}

double OrderingRun::lookahead(std::size_t cur, const Remaining& rem, double pct, int depth, Memo* memo) const {
  // Estimates how badly the set could get stuck after cur: 0 when the way ahead looks good, larger
  // when it narrows. Running out of depth or of tracks is no penalty.
  if (depth <= 0 || rem.size == 0) return 0.0;
  const Ranking options = rank_options(cur, rem, pct, memo);
  // A dead end costs more the earlier it comes: with two levels left it is 16, with one it is 8.
  if (options.count == 0) return 8.0 * depth;

  const double next_pct =
      std::min(1.0, pct + 1.0 / static_cast<double>(std::max<std::size_t>(tracks_.size(), 1)));
  // Several choices lower the penalty: two kept options take off 0.7. The best branch is then 0.15
  // of its score plus its own lookahead, so one option with score 10 and nothing behind it gives
  // 1.5 - 0.35 = 1.15.
  const double bonus = std::min(0.35 * static_cast<double>(options.n_kept), 2.0);
  double best_future = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < options.n_kept; ++k) {
    const auto [score, n] = options.kept[k];
    double deeper;
    if (rem.n_excluded < Remaining::kMaxExcluded) {
      deeper = lookahead(n, rem.without(n), next_pct, depth - 1, memo);
    } else {
      // Deeper than the exclusion list holds: spell the rest out.
      std::vector<std::size_t> rest;
      for (std::size_t t : rem.base) {
        if (t != n && !rem.skips(t)) rest.push_back(t);
      }
      // The new list has no exclusions and its own address, so the memo cannot serve it and is not
      // passed on. rest outlives the call that views it.
      deeper = lookahead(n, Remaining{rest, {}, 0, rest.size()}, next_pct, depth - 1, nullptr);
    }
    const double value = 0.15 * score + deeper;
    if (value < best_future) best_future = value;
    // The penalty is max(0, best - bonus) and best only falls: once that is
    // 0 the other branches cannot change it. (On clean values only, where no
    // branch can fail; elsewhere every branch runs, as it would fail.)
    if (ranked_ && best_future - bonus <= 0.0) return 0.0;
  }
  return std::max(0.0, best_future - bonus);
}

double OrderingRun::lookahead_penalty(std::size_t cur, std::span<const std::size_t> remaining, double pct,
                                      int depth) const {
  // The caller's list need not be the pool, so the memo is marked as such and ranks by scanning
  // that list in its order.
  Memo memo(remaining, false);
  return lookahead(cur, Remaining{remaining, {}, 0, remaining.size()}, pct, depth, &memo);
}

// -- first track and bridge --

long long OrderingRun::count_neighbors(std::size_t t) const {
  // Counts the run's tracks, placed or not, in a primary or extended key within 5 beats of t after
  // octave folding. Three paths give the same number.
  keys(t);
  const int t_code = code(t);
  constexpr std::uint8_t kNear = kPrimary | kExtended;
  long long n = 0;
  auto consider = [&](std::size_t o) {
    if (o == t || !(relation(t_code, code(o)) & kNear)) return;
    const double tb = bpm(t);
    if (std::fabs(nearest_octave(bpm(o), tb) - tb) <= 5) ++n;
  };
  // A zero tempo is left to the scans: nearest_octave does not fold towards 0, while count_within
  // would. A tempo of 8 against 0 is 8 away by the first and 4 by the second.
  if (indexed_ && bpm(t) != 0.0) {
    // Counted on the index by bisection; t itself never counts.
    const double tb = bpm(t);
    for (int c : codes_[static_cast<std::size_t>(t_code)].neighbours) {
      if (!(relation(t_code, c) & kNear)) continue;
      n += static_cast<long long>(count_within(bpm_index_[static_cast<std::size_t>(c)], tb, 5));
      // If the code lists itself as near, its index includes t, which is at distance 0 and was
      // counted.
      if (c == t_code) --n;
    }
  } else if (all_coded_) {
    // Only tracks in a primary or extended key can count.
    for (int c : codes_[static_cast<std::size_t>(t_code)].neighbours) {
      if (!(relation(t_code, c) & kNear)) continue;
      for (std::size_t o : bucket_[static_cast<std::size_t>(c)]) consider(o);
    }
  } else {
    for (std::size_t o : tracks_) consider(o);
  }
  return n;
}

double OrderingRun::first_score(std::size_t t) const {
  const auto neighbors = static_cast<double>(count_neighbors(t));
  const double e = energy(t);
  double energy_bonus = 5.0;
  if (!(e_lo_ <= e && e <= e_hi_)) {
    // Inside the opening window the bonus is 5, and each point outside takes off 2. With a window
    // of 4 to 6, energy 7 gives 3 and energy 8.5 gives 0. A neighbour is worth one point, so a
    // well-connected track can beat a better energy.
    const double dist = e < e_lo_ ? e_lo_ - e : e - e_hi_;
    energy_bonus = std::max(0.0, 5.0 - 2.0 * dist);
  }
  return neighbors + energy_bonus;
}

long long OrderingRun::pool_connectivity(std::size_t t, std::span<const std::size_t> pool) const {
  keys(t);
  const int t_code = code(t);
  // Any of the four neighbour lists counts, without regard to tempo. Another track in the same key
  // counts only if a list names that key.
  long long n = 0;
  for (std::size_t o : pool) {
    if (o != t && (relation(t_code, code(o)) & kAnyLevel)) ++n;
  }
  return n;
}

// -- level search and direction filter --

std::optional<std::size_t> OrderingRun::search_with(std::span<const std::size_t> p, std::size_t cur, double pct,
                                                    bool valley, const LevelTolerances& tol, Memo& memo,
                                                    bool whole_pool, const DirectionTest* direction) const {
  keys(cur);
  const int cur_code = code(cur);
  // Six levels from closest key to farthest, each with its own tolerance. The fourth is empty
  // unless drastic mode is on, and the fifth repeats several lists because its tolerance may
  // differ.
  const std::uint8_t level_bits[6] = {
      kSame, kPrimary, kExtended, drastic_ ? kModulation : std::uint8_t{0},
      static_cast<std::uint8_t>(kPrimary | kExtended | kLastResort | (drastic_ ? kModulation : 0)), kLastResort};
  if (indexed_ && whole_pool) {
    // The whole pool: each level's tracks from the index, level by level,
    // since the first level with a track decides.
    const double r = eff(cur);
    for (int l = 0; l < 6; ++l) {
      if (!level_bits[l]) continue;
      std::vector<std::size_t> list = indexed_candidates(cur_code, level_bits[l], r, tol.l[l]);
      // The direction test is applied before the list is judged empty, so a level whose tracks all
      // go the wrong way gives way to the next one.
      if (direction) std::erase_if(list, [&](std::size_t t) { return !passes(*direction, t, cur); });
      if (!list.empty()) return best_with(list, cur, pct, valley, memo, true);
    }
    return std::nullopt;
  }
  std::uint8_t searched = 0;
  // Tracks outside these keys are skipped before their tempo is read, so a bad tempo there does
  // not fail the search.
  for (auto bits : level_bits) searched |= bits;
  std::vector<std::size_t> levels[6];
  std::optional<double> cur_eff;
  for (std::size_t t : p) {
    const std::uint8_t rel = relation(cur_code, code(t));
    if (!(rel & searched)) continue;
    if (!cur_eff) cur_eff = eff(cur);
    const double d = std::fabs(nearest_octave(entry(t), *cur_eff) - *cur_eff);
    for (int l = 0; l < 6; ++l) {
      // A track can enter several levels; the first level that has one decides, and the score
      // chooses only within it.
      if ((rel & level_bits[l]) && d <= tol.l[l]) levels[l].push_back(t);
    }
  }
  for (const auto& list : levels) {
    if (!list.empty()) return best_with(list, cur, pct, valley, memo);
  }
  return std::nullopt;
}

std::optional<std::size_t> OrderingRun::search_levels(std::span<const std::size_t> p, std::size_t cur, double pct,
                                                      bool valley, const LevelTolerances& tol) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return search_with(p, cur, pct, valley, tol, memo);
}

bool OrderingRun::direction_filter_applies(double pct) const {
  // The branches of direction_filter; any other case keeps every candidate.
  return shape_ == Shape::closing || shape_ == Shape::warmup || ((shape_ == Shape::peak || shape_ == Shape::full) && pct > 0.85);
}

OrderingRun::DirectionTest OrderingRun::direction_test(std::size_t cur, double pct) const {
  const double target = energy_arc(set_type_, pct);
  // The tempo cap lies above the current tempo and tightens after the middle of the set: at 120 a
  // closing set allows up to 126, later 123. Energy may exceed the arc by a fixed amount.
  if (shape_ == Shape::closing) return {true, eff(cur) + (pct > 0.5 ? 3 : 6), target + 1.5};
  if (shape_ == Shape::warmup) return {true, eff(cur) + (pct > 0.5 ? 4 : 8), target + 2.0};
  if (shape_ == Shape::peak) return {false, 0.0, target - 1.5};
  return {true, eff(cur) + 2, target + 1.5};  // full, late
}

bool OrderingRun::passes(const DirectionTest& d, std::size_t t, std::size_t cur) const {
  // With bpm_cap off, as for peak, energy_cap acts as a floor and the tempo is not tested.
  if (!d.bpm_cap) return energy(t) >= d.energy_cap;
  return rel(t, cur) <= d.max_rel && energy(t) <= d.energy_cap;
}

std::vector<std::size_t> OrderingRun::direction_filter(std::span<const std::size_t> candidates, std::size_t cur,
                                                       double pct) const {
  // Keeps the order of the candidates and returns them all where no filter applies, so equal size
  // means an unchanged list.
  if (!set_type_ || set_type_->empty() || !direction_filter_applies(pct))
    return std::vector<std::size_t>(candidates.begin(), candidates.end());
  const DirectionTest d = direction_test(cur, pct);
  std::vector<std::size_t> out;
  for (std::size_t t : candidates) {
    if (passes(d, t, cur)) out.push_back(t);
  }
  return out;
}

// -- the run --

std::size_t OrderingRun::choose_first(std::optional<std::size_t> first_track) const {
  // A given first track counts when it is one of the run's tracks and its
  // record is not empty.
  if (first_track && *first_track < records_.size() && in_run_[*first_track] && truthy(records_[*first_track])) {
    return *first_track;
  }
  // tracks_ must not be empty; run checks that before it calls this.
  std::size_t chosen = tracks_.front();
  if (shape_ == Shape::free) {
    // Without a set type the track with the most neighbours opens, and on a tie the one with the
    // lowest energy, hence the minus sign. A full tie keeps the earlier track.
    auto key = [&](std::size_t t) { return std::pair<long long, double>(count_neighbors(t), -energy(t)); };
    auto chosen_key = key(chosen);
    for (std::size_t i = 1; i < tracks_.size(); ++i) {
      auto k = key(tracks_[i]);
      if (k > chosen_key) {
        chosen = tracks_[i];
        chosen_key = k;
      }
    }
    return chosen;
  }
  double chosen_score = first_score(chosen);
  for (std::size_t i = 1; i < tracks_.size(); ++i) {
    const double s = first_score(tracks_[i]);
    if (s > chosen_score) {
      chosen = tracks_[i];
      chosen_score = s;
    }
  }
  return chosen;
}

// Chooses and seats one track, or returns false and leaves the placement as it is, which ends the
// run. False comes from an empty pool, a direction filter that keeps nothing, or a bridge search
// without candidates.
bool OrderingRun::step() {
  // The pool itself, not a copy: it changes only when the chosen track is
  // seated at the very end of the step.
  const std::vector<std::size_t>& full_pool = pool_;
  if (full_pool.empty()) return false;
  Memo memo(full_pool, true);
  const std::size_t cur = current_;
  // Share of the run already placed: with 5 of 20 seated the next track is judged at 0.25. It
  // stays below 1 while the pool holds a track.
  const double pct = static_cast<double>(result_.size()) / static_cast<double>(tracks_.size());

  std::vector<std::size_t> filtered;
  std::span<const std::size_t> p = full_pool;
  // The direction filter. Without a branch of its own it keeps the whole
  // pool: no copy. Where the index stands for the pool and the filter cannot
  // fail, the lists taken from the index keep the tracks that pass its test
  // (the filtered pool in another order, which the choice does not depend
  // on), and the filtered pool itself is made only for the bridge step.
  std::optional<DirectionTest> direction;
  if (set_type_ && !set_type_->empty() && tracks_.size() >= DIRECTION_FILTER_MIN_TRACKS &&
      direction_filter_applies(pct)) {
    direction = direction_test(cur, pct);
    if (filter_indexed_) {
      // An empty filtered pool ends the run on this path as well, just as the plain branch below
      // does.
      if (std::none_of(full_pool.begin(), full_pool.end(), [&](std::size_t t) { return passes(*direction, t, cur); }))
        return false;
    } else {
      filtered = direction_filter(full_pool, cur, pct);
      if (filtered.empty()) return false;
      p = filtered;
      direction.reset();
    }
  }
  // The filter keeps order: same size, same list.
  const bool whole_pool = p.size() == full_pool.size();
  const DirectionTest* indexed_direction = direction ? &*direction : nullptr;

  keys(cur);
  const int cur_code = code(cur);

  bool valley = false;
  // After enough high tracks in a row a calmer one is asked for, provided the arc is high at this
  // point.
  if ((shape_ == Shape::full || shape_ == Shape::peak) && high_streak_ >= VALLEY_INTERVAL) {
    valley = energy_arc(set_type_, pct) >= 7.0;
  }

  std::optional<std::size_t> nxt;
  bool forced = false;
  // After zone_limit tracks around one key, a change is tried before the normal search. If none is
  // possible the normal search runs, and the count goes on, so the next step tries again.
  if (zone_count_ >= config_.zone_limit) {
    auto list_of = [&](std::uint8_t bit, double limit) {
      if (indexed_ && whole_pool) {
        std::vector<std::size_t> out = indexed_candidates(cur_code, bit, eff(cur), limit);
        if (indexed_direction) std::erase_if(out, [&](std::size_t t) { return !passes(*indexed_direction, t, cur); });
        return out;
      }
      std::vector<std::size_t> out;
      for (std::size_t t : p) {
        if ((relation(cur_code, code(t)) & bit) && bpm_within(t, cur, limit)) out.push_back(t);
      }
      return out;
    };
    std::vector<std::pair<std::uint8_t, double>> specs;  // (key list, tolerance) in order of preference
    const std::string& mod = config_.modulation_type;
    if (mod == "soft") {
      // "soft" prefers an extended key and then a modulation, "moderate" takes the extended key
      // alone, and any other word goes for a modulation. Last resort closes each list.
      specs = {{kExtended, tol_[2]}, {kModulation, tol_[3]}};
    } else if (mod == "moderate") {
      specs = {{kExtended, tol_[2]}};
    } else {
      specs = {{kModulation, tol_[3]}};
    }
    specs.emplace_back(kLastResort, tol_[5]);
    if (indexed_ && whole_pool) {
      // Building a list from the index cannot fail, so a list is built only
      // when the ones before it gave nothing.
      for (auto [bit, limit] : specs) {
        nxt = best_with(list_of(bit, limit), cur, pct, valley, memo, true);
        if (nxt) break;
      }
    } else {
      std::vector<std::vector<std::size_t>> lists;
      // The lists are all built before one is scored, so a bad record fails the build even if an
      // earlier list already has a track.
      for (auto [bit, limit] : specs) lists.push_back(list_of(bit, limit));
      for (const auto& list : lists) {
        nxt = best_with(list, cur, pct, valley, memo);
        if (nxt) break;
      }
    }
    forced = nxt.has_value();
  }

  if (!nxt) {
    LevelTolerances tol;
    std::copy(std::begin(tol_), std::end(tol_), tol.l);
    nxt = search_with(p, cur, pct, valley, tol, memo, whole_pool, indexed_direction);
    if (!nxt) {
      // Second try with each tolerance widened by RESCUE. Levels are searched in the same order,
      // so a closer key still comes first.
      for (double& l : tol.l) l += RESCUE;
      nxt = search_with(p, cur, pct, valley, tol, memo, whole_pool, indexed_direction);
    }
  }

  if (!nxt && indexed_direction) {
    // The search worked on the full pool with a test, but the bridge scans a list, so the filtered
    // list is made now.
    filtered = direction_filter(full_pool, cur, pct);
    p = filtered;
  }
  if (!nxt) {
    // The bridge ignores keys altogether and keeps tempo and energy as firm limits. It picks the
    // candidate with the most related tracks in the pool, so that the set can go on from there.
    const double bridge_limit = tol_[5] + RESCUE;
    const double e_limit = energy_limit(arc_at(pct));
    std::vector<std::size_t> candidates;
    for (std::size_t t : p) {
      if (bpm_within(t, cur, bridge_limit) && energy_ok_with(t, cur, e_limit)) candidates.push_back(t);
    }
    if (candidates.empty()) return false;
    // Harmonic reach of each candidate within the step's pool, counted per code.
    std::vector<long long> per_code(codes_.size(), 0);
    // Counting tracks per code once makes each candidate's reach a sum over its neighbour codes
    // and not another scan of the pool.
    for (std::size_t o : p) ++per_code[static_cast<std::size_t>(code(o))];
    auto connectivity = [&](std::size_t t) {
      const Code& k = keys(t);
      const int t_code = code(t);
      long long n = 0;
      for (int c : k.neighbours) n += per_code[static_cast<std::size_t>(c)];
      if (relation(t_code, t_code) & kAnyLevel) --n;  // t itself is in the pool
      return n;
    };
    std::size_t chosen = candidates.front();
    long long chosen_reach = connectivity(chosen);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const long long reach = connectivity(candidates[i]);
      // Strict, so equal reach keeps the candidate that comes first in the pool.
      if (reach > chosen_reach) {
        chosen = candidates[i];
        chosen_reach = reach;
      }
    }
    nxt = chosen;
  }

  const std::size_t next = *nxt;
  const int next_code = code(next);
  // A forced move starts a new zone even if it lands on a code that would count as near. Otherwise
  // the same code or a primary neighbour extends the zone, and anything farther resets it to 1.
  if (forced) {
    zone_count_ = 1;
  } else if (next_code == cur_code || (relation(cur_code, next_code) & kPrimary)) {
    zone_count_ += 1;
  } else {
    zone_count_ = 1;
  }
  high_streak_ = energy(next) >= HIGH_ENERGY ? high_streak_ + 1 : 0;
  // A valley ends the streak even if the chosen track is itself high, so the next valley waits a
  // full interval.
  if (valley) high_streak_ = 0;
  seat_next(next);
  return true;
}

RunResult OrderingRun::run(std::optional<std::size_t> first_track) {
  RunResult out;
  // With no track in the run there is nothing to seat, and the outliers are all there is to
  // report.
  if (tracks_.empty()) {
    out.rejected = outliers_;
    return out;
  }
  seat_first(choose_first(first_track));
  while (step()) {
  }
  out.result = result_;
  // Leftovers are listed in run order and the outliers follow. Together with the result they cover
  // each input track once.
  for (std::size_t t : tracks_) {
    if (!used_[t]) out.rejected.push_back(t);
  }
  out.rejected.insert(out.rejected.end(), outliers_.begin(), outliers_.end());
  return out;
}

// ---- Entry ------------------------------------------------------------------

HarmonicSet build_harmonic_set(std::span<const Record> tracks, std::optional<std::size_t> first_track,
                               const SetType& set_type, const RunConfig& config) {
  HarmonicSet out;
  if (tracks.empty()) return out;
  // An empty input returns before a run is made, which also keeps the share below meaningful.
  RunResult run = OrderingRun(tracks, set_type, 0, config).run(first_track);
  const double n = static_cast<double>(tracks.size());
  // When too large a share is rejected and there are enough tracks, the whole ordering is run
  // again with wider tolerances. With a share of 0.3 and 20 tracks, for instance, 7 rejections
  // would trigger it and 6 would not.
  if (static_cast<double>(run.rejected.size()) > RETRY_REJECTED_SHARE * n && tracks.size() >= RETRY_MIN_TRACKS) {
    RunResult retry = OrderingRun(tracks, set_type, RETRY_BPM_FLEX, config).run(first_track);
    // The retry replaces the first run only if it seats more tracks; on equal size the stricter
    // result stays.
    if (retry.result.size() > run.result.size()) run = std::move(retry);
  }
  // Must come before the move below, since the reasons are judged against the positions in
  // run.result.
  out.rejected = annotate_rejection_reasons(tracks, run.rejected, run.result, set_type);
  out.ordered = std::move(run.result);
  return out;
}

std::optional<std::size_t> find_track(std::span<const Record> tracks, const Record& record) {
  // Finds the position to pass as first_track. Records are compared by whole value, so of two
  // identical ones the first is returned, and an empty record matches nothing.
  if (!truthy(record)) return std::nullopt;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i] == record) return i;
  }
  return std::nullopt;
}

namespace testing {

// Has to be alive when an OrderingRun is constructed, since the flag is read there; a run that
// already exists keeps its paths. The flag is shared by the whole process.
ScopedFullScan::ScopedFullScan() { g_full_scan.store(true); }
ScopedFullScan::~ScopedFullScan() { g_full_scan.store(false); }

}  // namespace testing

}  // namespace mixsmith
