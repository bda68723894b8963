/*
 * Builds DJ sets for AI clients and exports the sets it built. A build checks its arguments,
 * analyses the tracks as a job, asks the set preview for one to three alternatives, reads each
 * full result back by its preview id, and returns summaries with the groups of songs that can swap
 * places. The ordered tracks of each alternative are kept in a small in-memory store, and an
 * export finds them there by set id, so it works only for sets still kept. In both tools bad
 * arguments are refused before a job begins; a tool failure after that is recorded on the job and
 * thrown again.
 */
#include "ai/set_tools.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include "ai/ai_jobs.hpp"
#include "ai/analysis_tools.hpp"
#include "ai/dj_folders.hpp"
#include "ai/tool_args.hpp"
#include "ai/tool_collaborators.hpp"
#include "ai/tool_error.hpp"
#include "core/json_input.hpp"
#include "core/path_input.hpp"
#include "engine_process/set_commands.hpp"

namespace set_tools {

using Json = nlohmann::json;
using tool_error::fail;

namespace {

// Guards g_store; the three functions that touch the store each hold it for their whole body.
std::mutex g_store_mu;
// Pairs of set id and ordered tracks, oldest first, one per id. They live only in memory and are
// gone when the application ends.
std::deque<std::pair<std::string, Json>> g_store;

bool number(const Json& v) { return v.is_number(); }

// Gives null for a missing member or a value that is not an object, so the summaries keep the same
// members whatever the result lacks. The check also matters because operator[] on a const object
// needs the key to exist.
Json copy_of(const Json& o, const char* k) { return o.is_object() && o.contains(k) ? o[k] : Json(nullptr); }

// Empty when there is no position to read; callers then count from the index in the list.
std::optional<std::uint64_t> position_of(const Json& e) {
  if (e.is_object() && e.contains("position")) return tool_error::unsigned_of(e["position"]);
  return std::nullopt;
}

// What decides whether two songs can swap places. A value exists only when the key could be parsed
// and both numbers are finite and above zero.
struct MixPoint {
  int number;
  char letter;
  std::string code;
  double bpm, energy;
};

std::optional<MixPoint> track_mix_point(const Json& t) {
  if (!t.is_object() || !t.contains("camelot") || !t["camelot"].is_string()) return std::nullopt;
  const auto code = tool_args::parse_camelot_code(t["camelot"].get<std::string>());
  if (!code) return std::nullopt;
  // Zero counts as not measured: a track with a BPM or energy of 0 gets no mix point and so joins
  // no group.
  auto positive = [&](const char* k) -> std::optional<double> {
    if (!t.contains(k) || !t[k].is_number()) return std::nullopt;
    const double d = t[k].get<double>();
    if (!std::isfinite(d) || d <= 0) return std::nullopt;
    return d;
  };
  const auto bpm = positive("bpm"), energy = positive("energy");
  if (!bpm || !energy) return std::nullopt;
  // The code is put together again from the parsed parts (8 and 'A' give "8A"), so two spellings
  // of one key that parse alike compare as equal.
  return MixPoint{code->first, code->second, std::to_string(code->first) + code->second, *bpm, *energy};
}

}  // namespace

// Checks the options but leaves most of those not given empty; their defaults are filled in by
// set_config_from_options. Throws invalid_arguments for a value outside its list or range.
SetOptions parse_set_options(const Json& a) {
  const tool_args::ToolArguments args(a);
  SetOptions o;
  // The same choices as the set preview's own check.
  auto choices = [](const auto& list) { return std::vector<std::string>(std::begin(list), std::end(list)); };
  o.bpm_tolerance = tool_args::optional_choice_argument(a, "bpm_tolerance", choices(set_commands::kBpmTolerances));
  o.modulation_type = tool_args::optional_choice_argument(a, "modulation_type", choices(set_commands::kModulationTypes));
  o.order_signal = tool_args::optional_choice_argument(a, "order_signal", {"energy", "energy_dance", "dance"});
  constexpr std::string_view drop_range = "un número entre 0 y 10";
  if (const auto drop = args.number("max_energy_drop", drop_range)) {
    // Both ends are allowed: 0 and 10 pass, 10.5 is refused.
    if (*drop < 0 || *drop > 10) fail("invalid_arguments", args.must_be("max_energy_drop", drop_range));
    o.max_energy_drop = static_cast<float>(*drop);
  }
  o.exclude_outliers = args.flag("exclude_outliers").value_or(false);
  // Stays empty when not given, unlike the flag above, because its default is true and is applied
  // later.
  o.crowd_psychology = args.flag("crowd_psychology");
  return o;
}

namespace {

// Turns unreadable text into null, so callers need only one check, that the value is an object, to
// catch both bad JSON and JSON of the wrong shape.
Json parse_or_null(const std::string& text) {
  try {
    return json_input::parse_with_bytes(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The complete build result kept under a preview id; a failure text of the
// store ("preview_expired") or an answer without a result object is the
// call's error.
Json kept_build_result(tool_collaborators::App& app, const std::string& preview_id) {
  std::string answer;
  try {
    answer = tool_collaborators::current().set_preview_result(app, preview_id);
  } catch (const std::exception& e) {
    // The store reports failures as exception text; this turns them into the tool's own error
    // type, which build_set_tool records on the job.
    throw tool_error::ToolFailure(tool_error::tool_error_from_text(e.what()));
  }
  const Json kept = parse_or_null(answer);
  if (!kept.is_object() || !kept.contains("result") || !kept["result"].is_object())
    throw tool_error::ToolFailure(tool_error::tool_error_from_text("invalid_generation_result"));
  return kept["result"];
}

}  // namespace

// The one place where options become the settings sent to the set preview. Some defaults are
// repeated elsewhere and must change together: "soft" is also the base of the alternatives in
// build_set_tool, and 3.5 and the normal BPM tolerance are also assumed in interchangeable_groups.
Json set_config_from_options(const SetOptions& o) {
  return Json{{"zoneLimit", 6},
              {"bpmTolerance", o.bpm_tolerance.value_or("normal")},
              {"modulationType", o.modulation_type.value_or("soft")},
              {"maxEnergyDrop", o.max_energy_drop ? static_cast<double>(*o.max_energy_drop) : 3.5},
              {"excludeOutliers", o.exclude_outliers},
              {"useCrowdPsychology", o.crowd_psychology.value_or(true)},
              {"orderSignal", o.order_signal.value_or("energy")}};
}

// Describes one built set for the client. It accepts an incomplete result: without an ordered list
// the count is 0 and the lists are empty, and missing figures become null instead of an error.
Json set_option_summary(const std::string& set_id, const Json& built) {
  const Json ordered = built.is_object() && built.contains("ordered") && built["ordered"].is_array() ? built["ordered"]
                                                                                                      : Json::array();
  const Json stats = copy_of(built, "stats");
  const std::size_t n = ordered.size();
  Json s;
  s["set_id"] = set_id;
  s["mode"] = copy_of(built, "mode");
  s["track_count"] = n;
  // A flat four minutes a song: 15 songs give 60.
  s["estimated_duration_minutes"] = 4 * n;
  s["duration_note"] =
      "Duración estimada a 4 minutos por canción, como en la app: Zelto Key no mide la duración de los archivos.";
  // Starting from the infinities lets the first BPM replace both ends. They are not written out
  // when no song has a BPM, since any_bpm then turns the range into null.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any_bpm = false;
  double energy_sum = 0;
  std::size_t energies = 0;
  for (const auto& e : ordered) {
    if (e.is_object() && e.contains("bpm") && number(e["bpm"])) {
      any_bpm = true;
      lo = std::min(lo, e["bpm"].get<double>());
      hi = std::max(hi, e["bpm"].get<double>());
    }
    if (e.is_object() && e.contains("energy") && number(e["energy"])) {
      energy_sum += e["energy"].get<double>();
      ++energies;
    }
  }
  s["bpm_range"] = any_bpm ? Json{{"min", lo}, {"max", hi}} : Json(nullptr);
  // The average in the statistics is preferred. The mean worked out here is only a fallback, over
  // the songs that have an energy, rounded to one decimal: 6, 7 and 7 give 6.7.
  if (stats.is_object() && stats.contains("avg_energy") && number(stats["avg_energy"])) {
    s["average_energy"] = stats["avg_energy"];
  } else if (energies > 0) {
    const double mean = std::round(energy_sum / static_cast<double>(energies) * 10.0) / 10.0;
    s["average_energy"] = std::isfinite(mean) ? Json(mean) : Json(nullptr);
  } else {
    s["average_energy"] = nullptr;
  }
  s["perfect_transitions_pct"] = copy_of(stats, "perfect_pct");
  s["acceptable_transitions_pct"] = copy_of(stats, "acceptable_pct");
  s["forced_transitions_pct"] = copy_of(stats, "forced_pct");
  Json tracks = Json::array();
  for (const auto& e : ordered) {
    Json t = analysis_tools::track_tool_view(e);
    // These three are taken from the set entry itself, and are null when it lacks them, because
    // they describe the song's place in this set.
    for (const char* k : {"position", "transition", "quality"}) t[k] = copy_of(e, k);
    t.erase("compatible_keys");
    tracks.push_back(t);
  }
  s["tracks"] = tracks;
  Json left = Json::array();
  if (built.is_object() && built.contains("rejected") && built["rejected"].is_array())
    for (const auto& r : built["rejected"])
      left.push_back({{"title", copy_of(r, "title")}, {"path", copy_of(r, "path")}, {"reason", copy_of(r, "reason")}});
  s["left_out"] = left;
  Json changes = Json::array();
  // Written as k + 1 < n because n - 1 would wrap round for an empty list. Each step compares a
  // song with the next, so n songs give at most n - 1 changes.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const Json &a = ordered[k], &b = ordered[k + 1];
    if (!a.is_object() || !b.is_object() || !a.contains("camelot") || !b.contains("camelot") ||
        !a["camelot"].is_string() || !b["camelot"].is_string())
      continue;
    const std::string from = a["camelot"], to = b["camelot"];
    // Only real changes of key are listed; two songs in 8A in a row add nothing.
    if (from == to) continue;
    // The change is told at the second song of the pair. Without a stored position its number is k
    // + 2, as k is the zero-based index of the first: for k = 0 it is song 2.
    const std::uint64_t p = position_of(b).value_or(k + 2);
    std::string note;
    if (b.contains("transition") && b["transition"].is_string()) {
      const std::string tr = tool_error::trim(b["transition"].get<std::string>());
      if (!tr.empty()) note = " (" + tr + ")";
    }
    const std::string q = b.contains("quality") && b["quality"].is_string() ? b["quality"].get<std::string>() : "";
    // A quality that is missing or not one of the three known words is shown as unrated.
    const std::string label = q == "perfect" ? "perfecta" : q == "acceptable" ? "aceptable" : q == "forced" ? "forzada"
                                                                                                          : "sin calificar";
    changes.push_back("En la canción " + std::to_string(p) + " cambio de " + from + " a " + to + note + ": transición " +
                      label + ".");
  }
  s["key_changes"] = changes;
  return s;
}

// Cuts the set into runs of neighbouring songs whose order can change freely, walking once from
// left to right. A run grows while the next song fits all the songs already in it; the song that
// does not fit begins the next run, so groups never overlap. Runs of one song are dropped.
Json interchangeable_groups(const Json& ordered, const SetOptions& o) {
  Json groups = Json::array();
  if (!ordered.is_array() || ordered.empty()) return groups;
  // The widest BPM spread in a group is 1, 4 or, by default, 2. The tiny extra lets a difference
  // that floating-point rounding puts just above the limit still pass; an option not given
  // compares unequal to both words and gets 2.
  const double bpm_limit = o.bpm_tolerance == "strict" ? 1.000000001 : o.bpm_tolerance == "flexible" ? 4.000000001 : 2.000000001;
  const double energy_limit = o.max_energy_drop ? static_cast<double>(*o.max_energy_drop) + 0.000000001 : 3.500000001;
  std::size_t i = 0;
  const std::size_t n = ordered.size();
  while (i < n) {
    const auto start = track_mix_point(ordered[i]);
    // A song without a usable key, BPM or energy belongs to no group and also ends the run before
    // it.
    if (!start) {
      ++i;
      continue;
    }
    std::vector<std::size_t> run{i};
    // Holds the different keys of the run only, so each candidate is compared once with each key.
    std::vector<MixPoint> keys{*start};
    double blo = start->bpm, bhi = start->bpm, elo = start->energy, ehi = start->energy;
    std::size_t j = i + 1;
    for (; j < n; ++j) {
      const auto c = track_mix_point(ordered[j]);
      if (!c) break;
      bool fits = true;
      // Every key of the run has to be a neighbour, not just the last one: after 8A and 9A a song
      // in 10A is refused, since it could end up next to the 8A.
      for (const auto& k : keys) {
        // Distance round the wheel of twelve. The remainder of a negative number is negative in
        // C++, hence the added 12: from 12 to 1 it is -11, then 1, so they are neighbours; from 1
        // to 12 it is 11, the neighbour on the other side.
        const int diff = ((c->number - k.number) % 12 + 12) % 12;
        if (c->letter != k.letter || (diff != 0 && diff != 1 && diff != 11)) fits = false;
      }
      // The spread is measured over the whole run with the candidate included, so small steps
      // cannot drift. With a limit of 1, the BPMs 120, 120.8 and 121.5 stop at the third, because
      // 1.5 is too wide.
      if (!fits || std::max(bhi, c->bpm) - std::min(blo, c->bpm) > bpm_limit ||
          std::max(ehi, c->energy) - std::min(elo, c->energy) > energy_limit)
        break;
      run.push_back(j);
      if (std::none_of(keys.begin(), keys.end(), [&](const MixPoint& k) { return k.code == c->code; })) keys.push_back(*c);
      blo = std::min(blo, c->bpm), bhi = std::max(bhi, c->bpm), elo = std::min(elo, c->energy), ehi = std::max(ehi, c->energy);
    }
    if (run.size() >= 2) {
      Json g;
      g["keys"] = Json::array();
      for (const auto& k : keys) g["keys"].push_back(k.code);
      g["bpm_min"] = blo;
      g["bpm_max"] = bhi;
      g["positions"] = Json::array();
      g["tracks"] = Json::array();
      for (std::size_t idx : run) {
        const Json& t = ordered[idx];
        // Uses the position stored in the set, or the index plus one, so that the numbers match
        // those in the summary's key changes.
        g["positions"].push_back(position_of(t).value_or(idx + 1));
        // The entry is known to be an object here, because only songs that gave a mix point enter
        // a run.
        const std::string title =
            t.contains("title") && t["title"].is_string() ? tool_error::trim(t["title"].get<std::string>()) : "";
        const std::string artist =
            t.contains("artist") && t["artist"].is_string() ? tool_error::trim(t["artist"].get<std::string>()) : "";
        g["tracks"].push_back(artist.empty() ? title : artist + " \u2014 " + title);
      }
      groups.push_back(g);
    }
    // j is at least i + 1, so the loop moves on even when the run has a single song.
    i = j;
  }
  return groups;
}

// Stores a set for a later export. Once kKeptSets are held, the oldest is dropped to make room.
void keep_built_set(const std::string& set_id, const Json& ordered) {
  std::lock_guard lock(g_store_mu);
  // Removing an entry with the same id first keeps ids unique and makes a set that is stored again
  // the newest, so it is the last to be dropped.
  std::erase_if(g_store, [&](const auto& e) { return e.first == set_id; });
  while (g_store.size() >= kKeptSets) g_store.pop_front();
  g_store.emplace_back(set_id, ordered);
}

// Returns a copy made under the lock, so an export can go on working with it while another call
// drops the stored one. Empty when the id is unknown or no longer kept.
std::optional<Json> find_kept_set(const std::string& set_id) {
  std::lock_guard lock(g_store_mu);
  for (const auto& e : g_store)
    if (e.first == set_id) return e.second;
  return std::nullopt;
}

void reset_store_for_tests() {
  std::lock_guard lock(g_store_mu);
  g_store.clear();
}

// The arguments are all checked before begin_ai_job, so a refused call leaves no job behind. After
// that the order matters: analysis, choice of usable tracks, then for each alternative the
// preview, its full result, the store and the summary.
Json build_set_tool(app_handle::AppHandle& app, const Json& a, const std::string& who) {
  const tool_args::ToolArguments args(a);
  const auto input = tool_args::parse_analysis_input(a);
  constexpr std::string_view modes = "warmup, full, peak, closing o libre";
  const std::string mode = args.text("mode", modes).value_or("full");
  if (std::find(std::begin(set_commands::kSetModes), std::end(set_commands::kSetModes), mode) ==
      std::end(set_commands::kSetModes))
    fail("invalid_arguments", args.must_be("mode", modes));
  const SetOptions options = parse_set_options(a);
  constexpr std::string_view counts = "1, 2 o 3";
  // Defaults to one set; the range check below also keeps the loop that makes the alternatives to
  // two rounds at most.
  const std::uint64_t alternatives = args.whole("options", counts).value_or(1);
  if (alternatives < 1 || alternatives > 3) fail("invalid_arguments", args.must_be("options", counts));
  const auto sources = tool_args::parse_analysis_sources(a, input);
  const auto label = ai_jobs::ai_job_input_label(input, mode);
  const auto job = ai_jobs::begin_ai_job(app, who, "analysis", label);
  // Until the analysis is done, a retry can only repeat the analysis; it is replaced below by one
  // that carries the tracks already analysed.
  if (const auto retry = ai_jobs::analysis_retry_request(input, sources)) ai_jobs::set_ai_job_retry(*job, *retry);
  try {
    const auto run = analysis_tools::run_tool_analysis(app, *job, input, sources);
    ai_jobs::enter_set_phase(*job);
    Json usable = Json::array();
    for (const auto& t : run.tracks)
      if (tool_args::is_usable_track(t)) usable.push_back(t);
    // Counts only the usable tracks: ten analysed songs of which two have BPM, key and energy are
    // still too few.
    if (usable.size() < 3)
      fail("not_enough_tracks", "Hacen falta al menos 3 canciones con BPM, tonalidad y energía para armar un set.");
    // The alternatives differ only in how freely the set changes key zone.
    std::vector<SetOptions> plan{options};
    const std::string base = options.modulation_type.value_or("soft");
    std::vector<std::string> rotation;
    // The rotation holds the types that were not asked for, so no alternative repeats the first
    // set's type. Asked for "moderate" with three options, the plan is moderate, soft, drastic.
    for (const char* m : {"soft", "moderate", "drastic"})
      if (base != m) rotation.push_back(m);
    // Counts from 2 because plan[0] is the set as requested; k - 2 is then the index into the
    // rotation.
    for (std::uint64_t k = 2; k <= alternatives; ++k) {
      SetOptions alt = options;
      alt.modulation_type = rotation[static_cast<std::size_t>(k - 2) % rotation.size()];
      plan.push_back(alt);
    }
    // When the input names no folder, the retry takes the folder of the first track whose path has
    // one, or null if there is none.
    Json folder = label.folder ? Json(*label.folder) : Json(nullptr);
    if (!label.folder)
      for (const auto& t : run.tracks)
        if (t.is_object() && t.contains("path") && t["path"].is_string()) {
          const std::filesystem::path p(t["path"].get<std::string>());
          // The second test leaves out the root, whose parent path is the root itself.
          if (p.has_parent_path() && p.parent_path() != p) {
            folder = p.parent_path().string();
            break;
          }
        }
    // Keeps all the analysed tracks, usable or not, and the settings of the first alternative
    // only.
    ai_jobs::set_ai_job_retry(*job, Json{{"config", set_config_from_options(plan[0])},
                                         {"folder", folder},
                                         {"kind", "set"},
                                         {"mode", mode},
                                         {"tracks", run.tracks}});
    // Made once before the loop, so every alternative is built from exactly the same usable
    // tracks.
    const std::string input_text = tool_error::compact(Json{{"tracks", usable}});
    Json sets = Json::array();
    Json first_result;
    std::optional<std::uint64_t> first_count;
    for (std::size_t k = 0; k < plan.size(); ++k) {
      const Json config = set_config_from_options(plan[k]);
      std::string answer;
      try {
        answer = tool_collaborators::current().preview_set(app, input_text, mode, config);
      } catch (const std::exception& e) {
        throw tool_error::ToolFailure(tool_error::tool_error_from_text(e.what()));
      }
      const Json preview = parse_or_null(answer);
      if (!preview.is_object() || !preview.contains("preview_id") || !preview["preview_id"].is_string())
        throw tool_error::ToolFailure(tool_error::tool_error_from_text("invalid_generation_result"));
      const std::string set_id = preview["preview_id"];
      // The preview answers counts and statistics only; the set itself (its
      // ordered and rejected tracks) is kept in the preview store under the
      // preview id, where the window reads it too.
      const Json built = kept_build_result(app, set_id);
      const Json ordered = copy_of(built, "ordered");
      // The job stands for one set, so its result and track count come from the first alternative;
      // the others reach only the reply and the store.
      if (k == 0) {
        first_result = Json{{"mode", mode},
                            {"ordered", ordered},
                            {"rejected", copy_of(built, "rejected")},
                            {"set_id", set_id},
                            {"tracks", usable}};
        if (ordered.is_array()) first_count = ordered.size();
      }
      // Stored before the reply is sent, so that the set ids the client receives can be handed to
      // export_set.
      keep_built_set(set_id, ordered);
      Json summary = set_option_summary(set_id, built);
      summary["option"] = k + 1;
      // Read from the config and not from the options, so the client sees the values really used,
      // defaults included.
      summary["settings"] = {{"mode", mode},
                             {"zone_limit", 6},
                             {"bpm_tolerance", config["bpmTolerance"]},
                             {"modulation_type", config["modulationType"]},
                             {"max_energy_drop", config["maxEnergyDrop"]},
                             {"exclude_outliers", config["excludeOutliers"]},
                             {"crowd_psychology", config["useCrowdPsychology"]},
                             {"order_signal", config["orderSignal"]}};
      summary["interchangeable_groups"] = interchangeable_groups(ordered, plan[k]);
      sets.push_back(summary);
    }
    // The number without metadata is what the filter left out: 10 analysed and 8 usable give 2.
    Json reply{{"sets", sets},
               {"order_note",
                "Las canciones de un mismo grupo tienen tonalidades compatibles (la misma o vecinas en la rueda "
                "Camelot), un BPM casi igual y una energía parecida: entre ellas puedes cambiar el orden sin romper "
                "la mezcla. El orden que propone Zelto Key sigue la bailabilidad y la energía."},
               {"analysis_sources", run.analysis_sources},
               {"tracks_without_metadata", run.tracks.size() - usable.size()},
               {"analysis_failed_count", run.failed_count},
               {"unusable_tracks", run.unusable},
               {"genre_note", analysis_tools::kGenreNote}};
    if (run.playlist) reply["playlist"] = *run.playlist;
    if (run.cache_notice) reply["cache_notice"] = *run.cache_notice;
    ai_jobs::Outcome out;
    out.tracks = first_count;
    // A set made from a DJ playlist is shown under the playlist's name in the finished job.
    if (run.playlist && (*run.playlist)["name"].is_string()) out.label = (*run.playlist)["name"].get<std::string>();
    out.result = first_result;
    ai_jobs::finish_ai_job(*job, out);
    return reply;
  } catch (const tool_error::ToolFailure& e) {
    // Records the failure on the job and passes the same error on to the client.
    ai_jobs::fail_ai_job(*job, e.error());
    throw;
  }
}

namespace {

// True for the formats written as a file into a folder: rekordbox, virtualdj and m3u8. The export
// tool demands a destination for these and lets serato and djay go without.
bool file_format(const std::string& f) { return f != "djay" && f != "serato" && f != "djay-playlist" && f != "rekordbox-playlist"; }

// An unset HOME and an empty one are both treated as no home folder.
std::optional<std::string> home_folder() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::string(h);
}

}  // namespace

// Exports a set made earlier by build_set. Format, name, destination and set are settled in turn
// before the job begins, so the client gets the first problem as an error and no job is created
// for it.
Json export_set_tool(app_handle::AppHandle& app, const Json& a, const std::string& who) {
  const tool_args::ToolArguments args(a);
  const auto set_id_given = args.text("set_id");
  if (!set_id_given) fail("invalid_arguments", "Falta `set_id`.");
  const std::string set_id = *set_id_given;
  constexpr std::string_view unsupported = "Formato no admitido: usa rekordbox, virtualdj, serato, djay o m3u.";
  // A missing format becomes an empty string, which fails the check below with the same message as
  // an unknown one.
  std::string format = args.text("format", {}, unsupported).value_or("");
  if (format != "rekordbox" && format != "virtualdj" && format != "serato" && format != "djay" && format != "m3u8" &&
      format != "m3u")
    fail("invalid_arguments", unsupported);
  // From here on there is a single name for the playlist format, so the checks, the job and the
  // reply all say "m3u8" even when the client wrote "m3u".
  if (format == "m3u") format = "m3u8";
  const std::string name = args.text("name").value_or("Zelto Key set");
  const std::string destination = args.text("destination", tool_args::kPathKind).value_or("");
  if (tool_args::is_network_path(destination)) fail("invalid_arguments", "`destination` no puede ser una carpeta de red.");
  // The test for an empty text comes first, since it guards the look at the first character.
  if (file_format(format) && (destination.empty() || destination[0] != '/'))
    fail("invalid_arguments", "`destination` debe ser una carpeta con ruta absoluta.");
  // System calls read a path up to the first NUL, so one inside the text would make them use a
  // shorter path than the one checked.
  if (path_input::holds_nul(destination))
    fail("invalid_arguments", "`destination` no puede contener " + std::string(tool_args::kNulCharacter) + ".");
  // The same name check as the window's export: no path, no reserved character or device name.
  if (auto message = set_commands::validate_export_name(name, format)) fail("invalid_arguments", *message);
  const auto kept = find_kept_set(set_id);
  if (!kept)
    fail("set_not_found",
         "No encuentro ese set: crea uno con build_set (los sets se guardan mientras la app sigue abierta).");
  // Stays empty when no destination was given, which the checks above allow only for serato and
  // djay.
  own_folders::Reached folder;
  if (!destination.empty()) {
    // Only the DJ's home folder and the folders the DJ chose in the window,
    // reached through handles: ".." or a link not the DJ's own cannot lead
    // the export elsewhere, and the folder reached is the one written into.
    // The program's own folders are refused by the export itself, as the
    // window's exports are, on that folder.
    auto allowed = dj_folders::allowed_destination(destination, home_folder(), dj_folders::chosen_folders());
    if (const auto* refusal = std::get_if<dj_folders::Refusal>(&allowed))
      fail("invalid_arguments", std::string(*refusal == dj_folders::Refusal::parent_step ? kDestinationParentStep
                                                                                          : kDestinationOutsideDjFolders));
    // Reached only when no refusal was returned, since fail throws; the handle to the folder is
    // moved out, so the export writes into the very folder that was checked.
    folder = std::move(std::get<own_folders::Reached>(allowed));
  }
  Json list = Json::array();
  if (kept->is_array())
    for (std::size_t i = 0; i < kept->size(); ++i) {
      Json t = (*kept)[i];
      // Numbers the songs 1, 2, 3 by their place in the list, over whatever position they had.
      // This changes a copy, so the kept set can be exported again.
      if (t.is_object()) t["position"] = i + 1;
      list.push_back(t);
    }
  ai_jobs::LabelRecord label;
  label.tracks = list.size();
  label.label = name;
  label.format = format;
  const auto job = ai_jobs::begin_ai_job(app, who, "export", label);
  try {
    std::string answer;
    try {
      answer = tool_collaborators::current().export_set(app, tool_error::compact(Json{{"ordered", list}}), format, name,
                                                        folder);
    } catch (const std::exception& e) {
      throw tool_error::ToolFailure(tool_error::tool_error_from_text(e.what()));
    }
    const std::string trimmed = tool_error::trim(answer);
    Json result;
    try {
      // An answer that is not JSON is not a failure: its text is passed on under "output".
      result = json_input::parse_with_bytes(trimmed);
    } catch (const std::exception&) {
      result = Json{{"output", trimmed}};
    }
    // A null "error" means success. The failure is thrown inside the try block, so it is also
    // recorded on the job.
    if (result.is_object() && result.contains("error") && !result["error"].is_null())
      fail("export_failed", result["error"].is_string() ? result["error"].get<std::string>() : "No se pudo exportar el set.");
    ai_jobs::Outcome out;
    // The job takes only what the answer offers: without a count, a playlist name or a path that
    // is not blank, that field keeps its default.
    if (result.is_object()) {
      if (result.contains("tracks_exported")) out.tracks = tool_error::unsigned_of(result["tracks_exported"]);
      if (result.contains("playlist_name") && result["playlist_name"].is_string())
        out.label = result["playlist_name"].get<std::string>();
      if (result.contains("path") && result["path"].is_string() && !tool_error::trim(result["path"].get<std::string>()).empty())
        out.result_path = tool_error::trim(result["path"].get<std::string>());
    }
    ai_jobs::finish_ai_job(*job, out);
    return Json{{"format", format}, {"result", result}, {"set_id", set_id}};
  } catch (const tool_error::ToolFailure& e) {
    ai_jobs::fail_ai_job(*job, e.error());
    throw;
  }
}

}  // namespace set_tools
