/*
 * Turns a track into a key record: it checks the tagged duration, takes mono samples from its own
 * decoder run or from the caller, feeds them to the network window by window and maps the pooled
 * class scores to a Camelot code. The audio is checked before the model is loaded, so an unusable
 * track fails for its own reason. One mutex-guarded State holds the model override, the digest,
 * the loaded model and the time limit; digest and model are stored only on success, so a failed
 * load is tried again. Inference runs outside that lock, on a shared model.
 */
#include "key/zelto_key_v6.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <sstream>

#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/onnx_runtime.hpp"
#include "core/resources.hpp"
#include "core/subprocess.hpp"
#include "key/camelot.hpp"

namespace zelto_key_v6 {

namespace fs = std::filesystem;

namespace {

// ---- Process-wide state -------------------------------------------------------

struct State {
  // Held for each read or write of the fields below, including the whole of a model load.
  std::mutex mutex;
  // Unset means MODEL_FILE_NAME in the models folder.
  std::optional<fs::path> model_override;
  std::optional<std::string> digest;          // model_sha256's cache
  std::shared_ptr<const Model> model;         // the session cache
  // Copied into a model when it is made, so a change reaches only models made afterwards.
  std::chrono::milliseconds inference_timeout{std::chrono::seconds(INFERENCE_TIMEOUT_SECONDS)};
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
State& state() {
  static State s;
  return s;
}

// Builds a cause for failures that are found by a test, where there is no caught exception to
// attach.
std::exception_ptr failure(const std::string& code, const std::string& message) {
  return std::make_exception_ptr(errors::Error(code, message));
}

// The model file's bytes; "model_missing" with the read failure attached.
std::string read_model_bytes(const fs::path& file) {
  try {
    return onnx_runtime::read_model_bytes(file);
  } catch (const onnx_runtime::OnnxError&) {
    throw KeyV6Unavailable(kModelMissing, std::current_exception());
  }
}

// Reads the override, so the caller must hold s.mutex.
fs::path current_model_file(const State& s) {
  return s.model_override ? *s.model_override : resources::models_dir() / MODEL_FILE_NAME;
}

// Session, digest and limit are fixed at construction, so a caller that still holds a model is not
// affected when the cache is emptied.
class NetworkModel final : public Model {
 public:
  NetworkModel(std::shared_ptr<const onnx_runtime::Session> session, std::string digest,
           std::chrono::milliseconds time_limit)
      : session_(std::move(session)), digest_(std::move(digest)), time_limit_(time_limit) {}

  std::vector<double> run(std::span<const float> window) const override {
    // A batch of one: a full window gives the shape {1, 330750}, which session() has required of
    // the network.
    const onnx_runtime::Input input{std::string(INPUT_NAME), {1, static_cast<int64_t>(window.size())}, window};
    std::vector<onnx_runtime::Output> outputs;
    try {
      outputs = session_->run(std::span(&input, 1), time_limit_);
    } catch (const onnx_runtime::OnnxError&) {
      // A run that fails or passes its time limit gives no output row.
      throw KeyV6Unavailable(kInvalidModelOutput, std::current_exception());
    }
    // An empty vector is not an error here; pooled_scores rejects it by its size and reports
    // kInvalidModelOutput.
    if (outputs.empty()) return {};
    onnx_runtime::Output& first = outputs[0];
    // The first row of a two-dimensional numeric output; anything else is no vector.
    const bool numeric =
        first.type == onnx_runtime::ElementType::kFloat || first.type == onnx_runtime::ElementType::kDouble;
    // The test for a negative width comes before the cast below, where -1 would become a huge
    // size.
    if (!first.is_tensor || !numeric || first.shape.size() != 2 || first.shape[0] < 1 || first.shape[1] < 0) return {};
    // Keeps the first row only: a {2, 24} output leaves 24 of its 48 values.
    first.values.resize(static_cast<std::size_t>(first.shape[1]));
    return std::move(first.values);
  }

  const std::string& sha256() const override { return digest_; }

