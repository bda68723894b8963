/*
 * Tests how audio files become 22,050 Hz float samples through an external ffmpeg process, how
 * failures become error kinds, and where leading silence ends. Real encoded files check lengths,
 * levels and channels, while shell scripts standing in for ffmpeg on PATH check argument lists,
 * broken output, exit codes and time-outs. Loaders look the decoder up on PATH, so tests steer
 * them through scoped changes of PATH, of the time-out and of the stream-length reader, which must
 * outlive the calls they affect. PATH and the working directory belong to the whole process, so a
 * test that changes them has to put them back.
 */
#include "audio/pcmgate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace audio_fixtures;
using namespace std::chrono_literals;

// Samples per second of decoded audio, 22,050. Expected sizes are written as seconds times this,
// so 90 * kSr is 1,984,500 samples of mono or rows of stereo.
constexpr std::size_t kSr = pcmgate::FFMPEG_SAMPLE_RATE;

// Runs `fn` and returns the kind of the PcmgateError it throws ("" if none).
template <class Fn>
std::string kind_of(Fn&& fn) {
  // Only PcmgateError is caught here. Any other exception leaves the helper and fails the calling
  // test, so a loader that leaks a foreign error type cannot pass as an empty kind.
  try {
    fn();
  } catch (const pcmgate::PcmgateError& e) {
    // These two checks run for each error that passes through the helper, so the tests that use it
    // also hold the loaders to the rule that the text is the bare kind.
    EXPECT_EQ(e.cause(), nullptr) << "a PcmgateError never carries a cause";
    EXPECT_EQ(std::string(e.what()), e.kind());
    return e.kind();
  }
  return "";
}

// Root mean square level. The sum is kept in double because adding hundreds of thousands of small
// squares in float would lose precision, and empty input gives 0 instead of dividing by zero.
double rms(std::span<const float> x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// ---------------------------------------------------------------------------
// Error kinds and classification

TEST(PcmgateErrors, TableAndKindText) {
  ASSERT_EQ(pcmgate::DECODE_ERROR_CLASSES.size(), 7u);
  EXPECT_EQ(pcmgate::DECODE_ERROR_CLASSES[0].kind, "ffmpeg_timeout");
  EXPECT_EQ(pcmgate::DECODE_ERROR_CLASSES[2].kind, "pcmgate_unavailable");
  EXPECT_EQ(pcmgate::decode_error_class("ffmpeg_empty_audio"), "corrupt_media");
  // Text that is not a listed kind has no class in the table, even though the words "decode
  // failed" inside a longer message are enough for the classifier tested below.
  EXPECT_EQ(pcmgate::decode_error_class("decode failed"), std::nullopt);
  pcmgate::PcmgateError e("ffmpeg_timeout");
  EXPECT_STREQ(e.what(), "ffmpeg_timeout");
  EXPECT_EQ(e.cause(), nullptr);
}

// Checks the order of the decisions: an exact kind is looked up first, then the message is
// searched without regard to case, and what matches nothing is "generic". "timed out; unsupported
// codec" holds terms of two classes and must come out as "timeout", so the time-out terms have to
// be tried before the unsupported ones.
TEST(PcmgateErrors, ClassifiesAnyError) {
  struct Case {
    // Held as exception_ptr so that one table can mix PcmgateError, standard exceptions and a
    // thrown int, which has no message to search.
    std::exception_ptr error;
    const char* expected;
  };
  auto pe = [](const char* k) { return std::make_exception_ptr(pcmgate::PcmgateError(k)); };
  auto re = [](const char* m) { return std::make_exception_ptr(std::runtime_error(m)); };
  const Case cases[] = {
      {pe("ffmpeg_empty_audio"), "corrupt_media"},
      {pe("pcmgate_unavailable"), "decoder_missing"},
      {pe("ffmpeg_unavailable"), "decoder_missing"},
      {pe("ffmpeg_timeout"), "timeout"},
      {pe("ffmpeg_invalid_audio"), "corrupt_media"},
      {pe("audio_file_missing"), "missing"},
      // Not a kind: falls through to the term lists.
      {pe("stream decode failed here"), "corrupt_media"},
      {pe("something else"), "generic"},
      {re("Process TIMED OUT after 5 s"), "timeout"},
      {re("Format not recognised by reader"), "unsupported"},
      {re("this is not a valid mp3 file"), "unsupported"},
      {re("input is not a valid."), "generic"},
      {re("backend says the file is corrupt"), "unsupported"},
      {re("timed out; unsupported codec"), "timeout"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                                 "/music/a.mp3")),
       "generic"},
      {re("NoBackendError"), "unsupported"},
      {re("Invalid Audio frame"), "corrupt_media"},
      // Full Unicode lower-casing: "TİMEOUT" lower-cases to "ti̇meout", not "timeout".
      {re("T\xC4\xB0MEOUT"), "generic"},
      {std::make_exception_ptr(42), "generic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcmgate::classify_decode_error(c.error, ".mp3"), c.expected);
  }
  // The overload that takes the exception itself, without a file extension, must agree with the
  // exception_ptr form.
  EXPECT_EQ(pcmgate::classify_decode_error(pcmgate::PcmgateError("ffmpeg_timeout")), "timeout");
}

// ---------------------------------------------------------------------------
// Decoder location

TEST(FindFfmpeg, CandidatesFollowThePlatformRules) {
  using V = std::vector<std::string>;
  // The relative entry "rel" and the empty entry are dropped, and "/b/" gains no second slash.
  // Order is kept because the first usable candidate wins.
  EXPECT_EQ(pcmgate::ffmpeg_candidates("rel:/a:/b/::/c/", false), (V{"/a/ffmpeg", "/b/ffmpeg", "/c/ffmpeg"}));
  EXPECT_EQ(pcmgate::ffmpeg_candidates("", false), V{});
  EXPECT_EQ(pcmgate::ffmpeg_candidates(":::", false), V{});
  // Windows entries are split at semicolons and need a drive with a separator, or a network share.
  // "\rootonly" has no drive and "C:drive" depends on that drive's current folder, so both are
  // dropped. "D:/x/" keeps its own slash, while "C:\Tools" is joined with a backslash.
  EXPECT_EQ(pcmgate::ffmpeg_candidates(R"(bin;C:\Tools;D:/x/;\\srv\share;\rootonly;C:drive)", true),
            (V{R"(C:\Tools\ffmpeg.exe)", "D:/x/ffmpeg.exe", R"(\\srv\share\ffmpeg.exe)"}));
  EXPECT_EQ(pcmgate::ffmpeg_candidates("/usr/bin;C:\\x", true), (V{"C:\\x\\ffmpeg.exe"}));
}

class FindFfmpegOnPath : public ::testing::Test {
 protected:
  TempDir dir;
  // Returns the path exactly as joined, so a name with a trailing slash gives a path whose text
  // ends in that slash. The trailing-separator case below depends on this.
  fs::path make_dir(const std::string& name) {
    fs::create_directories(dir.path() / name);
    return dir.path() / name;
  }
};

