/*
 * Exercises the set builder from its smallest parts up to complete builds: energy and dance
 * targets, tempo entry and exit, level search, scoring, lookahead, rejection reasons and the final
 * ordering. Tests of a single step seat tracks in an OrderingRun before asking it anything that
 * depends on the set so far, and the Seated helper does this for the crowd and layer tests.
 * Candidate scores are costs, so the lowest wins, while the score that picks the opening track is
 * a merit and the highest wins. The closing tests use seeded random libraries, on which a fast run
 * must agree exactly with a full scan or a reference run.
 */
#include "sets/mixsmith.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "sets/ordering_reference_test_support.hpp"

namespace {

using mixsmith::OrderingRun;
using mixsmith::Record;
using mixsmith::RunConfig;
using mixsmith::SetType;

using Idx = std::vector<std::size_t>;

// The numbers are stored as doubles, which shows in the output: a tempo of 150 made here prints as
// "150.0" in a rejection sentence. Tests that expect "150" build their record by hand with an
// integer. The key order bpm, camelot, energy also matters where a whole record is compared as
// text.
Record trk(const std::string& cam, double bpm, double energy) {
  return Record{{"bpm", bpm}, {"camelot", cam}, {"energy", energy}};
}

// Free mode is the absence of a type, which differs from an unrecognised name such as "libre".
// Both share the default energy arc, but only free mode drops the arc fit from the base score and
// keeps the plain energy limit to the end.
const SetType kFree = std::nullopt;

SetType st(const char* s) { return std::string(s); }

// ---- Arcs -------------------------------------------------------------------

TEST(Arcs, EnergyTargets) {
  struct Case {
    SetType type;
    double pct;
    double want;
  };
  // The default arc is linear between 4.0 at 0, 6.0 at 0.15, 8.5 at 0.45, 9.5 at 0.8 and 5.0 at 1.
  // At 0.5 that gives 8.5 + 1.0 * 0.05 / 0.35 = 8.642857. Positions outside 0..1 extend the outer
  // segments instead of being clamped: 1.2 gives 5.0 - 22.5 * 0.2 = 0.5. Type names are matched
  // with their case, so "Warmup" and "PEAK" get the default arc.
  const Case cases[] = {
      {st("full"), 0.0, 4.0},   {st("full"), 0.15, 6.0},           {st("full"), 0.3, 7.25},
      {st("full"), 0.45, 8.5},  {st("full"), 0.5, 8.642857142857142}, {st("full"), 0.8, 9.5},
      {st("full"), 1.2, 0.5},   {st("full"), -0.15, 2.0},          {kFree, 0.45, 8.5},
      {st("libre"), 0.45, 8.5}, {st("Warmup"), 0.45, 8.5},         {st("PEAK"), 0.45, 8.5},
      {st("warmup"), 0.0, 3.0}, {st("warmup"), 0.5, 5.0},          {st("warmup"), 1.0, 7.0},
      {st("peak"), 0.0, 7.5},   {st("peak"), 1.0, 9.5},            {st("closing"), 0.0, 7.5},
      {st("closing"), 0.5, 5.25}, {st("closing"), 1.0, 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(mixsmith::energy_arc(c.type, c.pct), c.want, 1e-9) << c.type.value_or("none") << " " << c.pct;
  }
  // Evaluated in the order of its parentheses, the default arc ends just above 5.
  EXPECT_EQ(mixsmith::energy_arc(st("full"), 1.0), 5.000000000000001);
}

// The default dance arc rises to 7.0 at 0.15 and 8.0 at 0.8, then falls to 6.5. At 0.5 it is 7.0 +
// 0.35 / 0.65 = 7.538462, written to six decimals, hence the wider tolerance here. A peak set
// keeps one flat target of 7.5.
TEST(Arcs, DanceTargets) {
  struct Case {
    SetType type;
    double pct;
    double want;
  };
  const Case cases[] = {
      {st("peak"), 0.0, 7.5},  {st("peak"), 0.63, 7.5},   {kFree, 0.0, 5.5},         {kFree, 0.15, 7.0},
      {kFree, 0.5, 7.538462},  {kFree, 0.8, 8.0},         {st("full"), 1.0, 6.5},    {st("warmup"), 0.0, 5.0},
      {st("warmup"), 1.0, 7.0}, {st("closing"), 0.0, 7.5}, {st("closing"), 1.0, 5.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(mixsmith::dance_arc(c.type, c.pct), c.want, 1e-6) << c.type.value_or("none") << " " << c.pct;
  }
}

// ---- Tempo entry and exit ---------------------------------------------------

Record categorical(const Record& result_bpm, const Record& sections) {
  return Record{{"result", {{"bpm", result_bpm}, {"grid_mode", {{"stable_sections", sections}}}}}};
}

// Each pair is duration first, then tempo. Starting from an explicit array keeps the result an
// array even without pairs, where a default Record would be null.
Record sections(std::initializer_list<std::pair<double, double>> s) {
  Record out = Record::array();
  for (auto [d, b] : s) out.push_back(Record{{"duration", d}, {"bpm", b}});
  return out;
}

TEST(TempoEntryExit, Cases) {
  // The version is a Record and not an int so that cases can pass 20.0 or the text "20": the real
  // number is accepted as the current version, the text is not.
  auto wendra = [](Record bpm, Record pair, Record ver = 20) {
    return Record{{"bpm", bpm}, {"bpm_source", "audio"}, {"bpm_ver", ver}, {"tempo_change", pair}};
  };
  auto cat_track = [](Record bpm, Record cat) {
    return Record{{"bpm", bpm}, {"bpm_source", "audio"}, {"categorical", cat}};
  };
  // Four sections of changing tempo whose expected result is an entry at 100, the tempo of the
  // second section, and an exit at 128. The opening 90 and the closing 64.5 set neither end.
  const Record changing_cat = categorical(128.0, sections({{6, 90}, {9, 100}, {30, 128}, {10, 64.5}}));
  struct Case {
    const char* name;
    Record track;
    Record entry;
    Record exit;
  };
  // One octave factor, chosen so that the exit comes nearest the track's bpm, moves both ends of a
  // tempo change. With bpm 75 the pair 98 to 150 is halved to 49 and 75; with bpm 100 the pair 196
  // to 300 becomes 98 and 150. A change has to reach 5 percent in either direction, so 100 to 105
  // counts and 100 to 104.9 does not. A rejected change returns the bpm field itself for both
  // ends, with its number type intact.
  const Case cases[] = {
      {"library source", Record{{"bpm", 150}, {"bpm_source", "rekordbox-master"}, {"bpm_ver", 20},
                                {"tempo_change", {98, 150}}}, 150, 150},
      {"manual source", Record{{"bpm", 150}, {"bpm_source", "manual"}, {"bpm_ver", 20}, {"tempo_change", {98, 150}}},
       150, 150},
      {"no bpm", Record{{"bpm_source", "audio"}}, nullptr, nullptr},
      {"zero bpm", Record{{"bpm", 0}, {"bpm_source", "audio"}}, 0, 0},
      {"reviewed", Record{{"bpm", 150}, {"bpm_source", "audio"}, {"bpm_review", {{"originalBpm", 75}}},
                          {"bpm_ver", 20}, {"tempo_change", {98, 150}}}, 150, 150},
      {"wendra", wendra(150, {98, 150}), 98.0, 150.0},
      {"wendra half", wendra(75, {98, 150}), 49.0, 75.0},
      {"wendra double", wendra(100, {196, 300}), 98.0, 150.0},
      {"wendra 20.0", wendra(150, {98, 150}, 20.0), 98.0, 150.0},
      {"wendra text version", wendra(150, {98, 150}, "20"), 150, 150},
      {"wendra old version", wendra(150, {98, 150}, 12), 150, 150},
      {"wendra 5 % up", wendra(100, {100, 105}), 100.0, 105.0},
      {"wendra 5 % down", wendra(100, {100, 95}), 100.0, 95.0},
      {"wendra within 5 %", wendra(100, {100, 104.9}), 100, 100},
      {"flat wendra hides categorical",
       [&] {
         // The pair 120 to 124 is well formed but differs by less than 5 percent. It still settles
         // the question: the categorical data, which alone would give 100 and 128, is not
         // consulted.
         Record t = wendra(128, {120, 124});
         t["categorical"] = changing_cat;
         return t;
       }(),
       128, 128},
      {"bad wendra pair falls to categorical",
       [&] {
         // An array with a single tempo is no usable pair, so here, unlike in the flat case, the
         // lookup moves on to the categorical data.
         Record t = wendra(128, {98});
         t["categorical"] = changing_cat;
         return t;
       }(),
       100.0, 128.0},
      {"wendra pair with a boolean", wendra(128, {true, 150}), 128, 128},
      {"categorical", cat_track(128, changing_cat), 100.0, 128.0},
      {"categorical octave exit", cat_track(128, categorical(128.0, sections({{20, 100}, {40, 256}}))), 100.0, 128.0},
      {"categorical other bpm", cat_track(128, categorical(128.0000002, sections({{20, 100}, {40, 256}}))), 128, 128},
      {"categorical no sections", cat_track(128, categorical(128.0, Record::array())), 128, 128},
      {"categorical zero duration", cat_track(128, categorical(128.0, sections({{0, 100}, {40, 256}}))), 128, 128},
      {"categorical bad section", cat_track(128, categorical(128.0, Record{5, {{"duration", 40}, {"bpm", 90}}})), 128,
       128},
      {"categorical short sections", cat_track(128, categorical(128.0, sections({{10, 100}, {10, 140}}))), 128, 128},
  };
  for (const auto& c : cases) {
    auto pair = mixsmith::tempo_entry_exit(c.track);
    // Comparing the dumped text tells 150 from 150.0, which JSON equality would treat as the same
    // number. It therefore also checks that an untouched bpm keeps its integer form while a
    // computed end is a real number, and that a missing bpm yields null.
    EXPECT_EQ(pair.entry.dump(), c.entry.dump()) << c.name;
    EXPECT_EQ(pair.exit.dump(), c.exit.dump()) << c.name;
  }
}

TEST(TempoEntryExit, Helpers) {
  // The candidates are half, equal and double tempo. Against 98, the tempos 75, 150 and 300 lie
  // 23, 52 and 202 away, so 75 wins. It is a computed value and prints as a real number, whereas a
  // tempo that is kept prints as it was given.
  EXPECT_EQ(mixsmith::octave_near(Record(150), Record(98)).dump(), "75.0");
  EXPECT_EQ(mixsmith::octave_near(Record(100), Record(75)).dump(), "100");  // tie with 50.0 keeps bpm
  EXPECT_EQ(mixsmith::octave_near(Record(0), Record(120)).dump(), "0");
  EXPECT_EQ(mixsmith::octave_near(Record(120), Record()).dump(), "120");
  EXPECT_EQ(mixsmith::octave_near(80.0, 120.0), 80.0);  // 80 and 160 both 40 away

  for (const Record& yes : {Record(1), Record(0.5)}) EXPECT_TRUE(mixsmith::positive_number(yes)) << yes;
  // A boolean must be refused by its type, because as a number true would be 1 and pass. Infinity
  // and NaN are refused too, so that a positive number can be divided and compared without special
  // cases.
  for (const Record& no : {Record(true), Record(0), Record(-3), Record(std::numeric_limits<double>::infinity()),
                           Record(std::nan("")), Record("120"), Record()}) {
    EXPECT_FALSE(mixsmith::positive_number(no)) << no;
  }

  // With bpm 150 an exit of 100 and its double 200 are both 50 away, and the tie leaves the pair
  // alone. In the next call the exit 160 halves to 80 and takes the entry down with it, from 40 to
  // 20, although 40 doubled would have matched the bpm by itself.
  EXPECT_EQ(mixsmith::align_tempo_change(100.0, 100.0, 150), std::make_pair(100.0, 100.0));
  EXPECT_EQ(mixsmith::align_tempo_change(40.0, 160.0, 80), std::make_pair(20.0, 80.0));
}

// ---- Camelot direction score ------------------------------------------------

TEST(CamelotDirectionScore, Cases) {
  struct Case {
    std::optional<std::string_view> cur, cand;
    SetType type;
    double pct;
    double want;
  };
  // Negative results are bonuses. Key numbers wrap at 12, so 11A to 1A is a step of +2 and earns
  // the same 1.5 as 8A to 10A would at that point, and 1A to 11A is the matching step of -2 late
  // in the set. The same move earns nothing in the wrong phase or the wrong type of set. Letter
  // case and leading space are tolerated, while a code that can't be read, such as "?" or "8.5A",
  // scores 0 and raises no error.
  const Case cases[] = {
      {"8A", "10B", st("full"), 0.3, -2.0},  {"8A", "10B", st("full"), 0.6, 0.0},
      {"10B", "8A", st("full"), 0.9, -2.0},  {"8B", "6A", st("closing"), 0.5, -2.0},
      {"11A", "1A", st("full"), 0.3, -1.5},  {"1A", "11A", st("full"), 0.9, -1.5},
      {"8a", "8b", st("full"), 0.2, -0.5},   {"8A", "10B", st("peak"), 0.3, 0.0},
      {"8A", "10A", st("warmup"), 0.6, -1.5}, {"8A", "10A", st("warmup"), 0.5, 0.0},
      {"8A", "10A", st("full"), 0.9, 0.0},   {"10A", "8A", st("full"), 0.3, 0.0},
      {std::nullopt, "8A", st("full"), 0.3, 0.0}, {"?", "10A", st("full"), 0.3, 0.0},
      {"8.5A", "10A", st("full"), 0.3, 0.0}, {" 8A", "10A", st("full"), 0.3, -1.5},
      {"8A", "10B", kFree, 0.3, -2.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mixsmith::camelot_direction_score(c.cur, c.cand, c.type, c.pct), c.want)
        << c.cur.value_or("none") << " -> " << c.cand.value_or("none") << " at " << c.pct;
  }
}

// ---- Configuration ----------------------------------------------------------

TEST(RunConfiguration, ParsesLikeTheDictionary) {
  // Compares field by field, so a setting added to RunConfig goes unnoticed by the default checks
  // below until it is added here as well.
  auto same_run = [](const RunConfig& a, const RunConfig& b) {
    return a.exclude_outliers == b.exclude_outliers && a.zone_limit == b.zone_limit &&
           a.max_energy_drop == b.max_energy_drop && a.bpm_tolerance == b.bpm_tolerance &&
           a.modulation_type == b.modulation_type && a.use_crowd_psychology == b.use_crowd_psychology &&
           a.use_danceability == b.use_danceability;
  };
  const RunConfig defaults;
  EXPECT_TRUE(same_run(mixsmith::parse_run_config(Record()), defaults));
  EXPECT_TRUE(same_run(mixsmith::parse_run_config(Record::object()), defaults));
  // Keys are matched exactly: "zoneLimit" is unknown and ignored like "other", and the zone limit
  // keeps its default.
  EXPECT_TRUE(same_run(mixsmith::parse_run_config(Record{{"zoneLimit", 2}, {"other", "x"}}), defaults));

  // Switches are read by truthiness, so the number 1 and the text "yes" turn one on and 0 turns it
  // off. Numeric limits are stricter, as the failing inputs further down show.
  auto c = mixsmith::parse_run_config(Record{{"zone_limit", 4}, {"max_energy_drop", 2}, {"bpm_tolerance", "flexible"},
                                             {"modulation_type", 7}, {"use_danceability", 1},
                                             {"use_crowd_psychology", "yes"}, {"exclude_outliers", ""}});
  EXPECT_EQ(c.zone_limit, 4);
  EXPECT_EQ(c.max_energy_drop, 2);
  EXPECT_EQ(c.bpm_tolerance, "flexible");
  EXPECT_EQ(c.modulation_type, "");  // a non-text value is an unrecognised type
  EXPECT_TRUE(c.use_danceability);
  EXPECT_TRUE(c.use_crowd_psychology);
  EXPECT_FALSE(c.exclude_outliers);
  EXPECT_FALSE(mixsmith::parse_run_config(Record{{"use_danceability", 0}}).use_danceability);

  // A limit given as text or as null is an error, not a request for the default, and so is a
  // configuration that is a list instead of an object. The explicit failure after the call catches
  // a parse that returns normally.
  for (const Record& bad : {Record{{"zone_limit", "6"}}, Record{{"max_energy_drop", nullptr}}, Record{1, 2}}) {
    try {
      mixsmith::parse_run_config(bad);
      ADD_FAILURE() << bad;
    } catch (const mixsmith::SetBuildError& e) {
      EXPECT_EQ(e.code(), "invalid_set_config");
    }
  }
}

TEST(RunConfiguration, LevelTolerances) {
  const std::vector<Record> tracks{trk("8A", 128, 5)};
  struct Case {
    const char* tolerance;
    double flex;
    std::array<double, 6> want;
  };
  // The extra flex is added to each level after the tolerance name has chosen the row: "normal" 2,
  // 2, 3, 3, 5, 6 with flex 3 becomes 5, 5, 6, 6, 8, 9. "Strict" with a capital is not recognised
  // and gets the normal row.
  const Case cases[] = {
      {"strict", 0, {1, 1, 2, 2, 3, 4}},   {"normal", 0, {2, 2, 3, 3, 5, 6}}, {"Strict", 0, {2, 2, 3, 3, 5, 6}},
      {"flexible", 0, {4, 4, 6, 6, 8, 10}}, {"normal", 3, {5, 5, 6, 6, 8, 9}},
  };
  for (const auto& c : cases) {
    RunConfig cfg;
    cfg.bpm_tolerance = c.tolerance;
    OrderingRun run(tracks, kFree, c.flex, cfg);
    // Levels count from 1 while the array counts from 0, hence the offset.
    for (int l = 1; l <= 6; ++l) EXPECT_EQ(run.tolerance(l), c.want[l - 1]) << c.tolerance << " L" << l;
  }
}

// ---- Transition tests -------------------------------------------------------

TEST(TransitionTests, TempoWindowsAcrossOctaves) {
  const std::vector<Record> tracks{trk("8A", 128, 7), trk("8A", 130, 7), trk("8A", 130.5, 7),
                                   trk("8A", 64, 7),  trk("8A", 0, 7),   trk("8A", 80, 7),
                                   trk("8A", 120, 7), trk("8A", 1.5, 7)};
  OrderingRun run(tracks, kFree);
  EXPECT_TRUE(run.bpm_within(1, 0, 2));  // inclusive bound
  EXPECT_FALSE(run.bpm_within(2, 0, 2));
  // Tempo is compared in the octave of the candidate that lies nearest the current track. The 64
  // BPM track counts as 128 beside track 0, so it passes even a window of width zero.
  EXPECT_EQ(run.rel(3, 0), 128.0);
  EXPECT_TRUE(run.bpm_within(3, 0, 0));
  EXPECT_EQ(run.rel(5, 6), 80.0);  // exactly between two octaves: its own tempo
  EXPECT_EQ(run.rel(4, 0), 0.0);
  EXPECT_FALSE(run.bpm_within(4, 0, 127));
  EXPECT_TRUE(run.bpm_within(4, 7, 2));  // entry 0 passes only near a tempo of 0

  // The first track has factor 1; a half-time track mixed in at double time
  // leaves the set at double its exit tempo.
  run.seat_first(0);
  EXPECT_EQ(run.eff(0), 128.0);
  run.seat_next(3);
  // The factor is fixed when a track is seated, against the tempo at which the previous track
  // leaves the set. 64 after 128 plays at double time, so the next candidate is measured against
  // 128 and not 64.
  EXPECT_EQ(run.mixed_factor(3), 2.0);
  EXPECT_EQ(run.eff(3), 128.0);
  run.seat_next(4);
  // A tempo of 0 has no octave to shift to, so its factor stays 1.
  EXPECT_EQ(run.mixed_factor(4), 1.0);
}

TEST(TransitionTests, EnergyDrop) {
  const std::vector<Record> tracks{trk("8A", 128, 8.3), trk("8A", 128, 4.8), trk("8A", 128, 4.7),
                                   trk("8A", 128, 9.0), trk("8A", 128, 4.5)};
  // With a limit of zero a drop of any size is too much, which makes the passing row prove that a
  // rise from 8.3 to 9.0 is not measured against the limit at all.
  RunConfig zero_drop;
  zero_drop.max_energy_drop = 0;
  struct Case {
    SetType type;
    RunConfig cfg;
    std::size_t t, cur;
    double pct;
    bool want;
  };
  // The default limit is 3.5: 8.3 to 4.8 is accepted and 8.3 to 4.7, a drop of 3.6, is not. Stored
  // as doubles, 8.3 - 4.8 comes out slightly above 3.5, so without rounding the first row would
  // fail. The drop of 4.5 from 9.0 is refused under the plain limit and first accepted between
  // 0.81 and 0.82 of the default arc, just after its summit at 0.8.
  const Case cases[] = {
      {kFree, {}, 1, 0, 0.5, true},             // 3.5 after rounding the noise away
      {st("full"), {}, 1, 0, 0.5, true},        {kFree, {}, 2, 0, 0.5, false},
      {kFree, zero_drop, 3, 0, 0.5, true},      // a rise always passes
      {kFree, {}, 4, 3, 0.95, false},           // free mode: the plain limit everywhere
      {st("full"), {}, 4, 3, 0.95, true},       // the default arc falls steeply: limit 5.0
      {st("full"), {}, 4, 3, 0.81, false},      {st("full"), {}, 4, 3, 0.82, true},
      {st("libre"), {}, 4, 3, 0.95, true},      {st("closing"), {}, 4, 3, 0.95, false},
      {st("warmup"), {}, 4, 3, 0.95, false},
  };
  for (const auto& c : cases) {
    OrderingRun run(tracks, c.type, 0, c.cfg);
    EXPECT_EQ(run.energy_ok(c.t, c.cur, c.pct), c.want)
        << c.type.value_or("none") << " " << c.t << " after " << c.cur << " at " << c.pct;
  }
}

// ---- Candidate scoring ------------------------------------------------------

TEST(CandidateScoring, BaseScore) {
  const std::vector<Record> tracks{trk("8A", 124, 7),  trk("9A", 126, 8),    trk("8A", 124, 8),
                                   trk("8A", 124, 6.5), trk("8A", 124, 4.5), trk("8A", 120, 7),
                                   trk("8A", 128, 7.5), trk("8A", 128, 6)};
  // Worked example: full set at 0.5, 8A at 124 -> 9A at 126.
  EXPECT_NEAR(OrderingRun(tracks, st("full")).base_score(1, 0, 0.5), 2.764286, 1e-6);

  struct Case {
    SetType type;
    std::size_t t, cur;
    double pct;
    bool valley;
    double want;
  };
  const double fit_half = 1.5 * std::fabs(6.5 - mixsmith::energy_arc(st("full"), 0.5));
  // A drop is free up to 1.5 points, and in free mode each point beyond that costs 0.5: 8.0 to 4.5
  // gives (3.5 - 1.5) * 0.5 = 1.0. Typed sets add 1.5 per point of distance from the energy arc. A
  // valley lowers the target by 2.5, never below 3.0, so a calm track that would normally be
  // penalised becomes the best fit.
  const Case cases[] = {
      {kFree, 3, 2, 0.5, false, 0.0},       // a drop of exactly 1.5 adds nothing
      {kFree, 4, 2, 0.5, false, 1.0},       // 3.5 adds 1.0 in free mode
      {kFree, 4, 2, 0.5, true, 1.0},        // valley means nothing in free mode
      {st("full"), 3, 2, 0.5, false, fit_half},
      {st("closing"), 5, 0, 0.5, false, 4.0 + 1.5 * std::fabs(7 - 5.25) - 0.2},  // slower: rewarded when closing
      {st("warmup"), 5, 0, 0.5, false, 4.0 + 1.5 * 2.0},                         // not in a warm-up
      {st("peak"), 7, 6, 0.5, true, 0.0},   // valley: target 8.5 - 2.5 = 6.0
      {st("peak"), 7, 6, 0.5, false, 1.5 * 2.5},
      {st("warmup"), 2, 0, 0.0, true, 1.5 * 5.0},  // valley target 3.0 - 2.5 floors at 3.0
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(OrderingRun(tracks, c.type).base_score(c.t, c.cur, c.pct, c.valley), c.want, 1e-9)
        << c.type.value_or("none") << " " << c.t << " after " << c.cur;
  }
  // A 3.5 drop with a set type adds 0.8 on top of the fit.
  OrderingRun full(tracks, st("full"));
  // Subtracting the fit isolates the cost of the drop. It is (3.5 - 1.5) * 0.4 = 0.8 here, against
  // 1.0 for the same drop in free mode.
  EXPECT_NEAR(full.base_score(4, 2, 0.5) - 1.5 * std::fabs(4.5 - mixsmith::energy_arc(st("full"), 0.5)), 0.8, 1e-9);
}

TEST(CandidateScoring, FirstTrackMeasures) {
  const std::vector<Record> tracks{
      trk("8A", 128, 4),   trk("9A", 64, 3),    trk("7A", 133, 1.5), trk("8B", 133.1, 6.5),
      trk("8A", 128, 5),   trk("3A", 128, 5),   trk("10A", 126, 5),  trk("12A", 300, 5),
  };
  OrderingRun run(tracks, st("full"));
  EXPECT_EQ(run.count_neighbors(0), 3);  // 9A at half time, 7A exactly 5 away, 10A; not 8B (5.1), 8A, 3A, 12A
  EXPECT_EQ(run.count_neighbors(1), 4);  // 128 counts for a 64-BPM track (8A twice, 7A, 10A)
  // The opening window of a full set runs from 4 to 6. A track inside it earns 5 points, and each
  // point of energy outside takes 2 off, never going below zero: energy 3 gives 5 - 2 = 3, energy
  // 6.5 gives 5 - 1 = 4 and energy 1.5 gives 0. The number of neighbours is added to that.
  EXPECT_EQ(run.first_score(0), 3 + 5.0);   // energy on the window's edge
  EXPECT_EQ(run.first_score(1), 4 + 3.0);   // 1.0 below the window
  EXPECT_EQ(run.first_score(3), 0 + 4.0);   // 0.5 above
  EXPECT_EQ(run.first_score(2), 3 + 0.0);   // 2.5 below: nothing
  // Reach in a pool: the last-resort 12A counts at any tempo, the same key never.
  EXPECT_EQ(run.pool_connectivity(0, Idx{0, 1, 2, 3, 4, 5, 6, 7}), 6);
}

// ---- Level search and direction filter --------------------------------------

TEST(LevelSearch, FirstLevelWithACandidateDecides) {
  const std::vector<Record> tracks{trk("8A", 128, 7), trk("8A", 131, 7), trk("9A", 132, 7), trk("9A", 130, 9.9),
                                   trk("10A", 128, 8.5), trk("3A", 128, 7)};
  OrderingRun run(tracks, st("full"));
  const auto& normal = mixsmith::NORMAL_TOLERANCES;
  // Same key 3 away misses level 1; 9A 4 away is taken at level 5.
  EXPECT_EQ(run.search_levels(Idx{1, 2}, 0, 0.5, false, normal), 2u);
  // A level-2 candidate wins over a better-scoring level-3 one.
  EXPECT_GT(run.base_score(3, 0, 0.5), run.base_score(4, 0, 0.5));
  // Track 4 comes first in the list and has an energy of 8.5, close to the target, but a lower
  // level that finds anything ends the search before higher levels are looked at.
  EXPECT_EQ(run.search_levels(Idx{4, 3}, 0, 0.5, false, normal), 3u);
  EXPECT_EQ(run.search_levels(Idx{}, 0, 0.5, false, normal), std::nullopt);

  // The modulation codes count only for "drastic".
  EXPECT_EQ(run.search_levels(Idx{5}, 0, 0.5, false, normal), 5u);
  // Matching is exact, so "Drastic" loses the modulation codes just as "soft" and "moderate" do.
  // The search then reports no candidate instead of falling back to one.
  for (const char* type : {"soft", "moderate", "Drastic"}) {
    RunConfig cfg;
    cfg.modulation_type = type;
    EXPECT_EQ(OrderingRun(tracks, st("full"), 0, cfg).search_levels(Idx{5}, 0, 0.5, false, normal), std::nullopt)
        << type;
  }
}

TEST(DirectionFilter, Branches) {
  const std::vector<Record> tracks{trk("8A", 120, 7), trk("8A", 125, 5), trk("8A", 110, 5), trk("8A", 120, 8.0),
                                   trk("8A", 120, 7.75), trk("8A", 121.9, 6), trk("8A", 122.5, 6)};
  struct Case {
    SetType type;
    double pct;
    Idx want;
  };
  const Idx all{1, 2, 3, 4, 5, 6};
  // The energy bounds are the arc target plus or minus 1.5. Closing at 0.5 gives 5.25 + 1.5 =
  // 6.75, and peak at 0.86 gives 7.5 + 1.72 - 1.5 = 7.72, which keeps 8.0 and 7.75. The tempo caps
  // apply upwards only, so the 110 BPM track is never too slow. The pairs 0.5 and 0.5001 or 0.85
  // and 0.86 sit on both sides of a phase change; the bound itself belongs to the earlier phase.
  const Case cases[] = {
      {st("closing"), 0.5, {1, 2, 5, 6}},        // cap +6, energy <= 6.75
      {st("closing"), 0.5001, {2, 5, 6}},        // cap +3
      {st("warmup"), 0.5, {1, 2, 5, 6}},         // cap +8, energy <= 7.0
      {st("peak"), 0.85, all},                   // unchanged
      {st("peak"), 0.86, {3, 4}},                // energy >= 9.22 - 1.5
      {st("full"), 0.85, all},
      {st("full"), 0.86, {2, 3, 4, 5}},          // cap +2, energy <= 9.65
      {st("libre"), 0.95, all},
      {kFree, 0.95, all},
  };
  for (const auto& c : cases) {
    OrderingRun run(tracks, c.type);
    EXPECT_EQ(run.direction_filter(all, 0, c.pct), c.want) << c.type.value_or("none") << " " << c.pct;
  }
  // The filter may return nothing at all, and it does not hand back its input in that case. A
  // caller has to cope with an empty result.
  EXPECT_EQ(OrderingRun(tracks, st("peak")).direction_filter(Idx{1, 2}, 0, 0.9), Idx{});
}

// ---- Candidate choice -------------------------------------------------------

TEST(CandidateChoice, PrefersTheEnergyTestThenTheLowestScore) {
  const std::vector<Record> tracks{trk("8A", 128, 9), trk("8A", 128, 5), trk("8A", 140, 8),
                                   trk("8A", 129, 9), trk("8A", 129, 9), trk("8A", 128, 4)};
  OrderingRun run(tracks, kFree);
  EXPECT_EQ(run.best(Idx{}, 0, 0.5), std::nullopt);
  // 5 scores 1.25, 140 scores 12: the drop of 4 fails the energy test.
  EXPECT_LT(run.score(1, 0, 0.5), run.score(2, 0, 0.5));
  // Track 1 costs (4 - 1.5) * 0.5 = 1.25 and track 2 costs 12 for its 12 BPM, yet track 2 wins,
  // because the energy test divides the candidates before scores are compared.
  EXPECT_EQ(run.best(Idx{1, 2}, 0, 0.5), 2u);
  // Nobody passes: the test is waived and the lowest score wins.
  EXPECT_EQ(run.best(Idx{5, 1}, 0, 0.5), 1u);
  // Equal scores: the earlier candidate.
  EXPECT_EQ(run.best(Idx{4, 3}, 0, 0.5), 4u);
  // Together with the reversed list above, this shows that a tie is settled by position in the
  // list passed in and not by track index.
  EXPECT_EQ(run.best(Idx{3, 4}, 0, 0.5), 3u);
}

// ---- Lookahead --------------------------------------------------------------

TEST(Lookahead, DeadEndsAndContinuations) {
  const std::vector<Record> tracks{trk("8A", 128, 5), trk("9A", 134, 5), trk("2B", 128, 5), trk("3A", 128, 5),
                                   trk("2A", 128, 5)};
  OrderingRun run(tracks, kFree);
  EXPECT_EQ(run.lookahead_penalty(0, Idx{1, 2}, 0.2, 0), 0.0);
  EXPECT_EQ(run.lookahead_penalty(0, Idx{}, 0.2), 0.0);
  // A dead end costs 8 for each level of depth still to be searched. The default depth is 3, which
  // gives 24, and a depth of 1 gives 8. With depth 0, or with no tracks left to place, there is
  // nothing to miss and the penalty is 0.
  EXPECT_EQ(run.lookahead_penalty(0, Idx{4}, 0.2), 24.0);  // 2A is unreachable from 8A
  EXPECT_EQ(run.lookahead_penalty(0, Idx{4}, 0.2, 1), 8.0);
  // One successor (9A, base score 6) that itself leads nowhere: 0.15 * 6 + 16 - 0.35.
  EXPECT_NEAR(run.lookahead_penalty(0, Idx{1, 2}, 0.2), 0.9 + 16.0 - 0.35, 1e-12);
  // The same successor as the last track: nothing after it to miss.
  EXPECT_NEAR(run.lookahead_penalty(0, Idx{1}, 0.2), 0.9 - 0.35, 1e-12);
  // The modulation neighbour is an option only when the type is "drastic".
  EXPECT_EQ(run.future_options(0, Idx{3, 4, 1}, 0.2), (Idx{3, 1}));
  RunConfig soft;
  soft.modulation_type = "soft";
  // The options keep the order of the pool, so with the modulation neighbour gone only the 9A
  // track remains. The default configuration above behaves as "drastic".
  EXPECT_EQ(OrderingRun(tracks, kFree, 0, soft).future_options(0, Idx{3, 4, 1}, 0.2), (Idx{1}));
}

TEST(Lookahead, KeepsFourBranchesAndRemovesByIdentity) {
  // Six identical records: every one is an option of every other. In a
  // warm-up at energy 10 each step scores 1.5 * (10 - target).
  const std::vector<Record> tracks(6, trk("8A", 128, 10));
  OrderingRun run(tracks, st("warmup"));
  auto s = [](double pct) { return 1.5 * (10.0 - (3.0 + pct * 4.0)); };
  // Worked from the deepest step outwards. With three options left: 0.15 * 8.5 - 1.05 = 0.225. One
  // step earlier: 0.15 * 9.5 + 0.225 - 1.4 = 0.25. At the top: 0.15 * 10.5 + 0.25 - 1.4 = 0.425.
  // The relief is 0.35 per kept branch, so the fifth option at the top adds nothing beyond 4 *
  // 0.35 = 1.4.
  const double depth1 = std::max(0.0, 0.15 * s(2.0 / 6) - 0.35 * 3);
  const double depth2 = std::max(0.0, 0.15 * s(1.0 / 6) + depth1 - 1.4);
  const double want = std::max(0.0, 0.15 * s(0.0) + depth2 - 1.4);
  EXPECT_NEAR(want, 0.425, 1e-12);
  EXPECT_NEAR(run.lookahead_penalty(0, Idx{1, 2, 3, 4, 5}, 0.0), want, 1e-12);
}

// ---- Crowd psychology and danceability --------------------------------------

// A run of `placed` then `pool`, with `placed` seated in order.
struct Seated {
  // The order of these two members matters: they are initialised as declared, and run is built
  // from the vector that has just been moved into tracks.
  std::vector<Record> tracks;
  OrderingRun run;
  Seated(std::vector<Record> t, std::size_t placed, SetType type, RunConfig cfg = {})
      : tracks(std::move(t)), run(tracks, std::move(type), 0, cfg) {
    // Track 0 is seated whatever the count says, so placed is meant to be at least 1 and at most
    // the number of tracks. The tracks beyond it form the pool.
    run.seat_first(0);
    for (std::size_t i = 1; i < placed; ++i) run.seat_next(i);
  }
};

TEST(CrowdPsychology, FatigueResetAndTrappedDip) {
  // Four placed tracks at energy 8.1, one candidate left (no way out).
  auto with = [](double energy) {
    // The candidate has another key and tempo than the four placed tracks, which keeps the
    // monotony costs out of these numbers. It is also the last track, so the lookahead contributes
    // nothing.
    std::vector<Record> t(4, trk("8A", 128, 8.1));
    t.push_back(trk("3B", 124, energy));
    return t;
  };
  struct Case {
    double energy;
    bool valley;
    double want;
  };
  // The charge of 6 for having no way out applies after a reset or in a valley, not after every
  // candidate: energies 10.0 and 7.9 outside a valley also leave no track behind, and they don't
  // pay it.
  const Case cases[] = {
      {6.9, false, -1.5 + 6.0},  // reset (8.1 - 6.9 rounds to 1.2) earns 1.5, then trapped after it
      {10.0, false, 5.0},        // no relief after three high tracks
      {7.9, false, 0.0},         // a small drop gets neither
      {7.9, true, 6.0},          // a valley with no way out
  };
  for (const auto& c : cases) {
    Seated s(with(c.energy), 4, st("peak"));
    EXPECT_NEAR(s.run.crowd_psychology_score(4, 3, 0.8, c.valley), c.want, 1e-12) << c.energy;
  }
}

TEST(CrowdPsychology, WayOutWeighsTheLookahead) {
  struct Case {
    std::vector<Record> after;
    double want;
  };
  const Record same = trk("8A", 128, 5);
  // The lookahead enters with a weight of 0.65, and the number of ways out is judged separately.
  // With a single option the lookahead itself is 0, because 0.35 of relief meets no cost, so the
  // whole 3.0 comes from the narrow exit. A dead end pays both parts: 0.65 * 24 + 6 = 21.6.
  const Case cases[] = {
      {{same, same, same, same}, -0.8},        // four options, all free continuations
      {{same, same, same}, 0.0},               // three: no change
      {{same}, 3.0},                           // one option
      {{trk("2A", 128, 5)}, 0.65 * 24.0 + 6.0},  // no option: dead end
  };
  for (const auto& c : cases) {
    // The first two records are the seated track and the candidate; only the records after them
    // count as ways out.
    std::vector<Record> t{same, same};
    t.insert(t.end(), c.after.begin(), c.after.end());
    Seated s(t, 1, kFree);
    EXPECT_NEAR(s.run.crowd_psychology_score(1, 0, 0.2), c.want, 1e-12) << c.after.size();
  }
}

TEST(CrowdPsychology, MonotonyAndFreeModeStall) {
  std::vector<Record> t(5, trk("8A", 128, 5));
  Seated free(t, 4, kFree);
  // The first three amounts are the cost of monotony after several alike tracks. The last 2.0 is
  // charged in free mode only, which is why the same library under "libre" comes to 4.5.
  EXPECT_NEAR(free.run.crowd_psychology_score(4, 3, 0.8), 2.0 + 1.5 + 1.0 + 2.0, 1e-12);
  Seated full(t, 4, st("libre"));
  EXPECT_NEAR(full.run.crowd_psychology_score(4, 3, 0.8), 2.0 + 1.5 + 1.0, 1e-12);
  // Only two placed: no monotony term.
  Seated two(std::vector<Record>(3, trk("8A", 128, 5)), 2, st("libre"));
  EXPECT_NEAR(two.run.crowd_psychology_score(2, 1, 0.8), 0.0, 1e-12);
}

TEST(CrowdPsychology, ArcTension) {
  struct Case {
    SetType type;
    double pct;
    double cur_e, e;
    double want;
  };
  // The rows come in pairs on both sides of a threshold. In a full set at 0.30 an energy of 8.8
  // costs 3.0 and 8.7 costs nothing; in a warm-up the charge on 8.0 is gone at 0.85; in a closing
  // set a rise of 1.5 is charged and one of 1.4 is not. Free mode has no arc to strain against.
  const Case cases[] = {
      {st("full"), 0.10, 9.0, 9.0, 4.0},  {st("full"), 0.30, 8.8, 8.8, 3.0}, {st("full"), 0.30, 8.7, 8.7, 0.0},
      {st("warmup"), 0.80, 8.0, 8.0, 5.0}, {st("warmup"), 0.85, 8.0, 8.0, 0.0}, {st("closing"), 0.5, 6.0, 7.5, 3.0},
      {st("closing"), 0.5, 6.1, 7.6, 3.0}, {st("closing"), 0.5, 6.0, 7.4, 0.0}, {st("peak"), 0.1, 9.5, 9.5, 1.5},
      {st("peak"), 0.2, 9.5, 9.5, 0.0},   {kFree, 0.1, 9.5, 9.5, 0.0},
  };
  for (const auto& c : cases) {
    // The candidate is the last track and only one is seated, so neither lookahead nor monotony
    // can blur the amount under test.
    Seated s({trk("8A", 128, c.cur_e), trk("8A", 128, c.e)}, 1, c.type);
    EXPECT_NEAR(s.run.crowd_psychology_score(1, 0, c.pct), c.want, 1e-12)
        << c.type.value_or("none") << " " << c.pct << " " << c.e;
  }
}

Record danced(const std::string& cam, double energy, double dance) {
  Record r = trk(cam, 128, energy);
  r["danceability"] = dance;
  return r;
}

TEST(Danceability, ScoreAndCrowdLayer) {
  const std::vector<Record> tracks{danced("8A", 5, 7.5), danced("8A", 5, 5.0), danced("8A", 5, 9.0),
                                   trk("8A", 128, 5),    danced("8A", 5, 6.0), danced("8A", 3.5, 5.0)};
  OrderingRun peak(tracks, st("peak"));
  // The peak target is 7.5 and each point of distance costs 0.4. A step beyond 1.5 costs 1.2 a
  // point going down and 0.6 going up. From 7.5 to 5.0 that is 0.4 * 2.5 + 1.2 * 1.0 = 2.2. The
  // reverse step lands on the target and pays only 0.6 * 1.0. Free mode leaves out the distance,
  // so 1.2 remains.
  EXPECT_NEAR(peak.dance_score(1, 0, 0.5), 2.2, 1e-12);
  EXPECT_NEAR(peak.dance_score(0, 1, 0.5), 0.6, 1e-12);
  EXPECT_NEAR(peak.dance_score(4, 0, 0.5), 0.6, 1e-12);  // a 1.5 step is free: only the distance
  // A track without a danceability value scores exactly 0 and is neither favoured nor punished.
  EXPECT_EQ(peak.dance_score(3, 0, 0.5), 0.0);
  EXPECT_NEAR(OrderingRun(tracks, kFree).dance_score(1, 0, 0.5), 1.2, 1e-12);

  // In the crowd score, without the danceability layer: a fall beyond 1.5
  // costs 1.2 a point (0.6 after a reset), and a high danceability in the
  // middle of a peak set earns 0.3 a point above 6.
  struct Case {
    std::size_t t;
    double pct;
    bool use_danceability;
    double want;
  };
  // The fall from 7.5 to 5.0 is 1.0 beyond the free step, hence 1.2. Danceability 9.0 at the
  // middle earns 0.3 * (9.0 - 6) = 0.9, and nothing at 0.9 of the set. With the danceability layer
  // on, the term disappears from the crowd score so that it isn't charged twice.
  const Case cases[] = {
      {1, 0.3, false, 1.2},
      {5, 0.3, false, 0.6 + 6.0},  // a reset (energy 5 -> 3.5), and trapped: nothing after it
      {2, 0.5, false, -0.9},
      {2, 0.9, false, 0.0},
      {1, 0.3, true, 0.0},
  };
  for (const auto& c : cases) {
    RunConfig cfg;
    cfg.use_danceability = c.use_danceability;
    Seated s({tracks[0], tracks[c.t]}, 1, st("peak"), cfg);
    EXPECT_NEAR(s.run.crowd_psychology_score(1, 0, c.pct), c.want, 1e-12) << c.t;
  }
}

TEST(CandidateChoice, ScoreAddsTheEnabledLayers) {
  const std::vector<Record> tracks{danced("8A", 8, 7.5), danced("9A", 6, 5.0), danced("2A", 6, 5.0)};
  auto run_with = [&](bool dance, bool crowd) {
    RunConfig cfg;
    cfg.use_danceability = dance;
    cfg.use_crowd_psychology = crowd;
    return Seated(tracks, 1, st("full"), cfg);
  };
  // The single terms can be read from a run whose layers are all switched off. The switches decide
  // what score adds up, not whether dance_score and crowd_psychology_score can be computed.
  Seated plain = run_with(false, false);
  const double base = plain.run.base_score(1, 0, 0.4);
  const double dance = plain.run.dance_score(1, 0, 0.4);
  const double crowd = plain.run.crowd_psychology_score(1, 0, 0.4);
  // With a zero term the sums below would hold even if a layer were ignored, so the test stops
  // here if the sample tracks stop producing one.
  ASSERT_NE(dance, 0.0);
  ASSERT_NE(crowd, 0.0);
  EXPECT_EQ(plain.run.score(1, 0, 0.4), base);
  EXPECT_NEAR(run_with(true, false).run.score(1, 0, 0.4), base + dance, 1e-12);
  EXPECT_NEAR(run_with(false, true).run.score(1, 0, 0.4), base + crowd, 1e-12);
  // With both, the crowd score leaves its own danceability term out.
  Seated both = run_with(true, true);
  EXPECT_NEAR(both.run.score(1, 0, 0.4), base + dance + both.run.crowd_psychology_score(1, 0, 0.4), 1e-12);
  // The two crowd scores must differ, or the check above could not show that the danceability term
  // was left out.
  EXPECT_NE(both.run.crowd_psychology_score(1, 0, 0.4), crowd);
}

// ---- Rejection reasons ------------------------------------------------------

std::string reason_for(const std::vector<Record>& set, const Record& track, const SetType& type) {
  // The rejected track goes behind the set, so its index equals the size of the set and the
  // ordered indices are simply 0 to size - 1.
  std::vector<Record> all = set;
  all.push_back(track);
  Idx ordered(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) ordered[i] = i;
  const Idx rejected{set.size()};
  auto out = mixsmith::annotate_rejection_reasons(all, rejected, ordered, type);
  return out.at(0).record.at("reason").get<std::string>();
}

TEST(RejectionReasons, SpanishSentences) {
  // The two sets hold the same tempos as real numbers and as integers. The sentences quote numbers
  // in the form the record has, which gives "128.0" for one and "128" for the other.
  const std::vector<Record> real_set{trk("8A", 120.0, 6), trk("9A", 128.0, 7)};
  const std::vector<Record> int_set{Record{{"bpm", 120}, {"camelot", "8A"}, {"energy", 6}},
                                    Record{{"bpm", 128}, {"camelot", "9A"}, {"energy", 7}}};
  // A missing bpm is reported as 0 BPM and judged too low, instead of skipping the tempo test.
  Record no_bpm{{"camelot", "8A"}, {"energy", 6}};
  struct Case {
    const std::vector<Record>* set;
    Record track;
    SetType type;
    std::string want;
  };
  // The tempo is first moved to the octave of the set: 64 counts as 128 and raises no tempo
  // complaint, while 68 counts as 136 and the sentence quotes the shifted value. With the set
  // ending at 128, tempos of 134 and 136 are on the edge and 137 is too high. Energy limits are
  // inclusive, so 4.0 is too low for a peak set and 4.1 is not. A type with other capitals gets
  // the general sentence, with its name quoted as written.
  const Case cases[] = {
      {&real_set, trk("8A", 150.0, 6), st("full"), "BPM muy alto vs el set (150.0 BPM, set llega a 128.0)"},
      {&real_set, trk("8A", 134.0, 6), st("full"), "BPM 134.0 en el borde + sin transición fluida disponible"},
      {&real_set, Record{{"bpm", 64}, {"camelot", "8A"}, {"energy", 6}}, st("full"),
       "No encajó en el arco full (BPM/key/energía)"},
      {&real_set, Record{{"bpm", 68}, {"camelot", "8A"}, {"energy", 6}}, st("full"),
       "BPM 136.0 en el borde + sin transición fluida disponible"},
      {&real_set, trk("2A", 124.0, 6), st("full"), "Key 2A sin vecinos armónicos en el set"},
      {&real_set, Record{{"bpm", 124.0}, {"energy", 6}}, st("full"), "Key ?? sin vecinos armónicos en el set"},
      {&int_set, no_bpm, st("full"), "BPM muy bajo vs el set (0 BPM, set arranca en 120)"},
      {&int_set, Record{{"bpm", 136}, {"camelot", "7A"}, {"energy", 6}}, kFree,
       "BPM 136 en el borde + sin transición fluida disponible"},
      {&int_set, Record{{"bpm", 137}, {"camelot", "7A"}, {"energy", 6}}, kFree,
       "BPM muy alto vs el set (137 BPM, set llega a 128)"},
      {&int_set, trk("10A", 124, 8.5), st("warmup"), "Energía 8.5 muy alta para un warmup"},
      {&int_set, trk("10A", 124, 4.0), st("peak"), "Energía 4.0 muy baja para un peak time"},
      {&int_set, Record{{"bpm", 124}, {"camelot", "8B"}, {"energy", 9}}, st("closing"),
       "Energía 9 demasiado alta para closing"},
      {&int_set, trk("8A", 124, 9), st("Warmup"), "No encajó en el arco Warmup (BPM/key/energía)"},
      {&int_set, trk("8A", 124, 9), st(""), "No encontró transición armónica fluida"},
      {&int_set, trk("8A", 124, 9), kFree, "No encontró transición armónica fluida"},
      {&int_set, trk("8A", 124, 4.0), st("peak"), "Energía 4.0 muy baja para un peak time"},
      {&int_set, trk("8A", 124, 4.1), st("peak"), "No encajó en el arco peak (BPM/key/energía)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_for(*c.set, c.track, c.type), c.want) << c.track;
  }
  // A set without any BPM: no BPM test applies, whatever the track's tempo.
  const std::vector<Record> no_bpm_set{Record{{"bpm", 0}, {"camelot", "8A"}, {"energy", 6}}};
  EXPECT_EQ(reason_for(no_bpm_set, trk("8A", 300, 6), kFree), "No encontró transición armónica fluida");
}

TEST(RejectionReasons, CopiesAndEmptySet) {
  const std::vector<Record> tracks{Record{{"reason", "old"}, {"bpm", 120}, {"camelot", "8A"}, {"energy", 6}},
                                   trk("8A", 120, 6), trk("8A", 122, 6)};
  EXPECT_TRUE(mixsmith::annotate_rejection_reasons(tracks, Idx{}, Idx{0}, kFree).empty());
  // With no set to compare against, each track gets the same sentence, whatever its own data looks
  // like.
  auto none = mixsmith::annotate_rejection_reasons(tracks, Idx{0, 1, 2}, Idx{}, kFree);
  ASSERT_EQ(none.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(none[i].index, i);
    EXPECT_EQ(none[i].record.at("reason"), "No se pudo construir el set base");
  }
  // The copy replaces the reason in place, or appends it last; the caller's
  // records are unchanged.
  auto some = mixsmith::annotate_rejection_reasons(tracks, Idx{0, 2}, Idx{1}, kFree);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].index, 0u);
  // The dumped text is compared because it also fixes the order of the keys: an existing reason
  // keeps its first place and only its value changes.
  EXPECT_EQ(some[0].record.dump(),
            R"({"reason":"No encontró transición armónica fluida","bpm":120,"camelot":"8A","energy":6})");
  EXPECT_EQ(some[1].record.dump(),
            R"({"bpm":122.0,"camelot":"8A","energy":6.0,"reason":"BPM 122.0 en el borde + sin transición fluida disponible"})");
  EXPECT_EQ(tracks[0].at("reason"), "old");
  EXPECT_FALSE(tracks[2].contains("reason"));
}

// ---- Whole builds -----------------------------------------------------------

std::vector<Record> at_bpms(std::initializer_list<double> bpms, const std::string& cam = "8A") {
  // Tracks made here share key and energy, so tempo alone decides which of them can follow each
  // other.
  std::vector<Record> out;
  for (double b : bpms) out.push_back(trk(cam, b, 5));
  return out;
}

Idx rejected_of(const mixsmith::HarmonicSet& set) {
  Idx out;
  for (const auto& r : set.rejected) out.push_back(r.index);
  return out;
}

TEST(BuildHarmonicSet, EmptyOneAndEqualRecords) {
  auto empty = mixsmith::build_harmonic_set(std::vector<Record>{});
  EXPECT_TRUE(empty.ordered.empty());
  EXPECT_TRUE(empty.rejected.empty());
  auto one = mixsmith::build_harmonic_set(std::vector<Record>{trk("8A", 128, 5)});
  EXPECT_EQ(one.ordered, Idx{0});
  EXPECT_TRUE(one.rejected.empty());
  // Equal records are distinct tracks; a given first track opens the set.
  const std::vector<Record> twins(3, trk("8A", 128, 5));
  EXPECT_EQ(mixsmith::build_harmonic_set(twins).ordered, (Idx{0, 1, 2}));
  // A track is identified by its index. Looking one up by value can only find the first of several
  // twins, so a caller who wants a later twin to open the set has to pass the index.
  EXPECT_EQ(mixsmith::build_harmonic_set(twins, 2).ordered, (Idx{2, 0, 1}));
  EXPECT_EQ(mixsmith::find_track(twins, trk("8A", 128, 5)), 0u);
  EXPECT_EQ(mixsmith::find_track(twins, trk("8A", 128, 6)), std::nullopt);
  EXPECT_EQ(mixsmith::find_track(twins, Record::object()), std::nullopt);
  EXPECT_EQ(mixsmith::find_track(twins, Record()), std::nullopt);
}

TEST(BuildHarmonicSet, FirstTrack) {
  // Free mode: most neighbours (8A and 10A have three), then the lower energy.
  const std::vector<Record> free{trk("8A", 128, 6), trk("9A", 128, 6), trk("9A", 128, 5), trk("10A", 128, 5)};
  EXPECT_EQ(mixsmith::build_harmonic_set(free, std::nullopt, kFree).ordered.front(), 3u);
  // A full tie keeps the earliest.
  EXPECT_EQ(mixsmith::build_harmonic_set(at_bpms({128, 128, 128}), std::nullopt, kFree).ordered.front(), 0u);
  // With a set type: neighbours plus the fit to the opening window (peak: 7..9).
  const std::vector<Record> peak{trk("8A", 128, 5), trk("8A", 128, 8), trk("9A", 128, 8)};
  // The scores are neighbours plus fit. Track 0 has 1 + (5 - 2 * 2) = 2, track 1 has 1 + 5 = 6,
  // and the 9A track has 2 + 5 = 7 because both 8A tracks are its neighbours. Two tracks in the
  // same key don't count for each other.
  EXPECT_EQ(mixsmith::build_harmonic_set(peak, std::nullopt, st("peak")).ordered.front(), 2u);
  EXPECT_EQ(mixsmith::build_harmonic_set(peak, 0, st("peak")).ordered.front(), 0u);
  EXPECT_EQ(mixsmith::build_harmonic_set(peak, 99, st("peak")).ordered.front(), 2u);  // not a track: ignored
}

TEST(BuildHarmonicSet, ForcedModulationByType) {
  const std::vector<Record> with_ext = at_bpms({128, 128}, "8A");
  // Two 8A tracks come first so that the key has been played twice before the extra keys compete
  // for the third place, from index 2 onwards.
  auto make = [](std::vector<std::string> extra) {
    std::vector<Record> t{trk("8A", 128, 5), trk("8A", 128, 5)};
    for (const auto& cam : extra) t.push_back(trk(cam, 128, 5));
    return t;
  };
  const auto l1 = make({"3A", "6A", "12A"});  // modulation, extended, last resort
  const auto l2 = make({"3A", "12A"});
  struct Case {
    const std::vector<Record>* tracks;
    const char* type;
    double zone_limit;
    std::size_t third;
  };
  // A zone limit of 2 forces a key change at the third place, and the type decides where to.
  // "drastic" goes to 3A, while "soft" and "moderate" prefer 6A. Without 6A, "soft" settles for 3A
  // but "moderate" takes 12A. The unrecognised "Soft" ends up where "drastic" does.
  const Case cases[] = {
      {&l1, "drastic", 2, 2}, {&l1, "soft", 2, 3}, {&l1, "moderate", 2, 3}, {&l1, "Soft", 2, 2},
      {&l2, "drastic", 2, 2}, {&l2, "soft", 2, 2}, {&l2, "moderate", 2, 3}, {&l2, "Soft", 2, 2},
      {&l1, "drastic", 6, 3},  // no forced modulation: the level search takes the extended key
  };
  for (const auto& c : cases) {
    RunConfig cfg;
    cfg.modulation_type = c.type;
    cfg.zone_limit = c.zone_limit;
    auto set = mixsmith::build_harmonic_set(*c.tracks, 0, kFree, cfg);
    // The size has to be certain before places 1 and 2 are read, so a short set stops the test
    // here.
    ASSERT_GE(set.ordered.size(), 3u);
    EXPECT_EQ(set.ordered[1], 1u);
    EXPECT_EQ(set.ordered[2], c.third) << c.type << " " << c.tracks->size() << " zone " << c.zone_limit;
  }
}

TEST(BuildHarmonicSet, PeakSetBreathesEveryFifthPlacement) {
  std::vector<Record> tracks(6, trk("8A", 128, 8));
  for (int i = 0; i < 3; ++i) tracks.push_back(trk("8A", 128, 7));
  // Place 5 is a valley. The peak target there is 7.5 + 2 * 5 / 9 = 8.61, lowered by 2.5 to 6.11,
  // so energy 7 is nearer than 8 and track 6 overtakes track 5. At place 6 the normal target is
  // back and track 5 follows.
  auto set = mixsmith::build_harmonic_set(tracks, 0, st("peak"));
  EXPECT_EQ(set.ordered, (Idx{0, 1, 2, 3, 4, 6, 5, 7, 8}));
}

TEST(BuildHarmonicSet, DirectionFilterNeedsTenTracksAndCanEndTheRun) {
  auto closing = [](std::size_t calm) {
    // The loud track is inserted at index 4, which needs at least four calm ones. Its integer
    // energy is what makes the reason say 10 and not 10.0.
    std::vector<Record> t(calm, trk("8A", 128, 4));
    t.insert(t.begin() + 4, Record{{"bpm", 128}, {"camelot", "8A"}, {"energy", 10}});
    return t;
  };
  // At the last place the closing target is 7.5 - 4.5 * 0.9 = 3.45, so the filter admits energies
  // up to 4.95. Energy 4 passes, but when only the track at 10 is left the filter returns nothing
  // and the run stops with it unplaced.
  auto ten = mixsmith::build_harmonic_set(closing(9), std::nullopt, st("closing"));
  EXPECT_EQ(ten.ordered, (Idx{0, 1, 2, 3, 5, 6, 7, 8, 9}));
  ASSERT_EQ(ten.rejected.size(), 1u);
  EXPECT_EQ(ten.rejected[0].index, 4u);
  EXPECT_EQ(ten.rejected[0].record.at("reason"), "Energía 10 demasiado alta para closing");

  // With nine tracks the filter is not applied. The same loud track is merely the worst choice at
  // each step and is placed last.
  auto nine = mixsmith::build_harmonic_set(closing(8), std::nullopt, st("closing"));
  EXPECT_EQ(nine.ordered.size(), 9u);
  EXPECT_EQ(nine.ordered.back(), 4u);
  EXPECT_TRUE(nine.rejected.empty());
}

TEST(BuildHarmonicSet, BridgeTakesTheBestConnectedTrack) {
  const std::vector<Record> tracks{trk("8A", 128, 5), trk("2A", 130, 5), trk("2B", 130, 5), trk("1B", 150, 5)};
  // Neither track in key 2 follows from 8A, so a bridge is needed. 2B is taken although 2A comes
  // earlier in the list, and 2A then follows it. The 150 BPM track stays out of reach.
  auto set = mixsmith::build_harmonic_set(tracks, 0, kFree);
  EXPECT_EQ(set.ordered, (Idx{0, 2, 1}));
  ASSERT_EQ(set.rejected.size(), 1u);
  EXPECT_EQ(set.rejected[0].record.at("reason"), "BPM muy alto vs el set (150.0 BPM, set llega a 130.0)");

  // The bridge reaches BPM_L6 + 3 = 9 BPM with "normal" tolerances.
  EXPECT_EQ(mixsmith::build_harmonic_set(std::vector<Record>{trk("8A", 128, 5), trk("2A", 137, 5)}, 0, kFree).ordered,
            (Idx{0, 1}));
  // 137.5 is 9.5 BPM away, just past the reach of 9, while 137 above is exactly on it and still
  // allowed.
  auto far = mixsmith::build_harmonic_set(std::vector<Record>{trk("8A", 128, 5), trk("2A", 137.5, 5)}, 0, kFree);
  EXPECT_EQ(far.ordered, Idx{0});
  EXPECT_EQ(far.rejected.at(0).record.at("reason"), "BPM muy alto vs el set (137.5 BPM, set llega a 128.0)");
}

// The bridge reaches 9 BPM at first and 12 in the retry, which is what lets steps of 11 BPM
// through. Each library below is built around that gap, so whether all its tracks are placed shows
// whether the retry ran.
TEST(BuildHarmonicSet, RetriesWithWiderWindows) {
  // Three of six left out: the retry (windows +3 BPM) places all six.
  auto retried = mixsmith::build_harmonic_set(at_bpms({100, 105, 110, 121, 132, 143}), std::nullopt, kFree);
  EXPECT_EQ(retried.ordered, (Idx{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(retried.rejected.empty());
  // Two of six left out: no retry, though it would have placed them.
  auto kept = mixsmith::build_harmonic_set(at_bpms({100, 105, 110, 115, 126, 137}), std::nullopt, kFree);
  EXPECT_EQ(kept.ordered, (Idx{0, 1, 2, 3}));
  EXPECT_EQ(rejected_of(kept), (Idx{4, 5}));
  // Five tracks never retry.
  auto five = mixsmith::build_harmonic_set(at_bpms({100, 111, 122, 133, 144}), std::nullopt, kFree);
  EXPECT_EQ(five.ordered, Idx{0});
}

TEST(BuildHarmonicSet, OutliersEndTheRejectedList) {
  std::vector<Record> tracks = at_bpms({126, 200, 125, 126, 127, 128, 124, 125, 126, 127, 126});
  tracks[3] = trk("2A", 126, 1);  // unrelated key, too calm for the bridge
  RunConfig cfg;
  cfg.exclude_outliers = true;
  OrderingRun run(tracks, kFree, 0, cfg);
  EXPECT_EQ(run.outliers(), Idx{1});
  auto excluded = mixsmith::build_harmonic_set(tracks, 0, kFree, cfg);
  EXPECT_EQ(excluded.ordered.size(), 9u);
  // Outliers are taken out before ordering and appended after the regular rejections, so index 1
  // follows index 3. Without the option both tracks are ordinary rejections and appear by index.
  EXPECT_EQ(rejected_of(excluded), (Idx{3, 1}));
  EXPECT_EQ(excluded.rejected[0].record.at("reason"), "Key 2A sin vecinos armónicos en el set");
  EXPECT_EQ(excluded.rejected[1].record.at("reason"), "BPM muy alto vs el set (200.0 BPM, set llega a 128.0)");
  EXPECT_EQ(rejected_of(mixsmith::build_harmonic_set(tracks, 0, kFree)), (Idx{1, 3}));
  // Five tracks or fewer: no split.
  EXPECT_TRUE(OrderingRun(at_bpms({120, 121, 122, 123, 300}), kFree, 0, cfg).outliers().empty());
}

TEST(BuildHarmonicSet, LayersChangeTheChoice) {
  // Equal base scores; A (122) leads only back to B, B (126) reaches the
  // cluster at 134 as well. Without the lookahead the earlier track wins.
  std::vector<Record> tracks{trk("8A", 124, 5), trk("8A", 122, 5), trk("8A", 126, 5)};
  // Four equal tracks make the cluster large enough for the number of ways out to matter, not just
  // the existence of one.
  for (int i = 0; i < 4; ++i) tracks.push_back(trk("8A", 134, 5));
  for (bool crowd : {false, true}) {
    RunConfig cfg;
    cfg.use_crowd_psychology = crowd;
    Seated s(tracks, 1, kFree, cfg);
    EXPECT_EQ(s.run.best(Idx{1, 2}, 0, 1.0 / 7), crowd ? 2u : 1u) << crowd;
  }
  // Danceability: a smaller fall wins once the layer is on.
  const std::vector<Record> dance{danced("8A", 5, 7.5), danced("8A", 5, 5.0), danced("8A", 5, 7.4)};
  // Key, tempo and energy are equal, so the base scores tie and the earlier track wins by
  // position. With the layer on, the fall to 5.0 costs 1.2 * (2.5 - 1.5) = 1.2 and the fall to 7.4
  // costs nothing.
  for (bool on : {false, true}) {
    RunConfig cfg;
    cfg.use_danceability = on;
    Seated s(dance, 1, kFree, cfg);
    EXPECT_EQ(s.run.best(Idx{1, 2}, 0, 0.5), on ? 2u : 1u) << on;
  }
}

TEST(BuildHarmonicSet, MissingFieldsEndTheBuild) {
  // The four faults are a missing energy, a missing key, a tempo given as text and a key given as
  // a number. The first record is valid each time, so one bad track is enough to end the whole
  // build.
  const std::vector<std::vector<Record>> bad{
      {trk("8A", 128, 5), Record{{"bpm", 128}, {"camelot", "8A"}}},
      {trk("8A", 128, 5), Record{{"bpm", 128}, {"energy", 5}}},
      {trk("8A", 128, 5), Record{{"bpm", "fast"}, {"camelot", "8A"}, {"energy", 5}}},
      {trk("8A", 128, 5), Record{{"bpm", 128}, {"camelot", 8}, {"energy", 5}}},
  };
  for (const auto& tracks : bad) {
    // Both modes are tried because they choose the opening track by different measures and so read
    // the fields along different paths.
    for (const SetType& type : {kFree, st("full")}) {
      try {
        mixsmith::build_harmonic_set(tracks, std::nullopt, type);
        ADD_FAILURE() << tracks[1];
      } catch (const mixsmith::SetBuildError& e) {
        EXPECT_EQ(e.code(), "invalid_track") << e.what();
      }
    }
  }
}

}  // namespace

// ---- Tempo index ------------------------------------------------------------

namespace {

// A random library: keys over part or all of the wheel (sometimes odd codes),
// tempos clustered or spread, integer and real BPMs, halves and doubles,
// zero BPMs, tempo changes, danceability on some tracks, repeated records.
std::vector<Record> random_library(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const int n = pick(1, 140);
  const int wheel = pick(1, 12);
  const double centre = real(80, 170);
  const double spread = real(0.5, 30);
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    // A copy keeps the title as well, so it equals its source in each field. Other records have a
    // title with their own number and differ at least there.
    if (!out.empty() && pick(0, 30) == 0) {
      out.push_back(out[static_cast<std::size_t>(pick(0, static_cast<int>(out.size()) - 1))]);
      continue;
    }
    // About one track in ten is written at half tempo and one in ten at double, so that octave
    // matching is needed to place them.
    double bpm = centre + real(-spread, spread);
    const int octave = pick(0, 9);
    if (octave == 0) bpm /= 2;
    if (octave == 1) bpm *= 2;
    Record t{{"title", "t" + std::to_string(i)}, {"energy", std::round(real(1, 10) * 10) / 10}};
    // Of 20 equally likely kinds, one has no tempo, five have an integer tempo and the rest a real
    // one with one decimal. Both number types have to give the same ordering in the two ways of
    // searching.
    const int kind = pick(0, 19);
    if (kind == 0) {
      t["bpm"] = 0;
    } else if (kind < 6) {
      t["bpm"] = static_cast<int>(std::lround(bpm));
    } else {
      t["bpm"] = std::round(bpm * 10) / 10;
    }
    t["camelot"] = pick(0, 40) == 0 ? std::string("13C") : std::to_string(pick(1, wheel)) + (pick(0, 1) ? "A" : "B");
    if (pick(0, 2)) t["danceability"] = std::round(real(3, 9.5) * 10) / 10;
    // A track without a tempo can't have a tempo change. The entry lies 10 to 20 percent below the
    // exit, well past the 5 percent needed to count, so such a track enters and leaves the set at
    // different tempos.
    if (pick(0, 15) == 0 && t["bpm"].get<double>() > 0) {
      t["bpm_source"] = "audio";
      t["bpm_ver"] = mixsmith::WENDRA_BPM_FIELD_VERSION;
      t["tempo_change"] = {t["bpm"].get<double>() * real(0.8, 0.9), t["bpm"].get<double>()};
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

TEST(TempoIndex, OrdersExactlyAsTheFullScan) {
  // The fixed seed makes a failing round repeatable, and the trace message names the round.
  std::mt19937 rng(20240613);
  const SetType types[] = {std::string("full"), std::string("warmup"), std::string("peak"), std::string("closing"),
                           std::nullopt, std::string("afterhours"), std::string("")};
  const char* tolerances[] = {"strict", "normal", "flexible"};
  const char* modulations[] = {"soft", "moderate", "drastic"};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    const auto tracks = random_library(rng);
    // The type changes each round, the tolerance every 7 rounds and the modulation every 21, so 63
    // rounds go through each combination of the three and 400 rounds do so several times.
    const SetType& type = types[round % 7];
    RunConfig cfg;
    cfg.bpm_tolerance = tolerances[(round / 7) % 3];
    cfg.modulation_type = modulations[(round / 21) % 3];
    cfg.exclude_outliers = round % 5 == 0;
    cfg.use_danceability = round % 3 == 0;
    // The lookahead is limited to libraries of at most 60 tracks here; larger ones are compared
    // with the crowd layer off.
    cfg.use_crowd_psychology = round % 4 == 0 && tracks.size() <= 60;
    cfg.zone_limit = 2 + round % 6;
    std::optional<std::size_t> first;
    // The modulo keeps the index inside the library, so the given opening track exists and is not
    // ignored.
    if (round % 6 == 0) first = static_cast<std::size_t>(round) % tracks.size();
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(tracks.size()) + " tracks");
    const auto fast = mixsmith::build_harmonic_set(tracks, first, type, cfg);
    mixsmith::HarmonicSet plain;
    {
      // The guard switches to the full scan for its own scope only. The inner braces end it before
      // the next round, whose first build has to use the index again.
      mixsmith::testing::ScopedFullScan full_scan;
      plain = mixsmith::build_harmonic_set(tracks, first, type, cfg);
    }
    EXPECT_EQ(fast.ordered, plain.ordered);
    // Sizes are asserted before the loop because it indexes both lists by the length of the first.
    ASSERT_EQ(fast.rejected.size(), plain.rejected.size());
    for (std::size_t i = 0; i < fast.rejected.size(); ++i) {
      EXPECT_EQ(fast.rejected[i].index, plain.rejected[i].index);
      EXPECT_EQ(fast.rejected[i].record, plain.rejected[i].record);
    }
    compared += fast.ordered.size() > 2 ? 1 : 0;
  }
  // The libraries made real sets, not only trivial ones.
  EXPECT_GT(compared, 300);
}

// ---- Whole libraries ------------------------------------------------------------

// A DJ's whole library is one build, crowd psychology included: every track
// ends in the set or among the rejected ones.
TEST(BuildHarmonicSet, OrdersWholeLibraries) {
  std::mt19937 rng(31337);
  auto library = [&](std::size_t n) {
    std::vector<Record> out;
    for (std::size_t i = 0; i < n; ++i) {
      // 24 codes cover the wheel: 0 to 11 become 1A to 12A and 12 to 23 become 1B to 12B.
      const int code = std::uniform_int_distribution<int>(0, 23)(rng);
      out.push_back(trk(std::to_string(code % 12 + 1) + (code < 12 ? "A" : "B"),
                        std::round(std::uniform_real_distribution<double>(70, 180)(rng) * 10) / 10,
                        std::uniform_int_distribution<int>(2, 9)(rng)));
    }
    return out;
  };
  RunConfig crowd;
  crowd.use_crowd_psychology = true;
  const std::pair<std::size_t, RunConfig> cases[] = {{5001, crowd}, {50001, RunConfig{}}};
  for (const auto& [n, cfg] : cases) {
    const auto tracks = library(n);
    const auto set = mixsmith::build_harmonic_set(tracks, std::nullopt, std::string("full"), cfg);
    // Rejecting nearly everything would also satisfy the sum below, so at least a tenth of the
    // library has to be placed.
    EXPECT_GT(set.ordered.size(), n / 10) << n;
    EXPECT_EQ(set.ordered.size() + set.rejected.size(), n);
  }
}

// ---- Ranking of lookahead options ---------------------------------------------

// A dense library with many equal tracks: whole tempos, whole or half
// energies, and copies of earlier records. `narrow`: tempos and energies
// crowd around a few values, so that many options score alike.
std::vector<Record> dense_library(std::mt19937& rng, int n, int keys, bool narrow = false) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty() && pick(0, 5) == 0) {
      // Roughly one record in six is an exact copy. Equal tracks score equal, so the rankings must
      // also agree on how they break ties.
      out.push_back(out[static_cast<std::size_t>(pick(0, static_cast<int>(out.size()) - 1))]);
      continue;
    }
    // A library with 12 keys or fewer has only A codes; with 3 keys it holds 1A, 2A and 3A, which
    // makes nearly every track a possible follower of the others.
    const int code = pick(0, keys - 1);
    Record t = trk(std::to_string(code % 12 + 1) + (code < 12 ? "A" : "B"), narrow ? pick(126, 128) : pick(118, 132),
                   narrow ? pick(12, 18) / 2.0 : pick(4, 18) / 2.0);
    // Halving some tempos puts tracks that mix well far apart by their raw number, so a band
    // lookup has to check the other octaves too.
    if (pick(0, 9) == 0) t["bpm"] = t["bpm"].get<double>() / 2;
    out.push_back(std::move(t));
  }
  return out;
}

// Every unplaced node's ranking from the bands against the pass over the
// pool, at the positions a step's lookahead uses, along a whole set.
TEST(CrowdRanking, BandsRankAsThePoolScan) {
  std::mt19937 rng(5150);
  const SetType types[] = {std::string("full"), std::string("warmup"), std::string("peak"),
                           std::string("closing"), std::nullopt, std::string("afterhours")};
  const char* tolerances[] = {"strict", "normal", "flexible"};
  const char* modulations[] = {"soft", "moderate", "drastic"};
  int compared = 0;
  for (int round = 0; round < 48; ++round) {
    // Mostly small libraries, some dense ones: with thousands of tracks the
    // kept options are so good that most bands and codes are cut.
    const auto tracks = round % 8 < 6    ? random_library(rng)
                        : round % 8 == 6 ? dense_library(rng, 400, 3)
                                         : dense_library(rng, 2000, 24, round % 16 == 7);
    RunConfig cfg;
    cfg.use_crowd_psychology = true;
    cfg.bpm_tolerance = tolerances[round % 3];
    cfg.modulation_type = modulations[(round / 3) % 3];
    cfg.max_energy_drop = round % 5 == 0 ? 1.0 : 3.5;
    const SetType& type = types[round % 6];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(tracks.size()) + " tracks");
    // Every seventh round adds the 3 BPM of flex that a retry would use, so the widened windows
    // are compared as well.
    OrderingRun fast(tracks, type, round % 7 == 0 ? 3 : 0, cfg);
    // Held in an optional so that the run can be constructed inside the guard's scope and used
    // after it. The comparison relies on the run keeping the way of searching it was constructed
    // with.
    std::optional<OrderingRun> plain;
    {
      mixsmith::testing::ScopedFullScan full_scan;
      plain.emplace(tracks, type, round % 7 == 0 ? 3 : 0, cfg);
    }
    // The order to replay comes from a third run. It need not be the one either compared run would
    // choose, as both are seated from this same list.
    const Idx order = OrderingRun(tracks, type, 0, cfg).run().result;
    if (order.empty()) continue;
    fast.seat_first(order[0]);
    plain->seat_first(order[0]);
    const double n = static_cast<double>(fast.tracks().size());
    // The stride samples about 25 places of a long set, and each place of a set shorter than 25.
    for (std::size_t k = 1; k < order.size(); k += 1 + order.size() / 25) {
      // Seats the tracks skipped by the stride, so that exactly k are placed in both runs before
      // their pools are read.
      for (std::size_t j = fast.result().size(); j < k; ++j) {
        fast.seat_next(order[j]);
        plain->seat_next(order[j]);
      }
      const Idx pool = fast.pool();
      for (std::size_t i = 0; i < pool.size(); i += 1 + pool.size() / 12) {
        for (int ahead = 1; ahead <= 3; ++ahead) {
          // The lookahead looks up to three steps past the current place, and near the end of a
          // set that position would exceed 1, hence the cap.
          const double pct = std::min(1.0, static_cast<double>(k + static_cast<std::size_t>(ahead)) / n);
          const auto a = fast.ranked_options(pool[i], pct);
          const auto b = plain->ranked_options(pool[i], pct);
          EXPECT_EQ(a.count, b.count) << "step " << k << ", node " << pool[i] << ", pct " << pct;
          EXPECT_EQ(a.best, b.best) << "step " << k << ", node " << pool[i] << ", pct " << pct;
          ++compared;
        }
      }
    }
  }
  // Guards against passing with hardly any comparison, for instance if most sets came out empty
  // and were skipped.
  EXPECT_GT(compared, 5000);
}

// ---- Crowd psychology against the reference ---------------------------------

// The crowd score of sampled candidates and the choice among them, at every
// step of a set, against the reference run (the lookahead ranking every node
// by a pass over the pool), on random libraries whose sparse options and far
// energy targets make the lookahead matter.
TEST(CrowdRanking, ScoresAsThePoolScan) {
  std::mt19937 rng(9090);
  const SetType types[] = {std::string("full"), std::string("warmup"), std::string("peak"),
                           std::string("closing"), std::nullopt, std::string("afterhours")};
  const char* tolerances[] = {"strict", "normal", "flexible"};
  const char* modulations[] = {"soft", "moderate", "drastic"};
  int with_lookahead = 0;
  for (int round = 0; round < 60; ++round) {
    const auto tracks = random_library(rng);
    const SetType& type = types[round % 6];
    RunConfig cfg;
    cfg.use_crowd_psychology = true;
    cfg.use_danceability = round % 3 == 0;
    cfg.bpm_tolerance = tolerances[(round / 6) % 3];
    cfg.modulation_type = modulations[(round / 18) % 3];
    cfg.exclude_outliers = round % 4 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(tracks.size()) + " tracks");
    // The reference run supplies the order, so an error in the code under test can't steer which
    // situations are visited.
    const Idx order = ordering_reference::OrderingRun(tracks, type, 0, cfg).run().result;
    if (order.empty()) continue;
    OrderingRun mine(tracks, type, 0, cfg);
    ordering_reference::OrderingRun theirs(tracks, type, 0, cfg);
    mine.seat_first(order[0]);
    theirs.seat_first(order[0]);
    const double n = static_cast<double>(mine.tracks().size());
    for (std::size_t k = 1; k < order.size(); ++k) {
      const Idx pool = mine.pool();
      // The pools must agree in order and not just in content, because ties are settled by
      // position. Everything after this would compare unlike situations otherwise, so the round
      // ends here.
      ASSERT_EQ(pool, theirs.pool());
      const std::size_t cur = order[k - 1];
      const double pct = static_cast<double>(k) / n;
      const bool valley = k % 5 == 0;
      Idx sample;
      // Takes at most six candidates spread over the pool. With 20 left the stride is 4 and tracks
      // 0, 4, 8, 12 and 16 of the pool are taken.
      for (std::size_t i = 0; i < pool.size() && sample.size() < 6; i += 1 + pool.size() / 6) sample.push_back(pool[i]);
      for (std::size_t t : sample) {
        // The doubles are compared exactly, so the terms have to be added in the same order as in
        // the reference; a sum that is equal only up to rounding fails.
        EXPECT_EQ(mine.crowd_psychology_score(t, cur, pct, valley), theirs.crowd_psychology_score(t, cur, pct, valley))
            << "step " << k << ", track " << t;
        // The lookahead of a candidate sees the pool without that candidate, one place further on.
        // Pool entries are indices and occur once, so the search finds just the one to erase.
        Idx after = pool;
        after.erase(std::find(after.begin(), after.end(), t));
        if (theirs.lookahead_penalty(t, after, std::min(1.0, pct + 1.0 / n)) > 0.0) ++with_lookahead;
      }
      EXPECT_EQ(mine.best(sample, cur, pct, valley), theirs.best(sample, cur, pct, valley)) << "step " << k;
      // Both runs are seated with the reference's choice even if their own best differed, so one
      // mismatch doesn't spread into the later steps.
      mine.seat_next(order[k]);
      theirs.seat_next(order[k]);
    }
  }
  // The samples include candidates whose lookahead found a dead end or only
  // poor continuations, not only free ones.
  EXPECT_GT(with_lookahead, 300);
}

