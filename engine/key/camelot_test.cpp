/*
 * Tests the Camelot tables, the key-name and code conversions, the mixing suggestions and the BPM
 * outlier split. The tables are checked twice, against rows written out by hand and against an
 * arithmetic rule, so a wrong entry would have to be wrong in both. The conversions are driven by
 * lists of input and expected result that also pin how odd text is treated. The outlier tests use
 * groups whose mean and deviation can be worked out by hand.
 */
#include "key/camelot.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using camelot::CompatibleKeys;

// note, mode, code, key, musical, openkey, mode text: the 24 rows in order.
const std::vector<std::array<std::string_view, 7>> kRows = {
    {"C", "major", "8B", "C major", "C", "C", "1"},      {"C", "minor", "5A", "C minor", "Cm", "C", "0"},
    {"C#", "major", "3B", "C# major", "C#", "C#", "1"},  {"C#", "minor", "12A", "C# minor", "C#m", "C#", "0"},
    {"D", "major", "10B", "D major", "D", "D", "1"},     {"D", "minor", "7A", "D minor", "Dm", "D", "0"},
    {"D#", "major", "5B", "D# major", "D#", "D#", "1"},  {"D#", "minor", "2A", "D# minor", "D#m", "D#", "0"},
    {"E", "major", "12B", "E major", "E", "E", "1"},     {"E", "minor", "9A", "E minor", "Em", "E", "0"},
    {"F", "major", "7B", "F major", "F", "F", "1"},      {"F", "minor", "4A", "F minor", "Fm", "F", "0"},
    {"F#", "major", "2B", "F# major", "F#", "F#", "1"},  {"F#", "minor", "11A", "F# minor", "F#m", "F#", "0"},
    {"G", "major", "9B", "G major", "G", "G", "1"},      {"G", "minor", "6A", "G minor", "Gm", "G", "0"},
    {"G#", "major", "4B", "G# major", "G#", "G#", "1"},  {"G#", "minor", "1A", "G# minor", "G#m", "G#", "0"},
    {"A", "major", "11B", "A major", "A", "A", "1"},     {"A", "minor", "8A", "A minor", "Am", "A", "0"},
    {"A#", "major", "6B", "A# major", "A#", "A#", "1"},  {"A#", "minor", "3A", "A# minor", "A#m", "A#", "0"},
    {"B", "major", "1B", "B major", "B", "B", "1"},      {"B", "minor", "10A", "B minor", "Bm", "B", "0"},
};

TEST(CamelotTables, EveryTableHoldsTheRowsInOrder) {
  // Stops here on a different row count, because the loop below indexes kRows by the position in
  // the master table.
  ASSERT_EQ(kRows.size(), camelot::CAMELOT_MAP.size());
  std::size_t i = 0;
  auto key_it = camelot::CAMELOT_TO_KEY.begin();
  auto mus_it = camelot::CAMELOT_TO_MUSICAL.begin();
  auto ok_it = camelot::CAMELOT_TO_OPENKEY.begin();
  auto mode_it = camelot::CAMELOT_TO_MODE.begin();
  auto valid_it = camelot::VALID_CAMELOT.begin();
  for (const auto& row : camelot::CAMELOT_MAP) {
    const auto& want = kRows[i];
    // Adds the code to any failure message in the loop, since the checks themselves do not say
    // which row they are on.
    SCOPED_TRACE(want[2]);
    EXPECT_EQ(row.note, want[0]);
    EXPECT_EQ(row.mode, want[1]);
    EXPECT_EQ(row.code, want[2]);
    EXPECT_EQ(camelot::CAMELOT_MAP.find(want[0], want[1]), want[2]);
    EXPECT_EQ((*key_it).key, want[2]);
    EXPECT_EQ((*key_it).value, want[3]);
    EXPECT_EQ((*mus_it).key, want[2]);
    EXPECT_EQ((*mus_it).value, want[4]);
    EXPECT_EQ((*ok_it).value, want[5]);
    EXPECT_EQ((*mode_it).value, want[6]);
    EXPECT_EQ(*valid_it, want[2]);
    EXPECT_EQ(camelot::CAMELOT_TO_KEY.at(want[2]), want[3]);
    // The iterators advance together, so the test proves the order of the tables as well as their
    // content; a lookup by key would not notice two swapped rows.
    ++key_it, ++mus_it, ++ok_it, ++mode_it, ++valid_it, ++i;
  }
  EXPECT_EQ(i, 24u);
}

