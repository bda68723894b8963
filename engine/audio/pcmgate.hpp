// Audio input: decodes audio files to 32-bit float samples at 22,050 Hz by
// running the external `ffmpeg` decoder as a child process (the standard
// 90-second mono decode, the whole track for beat tracking, stereo for
// energy, and short excerpts for key estimation), with time-outs and a
// bounded set of error kinds; also finds where a track's audible body starts.
//
// Every decoder run passes the absolute path of the file with
// `-format_whitelist <the audio containers we read> -protocol_whitelist
// file,pipe` right before `-i`, so that a path that looks like a URL, and a
// concatenation list or playlist disguised as a song, is only ever read as
// one local audio file. Only regular files are decoded: a named pipe or a
// device would keep the decoder waiting.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sample_view.hpp"
#include "core/errors.hpp"
#include "energy/zelto_energy_v5.hpp"

namespace pcmgate {

// ---- Constants -------------------------------------------------------------

inline constexpr int FFMPEG_SAMPLE_RATE = 22050;           // Hz, every decode
inline constexpr int FFMPEG_AUDIO_LIMIT_SECONDS = 90;      // length of the standard decode
inline constexpr int FFMPEG_PROCESS_TIMEOUT_SECONDS = 120;  // per decoder child
inline constexpr double KEY_SEGMENT_SECONDS = 20.0;        // default key excerpt length
inline constexpr std::array<double, 3> KEY_POSITION_FRACTIONS{0.2, 0.5, 0.8};  // excerpt centres
inline constexpr double KEY_MAX_DURATION_SECONDS = 900.0;  // longest track that gets excerpts
inline constexpr double KEY_MIN_SEGMENT_SECONDS = 8.0;     // shortest excerpt (length and content)
inline constexpr std::size_t DECODABLE_HEAD_BYTES = 64 * 1024;  // bytes, see decodable_file
// The demuxers a decoder run may use: those of the audio formats we read.
inline constexpr std::string_view DECODER_FORMAT_WHITELIST =
    "mp3,flac,wav,aiff,mov,mp4,m4a,3gp,3g2,mj2,ogg,asf,aac,w64,caf,matroska,webm";

// ---- Errors ----------------------------------------------------------------

// Kind texts of PcmgateError.
inline constexpr std::string_view kFfmpegUnavailable = "ffmpeg_unavailable";
inline constexpr std::string_view kFfmpegTimeout = "ffmpeg_timeout";
inline constexpr std::string_view kFfmpegDecodeFailed = "ffmpeg_decode_failed";
inline constexpr std::string_view kFfmpegEmptyAudio = "ffmpeg_empty_audio";
inline constexpr std::string_view kFfmpegInvalidAudio = "ffmpeg_invalid_audio";
inline constexpr std::string_view kPcmgateUnavailable = "pcmgate_unavailable";
// No file at the path (gone since it was listed, or never there): said as
// such, not as damaged audio.
inline constexpr std::string_view kAudioFileMissing = "audio_file_missing";

// Every decoding failure of this module. Its message is exactly the kind
// text (never a path, command line or decoder output) and it carries no
// cause, so it can cross a worker boundary and be logged anywhere.
class PcmgateError : public errors::Error {
 public:
  explicit PcmgateError(std::string_view kind) : errors::Error(std::string(kind)) {}
  const std::string& kind() const noexcept { return code(); }
};

struct DecodeErrorClass {
  std::string_view kind;
  std::string_view decode_class;
};

// Kind text -> operational class, in this order.
inline constexpr std::array<DecodeErrorClass, 7> DECODE_ERROR_CLASSES{{
    {"ffmpeg_timeout", "timeout"},
    {"ffmpeg_unavailable", "decoder_missing"},
    {"pcmgate_unavailable", "decoder_missing"},
    {"ffmpeg_decode_failed", "corrupt_media"},
    {"ffmpeg_empty_audio", "corrupt_media"},
    {"ffmpeg_invalid_audio", "corrupt_media"},
    {"audio_file_missing", "missing"},
}};

// The class of a kind text, or no value when the text is not a kind.
std::optional<std::string_view> decode_error_class(std::string_view kind);

// Substrings of the lower-cased error text that classify any error.
inline constexpr std::array<std::string_view, 11> UNSUPPORTED_TERMS{
    "unsupported", "no backend", "nobackenderror", "backend", "soundfile", "libsndfile",
    "audioread", "format not recognised", "format not supported", "not a valid ", "unknown format"};
inline constexpr std::array<std::string_view, 4> CORRUPT_MEDIA_TERMS{"corrupt", "invalid audio", "empty audio",
                                                                     "decode failed"};

// One of "timeout", "decoder_missing", "corrupt_media", "missing",
// "unsupported", "generic" for any error raised while decoding a track. `extension` is
// accepted and has no influence. Pure.
std::string classify_decode_error(const std::exception& error,
                                  std::optional<std::string_view> extension = std::nullopt);
// The same for a captured exception; one that is not a std::exception reads
// as an empty text ("generic").
std::string classify_decode_error(const std::exception_ptr& error,
                                  std::optional<std::string_view> extension = std::nullopt);

// ---- Decoder location --------------------------------------------------------

// The decoder executable: the first absolute PATH entry holding an executable
// regular file named "ffmpeg" ("ffmpeg.exe" under the Windows rules), as the
// entry and the name joined (not resolved). No value when there is none.
// Searches anew on every call; never the working directory.
std::optional<std::string> find_ffmpeg();

// The candidates find_ffmpeg tries for a PATH value, in order: relative and
// empty entries dropped, each entry joined with the executable name. Pure
// (Windows: ';' list separator, '\' joins, "ffmpeg.exe", absolute means a
// drive with a root or a UNC path).
std::vector<std::string> ffmpeg_candidates(std::string_view path_value, bool windows);

// ---- Decoder runs ------------------------------------------------------------

// The safe input arguments of every decoder run: {"-threads", "1",
// "-format_whitelist", DECODER_FORMAT_WHITELIST, "-protocol_whitelist",
// "file,pipe", "-i", <absolute path>}; they go right where "-i" stands.
// One decoding thread: tracks are analysed side by side in workers, and
// the lossless decoders' frame threads (one per core in every decoder) take
// about a third more CPU; a track decoded alone gains at most a tenth of a
// second from them.
std::vector<std::string> decoder_input_arguments(const std::filesystem::path& file);

// Whether a decoder may be started on the path: a regular file (links
// followed) whose first DECODABLE_HEAD_BYTES are not all zero (a download
// pre-filled with zeros would otherwise be read end to end by the decoder's
// search for a frame). Callers report anything else as their decode failure.
bool decodable_file(const std::filesystem::path& file);
// Why the decoder may not be started on the path, or no value when it may:
// kAudioFileMissing when no file is there (nor a folder on the way),
// kFfmpegDecodeFailed for anything else decodable_file refuses.
std::optional<std::string_view> undecodable_reason(const std::filesystem::path& file);

// Time-out of the decoder children started by this module and by
// zelto_energy_v5::load_audio_stereo: `standard` unless a
// ScopedDecoderTimeout is active.
std::chrono::milliseconds decoder_timeout(std::chrono::milliseconds standard);

// Replaces the time-out of every decoder child (process-wide) while it
// lives; for tests of hanging decoders. Overrides nest.
class ScopedDecoderTimeout {
 public:
  explicit ScopedDecoderTimeout(std::chrono::milliseconds timeout);
  ~ScopedDecoderTimeout();
  ScopedDecoderTimeout(const ScopedDecoderTimeout&) = delete;
  ScopedDecoderTimeout& operator=(const ScopedDecoderTimeout&) = delete;

