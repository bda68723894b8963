/*
 * Estimates the musical key of audio as a name, a Camelot code and a confidence. compute_zelto_key
 * cuts out a body window, measures one tuning offset over it and splits it into segments; each
 * segment gives a full-band and a bass chroma, which are matched against key profiles and cast
 * into a shared Votes object. key_from_votes reads that object, so it has to run after the last
 * segment has voted. compute_zelto_key_multisegment averages chromas instead of voting, and
 * apply_late_relative_consensus can afterwards swap a result with its alternative. When no key can
 * be decided, the estimators return an empty optional.
 */
#include "key/zelto_key.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "core/fft.hpp"
#include "core/textfmt.hpp"
#include "key/camelot.hpp"

namespace zelto_key {

namespace {

constexpr double kA4Hz = 440.0;
constexpr double kA4Midi = 69.0;
constexpr double kSemitonesPerOctave = 12.0;
constexpr double kCentsPerSemitone = 100.0;
// Compared with the standard deviation of twelve shares that sum to 1; below it the chroma counts
// as flat and says nothing about a key.
constexpr double kFlatChromaStd = 1e-6;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The result keeps its fraction, which the tuning estimate and the chroma split both need: 440 Hz
// gives 69.0 and 220 Hz gives 57.0. The frequency must be positive.
double midi_of(double hz) { return kA4Midi + kSemitonesPerOctave * std::log2(hz / kA4Hz); }

// Median of a line that the window covers completely (mean of the two middle
// values for an even count).
double line_median(std::vector<double>& v) {
  // Reorders the caller's vector, which must not be empty. After nth_element nothing before mid is
  // larger than it, so the lower middle value is the maximum of that front part: for 4, 1, 3, 2 hi
  // is 3, lo is 2 and the result 2.5.
  const std::size_t n = v.size();
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  double hi = *mid;
  if (n % 2 == 1) return hi;
  double lo = *std::max_element(v.begin(), mid);
  return (lo + hi) / 2.0;
}

// Running median of one line with an odd window shorter than the line: the
// window is kept sorted while it slides, one value out and one in per step.
void running_median(std::span<const double> line, int size, std::span<double> out, std::vector<double>& ext,
                    std::vector<double>& window) {
  // Repeating the edge values on both sides gives each position a full window. The size must be
  // odd, so that window[pad] is the middle of the sorted values.
  const std::size_t n = line.size();
  const std::size_t pad = static_cast<std::size_t>(size / 2);
  ext.resize(n + 2 * pad);
  std::fill(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(pad), line.front());
  std::copy(line.begin(), line.end(), ext.begin() + static_cast<std::ptrdiff_t>(pad));
  std::fill(ext.end() - static_cast<std::ptrdiff_t>(pad), ext.end(), line.back());
  window.assign(ext.begin(), ext.begin() + size);
  std::sort(window.begin(), window.end());
  out[0] = window[pad];
  for (std::size_t i = 1; i < n; ++i) {
    // With size 3 and i = 1, ext[0] leaves and ext[3] enters. The leaving value is known to be in
    // the window, so lower_bound lands on an equal element. This depends on a strict order, which
    // is why median_line sends lines with NaN elsewhere.
    const double leaving = ext[i - 1];
    const double entering = ext[i - 1 + static_cast<std::size_t>(size)];
    window.erase(std::lower_bound(window.begin(), window.end(), leaving));
    window.insert(std::upper_bound(window.begin(), window.end(), entering), entering);
    out[i] = window[pad];
  }
}

// A median over values that include NaN is NaN.
void median_line_with_nan(std::span<const double> line, int size, std::span<double> out) {
  const auto n = static_cast<std::ptrdiff_t>(line.size());
  const auto pad = static_cast<std::ptrdiff_t>(size / 2);
  std::vector<double> window;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    // A window at least as long as the line becomes the whole line, the same rule as in
    // median_line; shorter ones repeat the edge values through the clamp. The window is rebuilt at
    // each position because line_median reorders it, and only positions whose window holds a NaN
    // become NaN.
    if (size >= n) {
      window.assign(line.begin(), line.end());
    } else {
      window.clear();
      for (std::ptrdiff_t j = i - pad; j <= i + pad; ++j) {
        window.push_back(line[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, n - 1))]);
      }
    }
    out[static_cast<std::size_t>(i)] = std::any_of(window.begin(), window.end(), [](double v) { return std::isnan(v); })
                                           ? std::numeric_limits<double>::quiet_NaN()
                                           : line_median(window);
  }
}

