// Character-level helpers for the support texts: UTF-8 to code points and
// back, and the Unicode classes that the privacy guards and the support text
// scrubbing test (white space, alphanumeric, case). Positions in those texts
// are counted in code points, so they work on std::u32string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unitext {

// Decodes UTF-8; an invalid byte becomes U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
// Bytes that `text` takes in UTF-8.
std::size_t utf8_size(std::u32string_view text);

// The Unicode White_Space property.
bool is_space(char32_t c);
// Alphabetic, or of a numeric category (Nd, Nl, No).
bool is_alnum(char32_t c);
bool is_upper(char32_t c);
bool is_alphabetic(char32_t c);
inline bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}
inline bool is_word(char32_t c) { return is_ascii_alnum(c) || c == U'_'; }

// Full Unicode lower-casing (root locale).
std::u32string lower(std::u32string_view text);
// Only "A" to "Z" become "a" to "z".
std::u32string ascii_lower(std::u32string_view text);
std::string ascii_lower(std::string_view text);

// Removes White_Space characters at both ends.
std::u32string_view trim(std::u32string_view text);
std::u32string_view trim_start(std::u32string_view text);

}  // namespace unitext