 private:
  long long previous_ms_;
};

// Little-endian 32-bit float bytes as samples (the byte count must be a
// multiple of 4; a trailing partial sample is ignored).
std::vector<float> f32le_samples(std::string_view bytes);

// ---- Decodes ---------------------------------------------------------------

struct MonoAudio {
  std::vector<float> samples;  // mono, decoder order, a fresh copy
  int sample_rate = FFMPEG_SAMPLE_RATE;
};

struct RhythmAudio {
  std::vector<float> samples;  // at most zelto_rhythm::MAX_SECONDS x 22050
  int sample_rate = FFMPEG_SAMPLE_RATE;
  bool complete = true;  // the samples hold the whole track (opposite sense to `truncated`)
};

struct EnergyAudio {
  zelto_energy_v5::StereoMatrix samples;  // frames x 2, at most 900 s
  int sample_rate = FFMPEG_SAMPLE_RATE;
  bool truncated = false;  // the track runs past 900 s and the samples stop there
};

// All decodes throw PcmgateError for every decoding failure; other errors
// (std::bad_alloc, ...) pass through unchanged.
//
// load_audio / load_rhythm_audio kinds: "ffmpeg_unavailable" (no decoder, or
// it cannot be started), "ffmpeg_timeout" (120 s), "ffmpeg_decode_failed"
// (non-zero exit, or no regular file), "ffmpeg_empty_audio" (no output or a byte count not a
// multiple of 4), "ffmpeg_invalid_audio" (no samples or a non-finite one).

// The first 90 seconds, mono, 22,050 Hz.
MonoAudio load_audio(const std::filesystem::path& file_path);

// The whole track up to zelto_rhythm::MAX_SECONDS (900 s, 19,845,000
// samples), mono; `complete` false when the track goes on past that.
RhythmAudio load_rhythm_audio(const std::filesystem::path& file_path);

// The whole track up to 900 s in stereo through
// zelto_energy_v5::load_audio_stereo. Kinds: "ffmpeg_unavailable" (no decoder,
// or it cannot be started), "ffmpeg_timeout" (the loader's 180 s),
// "ffmpeg_decode_failed" (non-zero exit, empty or misaligned output),
// "ffmpeg_invalid_audio" (a non-finite sample).
EnergyAudio load_energy_audio(const std::filesystem::path& file_path);

// One decoder run for two decodes of the same file. While an object of this
// class lives on a thread, the first mono decode of `file` on that thread
// (load_audio or load_rhythm_audio) asks the decoder for the stereo decode of
// load_energy_audio as a second output of the same run, and the next
// load_energy_audio of `file` on the thread takes those samples instead of
// starting the decoder again. Both outputs are exactly what the separate runs
// give (each keeps its own length limit, channel count and rate). When that
// run fails in any way, both decodes run separately as usual, so errors and
// their kinds are unchanged. Scopes nest; the innermost one counts.
class ScopedSharedDecode {
 public:
  explicit ScopedSharedDecode(const std::filesystem::path& file);
  ~ScopedSharedDecode();
  ScopedSharedDecode(const ScopedSharedDecode&) = delete;
  ScopedSharedDecode& operator=(const ScopedSharedDecode&) = delete;

