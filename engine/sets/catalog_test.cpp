/*
 * Checks the catalogue summary and the exact mean through their public functions. Helpers build
 * track lists from JSON literals or bare keys, and tables of cases run in loops that stream the
 * input into the failure message. Results are largely compared as dumped JSON text, which also
 * pins key order and the difference between integer and real numbers. Selected records are
 * compared whole with the input tracks, and bad records by error code and message.
 */
#include "sets/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/textfmt.hpp"

namespace {

using nlohmann::ordered_json;

// Parsing literals keeps 120 and 120.0 apart as integer and real, a difference that several
// expectations below depend on.
std::vector<ordered_json> catalog_tracks_of(const char* json_array) {
  std::vector<ordered_json> out;
  for (const auto& t : ordered_json::parse(json_array)) out.push_back(t);
  return out;
}

// Tracks with the given keys; every other field fixed.
std::vector<ordered_json> with_keys(const std::vector<std::string>& keys) {
  std::vector<ordered_json> out;
  // bpm and energy must be present because analyze_catalog throws without them; their values play
  // no part in the key and density checks.
  for (const auto& k : keys) out.push_back({{"camelot", k}, {"bpm", 124}, {"energy", 6}});
  return out;
}

// nlohmann compares 122 and 122.0 as equal, while their dumped text differs, so comparing text
// also tests the number type.
std::string text(const ordered_json& v) { return textfmt::dump_json(v); }

// No record is read here: the result consists of the default member values of CatalogStats, with
// integer zeros in the range and real zeros for the means.
TEST(AnalyzeCatalog, EmptyCatalogue) {
  EXPECT_EQ(text(catalog::analyze_catalog({}).to_json()),
            R"J({"total_tracks": 0, "camelot_distribution": {}, "bpm_range": [0, 0], "bpm_mean": 0.0, )J"
            R"J("energy_histogram": {}, "energy_mean": 0.0, "outliers": [], "density": "low", "acapellas": []})J");
}

// The third track has no title, which must not raise an error, and its extra path field is
// ignored. The energy mean is 19.9 / 3 = 6.633..., rounded to 6.63, and two distinct keys hold the
// whole catalogue, so density is "high".
TEST(AnalyzeCatalog, WholeResult) {
  const auto tracks = catalog_tracks_of(R"J([
    {"title": "One", "camelot": "8A", "bpm": 120.0, "energy": 5.7},
    {"title": "Two (Acapella)", "camelot": "5B", "bpm": 125.0, "energy": 7},
    {"camelot": "8A", "bpm": 122.5, "energy": 7.2, "path": "/x.mp3"}])J");
  EXPECT_EQ(text(catalog::analyze_catalog(tracks).to_json()),
            R"J({"total_tracks": 3, "camelot_distribution": {"8A": 2, "5B": 1}, "bpm_range": [120.0, 125.0], )J"
            R"J("bpm_mean": 122.5, "energy_histogram": {"5.0-6.0": 1, "7.0-8.0": 2}, "energy_mean": 6.63, )J"
            R"J("outliers": [], "density": "high", )J"
            R"J("acapellas": [{"title": "Two (Acapella)", "camelot": "5B", "bpm": 125.0, "energy": 7}]})J");
}

// The first and third cases sit exactly on the limits: 2 + 2 + 2 of ten is 0.6 and stays "medium",
// 2 + 1 + 1 of ten is 0.4 and stays "low". A change from > to >= would break both.
TEST(AnalyzeCatalog, DensityLimitsAreStrict) {
  struct Case {
    std::vector<std::string> keys;
    const char* want;
  };
  const std::vector<Case> cases = {
      // Ten tracks; the three most frequent keys hold 6, 7, 4 and 5 of them.
      {{"1A", "1A", "2A", "2A", "3A", "3A", "4A", "5A", "6A", "7A"}, "medium"},
      {{"1A", "1A", "1A", "2A", "2A", "3A", "3A", "4A", "5A", "6A"}, "high"},
      {{"1A", "1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A"}, "low"},
      {{"1A", "1A", "1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A"}, "medium"},
      // Fewer than three keys.
      {{"1A", "2A"}, "high"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::analyze_catalog(with_keys(c.keys)).density, c.want) << c.keys.size();
  }
}

