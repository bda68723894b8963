// Second engine: accuracy on a held-out synthesised set, and cost.
//
//   wendra accuracy <manifest.tsv> [--threads N] [--verbose]
//   wendra perf <file>
//
// accuracy: key exact and MIREX-weighted score (1.0 exact, 0.5 fifth, 0.3
// relative, 0.2 parallel) for each checkpoint alone, the ensemble and the
// first engine's key network on the same tracks, with relative confusions
// counted apart; tempo Accuracy1 (within 4 %) and Accuracy2 (also allowing
// x2, x1/2, x3, x1/3) of the ranked estimator and of the engine's policy
// over it; entry/exit tempos of the tempo-change tracks within 2 %.
//
// perf: CPU time (this process) of the transform, the ensemble and the tempo
// policy on a decoded 5-minute track, and the peak resident memory.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcmgate.hpp"
#include "key/zelto_key_v6.hpp"
#include "tempo/zelto_bpm_rank.hpp"
#include "wendra/wendra_engine.hpp"
#include "wendra/wendra_keynet.hpp"
#include "wendra/wendra_tempo_change.hpp"

namespace {

namespace fs = std::filesystem;

// Class index of a Camelot code: 0..11 "1A".."12A", 12..23 "1B".."12B".
int class_of(const std::string& code) {
  // "10B" gives number 10, so (10 - 1) + 12 = class 21, and "1A" gives 0. The code must be a
  // number followed by one letter: stoi throws when no digits come first.
  const int number = std::stoi(code.substr(0, code.size() - 1));
  return (number - 1) + (code.back() == 'B' ? 12 : 0);
}

// The two root tables are indexed by the wheel position within one mode, so the major class is
// brought back to 0..11 first.
int tonic_of(int cls) {
  return cls >= 12 ? wendra_keynet::MAJOR_ROOTS[cls - 12] : wendra_keynet::MINOR_ROOTS[cls];
}

// The order is shared with kOutcomeNames and kMirex, which are indexed by these values. kOutcomes
// must stay last, because it sizes the counts and bounds the loops.
enum Outcome { kExact, kFifth, kRelative, kParallel, kOther, kNone, kOutcomes };
const char* kOutcomeNames[] = {"exact", "fifth", "relative", "parallel", "other", "no result"};
const double kMirex[] = {1.0, 0.5, 0.3, 0.2, 0.0, 0.0};

// Sorts an estimate into one outcome by testing the closest relation first; the later tests rely
// on the earlier ones having returned. An empty estimate means that no key was given and must be
// caught before class_of, which cannot parse it.
Outcome outcome(const std::string& truth, const std::string& estimate) {
  if (estimate.empty()) return kNone;
  const int t = class_of(truth), e = class_of(estimate);
  if (t == e) return kExact;
  const bool same_mode = (t >= 12) == (e >= 12);
  // The wheel is a circle of twelve, so neighbours differ by 1 or, across the seam, by 11: 12A
  // against 1A is |11 - 0| = 11, a fifth.
  const int dn = std::abs(t % 12 - e % 12);
  if (same_mode && (dn == 1 || dn == 11)) return kFifth;
  // Equal classes have already returned, so the same number here means the other letter, as with
  // 8A and 8B.
  if (t % 12 == e % 12) return kRelative;
  if (tonic_of(t) == tonic_of(e)) return kParallel;
  return kOther;
}

// Counts outcomes for one estimator in one group of tracks. Tracks with no result are in n too, so
// they lower both the percentage and the MIREX mean: two exact, one fifth and one without a result
// give (2 + 0.5) / 4 = 0.625.
struct Tally {
  int counts[kOutcomes] = {};
  int n = 0;
  void add(Outcome o) {
    ++counts[o];
    ++n;
  }
  void print(const char* label) const {
    if (n == 0) return;
    double mirex = 0.0;
    for (int o = 0; o < kOutcomes; ++o) mirex += kMirex[o] * counts[o];
    std::printf("  %-24s exact %3d/%d = %5.1f%%  MIREX %.4f  relative %d (%.1f%%) |", label, counts[kExact], n,
                100.0 * counts[kExact] / n, mirex / n, counts[kRelative], 100.0 * counts[kRelative] / n);
    // Exact and relative were printed before the bar, so the loop starts at 1 and skips kRelative.
    for (int o = 1; o < kOutcomes; ++o)
      if (o != kRelative) std::printf(" %s %d", kOutcomeNames[o], counts[o]);
    std::printf("\n");
  }
};

// One manifest row. A filled entry marks a tempo-change track, which is judged by entry and exit
// alone; a row that fills entry must fill exit as well.
struct Track {
  fs::path file;
  std::string camelot;
  double tempo = 0.0;
  std::optional<double> entry, exit;
  bool drums = false;
  bool loop = false;
  std::string description;
};

// What the estimators said about one track. An empty string or optional means no answer and is
// scored as a miss, not left out.
struct Result {
  std::vector<std::string> members;  // per checkpoint
  std::string ensemble;
  std::string first_engine;
  std::optional<double> ranked, policy;
  std::optional<std::pair<double, double>> change;
  std::string error;
};

std::vector<Track> read_manifest(const fs::path& manifest) {
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("cannot read " + manifest.string());
  std::vector<Track> tracks;
  std::string line;
  // The first line holds the column names and is dropped.
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) c.push_back(col);
    // Empty columns between tabs are kept, so entry and exit may be blank, but getline yields
    // nothing after a final tab: the seventh column needs some text.
    if (c.size() < 7) throw std::runtime_error("bad manifest line: " + line);
    Track t;
    // File names are taken relative to the manifest's own directory, so the set can be moved as a
    // whole.
    t.file = manifest.parent_path() / c[0];
    t.camelot = c[1];
    t.tempo = std::stod(c[2]);
    if (!c[3].empty()) t.entry = std::stod(c[3]);
    if (!c[4].empty()) t.exit = std::stod(c[4]);
    t.drums = c[5] == "1";
    t.loop = c[6].find("loop=") != std::string::npos;
    t.description = c[6];
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// Runs the estimators on one track and turns exceptions into r.error. It is called from worker
// threads, where an escaping exception would end the process. Answers stored before a failure are
// kept and still scored.
Result measure(const Track& t, const wendra_keynet::EnsembleClassifier& ensemble) {
  Result r;
  try {
    const pcmgate::RhythmAudio whole = pcmgate::load_rhythm_audio(t.file);
    // The features are computed once and shared by the checkpoints, so their answers differ only
    // by network.
    const wendra_keynet::Features x = wendra_keynet::features(std::span<const float>(whole.samples), whole.sample_rate);
    for (const auto& member : ensemble.members()) {
      const std::vector<double> scores = member.session().run(x);
      // The position of the highest score is the key class; on a tie the lowest class wins.
      r.members.push_back(wendra_keynet::key_from_class(
                              std::max_element(scores.begin(), scores.end()) - scores.begin()).second);
    }
    const auto answer = ensemble.classify_waveform(std::span<const float>(whole.samples), whole.sample_rate);
    // The answer is a variant; when it holds something other than an EnsembleResult, the ensemble
    // string stays empty and counts as no result.
    if (const auto* e = std::get_if<wendra_keynet::EnsembleResult>(&answer)) r.ensemble = e->camelot;
    try {
      // The first engine has its own try, so that its failure costs only its own answer and the
      // tempo measurements below still run.
      if (auto k = zelto_key_v6::compute_zelto_key_v6(t.file)) r.first_engine = k->camelot;
    } catch (const std::exception&) {
    }
    // The orchestrator's flow: the ranked tempo of the first 90 s, then the policy over it.
    const std::size_t n90 = std::min<std::size_t>(whole.samples.size(), 90 * 22050);
    // 90 s at 22050 Hz is 1,984,500 samples; the min above keeps the span inside the buffer of a
    // shorter track.
    const std::span<const float> first90(whole.samples.data(), n90);
    if (auto ranked = zelto_bpm_rank::compute_ranked_bpm(first90, 22050.0)) {
      r.ranked = ranked->bpm;
      // The policy starts from the ranked tempo, so without one both stay empty.
      r.policy = wendra_engine::policy_tempo(ranked->bpm, first90, 22050.0).tempo;
    }
    if (t.entry) r.change = wendra_tempo_change::entry_exit(std::span<const float>(whole.samples), 22050.0);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// Relative error against the truth, which must not be zero. With a tolerance of 0.04 and a truth
// of 124, 128 passes (3.2 %) and 130 does not (4.8 %).
bool within(double estimate, double truth, double tol) { return std::abs(estimate / truth - 1.0) <= tol; }

// Scales the truth, not the estimate, so the 4 % is taken from the scaled tempo: for a truth of
// 124, an estimate of 63 is compared with 62 and passes at 1.6 %.
bool accuracy2(double estimate, double truth) {
  for (double f : {1.0, 2.0, 0.5, 3.0, 1.0 / 3.0})
    if (within(estimate, truth * f, 0.04)) return true;
  return false;
}

int accuracy(const fs::path& manifest, int threads, bool verbose) {
  const std::vector<Track> tracks = read_manifest(manifest);
  const wendra_keynet::EnsembleClassifier ensemble;
  // Sized before the threads start, so that each worker can write its own element without a lock
  // and nothing is reallocated.
  std::vector<Result> results(tracks.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w)
    pool.emplace_back([&] {
      // next++ hands each index to one worker. A worker that drew a short track simply takes the
      // next one, and the order of the results still follows the manifest.
      for (std::size_t i = next++; i < tracks.size(); i = next++) results[i] = measure(tracks[i], ensemble);
    });
  // The tallies below read results without a lock, so the workers must have ended first.
  for (auto& th : pool) th.join();

  std::map<std::string, Tally> key;
  int a1_ranked = 0, a2_ranked = 0, a1_policy = 0, a2_policy = 0, n_tempo = 0, n_change = 0, change_ok = 0,
      change_none = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const Result& r = results[i];
    if (verbose)
      std::printf("%s truth %s ens %s v6 %s ranked %.2f policy %.2f %s %s\n", t.file.filename().c_str(),
                  t.camelot.c_str(), r.ensemble.c_str(), r.first_engine.c_str(), r.ranked.value_or(0.0),
                  r.policy.value_or(0.0), r.error.c_str(), t.description.c_str());
    if (t.entry) {
      ++n_change;
      if (!r.change) ++change_none;
      else if (within(r.change->first, *t.entry, 0.02) && within(r.change->second, *t.exit, 0.02)) ++change_ok;
      if (verbose && r.change) std::printf("  change %.2f -> %.2f\n", r.change->first, r.change->second);
      // Tempo-change tracks leave here and enter neither the key tallies nor n_tempo.
      continue;
    }
    // A track is counted in three groups: all, one of the drum pair and one of the loop pair.
    const char* groups[] = {"all", t.drums ? "with drums" : "without drums", t.loop ? "shared-chord loops" : "songs"};
    for (const char* g : groups) {
      // The names are matched to the checkpoints by position, so they must follow the order of
      // ensemble.members(). A member that is absent because measure() stopped early is scored as
      // no result.
      const std::vector<std::string> names{"keynet-openkeyscan3", "keynet-small"};
      for (std::size_t m = 0; m < names.size(); ++m)
        key[std::string(g) + "|" + names[m]].add(outcome(t.camelot, m < r.members.size() ? r.members[m] : ""));
      key[std::string(g) + "|ensemble"].add(outcome(t.camelot, r.ensemble));
      key[std::string(g) + "|first engine (key v6)"].add(outcome(t.camelot, r.first_engine));
    }
    // Counted before the answers are looked at, so a track without a tempo lowers both accuracies.
    ++n_tempo;
    if (r.ranked) {
      a1_ranked += within(*r.ranked, t.tempo, 0.04);
      a2_ranked += accuracy2(*r.ranked, t.tempo);
    }
    if (r.policy) {
      a1_policy += within(*r.policy, t.tempo, 0.04);
      a2_policy += accuracy2(*r.policy, t.tempo);
    }
  }
  // These lists set the printing order, which the map would make alphabetical. Their strings must
  // equal the ones that built the keys above; a group without tracks is not found and prints only
  // its heading.
  for (const char* g : {"all", "with drums", "without drums", "shared-chord loops", "songs"}) {
    std::printf("Key, %s:\n", g);
    for (const char* m : {"keynet-openkeyscan3", "keynet-small", "ensemble", "first engine (key v6)"}) {
      auto it = key.find(std::string(g) + "|" + m);
      if (it != key.end()) it->second.print(m);
    }
  }
  std::printf("Tempo (%d tracks, truth 80..150 BPM):\n", n_tempo);
  std::printf("  ranked estimator (first engine)  Accuracy1 %5.1f%%  Accuracy2 %5.1f%%\n", 100.0 * a1_ranked / n_tempo,
              100.0 * a2_ranked / n_tempo);
  std::printf("  engine policy over it            Accuracy1 %5.1f%%  Accuracy2 %5.1f%%\n", 100.0 * a1_policy / n_tempo,
              100.0 * a2_policy / n_tempo);
  std::printf("Tempo change (%d tracks): entry and exit within 2%% %d (%.1f%%), no change reported %d\n", n_change,
              change_ok, n_change ? 100.0 * change_ok / n_change : 0.0, change_none);
  return 0;
}

// The process clock adds up the CPU time of all threads, so work spread over several cores is not
// hidden as it would be in wall time.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Measures the stages one after another in a single process. The transform and the networks are
// timed apart first, then classify_waveform as a whole, which does that work again.
int perf(const fs::path& file) {
  const pcmgate::RhythmAudio whole = pcmgate::load_rhythm_audio(file);
  const double seconds = static_cast<double>(whole.samples.size()) / whole.sample_rate;
  const wendra_keynet::EnsembleClassifier ensemble;
  const std::span<const float> y(whole.samples);

  double t0 = cpu_seconds();
  const wendra_keynet::Features x = wendra_keynet::features(y, whole.sample_rate);
  const double transform = cpu_seconds() - t0;
  t0 = cpu_seconds();
  for (const auto& member : ensemble.members()) (void)member.session().run(x);
  const double networks = cpu_seconds() - t0;
  t0 = cpu_seconds();
  const auto answer = ensemble.classify_waveform(y, whole.sample_rate);
  const double ensemble_total = cpu_seconds() - t0;
  const std::span<const float> first90(whole.samples.data(), std::min<std::size_t>(whole.samples.size(), 90 * 22050));
  t0 = cpu_seconds();
  // A constant tempo takes the place of the ranked estimator's answer, so the estimator run that
  // would supply it is not part of this figure.
  const auto decision = wendra_engine::policy_tempo(124.0, first90, 22050.0);
  const double policy = cpu_seconds() - t0;
  t0 = cpu_seconds();
  const auto change = wendra_tempo_change::entry_exit(y, 22050.0);
  const double change_cpu = cpu_seconds() - t0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("track %.1f s; key %s; policy %.2f (%s); tempo change %s\n", seconds,
              std::holds_alternative<wendra_keynet::EnsembleResult>(answer)
                  ? std::get<wendra_keynet::EnsembleResult>(answer).camelot.c_str() : "none",
              decision.tempo.value_or(0.0), decision.reason.c_str(), change ? "yes" : "none");
  std::printf("  constant-Q transform and input   %.3f s CPU\n", transform);
  std::printf("  two checkpoints (forward passes) %.3f s CPU\n", networks);
  std::printf("  ensemble classify_waveform       %.3f s CPU (transform included)\n", ensemble_total);
  std::printf("  tempo policy (first 90 s)        %.3f s CPU\n", policy);
  // Adds ensemble_total rather than transform and networks, which would count the same work twice.
  std::printf("  engine total (ensemble + policy) %.3f s CPU per 5-minute track\n", ensemble_total + policy);
  std::printf("  tempo-change decision            %.3f s CPU (ten ranked-estimator windows)\n", change_cpu);
  // On Linux ru_maxrss is in units of 1024 bytes, hence the division. It is the peak over the life
  // of the process, across the stages above.
  std::printf("  peak resident memory             %.1f MB (decoded track included)\n", usage.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wendra accuracy <manifest.tsv> [--threads N] [--verbose] | wendra perf <file>\n");
    return 2;
  }
  const std::string mode = argv[1];
  int threads = 2;
  bool verbose = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // atoi gives 0 for text that is no number, and with no worker the results would stay empty, so
    // at least one thread is used. The ++i consumes the value.
    if (a == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
    else if (a == "--verbose") verbose = true;
  }
  if (mode == "accuracy") return accuracy(argv[2], threads, verbose);
  if (mode == "perf") return perf(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
