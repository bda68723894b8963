// The rules both engine runs of an analysis apply to the engine's output:
// which event lines count as activity, how long the engine may stay without
// one (the connector policy's inactivity time-out when it lies between 60 and
// 3,600 s, else 360 s, read again at every wait), and the read loop that
// applies them to one engine stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/engine_stream.hpp"

namespace event_stream {

// The analysis section of the current connector policy.
struct AnalysisTimeouts {
  std::optional<std::uint64_t> inactivity_s;
  std::optional<std::uint64_t> track_s;
};

// The current connector policy's analysis time-outs; both absent when no
// policy is held.
AnalysisTimeouts policy_analysis_timeouts();

// The inactivity limit now: the policy's value in range, else 360 s. Tests
// may replace the whole limit (milliseconds) with `set_limit_for_tests`.
std::chrono::nanoseconds inactivity_limit();
void set_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

bool is_activity_event(const nlohmann::json& value);

// A done line read without its member "tracks" (the engine repeats every
// delivered track there); throws like `nlohmann::json::parse` on text that is
// not JSON, the list included.
nlohmann::json parse_done_without_tracks(std::string_view line);

// Reads lines until the output ends or a line handler ends the run. Each
// line must be a JSON value (with `objects_only`, a non-empty object with a
// text `event`); a bad line, a read error or a silent engine ends the read
// with its code and the engine is stopped. `on_line` returns an error code
// to end the run (the engine is stopped too), and whether an activity line
// may postpone the watchdog (lines after the engine's done line do not).
struct LineResult {
  std::optional<std::string> error;
  bool may_count = true;
};
struct PumpCodes {
  std::string timeout;  // "analysis_inactivity_timeout" or "analysis_prepare_inactivity_timeout"
  bool objects_only = false;
  // Replaces the inactivity limit of the policy.
  std::optional<std::chrono::nanoseconds> limit;
  // The "done" line's `tracks` (every payload of the run once more) is
  // checked as JSON but not built: for a reader that took the tracks from
  // their "progress" lines.
  bool skim_done_tracks = false;
  // Runs whenever no line is waiting, before the pump waits for the engine
  // (a run commits what it stored); an error code ends the run.
  std::function<std::optional<std::string>()> before_wait;
};
// `on_line` gets the parsed line to keep: it may add members to it (the
// pump reads only its "event" afterwards) instead of copying it.
std::optional<std::string> pump(engine_stream::EngineStream& stream, const PumpCodes& codes,
                                const std::function<LineResult(nlohmann::json&)>& on_line);

// Parsing on the reader thread. A stream started with `parse_on_reader`
// hands the pump its lines parsed (the same values the pump would make with
// the same codes), so that the handler's thread does not parse while the
// engine writes; a line the pump reaches before the reader has parsed it is
// parsed by the pump. `render`, when given, runs next on the reader thread
// (in line order, skipping lines the pump parsed): it may add members to the
// value and returns a text made from it (the empty text for none), which the
// pump hands to `on_line` with the value. A line that does not parse is left
// to the pump, which refuses it as before.
using Render = std::function<std::string(nlohmann::json&)>;
engine_stream::LineWork parse_on_reader(const PumpCodes& codes, Render render = {});
std::optional<std::string> pump(engine_stream::EngineStream& stream, const PumpCodes& codes,
                                const std::function<LineResult(nlohmann::json&, std::string& text)>& on_line);

}  // namespace event_stream