// Puts a decoy before the good entry for each reason to skip one: a relative entry, a folder with
// the right name and a file without execute permission. The entry `second` must win, and `third`
// shows that the search stops at the first match.
TEST_F(FindFfmpegOnPath, FirstAbsoluteEntryWithAnExecutableFileWins) {
  const fs::path rel_host = make_dir("cwd");
  fs::create_directories(rel_host / "relbin");
  write_script(rel_host / "relbin" / "ffmpeg", "exit 0");
  write_script(rel_host / "ffmpeg", "exit 0");  // in the working directory
  const fs::path folder = make_dir("folder");
  fs::create_directories(folder / "ffmpeg");  // a folder named ffmpeg
  const fs::path noexec = make_dir("noexec");
  write_file(noexec / "ffmpeg", "#!/bin/sh\n");
  // Replaces the whole permission set, so no execute bit is left for the owner, the group or
  // others. The name and file type are right, and only the missing permission rules this entry
  // out.
  fs::permissions(noexec / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path second = make_dir("second");
  write_script(second / "ffmpeg", "exit 0");
  const fs::path third = make_dir("third/");
  write_script(third / "ffmpeg", "exit 0");
  const fs::path link_dir = make_dir("link");
  fs::create_symlink(second / "ffmpeg", link_dir / "ffmpeg");

  const fs::path old_cwd = fs::current_path();
  // From here on a relative lookup could succeed, since both ./ffmpeg and relbin/ffmpeg exist and
  // are executable. Without this step the relative entries would fail for the trivial reason that
  // nothing is there.
  fs::current_path(rel_host);
  {
    ScopedEnv path("PATH", "relbin:" + folder.string() + ":" + noexec.string() + ":" + second.string() + ":" +
                               third.string());
    EXPECT_EQ(pcmgate::find_ffmpeg(), (second / "ffmpeg").string());
  }
  {
    // Entry kept as written: a trailing separator is not doubled; links followed.
    ScopedEnv path("PATH", third.string() + "/:" + second.string());
    // `third` already ends in a slash and PATH adds another, so the entry ends in two. Both stay
    // in the result and no third one is added.
    EXPECT_EQ(pcmgate::find_ffmpeg(), third.string() + "/ffmpeg");
    ScopedEnv path2("PATH", link_dir.string());
    // The link passes as an executable file, but the returned path is the link's own and not that
    // of its target in `second`.
    EXPECT_EQ(pcmgate::find_ffmpeg(), (link_dir / "ffmpeg").string());
  }
  // Four forms of PATH without an absolute entry: relative ones only, empty, separators only, and
  // no value at all. An empty entry traditionally means the current folder to a shell, and there
  // is an ffmpeg in it here, so a lookup that followed that custom would fail this loop.
  for (std::optional<std::string> value : {std::optional<std::string>("relbin:."), std::optional<std::string>(""),
                                           std::optional<std::string>(":::"), std::optional<std::string>()}) {
    ScopedEnv path("PATH", value);
    EXPECT_EQ(pcmgate::find_ffmpeg(), std::nullopt) << value.value_or("(unset)");
  }
  // Restored by hand, as no guard object does it. The checks since the change are EXPECTs, which
  // carry on after a failure; an ASSERT would return early and leave later tests in this folder.
  fs::current_path(old_cwd);
}

TEST_F(FindFfmpegOnPath, WindowsRulesLookForTheExeName) {
  const fs::path bin = make_dir("bin");
  write_script(bin / "ffmpeg", "exit 0");
  ScopedEnv path("PATH", bin.string());
  // Shows that the entry works under the host's own rules, so the empty result below comes from
  // the platform override alone.
  EXPECT_TRUE(pcmgate::find_ffmpeg().has_value());
  platform::ScopedOverride win("win32");
  EXPECT_EQ(pcmgate::find_ffmpeg(), std::nullopt);  // "/..." is no absolute Windows entry
}

// ---------------------------------------------------------------------------
// Real decodes

TEST(DecodeRealFiles, EveryContainerFamilyDecodesToMono22050) {
  // The input is stereo, so each pass covers the mix down to one channel as well as the
  // container's own decoder.
  for (Container c : kAllContainers) {
    SCOPED_TRACE(std::string(extension(c)));
    const fs::path file = make_audio(c, sine(440.0, 30.0), {.channels = 2, .stem = "sine30"});
    const pcmgate::MonoAudio audio = pcmgate::load_audio(file);
    EXPECT_EQ(audio.sample_rate, 22050);
    // 30 s = 661,500 samples; lossy codecs add or drop a few priming samples.
    EXPECT_NEAR(static_cast<double>(audio.samples.size()), 661500.0, 3000.0);
    // The lavfi sine has amplitude 1/8: RMS 0.0884.
    EXPECT_NEAR(rms(audio.samples), 0.125 / std::sqrt(2.0), 0.01);
    // Stops the test before the next line reads an optional that holds nothing.
    ASSERT_EQ(pcmgate::stream_length_seconds(file).has_value(), true);
    EXPECT_NEAR(*pcmgate::stream_length_seconds(file), 30.0, 0.1);
  }
}

TEST(DecodeRealFiles, StandardDecodeStopsAtNinetySeconds) {
  // The source already has the decoder's output rate, so no resampling blurs the ends and the
  // lengths can be compared exactly instead of within a tolerance.
  const fs::path file = make_audio(Container::wav, sine(220.0, 180.0, 22050), {.stem = "sine180"});
  const auto audio = pcmgate::load_audio(file);
  EXPECT_EQ(audio.samples.size(), 90 * kSr);  // 1,984,500
  const auto rhythm = pcmgate::load_rhythm_audio(file);
  // The same 180 s file comes back whole, because this loader's limit is 900 s and not 90 s.
  // `complete` is true for the same reason.
  EXPECT_EQ(rhythm.samples.size(), 180 * kSr);
  EXPECT_TRUE(rhythm.complete);
  // Same decoder, same samples.
  EXPECT_TRUE(std::equal(audio.samples.begin(), audio.samples.end(), rhythm.samples.begin()));
}

TEST(DecodeRealFiles, EnergyDecodeKeepsBothChannels) {
  // Left: 440 Hz sine, right: silence.
  const fs::path file = make_audio(Container::flac, expression("0.5*sin(2*PI*440*t)|0", 12.0, 22050),
                                   {.channels = 2, .stem = "left-only"});
  // Sound on one side only makes a mix or a swap of channels visible: a swap would put the peak in
  // column 1, and a mix would leave something there.
  const auto energy = pcmgate::load_energy_audio(file);
  EXPECT_EQ(energy.sample_rate, 22050);
  EXPECT_FALSE(energy.truncated);
  ASSERT_EQ(energy.samples.rows(), static_cast<Eigen::Index>(12 * kSr));
  EXPECT_NEAR(energy.samples.col(0).cwiseAbs().maxCoeff(), 0.5, 0.01);
  // Exact zero is a fair demand because FLAC is lossless and the file already has the output rate,
  // so silence on the right stays silence.
  EXPECT_EQ(energy.samples.col(1).cwiseAbs().maxCoeff(), 0.0f);
}

// ---------------------------------------------------------------------------
// One decoder run for the mono and the stereo decode of a track

bool same_stereo(const zelto_energy_v5::StereoMatrix& a, const zelto_energy_v5::StereoMatrix& b) {
  // The row counts are compared first because std::equal takes its length from `a` alone and would
  // read past the end of a shorter `b`. Values must match exactly, so even a tiny difference in
  // level counts as different.
  return a.rows() == b.rows() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// Takes reference samples with separate runs first, then repeats the loads inside a
// ScopedSharedDecode and expects equal samples from fewer decoder runs. The references must come
// before the scope, or they would be products of the sharing they are meant to check.
TEST(SharedDecode, OneRunGivesExactlyTheSamplesOfTheSeparateDecodes) {
  // Different content per channel, several codecs, rates and layouts.
  const std::string two_channels = "0.4*sin(2*PI*220*t)+0.1*sin(2*PI*3100*t)|0.3*sin(2*PI*330*t)*exp(-3*mod(t,0.5))";
  const fs::path files[] = {
      make_audio(Container::mp3, expression(two_channels, 14.0), {.channels = 2, .stem = "shared-mp3"}),
      make_audio(Container::flac, expression(two_channels, 14.0, 48000), {.channels = 2, .stem = "shared-flac48"}),
      make_audio(Container::m4a, expression(two_channels, 14.0), {.channels = 2, .stem = "shared-m4a"}),
      make_audio(Container::ogg, expression(two_channels, 14.0), {.channels = 2, .stem = "shared-ogg"}),
      make_audio(Container::wav, sine(440.0, 14.0, 22050), {.channels = 1, .stem = "shared-mono-wav"}),
  };
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const pcmgate::RhythmAudio whole = pcmgate::load_rhythm_audio(file);
    const pcmgate::MonoAudio head = pcmgate::load_audio(file);
    const pcmgate::EnergyAudio stereo = pcmgate::load_energy_audio(file);
    // Without this, two empty results would compare as equal and the checks below would prove
    // nothing.
    ASSERT_GT(stereo.samples.rows(), 0);
    {
      // Counts from its own construction: the second block starts again at zero although the first
      // one ended at two.
      DecoderRunCounter runs;
      pcmgate::ScopedSharedDecode shared(file);
      const pcmgate::RhythmAudio shared_whole = pcmgate::load_rhythm_audio(file);
      const pcmgate::EnergyAudio shared_stereo = pcmgate::load_energy_audio(file);
      // The mono load starts the single run and the stereo load takes its samples from it, so two
      // loads cost one run.
      EXPECT_EQ(runs.runs(), 1);
      EXPECT_EQ(shared_whole.samples, whole.samples);
      EXPECT_EQ(shared_whole.complete, whole.complete);
      EXPECT_TRUE(same_stereo(shared_stereo.samples, stereo.samples));
      EXPECT_EQ(shared_stereo.truncated, stereo.truncated);
      // The stereo samples are handed over once; another call decodes anew.
      EXPECT_TRUE(same_stereo(pcmgate::load_energy_audio(file).samples, stereo.samples));
      // The repeated stereo load found nothing left to hand over and cost the second run.
      EXPECT_EQ(runs.runs(), 2);
    }
    {
      // The standard decode shares its run the same way.
      DecoderRunCounter runs;
      pcmgate::ScopedSharedDecode shared(file);
      EXPECT_EQ(pcmgate::load_audio(file).samples, head.samples);
      EXPECT_TRUE(same_stereo(pcmgate::load_energy_audio(file).samples, stereo.samples));
      EXPECT_EQ(runs.runs(), 1);
    }
  }
}

// Counts the runs to show what the scope leaves alone. Another thread, another file in mono and
// another file in stereo make three, and one more stereo load of that file makes four.
TEST(SharedDecode, OnlyTheScopesFileAndThreadShareARun) {
  const fs::path a = make_audio(Container::wav, sine(440.0, 9.0), {.channels = 2, .stem = "shared-a"});
  const fs::path b = make_audio(Container::wav, sine(660.0, 9.0), {.channels = 2, .stem = "shared-b"});
  DecoderRunCounter runs;
  pcmgate::ScopedSharedDecode shared(a);
  // Joined at once, so its run is counted before the next load starts and two loads never overlap.
  std::thread([&] { (void)pcmgate::load_rhythm_audio(a); }).join();  // another thread: a plain run
  (void)pcmgate::load_rhythm_audio(b);                                // another file: a plain run
  const auto stereo_b = pcmgate::load_energy_audio(b);                // not shared: its own run
  EXPECT_EQ(runs.runs(), 3);
  EXPECT_TRUE(same_stereo(stereo_b.samples, pcmgate::load_energy_audio(b).samples));
  EXPECT_EQ(runs.runs(), 4);
  (void)pcmgate::load_rhythm_audio(a);
  (void)pcmgate::load_energy_audio(a);
  // Both loads of `a` together add one run to the four before. The earlier loads on another thread
  // and of another file therefore did not use up or end the scope.
  EXPECT_EQ(runs.runs(), 5);
}

// The decoder of the run-time layout, which the desktop puts first on the
// engine's PATH: found there, and the same samples and refusals as the
// system's decoder for the engine's own runs.
TEST(ShippedDecoder, FoundFirstOnPathAndDecodesLikeTheSystemDecoder) {
  const char* source = std::getenv("ZELTO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path tools = fs::path(source) / "resources" / "tools" / "ffmpeg";
  ASSERT_TRUE(fs::is_regular_file(tools / "ffmpeg")) << "scripts/setup.sh builds the decoder at " << tools;
  const std::optional<std::string> system = pcmgate::find_ffmpeg();
  ASSERT_TRUE(system.has_value());
  // If PATH already led to the shipped decoder, both sides of the comparison would come from the
  // same program and could not differ.
  ASSERT_NE(fs::path(*system).parent_path(), tools) << "the test's own PATH must reach the system's decoder";

  const std::string two_channels = "0.4*sin(2*PI*220*t)*exp(-3*mod(t,0.5))+0.1*sin(2*PI*3100*t)|0.3*sin(2*PI*330*t)";
  const fs::path mp3 = make_audio(Container::mp3, expression(two_channels, 6.0), {.channels = 2, .stem = "shipped"});
  const fs::path m4a = make_audio(Container::m4a, expression(two_channels, 6.0, 48000), {.channels = 2, .stem = "shipped"});
  TempDir dir;
  const fs::path text = dir.path() / "notes.flac";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a decoder reads it.
  std::ofstream(text) << "not audio\n";

  struct Decodes {
    std::vector<float> mono;
    zelto_energy_v5::StereoMatrix stereo;
  };
  // Loads mono first and stereo second within one scope, so each decoder is tested with the
  // two-output run and not just with plain ones.
  auto decode = [](const fs::path& file) {
    pcmgate::ScopedSharedDecode shared(file);
    Decodes d;
    d.mono = pcmgate::load_rhythm_audio(file).samples;
    d.stereo = pcmgate::load_energy_audio(file).samples;
    return d;
  };
  // Must come before PATH changes, since each load uses the decoder that is found at that moment.
  // The order, MP3 then M4A, has to match `files` below, as the results are paired by index.
  const Decodes by_system[] = {decode(mp3), decode(m4a)};

  // The old PATH is copied into the new string before the variable is set. It stays behind the
  // tools folder, so the shipped decoder comes first while other programs can still be found.
  ScopedEnv path("PATH", tools.string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(pcmgate::find_ffmpeg(), (tools / "ffmpeg").string());
  const fs::path files[] = {mp3, m4a};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const Decodes shipped = decode(files[i]);
    // The tracks last 6 s, about 132,300 samples. Asking for more than 110,250 leaves room for
    // codec padding and rules out a match between two empty or badly cut results.
    ASSERT_GT(shipped.mono.size(), 5 * kSr);
    EXPECT_EQ(shipped.mono, by_system[i].mono);
    EXPECT_TRUE(same_stereo(shipped.stereo, by_system[i].stereo));
  }
  // The decoder found on PATH is still the shipped one here, so its refusal of a text file has to
  // give the usual kind.
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(text); }), "ffmpeg_decode_failed");
  // No file at the path, nor at a path through a file: missing, not damaged.
  for (const fs::path& gone : {dir.path() / "gone.mp3", text / "x.mp3"}) {
    EXPECT_EQ(kind_of([&] { pcmgate::load_audio(gone); }), "audio_file_missing") << gone;
  }
}

