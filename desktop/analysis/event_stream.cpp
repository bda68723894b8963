#include "analysis/event_stream.hpp"

#include <mutex>

#include "connectors/connector_policy.hpp"

namespace event_stream {

using Json = nlohmann::json;

namespace {
std::mutex g_mu;
std::optional<std::chrono::milliseconds> g_limit;
}  // namespace

AnalysisTimeouts policy_analysis_timeouts() {
  const auto t = connector_policy::policy_analysis_timeouts();
  return AnalysisTimeouts{t.inactivity_timeout_s, t.track_timeout_s};
}

void set_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_mu);
  g_limit = limit;
}

std::chrono::nanoseconds inactivity_limit() {
  {
    std::lock_guard lock(g_mu);
    if (g_limit) return *g_limit;
  }
  return std::chrono::seconds(connector_policy::analysis_inactivity_limit_seconds());
}

bool is_activity_event(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("event");
  if (it == value.end() || !it->is_string()) return false;
  const auto& e = it->get_ref<const std::string&>();
  for (const char* a : {"start", "error", "done", "progress", "prepared", "phase_a", "heartbeat", "phase_a_progress",
                        "connector_status", "prepare_progress"})
    if (e == a) return true;
  return false;
}

std::optional<std::string> pump(engine_stream::EngineStream& stream, const PumpCodes& codes,
                                const std::function<LineResult(Json&)>& on_line) {
  using clock = std::chrono::steady_clock;
  auto last_activity = clock::now();
  std::optional<std::string> error;
  for (;;) {
    const auto limit = codes.limit ? *codes.limit : inactivity_limit();
    const auto deadline = last_activity + limit;
    engine_stream::Item item = stream.next(deadline);
    if (item.kind == engine_stream::Item::Closed) break;
    if (item.kind == engine_stream::Item::Timeout) {
      error = codes.timeout;
      break;
    }
    if (item.kind == engine_stream::Item::ReadError) {
      error = "prepared_contract_invalid";
      break;
    }
    Json value;
    try {
      if (codes.skim_done_tracks && item.line.starts_with(R"({"event":"done",)")) {
        // The key "tracks" of the outer object and its value are left out.
        value = Json::parse(item.line, [](int depth, Json::parse_event_t event, Json& parsed) {
          return !(depth == 1 && event == Json::parse_event_t::key && parsed == "tracks");
        });
      } else {
        value = Json::parse(item.line);
      }
    } catch (const std::exception&) {
      error = "prepared_contract_invalid";
      break;
    }
    if (codes.objects_only &&
        (!value.is_object() || value.empty() || !value.contains("event") || !value["event"].is_string())) {
      error = "prepared_contract_invalid";
      break;
    }
    const LineResult r = on_line(value);
    if (r.error) {
      error = r.error;
      break;
    }
    if (r.may_count && is_activity_event(value)) last_activity = clock::now();
  }
  if (error) stream.terminate();
  return error;
}

}  // namespace event_stream
