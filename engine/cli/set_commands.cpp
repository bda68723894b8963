/*
 * Turns JSON track lists into DJ sets, exported files and catalogue reports, with one JSON line
 * per answer. Each command reads its request through read_request, works through the functions
 * that keyhub::bindings() hands out, and prints with write_answer. The build does the most:
 * rejection_reason splits the tracks, the hub orders those that pass, classify_transition labels
 * each step and _compute_set_stats summarises the labelled result. Failures take two ways out:
 * expected ones become an error answer, while other exceptions leave the command before it has
 * printed anything.
 */
#include "cli/set_commands.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <fcntl.h>

#include "analysis/keyhub.hpp"
#include "cli/track_payload.hpp"
#include "core/errors.hpp"
#include "core/input_file.hpp"
#include "core/json_input.hpp"
#include "core/path_input.hpp"
#include "core/textfmt.hpp"
#include "writers/exports.hpp"

namespace set_commands {

namespace {

// Answers of build and export: ", " and ": ", non-ASCII as \u escapes.
constexpr textfmt::JsonStyle kAsciiLine{", ", ": ", true, false, -1};
// Answers of dedup and analyze-catalog: the same separators, UTF-8 as is.
constexpr textfmt::JsonStyle kUtf8Line{", ", ": ", false, false, -1};

void write_answer(const json& answer, const textfmt::JsonStyle& style) {
  std::cout << textfmt::dump_json(answer, style) << '\n' << std::flush;
}

using textfmt::truthy;

// An absent key and a key holding null look the same to the callers, because both yield a null
// value. The result is a reference, either into `track` or to the shared static null, so it must
// not outlive the track.
const json& member(const json& track, const char* key) {
  static const json null_value = nullptr;
  auto it = track.find(key);
  return it == track.end() ? null_value : *it;
}

// float(value): numbers as they are (true/false as 1/0), numeric text.
std::optional<double> to_double(const json& v) {
  // The JSON library does not count a boolean as a number, so without this branch true and false
  // would fall through to nullopt.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return textfmt::parse_double(v.get<std::string>());
  return std::nullopt;
}

// A tempo difference needs two real numbers, so a value that to_double cannot read ends the
// command here instead of being taken as zero.
double tempo_value(const json& v) {
  auto d = to_double(v);
  if (!d) throw std::invalid_argument("tempo is not a number: " + textfmt::dump_json(v));
  return *d;
}

// "%g" drops trailing zeros and keeps six significant digits: 2.0 gives "2" and -4.5 gives "-4.5",
// the form the transition labels use.
std::string percent_g(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

}  // namespace

// ---- Pre-filter -------------------------------------------------------------------

bool is_positive_finite(const json& value) {
  // The finite test matters for text such as "nan" or "inf", which must not pass as a tempo or
  // energy. "128" passes, 0 and -5 do not.
  auto d = to_double(value);
  return d && std::isfinite(*d) && *d > 0;
}

bool has_usable_camelot(const json& value) {
  if (!truthy(value)) return false;
  // A truthy value that is not text, such as the number 9, passes here. rejection_reason is the
  // stricter check that also demands text.
  if (!value.is_string()) return true;
  // get_ref lends the string held by `value`. A copy made with get<std::string>() would be gone
  // before the view into it is read on the next line.
  const std::string_view text = textfmt::strip(value.get_ref<const std::string&>());
  return !text.empty() && text != "?" && text != "??";
}

bool has_valid_harmonic_metadata(const json& track) {
  // A track without "conflict" or "key_source" passes these two tests, since member() gives null
  // for both. Tempo, camelot and energy must be present.
  if (truthy(member(track, "conflict"))) return false;
  const json& source = member(track, "key_source");
  if (source.is_string() && source.get<std::string>() == "error") return false;
  return is_positive_finite(member(track, "bpm")) && has_usable_camelot(member(track, "camelot")) &&
         is_positive_finite(member(track, "energy"));
}

std::optional<std::string_view> rejection_reason(const json& track, bool reads_danceability) {
  // The harmonic test comes first and decides the reason when both fail: a tempo of 0 with
  // danceability "alta" is reported as harmonic.
  if (!has_valid_harmonic_metadata(track) || !member(track, "camelot").is_string()) return INVALID_HARMONIC_REASON;
  const json& dance = member(track, "danceability");
  if (reads_danceability && !dance.is_null() && !dance.is_number()) return INVALID_DANCEABILITY_REASON;
  return std::nullopt;
}

namespace {

// Works on its own copy, so the caller's track keeps the text it came with. Call it only for
// tracks that passed rejection_reason.
json with_numeric_tempo_and_energy(json track) {
  // The pre-filter accepts a tempo or energy written as a text holding a
  // number; the builder reads numbers, so it gets that number.
  for (const char* key : {"bpm", "energy"}) {
    json& v = track[key];
    // The dereference relies on the pre-filter, where is_positive_finite has already read this
    // same text as a number. "128" becomes 128.0.
    if (v.is_string()) v = *to_double(v);
  }
  return track;
}

}  // namespace

// ---- Transitions ----------------------------------------------------------------------

std::pair<std::string, std::string> classify_transition(const json& prev, const json& curr) {
  // The reason takes the place of the label here. This check also guarantees that "camelot" exists
  // in both tracks, which the const operator[] further down requires.
  if (!has_valid_harmonic_metadata(prev) || !has_valid_harmonic_metadata(curr)) {
    return {"forced", std::string(INVALID_HARMONIC_REASON)};
  }
  const keyhub::Bindings hub = keyhub::bindings();
  // The step is measured where the two tracks meet: the exit tempo of the earlier one against the
  // entry tempo of the later one.
  const double prev_bpm = tempo_value(hub.tempo_entry_exit(prev).exit);
  const double curr_bpm = tempo_value(hub.tempo_entry_exit(curr).entry);
  const double bpm_diff = std::fabs(curr_bpm - prev_bpm);
  const json& prev_cam = prev["camelot"];
  const json& curr_cam = curr["camelot"];
  if (!prev_cam.is_string()) throw std::invalid_argument("camelot is not text: " + textfmt::dump_json(prev_cam));
  const camelot::CompatibleKeys keys = hub.get_compatible_keys(prev_cam.get<std::string>());
  // A current code that is not text matches no level, so such a step ends as "Puente" instead of
  // throwing as it does for the previous track.
  auto in = [&curr_cam](const auto& level) {
    if (!curr_cam.is_string()) return false;
    const std::string code = curr_cam.get<std::string>();
    for (const auto& k : level) {
      if (std::string_view(k) == code) return true;
    }
    return false;
  };
  std::string label;
  std::string base_quality;
  // The first level that holds the code wins, so the order of these branches is part of the
  // result. From 8A: 9A is primary, 10A extended, 3A modulation and 12A last resort, while 2B is
  // in none of them.
  if (curr_cam == prev_cam) {
    label = "Misma key", base_quality = "perfect";
  } else if (in(keys.primary)) {
    label = "±1 rueda", base_quality = "perfect";
  } else if (in(keys.extended)) {
    label = "±2 rueda", base_quality = "acceptable";
  } else if (in(keys.modulation)) {
    label = "Dominante", base_quality = "acceptable";
  } else if (in(keys.last_resort)) {
    label = "Último recurso", base_quality = "forced";
  } else {
    label = "Puente", base_quality = "forced";
  }
  std::string quality = base_quality;
  // Both limits are exclusive. From 120 to 123 a perfect step stays perfect, from 120 to 128 it
  // drops to acceptable, and from 120 to 130 any step is forced. A gap between 3 and 8 leaves a
  // step that was already acceptable or forced unchanged.
  if (bpm_diff > 8) {
    quality = "forced";
    label += " · salto BPM";
  } else if (bpm_diff > 3 && base_quality == "perfect") {
    quality = "acceptable";
    label += " · BPM amplio";
  }
  if (bpm_diff > 0) {
    const double delta = curr_bpm - prev_bpm;
    // Only the plus sign is added by hand, as percent_g prints the minus itself: 128 to 123.5 ends
    // in " | -4.5 BPM".
    label += " | " + std::string(delta >= 0 ? "+" : "") + percent_g(delta) + " BPM";
  }
  return {quality, label};
}

// ---- Statistics ------------------------------------------------------------------------

bool _in_t(const std::string& a, const std::string& b) {
  // Cuts a code into its number and its last character in lower case, so "12A" gives 12 and "a",
  // and "8a" equals "8A". A code with nothing before the last character, such as "8", gives
  // nothing, and _in_t then answers false.
  auto split = [](const std::string& code) -> std::optional<std::pair<std::int64_t, std::string>> {
    const auto [head, last] = textfmt::split_last_codepoint(code);
    if (last.empty() || head.empty()) return std::nullopt;
    auto number = textfmt::parse_int(head);
    if (!number) return std::nullopt;
    return std::make_pair(*number, textfmt::to_lower(last));
  };
  const auto pa = split(a);
  const auto pb = split(b);
  if (!pa || !pb) return false;
  // The floored remainder stays within 0 to 11 whatever the order of the codes. From 12A to 1A it
  // is 11 and from 1A to 12A it is 1, both one step round the wheel; the built-in % would give -11
  // for the second.
  const std::int64_t d = textfmt::floor_mod(pa->first - pb->first, 12);
  if (pa->second == pb->second) return d == 0 || d == 1 || d == 2 || d == 10 || d == 11;
  return pa->first == pb->first;
}

json _compute_set_stats(const std::vector<json>& ordered_tracks, const std::vector<json>& all_tracks) {
  json stats = json::object();
  const std::size_t n = ordered_tracks.size();
  // An empty set leaves early because the mean below divides by n. The members are the same as in
  // the full result and stand in the same order.
  if (n == 0) {
    stats["perfect_pct"] = 0;
    stats["acceptable_pct"] = 0;
    stats["forced_pct"] = 0;
    stats["avg_energy"] = 0.0;
    stats["energy_balance"] = 0.0;
    stats["energy_curve"] = json::array();
    stats["key_clash_count"] = 0;
    stats["bpm_jump_count"] = 0;
    stats["dance_drop_count"] = 0;
    return stats;
  }
  const keyhub::Bindings hub = keyhub::bindings();
  // A track without a code gives an empty text, which _in_t cannot split, so each pair it belongs
  // to counts as a key clash.
  auto camelot_text = [](const json& t) {
    const json& c = member(t, "camelot");
    if (!t.contains("camelot")) return std::string();
    return c.is_string() ? c.get<std::string>() : textfmt::dump_json(c);
  };
  std::int64_t clashes = 0;
  std::int64_t jumps = 0;
  std::int64_t drops = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const json& a = ordered_tracks[i - 1];
    const json& b = ordered_tracks[i];
    if (!a.is_object() || !b.is_object()) throw std::invalid_argument("an ordered track is not an object");
    // Clashes are judged by the T rule and not by the "quality" of the entry, so this count can
    // differ from what the percentages suggest.
    if (!_in_t(camelot_text(a), camelot_text(b))) ++clashes;
    const auto exit = hub.finite_or_none(hub.tempo_entry_exit(a).exit);
    const auto entry = hub.finite_or_none(hub.tempo_entry_exit(b).entry);
    // A pair counts only if both tempos are finite, and a gap of exactly 4 is not a jump.
    if (exit && entry && std::fabs(*exit - *entry) > 4) ++jumps;
    const auto da = hub.finite_or_none(member(a, "danceability"));
    const auto db = hub.finite_or_none(member(b, "danceability"));
    // Only a fall counts, not a rise: 7.5 to 5.0 is a drop of 2.5 and is counted, 5.0 to 6 is not.
    if (da && db && *da - *db > 2) ++drops;
  }
  std::int64_t counted = 0;
  std::int64_t perfect = 0;
  std::int64_t acceptable = 0;
  std::int64_t forced = 0;
  for (const json& t : ordered_tracks) {
    const json& q = member(t, "quality");
    // The first entry of a built set has an empty quality, since no step leads to it, and so stays
    // out of the divisor. Qualities "", "perfect" and "forced" give 50, 0 and 50 per cent.
    if (!truthy(q)) continue;
    ++counted;
    if (q == "perfect") ++perfect;
    if (q == "acceptable") ++acceptable;
    if (q == "forced") ++forced;
  }
  // With no labelled entry, as in a set of one track, dividing by 1 makes the percentages 0
  // instead of dividing zero by zero.
  const double q = counted > 0 ? static_cast<double>(counted) : 1.0;
  // Each share is rounded on its own, so the three need not add up to 100: one entry of each
  // quality gives 33, 33 and 33. In the default rounding mode a half goes to the even number, so
  // 12.5 becomes 12.
  auto pct = [q](std::int64_t k) { return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(k) * 100.0 / q)); };
  auto energy_of = [](const json& t) {
    // Only an absent energy counts as 5. One that is present but unreadable, null included, ends
    // the command.
    if (!t.contains("energy")) return 5.0;
    auto d = to_double(t["energy"]);
    if (!d) throw std::invalid_argument("energy is not a number: " + textfmt::dump_json(t["energy"]));
    return *d;
  };
  std::vector<double> energies;
  double sum = 0;
  for (const json& t : ordered_tracks) {
    energies.push_back(energy_of(t));
    sum += energies.back();
  }
  const double set_mean = sum / static_cast<double>(n);
  double pool_sum = 0;
  for (const json& t : all_tracks) pool_sum += energy_of(t);
  // Without a pool the set is compared with itself, which makes the balance 0.
  const double pool_mean = all_tracks.empty() ? set_mean : pool_sum / static_cast<double>(all_tracks.size());
  stats["perfect_pct"] = pct(perfect);
  stats["acceptable_pct"] = pct(acceptable);
  stats["forced_pct"] = pct(forced);
  stats["avg_energy"] = textfmt::round_to(set_mean, 2);
  // Energies 6, 7 and 8 have a mean of 7. Over a pool that adds a track of energy 3 the pool mean
  // is 6, so the balance is (7 - 6) / 10 = 0.1.
  stats["energy_balance"] = textfmt::round_to((set_mean - pool_mean) / 10.0, 3);
  json curve = json::array();
  for (double e : energies) curve.push_back(textfmt::round_to(e, 2));
  stats["energy_curve"] = curve;
  stats["key_clash_count"] = clashes;
  stats["bpm_jump_count"] = jumps;
  stats["dance_drop_count"] = drops;
  return stats;
}

