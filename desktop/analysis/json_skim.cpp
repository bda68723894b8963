/*
 * Checks JSON text while building values only for the top-level members asked for. parse_members
 * walks the outer object, passes over each value with skip_value and hands the wanted slices to
 * json_input::parse_with_bytes. The helpers share one cursor: `i` moves past what was accepted and
 * has no defined place after a false, so the caller must then give up. Open containers are kept in
 * a vector instead of by recursion, so deep nesting does not use up the call stack.
 */
#include "analysis/json_skim.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/json_input.hpp"
#include "core/textfmt.hpp"

namespace json_skim {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && is_space(s[i])) ++i;
}

// A string starting at its opening quote; `i` ends past the closing quote.
bool skip_string(std::string_view s, std::size_t& i) {
  ++i;
  while (i < s.size()) {
    // Plain bytes run until the next quote, backslash or control character.
    const char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    // JSON forbids raw control characters in strings. Without the cast, UTF-8 bytes from 0x80 up
    // would be negative where char is signed, and would be refused too.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i;
        break;
      case 'u': {
        // Four hexadecimal digits. A lone surrogate is allowed: the engine
        // writes a byte that is not UTF-8 as one (json_input::parse_with_bytes).
        if (i + 4 >= s.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k)
          if (!is_hex(s[i + k])) return false;
        // Past the `u` and its digits: with the `u` at 10 the digits are at 11 to 14, and `i`
        // becomes 15.
        i += 5;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// Takes "-0.5e+3" and refuses "-" and "1.". Of "01" only the 0 is taken; the caller then finds a 1
// where a separator or the end must be.
bool skip_number(std::string_view s, std::size_t& i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return true;
}

// substr stops at the end of the text, so a cut-off "tru" is unequal and nothing is read past the
// end.
bool skip_literal(std::string_view s, std::size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// An object member's key and its colon, after optional white space.
bool skip_key(std::string_view s, std::size_t& i) {
  skip_space(s, i);
  if (i >= s.size() || s[i] != '"' || !skip_string(s, i)) return false;
  skip_space(s, i);
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  return true;
}

}  // namespace

// Gives the position just past the value and leaves what follows to the caller. For `[1,{"a":2}]
// x` from 0, `open` grows to `[{`, empties again at the last bracket, and the result is 11.
std::optional<std::size_t> skip_value(std::string_view s, std::size_t pos) {
  std::vector<char> open;  // '[' or '{' of each open container
  std::size_t i = pos;
  for (;;) {
    // A value.
    skip_space(s, i);
    if (i >= s.size()) return std::nullopt;
    const char c = s[i];
    bool ok = true;
    bool opened = false;
    if (c == '{' || c == '[') {
      // Counts the containers already open, so one at depth MAX_DEPTH passes and the next is
      // refused, even an empty one.
      if (open.size() == json_input::MAX_DEPTH) return std::nullopt;
      open.push_back(c);
      ++i;
      skip_space(s, i);
      // Only an empty container may close without a value. After a comma the loop wants a value,
      // so the bracket in "[1,]" reaches skip_number and fails.
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      ok = skip_string(s, i);
    } else if (c == 't') {
      ok = skip_literal(s, i, "true");
    } else if (c == 'f') {
      ok = skip_literal(s, i, "false");
    } else if (c == 'n') {
      ok = skip_literal(s, i, "null");
    } else {
      ok = skip_number(s, i);
    }
    if (!ok) return std::nullopt;
    // An object's member starts with its key.
    if (opened && open.back() == '{') {
      if (!skip_key(s, i)) return std::nullopt;
      continue;
    }
    if (opened) continue;
    // After a value: a separator, or the end of one or more containers.
    for (;;) {
      if (open.empty()) return i;
      skip_space(s, i);
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ',') {
        ++i;
        // Taking the key here lets the outer loop start at a value in both kinds of container.
        if (open.back() == '{' && !skip_key(s, i)) return std::nullopt;
        break;
      }
      if (s[i] != (open.back() == '{' ? '}' : ']')) return std::nullopt;
      open.pop_back();
      ++i;
    }
  }
}

// A repeated key keeps its last value: asked for "a", the text {"a":1,"b":[2],"a":3} gives
// {"a":3}, with "b" checked but not built.
nlohmann::json parse_members(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto refuse = [] { throw std::invalid_argument("not a JSON text"); };
  // The skip helpers do not check byte sequences, so broken UTF-8 in a member that is passed over
  // would otherwise go unnoticed.
  if (!textfmt::valid_utf8(text)) refuse();
  std::size_t i = 0;
  skip_space(text, i);
  // Other text is parsed whole, so the result may be an array or a number; a caller that needs an
  // object must test for it.
  if (i >= text.size() || text[i] != '{') return json_input::parse_with_bytes(text);
  nlohmann::json out = nlohmann::json::object();
  ++i;
  skip_space(text, i);
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip_space(text, i);
      const std::size_t key_start = i;
      if (i >= text.size() || text[i] != '"' || !skip_string(text, i)) refuse();
      const std::string key = json_input::parse_with_bytes(text.substr(key_start, i - key_start)).get<std::string>();
      skip_space(text, i);
      if (i >= text.size() || text[i] != ':') refuse();
      const std::size_t value_start = ++i;
      const auto end = skip_value(text, value_start);
      if (!end) refuse();
      i = *end;
      for (std::string_view k : keys) {
        if (k == key) {
          out[key] = json_input::parse_with_bytes(text.substr(value_start, i - value_start));
          break;
        }
      }
      skip_space(text, i);
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      refuse();
    }
  }
  skip_space(text, i);
  // Only white space may follow the closing brace.
  if (i != text.size()) refuse();
  return out;
}

}  // namespace json_skim
