/*
 * Decodes half-beats from phase and tempo probabilities by a Viterbi search over a state space
 * built from the settings. A state is a frame position inside a half-beat of one period, or a
 * position in that period's low-confidence block, where the path rests while the phase evidence is
 * weak. Construction lays out the states, their observation weights and their transitions once,
 * and a small shared cache reuses the result. Decoding folds the two halves of the beat together,
 * scores the frames chunk by chunk, keeps back pointers for states with several ways in, and then
 * walks back from the best final state.
 */
#include "categorical/zelto_categorical_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <numbers>

#include <Eigen/Core>
#if defined(__SSE2__)
#include <xmmintrin.h>
#include <emmintrin.h>
#endif

#include "core/textfmt.hpp"

namespace zelto_categorical_decoder {

using categorical_common::Interrupted;
using categorical_common::InvalidArgument;

namespace {

// Serves twice: as the floor that keeps scored values above zero, and as the scale that brings a
// float's exponent bits down to units.
constexpr float kEpsilon32 = 0x1p-23f;  // 1.1920928955078125e-07
constexpr float kLogOffset = 126.94269561767578f;
// Frames scored at once, and so also how often cancellation is polled and progress reported.
constexpr std::size_t kChunkFrames = 256;
constexpr std::size_t kCacheEntries = 4;

}  // namespace

const TemporalSpec TEMPORAL_SPEC{};

std::vector<std::int32_t> TemporalSpec::periods() const {
  std::vector<std::int32_t> out;
  // States cover half a beat, so full periods are halved: full periods 40 to 44 give 20, 21 and
  // 22.
  const std::int64_t first = textfmt::floor_div(first_full_period, 2);
  const std::int64_t last = textfmt::floor_div(last_full_period, 2);
  for (std::int64_t p = first; p <= last; ++p) out.push_back(static_cast<std::int32_t>(p));
  return out;
}

std::size_t TemporalSpecHash::operator()(const TemporalSpec& settings) const {
  std::size_t h = 0;
  // The shifts of `h` make the result depend on the order of the mixed values, so each value has
  // to be mixed in the same place every time.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(settings.frames_per_second));
  mix(std::hash<std::int64_t>{}(settings.first_full_period));
  mix(std::hash<std::int64_t>{}(settings.last_full_period));
  mix(std::hash<std::int64_t>{}(settings.phase_categories));
  mix(std::hash<std::int64_t>{}(settings.low_confidence_length));
  mix(std::hash<double>{}(settings.tempo_shape));
  mix(std::hash<double>{}(settings.enter_low_confidence));
  mix(std::hash<double>{}(settings.leave_low_confidence));
  mix(std::hash<double>{}(settings.transition_floor));
  for (std::int64_t r : settings.observation_radii) mix(std::hash<std::int64_t>{}(r));
  return h;
}

float log_score(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const float as_float = static_cast<float>(bits);  // rounds to nearest, ties to even
  const float scaled = as_float * kEpsilon32;       // exact
  return scaled - kLogOffset;
}

std::vector<float> log_score(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = log_score(values[i]);
  return out;
}

std::vector<float> log_score(std::span<const double> values) {
  std::vector<float> out(values.size());
  // Narrowing comes first, since the score is defined on the bits of a 32-bit float.
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = log_score(categorical_common::to_float32(values[i]));
  return out;
}

// All states start equally likely, so this shifts the path's total score without favouring a
// state. The floor applies when there are more than 2^23 states.
float initial_log_score(std::int64_t state_count) {
  float p = 1.0f / static_cast<float>(state_count);
  p = std::max(kEpsilon32, p);
  return log_score(p);
}

FloatMatrix box_weights(std::span<const double> coordinates, std::size_t category_count,
                        std::span<const std::int64_t> radii, bool circular) {
  const std::size_t n = coordinates.size();
  FloatMatrix out(n, category_count, 0.0f);
  std::int64_t radius_sum = 0;
  for (std::int64_t r : radii) radius_sum += r;
  // A full row sums to the number of radii, not to 1: radii 1 and 2 give 2 / 6, spread over 2 + 4
  // cells, which makes 2.
  const float norm = static_cast<float>(static_cast<double>(radii.size()) / (2.0 * static_cast<double>(radius_sum)));
  const auto count = static_cast<std::int64_t>(category_count);
  for (std::size_t row = 0; row < n; ++row) {
    const float x = static_cast<float>(coordinates[row]);
    const float f = x - std::floor(x);
    const float pair_weights[2] = {1.0f - f, f};
    for (std::int64_t r : radii) {
      const auto start = static_cast<std::int32_t>(std::floor(x - static_cast<float>(r)));
      for (int offset = 0; offset < 2; ++offset) {
        const float term = norm * pair_weights[offset];
        for (std::int64_t k = 0; k < 2 * r; ++k) {
          std::int64_t column = static_cast<std::int64_t>(start) + offset + k;
          if (circular) {
            // The remainder of a negative number is negative in C++, hence the second step: with
            // 32 columns, -1 becomes 31.
            column = ((column % count) + count) % count;
          } else if (column < 0 || column >= count) {
            // Weight beyond the ends is dropped and the row is not scaled up again, so rows near
            // an edge sum to less.
            continue;
          }
          // Adding is needed because the boxes overlap, and a wide circular box may reach the same
          // column twice.
          out(row, static_cast<std::size_t>(column)) += term;
        }
      }
    }
  }
  return out;
}

namespace {

// A checked probability array [rows, cols], read in place.
struct CheckedProbabilities {
  // Borrows the caller's memory, so the array has to outlive this record.
  std::size_t rows;
  std::size_t cols;
  const float* data;
  const float* row(std::size_t r) const { return data + r * cols; }
};

CheckedProbabilities check_probabilities(const FloatArrayView& values, std::size_t category_count, const char* name) {
  const InvalidArgument failure("invalid_categorical_" + std::string(name) + "_probabilities");
  std::vector<std::size_t> shape = values.shape;
  if (shape.size() == 3 && shape[0] == 1) shape.erase(shape.begin());
  if (shape.size() != 2) throw failure;
  if (shape[0] != category_count) throw failure;
  if (shape[1] == 0) throw failure;
  const std::size_t rows = shape[0];
  const std::size_t cols = shape[1];
  const std::size_t total = rows * cols;
  // Finiteness has to be tested first. A NaN would pass both later tests, because comparisons with
  // it are false.
  for (std::size_t i = 0; i < total; ++i) {
    if (!std::isfinite(values.data[i])) throw failure;
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (values.data[i] < 0.0f) throw failure;
  }
  // Every column is one frame's distribution over the categories and has to sum to 1 within the
  // tolerance below. Summing row by row follows the memory layout.
  std::vector<float> sums(cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data + r * cols;
    for (std::size_t c = 0; c < cols; ++c) sums[c] += row[c];
  }
  for (std::size_t c = 0; c < cols; ++c) {
    if (std::fabs(static_cast<double>(sums[c]) - 1.0) > 0.001 + 0.00001) throw failure;
  }
  return {rows, cols, values.data};
}

}  // namespace

FloatMatrix probabilities(const FloatArrayView& values, std::size_t category_count, const char* name) {
  const CheckedProbabilities checked = check_probabilities(values, category_count, name);
  FloatMatrix out;
  out.rows = checked.rows;
  out.cols = checked.cols;
  out.data.assign(checked.data, checked.data + checked.rows * checked.cols);
  return out;
}

// ---------------------------------------------------------------------------
// State space

namespace {

// Keeps the settings buildable. Even full periods halve exactly, even phase categories fold into
// two equal halves, and a low-confidence block of at least 2 has separate first and last states.
// Radii of at least 1 keep the divisor in `box_weights` above zero.
bool valid_spec(const TemporalSpec& s) {
  if (s.first_full_period < 2 || s.first_full_period % 2 != 0) return false;
  if (s.last_full_period < s.first_full_period || s.last_full_period % 2 != 0) return false;
  if (s.phase_categories < 2 || s.phase_categories % 2 != 0) return false;
  if (s.low_confidence_length < 2) return false;
  if (s.observation_radii.empty()) return false;
  for (std::int64_t r : s.observation_radii) {
    if (r < 1) return false;
  }
  return true;
}

// Terms stay in column order, the order in which `frame_scores` adds them up.
std::vector<std::vector<std::pair<std::uint32_t, float>>> sparse_rows(const FloatMatrix& m) {
  std::vector<std::vector<std::pair<std::uint32_t, float>>> out(m.rows);
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.cols; ++c) {
      if (m(r, c) != 0.0f) out[r].emplace_back(static_cast<std::uint32_t>(c), m(r, c));
    }
  }
  return out;
}

}  // namespace

