// Tempo accuracy and cost.
//
// Accuracy: held-out synthesised tracks (seeds from 900001 on, never used to
// train or tune the model: tools/models/bpm_v6/train.py uses 1..4000 and
// 100001..101200), 90 seconds each at 22,050 Hz mono, as the standard decode
// hands them to the engine. For the plain estimator and for the ranked entry:
// Accuracy1 (within 4 % of the tempo the track was made at), Accuracy2 (also
// at 2, 3, 1/2 or 1/3 of it), and the share of half or double tempo errors.
//
// Cost: CPU time per 5-minute track for the plain estimator, for the ranked
// entry as the engine runs it (the entry's first 90 seconds), and the share
// of the ranker beyond the estimator.
//
//   tempo [TRACKS] [THREADS]     defaults: 240 tracks, 4 threads
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dj_synth.hpp"
#include "tempo/zelto_bpm.hpp"
#include "tempo/zelto_bpm_rank.hpp"

namespace {

constexpr std::uint64_t kFirstSeed = 900001;

struct Result {
  std::string style;
  double truth = 0;
  std::optional<double> plain;
  std::optional<double> ranked;
  std::string decision;
  bool weaker_pulse_rejected = false;
};

bool within(double est, double target) { return std::fabs(est / target - 1.0) <= 0.04; }

bool acc1(const std::optional<double>& est, double truth) { return est && within(*est, truth); }

bool acc2(const std::optional<double>& est, double truth) {
  if (!est) return false;
  for (double f : {1.0, 2.0, 3.0, 0.5, 1.0 / 3.0}) {
    if (within(*est, truth * f)) return true;
  }
  return false;
}

bool half_double(const std::optional<double>& est, double truth) {
  return est && !within(*est, truth) && (within(*est, truth * 2.0) || within(*est, truth * 0.5));
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
  std::printf("%-16s Accuracy1 %6.2f %%  Accuracy2 %6.2f %%  half/double errors %5.2f %%  no tempo %d of %d\n", label,
              s.pct(s.a1), s.pct(s.a2), s.pct(s.hd), s.none, s.n);
}

}  // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::atoi(argv[1]) : 240;
  const int threads = std::max(1, argc > 2 ? std::atoi(argv[2]) : 4);

  // Load (and verify) the model once before anything is timed.
  const double load_start = thread_cpu_seconds();
  zelto_bpm_rank::model();
  const double load_cpu = thread_cpu_seconds() - load_start;

  std::vector<Result> results(static_cast<std::size_t>(tracks));
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i = next++; i < tracks; i = next++) {
      const dj_synth::Track tr = dj_synth::render(kFirstSeed + static_cast<std::uint64_t>(i), 90.0);
      const zelto_bpm::SampleView view(tr.samples);
      Result& r = results[static_cast<std::size_t>(i)];
      r.style = std::string(dj_synth::style_name(tr.style)) + (tr.sparse_intro ? "+intro" : "");
      r.truth = tr.bpm;
      if (auto p = zelto_bpm::_compute_bpm_v5(view, tr.sr)) r.plain = p->bpm;
      if (auto q = zelto_bpm_rank::compute_ranked_bpm(view, tr.sr)) {
        r.ranked = q->bpm;
        r.decision = (*q->research)["decision"].get<std::string>();
        r.weaker_pulse_rejected = q->research->value("weaker_pulse_rejected", false);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  Summary plain, ranked;
  std::map<std::string, std::pair<Summary, Summary>> by_style;
  std::map<std::string, int> decisions;
  for (const Result& r : results) {
    plain.add(r.plain, r.truth);
    ranked.add(r.ranked, r.truth);
    auto& s = by_style[r.style.substr(0, r.style.find('+'))];
    s.first.add(r.plain, r.truth);
    s.second.add(r.ranked, r.truth);
    if (r.style.find("+intro") != std::string::npos) {
      auto& intro = by_style["(sparse intro)"];
      intro.first.add(r.plain, r.truth);
      intro.second.add(r.ranked, r.truth);
    }
    ++decisions[r.decision.empty() ? "(no tempo)" : r.decision];
  }

  std::printf("Tempo accuracy: %d held-out synthesised tracks (seeds %llu..%llu), 90 s at 22050 Hz, tolerance 4 %%\n",
              tracks, static_cast<unsigned long long>(kFirstSeed),
              static_cast<unsigned long long>(kFirstSeed + static_cast<std::uint64_t>(tracks) - 1));
  print_summary("plain estimator", plain);
  print_summary("ranked entry", ranked);
  std::printf("ranked decisions:");
  for (const auto& [d, k] : decisions) std::printf("  %s %d", d.c_str(), k);
  int misses = 0, rule = 0;
  for (const Result& r : results) {
    if (acc1(r.ranked, r.truth)) continue;
    ++misses;
    rule += r.weaker_pulse_rejected;
  }
  std::printf("\nranked misses: %d, of which the estimator's tempo was kept because the proposal would weaken "
              "its low-frequency pulse: %d\n", misses, rule);
  std::printf("per style (Accuracy1 plain -> ranked, Accuracy2 ranked):\n");
  for (const auto& [style, s] : by_style) {
    std::printf("  %-16s %3d tracks  %6.1f %% -> %6.1f %%   %6.1f %%\n", style.c_str(), s.first.n, s.first.pct(s.first.a1),
                s.second.pct(s.second.a1), s.second.pct(s.second.a2));
  }
  for (const Result& r : results) {
    if (!acc1(r.ranked, r.truth)) {
      std::printf("  miss: %-22s true %7.2f  plain %7.2f  ranked %7.2f  %s\n", r.style.c_str(), r.truth,
                  r.plain.value_or(0.0), r.ranked.value_or(0.0), r.decision.c_str());
    }
  }

  // Cost per 5-minute track, one thread, CPU time of that thread.
  const int cost_tracks = 6;
  double plain_cpu = 0, entry_cpu = 0, ranked90_cpu = 0, plain90_cpu = 0;
  zelto_bpm::Collaborators bound = zelto_bpm::collaborators();
  if (!bound.analyze_rhythm) {
    // The beat tracker is not part of this measurement (include_grid is false).
    bound.analyze_rhythm = [](const zelto_bpm::SampleView&, double, double) -> std::optional<nlohmann::ordered_json> {
      throw std::logic_error("the beat tracker is not measured here");
    };
  }
  const zelto_bpm::ScopedCollaborators scoped(bound);
  for (int i = 0; i < cost_tracks; ++i) {
    const dj_synth::Track tr = dj_synth::render(kFirstSeed + 5000 + static_cast<std::uint64_t>(i), 300.0);
    const zelto_bpm::SampleView whole(tr.samples);
    const std::vector<float> first(tr.samples.begin(), tr.samples.begin() + static_cast<std::ptrdiff_t>(90 * tr.sr));
    const zelto_bpm::SampleView head(first);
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
  std::printf("  of which ranker beyond the estimator       %7.1f %%  (estimator %.1f ms, ranked %.1f ms on the first 90 s)\n",
              100.0 * (1.0 - plain90_cpu / ranked90_cpu), 1000 * plain90_cpu / cost_tracks,
              1000 * ranked90_cpu / cost_tracks);
  std::printf("  model load and check, once per process     %7.1f ms\n", 1000 * load_cpu);
  return 0;
}
