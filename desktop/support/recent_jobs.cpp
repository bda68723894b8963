/*
 * Keeps the diagnostics history in one process-wide state behind one mutex and mirrors part of it
 * to a JSON file. LockedState takes the mutex and loads the file on first use or when the folder
 * changes; the functions that are handed a DiagnosticsState lock nothing, so their caller must
 * hold the lock. Reading is all or nothing: a field of the wrong shape throws Unparsable, which
 * parse_recent_jobs turns into an empty result. Pending jobs and engine failures are not written,
 * so a reload loses them.
 */
#include "support/recent_jobs.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <span>

#include "core/textfmt.hpp"
#include "store/strict_json.hpp"
#include "support/private_files.hpp"
#include "support/scrub.hpp"
#include "support/secure_random.hpp"
#include "support/support_errors.hpp"

namespace recent_jobs {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The mutex is not recursive: a thread that holds a LockedState must not create a second one or
// call push_recent_job, record_engine_failure or last_failed_job_code, which lock it again.
std::mutex& diagnostics_lock() {
  static std::mutex lock;
  return lock;
}

// Threads that outlive the program's main function (a connector-patch check,
// the telemetry task, commands in flight) record diagnostics while the
// process exits, so the state is never destroyed: destroyed with the other
// statics at exit, it was freed under a writer, which corrupted the heap.
DiagnosticsState& shared_state() {
  static DiagnosticsState* state = new DiagnosticsState;
  return *state;
}

// Thrown inside the reader when the file does not have the record's shape.
struct Unparsable {};

const json* member(const std::vector<const json*>& m, std::size_t i) { return m[i]; }

std::optional<std::string> opt_text(const json* v) {
  if (strict_json::absent(v)) return std::nullopt;
  if (!v->is_string()) throw Unparsable{};
  return v->get<std::string>();
}

std::string req_text(const json* v) {
  if (!v || !v->is_string()) throw Unparsable{};
  return v->get<std::string>();
}

std::uint64_t req_u64(const json* v, std::uint64_t max = kU64Max) {
  if (!v) throw Unparsable{};
  auto n = strict_json::as_unsigned(*v, max);
  if (!n) throw Unparsable{};
  return *n;
}

std::optional<std::uint64_t> opt_u64(const json* v, std::uint64_t max = kU64Max) {
  if (strict_json::absent(v)) return std::nullopt;
  return req_u64(v, max);
}

// The pointers come in the order of names, so m[i] belongs to names[i]. One can be null, so
// callers test it or hand it to a helper that does. The values stay owned by v, which must outlive
// the result.
std::vector<const json*> fields(const json& v, std::span<const char* const> names) {
  auto m = strict_json::members(v, names, false);
  if (!m) throw Unparsable{};
  return *m;
}

Stage read_stage(const json& v) {
  static constexpr std::array<const char*, 2> kNames{"name", "ms"};
  const auto m = fields(v, kNames);
  return Stage{req_text(m[0]), req_u64(m[1])};
}

RecentJob read_job(const json& v) {
  // The indices below follow this order; a name inserted in the middle shifts the meaning of those
  // after it.
  static constexpr std::array<const char*, 12> kNames{"code",  "at",       "kind",        "mode",
                                                      "stems", "tracks",   "device",      "duration_ms",
                                                      "stages", "ok",      "error_code",  "error_detail"};
  const auto m = fields(v, kNames);
  RecentJob job;
  job.code = opt_text(member(m, 0));
  job.at = req_u64(m[1]);
  job.kind = req_text(m[2]);
  job.mode = opt_text(m[3]);
  if (auto s = opt_u64(m[4], std::numeric_limits<std::uint32_t>::max())) job.stems = static_cast<std::uint32_t>(*s);
  job.tracks = opt_u64(m[5]);
  job.device = opt_text(m[6]);
  job.duration_ms = req_u64(m[7]);
  if (!m[8] || !m[8]->is_array()) throw Unparsable{};
  for (const auto& s : *m[8]) job.stages.push_back(read_stage(s));
  if (!m[9] || !m[9]->is_boolean()) throw Unparsable{};
  job.ok = m[9]->get<bool>();
  job.error_code = opt_text(m[10]);
  job.error_detail = opt_text(m[11]);
  return job;
}

ConnectorSeen read_connector(const json& v) {
  static constexpr std::array<const char*, 3> kNames{"state", "code", "version"};
  const auto m = fields(v, kNames);
  return ConnectorSeen{req_text(m[0]), opt_text(m[1]), opt_text(m[2])};
}

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Adds without wrapping round: the test runs before the sum, because an unsigned sum that
// overflows starts again at zero. With a = kU64Max - 5 and b = 10 the result is kU64Max, where a
// plain sum would give 4.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Replaces the whole state, so pending jobs and engine failures of the former folder go too.
// loaded is set even when the file gave nothing, which keeps later locks from reading it again.
void load_into(DiagnosticsState& state, const std::filesystem::path& app_data_dir) {
  Persisted p = read_recent_jobs(recent_jobs_path(app_data_dir));
  state = DiagnosticsState{};
  state.recent = std::move(p.recent);
  state.connectors = std::move(p.connectors);
  state.loaded = true;
  state.app_data_dir = app_data_dir;
}

}  // namespace