// ---------------------------------------------------------------------------
// Argument lists, time-outs and failure classes, with fake and real decoders

class DecoderRuns : public ::testing::Test {
 protected:
  // Lets a test swap the ffmpeg that the loaders find. Tests that never call install still decode
  // with the real program, as the checks on cut and non-finite files do.
  FakeDecoderOnPath decoder;
  const TempDir dir;

  // Makes `body` the script that runs as ffmpeg and returns its folder, where the recorded
  // argument files also appear. A later call replaces the script, so one test can go through
  // several behaviours.
  fs::path install(std::string_view body) { return decoder.install(body); }
  // Gives the loaders a path that exists, since a missing file has an error kind of its own.
  // Scripts that write their own output ignore the content; a real decoder has to refuse it.
  fs::path text_file(const std::string& name) {
    write_file(dir.path() / name, "this is a text file, not audio\n");
    return dir.path() / name;
  }
  // 12 s of audio with one non-finite sample: a mono WAV holding a NaN and a
  // stereo WAV holding an infinity.
  std::pair<fs::path, fs::path> non_finite_files() {
    // Both files already have the output rate, so the odd value reaches the loader without a
    // resampler spreading it. Index 5000 lies 0.23 s into the mono file; in the interleaved stereo
    // file, 7001 is the right channel of frame 3500.
    std::vector<float> mono(12 * kSr, 0.1f);
    mono[5000] = std::numeric_limits<float>::quiet_NaN();
    write_float_wav(dir.path() / "nan.wav", mono, 22050);
    std::vector<float> stereo(2 * 12 * kSr, 0.1f);
    stereo[7001] = std::numeric_limits<float>::infinity();
    write_float_wav(dir.path() / "inf.wav", stereo, 22050, 2);
    return {dir.path() / "nan.wav", dir.path() / "inf.wav"};
  }
};

