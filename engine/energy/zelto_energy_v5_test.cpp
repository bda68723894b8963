/*
 * Checks the stereo loader, which has an external ffmpeg decode to raw 32-bit float stereo at
 * 22050 Hz and turns the bytes into rows. The tests put small shell scripts in the decoder's
 * place, so they control its bytes and exit status and can read back its arguments. One stereo
 * frame is 8 bytes, and the byte counts in the scripts follow from that.
 */
#include "energy/zelto_energy_v5.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "audio/pcmgate.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace audio_fixtures;
using zelto_energy_v5::load_audio_stereo;

class StereoLoader : public ::testing::Test {
 protected:
  FakeDecoderOnPath decoder;
  const TempDir dir;

  fs::path install(std::string_view body) { return decoder.install(body); }
  // The content is a dummy, as the scripts used with it emit their own bytes and do not decode the
  // input.
  fs::path some_file() {
    write_file(dir.path() / "in.flac", "x");
    return dir.path() / "in.flac";
  }
  // Returns the code of a LoaderError, or an empty string when nothing is thrown. Other exception
  // types pass through and fail the test.
  static std::string code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const zelto_energy_v5::LoaderError& e) {
      EXPECT_EQ(std::string(e.what()), e.code());  // the bare code text
      return e.code();
    }
    return "";
  }
};

TEST_F(StereoLoader, DecodesARealFileWithTheExactArgumentList) {
  // Left and right differ, so the column order is visible.
  const fs::path wav = make_audio(Container::wav, expression("0.25|-0.5", 30.0, 22050), {.channels = 2, .stem = "lr30"});
  const fs::path bin = install(recording_passthrough_body());
  const auto audio = load_audio_stereo(wav);
  EXPECT_EQ(audio.samples.rows(), 661500);
  EXPECT_FALSE(audio.truncated);
  EXPECT_NEAR(audio.samples(1000, 0), 0.25f, 1e-4);
  EXPECT_NEAR(audio.samples(1000, 1), -0.5f, 1e-4);
  // The default limit asks for 901 s, one more than is kept: the extra second is how the loader
  // learns that a file goes on.
  const std::vector<std::string> expected{(bin / "ffmpeg").string(), "-v", "error", "-nostdin",
                                          "-threads", "1", "-format_whitelist", std::string(pcmgate::DECODER_FORMAT_WHITELIST),
                                          "-protocol_whitelist", "file,pipe", "-i", wav.string(), "-t", "901", "-ac", "2", "-ar", "22050",
                                          "-f", "f32le", "pipe:1"};
  EXPECT_EQ(recorded_arguments(bin), expected);

  // A shorter limit: "-t 11", 10 s kept, the rest reported as cut.
  const auto cut = load_audio_stereo(wav, std::nullopt, 10);
  // Index 13 is the value after "-t" in the list above.
  EXPECT_EQ(recorded_arguments(bin).at(13), "11");
  EXPECT_EQ(cut.samples.rows(), 220500);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.samples.row(4321), audio.samples.row(4321));

  // A limit of 0: "-t 1", no rows, cut for any file with audio.
  const auto none = load_audio_stereo(wav, std::nullopt, 0);
  EXPECT_EQ(recorded_arguments(bin).at(13), "1");
  EXPECT_EQ(none.samples.rows(), 0);
  EXPECT_TRUE(none.truncated);
}

TEST_F(StereoLoader, TruncationFlagAtTheLimit) {
  const fs::path file = some_file();
  // 10 s * 22050 frames * 8 bytes fills the limit exactly; the second script adds one frame, and
  // that alone must set the flag.
  install("head -c $((10 * 22050 * 8)) /dev/zero");
  auto exact = load_audio_stereo(file, std::nullopt, 10);
  EXPECT_EQ(exact.samples.rows(), 220500);
  EXPECT_FALSE(exact.truncated);
  install("head -c $((10 * 22050 * 8 + 8)) /dev/zero");
  auto over = load_audio_stereo(file, std::nullopt, 10);
  EXPECT_EQ(over.samples.rows(), 220500);
  EXPECT_TRUE(over.truncated);
}

TEST_F(StereoLoader, FailuresCarryBareCodes) {
  const fs::path file = some_file();
  // The 100 complete frames must not count when the decoder reports failure.
  install("head -c 800 /dev/zero\nexit 1");
  EXPECT_EQ(code_of([&] { load_audio_stereo(file); }), "ffmpeg_decode_failed");
  // Success without any output is a failure too.
  install("exit 0");
  EXPECT_EQ(code_of([&] { load_audio_stereo(file); }), "ffmpeg_decode_failed");
  install("head -c 12 /dev/zero");  // one and a half frames
  EXPECT_EQ(code_of([&] { load_audio_stereo(file); }), "ffmpeg_decode_failed");
  install("head -c 16 /dev/zero");
  EXPECT_EQ(load_audio_stereo(file).samples.rows(), 2);
  // A negative limit is a caller's mistake, so it has a different exception type and no loader
  // code.
  EXPECT_THROW(load_audio_stereo(file, std::nullopt, -1), std::invalid_argument);
}

TEST_F(StereoLoader, DecoderLookupAndStartFailures) {
  const fs::path file = some_file();
  const fs::path bin = fake_decoder(dir.path(), "echo started > \"$ARGS_FILE\"\nhead -c 16 /dev/zero");
  fs::create_directories(dir.path() / "empty");
  ScopedEnv p("PATH", (dir.path() / "empty").string());
  // No decoder given and none found: nothing is started.
  EXPECT_EQ(code_of([&] { load_audio_stereo(file); }), "ffmpeg_unavailable");
  // An empty path counts as no decoder, not as one that fails to start.
  EXPECT_EQ(code_of([&] { load_audio_stereo(file, fs::path()); }), "ffmpeg_unavailable");
  EXPECT_FALSE(fs::exists(bin / "args.txt"));
  // A decoder given explicitly is used without a search.
  EXPECT_EQ(load_audio_stereo(file, bin / "ffmpeg").samples.rows(), 2);
  // One that cannot be started reports the start failure itself.
  EXPECT_THROW(load_audio_stereo(file, dir.path() / "no-such-decoder"), subprocess::SpawnError);
}

}  // namespace
