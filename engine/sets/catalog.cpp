/*
 * Summarises a list of track records into counts, ranges, means and selected records, and computes
 * means of JSON numbers without intermediate rounding. analyze_catalog drives the work in passes
 * over the tracks: keys, tempo, outliers, energy, density, titles. The field readers turn a bad
 * record into a CatalogError that gives its index, so later steps work on checked values.
 * exact_mean tries 128-bit integers first and falls back to ExactSum, which rounds once, at the
 * division. The compiled title pattern is kept between calls.
 */
#include "sets/catalog.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include <unicode/unistr.h>

// Must come before pcre2.h, which uses it to map names such as pcre2_match to the 8-bit library;
// titles are searched as the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/textfmt.hpp"
#include "key/camelot.hpp"

namespace catalog {

using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Exact sums: a signed fixed-point integer in units of 2^-1074, wide enough
// for any sum of doubles and 64-bit integers.

class ExactSum {
 public:
  // Values must be finite: an exponent field of 2047 (infinity or NaN) has no case here and would
  // be added as an ordinary number. number_field rejects such values beforehand.
  void add(const ordered_json& v) {
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and
    // reading one above INT64_MAX as int64_t would change its value. exact_value and energy_label
    // need the same order.
    if (v.is_number_unsigned()) {
      add_scaled(v.get<std::uint64_t>(), kFractionBits, false);
    } else if (v.is_number_integer()) {
      const std::int64_t i = v.get<std::int64_t>();
      // Negating in unsigned arithmetic covers INT64_MIN, whose magnitude 2^63 does not fit in
      // int64_t.
      add_scaled(i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i), kFractionBits, i < 0);
    } else {
      const auto bits = std::bit_cast<std::uint64_t>(v.get<double>());
      const auto exponent = static_cast<int>((bits >> 52) & 0x7FF);
      std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
      int shift = 0;  // the value is mantissa * 2^(shift - 1074)
      // A zero exponent field marks zero or a subnormal, which has no implicit leading bit and
      // already counts units of 2^-1074. For 1.0 the field is 1023, so the mantissa is 2^52 and
      // the shift 1022: 2^(52 + 1022 - 1074) = 1.
      if (exponent != 0) {
        mantissa |= std::uint64_t{1} << 52;
        shift = exponent - 1;
      }
      add_scaled(mantissa, shift, (bits >> 63) != 0);
    }
  }

  // The double nearest to sum / n (ties to even).
  double divided_by(std::uint64_t n) const {
    // Division runs on the magnitude of a copy, so the sum stays unchanged and both signs round
    // alike. n must not be zero; exact_mean ensures this by refusing an empty span.
    Words q = words_;
    const bool negative = (q.back() >> 63) != 0;
    if (negative) negate(q);
    unsigned __int128 rem = 0;
    // Long division from the top word down in 64-bit digits. Since rem < n, cur is below n * 2^64
    // and the quotient digit fits in one word.
    for (std::size_t i = q.size(); i-- > 0;) {
      const unsigned __int128 cur = (rem << 64) | q[i];
      q[i] = static_cast<std::uint64_t>(cur / n);
      rem = cur % n;
    }
    // Compare the dropped part (bits below `shift` plus rem/n) with a half.
    int length = 0;
    for (std::size_t i = q.size(); i-- > 0;) {
      if (q[i]) {
        length = static_cast<int>(i * 64) + std::bit_width(q[i]);
        break;
      }
    }
    const int shift = std::max(0, length - 53);
    std::uint64_t mantissa = bits(q, shift, std::min(length, 53));
    int above_half;  // -1 below, 0 exactly half, 1 above
    // With no quotient bits dropped, the fraction is rem / n alone. Three units over n = 2 give
    // mantissa 1 and rem 1, exactly half; 1 is odd, so the result is 2 units, 1e-323.
    if (shift == 0) {
      const unsigned __int128 twice = rem * 2;
      above_half = twice > n ? 1 : (twice == n ? 0 : -1);
    } else {
      // The guard bit is worth one half, and a set bit below it or a non-zero remainder makes the
      // dropped part more than half. Without rem, such a case could pass for a tie.
      const bool guard = bits(q, shift - 1, 1) != 0;
      bool sticky = rem != 0;
      for (int i = 0; i < shift - 1 && !sticky; i += 64) sticky = bits(q, i, std::min(64, shift - 1 - i)) != 0;
      above_half = !guard ? -1 : (sticky ? 1 : 0);
    }
    // The increment may carry to 2^53, which a double still holds exactly, so no renormalising is
    // needed.
    if (above_half > 0 || (above_half == 0 && (mantissa & 1))) ++mantissa;
    const double magnitude = std::ldexp(static_cast<double>(mantissa), shift - kFractionBits);
    return negative ? -magnitude : magnitude;
  }

