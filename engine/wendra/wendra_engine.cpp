/*
 * Weighs a given tempo against its 3/4 relative, keeps the one whose pulses rise higher above the
 * onset envelope and folds it by octaves. Two entries lead to choose_metre: policy_tempo takes
 * samples already in memory, while analyze decodes a file and passes the chosen tempo on to a beat
 * grid. choose_metre calls salience once per candidate, and salience tries pulse phases through
 * _comb_mean. No state is kept between calls; envelopes and decisions travel as arguments and
 * return values.
 */
#include "wendra/wendra_engine.hpp"

#include <algorithm>
#include <cmath>

#include "audio/pcmgate.hpp"
#include "core/textfmt.hpp"

namespace wendra_engine {

namespace {

constexpr double kSecondsPerMinute = 60.0;

// Divides by N, not N - 1. An empty span would give 0/0, so salience checks for one before calling
// this or mean_of.
double population_sd(std::span<const double> x, double mean) {
  double acc = 0.0;
  for (double v : x) acc += (v - mean) * (v - mean);
  return std::sqrt(acc / static_cast<double>(x.size()));
}

double mean_of(std::span<const double> x) {
  double acc = 0.0;
  for (double v : x) acc += v;
  return acc / static_cast<double>(x.size());
}

}  // namespace

// Text counts as given even when it does not parse. That is how analyze tells "fast" (tempo
// rejected, invalid) from no input at all (bpm_in required).
TempoValue::TempoValue(std::string_view text) : value_(textfmt::parse_double(text)), given_(true) {}

nlohmann::ordered_json to_json(const BpmOrigin& origin) {
  nlohmann::ordered_json j;
  j["kind"] = origin.kind;
  j["engine"] = origin.engine;
  j["policy_revision"] = origin.policy_revision;
  return j;
}

BpmOrigin bpm_origin() { return BpmOrigin{}; }

// ---- Tempo policy and fold ----------------------------------------------------------

std::optional<double> fold_tempo(const TempoValue& bpm, double lo, double hi) {
  // The loop below would never settle on zero, a negative or an infinity, so these leave here.
  if (!bpm.number()) return std::nullopt;
  double v = *bpm.number();
  if (!std::isfinite(v) || v <= 0.0) return std::nullopt;
  // The step limit wins over the range: 1.0 reaches 128 after seven doublings, but 0.3 stops at
  // 76.8 after eight and is returned as it is.
  for (int step = 0; step < FOLD_STEPS; ++step) {
    if (v < lo) v *= 2.0;
    else if (v >= hi) v /= 2.0;
    else break;
  }
  return v;
}

PolicyEnvelopes _policy_envelopes(std::span<const float> y, double sr) {
  // One widened copy serves both envelope calls, which differ only in the low-band flag.
  const std::vector<double> samples(y.begin(), y.end());
  PolicyEnvelopes out;
  out.env = pulsemesh::_onset_envelope(samples, sr, false, pulsemesh::HOP, ONSET_BACKEND).values;
  out.low = pulsemesh::_onset_envelope(samples, sr, true, pulsemesh::HOP, ONSET_BACKEND).values;
  return out;
}

TempoDecision policy_tempo(const TempoValue& bpm_in, const audio::SampleView& y, double sr) {
  // The rate is checked before the samples are looked at, so empty input at a wrong rate answers
  // "unsupported_rate". salience assumes this rate when it turns seconds into frames.
  if (sr != static_cast<double>(pulsemesh::SAMPLE_RATE)) return {std::nullopt, "unsupported_rate"};
  const std::vector<float> mono = y.mono_f32();
  if (mono.empty()) return {std::nullopt, "empty"};
  const PolicyEnvelopes e = _policy_envelopes(mono, sr);
  return choose_metre(bpm_in, e.env, e.low);
}

// ---- Comb salience and metre decision ----------------------------------------------------------

std::optional<double> _comb_mean(std::span<const double> env, double fps, double offset, double period,
                                 int min_hits) {
  const auto n = static_cast<std::int64_t>(env.size());
  if (n < min_hits || period <= 0.0) return std::nullopt;
  const double span = static_cast<double>(n) / fps;
  const double c = pulsemesh::FRAME_CENTER;
  // k_lo and k_hi are the first and last pulse numbers whose time lies in [0, span]. With 21
  // frames at 1 fps, a period of 2 and the first pulse at 0, they are 0 and 10.
  const double k_lo = std::ceil((0.0 - offset - c) / period);
  const double k_hi = std::floor((span - offset - c) / period);
  // Written as a negated comparison so that NaN bounds are refused too, before they are cast to
  // integers.
  if (!(k_hi - k_lo >= min_hits)) return std::nullopt;
  double sum = 0.0;
  std::int64_t count = 0;
  for (auto k = static_cast<std::int64_t>(k_lo); k <= static_cast<std::int64_t>(k_hi); ++k) {
    const double p = ((offset + c) + static_cast<double>(k) * period) * fps;
    // Interpolation reads env[i + 1], so a pulse on or after the last frame is skipped. In the
    // 21-frame case the pulse at 20 drops out and ten remain.
    if (!(p >= 0.0 && p < static_cast<double>(n - 1))) continue;
    const auto i = static_cast<std::size_t>(std::floor(p));
    sum += env[i] + (p - static_cast<double>(i)) * (env[i + 1] - env[i]);
    ++count;
  }
  // Pulses skipped at the edges do not count, so the minimum is tested again on those really read.
  if (count < min_hits) return std::nullopt;
  return sum / static_cast<double>(count);
}

// Tries PROBES evenly spaced phases within one period. The low band only helps to pick the phase;
// the score itself comes from env. The envelopes must have been made at SAMPLE_RATE and HOP,
// because the frame rate is derived from those constants.
std::optional<double> salience(std::span<const double> env, std::span<const double> low, double period) {
  const double fps = static_cast<double>(pulsemesh::SAMPLE_RATE) / static_cast<double>(pulsemesh::HOP);
  std::vector<double> full(PROBES), lows(PROBES);
  for (int j = 0; j < PROBES; ++j) {
    const double o = j * period / PROBES;
    // A phase with too few pulses scores 0 instead of ending the search.
    full[static_cast<std::size_t>(j)] = _comb_mean(env, fps, o, period).value_or(0.0);
  }
  for (int j = 0; j < PROBES; ++j) {
    const double o = j * period / PROBES;
    lows[static_cast<std::size_t>(j)] = _comb_mean(low, fps, o, period).value_or(0.0);
  }
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(full.begin(), full.end(), finite) || !std::all_of(lows.begin(), lows.end(), finite))
    return std::nullopt;
  const std::vector<double> nf = pulsemesh::_normalise(full), nl = pulsemesh::_normalise(lows);
  std::size_t best = 0;
  double best_value = nf[0] + LOW_BAND_WEIGHT * nl[0];
  for (std::size_t j = 1; j < nf.size(); ++j) {
    const double b = nf[j] + LOW_BAND_WEIGHT * nl[j];
    // Strictly greater, so the earliest of equally good phases is kept.
    if (b > best_value) {
      best_value = b;
      best = j;
    }
  }
  const double m = env.empty() ? 0.0 : mean_of(env);
  const double sd = env.empty() ? 0.0 : population_sd(env, m);
  // A flat or empty envelope has no spread to measure against, and dividing by it would blow up
  // the score.
  if (sd <= MIN_DEVIATION) return std::nullopt;
  // Takes the raw comb mean, not the normalised one, so that it shares units with m and sd.
  const double mean_hits = full[best];
  if (mean_hits <= 0.0) return std::nullopt;
  return (mean_hits - m) / sd;
}

