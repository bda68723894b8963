// The build command's answer with the engine's set builder, byte for byte
// against the same command with the reference ordering run (the lookahead
// ranking every node by a pass over the pool), on random libraries made of
// the cases where an index or a shortcut goes wrong: tracks with equal
// fields, equal scores, tempos at the half and double, tempo changes,
// missing danceability, one key or all of them.
#include <iostream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "analysis/keyhub.hpp"
#include "cli/set_commands.hpp"
#include "cli/zelto_cli.hpp"
#include "sets/ordering_reference_test_support.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using set_commands::json;

// A random library of n tracks. `keys`: how many Camelot codes it uses
// (1 to 24); `whole_bpm`: integer tempos (many equal ones) instead of tenths.
json random_library(std::mt19937_64& rng, std::size_t n, int keys, bool whole_bpm) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto tenth = [](double x) { return std::round(x * 10) / 10; };
  json tracks = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    if (!tracks.empty() && pick(0, 9) == 0) {
      // An equal record: a class of tracks the rules cannot tell apart.
      json copy = tracks[static_cast<std::size_t>(pick(0, static_cast<int>(tracks.size()) - 1))];
      copy["path"] = "/music/" + std::to_string(i) + ".mp3";
      tracks.push_back(std::move(copy));
      continue;
    }
    const int genre = pick(0, 19);
    double bpm = genre < 15 ? real(118, 132) : genre < 17 ? real(85, 100) : real(140, 175);
    if (pick(0, 19) == 0) bpm /= 2;
    if (pick(0, 29) == 0) bpm *= 2;
    json t{{"path", "/music/" + std::to_string(i) + ".mp3"}, {"title", "Track " + std::to_string(i)}};
    t["bpm"] = whole_bpm ? json(static_cast<int>(std::lround(bpm))) : json(tenth(bpm));
    const int code = pick(0, keys - 1);
    t["camelot"] = std::to_string(code % 12 + 1) + (code < 12 ? "A" : "B");
    t["energy"] = pick(0, 1) ? json(pick(2, 9)) : json(tenth(real(2, 9)));
    const int dance = pick(0, 9);
    if (dance < 6) {
      t["danceability"] = pick(1, 10);
    } else if (dance < 8) {
      t["danceability"] = tenth(real(1, 10));
    } else if (dance == 8) {
      t["danceability"] = nullptr;
    }
    if (pick(0, 24) == 0) {
      t["bpm_source"] = "audio";
      t["bpm_ver"] = mixsmith::WENDRA_BPM_FIELD_VERSION;
      t["tempo_change"] = {tenth(t["bpm"].get<double>() * real(0.7, 0.9)), t["bpm"]};
    }
    tracks.push_back(std::move(t));
  }
  return json{{"tracks", tracks}};
}

// The command's standard output for one request.
std::string build_answer(const std::vector<std::string>& argv) {
  const auto parsed = zelto_cli::parse_arguments(argv);
  const auto& args = std::get<zelto_cli::Args>(parsed);
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  try {
    set_commands::cmd_build(args);
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
  std::cout.rdbuf(saved);
  return out.str();
}

std::string reference_answer(const std::vector<std::string>& argv) {
  keyhub::ScopedBindings reference([](keyhub::Bindings& b) {
    b.build_harmonic_set = [](std::span<const mixsmith::Record> tracks, std::optional<std::size_t> first,
                              const mixsmith::SetType& type, const mixsmith::RunConfig& config) {
      return ordering_reference::build_harmonic_set(tracks, first, type, config);
    };
  });
  return build_answer(argv);
}

struct Sweep {
  std::vector<std::size_t> sizes;
  int libraries_per_size;
};

// Builds every library of the sweep under a rotation of the options (mode,
// order signal, tolerance, modulation, crowd psychology, outliers, zone
// limit, energy drop) and compares the two answers. Returns how many answers
// were compared with crowd psychology on and a set of more than two tracks.
int compare_answers(const Sweep& sweep, std::uint64_t seed) {
  audio_fixtures::TempDir dir;
  std::mt19937_64 rng(seed);
  const char* modes[] = {"full", "warmup", "peak", "closing", "libre"};
  const char* signals[] = {"energy", "energy_dance", "dance"};
  const char* tolerances[] = {"strict", "normal", "flexible"};
  const char* modulations[] = {"soft", "moderate", "drastic"};
  int round = 0;
  int crowd_sets = 0;
  for (std::size_t n : sweep.sizes) {
    for (int k = 0; k < sweep.libraries_per_size; ++k, ++round) {
      const int keys = round % 4 == 0 ? 1 + round % 5 : 24;
      const json library = random_library(rng, n, keys, round % 3 == 0);
      const std::string path = dir.file("tracks" + std::to_string(round) + ".json").string();
      std::ofstream(path) << library.dump();
      std::vector<std::string> argv{"build", "--data", path, "--mode", modes[round % 5],
                                    "--order-signal", signals[(round / 5) % 3],
                                    "--bpm-tolerance", tolerances[(round / 2) % 3],
                                    "--modulation-type", modulations[(round / 3) % 3]};
      const bool crowd = round % 4 != 3;
      if (crowd) argv.push_back("--use-crowd-psychology");
      if (round % 5 == 2) argv.push_back("--exclude-outliers");
      if (round % 7 == 1) argv.insert(argv.end(), {"--zone-limit", std::to_string(2 + round % 5)});
      if (round % 6 == 4) argv.insert(argv.end(), {"--max-energy-drop", "2.0"});
      std::string options;
      for (std::size_t i = 3; i < argv.size(); ++i) options += " " + argv[i];
      SCOPED_TRACE(std::to_string(n) + " tracks, " + std::to_string(keys) + " keys:" + options);
      const std::string mine = build_answer(argv);
      const std::string theirs = reference_answer(argv);
      EXPECT_EQ(mine, theirs);
      if (crowd && json::parse(mine)["total"].get<int>() > 2) ++crowd_sets;
    }
  }
  return crowd_sets;
}

TEST(SetBuildAgainstReference, SameAnswerOnRandomLibraries) {
  const int crowd_sets = compare_answers({{100, 150, 250, 400}, 9}, 20250301);
  EXPECT_GE(crowd_sets, 20);
  // A larger library with crowd psychology, where most steps have many
  // candidates and the bounds decide which of them need their lookahead.
  compare_answers({{1500}, 1}, 77);
}

// The wide comparison (219 libraries of up to 5,000 tracks, about six
// minutes): `bash bench/run.sh set_reference_sweep`.
TEST(SetBuildAgainstReference, DISABLED_WideSweep) {
  const int large = compare_answers({{100, 300, 700, 1000, 2000, 3000, 5000}, 12}, 4242);
  const int broad = compare_answers({{150, 400, 1200}, 45}, 777);
  std::printf("219 answers compared; with crowd psychology and a set of three or more tracks: %d\n", large + broad);
}

}  // namespace
