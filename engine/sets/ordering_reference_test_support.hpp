// The ordering run as it was while the crowd-psychology layer ranked every
// lookahead node's options by a pass over the pool (shared within a step, but
// recomputed at every step): kept, unchanged in its rules, as the oracle that
// the engine's incremental rankings are compared with, output for output.
// Test code only; header-only so that no library carries it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/textfmt.hpp"
#include "key/camelot.hpp"
#include "sets/mixsmith.hpp"

namespace ordering_reference {

using mixsmith::HarmonicSet;
using mixsmith::LevelTolerances;
using mixsmith::Record;
using mixsmith::RunConfig;
using mixsmith::RunResult;
using mixsmith::SetBuildError;
using mixsmith::SetType;
using namespace mixsmith;  // constants, arcs, tempo pairs, rejection reasons

namespace detail {

using textfmt::floor_mod;

// Level bits of a code seen from another code.
constexpr std::uint8_t kSame = 1;
constexpr std::uint8_t kPrimary = 2;
constexpr std::uint8_t kExtended = 4;
constexpr std::uint8_t kModulation = 8;
constexpr std::uint8_t kLastResort = 16;
constexpr std::uint8_t kAnyLevel = kPrimary | kExtended | kModulation | kLastResort;

inline bool is(const SetType& set_type, std::string_view name) { return set_type && *set_type == name; }

using textfmt::truthy;

// round(x, 6) <= limit and round(x, 6) >= limit, exact on the binary value;
// the decimal rounding runs only where it can change the answer.
inline bool round6_le(double x, double limit) {
  if (std::fabs(x) < 1e6) {
    if (x + 1e-6 <= limit) return true;
    if (x - 1e-6 > limit) return false;
  }
  return textfmt::round_to(x, 6) <= limit;
}

inline bool round6_ge(double x, double limit) {
  if (std::fabs(x) < 1e6) {
    if (x - 1e-6 >= limit) return true;
    if (x + 1e-6 < limit) return false;
  }
  return textfmt::round_to(x, 6) >= limit;
}

// A Camelot code read as a wheel number (mod 12) and a letter: 'A', 'B', or 0
// for any other letter.
struct ParsedCode {
  std::int64_t num_mod12;
  char letter;
};

inline std::optional<ParsedCode> parse_code(std::string_view code) {
  auto [num_text, last] = textfmt::split_last_codepoint(code);
  if (last.empty()) return std::nullopt;
  auto num = textfmt::parse_int(num_text);
  if (!num) return std::nullopt;
  const std::string up = textfmt::to_upper(last);
  const char letter = up == "A" ? 'A' : up == "B" ? 'B' : 0;
  return ParsedCode{floor_mod(*num, 12), letter};
}

inline double direction_score(const std::optional<ParsedCode>& cur, const std::optional<ParsedCode>& cand,
                                     bool rising, bool falling) {
  if (!cur || !cand) return 0.0;
  // Both numbers are already 0..11, so one shift into 0..23 keeps % non-negative.
  const std::int64_t diff = (cand->num_mod12 - cur->num_mod12 + 18) % 12 - 6;
  double bonus = 0.0;
  if (diff == 2 && rising) {
    bonus -= 1.5;
  } else if (diff == -2 && falling) {
    bonus -= 1.5;
  }
  if (cur->letter == 'A' && cand->letter == 'B' && rising) {
    bonus -= 0.5;
  } else if (cur->letter == 'B' && cand->letter == 'A' && falling) {
    bonus -= 0.5;
  }
  return bonus;
}

// bpm, bpm/2 or bpm*2, whichever is nearest ref; bpm itself on a tie.
inline double nearest_octave(double bpm, double ref) {
  if (bpm == 0.0 || ref == 0.0) return bpm;
  double best = bpm;
  double best_d = std::fabs(bpm - ref);
  const double half = bpm / 2.0;
  if (std::fabs(half - ref) < best_d) {
    best = half;
    best_d = std::fabs(half - ref);
  }
  const double twice = bpm * 2.0;
  if (std::fabs(twice - ref) < best_d) best = twice;
  return best;
}

inline bool arc_rising(double now, double prev) { return now > prev + 0.2; }
inline bool arc_falling(double now, double prev) { return now < prev - 0.2; }

inline double prev_pct(double pct) { return std::max(pct - 0.05, 0.0); }

}  // namespace detail

using namespace detail;

class OrderingRun {
 public:
  // Starts the run: configuration, level tolerances (+ bpm_flex), the outlier
  // split when configured, and every track's tempo pair.
  OrderingRun(std::span<const Record> tracks, SetType set_type, double bpm_flex = 0, const RunConfig& config = {});

  // The whole run: first track, steps, end. `first_track` opens the set when
  // it is a position of one of the run's tracks whose record is not empty.
  RunResult run(std::optional<std::size_t> first_track = std::nullopt);

  // The run's tracks after the outlier split, and the outliers.
  const std::vector<std::size_t>& tracks() const { return tracks_; }
  const std::vector<std::size_t>& outliers() const { return outliers_; }
  double tolerance(int level) const { return tol_[level - 1]; }  // BPM_L1 .. BPM_L6

  // Placement state. seat_first starts the set; seat_next records the mixed
  // factor of t against the current track, appends it and makes it current.
  void seat_first(std::size_t t);
  void seat_next(std::size_t t);
  const std::vector<std::size_t>& result() const { return result_; }
  std::vector<std::size_t> pool() const;  // unplaced tracks, in the order of tracks()

  // Tempo operations and transition tests.
  std::pair<double, double> tempos(std::size_t t) const;
  double eff(std::size_t t) const;
  double rel(std::size_t t, std::size_t current) const;
  void place(std::size_t t, std::size_t current);
  double mixed_factor(std::size_t t) const;
  bool bpm_within(std::size_t t, std::size_t current, double limit) const;
  bool energy_ok(std::size_t t, std::size_t current, double pct) const;

  // Scores (lower is better) and the candidate choice.
  double base_score(std::size_t t, std::size_t current, double pct, bool valley = false) const;
  double dance_score(std::size_t t, std::size_t current, double pct) const;
  double crowd_psychology_score(std::size_t t, std::size_t current, double pct, bool valley = false) const;
  double score(std::size_t t, std::size_t current, double pct, bool valley = false) const;
  std::optional<std::size_t> best(std::span<const std::size_t> candidates, std::size_t current, double pct,
                                  bool valley = false) const;

  // Lookahead over `remaining` (tracks still available after cur).
  std::vector<std::size_t> future_options(std::size_t cur, std::span<const std::size_t> remaining, double pct) const;
  double lookahead_penalty(std::size_t cur, std::span<const std::size_t> remaining, double pct,
                           int depth = LOOKAHEAD_DEPTH) const;
  int recent_energy_bucket(std::size_t t) const;

  // First track, bridge.
  long long count_neighbors(std::size_t t) const;
  double first_score(std::size_t t) const;
  long long pool_connectivity(std::size_t t, std::span<const std::size_t> pool) const;

  // Level search (first level with a candidate decides) and the set type's
  // direction filter (the very list when no branch applies).
  std::optional<std::size_t> search_levels(std::span<const std::size_t> p, std::size_t cur, double pct, bool valley,
                                           const LevelTolerances& tol) const;
  std::vector<std::size_t> direction_filter(std::span<const std::size_t> candidates, std::size_t cur,
                                            double pct) const;