// Numbers the states as one block per period, followed by one low-confidence block of L states per
// period. With periods 2 and 3 and L = 2, the regular blocks are 0-1 and 2-4, the low blocks 5-6
// and 7-8, and `state_count` is 9. Decoding relies on all regular states coming before
// `regular_count`.
CategoricalStateSpace::CategoricalStateSpace(const TemporalSpec& s) {
  if (!valid_spec(s)) throw InvalidArgument("invalid_categorical_state_spec");
  settings = s;
  periods = settings.periods();
  const std::size_t P = periods.size();
  starts.resize(P);
  ends.resize(P);
  std::int64_t running = 0;
  for (std::size_t i = 0; i < P; ++i) {
    starts[i] = static_cast<std::int32_t>(running);
    ends[i] = static_cast<std::int32_t>(running + periods[i] - 1);
    running += periods[i];
  }
  regular_count = running;
  const std::int64_t L = settings.low_confidence_length;
  low_starts.resize(P);
  low_ends.resize(P);
  for (std::size_t i = 0; i < P; ++i) {
    low_starts[i] = static_cast<std::int32_t>(regular_count + static_cast<std::int64_t>(i) * L);
    low_ends[i] = static_cast<std::int32_t>(low_starts[i] + L - 1);
  }
  state_count = regular_count + static_cast<std::int64_t>(P) * L;
  period_index.reserve(static_cast<std::size_t>(state_count));
  // Filled in state order, regular blocks first and low blocks after, so one lookup serves both
  // kinds.
  for (std::size_t i = 0; i < P; ++i) period_index.insert(period_index.end(), periods[i], static_cast<std::int32_t>(i));
  for (std::size_t i = 0; i < P; ++i) period_index.insert(period_index.end(), L, static_cast<std::int32_t>(i));
  full_periods.resize(period_index.size());
  for (std::size_t s2 = 0; s2 < period_index.size(); ++s2) full_periods[s2] = 2 * periods[period_index[s2]];
  phases.reserve(static_cast<std::size_t>(regular_count));
  for (std::size_t i = 0; i < P; ++i) {
    for (std::int32_t k = 0; k < periods[i]; ++k) phases.push_back(static_cast<double>(k) / periods[i]);
  }
  const std::int64_t half_categories = settings.phase_categories / 2;
  std::vector<double> coordinates(phases.size());
  for (std::size_t s2 = 0; s2 < phases.size(); ++s2) {
    const double p = periods[period_index[s2]];
    // Half a frame is added so that a state is placed at the middle of its frame. For period 20,
    // position 0 and 32 half categories the coordinate is 0.025 * 32 = 0.8.
    coordinates[s2] = (phases[s2] + 0.5 / p) * static_cast<double>(half_categories);
  }
  // Phase wraps, because the end of a half-beat meets the start of the next. The tempo axis below
  // has real ends and does not wrap.
  phase_weights = box_weights(coordinates, static_cast<std::size_t>(half_categories), settings.observation_radii, true);
  std::vector<double> tempo_coordinates(P);
  for (std::size_t i = 0; i < P; ++i) tempo_coordinates[i] = static_cast<double>(i);
  tempo_weights = box_weights(tempo_coordinates, P, settings.observation_radii, false);
  phase_terms_ = sparse_rows(phase_weights);
  tempo_terms_ = sparse_rows(tempo_weights);
  // Comes last because it needs the finished block boundaries and the state count.
  construct_transitions();
}

