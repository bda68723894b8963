/*
 * Predicts an energy from audio with a set of decision trees read from a JSON file. Samples are
 * cut into overlapping windowed frames, each frame gives band levels and spectral measures, and
 * their statistics fill a FeatureRecord with fixed slots. raw_prediction picks the slots the model
 * names, walks each tree to a leaf and adds the leaf values to the baseline; the sum is then
 * clamped and rounded. The model and its digest are cached in one mutex-guarded state, loaded on
 * first use and cleared when ScopedModelFile switches the path.
 */
#include "energy/zelto_energy_v6.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "core/digest.hpp"
#include "core/fft.hpp"
#include "core/resources.hpp"
#include "core/textfmt.hpp"

namespace zelto_energy_v6 {

namespace {

// ---------------------------------------------------------------- names

std::array<std::string, N_FEATURES> make_feature_names() {
  std::array<std::string, N_FEATURES> names;
  std::size_t i = 0;
  for (std::size_t m = 0; m < N_MELS; ++m) {
    // Padding to two digits gives "mel07_mean"; a model file must spell its names the same way.
    const std::string mm = (m < 10 ? "0" : "") + std::to_string(m);
    names[i++] = "mel" + mm + "_mean";
    names[i++] = "mel" + mm + "_std";
  }
  names[i++] = "onset_rate";
  for (const char* series : {"centroid", "rolloff", "flatness", "high_share", "frame_db", "flux", "low_flux",
                             "high_flux"}) {
    for (const char* suffix : {"_mean", "_std", "_p10", "_p50", "_p90"}) names[i++] = std::string(series) + suffix;
  }
  names[i++] = "crest_db";
  names[i++] = "section_db_range";
  return names;
}

// The keys are views into the strings of feature_names(), which is static, so they stay valid as
// long as the map is used.
const std::unordered_map<std::string_view, int>& name_index() {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> out;
    const auto& names = feature_names();
    for (std::size_t i = 0; i < names.size(); ++i) out.emplace(names[i], static_cast<int>(i));
    return out;
  }();
  return index;
}

// ---------------------------------------------------------------- small statistics

double median_of(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("median of an empty series");
  std::sort(values.begin(), values.end());
  return percentile_sorted(values, 50.0);
}

// The series must not be empty, as 0 / 0 would give NaN; the callers make sure of that beforehand.
double mean_of(std::span<const double> values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// ---------------------------------------------------------------- mixdown

// Mono sample of one row, in the element type of the input: 32-bit input is
// summed and halved in 32-bit arithmetic.
double mono_at(const audio::SampleView& v, std::size_t row) {
  if (!v.two_dimensional()) return v.at(row);
  const std::size_t channels = v.channels();
  // Adding in float rounds after each channel, so doing this in double would shift the features
  // slightly from those of 32-bit arithmetic.
  if (v.type() == audio::SampleView::Type::f32) {
    float sum = static_cast<float>(v.at(row, 0));
    for (std::size_t c = 1; c < channels; ++c) sum = sum + static_cast<float>(v.at(row, c));
    return static_cast<double>(sum / static_cast<float>(channels));
  }
  double sum = v.at(row, 0);
  for (std::size_t c = 1; c < channels; ++c) sum = sum + v.at(row, c);
  return sum / static_cast<double>(channels);
}

// Built once on first use and then shared by later calls.
const std::vector<double>& hann_2048() {
  static const std::vector<double> w = symmetric_hann(N_FFT);
  return w;
}

// Works on rows first to first + n, so a part of a track can be measured without copying it.
// Writes the record strictly in the order of make_feature_names.
FeatureRecord features_impl(const audio::SampleView& samples, std::size_t first, std::size_t n, double sr) {
  // At least two frames are needed: with n = N_FFT + HOP, count is 2 and there is one flux value,
  // so the medians below have something to work on.
  if (n < N_FFT + HOP || samples.channels() == 0) throw std::invalid_argument("too_few_frames");
  if (first + n > samples.rows()) throw std::out_of_range("rows outside the samples");
  // Samples after the last complete frame are left out; nothing is padded.
  const std::size_t count = 1 + (n - N_FFT) / HOP;
  const std::size_t n_bins = N_FFT / 2 + 1;

  const MelFilterbank fb = _mel_filterbank(sr);
  // Non-zero bin range of each band: the zero weights add nothing to the sums.
  std::vector<std::pair<std::size_t, std::size_t>> band_range(N_MELS, {0, 0});
  for (std::size_t b = 0; b < N_MELS; ++b) {
    std::size_t first = n_bins, last = 0;
    for (std::size_t j = 0; j < n_bins; ++j) {
      if (fb.weight(b, j) != 0.0) {
        first = std::min(first, j);
        last = j;
      }
    }
    // The range is half-open. A triangle so narrow that it falls between two bins keeps first >
    // last and becomes the empty range {0, 0}, which gives that band a constant level.
    band_range[b] = first <= last ? std::pair{first, last + 1} : std::pair{std::size_t{0}, std::size_t{0}};
  }
  // Stays at n_bins when no bin reaches 4000 Hz, and the high share is then 0.
  std::size_t high_first = n_bins;
  for (std::size_t j = 0; j < n_bins; ++j) {
    if (fb.freqs[j] >= 4000.0) {
      high_first = j;
      break;
    }
  }

  const auto& window = hann_2048();
  std::vector<double> mel(count * N_MELS);
  std::vector<double> centroid(count), rolloff(count), flatness(count), high(count), frame_db(count);
  std::vector<double> frame(N_FFT);
  std::vector<std::complex<double>> spectrum(n_bins);
  std::vector<double> power(n_bins);

  // One frame at a time: the frames are never materialised together.
  for (std::size_t f = 0; f < count; ++f) {
    const std::size_t start = f * HOP;
    for (std::size_t k = 0; k < N_FFT; ++k)
      frame[k] = mono_at(samples, first + start + k) * window[k];
    fft::rfft(frame, spectrum);
    double plain = 0.0;
    for (std::size_t j = 0; j < n_bins; ++j) {
      // The power straight from the parts: no square root to square again.
      const double re = spectrum[j].real(), im = spectrum[j].imag();
      power[j] = re * re + im * im;
      plain += power[j];
    }
    // The small constant keeps the divisions defined for digital silence: centroid and high share
    // become 0.
    const double total = plain + 1e-20;
    for (std::size_t b = 0; b < N_MELS; ++b) {
      double band = 0.0;
      for (std::size_t j = band_range[b].first; j < band_range[b].second; ++j) band += power[j] * fb.weight(b, j);
      // An empty or silent band gives log10(1e-10) = -10 instead of minus infinity.
      mel[f * N_MELS + b] = std::log10(band + 1e-10);
    }
    double weighted = 0.0, log_sum = 0.0, high_sum = 0.0, running = 0.0;
    std::size_t below = 0;
    for (std::size_t j = 0; j < n_bins; ++j) {
      weighted += power[j] * fb.freqs[j];
      running += power[j];
      // Counts the bins before the cumulative share reaches 85 percent, and that count is the
      // index of the bin that reaches it. Shares of 0.5, 0.3 and 0.2 add up to 0.5, 0.8 and 1.0,
      // so below is 2.
      if (running / total < 0.85) ++below;
      log_sum += std::log(power[j] + 1e-20);
      if (j >= high_first) high_sum += power[j];
    }
    centroid[f] = weighted / total;
    // In a silent frame the share stays 0 and below runs to n_bins, one past the end; the minimum
    // then picks the top frequency.
    rolloff[f] = fb.freqs[std::min(below, n_bins - 1)];
    // Geometric mean over arithmetic mean of the power: near 1 for an even spectrum, near 0 for a
    // few strong tones. A silent frame gives 1e-20 / 1e-20 = 1.
    flatness[f] = std::exp(log_sum / static_cast<double>(n_bins)) / (plain / static_cast<double>(n_bins) + 1e-20);
    high[f] = high_sum / total;
    // Silence ends at -200 dB because of the constant, so the levels stay finite.
    frame_db[f] = 10.0 * std::log10(plain / static_cast<double>(N_FFT) + 1e-20);
  }

  FeatureRecord record;
  // Running slot number for the writes that follow; moving one of them shifts the values against
  // their names.
  std::size_t out = 0;
  // Band entries over all frames.
  for (std::size_t b = 0; b < N_MELS; ++b) {
    double sum = 0.0;
    for (std::size_t f = 0; f < count; ++f) sum += mel[f * N_MELS + b];
    const double mean = sum / static_cast<double>(count);
    double sq = 0.0;
    for (std::size_t f = 0; f < count; ++f) {
      const double d = mel[f * N_MELS + b] - mean;
      sq += d * d;
    }
    record.values[out++] = mean;
    // Divides by the count and not by count - 1, as _stats does too.
    record.values[out++] = std::sqrt(sq / static_cast<double>(count));
  }

  // Activity: frames within 60 dB of the loudest.
  const double loudest = *std::max_element(frame_db.begin(), frame_db.end());
  std::vector<std::uint8_t> active(count);
  // With finite levels the loudest frame passes its own test, so at least one is active, even in
  // full silence. A NaN or infinite maximum makes each comparison false and leaves none.
  for (std::size_t f = 0; f < count; ++f) active[f] = frame_db[f] > loudest - 60.0;

  // Positive log-mel flux, whole and in the low and high band groups.
  const std::size_t m = count - 1;
  std::vector<double> flux(m), low_flux(m), high_flux(m);
  for (std::size_t t = 0; t < m; ++t) {
    double all = 0.0, low = 0.0, top = 0.0;
    for (std::size_t b = 0; b < N_MELS; ++b) {
      // Falling bands count as 0, so a decaying sound does not cancel the rise of a new one.
      const double rise = std::max(mel[(t + 1) * N_MELS + b] - mel[t * N_MELS + b], 0.0);
      all += rise;
      // Bands 12 to 29 belong to neither group and count only in the whole.
      if (b < 12) low += rise;
      if (b >= 30) top += rise;
    }
    flux[t] = all;
    low_flux[t] = low;
    high_flux[t] = top;
  }
  const double centre = median_of(flux);
  std::vector<double> deviation(m);
  for (std::size_t t = 0; t < m; ++t) deviation[t] = std::abs(flux[t] - centre);
  // Median plus twice the median absolute deviation: a few very strong hits barely move this
  // threshold, while a mean and standard deviation would follow them.
  const double threshold = centre + 2.0 * median_of(deviation);
  std::size_t peaks = 0;
  // The bounds keep both neighbours inside flux, which has count - 1 entries.
  for (std::size_t t = 1; t + 2 < count; ++t) {
    // Strict on the left and not on the right, so a flat top of two counts once: in 1, 5, 5, 1 the
    // first 5 is a peak and the second is not.
    if (flux[t] > flux[t - 1] && flux[t] >= flux[t + 1] && flux[t] > threshold) ++peaks;
  }
  // Peaks per second of audio: 20 peaks in 10 s give 2.0.
  record.values[out++] = static_cast<double>(peaks) / (static_cast<double>(n) / sr);

  // Summaries over the active frames (all frames when none is active).
  const std::pair<const char*, const std::vector<double>*> series[] = {
      {"centroid", &centroid}, {"rolloff", &rolloff}, {"flatness", &flatness}, {"high_share", &high},
      {"frame_db", &frame_db}, {"flux", &flux},       {"low_flux", &low_flux}, {"high_flux", &high_flux}};
  std::vector<double> selected;
  for (const auto& [name, values] : series) {
    selected.clear();
    // The flux series are one entry shorter than active. Entry i is the rise from frame i to i + 1
    // and is kept when frame i is active.
    for (std::size_t i = 0; i < values->size(); ++i)
      if (active[i]) selected.push_back((*values)[i]);
    // The names that _stats returns are not used here, just the order of its values.
    const auto stats = _stats(selected.empty() ? std::span<const double>(*values) : std::span<const double>(selected),
                              name);
    for (const auto& entry : stats) record.values[out++] = entry.value;
  }

  // Crest: loudest active frame over the median active frame.
  selected.clear();
  for (std::size_t f = 0; f < count; ++f)
    if (active[f]) selected.push_back(frame_db[f]);
  record.values[out++] =
      selected.empty() ? 0.0 : *std::max_element(selected.begin(), selected.end()) - median_of(selected);

  // Sections of about 30 s: the spread of their mean levels.
  const double block_frames = std::trunc(30.0 * sr / static_cast<double>(HOP));
  // At least 1, as a block of 0 frames would keep the loop below from advancing.
  const std::size_t block = std::max<std::size_t>(1, static_cast<std::size_t>(block_frames));
  std::vector<double> blocks;
  // A tail shorter than one block is dropped. A clip shorter than one block falls back to its
  // overall mean, and the range is then 0.
  for (std::size_t i = 0; i + block <= count; i += block)
    blocks.push_back(mean_of(std::span<const double>(frame_db).subspan(i, block)));
  if (blocks.empty()) blocks.push_back(mean_of(frame_db));
  record.values[out++] =
      *std::max_element(blocks.begin(), blocks.end()) - *std::min_element(blocks.begin(), blocks.end());
  return record;
}

// A single NaN or infinity would spread through the transform into all bins of its frame, so the
// samples are checked beforehand.
bool all_finite(const audio::SampleView& samples) {
  for (std::size_t r = 0; r < samples.rows(); ++r)
    for (std::size_t c = 0; c < samples.channels(); ++c)
      if (!std::isfinite(samples.at(r, c))) return false;
  return true;
}


// ---------------------------------------------------------------- model file

std::int64_t as_index(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  throw std::invalid_argument("index is not an integer");
}

// Takes true and false as well as numbers, where anything but 0 counts as set.
std::uint8_t as_flag(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>() != 0.0 ? 1 : 0;
  throw std::invalid_argument("flag is neither boolean nor number");
}

double as_number(const nlohmann::json& v) {
  if (!v.is_number()) throw std::invalid_argument("not a number");
  return v.get<double>();
}

// Returns a reference into the given object, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw std::invalid_argument(std::string("missing ") + key);
  return object.at(key);
}

template <class Out, class Convert>
std::vector<Out> list_of(const nlohmann::json& object, const char* key, Convert convert) {
  const auto& list = member(object, key);
  if (!list.is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
  std::vector<Out> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(static_cast<Out>(convert(v)));
  return out;
}

// Every node reachable from the root: a split has a feature and children in
// range, and no walk can return to a node on its own path (so every walk ends
// at a leaf within the node count).
void check_tree(const Tree& tree, std::size_t n_features, std::size_t index) {
  const std::size_t n = tree.feature.size();
  const auto fail = [&](const std::string& what) {
    throw std::invalid_argument("tree " + std::to_string(index) + ": " + what);
  };
  if (n == 0) fail("no nodes");
  // The lists are parallel, one entry per node, and the later code indexes them with the same
  // number without checking again.
  for (std::size_t size : {tree.threshold.size(), tree.left.size(), tree.right.size(), tree.missing_left.size(),
                           tree.leaf.size(), tree.value.size()}) {
    if (size != n) fail("lists of different lengths");
  }
  // Three states tell a cycle from a shared node: a child that is kDone was reached through
  // another parent and is accepted, while one that is kOnPath leads back to its own ancestor. A
  // root with left = 0 fails this way.
  enum : std::uint8_t { kNew, kOnPath, kDone };
  std::vector<std::uint8_t> state(n, kNew);
  // Iterative depth-first walk; a frame is (node, next child to visit).
  std::vector<std::pair<std::size_t, int>> stack{{0, 0}};
  state[0] = kOnPath;
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    // A leaf is closed at once, so its feature and child entries are not range-checked and may
    // hold any integer.
    if (tree.leaf[node] || next == 2) {
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    // Tested on the first visit only, as each split comes back up to twice more.
    if (next == 0) {
      if (tree.feature[node] < 0 || static_cast<std::size_t>(tree.feature[node]) >= n_features)
        fail("feature index out of range");
    }
    const std::int64_t child = next == 0 ? tree.left[node] : tree.right[node];
    // Must happen before the push: next refers into the stack, and emplace_back may move the
    // elements elsewhere.
    ++next;
    if (child < 0 || static_cast<std::size_t>(child) >= n) fail("child index out of range");
    const auto c = static_cast<std::size_t>(child);
    if (state[c] == kOnPath) fail("cycle");
    if (state[c] == kNew) {
      state[c] = kOnPath;
      stack.emplace_back(c, 0);
    }
  }
}

// Binary mode keeps the bytes as they are on disk, so the digest does not depend on line-end
// conversion.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// The mutex guards the other three members. Digest and model are separate because a file that can
// be read but not parsed still has a digest.
struct ModelState {
  std::mutex mutex;
  std::optional<std::filesystem::path> override_path;
  std::optional<std::string> digest;
  std::shared_ptr<const Model> model;
};

ModelState& state() {
  static ModelState s;
  return s;
}

// Does not lock; the caller must already hold the mutex, which is not recursive.
std::filesystem::path model_path_locked(const ModelState& s) {
  return s.override_path ? *s.override_path : resources::models_dir() / "energy-v6.json";
}

// Reads the file once; the digest and (when the bytes parse) the model come
// from these same bytes. Caller holds the mutex.
void load_locked(ModelState& s, bool need_model) {
  std::string bytes;
  try {
    bytes = read_bytes(model_path_locked(s));
  } catch (...) {
    // An unreadable file throws in both modes, as there is not even a digest to give; the cause
    // travels along as a nested exception.
    throw EnergyV6Unavailable("model_unavailable", std::current_exception());
  }
  const std::string digest = digest::sha256_hex(bytes);
  std::shared_ptr<const Model> model;
  try {
    model = parse_model(bytes);
  } catch (const EnergyV6Unavailable&) {
    // Keeps a digest that is already set, so a value handed out before does not change because of
    // a failed load.
    if (!s.digest) s.digest = digest;
    if (need_model) throw;
    return;
  }
  // The model and its digest always describe the same bytes.
  s.model = std::move(model);
  s.digest = digest;
}

}  // namespace

// ---------------------------------------------------------------- public

std::filesystem::path MODEL_FILE() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return model_path_locked(s);
}

