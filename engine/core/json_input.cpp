#include "core/json_input.hpp"

#include <string>

namespace json_input {

std::size_t nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool within_depth(std::string_view text) { return nesting_depth(text) <= MAX_DEPTH; }

namespace {

template <class Json>
Json parse_checked(std::string_view text) {
  if (!within_depth(text)) {
    throw nlohmann::json::parse_error::create(
        101, 0, "nesting deeper than " + std::to_string(MAX_DEPTH) + " arrays and objects", nullptr);
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond a double's range: bad input like any syntax error.
    throw nlohmann::json::parse_error::create(101, 0, e.what(), nullptr);
  }
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse_checked<nlohmann::json>(text); }

nlohmann::ordered_json parse_ordered(std::string_view text) { return parse_checked<nlohmann::ordered_json>(text); }

}  // namespace json_input