// ---- Requests ------------------------------------------------------------------------------

json read_request(const std::string& data) {
  std::string text;
  try {
    // Only a refusal by the reader is translated below. Any other exception from it passes through
    // unchanged.
    text = input_file::read(data, MAX_DATA_BYTES);
  } catch (const input_file::Refused& e) {
    const std::string limit = "1 GiB (" + std::to_string(MAX_DATA_BYTES) + " bytes)";
    if (e.code() == input_file::NOT_A_FILE) {
      // A pipe or a device may never end, and a folder holds no set.
      throw RequestRefused("\"" + data + "\" no es un archivo (una tubería, un dispositivo o una carpeta): --data lee " +
                               "un archivo JSON, o la entrada estándar con \"-\".",
                           "data_not_a_file");
    }
    throw RequestRefused((data == "-" ? "La entrada estándar de --data" : "El archivo de --data \"" + data + "\"") +
                             " pasa de " + limit + ", el máximo que se lee; no se usó nada.",
                         "data_too_large");
  }
  // rfind with position 0 looks only at the very start, so it works as a "starts with" test that
  // does not search a large text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw std::invalid_argument("the request starts with a byte-order mark");
  return json_input::parse_ordered_with_bytes(text);
}

// Takes the document by value so that its array can be moved out at the end. `list` points into
// that local document and is valid only inside this function.
std::vector<json> track_list(json document) {
  json* list = &document;
  if (document.is_object()) {
    auto it = document.find("tracks");
    if (it == document.end()) return {};
    if (!it->is_array()) throw std::invalid_argument("\"tracks\" is not a list");
    list = &*it;
  } else if (!document.is_array()) {
    throw std::invalid_argument("the request is neither a list nor an object");
  }
  // The index counts from 0 and the message from 1, so the second track of the list is reported as
  // track 2.
  if (const auto i = path_input::first_nul_member(*list, "path"))
    throw std::invalid_argument("the path of track " + std::to_string(*i + 1) + " holds a NUL character");
  return std::move(list->get_ref<json::array_t&>());
}