// lock_ is declared before state_ and so is taken first; the check and the load run under it, and
// it is held until this object is destroyed.
LockedState::LockedState(const std::filesystem::path& app_data_dir)
    : lock_(diagnostics_lock()), state_(shared_state()) {
  if (!state_.loaded || state_.app_data_dir != app_data_dir) load_into(state_, app_data_dir);
}

void reset_state_for_tests() {
  std::lock_guard<std::mutex> guard(diagnostics_lock());
  shared_state() = DiagnosticsState{};
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::filesystem::path> recent_jobs_path(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) return std::nullopt;
  return app_data_dir / "diagnostics" / kFileName;
}

Persisted parse_recent_jobs(std::string_view text) {
  const auto doc = strict_json::parse(text);
  if (!doc) return {};
  try {
    static constexpr std::array<const char*, 2> kNames{"recent", "connectors"};
    const auto m = fields(*doc, kNames);
    Persisted p;
    if (m[0]) {
      if (!m[0]->is_array()) throw Unparsable{};
      for (const auto& j : *m[0]) p.recent.push_back(read_job(j));
    }
    if (m[1]) {
      if (!m[1]->is_object()) throw Unparsable{};
      for (const auto& [brand, seen] : m[1]->items()) p.connectors[brand] = read_connector(seen);
    }
    // Entries are newest first, so cutting the tail drops the oldest: of 12 jobs in the file the
    // last two go.
    if (p.recent.size() > kMaxJobs) p.recent.resize(kMaxJobs);
    return p;
  } catch (const Unparsable&) {
    return {};
  }
}

Persisted read_recent_jobs(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const auto text = private_files::read_own_file(*path);
  if (!text) return {};
  return parse_recent_jobs(*text);
}

// ordered_json keeps insertion order, so the keys come out in this sequence. finished_ms is left
// out, and a job read back from disk has none.
ordered_json job_to_json(const RecentJob& job) {
  ordered_json stages = ordered_json::array();
  for (const auto& s : job.stages) stages.push_back(ordered_json{{"name", s.name}, {"ms", s.ms}});
  ordered_json out = ordered_json::object();
  out["code"] = opt_json(job.code);
  out["at"] = job.at;
  out["kind"] = job.kind;
  out["mode"] = opt_json(job.mode);
  out["stems"] = job.stems ? ordered_json(*job.stems) : ordered_json(nullptr);
  out["tracks"] = job.tracks ? ordered_json(*job.tracks) : ordered_json(nullptr);
  out["device"] = opt_json(job.device);
  out["duration_ms"] = job.duration_ms;
  out["stages"] = std::move(stages);
  out["ok"] = job.ok;
  out["error_code"] = opt_json(job.error_code);
  out["error_detail"] = opt_json(job.error_detail);
  return out;
}

