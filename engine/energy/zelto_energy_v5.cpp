#include "energy/zelto_energy_v5.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "audio/pcmgate.hpp"
#include "core/subprocess.hpp"

namespace zelto_energy_v5 {

namespace {

constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

}  // namespace

LoaderTimeout::LoaderTimeout() : errors::Error("timeout", "decoder timed out") {}

StereoAudio load_audio_stereo(const std::filesystem::path& path, const std::optional<std::filesystem::path>& ffmpeg,
                              int max_seconds) {
  if (max_seconds < 0) throw std::invalid_argument("max_seconds must not be negative");

  std::string decoder = ffmpeg ? ffmpeg->string() : std::string();
  if (decoder.empty()) decoder = pcmgate::find_ffmpeg().value_or("");
  if (decoder.empty()) throw LoaderError("ffmpeg_unavailable");

  const long long request_seconds = static_cast<long long>(max_seconds) + 1;
  std::vector<std::string> argv{decoder, "-v", "error", "-nostdin"};
  for (auto& a : pcmgate::decoder_input_arguments(path)) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-t", std::to_string(request_seconds), "-ac", "2", "-ar", std::to_string(SAMPLE_RATE),
                           "-f", "f32le", "pipe:1"});

  subprocess::Options options;
  options.timeout = pcmgate::decoder_timeout(std::chrono::seconds(LOADER_TIMEOUT_SECONDS));
  // The whole output is held before it is checked; reserving it up front
  // keeps the buffer from being regrown (and briefly held twice). Untouched
  // reserved pages cost no memory.
  options.stdout_reserve = static_cast<std::size_t>(
      std::min<long long>(request_seconds * SAMPLE_RATE * static_cast<long long>(kBytesPerFrame), 1LL << 28));

  // A start failure (subprocess::SpawnError) reaches the caller unchanged.
  subprocess::Result result = subprocess::run(argv, options);
  if (result.timed_out) throw LoaderTimeout();
  if (result.exit_code != 0 || result.out.empty() || result.out.size() % kBytesPerFrame != 0) {
    throw LoaderError("ffmpeg_decode_failed");
  }

  const std::size_t decoded = result.out.size() / kBytesPerFrame;
  const std::size_t limit = static_cast<std::size_t>(max_seconds) * SAMPLE_RATE;
  const std::size_t rows = std::min(decoded, limit);
  StereoAudio audio;
  audio.samples.resize(static_cast<Eigen::Index>(rows), 2);
  pcmgate::prefer_huge_pages(audio.samples.data(), rows * kBytesPerFrame);
  if (rows > 0) std::memcpy(audio.samples.data(), result.out.data(), rows * kBytesPerFrame);
  audio.truncated = decoded > limit;
  return audio;
}

}  // namespace zelto_energy_v5
