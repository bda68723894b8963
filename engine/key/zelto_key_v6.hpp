// The network key estimator (key field version 6): decodes the whole track
// (at most 900 s) with its own decoder child, runs the shipped key network
// over 15-second windows, pools the windows' 24 class probabilities weighted
// by how much of each window sounds, and names the model by its SHA-256 in
// the result's origin. Fails with KeyV6Unavailable when the model or the
// bounded audio cannot be used; callers then fall back to the profile
// estimator (zelto_key).
//
// ONNX Runtime is loaded (core/onnx_runtime) only when the first session is
// made, so a missing runtime is "model_unavailable", not a start-up failure.
// A model that does not take one float input "audio" of [1, WINDOW_SAMPLES]
// is "model_unavailable" too; a window whose run fails or passes
// INFERENCE_TIMEOUT_SECONDS is "invalid_model_output".
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "key/zelto_key.hpp"

namespace zelto_key_v6 {

inline constexpr std::string_view MODEL_FILE_NAME = "key-v6.onnx";
inline constexpr int SAMPLE_RATE = 22050;
inline constexpr int WINDOW_SECONDS = 15;
inline constexpr int WINDOW_SAMPLES = SAMPLE_RATE * WINDOW_SECONDS;  // 330,750: the network's input length
inline constexpr int MIN_TAIL_SECONDS = 8;
inline constexpr int MAX_DURATION_SECONDS = 900;
inline constexpr double ACTIVE_AMPLITUDE = 0.1;
inline constexpr std::string_view KEY_ENGINE = "zelto-key-v6";
inline constexpr int KEY_FIELD_VERSION = 6;
inline constexpr int N_CLASSES = 24;
inline constexpr std::string_view INPUT_NAME = "audio";
inline constexpr int INTRA_OP_THREADS = 2;
inline constexpr int DECODE_TIMEOUT_SECONDS = 120;
// One window's inference run; a healthy network takes well under a second.
inline constexpr int INFERENCE_TIMEOUT_SECONDS = 60;
inline constexpr double MIN_CONFIDENCE = 0.25;
inline constexpr double MAX_CONFIDENCE = 0.70;

// Meaning of the network's output positions: the twelve major keys from A
// upward by semitone, then the twelve minor keys from B upward.
inline constexpr std::array<std::string_view, N_CLASSES> CLASS_CAMELOT = {
    "11B", "6B", "1B", "8B", "3B", "10B", "5B", "12B", "7B", "2B", "9B", "4B",
    "10A", "5A", "12A", "7A", "2A", "9A", "4A", "11A", "6A", "1A", "8A", "3A"};

// Kinds of KeyV6Unavailable.
inline constexpr std::string_view kModelMissing = "model_missing";
inline constexpr std::string_view kModelUnavailable = "model_unavailable";
inline constexpr std::string_view kDurationUnavailable = "duration_unavailable";
inline constexpr std::string_view kDurationOutOfScope = "duration_out_of_scope";
inline constexpr std::string_view kFfmpegUnavailable = "ffmpeg_unavailable";
inline constexpr std::string_view kDecodeUnavailable = "decode_unavailable";
inline constexpr std::string_view kDecodeFailed = "decode_failed";
inline constexpr std::string_view kInvalidAudio = "invalid_audio";
inline constexpr std::string_view kInvalidModelOutput = "invalid_model_output";

// The model or bounded audio cannot be read; the caller may use Key v4. The
// message is exactly the kind; the underlying failure, where there is one,
// is the cause.
class KeyV6Unavailable : public errors::Error {
 public:
  explicit KeyV6Unavailable(std::string_view kind, std::exception_ptr cause = nullptr)
      : errors::Error(std::string(kind), std::string(kind), std::move(cause)) {}
  const std::string& kind() const noexcept { return code(); }
};

// The key of the audio file, or no value when no scored window sounds.
std::optional<zelto_key::KeyResult> compute_zelto_key_v6(const std::filesystem::path& file_path);

// The same estimate when the caller already holds the file's whole-track
// decode (mono, 22,050 Hz, the whole track of at most 900 s, as
// pcmgate::load_rhythm_audio gives it when complete): the decoder's run is
// then skipped; an empty span decodes as above. The duration checks and
// failures are the same.
std::optional<zelto_key::KeyResult> compute_zelto_key_v6(const std::filesystem::path& file_path,
                                                        std::span<const float> whole_track);

// SHA-256 of the model file (64 lower-case hex digits), cached after the
// first success. Throws KeyV6Unavailable "model_missing" when unreadable.
std::string model_sha256();

// {"audio", KEY_ENGINE, model_sha256()}.
zelto_key::KeyOrigin model_origin();

// `models/key-v6.onnx` in the engine's core folder.
std::filesystem::path model_file();

// ---- Steps, exposed for tests ------------------------------------------------

// One inference run over a window of WINDOW_SAMPLES samples: the first row of
// the network's first output, or an empty vector when that row is not a
// vector of numbers.
using WindowRunner = std::function<std::vector<double>(std::span<const float> window)>;

// The loaded network: the session and the digest of the very bytes it was
// made from.
class Model {
 public:
  virtual ~Model() = default;
  virtual std::vector<double> run(std::span<const float> window) const = 0;
  virtual const std::string& sha256() const = 0;
};

// The process-wide model, made by the first successful call. Throws
// KeyV6Unavailable "model_missing" (no regular file) or "model_unavailable"
// (runtime or session cannot be made, or the input is not window samples).
// Its run throws "invalid_model_output" when the inference fails or passes
// its time limit.
std::shared_ptr<const Model> session();

// The whole track, mono, 22,050 Hz, 8 s to 900 s, all finite.
std::vector<float> decode_full_track(const std::filesystem::path& file_path);

using Scores = std::array<double, N_CLASSES>;

// Divides `samples` by their peak in place, runs every window of at least
// 8 s (the last one padded with zeros) and returns the probabilities
// averaged with weight active fraction x seconds; no value when no window
// carries weight. Throws KeyV6Unavailable "invalid_model_output" when a
// window's row is not 24 finite, non-negative values with one above zero.
std::optional<Scores> pooled_scores(std::span<float> samples, const WindowRunner& run);

// The record for pooled scores and the model digest.
zelto_key::KeyResult key_from_scores(const Scores& scores, const std::string& model_digest);

namespace testing {
// Points the module at another model file and empties both caches for its
// lifetime (and again when it ends).
class ScopedModelFile {
 public:
  explicit ScopedModelFile(std::filesystem::path file);
  ~ScopedModelFile();
  ScopedModelFile(const ScopedModelFile&) = delete;
  ScopedModelFile& operator=(const ScopedModelFile&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// Sets the time limit of each inference run, and empties the session cache,
// for its lifetime.
class ScopedInferenceTimeout {
 public:
  explicit ScopedInferenceTimeout(std::chrono::milliseconds limit);
  ~ScopedInferenceTimeout();
  ScopedInferenceTimeout(const ScopedInferenceTimeout&) = delete;
  ScopedInferenceTimeout& operator=(const ScopedInferenceTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
}  // namespace testing

}  // namespace zelto_key_v6
