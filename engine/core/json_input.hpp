// Reading JSON that comes from outside the program (track lists, requests,
// MCP lines, bridge messages, `--dispatch` lines, the window's messages):
// one nesting limit for every such reader.
// nlohmann's values are copied, compared and written recursively, so a
// document nested tens of thousands of levels deep would exhaust the stack
// long after parsing succeeded. The text is therefore measured before it is
// parsed, and a document deeper than MAX_DEPTH is refused as a parse error
// without building any value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace json_input {

inline constexpr std::size_t MAX_DEPTH = 512;  // nested arrays and objects, inclusive

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings; stops counting once it passes `stop_above`. For any text
// the parser reads (or reads up to its first error), the parser nests no
// deeper than this.
std::size_t nesting_depth(std::string_view text, std::size_t stop_above = MAX_DEPTH);

// nlohmann's parse of one whole document, after the depth check. Text nested
// deeper than MAX_DEPTH, and a number beyond a double's range (for which
// nlohmann throws out_of_range), throw nlohmann's parse_error like any other
// syntax error, so callers keep their one error path.
nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parse_ordered(std::string_view text);

// A member named a second time in its object: the names (and, in arrays,
// the positions as decimal text) from the document's root down to it.
using MemberPath = std::vector<std::string>;

// As parse, and every member named a second time in its object is listed in
// `repeated`, in the order of the text (the value keeps the last, as parse
// does). Readers for which a member given twice is an error refuse on it;
// the rest of the document stays readable for their other checks.
nlohmann::json parse(std::string_view text, std::vector<MemberPath>& repeated);

// The programs' own JSON (the engine's lines and files, the desktop
// program's request files, texts it writes for itself and hands between its
// processes, the window's messages, `--dispatch` lines) carries a byte that
// is not part of UTF-8 as a lone escaped low surrogate \udc80..\udcff
// (textfmt's one form for it). These read each such escape back to its byte,
// in member names and values; any other lone surrogate reads as U+FFFD.
// Otherwise they are parse (nlohmann's own parse refuses every lone
// surrogate). `keep` is nlohmann's parser callback; it sees a string that
// holds such bytes in the parser's own stand-in (U+0000 and hex digits).
nlohmann::json parse_with_bytes(std::string_view text);
nlohmann::json parse_with_bytes(std::string_view text, std::vector<MemberPath>& repeated);
nlohmann::json parse_with_bytes(std::string_view text, const nlohmann::json::parser_callback_t& keep);
nlohmann::ordered_json parse_ordered_with_bytes(std::string_view text);

// Both fail for a nesting deeper than MAX_DEPTH; nothing is parsed then.
bool within_depth(std::string_view text);

}  // namespace json_input
