/*
 * Turns diagnostics events into recent jobs and connector entries, with all progress between
 * events held in the state passed in. The dispatcher at the end picks a tracker by category; the
 * tracker reads its fields through helpers that treat a missing or mistyped value as absent.
 * Analyses wait in a short list until a stage ends them, while exports use a single slot. When a
 * job ends, its pending entry is taken out first, then the job is inserted and the file saved.
 * Connector results are saved only when they differ from the last one.
 */
#include "support/job_tracking.hpp"

#include <algorithm>
#include <limits>

#include "store/strict_json.hpp"
#include "support/scrub.hpp"
#include "support/unitext.hpp"

namespace job_tracking {
namespace {

using nlohmann::json;
using recent_jobs::DiagnosticsState;
using recent_jobs::RecentJob;
using recent_jobs::Stage;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Lengths are in bytes, which equal characters for text that passes. Capitals and spaces are
// refused, so callers that want to accept them must lower or trim first.
bool is_label(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), is_label_char);
}

// The pointer leads into details and is valid only as long as that object. JSON null, meaning an
// event without details, gives nullptr like a missing key.
const json* field(const json& details, const char* key) {
  if (!details.is_object()) return nullptr;
  const auto it = details.find(key);
  return it == details.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const json& details, const char* key) {
  const json* v = field(details, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> unsigned_field(const json& details, const char* key) {
  const json* v = field(details, key);
  if (!v) return std::nullopt;
  return strict_json::as_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
}

// An operation id that matches nothing gives end(), with no fallback. Without an id the entry is
// taken only when it is the single one pending, so figures are not credited to the wrong analysis.
// The iterator is invalid once the list changes.
std::vector<recent_jobs::PendingAnalysis>::iterator find_pending(DiagnosticsState& state, const json& details) {
  auto& list = state.pending_analyses;
  if (const auto op = text_field(details, "operation_id"))
    return std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.operation_id == *op; });
  return list.size() == 1 ? list.begin() : list.end();
}

// The match is exact: "Execution" becomes "other" and therefore cannot complete an analysis.
std::string stage_name(std::string_view stage) {
  for (std::string_view known : {"scan", "cache", "metadata", "execution"})
    if (stage == known) return std::string(known);
  return "other";
}

