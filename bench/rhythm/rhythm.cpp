// Accuracy and cost of the beat tracker on a held-out synthesised set.
//
// For every track: beat F-measure against the exact beat times (70 ms
// window), whether the downbeat is right (meter and bar starts), and the CPU
// time of the analysis. The tracker is anchored on the true starting tempo,
// which measures the tracking alone; when tempo estimation is available, a
// second pass anchors it on the BPM entry's own result (its grid path off),
// as the product does. CPU per 5-minute track comes from dedicated
// 5-minute tracks.
//
//   rhythm [--tracks N] [--seconds S] [--cpu-tracks N] [--seed FIRST] [--verbose]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "synth.hpp"
#include "tempo/zelto_bpm.hpp"
#include "tempo/zelto_rhythm.hpp"

namespace {

using rhythm_bench::Track;
using rhythm_bench::TrackPlan;

// Half-width of the match window in seconds: a beat may be up to 70 ms early or late.
constexpr double kWindow = 0.070;

// Counts only the calling thread's processor time, so waiting and other processes do not add to
// it, and neither would work done on another thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One-to-one matches between two ascending time lists within the window.
int matches(const std::vector<double>& detected, const std::vector<double>& truth, double window) {
  // Both lists are walked once, which is why they must be ascending. With truth 1.00 and 1.50 and
  // detections 1.02, 1.04 and 1.48, the first takes 1.00, the second finds only 1.50 and misses,
  // and the third takes 1.50: two hits.
  int hits = 0;
  std::size_t j = 0;
  for (double d : detected) {
    while (j < truth.size() && truth[j] < d - window) ++j;
    if (j < truth.size() && std::fabs(truth[j] - d) <= window) {
      ++hits;
      // A true time is used up by its match, so a doubled detection cannot score twice.
      ++j;
    }
  }
  return hits;
}

double f_measure(const std::vector<double>& detected, const std::vector<double>& truth) {
  // An empty list on either side scores 0, and so does a run without hits, which would otherwise
  // divide zero by zero in the last line. Two hits from three detections and two true beats give
  // precision 0.667, recall 1 and F 0.8.
  if (detected.empty() || truth.empty()) return 0.0;
  const double hits = matches(detected, truth, kWindow);
  if (hits == 0) return 0.0;
  const double precision = hits / static_cast<double>(detected.size());
  const double recall = hits / static_cast<double>(truth.size());
  return 2.0 * precision * recall / (precision + recall);
}

// The defaults describe a failed analysis, so a track without a record enters the averages as F 0
// and a wrong downbeat. An empty meter with record set means the tracker left the meter open.
struct Outcome {
  bool record = false;
  double f = 0.0;
  bool downbeat = false;
  std::optional<int> meter;
  std::string grid_mode;
  std::size_t segments = 0;
  double cpu = 0.0;
};

Outcome evaluate(const Track& track, double anchor) {
  Outcome o;
  const audio::SampleView view(track.samples);
  const double before = thread_cpu_seconds();
  const std::optional<nlohmann::ordered_json> record = zelto_rhythm::analyze_rhythm(view, track.sr, anchor);
  // The clock is read again before the record is unpacked, so scoring is not charged to the
  // tracker. The time is kept even when no record comes back.
  o.cpu = thread_cpu_seconds() - before;
  if (!record) return o;
  o.record = true;
  std::vector<double> beats, bar_starts;
  for (const auto& b : (*record)["beats"]) {
    beats.push_back(b["time"].get<double>());
    // A beat with no position in the bar still counts for the F-measure but cannot be a bar start.
    if (!b["beat_in_bar"].is_null() && b["beat_in_bar"].get<int>() == 1) bar_starts.push_back(b["time"].get<double>());
  }
  o.f = f_measure(beats, track.beats);
  if (!(*record)["meter"].is_null()) o.meter = (*record)["meter"].get<int>();
  // The downbeat is right when the meter is right and at least 80% of the
  // bar starts fall on true downbeats.
  if (o.meter == track.meter && !bar_starts.empty()) {
    // The share is taken over the detected bar starts: 8 of 10 on a true downbeat pass, 7 of 10 do
    // not. True downbeats that were not reported do not lower it.
    const double share = matches(bar_starts, track.downbeats, kWindow) / static_cast<double>(bar_starts.size());
    o.downbeat = share >= 0.8;
  }
  o.grid_mode = (*record)["grid_mode"].get<std::string>();
  o.segments = (*record)["tempo_map"].size();
  return o;
}

// No tempo and an exception both come back as an empty result, so the caller just skips the second
// pass. The static flag limits the message to the first failure, not one per track.
std::optional<double> estimated_anchor(const Track& track) {
  try {
    const auto rec = zelto_bpm::compute_zelto_bpm(audio::SampleView(track.samples), track.sr, std::nullopt, false);
    if (rec) return rec->bpm;
  } catch (const std::exception& e) {
    static bool reported = false;
    if (!reported) std::fprintf(stderr, "tempo estimation unavailable: %s\n", e.what());
    reported = true;
  }
  return std::nullopt;
}

const char* shape_name(rhythm_bench::TempoShape s) {
  switch (s) {
    case rhythm_bench::TempoShape::steady: return "steady";
    case rhythm_bench::TempoShape::step: return "step";
    case rhythm_bench::TempoShape::ramp: return "ramp";
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return "?";
}

struct Tally {
  int tracks = 0, records = 0, downbeats = 0, abstained = 0;
  double f_sum = 0.0;
  void add(const Outcome& o) {
    ++tracks;
    records += o.record ? 1 : 0;
    downbeats += o.downbeat ? 1 : 0;
    // Counts records whose meter is empty; a track without any record is not an abstention.
    abstained += o.record && !o.meter ? 1 : 0;
    f_sum += o.f;
  }
  // Divides by all tracks added, with or without a record, and gives 0 for an empty tally.
  double f() const { return tracks ? f_sum / tracks : 0.0; }
  double downbeat_share() const { return tracks ? static_cast<double>(downbeats) / tracks : 0.0; }
};

}  // namespace

int main(int argc, char** argv) {
  int count = 72;
  double seconds = 90.0;
  int cpu_tracks = 4;
  std::uint64_t first_seed = 7100001;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference and moves it onto the value, so the loop's own increment then goes
    // past it to the next option. A missing value ends the program with status 2.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tracks") count = std::atoi(next());
    else if (a == "--seconds") seconds = std::atof(next());
    else if (a == "--cpu-tracks") cpu_tracks = std::atoi(next());
    else if (a == "--seed") first_seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--verbose") verbose = true;
    else {
      std::fprintf(stderr, "usage: rhythm [--tracks N] [--seconds S] [--cpu-tracks N] [--seed FIRST] [--verbose]\n");
      return 2;
    }
  }

