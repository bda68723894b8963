// Tempo accuracy and cost.
//
// Accuracy, on two held-out sets that never train or tune the model:
// - synthesised tracks (seeds from 900001 on; tools/models/bpm_v6/train.py
//   uses 1..6000 and 100001..101200), 90 seconds each at 22,050 Hz mono, as
//   the standard decode hands them to the engine;
// - with --grooves, the groove set of bench/key/make_groove_set.py: MIDI
//   grooves from Debian's MMA style libraries rendered through another
//   soundfont, labelled with their MIDI tempo.
// For each: Accuracy1 (within 4 % of the labelled tempo), Accuracy2 (also at
// 2, 3, 1/2 or 1/3 of it), per style, for the plain estimator, the ranked
// entry with the shipped model ("after"), the ranked entry with the model
// given by --before, and the ceiling the selection rules leave (the same
// rules with a perfect ranker).
//
// Cost: CPU time per 5-minute track for the plain estimator, for the ranked
// entry as the engine runs it (the entry's first 90 seconds), and the share
// of the ranker beyond the estimator.
//
//   tempo [TRACKS] [THREADS] [--before MODEL.json] [--grooves MANIFEST] [--no-cost]
//   defaults: 240 tracks, 4 threads
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dj_synth.hpp"
#include "ranker_inputs.hpp"
#include "tempo/zelto_bpm.hpp"
#include "tempo/zelto_bpm_rank.hpp"