// A fake decoder body writing `bytes` zero bytes (then `tail`, shell text).
std::string zeros(std::size_t bytes, std::string_view tail = "") {
  // Four zero bytes make one float of value 0, so callers pass samples times 4, or frames times 8
  // for stereo. The tail runs after the bytes are out, so "exit 1" gives complete output with a
  // failure status.
  return "head -c " + std::to_string(bytes) + " /dev/zero\n" + std::string(tail);
}

TEST_F(DecoderRuns, ArgumentListsAreExactAndSafe) {
  const fs::path wav = make_audio(Container::wav, sine(440.0, 3.0), {.stem = "args"});
  // To ffmpeg, a name that starts with "concat:" asks for its concat protocol, so this file is
  // readable only if the loader passes a path that begins differently.
  const fs::path local = copy_to(wav, dir.path(), "concat:trick.wav");
  // This script notes its arguments and then hands them to the real decoder, so one load checks
  // both the list and a true result.
  const fs::path bin = install(recording_passthrough_body());
  const std::string ffmpeg = (bin / "ffmpeg").string();

  // A relative path becomes absolute: the decoder never reads it as a protocol.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto audio = pcmgate::load_audio("concat:trick.wav");
  fs::current_path(old_cwd);
  EXPECT_EQ(audio.samples.size(), 3 * kSr);
  // The list is compared whole and in order. The whitelists stand before "-i" because ffmpeg
  // applies options to the input or output that follows them.
  const std::vector<std::string> expected{ffmpeg, "-v", "error", "-nostdin",
                                          "-threads", "1", "-format_whitelist", std::string(pcmgate::DECODER_FORMAT_WHITELIST),
                                          "-protocol_whitelist", "file,pipe", "-i", local.string(), "-t", "90", "-ac", "1", "-ar", "22050", "-f",
                                          "f32le", "pipe:1"};
  EXPECT_EQ(recorded_arguments(bin), expected);

  (void)pcmgate::load_rhythm_audio(local);
  auto rhythm_args = expected;
  // Index 13 is the value after "-t". Asking for 0.1 s more than the 900 s limit lets the loader
  // see that a track goes on: at 22,050 Hz the surplus is up to 2,205 samples.
  rhythm_args[13] = "900.1";
  EXPECT_EQ(recorded_arguments(bin), rhythm_args);

  (void)pcmgate::load_energy_audio(local);
  auto stereo_args = expected;
  // The stereo list differs only in its length, one second past the limit, and in index 15, the
  // channel count after "-ac".
  stereo_args[13] = "901";
  stereo_args[15] = "2";
  EXPECT_EQ(recorded_arguments(bin), stereo_args);
}

TEST_F(DecoderRuns, SharedRunAddsTheStereoOutputToTheMonoList) {
  const fs::path wav = make_audio(Container::wav, sine(440.0, 3.0), {.channels = 2, .stem = "shared-args"});
  const fs::path bin = install(recording_passthrough_body());
  // The scope must exist before the mono load, because that load starts the run and decides
  // whether a second output is added.
  pcmgate::ScopedSharedDecode shared(wav);
  (void)pcmgate::load_rhythm_audio(wav);
  // Length, channel count, rate and format appear twice, since ffmpeg's output options count only
  // for the next output. Mono goes to standard output and stereo to file descriptor 3.
  const std::vector<std::string> expected{(bin / "ffmpeg").string(), "-v", "error", "-nostdin",
                                          "-threads", "1", "-format_whitelist", std::string(pcmgate::DECODER_FORMAT_WHITELIST),
                                          "-protocol_whitelist", "file,pipe", "-i", wav.string(),
                                          "-t", "900.1", "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1",
                                          "-t", "901", "-ac", "2", "-ar", "22050", "-f", "f32le", "pipe:3"};
  EXPECT_EQ(recorded_arguments(bin), expected);
  // The rows come from the run recorded above: 3 s give 66,150 of them.
  EXPECT_EQ(pcmgate::load_energy_audio(wav).samples.rows(), static_cast<Eigen::Index>(3 * kSr));
}