 private:
  std::shared_ptr<const onnx_runtime::Session> session_;
  std::string digest_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace

fs::path model_file() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return current_model_file(s);
}

std::string model_sha256() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.digest) return *s.digest;
  // Throws before the cache is assigned, so the next call reads the file again.
  const std::string bytes = read_model_bytes(current_model_file(s));
  s.digest = digest::sha256_hex(bytes);
  return *s.digest;
}

zelto_key::KeyOrigin model_origin() { return {"audio", std::string(KEY_ENGINE), model_sha256()}; }

// The lock is held through the load, so simultaneous first callers wait for one session instead of
// each making their own.
std::shared_ptr<const Model> session() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.model) return s.model;
  const fs::path file = current_model_file(s);
  std::error_code ec;
  // With an error_code, a filesystem error counts as "no regular file" instead of escaping as
  // another exception type. This failure carries no cause, unlike one from the read below.
  if (!fs::is_regular_file(file, ec)) throw KeyV6Unavailable(kModelMissing);
  // One read: the session and its identity come from the same bytes.
  const std::string bytes = read_model_bytes(file);
  std::string digest = digest::sha256_hex(bytes);
  std::shared_ptr<const onnx_runtime::Session> onnx;
  try {
    onnx_runtime::SessionOptions options;
    options.intra_op_threads = INTRA_OP_THREADS;
    onnx = onnx_runtime::Session::from_bytes(bytes, options);
    // One input of window samples; a model made for other input is
    // unusable here, not a failure of every run.
    if (onnx->inputs().size() != 1) {
      // Thrown inside the try so that the handler below turns it into kModelUnavailable with this
      // message as the cause.
      throw onnx_runtime::OnnxError(onnx_runtime::kSignatureMismatch,
                                    "the model takes " + std::to_string(onnx->inputs().size()) + " inputs, not 1");
    }
    onnx->require_input(0, {std::string(INPUT_NAME), onnx_runtime::ElementType::kFloat, {1, WINDOW_SAMPLES}});
  } catch (const onnx_runtime::OnnxError&) {
    throw KeyV6Unavailable(kModelUnavailable, std::current_exception());
  }
  // The digest is copied, not moved, because the cache below may still need it.
  auto model = std::make_shared<NetworkModel>(std::move(onnx), digest, s.inference_timeout);
  s.model = model;
  // A digest already given out by model_sha256() is kept, even if the file was replaced in
  // between; the model carries the digest of its own bytes.
  if (!s.digest) s.digest = std::move(digest);
  return model;
}

namespace {

// The stream length from the tags, within the scope of the estimate.
double checked_duration(const fs::path& file_path) {
  const std::optional<double> duration = pcmgate::stream_length_seconds(file_path);
  // NaN counts as no length at all, while infinity is a length and falls to the range check below.
  if (!duration || std::isnan(*duration)) {
    throw KeyV6Unavailable(kDurationUnavailable,
                           failure("duration_unavailable", "the tag reader gives no audio stream length"));
  }
  // Both ends are inclusive: 8.0 and 900.0 pass, 7.99 and 900.01 do not.
  if (!std::isfinite(*duration) || *duration < MIN_TAIL_SECONDS || *duration > MAX_DURATION_SECONDS) {
    throw KeyV6Unavailable(kDurationOutOfScope);
  }
  return *duration;
}

// The least length is 22050 x 8 = 176,400 samples. One infinity would become the peak and turn
// into NaN when divided by itself, so every sample has to be finite.
void check_samples(std::span<const float> samples) {
  if (samples.size() < static_cast<std::size_t>(SAMPLE_RATE) * MIN_TAIL_SECONDS ||
      !std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    throw KeyV6Unavailable(kInvalidAudio);
  }
}

}  // namespace