const std::array<std::string, N_FEATURES>& feature_names() {
  static const auto names = make_feature_names();
  return names;
}

// Returns -1 for an unknown name; parse_model turns that into a rejected model, FeatureRecord::at
// into an exception.
int feature_index(std::string_view name) {
  const auto& index = name_index();
  const auto it = index.find(name);
  return it == index.end() ? -1 : it->second;
}

double FeatureRecord::at(std::string_view name) const {
  const int i = feature_index(name);
  if (i < 0) throw std::out_of_range("feature record has no key " + std::string(name));
  return values[static_cast<std::size_t>(i)];
}

nlohmann::ordered_json FeatureRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto& names = feature_names();
  for (std::size_t i = 0; i < N_FEATURES; ++i) out[names[i]] = values[i];
  return out;
}

// Builds triangular weights whose edges are evenly spaced in mel, so the bands get wider in Hz as
// they go up. Neighbours share edges, hence n_mels + 2 points for n_mels bands.
MelFilterbank _mel_filterbank(double sr, std::size_t n_fft, std::size_t n_mels, double fmin, double fmax) {
  if (sr == 0.0) throw std::domain_error("division by zero");
  const auto hz_to_mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const auto mel_to_hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const double lo = hz_to_mel(fmin), hi = hz_to_mel(fmax);
  const std::size_t points = n_mels + 2;
  std::vector<double> edges(points);
  const double step = (hi - lo) / static_cast<double>(n_mels + 1);
  for (std::size_t j = 0; j < points; ++j) edges[j] = mel_to_hz(static_cast<double>(j) * step + lo);
  // Set directly so that rounding in j * step + lo cannot move the upper limit.
  edges[points - 1] = mel_to_hz(hi);

  MelFilterbank fb;
  fb.n_mels = n_mels;
  fb.n_bins = n_fft / 2 + 1;
  fb.freqs.resize(fb.n_bins);
  // Equals sr / n_fft up to rounding: 22050 Hz with 2048 points gives about 10.77 Hz per bin.
  const double spacing = 1.0 / (static_cast<double>(n_fft) * (1.0 / sr));
  for (std::size_t k = 0; k < fb.n_bins; ++k) fb.freqs[k] = static_cast<double>(k) * spacing;
  fb.bank.assign(n_mels * fb.n_bins, 0.0);
  for (std::size_t b = 0; b < n_mels; ++b) {
    const double left = edges[b], center = edges[b + 1], right = edges[b + 2];
    for (std::size_t k = 0; k < fb.n_bins; ++k) {
      const double rising = (fb.freqs[k] - left) / (center - left);
      const double falling = (right - fb.freqs[k]) / (right - center);
      // The smaller slope counts, cut off at 0. With edges 100, 200 and 300 Hz, a bin at 150 has
      // slopes 0.5 and 1.5 and weighs 0.5, while one at 350 has a falling slope of -0.5 and weighs
      // 0.
      fb.bank[b * fb.n_bins + k] = std::max(0.0, std::min(rising, falling));
    }
  }
  return fb;
}

