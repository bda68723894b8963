// Shared fixtures of the store tests: a temporary folder and well-formed
// engine results that each test bends in one place.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace store_test {

// Owns one new folder for the lifetime of the object and deletes it with all it holds. Copying is
// disabled because two owners would remove the same folder, the first while the second still used
// it; deleting the copies also leaves the class without moves.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six trailing X characters in place, so it needs this writable string,
    // and path_ can take the name only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelto-store-XXXXXX").string();
    // Ends the test process, since going on with an empty path_ would make operator/ yield names
    // relative to the working directory.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error code overload reports a failed removal here instead of throwing out of a
    // destructor. Symbolic links inside the folder are removed themselves, not followed to their
    // targets.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces earlier content. The temporary stream closes at the end of the statement, so the bytes
// are handed to the system before the caller goes on to inspect or open the file.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// The parentheses matter: braces would build a two-character string instead of 64 repeats.
inline const std::string kModelSha(64, 'a');
inline const std::string kManifestSha(64, 'b');

// A rhythm result that the acceptance rule keeps: 8 beats, one segment.
inline nlohmann::json valid_rhythm() {
  nlohmann::json beats = nlohmann::json::array();
  // Beats lie 0.5 s apart, which is 60 / 0.5 = 120 BPM as in tempo_map, and positions wrap after
  // four: i = 5 gives 2.5 s and position 2.
  for (int i = 0; i < 8; ++i) {
    beats.push_back({{"time", 0.5 * i}, {"strength", 0.8}, {"beat_in_bar", i % 4 + 1}});
  }
  return {{"schema", "zelto.rhythm@1"},
          {"version", 1},
          {"source", "audio"},
          {"duration", 10.0},
          {"complete", true},
          {"grid_mode", "fixed"},
          {"confidence", 0.9},
          {"meter", 4},
          {"meter_confidence", 0.7},
          {"beats", beats},
          {"tempo_map", {{{"start", 0.0}, {"end", 10.0}, {"bpm", 120.0}, {"confidence", 0.9}}}},
          {"waveform", {0.1, 0.5, 1.0}},
          {"frames", 123}};
}

// A categorical result that the acceptance rule keeps, stating 120 BPM.
inline nlohmann::json valid_categorical() {
  nlohmann::json energy = nlohmann::json::array();
  // 10.0 s of coverage at 100 frames per second makes 1000 values.
  for (int i = 0; i < 1000; ++i) energy.push_back(0.25);
  // The numbers agree with each other, so changing one may break another. The five per-beat arrays
  // hold four entries each; tick 960 is one beat after tick 0, hence 0.5 s and 1.0 s; knot indices
  // 0 and 2 pick 0.5 and 1.5 from tempo_fit_beats_seconds.
  return {
      {"schema", "zelto.categorical-analysis@1"},
      {"version", 1},
      {"source", "audio"},
      {"complete", true},
      {"sample_rate", 44100},
      {"engine",
       {{"name", "zelto-categorical-v1"},
        {"runtime_revision", 7},
        {"model",
         {{"architecture", "zelto-categorical-v1"},
          {"origin", "trained-own"},
          {"trained", true},
          {"initialization", "independent_random"},
          {"weights_origin", "no_external_weights"},
          {"feature_revision", 2},
          {"model_sha256", kModelSha},
          {"manifest_sha256", kManifestSha}}}}},
      {"index_context",
       {{"beats_seconds", {{"clock", "original_file_seconds"}, {"minimum", 0}}},
        {"tempo_fit",
         {{"clock", "original_file_seconds"},
          {"beat_indices_address", "result.tempo_fit_beats_seconds"},
          {"leading_negative_context_allowed", true}}},
        {"transient_energy", {{"clock", "original_file_seconds"}, {"origin_seconds", 0}, {"frames_per_second", 100}}}}},
      {"result",
       {{"coverage_seconds", 10.0},
        {"bpm", 120.0},
        {"beats_seconds", {0.5, 1.0, 1.5, 2.0}},
        {"beat_support", {1.0, 1.0, 0.5, 0.0}},
        {"meter_support", {1.0, 1.0, 1.0, 1.0}},
        {"beat_positions", {1, 2, 3, 4}},
        {"meters", {4, 4, 4, 4}},
        {"transient_energy", energy},
        {"selected_fixed_grid_candidate",
         {{"bpm", 120.0}, {"anchor_seconds", 0.5}, {"first_bar_seconds", 0.5}, {"beats_per_bar", 4}}},
        {"selected_tempo_curve",
         {{"anchor_seconds", 0.5},
          {"points", {{{"tick", 0}, {"time_seconds", 0.5}, {"bpm", 120.0}}, {{"tick", 960}, {"time_seconds", 1.0}, {"bpm", 120.0}}}},
          {"ticks_per_beat", 960},
          {"meter_numerator", 4},
          {"meter_denominator", 4}}},
        {"tempo_fit_beats_seconds", {0.5, 1.0, 1.5}},
        {"tempo_fit",
         {{"knot_indices", {0, 2}},
          {"knot_seconds", {0.5, 1.5}},
          {"fitted_beat_seconds", {0.5, 1.0, 1.5}},
          {"sections",
           {{{"start_beat", 0}, {"end_beat", 2}, {"start_seconds", 0.5}, {"end_seconds", 1.5}, {"bpm", 120.0},
             {"maximum_residual", 0.0}}}}}}}}};
}

}  // namespace store_test