  const std::vector<TrackPlan> plans = rhythm_bench::evaluation_set(first_seed, count, seconds);
  Tally truth, estimated;
  std::map<std::string, Tally> truth_by_kind, estimated_by_kind;
  std::printf("beat tracking on %d synthesised tracks of %.0f s at 22050 Hz (seeds %llu..%llu)\n", count, seconds,
              static_cast<unsigned long long>(first_seed), static_cast<unsigned long long>(first_seed + count - 1));
  for (const TrackPlan& plan : plans) {
    // Each track is synthesised inside the loop and dropped at its end, so the audio of only one
    // is held at a time.
    const Track track = rhythm_bench::synthesise(plan);
    const Outcome tru = evaluate(track, plan.bpm);
    const std::optional<double> anchor = estimated_anchor(track);
    Outcome est;
    if (anchor) est = evaluate(track, *anchor);
    std::string kind = rhythm_bench::style_name(plan.style);
    // Tracks with a changing tempo are grouped by shape and not by style, so a style's row covers
    // its steady tracks only.
    if (plan.shape != rhythm_bench::TempoShape::steady) kind = std::string("tempo ") + shape_name(plan.shape);
    truth.add(tru);
    truth_by_kind[kind].add(tru);
    // Tracks without an estimated tempo stay out of this tally instead of counting as zero, so its
    // averages can rest on fewer tracks than the first pass. The count printed at the end shows
    // how many.
    if (anchor) {
      estimated.add(est);
      estimated_by_kind[kind].add(est);
    }
    if (verbose) {
      // The temporary strings behind the c_str calls live until the whole printf statement ends.
      // Six characters of the anchor are shown, so 128 appears as 128.00.
      std::printf("  %-14s %-6s %6.1f -> %6.1f  lead %.2f | F %.3f meter %s downbeat %-3s %s/%zu | estimated anchor %s",
                  rhythm_bench::style_name(plan.style), shape_name(plan.shape), plan.bpm, plan.end_bpm, plan.lead_in,
                  tru.f, tru.meter ? std::to_string(*tru.meter).c_str() : "-", tru.downbeat ? "yes" : "no",
                  tru.grid_mode.c_str(), tru.segments, anchor ? std::to_string(*anchor).substr(0, 6).c_str() : "none");
      if (anchor) std::printf(": F %.3f downbeat %s", est.f, est.downbeat ? "yes" : "no");
      std::printf("\n");
    }
  }