  struct State;

 private:
  State* state_;
  State* previous_;
};

// The single mono decoder run under the three decodes: `limit_seconds` is
// passed as "-t" (an integer as 90, a real number in its shortest form, 900.1).
MonoAudio _load_with_ffmpeg(const std::filesystem::path& file_path, const std::string& ffmpeg_path,
                            int limit_seconds = FFMPEG_AUDIO_LIMIT_SECONDS);
MonoAudio _load_with_ffmpeg(const std::filesystem::path& file_path, const std::string& ffmpeg_path,
                            double limit_seconds);

// ---- Key excerpts ------------------------------------------------------------

struct KeySegmentOptions {
  double segment_seconds = KEY_SEGMENT_SECONDS;
  std::vector<double> position_fractions{KEY_POSITION_FRACTIONS.begin(), KEY_POSITION_FRACTIONS.end()};
};

struct KeySegments {
  std::vector<std::vector<float>> segments;  // one per distinct start, ascending
  int sample_rate = FFMPEG_SAMPLE_RATE;
};

// Mono excerpts centred on fractions of the track (one seeking decoder run
// each). No value, without starting a decoder, when the stream length is
// unreadable or not finite, segment_seconds < 8, segment_seconds > duration
// or duration > 900. Then PcmgateError: "ffmpeg_unavailable",
// "ffmpeg_timeout", "ffmpeg_decode_failed" (non-zero exit, empty or
// misaligned output), "ffmpeg_invalid_audio" (under 8 s of samples or a
// non-finite one). Use as load_key_segments(path, {.segment_seconds = 10.0}).
std::optional<KeySegments> load_key_segments(const std::filesystem::path& file_path,
                                             const KeySegmentOptions& options = {});

// ---- Stream length -------------------------------------------------------------

// The audio stream length of a file in seconds from the tag reader, or no
// value when the file cannot be read or has no stream information.
using StreamLengthReader = std::function<std::optional<double>(const std::filesystem::path&)>;

// The length through the active reader (TagLib unless a test replaced it).
std::optional<double> stream_length_seconds(const std::filesystem::path& file);

// TagLib's reading (accurate mode), used by default.
std::optional<double> taglib_stream_length_seconds(const std::filesystem::path& file);

// Replaces the stream-length reader process-wide while it lives (tests).
class ScopedStreamLengthReader {
 public:
  explicit ScopedStreamLengthReader(StreamLengthReader reader);
  ~ScopedStreamLengthReader();
  ScopedStreamLengthReader(const ScopedStreamLengthReader&) = delete;
  ScopedStreamLengthReader& operator=(const ScopedStreamLengthReader&) = delete;

 private:
  StreamLengthReader previous_;
};

// ---- Leading silence -------------------------------------------------------------

// Start in seconds of the first 2048-sample frame (hop 512, not centred)
// whose RMS is within `top_db` dB of the loudest frame; 0.0 when the input
// is empty, shorter than one frame, silent, holds a NaN, `sr` <= 0, or the
// body left would be shorter than `min_keep_seconds`. A 2-D input is read
// row by row. Never throws for such input; never changes the samples.
double silence_trim_start(const audio::SampleView& y, double sr, double top_db = 20.0,
                          double min_keep_seconds = 10.0);

}  // namespace pcmgate
