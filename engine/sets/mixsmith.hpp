// The harmonic set builder: orders analysed tracks greedily into a DJ set by
// Camelot compatibility (six levels, each with its own BPM window), the energy
// arc of the set type and a composite score (optional lookahead, crowd
// psychology and danceability layers), forces a modulation after a long stay
// in one harmonic zone, lets the energy breathe in micro-valleys, retries once
// with wider BPM windows, and explains every left-out track in Spanish.
//
// Track identity: a track is a position in the caller's list of records, never
// its contents. Two records with equal contents are two tracks. The builder
// returns positions for the ordered set (so the caller keeps its own objects)
// and new records, copies with "reason", for the tracks it leaves out.
//
// Nothing here validates records up front: a field the ordering needs that is
// missing or of the wrong kind ends the build with a SetBuildError at the point
// where it is first read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "key/camelot.hpp"

namespace mixsmith {

// A track record as the engine carries it (bpm, camelot, energy, ...).
using Record = nlohmann::ordered_json;

// "warmup", "full", "peak", "closing", any other text, or no value: free mode
// (no energy arc, no direction filter, plain energy-drop rule). An empty text
// is a set type for most rules but counts as none for the direction filter and
// the rejection reasons.
using SetType = std::optional<std::string>;

// Tempo constants.
inline constexpr double TEMPO_ENTRY_MIN_SECONDS = 8.0;
inline constexpr double TEMPO_EXIT_MIN_SECONDS = 12.0;
inline constexpr double TEMPO_CHANGE_MIN_RATIO = 0.05;
inline constexpr int WENDRA_BPM_FIELD_VERSION = 20;

// Fixed values of every ordering run.
inline constexpr int VALLEY_INTERVAL = 4;          // high-energy placements before a valley may come
inline constexpr double VALLEY_DIP = 2.5;          // how far a valley lowers the target energy
inline constexpr int RESCUE = 3;                   // BPM added by the rescue search and the bridge
inline constexpr double HIGH_ENERGY = 7.0;         // energy that extends the high-energy run
inline constexpr std::size_t DIRECTION_FILTER_MIN_TRACKS = 10;
inline constexpr int BPM_OUTLIER_MARGIN = 8;       // BPM margin around the set's range (reasons)
inline constexpr int RETRY_BPM_FLEX = 3;           // BPM added to every tolerance on the retry
inline constexpr double RETRY_REJECTED_SHARE = 0.4;
inline constexpr std::size_t RETRY_MIN_TRACKS = 6;
inline constexpr int LOOKAHEAD_DEPTH = 3;
inline constexpr std::size_t LOOKAHEAD_BRANCHES = 4;

// BPM tolerances of the six harmonic levels, before the run's flex.
struct LevelTolerances {
  double l[6];
};
inline constexpr LevelTolerances STRICT_TOLERANCES{{1, 1, 2, 2, 3, 4}};
inline constexpr LevelTolerances NORMAL_TOLERANCES{{2, 2, 3, 3, 5, 6}};
inline constexpr LevelTolerances FLEXIBLE_TOLERANCES{{4, 4, 6, 6, 8, 10}};

// Failures of a set build. Codes: "invalid_track" (a record, or a field the
// ordering reads, is missing or of the wrong kind), "invalid_set_config".
// There is no size limit: a whole library, crowd psychology included, is one
// build (times: bench/library_sets).
class SetBuildError : public errors::Error {
 public:
  using errors::Error::Error;
};

// The run configuration. Texts are compared exactly (case matters): a
// bpm_tolerance other than "strict"/"flexible" acts as "normal"; a
// modulation_type other than "soft"/"moderate" acts as "drastic" in the forced
// modulation, but only "drastic" itself opens level 4 of the level search.
struct RunConfig {
  bool exclude_outliers = false;
  double zone_limit = 6;
  double max_energy_drop = 3.5;
  std::string bpm_tolerance = "normal";
  std::string modulation_type = "drastic";
  bool use_crowd_psychology = false;
  bool use_danceability = false;
};

// Reads the configuration dictionary (null, or an object). Absent keys keep
// their defaults and unknown keys are ignored. exclude_outliers and the use_
// flags are reduced to their truth value (null, false, 0, "", [] and {} are
// false). zone_limit and max_energy_drop must be numbers; a text key with a
// non-text value behaves as an unrecognised text. SetBuildError
// "invalid_set_config" for a value of the wrong kind or a non-object config.
RunConfig parse_run_config(const nlohmann::ordered_json& config);

// ---- Arcs -------------------------------------------------------------------

// Target energy (1..10 scale) at position pct (0.0 start, 1.0 end) of a set of
// the given type. Only "warmup", "peak" and "closing" have their own curve;
// everything else, free mode included, gets the default three-act arc. No clamping.
double energy_arc(const SetType& set_type, double pct);
// Target danceability, same arguments.
double dance_arc(const SetType& set_type, double pct);

// ---- Tempo entry and exit ---------------------------------------------------

// (entry, exit): the tempo a track is mixed in at and the one it leaves at.
// Either both are the record's "bpm" as stored (null when absent), or both are
// positive numbers that differ by more than 5 % of the entry.
struct TempoPair {
  Record entry;
  Record exit;
  bool operator==(const TempoPair&) const = default;
};

TempoPair tempo_entry_exit(const Record& track);

// A finite number greater than zero (a boolean is not a number).
bool positive_number(const Record& value);

// bpm, bpm/2 or bpm*2, whichever is nearest ref (bpm itself on a tie, then the
// half); bpm unchanged when either is zero, false, null or empty. The result
// keeps bpm's own kind when it is bpm itself. SetBuildError for other values.
Record octave_near(const Record& bpm, const Record& ref);
double octave_near(double bpm, double ref);

// The second engine's tempo-change pair moved, both ends by one factor (1.0,
// 0.5 or 2.0, earlier on a tie), to the octave of the shown bpm.
std::pair<double, double> align_tempo_change(double entry, double exit, double bpm);

// The second engine's own pair, aligned, when the shown BPM is that engine's
// analysis (bpm_ver 20 and a tempo_change of two positive numbers).
std::optional<TempoPair> wendra_tempo_change(const Record& track, const Record& bpm);

// ---- Camelot direction score ------------------------------------------------

// Reward (0.0, -0.5, -1.5 or -2.0) for a key move that follows the direction
// of the energy arc: two steps clockwise or minor to major while it rises, two
// steps counter-clockwise or major to minor while it falls. Codes that cannot
// be read (no value, one character, no integer number part) give 0.0.
double camelot_direction_score(std::optional<std::string_view> cur_cam, std::optional<std::string_view> cand_cam,
                               const SetType& set_type, double pct);

// ---- Rejection reasons ------------------------------------------------------

// What the reasons compare a left-out track with: the smallest and largest
// non-zero bpm of the set (numbers that keep their int/real kind, 0 when the
// set has none) and the set's Camelot codes ("" for a track without one).
struct SetContext {
  Record min_bpm = 0;
  Record max_bpm = 0;
  std::set<std::string> camelots;
};

SetContext set_context(std::span<const Record> tracks, std::span<const std::size_t> ordered);

// The Spanish sentence that says why one track was left out of the set.
std::string classify_rejection(const Record& track, const SetContext& set, const SetType& set_type);

struct RejectedTrack {
  std::size_t index;  // position of the source record in the caller's list
  Record record;      // a copy of that record with "reason" set
};

// Copies of the rejected records (positions into `tracks`) with "reason", in
// the order of `rejected`. With an empty set every reason is "No se pudo
// construir el set base".
std::vector<RejectedTrack> annotate_rejection_reasons(std::span<const Record> tracks,
                                                      std::span<const std::size_t> rejected,
                                                      std::span<const std::size_t> ordered, const SetType& set_type);

// ---- The ordering run -------------------------------------------------------

struct RunResult {
  std::vector<std::size_t> result;    // positions in set order
  std::vector<std::size_t> rejected;  // positions left over (input order), then the BPM outliers
};

// One ordering run over the caller's records (never copied or changed; they
// must outlive the run). Its operations are public so that each rule can be
// exercised on its own; every track argument is a position in the caller's
// list and must belong to the run's tracks.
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
  // The options of cur among the unplaced tracks at position pct, as the
  // crowd score's lookahead shares them within a step: how many (counted up
  // to RANKED_OPTIONS, which is all that any caller tells apart) and the
  // best RANKED_OPTIONS by (base score, track), best first.
  static constexpr std::size_t RANKED_OPTIONS = LOOKAHEAD_BRANCHES + LOOKAHEAD_DEPTH + 1;
  struct RankedOptions {
    std::size_t count;
    std::vector<std::pair<double, std::size_t>> best;
  };
  RankedOptions ranked_options(std::size_t cur, double pct) const;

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
  // What the crowd score reads of the last placed tracks (up to four).
  struct Recent {
    std::size_t n = 0;
    int high = 0;        // with energy >= 7.5
    int code[3] = {};    // the last three: camelot (-1 for none), energy bucket, effective exit tempo
    int bucket[3] = {};
    double eff[3] = {};
  };
  Recent recent_tracks() const;
  // The crowd score's terms in their order, given the lookahead penalty `la`
  // and the number of future options (`any_after`: tracks remain after t).
  double crowd_terms(std::size_t t, std::size_t current, double pct, bool valley, double la,
                     std::size_t future_count, bool any_after, const Recent& recent) const;
  // `by_track`: equal scores go to the lower track position rather than to
  // the earlier candidate (the same for a list in pool order, so a list made
  // from the index need not be sorted).
  std::optional<std::size_t> best_with(std::span<const std::size_t> candidates, std::size_t current, double pct,
                                       bool valley, Memo& memo, bool by_track = false) const;
  // best_with for the crowd score on clean values: every candidate's score
  // bounded below by its score with no lookahead penalty and a way out; the
  // lookahead is computed only where that bound can still win.
  std::size_t best_by_bound(std::span<const std::size_t> pool, std::size_t current, double pct, const Arc& a,
                            bool valley, Memo& memo, bool by_track) const;
  // `whole_pool`: p is the pool itself, so the tempo index may stand for it.
  // The direction filter's test of one candidate at a step (a branch of it
  // applies): the cap on how much faster it may be, then its energy.
  struct DirectionTest {
    bool bpm_cap;       // false: the late peak's energy floor alone
    double max_rel;     // eff(cur) + the branch's step
    double energy_cap;  // highest energy (with bpm_cap), else the lowest
  };
  DirectionTest direction_test(std::size_t cur, double pct) const;
  bool passes(const DirectionTest& d, std::size_t t, std::size_t cur) const;
  // `direction`: the direction filter's test, where the index stands for
  // the filtered pool (each list from the index keeps the tracks that pass).
  std::optional<std::size_t> search_with(std::span<const std::size_t> p, std::size_t cur, double pct, bool valley,
                                         const LevelTolerances& tol, Memo& memo, bool whole_pool = false,
                                         const DirectionTest* direction = nullptr) const;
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
  // tempo, moved to the octave nearest `ref`, lies within `limit` of it (what
  // a scan of the whole pool would list), in no particular order.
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

