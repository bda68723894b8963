// The failure of an AI tool call or of the loopback bridge: a lower-case
// code the AI client can act on and a Spanish message meant for the DJ.
// Failure texts of other subsystems (a bare code, or a sentence) become one
// through `tool_error_from_text`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/textfmt.hpp"

namespace tool_error {

struct ToolError {
  std::string code;
  std::string message;
  bool operator==(const ToolError&) const = default;
};

inline ToolError make(std::string_view code, std::string_view message) {
  return ToolError{std::string(code), std::string(message)};
}

// {"code": …, "message": …}, as it travels on the bridge.
nlohmann::json to_json(const ToolError& e);

// A refusal of one of the program's own folders ("app_folder_refused:<problem>:
// <folder>") gets the code "app_folder_refused" and says what is wrong with
// the folder and what to do. A text holding any Unicode white space is a sentence: code "failed", the
// trimmed text as message. A bare code gets its fixed message, or
// "No se pudo completar la operación (<code>).".
ToolError tool_error_from_text(std::string_view text);

// Thrown by the tool bodies; carries the record.
class ToolFailure : public std::exception {
 public:
  explicit ToolFailure(ToolError e) : error_(std::move(e)) {}
  const ToolError& error() const { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  ToolError error_;
};

[[noreturn]] inline void fail(std::string_view code, std::string_view message) {
  throw ToolFailure(make(code, message));
}

// Unicode white-space helpers shared by the AI code.
bool has_space(std::string_view utf8);
std::string trim(std::string_view utf8);

}  // namespace tool_error

namespace tool_error {
// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
using textfmt::valid_utf8;
}  // namespace tool_error

namespace tool_error {
// JSON text of the AI code: keys in ascending byte order, numbers written
// by the engine's text rules, UTF-8 as is. Compact: "," and ":"; indented:
// two blanks a level and ": ". `compact` is for the programs' own texts and
// bridge (bytes that are not UTF-8 as their \udcXX escapes, read back by
// json_input::parse_with_bytes); what an MCP client reads is strict text,
// each such byte U+FFFD: `client_compact` (its lines) and `indented` (a
// tool's answer).
std::string compact(const nlohmann::json& value);
std::string client_compact(const nlohmann::json& value);
std::string indented(const nlohmann::json& value);
}  // namespace tool_error

namespace tool_error {
// A JSON integer that is not negative (however the reader stored it).
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value);
}  // namespace tool_error
