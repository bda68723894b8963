/*
 * Keeps the record of the AI job on display, from its start to its end, in one registry guarded by
 * a mutex. begin_ai_job opens a job and returns its handle; progress events, finish_ai_job or
 * fail_ai_job then change the record by job id, and changes to a job no longer current and working
 * are ignored. The replaced job is held back until the new one ends, so that a refused request can
 * restore it. State changes are made under the lock and published after it is released, because
 * publishing takes the same lock.
 */
#include "ai/ai_jobs.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "core/json_input.hpp"
#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace ai_jobs {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// The job with its result and its retry request. They are moved as one, so restoring an earlier
// job brings its result back too.
struct Slot {
  std::optional<AiJob> job;
  std::optional<Json> result;
  std::optional<Json> retry;
};

// mu guards the other members. previous holds the replaced slot only until the current job
// finishes, fails or is refused.
struct Registry {
  std::mutex mu;
  Slot current;
  std::optional<Slot> previous;
  std::uint64_t next_id = 1;
};

Registry& registry() {
  // Never destroyed: the program's threads may still reach it once its
  // exit has begun destroying static objects.
  static Registry& r = *new Registry;
  return r;
}

// Wall-clock milliseconds since 1970. A clock set before that gives 0, since a negative count
// would wrap to a huge unsigned number.
std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

template <class T>
OJson opt(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

// The gate for changes by id: null for a job that was replaced, dismissed or has ended. Call it
// with the lock held and drop the pointer before unlocking, because it points into the registry.
AiJob* working(Registry& r, std::uint64_t id) {
  if (r.current.job && r.current.job->id == id && r.current.job->state == "working") return &*r.current.job;
  return nullptr;
}

// A path such as "/" has no file name, and "." or ".." would say nothing as a label, so these give
// no name.
std::optional<std::string> last_plain_name(const std::filesystem::path& p) {
  const auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return unitext::encode(unitext::decode(name.native()));
}

// Codes after which the job leaves no trace of its own: end_ai_job_record brings the earlier job
// back instead of showing a failure.
bool restoring_code(const std::string& c) {
  return c == "unknown_tool" || c == "set_not_found" || c == "invalid_arguments" || c == "playlist_not_found" ||
         c == "analysis_cancelled" || c == "source_consent_required" || c == "analysis_already_running";
}

// Under the lock: ends job `id` with a failure, or puts the previous job
// back for the codes of a refused request. True when something changed.
bool end_ai_job_record(Registry& r, std::uint64_t id, const std::string& code, const std::string& message) {
  AiJob* job = working(r, id);
  if (!job) return false;
  if (restoring_code(code)) {
    // If job 4 was done and job 5 is refused, job 4 is current again with its result. This
    // assignment overwrites what `job` points to, so the function must return without using it.
    r.current = r.previous ? std::move(*r.previous) : Slot{};
    r.previous.reset();
    return true;
  }
  // A real failure stays on display, so the earlier job is given up for good.
  r.previous.reset();
  job->state = "failed";
  job->finished_at = now_ms();
  job->error = message;
  bool can = false;
  if (r.current.retry && r.current.retry->is_object()) {
    const Json& q = *r.current.retry;
    const std::string kind = q.value("kind", "");
    // The request must match the job's present kind: once enter_set_phase has made it a set, a
    // stored analysis request no longer allows a retry.
    if (job->kind == "analysis" && kind == "analysis" && q.contains("folder") && q["folder"].is_string()) {
      std::error_code ec;
      // The folder may have gone since the job began. The error_code form reports that as false
      // instead of throwing.
      can = std::filesystem::is_directory(q["folder"].get<std::string>(), ec);
    } else if (job->kind == "set" && kind == "set" && code != "not_enough_tracks") {
      // With not_enough_tracks the same list would fall short again, so no retry is offered.
      can = q.contains("tracks") && q["tracks"].is_array() && !q["tracks"].empty();
    }
  }
  job->can_retry = can;
  // Keeps the flag and the stored request in step: a failed job has a request exactly when
  // can_retry is true.
  if (!can) r.current.retry.reset();
  return true;
}

void notify_end(std::uint64_t id) {
  // The outcome is announced only while the window is in the background;
  // the shell has no notifier on this system, so the text goes to the log.
  if (const auto n = ai_job_notification(id); n && std::getenv("ZELTO_KEY_TRACE"))
    std::cerr << "ai job notification: " << n->first << " — " << n->second << "\n";
}

}  // namespace