// Builds the ways into each state, first as lists of source and weight, then as the padded tables
// the decoder reads. Tempo can change only at the end of a block; inside one, the path moves on by
// one state per frame.
void CategoricalStateSpace::construct_transitions() {
  const std::size_t P = periods.size();
  std::vector<double> similarity(P * P);
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t s = 0; s < P; ++s) {
    for (std::size_t t = 0; t < P; ++t) {
      const double ratio = static_cast<double>(periods[t]) / static_cast<double>(periods[s]);
      // The similarity is 1 for equal periods and falls to 0 at a ratio of the square root of 2.
      // It rises to 1 again at a ratio of 2, so a jump to double or half tempo costs no more than
      // staying. The exponent sharpens the peaks.
      double value = std::pow(0.5 * (1.0 + std::cos(two_pi * std::log2(ratio))), settings.tempo_shape);
      if (value <= settings.transition_floor) value = 0.0;
      similarity[s * P + t] = value;
    }
  }
  const auto S = static_cast<std::size_t>(state_count);
  std::vector<std::vector<std::pair<std::int64_t, double>>> lists(S);
  for (std::size_t i = 0; i < P; ++i) {
    // Inside a block the only way in is the preceding state, at full weight.
    for (std::int32_t st = starts[i] + 1; st <= ends[i]; ++st) lists[st].emplace_back(st - 1, 1.0);
    for (std::int32_t st = low_starts[i] + 1; st <= low_ends[i]; ++st) lists[st].emplace_back(st - 1, 1.0);
  }
  for (std::size_t s = 0; s < P; ++s) {
    for (std::size_t t = 0; t < P; ++t) {
      const double weight = similarity[s * P + t];
      if (weight <= 0) continue;
      // The end of a regular half-beat divides its weight between starting another one and
      // entering a low block. The end of a low block leads back to regular starts only.
      lists[starts[t]].emplace_back(ends[s], weight * (1.0 - settings.enter_low_confidence));
      lists[low_starts[t]].emplace_back(ends[s], weight * settings.enter_low_confidence);
      lists[starts[t]].emplace_back(low_ends[s], weight * settings.leave_low_confidence);
    }
    // The last low state may repeat, so a low-confidence stretch lasts at least L frames and has
    // no upper limit.
    lists[low_ends[s]].emplace_back(low_ends[s], 1.0 - settings.leave_low_confidence);
  }
  // Order by source state settles ties: the decoder takes the first maximum, hence the lowest
  // source. The dense table depends on this order as well.
  for (auto& list : lists) std::sort(list.begin(), list.end());
  predecessor.assign(S, 0);
  for (std::size_t st = 0; st < S; ++st) {
    // A floor of 1 or more leaves half-beat starts without any way in.
    if (lists[st].empty()) throw InvalidArgument("invalid_categorical_state_spec");
    // For a state with several ways in this is merely the first source; the decoder overwrites
    // whatever score it leads to.
    predecessor[st] = static_cast<std::int32_t>(lists[st].front().first);
    if (lists[st].size() >= 2) {
      multi_states.push_back(static_cast<std::int32_t>(st));
      // The widest list sets the row length of both padded tables.
      width = std::max(width, lists[st].size());
    }
  }
  const std::size_t M = multi_states.size();
  // Padding points at state 0, a valid index, while its score of minus infinity keeps it from
  // winning.
  multi_sources.assign(M * width, 0);
  multi_scores.assign(M * width, -std::numeric_limits<float>::infinity());
  // Maps a state back to its table row. The value -1 marks a state with a single way in, which
  // needs no back pointer.
  multi_row.assign(S, -1);
  for (std::size_t r = 0; r < M; ++r) {
    const auto& list = lists[multi_states[r]];
    for (std::size_t c = 0; c < list.size(); ++c) {
      multi_sources[r * width + c] = static_cast<std::int32_t>(list[c].first);
      multi_scores[r * width + c] = log_score(categorical_common::to_float32(list[c].second));
    }
    multi_row[multi_states[r]] = static_cast<std::int32_t>(r);
  }
  incoming = std::move(lists);
}