 private:
  static constexpr int kFractionBits = 1074;
  using Words = std::array<std::uint64_t, 36>;  // 2304 bits

  // Adds m * 2^shift units in two's complement, so a negative value is its negated term and the
  // carry out of the top word is dropped. The largest finite double has shift 2045 and its top bit
  // at 2097, which leaves over 200 bits for growth and the sign.
  void add_scaled(std::uint64_t m, int shift, bool negative) {
    Words term{};
    const auto w = static_cast<std::size_t>(shift / 64);
    const int b = shift % 64;
    term[w] = m << b;
    // Shifting a 64-bit word by 64 is undefined, so nothing spills over when b is 0. bits() guards
    // its shifts for the same reason.
    if (b) term[w + 1] = m >> (64 - b);
    if (negative) negate(term);
    unsigned carry = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const unsigned __int128 s = static_cast<unsigned __int128>(words_[i]) + term[i] + carry;
      words_[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
  }

  static void negate(Words& x) {
    unsigned carry = 1;
    for (auto& word : x) {
      const unsigned __int128 s = static_cast<unsigned __int128>(~word) + carry;
      word = static_cast<std::uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
  }

  // `count` (<= 64) bits of x starting at bit `from`.
  static std::uint64_t bits(const Words& x, int from, int count) {
    if (count <= 0) return 0;
    const auto w = static_cast<std::size_t>(from / 64);
    const int b = from % 64;
    std::uint64_t v = x[w] >> b;
    if (b && w + 1 < x.size()) v |= x[w + 1] << (64 - b);
    return count == 64 ? v : v & ((std::uint64_t{1} << count) - 1);
  }

  Words words_{};
};

// ---------------------------------------------------------------------------
// Reading records

std::string where(std::size_t index, std::string_view field) {
  return "track " + std::to_string(index) + ": \"" + std::string(field) + "\"";
}

// The reference points into the track and is valid only as long as the track is. The index is
// zero-based and serves the error messages.
const ordered_json& field(const ordered_json& track, std::size_t index, const char* name) {
  if (!track.is_object()) throw CatalogError("type_error", "track " + std::to_string(index) + " is not an object");
  auto it = track.find(name);
  if (it == track.end()) throw CatalogError("missing_key", where(index, name) + " is missing");
  return *it;
}

// A finite JSON number (booleans are not numbers here).
const ordered_json& number_field(const ordered_json& track, std::size_t index, const char* name) {
  const auto& v = field(track, index, name);
  if (!v.is_number()) throw CatalogError("type_error", where(index, name) + " is not a number");
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    throw CatalogError("type_error", where(index, name) + " is not a finite number");
  }
  return v;
}

// Exact ordering of two JSON numbers: long double holds every 64-bit
// integer and every double.
long double exact_value(const ordered_json& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Strings and scalars share one set of labels: the number 8 and the string "8" are counted
// together, as are null and "null".
std::string key_text(const ordered_json& v, std::size_t index) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_structured()) throw CatalogError("type_error", where(index, "camelot") + " is not a single value");
  return textfmt::dump_json(v, textfmt::kCompactStyle);  // null, true, 8, 8.0
}