// Picks the method for one line. The NaN test has to come first, since neither sorting nor
// nth_element works with values that have no order. A window that covers the line gives the same
// median at each position.
void median_line(std::span<const double> line, int size, std::span<double> out, std::vector<double>& ext,
                 std::vector<double>& window) {
  const std::size_t n = line.size();
  if (std::any_of(line.begin(), line.end(), [](double v) { return std::isnan(v); })) {
    median_line_with_nan(line, size, out);
  } else if (static_cast<std::size_t>(size) >= n) {
    window.assign(line.begin(), line.end());
    std::fill(out.begin(), out.end(), line_median(window));
  } else {
    running_median(line, size, out, ext, window);
  }
}

// Gives the largest odd number not above the count, but at least 1: 8 becomes 7, 7 stays 7 and 0
// becomes 1.
int odd_length(Eigen::Index count) {
  const int c = static_cast<int>(count);
  return c % 2 == 1 ? c : std::max(c - 1, 1);
}

bool usable_code(const std::optional<std::string_view>& code) {
  return code.has_value() && !code->empty() && *code != camelot::kMissingKey;
}

std::optional<std::string_view> code_of(const Candidate& c) {
  return camelot::CAMELOT_MAP.find(KEY_NAMES[static_cast<std::size_t>(c.pc)], c.mode);
}

// The largest entry of a weight map, when it is positive and its key has a
// usable Camelot code.
struct Best {
  std::string code;
  Candidate candidate;
  double weight;
};

// Only the top entry is considered. If its key has no usable code the result is empty, with no
// move to the runner-up. The negated comparison also turns away a NaN weight.
std::optional<Best> best_usable(const WeightMap& weights) {
  const auto* best = weights.max_entry();
  if (best == nullptr || !(best->second > 0.0)) return std::nullopt;
  const auto code = code_of(best->first);
  if (!usable_code(code)) return std::nullopt;
  return Best{std::string(*code), best->first, best->second};
}

// Records which candidate a code stands for; `replace` overwrites an earlier entry.
void set_meta(Votes& votes, const std::string& code, const Candidate& c, bool replace) {
  auto it = std::find_if(votes.vote_meta.begin(), votes.vote_meta.end(), [&](const auto& e) { return e.first == code; });
  if (it == votes.vote_meta.end()) {
    votes.vote_meta.emplace_back(code, c);
  } else if (replace) {
    it->second = c;
  }
}

// Scales the profile so that its entries sum to 1; the incoming sum must not be zero.
Profile normalised(const Profile& p) {
  double s = 0.0;
  for (double v : p) s += v;
  Profile out{};
  for (std::size_t i = 0; i < 12; ++i) out[i] = p[i] / s;
  return out;
}

// Moves the tonic to index 0, so one profile serves all twelve keys. With tonic 9, r[0] is
// chroma[9] and r[3] wraps round to chroma[0].
Chroma rotated(const Chroma& chroma, int tonic) {
  Chroma r{};
  for (int j = 0; j < 12; ++j) r[static_cast<std::size_t>(j)] = chroma[static_cast<std::size_t>((j + tonic) % 12)];
  return r;
}

// Adds every positive correlation of the chroma's rotations with one
// major/minor profile pair.
void add_profile_pair(WeightMap& weights, const Chroma& chroma, const Profile& major, const Profile& minor) {
  const Profile maj = normalised(major);
  const Profile mnr = normalised(minor);
  for (int i = 0; i < 12; ++i) {
    const Chroma r = rotated(chroma, i);
    for (const auto& [prof, mode] : {std::pair<const Profile&, std::string_view>{maj, MAJOR}, {mnr, MINOR}}) {
      const double corr = pearson(r, prof);
      // A chroma without variation makes the correlation NaN, and a negative one speaks against
      // the key; neither may enter the weights, whose sum later divides the confidence.
      if (std::isfinite(corr) && corr > 0.0) weights.add(Candidate{i, mode}, corr);
    }
  }
}