std::vector<double> symmetric_hann(std::size_t m) {
  // A single point would divide by m - 1 = 0.
  if (m == 1) return {1.0};
  std::vector<double> w(m);
  for (std::size_t k = 0; k < m; ++k)
    w[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(m - 1));
  return w;
}

// Expects a sorted, non-empty series, as size() - 1 would wrap around for an empty one. It
// interpolates linearly: for 10, 20, 30, 40, 50 and q = 90 the position is 3.6 and the result 46.
double percentile_sorted(std::span<const double> s, double q) {
  const double h = static_cast<double>(s.size() - 1) * q / 100.0;
  const double lower = std::floor(h);
  const auto i = static_cast<std::size_t>(lower);
  if (i + 1 >= s.size()) return s[s.size() - 1];
  return s[i] + (h - lower) * (s[i + 1] - s[i]);
}

// The order mean, std, p10, p50, p90 has to match the suffixes in make_feature_names.
std::array<NamedValue, 5> _stats(std::span<const double> values, std::string_view prefix) {
  if (values.empty()) throw std::invalid_argument("statistics of an empty series");
  const std::string p(prefix);
  const double mean = mean_of(values);
  double sq = 0.0;
  for (double v : values) sq += (v - mean) * (v - mean);
  const double sd = std::sqrt(sq / static_cast<double>(values.size()));
  std::vector<double> sorted(values.begin(), values.end());
  // NaN makes every entry NaN, as the sort order is then meaningless.
  const bool has_nan = std::any_of(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); });
  std::sort(sorted.begin(), sorted.end());
  const double nan = std::nan("");
  return {NamedValue{p + "_mean", mean}, NamedValue{p + "_std", sd},
          NamedValue{p + "_p10", has_nan ? nan : percentile_sorted(sorted, 10.0)},
          NamedValue{p + "_p50", has_nan ? nan : percentile_sorted(sorted, 50.0)},
          NamedValue{p + "_p90", has_nan ? nan : percentile_sorted(sorted, 90.0)}};
}