OJson recent_analysis_jobs(const std::vector<RecentTrack>& recent) {
  OJson list = OJson::array();
  for (const auto& t : recent) {
    OJson e;
    e["title"] = t.title;
    e["camelot"] = opt(t.camelot);
    // JSON has no form for NaN or infinity, so such a tempo becomes null.
    e["bpm"] = t.bpm && std::isfinite(*t.bpm) ? OJson(*t.bpm) : OJson(nullptr);
    list.push_back(std::move(e));
  }
  return list;
}

// The ordered type keeps the keys as written here. Absent values are sent as null rather than left
// out, so the set of keys does not vary.
OJson to_json(const AiJob& j) {
  OJson o;
  o["id"] = j.id;
  o["who"] = j.who;
  o["kind"] = j.kind;
  o["state"] = j.state;
  o["done"] = j.done;
  o["total"] = j.total;
  o["percent"] = opt(j.percent);
  o["label"] = opt(j.label);
  o["folder"] = opt(j.folder);
  o["currentTrack"] = opt(j.current_track);
  o["recent"] = recent_analysis_jobs(j.recent);
  o["mode"] = opt(j.mode);
  o["format"] = opt(j.format);
  o["tracks"] = opt(j.tracks);
  o["error"] = opt(j.error);
  o["resultPath"] = opt(j.result_path);
  o["hasResult"] = j.has_result;
  o["canRetry"] = j.can_retry;
  o["startedAt"] = j.started_at;
  o["finishedAt"] = opt(j.finished_at);
  return o;
}

std::string ai_job_to_json(const std::optional<AiJob>& job) { return job ? textfmt::dump_json(to_json(*job), textfmt::kCompactStyle) : "null"; }

std::string declared_who(const std::string& name) { return name + " (nombre declarado)"; }

// Derives the folder and the short label shown for a job. For files, the first one decides:
// "/music/sets/a.mp3" gives folder "/music/sets" and label "sets". The list of paths must not be
// empty.
LabelRecord ai_job_input_label(const tool_args::AnalysisInput& input, const std::optional<std::string>& mode) {
  LabelRecord r;
  r.mode = mode;
  if (const auto* f = std::get_if<tool_args::FolderInput>(&input)) {
    r.folder = f->path;
    r.label = last_plain_name(std::filesystem::path(f->path).lexically_normal());
  } else if (const auto* fl = std::get_if<tool_args::FilesInput>(&input)) {
    const std::filesystem::path first(fl->paths.front());
    // A bare file name has no parent, and the root is its own parent; neither gives a folder or
    // label.
    if (first.has_parent_path() && first.parent_path() != first) {
      r.folder = first.parent_path().string();
      r.label = last_plain_name(first.parent_path());
    }
  }
  return r;
}

// Only a folder request can be repeated. trustTags is false only when bpm, key and energy are all
// to come from audio; one other source is enough to make it true.
std::optional<Json> analysis_retry_request(const tool_args::AnalysisInput& input, const tool_args::AnalysisSources& s) {
  const auto* f = std::get_if<tool_args::FolderInput>(&input);
  if (!f) return std::nullopt;
  return Json{{"kind", "analysis"},         {"folder", f->path},
              {"recursive", f->recursive},  {"trustTags", !(s.bpm == "audio" && s.key == "audio" && s.energy == "audio")},
              {"bpmSource", s.bpm},         {"keySource", s.key},
              {"energySource", s.energy}};
}

std::unique_ptr<JobHandle> begin_ai_job(app_handle::AppHandle& app, const std::string& who, const std::string& kind,
                                        const LabelRecord& label) {
  std::uint64_t id;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    id = r.next_id++;
    r.previous = std::move(r.current);
    // Moving from the optionals leaves them engaged with emptied values, so the slot is replaced
    // with a fresh one.
    r.current = Slot{};
    AiJob j;
    j.id = id;
    j.who = declared_who(who);
    j.kind = kind;
    j.state = "working";
    j.tracks = label.tracks;
    j.label = label.label;
    j.folder = label.folder;
    j.mode = label.mode;
    j.format = label.format;
    j.started_at = now_ms();
    r.current.job = j;
  }
  // Outside the block above, because publish_ai_job locks the same non-recursive mutex.
  publish_ai_job(app);
  return std::make_unique<JobHandle>(app, id);
}