  auto report = [](const char* title, const Tally& all, const std::map<std::string, Tally>& kinds) {
    std::printf("\n%s\n", title);
    for (const auto& [kind, t] : kinds)
      std::printf("  %-16s tracks %3d  records %3d  F-measure %.4f  correct downbeat %.3f  meter left open %d\n",
                  kind.c_str(), t.tracks, t.records, t.f(), t.downbeat_share(), t.abstained);
    std::printf("  all: beat F-measure (70 ms) %.4f (target >= 0.95); correct downbeat %.4f (%d of %d tracks); "
                "records %d of %d; meter left open on %d\n",
                all.f(), all.downbeat_share(), all.downbeats, all.tracks, all.records, all.tracks, all.abstained);
  };
  report("anchored on the true starting tempo:", truth, truth_by_kind);
  if (estimated.tracks > 0) {
    report("anchored on the BPM entry's tempo (tracks where it found one):", estimated, estimated_by_kind);
  } else {
    std::printf("\nanchored on the BPM entry's tempo: not measured (tempo estimation gave no tempo)\n");
  }
  std::printf("  tracks with a tempo from the BPM entry: %d of %d\n", estimated.tracks, count);

  // CPU on 5-minute tracks, one of each of the first styles.
  if (cpu_tracks > 0) {
    // The seed offset of 100000 gives these tracks other starting seeds than the accuracy set, and
    // 300 seconds is the five minutes the target refers to.
    const std::vector<TrackPlan> long_plans = rhythm_bench::evaluation_set(first_seed + 100000, cpu_tracks, 300.0);
    double total = 0.0, worst = 0.0;
    for (const TrackPlan& plan : long_plans) {
      const Track track = rhythm_bench::synthesise(plan);
      // Anchored on the true tempo, so the time is that of analyze_rhythm alone, without tempo
      // estimation.
      const Outcome o = evaluate(track, plan.bpm);
      total += o.cpu;
      worst = std::max(worst, o.cpu);
      if (verbose) std::printf("  cpu %-14s %.3f s  F %.3f\n", rhythm_bench::style_name(plan.style), o.cpu, o.f);
    }
    std::printf("CPU per 5-minute track (analyze_rhythm, one thread): mean %.3f s, max %.3f s over %d tracks   (target < 1.5 s)\n",
                total / cpu_tracks, worst, cpu_tracks);
  }
  return 0;
}
