/*
 * Times one phase of work and logs it as a start event, repeated waiting events from a background
 * thread, and one closing event. The constructor logs the start before launching the thread, and
 * finish() stops and joins that thread before logging the end, so a stage's events stay in order.
 * The mutex and condition variable guard just the stop flag. Error text is reduced to a class
 * before it reaches the log.
 */
#include "analysis/stage_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include "core/textfmt.hpp"
#include "support/diagnostics_log.hpp"
#include "support/secure_random.hpp"

namespace stage_diagnostics {

namespace {
std::mutex g_period_mu;
std::optional<std::chrono::milliseconds> g_period;

std::chrono::milliseconds waiting_period() {
  std::lock_guard lock(g_period_mu);
  return g_period.value_or(kWaitingPeriod);
}
}  // namespace

std::string classify_failure(std::string_view text) {
  // Codes that are already classes must match whole: "not_found" has an underscore, so the "not
  // found" piece below would miss it and yield "unknown".
  for (const char* exact : {"disk_full", "not_found", "out_of_memory", "engine_crashed", "permission_denied"})
    if (text == exact) return exact;
  const std::string lower = textfmt::to_lower(text);
  struct Row {
    std::initializer_list<const char*> pieces;
    const char* cls;
  };
  // Row order decides when several pieces occur: "Permission denied: cannot spawn" gives
  // "spawn_failed", because that row precedes the permission one.
  static const Row rows[] = {
      {{"cancel", "abort"}, "cancelled"},
      {{"timeout"}, "timeout"},
      {{"spawn", "python", "sidecar", "exec"}, "spawn_failed"},
      {{"permission", "denied", "unauthorized", "access is"}, "permission_denied"},
      {{"not found", "enoent"}, "not_found"},
      {{"network", "fetch", "offline"}, "network_error"},
      {{"parse", "json", "syntax"}, "parse_error"},
      {{"invalid", "unsupported", "bad"}, "invalid_input"},
  };
  for (const Row& r : rows)
    for (const char* p : r.pieces)
      if (lower.find(p) != std::string::npos) return r.cls;
  return "unknown";
}

std::string new_operation_id() { return secure_random::uuid_v4(); }

void set_waiting_period_for_tests(std::optional<std::chrono::milliseconds> period) {
  std::lock_guard lock(g_period_mu);
  g_period = period;
}

Stage::Stage(std::filesystem::path app_data_dir, std::string operation_id, std::string stage)
    : dir_(std::move(app_data_dir)),
      operation_id_(std::move(operation_id)),
      stage_(std::move(stage)),
      started_(std::chrono::steady_clock::now()) {
  record("analysis_stage_started", nullptr);
  // Read once per stage, so a later test override leaves a running heartbeat unchanged.
  const auto period = waiting_period();
  heartbeat_ = std::thread([this, period] {
    std::unique_lock lock(mu_);
    for (;;) {
      // Each wait is measured from its own start.
      if (cv_.wait_for(lock, period, [this] { return stop_; })) return;
      // Logging happens unlocked so finish() can set the stop flag meanwhile; the next wait tests
      // the flag first and returns at once.
      lock.unlock();
      record("analysis_stage_waiting", nullptr);
      lock.lock();
    }
  });
}

Stage::~Stage() {
  if (!finished_) finish("analysis_stage_failed", nullptr);
}

void Stage::complete() { finish("analysis_stage_completed", nullptr); }

void Stage::fail(std::string_view error_text) {
  const std::string text(error_text);
  finish("analysis_stage_failed", &text);
}

void Stage::finish(const char* event, const std::string* error) {
  // The first outcome wins: after complete(), a later fail() or the destructor logs nothing.
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining before the closing event keeps a waiting event from following it.
  if (heartbeat_.joinable()) heartbeat_.join();
  if (std::string_view(event) == "analysis_stage_failed") {
    const std::string cls = classify_failure(error ? *error : std::string());
    record(event, &cls);
  } else {
    record(event, nullptr);
  }
}

void Stage::record(const char* event, const std::string* error_class) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  nlohmann::json details = {{"operation_id", operation_id_},
                            {"stage", stage_},
                            {"elapsed_ms", elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count())}};
  if (error_class) details["error"] = *error_class;
  // An empty folder turns logging off, while the stage still runs its thread.
  if (!dir_.empty()) diagnostics_log::record_diagnostic_event(dir_, "analysis", event, &details);
}

}  // namespace stage_diagnostics