// 8A comes first in the input but 5B has the higher count, so this fails if the sort by count is
// lost.
TEST(AnalyzeCatalog, KeyDistributionOrder) {
  auto stats = catalog::analyze_catalog(with_keys({"8A", "5B", "5B", "8A", "1A", "5B"}));
  EXPECT_EQ(text(stats.to_json()["camelot_distribution"]),
            R"J({"5B": 3, "8A": 2, "1A": 1})J");
  // Equal counts keep the order of first occurrence; values are not checked,
  // and a null key is counted like any other.
  stats = catalog::analyze_catalog(catalog_tracks_of(R"J([
    {"camelot": "1A", "bpm": 1, "energy": 1}, {"camelot": null, "bpm": 1, "energy": 1},
    {"camelot": "zz", "bpm": 1, "energy": 1}, {"camelot": null, "bpm": 1, "energy": 1},
    {"camelot": "zz", "bpm": 1, "energy": 1}])J"));
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the template list and braces.
  EXPECT_EQ(stats.camelot_distribution,
            (std::vector<std::pair<std::string, std::int64_t>>{{"null", 2}, {"zz", 2}, {"1A", 1}}));
}

// Labels follow the order of first occurrence, not numeric order, so 7 comes before 3 in the
// second case. The last case needs integers printed without passing through double, which would
// turn ...807 into ...808, and an upper bound computed beyond 64 bits.
TEST(AnalyzeCatalog, EnergyHistogramLabels) {
  struct Case {
    const char* energies;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"[5.0, 5.9, 6.0]", R"J({"5.0-6.0": 2, "6.0-7.0": 1})J"},
      {"[7.2, 3.1, 7.8]", R"J({"7.0-8.0": 2, "3.0-4.0": 1})J"},
      {"[10, 0.4, 9.999]", R"J({"10.0-11.0": 1, "0.0-1.0": 1, "9.0-10.0": 1})J"},
      // Truncated toward zero.
      {"[-0.5, -1.5, -10.2]", R"J({"0.0-1.0": 1, "-1.0-0.0": 1, "-10.0--9.0": 1})J"},
      {"[9223372036854775807, 1e20]",
       R"J({"9223372036854775807.0-9223372036854775808.0": 1, "100000000000000000000.0-100000000000000000001.0": 1})J"},
  };
  for (const auto& c : cases) {
    std::vector<ordered_json> tracks;
    for (const auto& e : ordered_json::parse(c.energies)) tracks.push_back({{"camelot", "1A"}, {"bpm", 120}, {"energy", e}});
    const auto json = catalog::analyze_catalog(tracks).to_json();
    EXPECT_EQ(text(json["energy_histogram"]), c.want) << c.energies;
  }
}