namespace {

namespace fs = std::filesystem;

// Track i uses this seed plus i, so a run with more tracks extends a smaller one instead of
// replacing it.
constexpr std::uint64_t kFirstSeed = 900001;

// An empty optional means that the estimator gave no tempo; `before` is also empty when no earlier
// model was given.
struct Result {
  std::string style;
  double truth = 0;
  std::optional<double> plain;
  std::optional<double> ranked;
  std::optional<double> before;
  std::optional<double> ceiling;
  std::string decision;
  bool weaker_pulse_rejected = false;
};

using ranker_inputs::within;

bool acc1(const std::optional<double>& est, double truth) { return est && within(*est, truth); }

// The truth is scaled, not the estimate: for a true 120, estimates near 120, 240, 360, 60 and 40
// count.
bool acc2(const std::optional<double>& est, double truth) {
  if (!est) return false;
  for (double f : {1.0, 2.0, 3.0, 0.5, 1.0 / 3.0}) {
    if (within(*est, truth * f)) return true;
  }
  return false;
}

// Counts only factors 2 and 1/2, so an estimate at three times or a third of the truth raises
// Accuracy2 without showing up here.
bool half_double(const std::optional<double>& est, double truth) {
  return est && !within(*est, truth) && (within(*est, truth * 2.0) || within(*est, truth * 0.5));
}

// Covers the calling thread only: waiting is not counted, and neither is work done on other
// threads. Both readings of an interval must come from the same thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A missing tempo still raises n, so it lowers both accuracies and is counted under none as well.
struct Summary {
  int n = 0, a1 = 0, a2 = 0, hd = 0, none = 0;
  void add(const std::optional<double>& est, double truth) {
    ++n;
    a1 += acc1(est, truth);
    a2 += acc2(est, truth);
    hd += half_double(est, truth);
    none += !est;
  }
  double pct(int k) const { return n ? 100.0 * k / n : 0.0; }
};

void print_summary(const char* label, const Summary& s) {
  std::printf("%-24s Accuracy1 %6.2f %%  Accuracy2 %6.2f %%  half/double errors %5.2f %%  no tempo %d of %d\n", label,
              s.pct(s.a1), s.pct(s.a2), s.pct(s.hd), s.none, s.n);
}

// One track through the plain estimator, the ranked entry, the ranker with
// the earlier model and the perfect ranker.
Result evaluate(const std::vector<float>& samples, double sr, double truth, std::string style,
                const zelto_bpm_rank::TreeModel* before) {
  const zelto_bpm::SampleView view(samples);
  Result r;
  r.style = std::move(style);
  r.truth = truth;
  if (auto p = zelto_bpm::_compute_bpm_v5(view, sr)) r.plain = p->bpm;
  if (auto q = zelto_bpm_rank::compute_ranked_bpm(view, sr)) {
    r.ranked = q->bpm;
    // "decision" is expected whenever a tempo comes back, while the pulse flag may be absent and
    // then reads as false. Without a tempo the decision stays empty, which report shows as "(no
    // tempo)".
    r.decision = (*q->research)["decision"].get<std::string>();
    r.weaker_pulse_rejected = q->research->value("weaker_pulse_rejected", false);
  }
  // Computed once and used for both the ceiling and the earlier model, so these two choose from
  // the same evidence.
  const ranker_inputs::Inputs in = ranker_inputs::compute(samples, sr);
  r.ceiling = ranker_inputs::ceiling_bpm(in, truth);
  if (before) {
    if (auto q = zelto_bpm_rank::select_evidence(in.evidence, in.grid, *before)) r.before = q->bpm;
  }
  return r;
}

void report(const std::vector<Result>& results, bool with_before, bool list_misses) {
  Summary plain, ranked, before, ceiling;
  // The four slots are plain, before, ranked and ceiling, in that order; the filling and the
  // printing below both rely on it.
  std::map<std::string, std::array<Summary, 4>> by_style;
  std::map<std::string, int> decisions;
  for (const Result& r : results) {
    plain.add(r.plain, r.truth);
    ranked.add(r.ranked, r.truth);
    before.add(r.before, r.truth);
    ceiling.add(r.ceiling, r.truth);
    // A style such as "x+intro" counts under "x" and again under "(sparse intro)", so the rows can
    // add up to more than the number of tracks. Without the suffix the second key is empty and
    // skipped.
    for (const std::string& key : {r.style.substr(0, r.style.find('+')),
                                   std::string(r.style.find("+intro") != std::string::npos ? "(sparse intro)" : "")}) {
      if (key.empty()) continue;
      auto& s = by_style[key];
      s[0].add(r.plain, r.truth);
      s[1].add(r.before, r.truth);
      s[2].add(r.ranked, r.truth);
      s[3].add(r.ceiling, r.truth);
    }
    ++decisions[r.decision.empty() ? "(no tempo)" : r.decision];
  }
  print_summary("plain estimator", plain);
  if (with_before) print_summary("ranked, before (--before)", before);
  print_summary("ranked entry (shipped)", ranked);
  print_summary("ceiling (perfect ranker)", ceiling);
  std::printf("ranked decisions:");
  for (const auto& [d, k] : decisions) std::printf("  %s %d", d.c_str(), k);
  int misses = 0, rule = 0;
  for (const Result& r : results) {
    if (acc1(r.ranked, r.truth)) continue;
    ++misses;
    // Counts the flag among misses only; a rejected proposal on a track that came out right is not
    // included.
    rule += r.weaker_pulse_rejected;
  }
  std::printf("\nranked misses: %d, of which the estimator's tempo was kept because the proposal would weaken "
              "its low-frequency pulse: %d\n", misses, rule);
  std::printf("per style: Accuracy1 plain | before -> after | ceiling;  Accuracy2 before -> after\n");
  for (const auto& [style, s] : by_style) {
    std::printf("  %-16s %3d tracks  %6.1f %% | ", style.c_str(), s[0].n, s[0].pct(s[0].a1));
    if (with_before) {
      std::printf("%6.1f %% -> ", s[1].pct(s[1].a1));
    }
    std::printf("%6.1f %% | %6.1f %%;  ", s[2].pct(s[2].a1), s[3].pct(s[3].a1));
    if (with_before) std::printf("%6.1f %% -> ", s[1].pct(s[1].a2));
    std::printf("%6.1f %%\n", s[2].pct(s[2].a2));
  }
  if (!list_misses) return;
  for (const Result& r : results) {
    if (!acc1(r.ranked, r.truth)) {
      // A missing tempo prints as 0.00.
      std::printf("  miss: %-22s true %7.2f  plain %7.2f  ranked %7.2f  ceiling %7.2f  %s\n", r.style.c_str(), r.truth,
                  r.plain.value_or(0.0), r.ranked.value_or(0.0), r.ceiling.value_or(0.0), r.decision.c_str());
    }
  }
}

// Runs job(0) to job(count - 1) on the given number of threads and returns when all are done. The
// threads share one job object, so it may write only to data that belongs to its index. An
// exception leaving a job ends the process, as nothing catches it inside the thread.
template <typename Job>
void run_pool(int count, int threads, Job job) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread; a slow track holds up only
      // its own thread while the others take the rest.
      for (int i = next++; i < count; i = next++) job(i);
    });
  }
  for (auto& t : pool) t.join();
}

