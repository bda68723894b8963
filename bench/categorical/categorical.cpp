// Accuracy of the categorical engine on held-out synthesised tracks with
// exact labels, beside the first engine (its ranked BPM entry and its beat
// tracker) on the same decoded tracks, and the cost of one 5-minute track.
//
// Figures: tempo Accuracy1 (within 4% of the reference tempo) and Accuracy2
// (also at 2x, 3x, 1/2 and 1/3 of it) of the final result's BPM; beat
// F-measure (70 ms) against the labelled beats; downbeat F-measure (70 ms)
// of the beats marked as bar starts against the labelled bar starts.
//
// The reference tempo of a track is the median tempo of its labelled beats,
// except where the engine answers from a flexible tempo curve: its answer is
// then defined as the curve's tempo at its start (the first usable bar),
// which on a tempo step may lie on the other side of the step than the
// median, so it is scored against the labelled tempo at the curve's anchor.
// Acc1 with the median as every answer's reference is printed beside, and
// each tempo-step track is listed with both references and both labelled
// tempi.
//
//   categorical SET_DIR [SET_DIR...] LONG_WAV
//
// ZELTO_CATEGORICAL_BENCH_MODEL names another model folder to evaluate (a
// candidate before it replaces the shipped one); by default the shipped one.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pcmgate.hpp"
#include "categorical/zelto_categorical_audio.hpp"
#include "categorical/zelto_categorical_decoder.hpp"
#include "categorical/zelto_categorical_features.hpp"
#include "categorical/zelto_categorical_runtime.hpp"
#include "core/onnx_runtime.hpp"
#include "core/resources.hpp"
#include "tempo/zelto_bpm.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = zelto_categorical_runtime;
namespace ca = zelto_categorical_audio;
using Json = nlohmann::ordered_json;

constexpr double kWindow = 0.070;

double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int matches(const std::vector<double>& detected, const std::vector<double>& truth) {
  int hits = 0;
  std::size_t j = 0;
  for (double d : detected) {
    while (j < truth.size() && truth[j] < d - kWindow) ++j;
    if (j < truth.size() && std::fabs(truth[j] - d) <= kWindow) {
      ++hits;
      ++j;
    }
  }
  return hits;
}

double f_measure(const std::vector<double>& detected, const std::vector<double>& truth) {
  if (detected.empty() || truth.empty()) return 0.0;
  const double hits = matches(detected, truth);
  if (hits == 0) return 0.0;
  const double p = hits / static_cast<double>(detected.size()), r = hits / static_cast<double>(truth.size());
  return 2.0 * p * r / (p + r);
}

// Tempo accuracy over all tracks (a track without a tempo counts as a miss)
// and over the answered ones; the meter (beats per bar of the chosen grid)
// over the answered tracks that name one.
struct Score {
  int tracks = 0, acc1 = 0, acc2 = 0, acc1_median = 0, curve_answers = 0, no_tempo = 0, meters = 0, meter_right = 0,
      unreachable = 0;
  double beat_f = 0.0, downbeat_f = 0.0;
  void add(std::optional<double> bpm, double ref, const std::vector<double>& beats, const std::vector<double>& bars,
           const std::vector<double>& true_beats, const std::vector<double>& true_bars,
           std::optional<int> meter = std::nullopt, int true_meter = 0, std::optional<double> start_ref = std::nullopt) {
    ++tracks;
    if (!bpm) {
      ++no_tempo;
    } else {
      if (meter) {
        ++meters;
        meter_right += *meter == true_meter ? 1 : 0;
      }
      const double scored = start_ref.value_or(ref);
      const auto near = [&](double f) { return std::fabs(*bpm - scored * f) <= 0.04 * scored * f; };
      acc1 += near(1.0) ? 1 : 0;
      acc2 += (near(1.0) || near(2.0) || near(3.0) || near(0.5) || near(1.0 / 3.0)) ? 1 : 0;
      curve_answers += start_ref ? 1 : 0;
      acc1_median += std::fabs(*bpm - ref) <= 0.04 * ref ? 1 : 0;
      // The engine's beat periods run from 30 to 124 frames at 100 frames per
      // second (200 down to 48.39 BPM); a reference beyond 4 % of that range
      // cannot be met by any model.
      unreachable += (scored * 0.96 > 6000.0 / 30.0 || scored * 1.04 < 6000.0 / 124.0) ? 1 : 0;
    }
    beat_f += f_measure(beats, true_beats);
    downbeat_f += f_measure(bars, true_bars);
  }
  // `engine_range`: count the answers no model of the categorical engine can
  // meet (the first engine has no such bound).
  void print(const char* name, bool engine_range = false) const {
    std::printf("  %-34s tracks %3d  Acc1 %5.1f%%  Acc2 %5.1f%%  beat F %.4f  downbeat F %.4f  no tempo %d\n", name,
                tracks, 100.0 * acc1 / tracks, 100.0 * acc2 / tracks, beat_f / tracks, downbeat_f / tracks, no_tempo);
    const int answered = tracks - no_tempo;
    if (answered > 0) {
      std::printf("  %-34s answered %3d = %5.1f%%  on those: Acc1 %5.1f%%  Acc2 %5.1f%%  meter %d/%d\n", "",
                  answered, 100.0 * answered / tracks, 100.0 * acc1 / answered, 100.0 * acc2 / answered,
                  meter_right, meters);
      if (curve_answers > 0) {
        std::printf("  %-34s (%d curve answers; with the median labelled beat as every reference: Acc1 %5.1f%%)\n",
                    "", curve_answers, 100.0 * acc1_median / answered);
      }
      if (engine_range && unreachable > 0) {
        std::printf("  %-34s (%d answered with a reference beyond the engine's 48.4-200 BPM by over 4 %%)\n", "",
                    unreachable);
      }
    } else {
      std::printf("  %-34s answered   0\n", "");
    }
  }
};