 private:
  struct Arc {
    double target;
    double prev;  // arc 0.05 of the set earlier (not below 0.0)
  };
  struct Remaining;  // a list of tracks less a few excluded ones (lookahead)
  struct Memo;       // option rankings shared by the candidates of one step
  // One distinct camelot value of the run.
  struct Code {
    bool text = false;
    bool null_value = false;
    bool readable = false;  // number and letter could be read (direction score)
    std::int64_t num_mod12 = 0;
    char letter = 0;              // 'A', 'B', or 0 for any other letter
    std::vector<int> neighbours;  // distinct codes of the run in any of the four lists
    std::vector<int> related;     // the same, and the code itself
  };

  enum class Kind : std::uint8_t { absent, number, null, other };
  struct Field {
    double v = 0;
    Kind kind = Kind::absent;
  };
  struct Track {
    int code = -1;  // index into codes_, -1 when "camelot" is absent
    Field energy, bpm, dance, entry, exit;
  };

  Arc arc_at(double pct) const;
  double energy_limit(const Arc& a) const;
  bool energy_ok_with(std::size_t t, std::size_t current, double limit) const;
  double base_score_with(std::size_t t, std::size_t current, const Arc& a, bool valley) const;
  double score_with(std::size_t t, std::size_t current, double pct, const Arc& a, bool valley, Memo& memo) const;
  double crowd_with(std::size_t t, std::size_t current, double pct, bool valley, Memo& memo) const;
  std::optional<std::size_t> best_with(std::span<const std::size_t> candidates, std::size_t current, double pct,
                                       bool valley, Memo& memo) const;
  // `whole_pool`: p is the pool itself, so the tempo index may stand for it.
  std::optional<std::size_t> search_with(std::span<const std::size_t> p, std::size_t cur, double pct, bool valley,
                                         const LevelTolerances& tol, Memo& memo, bool whole_pool = false) const;
  bool direction_filter_applies(double pct) const;

  // Tempo index: when every track of the run has a camelot and finite
  // numeric tempos, the tracks of each code sorted by tempo, so that a
  // search visits only the tracks within a BPM window of the current one
  // (and its half and double) instead of the whole pool. Every visit applies
  // the very test of the full scan and results are put back in pool order,
  // so the answers are the same.
  using TempoList = std::vector<std::pair<double, std::size_t>>;  // (tempo, track), sorted
  void build_tempo_index();
  void unindex(std::size_t t);
  // Tracks of `list` whose tempo x has x, x/2 or 2x within `limit` of `ref`
  // (a superset of those nearest_octave puts within it), appended to `out`.
  static void tempo_window(const TempoList& list, double ref, double limit, std::vector<std::size_t>& out);
  void in_pool_order(std::vector<std::size_t>& v) const;
  // Unplaced tracks of the codes that `bits` relate to cur_code whose entry
  // tempo, moved to the octave nearest `ref`, lies within `limit` of it; in
  // pool order (what a scan of the whole pool would list).
  std::vector<std::size_t> indexed_candidates(int cur_code, std::uint8_t bits, double ref, double limit) const;
  // How many tracks of `list` have a tempo whose octave nearest `ref` lies
  // within `limit` of it (ref not zero).
  static std::size_t count_within(const TempoList& list, double ref, double limit);

  // What makes t a reasonable successor of cur at a position; the tempo and
  // energy limit are read only when the key test passes.
  struct OptionTest {
    int cur_code = 0;
    std::uint8_t allowed = 0;
    double bpm_limit = 0;
    double pct = 0;
    mutable std::optional<double> cur_eff;
    mutable std::optional<double> e_limit;
  };
  OptionTest option_test(std::size_t cur, double pct) const;
  bool is_option(std::size_t cur, std::size_t t, const OptionTest& test) const;
  // How many options cur has in rem, and the best of them by base score
  // (at most LOOKAHEAD_BRANCHES, earlier ones first on equal scores).
  struct Ranking {
    std::size_t count = 0;
    std::size_t n_kept = 0;
    std::pair<double, std::size_t> kept[LOOKAHEAD_BRANCHES];
  };
  Ranking rank_options(std::size_t cur, const Remaining& rem, double pct, Memo* memo) const;
  double lookahead(std::size_t cur, const Remaining& rem, double pct, int depth, Memo* memo) const;
  std::size_t choose_first(std::optional<std::size_t> first_track) const;
  bool step();

  // Field reads that end the build when the value is missing or not a number.
  double energy(std::size_t t) const;
  double energy_or(std::size_t t, double fallback) const;
  std::optional<double> dance(std::size_t t) const;
  double bpm(std::size_t t) const;
  double entry(std::size_t t) const;
  double exit_tempo(std::size_t t) const;
  int code(std::size_t t) const;           // requires "camelot" to be present
  const Code& keys(std::size_t t) const;   // requires a text "camelot"
  std::uint8_t relation(int from, int to) const;
  [[noreturn]] void fail(std::size_t t, std::string_view what) const;

  // The set type as the rules single it out.
  enum class Shape : std::uint8_t { free, warmup, full, peak, closing, other };

  std::span<const Record> records_;
  SetType set_type_;
  Shape shape_;
  std::vector<std::size_t> tracks_;
  std::vector<std::size_t> outliers_;
  std::vector<char> in_run_;
  RunConfig config_;
  double tol_[6];
  bool drastic_;
  std::vector<Track> track_;  // by caller position
  std::vector<Code> codes_;
  std::vector<std::vector<std::size_t>> bucket_;  // the run's tracks of each code, in order
  bool all_coded_ = false;                        // every track of the run has a camelot
  std::vector<std::uint8_t> relation_;  // codes x codes: level bits of `to` seen from `from`
  std::vector<double> mixed_factor_;    // 0 when none recorded
  bool indexed_ = false;
  std::vector<std::size_t> order_;       // position of each track in tracks_
  std::vector<TempoList> entry_index_;   // unplaced tracks by code, by entry tempo
  std::vector<TempoList> bpm_index_;     // all tracks by code, by bpm
  std::vector<std::size_t> pool_;        // unplaced tracks in the order of tracks_
  std::vector<std::size_t> result_;
  std::vector<char> used_;
  std::size_t current_ = 0;
  int zone_count_ = 0;
  int high_streak_ = 0;
  double e_lo_ = 4.0, e_hi_ = 6.0;
};

// ---- The ordering run -------------------------------------------------------

// A list of tracks less up to four excluded ones, all of which belong to it.
struct OrderingRun::Remaining {
  static constexpr int kMaxExcluded = LOOKAHEAD_DEPTH + 1;  // the candidate and one track a level
  std::span<const std::size_t> base;
  std::size_t excluded[kMaxExcluded] = {};
  int n_excluded = 0;
  std::size_t size = 0;

