// The second engine's key network: log-compressed constant-Q magnitudes of
// the whole track (103 bins from 65 Hz, 24 per octave, five frames a second)
// go through two separately trained network checkpoints run by ONNX
// Runtime; their softmax distributions are averaged class by class and the
// best mean names the key. The model identity is the SHA-256 of a manifest of
// the four shipped model files, so a cached network key is reused only while
// the same files ship.
//
// Loading this module does not load ONNX Runtime: the first checkpoint
// session does, after its model file was found.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"
#include "core/errors.hpp"

namespace wendra_keynet {

inline constexpr int FRAMES_PER_SECOND = 5;
inline constexpr int SR = 22050;
inline constexpr int HOP = SR / FRAMES_PER_SECOND;  // 4410
inline constexpr int N_BINS = 105;
inline constexpr int BINS_PER_OCTAVE = 24;
inline constexpr double FMIN = 65.0;
inline constexpr int DROPPED_BINS = 2;
inline constexpr int N_INPUT_BINS = N_BINS - DROPPED_BINS;  // 103
inline constexpr int DEFAULT_THREADS = 2;
inline constexpr int N_CLASSES = 24;
inline constexpr std::string_view DEFAULT_MODEL_NAME = "keynet-openkeyscan3.onnx";
inline constexpr std::string_view SMALL_MODEL_NAME = "keynet-small.onnx";
inline constexpr std::string_view DATA_SUFFIX = ".data";
inline constexpr std::string_view KEY_ENGINE = "zelto-keynet-1";
inline constexpr int KEY_FIELD_VERSION = 20;
inline constexpr std::array<std::string_view, 12> NAMES{"C", "C#", "D", "D#", "E", "F",
                                                        "F#", "G", "G#", "A", "A#", "B"};
// Pitch class of the minor ("1A".."12A") and major ("1B".."12B") keys by Camelot number.
inline constexpr std::array<int, 12> MINOR_ROOTS{8, 3, 10, 5, 0, 7, 2, 9, 4, 11, 6, 1};
inline constexpr std::array<int, 12> MAJOR_ROOTS{11, 6, 1, 8, 3, 10, 5, 0, 7, 2, 9, 4};
inline constexpr std::size_t kIdentityBlock = 1 << 20;  // bytes hashed at a time

// ---- Locations -----------------------------------------------------------------------

// The engine's models folder.
std::filesystem::path MODELS();
std::filesystem::path DEFAULT_MODEL();
std::filesystem::path SMALL_MODEL();
// (DEFAULT_MODEL, SMALL_MODEL).
std::vector<std::filesystem::path> ENSEMBLE_MODELS();
// Each checkpoint followed by its weights file (its name with ".data" appended).
std::vector<std::filesystem::path> IDENTITY_FILES();

// ---- Network input and classes -----------------------------------------------------------

// Hop for a decode rate: sr / 5 rounded to the nearest integer, ties to even.
std::int64_t hop_for(double sr);

// The network input: 103 x T, row-major (bin, frame), ln(1 + |C|) of the
// constant-Q transform without its two highest bins.
struct Features {
  std::int64_t bins = N_INPUT_BINS;
  std::int64_t frames = 0;
  std::vector<float> values;
};

// Errors of the transform (a rate too low for the bins) reach the caller.
Features features(const audio::SampleView& waveform, double sr = SR);

// Probabilities over all elements, in 64-bit floats.
std::vector<double> _softmax(std::span<const double> logits);

// (key name, Camelot code) of a class index; 0..11 minor "1A".."12A",
// 12..23 major "1B".."12B"; other integers map by the same arithmetic.
std::pair<std::string, std::string> key_from_class(std::int64_t index);

// ---- Records -------------------------------------------------------------------------------

struct KeyResult {
  std::string key;
  std::string camelot;
  int class_index = 0;
  double confidence = 0.0;
  double seconds_of_audio = 0.0;
};

struct EnsembleResult {
  std::string key;
  std::string camelot;
  int class_index = 0;
  double confidence = 0.0;
  std::string camelot_alt;
  std::vector<std::pair<std::string, std::string>> members;  // checkpoint stem -> its own Camelot code
  bool members_agree = false;
  double seconds_of_audio = 0.0;
};

// No constant-Q frame: {"error": "audio_too_short", "seconds_of_audio": 0.0}.
struct TooShort {
  static constexpr std::string_view error = "audio_too_short";
  double seconds_of_audio = 0.0;
};

// A file the decoder could not read: {"error": kind, "path": path}.
struct DecodeFailure {
  std::string error;
  std::string path;
};

nlohmann::ordered_json to_json(const KeyResult& r);
nlohmann::ordered_json to_json(const EnsembleResult& r);
nlohmann::ordered_json to_json(const TooShort& r);
nlohmann::ordered_json to_json(const DecodeFailure& r);

using ClassifierAnswer = std::variant<KeyResult, TooShort>;
using EnsembleAnswer = std::variant<EnsembleResult, TooShort>;
using ClassifierFileAnswer = std::variant<KeyResult, TooShort, DecodeFailure>;
using EnsembleFileAnswer = std::variant<EnsembleResult, TooShort, DecodeFailure>;

nlohmann::ordered_json to_json(const ClassifierAnswer& r);
nlohmann::ordered_json to_json(const EnsembleAnswer& r);
nlohmann::ordered_json to_json(const ClassifierFileAnswer& r);
nlohmann::ordered_json to_json(const EnsembleFileAnswer& r);

// ---- Checkpoint session --------------------------------------------------------------------

// A checkpoint file that is not there; message "keynet model not found: <file name>".
class KeynetModelNotFound : public errors::Error {
 public:
  explicit KeynetModelNotFound(const std::string& file_name)
      : errors::Error("not_found", "keynet model not found: " + file_name) {}
};

// One open checkpoint: runs the (1, 1, 103, T) input and returns the 24 class scores.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::vector<double> run(const Features& input) const = 0;
  virtual const std::string& input_name() const = 0;
};

