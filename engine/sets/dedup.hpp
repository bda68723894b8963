// Duplicate detection over an analysed track list: titles are normalised into
// canonical keys, tracks with the same key and a close BPM form exact groups,
// groups whose keys differ only by typos are merged, so are the groups of
// tracks whose paths lead to one file (links), and one track of every
// group is kept (extended version first, then higher energy, then the BPM
// nearest 128). Musical keys are never compared: detection is not exact
// enough and variants of one song often come out with different keys.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace dedup {

// Largest BPM difference (inclusive) between two tracks that may be one
// track; keeps a double-time remix apart from the track it remixes.
inline constexpr int DEDUP_BPM_TOLERANCE = 12;
// Smallest similarity at which two typo-variant keys are merged.
inline constexpr double FUZZY_HIGH_THRESHOLD = 0.85;
// Smallest sequence ratio at which two differing words count as one word
// with a typo.
inline constexpr double TYPO_WORD_THRESHOLD = 0.8;

// BPM tie-break target of the winner order.
inline constexpr double kPreferredBpm = 128.0;

// A track record that cannot be read: code "missing_key" (no `title`),
// "type_error" (a field of the wrong kind) or "value_error" (a text that is
// not a number); "pattern_error" when the regex engine itself fails (out of
// memory).
class DedupError : public errors::Error {
 public:
  using errors::Error::Error;
};

// The canonical key of a title: lower-case words without track numbers,
// tempo/key prefixes, copy marks, bracketed parts and variant words, sorted
// in code-point order and joined by single spaces; may be empty.
std::string clean_title_for_dedup(std::string_view title);

// Ratcliff/Obershelp ratio 2*M/T of two code-point sequences (1.0 for two
// empty ones). When `b` has 200 code points or more, code points that occur
// in it more than len(b)/100 + 1 times do not seed a matching block.
double sequence_ratio(std::u32string_view a, std::u32string_view b);

// Similarity of two canonical keys in [0, 1]: the larger of the Jaccard index
// of their words of three or more code points and the sequence ratio of the
// whole keys. 0.0 when either is empty, 1.0 when they are equal.
double _fuzzy_similarity(std::string_view a, std::string_view b);

// True when the two keys have as many words and every word only `title_a`
// has pairs greedily with a distinct near-identical word only `title_b` has.
bool _is_typo_variant(std::string_view title_a, std::string_view title_b);

// True when two words look like one word with a typo: neither holds a digit,
// neither is a prefix of the other, and their sequence ratio is at least
// TYPO_WORD_THRESHOLD.
bool typo(std::string_view a, std::string_view b);

// One group of two or more tracks found to be one song.
struct GroupInfo {
  std::int64_t group_id = 0;    // 1, 2, ... in group order
  std::string canonical_title;  // longest canonical key of the group (earliest of equals)
  nlohmann::ordered_json chosen_path;  // the winner's `path` as found, or ""
  // Copies of the group's track records, winner first, each completed with
  // path, title, bpm, camelot, key, energy, is_extended and is_chosen.
  std::vector<nlohmann::ordered_json> variants;

  // {"group_id", "canonical_title", "chosen_path", "variants"} in this order.
  nlohmann::ordered_json to_json() const;
};

struct DedupResult {
  // The kept track records, unchanged, one per group in group order.
  std::vector<nlohmann::ordered_json> selected;
  // One record per group of two or more tracks.
  std::vector<GroupInfo> groups_info;

  nlohmann::ordered_json groups_info_json() const;
};

// Receives one two-line summary per multi-track group; what it throws
// reaches the caller of deduplicate.
using LogFn = std::function<void(const std::string&)>;

// Groups the tracks and keeps one of each group. Every track needs a text
// `title`; `bpm`, `energy` and `is_extended` are optional. Tracks whose `path`
// leads to one file (a link and its target, two links to one file) are one
// group whatever their titles; this reads the file system (stat) for every
// path. Throws DedupError for a record that cannot be read; the input is never
// modified.
DedupResult deduplicate(const std::vector<nlohmann::ordered_json>& tracks, const LogFn& log_fn = {});

}  // namespace dedup