// In the last case the mean of the doubles -0.1 and -0.2 lands just beyond -0.15, so one decimal
// gives -0.2 while two decimals give -0.15.
TEST(AnalyzeCatalog, TempoRangeAndMeans) {
  struct Case {
    const char* bpms;
    const char* energies;
    const char* range;
    const char* bpm_mean;
    const char* energy_mean;
  };
  const std::vector<Case> cases = {
      {"[120.0, 125.0]", "[5, 6]", "[120.0, 125.0]", "122.5", "5.5"},
      // Integers with a whole mean stay integers.
      {"[120, 124]", "[5, 7]", "[120, 124]", "122", "6"},
      {"[120.0, 124]", "[5.0, 7]", "[120.0, 124]", "122.0", "6.0"},
      // The first of equal extremes, as found.
      {"[120, 120.0, 130.0, 130]", "[1, 2, 2, 2]", "[120, 130.0]", "125.0", "1.75"},
      // Ties to even on the exact value: 122.25 -> 122.2; 6.125 -> 6.12.
      {"[122.25, 122.25]", "[6.125, 6.125]", "[122.25, 122.25]", "122.2", "6.12"},
      // The mean of the exact values, not of a rounded running sum.
      {"[0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1]", "[1.1, 2.2, 3.3, 1.1, 2.2, 3.3, 1.1, 2.2, 3.3, 2.2]",
       "[0.1, 0.1]", "0.1", "2.2"},
      {"[-0.1, -0.2]", "[-0.1, -0.2]", "[-0.2, -0.1]", "-0.2", "-0.15"},
  };
  for (const auto& c : cases) {
    const auto bpms = ordered_json::parse(c.bpms);
    const auto energies = ordered_json::parse(c.energies);
    std::vector<ordered_json> tracks;
    // Tempos and energies are paired by index, so both lists of a case need the same length.
    for (std::size_t i = 0; i < bpms.size(); ++i) {
      tracks.push_back({{"camelot", "1A"}, {"bpm", bpms[i]}, {"energy", energies[i]}});
    }
    const auto json = catalog::analyze_catalog(tracks).to_json();
    EXPECT_EQ(text(json["bpm_range"]), c.range) << c.bpms;
    EXPECT_EQ(text(json["bpm_mean"]), c.bpm_mean) << c.bpms;
    EXPECT_EQ(text(json["energy_mean"]), c.energy_mean) << c.energies;
  }
}

// Further cases aim at the limits of the arithmetic. Adding three of the largest doubles in double
// would overflow to infinity. Two values of 2^64 - 1 need a sum wider than 64 bits and an unsigned
// result. 2^53 + 1 is not a double, yet divided by 3 it must give 3002399751580331 exactly.
TEST(ExactMean, CorrectlyRoundedMeanOfExactValues) {
  struct Case {
    const char* values;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"[0.1, 0.2, 0.3]", "0.2"},
      {"[1e16, 1, 1, 1, 1]", "2000000000000000.8"},  // a running sum loses the ones
      {"[1.1, 2.2, 3.3]", "2.2"},
      {"[5e-324, 0.0]", "0.0"},      // half the smallest subnormal: ties to even
      {"[1.5e-323, 0.0]", "1e-323"},  // 1.5 units: ties to even, upward
      {"[1.7976931348623157e308, 1.7976931348623157e308, 1.7976931348623157e308]", "1.7976931348623157e+308"},
      {"[-1.5, 9223372036854775808]", "4.611686018427388e+18"},
      {"[18446744073709551615, 18446744073709551615]", "18446744073709551615"},
      {"[9007199254740992, 1, 0]", "3002399751580331"},
      {"[120, 125]", "122.5"},
      {"[-3, -4]", "-3.5"},
  };
  for (const auto& c : cases) {
    const auto values = ordered_json::parse(c.values);
    // exact_mean takes a span, which needs contiguous storage, so the parsed array is copied into
    // a vector.
    std::vector<ordered_json> list(values.begin(), values.end());
    EXPECT_EQ(text(catalog::exact_mean(list)), c.want) << c.values;
  }
}

// A far value also widens the deviation it is measured against. 300 lies 142.8 from the mean of
// 157.2, just under two population deviations of about 71.4, so nothing is reported. 160 lies 35
// from the mean of 125, where the deviation is about 14.6, and is reported.
TEST(AnalyzeCatalog, OutliersComeFromTheWheelsBandTest) {
  auto bpm_tracks = [](std::vector<int> bpms) {
    std::vector<ordered_json> out;
    for (int b : bpms) out.push_back({{"camelot", "1A"}, {"bpm", b}, {"energy", 5}, {"title", std::to_string(b)}});
    return out;
  };
  EXPECT_TRUE(catalog::analyze_catalog(bpm_tracks({120, 121, 122, 123, 300})).outliers.empty());
  const auto tracks = bpm_tracks({120, 160, 121, 122, 123, 124});
  const auto stats = catalog::analyze_catalog(tracks);
  // ASSERT stops the test here if the size is wrong, since the next line indexes the vector.
  ASSERT_EQ(stats.outliers.size(), 1u);
  EXPECT_EQ(stats.outliers[0], tracks[1]);
  EXPECT_TRUE(catalog::analyze_catalog(bpm_tracks({110, 140, 120, 125, 130, 115})).outliers.empty());
}

