// Any bytes through the text rules that read outside text: numbers, flags,
// white space, code points, and JSON text back out. None may throw. The same
// bytes as outside JSON: parsed under the common nesting limit or refused,
// and a parsed document written and read back unchanged.
#include <cstdint>
#include <string_view>

#include "core/json_input.hpp"
#include "core/textfmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)textfmt::parse_int(text);
  if (const auto d = textfmt::parse_double(text)) (void)textfmt::format_double(*d);
  (void)textfmt::parse_flag(text);
  (void)textfmt::strip(text);
  (void)textfmt::codepoint_count(text);
  (void)textfmt::split_last_codepoint(text);
  (void)textfmt::quote_json_string(text, true);
  (void)textfmt::quote_json_string(text, false);
  nlohmann::ordered_json doc;
  try {
    doc = json_input::parse_ordered(text);
  } catch (const nlohmann::json::parse_error&) {
    return 0;
  }
  const std::string once = textfmt::dump_json(doc, textfmt::kCompactStyle);
  try {
    if (json_input::parse_ordered(once) != doc) __builtin_trap();
  } catch (const nlohmann::json::parse_error&) {
    // Only numbers beyond a double's range are written in a form (Infinity)
    // that strict JSON cannot read back.
    if (once.find("Infinity") == std::string::npos) __builtin_trap();
  }
  return 0;
}