struct Groove {
  fs::path file;
  double bpm = 0;
  std::string style;
};

// Reads a header line, then file, tempo and style separated by whitespace, so neither names nor
// styles can contain spaces. Further columns are ignored, empty lines are skipped, and a line that
// does not parse stops the run instead of shrinking the set.
std::vector<Groove> read_grooves(const fs::path& manifest) {
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("cannot read " + manifest.string());
  std::vector<Groove> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream cols(line);
    Groove g;
    std::string file;
    if (!(cols >> file >> g.bpm >> g.style)) throw std::runtime_error("bad manifest line: " + line);
    // File names are relative to the manifest's folder, not to the working directory; an absolute
    // path replaces the folder.
    g.file = manifest.parent_path() / file;
    out.push_back(std::move(g));
  }
  return out;
}

// Expects bare floats in the machine's own byte order, with no header. The division drops an
// incomplete last value: 10 bytes give 2 floats.
std::vector<float> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<float> v(static_cast<std::size_t>(fs::file_size(file) / sizeof(float)));
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::optional<fs::path> before_path, grooves_path;
  bool cost = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--before" && i + 1 < argc) {
      before_path = argv[++i];
    } else if (a == "--grooves" && i + 1 < argc) {
      grooves_path = argv[++i];
    } else if (a == "--no-cost") {
      cost = false;
    } else {
      positional.push_back(a);
    }
  }
  const int tracks = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 240;
  // At least one thread, since run_pool with none would return without running a job.
  const int threads = std::max(1, positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4);

  // Load (and verify) the model once before anything is timed.
  const double load_start = thread_cpu_seconds();
  // Called on the main thread because the CPU clock is per thread; loading inside a worker would
  // go unseen by load_cpu.
  zelto_bpm_rank::model();
  const double load_cpu = thread_cpu_seconds() - load_start;
  std::optional<zelto_bpm_rank::TreeModel> before;
  if (before_path) {
    std::ifstream in(*before_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tempo: cannot read %s\n", before_path->c_str());
      return 1;
    }
    before = zelto_bpm_rank::parse_model(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // Points into `before`, which must stay alive and unchanged while the workers use it.
  const zelto_bpm_rank::TreeModel* before_model = before ? &*before : nullptr;

  // Sized in advance so that each worker writes its own element; the vector never reallocates, and
  // no lock is needed.
  std::vector<Result> results(static_cast<std::size_t>(tracks));
  run_pool(tracks, threads, [&](int i) {
    // The track depends on its seed alone, so the results are the same for any thread count.
    const dj_synth::Track tr = dj_synth::render(kFirstSeed + static_cast<std::uint64_t>(i), 90.0);
    results[static_cast<std::size_t>(i)] =
        evaluate(tr.samples, tr.sr, tr.bpm, std::string(dj_synth::style_name(tr.style)) + (tr.sparse_intro ? "+intro" : ""),
                 before_model);
  });
  std::printf("Tempo accuracy: %d held-out synthesised tracks (seeds %llu..%llu), 90 s at 22050 Hz, tolerance 4 %%\n",
              tracks, static_cast<unsigned long long>(kFirstSeed),
              static_cast<unsigned long long>(kFirstSeed + static_cast<std::uint64_t>(tracks) - 1));
  report(results, before_model != nullptr, true);

  if (grooves_path) {
    const std::vector<Groove> grooves = read_grooves(*grooves_path);
    std::vector<Result> groove_results(grooves.size());
    run_pool(static_cast<int>(grooves.size()), threads, [&](int i) {
      const Groove& g = grooves[static_cast<std::size_t>(i)];
      // The files carry no sample rate, so they must have been rendered at 22050 Hz; another rate
      // would skew every tempo.
      groove_results[static_cast<std::size_t>(i)] = evaluate(read_f32(g.file), 22050.0, g.bpm, g.style, before_model);
    });
    std::printf("\nTempo accuracy: %zu held-out MMA grooves (Debian's style libraries, TimGM6mb soundfont), "
                "90 s at 22050 Hz, labelled with their MIDI tempo, tolerance 4 %%\n", grooves.size());
    report(groove_results, before_model != nullptr, false);
  }
  if (!cost) return 0;

  // Cost per 5-minute track, one thread, CPU time of that thread.
  const int cost_tracks = 6;
  double plain_cpu = 0, entry_cpu = 0, ranked90_cpu = 0, plain90_cpu = 0;
  // Starts from the current set and fills in just the missing beat tracker. It throws instead of
  // returning an empty grid, so an unexpected call cannot pass unnoticed as cheap work.
  zelto_bpm::Collaborators bound = zelto_bpm::collaborators();
  if (!bound.analyze_rhythm) {
    // The beat tracker is not part of this measurement (include_grid is false).
    bound.analyze_rhythm = [](const zelto_bpm::SampleView&, double, double) -> std::optional<nlohmann::ordered_json> {
      throw std::logic_error("the beat tracker is not measured here");
    };
  }
  // Has to stay in scope for the whole loop, as compute_zelto_bpm runs there with these
  // collaborators.
  const zelto_bpm::ScopedCollaborators scoped(bound);
  for (int i = 0; i < cost_tracks; ++i) {
    // Seeds 905001 to 905006, apart from the accuracy tracks as long as those number 5000 or
    // fewer.
    const dj_synth::Track tr = dj_synth::render(kFirstSeed + 5000 + static_cast<std::uint64_t>(i), 300.0);
    const zelto_bpm::SampleView whole(tr.samples);
    // The first 90 s as a separate copy, made before the clock starts, so that the estimator and
    // the ranker are compared on the same excerpt.
    const std::vector<float> first(tr.samples.begin(), tr.samples.begin() + static_cast<std::ptrdiff_t>(90 * tr.sr));
    const zelto_bpm::SampleView head(first);
    // Each reading ends one measurement and starts the next, so nothing but the four calls may
    // stand between them.
    double t0 = thread_cpu_seconds();
    (void)zelto_bpm::_compute_bpm_v5(whole, tr.sr);
    double t1 = thread_cpu_seconds();
    (void)zelto_bpm::compute_zelto_bpm(whole, tr.sr, std::nullopt, false);
    double t2 = thread_cpu_seconds();
    (void)zelto_bpm::_compute_bpm_v5(head, tr.sr);
    double t3 = thread_cpu_seconds();
    (void)zelto_bpm_rank::compute_ranked_bpm(head, tr.sr);
    double t4 = thread_cpu_seconds();
    plain_cpu += t1 - t0;
    entry_cpu += t2 - t1;
    plain90_cpu += t3 - t2;
    ranked90_cpu += t4 - t3;
  }
  std::printf("\nCPU per 5-minute track (mean of %d, 22050 Hz mono, one thread):\n", cost_tracks);
  std::printf("  plain estimator (whole track)              %7.1f ms\n", 1000 * plain_cpu / cost_tracks);
  std::printf("  ranked entry (compute_zelto_bpm, no grid)  %7.1f ms\n", 1000 * entry_cpu / cost_tracks);
  // The share is taken from the summed times: 80 ms for the estimator and 100 ms for the ranked
  // call give 20 %. It presumes that the ranked call includes the estimator's work.
  std::printf("  of which ranker beyond the estimator       %7.1f %%  (estimator %.1f ms, ranked %.1f ms on the first 90 s)\n",
              100.0 * (1.0 - plain90_cpu / ranked90_cpu), 1000 * plain90_cpu / cost_tracks,
              1000 * ranked90_cpu / cost_tracks);
  // Kept apart from the per-track figures, because the model was loaded before the first track.
  std::printf("  model load and check, once per process     %7.1f ms\n", 1000 * load_cpu);
  return 0;
}