// ---- build ------------------------------------------------------------------------------------

void cmd_build(const zelto_cli::Args& args) {
  const std::vector<json> tracks = track_list(read_request(args.text("data").value_or("-")));
  // An entry that is no object ends the whole build, while an object with bad metadata is only set
  // aside further down.
  for (const json& t : tracks) {
    if (!t.is_object()) throw std::invalid_argument("a track is not an object");
  }
  const keyhub::Bindings hub = keyhub::bindings();

  // Holds only the options that were given, so that a run without any reaches parse_run_config as
  // null.
  json config = json::object();
  if (auto v = args.integer("zone_limit")) config["zone_limit"] = *v;
  if (auto v = args.text("bpm_tolerance")) config["bpm_tolerance"] = *v;
  if (auto v = args.text("modulation_type")) config["modulation_type"] = *v;
  if (args.has("max_energy_drop")) config["max_energy_drop"] = args.values.at("max_energy_drop");
  if (args.flag("exclude_outliers")) config["exclude_outliers"] = true;
  if (args.flag("use_crowd_psychology")) config["use_crowd_psychology"] = true;
  std::string signal = args.text("order_signal").value_or("energy");
  // An empty order signal counts as one that was not given.
  if (signal.empty()) signal = "energy";
  if (signal == "energy_dance") config["use_danceability"] = true;
  const std::string mode = args.text("mode").value_or("full");
  const mixsmith::SetType set_type = mode == "libre" ? mixsmith::SetType{} : mixsmith::SetType{mode};
  // Crowd psychology reads danceability too, even when the order signal is another one, so either
  // option makes rejection_reason check it.
  const bool reads_danceability = signal == "energy_dance" || args.flag("use_crowd_psychology");

  std::vector<json> valid_tracks;
  std::vector<json> invalid_tracks;
  for (const json& t : tracks) {
    // Rejected tracks keep their fields as they came and gain a reason. Accepted ones get a
    // numeric tempo and energy, and that form reaches the answer.
    if (const auto reason = rejection_reason(t, reads_danceability)) {
      json copy = t;
      copy["reason"] = std::string(*reason);
      invalid_tracks.push_back(std::move(copy));
    } else {
      valid_tracks.push_back(with_numeric_tempo_and_energy(t));
    }
  }

  std::vector<json> build_tracks;
  // The builder orders by "energy", so for this signal the danceability takes its place and the
  // real energy waits in "_real_energy". A track whose danceability is missing or outside 1 to 10
  // competes with its own energy. valid_tracks stays untouched, as the statistics need it later.
  if (signal == "dance") {
    for (const json& t : valid_tracks) {
      const auto dance = hub.finite_or_none(member(t, "danceability"));
      if (dance && *dance >= 1.0 && *dance <= 10.0) {
        json copy = t;
        const json real_energy = t["energy"];
        copy["energy"] = *dance;
        copy["_real_energy"] = real_energy;
        build_tracks.push_back(std::move(copy));
      } else {
        build_tracks.push_back(t);
      }
    }
  } else {
    build_tracks = valid_tracks;
  }

  std::vector<json> ordered;
  std::vector<json> rejected;
  // With nothing to build, the hub is not called and the answer carries an empty set.
  if (!build_tracks.empty()) {
    const mixsmith::RunConfig run_config = mixsmith::parse_run_config(config.empty() ? json(nullptr) : config);
    const mixsmith::HarmonicSet set = hub.build_harmonic_set(build_tracks, std::nullopt, set_type, run_config);
    // The set names its tracks by their index in build_tracks, so that list must keep its order
    // until they are copied out.
    for (std::size_t i : set.ordered) ordered.push_back(build_tracks[i]);
    for (const auto& r : set.rejected) rejected.push_back(r.record);
  }
  // The swap has to be undone before the labels, the statistics and the answer are made. Otherwise
  // the energy curve would show danceability and "_real_energy" would appear in the output.
  if (signal == "dance") {
    auto restore = [](json& t) {
      auto it = t.find("_real_energy");
      if (it == t.end()) return;
      // Copied before the erase, which invalidates the iterator and destroys the value it points
      // to.
      json real_energy = *it;
      t.erase(it);
      t["energy"] = real_energy;
    };
    for (json& t : ordered) restore(t);
    for (json& t : rejected) restore(t);
  }
  // The builder's own rejections come first in the answer, those of the pre-filter after them.
  for (json& t : invalid_tracks) rejected.push_back(std::move(t));

  std::vector<json> result;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    std::pair<std::string, std::string> step{"", ""};
    // The first track has no step before it, so its transition and quality stay empty, and
    // _compute_set_stats relies on that to leave it uncounted.
    if (i > 0) step = classify_transition(ordered[i - 1], ordered[i]);
    json entry = ordered[i];
    entry["position"] = static_cast<std::int64_t>(i + 1);
    entry["transition"] = step.second;
    entry["quality"] = step.first;
    result.push_back(std::move(entry));
  }
  json rejected_list = json::array();
  for (const json& r : rejected) {
    json entry = r;
    // Read from `r` and not from `entry`, because the loop below overwrites members of `entry`.
    const json& path = member(r, "path");
    const json payload = track_payload::_serialize_track(r, path.is_string() ? path.get<std::string>() : std::string());
    for (auto it = payload.begin(); it != payload.end(); ++it) entry[it.key()] = it.value();
    // Written after the payload, so the reason of this rejection stands even if the payload has a
    // member of that name. Without a reason it is null.
    entry["reason"] = member(r, "reason");
    rejected_list.push_back(std::move(entry));
  }

  json answer = json::object();
  answer["ordered"] = result;
  answer["rejected"] = rejected_list;
  answer["total"] = static_cast<std::int64_t>(result.size());
  answer["rejected_count"] = static_cast<std::int64_t>(rejected_list.size());
  answer["mode"] = mode;
  // The pool is the tracks that passed the pre-filter, with their real energies, so the balance
  // also covers those the builder left out.
  answer["stats"] = _compute_set_stats(result, valid_tracks);
  write_answer(answer, kAsciiLine);
}