// Joins name and mode with a space, which key_detection_of relies on when it takes the first word
// as the key. The alternative code and the origin stay unset for the caller.
KeyResult make_record(const Candidate& c, std::string_view code, double conf) {
  KeyResult r;
  r.key = std::string(KEY_NAMES[static_cast<std::size_t>(c.pc)]) + " " + std::string(c.mode);
  r.mode = std::string(c.mode);
  r.camelot = std::string(code);
  r.key_source = "audio";
  r.key_conf = conf;
  r.key_ver = KEY_FIELD_VERSION;
  return r;
}

}  // namespace

std::optional<KeyResult> compute_zelto_key(const audio::SampleView& y, double sr) {
  const auto body = select_body_window(y, sr);
  if (!body) return std::nullopt;
  const Stft whole = stft_mag(*body, sr);
  // Tuning is measured once over the whole body, so the segments share one pitch grid and their
  // votes can be compared.
  const double shift_cents = estimate_tuning_cents(whole.magnitudes, whole.freqs);
  Votes votes;
  // The segments are views into body, which therefore has to outlive the loop.
  for (std::span<const double> seg : nonoverlap_segments(*body)) {
    const ChromaResult full = chroma(seg, sr, shift_cents);
    // The bass chroma reuses the segment's spectrum from chroma(), which is the unfiltered one,
    // and so saves a second transform.
    const auto bass = bass_chroma(full.magnitudes, full.freqs, shift_cents);
    cast_position_vote(votes, combined_candidate_weights(full.chroma, bass), full.chroma);
  }
  return key_from_votes(votes);
}

nlohmann::ordered_json KeyResult::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  j["mode"] = mode;
  j["camelot"] = camelot;
  j["key_source"] = key_source;
  j["key_conf"] = key_conf;
  j["key_ver"] = key_ver;
  // Origin and alternative code are left out of the object when absent, not written as null. The
  // ordered type keeps the keys in the order of insertion.
  if (origin) {
    nlohmann::ordered_json o;
    o["kind"] = origin->kind;
    o["engine"] = origin->engine;
    o["model_sha256"] = origin->model_sha256;
    j["origin"] = std::move(o);
  }
  if (camelot_alt) j["camelot_alt"] = *camelot_alt;
  return j;
}

// ---- Spectral front end --------------------------------------------------

std::vector<double> as_mono(const audio::SampleView& view) {
  const std::size_t channels = view.two_dimensional() ? view.channels() : 1;
  std::vector<double> out(view.rows());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (channels == 1) {
      out[i] = view.at(i);
      continue;
    }
    double s = 0.0;
    for (std::size_t c = 0; c < channels; ++c) s += view.at(i, c);
    out[i] = s / static_cast<double>(channels);
  }
  return out;
}

std::optional<std::vector<double>> select_body_window(const audio::SampleView& view, double sr) {
  const std::vector<double> y = as_mono(view);
  // Must come before the conversions below, because a non-finite product cannot be converted to an
  // integer. The negated comparison also catches NaN.
  if (!(sr > 0.0) || !std::isfinite(sr)) return std::nullopt;
  const auto n = static_cast<long long>(y.size());
  const auto skip = static_cast<long long>(SKIP_INTRO_SEC * sr);
  const auto take = static_cast<long long>(BODY_WINDOW_SEC * sr);
  const auto fallback = static_cast<long long>(FALLBACK_START_SEC * sr);
  long long begin = 0;
  long long end = n;
  // Prefers a full window after the intro. A shorter recording is used from the fallback start to
  // its end, and one that does not even reach past that start is used whole.
  if (n - skip >= take) {
    begin = skip;
    end = skip + take;
  } else if (n > fallback) {
    begin = fallback;
  }
  if (end - begin < static_cast<long long>(MIN_BODY_SEC * sr)) return std::nullopt;
  return std::vector<double>(y.begin() + begin, y.begin() + end);
}

