// Track analysis benchmark.
//
//   analyze <file>
//
// Analyses one file with analyze_track and the default options (smart
// policy, all sources "audio", engine "auto"), every collaborator the real
// one, and prints one line: CPU seconds by stage (this process's threads plus
// the decoder children it waited for), the number of decode calls (two of
// them, the mono and the stereo decode, share one decoder run) and of
// decoder runs (children started), their share of the CPU, and peak memory of this process and of the largest
// decoder child. Each stage's collaborators are wrapped through the facade to
// take the time around each call. Run once per file in a fresh process (the
// run script does) so that the peak memory is the track's own.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "analysis/analyze.hpp"
#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_danceability.hpp"

namespace {

namespace fs = std::filesystem;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 + children.ru_utime.tv_sec +
         children.ru_utime.tv_usec / 1e6 + children.ru_stime.tv_sec + children.ru_stime.tv_usec / 1e6;
}

std::map<std::string, double> g_stage_cpu;
int g_decodes = 0;
int g_v6_own_decodes = 0;  // runs of the network key estimator that decoded the file themselves

// Wraps a binding so that its calls add their CPU time to `stage`.
template <class R, class... A>
std::function<R(A...)> timed(const std::string& stage, std::function<R(A...)> f, bool decode = false) {
  return [stage, f, decode](A... args) -> R {
    const double start = cpu_seconds();
    struct Add {
      std::string stage;
      double start;
      ~Add() { g_stage_cpu[stage] += cpu_seconds() - start; }
    } add{stage, start};
    if (decode) ++g_decodes;
    return f(std::forward<A>(args)...);
  };
}

std::string fmt(double x) { return textfmt::format_double(textfmt::round_to(x, 3)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: analyze <file>\n");
    return 2;
  }
  const std::string file = fs::absolute(argv[1]).string();
  keyhub::ScopedBindings wrap([](keyhub::Bindings& b) {
    b.load_audio = timed("decode", b.load_audio, true);
    b.load_rhythm_audio = timed("decode", b.load_rhythm_audio, true);
    b.load_energy_audio = timed("decode", b.load_energy_audio, true);
    b.load_key_segments = timed("decode", b.load_key_segments, true);
    b.compute_zelto_bpm = timed("bpm", b.compute_zelto_bpm);
    b.compute_zelto_key = timed("key", b.compute_zelto_key);
    b.compute_zelto_key_multisegment = timed("key", b.compute_zelto_key_multisegment);
    b.apply_late_relative_consensus = timed("key", b.apply_late_relative_consensus);
    auto v6 = b.compute_zelto_key_v6;
    b.compute_zelto_key_v6 = timed("key_v6", std::function([v6](const fs::path& p, std::span<const float> whole) {
                                     if (whole.empty()) ++g_v6_own_decodes;
                                     return v6(p, whole);
                                   }));
    b.compute_zelto_energy = timed("energy", b.compute_zelto_energy);
    b.refine_phase = timed("first_beat", b.refine_phase);
    b.extract_from_tags = timed("tags", b.extract_from_tags);
    b.extract_energy_from_tags = timed("tags", b.extract_energy_from_tags);
  });

  const double start = cpu_seconds();
  const std::uint64_t children_before = subprocess::started_count();
  const auto wall_start = std::chrono::steady_clock::now();
  const analyze::Record track = analyze::analyze_track(file);
  const double total = cpu_seconds() - start;
  const std::uint64_t decoder_runs = subprocess::started_count() - children_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);

  // The separate danceability pass on the standard decode (not part of the
  // track analysis), for comparison.
  const double dance_start = cpu_seconds();
  const pcmgate::MonoAudio standard = pcmgate::load_audio(file);
  const double dance_decode = cpu_seconds() - dance_start;
  const double dfa_start = cpu_seconds();
  const auto raw = zelto_danceability::dfa_raw(std::span<const float>(standard.samples), standard.sample_rate);
  zelto_danceability::dance_level(raw ? std::optional<double>(raw->raw) : std::nullopt);
  const double dance = cpu_seconds() - dfa_start;

  double staged = 0.0;
  for (const auto& [stage, cpu] : g_stage_cpu) staged += cpu;
  const int v6_decodes = g_v6_own_decodes;
  std::printf("%s: total %s s CPU (wall %s s) | decode %s, bpm %s, key v6 %s, key v4 %s, energy %s, first beat %s, tags %s, other %s | "
              "danceability (separate pass) %s + its decode %s | decode calls %d%s, decoder runs %llu | decode share %s%% | "
              "peak RSS %ld MB (largest decoder child %ld MB) | bpm %s key %s key_ver %s energy %s\n",
              fs::path(file).filename().c_str(), fmt(total).c_str(), fmt(wall).c_str(),
              fmt(g_stage_cpu["decode"]).c_str(), fmt(g_stage_cpu["bpm"]).c_str(), fmt(g_stage_cpu["key_v6"]).c_str(),
              fmt(g_stage_cpu["key"]).c_str(), fmt(g_stage_cpu["energy"]).c_str(), fmt(g_stage_cpu["first_beat"]).c_str(),
              fmt(g_stage_cpu["tags"]).c_str(), fmt(total - staged).c_str(),
              fmt(dance).c_str(), fmt(dance_decode).c_str(), g_decodes + v6_decodes,
              v6_decodes ? " (one inside key v6)" : "", static_cast<unsigned long long>(decoder_runs),
              fmt(100.0 * g_stage_cpu["decode"] / total).c_str(), self.ru_maxrss / 1024, children.ru_maxrss / 1024,
              textfmt::dump_json(track["bpm"]).c_str(), textfmt::dump_json(track["camelot"]).c_str(),
              textfmt::dump_json(track["key_ver"]).c_str(), textfmt::dump_json(track.value("energy", analyze::Record())).c_str());
  return 0;
}