namespace {

using Row = Eigen::Map<Eigen::ArrayXf>;
using ConstRow = Eigen::Map<const Eigen::ArrayXf>;

// Float-bit log scores of n positive values, in place. For a positive float
// the bit pattern is below 2^31, so the signed conversion gives exactly the
// value of the unsigned one, which lets it run four at a time.
void positive_log_scores(float* values, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(kEpsilon32);
  const __m128 offset = _mm_set1_ps(kLogOffset);
  for (; i + 4 <= n; i += 4) {
    const __m128 as_float = _mm_cvtepi32_ps(_mm_castps_si128(_mm_loadu_ps(values + i)));
    _mm_storeu_ps(values + i, _mm_sub_ps(_mm_mul_ps(as_float, scale), offset));
  }
#endif
  // Handles the last one to three values, or all of them without SSE2.
  for (; i < n; ++i) values[i] = log_score(values[i]);
}

// Scratch buffers of one thread, reused from chunk to chunk.
struct Scratch {
  std::vector<float> regular_tempo, likelihood, sums, maxima, low;
  std::vector<const float*> sources;
};

}  // namespace

// Scores frames `first` to `first + n - 1` for every state and writes them to rows 0 to n - 1 of
// `frame_major`, which must have room for n rows of S columns. `tempo` is row-major with as many
// columns as `folded`. Likelihoods are computed state by state, then turned so that the decoder
// finds one frame's states side by side.
void CategoricalStateSpace::frame_scores(const FloatMatrix& folded, const float* tempo, std::size_t first,
                                         std::size_t n, double global_phase_peak, FloatMatrix& frame_major,
                                         float* strength) const {
  // One set of buffers per thread lets several threads score with the same shared state space.
  // Running totals are reset on each call, so nothing carries over from an earlier one.
  thread_local Scratch scratch;
  const std::size_t R = static_cast<std::size_t>(regular_count);
  const std::size_t S = static_cast<std::size_t>(state_count);
  const std::size_t P = periods.size();
  const std::size_t H = folded.rows;
  const auto N = static_cast<Eigen::Index>(n);
  // Per-period weighted tempo evidence, period-major so the frame loops vectorise.
  scratch.regular_tempo.assign(P * n, 0.0f);
  for (std::size_t p = 0; p < P; ++p) {
    Row acc(scratch.regular_tempo.data() + p * n, N);
    for (const auto& [column, weight] : tempo_terms_[p]) acc += weight * ConstRow(tempo + column * folded.cols + first, N);
  }
  // Not cleared, because the loop below writes every element.
  scratch.likelihood.resize(R * n);
  // The sum and the maximum over all regular states are gathered on the way; the low-confidence
  // score is made from them.
  scratch.sums.assign(n, 0.0f);
  scratch.maxima.assign(n, -std::numeric_limits<float>::infinity());
  std::vector<const float*>& sources = scratch.sources;
  for (std::size_t s = 0; s < R; ++s) {
    // Weighted phase evidence (the first term alone, then each further term
    // added in column order) times the period's tempo evidence, frame by
    // frame; four frames at a time where the vector unit allows.
    const auto& terms = phase_terms_[s];
    const std::size_t K = terms.size();
    sources.resize(K);
    for (std::size_t k = 0; k < K; ++k) sources[k] = folded.row(terms[k].first) + first;
    const float* tempo_row = scratch.regular_tempo.data() + static_cast<std::size_t>(period_index[s]) * n;
    float* out = scratch.likelihood.data() + s * n;
    float* sums = scratch.sums.data();
    float* maxima = scratch.maxima.data();
    std::size_t t = 0;
#if defined(__SSE2__)
    for (; t + 4 <= n; t += 4) {
      __m128 acc = _mm_setzero_ps();
      if (K > 0) acc = _mm_mul_ps(_mm_set1_ps(terms[0].second), _mm_loadu_ps(sources[0] + t));
      for (std::size_t k = 1; k < K; ++k) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(terms[k].second), _mm_loadu_ps(sources[k] + t)));
      }
      const __m128 value = _mm_mul_ps(acc, _mm_loadu_ps(tempo_row + t));
      _mm_storeu_ps(out + t, value);
      _mm_storeu_ps(sums + t, _mm_add_ps(_mm_loadu_ps(sums + t), value));
      _mm_storeu_ps(maxima + t, _mm_max_ps(_mm_loadu_ps(maxima + t), value));
    }
