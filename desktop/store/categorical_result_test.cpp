/*
 * Tests the acceptance function with a table of edits, each applied to a valid object and paired
 * with the verdict it should produce. Many rows sit right at a limit, and rows that must still
 * pass show that a rule is no stricter than intended. After the table, two roots that are not
 * objects are tried.
 */
#include "store/categorical_result.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "store/store_test_support.hpp"

namespace {

using nlohmann::json;
using categorical_result::is_valid_categorical_result;

// apply changes the object in place, valid is the verdict expected afterwards, and name labels the
// row in a failure message.
struct Edit {
  const char* name;
  std::function<void(json&)> apply;
  bool valid;
};

TEST(CategoricalAcceptance, OneEditFromAValidResult) {
  // If the base object were already refused, every row expecting a refusal would pass for the
  // wrong reason, so the test stops here in that case.
  ASSERT_TRUE(is_valid_categorical_result(store_test::valid_categorical()));
  // The explicit json& return type matters: plain deduction would return a copy, and the edits
  // would never reach the object under test.
  auto r = [](json& j) -> json& { return j["result"]; };
  // Rows marked [&] hold a reference to r, so r has to be declared before the table and outlive
  // it. The energy rows rest on a base of 1000 frames for 10 s, so 999 and 1001 both miss. M in
  // the row names is the number of fit beats, 3 in the base object, which makes index 3 the first
  // one out of range.
  const Edit edits[] = {
      {"schema last char", [](json& j) { j["schema"] = "zelto.categorical-analysis@2"; }, false},
      {"version float", [](json& j) { j["version"] = 1.0; }, false},
      {"sample rate", [](json& j) { j["sample_rate"] = 48000; }, false},
      {"runtime 8", [](json& j) { j["engine"]["runtime_revision"] = 8; }, false},
      {"runtime 1", [](json& j) { j["engine"]["runtime_revision"] = 1; }, true},
      {"incomplete", [](json& j) { j["complete"] = false; }, false},
      {"upper hex", [](json& j) { j["engine"]["model"]["model_sha256"] = "A" + std::string(63, 'a'); }, false},
      {"short manifest", [](json& j) { j["engine"]["model"]["manifest_sha256"] = std::string(63, 'a'); }, false},
      {"fps", [](json& j) { j["index_context"]["transient_energy"]["frames_per_second"] = 50; }, false},
      {"policy null", [&](json& j) { r(j)["grid_selection_policy"] = nullptr; }, false},
      {"policy text", [&](json& j) { r(j)["grid_selection_policy"] = "automatic_effective_grid"; }, true},
      {"no first bar", [&](json& j) { r(j)["selected_fixed_grid_candidate"].erase("first_bar_seconds"); }, false},
      {"first bar null", [&](json& j) { r(j)["selected_fixed_grid_candidate"]["first_bar_seconds"] = nullptr; }, true},
      {"beats per bar 2", [&](json& j) { r(j)["selected_fixed_grid_candidate"]["beats_per_bar"] = 2; }, false},
      {"beat at coverage", [&](json& j) { r(j)["beats_seconds"][3] = 10.0; }, false},
      {"beat at zero", [&](json& j) { r(j)["beats_seconds"][0] = 0.0; }, true},
      {"not increasing", [&](json& j) { r(j)["beats_seconds"][1] = 0.5; }, false},
      {"pos 0 meter 4", [&](json& j) { r(j)["beat_positions"][0] = 0; }, false},
      {"pos 4 meter 3", [&](json& j) { r(j)["meters"][3] = 3; }, false},
      {"pos 3 meter 4", [&](json& j) { r(j)["beat_positions"][3] = 3; }, true},
      {"pos 0 meter 0", [&](json& j) { r(j)["beat_positions"][0] = 0; r(j)["meters"][0] = 0; }, true},
      {"support length", [&](json& j) { r(j)["beat_support"].erase(0); }, false},
      {"negative support", [&](json& j) { r(j)["meter_support"][0] = -0.1; }, false},
      {"energy 999", [&](json& j) { r(j)["transient_energy"].erase(0); }, false},
      {"energy 1001", [&](json& j) { r(j)["transient_energy"].push_back(0.0); }, false},
      {"coverage 10.000001 needs 1001", [&](json& j) { r(j)["coverage_seconds"] = 10.000001; }, false},
      {"bpm null", [&](json& j) { r(j)["bpm"] = nullptr; }, true},
      {"bpm missing", [&](json& j) { r(j).erase("bpm"); }, false},
      {"curve off grid", [&](json& j) { r(j)["selected_tempo_curve"]["points"][1]["time_seconds"] = 1.001; }, false},
      {"curve no tick 0", [&](json& j) { r(j)["selected_tempo_curve"]["points"][0]["tick"] = 1; }, false},
      {"curve meter half null", [&](json& j) { r(j)["selected_tempo_curve"]["meter_numerator"] = nullptr; }, false},
      {"curve meter both null",
       [&](json& j) {
         // Both halves are cleared in one row because a single null is refused, as the row before
         // shows.
         r(j)["selected_tempo_curve"]["meter_numerator"] = nullptr;
         r(j)["selected_tempo_curve"]["meter_denominator"] = nullptr;
       },
       true},
      {"fit without beats", [&](json& j) { r(j).erase("tempo_fit_beats_seconds"); }, false},
      {"fit with null beats", [&](json& j) { r(j)["tempo_fit_beats_seconds"] = nullptr; }, false},
      {"both absent", [&](json& j) { r(j).erase("tempo_fit_beats_seconds"); r(j).erase("tempo_fit"); }, true},
      {"section end at M", [&](json& j) { r(j)["tempo_fit"]["sections"][0]["end_beat"] = 3; }, false},
      {"residual -0", [&](json& j) { r(j)["tempo_fit"]["sections"][0]["maximum_residual"] = -0.0; }, true},
      {"knot index at M", [&](json& j) { r(j)["tempo_fit"]["knot_indices"][1] = 3; }, false},
      {"fitted length", [&](json& j) { r(j)["tempo_fit"]["fitted_beat_seconds"].erase(0); }, false},
      {"result not object", [](json& j) { j["result"] = json::array(); }, false},
  };
  for (const auto& e : edits) {
    // Each row starts from a fresh object, so edits never add up across rows.
    auto j = store_test::valid_categorical();
    e.apply(j);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(is_valid_categorical_result(j), e.valid) << e.name;
  }
  EXPECT_FALSE(is_valid_categorical_result(json::array()));
  // The nullptr converts to a JSON null, so this tests a null root and not a null pointer.
  EXPECT_FALSE(is_valid_categorical_result(nullptr));
}

}  // namespace