// Ignored when the job is no longer current and working, so a late call cannot attach its request
// to another job.
void set_ai_job_retry(const JobHandle& h, Json request) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (working(r, h.id())) r.current.retry = std::move(request);
}

void finish_ai_job(const JobHandle& h, const Outcome& o) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    AiJob* j = working(r, h.id());
    if (!j) return;
    j->state = "done";
    j->finished_at = now_ms();
    // The last progress event may not have reached the total, so a finished analysis is filled up
    // to 100 %. Without a known total the counts stay as they are.
    if (j->kind == "analysis" && j->total > 0) {
      j->done = j->total;
      j->percent = 100;
    }
    // The track count is replaced even by an empty value, whereas the label from the start is kept
    // unless the outcome brings a new one.
    j->tracks = o.tracks;
    if (o.label) j->label = o.label;
    j->result_path = o.result_path;
    j->has_result = o.result.has_value();
    r.current.result = o.result;
    r.current.retry.reset();
    r.previous.reset();
  }
  publish_ai_job(h.app());
  notify_end(h.id());
}

void fail_ai_job(const JobHandle& h, const tool_error::ToolError& e) {
  bool changed;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    changed = end_ai_job_record(r, h.id(), e.code, e.message);
  }
  // False means the job had already ended or been replaced; a second ending is neither published
  // nor announced.
  if (!changed) return;
  publish_ai_job(h.app());
  notify_end(h.id());
}

// Ends a job whose owner left without reporting, so that it does not stay "working". After a
// normal end fail_ai_job finds no working job and does nothing. Exceptions are swallowed because
// one leaving a destructor ends the program.
JobHandle::~JobHandle() {
  try {
    fail_ai_job(*this, tool_error::make("internal_error", "Zelto Key no pudo terminar este pedido."));
  } catch (...) {
  }
}

// Turns a running analysis into the making of a set under the same id. From then on
// ai_job_progress ignores its events, since it accepts only the kind "analysis".
void enter_set_phase(const JobHandle& h) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    AiJob* j = working(r, h.id());
    if (!j) return;
    j->kind = "set";
    j->percent.reset();
    j->current_track.reset();
  }
  publish_ai_job(h.app());
}

// Applies one progress event. Events without a valid job id, done and total are dropped, as are
// those for a job that is not the working analysis.
void ai_job_progress(app_handle::AppHandle& app, const Json& ev) {
  if (!ev.is_object() || !ev.contains("ai_job") || !tool_error::unsigned_of(ev["ai_job"])) return;
  const std::uint64_t id = *tool_error::unsigned_of(ev["ai_job"]);
  auto count = [&](const char* k) -> std::optional<std::uint64_t> {
    return ev.contains(k) ? tool_error::unsigned_of(ev[k]) : std::nullopt;
  };
  const auto done = count("done");
  const auto total = count("total");
  if (!done || !total) return;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    AiJob* j = working(r, id);
    if (!j || j->kind != "analysis") return;
    j->done = *done;
    j->total = *total;
    // Rounds to the nearest whole percent: 2 of 3 gives (200 + 1) / 3 = 67. The min caps it at
    // 100, and a total of zero gives no percentage instead of a division by zero.
    j->percent = *total == 0 ? std::nullopt
                             : std::optional<std::uint64_t>((std::min(*done, *total) * 100 + *total / 2) / *total);
    const std::string event = ev.value("event", "");
    if ((event == "progress" || event == "cached") && ev.contains("track") && ev["track"].is_object()) {
      const Json& t = ev["track"];
      std::string title = t.contains("title") && t["title"].is_string() ? tool_error::trim(t["title"].get<std::string>()) : "";
      // Without a usable title the file name is shown.
      if (title.empty() && t.contains("path") && t["path"].is_string())
        title = std::filesystem::path(t["path"].get<std::string>()).filename().string();
      j->current_track = title;
      RecentTrack rt{title, std::nullopt, std::nullopt};
      // "?" is taken as no key, so the list carries null for it.
      if (t.contains("camelot") && t["camelot"].is_string() && t["camelot"] != "?") rt.camelot = t["camelot"].get<std::string>();
      if (t.contains("bpm") && t["bpm"].is_number() && std::isfinite(t["bpm"].get<double>()) && t["bpm"].get<double>() > 0)
        rt.bpm = t["bpm"].get<double>();
      j->recent.insert(j->recent.begin(), rt);
      // Newest first, so cutting the end drops the oldest track.
      if (j->recent.size() > 3) j->recent.resize(3);
    }
  }
  publish_ai_job(app);
}

