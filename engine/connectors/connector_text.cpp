/*
 * Wraps PCRE2 and ICU for UTF-8 text. Regex compiles its pattern once in the constructor, and its
 * public matching methods all go through match_at, which reports byte offsets into the subject.
 * The functions nfc, casefold and lower pass through by_valid_runs, which gives ICU the
 * well-formed stretches and copies other bytes as they are, since ICU's own conversion would turn
 * them into U+FFFD. Pure ASCII input skips ICU in nfc and casefold.
 */
#include "connectors/connector_text.hpp"

#include <limits>
#include <stdexcept>

// Must be defined before pcre2.h is included: it maps the unsuffixed PCRE2 names to the 8-bit
// library, whose code type the header forward-declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace connector_text {

Regex::Regex(std::string_view pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP gives classes such as \s their Unicode meaning. Without MATCH_INVALID_UTF, a subject with
  // a stray byte would make pcre2_match return a UTF error, and match_at would throw.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                        nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof buf);
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<const char*>(buf));
  }
  // The result is ignored on purpose: when JIT is unavailable, pcre2_match falls back to
  // interpreting the same compiled code.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

// Match data is created for each call, so matching changes nothing in the Regex. When the result
// is false, begin and end keep their old values. A caller that passes g1_begin must pass g1_end
// too, as only the first is tested.
bool Regex::match_at(std::string_view subject, std::size_t start, std::uint32_t options, std::size_t& begin,
                     std::size_t& end, std::size_t* g1_begin, std::size_t* g1_end) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (md == nullptr) throw std::bad_alloc();
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                             nullptr);
  bool found = false;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    begin = ov[0];
    end = ov[1];
    if (g1_begin != nullptr) {
      // rc is one more than the highest group that took part, so rc > 1 must hold before ov[2] is
      // read. For (a)|(b) on "b", rc is 3 but group 1 is unset, and it is reported as the empty
      // range 0, 0.
      if (rc > 1 && ov[2] != PCRE2_UNSET) {
        *g1_begin = ov[2];
        *g1_end = ov[3];
      } else {
        *g1_begin = *g1_end = 0;
      }
    }
    found = true;
  } else if (rc != PCRE2_ERROR_NOMATCH) {
    // md is a raw pointer, so it has to be freed before the throw.
    pcre2_match_data_free(md);
    throw std::runtime_error("pattern match failed (" + std::to_string(rc) + ")");
  }
  pcre2_match_data_free(md);
  return found;
}

bool Regex::full_match(std::string_view subject) const {
  std::size_t b = 0, e = 0;
  // Anchoring the end inside the engine makes it backtrack: a|ab fully matches "ab", while
  // comparing the end of an ordinary match would stop at "a" and fail.
  return match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, b, e);
}

std::optional<std::string> Regex::full_match_group1(std::string_view subject) const {
  std::size_t b = 0, e = 0, g1b = 0, g1e = 0;
  if (!match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, b, e, &g1b, &g1e)) return std::nullopt;
  // A group that took no part gives an empty string here, not nullopt, which is kept for a failed
  // match.
  return std::string(subject.substr(g1b, g1e - g1b));
}

std::optional<std::size_t> Regex::search(std::string_view subject) const {
  std::size_t b = 0, e = 0;
  if (!match_at(subject, 0, 0, b, e)) return std::nullopt;
  return b;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view subject) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  // The bound is inclusive so that an empty match at the very end is found: x* on "ab" gives
  // (0,0), (1,0) and (2,0), then start becomes 3 and the loop ends.
  while (start <= subject.size()) {
    std::size_t b = 0, e = 0;
    // Passing the whole subject with an offset, not a substring, keeps offsets absolute and lets
    // lookbehinds see the text before start.
    if (!match_at(subject, start, 0, b, e)) break;
    out.emplace_back(b, e - b);
    if (e == b) {
      // An empty match: step over one code point so the search moves on.
      ++e;
      while (e < subject.size() && (static_cast<unsigned char>(subject[e]) & 0xC0) == 0x80) ++e;
    }
    start = e;
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, the comparison could never be true without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

namespace {

// Applies `convert` to every maximal run of valid UTF-8 and copies the bytes
// between such runs unchanged.
template <class Convert>
std::string by_valid_runs(std::string_view s, Convert convert) {
  std::string out;
  out.reserve(s.size());
  std::size_t run_start = 0;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto flush = [&](std::size_t upto) {
    if (upto > run_start) out += convert(s.substr(run_start, upto - run_start));
  };
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one character or one ill-formed sequence, and makes c negative for the
    // latter. For 41 FF 42, "A" is converted, FF is copied, and run_start becomes 2.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      flush(static_cast<std::size_t>(at));
      out.append(s.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
      run_start = static_cast<std::size_t>(i);
    }
  }
  // The last run has no bad byte after it to trigger a flush; wholly valid text is converted here
  // in one piece.
  flush(s.size());
  return out;
}

std::string icu_nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("NFC normaliser unavailable");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  if (n->isNormalized(u, status) && U_SUCCESS(status)) return std::string(s);
  // ICU calls do nothing when handed a failed status, so a failure of the isNormalized check is
  // cleared before normalising.
  status = U_ZERO_ERROR;
  icu::UnicodeString r = n->normalize(u, status);
  if (U_FAILURE(status)) throw std::runtime_error("NFC normalisation failed");
  std::string out;
  r.toUTF8String(out);
  return out;
}

}  // namespace

std::string nfc(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  return by_valid_runs(s, icu_nfc);
}

std::string casefold(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return by_valid_runs(s, [](std::string_view piece) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
    // The default option leaves out the Turkic mappings, so "I" folds to "i".
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
  });
}

std::string lower(std::string_view s) {
  return by_valid_runs(s, [](std::string_view piece) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
    // Naming the root locale keeps the result independent of the process's default locale; a
    // Turkish one would turn "I" into a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
  });
}

std::optional<std::int64_t> digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const int d = u_charDigitValue(c);
    // Tested before multiplying, so value never overflows. With value 922337203685477580, a digit
    // 7 passes and gives the int64 maximum, while 8 lowers the limit to 922337203685477579 and is
    // refused.
    if (d < 0 || value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace connector_text