FeatureRecord spectral_features(const audio::SampleView& samples, double sr) {
  return features_impl(samples, 0, samples.rows(), sr);
}

FeatureRecord spectral_features(const audio::SampleView& samples, std::size_t first, std::size_t count, double sr) {
  return features_impl(samples, first, count, sr);
}

// Nothing is returned until the whole model has passed its checks, so raw_prediction can walk the
// trees without testing indices. Each rejection comes out as EnergyV6Unavailable.
std::shared_ptr<const Model> parse_model(std::string_view bytes) {
  nlohmann::json doc;
  try {
    // The JSON library skips this mark silently, so it has to be refused by hand.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
      throw std::invalid_argument("byte-order mark before the JSON text");
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!doc.is_object()) throw std::invalid_argument("top level is not an object");
  } catch (...) {
    throw EnergyV6Unavailable("model_unavailable", std::current_exception());
  }
  // Tested before the contents, so a file of another format is reported as "model_schema" and not
  // as a missing field.
  if (!doc.contains("schema") || !doc["schema"].is_string() || doc["schema"].get<std::string>() != MODEL_SCHEMA)
    throw EnergyV6Unavailable("model_schema");
  try {
    auto model = std::make_shared<Model>();
    for (const auto& name : member(doc, "feature_names")) {
      if (!name.is_string()) throw std::invalid_argument("feature name is not text");
      model->feature_names.push_back(name.get<std::string>());
    }
    model->baseline = as_number(member(doc, "baseline"));
    const auto& trees = member(doc, "trees");
    if (!trees.is_array()) throw std::invalid_argument("trees is not a list");
    model->trees.reserve(trees.size());
    for (const auto& t : trees) {
      Tree tree;
      tree.feature = list_of<std::int64_t>(t, "feature", as_index);
      tree.threshold = list_of<double>(t, "threshold", as_number);
      tree.left = list_of<std::int64_t>(t, "left", as_index);
      tree.right = list_of<std::int64_t>(t, "right", as_index);
      tree.missing_left = list_of<std::uint8_t>(t, "missing_left", as_flag);
      tree.leaf = list_of<std::uint8_t>(t, "leaf", as_flag);
      tree.value = list_of<double>(t, "value", as_number);
      // The number of trees stored so far is the position of this one, which the error message
      // names.
      check_tree(tree, model->feature_names.size(), model->trees.size());
      model->trees.push_back(std::move(tree));
    }
    if (model->trees.empty()) throw std::invalid_argument("no trees");
    for (const auto& name : model->feature_names) {
      // Maps a position in the model's own feature list to a slot of FeatureRecord, so the model
      // may use a subset in any order.
      model->record_index.push_back(feature_index(name));
      if (model->record_index.back() < 0) throw std::invalid_argument("feature " + name + " is not computed here");
    }
    // Every prediction lies within baseline +- the sum of each tree's largest
    // leaf; far beyond the energy scale means the model is broken.
    if (!std::isfinite(model->baseline)) throw std::invalid_argument("baseline is not finite");
    // A baseline of 5 with two trees whose largest absolute leaves are 0.5 and 0.3 gives a reach
    // of 5.8.
    double reach = std::abs(model->baseline);
    for (const auto& tree : model->trees) {
      double largest = 0.0;
      for (std::size_t i = 0; i < tree.value.size(); ++i) {
        // Leaves need a finite value and splits a usable threshold; the entry a node does not use
        // is not tested.
        if (tree.leaf[i] && !std::isfinite(tree.value[i])) throw std::invalid_argument("leaf value is not finite");
        if (!tree.leaf[i] && std::isnan(tree.threshold[i])) throw std::invalid_argument("threshold is not a number");
        if (tree.leaf[i]) largest = std::max(largest, std::abs(tree.value[i]));
      }
      reach += largest;
    }
    // Written as a negation so that a NaN would be rejected as well.
    if (!(reach <= MAX_PREDICTION_REACH)) throw std::invalid_argument("predictions reach beyond the energy scale");
    return model;
  } catch (const std::exception&) {
    throw EnergyV6Unavailable("model_unavailable", std::current_exception());
  }
}