// The shared run keeps its outputs as the pipe delivers them: pieces that
// end inside a sample or a frame still give exactly the decoder's samples.
TEST_F(DecoderRuns, SharedRunKeepsOutputsThatArriveInUnevenPieces) {
  std::vector<float> mono(3 * kSr), stereo(2 * 3 * kSr);
  // Mono values are zero or positive and repeat after 1,000; stereo values are zero or negative
  // and repeat after 777. Mixed-up outputs, a lost byte or a shift by one sample would therefore
  // break the comparison.
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i % 1000) / 1000.0f;
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = -static_cast<float>(i % 777) / 777.0f;
  auto write_raw = [&](const fs::path& p, const std::vector<float>& v) {
    write_file(p, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
  };
  write_raw(dir.path() / "mono.raw", mono);
  write_raw(dir.path() / "stereo.raw", stereo);
  // The first pieces end one byte into a value: 10,001 bytes are 2,500 mono samples and a byte,
  // and 7,777 bytes are 972 stereo frames of 8 bytes and a byte. The reader has to keep that byte
  // until the rest arrives. tail counts from 1, so +10002 starts right after it.
  const std::string m = (dir.path() / "mono.raw").string(), st = (dir.path() / "stereo.raw").string();
  // 10,001 and 7,777 bytes first, a pause, then the rest: the reader gets
  // the first pieces alone.
  install("head -c 10001 '" + m + "'; head -c 7777 '" + st + "' >&3; sleep 0.2\n" +
          "tail -c +10002 '" + m + "'; tail -c +7778 '" + st + "' >&3\n");
  const fs::path file = text_file("pieces.wav");
  pcmgate::ScopedSharedDecode shared(file);
  const auto rhythm = pcmgate::load_rhythm_audio(file);
  EXPECT_EQ(rhythm.samples, mono);
  const auto energy = pcmgate::load_energy_audio(file);
  ASSERT_EQ(energy.samples.rows(), static_cast<Eigen::Index>(3 * kSr));
  EXPECT_FALSE(energy.truncated);
  // The matrix stores left and right in turn, row by row, so its raw data can be compared directly
  // with the interleaved input.
  EXPECT_TRUE(std::equal(stereo.begin(), stereo.end(), energy.samples.data()));
}

TEST_F(DecoderRuns, FailedSharedRunFallsBackToTheSeparateRuns) {
  // A decoder that fails whenever it is given a second output.
  install("for a in \"$@\"; do [ \"$a\" = pipe:3 ] && exit 1; done\nexec \"$REAL_FFMPEG\" \"$@\"\n");
  const fs::path wav = make_audio(Container::wav, sine(440.0, 5.0), {.channels = 2, .stem = "shared-fallback"});
  pcmgate::ScopedSharedDecode shared(wav);
  // The script refuses any list that names pipe:3, so these 110,250 samples can only come from a
  // run with a single output. The caller sees no error from the failed attempt.
  EXPECT_EQ(pcmgate::load_rhythm_audio(wav).samples.size(), 5 * kSr);
  EXPECT_EQ(pcmgate::load_energy_audio(wav).samples.rows(), static_cast<Eigen::Index>(5 * kSr));
}

// Notes the kinds from separate runs, then expects the same kinds inside a scope, so sharing
// cannot change what a caller is told about a bad file.
TEST_F(DecoderRuns, ErrorKindsAreTheSameWithASharedRun) {
  const auto files = non_finite_files();
  const fs::path nan_mono = files.first, inf_stereo = files.second;
  const fs::path empty = dir.path() / "empty.wav";
  write_float_wav(empty, {}, 22050);
  const fs::path text = text_file("notes.mp3");
  install("exec \"$REAL_FFMPEG\" \"$@\"\n");
  for (const fs::path& f : {nan_mono, inf_stereo, empty, text}) {
    SCOPED_TRACE(f.filename().string());
    const std::string rhythm = kind_of([&] { pcmgate::load_rhythm_audio(f); });
    const std::string energy = kind_of([&] { pcmgate::load_energy_audio(f); });
    // Makes sure the stereo load really fails for each file; two empty kinds would also be equal
    // further down.
    EXPECT_NE(energy, "");
    // Created after the reference loads and inside the loop, so those stay separate runs and each
    // file gets a scope of its own.
    pcmgate::ScopedSharedDecode shared(f);
    EXPECT_EQ(kind_of([&] { pcmgate::load_rhythm_audio(f); }), rhythm);
    EXPECT_EQ(kind_of([&] { pcmgate::load_energy_audio(f); }), energy);
  }
}

TEST_F(DecoderRuns, NoDecoderOnPathIsDecoderMissingEverywhere) {
  const fs::path wav = make_audio(Container::wav, sine(440.0, 10.0), {.stem = "nodecoder"});
  fs::create_directories(dir.path() / "empty");
  ScopedEnv p("PATH", (dir.path() / "empty").string());
  // Key excerpts need a usable length before any decoder is looked up. With 30 s given here,
  // load_key_segments gets as far as the missing decoder instead of returning nothing.
  pcmgate::ScopedStreamLengthReader reader([](const fs::path&) { return std::optional<double>(30.0); });
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(wav); }), "ffmpeg_unavailable");
  EXPECT_EQ(kind_of([&] { pcmgate::load_rhythm_audio(wav); }), "ffmpeg_unavailable");
  EXPECT_EQ(kind_of([&] { pcmgate::load_energy_audio(wav); }), "ffmpeg_unavailable");
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(wav); }), "ffmpeg_unavailable");
  // Catches by the base type to show that the classifier still finds the kind behind a
  // std::exception reference. The first check above already requires this call to throw.
  try {
    pcmgate::load_audio(wav);
  } catch (const std::exception& e) {
    EXPECT_EQ(pcmgate::classify_decode_error(e), "decoder_missing");
  }
}

TEST_F(DecoderRuns, DecoderThatCannotStartIsDecoderMissingOnEveryPath) {
  // An executable file whose interpreter does not exist: found, but the start fails.
  fs::create_directories(dir.path() / "bin");
  // The file exists and may be executed, so the search accepts it. The failure comes only when the
  // system tries to start the interpreter named in its first line.
  write_file(dir.path() / "bin" / "ffmpeg", "#!/nonexistent/interpreter\n");
  fs::permissions(dir.path() / "bin" / "ffmpeg", fs::perms::owner_all, fs::perm_options::replace);
  ScopedEnv p("PATH", (dir.path() / "bin").string());
  pcmgate::ScopedStreamLengthReader reader([](const fs::path&) { return std::optional<double>(30.0); });
  const fs::path file = text_file("a.wav");
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(file); }), "ffmpeg_unavailable");
  EXPECT_EQ(kind_of([&] { pcmgate::load_rhythm_audio(file); }), "ffmpeg_unavailable");
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(file); }), "ffmpeg_unavailable");
  // The stereo loader reports the start failure unchanged; the energy path
  // classes it as a missing decoder, not as corrupt media.
  EXPECT_THROW(zelto_energy_v5::load_audio_stereo(file), subprocess::SpawnError);
  // The same SpawnError as above, now turned into the kind that tells the user the decoder is at
  // fault and not the song.
  EXPECT_EQ(kind_of([&] { pcmgate::load_energy_audio(file); }), "ffmpeg_unavailable");
}