TEST(CamelotTables, CodesFollowTheWheelRule) {
  const std::array<std::string_view, 12> notes = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  for (int r = 0; r < 12; ++r) {
    // A step of seven semitones, a fifth, moves one place round the wheel, and C sits at 8. For G,
    // r is 7: 49 % 12 = 1, plus 7 is 8, plus 1 gives "9B".
    const int major_num = ((7 * r) % 12 + 7) % 12 + 1;
    // A minor key shares its number with the major key three semitones higher. For A, r is 9 and
    // (9 + 3) % 12 = 0, which is C, so the result is "8A".
    const int minor_num = ((7 * ((r + 3) % 12)) % 12 + 7) % 12 + 1;
    EXPECT_EQ(camelot::CAMELOT_MAP.find(notes[r], "major"), std::to_string(major_num) + "B");
    EXPECT_EQ(camelot::CAMELOT_MAP.find(notes[r], "minor"), std::to_string(minor_num) + "A");
  }
}

// Table lookups are exact: no folding of case, no flats and no placeholder. The conversion
// functions do that tolerant reading before they reach a table.
TEST(CamelotTables, LookupsOutsideTheTable) {
  EXPECT_FALSE(camelot::CAMELOT_TO_KEY.find("13A"));
  EXPECT_FALSE(camelot::VALID_CAMELOT.contains("8a"));
  EXPECT_TRUE(camelot::VALID_CAMELOT.contains("12B"));
  EXPECT_FALSE(camelot::CAMELOT_MAP.find("Db", "major"));
  EXPECT_THROW(camelot::CAMELOT_TO_MUSICAL.at("??"), std::out_of_range);
  // C major and C minor share the root C. Both sides are string views, so the text is compared and
  // not the address.
  EXPECT_EQ(camelot::CAMELOT_TO_OPENKEY.at("8B"), camelot::CAMELOT_TO_OPENKEY.at("5A"));
}

// The less obvious results follow from the order of the steps. "GBm" is G minor because a flat
// needs a small b, and "Am7" is major because it does not end in a minor word. The Unicode sharp
// and flat signs are not read as accidentals, so "C♯m" answers as C minor. "Cbm", "E#", "B#" and
// "Fb" have no row in the table and give no value. The wide and non-breaking spaces around "Dm"
// are stripped like ordinary ones.
TEST(NoteNameToCamelot, Cases) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"Am", "8A"},       {"a min", "8A"},     {"A Minor", "8A"},  {"AM", "8A"},     {"A", "11B"},
      {"A major", "11B"}, {"Amaj", "11B"},     {"Am7", "11B"},     {"Bbm", "3A"},    {"bbm", "3A"},
      {"A#m", "3A"},      {"Ebmaj", "5B"},     {" c#m ", "12A"},   {"Gb", "2B"},     {"gbm", "11A"},
      {"GBm", "6A"},      {"eb minor", "2A"},  {"C♯m", "5A"},      {"B♭", "1B"},     {"\u00a0Dm\u3000", "7A"},
      {"Cbm", std::nullopt}, {"E#", std::nullopt}, {"B#", std::nullopt}, {"Fb", std::nullopt},
      {"1A", std::nullopt},  {"H", std::nullopt},  {"", std::nullopt},   {"   ", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(camelot::note_name_to_camelot(in), want) << "input '" << in << "'";
  }
}

// Numbers are not limited to the wheel, so values can coincide: "13A" sorts with "1B" at 13, and
// "0B" with "12A" at 12. A space inside "8 A" is accepted, but one after the letter makes the text
// unreadable and gives 0.
TEST(CamelotSortValue, Cases) {
  const std::vector<std::pair<std::string_view, long long>> cases = {
      {"1A", 1},  {"12A", 12}, {"1B", 13}, {"12B", 24}, {"1a", 1},   {"12b", 24}, {"8 A", 8},  {"13A", 13},
      {"0B", 12}, {"8C", 20},  {"+8A", 8}, {"??", 0},   {"?", 0},    {"", 0},     {"8A ", 0},  {"xA", 0},
      {"A", 0},   {"8é", 20},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(camelot::camelot_sort_value(in), want) << "input '" << in << "'";
  }
  // The empty optional needs its full type here to select the overload that accepts a missing
  // value.
  EXPECT_EQ(camelot::camelot_sort_value(std::optional<std::string_view>{}), 0);
}