#endif
    // Takes the frames left over from the vector loop, with the operations in the same order.
    for (; t < n; ++t) {
      float acc = K > 0 ? terms[0].second * sources[0][t] : 0.0f;
      for (std::size_t k = 1; k < K; ++k) acc += terms[k].second * sources[k][t];
      const float value = acc * tempo_row[t];
      out[t] = value;
      sums[t] += value;
      maxima[t] = std::max(maxima[t], value);
    }
  }
  // A flat folded distribution has the value 1 / H everywhere, so only a peak above that counts as
  // evidence.
  const double threshold = 1.0 / static_cast<double>(H);
  const float threshold32 = static_cast<float>(threshold);
  // The lower bound avoids dividing by zero when the whole track is flat.
  const float divisor = static_cast<float>(std::max(global_phase_peak - threshold, static_cast<double>(kEpsilon32)));
  const float regular32 = static_cast<float>(R);
  scratch.low.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    float peak = folded(0, first + t);
    for (std::size_t c = 1; c < H; ++c) peak = std::max(peak, folded(c, first + t));
    // Strength relates this frame's peak to the strongest of the track. With H = 32, a global peak
    // of 0.5 and a frame peak of 0.265625 give 0.234375 / 0.46875 = 0.5.
    float value = (peak - threshold32) / divisor;
    value = std::min(std::max(value, 0.0f), 1.0f);
    // Weak evidence counts as none, which gives the low states the full maximum below.
    if (value < 0.1f) value = 0.0f;
    strength[t] = value;
    const float mean = scratch.sums[t] / regular32;
    // At strength 1 the low states score as the average regular state, so a well-placed regular
    // state beats them. At strength 0 they score as the best one, and no regular state has an
    // advantage.
    scratch.low[t] = value * mean + (1.0f - value) * scratch.maxima[t];
  }
  Row low(scratch.low.data(), N);
  // The offset keeps the values positive, as the next call requires. A likelihood of zero then
  // scores about -22.94, so one poor frame does not rule a path out.
  low += kEpsilon32;
  positive_log_scores(scratch.low.data(), n);
  // Log scores of the regular states, transposed to frame-major in 4 x 4
  // tiles; the score of each value is the one log_score gives.
  const float* lik = scratch.likelihood.data();
  std::size_t s0 = 0;
#if defined(__SSE2__)
  const __m128 epsilon = _mm_set1_ps(kEpsilon32);
  const __m128 scale = _mm_set1_ps(kEpsilon32);
  const __m128 offset = _mm_set1_ps(kLogOffset);
  auto scores4 = [&](const float* p) {
    const __m128 value = _mm_add_ps(_mm_loadu_ps(p), epsilon);
    return _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_castps_si128(value)), scale), offset);
  };
  for (; s0 + 4 <= R; s0 += 4) {
    std::size_t t0 = 0;
    for (; t0 + 4 <= n; t0 += 4) {
      __m128 r0 = scores4(lik + (s0 + 0) * n + t0);
      __m128 r1 = scores4(lik + (s0 + 1) * n + t0);
      __m128 r2 = scores4(lik + (s0 + 2) * n + t0);
      __m128 r3 = scores4(lik + (s0 + 3) * n + t0);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(frame_major.row(t0 + 0) + s0, r0);
      _mm_storeu_ps(frame_major.row(t0 + 1) + s0, r1);
      _mm_storeu_ps(frame_major.row(t0 + 2) + s0, r2);
      _mm_storeu_ps(frame_major.row(t0 + 3) + s0, r3);
    }
    // Finishes the frames that do not fill a tile for these four states.
    for (; t0 < n; ++t0) {
      for (std::size_t s = s0; s < s0 + 4; ++s) frame_major(t0, s) = log_score(lik[s * n + t0] + kEpsilon32);
    }
  }
