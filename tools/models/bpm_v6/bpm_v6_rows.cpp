// Prints the tempo ranker's evidence for synthesised tracks, one JSON line
// per track, for training and choosing thresholds (tools/models/bpm_v6/train.py):
//
//   bpm_v6_rows --names                  the feature schema, one JSON array
//   bpm_v6_rows FROM TO [SECONDS]        tracks of seeds FROM..TO-1
//   bpm_v6_rows --wav SEED FILE [SECONDS]  one track as a 16-bit WAV file
//
// Each line: seed, style, the tempo a DJ counts, whether it has a sparse
// intro, the estimator's tempo and alternative, the attack grid's tempo (or
// null), the candidate tempos and their feature rows (single precision, as
// the model compares them). "candidates" is null when the estimator found no tempo.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dj_synth.hpp"
#include "ranker_inputs.hpp"
#include "tempo/zelto_bpm.hpp"
#include "tempo/zelto_bpm_rank.hpp"

namespace {

std::string num(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string f32(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(static_cast<float>(v)));
  return buf;
}

std::string track_line(std::uint64_t seed, double seconds) {
  const dj_synth::Track tr = dj_synth::render(seed, seconds);
  std::string line = "{\"seed\": " + std::to_string(seed) + ", \"style\": \"" + dj_synth::style_name(tr.style) +
                     "\", \"bpm\": " + num(tr.bpm) + ", \"sparse_intro\": " + (tr.sparse_intro ? "true" : "false");
  const ranker_inputs::Inputs in = ranker_inputs::compute(tr.samples, tr.sr);
  const auto& evidence = in.evidence;
  const auto& grid = in.grid;
  if (!evidence) return line + ", \"candidates\": null}";

  line += ", \"baseline_bpm\": " + num(evidence->baseline.bpm);
  line += ", \"baseline_alt\": " + (evidence->baseline.bpm_alt ? num(*evidence->baseline.bpm_alt) : std::string("null"));
  line += ", \"grid_bpm\": " + (grid ? num(grid->bpm) : std::string("null"));
  line += ", \"candidates\": [";
  for (std::size_t i = 0; i < evidence->candidates_bpm.size(); ++i) line += (i ? ", " : "") + num(evidence->candidates_bpm[i]);
  line += "], \"features\": [";
  for (std::size_t i = 0; i < evidence->features.size(); ++i) {
    line += i ? ", [" : "[";
    const auto& row = evidence->features[i];
    for (std::size_t j = 0; j < row.size(); ++j) line += (j ? "," : "") + f32(row[j]);
    line += "]";
  }
  return line + "]}";
}

void write_wav(const std::string& file, const dj_synth::Track& tr) {
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto rate = static_cast<std::uint32_t>(tr.sr);
  const auto bytes = static_cast<std::uint32_t>(tr.samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float v : tr.samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--names") {
    const auto& names = zelto_bpm_rank::feature_schema();
    std::string line = "[";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", \"" : "\"") + names[i] + "\"";
    std::printf("%s]\n", line.c_str());
    return 0;
  }
  if (first == "--wav" && argc >= 4) {
    const double seconds = argc > 4 ? std::atof(argv[4]) : 90.0;
    const dj_synth::Track tr = dj_synth::render(std::strtoull(argv[2], nullptr, 10), seconds);
    write_wav(argv[3], tr);
    std::printf("%s %.2f BPM%s\n", dj_synth::style_name(tr.style), tr.bpm, tr.sparse_intro ? " (sparse intro)" : "");
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bpm_v6_rows --names | FROM TO [SECONDS] | --wav SEED FILE [SECONDS]\n");
    return 2;
  }
  const std::uint64_t from = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t to = std::strtoull(argv[2], nullptr, 10);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 90.0;
  for (std::uint64_t seed = from; seed < to; ++seed) {
    std::printf("%s\n", track_line(seed, seconds).c_str());
    std::fflush(stdout);
  }
  return 0;
}
