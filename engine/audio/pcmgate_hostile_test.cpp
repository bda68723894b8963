// Files named like songs that are not songs: lists that would make the
// decoder read other files, pipes and devices that never end, and a large
// file of zeros. Every loader must end quickly with its documented failure.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "audio/pcmgate.hpp"
#include "key/zelto_key_v6.hpp"
#include "tags/tag_reader.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t kZeroFileBytes = 300ull << 20;

// What a loader did with a file: "ok" or "none" when it returned, else the
// kind of the error it threw.
std::string outcome(const std::function<bool()>& load) {
  try {
    return load() ? "ok" : "none";
  } catch (const pcmgate::PcmgateError& e) {
    return e.kind();
  } catch (const zelto_key_v6::KeyV6Unavailable& e) {
    return e.kind();
  } catch (const tagreader::TagReadError& e) {
    return e.code();
  }
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = tmp_.path();
    // A real song the lists point at: decoding it would mean the list worked.
    std::vector<float> tone(5 * pcmgate::FFMPEG_SAMPLE_RATE);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(0.06 * i));
    const fs::path secret = dir / "secret.wav";
    audio_fixtures::write_float_wav(secret, tone, pcmgate::FFMPEG_SAMPLE_RATE);
    audio_fixtures::write_file(dir / "concat.mp3", "ffconcat version 1.0\nfile 'secret.wav'\n");
    const std::string hls_head = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:5.0,\n";
    audio_fixtures::write_file(dir / "hls_relative.mp3", hls_head + "secret.wav\n#EXT-X-ENDLIST\n");
    audio_fixtures::write_file(dir / "hls_absolute.mp3", hls_head + secret.string() + "\n#EXT-X-ENDLIST\n");
    audio_fixtures::write_file(dir / "hls_file_url.mp3", hls_head + "file://" + secret.string() + "\n#EXT-X-ENDLIST\n");
    ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero_device.mp3");
    // Sparse: no disk space is used and creating it is instant.
    audio_fixtures::write_file(dir / "zeros.mp3", "");
    fs::resize_file(dir / "zeros.mp3", kZeroFileBytes);
  }

  audio_fixtures::TempDir tmp_;
};

TEST_F(HostileFiles, EveryLoaderEndsQuicklyWithItsDocumentedFailure) {
  // A decoder that hangs shows as a time-out within the test's bound, not as
  // a two-minute wait.
  pcmgate::ScopedDecoderTimeout timeout(20s);
  using Loader = std::function<bool(const fs::path&)>;
  struct Row {
    const char* loader;
    Loader load;
    std::string expected;  // for every hostile file
  };
  const Row rows[] = {
      {"load_audio", [](const fs::path& f) { return !pcmgate::load_audio(f).samples.empty(); },
       std::string(pcmgate::kFfmpegDecodeFailed)},
      {"load_rhythm_audio", [](const fs::path& f) { return !pcmgate::load_rhythm_audio(f).samples.empty(); },
       std::string(pcmgate::kFfmpegDecodeFailed)},
      {"load_energy_audio", [](const fs::path& f) { return pcmgate::load_energy_audio(f).samples.rows() > 0; },
       std::string(pcmgate::kFfmpegDecodeFailed)},
      {"load_key_segments", [](const fs::path& f) { return pcmgate::load_key_segments(f).has_value(); }, "none"},
      {"stream_length_seconds", [](const fs::path& f) { return pcmgate::stream_length_seconds(f).has_value(); },
       "none"},
      {"decode_full_track", [](const fs::path& f) { return !zelto_key_v6::decode_full_track(f).empty(); },
       std::string(zelto_key_v6::kDurationUnavailable)},
  };
  const char* files[] = {"concat.mp3",   "hls_relative.mp3", "hls_absolute.mp3", "hls_file_url.mp3",
                         "fifo.mp3",     "zero_device.mp3",  "zeros.mp3"};
  // The song itself loads: the failures below come from the lists.
  EXPECT_EQ(outcome([&] { return !pcmgate::load_audio(tmp_.path() / "secret.wav").samples.empty(); }), "ok");
  for (const auto& row : rows) {
    for (const char* name : files) {
      SCOPED_TRACE(std::string(row.loader) + " on " + name);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(outcome([&] { return row.load(tmp_.path() / name); }), row.expected);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
}

TEST_F(HostileFiles, TagReaderNeverOpensPipesOrDevicesAndBoundsItsSearch) {
  struct Row {
    const char* file;
    std::string expected;
  };
  const Row rows[] = {
      {"concat.mp3", "none"},        {"hls_relative.mp3", "none"}, {"fifo.mp3", "unreadable"},
      {"zero_device.mp3", "unreadable"}, {"zeros.mp3", "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { return tagreader::read_file(tmp_.path() / row.file, {.read_length = true}).has_value(); }),
              row.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A download pre-filled with zeros: real MP3 frames, then 300 MB of
  // nothing. Its tags are read; its length is unknown.
  const fs::path song = audio_fixtures::make_audio(audio_fixtures::Container::mp3, audio_fixtures::sine(440.0, 3.0));
  const fs::path partial = audio_fixtures::copy_to(song, tmp_.path(), "partial.mp3");
  fs::resize_file(partial, kZeroFileBytes);
  const auto start = std::chrono::steady_clock::now();
  const auto tags = tagreader::read_file(partial, {.read_length = true});
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->format, tagreader::Format::mpeg);
  EXPECT_EQ(tags->length_seconds, std::nullopt);
  EXPECT_EQ(pcmgate::stream_length_seconds(partial), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The song itself still has its length.
  ASSERT_TRUE(pcmgate::stream_length_seconds(song).has_value());
  EXPECT_NEAR(*pcmgate::stream_length_seconds(song), 3.0, 0.1);
}

}  // namespace
