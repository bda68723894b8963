// Shared fixtures of the analysis tests: a private folder, a data folder
// for the windowless application, the slot reset between tests, and a
// manifest that passes every content check, for tests to bend in one place.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/analysis_control.hpp"
#include "analysis/event_stream.hpp"
#include "support/scratch_dir.hpp"

namespace analysis_test {

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const std::string kSession = "0123456789abcdef0123456789abcdef";

inline nlohmann::json valid_status(const std::string& brand, const std::string& state = "ready") {
  return {{"schema", "zelto.connector-status@1"}, {"brand", brand}, {"state", state},
          {"code", nullptr}, {"capabilities", {{"bpm", true}, {"key", true}, {"energy", false}}}};
}

inline nlohmann::json valid_track(const std::string& path) {
  return {{"path", path},
          {"identity", {{"size_bytes", 10}, {"mtime_ns", 20}}},
          {"fields",
           {{"bpm", {{"state", "resolved"}, {"value", 120.0}, {"source", "audio"}, {"version", 7}}},
            {"key", {{"state", "hole"}, {"reason", "no_value"}, {"selected_source", "audio"}}},
            {"energy", {{"state", "resolved"}, {"value", 5}, {"source", "audio"}, {"version", 7}}}}}};
}

inline nlohmann::json valid_manifest() {
  return {{"schema", "zelto.prepared-analysis@1"},
          {"session_id", kSession},
          {"request_key", "request:0011223344556677"},
          {"created_at_unix_ms", 1},
          {"audio_engine", "auto"},
          {"inventory", {{{"path", "/m/a.mp3"}, {"size_bytes", 10}, {"mtime_ns", 20}}}},
          {"connectors", {{"serato", {{"status", valid_status("serato")}, {"store_id", "s1"}}}}},
          {"tracks", {valid_track("/m/a.mp3")}},
          {"metrics", {{"cache_field_hits", {{"bpm", 0}, {"key", 0}, {"energy", 0}}}}}};
}

// Resets the slot, the test clock and the watchdog limit around each test.
class SlotFixture : public ::testing::Test {
 protected:
  void SetUp() override { analysis_control::poison_for_tests(false); }
  void TearDown() override {
    analysis_control::set_clock_for_tests(nullptr);
    analysis_control::poison_for_tests(false);
    event_stream::set_limit_for_tests(std::nullopt);
  }
  scratch_dir::ScratchDir tmp;
};

}  // namespace analysis_test
