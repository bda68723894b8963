/*
 * Turns a track's samples into beats, bar positions, a tempo fit and a choice between a fixed grid
 * and a tempo curve. The network runs over overlapping windows whose checked outputs are blended
 * into one timeline, which starts with a silent guard before the file. The decoder, beat and meter
 * stages work in frames of that timeline; only then are beats shifted to file seconds, where tempo
 * and grid are fitted. Each stage needs the result of the one before, so their order is fixed.
 * Digital silence and an inconclusive phase end the run early with a partly filled result. One
 * background job prepares the features of the next window while the current one is inferred.
 */
#include "categorical/zelto_categorical_audio.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <set>

#include "categorical/zelto_categorical_beats.hpp"
#include "categorical/zelto_categorical_decoder.hpp"
#include "categorical/zelto_categorical_meter.hpp"
#include "categorical/zelto_categorical_phase.hpp"

namespace zelto_categorical_audio {

namespace {

using categorical_common::FloatArrayView;
using categorical_common::InvalidArgument;
using categorical_common::Interrupted;
using categorical_common::RuntimeFailure;
using Json = nlohmann::ordered_json;

constexpr auto kHop = static_cast<std::size_t>(FEATURE_SPEC.hop_size);

// The rate must match exactly, as nothing here resamples. One NaN or infinite sample refuses the
// whole track before it can spread through the features.
void check_track(std::span<const float> samples, double sample_rate) {
  if (sample_rate != static_cast<double>(FEATURE_SPEC.sample_rate) || samples.empty()) {
    throw InvalidArgument("invalid_categorical_track_audio");
  }
  for (float v : samples) {
    if (!std::isfinite(v)) throw InvalidArgument("invalid_categorical_track_audio");
  }
}

// The checked output `name` of a window.
const CheckedOutput& checked(const CheckedOutputs& values, std::string_view name) {
  // The reference points into `values`, which must outlive its use.
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  throw InvalidArgument("categorical_model_missing_output_" + std::string(name));
}

// One NaN or infinity makes the whole conversion throw instead of writing a null in its place.
Json json_doubles(std::span<const double> values) {
  Json out = Json::array();
  for (double v : values) out.push_back(categorical_common::json_number(v));
  return out;
}

}  // namespace

// An empty shape gives 1, the empty product.
std::size_t CheckedOutput::size() const {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// ---- Output check ----------------------------------------------------------------

CheckedOutputs _check_outputs(const RawOutputs& outputs) {
  CheckedOutputs result;
  // Results follow the order of OUTPUT_CATEGORIES, whatever order the model used, and outputs it
  // does not name are ignored. An entry without a count is a plain per-frame curve with no
  // category axis.
  for (const auto& [name_view, count] : OUTPUT_CATEGORIES) {
    const std::string name(name_view);
    const RawOutput* raw = nullptr;
    for (const auto& [n, v] : outputs) {
      if (n == name) {
        raw = &v;
        break;
      }
    }
    if (!raw) throw InvalidArgument("categorical_model_missing_output_" + name);
    CheckedOutput out;
    const float* data = nullptr;
    std::size_t size = 0;
    // Float outputs are not copied: `data` points into the caller's `outputs`, which must stay
    // alive as long as the checked result is used. Doubles are narrowed into `owned`, which
    // travels with the result.
    if (const auto* f = std::get_if<std::vector<float>>(&raw->values)) {
      data = f->data();
      size = f->size();
    } else {
      const auto& d = std::get<std::vector<double>>(raw->values);
      out.owned.resize(d.size());
      // A double too large for a float becomes an infinity here and is then refused by the
      // finiteness check below.
      for (std::size_t i = 0; i < d.size(); ++i) out.owned[i] = categorical_common::to_float32(d[i]);
      data = out.owned.data();
      size = out.owned.size();
    }
    std::vector<std::int64_t> expected{1, WINDOW_FRAMES};
    if (count) expected = {1, *count, WINDOW_FRAMES};
    std::size_t expected_size = 1;
    for (auto d : expected) expected_size *= static_cast<std::size_t>(d);
    // The shape is only what the output declares, so the real element count is compared too. The
    // scans below stop at once when `bad` is set, and the later loops can then index by the
    // expected shape without leaving the buffer.
    bool bad = raw->shape != expected || size != expected_size;
    for (std::size_t i = 0; !bad && i < size; ++i) bad = !std::isfinite(data[i]);
    for (std::size_t i = 0; !bad && i < size; ++i) bad = data[i] < 0.0f;
    if (bad) throw InvalidArgument("categorical_model_invalid_output_" + name);
    if (count) {
      const auto frames = static_cast<std::size_t>(WINDOW_FRAMES);
      // Each frame's categories must add up to 1, within about 0.00101: a sum of 1.0008 passes and
      // 1.002 is refused. The negated comparison would also refuse a NaN.
      std::vector<float> sums(frames, 0.0f);
      for (std::int64_t c = 0; c < *count; ++c) {
        const float* row = data + static_cast<std::size_t>(c) * frames;
        for (std::size_t t = 0; t < frames; ++t) sums[t] = sums[t] + row[t];
      }
      const float tolerance = 0.001f + 0.00001f * 1.0f;
      for (float s : sums) {
        if (!(std::fabs(s - 1.0f) <= tolerance)) {
          throw InvalidArgument("categorical_model_nonprobability_output_" + name);
        }
      }
    }
    // The leading batch dimension of 1 is dropped; the data layout does not change.
    out.shape.assign(expected.begin() + 1, expected.end());
    out.data = out.owned.empty() ? data : out.owned.data();
    result.emplace_back(name, std::move(out));
  }
  // Moving a CheckedOutput keeps its vector's buffer, so `data` stays valid.
  return result;
}

// ---- Windowed inference -------------------------------------------------------------

std::vector<std::int64_t> window_starts(std::int64_t frame_count) {
  // The first window is there even for a very short track. A further one is added only while the
  // last falls short of the end: exactly WINDOW_FRAMES frames need one window, one frame more
  // needs two.
  std::vector<std::int64_t> starts{0};
  while (starts.back() + WINDOW_FRAMES < frame_count) starts.push_back(starts.back() + OVERLAP_FRAMES);
  return starts;
}

// Adds one window to the running sums. `stitched` holds weighted sums, not probabilities, until
// infer_categorical_track divides it by `weights`, so both must receive the same blend for every
// window.
void _blend_window(TrackOutputs& stitched, std::vector<float>& weights, const CheckedOutputs& values,
                   std::size_t index, std::int64_t start, std::size_t window_count, std::int64_t frame_count,
                   std::span<const float> ramp) {
  // Only the last window can reach past the timeline; what it says about frames beyond the end is
  // dropped.
  const auto valid = static_cast<std::size_t>(std::min(frame_count - start, WINDOW_FRAMES));
  const auto overlap = static_cast<std::size_t>(OVERLAP_FRAMES);
  std::vector<float> blend(static_cast<std::size_t>(WINDOW_FRAMES), 1.0f);
  // The first window is not faded in and the last not faded out, as they have no neighbour there.
  // The ramp starts at 0, so fading in the first window would leave frame 0 without any weight and
  // fail the coverage check.
  if (index > 0) std::copy(ramp.begin(), ramp.end(), blend.begin());
  if (index + 1 < window_count) {
    for (std::size_t k = 0; k < overlap; ++k) blend[blend.size() - overlap + k] = 1.0f - ramp[k];
  }
  // Shortened only after the fades are placed, because they are positioned relative to the full
  // window length.
  blend.resize(valid);
  const auto s = static_cast<std::size_t>(start);
  const auto add_matrix = [&](FloatMatrix& target, std::string_view name) {
    const CheckedOutput& v = checked(values, name);
    const auto frames = static_cast<std::size_t>(WINDOW_FRAMES);
    for (std::size_t c = 0; c < target.rows; ++c) {
      const float* src = v.data + c * frames;
      float* dst = target.row(c) + s;
      for (std::size_t j = 0; j < valid; ++j) {
        const float product = src[j] * blend[j];
        dst[j] = dst[j] + product;
      }
    }
  };
  add_matrix(stitched.beat_position_probs, "beat_position_probs");
  add_matrix(stitched.beat_number_probs, "beat_number_probs");
  add_matrix(stitched.tempo_probs, "tempo_probs");
  const CheckedOutput& energy = checked(values, "transient_energy");
  for (std::size_t j = 0; j < valid; ++j) {
    const float product = energy.data[j] * blend[j];
    stitched.transient_energy[s + j] = stitched.transient_energy[s + j] + product;
  }
  for (std::size_t j = 0; j < valid; ++j) weights[s + j] = weights[s + j] + blend[j];
}

// Runs `infer` once per window on the calling thread, in ascending order, and returns outputs that
// still include the guard frames.
TrackOutputs infer_categorical_track(std::span<const float> samples, const InferFn& infer, double sample_rate,
                                     const Cancelled& cancelled, const Progress& progress) {
  check_track(samples, sample_rate);
  const auto n = static_cast<std::int64_t>(samples.size());
  const auto guard_samples = static_cast<std::int64_t>(LEADING_GUARD_SECONDS * sample_rate);
  const std::int64_t hop = FEATURE_SPEC.hop_size;
  // The file's frames are rounded up, so a partial hop at the end still gets one: 2 * hop + 1
  // samples give 3 frames after the guard.
  const std::int64_t frame_count = LEADING_GUARD_FRAMES + (n + hop - 1) / hop;
  const auto f = static_cast<std::size_t>(frame_count);
  TrackOutputs stitched{FloatMatrix(64, f), FloatMatrix(4, f), FloatMatrix(48, f), std::vector<float>(f, 0.0f)};
  std::vector<float> weights(f, 0.0f);
  const std::vector<std::int64_t> starts = window_starts(frame_count);
  const std::size_t window_count = starts.size();
  std::vector<float> ramp(static_cast<std::size_t>(OVERLAP_FRAMES));
  // Rises from 0 to just below 1; _blend_window uses it for the fade-in and its complement for the
  // fade-out.
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k) / static_cast<float>(OVERLAP_FRAMES);

  const std::int64_t window_samples = FEATURE_SPEC.sample_count();
  // The job captures the span, not the audio, so the caller's samples are read from another thread
  // and must not change during the call.
  const auto window_features = [samples, guard_samples, sample_rate, hop, n, window_samples](std::int64_t start) {
    // Negative for windows that begin in the guard. The first one starts at -guard_samples, so its
    // audio is copied in guard_samples places after the window's beginning and the zeros before it
    // are the silence.
    const std::int64_t window_start = start * hop - guard_samples;
    const std::int64_t window_end = window_start + window_samples;
    std::vector<float> window(static_cast<std::size_t>(window_samples), 0.0f);
    const std::int64_t audio_start = std::max<std::int64_t>(window_start, 0);
    const std::int64_t audio_end = std::min(window_end, n);
    // A window that meets no audio stays all zeros; without this test the copy would get a
    // reversed range.
    if (audio_end > audio_start) {
      std::copy(samples.begin() + audio_start, samples.begin() + audio_end,
                window.begin() + (audio_start - window_start));
    }
    return zelto_categorical_features::prepare_categorical_window(std::span<const float>(window), sample_rate);
  };

  // The future's destructor waits for a running job, so every way out of
  // this function leaves no feature job behind.
  std::future<FeatureWindow> pending = std::async(std::launch::async, window_features, starts[0]);
  for (std::size_t index = 0; index < window_count; ++index) {
    // Cancellation is looked at once per window, so a stop request waits for a running `infer`
    // call to return.
    if (cancelled && cancelled()) throw Interrupted("categorical_inference_cancelled");
    // Also rethrows whatever the feature job threw. The next job starts only after this one has
    // been collected, so at most one runs at a time, and it overlaps with `infer` below.
    FeatureWindow features = pending.get();
    if (index + 1 < window_count) pending = std::async(std::launch::async, window_features, starts[index + 1]);
    const RawOutputs raw = infer(features);
    const CheckedOutputs values = _check_outputs(raw);
    _blend_window(stitched, weights, values, index, starts[index], window_count, frame_count, ramp);
    if (progress) progress(static_cast<double>(index + 1) / static_cast<double>(window_count));
  }
  // A frame without weight would be divided by zero below and put NaN into every later stage.
  for (float w : weights) {
    if (!(w > 0.0f)) throw RuntimeFailure("categorical_inference_uncovered_frames");
  }
  // Turns the weighted sums into weighted means. A frame seen as 0.8 with weight 0.25 and as 0.4
  // with weight 0.75 holds 0.2 + 0.3 = 0.5, over a weight of 1.
  for (FloatMatrix* m : {&stitched.beat_position_probs, &stitched.beat_number_probs, &stitched.tempo_probs}) {
    for (std::size_t c = 0; c < m->rows; ++c) {
      float* row = m->row(c);
      for (std::size_t t = 0; t < f; ++t) row[t] = row[t] / weights[t];
    }
  }
  for (std::size_t t = 0; t < f; ++t) stitched.transient_energy[t] = stitched.transient_energy[t] / weights[t];
  return stitched;
}

// ---- Guard timeline helpers ------------------------------------------------------------

std::vector<double> _native_file_seconds(std::span<const double> beat_frames) {
  std::vector<double> out(beat_frames.size());
  const auto guard = static_cast<float>(LEADING_GUARD_SECONDS);
  for (std::size_t i = 0; i < beat_frames.size(); ++i) {
    // Both steps round to 32 bits, and the result depends on it: with a guard of 2 s, frame 210
    // gives 2.1f - 2.0f = 0.0999999, not the float nearest to 0.1. Doing this in doubles would
    // shift beats by tiny amounts and break exact comparisons.
    const float guarded = categorical_common::to_float32(beat_frames[i] / 100.0);
    const float file = guarded - guard;
    out[i] = static_cast<double>(file);
  }
  return out;
}

std::size_t _grid_context_start(std::span<const double> beat_times) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i + 1 < beat_times.size(); ++i) {
    const double before = beat_times[i];
    const double after = beat_times[i + 1];
    if (before >= 0.0) break;
    if (std::fabs(before) > (after - before) * 0.5) ++cut;
  }
  return cut;
}

