#include "audio/pcmgate.hpp"

#include <stdexcept>

namespace pcmgate {

namespace {
[[noreturn]] void todo() { throw std::logic_error("not implemented"); }
}  // namespace

std::optional<std::string_view> decode_error_class(std::string_view) { todo(); }
std::string classify_decode_error(const std::exception&, std::optional<std::string_view>) { todo(); }
std::string classify_decode_error(const std::exception_ptr&, std::optional<std::string_view>) { todo(); }
std::optional<std::string> find_ffmpeg() { todo(); }
std::vector<std::string> ffmpeg_candidates(std::string_view, bool) { todo(); }
std::vector<std::string> decoder_input_arguments(const std::filesystem::path&) { todo(); }
std::chrono::milliseconds decoder_timeout(std::chrono::milliseconds standard) { return standard; }
ScopedDecoderTimeout::ScopedDecoderTimeout(std::chrono::milliseconds) : previous_ms_(0) { todo(); }
ScopedDecoderTimeout::~ScopedDecoderTimeout() = default;
std::vector<float> f32le_samples(std::string_view) { todo(); }
MonoAudio load_audio(const std::filesystem::path&) { todo(); }
RhythmAudio load_rhythm_audio(const std::filesystem::path&) { todo(); }
EnergyAudio load_energy_audio(const std::filesystem::path&) { todo(); }
MonoAudio _load_with_ffmpeg(const std::filesystem::path&, const std::string&, int) { todo(); }
MonoAudio _load_with_ffmpeg(const std::filesystem::path&, const std::string&, double) { todo(); }
std::optional<KeySegments> load_key_segments(const std::filesystem::path&, const KeySegmentOptions&) { todo(); }
std::optional<double> stream_length_seconds(const std::filesystem::path&) { todo(); }
std::optional<double> taglib_stream_length_seconds(const std::filesystem::path&) { todo(); }
ScopedStreamLengthReader::ScopedStreamLengthReader(StreamLengthReader) { todo(); }
ScopedStreamLengthReader::~ScopedStreamLengthReader() = default;
double silence_trim_start(const audio::SampleView&, double, double, double) { todo(); }

}  // namespace pcmgate
