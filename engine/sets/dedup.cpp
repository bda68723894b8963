#include "sets/dedup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/textfmt.hpp"

namespace dedup {

using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Unicode text: code points, white space and digits as the regex engine sees
// them, lower-casing and pattern replacement.
namespace unitext {

// White space exactly as the patterns' \s (PCRE2 in Unicode mode): the
// Unicode White_Space property plus U+180E.
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == 0x180E; }

// A digit of numeric type Decimal or Digit (superscripts included).
bool is_digit(char32_t c) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

// Calls f(begin, end, code point) for every code point of s (byte offsets).
// A byte that starts no valid sequence stands for itself as U+DC80..U+DCFF,
// so distinct bad bytes stay distinct.
template <class F>
void for_each_code_point(std::string_view s, F f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      i = start + 1;
      c = 0xDC00 + p[start];
    }
    f(static_cast<std::size_t>(start), static_cast<std::size_t>(i), static_cast<char32_t>(c));
  }
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](std::size_t, std::size_t, char32_t c) { out.push_back(c); });
  return out;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for_each_code_point(s, [&](std::size_t b, std::size_t, char32_t c) {
    if (is_space(c)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, b - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = b;
    }
  });
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string_view strip(std::string_view s) {
  std::size_t first = s.size(), last = 0;
  for_each_code_point(s, [&](std::size_t b, std::size_t e, char32_t c) {
    if (is_space(c)) return;
    first = std::min(first, b);
    last = e;
  });
  return first >= last ? std::string_view() : s.substr(first, last - first);
}

// Full Unicode lower-casing (root locale); the result is valid UTF-8.
std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A compiled pattern with Unicode classes (\d, \s, \w, \b by Unicode
// properties), '.' stopping at a line feed and '$' also before a final one.
class Regex {
 public:
  static constexpr std::uint32_t kCaseless = PCRE2_CASELESS;

  explicit Regex(const char* pattern, std::uint32_t extra = 0) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | extra, &error, &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (code_ == nullptr) throw std::logic_error("bad pattern " + std::string(pattern) + ": " + message(error));
    // Machine code when the platform allows it; the interpreter otherwise.
    // Both match alike.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() { pcre2_code_free(code_); }

  // Every non-overlapping match, left to right, replaced by `with` (taken
  // literally). `s` must be valid UTF-8.
  std::string replace_all(const std::string& s, std::string_view with) const {
    std::string out(s.size() + 64, '\0');
    std::uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    for (int attempt = 0; attempt < 3; ++attempt) {
      PCRE2_SIZE length = out.size();
      const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, options, nullptr,
                                      nullptr, reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(length);  // the size needed
      } else if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        options |= PCRE2_NO_JIT;  // the interpreter keeps its stack on the heap
      } else {
        throw DedupError("pattern_error", "title could not be normalised: " + message(rc));
      }
    }
    throw DedupError("pattern_error", "title could not be normalised");
  }

 private:
  static std::string message(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
  }
  pcre2_code* code_ = nullptr;
};

}  // namespace unitext

// ---------------------------------------------------------------------------
// Title normalisation

// A title is bytes: one named after a file written in another encoding
// (Latin-1) holds bytes that are not UTF-8, which the lower-casing and the
// patterns (UTF-8 only) cannot take. Each such byte is carried through them
// as a code point of its own at the end of the last private-use plane
// (U+10FF00 + byte - 0x80), so two titles that differ in one such byte keep
// two keys, and is put back as the byte in the key. A title's own code
// point of that range, or the mark itself, is carried behind the mark.
constexpr char32_t kCarriedByte = 0x10FF00;
constexpr char32_t kCarryMark = 0x10FFFD;

bool carried_range(char32_t c) { return c >= kCarriedByte && c < kCarriedByte + 0x80; }

// Both code points of the range and the mark start with these bytes.
constexpr std::string_view kCarriedLead = "\xF4\x8F";

std::string carry_bytes(std::string_view title) {
  if (textfmt::valid_utf8(title) && title.find(kCarriedLead) == std::string_view::npos) return std::string(title);
  std::string out;
  out.reserve(title.size());
  unitext::for_each_code_point(title, [&](std::size_t, std::size_t, char32_t c) {
    if (c >= 0xDC80 && c <= 0xDCFF) {  // a byte that starts no UTF-8 sequence
      textfmt::append_utf8(out, kCarriedByte + (c - 0xDC80));
      return;
    }
    if (carried_range(c) || c == kCarryMark) textfmt::append_utf8(out, kCarryMark);
    textfmt::append_utf8(out, c);
  });
  return out;
}