// When the meter is weakly supported, moves the candidate's anchor and first bar to the first
// usable beat and sets bars of 4; the tempo stays as fitted.
std::optional<zelto_categorical_grid::FixedCategoricalGrid> _fixed_candidate_after_meter_support(
    const std::optional<zelto_categorical_grid::FixedCategoricalGrid>& fixed, std::span<const double> beat_times,
    std::span<const double> positions, std::span<const double> energy, std::span<const float> meter_support) {
  if (!fixed || beat_times.empty()) return fixed;
  float total = 0.0f;
  for (float value : meter_support) total = total + value;
  // An empty support list gives 0/0, a NaN, and the negated test below then returns the candidate
  // unchanged.
  const float mean = total / static_cast<float>(meter_support.size());
  // Supports of 0.9 and 0.7 average 0.8 and trigger the change; 0.9 and 0.8 average 0.85 and do
  // not.
  if (!(mean < 0.82f)) return fixed;
  const auto index = zelto_categorical_grid_mode::first_usable_beat(beat_times, positions, energy, false).value_or(0);
  const double anchor = beat_times[index];
  // Works on a copy, so the grid passed in, which the caller may also have selected, keeps its own
  // anchor.
  auto copy = *fixed;
  copy.anchor_seconds = anchor;
  copy.first_bar_seconds = anchor;
  copy.beats_per_bar = 4;
  return copy;
}