std::vector<float> decode_full_track(const fs::path& file_path) {
  const std::optional<double> duration = checked_duration(file_path);
  const std::optional<std::string> decoder = pcmgate::find_ffmpeg();
  if (!decoder) throw KeyV6Unavailable(kFfmpegUnavailable);
  if (!pcmgate::decodable_file(file_path)) throw KeyV6Unavailable(kDecodeFailed);

  std::vector<std::string> argv{*decoder, "-v", "error", "-nostdin"};
  for (auto& a : pcmgate::decoder_input_arguments(file_path)) argv.push_back(std::move(a));
  // These follow the input arguments because ffmpeg applies options to the next file named; here
  // they shape the raw float stream written to the pipe.
  const std::vector<std::string> tail{"-t",  std::to_string(MAX_DURATION_SECONDS), "-ac", "1", "-ar",
                                      std::to_string(SAMPLE_RATE), "-f", "f32le", "pipe:1"};
  argv.insert(argv.end(), tail.begin(), tail.end());

  subprocess::Options options;
  options.timeout = pcmgate::decoder_timeout(std::chrono::seconds(DECODE_TIMEOUT_SECONDS));
  // One second of slack over the tagged length, capped at the decoder's own limit: a 10 s track
  // reserves 11 x 22050 x 4 = 970,200 bytes.
  options.stdout_reserve = static_cast<std::size_t>(std::min(*duration + 1.0, double{MAX_DURATION_SECONDS}) *
                                                    SAMPLE_RATE) * sizeof(float);
  subprocess::Result result;
  try {
    result = subprocess::run(argv, options);
  } catch (const subprocess::SpawnError&) {
    throw KeyV6Unavailable(kDecodeUnavailable, std::current_exception());
  }
  // Tested before the exit status, so a time-out keeps its own kind whatever status or partial
  // output the child left.
  if (result.timed_out) {
    throw KeyV6Unavailable(kDecodeUnavailable,
                           failure("timeout", "the decoder did not finish within " +
                                                  std::to_string(options.timeout->count()) + " ms"));
  }
  // A failure status rejects the output even when samples arrived, and a length such as 6 bytes
  // would end in the middle of a float.
  if (result.exit_code != 0 || result.out.empty() || result.out.size() % sizeof(float) != 0) {
    throw KeyV6Unavailable(kDecodeFailed);
  }
  std::vector<float> samples = pcmgate::f32le_samples(result.out);
  // Swapping with an empty string releases the byte buffer, which clear() need not do; a 900 s
  // track takes about 79 MB.
  std::string().swap(result.out);
  // Measures what was really decoded, since the tags may claim more.
  check_samples(samples);
  return samples;
}

std::optional<Scores> pooled_scores(std::span<float> samples, const WindowRunner& run) {
  double peak = 0.0;
  for (float v : samples) peak = std::max(peak, static_cast<double>(std::abs(v)));
  // Silent and empty input stop here, before a division by zero and before any run.
  if (!(peak > 0.0)) return std::nullopt;
  const auto p = static_cast<float>(peak);
  // After this, ACTIVE_AMPLITUDE means a tenth of the track's own peak, so a quiet recording is
  // weighed like a loud one.
  for (float& v : samples) v /= p;

  Scores scores{};
  double total_weight = 0.0;
  std::vector<float> window(WINDOW_SAMPLES);
  const std::size_t n = samples.size();
  // A 23 s track has 507,150 samples: one window starts at 0, the next at 330,750 with 176,400
  // samples, exactly the 8 s minimum.
  for (std::size_t start = 0; start < n; start += WINDOW_SAMPLES) {
    const std::size_t len = std::min<std::size_t>(WINDOW_SAMPLES, n - start);
    const double seconds = static_cast<double>(len) / SAMPLE_RATE;
    if (seconds < MIN_TAIL_SECONDS) continue;
    const auto segment = samples.subspan(start, len);
    const auto active = std::count_if(segment.begin(), segment.end(),
                                      [](float v) { return std::abs(v) > ACTIVE_AMPLITUDE; });
    // Divided by the real length, so padding does not lower the fraction.
    const double active_fraction = static_cast<double>(active) / static_cast<double>(len);
    std::copy(segment.begin(), segment.end(), window.begin());
    // The buffer is reused, so without this a short window would end in samples of the one before.
    std::fill(window.begin() + static_cast<std::ptrdiff_t>(len), window.end(), 0.0f);

    // Run even when nothing in the window is active, so a misfit network is found whatever the
    // audio.
    const std::vector<double> probabilities = run(window);
    // Probabilities: finite, none negative, not all zero (a network that
    // scores nothing would name the first class for every track).
    if (probabilities.size() != N_CLASSES ||
        !std::all_of(probabilities.begin(), probabilities.end(), [](double v) { return std::isfinite(v) && v >= 0.0; }) ||
        !std::any_of(probabilities.begin(), probabilities.end(), [](double v) { return v > 0.0; })) {
      throw KeyV6Unavailable(kInvalidModelOutput);
    }
    // A full 15 s window weighs 15 and an 8 s window that is half active weighs 4, giving shares
    // of 15/19 and 4/19.
    const double weight = active_fraction * seconds;
    for (std::size_t k = 0; k < N_CLASSES; ++k) scores[k] += weight * probabilities[k];
    total_weight += weight;
  }
  // Reached with zero when no window was long enough or none had an active sample; dividing would
  // give NaN.
  if (!(total_weight > 0.0)) return std::nullopt;
  for (double& s : scores) s /= total_weight;
  return scores;
}

