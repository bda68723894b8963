// The categorical engine's file-to-result runtime: the model folder's
// identity and the one shared model session per process, the decoding of a
// whole file into a memory-mapped sample file, progress and cancellation,
// the "zelto.categorical-analysis@1" result object, and
// `analyze_categorical_file`, which ties them together around the rhythm
// pipeline.
//
// There is no fallback: a missing, untrained, incompatible or changed model
// and every decoding failure end the analysis with their own code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "categorical/categorical_common.hpp"
#include "categorical/zelto_categorical_audio.hpp"
#include "categorical/zelto_categorical_model.hpp"
#include "core/errors.hpp"

namespace zelto_categorical_runtime {

using Json = nlohmann::ordered_json;
using Cancelled = std::function<bool()>;
// Receives progress reports: {"stage", "fraction", details...}.
using ProgressCallback = std::function<void(const Json& report)>;

inline constexpr std::string_view RESULT_SCHEMA = "zelto.categorical-analysis@1";
inline constexpr std::int64_t RUNTIME_REVISION = 7;
inline constexpr double DECODE_TIMEOUT_SECONDS = 600.0;
inline constexpr std::string_view ENGINE_NAME = "zelto-categorical-v1";
inline constexpr int FEATURE_REVISION = 2;

// ---- Progress and cancellation -----------------------------------------------------

// Interruption "categorical_analysis_cancelled" when `cancelled` is set and
// answers true; asked afresh on every call.
void _check_cancelled(const Cancelled& cancelled);

// Turns stage reports into report objects whose fraction never goes down.
// One per analysis; not thread-safe.
class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressCallback callback = {}) : callback_(std::move(callback)) {}
  // A given fraction must be finite ("invalid_categorical_progress"); it is
  // clamped into [0, 1] and can only raise the fraction. `details` (an
  // object) follow "stage" and "fraction" in their order.
  void emit(std::string_view stage, std::optional<double> fraction = std::nullopt,
            const Json& details = Json::object());
  double fraction() const { return fraction_; }

 private:
  ProgressCallback callback_;
  double fraction_ = 0.0;
};

// ---- Model identity and the shared session -------------------------------------------

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces with a
// cancellation check before each; read failures pass as the digest's errors.
std::string _sha256_file(const std::filesystem::path& path, const Cancelled& cancelled = {});

// (resolved folder, identity record) of a model folder; loads nothing.
// Failures: "zelto_categorical_model_missing", "zelto_categorical_manifest_invalid",
// "zelto_categorical_model_not_trained", "zelto_categorical_model_feature_mismatch",
// "zelto_categorical_model_unavailable", "zelto_categorical_model_identity_mismatch".
std::pair<std::filesystem::path, Json> _model_identity(const std::filesystem::path& directory,
                                                       const Cancelled& cancelled = {});

using SharedModel = std::shared_ptr<const zelto_categorical_model::CategoricalModel>;

// The shared session of the folder and the identity computed in this call.
// Both files are read and digested on every call; the process keeps one
// session (the last one loaded). Adds "zelto_categorical_model_changed_during_load"
// and the session's own failures to those of _model_identity.
std::pair<SharedModel, Json> get_categorical_model(const std::filesystem::path& directory,
                                                   const Cancelled& cancelled = {});

// ---- Decoding -------------------------------------------------------------------------

// The input file is missing or not a regular file: "categorical_audio_missing".
class CategoricalAudioMissing : public errors::Error {
 public:
  CategoricalAudioMissing() : errors::Error("categorical_audio_missing") {}
};

struct DecodeOptions {
  std::optional<std::filesystem::path> ffmpeg_path;
  Cancelled cancelled;
  ProgressReporter* reporter = nullptr;  // used as is when given
  ProgressCallback progress;             // wrapped in a reporter of its own otherwise
  std::optional<std::filesystem::path> temp_directory;
  double timeout_seconds = DECODE_TIMEOUT_SECONDS;
};

// The decoder executable: an explicit path (a regular file), else the
// shipped `tools/ffmpeg/ffmpeg` of the resources folder, else the first on
// the search path; pcmgate::PcmgateError "ffmpeg_unavailable" otherwise.
std::string _ffmpeg_executable(const std::optional<std::filesystem::path>& ffmpeg_path);

// Terminates a child (its process group), kills it after 2 s, and reaps it.
void _stop_process(pid_t pid);

// The scope of a decoded file: decodes `file_path` whole to mono float32 at
// 44,100 Hz in a private temporary folder, maps it read-only and calls
// `user` with (samples, 44100). On every way out the decoder is stopped, the
// mapping closed and the folder removed. Failures: "invalid_categorical_decode_timeout",
// "categorical_analysis_cancelled", "categorical_audio_missing", and the
// pcmgate::PcmgateError kinds "ffmpeg_unavailable", "ffmpeg_timeout",
// "ffmpeg_decode_failed", "ffmpeg_empty_audio", "ffmpeg_invalid_audio".
void decoded_categorical_file(const std::filesystem::path& file_path, const DecodeOptions& options,
                              const std::function<void(std::span<const float> samples, std::int64_t sample_rate)>& user);

// ---- Result format ------------------------------------------------------------------------

// A model identity (or any record) as written: "invalid_categorical_result_payload"
// for a non-finite number anywhere in it.
Json _json_value(const Json& value);

// The "zelto.categorical-analysis@1" object of a result and the identity of
// the model that produced it.
Json serialize_categorical_result(const zelto_categorical_audio::CategoricalAudioResult& result,
                                  const Json& model_identity);

// ---- File analysis -------------------------------------------------------------------------

struct AnalyzeOptions {
  std::filesystem::path model_directory;
  std::optional<std::filesystem::path> ffmpeg_path;
  Cancelled cancelled;
  ProgressCallback progress;
  std::optional<std::filesystem::path> temp_directory;
};

// Analyses one file with the model of `model_directory` and returns its
// result object. Progress: "model" 0.0, the decoder's "decode" reports,
// "decode_complete" 0.05, "analyze" 0.05 to 0.95, "serialize" 0.95,
// "complete" 1.0.
Json analyze_categorical_file(const std::filesystem::path& file_path, const AnalyzeOptions& options);

}  // namespace zelto_categorical_runtime
