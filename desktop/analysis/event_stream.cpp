/*
 * Reads an engine stream to its end, turning each line into JSON and passing it to the caller's
 * handler. Parsing normally happens ahead on the stream's reader thread through `parse_on_reader`;
 * `pump` takes that result, or parses the line itself when there is none, so both need the same
 * codes. `pump` returns nothing at the end of output and an error code otherwise, after asking the
 * child to stop. Ending and reaping the child is left to the caller.
 */
#include "analysis/event_stream.hpp"

#include <mutex>

#include "analysis/json_skim.hpp"
#include "connectors/connector_policy.hpp"
#include "core/json_input.hpp"

namespace event_stream {

using Json = nlohmann::json;

namespace {
std::mutex g_mu;
// Guarded by `g_mu`; when set, it takes the place of the policy's limit.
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

// Gives the done object without its "tracks" member. The line must begin with `head`, which
// `parse_line` checks first; only the key after it is compared here.
Json parse_done_without_tracks(std::string_view line) {
  // The engine writes the track list right after the event name: it is
  // checked and passed over without being built.
  constexpr std::string_view head = R"({"event":"done",)";
  constexpr std::string_view key = R"("tracks":)";
  if (line.substr(head.size(), key.size()) == key) {
    // `head` has 16 characters and `key` 9, so the list starts at offset 25.
    const auto end = json_skim::skip_value(line, head.size() + key.size());
    if (!end) throw std::invalid_argument("the done line's track list is not JSON");
    std::size_t i = *end;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    // `{"event":"done",` and the members after the list, or `{"event":"done"`
    // and whatever closes the line.
    std::string rest(head.substr(0, head.size() - (i < line.size() && line[i] == ',' ? 0 : 1)));
    // `{"event":"done","tracks":[1,2],"total":2}` becomes `{"event":"done","total":2}`. With
    // nothing after the list, the comma of `head` is dropped and the closing brace gives
    // `{"event":"done"}`.
    rest.append(line.substr(i < line.size() && line[i] == ',' ? i + 1 : i));
    // The filter still runs, for a second "tracks" key later in the line. Depth 1 is the outer
    // object, so a nested "tracks" stays.
    return json_input::parse_with_bytes(rest, [](int depth, Json::parse_event_t event, Json& parsed) {
      return !(depth == 1 && event == Json::parse_event_t::key && parsed == "tracks");
    });
  }
  // Any other layout: the key "tracks" of the outer object and its value are
  // left out while parsing.
  return json_input::parse_with_bytes(line, [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(depth == 1 && event == Json::parse_event_t::key && parsed == "tracks");
  });
}

// Names outside this list may still be handled, but they do not restart the inactivity clock.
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

namespace {

// What the reader thread made of one line.
struct ParsedLine {
  Json value;
  std::string text;
};

// One line as the pump reads it; throws like `Json::parse`.
Json parse_line(const std::string& line, const PumpCodes& codes) {
  if (codes.skim_done_tracks && line.starts_with(R"({"event":"done",)")) return parse_done_without_tracks(line);
  return json_input::parse_with_bytes(line);
}

}  // namespace

engine_stream::LineWork parse_on_reader(const PumpCodes& codes, Render render) {
  // The codes are captured by copy, because the work runs on another thread after this call has
  // returned.
  return [codes, render = std::move(render)](engine_stream::Item& item) {
    try {
      ParsedLine parsed{parse_line(item.line, codes), {}};
      if (render) parsed.text = render(parsed.value);
      item.prepared = std::move(parsed);
    } catch (const std::exception&) {
      // Left unparsed: the pump parses it again and refuses it.
    }
  };
}

std::optional<std::string> pump(engine_stream::EngineStream& stream, const PumpCodes& codes,
                                const std::function<LineResult(Json&)>& on_line) {
  return pump(stream, codes, [&](Json& value, std::string&) { return on_line(value); });
}

std::optional<std::string> pump(engine_stream::EngineStream& stream, const PumpCodes& codes,
                                const std::function<LineResult(Json&, std::string& text)>& on_line) {
  using clock = std::chrono::steady_clock;
  // The clock starts here, so an engine that never writes a line times out too.
  auto last_activity = clock::now();
  std::optional<std::string> error;
  for (;;) {
    const auto limit = codes.limit ? *codes.limit : inactivity_limit();
    // Counted from the last activity, not the last line: with a limit of 60 s and activity at
    // second 100, another line at second 130 leaves the deadline at 160.
    const auto deadline = last_activity + limit;
    // The hook runs only when no line is queued and the output is still open, so it never delays
    // waiting lines.
    if (codes.before_wait && !stream.ready()) {
      if (auto failed = codes.before_wait()) {
        error = std::move(failed);
        break;
      }
    }
    engine_stream::Item item = stream.next(deadline);
    // The end of output is no error here, and says nothing about the exit code.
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
    // Stays empty when there is no render function or when the line is parsed below, so a handler
    // must cope with an empty text.
    std::string text;
    // The pointer form gives null for an empty `prepared` instead of throwing.
    if (auto* parsed = std::any_cast<ParsedLine>(&item.prepared)) {
      value = std::move(parsed->value);
      text = std::move(parsed->text);
    } else {
      try {
        value = parse_line(item.line, codes);
      } catch (const std::exception&) {
        error = "prepared_contract_invalid";
        break;
      }
    }
    // The order matters: `[]` on a non-const value would add a missing "event" member, so
    // `contains` is asked first.
    if (codes.objects_only &&
        (!value.is_object() || value.empty() || !value.contains("event") || !value["event"].is_string())) {
      error = "prepared_contract_invalid";
      break;
    }
    const LineResult r = on_line(value, text);
    if (r.error) {
      error = r.error;
      break;
    }
    // Judged on the value as the handler left it: one that moves "event" out stops the line from
    // counting. The clock is read after the handler, so its own time is not held against the
    // engine.
    if (r.may_count && is_activity_event(value)) last_activity = clock::now();
  }
  // This only sends the signal; the grace period is enforced once the caller goes on to
  // `wait_exited`.
  if (error) stream.terminate();
  return error;
}

}  // namespace event_stream