// Sends the state as it is at this moment, which may already be newer than the caller's change.
// The lock is held only for the copy, not during the emit, and a failed emit does not disturb the
// job.
void publish_ai_job(app_handle::AppHandle& app) {
  std::optional<AiJob> copy = current_ai_job();
  try {
    app.emit_all("ai-job", copy ? json_input::parse_with_bytes(ai_job_to_json(*copy)) : Json(nullptr));
  } catch (...) {
  }
}

std::optional<AiJob> current_ai_job() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.current.job;
}

// Title and text for an ended job. A refused request yields nothing, because its id is no longer
// the current one. Kinds other than "analysis" and "set" are worded as exports.
std::optional<std::pair<std::string, std::string>> ai_job_notification(std::uint64_t id) {
  const auto j = current_ai_job();
  if (!j || j->id != id || j->state == "working") return std::nullopt;
  const std::string verb = j->kind == "analysis" ? "analizar" : j->kind == "set" ? "crear el set" : "exportar";
  const std::string noun = j->kind == "analysis" ? "el análisis" : j->kind == "set" ? "el set" : "la exportación";
  const std::string label = j->label ? tool_error::trim(*j->label) : "";
  if (j->state == "failed") {
    std::string title = j->who + " no pudo " + verb + (label.empty() ? "" : " «" + label + "»");
    std::u32string err = unitext::decode(j->error ? tool_error::trim(*j->error) : "");
    // Cut on decoded characters rather than bytes, so an accented letter is not split at the limit
    // of 200.
    std::string body = err.empty() ? "Algo falló." : unitext::encode(err.substr(0, 200));
    return std::make_pair(title, body);
  }
  std::string title = j->who + " terminó " + (label.empty() ? noun : "«" + label + "»");
  std::string body;
  if (j->kind == "export")
    body = j->format == "djay" ? "Ábrelo en djay Pro." : j->format == "serato" ? "Ábrelo en Serato."
                                                                              : "Ábrelo en Zelto Key para ver la carpeta.";
  else if (j->tracks)
    body = (j->kind == "set" ? "Set de " + std::to_string(*j->tracks) + " tracks. "
                             : std::to_string(*j->tracks) + " canciones analizadas. ") +
           "Ábrelo en Zelto Key.";
  else
    body = "Ábrelo en Zelto Key.";
  return std::make_pair(title, body);
}

Json get_ai_job() {
  const auto j = current_ai_job();
  return j ? json_input::parse_with_bytes(ai_job_to_json(*j)) : Json(nullptr);
}

// Gives the result only while that job is current and done; otherwise null, also for an older id.
Json get_ai_job_result(std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.current.job && r.current.job->id == id && r.current.job->state == "done" && r.current.result)
    return *r.current.result;
  return nullptr;
}

Json get_ai_job_retry(std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.current.job && r.current.job->id == id && r.current.job->state == "failed" && r.current.job->can_retry &&
      r.current.retry)
    return *r.current.retry;
  return nullptr;
}

bool dismiss_ai_job(app_handle::AppHandle& app, std::uint64_t id) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.current.job || r.current.job->id != id) return false;
    // The state is not checked: dismissing a working job removes only its record, and later calls
    // through its handle find nothing to change.
    r.current = Slot{};
  }
  publish_ai_job(app);
  return true;
}

// Ids start at 1 again, so handles from before the reset must be gone. Nothing is published.
void reset_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.current = Slot{};
  r.previous.reset();
  r.next_id = 1;
}

}  // namespace ai_jobs
