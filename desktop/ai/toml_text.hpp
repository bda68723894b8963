// Reading a TOML document as text, for edits that must leave every other
// byte as the user wrote it: lines, table header paths, key/value lines and
// the extent of a value. The real parser (toml++) proves each edit: it
// parses the result, and `structure_listing` describes a document's
// values and arrays of tables without white space or comments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace toml_text {

// Pieces that end with a line feed (included), and the remainder.
std::vector<std::string_view> split_lines(std::string_view text);

bool blank_line(std::string_view line);    // empty after trimming white space
bool comment_line(std::string_view line);  // "#" after leading white space

// The dotted key path of a "[table]" or "[[array]]" header line, each key
// trimmed and stripped of its quotes; nothing for any other line.
std::optional<std::string> header_path(std::string_view line);

// A key/value pair that begins at `pos`: its key path in normal form
// ("a.b", quotes removed), the start and the end of its value.
struct KeyValue {
  std::string key;
  std::size_t value_start = 0, value_end = 0;
};
std::optional<KeyValue> key_value_at(std::string_view text, std::size_t pos);

// The index just after the TOML value that starts at `pos`, or npos.
std::size_t value_end(std::string_view text, std::size_t pos);

// A basic string with the escapes TOML needs.
std::string quote(std::string_view text);

std::optional<toml::table> parse(std::string_view text);

// "path = value" for every value and "[[path#j]]" for every element of an
// array of tables, in document order.
std::vector<std::string> structure_listing(const toml::table& table, const std::string& prefix);

// The comment lines of a text, without their line ends.
std::vector<std::string> comment_lines(std::string_view text);

}  // namespace toml_text