std::string put_back_bytes(std::string_view carried) {
  if (carried.find(kCarriedLead) == std::string_view::npos) return std::string(carried);
  std::string out;
  out.reserve(carried.size());
  bool marked = false;
  unitext::for_each_code_point(carried, [&](std::size_t, std::size_t, char32_t c) {
    if (!marked && c == kCarryMark) {
      marked = true;
      return;
    }
    if (!marked && carried_range(c)) {
      out.push_back(static_cast<char>(0x80 + (c - kCarriedByte)));
    } else {
      textfmt::append_utf8(out, c);
    }
    marked = false;
  });
  if (marked) textfmt::append_utf8(out, kCarryMark);
  return out;
}

struct CleanPatterns {
  unitext::Regex copy_mark{R"((?:(?<=[\]\)])\s*[-_]\d{1,2}|\s+copy(?:\s+\d{1,2})?)$)"};
  unitext::Regex tempo_key_prefix{R"(^\d{2,3}\s*[-–]\s*((?:1[0-2]|[1-9])[aAbB])\s*[-–]\s*)"};
  unitext::Regex track_number{R"(^\d{1,2}\s*(?:[-–]|\.)\s+)"};
  unitext::Regex plus_suffix{R"(\s*\+.*$)"};
  unitext::Regex brackets{R"([\(\[\{].*?[\)\]\}])"};
  unitext::Regex opening_show{R"(\bopen(?:ing)?\s+show\b)"};
  unitext::Regex noise_words{
      R"(\b(extended|mix|edit|version|radio|club|original|remix|instrumental|clean|dirty|acapella|intro|coro|)"
      R"(break|fx|bachata|normal|bass|tiktok|ft|feat|featuring|dx|new|old|vocal|dub|short|long|explicit|)"
      R"(censored|single|album|deluxe|remastered|live|studio|master|demo|edit|rework|tik|tok|hq|hd|cut|)"
      R"(remake|drums|breik|chorus|starter|outro|mashup|vip|extender)\b)",
      unitext::Regex::kCaseless};
  unitext::Regex tempo_words{R"(\b(?:bpm\s*\d{2,3}|\d{2,3}\s*bpm)\b)"};
  unitext::Regex separators{R"([\s\-\._,]+)"};
};

const CleanPatterns& clean_patterns() {
  static const CleanPatterns patterns;
  return patterns;
}

// ---------------------------------------------------------------------------
// Words and keys prepared for repeated comparison

// Size of the multiset intersection of two sorted sequences.
template <class A, class B>
std::size_t sorted_common(const A& a, const B& b) {
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++common, ++i, ++j;
    }
  }
  return common;
}

double ratio_of(std::size_t matches, std::size_t total) {
  return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

// Code points per bucket (code point mod 32, which keeps the ASCII letters
// apart). The sum over buckets of the smaller count bounds the common
// multiset of two texts from above; usable only while no bucket is full.
struct Histogram {
  std::array<std::uint8_t, 32> counts{};
  bool exact = true;

  void add(char32_t c) {
    auto& bucket = counts[c % 32];
    if (bucket == 255) {
      exact = false;
    } else {
      ++bucket;
    }
  }
  void add(const Histogram& other) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      if (counts[k] + other.counts[k] > 255) exact = false;
      counts[k] = static_cast<std::uint8_t>(std::min(255, counts[k] + other.counts[k]));
    }
    exact = exact && other.exact;
  }
  // No value when either histogram is not exact.
  friend std::optional<std::size_t> common_bound(const Histogram& a, const Histogram& b) {
    if (!a.exact || !b.exact) return std::nullopt;
#ifdef __SSE2__
    // Byte-wise minimum, then sums of bytes: a handful of instructions.
    const auto* pa = reinterpret_cast<const __m128i*>(a.counts.data());
    const auto* pb = reinterpret_cast<const __m128i*>(b.counts.data());
    const __m128i lo = _mm_min_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb));
    const __m128i hi = _mm_min_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1));
    const __m128i zero = _mm_setzero_si128();
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(lo, zero), _mm_sad_epu8(hi, zero));
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#else
    std::size_t bound = 0;
    for (std::size_t k = 0; k < a.counts.size(); ++k) bound += std::min(a.counts[k], b.counts[k]);
    return bound;