// Decimal integer text plus one ("-1" -> "0", "9" -> "10").
std::string plus_one(const std::string& whole) {
  // Working on text lets the result pass the 64-bit range. Trailing nines become zeros and the
  // digit before them goes up, "199" -> "200"; if the digits were all nines, a 1 is put in front,
  // "99" -> "100".
  if (whole.empty() || whole[0] != '-') {
    std::string digits = whole;
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) return "1" + digits;
    ++digits[i - 1];
    return digits;
  }
  // "-10" gives "10", borrowing turns it into "09", and dropping the leading zero yields "-9". A
  // zero magnitude would borrow past the start of the text, so "-0" must not be passed in.
  std::string magnitude = whole.substr(1);  // non-zero: subtract one
  std::size_t i = magnitude.size();
  while (magnitude[i - 1] == '0') magnitude[--i] = '9';
  --magnitude[i - 1];
  // For "0" find_first_not_of returns npos, and the minimum then keeps the last digit instead of
  // erasing the whole text.
  magnitude.erase(0, std::min(magnitude.find_first_not_of('0'), magnitude.size() - 1));
  return magnitude == "0" ? "0" : "-" + magnitude;
}

// Histogram label of an energy: its integer part L (toward zero) as
// "L.0-(L+1).0".
std::string energy_label(const ordered_json& v) {
  std::string whole;
  if (v.is_number_unsigned()) {
    whole = std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    whole = std::to_string(v.get<std::int64_t>());
  } else {
    // The largest double has 309 integer digits, so the buffer also has room for a sign and the
    // terminator.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v.get<double>()));
    whole = buf;
    // trunc(-0.5) is -0.0 and prints as "-0". Turning it into "0" gives it the label "0.0-1.0" and
    // keeps it out of the negative branch of plus_one.
    if (whole == "-0") whole = "0";
  }
  return whole + ".0-" + plus_one(whole) + ".0";
}

class AcapellaPattern {
 public:
  AcapellaPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kAcapellaPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad a cappella pattern");
  }
  // The object owns code_, and a copied pointer would be freed twice.
  AcapellaPattern(const AcapellaPattern&) = delete;
  AcapellaPattern& operator=(const AcapellaPattern&) = delete;
  ~AcapellaPattern() { pcre2_code_free(code_); }

  bool found_in(const std::string& title) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(title.data()), title.size(), 0, 0, md, nullptr);
    // The UTF-8 error codes are negative and run downward from ERR1 to ERR21, hence the order of
    // the bounds.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
      // Bytes that are not UTF-8 are read as replacement characters.
      std::string repaired;
      icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size())))
          .toUTF8String(repaired);
      rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(repaired.data()), repaired.size(), 0, 0, md, nullptr);
    }
    // Freed before the throw below, so a failed search does not leak it.
    pcre2_match_data_free(md);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw CatalogError("pattern_error", "title could not be searched");
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Compiled on the first call and then reused. Local static initialisation is thread-safe, and each
// search creates its own match data, so concurrent calls share just the read-only pattern.
const AcapellaPattern& acapella_pattern() {
  static const AcapellaPattern pattern;
  return pattern;
}

// Counts per label, labels in order of first occurrence.
class OrderedCounter {
 public:
  void add(std::string label) {
    // index_ holds the position of a label in entries_. The label is copied into the map here,
    // which is why it can still be moved into entries_ below.
    auto [it, added] = index_.try_emplace(label, entries_.size());
    if (added) {
      entries_.emplace_back(std::move(label), 1);
    } else {
      ++entries_[it->second].second;
    }
  }
  // Leaves index_ with positions into the moved-out vector, so no add may follow.
  std::vector<std::pair<std::string, std::int64_t>> take() { return std::move(entries_); }

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

ordered_json rounded(const ordered_json& mean, int decimals) {
  // An integer mean passes through unrounded, which keeps 122 from turning into 122.0.
  if (!mean.is_number_float()) return mean;
  return textfmt::round_to(mean.get<double>(), decimals);
}

ordered_json counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  ordered_json out = ordered_json::object();
  for (const auto& [label, n] : counts) out[label] = n;
  return out;
}

}  // namespace

ordered_json exact_mean(std::span<const ordered_json> values) {
  if (values.empty()) throw std::invalid_argument("mean of no values");
  const auto n = static_cast<std::uint64_t>(values.size());
  const bool all_integers = std::all_of(values.begin(), values.end(), [](const ordered_json& v) {
    return v.is_number_integer();  // signed or unsigned
  });
  if (all_integers) {
    __int128 sum = 0;
    for (const auto& v : values) {
      sum += v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                    : static_cast<__int128>(v.get<std::int64_t>());
    }
    // [120, 124] sums to 244 and gives the integer 122; [120, 125] leaves a remainder of 1 and
    // goes on to ExactSum for 122.5.
    if (sum % static_cast<__int128>(n) == 0) {
      const __int128 mean = sum / static_cast<__int128>(n);
      if (mean > INT64_MAX) return static_cast<std::uint64_t>(mean);
      return static_cast<std::int64_t>(mean);
    }
  }
  ExactSum sum;
  for (const auto& v : values) sum.add(v);
  return sum.divided_by(n);
}