Stft stft_mag(std::span<const double> y, double sr, int n_fft, int hop) {
  const auto nfft = static_cast<std::size_t>(n_fft);
  std::vector<double> padded;
  // Zero padding guarantees at least one frame and keeps the unsigned subtraction in the frame
  // count from wrapping. The padded vector is declared outside the block because y goes on
  // pointing into it.
  if (y.size() < nfft) {
    padded.assign(y.begin(), y.end());
    padded.resize(nfft, 0.0);
    y = padded;
  }
  std::vector<double> window(nfft);
  for (std::size_t j = 0; j < nfft; ++j) {
    // Hann window in its symmetric form: dividing by nfft - 1 makes both the first and the last
    // weight zero.
    window[j] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(j) / static_cast<double>(nfft - 1));
  }
  // Only complete frames count, and leftover samples at the end are dropped. Ten samples with nfft
  // 4 and hop 3 give 1 + 6 / 3 = 3 frames, starting at 0, 3 and 6.
  const std::size_t n_frames = 1 + (y.size() - nfft) / static_cast<std::size_t>(hop);
  const std::size_t n_bins = nfft / 2 + 1;
  Stft out;
  out.magnitudes.resize(static_cast<Eigen::Index>(n_bins), static_cast<Eigen::Index>(n_frames));
  std::vector<double> frame(nfft);
  std::vector<std::complex<double>> bins(n_bins);
  for (std::size_t t = 0; t < n_frames; ++t) {
    const double* src = y.data() + t * static_cast<std::size_t>(hop);
    for (std::size_t j = 0; j < nfft; ++j) frame[j] = src[j] * window[j];
    fft::rfft(frame, bins);
    double* col = out.magnitudes.col(static_cast<Eigen::Index>(t)).data();
    for (std::size_t k = 0; k < n_bins; ++k) col[k] = std::abs(bins[k]);
  }
  out.freqs.resize(n_bins);
  for (std::size_t k = 0; k < n_bins; ++k) out.freqs[k] = static_cast<double>(k) * sr / static_cast<double>(n_fft);
  return out;
}

Eigen::MatrixXd median_filter(const Eigen::MatrixXd& arr, int size, int axis) {
  // Rounds an even size up to the next odd one, 30 to 31, so the window has a middle element.
  size |= 1;
  // Negative axes count from the end, so -1 means axis 1. Axis 0 filters down each column, axis 1
  // along each row.
  if (axis < 0) axis += 2;
  const Eigen::Index n = axis == 0 ? arr.rows() : arr.cols();
  if (size <= 1 || n == 0) return arr;
  Eigen::MatrixXd out(arr.rows(), arr.cols());
  std::vector<double> line(static_cast<std::size_t>(n)), result(static_cast<std::size_t>(n)), ext, window;
  const Eigen::Index lines = axis == 0 ? arr.cols() : arr.rows();
  for (Eigen::Index l = 0; l < lines; ++l) {
    for (Eigen::Index i = 0; i < n; ++i) line[static_cast<std::size_t>(i)] = axis == 0 ? arr(i, l) : arr(l, i);
    median_line(line, size, result, ext, window);
    for (Eigen::Index i = 0; i < n; ++i) {
      (axis == 0 ? out(i, l) : out(l, i)) = result[static_cast<std::size_t>(i)];
    }
  }
  return out;
}

std::vector<double> median_filter(std::span<const double> arr, int size) {
  size |= 1;
  if (size <= 1 || arr.empty()) return std::vector<double>(arr.begin(), arr.end());
  std::vector<double> out(arr.size()), ext, window;
  median_line(arr, size, out, ext, window);
  return out;
}

Spectrogram fitzgerald_harmonic(const Spectrogram& mag) {
  if (mag.size() == 0) return mag;
  // Kernels are limited to the odd length of their axis, so short inputs get a smaller window.
  const int k_time = std::min(HPSS_KERNEL, odd_length(mag.cols()));
  const int k_freq = std::min(HPSS_KERNEL, odd_length(mag.rows()));
  // Rows are frequency bins and columns are frames. A median along time keeps steady tones and
  // suppresses short hits; the one across frequency does the reverse.
  const Eigen::MatrixXd harm = median_filter(mag, k_time, 1);
  const Eigen::MatrixXd perc = median_filter(mag, k_freq, 0);
  Spectrogram out(mag.rows(), mag.cols());
  for (Eigen::Index c = 0; c < mag.cols(); ++c) {
    for (Eigen::Index r = 0; r < mag.rows(); ++r) {
      const double h2 = harm(r, c) * harm(r, c);
      const double denom = h2 + perc(r, c) * perc(r, c);
      // Soft mask from the squared medians: 3 for the harmonic and 1 for the percussive part keep
      // 9 / 10 of the magnitude. Where both are zero the mask is 0, which avoids 0 / 0.
      const double mask = denom > 0.0 ? h2 / denom : 0.0;
      out(r, c) = mag(r, c) * mask;
    }
  }
  return out;
}