#endif
  }
};

struct WordInfo {
  std::uint32_t begin = 0;  // into the table's code-point stores
  std::uint32_t length = 0;
  bool has_digit = false;
  Histogram histogram;
};

// Interns words so that keys become lists of small integers, and keeps each
// word's code points in one flat store; one table serves every key of a call.
class WordTable {
 public:
  std::uint32_t intern(std::string_view word) {
    auto it = ids_.find(std::string(word));
    if (it != ids_.end()) return it->second;
    const std::u32string cps = unitext::code_points(word);
    WordInfo info;
    info.begin = static_cast<std::uint32_t>(cps_.size());
    info.length = static_cast<std::uint32_t>(cps.size());
    info.has_digit = std::any_of(cps.begin(), cps.end(), unitext::is_digit);
    for (char32_t c : cps) info.histogram.add(c);
    cps_ += cps;
    std::u32string sorted = cps;
    std::sort(sorted.begin(), sorted.end());
    sorted_ += sorted;
    const auto id = static_cast<std::uint32_t>(words_.size());
    words_.push_back(info);
    ids_.emplace(std::string(word), id);
    return id;
  }

  const WordInfo& info(std::uint32_t id) const { return words_[id]; }

  // Two words that look like one word with a typo. The matching length is
  // at most the shorter word and at most the common multiset of code points
  // (bounded again by the bucket counts); these bounds reject most pairs
  // before the full ratio, and leave the answer unchanged.
  bool typo(std::uint32_t ia, std::uint32_t ib) const {
    const WordInfo& a = words_[ia];
    const WordInfo& b = words_[ib];
    const std::size_t total = a.length + b.length;
    if (total == 0 || ratio_of(std::min(a.length, b.length), total) < TYPO_WORD_THRESHOLD) return false;
    if (auto bound = common_bound(a.histogram, b.histogram); bound && ratio_of(*bound, total) < TYPO_WORD_THRESHOLD) {
      return false;
    }
    if (a.has_digit || b.has_digit) return false;
    const std::u32string_view ca = view(cps_, a), cb = view(cps_, b);
    if (ca.starts_with(cb) || cb.starts_with(ca)) return false;
    const std::u32string_view sa = view(sorted_, a), sb = view(sorted_, b);
    if (ratio_of(sorted_common(sa, sb), total) < TYPO_WORD_THRESHOLD) return false;
    return sequence_ratio(ca, cb) >= TYPO_WORD_THRESHOLD;
  }

 private:
  static std::u32string_view view(const std::u32string& store, const WordInfo& w) {
    return std::u32string_view(store).substr(w.begin, w.length);
  }

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<WordInfo> words_;
  std::u32string cps_, sorted_;
};

// The letters of all words of a key, for a quick test that two keys can be
// typo variants at all.
struct KeyLetters {
  Histogram histogram;
  std::size_t count = 0;
};

// Slack for rounding in the bound below.
constexpr double kBoundSlack = 1e-9;

// Shared words match fully and every paired word needs 2*M >= 0.8*(its two
// lengths), so two typo-variant keys have common letters of at least 0.4 of
// all their letters; most pairs of unrelated keys fail this before any word
// test, and no pair that would pass the word tests fails it.
bool letters_can_pair(const KeyLetters& a, const KeyLetters& b) {
  const auto bound = common_bound(a.histogram, b.histogram);
  return !bound || 2.0 * static_cast<double>(*bound) >=
                       (TYPO_WORD_THRESHOLD - kBoundSlack) * static_cast<double>(a.count + b.count);
}

struct PreparedKey {
  std::string text;
  std::u32string cps;
  std::vector<std::uint32_t> words;       // in key order, repeats kept
  std::vector<std::uint32_t> long_words;  // distinct words of 3+ code points, sorted by id
  KeyLetters letters;
};

PreparedKey prepare_key(std::string_view text, WordTable& table) {
  PreparedKey key;
  key.text = std::string(text);
  key.cps = unitext::code_points(text);
  for (std::string_view w : unitext::split_words(text)) {
    const auto id = table.intern(w);
    key.words.push_back(id);
    const WordInfo& info = table.info(id);
    if (info.length >= 3) key.long_words.push_back(id);
    key.letters.count += info.length;
    key.letters.histogram.add(info.histogram);
  }
  std::sort(key.long_words.begin(), key.long_words.end());
  key.long_words.erase(std::unique(key.long_words.begin(), key.long_words.end()), key.long_words.end());
  return key;
}

