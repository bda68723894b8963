/*
 * Checks which telemetry events the shaping rules let through, and in what form. The main test
 * runs a table of category, event and details through classify_telemetry_event and compares one
 * flattened string per row, so accepted JSON and error texts are checked in the same way. Two
 * smaller tests pin the length cut on long texts and the accepted forms of patch ids. The tests
 * share no state.
 */
#include "support/telemetry_shaping.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using telemetry_shaping::classify_telemetry_event;

// Folds both alternatives of the result into one string, so a row needs a single expected value.
// dump() writes the keys of a plain json object in byte order, which is why the expected texts do
// not follow the order in which the rows list their keys.
std::string outcome(const telemetry_shaping::Shaped& r) {
  if (auto* err = std::get_if<std::string>(&r)) return "error: " + *err;
  return std::get<json>(r).dump();
}

TEST(TelemetryShaping, ClassificationTable) {
  const std::string op36 = "0123abcd-0123-4567-89ab-0123456789AB";
  std::string op36g = op36;
  // Length and hyphens stay as in op36 and only the first character stops being a hexadecimal
  // digit, so the row using it tests the digit check alone.
  op36g[0] = 'g';
  json many = json::object();
  // Builds k100 to k164, one key over the limit of 64. The expected error gives the count and
  // names no key.
  for (int i = 0; i < 65; ++i) many["k" + std::to_string(100 + i)] = i;
  struct Row {
    std::string category, event;
    // Absent details and an empty object are separate inputs. Absent details shape to {} for a
    // known event, while an unknown event is an error even with an empty object.
    std::optional<json> details;
    std::string expected;
  };
  const Row rows[] = {
      {"updates", "update_opened", std::nullopt, "{}"},
      {"mcp", "mcp_bridge_start_failed", json::object(),
       "error: unknown diagnostic event: mcp/mcp_bridge_start_failed (must be whitelisted)"},
      {"updates", "update_opened", json::array(), "error: details for updates/update_opened must be an object"},
      {"diagnostics", "diagnostics_export_requested", json{{"x", 1}},
       "error: unknown detail key 'x' for diagnostics/diagnostics_export_requested (allowed: [])"},
      {"folder", "folder_selected", json{{"recursive", true}, {"path", "/x"}},
       R"(error: unknown detail key 'path' for folder/folder_selected (allowed: ["has_folder", "recursive"]))"},
      {"scan", "scan_completed", many, "error: details for scan/scan_completed exceed 64 keys (got 65)"},
      {"analysis", "analysis_failed", json{{"error", "cannot read /Volumes/Music"}}, "error: unsafe value containing path"},
      {"analysis", "analysis_failed", json{{"error", "engine_crashed"}}, R"({"error":"engine_crashed"})"},
      {"analysis", "analysis_failed", json{{"error", "a@b"}}, R"({"error":"a@b"})"},
      {"analysis", "analysis_failed", json{{"error", "dj@example.com"}}, "error: unsafe value containing email"},
      {"analysis", "analysis_failed", json{{"error", "@example.com"}}, R"({"error":"@example.com"})"},
      {"analysis", "analysis_failed", json{{"error", "see https:x"}}, R"({"error":"see https:x"})"},
      {"analysis", "analysis_failed", json{{"error", "ftp://x"}}, "error: unsafe value containing url"},
      {"analysis", "analysis_failed", json{{"error", "2024-01-02 03:04:05 [ERROR] boom"}},
       "error: unsafe value containing log line"},
      {"analysis", "analysis_failed", json{{"error", "   "}}, R"({"error":"   "})"},
      {"analysis", "analysis_key_fallback", json{{"reasons", json{json{json{json{json{1}}}}}}},
       "error: details nested too deeply"},
      {"analysis", "analysis_key_fallback", json{{"reasons", json{json{json{json{1}}}}}}, R"({"reasons":[[[[1]]]]})"},
      {"analysis", "analysis_key_fallback", json{{"reasons", json(std::vector<int>(65, 1))}},
       "error: array exceeds 64 items"},
      {"operation", "operation_waiting", json{{"operation", "scan_folder"}, {"operation_id", op36}, {"elapsed_ms", 5}},
       R"({"elapsed_ms":5,"operation":"scan_folder","operation_id":")" + op36 + R"("})"},
      {"operation", "operation_waiting", json{{"operation", "scan_folder"}, {"operation_id", op36g}, {"elapsed_ms", 5}},
       "error: invalid_operation_details"},
      {"operation", "operation_waiting", json{{"operation", "scan_folder"}, {"operation_id", op36}, {"elapsed_ms", 1.5}},
       "error: invalid_operation_details"},
      {"analysis", "analysis_stage_waiting",
       json{{"operation_id", std::string(32, 'a')}, {"stage", "execution"}, {"elapsed_ms", 0}},
       R"({"elapsed_ms":0,"operation_id":")" + std::string(32, 'a') + R"(","stage":"execution"})"},
      {"analysis", "analysis_stage_waiting",
       json{{"operation_id", std::string(32, 'a')}, {"stage", "Execution"}, {"elapsed_ms", 0}},
       "error: invalid_analysis_stage_details"},
      {"runtime", "ui_runtime_failed", json{{"kind", "react_error"}}, R"({"kind":"react_error"})"},
      {"runtime", "ui_runtime_failed", json{{"kind", "oops"}}, "error: invalid_runtime_kind"},
      {"connector", "connector_probe_result",
       json{{"brand", "serato"}, {"state", "ready"}, {"track_count", 1}, {"count_known", true}},
       "error: invalid_connector_details"},
      {"connector", "connector_probe_result",
       json{{"brand", "serato"}, {"state", "ready"}, {"code", "none"}, {"track_count", 1}, {"count_known", true},
            {"missing_module", "a.b"}},
       "error: invalid_connector_details"},
      {"connector", "connector_probe_result",
       json{{"brand", "serato"}, {"state", "error"}, {"code", "dependency_missing"}, {"track_count", 1},
            {"count_known", false}, {"missing_module", "1a.b"}},
       "error: invalid_connector_details"},
      {"connector", "connector_probe_result",
       json{{"brand", "serato"}, {"state", "error"}, {"code", "dependency_missing"}, {"track_count", 1},
            {"count_known", false}, {"missing_module", "_a.b2"}, {"software_version", "3.1"}},
       R"({"brand":"serato","code":"dependency_missing","count_known":false,"missing_module":"_a.b2",)"
       R"("software_version":"3.1","state":"error","track_count":1})"},
      {"connector", "connector_patch_result", json{{"result", "installed"}, {"reason", "io_error"}},
       "error: invalid_connector_patch_details"},
      {"connector", "connector_patch_result", json{{"result", "rejected"}}, "error: invalid_connector_patch_details"},
      {"connector", "connector_patch_result",
       json{{"result", "rejected"}, {"reason", "seq_rollback"}, {"patch_id", "12-x86_64-macos-2.6.0"}, {"seq", 12}},
       R"({"patch_id":"12-x86_64-macos-2.6.0","reason":"seq_rollback","result":"rejected","seq":12})"},
      {"connector", "connector_patch_result", json{{"result", "installed"}, {"patch_id", "012-x86_64-macos-2.6.0"}},
       "error: invalid_connector_patch_details"},
  };
  for (const auto& r : rows) {
    // All rows share one EXPECT_EQ, so this trace is what identifies a failing row. EXPECT rather
    // than ASSERT lets the remaining rows still run.
    SCOPED_TRACE(r.category + "/" + r.event + " " + (r.details ? r.details->dump() : "none"));
    EXPECT_EQ(outcome(classify_telemetry_event(r.category, r.event, r.details)), r.expected);
  }
}