  bool skips(std::size_t t) const {
    for (int i = 0; i < n_excluded; ++i) {
      if (excluded[i] == t) return true;
    }
    return false;
  }
  Remaining without(std::size_t t) const {
    Remaining r = *this;
    r.excluded[r.n_excluded++] = t;
    r.size = size - 1;
    return r;
  }
};

namespace detail {

// GCC 12 reports an access past `top` where this is inlined into
// rank_options; every index stays below `cap`, which is at most N.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"

// Keeps the `cap` lowest (score, track) pairs: the head of a stable sort by
// score. Equal scores keep the order of arrival, or with `by_track` the lower
// track position first (the same thing when tracks arrive in pool order).
template <bool by_track, std::size_t N>
inline void keep_lowest(std::pair<double, std::size_t> (&top)[N], std::size_t& n, std::size_t cap, double score,
                        std::size_t track) {
  auto before = [&](const std::pair<double, std::size_t>& other) {
    return score < other.first || (by_track && score == other.first && track < other.second);
  };
  if (n == cap && !before(top[n - 1])) return;
  std::size_t i = n < cap ? n++ : n - 1;
  while (i > 0 && before(top[i - 1])) {
    top[i] = top[i - 1];
    --i;
  }
  top[i] = {score, track};
}

#pragma GCC diagnostic pop

}  // namespace detail

// The options of one track among the whole base list at one position: how
// many there are and the best few by base score. Within a step the pool and
// the lookahead positions are fixed, so every candidate's search shares these.
struct OrderingRun::Memo {
  static constexpr std::size_t kTop = LOOKAHEAD_BRANCHES + Remaining::kMaxExcluded;
  struct Ranked {
    std::size_t count = 0;
    std::size_t n_top = 0;
    std::pair<double, std::size_t> top[kTop];
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::uint64_t>& k) const {
      return std::hash<std::uint64_t>()(k.second * 0x9E3779B97F4A7C15ull ^ k.first);
    }
  };

  // `is_pool`: the base is the run's pool (every unplaced track, in order).
  Memo(std::span<const std::size_t> b, bool pool) : base(b), is_pool(pool) {}
  std::span<const std::size_t> base;
  bool is_pool;
  std::unordered_map<std::pair<std::size_t, std::uint64_t>, Ranked, KeyHash> ranked;
};

inline OrderingRun::OrderingRun(std::span<const Record> tracks, SetType set_type, double bpm_flex, const RunConfig& config)
           : records_(tracks), set_type_(std::move(set_type)), config_(config) {
  const std::size_t n = records_.size();
  if (config_.exclude_outliers) {
    std::vector<double> bpms;
    bpms.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Record& r = records_[i];
      if (!r.is_object()) fail(i, "the record is not an object");
      auto bpm = r.find("bpm");
      if (bpm == r.end()) fail(i, "has no bpm");
      if (!bpm->is_number()) fail(i, "bpm is not a number");
      bpms.push_back(bpm->get<double>());
    }
    auto split = camelot::detect_bpm_outliers(std::span<const double>(bpms));
    tracks_ = std::move(split.main);
    outliers_ = std::move(split.outliers);
  } else {
    tracks_.resize(n);
    for (std::size_t i = 0; i < n; ++i) tracks_[i] = i;
  }

  const LevelTolerances& base = config_.bpm_tolerance == "strict"     ? STRICT_TOLERANCES
                                : config_.bpm_tolerance == "flexible" ? FLEXIBLE_TOLERANCES
                                                                      : NORMAL_TOLERANCES;
  for (int i = 0; i < 6; ++i) tol_[i] = base.l[i] + bpm_flex;
  drastic_ = config_.modulation_type == "drastic";
  shape_ = !set_type_                 ? Shape::free
           : *set_type_ == "warmup"  ? Shape::warmup
           : *set_type_ == "full"    ? Shape::full
           : *set_type_ == "peak"    ? Shape::peak
           : *set_type_ == "closing" ? Shape::closing
                                     : Shape::other;
  // Opening energy window of the set type, for the first-track score.
  static constexpr std::pair<std::string_view, std::pair<double, double>> kFirstEnergy[] = {
      {"warmup", {3.0, 5.0}}, {"full", {4.0, 6.0}}, {"peak", {7.0, 9.0}}, {"closing", {6.0, 8.0}}};
  for (const auto& [name, window] : kFirstEnergy) {
    if (is(set_type_, name)) std::tie(e_lo_, e_hi_) = window;
  }

  in_run_.assign(n, 0);
  used_.assign(n, 0);
  mixed_factor_.assign(n, 0.0);
  track_.assign(n, Track{});

  auto field = [](const Record& v) {
    Field f;
    f.kind = v.is_null() ? Kind::null : v.is_number() ? Kind::number : Kind::other;
    if (f.kind == Kind::number) f.v = v.get<double>();
    return f;
  };
  auto read = [&](const Record& r, const char* key) {
    auto it = r.find(key);
    return it == r.end() ? Field{} : field(*it);
  };

  // Distinct camelot values: texts by their text, other values by their JSON
  // text, so that only equal values share a code.
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> code_texts;
  for (std::size_t i : tracks_) {
    in_run_[i] = 1;
    const Record& r = records_[i];
    if (!r.is_object()) fail(i, "the record is not an object");
    Track& t = track_[i];
    t.energy = read(r, "energy");
    t.bpm = read(r, "bpm");
    t.dance = read(r, "danceability");
    const TempoPair pair = tempo_entry_exit(r);
    t.entry = field(pair.entry);
    t.exit = field(pair.exit);
    auto cam = r.find("camelot");
    if (cam == r.end()) continue;
    const std::string key = cam->is_string() ? "T" + cam->get<std::string>() : "J" + textfmt::dump_json(*cam);
    auto [it, fresh] = ids.try_emplace(key, static_cast<int>(codes_.size()));
    if (fresh) {
      Code c;
      c.text = cam->is_string();
      c.null_value = cam->is_null();
      if (c.text) {
        if (auto parsed = parse_code(cam->get_ref<const std::string&>())) {
          c.readable = true;
          c.num_mod12 = parsed->num_mod12;
          c.letter = parsed->letter;
        }
      }
      codes_.push_back(std::move(c));
      code_texts.push_back(key);
    }
    t.code = it->second;
  }

  const std::size_t k = codes_.size();
  all_coded_ = true;
  bucket_.assign(k, {});
  for (std::size_t i : tracks_) {
    if (track_[i].code < 0) {
      all_coded_ = false;
    } else {
      bucket_[static_cast<std::size_t>(track_[i].code)].push_back(i);
    }
  }
  relation_.assign(k * k, 0);
  for (std::size_t a = 0; a < k; ++a) {
    relation_[a * k + a] |= kSame;
    codes_[a].related.push_back(static_cast<int>(a));
    if (!codes_[a].text) continue;
    const auto keys = camelot::get_compatible_keys(std::string_view(code_texts[a]).substr(1));
    const std::pair<const std::vector<std::string>*, std::uint8_t> levels[] = {
        {&keys.primary, kPrimary}, {&keys.extended, kExtended}, {&keys.modulation, kModulation},
        {&keys.last_resort, kLastResort}};
    for (auto [list, bit] : levels) {
      for (const auto& code : *list) {
        auto it = ids.find("T" + code);
        if (it == ids.end()) continue;
        std::uint8_t& rel = relation_[a * k + static_cast<std::size_t>(it->second)];
        if (!(rel & kAnyLevel)) codes_[a].neighbours.push_back(it->second);
        if (!rel) codes_[a].related.push_back(it->second);
        rel |= bit;
      }
    }
  }

  order_.assign(n, 0);
  for (std::size_t i = 0; i < tracks_.size(); ++i) order_[tracks_[i]] = i;
  pool_ = tracks_;
  // The index needs every value a full scan would read to be there: a
  // missing or odd value must end the build exactly where the scan would.
  const auto finite = [](const Field& f) { return f.kind == Kind::number && std::isfinite(f.v); };
  indexed_ = all_coded_ && std::all_of(tracks_.begin(), tracks_.end(), [&](std::size_t t) {
               const Track& tr = track_[t];
               return finite(tr.entry) && finite(tr.exit) && finite(tr.bpm) && codes_[static_cast<std::size_t>(tr.code)].text;
             });
  if (indexed_) build_tempo_index();
}