// The words of `x` in excess of `y` (multiset difference), each repeated by
// its surplus, in order of first appearance in `x`; written into `out`.
void surplus_words(const std::vector<std::uint32_t>& x, const std::vector<std::uint32_t>& y,
                   std::vector<std::uint32_t>& out) {
  out.clear();
  for (auto at = x.begin(); at != x.end(); ++at) {
    if (std::find(x.begin(), at, *at) != at) continue;  // counted at its first appearance
    const auto in_x = std::count(at, x.end(), *at);
    const auto in_y = std::count(y.begin(), y.end(), *at);
    for (auto k = in_y; k < in_x; ++k) out.push_back(*at);
  }
}

// Buffers reused across the pairs of one call.
struct TypoScratch {
  std::vector<std::uint32_t> only_a, only_b;
};

bool typo_variant(const PreparedKey& a, const PreparedKey& b, const WordTable& table, TypoScratch& scratch) {
  if (a.words.size() != b.words.size()) return false;
  if (!letters_can_pair(a.letters, b.letters)) return false;
  surplus_words(a.words, b.words, scratch.only_a);
  surplus_words(b.words, a.words, scratch.only_b);
  auto& only_b = scratch.only_b;
  // Greedy pairing: each word takes the first partner that passes and keeps
  // it; the pairing is never revised.
  for (const auto wa : scratch.only_a) {
    auto it = std::find_if(only_b.begin(), only_b.end(),
                           [&](std::uint32_t wb) { return table.typo(wa, wb); });
    if (it == only_b.end()) return false;
    only_b.erase(it);
  }
  return true;
}

double fuzzy_similarity(const PreparedKey& a, const PreparedKey& b) {
  if (a.text.empty() || b.text.empty()) return 0.0;
  if (a.text == b.text) return 1.0;
  double jaccard = 0.0;
  if (!a.long_words.empty() && !b.long_words.empty()) {
    const std::size_t common = sorted_common(a.long_words, b.long_words);
    const std::size_t all = a.long_words.size() + b.long_words.size() - common;
    jaccard = static_cast<double>(common) / static_cast<double>(all);
  }
  const double ratio = sequence_ratio(a.cps, b.cps);
  return std::max(jaccard, ratio);
}

// ---------------------------------------------------------------------------
// Longest matching blocks

struct Block {
  std::size_t i = 0, j = 0, size = 0;
};

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b), prev_(b.size() + 1), cur_(b.size() + 1) {
    if (b.size() >= 200) {
      // Code points too frequent in a long `b` do not seed blocks.
      const std::size_t limit = b.size() / 100 + 1;
      std::unordered_map<char32_t, std::size_t> counts;
      for (char32_t c : b) ++counts[c];
      popular_.resize(b.size());
      for (std::size_t j = 0; j < b.size(); ++j) popular_[j] = counts[b[j]] > limit;
    }
  }

  std::size_t total_matching() {
    std::size_t total = 0;
    std::vector<std::array<std::size_t, 4>> pending{{0, a_.size(), 0, b_.size()}};
    while (!pending.empty()) {
      const auto [alo, ahi, blo, bhi] = pending.back();
      pending.pop_back();
      const Block m = longest(alo, ahi, blo, bhi);
      if (m.size == 0) continue;
      total += m.size;
      if (alo < m.i && blo < m.j) pending.push_back({alo, m.i, blo, m.j});
      if (m.i + m.size < ahi && m.j + m.size < bhi) pending.push_back({m.i + m.size, ahi, m.j + m.size, bhi});
    }
    return total;
  }

 private:
  bool seeds(std::size_t j) const { return popular_.empty() || !popular_[j]; }

  // Longest block of a[alo:ahi] and b[blo:bhi] (earliest in a, then in b),
  // then grown over equal code points at both ends.
  Block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    Block best{alo, blo, 0};
    // prev_/cur_[j + 1]: length of the block ending at a[i], b[j].
    std::fill(prev_.begin() + static_cast<std::ptrdiff_t>(blo), prev_.begin() + static_cast<std::ptrdiff_t>(bhi + 1), 0);
    for (std::size_t i = alo; i < ahi; ++i) {
      cur_[blo] = 0;
      for (std::size_t j = blo; j < bhi; ++j) {
        std::size_t k = 0;
        if (a_[i] == b_[j] && seeds(j)) {
          k = prev_[j] + 1;
          if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
        cur_[j + 1] = k;
      }
      std::swap(prev_, cur_);
    }
    while (best.i > alo && best.j > blo && a_[best.i - 1] == b_[best.j - 1]) {
      --best.i, --best.j, ++best.size;
    }
    while (best.i + best.size < ahi && best.j + best.size < bhi && a_[best.i + best.size] == b_[best.j + best.size]) {
      ++best.size;
    }
    return best;
  }

  std::u32string_view a_, b_;
  std::vector<bool> popular_;
  std::vector<std::size_t> prev_, cur_;
};