// The lists stand in the order primary, extended, modulation, last resort. "1B" and "12A" cross
// the end of the wheel in both directions. "13A" and "0B" show that neighbours are wrapped back
// into 1 to 12 while the relative key keeps its number, and "8C" shows that a letter other than A
// has A as its opposite.
TEST(CompatibleKeys, WorkedResultsAndEdges) {
  const std::vector<std::pair<std::string_view, CompatibleKeys>> cases = {
      {"8A", {{"7A", "9A", "8B"}, {"6A", "10A"}, {"3A", "3B"}, {"4A", "12A"}}},
      {"1B", {{"12B", "2B", "1A"}, {"11B", "3B"}, {"8B", "8A"}, {"9B", "5B"}}},
      {"12A", {{"11A", "1A", "12B"}, {"10A", "2A"}, {"7A", "7B"}, {"8A", "4A"}}},
      {"5B", {{"4B", "6B", "5A"}, {"3B", "7B"}, {"12B", "12A"}, {"1B", "9B"}}},
      {"8a", {{"7A", "9A", "8B"}, {"6A", "10A"}, {"3A", "3B"}, {"4A", "12A"}}},
      {"08A", {{"7A", "9A", "8B"}, {"6A", "10A"}, {"3A", "3B"}, {"4A", "12A"}}},
      {" 8A", {{"7A", "9A", "8B"}, {"6A", "10A"}, {"3A", "3B"}, {"4A", "12A"}}},
      {"13A", {{"12A", "2A", "13B"}, {"11A", "3A"}, {"8A", "8B"}, {"9A", "5A"}}},
      {"0B", {{"11B", "1B", "0A"}, {"10B", "2B"}, {"7B", "7A"}, {"8B", "4B"}}},
      {"8C", {{"7C", "9C", "8A"}, {"6C", "10C"}, {"3C", "3A"}, {"4C", "12C"}}},
      {"??", {}}, {"A", {}}, {"8", {}}, {"", {}}, {"8A ", {}}, {"xA", {}},
  };
  for (const auto& [in, want] : cases) {
    // The comparison includes the order within each list, so reordering the suggestions fails here
    // too.
    EXPECT_EQ(camelot::get_compatible_keys(in), want) << "input '" << in << "'";
  }
}

// Within the same letter the steps are 1, 11, 2, 10, 7, 4 and 8 modulo 12, which are seven
// different places, none of them 0. The other letter adds steps 0 and 7. A changed offset that
// made two suggestions meet would fail here.
TEST(CompatibleKeys, ValidCodesGiveNineDistinctOtherCodes) {
  for (auto code : camelot::VALID_CAMELOT) {
    auto k = camelot::get_compatible_keys(code);
    std::vector<std::string> all;
    for (const auto* list : {&k.primary, &k.extended, &k.modulation, &k.last_resort}) all.insert(all.end(), list->begin(), list->end());
    ASSERT_EQ(all.size(), 9u);
    // Sorting brings equal codes together, which adjacent_find needs in order to see a duplicate.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << code;
    EXPECT_EQ(std::find(all.begin(), all.end(), std::string(code)), all.end()) << code;
    for (const auto& c : all) EXPECT_TRUE(camelot::VALID_CAMELOT.contains(c)) << c;
  }
}

// One row of the outlier table. The expected list holds indices into bpms, and the main list
// follows from it because the test checks that the two lists together cover the input once.
struct OutlierCase {
  std::string name;
  std::vector<double> bpms;
  double threshold;
  std::vector<std::size_t> outliers;
};