inline void OrderingRun::build_tempo_index() {
  entry_index_.assign(codes_.size(), {});
  bpm_index_.assign(codes_.size(), {});
  for (std::size_t t : tracks_) {
    const auto c = static_cast<std::size_t>(track_[t].code);
    if (!used_[t]) entry_index_[c].emplace_back(track_[t].entry.v, t);
    bpm_index_[c].emplace_back(track_[t].bpm.v, t);
  }
  for (auto& list : entry_index_) std::sort(list.begin(), list.end());
  for (auto& list : bpm_index_) std::sort(list.begin(), list.end());
}

inline void OrderingRun::unindex(std::size_t t) {
  auto at = std::lower_bound(pool_.begin(), pool_.end(), t,
                             [&](std::size_t a, std::size_t b) { return order_[a] < order_[b]; });
  if (at != pool_.end() && *at == t) pool_.erase(at);
  if (!indexed_) return;
  TempoList& list = entry_index_[static_cast<std::size_t>(track_[t].code)];
  const std::pair<double, std::size_t> key{track_[t].entry.v, t};
  auto it = std::lower_bound(list.begin(), list.end(), key);
  if (it != list.end() && *it == key) list.erase(it);
}

inline void OrderingRun::tempo_window(const TempoList& list, double ref, double limit, std::vector<std::size_t>& out) {
  // Widened a little: the exact test that follows decides, the window only
  // has to hold every track that can pass it.
  const double slack = 1e-9 * (std::fabs(ref) + limit + 1.0);
  const std::pair<double, double> windows[3] = {{ref - limit, ref + limit},
                                                {2.0 * (ref - limit), 2.0 * (ref + limit)},
                                                {(ref - limit) / 2.0, (ref + limit) / 2.0}};
  for (auto [lo, hi] : windows) {
    auto it = std::lower_bound(list.begin(), list.end(), std::pair<double, std::size_t>(lo - slack, 0));
    for (; it != list.end() && it->first <= hi + slack; ++it) out.push_back(it->second);
  }
}

inline std::vector<std::size_t> OrderingRun::indexed_candidates(int cur_code, std::uint8_t bits, double ref,
                                                                double limit) const {
  std::vector<std::size_t> window;
  for (int c : codes_[static_cast<std::size_t>(cur_code)].related) {
    if (relation(cur_code, c) & bits) tempo_window(entry_index_[static_cast<std::size_t>(c)], ref, limit, window);
  }
  std::vector<std::size_t> out;
  for (std::size_t t : window) {
    if (std::fabs(nearest_octave(entry(t), ref) - ref) <= limit) out.push_back(t);
  }
  in_pool_order(out);
  return out;
}

inline std::size_t OrderingRun::count_within(const TempoList& list, double ref, double limit) {
  // The tempo passes when x, x/2 or 2x is within the limit (nearest_octave
  // takes the nearest of the three). Each distance grows monotonically away
  // from its best point, so each test holds on one run of the sorted list:
  // find the three runs by bisection and count their union.
  std::pair<std::size_t, std::size_t> runs[3];
  const double scales[3] = {1.0, 0.5, 2.0};
  for (int i = 0; i < 3; ++i) {
    const double k = scales[i];
    const auto far_below = [&](const std::pair<double, std::size_t>& e) {
      const double v = e.first * k;
      return v < ref && !(std::fabs(v - ref) <= limit);
    };
    const auto not_far_above = [&](const std::pair<double, std::size_t>& e) {
      const double v = e.first * k;
      return !(v > ref && !(std::fabs(v - ref) <= limit));
    };
    const auto lo = std::partition_point(list.begin(), list.end(), far_below);
    const auto hi = std::partition_point(list.begin(), list.end(), not_far_above);
    runs[i] = {static_cast<std::size_t>(lo - list.begin()), static_cast<std::size_t>(std::max(lo, hi) - list.begin())};
  }
  std::sort(std::begin(runs), std::end(runs));
  std::size_t count = 0;
  std::size_t covered = 0;
  for (auto [lo, hi] : runs) {
    lo = std::max(lo, covered);
    if (hi > lo) {
      count += hi - lo;
      covered = hi;
    }
  }
  return count;
}