zelto_key::KeyResult key_from_scores(const Scores& scores, const std::string& model_digest) {
  std::array<std::size_t, N_CLASSES> order{};
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, not scores; stability gives a tie to the lower position. Scores must hold no
  // NaN, which would break the ordering.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  const std::string_view camelot = CLASS_CAMELOT[order[0]];
  const std::string key_name(camelot::CAMELOT_TO_KEY.at(camelot));
  zelto_key::KeyResult r;
  r.key = key_name;
  // Takes the word after the last space: "A minor" gives "minor".
  r.mode = key_name.substr(key_name.rfind(' ') + 1);
  r.camelot = std::string(camelot);
  r.key_source = "audio";
  // A top score of 0.93 is recorded as 0.70 and one of 0.12 as 0.25.
  r.key_conf = std::clamp(scores[order[0]], MIN_CONFIDENCE, MAX_CONFIDENCE);
  r.key_ver = KEY_FIELD_VERSION;
  r.origin = zelto_key::KeyOrigin{"audio", std::string(KEY_ENGINE), model_digest};
  r.camelot_alt = std::string(CLASS_CAMELOT[order[1]]);
  return r;
}

std::optional<zelto_key::KeyResult> compute_zelto_key_v6(const fs::path& file_path) {
  return compute_zelto_key_v6(file_path, {});
}

std::optional<zelto_key::KeyResult> compute_zelto_key_v6(const fs::path& file_path,
                                                        std::span<const float> whole_track) {
  std::vector<float> samples;
  if (whole_track.empty()) {
    samples = decode_full_track(file_path);
  } else {
    // Only the check matters here; the length itself is not needed without a decoder run.
    checked_duration(file_path);
    check_samples(whole_track);
    // Copied because pooled_scores rescales its samples in place and the caller's span is
    // read-only.
    samples.assign(whole_track.begin(), whole_track.end());
  }
  const std::shared_ptr<const Model> model = session();
  const auto scores = pooled_scores(samples, [&](std::span<const float> w) { return model->run(w); });
  if (!scores) return std::nullopt;
  // The origin names the bytes this session was made from.
  return key_from_scores(*scores, model->sha256());
}

namespace testing {

ScopedModelFile::ScopedModelFile(fs::path file) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  previous_ = s.model_override;
  s.model_override = std::move(file);
  // Both caches describe the old file, so they are dropped together with the override.
  s.digest.reset();
  s.model.reset();
}

// Restores what its own constructor found, so nested scopes have to end in reverse order.
ScopedModelFile::~ScopedModelFile() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.model_override = previous_;
  s.digest.reset();
  s.model.reset();
}

ScopedInferenceTimeout::ScopedInferenceTimeout(std::chrono::milliseconds limit) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  previous_ = s.inference_timeout;
  s.inference_timeout = limit;
  // The model holds the old limit and must be remade; the digest stays, as the file has not
  // changed.
  s.model.reset();
}

ScopedInferenceTimeout::~ScopedInferenceTimeout() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.inference_timeout = previous_;
  s.model.reset();
}

}  // namespace testing

}  // namespace zelto_key_v6