TEST(DetectBpmOutliers, Cases) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // In the first case the mean is about 129.4 and the deviation about 9.2, so the upper limit is
  // near 147.8 and 150 falls out. One outlier in seven is below the 20 percent share, so the
  // limits are not widened; at 2.5 the track would have stayed in. In the last case two finite
  // values are too few for statistics, yet the NaN is still reported as an outlier.
  const std::vector<OutlierCase> cases = {
      {"one far track", {124, 125, 126, 126, 127, 128, 150}, 2.0, {6}},
      {"tight group", {128, 128, 128, 129, 129, 130}, 2.0, {}},
      {"spread below two", {100, 101, 102, 103, 104, 105}, 2.0, {}},
      {"wide spread", {70, 126, 127, 128, 129, 130, 175}, 2.0, {}},
      {"widened once to 2.5", {120, 121, 122, 126, 130, 131, 132}, 1.0, {}},
      {"five tracks never", {60, 200, 61, 199, 130}, 2.0, {}},
      // Mean 100 and sample stdev exactly 2: the test goes on (limits 97 to 103).
      {"spread of exactly two goes on", {104, 96, 102, 98, 102, 98, 100, 100, 100, 100, 100, 100, 100}, 1.5, {0, 1}},
      // Same group at the default threshold: 96 and 104 lie exactly on the limits.
      {"limits are inclusive", {104, 96, 102, 98, 102, 98, 100, 100, 100, 100, 100, 100, 100}, 2.0, {}},
      {"non-finite left out of statistics", {124, 125, 126, nan, 126, 127, 128, inf, 150}, 2.0, {3, 7, 8}},
      {"only non-finite", {nan, nan, nan, nan, nan, nan, nan}, 2.0, {0, 1, 2, 3, 4, 5, 6}},
      {"non-finite with small group", {120, nan, 121}, 2.0, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = camelot::detect_bpm_outliers(std::span<const double>(c.bpms), c.threshold);
    EXPECT_EQ(split.outliers, c.outliers);
    // Every track lands in exactly one list, each list in input order.
    std::vector<std::size_t> all = split.main;
    all.insert(all.end(), split.outliers.begin(), split.outliers.end());
    // The joined list is sorted so that it can be compared with 0, 1, 2 and so on, which rules out
    // both a lost index and a repeated one.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), c.bpms.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
    // Checked on the original lists, since the sorted copy above can no longer show their order.
    EXPECT_TRUE(std::is_sorted(split.main.begin(), split.main.end()));
    EXPECT_TRUE(std::is_sorted(split.outliers.begin(), split.outliers.end()));
  }
}

TEST(DetectBpmOutliers, WideningReplacesTheThresholdOnce) {
  // Spread 1.71 (below 2): nothing is tested, even at a tiny threshold.
  std::vector<double> tight = {100, 100, 100, 100, 100, 104.2};
  EXPECT_TRUE(camelot::detect_bpm_outliers(std::span<const double>(tight), 0.1).outliers.empty());
  // At 0.1 every track is outside; the second pass at 2.5 keeps the pair at 300 out.
  std::vector<double> bpms = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 300, 300};
  // The mean is about 122.2 and the deviation about 64.7. At 0.1 the limits are close to 116 and
  // 129, which no track meets. At 2.5 the upper limit is near 284, so the two tracks at 300 remain
  // outside, and there is no further pass.
  EXPECT_EQ(camelot::detect_bpm_outliers(std::span<const double>(bpms), 0.1).outliers,
            (std::vector<std::size_t>{16, 17}));
  // Mean 112, stdev 15.5: all ten outside at 0.5, none at 2.5.
  std::vector<double> many = {100, 100, 100, 100, 100, 100, 130, 130, 130, 130};
  // At 0.5 the limits are about 104.3 and 119.7, between the two clusters. At 2.5 they are about
  // 73 and 151 and take in both.
  EXPECT_TRUE(camelot::detect_bpm_outliers(std::span<const double>(many), 0.5).outliers.empty());
}

TEST(DetectBpmOutliers, JsonTracks) {
  std::vector<nlohmann::ordered_json> tracks;
  for (double b : {124.0, 125.0, 126.0, 126.0, 127.0, 128.0}) tracks.push_back({{"title", "t"}, {"bpm", b}});
  // This BPM is stored as an integer while the others are floating point; both must count as
  // numbers.
  tracks.push_back({{"title", "far"}, {"bpm", 150}});
  auto split = camelot::detect_bpm_outliers(tracks);
  ASSERT_EQ(split.outliers.size(), 1u);
  // The result holds the records themselves and not indices, so the title comes along with the
  // track.
  EXPECT_EQ(split.outliers[0]["title"], "far");
  EXPECT_EQ(split.main.size(), 6u);

  auto missing = tracks;
  missing[2].erase("bpm");
  // The two failures keep separate types: an absent key gives out_of_range, while a BPM stored as
  // text gives type_error and is not parsed into a number.
  EXPECT_THROW(camelot::detect_bpm_outliers(missing), nlohmann::json::out_of_range);
  auto text = tracks;
  text[2]["bpm"] = "126";
  EXPECT_THROW(camelot::detect_bpm_outliers(text), nlohmann::json::type_error);
}

}  // namespace