ordered_json CatalogStats::to_json() const {
  ordered_json out = ordered_json::object();
  out["total_tracks"] = total_tracks;
  out["camelot_distribution"] = counts_json(camelot_distribution);
  out["bpm_range"] = bpm_range;
  out["bpm_mean"] = bpm_mean;
  out["energy_histogram"] = counts_json(energy_histogram);
  out["energy_mean"] = energy_mean;
  out["outliers"] = ordered_json::array();
  for (const auto& t : outliers) out["outliers"].push_back(t);
  out["density"] = density;
  out["acapellas"] = ordered_json::array();
  for (const auto& t : acapellas) out["acapellas"].push_back(t);
  return out;
}

// The order of the passes decides which error is reported: a missing camelot in the last record is
// thrown before a bad bpm in the first.
CatalogStats analyze_catalog(const std::vector<ordered_json>& tracks) {
  CatalogStats stats;
  if (tracks.empty()) return stats;
  stats.total_tracks = static_cast<std::int64_t>(tracks.size());

  // Keys: counted in order of first occurrence, then most frequent first.
  OrderedCounter keys;
  // field also rejects records that are not objects, and the title pass below relies on that when
  // it calls find directly.
  for (std::size_t i = 0; i < tracks.size(); ++i) keys.add(key_text(field(tracks[i], i, "camelot"), i));
  stats.camelot_distribution = keys.take();
  // The sort must be stable to keep equal counts in order of first occurrence, and the density
  // step relies on the largest counts coming first.
  std::stable_sort(stats.camelot_distribution.begin(), stats.camelot_distribution.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  // Tempo: range as found (the first of equal extremes), exact mean.
  std::vector<ordered_json> bpms;
  bpms.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) bpms.push_back(number_field(tracks[i], i, "bpm"));
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 1; i < bpms.size(); ++i) {
    // Strict comparisons keep the earlier of two equal extremes, so 120 followed by 120.0 is
    // reported as 120.
    if (exact_value(bpms[i]) < exact_value(bpms[lo])) lo = i;
    if (exact_value(bpms[hi]) < exact_value(bpms[i])) hi = i;
  }
  stats.bpm_range = ordered_json::array({bpms[lo], bpms[hi]});
  stats.bpm_mean = rounded(exact_mean(bpms), 1);

  stats.outliers = camelot::detect_bpm_outliers(tracks, kOutlierThreshold).outliers;

  // Energy: exact mean and histogram by integer part.
  std::vector<ordered_json> energies;
  energies.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) energies.push_back(number_field(tracks[i], i, "energy"));
  stats.energy_mean = rounded(exact_mean(energies), 2);
  OrderedCounter histogram;
  for (const auto& e : energies) histogram.add(energy_label(e));
  stats.energy_histogram = histogram.take();

  // Density: share of the catalogue held by the most frequent keys.
  std::int64_t top = 0;
  for (std::size_t k = 0; k < std::min(kTopKeys, stats.camelot_distribution.size()); ++k) {
    top += stats.camelot_distribution[k].second;
  }
  const double share = static_cast<double>(top) / static_cast<double>(stats.total_tracks);
  // Six tracks of ten give the same double as the literal 0.6, which is not above the limit, so
  // the result is "medium".
  stats.density = share > kHighDensity ? "high" : (share > kMediumDensity ? "medium" : "low");

  const auto& pattern = acapella_pattern();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    auto it = tracks[i].find("title");
    // A title is optional, but one that is present must be a string; null is an error here.
    if (it == tracks[i].end()) continue;
    if (!it->is_string()) throw CatalogError("type_error", where(i, "title") + " is not a text");
    if (pattern.found_in(it->get_ref<const std::string&>())) stats.acapellas.push_back(tracks[i]);
  }
  return stats;
}

}  // namespace catalog