#endif
  // Takes the states beyond the last group of four, or all of them without SSE2.
  for (; s0 < R; ++s0) {
    for (std::size_t t = 0; t < n; ++t) frame_major(t, s0) = log_score(lik[s0 * n + t] + kEpsilon32);
  }
  for (std::size_t t = 0; t < n; ++t) {
    float* row = frame_major.row(t);
    // A low state has no phase position of its own, so all of them share the frame's single value.
    std::fill(row + R, row + S, scratch.low[t]);
  }
}

// Scores the whole track in one call and returns the result with states as rows, together with the
// strength of each frame. `tempo` must have as many columns as `folded_phase`.
std::pair<FloatMatrix, std::vector<float>> CategoricalStateSpace::observation_scores(const FloatMatrix& folded_phase,
                                                                                     const FloatMatrix& tempo,
                                                                                     double global_phase_peak) const {
  const std::size_t n = folded_phase.cols;
  const auto S = static_cast<std::size_t>(state_count);
  FloatMatrix frame_major(n, S);
  std::vector<float> strength(n);
  frame_scores(folded_phase, tempo.data.data(), 0, n, global_phase_peak, frame_major, strength.data());
  FloatMatrix out(S, n);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t s = 0; s < S; ++s) out(s, t) = frame_major(t, s);
  }
  return {std::move(out), std::move(strength)};
}

// Keeps the most recently used state spaces, newest first, and shares them between callers.
// Building happens without the lock, so a slow construction does not hold up other threads; the
// second search handles two threads building the same one. Settings that are refused throw during
// construction and leave no entry.
std::shared_ptr<const CategoricalStateSpace> categorical_state_space(const TemporalSpec& settings) {
  static std::mutex lock;
  static std::list<std::pair<TemporalSpec, std::shared_ptr<const CategoricalStateSpace>>> cache;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == settings) {
        // Moves the hit to the front without copying, so the back of the list is always the least
        // recently used entry.
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
    }
  }
  auto built = std::make_shared<const CategoricalStateSpace>(settings);  // outside the lock
  std::lock_guard<std::mutex> guard(lock);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == settings) {  // another thread stored one first: keep that one
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  // Dropping an entry frees it only once no caller holds it, because the pointers share ownership.
  cache.emplace_front(settings, built);
  while (cache.size() > kCacheEntries) cache.pop_back();
  return built;
}

// ---------------------------------------------------------------------------
// Path decoding

namespace {

// Rows of the multi-predecessor table whose sources all lie in a small pool
// of states (the period ends and the low-confidence block ends, by default)
// are scored densely over that pool: one contiguous addition per row instead
// of a gather per transition. The pool is sorted by state, so a row's
// sources keep their order in it.
struct DenseRows {
  std::vector<std::int32_t> pool_states;
  std::vector<float> weights;          // [M, pool]: log score or -inf
  std::vector<std::uint8_t> columns;   // [M, pool]: column in the sparse row
  std::vector<std::size_t> widths;     // pool prefix a row needs; 0: score sparsely
};

DenseRows dense_rows(const CategoricalStateSpace& space) {
  // Column numbers are stored in one byte, and a row that fits the pool has no more sources than
  // the pool has states.
  constexpr std::size_t kMaximumPool = 256;
  DenseRows out;
  const std::size_t M = space.multi_states.size();
  out.widths.assign(M, 0);
  std::vector<std::int32_t> pool;
  for (std::size_t i = 0; i < space.ends.size(); ++i) {
    pool.push_back(space.ends[i]);
    pool.push_back(space.low_ends[i]);
  }
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  // All widths are still 0 at this point, so every row is scored sparsely.
  if (pool.size() > kMaximumPool) return out;
  out.pool_states = pool;
  const std::size_t width = pool.size();
  out.weights.assign(M * width, -std::numeric_limits<float>::infinity());
  out.columns.assign(M * width, 0);
  for (std::size_t r = 0; r < M; ++r) {
    const auto& list = space.incoming[space.multi_states[r]];
    std::size_t used = 0;
    bool fits = true;
    for (std::size_t c = 0; c < list.size() && fits; ++c) {
      const auto it = std::lower_bound(pool.begin(), pool.end(), static_cast<std::int32_t>(list[c].first));
      // One source outside the pool is enough to send the whole row to sparse scoring.
      fits = it != pool.end() && *it == list[c].first;
      if (!fits) break;
      const auto k = static_cast<std::size_t>(it - pool.begin());
      out.weights[r * width + k] = space.multi_scores[r * space.width + c];
      out.columns[r * width + k] = static_cast<std::uint8_t>(c);
      // The scan can stop after the last source the row uses, which shortens rows that reach only
      // low state numbers.
      used = std::max(used, k + 1);
    }
    // Short rows are cheaper to score sparsely.
    if (fits && list.size() > 8) out.widths[r] = used;
  }
  return out;
}

}  // namespace

