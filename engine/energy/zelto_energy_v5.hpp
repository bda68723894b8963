// Energy v5: the full-length stereo loader that production energy analysis
// rests on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core/errors.hpp"

namespace zelto_energy_v5 {

// Sample rate in Hz of every decode of this module (not returned: callers
// take it from here).
inline constexpr int SAMPLE_RATE = 22050;

// Default length limit of `load_audio_stereo`, in whole seconds.
inline constexpr int DEFAULT_MAX_SECONDS = 900;

// Time-out of the loader's decoder child, in seconds.
inline constexpr int LOADER_TIMEOUT_SECONDS = 180;

// n rows (sample instants) by 2 columns (first channel, second channel) of
// 32-bit floats, row-major: the memory is the interleaved L, R, L, R, ...
// stream exactly as the decoder wrote it.
using StereoMatrix = Eigen::Matrix<float, Eigen::Dynamic, 2, Eigen::RowMajor>;

struct StereoAudio {
  StereoMatrix samples;    // at most max_seconds x SAMPLE_RATE rows
  bool truncated = false;  // the decoder delivered more rows than that
};

// A failed decode reported by a bare code text: "ffmpeg_unavailable" or
// "ffmpeg_decode_failed" (code() == what()). Reports name its kind
// "RuntimeError".
class LoaderError : public errors::Error {
 public:
  explicit LoaderError(const std::string& code) : errors::Error(code, code) {}
  static constexpr const char* kKind = "RuntimeError";
};

// The decoder child ran past its time-out and was killed (code "timeout").
// Distinct from LoaderError.
class LoaderTimeout : public errors::Error {
 public:
  LoaderTimeout();
  static constexpr const char* kKind = "TimeoutExpired";
};

// Decodes `path` to two-channel 32-bit floats at 22,050 Hz with one `ffmpeg`
// run (`-t` max_seconds + 1, `-ac 2`, `-f f32le pipe:1`) and returns its
// first max_seconds x SAMPLE_RATE rows with the truncation flag. `ffmpeg`
// absent or empty means pcmgate::find_ffmpeg(). Sample values are not checked.
// Throws:
//   LoaderError "ffmpeg_unavailable"   no decoder given or found (nothing started);
//   subprocess::SpawnError             the decoder could not be started (unchanged);
//   LoaderTimeout                      the child ran past LOADER_TIMEOUT_SECONDS
//                                      (or pcmgate::ScopedDecoderTimeout);
//   LoaderError "ffmpeg_decode_failed" non-zero exit, no output, or a byte count
//                                      that is not a multiple of 8;
//   std::invalid_argument              a negative max_seconds.
StereoAudio load_audio_stereo(const std::filesystem::path& path,
                              const std::optional<std::filesystem::path>& ffmpeg = std::nullopt,
                              int max_seconds = DEFAULT_MAX_SECONDS);

}  // namespace zelto_energy_v5