double estimate_tuning_cents(std::span<const double> mag, std::span<const double> freqs) {
  double total = 0.0;
  double s = 0.0;
  double c = 0.0;
  bool any = false;
  for (std::size_t k = 0; k < freqs.size() && k < mag.size(); ++k) {
    const double f = freqs[k];
    if (!(f >= CHROMA_MIN_HZ && f <= CHROMA_MAX_HZ)) continue;
    any = true;
    const double m = mag[k];
    total += m;
    // Signed distance to the nearest semitone, from -0.5 up to but not including 0.5: a pitch of
    // 69.3 gives 0.3 and 69.8 gives -0.2.
    const double offset = textfmt::floor_mod(midi_of(f) + 0.5, 1.0) - 0.5;
    const double ang = kTwoPi * offset;
    // Offsets are averaged as angles weighted by magnitude, because they wrap round. Values of
    // 0.49 and -0.49 are neighbours on the circle and average to about half a semitone, whereas a
    // plain mean would give 0.
    s += m * std::sin(ang);
    c += m * std::cos(ang);
  }
  // With no bin in the band, or no energy there, the pitch grid stays unshifted.
  if (!any || !(total > 0.0)) return 0.0;
  const double cents = std::atan2(s, c) / kTwoPi * kCentsPerSemitone;
  // The angle spans one semitone, so the result lies between -50 and 50 cents. Offsets below the
  // threshold count as in tune.
  return std::abs(cents) < TUNING_NO_SHIFT_CENTS ? 0.0 : cents;
}

double estimate_tuning_cents(const Spectrogram& magnitudes, std::span<const double> freqs) {
  // Sums each frequency bin over all frames, so loud frames weigh more in the estimate.
  const Eigen::VectorXd totals = magnitudes.rowwise().sum();
  return estimate_tuning_cents(std::span<const double>(totals.data(), static_cast<std::size_t>(totals.size())), freqs);
}

// ---- Chroma and segments -------------------------------------------------

std::optional<Chroma> spec_to_chroma(std::span<const double> mag, std::span<const double> freqs, double shift_cents,
                                     double lo_hz, double hi_hz) {
  // One bin's share: the lower pitch class, how far the bin lies towards the next one, and its
  // magnitude.
  struct Part {
    std::size_t i0;
    double frac;
    double m;
  };
  std::vector<Part> parts;
  for (std::size_t k = 0; k < freqs.size() && k < mag.size(); ++k) {
    const double f = freqs[k];
    // The test for a positive frequency stays even when lo_hz is 0, since the logarithm of bin 0
    // is not finite.
    if (!(f >= lo_hz && f <= hi_hz && f > 0.0)) continue;
    // Subtracting the measured offset moves a recording that is tuned sharp back onto the semitone
    // grid.
    const double midi = midi_of(f) - shift_cents / kCentsPerSemitone;
    const double pc = textfmt::floor_mod(midi, kSemitonesPerOctave);
    const double fl = std::floor(pc);
    // The modulo keeps the index below 12 should rounding bring pc up to exactly 12.
    parts.push_back({static_cast<std::size_t>(static_cast<long long>(fl) % 12), pc - fl, mag[k]});
  }
  if (parts.empty()) return std::nullopt;
  Chroma chroma{};
  // Each bin is split linearly between two neighbouring classes. A position of 9.25 with magnitude
  // 4 gives 3 to class 9 and 1 to class 10; at 11.5 the upper half wraps round to class 0.
  for (const auto& p : parts) chroma[p.i0] += p.m * (1.0 - p.frac);
  for (const auto& p : parts) chroma[(p.i0 + 1) % 12] += p.m * p.frac;
  double total = 0.0;
  for (double v : chroma) total += v;
  // Silence ends here, before the division; the negated form also stops a NaN total.
  if (!(total > 0.0)) return std::nullopt;
  for (double& v : chroma) v /= total;
  double mean = 0.0;
  for (double v : chroma) mean += v;
  mean /= 12.0;
  double var = 0.0;
  for (double v : chroma) var += (v - mean) * (v - mean);
  if (std::sqrt(var / 12.0) < kFlatChromaStd) return std::nullopt;
  return chroma;
}