TEST(TelemetryShaping, TextsAreCutToThreeHundredCharacters) {
  std::string long_text;
  // Each character takes two bytes in UTF-8, giving 301 characters in 602 bytes. A cut counted in
  // bytes would leave 300 bytes instead of 600.
  for (int i = 0; i < 301; ++i) long_text += "\u00e9";
  const auto r = classify_telemetry_event("analysis", "analysis_failed", json{{"error", long_text}});
  // Stops here on an error result, since std::get<json> below would throw on it.
  ASSERT_TRUE(std::holds_alternative<json>(r));
  const std::string kept = std::get<json>(r)["error"].get<std::string>();
  EXPECT_EQ(kept.size(), 600u);  // 300 two-byte characters
}

// The first number may have six digits but not seven, and the version needs three non-empty parts
// with nothing after them. Only success or failure of the parse is checked, not the parsed values.
TEST(TelemetryShaping, PatchIds) {
  // The first element is spelled std::pair because the type of the list is deduced from it; the
  // plain braces that follow convert to that type.
  for (auto [text, ok] : {std::pair{"1-aarch64-windows-10.0.1", true}, {"123456-x86_64-macos-1.2.3", true},
                          {"1234567-x86_64-macos-1.2.3", false}, {"1-arm64-macos-1.2.3", false},
                          {"1-x86_64-linux-1.2.3", false}, {"1-x86_64-macos-1.2", false},
                          {"1-x86_64-macos-1..3", false}, {"1-x86_64-macos-1.2.3-x", false}})
    EXPECT_EQ(telemetry_shaping::parse_patch_id(text).has_value(), ok) << text;
}

}  // namespace