// ---- Result ------------------------------------------------------------------------------

Json CategoricalAudioResult::to_json() const {
  using categorical_common::json_number;
  // Absent parts are written as null rather than left out, so the same keys appear for every
  // outcome. The ordered JSON type keeps them in the order of the assignments below.
  const auto opt = [](const auto& v) { return v ? v->to_json() : Json(nullptr); };
  Json out = Json::object();
  out["bpm"] = bpm ? json_number(*bpm) : Json(nullptr);
  out["beats_seconds"] = json_doubles(beats_seconds);
  out["beat_positions"] = beat_positions;
  out["meters"] = meters;
  out["beat_support"] = json_doubles(beat_support);
  out["meter_support"] = json_doubles(meter_support);
  Json energy = Json::array();
  for (float v : transient_energy) energy.push_back(json_number(static_cast<double>(v)));
  out["transient_energy"] = std::move(energy);
  out["coverage_seconds"] = json_number(coverage_seconds);
  out["family_factor"] = family_factor;
  Json scores = Json::object();
  // JSON keys are strings, so the factor is written as text.
  for (const auto& [factor, score] : family_scores) scores[std::to_string(factor)] = json_number(score);
  out["family_scores"] = std::move(scores);
  out["fixed_grid_candidate"] = opt(fixed_grid_candidate);
  out["tempo_fit"] = opt(tempo_fit);
  out["grid_mode"] = opt(grid_mode);
  out["tempo_fit_beats_seconds"] = tempo_fit_beats_seconds ? json_doubles(*tempo_fit_beats_seconds) : Json(nullptr);
  out["inconclusive_reason"] = inconclusive_reason ? Json(*inconclusive_reason) : Json(nullptr);
  out["grid_selection_policy"] = grid_selection_policy;
  out["selected_fixed_grid_candidate"] = opt(selected_fixed_grid_candidate);
  out["selected_grid_meter_annotations_reset"] =
      selected_grid_meter_annotations_reset ? Json(*selected_grid_meter_annotations_reset) : Json(nullptr);
  out["selected_tempo_curve"] = opt(selected_tempo_curve);
  return out;
}