std::optional<Chroma> spec_to_chroma(const Spectrogram& mag, std::span<const double> freqs, double shift_cents,
                                     double lo_hz, double hi_hz) {
  const Eigen::VectorXd totals = mag.rowwise().sum();
  return spec_to_chroma(std::span<const double>(totals.data(), static_cast<std::size_t>(totals.size())), freqs,
                        shift_cents, lo_hz, hi_hz);
}

// Applies the same folding to the bass band alone; the result is empty when that band holds no
// energy or is flat.
std::optional<Chroma> bass_chroma(const Spectrogram& magnitudes, std::span<const double> freqs, double shift_cents) {
  return spec_to_chroma(magnitudes, freqs, shift_cents, BASS_MIN_HZ, BASS_MAX_HZ);
}

ChromaResult chroma(std::span<const double> y, double sr, double shift_cents, int n_fft, int hop) {
  Stft s = stft_mag(y, sr, n_fft, hop);
  const Spectrogram harmonic = fitzgerald_harmonic(s.magnitudes);
  ChromaResult out;
  out.chroma = spec_to_chroma(harmonic, s.freqs, shift_cents);
  // If the harmonic part gives no usable chroma, the unfiltered spectrum is tried. This has to
  // happen before the moves below empty s.
  if (!out.chroma) out.chroma = spec_to_chroma(s.magnitudes, s.freqs, shift_cents);
  out.magnitudes = std::move(s.magnitudes);
  out.freqs = std::move(s.freqs);
  return out;
}

std::vector<std::span<const double>> nonoverlap_segments(std::span<const double> body, int n) {
  const std::size_t size = body.size();
  // The last segment takes the remainder: ten samples in three parts give 3, 3 and 4. A body
  // shorter than n comes back as a single segment. n must be positive, and the returned views do
  // not own their samples.
  const std::size_t length = size / static_cast<std::size_t>(n);
  if (length == 0) return {body};
  std::vector<std::span<const double>> out;
  for (int i = 0; i < n - 1; ++i) out.push_back(body.subspan(static_cast<std::size_t>(i) * length, length));
  out.push_back(body.subspan(static_cast<std::size_t>(n - 1) * length));
  return out;
}

// ---- Profile scoring -----------------------------------------------------

double pearson(const Chroma& a, const Profile& b) {
  double ma = 0.0;
  double mb = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= 12.0;
  mb /= 12.0;
  double sab = 0.0;
  double saa = 0.0;
  double sbb = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    const double da = a[i] - ma;
    const double db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  // If either input is constant this is 0 / 0, and the NaN is handed to the caller, which filters
  // it. The clamp removes rounding that would push a perfect match slightly past 1.
  const double r = sab / std::sqrt(saa * sbb);
  if (std::isnan(r)) return r;
  return std::clamp(r, -1.0, 1.0);
}

WeightMap profile_weights(const Chroma& chroma) {
  WeightMap weights;
  for (const auto& pair : PROFILE_SET) add_profile_pair(weights, chroma, pair.major, pair.minor);
  return weights;
}

WeightMap combined_candidate_weights(const std::optional<Chroma>& chroma_full,
                                     const std::optional<Chroma>& chroma_bass) {
  WeightMap combined;
  // A missing chroma simply adds nothing, so either band can vote without the other; with both
  // missing the map stays empty and the segment casts no vote.
  if (chroma_full) {
    for (const auto& [k, w] : profile_weights(*chroma_full)) combined.add(k, FULL_BAND_VOTE_WEIGHT * w);
  }
  if (chroma_bass) {
    for (const auto& [k, w] : profile_weights(*chroma_bass)) combined.add(k, BASS_VOTE_WEIGHT * w);
  }
  return combined;
}

// Uses a single profile pair and the full band only, which gives a second opinion independent of
// the other profiles and of the bass.
WeightMap ks_only_weights(const std::optional<Chroma>& chroma) {
  WeightMap weights;
  if (chroma) add_profile_pair(weights, *chroma, MAJOR_PROFILE, MINOR_PROFILE);
  return weights;
}

// ---- Decision ------------------------------------------------------------

