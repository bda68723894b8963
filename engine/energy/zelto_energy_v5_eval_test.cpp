/*
 * Runs the evaluation tool in-process through v5::main and checks its exit status, its two output
 * streams and the JSON report it writes. Inputs are synthetic clips and hand-built revision-2
 * reports in a temporary folder, and the hooks in ToolBindings can be replaced so that reference
 * and current energies have known values. Status 2 stands for a usage error, status 1 for a run in
 * which a row or the final write failed. The last two tests bypass the command line and call the
 * energy helpers directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <sstream>

#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "energy/zelto_energy_v5.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace v5 = zelto_energy_v5;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using audio_fixtures::TempDir;

struct Run {
  int status;
  std::string out, err;
};

// The program name goes in front because main expects it as argv[0]. The argv pointers point into
// the strings of args, so args must not change once they are collected.
Run run_tool(std::vector<std::string> args, const v5::ToolBindings& bindings = {}) {
  args.insert(args.begin(), "zelto_energy_eval");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  // These buffers are process-wide: they must be put back after the call, or later output,
  // including the test framework's, would go to local streams that no longer exist.
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  const int status = v5::main(static_cast<int>(argv.size()), argv.data(), bindings);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {status, out.str(), err.str()};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stereo clicks over quiet noise, as 32-bit float WAV.
fs::path clip(const fs::path& dir, const std::string& name, double seconds, unsigned seed = 1) {
  // A fixed seed repeats the same noise on each run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const auto n = static_cast<std::size_t>(seconds * 22050);
  std::vector<float> frames(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The modulo restarts t every 11025 samples, which gives two clicks per second. The envelope
    // falls to 1/e after 0.04 s, so the 0.6 peak level is then down to about 0.22.
    const double t = static_cast<double>(i % 11025) / 22050.0;
    const float v = noise(rng) + static_cast<float>(0.6 * std::sin(2 * std::numbers::pi * 70.0 * t) * std::exp(-t / 0.04));
    // Frames are interleaved, left then right; the right channel is 20 percent quieter, so the two
    // columns differ.
    frames[2 * i] = v;
    frames[2 * i + 1] = v * 0.8f;
  }
  const fs::path p = dir / name;
  audio_fixtures::write_float_wav(p, frames, 22050, 2);
  return p;
}

v5::ToolBindings fixed_bindings(std::optional<double> reference, std::optional<double> current) {
  v5::ToolBindings b;
  // The optionals are captured by value because the hooks outlive this call. An empty optional
  // plays a file for which no energy is found.
  b.reference = [reference](const fs::path&) { return reference; };
  b.current_energy = [current](const fs::path&) { return current; };
  return b;
}

// Builds one measured row and one failed row. The stored impact of 0.9 differs from the value the
// replay test expects, so copying it instead of rescoring would be noticed. The reference 7
// against a current value of 6.0 gives an error of exactly 1.
json revision_2_report() {
  json params = v5::PARAMETERS.revision_2_json();
  json window{{"start_seconds", 0.0}, {"end_seconds", 8.0}, {"energy", 2.0},
              {"signals", {{"density", 0.5}, {"impact", 0.9}, {"level", 0.5}, {"bass", 0.5}}},
              {"onsets_per_second", 2.0}, {"onset_count", 16}, {"percussive_power_share", 0.25},
              {"attack_excess_p75", 0.5}, {"rms_dbfs_p75", -18.0}, {"bass_power_share", 0.2},
              {"raw_score", 0.1}, {"prior_raw_score", 0.1}};
  json profile{{"schema", "zelto.lab-energy-formula@2"}, {"seconds", 8.0}, {"summary", json::object()},
               {"diagnostics", {{"window_count", 1}}}, {"curve", json::array({window})}};
  json measured{{"id", std::string(64, 'a')}, {"profile", profile}, {"truncated", false},
                {"scope", "full_track"}, {"current_v4", 6.0}, {"gain_check", {{"-6", 1.0}}}, {"mik_reference", 7}};
  json failed{{"id", std::string(64, 'b')}, {"error", "ValueError"}};
  return json{{"schema", "zelto.lab-energy-formula@2"}, {"parameters", params}, {"rows", json::array({measured, failed})}};
}

TEST(EnergyEvalTool, UsageErrorsStopBeforeAnyWork) {
  TempDir dir;
  const auto wav = clip(dir.path(), "a.wav", 9.0);
  const std::string out = (dir.path() / "r.json").string();
  // The file is empty on purpose: an existing output is refused whatever it holds.
  audio_fixtures::write_file(dir.path() / "exists.json", "");
  fs::create_directory(dir.path() / "empty");
  json rev3 = revision_2_report();
  rev3["schema"] = "zelto.lab-energy-formula@3";
  audio_fixtures::write_file(dir.path() / "rev3.json", rev3.dump());
  // The schema still says revision 2 but the parameters are the current ones, so this report must
  // fail on its parameters alone.
  json fifteen = revision_2_report();
  fifteen["parameters"] = v5::PARAMETERS.to_json();
  audio_fixtures::write_file(dir.path() / "fifteen.json", fifteen.dump());
  audio_fixtures::write_file(dir.path() / "rev2.json", revision_2_report().dump());
  const std::string f = wav.string(), d = dir.path().string();

  // Each case breaks one rule, and the message is matched as a substring, so the surrounding
  // wording may change.
  struct Case { std::vector<std::string> args; std::string message; };
  const std::vector<Case> cases = {
      {{"--file", f, "--output", out, "--limit", "-1"}, "--limit must be nonnegative"},
      {{"--file", f, "--output", d + "/exists.json"}, "--output must be a new .json report"},
      {{"--file", f, "--output", d + "/r.json.bak"}, "--output must be a new .json report"},
      {{"--output", out}, "one of the arguments --file --folder --manifest --replay-report is required"},
      {{"--file", f, "--folder", d, "--output", out}, "not allowed with argument --file"},
      {{"--file", f}, "the following arguments are required: --output"},
      {{"--file", f, "--output", out, "--limit", "x"}, "invalid int value"},
      {{"--file", f, "--output", out, "--bogus"}, "unrecognized arguments"},
      {{"--file", f, "--output"}, "expected one argument"},
      {{"--folder", d + "/empty", "--output", out}, "no audio inputs"},
      {{"--replay-report", d + "/rev3.json", "--output", out}, "replay requires exactly the revision-2 measurement parameters"},
      {{"--replay-report", d + "/fifteen.json", "--output", out}, "replay requires exactly the revision-2 measurement parameters"},
      {{"--replay-report", d + "/rev2.json", "--output", out, "--gain-check"}, "replay cannot rerun gain checks"},
      {{"--replay-report", d + "/rev2.json", "--output", out, "--limit", "2"}, "replay cannot rerun gain checks"},
  };
  for (const auto& c : cases) {
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: zelto_energy_eval"), std::string::npos);
    // Standard output stays empty even on errors, so a caller reading it never sees a partial
    // result.
    EXPECT_TRUE(r.out.empty());
  }
  // Checked once after the loop: had one of the cases that name this path written a report, it
  // would still be here.
  EXPECT_FALSE(fs::exists(out));
}

TEST(EnergyEvalTool, ReplayRescoresStoredMeasurements) {
  TempDir dir;
  const std::string bytes = revision_2_report().dump(1);
  audio_fixtures::write_file(dir.path() / "old.json", bytes);
  const auto out = dir.path() / "new.json";
  // A limit of 0 is accepted with a replay, while the usage test above shows that a limit of 2 is
  // refused.
  const auto r = run_tool({"--replay-report", (dir.path() / "old.json").string(), "--output", out.string(), "--limit", "0"});
  EXPECT_EQ(r.status, 1);  // the stored error row stays an error row
  EXPECT_TRUE(r.err.empty()) << r.err;
  const std::string text = read_text(out);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // pins the two-space indent and the order of the first keys.
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"zelto.lab-energy-formula@3\",\n  \"parameters\": {\n    \"density", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  const auto report = json::parse(text);
  // The ordered JSON type keeps the keys as they stand in the text, so this compares the written
  // order and not just the set of names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "parameters", "window_seconds", "sustain_seconds", "code_sha256",
                                            "replay_source_sha256", "evaluation", "summary", "rows"}));
  // The digest covers the raw bytes of the source report, so reformatting that file would change
  // it.
  EXPECT_EQ(report["replay_source_sha256"], digest::sha256_hex(bytes));
  EXPECT_EQ(report["evaluation"], "development diagnostics; not blind DJ validation; no coefficient fitting");
  EXPECT_EQ(report["parameters"], v5::PARAMETERS.to_json());
  const auto& row = report["rows"][0];
  EXPECT_FALSE(row.contains("gain_check"));
  EXPECT_EQ(row["profile"]["schema"], "zelto.lab-energy-formula@3");
  // The expected value equals (1 - 1/e) / 2, not the stored 0.9: the signal is worked out again
  // from the stored measurements.
  EXPECT_EQ(row["profile"]["curve"][0]["signals"]["impact"].get<double>(), 0.31606027941427883);
  EXPECT_EQ(report["rows"][1], json({{"id", std::string(64, 'b')}, {"error", "ValueError"}}));
  const auto& s = report["summary"];
  EXPECT_EQ(s["processed"], 2);
  EXPECT_EQ(s["complete"], 1);
  EXPECT_EQ(s["errors"], 1);
  EXPECT_EQ(s["paired_mik"], 1);
  // One pair has no rank order to correlate, so the result is null and not a number.
  EXPECT_TRUE(s["candidate"]["spearman_vs_mik"].is_null());
  // |6.0 - 7| = 1.0, which still counts as within one; the constant guess of 6 gives the same
  // error.
  EXPECT_EQ(s["current_v4"]["mae_vs_mik"], 1.0);
  EXPECT_EQ(s["current_v4"]["within_one"], 1);
  EXPECT_EQ(s["constant_6"]["mae_vs_mik"], 1.0);
  // The one-line summary follows the report, with ", " and ": ".
  EXPECT_EQ(r.out.rfind("{\"processed\": 2, \"complete\": 1, ", 0), 0u) << r.out;
  // Only the report is left in the folder: no temporary file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(EnergyEvalTool, MeasuresFilesWithProgressRowsAndSummary) {
  TempDir dir;
  const auto good = clip(dir.path(), "good.wav", 10.0);
  const auto shorter = clip(dir.path(), "short.wav", 5.0);
  // The link resolves to the good clip, so four --file arguments lead to three rows and a progress
  // count of 3.
  fs::create_symlink(good, dir.path() / "link.wav");
  // The folder does not exist yet, and the extension is in capitals: the tool has to create the
  // one and accept the other.
  const auto out = dir.path() / "out" / "REPORT.JSON";
  const auto r = run_tool({"--file", good.string(), "--file", (dir.path() / "link.wav").string(), "--file",
                           shorter.string(), "--file", (dir.path() / "missing.wav").string(), "--output",
                           out.string(), "--gain-check"},
                          fixed_bindings(6.5, 6.0));
  // One good row does not hide the two failed ones: the status is still 1.
  EXPECT_EQ(r.status, 1) << r.err;
  std::istringstream lines(r.out);
  std::string first, second, third, summary_line;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  std::getline(lines, summary_line);
  EXPECT_EQ(first.rfind("1/3 candidate=", 0), 0u) << first;
  // The tail " v4=6.0" is seven characters long, hence the 7.
  EXPECT_EQ(first.substr(first.size() - 7), " v4=6.0");
  EXPECT_EQ(second, "2/3 error");
  EXPECT_EQ(third, "3/3 error");
  const auto report = json::parse(read_text(out));
  ASSERT_EQ(report["rows"].size(), 3u);
  const auto& row = report["rows"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "profile", "truncated", "scope", "current_v4", "gain_check",
                                            "mik_reference"}));
  // The id is the digest of the canonical path, not of the audio, so a link and its target share
  // one id.
  EXPECT_EQ(row["id"], digest::sha256_hex(fs::canonical(good).string()));
  EXPECT_EQ(row["scope"], "full_track");
  EXPECT_EQ(row["mik_reference"], 6.5);
  // A gain of 0 dB leaves the audio as it is, so its energy must equal the main result.
  EXPECT_EQ(row["gain_check"]["0"], row["profile"]["summary"]["energy"]);
  EXPECT_EQ(report["rows"][1]["error"], "ValueError");  // under 8 s
  EXPECT_EQ(report["rows"][2]["error"], "OSError");     // no such file
  const double candidate = row["profile"]["summary"]["energy"].get<double>();
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.2f", candidate);
  EXPECT_NE(first.find(std::string("candidate=") + shown), std::string::npos);
  // With a single pair the mean absolute error is just the distance between this candidate and the
  // reference 6.5.
  EXPECT_DOUBLE_EQ(report["summary"]["candidate"]["mae_vs_mik"].get<double>(), std::abs(candidate - 6.5));
  EXPECT_EQ(report["summary"]["errors"], 2);
  EXPECT_EQ(json::parse(summary_line), report["summary"]);
}

TEST(EnergyEvalTool, NeverReplacesAFileThatAppearsDuringTheRun) {
  TempDir dir;
  const auto good = clip(dir.path(), "good.wav", 9.0);
  const auto out = dir.path() / "r.json";
  v5::ToolBindings b = fixed_bindings(std::nullopt, std::nullopt);
  // This hook runs while a file is being measured, after the check that the output is new. Writing
  // the file here therefore tests the final step of putting the report in place.
  b.current_energy = [&](const fs::path&) -> std::optional<double> {
    audio_fixtures::write_file(out, "someone else's");
    return std::nullopt;
  };
  const auto r = run_tool({"--file", good.string(), "--output", out.string()}, b);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(out), "someone else's");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // the clip and the other file: no temporary left
}

// Uses the real measurement, not a hook, so just the range of the scale is checked and no exact
// value.
TEST(EnergyEvalTool, CurrentEnergyOfAThirtySecondFile) {
  TempDir dir;
  const auto wav = clip(dir.path(), "thirty.wav", 30.0);
  const auto energy = v5::_current_energy(wav);
  ASSERT_TRUE(energy);
  EXPECT_GE(*energy, 1.0);
  EXPECT_LE(*energy, 10.0);
}

TEST(EnergyEvalTool, ReferenceIsMixedInKeysExplicitEnergy) {
  TempDir dir;
  const auto wav = clip(dir.path(), "plain.wav", 9.0);
  // Each call encodes the same clip with a different metadata tag, so a different result can come
  // only from the tag.
  const auto encode = [&](const std::string& name, const std::string& tag) {
    const auto out = dir.path() / name;
    const auto r = subprocess::run({audio_fixtures::real_ffmpeg(), "-v", "error", "-nostdin", "-i", wav.string(),
                                    "-metadata", tag, "-c:a", "libmp3lame", "-b:a", "128k", out.string()},
                                   {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  };
  EXPECT_EQ(v5::reference_energy(encode("mik.mp3", "Energy Level=7")), 7.0);
  // rekordbox's own energy tag is not Mixed In Key's reference.
  EXPECT_EQ(v5::reference_energy(encode("rekordbox.mp3", "EnergyLevel=4")), std::nullopt);
  EXPECT_EQ(v5::reference_energy(wav), std::nullopt);
  EXPECT_EQ(v5::explicit_mik(std::nullopt), std::nullopt);
  // A file that cannot be read is an error, unlike a readable file without the tag, which gives an
  // empty result.
  EXPECT_THROW(v5::reference_energy(dir.path() / "missing.mp3"), tagreader::TagReadError);
}

}  // namespace