void track_analysis(DiagnosticsState& state, std::string_view event, const json& details, std::uint64_t now_ms) {
  const std::uint64_t now_s = now_ms / 1000;
  auto& pending = state.pending_analyses;
  if (event == "analysis_sources_selected") {
    const auto op = text_field(details, "operation_id");
    if (!op) return;
    // A flag left by an earlier analysis must not swallow a failure that comes after this start.
    state.stage_failure_recorded = false;
    // Selecting sources again under the same id replaces the entry, with a new code and start
    // time.
    std::erase_if(pending, [&](const auto& p) { return p.operation_id == *op; });
    recent_jobs::PendingAnalysis p;
    p.operation_id = *op;
    p.code = recent_jobs::new_reference_code();
    p.start = now_s;
    pending.push_back(std::move(p));
    // One entry is added at a time, so dropping the oldest one is enough to keep the bound.
    if (pending.size() > recent_jobs::kMaxPendingAnalyses) pending.erase(pending.begin());
    return;
  }
  if (event == "scan_completed") {
    const auto it = find_pending(state, details);
    if (it == pending.end()) return;
    // Absent fields leave the earlier values in place.
    if (const auto src = text_field(details, "source")) it->source = detail_label_or_other(*src);
    if (const auto n = unsigned_field(details, "track_count")) it->tracks = n;
    if (const auto r = unsigned_field(details, "run_id")) it->run_id = r;
    return;
  }
  if (event == "analyze_tracks_completed") {
    auto it = pending.end();
    const auto run_id = unsigned_field(details, "run_id");
    // The run id, learned from scan_completed, serves only when no operation id is given. It must
    // be present here: two empty optionals compare equal, so a missing run id would match an entry
    // that has none.
    if (!text_field(details, "operation_id") && run_id)
      it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.run_id == run_id; });
    if (it == pending.end()) it = find_pending(state, details);
    if (it == pending.end()) return;
    // Replaces the count from the scan: 24 tracks found and a total of 22 leave 22.
    if (const auto total = unsigned_field(details, "total")) it->tracks = total;
    return;
  }
  const bool completed = event == "analysis_stage_completed";
  const bool failed = event == "analysis_stage_failed";
  if (!completed && !failed) return;
  const auto op = text_field(details, "operation_id");
  const auto stage = text_field(details, "stage");
  if (!op || !stage) return;
  const auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.operation_id == *op; });
  if (it == pending.end()) {
    // A completed stage with no pending analysis has nothing to add to.
    if (!failed) return;
    // The failure of an earlier stage has already made a job and removed its entry. One following
    // failure without an entry is taken as its echo and skipped, which also uses up the flag.
    if (state.stage_failure_recorded) {
      state.stage_failure_recorded = false;
      return;
    }
    // A failure with no known start becomes a job of its own: it starts now, lasts the stage's
    // elapsed time and has no stages.
    RecentJob job;
    job.kind = "analysis";
    job.code = recent_jobs::new_reference_code();
    job.at = now_s;
    job.duration_ms = unsigned_field(details, "elapsed_ms").value_or(0);
    job.ok = false;
    job.error_code = job_error_code(details);
    job.error_detail = job_error_detail(state, op, details);
    job.finished_ms = now_ms;
    recent_jobs::insert_recent_job(state, std::move(job));
    recent_jobs::save_recent_jobs(state);
    return;
  }
  const std::string name = stage_name(*stage);
  // Once the list is full, a stage's name and time are dropped, but the event can still end the
  // job below.
  if (it->stages.size() < recent_jobs::kMaxStages)
    it->stages.push_back(Stage{name, unsigned_field(details, "elapsed_ms").value_or(0)});
  // Any failed stage ends the analysis; a completed one ends it only when it is "execution".
  if (completed && name != "execution") return;
  // Moved out first, because erase destroys the entry and invalidates the iterator.
  recent_jobs::PendingAnalysis p = std::move(*it);
  pending.erase(it);
  // Assigned rather than only set, so a completed job or a failure in execution clears the flag.
  state.stage_failure_recorded = failed && name != "execution";
  RecentJob job;
  job.kind = "analysis";
  job.code = p.code;
  job.at = p.start;
  job.mode = p.source;
  job.tracks = p.tracks;
  // The duration is the sum of the kept stages, not the time since the start: 1,200 + 30,000 gives
  // 31,200 ms.
  for (const auto& s : p.stages) job.duration_ms += s.ms;
  job.stages = p.stages;
  job.ok = completed;
  if (failed) {
    job.error_code = job_error_code(details);
    job.error_detail = job_error_detail(state, p.operation_id, details);
  }
  job.finished_ms = now_ms;
  recent_jobs::insert_recent_job(state, std::move(job));
  recent_jobs::save_recent_jobs(state);
}

// Only one export is followed at a time: a new start overwrites the previous one.
void track_export(DiagnosticsState& state, std::string_view event, const json& details, std::uint64_t now_ms) {
  const auto format = text_field(details, "format");
  // Lowering the format lets a start with "M3U8" match an end with "m3u8".
  const std::string mode = detail_label_or_other(format ? *format : "other");
  const auto op = text_field(details, "operation_id");
  if (event == "export_set_started") {
    state.pending_export = recent_jobs::PendingExport{mode, now_ms, op};
    return;
  }
  const bool completed = event == "export_set_completed";
  if (!completed && event != "export_set_failed") return;
  const auto pending = std::move(state.pending_export);
  // A moved-from optional still holds a value, so the reset is what empties the slot. This happens
  // even when the start turns out to belong to another export.
  state.pending_export.reset();
  std::uint64_t start = now_ms;
  if (pending) {
    // Ids decide when both sides have one; otherwise the format does. A start of "op-b" does not
    // time the end of "op-c", which then starts now and lasts 0 ms.
    const bool matches = (pending->operation_id && op) ? *pending->operation_id == *op : pending->mode == mode;
    if (matches) start = pending->start_ms;
  }
  RecentJob job;
  job.kind = "export";
  if (op) job.code = recent_jobs::short_reference_code(*op);
  job.at = start / 1000;
  // The subtraction is unsigned, so a clock that was set back must give 0 rather than a huge
  // number.
  job.duration_ms = now_ms > start ? now_ms - start : 0;
  job.mode = mode;
  job.ok = completed;
  if (!completed) {
    job.error_code = job_error_code(details);
    job.error_detail = job_error_detail(state, op, details);
  }
  job.finished_ms = now_ms;
  recent_jobs::insert_recent_job(state, std::move(job));
  recent_jobs::save_recent_jobs(state);
}