std::string write_recent_jobs(const DiagnosticsState& state) {
  ordered_json recent = ordered_json::array();
  for (const auto& j : state.recent) recent.push_back(job_to_json(j));
  ordered_json connectors = ordered_json::object();
  for (const auto& [brand, seen] : state.connectors)  // std::map: byte order
    connectors[brand] = ordered_json{{"state", seen.state}, {"code", opt_json(seen.code)},
                                     {"version", opt_json(seen.version)}};
  ordered_json doc = ordered_json::object();
  doc["recent"] = std::move(recent);
  doc["connectors"] = std::move(connectors);
  return textfmt::dump_json(doc, textfmt::kCompactStyle);
}

// The result of the write is ignored: memory then holds more than the file until a later save,
// which writes the full history again, succeeds.
void save_recent_jobs(const DiagnosticsState& state) {
  const auto path = recent_jobs_path(state.app_data_dir);
  if (!path) return;
  (void)private_files::replace_file(*path, write_recent_jobs(state));
}

void insert_recent_job(DiagnosticsState& state, RecentJob job) {
  state.recent.insert(state.recent.begin(), std::move(job));
  if (state.recent.size() > kMaxJobs) state.recent.resize(kMaxJobs);
}

std::string new_reference_code() { return secure_random::hex_upper4(); }

std::optional<std::string> short_reference_code(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      kept += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (kept.empty()) return std::nullopt;
  // Keeps the tail: "ab-12cd34ef9" gives "AB12CD34EF9", eleven characters, and losing the first
  // three leaves "2CD34EF9".
  if (kept.size() > 8) kept.erase(0, kept.size() - 8);
  return kept;
}

void push_recent_job(const std::filesystem::path& app_data_dir, RecentJob job) {
  LockedState state(app_data_dir);
  insert_recent_job(*state, std::move(job));
  save_recent_jobs(*state);
}

void record_engine_failure(const std::filesystem::path& app_data_dir, std::string_view operation_id,
                           std::string_view failure) {
  LockedState state(app_data_dir);
  const std::string detail =
      support_errors::sanitize_error_detail(scrub::scrub_log_text(failure), kEngineFailureChars);
  // Returns before the list is touched, so an earlier detail of the same operation survives an
  // empty one.
  if (detail.empty()) return;
  auto& list = state->engine_failures;
  // One entry per operation: the old one goes and the new one joins the back, so erasing the front
  // drops the failure recorded longest ago.
  std::erase_if(list, [&](const EngineFailure& f) { return f.operation_id == operation_id; });
  list.push_back(EngineFailure{std::string(operation_id), detail});
  if (list.size() > kMaxEngineFailures) list.erase(list.begin());
}

json last_failed_job_code(const std::filesystem::path& app_data_dir, std::string_view kind, std::uint64_t now_ms) {
  if (kind != "export" && kind != "analysis") return nullptr;
  LockedState state(app_data_dir);
  for (const auto& job : state->recent) {
    if (job.kind != kind || job.ok) continue;
    // Matches "cancelled" itself and codes such as "export_cancelled"; the search goes on to older
    // jobs.
    if (job.error_code && (*job.error_code == "cancelled" || job.error_code->ends_with("_cancelled"))) continue;
    const std::uint64_t at_ms = job.at > kU64Max / 1000 ? kU64Max : job.at * 1000;
    // A job read from disk has no finished_ms, so its end is computed from at and duration_ms.
    // Values of 1000 s and 5000 ms give 1,005,000, and the job counts up to and including now_ms =
    // 1,605,000.
    const std::uint64_t end = job.finished_ms ? *job.finished_ms : sat_add(at_ms, job.duration_ms);
    // The first match decides: a failed job without a code yields null, not the code of an older
    // one.
    if (sat_add(end, kFailedJobWindowMs) >= now_ms) return job.code ? json(*job.code) : json(nullptr);
  }
  return nullptr;
}

json last_failed_job_code(const std::filesystem::path& app_data_dir, std::string_view kind) {
  return last_failed_job_code(app_data_dir, kind, now_unix_ms());
}

}  // namespace recent_jobs