// Finds the best-scoring state sequence in two passes: forward over the frames for scores and back
// pointers, then backward for the states. Both arrays need the same number of frames, and each
// frame has to sum to 1.
TemporalPath decode_temporal_path(const FloatArrayView& phase_probabilities, const FloatArrayView& tempo_probabilities,
                                  const TemporalSpec& settings, const Cancelled& cancelled, const Progress& progress) {
  // Comes first because the number of periods sets the expected size of the tempo array.
  const auto space = categorical_state_space(settings);
  const CheckedProbabilities phase =
      check_probabilities(phase_probabilities, static_cast<std::size_t>(settings.phase_categories), "phase");
  const CheckedProbabilities tempo = check_probabilities(tempo_probabilities, space->periods.size(), "tempo");
  if (phase.cols != tempo.cols) throw InvalidArgument("categorical_observation_length_mismatch");
  const std::size_t H = static_cast<std::size_t>(settings.phase_categories / 2);
  const std::size_t F = phase.cols;
  FloatMatrix folded(H, F);
  float peak = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < H; ++c) {
    const float* a = phase.row(c);
    const float* b = phase.row(c + H);
    float* out = folded.row(c);
    for (std::size_t t = 0; t < F; ++t) {
      // States describe half a beat, so categories half a beat apart count as the same position.
      // With 64 categories, 3 and 35 are added into 3.
      out[t] = a[t] + b[t];
      peak = std::max(peak, out[t]);
    }
  }
  // Taken over the whole track, so a frame's strength does not depend on the chunk it falls in.
  const double global_peak = static_cast<double>(peak);
  const std::size_t M = space->multi_states.size();
  const std::size_t W = space->width;
  const auto S = static_cast<std::size_t>(space->state_count);
  // One byte per frame and per state with several ways in. It holds a column of the transition
  // table, not a state number, which is why the fan-in is limited to 256.
  std::vector<std::uint8_t> backpointers(F * M);
  if (W > 256) throw InvalidArgument("categorical_transition_fan_in_too_large");

  // Real (non-padding) columns per row: padding scores -inf and never wins.
  std::vector<std::size_t> row_lengths(M);
  for (std::size_t r = 0; r < M; ++r) row_lengths[r] = space->incoming[space->multi_states[r]].size();
  const DenseRows dense = dense_rows(*space);
  std::vector<float> pool(dense.pool_states.size());
  std::vector<float> candidates(dense.pool_states.size());

  // When every state with one way in follows the state before it (the
  // default layout), the gather through `predecessor` is a shift by one.
  bool shifted = space->multi_row[0] >= 0;
  // State 0 has no state before it and would get no value from a shift, so it must have several
  // ways in itself.
  for (std::size_t s = 1; s < S && shifted; ++s) {
    shifted = space->multi_row[s] >= 0 || space->predecessor[s] == static_cast<std::int32_t>(s - 1);
  }
  std::vector<float> best_scores(M);
  std::vector<float> scores(S, initial_log_score(space->state_count));
  std::vector<float> next_scores(S);
  TemporalPath path;
  path.phase_strength.assign(F, 0.0f);
  FloatMatrix frame_observations(kChunkFrames, S);
  const std::int32_t* predecessor = space->predecessor.data();
  const std::int32_t* sources = space->multi_sources.data();
  const float* transition = space->multi_scores.data();
  for (std::size_t start = 0; start < F; start += kChunkFrames) {
    // Polled once per chunk, so a request takes effect only after the current chunk is finished.
    if (cancelled && cancelled()) throw Interrupted("categorical_decode_cancelled");
    const std::size_t end = std::min(start + kChunkFrames, F);
    const std::size_t n = end - start;
    space->frame_scores(folded, tempo.data, start, n, global_peak, frame_observations, path.phase_strength.data() + start);
    for (std::size_t frame = start; frame < end; ++frame) {
      const float* observation = frame_observations.row(frame - start);
      std::uint8_t* bp = backpointers.data() + frame * M;
      // Copied again for every frame, since the scores change with each one.
      for (std::size_t k = 0; k < pool.size(); ++k) pool[k] = scores[dense.pool_states[k]];
      for (std::size_t r = 0; r < M; ++r) {
        const std::size_t width = dense.widths[r];
        float best;
        std::size_t winner = 0;
        if (width > 0) {
          // Candidates over the shared source pool; holes score -inf and
          // never win, so the first maximum is the row's own first maximum.
          const auto n = static_cast<Eigen::Index>(width);
          Eigen::Map<Eigen::ArrayXf> cand(candidates.data(), n);
          cand = Eigen::Map<const Eigen::ArrayXf>(pool.data(), n) +
                 Eigen::Map<const Eigen::ArrayXf>(dense.weights.data() + r * dense.pool_states.size(), n);
          // The maximum is found first and its position afterwards by equality, which works
          // because it is a bit-exact copy of one candidate.
          best = cand.maxCoeff();
          std::size_t k = 0;
          bool found = false;
#if defined(__SSE2__)
          const __m128 target = _mm_set1_ps(best);
          for (; k + 4 <= width && !found; k += 4) {
            const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(candidates.data() + k), target));
            if (mask != 0) {
              // The lowest set bit is the earliest match in the group, so a tie goes to the lowest
              // source state, as in the sparse branch.
              k += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
              found = true;
              break;
            }
          }
#endif
          // Continues where the groups of four ended. A match must exist, since `best` came from
          // these candidates.
          if (!found) {
            while (candidates[k] != best) ++k;
          }
          winner = dense.columns[r * dense.pool_states.size() + k];
        } else {
          const std::int32_t* src = sources + r * W;
          const float* add = transition + r * W;
          best = scores[src[0]] + add[0];
          for (std::size_t j = 1; j < row_lengths[r]; ++j) {
            const float candidate = scores[src[j]] + add[j];
            // The strict comparison keeps the earliest column on a tie.
            if (candidate > best) {
              best = candidate;
              winner = j;
            }
          }
        }
        bp[r] = static_cast<std::uint8_t>(winner);
        best_scores[r] = best;
      }
      if (shifted) {
        // Every single-predecessor state follows the state before it.
        Eigen::Map<Eigen::ArrayXf>(next_scores.data() + 1, static_cast<Eigen::Index>(S - 1)) =
            Eigen::Map<const Eigen::ArrayXf>(scores.data(), static_cast<Eigen::Index>(S - 1)) +
            Eigen::Map<const Eigen::ArrayXf>(observation + 1, static_cast<Eigen::Index>(S - 1));
      } else {
        for (std::size_t s = 0; s < S; ++s) next_scores[s] = scores[predecessor[s]] + observation[s];
      }
      // Has to follow the step above, which also writes to these states, but from a single source.
      // It also supplies state 0, which the shift leaves untouched.
      for (std::size_t r = 0; r < M; ++r) {
        const auto state = static_cast<std::size_t>(space->multi_states[r]);
        next_scores[state] = best_scores[r] + observation[state];
      }
      // The old buffer becomes the next target; every entry in it is written again before it is
      // read.
      std::swap(scores, next_scores);
    }
    if (progress) progress(static_cast<double>(end) / static_cast<double>(F));
  }

  std::size_t state = 0;
  for (std::size_t s = 1; s < S; ++s) {
    // Equal final scores go to the lowest state number.
    if (scores[s] > scores[state]) state = s;
  }
  path.score = static_cast<double>(scores[state]);
  path.states.assign(F, 0);
  // The state is stored before stepping back, because a frame's back pointer names the source in
  // the frame before it. The step taken at frame 0 leads to a starting state that is not recorded.
  for (std::size_t frame = F; frame-- > 0;) {
    path.states[frame] = static_cast<std::int32_t>(state);
    const std::int32_t row = space->multi_row[state];
    if (row < 0) {
      state = static_cast<std::size_t>(predecessor[state]);
    } else {
      state = static_cast<std::size_t>(sources[static_cast<std::size_t>(row) * W + backpointers[frame * M + row]]);
    }
  }
  path.full_periods.resize(F);
  path.active.resize(F);
  std::vector<bool> at_start(F);
  for (std::size_t t = 0; t < F; ++t) {
    const std::int32_t s = path.states[t];
    path.full_periods[t] = space->full_periods[s];
    // Low states are numbered from `regular_count` upward, so this one comparison separates the
    // two kinds.
    path.active[t] = s < space->regular_count;
    at_start[t] = s < space->regular_count && s == space->starts[space->period_index[s]];
  }
  for (std::size_t t = 1; t < F; ++t) {
    // Only the entry into a start state counts. Frame 0 is never reported, as it has no frame
    // before it, and with a half period of 1, where a start can follow a start, just the first
    // frame of such a run is.
    if (at_start[t] && !at_start[t - 1]) path.halfbeat_frames.push_back(static_cast<std::int64_t>(t));
  }
  return path;
}

}  // namespace zelto_categorical_decoder