TEST(AnalyzeCatalog, AcapellaTitles) {
  const auto tracks = catalog_tracks_of(R"J([
    {"title": "Song (Acapella)", "camelot": "1A", "bpm": 1, "energy": 1},
    {"title": "song ACAPELLO version", "camelot": "1A", "bpm": 1, "energy": 1},
    {"title": "Acapellas Vol 2", "camelot": "1A", "bpm": 1, "energy": 1},
    {"title": "A Cappella", "camelot": "1A", "bpm": 1, "energy": 1},
    {"title": "Ácapella", "camelot": "1A", "bpm": 1, "energy": 1},
    {"camelot": "1A", "bpm": 1, "energy": 1}])J");
  // The first three titles match in any case and with text after the word. "A Cappella" fails on
  // the space and the double p, "Ácapella" because ignoring case does not remove accents, and the
  // last record has no title.
  const auto stats = catalog::analyze_catalog(tracks);
  ASSERT_EQ(stats.acapellas.size(), 3u);
  EXPECT_EQ(stats.acapellas[0], tracks[0]);
  EXPECT_EQ(stats.acapellas[1], tracks[1]);
  EXPECT_EQ(stats.acapellas[2], tracks[2]);
  // Bytes that are not UTF-8 do not stop the search.
  std::vector<ordered_json> bad = {{{"title", "x\xff acapella"}, {"camelot", "1A"}, {"bpm", 1}, {"energy", 1}}};
  // The byte 0xFF fails the UTF-8 check, so the match comes from the repaired copy. The space
  // after \xff ends the hex escape, which would otherwise take in the letters a, c and a.
  EXPECT_EQ(catalog::analyze_catalog(bad).acapellas.size(), 1u);
}

// One bad record must fail the call even when others are good, as in the first case. A null bpm is
// a type error, although a null camelot is counted as a key elsewhere, and true is not accepted as
// a number.
TEST(AnalyzeCatalog, BadRecordsFailTheWholeCall) {
  struct Case {
    const char* tracks;
    const char* code;
    const char* field;
  };
  const std::vector<Case> cases = {
      {R"J([{"camelot": "1A", "bpm": 120, "energy": 5}, {"camelot": "1A", "bpm": 120}])J", "missing_key", "energy"},
      {R"J([{"bpm": 120, "energy": 5}])J", "missing_key", "camelot"},
      {R"J([{"camelot": "1A", "energy": 5}])J", "missing_key", "bpm"},
      {R"J([{"camelot": "1A", "bpm": null, "energy": 5}])J", "type_error", "bpm"},
      {R"J([{"camelot": "1A", "bpm": "120", "energy": 5}])J", "type_error", "bpm"},
      {R"J([{"camelot": "1A", "bpm": 120, "energy": true}])J", "type_error", "energy"},
      {R"J([{"camelot": ["1A"], "bpm": 120, "energy": 5}])J", "type_error", "camelot"},
      {R"J([{"camelot": "1A", "bpm": 120, "energy": 5, "title": null}])J", "type_error", "title"},
      {R"J([[1, 2]])J", "type_error", "object"},
  };
  for (const auto& c : cases) {
    try {
      catalog::analyze_catalog(catalog_tracks_of(c.tracks));
      // Reached only when nothing was thrown; an exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << "no error for " << c.tracks;
    } catch (const catalog::CatalogError& e) {
      EXPECT_EQ(e.code(), c.code) << c.tracks;
      // Looks for the field name in the message, or for "object" when the record itself has the
      // wrong type.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
}

}  // namespace