inline void OrderingRun::in_pool_order(std::vector<std::size_t>& v) const {
  std::sort(v.begin(), v.end(), [&](std::size_t a, std::size_t b) { return order_[a] < order_[b]; });
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

inline void OrderingRun::fail(std::size_t t, std::string_view what) const {
  throw SetBuildError("invalid_track", "track " + std::to_string(t) + ": " + std::string(what));
}

inline double OrderingRun::energy(std::size_t t) const {
  const Field& f = track_[t].energy;
  if (f.kind != Kind::number) fail(t, f.kind == Kind::absent ? "has no energy" : "energy is not a number");
  return f.v;
}

inline double OrderingRun::energy_or(std::size_t t, double fallback) const {
  const Field& f = track_[t].energy;
  if (f.kind == Kind::absent) return fallback;
  if (f.kind != Kind::number) fail(t, "energy is not a number");
  return f.v;
}

inline std::optional<double> OrderingRun::dance(std::size_t t) const {
  const Field& f = track_[t].dance;
  if (f.kind == Kind::absent || f.kind == Kind::null) return std::nullopt;
  if (f.kind != Kind::number) fail(t, "danceability is not a number");
  return f.v;
}

inline double OrderingRun::bpm(std::size_t t) const {
  const Field& f = track_[t].bpm;
  if (f.kind != Kind::number) fail(t, f.kind == Kind::absent ? "has no bpm" : "bpm is not a number");
  return f.v;
}

inline double OrderingRun::entry(std::size_t t) const {
  const Field& f = track_[t].entry;
  if (f.kind != Kind::number) fail(t, "has no numeric tempo");
  return f.v;
}

inline double OrderingRun::exit_tempo(std::size_t t) const {
  const Field& f = track_[t].exit;
  if (f.kind != Kind::number) fail(t, "has no numeric tempo");
  return f.v;
}

inline int OrderingRun::code(std::size_t t) const {
  const int c = track_[t].code;
  if (c < 0) fail(t, "has no camelot");
  return c;
}

inline const OrderingRun::Code& OrderingRun::keys(std::size_t t) const {
  const Code& c = codes_[static_cast<std::size_t>(code(t))];
  if (!c.text) fail(t, "camelot is not text");
  return c;
}

inline std::uint8_t OrderingRun::relation(int from, int to) const {
  return relation_[static_cast<std::size_t>(from) * codes_.size() + static_cast<std::size_t>(to)];
}

// -- placement state --

inline void OrderingRun::seat_first(std::size_t t) {
  result_.assign(1, t);
  std::fill(used_.begin(), used_.end(), 0);
  pool_ = tracks_;
  if (indexed_) build_tempo_index();
  unindex(t);
  used_[t] = 1;
  current_ = t;
  zone_count_ = 1;
  high_streak_ = 0;
}

inline void OrderingRun::seat_next(std::size_t t) {
  place(t, current_);
  result_.push_back(t);
  if (!used_[t]) unindex(t);
  used_[t] = 1;
  current_ = t;
}

inline std::vector<std::size_t> OrderingRun::pool() const { return pool_; }

// -- tempo operations and transition tests --

inline std::pair<double, double> OrderingRun::tempos(std::size_t t) const { return {entry(t), exit_tempo(t)}; }

inline double OrderingRun::mixed_factor(std::size_t t) const { return mixed_factor_[t] != 0.0 ? mixed_factor_[t] : 1.0; }

inline double OrderingRun::eff(std::size_t t) const { return exit_tempo(t) * mixed_factor(t); }

inline double OrderingRun::rel(std::size_t t, std::size_t current) const { return nearest_octave(entry(t), eff(current)); }

inline void OrderingRun::place(std::size_t t, std::size_t current) {
  const Field& e = track_[t].entry;
  if (e.kind == Kind::other) fail(t, "has no numeric tempo");
  const bool nonzero = e.kind == Kind::number && e.v != 0.0;
  mixed_factor_[t] = nonzero ? rel(t, current) / e.v : 1.0;
}

inline bool OrderingRun::bpm_within(std::size_t t, std::size_t current, double limit) const {
  return std::fabs(rel(t, current) - eff(current)) <= limit;
}

inline OrderingRun::Arc OrderingRun::arc_at(double pct) const {
  return {energy_arc(set_type_, pct), energy_arc(set_type_, prev_pct(pct))};
}

inline double OrderingRun::energy_limit(const Arc& a) const {
  if (shape_ == Shape::free) return config_.max_energy_drop;
  const bool intentional_drop = a.target < a.prev - 0.3;
  return intentional_drop ? config_.max_energy_drop + 1.5 : config_.max_energy_drop;
}

inline bool OrderingRun::energy_ok_with(std::size_t t, std::size_t current, double limit) const {
  const double cur_e = energy(current);
  return round6_le(cur_e - energy(t), limit);
}

inline bool OrderingRun::energy_ok(std::size_t t, std::size_t current, double pct) const {
  return energy_ok_with(t, current, energy_limit(arc_at(pct)));
}

// -- scores --

inline double OrderingRun::base_score_with(std::size_t t, std::size_t current, const Arc& a, bool valley) const {
  const double t_bpm = rel(t, current);
  const double cur_bpm = eff(current);
  const double bpm_d = std::fabs(t_bpm - cur_bpm);
  const double cur_e = energy(current);
  const double t_e = energy(t);
  const double energy_drop = std::max(cur_e - t_e - 1.5, 0.0);
  if (shape_ == Shape::free) return bpm_d + 0.5 * energy_drop;

  double target = a.target;
  if (valley) target = std::max(target - VALLEY_DIP, 3.0);
  const double energy_fit = std::fabs(t_e - target);
  const int cur_code = code(current);
  const int t_code = code(t);
  auto parsed = [&](int c) -> std::optional<ParsedCode> {
    const Code& k = codes_[static_cast<std::size_t>(c)];
    if (!k.readable) return std::nullopt;
    return ParsedCode{k.num_mod12, k.letter};
  };
  const double cam_bonus = direction_score(parsed(cur_code), parsed(t_code), arc_rising(a.target, a.prev),
                                           arc_falling(a.target, a.prev));
  double bpm_trend = 0.0;
  if ((shape_ == Shape::full || shape_ == Shape::warmup || shape_ == Shape::peak) && t_bpm > cur_bpm) {
    bpm_trend = -0.2;
  } else if (shape_ == Shape::closing && t_bpm < cur_bpm) {
    bpm_trend = -0.2;
  }
  return bpm_d + 0.4 * energy_drop + 1.5 * energy_fit + cam_bonus + bpm_trend;
}

inline double OrderingRun::base_score(std::size_t t, std::size_t current, double pct, bool valley) const {
  return base_score_with(t, current, arc_at(pct), valley);
}

inline double OrderingRun::dance_score(std::size_t t, std::size_t current, double pct) const {
  const Field& df = track_[t].dance;
  const Field& cf = track_[current].dance;
  auto missing = [](const Field& f) { return f.kind == Kind::absent || f.kind == Kind::null; };
  if (missing(df) || missing(cf)) return 0.0;
  const double d = *dance(t);
  const double cur_d = *dance(current);
  const double step = d - cur_d;
  const double jump = std::max(0.0, std::fabs(step) - 1.5) * (step < 0 ? 1.2 : 0.6);
  if (shape_ == Shape::free) return jump;
  return jump + 0.4 * std::fabs(d - dance_arc(set_type_, pct));
}

inline int OrderingRun::recent_energy_bucket(std::size_t t) const {
  return static_cast<int>(std::floor(energy_or(t, 5.0) / 2.0));
}

inline double OrderingRun::crowd_with(std::size_t t, std::size_t current, double pct, bool valley, Memo& memo) const {
  const double e = energy_or(t, 5.0);
  const double cur_e = energy_or(current, 5.0);
  const std::size_t n_recent = std::min<std::size_t>(4, result_.size());
  const std::span<const std::size_t> recent(result_.data() + result_.size() - n_recent, n_recent);
  // The memo's base is the pool of the step: every unplaced track.
  Remaining after{memo.base, {}, 0, memo.base.size()};
  if (in_run_[t] && !used_[t]) after = after.without(t);
  const double next_pct =
      std::min(1.0, pct + 1.0 / static_cast<double>(std::max<std::size_t>(tracks_.size(), 1)));

  double penalty = 0.0;
  penalty += 0.65 * lookahead(t, after, next_pct, LOOKAHEAD_DEPTH, &memo);

  if (shape_ == Shape::full) {
    if (pct < 0.15 && e >= 8.0) {
      penalty += 4.0;
    } else if (pct < 0.45 && e >= 8.8) {
      penalty += 3.0;
    }
  } else if (shape_ == Shape::warmup) {
    if (pct < 0.85 && e >= 8.0) penalty += 5.0;
  } else if (shape_ == Shape::closing) {
    if (round6_ge(e - cur_e, 1.5)) penalty += 3.0;
  } else if (shape_ == Shape::peak) {
    if (pct < 0.2 && e >= 9.5) penalty += 1.5;
  }

  int recent_high = 0;
  for (std::size_t r : recent) {
    if (energy_or(r, 0.0) >= 7.5) ++recent_high;
  }
  const bool is_reset = round6_ge(cur_e - e, 1.2);
  if (recent_high >= 3) {
    if (e >= cur_e) {
      penalty += 5.0;
    } else if (is_reset) {
      penalty -= 1.5;
    }
  }

  const std::size_t future_count = rank_options(t, after, next_pct, &memo).count;
  if (after.size > 0) {
    if (future_count == 0) {
      penalty += 6.0;
    } else if (future_count == 1) {
      penalty += 3.0;
    } else if (future_count >= 4) {
      penalty -= 0.8;
    }
  }
  if ((valley || is_reset) && future_count == 0) penalty += 6.0;

  if (recent.size() >= 3) {
    const auto last3 = recent.last(3);
    auto get_code = [&](std::size_t x) {
      const int c = track_[x].code;
      return c < 0 || codes_[static_cast<std::size_t>(c)].null_value ? -1 : c;
    };
    const int t_code = get_code(t);
    if (std::all_of(last3.begin(), last3.end(), [&](std::size_t r) { return get_code(r) == t_code; })) {
      penalty += 2.0;
    }
    const int bucket = recent_energy_bucket(t);
    if (std::all_of(last3.begin(), last3.end(), [&](std::size_t r) { return recent_energy_bucket(r) == bucket; })) {
      penalty += 1.5;
    }
    if (std::all_of(last3.begin(), last3.end(),
                    [&](std::size_t r) { return std::fabs(eff(r) - rel(t, current)) <= 1.0; })) {
      penalty += 1.0;
    }
  }

  if (shape_ == Shape::free && recent.size() == 4 && future_count <= 1) penalty += 2.0;

  if (!config_.use_danceability) {
    const Field& df = track_[t].dance;
    const Field& cf = track_[current].dance;
    auto present = [](const Field& f) { return f.kind != Kind::absent && f.kind != Kind::null; };
    if (present(df) && present(cf)) {
      const double d = *dance(t);
      const double dance_drop = *dance(current) - d;
      if (dance_drop > 1.5) penalty += (dance_drop - 1.5) * ((valley || is_reset) ? 0.6 : 1.2);
      if ((shape_ == Shape::full || shape_ == Shape::peak) && 0.45 <= pct && pct <= 0.85) {
        penalty -= 0.3 * std::max(0.0, d - 6.0);
      }
    }
  }
  return penalty;
}

inline double OrderingRun::crowd_psychology_score(std::size_t t, std::size_t current, double pct, bool valley) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return crowd_with(t, current, pct, valley, memo);
}