// Tempo of the labelled beats from `t` on: the median of up to four beat
// intervals starting at the labelled beat nearest to `t`.
double labelled_tempo_at(const std::vector<double>& beats, double t) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    if (std::fabs(beats[i] - t) < std::fabs(beats[k] - t)) k = i;
  }
  std::vector<double> tempi;
  for (std::size_t i = k + 1; i < beats.size() && i <= k + 4; ++i) tempi.push_back(60.0 / (beats[i] - beats[i - 1]));
  if (tempi.empty()) return 0.0;
  std::sort(tempi.begin(), tempi.end());
  return tempi.size() % 2 ? tempi[tempi.size() / 2] : 0.5 * (tempi[tempi.size() / 2 - 1] + tempi[tempi.size() / 2]);
}

void evaluate(const fs::path& set, const fs::path& model) {
  std::ifstream in(set / "labels.json");
  const Json labels = Json::parse(in);
  Score cat, first;
  std::map<std::string, Score> cat_by_kind, first_by_kind;
  for (const Json& lab : labels) {
    const double seconds = lab["seconds"].get<double>();
    std::vector<double> true_beats, true_bars;
    for (std::size_t i = 0; i < lab["beats"].size(); ++i) {
      const double t = lab["beats"][i].get<double>();
      if (t < 0.0 || t >= seconds) continue;
      true_beats.push_back(t);
      if (lab["positions"][i].get<int>() == 1) true_bars.push_back(t);
    }
    std::vector<double> tempi;
    for (std::size_t i = 1; i < true_beats.size(); ++i) tempi.push_back(60.0 / (true_beats[i] - true_beats[i - 1]));
    std::nth_element(tempi.begin(), tempi.begin() + static_cast<std::ptrdiff_t>(tempi.size() / 2), tempi.end());
    const double ref = tempi[tempi.size() / 2];
    const fs::path wav = set / (std::to_string(lab["seed"].get<long long>()) + ".wav");
    const std::string kind = lab["tempo_kind"].get<std::string>() == "constant"
                                 ? lab["style"].get<std::string>() + (lab["meter"] == 3 ? " 3/4" : "")
                                 : "tempo " + lab["tempo_kind"].get<std::string>();

    rt::AnalyzeOptions options;
    options.model_directory = model;
    const Json out = rt::analyze_categorical_file(wav, options);
    const Json& r = out["result"];
    std::optional<double> bpm;
    if (r["bpm"].is_number()) bpm = r["bpm"].get<double>();
    std::vector<double> beats, bars;
    for (std::size_t i = 0; i < r["beats_seconds"].size(); ++i) {
      beats.push_back(r["beats_seconds"][i].get<double>());
      if (r["beat_positions"][i].get<int>() == 1) bars.push_back(beats.back());
    }
    std::optional<int> meter;
    for (const char* grid : {"selected_fixed_grid_candidate", "fixed_grid_candidate"}) {
      if (!meter && r[grid].is_object() && r[grid]["beats_per_bar"].is_number_integer()) {
        meter = r[grid]["beats_per_bar"].get<int>();
      }
    }
    const int true_meter = lab["meter"].get<int>();
    std::optional<double> start_ref;
    if (r["selected_tempo_curve"].is_object()) {
      start_ref = labelled_tempo_at(true_beats, r["selected_tempo_curve"]["anchor_seconds"].get<double>());
    }
    cat.add(bpm, ref, beats, bars, true_beats, true_bars, meter, true_meter, start_ref);
    cat_by_kind[kind].add(bpm, ref, beats, bars, true_beats, true_bars, meter, true_meter, start_ref);
    // Every other track whose answer misses its reference by more than 4 %,
    // with the ratio, so octave and 3:2 errors show apart from the rest.
    const double scored = start_ref.value_or(ref);
    if (lab["tempo_kind"].get<std::string>() != "step" && (!bpm || std::fabs(*bpm - scored) > 0.04 * scored)) {
      std::printf("  miss track %lld (%s, %s): answer %s, reference %.2f, ratio %s, meter %s of %d\n",
                  lab["seed"].get<long long>(), kind.c_str(), lab.value("groove", lab["style"].get<std::string>()).c_str(),
                  bpm ? std::to_string(*bpm).c_str() : "none", scored, bpm ? std::to_string(*bpm / scored).c_str() : "-",
                  meter ? std::to_string(*meter).c_str() : "none", true_meter);
    }
    if (lab["tempo_kind"].get<std::string>() == "step") {
      const std::string mode = r["grid_mode"].is_object() ? r["grid_mode"]["mode"].get<std::string>() : "none";
      std::printf("  step track %lld: answer %s (%s grid), median reference %.2f, curve-start reference %s, "
                  "labelled %.2f then %.2f BPM\n",
                  lab["seed"].get<long long>(), bpm ? std::to_string(*bpm).c_str() : "none", mode.c_str(), ref,
                  start_ref ? std::to_string(*start_ref).c_str() : "-", lab["bpm_start"].get<double>(),
                  lab["bpm_end"].get<double>());
    }

    const pcmgate::RhythmAudio audio = pcmgate::load_rhythm_audio(wav);
    const auto rec = zelto_bpm::compute_zelto_bpm(audio::SampleView(audio.samples), audio.sample_rate, std::nullopt, true);
    std::optional<double> first_bpm;
    std::vector<double> first_beats, first_bars;
    if (rec) {
      first_bpm = rec->bpm;
      if (rec->rhythm) {
        for (const auto& b : (*rec->rhythm)["beats"]) {
          first_beats.push_back(b["time"].get<double>());
          if (!b["beat_in_bar"].is_null() && b["beat_in_bar"].get<int>() == 1) first_bars.push_back(first_beats.back());
        }
      }
    }
    first.add(first_bpm, ref, first_beats, first_bars, true_beats, true_bars);
    first_by_kind[kind].add(first_bpm, ref, first_beats, first_bars, true_beats, true_bars);
  }
  std::printf("held-out set: %zu tracks of %.0f s (%s)\n", labels.size(), labels[0]["seconds"].get<double>(),
              set.filename().c_str());
  std::printf("categorical engine (final result; targets Acc1 >= 97%%, beat F >= 0.95, downbeat >= 0.90):\n");
  cat.print("all", true);
  for (const auto& [k, s] : cat_by_kind) s.print(k.c_str(), true);
  std::printf("first engine (ranked BPM entry and its beat tracker) on the same tracks:\n");
  first.print("all");
  for (const auto& [k, s] : first_by_kind) s.print(k.c_str());
}

