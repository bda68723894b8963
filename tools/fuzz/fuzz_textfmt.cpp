// Any bytes through the text rules that read outside text: numbers, flags,
// white space, code points, and JSON text back out. None may throw.
#include <cstdint>
#include <string_view>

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
  return 0;
}