void track_connector(DiagnosticsState& state, std::string_view event, const json& details) {
  if (event != "connector_probe_result" || !details.is_object()) return;
  const auto brand = text_field(details, "brand");
  const auto state_text = text_field(details, "state");
  if (!brand || !state_text) return;
  // An unknown brand or state discards the whole event, while an odd code becomes "other" and an
  // odd version is left out.
  if (*brand != "djay" && *brand != "serato" && *brand != "rekordbox" && *brand != "virtualdj") return;
  if (*state_text != "ready" && *state_text != "empty" && *state_text != "error" && *state_text != "not_found") return;
  recent_jobs::ConnectorSeen seen;
  seen.state = *state_text;
  if (const auto code = text_field(details, "code"); code && *code != "none") seen.code = event_label_or_other(*code);
  if (const auto v = text_field(details, "software_version"); v && is_version_text(*v)) seen.version = v;
  const auto it = state.connectors.find(*brand);
  // Repeated probes with the same result return here without writing the file.
  if (it != state.connectors.end() && it->second == seen) return;
  state.connectors[*brand] = std::move(seen);
  recent_jobs::save_recent_jobs(state);
}

}  // namespace

std::string event_label_or_other(std::string_view text) {
  return is_label(text, kEventLabelChars) ? std::string(text) : "other";
}

std::string detail_label_or_other(std::string_view text) {
  const std::string trimmed = unitext::encode(unitext::trim(unitext::decode(text)));
  const std::string lowered = unitext::ascii_lower(trimmed);
  return is_label(lowered, kDetailLabelChars) ? lowered : "other";
}

// Each turn of the loop reads one run of digits. An empty run fails, which refuses "1..2", "1."
// and a leading dot; "1.2.3.4.5" reaches its end with five runs and fails there.
bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > kVersionBytes) return false;
  int runs = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
    ++runs;
    if (i == text.size()) return runs <= 4;
    if (text[i] != '.') return false;
    ++i;
  }
}

// An absent error gives "unknown", a text that is not a label gives "other".
std::string job_error_code(const json& details) {
  const auto error = text_field(details, "error");
  return event_label_or_other(error ? *error : "unknown");
}

std::optional<std::string> job_error_detail(DiagnosticsState& state, const std::optional<std::string>& operation_id,
                                            const json& details) {
  if (operation_id) {
    auto& failures = state.engine_failures;
    const auto it = std::find_if(failures.begin(), failures.end(),
                                 [&](const auto& f) { return f.operation_id == *operation_id; });
    if (it != failures.end()) {
      // Copied before erase destroys the entry. The failure is used up even when it has no detail,
      // and the event's own error text is then tried.
      auto detail = it->detail;
      failures.erase(it);
      if (detail) return detail;
    }
  }
  const auto error = text_field(details, "error");
  // A plain label is already the job's error code, so it is not repeated as detail.
  if (!error || is_label(*error, kEventLabelChars)) return std::nullopt;
  return scrub::scrub_report_text(*error);
}

// Events of other categories are ignored.
void track_job_event(DiagnosticsState& state, std::string_view category, std::string_view event,
                     const json& details, std::uint64_t now_ms) {
  if (category == "analysis")
    track_analysis(state, event, details, now_ms);
  else if (category == "export")
    track_export(state, event, details, now_ms);
  else if (category == "connector")
    track_connector(state, event, details);
}

}  // namespace job_tracking
