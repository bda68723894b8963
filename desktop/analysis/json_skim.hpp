// Checks one JSON value in a text and finds where it ends, without building
// it: for a member that is read past and not kept (the done line's repeated
// track list), where building a tree and converting every number would be
// most of the work. The grammar is the strict one of RFC 8259: no trailing
// commas, no comments, no control characters inside strings, numbers
// without leading zeros or a bare point; a lone escaped surrogate is
// allowed, as the engine writes a byte that is not UTF-8 as one. UTF-8 is
// not checked here (the engine's lines are checked whole when they are read).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_skim {

// The position just past the value that starts at `pos` (after optional
// white space), or nothing when the text there is not one whole JSON value
// or nests deeper than json_input::MAX_DEPTH.
std::optional<std::size_t> skip_value(std::string_view text, std::size_t pos);

// A JSON object text read for the named members only: the others are checked
// (grammar and UTF-8) and passed over. Throws like `nlohmann::json::parse`
// when the text is not one JSON value, and gives a non-object value whole.
// A member named twice keeps its last value, as the full parse does.
nlohmann::json parse_members(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace json_skim