TEST_F(DecoderRuns, RealFailuresAreCorruptMedia) {
  const fs::path text = text_file("notes.mp3");
  // A truncated file: the head of a FLAC.
  const fs::path flac = make_audio(Container::flac, noise(20.0), {.stem = "truncsrc"});
  const fs::path truncated = copy_to(flac, dir.path(), "cut.flac");
  // 3,000 bytes keep the start of the FLAC file, so it still looks like audio but breaks off
  // early, unlike the text file, which is never recognised.
  fs::resize_file(truncated, 3000);
  // A WAV without samples: the decoder succeeds and writes nothing.
  const fs::path empty = dir.path() / "empty.wav";
  write_float_wav(empty, {}, 22050);

  // The mono decodes share one decoder run; the stereo path has its own.
  for (const fs::path& f : {text, truncated}) {
    SCOPED_TRACE(f.filename().string());
    try {
      pcmgate::load_audio(f);
      // Without this line, a load that succeeded would skip the catch block and the test would
      // pass without checking anything.
      ADD_FAILURE() << "decoded";
    } catch (const pcmgate::PcmgateError& e) {
      EXPECT_EQ(e.kind(), "ffmpeg_decode_failed");
      EXPECT_EQ(pcmgate::classify_decode_error(e), "corrupt_media");
    }
    EXPECT_EQ(kind_of([&] { pcmgate::load_energy_audio(f); }), "ffmpeg_decode_failed");
  }
  // The two paths name an empty result differently: mono reports empty audio and stereo a failed
  // decode. Both kinds concern the media, not the decoder.
  EXPECT_EQ(kind_of([&] { pcmgate::load_rhythm_audio(empty); }), "ffmpeg_empty_audio");
  EXPECT_EQ(kind_of([&] { pcmgate::load_energy_audio(empty); }), "ffmpeg_decode_failed");
}

TEST_F(DecoderRuns, NonFiniteSampleIsInvalidAudioOnEveryPath) {
  const auto files = non_finite_files();
  const fs::path nan_mono = files.first, inf_stereo = files.second;
  pcmgate::ScopedStreamLengthReader reader([](const fs::path&) { return std::optional<double>(12.0); });

  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(nan_mono); }), "ffmpeg_invalid_audio");
  EXPECT_EQ(kind_of([&] { pcmgate::load_rhythm_audio(nan_mono); }), "ffmpeg_invalid_audio");
  // With a length of 12 s and excerpts of 10 s, the first excerpt starts at 0 and so includes the
  // NaN at sample 5000.
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(nan_mono, {.segment_seconds = 10.0}); }),
            "ffmpeg_invalid_audio");
  EXPECT_EQ(kind_of([&] { pcmgate::load_energy_audio(inf_stereo); }), "ffmpeg_invalid_audio");
  // The loader itself does not look at the values.
  EXPECT_EQ(zelto_energy_v5::load_audio_stereo(inf_stereo).samples.rows(), static_cast<Eigen::Index>(12 * kSr));
}

TEST_F(DecoderRuns, OutputChecksOfTheMonoPath) {
  const fs::path file = text_file("x.wav");
  // 1,000 good samples arrive, yet the load has to fail: the exit status counts for more than the
  // output.
  install(zeros(4000, "exit 1"));  // samples, then a failure status
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(file); }), "ffmpeg_decode_failed");
  // 4,001 bytes are 1,000 samples and one stray byte. The whole output is refused, even with a
  // success status, instead of being cut to full samples.
  install(zeros(4001));
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(file); }), "ffmpeg_empty_audio");
  install("exit 0");
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(file); }), "ffmpeg_empty_audio");
  install("kill -9 $$");  // death by signal is a failed decode too
  EXPECT_EQ(kind_of([&] { pcmgate::load_audio(file); }), "ffmpeg_decode_failed");
  // The good case for contrast: 400 bytes with status 0 are exactly 100 samples.
  install(zeros(400));
  const auto audio = pcmgate::load_audio(file);
  EXPECT_EQ(audio.samples, std::vector<float>(100, 0.0f));
}

TEST_F(DecoderRuns, RhythmDecodeCoverageFlag) {
  const fs::path file = text_file("long.flac");
  // `samples` is what the fake decoder writes, and `expected` is what the loader keeps. 19,845,000
  // is 900 times 22,050.
  struct Case {
    std::size_t samples;
    std::size_t expected;
    bool complete;
  };
  const Case cases[] = {
      {19845000, 19845000, true},           // exactly 900 s
      {19845000 + 1, 19845000, false},      // a longer track, cut: anything past 900 s
  };
  for (const auto& c : cases) {
    install(zeros(c.samples * 4));
    // In the second case the one sample past the limit is cut off, and its presence alone turns
    // `complete` to false. A track of exactly 900 s stays complete.
    const auto r = pcmgate::load_rhythm_audio(file);
    EXPECT_EQ(r.samples.size(), c.expected);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.sample_rate, 22050);
  }
}

TEST_F(DecoderRuns, EnergyDecodeOfALongTrackIsCut) {
  const fs::path file = text_file("long.flac");
  // 901 s are 19,867,050 frames of 8 bytes. The loader keeps the first 19,845,000, which is 900 s,
  // and marks the result as truncated.
  install(zeros(901 * kSr * 8));  // what the decoder gives for a 16-minute file with "-t 901"
  const auto e = pcmgate::load_energy_audio(file);
  EXPECT_EQ(e.samples.rows(), 19845000);
  EXPECT_EQ(e.samples.cols(), 2);
  EXPECT_TRUE(e.truncated);
}

TEST_F(DecoderRuns, HangingDecoderTimesOutAndLeavesNoProcess) {
  const fs::path file = text_file("hang.mp3");
  // A length of 60 s lets load_key_segments start a decoder. Without it, the text file would have
  // no known length and nothing would hang.
  pcmgate::ScopedStreamLengthReader reader([](const fs::path&) { return std::optional<double>(60.0); });
  pcmgate::ScopedDecoderTimeout timeout(300ms);
  // The script records its process group (its own pid) and leaves a child running.
  const fs::path bin = install("echo $$ > \"$ARGS_FILE.pid\"\nsleep 60 &\nsleep 60\n");
  // ASSERT macros return from the function they stand in, here the lambda, so one loader without a
  // recorded process does not keep the others from being checked.
  auto run_and_check = [&](auto&& fn, const char* what) {
    SCOPED_TRACE(what);
    // Removes the id left by the previous loader, which would otherwise be read again and found
    // dead even if the new process were still running.
    fs::remove(bin / "args.txt.pid");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of(fn), "ffmpeg_timeout");
    // The script sleeps for 60 s, so an end within 10 s shows that it was stopped and did not
    // finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const pid_t pgid = read_pid(bin / "args.txt.pid");
    ASSERT_GT(pgid, 0);
    // The background sleep belongs to the script's group. Killing the script alone would leave
    // that child running, so the whole group has to be gone.
    EXPECT_FALSE(process_group_alive(pgid));
  };
  run_and_check([&] { pcmgate::load_audio(file); }, "load_audio");
  run_and_check([&] { pcmgate::load_rhythm_audio(file); }, "load_rhythm_audio");
  run_and_check([&] { pcmgate::load_energy_audio(file); }, "load_energy_audio");
  run_and_check([&] { pcmgate::load_key_segments(file); }, "load_key_segments");
  // The stereo loader has its own time-out type, and load_energy_audio turns it into
  // "ffmpeg_timeout". The short limit set above applies to it as well.
  EXPECT_THROW(zelto_energy_v5::load_audio_stereo(file), zelto_energy_v5::LoaderTimeout);
}

