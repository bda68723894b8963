/*
 * Encodes events as JSON text and writes them to a C stream. Encoding first scans an event for
 * non-finite numbers and builds a cleaned copy when it finds one, so an ordinary event is dumped
 * without being copied. A batch is encoded and written line by line inside one lock scope, with a
 * single flush at the end. The sidecar error line takes a separate path with its own style,
 * skipping the scan and the lock.
 */
#include "cli/event_output.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/textfmt.hpp"

namespace event_output {

namespace {

// Integers, strings, booleans and null fall through to false; an empty array or object does too.
bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (has_non_finite(child)) return true;
    }
  }
  return false;
}

// A copy in which every non-finite number is null.
Json finite_copy(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>()) ? v : Json(nullptr);
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = finite_copy(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& child : v) out.push_back(finite_copy(child));
    return out;
  }
  return v;
}

void write_all(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    // Code 0 would read as success, so EIO stands in when errno is not set.
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "writing an event line");
  }
}

void flush(std::FILE* stream) {
  if (std::fflush(stream) != 0) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "flushing event lines");
  }
}

}  // namespace

std::string encode_event(const Json& event, bool ensure_ascii) {
  std::string out;
  append_event(out, event, ensure_ascii);
  return out;
}

void append_event(std::string& out, const Json& event, bool ensure_ascii) {
  textfmt::JsonStyle style = textfmt::kCompactStyle;
  style.ensure_ascii = ensure_ascii;
  std::string text = has_non_finite(event) ? textfmt::dump_json(finite_copy(event), style)
                                            : textfmt::dump_json(event, style);
  // A long line (the done line) is taken over rather than copied.
  if (out.empty()) {
    out = std::move(text);
  } else {
    out += text;
  }
}

EmitFn emitter(const EventSink& sink) {
  // The lambda copies the sink, which is two pointers, so the mutex and the stream must outlive
  // the returned function.
  return [sink](std::span<const Json> events) { _emit_events(sink, events); };
}

void _emit_events(const EventSink& sink, std::span<const Json> events) {
  std::lock_guard<std::mutex> guard(*sink.lock);
  std::string line;
  for (const Json& event : events) {
    // An emptied string sends append_event down its move branch, and no text of the previous event
    // leaks into this line.
    line.clear();
    append_event(line, event);
    line.push_back('\n');
    write_all(sink.stream, line);
  }
  flush(sink.stream);
}

void emit_sidecar_error(std::FILE* stream, std::string_view message) {
  Json line = Json::object();
  line["event"] = "error";
  line["index"] = -1;
  line["file"] = "sidecar";
  line["message"] = std::string(message);
  line["error"] = std::string(message);
  std::string text = textfmt::dump_json(line, textfmt::JsonStyle{", ", ": ", false, false, -1});
  text.push_back('\n');
  write_all(stream, text);
  flush(stream);
}

}  // namespace event_output