// The caller gets shared ownership, so its model stays valid even if the cache is cleared
// meanwhile.
std::shared_ptr<const Model> _model() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.model) load_locked(s, true);
  return s.model;
}

// Works for a file that does not parse as a model, but throws when the file cannot be read.
std::string model_sha256() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.digest) load_locked(s, false);
  return *s.digest;
}

nlohmann::ordered_json ModelOrigin::to_json() const {
  return nlohmann::ordered_json{{"kind", kind}, {"engine", engine}, {"model_sha256", model_sha256}};
}

ModelOrigin model_origin() {
  ModelOrigin origin;
  origin.model_sha256 = model_sha256();
  return origin;
}

double raw_prediction(const Model& model, const FeatureRecord& features) {
  std::vector<double> vector(model.feature_names.size());
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const int at = model.record_index[i];
    if (at < 0) throw std::out_of_range("feature record has no key " + model.feature_names[i]);
    vector[i] = features.values[static_cast<std::size_t>(at)];
  }
  double total = model.baseline;
  for (const auto& tree : model.trees) {
    std::size_t node = 0;
    // Validated at load: every walk reaches a leaf within the node count.
    while (!tree.leaf[node]) {
      const double v = vector[static_cast<std::size_t>(tree.feature[node])];
      // A value equal to the threshold goes left. NaN fails every comparison and would always go
      // right, so the node's own missing_left flag decides instead.
      const bool left = std::isnan(v) ? tree.missing_left[node] != 0 : v <= tree.threshold[node];
      node = static_cast<std::size_t>(left ? tree.left[node] : tree.right[node]);
    }
    total += tree.value[node];
  }
  return total;
}