// ---------------------------------------------------------------------------
// Reading track records

std::string where(std::size_t index, std::string_view field) {
  return "track " + std::to_string(index) + ": \"" + std::string(field) + "\"";
}

// Python-like truthiness of the values that stand for "no value" here.
bool is_blank(const ordered_json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

double to_real(const ordered_json& v, std::size_t index, std::string_view field) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = textfmt::parse_double(v.get_ref<const std::string&>())) return *d;
    throw DedupError("value_error", where(index, field) + " is not a number: " + v.get<std::string>());
  }
  throw DedupError("type_error", where(index, field) + " is not a number");
}

// `field` of the track as a real; `blank` when absent, null, false, zero or "".
double real_or(const ordered_json& track, std::size_t index, std::string_view field, double blank) {
  auto it = track.find(field);
  if (it == track.end() || is_blank(*it)) return blank;
  return to_real(*it, index, field);
}

// `is_extended` as an integer: booleans 0/1, reals truncated, integer texts
// parsed. long double holds every 64-bit integer and every double exactly.
long double extended_flag(const ordered_json& track, std::size_t index) {
  auto it = track.find("is_extended");
  if (it == track.end()) return 0;
  const auto& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw DedupError("value_error", where(index, "is_extended") + " is not finite");
    return std::trunc(static_cast<long double>(d));
  }
  if (v.is_string()) {
    if (auto n = textfmt::parse_int(v.get_ref<const std::string&>())) return static_cast<long double>(*n);
    throw DedupError("value_error", where(index, "is_extended") + " is not an integer: " + v.get<std::string>());
  }
  throw DedupError("type_error", where(index, "is_extended") + " is not an integer");
}

const std::string& title_of(const ordered_json& track, std::size_t index) {
  if (!track.is_object()) throw DedupError("type_error", "track " + std::to_string(index) + " is not an object");
  auto it = track.find("title");
  if (it == track.end()) throw DedupError("missing_key", where(index, "title") + " is missing");
  if (!it->is_string()) throw DedupError("type_error", where(index, "title") + " is not a text");
  return it->get_ref<const std::string&>();
}

// Ordering of reals in which NaN comes after every number, so the winner
// sort stays a strict weak order whatever the records hold.
int compare_real(long double x, long double y) {
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
  return x < y ? -1 : (y < x ? 1 : 0);
}

struct WinnerKey {
  long double minus_extended;
  double minus_energy;
  double bpm_distance;
};

int compare_winner(const WinnerKey& x, const WinnerKey& y) {
  if (int c = compare_real(x.minus_extended, y.minus_extended)) return c;
  if (int c = compare_real(x.minus_energy, y.minus_energy)) return c;
  return compare_real(x.bpm_distance, y.bpm_distance);
}

bool winner_before(const WinnerKey& x, const WinnerKey& y) { return compare_winner(x, y) < 0; }

// A field's value for the log line: texts as they are, numbers in their
// JSON spelling (128, 127.5, 128.0); null reads as the field's default.
std::string log_value(const ordered_json& track, std::string_view field, std::string_view absent) {
  auto it = track.find(field);
  if (it == track.end() || it->is_null()) return std::string(absent);
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_float()) return textfmt::format_double(it->get<double>());
  return textfmt::dump_json(*it, textfmt::kCompactStyle);
}

const ordered_json& path_or_empty(const ordered_json& track) {
  static const ordered_json empty = "";
  auto it = track.find("path");
  return it == track.end() ? empty : *it;
}