// ---- export ------------------------------------------------------------------------------------

namespace {

const std::vector<std::string_view> kFormats{"rekordbox", "m3u8", "virtualdj", "serato",
                                             "djay", "djay-playlist", "rekordbox-playlist"};

json error_answer(const std::string& message, const std::string& code = {}) {
  json answer = json::object();
  answer["error"] = message;
  // The member is left out when there is no code, so an answer has either "error" alone or both
  // members.
  if (!code.empty()) answer["code"] = code;
  return answer;
}

}  // namespace

// Unpacks the document itself instead of calling track_list, because here a NUL in a path has to
// become an answer and not an exception.
void cmd_export(const zelto_cli::Args& args) {
  json document = read_request(args.text("data").value_or("-"));
  json set_value = json::array();
  if (document.is_array()) {
    set_value = std::move(document);
  } else if (document.is_object()) {
    // "ordered" goes before "tracks", so the answer of a build can be exported as it is. An object
    // with neither gives an empty set.
    if (document.contains("ordered")) {
      set_value = std::move(document["ordered"]);
    } else if (document.contains("tracks")) {
      set_value = std::move(document["tracks"]);
    }
  } else {
    throw std::invalid_argument("the set is neither a list nor an object");
  }
  if (!set_value.is_array()) throw std::invalid_argument("the set is not a list");
  // Looked up now, while set_value still holds the tracks, and reported only after the name and
  // the format have been checked.
  const bool nul_path = path_input::first_nul_member(set_value, "path").has_value();
  const std::vector<json> tracks = std::move(set_value.get_ref<json::array_t&>());
  const std::string format = args.text("format").value_or("");
  const std::string name = args.text("name").value_or("");
  const std::string folder = args.text("folder").value_or("");
  // The destination as the caller checked it (the desktop program refuses
  // its own folders by their real location): only that folder is written.
  std::optional<exports::ScopedCheckedFolder> checked;
  if (const auto handed = args.text("folder_fd")) {
    // The folder itself, handed over open by the caller: a descriptor above
    // the standard streams.
    int fd = -1;
    // from_chars stops at the first character that is no digit, so comparing `end` with the end of
    // the text refuses "7x". F_GETFD changes nothing and fails on a number that is not open.
    const auto [end, ec] = std::from_chars(handed->data(), handed->data() + handed->size(), fd);
    if (ec != std::errc() || end != handed->data() + handed->size() || fd <= 2 || ::fcntl(fd, F_GETFD) < 0)
      throw std::invalid_argument("--folder-fd names no open descriptor above 2");
    // Kept from whatever this process starts.
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // `checked` is declared outside these branches so that it lasts until the command returns and
    // covers the writers below.
    checked.emplace(folder, fd);
  } else if (const auto identity = args.text("folder_identity")) {
    const auto parsed = folder_identity::from_text(*identity);
    if (!parsed) throw std::invalid_argument("--folder-identity is neither DEVICE:INODE nor absent");
    checked.emplace(folder, *parsed);
  }

  // These checks run before any writer is called, and the first to fail gives the answer: the
  // name, then the format, then the paths.
  try {
    exports::validate_export_name(name);
    if (std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end()) {
      throw exports::ValueError(std::string(exports::MSG_UNSUPPORTED_FORMAT));
    }
    // Every writer hands the paths on (to a file, a library, the system); a
    // NUL would cut one short there.
    if (nul_path) throw exports::ValueError(std::string(MSG_PATH_NUL));
  } catch (const exports::ValueError& e) {
    write_answer(error_answer(e.what()), kAsciiLine);
    return;
  }

  const keyhub::Bindings hub = keyhub::bindings();
  std::vector<std::string> warnings;
  // The sink refers to `warnings`, which is declared before it and therefore outlives it.
  exports::ScopedWarningSink sink([&warnings](const std::string& w) { warnings.push_back(w); });
  json answer = json::object();
  // Every format, the two M3U8 formats included, reports the failures it
  // expects as an error answer.
  try {
    std::string path;
    // Both names lead to the same M3U8 writer. The answer still repeats the format that was asked
    // for.
    if (format == "rekordbox" || format == "m3u8") {
      path = hub.export_m3u8(tracks, folder, name);
    } else if (format == "virtualdj") {
      exports::require_dj_program_closed("virtualdj");
      const auto lists = exports::find_virtualdj_mylists(tracks);
      if (!lists || lists->empty()) throw exports::ValueError(std::string(MSG_NO_VIRTUALDJ_FOLDER));
      path = exports::export_virtualdj_list(tracks, name, *lists);
    } else if (format == "djay-playlist" || format == "rekordbox-playlist") {
      // These writers return a record of what they did, so the exported count comes from the
      // record and not from the length of the list. This branch prints its own answer and returns.
      const auto [location, record] = format == "djay-playlist" ? exports::export_djay_playlist(tracks, name)
                                                                : exports::export_rekordbox_playlist(tracks, name);
      const json skipped = record.contains("tracks_skipped") ? record["tracks_skipped"] : json::array();
      answer["success"] = true;
      answer["path"] = location;
      answer["format"] = format;
      answer["tracks_exported"] = record.contains("tracks_written") ? record["tracks_written"] : json(nullptr);
      answer["playlist_name"] = record.contains("name") ? record["name"] : json(nullptr);
      answer["tracks_skipped"] = static_cast<std::int64_t>(skipped.size());
      answer["skipped_paths"] = skipped;
      answer["backup_dir"] = record.contains("backup_dir") ? record["backup_dir"] : json(nullptr);
      if (!warnings.empty()) answer["warnings"] = warnings;
      write_answer(answer, kAsciiLine);
      return;
    } else {
      // Only "serato" and "djay" reach this branch. They share the search for the crates and
      // differ in the program check and the writer.
      if (format == "serato") exports::require_dj_program_closed("serato");
      const auto crates = hub.find_serato_subcrates(tracks);
      if (!crates || crates->empty()) throw exports::ValueError(std::string(MSG_NO_SERATO_FOLDER));
      path = format == "djay" ? exports::export_djay_crate(tracks, name, *crates)
                              : hub.export_serato_crate(tracks, name, *crates);
    }
    answer["success"] = true;
    answer["path"] = path;
    answer["format"] = format;
    answer["tracks_exported"] = static_cast<std::int64_t>(tracks.size());
    if (!warnings.empty()) answer["warnings"] = warnings;
  } catch (const exports::ValueError& e) {
    // Replaces the whole answer, so success members already filled in are gone, and collected
    // warnings are not part of an error answer.
    answer = error_answer(e.what(), e.public_code());
  } catch (const std::system_error& e) {
    // The one place where a file-system failure of any format or writer
    // becomes an answer: a full or read-only disk carries its code.
    answer = error_answer(exports::failure_message(e), exports::failure_code(e));
  }
  write_answer(answer, kAsciiLine);
}