void cast_position_vote(Votes& votes, const WeightMap& weights, const std::optional<Chroma>& chroma_full) {
  // Leaves before touching votes when the segment has no usable winner, so such a segment does not
  // dilute the confidence either.
  const auto best = best_usable(weights);
  if (!best) return;
  votes.vote.add(best->code, best->weight);
  set_meta(votes, best->code, best->candidate, true);
  // Only the winner gets a code vote, but all the candidates' weights are kept, because their sum
  // is the denominator of the final confidence.
  for (const auto& [k, w] : weights) votes.all_weights.add(k, w);

  const auto ks_best = best_usable(ks_only_weights(chroma_full));
  if (!ks_best) return;
  votes.ks_vote.add(ks_best->code, ks_best->weight);
  // Passing false keeps the candidate already recorded for this code, so the combined weights take
  // precedence over the single pair.
  set_meta(votes, ks_best->code, ks_best->candidate, false);
}

double bounded_confidence(double numerator, double total) {
  const double conf = numerator / total;
  // 0 / 0 counts as the lowest confidence. A positive numerator over zero is infinite and gets
  // capped by the line below.
  if (std::isnan(conf)) return MIN_CONFIDENCE;
  return std::max(std::min(conf, MAX_CONFIDENCE), MIN_CONFIDENCE);
}

std::optional<KeyResult> key_from_votes(const Votes& votes) {
  if (votes.vote.empty()) return std::nullopt;
  const auto camelot = stabilize_primary(votes.vote, votes.ks_vote);
  if (!camelot) return std::nullopt;
  const auto meta =
      std::find_if(votes.vote_meta.begin(), votes.vote_meta.end(), [&](const auto& e) { return e.first == *camelot; });
  if (meta == votes.vote_meta.end()) return std::nullopt;
  const Candidate cand = meta->second;

  double total_w = votes.all_weights.sum();
  // Avoids dividing by zero when no weight was collected.
  if (total_w == 0.0) total_w = 1.0;
  double fallback_w = 0.0;
  if (const double* v = votes.vote.find(*camelot)) {
    fallback_w = *v;
  } else if (const double* k = votes.ks_vote.find(*camelot)) {
    fallback_w = *k;
  }
  // Confidence is the candidate's own share of the weights from the segments that voted: 3 out of
  // 12 gives 0.25 before the bounds apply. The code's vote stands in only when the candidate has
  // no entry there.
  const double* own = votes.all_weights.find(cand);
  const double numerator = own != nullptr ? *own : fallback_w;

  KeyResult r = make_record(cand, *camelot, bounded_confidence(numerator, total_w));
  r.camelot_alt = choose_camelot_alt(votes.vote, *camelot);
  return r;
}

std::optional<std::string> stabilize_primary(const VoteMap& combined_vote, const VoteMap& ks_vote) {
  // The single-pair vote decides whenever it has an entry; the combined vote serves only as a
  // fallback, even if it favours another code more strongly.
  if (const auto* e = ks_vote.max_entry()) return e->first;
  if (const auto* e = combined_vote.max_entry()) return e->first;
  return std::nullopt;
}

std::optional<std::string> choose_camelot_alt(const VoteMap& vote, std::string_view primary) {
  const VoteMap::Entry* best = nullptr;
  for (const auto& e : vote) {
    if (e.first == primary) continue;
    // The strict comparison keeps the earlier entry on a tie, so the result depends on the map's
    // order of iteration.
    if (best == nullptr || e.second > best->second) best = &e;
  }
  if (best == nullptr) return std::nullopt;
  const auto relative = relative_camelot(primary);
  const double* total = vote.find(std::string(primary));
  // The primary may come from the single-pair vote and have no entry here. Its total is then 0,
  // the ratio test is skipped and the strongest other code wins.
  const double t = total != nullptr ? *total : 0.0;
  if (relative) {
    // The relative key is preferred once its vote reaches the required share of the primary's,
    // even if a third code has more.
    if (const double* rv = vote.find(*relative); rv != nullptr && t > 0.0 && *rv / t >= RELATIVE_MODE_RATIO) {
      return relative;
    }
  }
  return best->first;
}