// Opens a session on a checkpoint file with `threads` intra-operation
// threads (0 leaves the choice to the runtime). Replaceable by tests.
using SessionOpener = std::function<std::unique_ptr<Session>(const std::filesystem::path&, int threads)>;

class ScopedSessionOpener {
 public:
  explicit ScopedSessionOpener(SessionOpener opener);
  ~ScopedSessionOpener();
  ScopedSessionOpener(const ScopedSessionOpener&) = delete;
  ScopedSessionOpener& operator=(const ScopedSessionOpener&) = delete;

 private:
  SessionOpener previous_;
};

class KeyClassifier {
 public:
  // An empty path opens DEFAULT_MODEL; a missing threads value means 0.
  explicit KeyClassifier(const std::filesystem::path& model_path = {},
                         std::optional<int> threads = DEFAULT_THREADS);

  ClassifierAnswer classify_waveform(const audio::SampleView& waveform, double sr = SR) const;
  ClassifierFileAnswer classify(const std::filesystem::path& path,
                                std::optional<double> max_seconds = std::nullopt) const;

  const Session& session() const { return *session_; }
  const std::string& input_name() const { return session_->input_name(); }

 private:
  std::unique_ptr<Session> session_;
};

class EnsembleClassifier {
 public:
  // An empty list opens ENSEMBLE_MODELS, in order.
  explicit EnsembleClassifier(std::vector<std::filesystem::path> model_paths = {},
                              std::optional<int> threads = DEFAULT_THREADS);

  EnsembleAnswer classify_waveform(const audio::SampleView& waveform, double sr = SR) const;
  EnsembleFileAnswer classify(const std::filesystem::path& path,
                              std::optional<double> max_seconds = std::nullopt) const;

  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  const std::vector<KeyClassifier>& members() const { return members_; }

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<KeyClassifier> members_;
};

// ---- Identity and file entry ----------------------------------------------------------------

// SHA-256 of "<name> <sha256>\n" for every IDENTITY_FILES entry, cached after
// the first success. A missing or unreadable file throws errors::Error
// ("not_found", "permission_denied", "io_error").
std::string model_identity();

struct ModelOrigin {
  std::string kind = "audio";
  std::string engine{KEY_ENGINE};
  std::string model_sha256;
};
nlohmann::ordered_json to_json(const ModelOrigin& origin);
ModelOrigin model_origin();

// The process-wide ensemble over the default checkpoints, made on the first
// successful call.
std::shared_ptr<const EnsembleClassifier> default_ensemble();

EnsembleFileAnswer classify_key(const std::filesystem::path& path, std::optional<double> max_seconds = std::nullopt);

// The whole track (at most 900 s) through the decoder, mono, 22,050 Hz, cut
// to its first max_seconds when given.
std::pair<std::vector<float>, int> _decode(const std::filesystem::path& path, std::optional<double> max_seconds);

namespace testing {
// Empties the identity and ensemble caches and points MODELS() at `folder`
// for its lifetime.
class ScopedModelsFolder {
 public:
  explicit ScopedModelsFolder(std::filesystem::path folder);
  ~ScopedModelsFolder();
  ScopedModelsFolder(const ScopedModelsFolder&) = delete;
  ScopedModelsFolder& operator=(const ScopedModelsFolder&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};
}  // namespace testing

}  // namespace wendra_keynet