  // ranked_options as the memo keeps it; the count may go beyond kRanked.
  static constexpr std::size_t kRanked = RANKED_OPTIONS;
  struct Ranked {
    std::size_t count = 0;
    std::size_t n_top = 0;
    std::pair<double, std::size_t> top[kRanked];
  };
  // The same from the bands (below); false when cur's tempo is too low for
  // the three octave windows to be apart, and the caller scans the pool.
  bool rank_from_bands(std::size_t cur, double pct, Ranked& r) const;
  void rank_pool(std::size_t cur, double pct, Ranked& r) const;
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
  std::vector<std::size_t> tracks_;  // ascending positions: the caller's order is pool order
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
  // Every track has a numeric energy too: the direction filter cannot fail,
  // so the tempo index may stand for the filtered pool.
  bool filter_indexed_ = false;
  // Bands: the unplaced tracks of each code by energy band (one band in free
  // mode, whose score does not favour an energy), each sorted by (entry
  // tempo, energy, track). A lookahead node's best options lie near its
  // tempo (or its half or double) in the bands near the target energy, and
  // tracks with equal fields sit side by side, so a ranking visits a few of
  // them instead of the pool. Used only when every value the crowd score
  // reads is a finite number (`ranked_`): then nothing in a step can fail,
  // and candidates may be scored in any order.
  struct BandEntry {
    double entry;
    double energy;
    std::size_t t;
  };
  struct Band {
    double lo_e = 0, hi_e = 0;          // lowest and highest energy of its tracks
    double lo_entry = 0, hi_entry = 0;  // lowest and highest entry tempo
    std::vector<BandEntry> list;
  };
  bool ranked_ = false;
  std::vector<std::vector<Band>> bands_;  // by code, in increasing energy
  std::vector<std::uint32_t> band_of_;    // by track position: its band within its code
  void build_bands();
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

// ---- Entry ------------------------------------------------------------------

struct HarmonicSet {
  std::vector<std::size_t> ordered;     // positions in the caller's list, in set order
  std::vector<RejectedTrack> rejected;  // every other track, with its reason
};

// Orders `tracks` into a set. `first_track` is the position of the record to
// open the set with (see find_track for a record given by contents). When the
// first run leaves out more than 40 % of six or more tracks, a second run with
// every BPM tolerance 3 BPM wider replaces it if it places more tracks. Every
// position ends in exactly one of the two lists.
HarmonicSet build_harmonic_set(std::span<const Record> tracks, std::optional<std::size_t> first_track = std::nullopt,
                               const SetType& set_type = std::string("full"), const RunConfig& config = {});

// The position of the first record of `tracks` equal to `record`; no value
// for null, an empty record, or a record that is not in the list.
std::optional<std::size_t> find_track(std::span<const Record> tracks, const Record& record);

namespace testing {
// Makes every ordering run started while it lives scan whole pools instead
// of using its tempo index: the plain reference the index is checked against.
class ScopedFullScan {
 public:
  ScopedFullScan();
  ~ScopedFullScan();
  ScopedFullScan(const ScopedFullScan&) = delete;
  ScopedFullScan& operator=(const ScopedFullScan&) = delete;
};
}  // namespace testing

}  // namespace mixsmith