ordered_json variant_record(const ordered_json& track, const ordered_json& winner_path,
                            const std::optional<std::string>& file_id) {
  ordered_json v = track;
  const std::pair<const char*, ordered_json> defaults[] = {
      {"path", ""}, {"title", ""},    {"bpm", 0},  {"camelot", "??"}, {"key", ""},
      {"energy", 5.0}, {"is_extended", false},
  };
  for (const auto& [name, value] : defaults) {
    if (!v.contains(name)) v[name] = value;
  }
  v["is_chosen"] = path_or_empty(track) == winner_path;
  if (file_id) v["file_id"] = *file_id;
  return v;
}

// The file a track's `path` leads to, links followed (device and inode), so
// that a link and its target, or two links to one file, are seen as one file.
// A path that is not a text or cannot be resolved (missing, a dangling link)
// has no identity and is never a duplicate by its file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const ordered_json& track) {
  auto it = track.find("path");
  if (it == track.end() || !it->is_string()) return std::nullopt;
  const auto& path = it->get_ref<const std::string&>();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether a track's `path` is itself a symbolic link.
bool is_link(const ordered_json& track) {
  auto it = track.find("path");
  if (it == track.end() || !it->is_string()) return false;
  struct stat st {};
  return ::lstat(it->get_ref<const std::string&>().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Among the paths of one file that tie on the winner order (the file reached
// directly and through links), the file's own paths take the places that file
// holds, ahead of its links; every other track keeps its place, so between
// different files the winner order and the group order alone decide.
using FileIdentity = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

void own_paths_before_links(std::vector<std::pair<WinnerKey, std::size_t>>& order,
                            const std::vector<ordered_json>& tracks, const std::vector<FileIdentity>& identity_of) {
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin + 1;
    while (end < order.size() && compare_winner(order[begin].first, order[end].first) == 0) ++end;
    if (end - begin > 1) {
      std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> places;
      for (std::size_t i = begin; i < end; ++i) {
        if (const auto& identity = identity_of[order[i].second]) places[*identity].push_back(i);
      }
      for (const auto& [identity, at] : places) {
        if (at.size() < 2) continue;
        std::vector<std::pair<WinnerKey, std::size_t>> members;
        for (std::size_t i : at) members.push_back(order[i]);
        std::stable_partition(members.begin(), members.end(),
                              [&](const auto& m) { return !is_link(tracks[m.second]); });
        for (std::size_t k = 0; k < at.size(); ++k) order[at[k]] = members[k];
      }
    }
    begin = end;
  }
}

// Union-find over exact-group positions: path halving, and the root of the
// first argument goes under the root of the second.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void unite(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a), rb = find(b);
    if (ra != rb) parent_[ra] = rb;
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

std::string clean_title_for_dedup(std::string_view title) {
  const auto& p = clean_patterns();
  std::string s = std::string(unitext::strip(unitext::to_lower(carry_bytes(title))));
  s = p.copy_mark.replace_all(s, "");
  s = p.tempo_key_prefix.replace_all(s, "");
  s = p.track_number.replace_all(s, "");
  s = p.plus_suffix.replace_all(s, "");
  s = p.brackets.replace_all(s, "");
  s = p.opening_show.replace_all(s, " ");
  s = p.noise_words.replace_all(s, " ");
  s = p.tempo_words.replace_all(s, " ");
  s = p.separators.replace_all(s, " ");
  std::vector<std::string> words;
  for (std::string_view w : unitext::split_words(s)) words.push_back(put_back_bytes(w));
  // Byte order of UTF-8 text is code-point order.
  std::sort(words.begin(), words.end());
  std::string key;
  for (const std::string& w : words) {
    if (!key.empty()) key.push_back(' ');
    key.append(w);
  }
  return key;
}

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  return ratio_of(Matcher(a, b).total_matching(), total);
}

double _fuzzy_similarity(std::string_view a, std::string_view b) {
  WordTable table;
  return fuzzy_similarity(prepare_key(a, table), prepare_key(b, table));
}

bool _is_typo_variant(std::string_view title_a, std::string_view title_b) {
  WordTable table;
  TypoScratch scratch;
  return typo_variant(prepare_key(title_a, table), prepare_key(title_b, table), table, scratch);
}

bool typo(std::string_view a, std::string_view b) {
  WordTable table;
  const auto ia = table.intern(a);
  const auto ib = table.intern(b);
  return table.typo(ia, ib);
}

ordered_json GroupInfo::to_json() const {
  ordered_json out = ordered_json::object();
  out["group_id"] = group_id;
  out["canonical_title"] = canonical_title;
  out["chosen_path"] = chosen_path;
  out["variants"] = ordered_json::array();
  for (const auto& v : variants) out["variants"].push_back(v);
  return out;
}

ordered_json DedupResult::groups_info_json() const {
  ordered_json out = ordered_json::array();
  for (const auto& g : groups_info) out.push_back(g.to_json());
  return out;
}

DedupResult deduplicate(const std::vector<ordered_json>& tracks, const LogFn& log_fn) {
  // Exact pass: title groups by canonical key, in order of first appearance.
  WordTable table;
  std::vector<PreparedKey> keys;
  std::vector<std::vector<std::size_t>> title_groups;
  {
    std::unordered_map<std::string, std::size_t> key_index;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      std::string key = clean_title_for_dedup(title_of(tracks[t], t));
      auto [it, added] = key_index.try_emplace(key, keys.size());
      if (added) {
        keys.push_back(prepare_key(key, table));
        title_groups.emplace_back();
      }
      title_groups[it->second].push_back(t);
    }
  }

  // BPM for grouping, read once per track on first use.
  std::vector<std::optional<double>> grouping_bpm(tracks.size());
  auto bpm_of = [&](std::size_t t) {
    if (!grouping_bpm[t]) grouping_bpm[t] = real_or(tracks[t], t, "bpm", 0.0);
    return *grouping_bpm[t];
  };

  struct ExactGroup {
    std::size_t key;                  // index into `keys`
    std::vector<std::size_t> tracks;  // input order
  };
  std::vector<ExactGroup> exact;
  for (std::size_t k = 0; k < title_groups.size(); ++k) {
    const auto& members = title_groups[k];
    if (members.size() == 1) {
      exact.push_back({k, members});
      continue;
    }
    // First fit against the first track of each subgroup so far.
    const std::size_t first = exact.size();
    for (std::size_t t : members) {
      const double bpm = bpm_of(t);
      bool placed = false;
      for (std::size_t g = first; g < exact.size(); ++g) {
        if (std::fabs(bpm - bpm_of(exact[g].tracks.front())) <= DEDUP_BPM_TOLERANCE) {
          exact[g].tracks.push_back(t);
          placed = true;
          break;
        }
      }
      if (!placed) exact.push_back({k, {t}});
    }
  }

  // Fuzzy pass over every pair of exact groups with non-empty keys. A group
  // BPM is read only when some other non-empty key exists to compare with.
  struct Candidate {
    double bpm;
    std::uint32_t key;
    std::uint32_t word_count;
    std::size_t position;
  };
  std::vector<Candidate> candidates;
  std::vector<KeyLetters> letters;  // by key, kept together for the quick test
  letters.reserve(keys.size());
  for (const auto& k : keys) letters.push_back(k.letters);
  std::size_t nonempty_keys = 0;
  for (const auto& k : keys) nonempty_keys += k.text.empty() ? 0 : 1;
  Forest forest(exact.size());
  TypoScratch scratch;
  if (nonempty_keys >= 2) {
    for (std::size_t g = 0; g < exact.size(); ++g) {
      const auto& key = keys[exact[g].key];
      if (key.text.empty()) continue;
      candidates.push_back({bpm_of(exact[g].tracks.front()), static_cast<std::uint32_t>(exact[g].key),
                            static_cast<std::uint32_t>(key.words.size()), g});
    }
  }
  for (std::size_t x = 0; x < candidates.size(); ++x) {
    const Candidate ci = candidates[x];
    for (std::size_t y = x + 1; y < candidates.size(); ++y) {
      const Candidate& cj = candidates[y];
      // The cheap tests together, without a branch each: few pairs pass.
      const bool near = (cj.key != ci.key) & (std::fabs(ci.bpm - cj.bpm) <= DEDUP_BPM_TOLERANCE) &
                        (cj.word_count == ci.word_count);
      if (!near) continue;
      if (!letters_can_pair(letters[ci.key], letters[cj.key])) continue;
      const auto& ka = keys[ci.key];
      const auto& kb = keys[cj.key];
      if (!typo_variant(ka, kb, table, scratch)) continue;
      if (fuzzy_similarity(ka, kb) < FUZZY_HIGH_THRESHOLD) continue;
      forest.unite(ci.position, cj.position);
    }
  }

  // One file reached through several paths is one track, whatever the titles
  // and tempos say: the exact groups that hold it are merged.
  std::vector<FileIdentity> identity_of(tracks.size());
  {
    std::vector<std::size_t> group_of(tracks.size());
    for (std::size_t g = 0; g < exact.size(); ++g) {
      for (std::size_t t : exact[g].tracks) group_of[t] = g;
    }
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> seen;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      identity_of[t] = file_identity(tracks[t]);
      const auto& identity = identity_of[t];
      if (!identity) continue;
      const auto [it, added] = seen.try_emplace(*identity, group_of[t]);
      if (!added) forest.unite(group_of[t], it->second);
    }
  }

  // Merging, in order of each root's first appearance.
  struct Merged {
    std::vector<std::size_t> tracks;
    std::size_t key = 0;
    std::size_t key_length = 0;
  };
  std::vector<Merged> merged;
  {
    std::vector<std::size_t> slot(exact.size(), SIZE_MAX);
    for (std::size_t g = 0; g < exact.size(); ++g) {
      const std::size_t root = forest.find(g);
      const std::size_t length = keys[exact[g].key].cps.size();
      if (slot[root] == SIZE_MAX) {
        slot[root] = merged.size();
        merged.push_back({{}, exact[g].key, length});
      } else if (length > merged[slot[root]].key_length) {
        merged[slot[root]].key = exact[g].key;
        merged[slot[root]].key_length = length;
      }
      auto& m = merged[slot[root]];
      m.tracks.insert(m.tracks.end(), exact[g].tracks.begin(), exact[g].tracks.end());
    }
  }

  // Selection and report.
  DedupResult result;
  for (const auto& m : merged) {
    if (m.tracks.size() == 1) {
      result.selected.push_back(tracks[m.tracks.front()]);
      continue;
    }
    std::vector<std::pair<WinnerKey, std::size_t>> order;
    order.reserve(m.tracks.size());
    for (std::size_t t : m.tracks) {
      const auto& track = tracks[t];
      WinnerKey wk;
      wk.minus_extended = -extended_flag(track, t);
      wk.minus_energy = -real_or(track, t, "energy", 0.0);
      wk.bpm_distance = std::fabs(real_or(track, t, "bpm", kPreferredBpm) - kPreferredBpm);
      order.emplace_back(wk, t);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return winner_before(x.first, y.first); });
    own_paths_before_links(order, tracks, identity_of);

    const auto& winner = tracks[order.front().second];
    result.selected.push_back(winner);
    GroupInfo info;
    info.group_id = static_cast<std::int64_t>(result.groups_info.size()) + 1;
    info.canonical_title = keys[m.key].text;
    info.chosen_path = path_or_empty(winner);
    // The variants that are paths of one file (a link and its target, hard
    // links) name that file, so that whatever follows the file (a tempo the
    // DJ corrected) can follow each of its paths.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> paths_of_file;
    for (const auto& [wk, t] : order) {
      if (identity_of[t]) ++paths_of_file[*identity_of[t]];
    }
    std::vector<std::string> removed;
    for (const auto& [wk, t] : order) {
      const auto& identity = identity_of[t];
      std::optional<std::string> file_id;
      if (identity && paths_of_file[*identity] > 1)
        file_id = std::to_string(identity->first) + ":" + std::to_string(identity->second);
      info.variants.push_back(variant_record(tracks[t], info.chosen_path, file_id));
      if (t != order.front().second) removed.push_back(tracks[t].value("title", std::string()));
    }
    result.groups_info.push_back(std::move(info));

    if (!removed.empty() && log_fn) {
      std::string text = "  ✂ '" + log_value(winner, "title", "") + "'  [" + log_value(winner, "bpm", "0") +
                         " BPM · " + log_value(winner, "camelot", "??") + "]\n     ↳ eliminé: ";
      for (std::size_t r = 0; r < removed.size(); ++r) {
        if (r) text += ", ";
        text += removed[r];
      }
      text += "\n";
      log_fn(text);
    }
  }
  return result;
}

}  // namespace dedup