inline double OrderingRun::score_with(std::size_t t, std::size_t current, double pct, const Arc& a, bool valley,
                                      Memo& memo) const {
  double base = base_score_with(t, current, a, valley);
  if (config_.use_danceability) base += dance_score(t, current, pct);
  if (config_.use_crowd_psychology) return base + crowd_with(t, current, pct, valley, memo);
  return base;
}

inline double OrderingRun::score(std::size_t t, std::size_t current, double pct, bool valley) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return score_with(t, current, pct, arc_at(pct), valley, memo);
}

inline std::optional<std::size_t> OrderingRun::best_with(std::span<const std::size_t> candidates, std::size_t current,
                                                         double pct, bool valley, Memo& memo) const {
  if (candidates.empty()) return std::nullopt;
  const Arc a = arc_at(pct);
  const double limit = energy_limit(a);
  std::vector<std::size_t> ok;
  for (std::size_t t : candidates) {
    if (energy_ok_with(t, current, limit)) ok.push_back(t);
  }
  const std::span<const std::size_t> pool = ok.empty() ? candidates : std::span<const std::size_t>(ok);
  std::size_t chosen = pool.front();
  double chosen_score = score_with(chosen, current, pct, a, valley, memo);
  for (std::size_t t : pool.subspan(1)) {
    const double s = score_with(t, current, pct, a, valley, memo);
    if (s < chosen_score) {
      chosen = t;
      chosen_score = s;
    }
  }
  return chosen;
}

inline std::optional<std::size_t> OrderingRun::best(std::span<const std::size_t> candidates, std::size_t current,
                                                    double pct, bool valley) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return best_with(candidates, current, pct, valley, memo);
}

// -- lookahead --

inline bool OrderingRun::is_option(std::size_t cur, std::size_t t, const OptionTest& test) const {
  if (!(relation(test.cur_code, code(t)) & test.allowed)) return false;
  if (!test.cur_eff) test.cur_eff = eff(cur);
  if (!(std::fabs(nearest_octave(entry(t), *test.cur_eff) - *test.cur_eff) <= test.bpm_limit)) return false;
  if (!test.e_limit) test.e_limit = energy_limit(arc_at(test.pct));
  return energy_ok_with(t, cur, *test.e_limit);
}

inline OrderingRun::OptionTest OrderingRun::option_test(std::size_t cur, double pct) const {
  keys(cur);
  OptionTest test;
  test.cur_code = code(cur);
  test.allowed = kSame | kPrimary | kExtended | kLastResort | (drastic_ ? kModulation : 0);
  test.bpm_limit = tol_[4] + RESCUE;
  test.pct = pct;
  return test;
}

inline OrderingRun::Ranking OrderingRun::rank_options(std::size_t cur, const Remaining& rem, double pct, Memo* memo) const {
  Ranking out;
  const OptionTest test = option_test(cur, pct);
  const Arc a = arc_at(pct);
  if (memo && rem.base.data() == memo->base.data() && rem.base.size() == memo->base.size()) {
    auto [it, fresh] = memo->ranked.try_emplace({cur, std::bit_cast<std::uint64_t>(pct)});
    Memo::Ranked& r = it->second;
    if (fresh) {
      auto consider = [&](std::size_t t) {
        if (!is_option(cur, t, test)) return;
        ++r.count;
        keep_lowest<true>(r.top, r.n_top, Memo::kTop, base_score_with(t, cur, a, false), t);
      };
      if (memo->is_pool && all_coded_) {
        // Only tracks in a related key can be options: visit those keys' tracks.
        for (int c : codes_[static_cast<std::size_t>(test.cur_code)].related) {
          if (!(relation(test.cur_code, c) & test.allowed)) continue;
          for (std::size_t t : bucket_[static_cast<std::size_t>(c)]) {
            if (!used_[t]) consider(t);
          }
        }
      } else if (memo->is_pool) {
        for (std::size_t t : memo->base) consider(t);
      } else {
        for (std::size_t t : memo->base) {
          if (!is_option(cur, t, test)) continue;
          ++r.count;
          keep_lowest<false>(r.top, r.n_top, Memo::kTop, base_score_with(t, cur, a, false), t);
        }
      }
    }
    // The excluded tracks belong to the base: take out those that are options.
    out.count = r.count;
    for (int i = 0; i < rem.n_excluded; ++i) {
      if (is_option(cur, rem.excluded[i], test)) --out.count;
    }
    const std::size_t want = std::min(LOOKAHEAD_BRANCHES, out.count);
    for (std::size_t i = 0; i < r.n_top && out.n_kept < want; ++i) {
      if (!rem.skips(r.top[i].second)) out.kept[out.n_kept++] = r.top[i];
    }
    return out;
  }
  for (std::size_t t : rem.base) {
    if ((rem.n_excluded && rem.skips(t)) || !is_option(cur, t, test)) continue;
    ++out.count;
    keep_lowest<false>(out.kept, out.n_kept, LOOKAHEAD_BRANCHES, base_score_with(t, cur, a, false), t);
  }
  return out;
}

inline std::vector<std::size_t> OrderingRun::future_options(std::size_t cur, std::span<const std::size_t> remaining,
                                                            double pct) const {
  const OptionTest test = option_test(cur, pct);
  std::vector<std::size_t> out;
  for (std::size_t t : remaining) {
    if (is_option(cur, t, test)) out.push_back(t);
  }
  return out;
}