TEST_F(DecoderRuns, TimeoutDefaultsAndOverride) {
  // The argument is the caller's default and counts only while no override is active. Overrides
  // nest: the inner 10 ms wins, and when it ends the outer 5 s applies again.
  EXPECT_EQ(pcmgate::decoder_timeout(120s), 120s);
  {
    pcmgate::ScopedDecoderTimeout outer(5s);
    {
      pcmgate::ScopedDecoderTimeout inner(10ms);
      EXPECT_EQ(pcmgate::decoder_timeout(120s), 10ms);
    }
    EXPECT_EQ(pcmgate::decoder_timeout(180s), 5s);
  }
  EXPECT_EQ(pcmgate::decoder_timeout(180s), 180s);
}

// ---------------------------------------------------------------------------
// Key excerpts

class KeySegments : public DecoderRuns {
 protected:
  // A fake decoder that appends its "-ss" value to a log and writes `bytes` zero bytes.
  fs::path install_seek_logger(std::size_t bytes) {
    std::error_code ec;
    // The log is appended to, so lines from the previous case must go first. The error code
    // argument keeps this call from throwing.
    fs::remove(decoder.dir() / "bin" / "args.txt.ss", ec);
    // "$5" is the value after "-ss", following "-v", "error", "-nostdin" and "-ss" itself. Each
    // excerpt is a run of its own: the argument file holds the latest run only, while the log
    // gathers the start of each one.
    return install("printf '%s\\n' \"$0\" \"$@\" > \"$ARGS_FILE\"\necho \"$5\" >> \"$ARGS_FILE.ss\"\n" + zeros(bytes));
  }
  static std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The expected starts fit centres at 0.2, 0.5 and 0.8 of the track, less half of the 20 s excerpt,
// held between 0 and length minus 20. For 30 s the centres 6, 15 and 24 give -4, 5 and 14, which
// become 0, 5 and 10. For 20 s all three fall on 0 and merge into one run.
TEST_F(KeySegments, StartsAreCentredClampedRoundedAndMerged) {
  struct Case {
    double duration;
    std::vector<std::string> seeks;
  };
  const Case cases[] = {
      {180.0, {"26.000000", "80.000000", "134.000000"}},
      {30.0, {"0.000000", "5.000000", "10.000000"}},
      {20.0, {"0.000000"}},
      {25.3, {"0.000000", "2.649977", "5.300000"}},  // starts 0, 58,432 (58,432.5 to even), 116,865
      {900.0, {"170.000000", "440.000000", "710.000000"}},
  };
  const fs::path file = text_file("track.mp3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    // 441,000 samples are the full 20 s excerpt, so in this test neither the minimum length nor
    // the cut plays a part.
    const fs::path bin = install_seek_logger(441000 * 4);
    pcmgate::ScopedStreamLengthReader reader([&](const fs::path&) { return std::optional<double>(c.duration); });
    const auto segs = pcmgate::load_key_segments(file);
    ASSERT_TRUE(segs.has_value());
    EXPECT_EQ(segs->sample_rate, 22050);
    EXPECT_EQ(segs->segments.size(), c.seeks.size());
    for (const auto& s : segs->segments) EXPECT_EQ(s.size(), 441000u);
    EXPECT_EQ(lines(bin / "args.txt.ss"), c.seeks);
  }
  // The argument list of one run, exactly.
  const fs::path bin = install_seek_logger(441000 * 4);
  pcmgate::ScopedStreamLengthReader reader([](const fs::path&) { return std::optional<double>(180.0); });
  // With one position there is one run, and its argument list is not overwritten by a later
  // excerpt. Half of 180 s is 90, less 10 gives the start at 80.
  ASSERT_TRUE(pcmgate::load_key_segments(file, {.position_fractions = {0.5}}).has_value());
  // "-ss" stands before "-i", which makes ffmpeg seek in the input instead of decoding and
  // dropping everything before the excerpt.
  const std::vector<std::string> expected{(bin / "ffmpeg").string(), "-v", "error", "-nostdin", "-ss", "80.000000",
                                          "-threads", "1", "-format_whitelist", std::string(pcmgate::DECODER_FORMAT_WHITELIST), "-protocol_whitelist", "file,pipe", "-i", file.string(), "-t", "20.0",
                                          "-ac", "1", "-ar", "22050", "-f", "f32le", "pipe:1"};
  EXPECT_EQ(recorded_arguments(bin), expected);
}

TEST_F(KeySegments, NothingWithoutStartingADecoder) {
  const fs::path file = text_file("track.mp3");
  const fs::path bin = install_seek_logger(441000 * 4);
  struct Case {
    std::optional<double> duration;
    double segment;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Tracks shorter than an excerpt, longer than 900 s, without end or without a known length give
  // no result, and so do an excerpt of 7.5 s and one that is not a number. NaN needs its own cases
  // because each ordered comparison with it is false.
  const Case cases[] = {{15.0, 20.0},   {900.5, 20.0}, {inf, 20.0},         {std::nan(""), 20.0},
                        {60.0, 7.5},    {std::nullopt, 20.0}, {60.0, std::nan("")}};
  for (const auto& c : cases) {
    pcmgate::ScopedStreamLengthReader reader([&](const fs::path&) { return c.duration; });
    EXPECT_EQ(pcmgate::load_key_segments(file, {.segment_seconds = c.segment}), std::nullopt);
  }
  // A reader that throws counts as unreadable.
  pcmgate::ScopedStreamLengthReader throwing([](const fs::path&) -> std::optional<double> {
    throw std::runtime_error("unreadable");
  });
  EXPECT_EQ(pcmgate::load_key_segments(file), std::nullopt);
  // The script writes args.txt whenever it starts, so the missing file shows that the refusals
  // came before any decoder run.
  EXPECT_FALSE(fs::exists(bin / "args.txt"));
}

TEST_F(KeySegments, TagReaderDoesNotRecogniseATextFile) {
  const fs::path bin = install_seek_logger(441000 * 4);
  // No length reader is replaced here, so the real tag reader decides. Both the text file and the
  // missing file give no result instead of an error.
  EXPECT_EQ(pcmgate::load_key_segments(text_file("notes.mp3")), std::nullopt);
  EXPECT_EQ(pcmgate::load_key_segments(dir.path() / "missing.flac"), std::nullopt);
  EXPECT_FALSE(fs::exists(bin / "args.txt"));
}

TEST_F(KeySegments, ExcerptLengthChecks) {
  const fs::path file = text_file("track.mp3");
  pcmgate::ScopedStreamLengthReader reader([](const fs::path&) { return std::optional<double>(120.0); });
  // 7 s of a 20 s excerpt is too little and counts as invalid audio, while 8 s, or 176,400
  // samples, is accepted below although it is also short.
  install(zeros(7 * kSr * 4));  // the real audio ends early
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(file); }), "ffmpeg_invalid_audio");
  install(zeros(8 * kSr * 4));
  EXPECT_TRUE(pcmgate::load_key_segments(file).has_value());
  install(zeros(500000 * 4));  // more than asked for: cut to the excerpt length
  EXPECT_EQ(pcmgate::load_key_segments(file)->segments.at(0).size(), 441000u);
  // A broken last sample and empty output both count as a failed decode here, whereas the mono
  // loaders call the same output empty audio.
  install(zeros(4001));
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(file); }), "ffmpeg_decode_failed");
  install("exit 0");
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(file); }), "ffmpeg_decode_failed");
  // The excerpt has its full length, but the failure status still rejects it, as in the mono path.
  install(zeros(441000 * 4, "exit 1"));
  EXPECT_EQ(kind_of([&] { pcmgate::load_key_segments(file); }), "ffmpeg_decode_failed");
}