double raw_prediction(const FeatureRecord& features) { return raw_prediction(*_model(), features); }

double energy_level(double raw) {
  if (!std::isfinite(raw)) throw std::domain_error("cannot convert a non-finite value to an integer");
  // Halves go to the even neighbour: 6.5 gives 6 and 7.5 gives 8. Clamping comes last, so 0.4
  // rounds to 0 and ends as 1.
  return std::clamp(textfmt::round_half_even(raw), 1.0, 10.0);
}

double energy_value(double raw) {
  double v = raw;
  // The negated comparison also catches NaN, which becomes 1.0; energy_level throws for it
  // instead.
  if (!(v > 1.0)) v = 1.0;
  if (!(v < 10.0)) v = 10.0;
  // 6.47 gives 6.5. Both limits are already whole, so rounding after the clamp cannot leave the
  // range.
  return textfmt::round_to(v, 1);
}

nlohmann::ordered_json V6ModelResult::to_json() const {
  nlohmann::ordered_json out{{"energy", energy}, {"level", level}, {"raw", raw}};
  out["profile"] = profile ? nlohmann::ordered_json{(*profile)[0], (*profile)[1], (*profile)[2]}
                           : nlohmann::ordered_json(nullptr);
  return out;
}

std::array<std::pair<std::size_t, std::size_t>, 3> profile_parts(std::size_t rows) {
  std::array<std::pair<std::size_t, std::size_t>, 3> parts{};
  std::size_t start = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    // The first rows % 3 parts take one extra row, so the parts join without gap or overlap: 11
    // rows give sizes 4, 4, 3 at starts 0, 4, 8.
    const std::size_t size = rows / 3 + (part < rows % 3 ? 1 : 0);
    parts[part] = {start, size};
    start += size;
  }
  return parts;
}

