/*
 * Sends the analysed tracks to the engine as one JSON file and rebuilds the track list from the
 * last line the engine prints. The steps run in a fixed order: write the file, run the engine,
 * check its answer, then convert the chosen records and give them back their rhythm. A failure
 * before the answer is accepted leaves through one helper that hands the input tracks back, so it
 * has to come before anything is taken from that answer. The deadline is shared between calls and
 * sits behind a mutex.
 */
#include "analysis/dedup_step.hpp"

#include <deque>
#include <iostream>
#include <unordered_map>
#include <mutex>

#include "analysis/analysis_hooks.hpp"
#include "analysis/engine_link.hpp"
#include "analysis/prepare_request.hpp"
#include "core/json_input.hpp"
#include "core/textfmt.hpp"
#include "engine_process/engine_jobs.hpp"
#include "store/track_payload.hpp"

namespace dedup_step {

using Json = nlohmann::json;

namespace {
std::mutex g_mu;
std::optional<std::chrono::milliseconds> g_deadline;

// Copies the value out under the lock, so the lock is not held while the engine runs.
std::chrono::milliseconds deadline() {
  std::lock_guard lock(g_mu);
  return g_deadline.value_or(kDeadline);
}
}  // namespace

// An empty optional brings back kDeadline.
void set_deadline_for_tests(std::optional<std::chrono::milliseconds> d) {
  std::lock_guard lock(g_mu);
  g_deadline = d;
}

DedupOutcome dedup_analysis_results(app_handle::AppHandle& app, std::vector<track_summary::TrackSummary> tracks,
                                    bool trust_tags) {
  DedupOutcome out;
  // No tracks means no engine run, and the outcome keeps its defaults: no groups, removed 0 and no
  // skip reason.
  if (tracks.empty()) return out;
  // Moves the input into the outcome, so its caller has to return at once: `tracks` is spent
  // afterwards.
  auto skip = [&](const std::string& reason, const std::string& line) {
    std::cerr << line << "\n";
    analysis_hooks::record_event(app, "analysis_dedup_skipped", {{"error", reason}});
    out.tracks = std::move(tracks);
    out.groups = Json::array();
    out.removed = 0;
    out.skipped = reason;
    return out;
  };
  std::optional<engine_jobs::RequestFile> file;
  try {
    // The rhythm records (most of a record's bytes) play no part in finding
    // duplicates and the engine hands the chosen records back unchanged, so
    // they stay here and go back onto the chosen tracks by path.
    auto records = track_summary::track_summaries_json(tracks);
    for (auto& r : records) r["rhythm"] = nullptr;
    Json doc = Json::object();  // moved in: an initializer list would copy every track
    doc["tracks"] = Json(std::move(records));
    file.emplace("zelto_temp_dedup", textfmt::dump_json(doc, {",", ":", false, false, -1}));
  } catch (const std::exception& e) {
    return skip("write_failed", std::string("[dedup] write temp failed: ") + e.what() + " — skipping dedup");
  }
  subprocess::Result r;
  std::optional<std::string> spawn_error;
  try {
    auto cmd = engine_link::engine_command(app, std::nullopt);
    cmd.argv.insert(cmd.argv.end(), {"dedup", "--data", file->path().string()});
    r = engine_link::run_captured(cmd, deadline());
  } catch (const std::exception& e) {
    spawn_error = e.what();
  }
  file.reset();
  if (spawn_error) return skip("spawn_failed", "[dedup] spawn failed: " + *spawn_error + " — skipping dedup");
  // Tested before the exit code, so a run that met the deadline is recorded as a timeout and not
  // as an engine failure.
  if (r.timed_out) return skip("timeout", "[dedup] no answer before the deadline — skipping dedup");
  if (r.exit_code != 0)
    return skip("engine_failed", "[dedup] engine failed: " +
                                     std::string(textfmt::strip(engine_link::lossy_utf8(r.err))) + " — skipping dedup");
  const std::string text(textfmt::strip(engine_link::lossy_utf8(r.out)));
  // Only the last line is the answer: with "note" on one line and "{}" on the next, the newline is
  // at index 4 and the text from 5 on is parsed.
  std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  Json answer;
  try {
    answer = json_input::parse_with_bytes(last);
  } catch (const std::exception& e) {
    return skip("parse_error", std::string("[dedup] parse failed: ") + e.what() + " — skipping dedup");
  }
  if (!answer.is_object() || !answer.contains("selected") || !answer["selected"].is_array())
    return skip("invalid_input", "[dedup] missing 'selected' field — skipping dedup");
  // Points into `tracks`, which must stay unmoved while this map is in use. A queue for each path
  // keeps records with the same path apart, in the order they were sent.
  std::unordered_map<std::string, std::deque<const track_summary::TrackSummary*>> by_path;
  for (const auto& t : tracks) by_path[t.path].push_back(&t);
  for (const Json& t : answer["selected"]) {
    auto rec = track_payload::python_track_to_cached(t, trust_tags);
    if (!rec) continue;
    // Its rhythm, as the record read back with it would have given it.
    auto sent = by_path.find(rec->path);
    if (sent != by_path.end() && !sent->second.empty()) {
      if (rec->bpm_source == "audio") rec->rhythm = sent->second.front()->rhythm;
      // Taken off even when its rhythm was not used, so a second chosen record with this path
      // meets the second one sent.
      sent->second.pop_front();
    }
    out.tracks.push_back(std::move(*rec));
  }
  out.groups = answer.contains("groups_info") ? answer["groups_info"] : Json::array();
  // A missing, negative or non-integer count leaves 0.
  if (answer.contains("removed")) {
    const Json& rm = answer["removed"];
    if (rm.is_number_unsigned()) out.removed = rm.get<std::uint64_t>();
    else if (rm.is_number_integer() && rm.get<std::int64_t>() >= 0) out.removed = static_cast<std::uint64_t>(rm.get<std::int64_t>());
  }
  return out;
}

}  // namespace dedup_step
