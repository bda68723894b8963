// The reader of the JSON contract files that the desktop program hands to
// the engine. One fixed dialect, so that a file passes or fails the same way
// every time:
//  - the file is at most MAX_CONTRACT_FILE_BYTES, strict UTF-8, without a
//    byte-order mark; it is opened without following a symbolic link at its
//    last component and must be a regular file;
//  - standard JSON with blanks (space, tab, line feed, carriage return)
//    between tokens and nothing after the value;
//  - integers (no fraction, no exponent) and reals stay distinct kinds: an
//    integer is held as a signed or unsigned 64-bit integer (one outside
//    both ranges is refused), every other number as a double, where a
//    number too large for a double reads as infinite;
//  - the literals NaN, Infinity and -Infinity read as reals (the value checks
//    refuse them where a finite number is needed);
//  - texts refuse raw control characters; an escaped surrogate pair is one
//    character; a lone escaped surrogate \udc80..\udcff stands for the raw
//    byte 0x80..0xff (the inverse of how the engine writes bytes that are not
//    UTF-8), any other lone surrogate reads as U+FFFD;
//  - an object that names a member twice is refused (two readers could
//    otherwise see two different documents in one file);
//  - nesting deeper than MAX_DEPTH is refused; the parser does not recurse,
//    so no depth can exhaust the stack.
// Every failure is a `ContractJsonError`; the contract layer turns it into
// its one contract error.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_input.hpp"
#include "core/textfmt.hpp"

namespace contract_json {

inline constexpr std::size_t MAX_CONTRACT_FILE_BYTES = 33554432;  // bytes (32 MiB), inclusive
inline constexpr std::size_t MAX_DEPTH = json_input::MAX_DEPTH;     // the limit of every outside JSON reader

// A file that cannot be read, is too large, is not UTF-8, or does not parse.
// `what()` says which, for logs; callers never show it to the desktop.
class ContractJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one document of the dialect above from UTF-8 text (the text is
// checked for UTF-8 and a byte-order mark as well).
nlohmann::ordered_json parse(std::string_view text);

// Reads the whole file at `path`: a regular file of at most `max_bytes`
// bytes, its last component not a symbolic link. The size is checked on the
// opened file, and a file that grows while it is read is refused.
std::string read_file(const std::string& path, std::size_t max_bytes = MAX_CONTRACT_FILE_BYTES);

// read_file, then parse; the parsed stretches of the text are given back to
// the system while the document is built, so the text and the whole document
// are never held at once.
nlohmann::ordered_json read_document(const std::string& path, std::size_t max_bytes = MAX_CONTRACT_FILE_BYTES);

// Strict UTF-8 check, shared with the rest of the engine.
using textfmt::valid_utf8;

}  // namespace contract_json