std::optional<std::string> relative_camelot(std::optional<std::string_view> camelot) {
  // Length is counted in code points, so a multi-byte last character is not cut apart. "8A" turns
  // into "8B" and back; the result must be a known code.
  if (!camelot || textfmt::codepoint_count(*camelot) < 2) return std::nullopt;
  auto [head, last] = textfmt::split_last_codepoint(*camelot);
  std::string rel = std::string(head) + (last == "A" ? "B" : "A");
  if (!camelot::VALID_CAMELOT.contains(rel)) return std::nullopt;
  return rel;
}

// ---- Public estimators ---------------------------------------------------

std::optional<KeyResult> compute_zelto_key_multisegment(std::span<const std::vector<float>> segments, double sr) {
  if (!std::isfinite(sr) || !(sr > 0.0)) return std::nullopt;
  std::vector<Chroma> chromas;
  for (const auto& segment : segments) {
    // Segments that are too short or hold a non-finite sample are skipped one by one, and the rest
    // still count.
    if (static_cast<double>(segment.size()) < MIN_BODY_SEC * sr) continue;
    if (!std::all_of(segment.begin(), segment.end(), [](float v) { return std::isfinite(v); })) continue;
    const std::vector<double> samples(segment.begin(), segment.end());
    const Stft s = stft_mag(samples, sr);
    // Tuning is measured per segment here, unlike in compute_zelto_key, so segments may differ in
    // pitch.
    const double shift_cents = estimate_tuning_cents(s.magnitudes, s.freqs);
    auto c = spec_to_chroma(fitzgerald_harmonic(s.magnitudes), s.freqs, shift_cents);
    if (!c) c = spec_to_chroma(s.magnitudes, s.freqs, shift_cents);
    if (c) chromas.push_back(*c);
  }
  if (chromas.empty()) return std::nullopt;
  Chroma mean{};
  for (std::size_t k = 0; k < 12; ++k) {
    for (const auto& c : chromas) mean[k] += c[k];
    // Each chroma already sums to 1, so segments count equally, whatever their length or loudness.
    mean[k] /= static_cast<double>(chromas.size());
  }
  const WeightMap weights = ks_only_weights(mean);
  const auto best = best_usable(weights);
  if (!best) return std::nullopt;

  VoteMap vote;
  // There is one decision here instead of a vote per segment, so the candidates' weights
  // themselves serve as votes when the alternative is chosen.
  for (const auto& [cand, value] : weights) {
    const auto c = code_of(cand);
    if (c && *c != camelot::kMissingKey) vote.add(std::string(*c), value);
  }
  double total = weights.sum();
  if (total == 0.0) total = 1.0;
  KeyResult r = make_record(best->candidate, best->code, bounded_confidence(best->weight, total));
  r.camelot_alt = choose_camelot_alt(vote, best->code);
  return r;
}

std::optional<KeyResult> apply_late_relative_consensus(const std::optional<KeyResult>& primary,
                                                       std::span<const std::optional<KeyResult>> late_results) {
  // Unless exactly two late results are given, the primary comes back unchanged, as it does after
  // each failed condition below.
  if (!primary || late_results.size() != 2) return primary;
  auto present = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  const auto old = present(primary->camelot);
  const auto alternative = primary->camelot_alt ? present(*primary->camelot_alt) : std::nullopt;
  if (!old) return primary;
  // A swap is considered only if the stored alternative is the relative key of the primary, and
  // both late results must then agree on that alternative.
  if (relative_camelot(*old) != alternative) return primary;
  for (const auto& late : late_results) {
    if (!late || present(late->camelot) != alternative || late->key.empty() || late->mode.empty()) return primary;
  }
  // A confidence of exactly zero is read as the minimum, so it cannot pull the result below that
  // bound.
  auto conf = [](const KeyResult& r) { return r.key_conf == 0.0 ? MIN_CONFIDENCE : r.key_conf; };
  // Starting from a copy keeps the fields not set below. With primary 8A, alternative 8B and two
  // late results of 8B, the codes trade places, and confidences of 0.7, 0.6 and 0.8 leave 0.6.
  KeyResult updated = *primary;
  updated.camelot = alternative.value_or("");
  updated.camelot_alt = *old;
  updated.key = late_results[0]->key;
  updated.mode = late_results[0]->mode;
  double lowest = conf(*primary);
  for (const auto& late : late_results) {
    if (conf(*late) < lowest) lowest = conf(*late);
  }
  updated.key_conf = lowest;
  return updated;
}

}  // namespace zelto_key