inline double OrderingRun::lookahead(std::size_t cur, const Remaining& rem, double pct, int depth, Memo* memo) const {
  if (depth <= 0 || rem.size == 0) return 0.0;
  const Ranking options = rank_options(cur, rem, pct, memo);
  if (options.count == 0) return 8.0 * depth;

  const double next_pct =
      std::min(1.0, pct + 1.0 / static_cast<double>(std::max<std::size_t>(tracks_.size(), 1)));
  double best_future = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < options.n_kept; ++k) {
    const auto [score, n] = options.kept[k];
    double deeper;
    if (rem.n_excluded < Remaining::kMaxExcluded) {
      deeper = lookahead(n, rem.without(n), next_pct, depth - 1, memo);
    } else {
      // Deeper than the exclusion list holds: spell the rest out.
      std::vector<std::size_t> rest;
      for (std::size_t t : rem.base) {
        if (t != n && !rem.skips(t)) rest.push_back(t);
      }
      deeper = lookahead(n, Remaining{rest, {}, 0, rest.size()}, next_pct, depth - 1, nullptr);
    }
    const double value = 0.15 * score + deeper;
    if (value < best_future) best_future = value;
  }
  const double bonus = std::min(0.35 * static_cast<double>(options.n_kept), 2.0);
  return std::max(0.0, best_future - bonus);
}

inline double OrderingRun::lookahead_penalty(std::size_t cur, std::span<const std::size_t> remaining, double pct,
                                             int depth) const {
  Memo memo(remaining, false);
  return lookahead(cur, Remaining{remaining, {}, 0, remaining.size()}, pct, depth, &memo);
}

// -- first track and bridge --

inline long long OrderingRun::count_neighbors(std::size_t t) const {
  keys(t);
  const int t_code = code(t);
  constexpr std::uint8_t kNear = kPrimary | kExtended;
  long long n = 0;
  auto consider = [&](std::size_t o) {
    if (o == t || !(relation(t_code, code(o)) & kNear)) return;
    const double tb = bpm(t);
    if (std::fabs(nearest_octave(bpm(o), tb) - tb) <= 5) ++n;
  };
  if (indexed_ && bpm(t) != 0.0) {
    // Counted on the index by bisection; t itself never counts.
    const double tb = bpm(t);
    for (int c : codes_[static_cast<std::size_t>(t_code)].neighbours) {
      if (!(relation(t_code, c) & kNear)) continue;
      n += static_cast<long long>(count_within(bpm_index_[static_cast<std::size_t>(c)], tb, 5));
      if (c == t_code) --n;
    }
  } else if (all_coded_) {
    // Only tracks in a primary or extended key can count.
    for (int c : codes_[static_cast<std::size_t>(t_code)].neighbours) {
      if (!(relation(t_code, c) & kNear)) continue;
      for (std::size_t o : bucket_[static_cast<std::size_t>(c)]) consider(o);
    }
  } else {
    for (std::size_t o : tracks_) consider(o);
  }
  return n;
}

inline double OrderingRun::first_score(std::size_t t) const {
  const auto neighbors = static_cast<double>(count_neighbors(t));
  const double e = energy(t);
  double energy_bonus = 5.0;
  if (!(e_lo_ <= e && e <= e_hi_)) {
    const double dist = e < e_lo_ ? e_lo_ - e : e - e_hi_;
    energy_bonus = std::max(0.0, 5.0 - 2.0 * dist);
  }
  return neighbors + energy_bonus;
}

inline long long OrderingRun::pool_connectivity(std::size_t t, std::span<const std::size_t> pool) const {
  keys(t);
  const int t_code = code(t);
  long long n = 0;
  for (std::size_t o : pool) {
    if (o != t && (relation(t_code, code(o)) & kAnyLevel)) ++n;
  }
  return n;
}

// -- level search and direction filter --

inline std::optional<std::size_t> OrderingRun::search_with(std::span<const std::size_t> p, std::size_t cur, double pct,
                                                           bool valley, const LevelTolerances& tol, Memo& memo,
                                                           bool whole_pool) const {
  keys(cur);
  const int cur_code = code(cur);
  const std::uint8_t level_bits[6] = {
      kSame, kPrimary, kExtended, drastic_ ? kModulation : std::uint8_t{0},
      static_cast<std::uint8_t>(kPrimary | kExtended | kLastResort | (drastic_ ? kModulation : 0)), kLastResort};
  if (indexed_ && whole_pool) {
    // The whole pool: each level's tracks from the index, level by level,
    // since the first level with a track decides.
    const double r = eff(cur);
    for (int l = 0; l < 6; ++l) {
      if (!level_bits[l]) continue;
      const std::vector<std::size_t> list = indexed_candidates(cur_code, level_bits[l], r, tol.l[l]);
      if (!list.empty()) return best_with(list, cur, pct, valley, memo);
    }
    return std::nullopt;
  }
  std::uint8_t searched = 0;
  for (auto bits : level_bits) searched |= bits;
  std::vector<std::size_t> levels[6];
  std::optional<double> cur_eff;
  for (std::size_t t : p) {
    const std::uint8_t rel = relation(cur_code, code(t));
    if (!(rel & searched)) continue;
    if (!cur_eff) cur_eff = eff(cur);
    const double d = std::fabs(nearest_octave(entry(t), *cur_eff) - *cur_eff);
    for (int l = 0; l < 6; ++l) {
      if ((rel & level_bits[l]) && d <= tol.l[l]) levels[l].push_back(t);
    }
  }
  for (const auto& list : levels) {
    if (!list.empty()) return best_with(list, cur, pct, valley, memo);
  }
  return std::nullopt;
}

inline std::optional<std::size_t> OrderingRun::search_levels(std::span<const std::size_t> p, std::size_t cur, double pct,
                                                             bool valley, const LevelTolerances& tol) const {
  const std::vector<std::size_t> unplaced = pool();
  Memo memo(unplaced, true);
  return search_with(p, cur, pct, valley, tol, memo);
}

inline bool OrderingRun::direction_filter_applies(double pct) const {
  // The branches of direction_filter; any other case keeps every candidate.
  return shape_ == Shape::closing || shape_ == Shape::warmup || ((shape_ == Shape::peak || shape_ == Shape::full) && pct > 0.85);
}

inline std::vector<std::size_t> OrderingRun::direction_filter(std::span<const std::size_t> candidates, std::size_t cur,
                                                              double pct) const {
  std::vector<std::size_t> all(candidates.begin(), candidates.end());
  if (!set_type_ || set_type_->empty()) return all;
  const double target = energy_arc(set_type_, pct);
  double cap_step;
  double energy_cap;
  if (shape_ == Shape::closing) {
    cap_step = pct > 0.5 ? 3 : 6;
    energy_cap = target + 1.5;
  } else if (shape_ == Shape::warmup) {
    cap_step = pct > 0.5 ? 4 : 8;
    energy_cap = target + 2.0;
  } else if (shape_ == Shape::peak && pct > 0.85) {
    std::vector<std::size_t> out;
    for (std::size_t t : candidates) {
      if (energy(t) >= target - 1.5) out.push_back(t);
    }
    return out;
  } else if (shape_ == Shape::full && pct > 0.85) {
    cap_step = 2;
    energy_cap = target + 1.5;
  } else {
    return all;
  }
  std::vector<std::size_t> out;
  for (std::size_t t : candidates) {
    if (rel(t, cur) <= eff(cur) + cap_step && energy(t) <= energy_cap) out.push_back(t);
  }
  return out;
}

