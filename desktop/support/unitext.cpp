/*
 * Converts between UTF-8 and code points, and answers character class questions through ICU
 * properties. Text that needs full lower-casing goes through encode, an ICU string and decode; the
 * other functions work on the code points or bytes directly.
 */
#include "support/unitext.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/textfmt.hpp"

namespace unitext {

// A bad sequence uses up one byte only, and decoding goes on at the next. The cut-off pair E2 82
// thus gives two U+FFFD: one for the lead byte without its last byte, one for the stray
// continuation byte.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1; cp = b & 0x1F; min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2; cp = b & 0x0F; min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3; cp = b & 0x07; min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
    // above U+10FFFF are refused too.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) textfmt::append_utf8(out, c);
  return out;
}

std::size_t utf8_size(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alnum(char32_t c) {
  if (is_alphabetic(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

// The result can differ in length from the input: U+0130 becomes "i" plus a combining dot.
// Positions found in it need not fit the original text.
std::u32string lower(std::u32string_view text) {
  bool ascii = true;
  for (char32_t c : text) ascii = ascii && c < 0x80;
  if (ascii) return ascii_lower(text);
  const std::string utf8 = encode(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result the same whatever the user's language, such as Turkish with
  // its dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string back;
  u.toUTF8String(back);
  return decode(back);
}

std::u32string ascii_lower(std::u32string_view text) {
  std::u32string out(text);
  for (auto& c : out)
    if (c >= U'A' && c <= U'Z') c += 32;
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Returns a view into the caller's text, which must outlive it.
std::u32string_view trim_start(std::u32string_view text) {
  std::size_t a = 0;
  while (a < text.size() && is_space(text[a])) ++a;
  return text.substr(a);
}

std::u32string_view trim(std::u32string_view text) {
  text = trim_start(text);
  std::size_t b = text.size();
  while (b > 0 && is_space(text[b - 1])) --b;
  return text.substr(0, b);
}

}  // namespace unitext
