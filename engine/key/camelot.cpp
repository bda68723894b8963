/*
 * Converts key names to Camelot codes, reads codes back into a number and a letter for sorting and
 * mixing suggestions, and separates tracks whose BPM lies far from their group. Code reading goes
 * through read_code, which does not check the range, so its callers also handle numbers outside 1
 * to 12. The outlier path collects the finite values, derives limits from their mean and
 * deviation, and finally merges the values that are not finite back in by index.
 */
#include "key/camelot.hpp"

#include <stdexcept>

#include "core/textfmt.hpp"

namespace camelot {

template <class Value>
std::string_view Table<Value>::at(std::string_view key) const {
  if (auto v = find(key)) return *v;
  throw std::out_of_range("not a Camelot code: " + std::string(key));
}
// The body of at is in this source file, so other translation units can link to it just for the
// value types instantiated here. A table with another value type needs its own line.
template struct Table<Text>;

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The position moves past the inserted text, so a replacement is not searched again. The
  // searched text must not be empty, since find would then match at each position and the loop
  // would not end.
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The suffix must be given in lower case, because only the tail of the text is folded, and only
// for ASCII letters.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The number before the last character and the last character upper-cased;
// no value when either cannot be read.
struct CodeParts {
  std::int64_t num;
  std::string letter;
};

std::optional<CodeParts> read_code(std::string_view camelot) {
  // Splits by code point and not by byte, so a last character of several bytes stays whole. "08a"
  // reads as 8 and "A", while "8A " fails because "8A" is not a number.
  auto [num_text, last] = textfmt::split_last_codepoint(camelot);
  if (last.empty()) return std::nullopt;
  auto num = textfmt::parse_int(num_text);
  if (!num) return std::nullopt;
  return CodeParts{*num, textfmt::to_upper(last)};
}

std::string code(std::int64_t num, std::string_view letter) { return std::to_string(num) + std::string(letter); }

}  // namespace

std::optional<std::string> note_name_to_camelot(std::string_view key_str) {
  std::string s(textfmt::strip(key_str));

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFlats{{
      {"Db", "C#"}, {"Eb", "D#"}, {"Gb", "F#"}, {"Ab", "G#"}, {"Bb", "A#"}}};
  // The table spells accidentals as sharps, so flats are rewritten before the note is read: "Bbm"
  // and "bbm" both become "A#m". A capital B is not taken as a flat sign, so "GBm" remains G
  // minor.
  for (auto [flat, sharp] : kFlats) {
    replace_all(s, flat, sharp);
    std::string lower(flat);
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    replace_all(s, lower, sharp);
  }

  // Case is ignored, so "AM" counts as minor. What does not end in one of these words is major,
  // including "Amaj" and "Am7".
  const bool minor = ends_with_ci(s, "m") || ends_with_ci(s, "min") || ends_with_ci(s, "minor");

  if (s.empty()) return std::nullopt;
  char letter = s[0];
  if (letter >= 'a' && letter <= 'g') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'G') return std::nullopt;
  std::string note(1, letter);
  // A flat still present here, as in "Cb", was not in the list above. It is kept in the note so
  // that the lookup fails instead of answering for plain C.
  if (s.size() > 1 && (s[1] == '#' || s[1] == 'b')) note.push_back(s[1]);

  auto found = CAMELOT_MAP.find(note, minor ? "minor" : "major");
  if (!found) return std::nullopt;
  return std::string(*found);
}

long long camelot_sort_value(std::string_view camelot) {
  if (camelot == kMissingKey) return 0;
  auto parts = read_code(camelot);
  if (!parts) return 0;
  // Any letter other than "A" counts as the second ring, so "8C" gives 20.
  return parts->letter == "A" ? parts->num : parts->num + 12;
}

long long camelot_sort_value(const std::optional<std::string_view>& camelot) {
  return camelot ? camelot_sort_value(*camelot) : 0;
}