TEST(KeySegmentsReal, ExcerptsOfARealTrackInEveryContainer) {
  for (Container c : kAllContainers) {
    SCOPED_TRACE(std::string(extension(c)));
    // At 40 s, the position 0.8 has its centre at 32 s, so the 10 s excerpt runs from 27 to 37 s
    // and stays inside the track without being moved.
    const fs::path file = make_audio(c, sine(330.0, 40.0), {.stem = "key40"});
    // Stream length from the tag reader, then one seeking run near the end.
    const auto segs = pcmgate::load_key_segments(file, {.segment_seconds = 10.0, .position_fractions = {0.8}});
    ASSERT_TRUE(segs.has_value());
    ASSERT_EQ(segs->segments.size(), 1u);
    for (const auto& s : segs->segments) {
      EXPECT_EQ(s.size(), 220500u);
      // The level of a sine with amplitude 1/8, about 0.088. Silence, which a seek past the end or
      // into padding could give, would fail here.
      EXPECT_NEAR(rms(s), 0.125 / std::sqrt(2.0), 0.01);
    }
  }
}

// ---------------------------------------------------------------------------
// Leading silence

TEST(SilenceTrim, WorkedExamples) {
  std::vector<float> y(1323000, 0.0f);
  std::fill(y.begin() + 5 * 22050, y.end(), 0.5f);
  // The sound starts at sample 110,250. The result 108,544 is 212 times 512, and a 2,048-sample
  // frame from there ends at 110,592, just inside the sound. One step of 512 earlier, the frame
  // would end at 110,080 and hold only silence.
  EXPECT_DOUBLE_EQ(pcmgate::silence_trim_start(y, 22050), 108544.0 / 22050.0);

  std::vector<float> late(1389150, 0.0f);
  std::fill(late.begin() + 55 * 22050, late.end(), 0.5f);
  EXPECT_EQ(pcmgate::silence_trim_start(late, 22050), 0.0);  // body of 8.08 s < 10
  // The last argument lowers the least length to keep to 5 s, so the body of 8.08 s now passes.
  // 1,210,880 is 2,365 times 512, again the first such step whose frame reaches the sound, at
  // 1,212,750.
  EXPECT_DOUBLE_EQ(pcmgate::silence_trim_start(late, 22050, 20, 5), 1210880.0 / 22050.0);

  // A body of exactly min_keep_seconds passes: start 108,544, N - start = 10 s.
  std::vector<float> exact(108544 + 220500, 0.0f);
  std::fill(exact.begin() + 5 * 22050, exact.end(), 0.5f);
  EXPECT_DOUBLE_EQ(pcmgate::silence_trim_start(exact, 22050), 108544.0 / 22050.0);
  // One sample less leaves 220,499 after the start, just under 10 s, so nothing is trimmed. The
  // pair fixes the limit as inclusive.
  exact.pop_back();
  EXPECT_EQ(pcmgate::silence_trim_start(exact, 22050), 0.0);
}

TEST(SilenceTrim, UnusableInputGivesZero) {
  const std::vector<float> loud(30 * 22050, 0.3f);
  std::vector<float> with_nan(30 * 22050, 0.0f);
  std::fill(with_nan.begin() + 22050 * 5, with_nan.end(), 0.5f);
  // Placed well after the sound begins at 110,250, so a search that stopped at the first loud
  // frame would miss it. The whole signal has to be checked.
  with_nan[400000] = std::nanf("");
  const std::vector<double> zeros(44100, 0.0);
  const std::vector<float> one_frame(2048, 0.7f);
  EXPECT_EQ(pcmgate::silence_trim_start(loud, 22050), 0.0);
  EXPECT_EQ(pcmgate::silence_trim_start(std::vector<float>{}, 22050), 0.0);
  // One sample short of a 2,048-sample frame, so there is nothing to measure.
  EXPECT_EQ(pcmgate::silence_trim_start(std::vector<float>(2047, 0.5f), 22050), 0.0);
  // Pure silence has no loud part to start from, so it is left whole. This input also covers
  // samples of type double.
  EXPECT_EQ(pcmgate::silence_trim_start(zeros, 22050), 0.0);
  EXPECT_EQ(pcmgate::silence_trim_start(one_frame, 22050, 20, 0), 0.0);
  EXPECT_EQ(pcmgate::silence_trim_start(with_nan, 22050), 0.0);
  // A rate of zero or less cannot turn samples into seconds, so the result is 0 instead of an
  // infinite or negative time.
  EXPECT_EQ(pcmgate::silence_trim_start(loud, 0), 0.0);
  EXPECT_EQ(pcmgate::silence_trim_start(loud, -22050), 0.0);
}

TEST(SilenceTrim, TwoDimensionalInputIsReadRowByRow) {
  // 20 s of (0, 0) rows then 20 s of (0.5, 0.5): flattened, silence ends at
  // sample 2 x 441,000 of a signal read at the given rate.
  Eigen::Matrix<float, Eigen::Dynamic, 2, Eigen::RowMajor> m(40 * 22050, 2);
  m.setZero();
  m.bottomRows(20 * 22050).setConstant(0.5f);
  // Row-major storage makes the raw data run left, right, left, right, so this copy is the
  // row-by-row order that the function has to follow.
  std::vector<float> flat(m.data(), m.data() + m.size());
  EXPECT_DOUBLE_EQ(pcmgate::silence_trim_start(m, 22050), pcmgate::silence_trim_start(flat, 22050));
  // The 882,000 zero values before the sound last 40 s when read as one channel at 22,050 Hz, not
  // the 20 s they cover as stereo. A start above 39 s rules out a reading by frames.
  EXPECT_GT(pcmgate::silence_trim_start(m, 22050), 39.0);
}

}  // namespace