TempoDecision choose_metre(const TempoValue& bpm_in, std::span<const double> env, std::span<const double> low,
                           double ratio) {
  if (!bpm_in.number()) return {std::nullopt, "invalid"};
  const double bpm = *bpm_in.number();
  if (bpm <= 0.0) return {std::nullopt, "invalid"};
  // At the default ratio 120 BPM has a period of 0.5 s, B's period is 0.667 s and B's tempo is 90
  // BPM.
  const double period_a = kSecondsPerMinute / bpm;
  const double period_b = period_a * ratio;
  // An infinite tempo has a period of 0: B's tempo cannot be formed.
  if (period_b == 0.0) throw DivisionByZero("float division by zero: the tempo " + textfmt::format_double(bpm) +
                                            " has a beat period of 0");
  const double bpm_b = kSecondsPerMinute / period_b;
  // A NaN tempo passes the test for bpm <= 0 and lands here, since the negated range check is true
  // for it; fold_tempo then yields no tempo under the reason "A-range".
  if (!(bpm_b >= B_MIN_BPM && bpm_b <= B_MAX_BPM)) return {fold_tempo(bpm), "A-range"};
  const std::optional<double> sal_a = salience(env, low, period_a);
  const std::optional<double> sal_b = salience(env, low, period_b);
  if (!sal_a || !sal_b) return {fold_tempo(bpm), "A-fallback"};
  // A tie goes to A, the tempo the caller gave.
  if (*sal_a >= *sal_b) return {fold_tempo(bpm), "A"};
  return {fold_tempo(bpm_b), "B"};
}