CompatibleKeys get_compatible_keys(std::string_view camelot) {
  if (camelot == kMissingKey || textfmt::codepoint_count(camelot) < 2) return {};
  auto parts = read_code(camelot);
  if (!parts) return {};
  const std::int64_t num = parts->num;
  const std::string& letter = parts->letter;
  const std::string opposite = letter == "A" ? "B" : "A";
  // Codes count from 1, so the offset is one less than the step wanted: for 8, wrap(0) is 9 and
  // wrap(-2) is 7. The floored modulo matters below zero: for 1, wrap(-2) takes -1 to 11 and
  // returns 12, where the % operator would lead to 0.
  auto wrap = [&](std::int64_t offset) { return textfmt::floor_mod(num + offset, 12) + 1; };

  CompatibleKeys out;
  // The relative key keeps the number as read, without wrapping, so "13A" gives "13B" next to the
  // wrapped "12A" and "2A".
  out.primary = {code(wrap(-2), letter), code(wrap(0), letter), code(num, opposite)};
  out.extended = {code(wrap(-3), letter), code(wrap(1), letter)};
  out.modulation = {code(wrap(6), letter), code(wrap(6), opposite)};
  out.last_resort = {code(wrap(-5), letter), code(wrap(3), letter)};
  return out;
}

namespace {

void split_by_limits(std::span<const double> bpms, const std::vector<std::size_t>& finite, double media,
                     double stdev, double threshold, OutlierSplit& out) {
  const double low = media - threshold * stdev;
  const double high = media + threshold * stdev;
  // The caller may run this twice on the same result, so the lists of the first pass have to go.
  // Values exactly on a limit stay in the main list.
  out.main.clear();
  out.outliers.clear();
  for (auto i : finite) {
    if (bpms[i] >= low && bpms[i] <= high) {
      out.main.push_back(i);
    } else {
      out.outliers.push_back(i);
    }
  }
}

// Puts the tracks with a BPM that is not finite among the outliers, keeping
// input order.
void add_unusable(std::span<const double> bpms, OutlierSplit& out) {
  std::vector<std::size_t> merged;
  merged.reserve(out.outliers.size());
  // Walks the input once, with k at the next outlier not yet placed. This relies on the outlier
  // list being in ascending order, which split_by_limits keeps.
  std::size_t k = 0;
  for (std::size_t i = 0; i < bpms.size(); ++i) {
    if (!std::isfinite(bpms[i])) {
      merged.push_back(i);
    } else if (k < out.outliers.size() && out.outliers[k] == i) {
      merged.push_back(i);
      ++k;
    }
  }
  out.outliers = std::move(merged);
}

}  // namespace

OutlierSplit detect_bpm_outliers(std::span<const double> bpms, double threshold) {
  std::vector<std::size_t> finite;
  finite.reserve(bpms.size());
  for (std::size_t i = 0; i < bpms.size(); ++i) {
    if (std::isfinite(bpms[i])) finite.push_back(i);
  }
  OutlierSplit out;
  const std::size_t n = finite.size();
  auto keep_all = [&] {
    out.main = finite;
    add_unusable(bpms, out);
    return out;
  };
  // Counts finite values, so seven tracks with two unreadable BPMs are still too few to judge.
  if (n <= kOutlierMinTracks) return keep_all();

  double sum = 0.0;
  for (auto i : finite) sum += bpms[i];
  const double media = sum / static_cast<double>(n);
  double sq = 0.0;
  for (auto i : finite) sq += (bpms[i] - media) * (bpms[i] - media);
  // Sample deviation. The early return above guarantees at least six values, so the divisor is not
  // zero.
  const double stdev = std::sqrt(sq / static_cast<double>(n - 1));
  if (stdev < kOutlierMinStdev) return keep_all();

  split_by_limits(bpms, finite, media, stdev, threshold, out);
  // Too many outliers suggest a wide group. For 120, 121, 122, 126, 130, 131, 132 at threshold 1,
  // the mean is 126 and the deviation about 5.07, so 120 and 132 fall out; 2 is more than 0.2 * 7
  // = 1.4, and the pass at 2.5 keeps them. The result of that pass stands, however many outliers
  // it has.
  if (static_cast<double>(out.outliers.size()) > kOutlierMaxShare * static_cast<double>(n)) {
    split_by_limits(bpms, finite, media, stdev, kOutlierWideThreshold, out);
  }
  add_unusable(bpms, out);
  return out;
}

TrackSplit<nlohmann::ordered_json> detect_bpm_outliers(const std::vector<nlohmann::ordered_json>& tracks,
                                                       double threshold) {
  // The BPMs are gathered before anything is split, so one bad record makes the whole call throw
  // and no partial result is returned.
  return detect_bpm_outliers(
      tracks,
      [](const nlohmann::ordered_json& t) {
        const auto& v = t.at("bpm");
        if (!v.is_number()) throw nlohmann::json::type_error::create(302, "bpm is not a number", &v);
        return v.get<double>();
      },
      threshold);
}

}  // namespace camelot
