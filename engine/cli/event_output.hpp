// The engine's event lines: one compact JSON object per line on standard
// output, read line by line by the desktop program while the engine runs.
// A batch of events is written whole under the engine's one output lock and
// flushed once, so lines of several threads never interleave or tear.
// Members keep the order in which the producer inserted them; texts are
// written as UTF-8 with only the quotation mark, the backslash and control
// characters escaped. A number that is not finite has no JSON form: it is
// written as null, so that a strict reader accepts every line.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace event_output {

using Json = nlohmann::ordered_json;

// Where event lines go: the engine's output lock (innermost lock of the
// engine, never held by the caller) and the stream, standard output in the
// program.
struct EventSink {
  std::mutex* lock;
  std::FILE* stream;
};

// How a command hands over a batch of events: the program passes the
// command line's writer (one lock, standard output); tests pass a sink. A
// span, so that one event goes out without a copy (`one(event)`).
using EmitFn = std::function<void(std::span<const Json> events)>;
inline std::span<const Json> one(const Json& event) { return std::span<const Json>(&event, 1); }

// One event as its line, without the line feed; `ensure_ascii` writes
// non-ASCII characters as \uXXXX escapes.
std::string encode_event(const Json& event, bool ensure_ascii = false);
// The same text appended to `out`.
void append_event(std::string& out, const Json& event, bool ensure_ascii = false);

// Writes every event as one line, then flushes once (also for an empty
// batch), all under the sink's lock. An event that cannot be encoded, or a
// failing write or flush (std::system_error), stops the batch: earlier lines
// stay written, nothing of the failing one is, the flush is skipped, and the
// lock is released.
void _emit_events(const EventSink& sink, std::span<const Json> events);
inline void _emit_events(const EventSink& sink, const std::vector<Json>& events) {
  _emit_events(sink, std::span<const Json>(events.data(), events.size()));
}

// An EmitFn writing to `sink` through _emit_events.
EmitFn emitter(const EventSink& sink);

// The error line of a run as a whole, in its own layout with a blank after
// every comma and colon: {"event": "error", "index": -1, "file": "sidecar",
// "message": m, "error": m}. Written and flushed without the lock.
void emit_sidecar_error(std::FILE* stream, std::string_view message);

}  // namespace event_output