// ---- Pipeline --------------------------------------------------------------------------------

namespace {

// Clamping `from` gives an empty list where it exceeds the size, instead of an iterator past the
// end.
template <class T>
std::vector<T> tail(const std::vector<T>& v, std::size_t from) {
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())), v.end());
}

// The tempo and grid stages take positions as doubles.
std::vector<double> widen(const std::vector<std::uint8_t>& v) { return std::vector<double>(v.begin(), v.end()); }

}  // namespace

// Runs the whole chain. Errors and cancellation leave as exceptions; silence and an inconclusive
// phase are ordinary results with few fields set.
CategoricalAudioResult analyze_categorical_audio(std::span<const float> samples, const InferFn& infer,
                                                 double sample_rate, const Cancelled& cancelled,
                                                 const Progress& progress) {
  namespace gm = zelto_categorical_grid_mode;
  namespace grid = zelto_categorical_grid;
  check_track(samples, sample_rate);
  if (cancelled && cancelled()) throw Interrupted("categorical_inference_cancelled");
  const auto n = samples.size();
  const double duration = static_cast<double>(n) / sample_rate;
  // The same rounding up as in infer_categorical_track, so a silent track gets as many energy
  // values as an inferred one has after its guard is removed.
  const std::size_t file_frames = (n + kHop - 1) / kHop;

  CategoricalAudioResult result;
  result.coverage_seconds = duration;
  // Only samples that are all exactly zero take this way out, and the model is not run for them. A
  // single tiny non-zero sample sends the track through the full chain.
  if (std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; })) {
    if (progress) progress(1.0);
    result.transient_energy.assign(file_frames, 0.0f);
    return result;
  }
  // Maps a stage's own 0 to 1 onto its share of the total: for the decoder, with start 0.65 and
  // size 0.3, a value of 0.5 is reported as 0.8. Without a callback it returns an empty one, which
  // counts as not given.
  const auto report = [&progress](double stage_start, double stage_size) -> Progress {
    if (!progress) return {};
    return [progress, stage_start, stage_size](double value) { progress(stage_start + stage_size * value); };
  };

  const TrackOutputs outputs = infer_categorical_track(samples, infer, sample_rate, cancelled, report(0.0, 0.65));
  const auto phase = FloatArrayView::of(outputs.beat_position_probs);
  const auto path = zelto_categorical_decoder::decode_temporal_path(
      phase, FloatArrayView::of(outputs.tempo_probs), zelto_categorical_decoder::TEMPORAL_SPEC, cancelled,
      report(0.65, 0.3));
  const auto guard = static_cast<std::ptrdiff_t>(LEADING_GUARD_FRAMES);
  // From here on index 0 of the energy is file time 0, matching the beat times after their shift.
  // The phase, tempo and beat number matrices keep the guard.
  std::vector<float> energy_f(outputs.transient_energy.begin() + guard, outputs.transient_energy.end());

  zelto_categorical_beats::CategoricalBeats beats;
  try {
    // Only the inconclusive phase becomes a result, with its code as the reason; other errors pass
    // through to the caller.
    beats = zelto_categorical_beats::select_categorical_beats(phase, path);
  } catch (const zelto_categorical_phase::CategoricalPhaseInconclusive& e) {
    if (progress) progress(1.0);
    result.transient_energy = std::move(energy_f);
    result.grid_mode = gm::unmeasured_grid_mode("unknown", "categorical_phase_inconclusive");
    result.inconclusive_reason = e.what();
    return result;
  }
  // Positions, meters and support come back with one entry per beat, so the index `i` below serves
  // them and `beats` alike.
  const auto meter =
      zelto_categorical_meter::decode_categorical_meter(FloatArrayView::of(outputs.beat_number_probs), beats);

  const std::vector<double> times = _native_file_seconds(beats.frames);
  std::vector<bool> keep(times.size());
  std::size_t bar_count = 0;
  std::vector<double> kept_times, kept_positions, kept_regions;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // The range is half open: a beat exactly at 0 is kept, one exactly at the duration is not.
    keep[i] = times[i] >= 0.0 && times[i] < duration;
    // Counted before the filter below, so in a 10 s file a bar start decoded at 10.2 s still
    // counts towards the four.
    if (times[i] >= 0.0 && meter.positions[i] == 1) ++bar_count;
    if (!keep[i]) continue;
    kept_times.push_back(times[i]);
    result.beat_positions.push_back(meter.positions[i]);
    result.meters.push_back(meter.meters[i]);
    result.beat_support.push_back(beats.phase_support[i]);
    result.meter_support.push_back(static_cast<double>(meter.support[i]));
    kept_positions.push_back(meter.positions[i]);
    kept_regions.push_back(beats.section_ids[i]);
  }
  // The double copy must be made before `energy_f` is moved into the result on its way out.
  const std::vector<double> energy(energy_f.begin(), energy_f.end());
  result.beats_seconds = kept_times;
  result.transient_energy = std::move(energy_f);
  result.family_factor = beats.family_factor;
  result.family_scores = beats.family_scores;

  // Fewer than four bar starts are too few to measure the grid mode, so it depends only on whether
  // the fallback finds a grid.
  if (bar_count < 4) {
    const auto fixed = gm::fallback_categorical_grid(times, energy);
    result.grid_mode = gm::unmeasured_grid_mode(fixed ? "fixed" : "unknown", "insufficient_bar_starts");
    result.fixed_grid_candidate = fixed;
    result.selected_fixed_grid_candidate = fixed;
    if (fixed) {
      result.selected_grid_meter_annotations_reset = false;
      result.bpm = fixed->bpm;
    }
    // Fits the kept beats only, unlike the branch below, which may include one beat before the
    // file and beats past its end.
    result.tempo_fit = zelto_categorical_tempo::fit_categorical_tempo(
        kept_times, kept_positions, kept_regions, zelto_categorical_tempo::DEFAULT_TOLERANCE,
        zelto_categorical_tempo::DEFAULT_TOLERANCE, cancelled, report(0.95, 0.04));
    // Section indices in `tempo_fit` refer to this list, so the two must be stored together.
    result.tempo_fit_beats_seconds = kept_times;
  } else {
    // Every list for the fits is cut at this same index; cutting one differently would pair beats
    // with the wrong positions, regions or support.
    const std::size_t context_start = _grid_context_start(times);
    const std::vector<double> fit_times = tail(times, context_start);
    const std::vector<double> fit_positions = widen(tail(meter.positions, context_start));
    const std::vector<std::uint8_t> fit_meters = tail(meter.meters, context_start);
    std::vector<double> fit_regions;
    for (std::size_t i = context_start; i < beats.section_ids.size(); ++i) fit_regions.push_back(beats.section_ids[i]);
    const std::vector<double> fit_support = tail(beats.phase_support, context_start);
    const auto tempo_fit = zelto_categorical_tempo::fit_categorical_tempo(
        fit_times, fit_positions, fit_regions, zelto_categorical_tempo::DEFAULT_TOLERANCE,
        zelto_categorical_tempo::DEFAULT_TOLERANCE, cancelled, report(0.95, 0.04));
    std::set<std::uint8_t> known;
    for (auto m : fit_meters) {
      if (m > 0) known.insert(m);
    }
    // One bar pattern can be laid over the beats only if at most one meter is known. With 3 and 4
    // both present the fit gets no positions and a meter of 4; with only 3 it gets the positions
    // and 3.
    const std::optional<std::vector<double>> grid_positions =
        known.size() < 2 ? std::optional<std::vector<double>>(fit_positions) : std::nullopt;
    const std::int64_t grid_meter = known.size() == 1 ? *known.begin() : 4;
    std::vector<grid::CategoricalTempoSection> seeds;
    for (const auto& s : tempo_fit.sections) seeds.emplace_back(s.start_beat, s.start_seconds, s.bpm, s.end_seconds);
    const auto first_bar = gm::first_usable_beat(fit_times, fit_positions, energy);
    std::optional<std::int64_t> first_bar_index;
    // The index is of use only together with the positions, so it is withheld when they are.
    if (first_bar && grid_positions) first_bar_index = static_cast<std::int64_t>(*first_bar);
    const auto fixed = grid::fit_fixed_grid_candidate(fit_times, grid_positions, seeds, first_bar_index, grid_meter);
    const auto grid_mode = gm::choose_categorical_grid_mode(fit_times, fixed, tempo_fit, duration, fit_support);
    // The selected grid is the one the mode was judged on, before the meter support adjustment
    // further down.
    if (grid_mode.mode == "fixed") {
      result.selected_fixed_grid_candidate = fixed;
      result.selected_grid_meter_annotations_reset = false;
      if (fixed) result.bpm = fixed->bpm;
    } else if (grid_mode.mode == "flexible" && !tempo_fit.sections.empty()) {
      result.selected_grid_meter_annotations_reset = true;
      // Falls back to the first fitted beat if no bar start is usable. `fit_times` cannot be empty
      // here: the four bar starts lie at or after 0, and only earlier beats were cut.
      const std::size_t origin = first_bar.value_or(0);
      result.selected_tempo_curve =
          grid::build_flexible_categorical_curve(seeds, fit_times[origin], static_cast<std::int64_t>(origin));
      result.bpm = grid::categorical_curve_bpm_at_tick_zero(result.selected_tempo_curve);
    }
    const std::vector<float> fit_meter_support = tail(meter.support, context_start);
    // Applied last, so it changes only the reported candidate and not the mode, the selected grid
    // or the BPM.
    result.fixed_grid_candidate =
        _fixed_candidate_after_meter_support(fixed, fit_times, fit_positions, energy, fit_meter_support);
    result.tempo_fit = tempo_fit;
    result.grid_mode = grid_mode;
    result.tempo_fit_beats_seconds = fit_times;
  }
  // The stages together reach 0.99 at most; this closes the report for both branches.
  if (progress) progress(1.0);
  return result;
}

}  // namespace zelto_categorical_audio