// ---- dedup and analyze-catalog ------------------------------------------------------------------

void cmd_dedup(const zelto_cli::Args& args) {
  const std::vector<json> tracks = track_list(read_request(args.text("data").value_or("-")));
  const keyhub::Bindings hub = keyhub::bindings();
  json answer = json::object();
  // The hub may hold no deduplicate function. Every track is then kept, with the same members in
  // the answer but in the ASCII style.
  if (!hub.deduplicate) {
    answer["selected"] = tracks;
    answer["groups_info"] = json::array();
    answer["removed"] = 0;
    write_answer(answer, kAsciiLine);
    return;
  }
  dedup::DedupResult result = hub.deduplicate(tracks, {});
  // Counted before the next line moves `selected` away. Three tracks with two selected give 1.
  const auto removed = static_cast<std::int64_t>(tracks.size()) - static_cast<std::int64_t>(result.selected.size());
  answer["selected"] = std::move(result.selected);
  answer["groups_info"] = result.groups_info_json();
  answer["removed"] = removed;
  write_answer(answer, kUtf8Line);
}

void cmd_analyze_catalog(const zelto_cli::Args& args) {
  const std::vector<json> tracks = track_list(read_request(args.text("data").value_or("-")));
  const keyhub::Bindings hub = keyhub::bindings();
  write_answer(hub.analyze_catalog(tracks).to_json(), kUtf8Line);
}

// Only RequestRefused is turned into an answer. Other exceptions pass on to the caller, with
// nothing written here.
void run_command(void (*command)(const zelto_cli::Args&), const zelto_cli::Args& args) {
  try {
    command(args);
  } catch (const RequestRefused& e) {
    write_answer(error_answer(e.what(), e.code()), kAsciiLine);
  }
}

}  // namespace set_commands