// ---- File entry ------------------------------------------------------------------------------

GridProvider default_grid_provider() {
  GridProvider g;
  g.max_seconds = pulsemesh::MAX_SECONDS;
  g.apply_grid = [](const audio::SampleView& y, double sr, double bpm, std::optional<double> anchor,
                    std::string_view backend) {
    return pulsemesh::apply_grid(y, sr, bpm, {.engine_first_beat = anchor, .backend = backend});
  };
  return g;
}

nlohmann::ordered_json to_json(const EngineResult& r) {
  nlohmann::ordered_json j;
  j["bpm"] = r.bpm;
  j["tempo_reason"] = r.tempo_reason;
  j["first_beat"] = r.first_beat;
  j["beat_phase"] = r.beat_phase;
  j["bar_phase"] = r.bar_phase;
  j["engine"] = r.engine;
  return j;
}

nlohmann::ordered_json to_json(const EngineError& r) {
  nlohmann::ordered_json j;
  j["error"] = r.error;
  // Unset fields are left out of the record, not written as null.
  if (r.reason) j["reason"] = *r.reason;
  if (r.bpm) j["bpm"] = *r.bpm;
  if (r.tempo_reason) j["tempo_reason"] = *r.tempo_reason;
  return j;
}

nlohmann::ordered_json to_json(const AnalyzeAnswer& r) {
  // Each alternative needs its own to_json overload: without one, the value would convert back to
  // AnalyzeAnswer and this function would call itself.
  return std::visit([](const auto& v) { return to_json(v); }, r);
}

std::pair<std::vector<float>, double> _load_audio(const std::filesystem::path& path, double max_seconds) {
  pcmgate::MonoAudio audio = pcmgate::load_audio(path);
  const double r = static_cast<double>(audio.sample_rate);
  const double n = std::trunc(r * max_seconds);
  // Compared as doubles before the cast, so a huge limit just keeps all samples; a negative one
  // gives an empty result. 60 s at 22,050 Hz keeps 1,323,000 samples.
  if (n < static_cast<double>(audio.samples.size()))
    audio.samples.resize(static_cast<std::size_t>(std::max(0.0, n)));
  return {std::move(audio.samples), r};
}

// The order of the steps decides which error is reported: decoding comes first, then empty audio,
// then a missing tempo. Only decoding sits inside the try, so DivisionByZero from choose_metre
// reaches the caller.
AnalyzeAnswer analyze(const std::filesystem::path& path, const TempoValue& bpm_in, std::optional<double> bar_anchor,
                      const GridProvider& grid_module) {
  std::vector<float> y;
  double sr = 0.0;
  try {
    std::tie(y, sr) = _load_audio(path, grid_module.max_seconds);
  } catch (const pcmgate::PcmgateError& e) {
    return EngineError{"PcmgateError: " + e.kind(), {}, {}, {}};
  } catch (const std::exception& e) {
    return EngineError{std::string("Error: ") + e.what(), {}, {}, {}};
  }
  if (y.empty()) return EngineError{"empty audio", {}, {}, {}};
  if (!bpm_in.given()) return EngineError{"bpm_in required", "no-input", {}, {}};
  const PolicyEnvelopes e = _policy_envelopes(y, sr);
  const TempoDecision d = choose_metre(bpm_in, e.env, e.low);
  if (!d.tempo) return EngineError{"tempo rejected", d.reason, {}, {}};
  // The grid gets the folded tempo, not bpm_in, and the same onset backend as the envelopes.
  const std::optional<pulsemesh::GridRecord> grid =
      grid_module.apply_grid(std::span<const float>(y), sr, *d.tempo, bar_anchor, ONSET_BACKEND);
  // The tempo was already decided, so this record still carries it with its reason.
  if (!grid) return EngineError{"no grid", {}, *d.tempo, d.reason};
  EngineResult r;
  r.bpm = *d.tempo;
  r.tempo_reason = d.reason;
  r.first_beat = grid->first_beat;
  r.beat_phase = grid->beat_phase;
  r.bar_phase = grid->bar_phase;
  return r;
}

}  // namespace wendra_engine
