// Test-time audio fixtures and decoder fakes, shared by every group's tests.
//
// Audio files are generated with the system's `ffmpeg` from lavfi sources
// (sine, aevalsrc clicks, anoisesrc) in the six container families the
// product accepts, and cached by content under the temporary folder, so that
// many test processes share one encode. Typical use:
//
//   using namespace audio_fixtures;
//   auto wav = make_audio(Container::wav, sine(440.0, 30.0));
//   auto mp3 = make_audio(Container::mp3, clicks(120.0, 20.0), {.channels = 2});
//
// For decoder failures: a fake decoder is a shell script named "ffmpeg" in
// a folder of its own, put first on PATH with ScopedEnv:
//
//   TempDir dir;
//   auto bin = fake_decoder(dir.path(), "exec sleep 30");
//   ScopedEnv path("PATH", bin.string());
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace audio_fixtures {

// ---- Containers --------------------------------------------------------------

enum class Container { mp3, wav, aiff, flac, m4a, ogg };

inline constexpr std::array<Container, 6> kAllContainers{Container::mp3, Container::wav, Container::aiff,
                                                          Container::flac, Container::m4a, Container::ogg};

// File extension without the dot: "mp3", "wav", "aiff", "flac", "m4a", "ogg".
std::string_view extension(Container c);

// Encoder arguments for the container (codec and bit rate), e.g.
// {"-c:a", "libmp3lame", "-b:a", "192k"} for MP3.
std::vector<std::string> encoder_arguments(Container c);

// ---- lavfi sources (the text after "-f lavfi -i") -----------------------------------

// A sine tone: "sine=frequency=...:sample_rate=...:duration=...".
std::string sine(double frequency_hz, double seconds, int sample_rate = 44100);

// Clicks at first_click + k * 60 / bpm (aevalsrc): a 50 ms burst of 1 kHz and
// 80 Hz decaying from full height at the click instant; silence before the first.
std::string clicks(double bpm, double seconds, int sample_rate = 44100, double first_click = 0.0);

// Noise ("white", "pink", "brown", ...) at the given amplitude with a fixed seed.
std::string noise(double seconds, int sample_rate = 44100, double amplitude = 0.5, std::string_view color = "white");

// Silence (aevalsrc=0).
std::string silence(double seconds, int sample_rate = 44100);

// Any aevalsrc expression of time `t` for `seconds`.
std::string expression(std::string_view expr, double seconds, int sample_rate = 44100);

// A short piece of music for journeys through the programs: a bass pulse at
// `bpm` under a held minor triad whose root lies `semitones` above A (110 Hz),
// so tempo, key and energy can all be measured from it.
std::string pulse_and_minor_chord(double bpm, int semitones, double seconds);

// ---- Generating files ------------------------------------------------------------

struct AudioOptions {
  int channels = 1;          // output channels (a mono source is duplicated)
  int sample_rate = 0;       // output rate; 0 keeps the source's
  std::string stem = "fixture";  // file name before the extension
};

// Encodes `lavfi_source` into the container and returns the file. Cached by
// content (source, container, options, decoder version) in the fixture cache
// folder; the returned file must not be changed. Throws std::runtime_error
// with the decoder's message when the encode fails.
std::filesystem::path make_audio(Container c, const std::string& lavfi_source, const AudioOptions& options = {});

// Copies a (cached) fixture to `dir / name`, for tests that change, truncate
// or rename the file.
std::filesystem::path copy_to(const std::filesystem::path& file, const std::filesystem::path& dir,
                              const std::string& name);

// Fixture cache folder: $ZELTO_FIXTURE_CACHE, else <temp>/zelto-audio-fixtures-<uid>.
std::filesystem::path cache_dir();

// The real decoder executable (found on PATH when the test process started).
std::string real_ffmpeg();

// ---- Files and environment -------------------------------------------------------------

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, removes) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `text` to a file (binary, replacing it).
void write_file(const std::filesystem::path& file, std::string_view text);

// Writes samples as raw little-endian 32-bit floats.
void write_f32le(const std::filesystem::path& file, std::span<const float> samples);

// Writes a WAV file of 32-bit float samples (interleaved frames) exactly as
// given, NaN and infinities included: fixtures whose decoded samples are known.
void write_float_wav(const std::filesystem::path& file, std::span<const float> interleaved, int sample_rate,
                     int channels = 1);

// Writes an executable "#!/bin/sh" script with `body`.
std::filesystem::path write_script(const std::filesystem::path& file, std::string_view body);

// Creates `dir / "bin" / "ffmpeg"` as a script with `body` and returns the
// folder `dir / "bin"` (to put on PATH). The script's own PATH is the
// system's (/usr/bin:/bin), so it may call sleep, head, printf. Inside the body, "$REAL_FFMPEG" is
// the real decoder and "$ARGS_FILE" a file beside the script to record
// arguments into (one per line: printf '%s\n' "$@" > "$ARGS_FILE").
std::filesystem::path fake_decoder(const std::filesystem::path& dir, std::string_view body);

// Counts the decoder's runs while it lives: a script named "ffmpeg", first
// on PATH, logs each start and runs the real decoder with the same arguments.
class DecoderRunCounter {
 public:
  DecoderRunCounter();
  int runs() const;

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// A temporary folder whose fake decoder is the only one on PATH while the
// object lives; install() replaces the script.
class FakeDecoderOnPath {
 public:
  // Writes `body` as the decoder script and returns its folder.
  std::filesystem::path install(std::string_view body);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// The arguments a fake decoder recorded in $ARGS_FILE (one per line).
std::vector<std::string> recorded_arguments(const std::filesystem::path& bin_dir);

// A fake decoder body that records its arguments, then runs the real decoder.
std::string recording_passthrough_body();

// ---- Processes ---------------------------------------------------------------

// True while any member of process group `pgid` still runs (zombies do not
// count). Waits up to `grace_ms` for killed members to be reaped.
bool process_group_alive(pid_t pgid, int grace_ms = 2000);

// Reads a process id that a script wrote to a file; -1 when absent.
pid_t read_pid(const std::filesystem::path& file);

}  // namespace audio_fixtures