// One 5-minute track: features, inference and the pipeline measured apart,
// with the session's default threads and with one thread.
void cost(const fs::path& wav, const fs::path& model_dir) {
  const pcmgate::MonoAudio unused{};
  (void)unused;
  std::vector<float> samples;
  {
    rt::DecodeOptions d;
    rt::decoded_categorical_file(wav, d, [&](std::span<const float> s, std::int64_t) { samples.assign(s.begin(), s.end()); });
  }
  const auto model = rt::get_categorical_model(model_dir).first;
  const std::string bytes = onnx_runtime::read_model_bytes(model_dir / "model.onnx");
  for (int threads : {2, 1}) {
    onnx_runtime::SessionOptions so;
    so.intra_op_threads = threads;
    so.inter_op_threads = 1;
    const auto session = onnx_runtime::Session::from_bytes(bytes, so);
    const std::vector<std::string> names{"beat_position_probs", "beat_number_probs", "tempo_probs", "transient_energy"};
    double feature_cpu = 0.0, feature_wall = 0.0, infer_cpu = 0.0, infer_wall = 0.0;
    const auto infer = [&](const zelto_categorical_features::FeatureWindow& f) {
      const double c0 = process_cpu(), w0 = wall();
      const onnx_runtime::Input input{"audio", f.shape, std::span<const float>(f.values)};
      auto outs = session->run(std::span<const onnx_runtime::Input>(&input, 1), std::chrono::minutes(5), names);
      ca::RawOutputs raw;
      for (std::size_t i = 0; i < outs.size(); ++i) {
        raw.emplace_back(names[i], ca::RawOutput{outs[i].shape, std::vector<float>(outs[i].values.begin(), outs[i].values.end())});
      }
      infer_cpu += process_cpu() - c0;
      infer_wall += wall() - w0;
      return raw;
    };
    // Features alone (the engine prepares them on its worker, beside inference).
    {
      const double c0 = process_cpu(), w0 = wall();
      const auto starts = ca::window_starts(200 + static_cast<std::int64_t>((samples.size() + 440) / 441));
      std::vector<float> window(1'323'000);
      for (auto start : starts) {
        std::fill(window.begin(), window.end(), 0.0f);
        const std::int64_t ws = start * 441 - 88200;
        for (std::int64_t i = std::max<std::int64_t>(0, ws); i < std::min<std::int64_t>(ws + 1'323'000, static_cast<std::int64_t>(samples.size())); ++i) {
          window[static_cast<std::size_t>(i - ws)] = samples[static_cast<std::size_t>(i)];
        }
        (void)zelto_categorical_features::prepare_categorical_window(window);
      }
      feature_cpu = process_cpu() - c0;
      feature_wall = wall() - w0;
    }
    const double c0 = process_cpu(), w0 = wall();
    const auto outputs = ca::infer_categorical_track(samples, infer);
    const double track_cpu = process_cpu() - c0, track_wall = wall() - w0;
    const double c1 = process_cpu(), w1 = wall();
    (void)zelto_categorical_decoder::decode_temporal_path(
        categorical_common::FloatArrayView::of(outputs.beat_position_probs),
        categorical_common::FloatArrayView::of(outputs.tempo_probs));
    const double decode_cpu = process_cpu() - c1, decode_wall = wall() - w1;
    const double c2 = process_cpu(), w2 = wall();
    (void)ca::analyze_categorical_audio(samples, infer);
    const double all_cpu = process_cpu() - c2, all_wall = wall() - w2;
    std::printf("5-minute track, %d intra-op thread(s): features %.2f s CPU / %.2f s wall; inference %.2f s CPU / "
                "%.2f s wall; windowed inference with prefetch %.2f s CPU / %.2f s wall; temporal decoding %.2f s CPU; "
                "whole pipeline %.2f s CPU / %.2f s wall (target < 3 s CPU)\n",
                threads, feature_cpu, feature_wall, infer_cpu / 2.0, infer_wall / 2.0, track_cpu, track_wall, decode_cpu,
                all_cpu, all_wall);
    (void)decode_wall;
  }
  (void)model;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the process: %.0f MB (target < 500 MB)\n", usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: categorical SET_DIR [SET_DIR...] LONG_WAV\n");
    return 2;
  }
  const char* other = std::getenv("ZELTO_CATEGORICAL_BENCH_MODEL");
  const fs::path model =
      other && *other ? fs::path(other) : resources::categorical_model_dir(resources::resource_dir());
  std::printf("model: %s\n", model.c_str());
  try {
    cost(argv[argc - 1], model);
    for (int i = 1; i < argc - 1; ++i) evaluate(argv[i], model);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "categorical: %s\n", e.what());
    return 1;
  }
  return 0;
}
