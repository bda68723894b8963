// Prints the tempo ranker's evidence for synthesised tracks, one JSON line
// per track, for training and choosing thresholds (tools/models/bpm_v6/train.py):
//
//   bpm_v6_rows --names                  the feature schema, one JSON array
//   bpm_v6_rows FROM TO [SECONDS] [--cache FILE]
//                                        tracks of seeds FROM..TO-1
//   bpm_v6_rows --wav SEED FILE [SECONDS]  one track as a 16-bit WAV file
//   bpm_v6_rows --digests FROM TO [SECONDS]  seed, style and digest per track
//                                        (rendering only: which tracks a change alters)
//   bpm_v6_rows --audio LIST [--cache FILE]
//                                        tracks rendered elsewhere: each line of LIST
//                                        is "seed style bpm sparse_intro(0|1) file",
//                                        the file mono float32 at 22,050 Hz
//
// Each line: seed, the digest of the track's audio and label, style, the
// tempo a DJ counts, whether it has a sparse intro, the estimator's tempo
// and alternative, the attack grid's tempo (or null), the candidate tempos
// and their feature rows (single precision, as the model compares them).
// "candidates" is null when the estimator found no tempo.
//
// With --cache, a line of FILE whose seed and digest match the track as it
// renders now is copied instead of computed again: only the tracks that a
// change of the synthesiser altered pay for the feature extraction. The
// digest covers the audio and the label, not the engine's feature code; after
// a change there, start from an empty cache.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// One track as the rows are computed from it: its audio and its label.
struct Labelled {
  std::vector<float> samples;  // mono
  double sr = 22050.0;
  double bpm = 0.0;  // the tempo a DJ counts
  std::string style;
  bool sparse_intro = false;
};

// Takes the rendered track's samples over rather than copying them.
Labelled labelled(dj_synth::Track tr) {
  return {std::move(tr.samples), tr.sr, tr.bpm, dj_synth::style_name(tr.style), tr.sparse_intro};
}

// FNV-1a over the samples' bits and the label: the cache key of a track.
std::string digest(const Labelled& tr) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  };
  mix(tr.samples.data(), tr.samples.size() * sizeof(float));
  mix(&tr.bpm, sizeof tr.bpm);
  mix(&tr.sr, sizeof tr.sr);
  const std::string label = tr.style + (tr.sparse_intro ? "+intro" : "");
  mix(label.data(), label.size());
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The cached lines of FILE by seed, with their digests (a missing or
// unreadable file is an empty cache).
struct Cached {
  std::string audio, line;
};
std::map<std::uint64_t, Cached> read_cache(const std::string& file) {
  std::map<std::uint64_t, Cached> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto s = line.find("\"seed\": "), a = line.find("\"audio\": \"");
    if (s == std::string::npos || a == std::string::npos || line.back() != '}') continue;
    const std::uint64_t seed = std::strtoull(line.c_str() + s + 8, nullptr, 10);
    out[seed] = {line.substr(a + 10, 16), line};
  }
  return out;
}

std::string track_line(std::uint64_t seed, const Labelled& tr, const std::map<std::uint64_t, Cached>& cache) {
  const std::string audio = digest(tr);
  if (const auto it = cache.find(seed); it != cache.end() && it->second.audio == audio) return it->second.line;
  std::string line = "{\"seed\": " + std::to_string(seed) + ", \"audio\": \"" + audio + "\", \"style\": \"" + tr.style +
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

// Rows for the tracks listed in `list` (see the usage above). A malformed
// line or an unreadable or empty audio file stops the run with an error.
int audio_rows(const std::string& list, const std::map<std::uint64_t, Cached>& cache) {
  std::ifstream in(list);
  if (!in) {
    std::fprintf(stderr, "bpm_v6_rows: cannot read %s\n", list.c_str());
    return 1;
  }
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::istringstream fields(text);
    std::uint64_t seed = 0;
    Labelled tr;
    int sparse = -1;
    std::string file;
    if (!(fields >> seed >> tr.style >> tr.bpm >> sparse >> file) || !(tr.bpm > 0) || (sparse != 0 && sparse != 1)) {
      std::fprintf(stderr, "bpm_v6_rows: %s line %d: expected \"seed style bpm sparse_intro(0|1) file\"\n", list.c_str(), number);
      return 1;
    }
    tr.sparse_intro = sparse == 1;
    std::ifstream audio(file, std::ios::binary | std::ios::ate);
    const auto bytes = audio ? static_cast<std::size_t>(audio.tellg()) : 0;
    if (bytes == 0 || bytes % sizeof(float) != 0) {
      std::fprintf(stderr, "bpm_v6_rows: %s: missing, empty or not float32 samples\n", file.c_str());
      return 1;
    }
    tr.samples.resize(bytes / sizeof(float));
    audio.seekg(0);
    audio.read(reinterpret_cast<char*>(tr.samples.data()), static_cast<std::streamsize>(bytes));
    std::printf("%s\n", track_line(seed, tr, cache).c_str());
    std::fflush(stdout);
  }
  return 0;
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
  if (first == "--digests" && argc >= 4) {
    const double seconds = argc > 4 ? std::atof(argv[4]) : 90.0;
    for (std::uint64_t seed = std::strtoull(argv[2], nullptr, 10); seed < std::strtoull(argv[3], nullptr, 10); ++seed) {
      const Labelled tr = labelled(dj_synth::render(seed, seconds));
      std::printf("%llu %s %s\n", static_cast<unsigned long long>(seed), tr.style.c_str(), digest(tr).c_str());
    }
    return 0;
  }
  std::map<std::uint64_t, Cached> cache;
  if (argc >= 5 && std::string(argv[argc - 2]) == "--cache") {
    cache = read_cache(argv[argc - 1]);
    argc -= 2;
  }
  if (first == "--audio" && argc == 3) return audio_rows(argv[2], cache);
  if (argc < 3 || first == "--audio") {
    std::fprintf(stderr,
                 "usage: bpm_v6_rows --names | FROM TO [SECONDS] [--cache FILE] | --audio LIST [--cache FILE] | "
                 "--wav SEED FILE [SECONDS]\n");
    return 2;
  }
  const std::uint64_t from = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t to = std::strtoull(argv[2], nullptr, 10);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 90.0;
  for (std::uint64_t seed = from; seed < to; ++seed) {
    std::printf("%s\n", track_line(seed, labelled(dj_synth::render(seed, seconds)), cache).c_str());
    std::fflush(stdout);
  }
  return 0;
}
