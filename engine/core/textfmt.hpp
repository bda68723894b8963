// The engine's text rules: number text, decimal rounding, floor arithmetic,
// JSON writing styles and number parsing. Every module that writes output or
// files goes through here so that the exact texts stay identical everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace textfmt {

// Shortest text that reads back to the same double, always with a fraction or
// an exponent: 120.0, 0.1, 1e-05, 1e+16, -0.0. Exponent form when the decimal
// exponent is below -4 or at least 16. Non-finite values give "nan", "inf", "-inf".
std::string format_double(double x);

// The same text, except that non-finite values use the JSON spellings
// "NaN", "Infinity" and "-Infinity".
std::string format_json_double(double x);
// Appends that text to `out` (no temporary string).
void append_json_double(std::string& out, double x);

// Rounds to `ndigits` decimals on the exact binary value, ties to even
// (7.35 -> 7.3, 2.675 -> 2.67). Non-finite values come back unchanged.
// Throws std::invalid_argument for a negative `ndigits`.
double round_to(double x, int ndigits);

// Rounds to a whole number, exact halves to the even number (2.5 -> 2.0).
double round_half_even(double x);

// Floor division and a remainder that is never negative for a positive divisor.
// Both throw std::domain_error for a zero divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
double floor_mod(double a, double b);

// JSON writing. nlohmann's dump differs in spacing and in number text, so the
// writer is ours; it walks the values of nlohmann's json/ordered_json.
struct JsonStyle {
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  bool ensure_ascii = true;  // non-ASCII as \uXXXX escapes
  bool sort_keys = false;
  int indent = -1;  // < 0: one line; >= 0: one item per line with this many blanks a level
  // A byte that is not part of UTF-8 is written as U+FFFD (for a reader that
  // must get strict text: an MCP client), not as its \udcXX escape.
  bool replace_invalid = false;
  // A number that is not finite is written as null (for a reader whose JSON
  // has no NaN or Infinity: the window's page), not as NaN or Infinity.
  bool non_finite_as_null = false;
};

// The default style: ", " and ": ", non-ASCII escaped.
inline constexpr JsonStyle kDefaultStyle{};
// Event lines: "," and ":", UTF-8 as is.
inline constexpr JsonStyle kCompactStyle{",", ":", false, false, -1};
// Where a digest is taken: sorted keys, "," and ":", ASCII only.
inline constexpr JsonStyle kCanonicalStyle{",", ":", true, true, -1};
// Reports: two blanks a level, "," at line ends and ": ", UTF-8 as is.
inline constexpr JsonStyle kIndentedStyle{",", ": ", false, false, 2};
// The window's page: as event lines, with null for a number that is not finite.
inline constexpr JsonStyle kPageStyle{",", ":", false, false, -1, false, true};

std::string dump_json(const nlohmann::json& value, const JsonStyle& style = kDefaultStyle);
std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style = kDefaultStyle);

// A value that the writer copies out verbatim: JSON text written earlier in
// the style it will be written in again (a record that only passes through,
// written once instead of for every line that carries it). It is held as
// nlohmann's binary value, which JSON itself never produces.
template <class Json>
Json raw_json(std::string_view text) {
  return Json::binary(typename Json::binary_t::container_type(text.begin(), text.end()));
}

// Truth value of a record value: false for null, false, zero, and empty
// texts, lists and records. (A JSON text's empty() is always false, so the
// text itself is tested.)
template <class Json>
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_number()) return v.template get<double>() != 0.0;
  if (v.is_string()) return !v.template get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A JSON string literal (with quotes) for UTF-8 text. Bytes that are not valid
// UTF-8 are written as \udcXX escapes, so no input byte is lost.
//
// That escape is the one form of text that is not UTF-8 between the
// programs: a file name holds bytes, not text, and one written with another
// encoding (Latin-1) travels in every JSON file and line the programs hand
// each other as one lone escaped low surrogate \udc80..\udcff per byte that
// is not part of UTF-8; every reader of such JSON maps it back to the byte
// (the engine's contract reader, json_input::parse_with_bytes), so the file
// is reached by its real name. Where text is shown or goes to a reader that
// needs strict UTF-8, each such byte is U+FFFD (shown_text,
// JsonStyle::replace_invalid).
std::string quote_json_string(std::string_view utf8, bool ensure_ascii);

// Removes white space at both ends: ASCII blanks and controls 0x09-0x0D,
// 0x1C-0x1F, and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view strip(std::string_view utf8);

// Parses a base-10 integer: white space around it and one leading sign are
// accepted; nothing else. No value for anything else, or on overflow.
std::optional<std::int64_t> parse_int(std::string_view text);

// Parses a decimal real number ("1.5", "-2e3", " 7 ", "inf", "nan"); white
// space around it is accepted. No value for anything else.
std::optional<double> parse_double(std::string_view text);

// Makes room for `n` members in an object that is built member by member.
// An ordered object keeps its members in a vector of pairs whose names are
// constant, so growing past its capacity copies every member (nested lists
// included) instead of moving it. A plain object is a map and needs no room.
inline void reserve_members(nlohmann::ordered_json& object, std::size_t n) {
  if (object.is_object()) object.get_ptr<nlohmann::ordered_json::object_t*>()->reserve(n);
}
inline void reserve_members(nlohmann::json&, std::size_t) {}

// Parses a flag: "1", "true", "yes", "on" are true; "0", "false", "no", "off"
// and the empty text are false (ASCII case ignored, blanks around trimmed).
// No value for anything else.
std::optional<bool> parse_flag(std::string_view text);

// Reads an environment variable; no value when it is unset.
std::optional<std::string> env(const char* name);

// True when `bytes` is well-formed UTF-8 (strict: no overlong forms, no
// encoded surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (below U+110000, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// The bytes as text to show: each byte that is not part of UTF-8 becomes
// U+FFFD, visibly; valid text is returned as it is.
std::string shown_text(std::string_view bytes);

// Number of Unicode code points in UTF-8 text (an invalid byte counts as one).
std::size_t codepoint_count(std::string_view utf8);

// Splits off the last code point: {text before it, the last code point}.
// Both empty for empty text.
std::pair<std::string_view, std::string_view> split_last_codepoint(std::string_view utf8);

// Full Unicode upper-casing (root locale), so "ß" becomes "SS".
std::string to_upper(std::string_view utf8);

// Full Unicode lower-casing (root locale), so "\u212A" (Kelvin sign) becomes "k".
std::string to_lower(std::string_view utf8);

}  // namespace textfmt