// -- the run --

inline std::size_t OrderingRun::choose_first(std::optional<std::size_t> first_track) const {
  // A given first track counts when it is one of the run's tracks and its
  // record is not empty.
  if (first_track && *first_track < records_.size() && in_run_[*first_track] && truthy(records_[*first_track])) {
    return *first_track;
  }
  std::size_t chosen = tracks_.front();
  if (shape_ == Shape::free) {
    auto key = [&](std::size_t t) { return std::pair<long long, double>(count_neighbors(t), -energy(t)); };
    auto chosen_key = key(chosen);
    for (std::size_t i = 1; i < tracks_.size(); ++i) {
      auto k = key(tracks_[i]);
      if (k > chosen_key) {
        chosen = tracks_[i];
        chosen_key = k;
      }
    }
    return chosen;
  }
  double chosen_score = first_score(chosen);
  for (std::size_t i = 1; i < tracks_.size(); ++i) {
    const double s = first_score(tracks_[i]);
    if (s > chosen_score) {
      chosen = tracks_[i];
      chosen_score = s;
    }
  }
  return chosen;
}

inline bool OrderingRun::step() {
  // The pool itself, not a copy: it changes only when the chosen track is
  // seated at the very end of the step.
  const std::vector<std::size_t>& full_pool = pool_;
  if (full_pool.empty()) return false;
  Memo memo(full_pool, true);
  const std::size_t cur = current_;
  const double pct = static_cast<double>(result_.size()) / static_cast<double>(tracks_.size());

  std::vector<std::size_t> filtered;
  std::span<const std::size_t> p = full_pool;
  // Without a branch of its own the filter keeps the whole pool: no copy.
  if (set_type_ && !set_type_->empty() && tracks_.size() >= DIRECTION_FILTER_MIN_TRACKS &&
      direction_filter_applies(pct)) {
    filtered = direction_filter(full_pool, cur, pct);
    if (filtered.empty()) return false;
    p = filtered;
  }
  const bool whole_pool = p.size() == full_pool.size();  // the filter keeps order: same size, same list

  keys(cur);
  const int cur_code = code(cur);

  bool valley = false;
  if ((shape_ == Shape::full || shape_ == Shape::peak) && high_streak_ >= VALLEY_INTERVAL) {
    valley = energy_arc(set_type_, pct) >= 7.0;
  }

  std::optional<std::size_t> nxt;
  bool forced = false;
  if (zone_count_ >= config_.zone_limit) {
    auto list_of = [&](std::uint8_t bit, double limit) {
      if (indexed_ && whole_pool) return indexed_candidates(cur_code, bit, eff(cur), limit);
      std::vector<std::size_t> out;
      for (std::size_t t : p) {
        if ((relation(cur_code, code(t)) & bit) && bpm_within(t, cur, limit)) out.push_back(t);
      }
      return out;
    };
    std::vector<std::vector<std::size_t>> lists;
    const std::string& mod = config_.modulation_type;
    if (mod == "soft") {
      lists.push_back(list_of(kExtended, tol_[2]));
      lists.push_back(list_of(kModulation, tol_[3]));
    } else if (mod == "moderate") {
      lists.push_back(list_of(kExtended, tol_[2]));
    } else {
      lists.push_back(list_of(kModulation, tol_[3]));
    }
    lists.push_back(list_of(kLastResort, tol_[5]));
    for (const auto& list : lists) {
      nxt = best_with(list, cur, pct, valley, memo);
      if (nxt) break;
    }
    forced = nxt.has_value();
  }

  if (!nxt) {
    LevelTolerances tol;
    std::copy(std::begin(tol_), std::end(tol_), tol.l);
    nxt = search_with(p, cur, pct, valley, tol, memo, whole_pool);
    if (!nxt) {
      for (double& l : tol.l) l += RESCUE;
      nxt = search_with(p, cur, pct, valley, tol, memo, whole_pool);
    }
  }

  if (!nxt) {
    const double bridge_limit = tol_[5] + RESCUE;
    const double e_limit = energy_limit(arc_at(pct));
    std::vector<std::size_t> candidates;
    for (std::size_t t : p) {
      if (bpm_within(t, cur, bridge_limit) && energy_ok_with(t, cur, e_limit)) candidates.push_back(t);
    }
    if (candidates.empty()) return false;
    // Harmonic reach of each candidate within the step's pool, counted per code.
    std::vector<long long> per_code(codes_.size(), 0);
    for (std::size_t o : p) ++per_code[static_cast<std::size_t>(code(o))];
    auto connectivity = [&](std::size_t t) {
      const Code& k = keys(t);
      const int t_code = code(t);
      long long n = 0;
      for (int c : k.neighbours) n += per_code[static_cast<std::size_t>(c)];
      if (relation(t_code, t_code) & kAnyLevel) --n;  // t itself is in the pool
      return n;
    };
    std::size_t chosen = candidates.front();
    long long chosen_reach = connectivity(chosen);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const long long reach = connectivity(candidates[i]);
      if (reach > chosen_reach) {
        chosen = candidates[i];
        chosen_reach = reach;
      }
    }
    nxt = chosen;
  }

  const std::size_t next = *nxt;
  const int next_code = code(next);
  if (forced) {
    zone_count_ = 1;
  } else if (next_code == cur_code || (relation(cur_code, next_code) & kPrimary)) {
    zone_count_ += 1;
  } else {
    zone_count_ = 1;
  }
  high_streak_ = energy(next) >= HIGH_ENERGY ? high_streak_ + 1 : 0;
  if (valley) high_streak_ = 0;
  seat_next(next);
  return true;
}

RunResult OrderingRun::run(std::optional<std::size_t> first_track) {
  RunResult out;
  if (tracks_.empty()) {
    out.rejected = outliers_;
    return out;
  }
  seat_first(choose_first(first_track));
  while (step()) {
  }
  out.result = result_;
  for (std::size_t t : tracks_) {
    if (!used_[t]) out.rejected.push_back(t);
  }
  out.rejected.insert(out.rejected.end(), outliers_.begin(), outliers_.end());
  return out;
}

// The entry: one run, the retry with wider windows, the reasons.
inline HarmonicSet build_harmonic_set(std::span<const Record> tracks, std::optional<std::size_t> first_track,
                                      const SetType& set_type, const RunConfig& config) {
  HarmonicSet out;
  if (tracks.empty()) return out;
  RunResult run = OrderingRun(tracks, set_type, 0, config).run(first_track);
  const double n = static_cast<double>(tracks.size());
  if (static_cast<double>(run.rejected.size()) > RETRY_REJECTED_SHARE * n && tracks.size() >= RETRY_MIN_TRACKS) {
    RunResult retry = OrderingRun(tracks, set_type, RETRY_BPM_FLEX, config).run(first_track);
    if (retry.result.size() > run.result.size()) run = std::move(retry);
  }
  out.rejected = annotate_rejection_reasons(tracks, run.rejected, run.result, set_type);
  out.ordered = std::move(run.result);
  return out;
}

}  // namespace ordering_reference