// Unsuitable audio gives an empty result before the model is touched, while a model that cannot be
// loaded throws. A caller can thus tell the two apart.
std::optional<V6ModelResult> compute_energy_v6(const audio::SampleView& samples, double sr, bool profile) {
  if (sr != static_cast<double>(SAMPLE_RATE)) return std::nullopt;
  if (samples.two_dimensional() && samples.channels() == 0) return std::nullopt;
  const std::size_t rows = samples.rows();
  if (static_cast<double>(rows) < static_cast<double>(MIN_SECONDS) * sr) return std::nullopt;
  if (!all_finite(samples)) return std::nullopt;

  // Held for the whole call, so the total and the three parts come from the same model even if the
  // path is switched in between.
  const auto model = _model();
  const double raw = raw_prediction(*model, spectral_features(samples, sr));
  V6ModelResult result;
  result.energy = energy_value(raw);
  result.level = energy_level(raw);
  result.raw = raw;
  // From 90 s on, each third lasts about 30 s or more, the length of one section in the features.
  if (profile && static_cast<double>(rows) / sr >= 90.0) {
    std::array<double, 3> bars{};
    const auto parts = profile_parts(rows);
    for (std::size_t part = 0; part < 3; ++part) {
      const auto [start, size] = parts[part];
      bars[part] = energy_value(raw_prediction(*model, spectral_features(samples, start, size, sr)));
    }
    result.profile = bars;
  }
  return result;
}

ScopedModelFile::ScopedModelFile(std::filesystem::path path) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Saving the earlier override lets these objects nest, provided they are destroyed in reverse
  // order.
  previous_ = s.override_path;
  s.override_path = std::move(path);
  // Digest and model belong to the old path; both are cleared so that the next use reads the new
  // file.
  s.digest.reset();
  s.model.reset();
}

ScopedModelFile::~ScopedModelFile() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.override_path = previous_;
  // Cleared again, or the model of the temporary file would go on serving the restored path.
  s.digest.reset();
  s.model.reset();
}

}  // namespace zelto_energy_v6
