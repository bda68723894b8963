// Unicode text helpers shared by the connector modules: compiled regular
// expressions with Unicode classes, NFC and full case folding that keep bytes
// which are not UTF-8 (file names on disk need not be valid UTF-8), and
// decimal digit values of any Unicode digit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct pcre2_real_code_8 pcre2_code_8;

namespace connector_text {

// A pattern compiled once (UTF, Unicode classes, JIT when available). Subjects
// may hold invalid UTF-8: such bytes never match a character class.
class Regex {
 public:
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the whole subject matches.
  bool full_match(std::string_view subject) const;
  // The first capture group of a whole-subject match.
  std::optional<std::string> full_match_group1(std::string_view subject) const;
  // Byte offset where the first match starts, searching left to right.
  std::optional<std::size_t> search(std::string_view subject) const;
  // Every non-overlapping match, left to right, as (offset, length).
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view subject) const;

 private:
  bool match_at(std::string_view subject, std::size_t start, std::uint32_t options, std::size_t& begin,
                std::size_t& end, std::size_t* g1_begin = nullptr, std::size_t* g1_end = nullptr) const;
  pcre2_code_8* code_ = nullptr;
};

// Whether every byte is below 0x80.
bool is_ascii(std::string_view s);

// Unicode Normalization Form C. Runs of bytes that are not UTF-8 are kept
// unchanged and split the text into separately normalised pieces.
std::string nfc(std::string_view s);

// Full Unicode case folding (so "ß" becomes "ss"); invalid bytes are kept.
std::string casefold(std::string_view s);

// Lower-casing of the root locale; invalid bytes are kept.
std::string lower(std::string_view s);

// The decimal value of a string of Unicode decimal digits (category Nd), or
// none when a code point is not such a digit or the value passes 2^63.
std::optional<std::int64_t> digits_value(std::string_view s);

}  // namespace connector_text
