/*
 * Builds lavfi source text, encodes it to audio files with ffmpeg, and sets up temporary folders
 * and fake decoders for tests. make_audio hashes the source and its options into a cache name and
 * encodes only when no such file exists. Fake decoders work through PATH: a script goes into a bin
 * folder, which a ScopedEnv puts on PATH until destroyed. The real decoder's path is looked up
 * once per process, so it must be resolved before PATH changes.
 */
#include "testutil/audio_fixtures.hpp"

#include <cmath>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"

namespace audio_fixtures {

namespace fs = std::filesystem;

namespace {

std::string num(double x) {
  // Plain decimal text that ffmpeg's option parser reads (no exponent).
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

// The pid separates processes, the atomic counter separates threads and calls within one, and the
// random number covers a pid that the system hands out again.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
}

// Part of the cache key, so a different ffmpeg version does not reuse these files. A run that
// throws gives "unknown".
std::string decoder_version() {
  static const std::string version = [] {
    try {
      auto r = subprocess::run({real_ffmpeg(), "-version"});
      return r.out.substr(0, r.out.find('\n'));
    } catch (const std::exception&) {
      return std::string("unknown");
    }
  }();
  return version;
}

}  // namespace

// ---- Containers ----

std::string_view extension(Container c) {
  switch (c) {
    case Container::mp3: return "mp3";
    case Container::wav: return "wav";
    case Container::aiff: return "aiff";
    case Container::flac: return "flac";
    case Container::m4a: return "m4a";
    case Container::ogg: return "ogg";
  }
  throw std::invalid_argument("unknown container");
}

std::vector<std::string> encoder_arguments(Container c) {
  switch (c) {
    case Container::mp3: return {"-c:a", "libmp3lame", "-b:a", "192k"};
    case Container::wav: return {"-c:a", "pcm_s16le"};
    case Container::aiff: return {"-c:a", "pcm_s16be"};
    case Container::flac: return {"-c:a", "flac"};
    case Container::m4a: return {"-c:a", "aac", "-b:a", "160k"};
    case Container::ogg: return {"-c:a", "libvorbis", "-q:a", "4"};
  }
  throw std::invalid_argument("unknown container");
}

// ---- Sources ----

std::string sine(double frequency_hz, double seconds, int sample_rate) {
  return "sine=frequency=" + num(frequency_hz) + ":sample_rate=" + std::to_string(sample_rate) +
         ":duration=" + num(seconds);
}

// The single quotes keep commas inside expr from ending the filter in ffmpeg's parser, so expr
// itself must hold no single quote.
std::string expression(std::string_view expr, double seconds, int sample_rate) {
  return "aevalsrc=exprs='" + std::string(expr) + "':s=" + std::to_string(sample_rate) + ":d=" + num(seconds);
}

std::string pulse_and_minor_chord(double bpm, int semitones, double seconds) {
  // Equal temperament: 3 semitones give 110 * 2^(3/12) = 130.81 Hz. The third and fifth below lie
  // 3 and 7 semitones above this root.
  const double root = 110.0 * std::pow(2.0, semitones / 12.0);
  return expression("0.8*sin(2*PI*55*t)*exp(-16*mod(t," + num(60.0 / bpm) + "))+0.12*(sin(2*PI*" + num(root) +
                        "*t)+sin(2*PI*" + num(root * std::pow(2.0, 3.0 / 12.0)) + "*t)+sin(2*PI*" +
                        num(root * std::pow(2.0, 7.0 / 12.0)) + "*t))",
                    seconds);
}

std::string clicks(double bpm, double seconds, int sample_rate, double first_click) {
  // m = time since the latest click; a 50 ms burst of 1 kHz and 80 Hz decaying
  // from full height at the click instant, nothing before the first click.
  const std::string period = num(60.0 / bpm);
  const std::string m = "mod(t-" + num(first_click) + "," + period + ")";
  // With first_click 0.25 at 120 BPM, t = 0.76 gives m = 0.01 and an envelope of exp(-1). The PI/2
  // makes the 80 Hz part a cosine, so the burst starts at 0.45 instead of zero.
  const std::string expr = "gte(t," + num(first_click) + ")*lt(" + m + ",0.05)*exp(-100*" + m +
                           ")*0.45*(sin(2*PI*1000*" + m + ")+sin(2*PI*80*" + m + "+PI/2))";
  return expression(expr, seconds, sample_rate);
}

std::string noise(double seconds, int sample_rate, double amplitude, std::string_view color) {
  return "anoisesrc=d=" + num(seconds) + ":r=" + std::to_string(sample_rate) + ":a=" + num(amplitude) +
         ":c=" + std::string(color) + ":s=7";
}

std::string silence(double seconds, int sample_rate) { return expression("0", seconds, sample_rate); }

// ---- Files ----

fs::path cache_dir() {
  if (auto dir = textfmt::env("ZELTO_FIXTURE_CACHE"); dir && !dir->empty()) return fs::path(*dir);
  return fs::temp_directory_path() / ("zelto-audio-fixtures-" + std::to_string(::getuid()));
}

std::string real_ffmpeg() {
  static const std::string path = [] {
    if (auto found = pcmgate::find_ffmpeg()) return *found;
    return std::string("/usr/bin/ffmpeg");
  }();
  return path;
}

fs::path make_audio(Container c, const std::string& lavfi_source, const AudioOptions& options) {
  const std::string ext(extension(c));
  // The stem is not hashed but stands in the file name, so two stems give two files for the same
  // sound.
  const std::string key = lavfi_source + "|" + ext + "|" + std::to_string(options.channels) + "|" +
                          std::to_string(options.sample_rate) + "|" + decoder_version();
  const fs::path dir = cache_dir();
  fs::create_directories(dir);
  const fs::path target = dir / (options.stem + "-" + digest::sha256_hex(key).substr(0, 20) + "." + ext);
  if (fs::exists(target)) return target;

  // Encode under a private name, then move into place: concurrent test
  // processes never see a partial file.
  const fs::path partial = dir / (".partial-" + unique_suffix() + "." + ext);
  std::vector<std::string> argv{real_ffmpeg(), "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", lavfi_source,
                                "-ac", std::to_string(options.channels)};
  if (options.sample_rate > 0) argv.insert(argv.end(), {"-ar", std::to_string(options.sample_rate)});
  for (auto& a : encoder_arguments(c)) argv.push_back(std::move(a));
  argv.push_back(partial.string());
  subprocess::Options run_options;
  run_options.timeout = std::chrono::minutes(5);
  auto result = subprocess::run(argv, run_options);
  if (!result.ok()) {
    // The non-throwing remove keeps a cleanup failure from hiding the encode error; the partial
    // file may not exist at all.
    std::error_code ec;
    fs::remove(partial, ec);
    throw std::runtime_error("fixture encode failed (" + lavfi_source + " -> " + ext + "): " + result.err);
  }
  fs::rename(partial, target);
  return target;
}

fs::path copy_to(const fs::path& file, const fs::path& dir, const std::string& name) {
  const fs::path out = dir / name;
  fs::copy_file(file, out, fs::copy_options::overwrite_existing);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  return out;
}

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("zelto-test-" + unique_suffix());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Pin the real decoder before a test hides it.
  if (name_ == "PATH") (void)real_ffmpeg();
  // No value here means the variable was unset, and the destructor then unsets it again instead of
  // leaving it empty. Overrides of one name must end in reverse order, since each restores what it
  // found.
  previous_ = textfmt::env(name_.c_str());
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_f32le(const fs::path& file, std::span<const float> samples) {
  write_file(file, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()));
}

void write_float_wav(const fs::path& file, std::span<const float> interleaved, int sample_rate, int channels) {
  auto u32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size_bytes());
  std::string wav = "RIFF";
  // Bytes after this field: "WAVE" 4, fmt chunk 8 + 18, fact chunk 8 + 4, data header 8, then the
  // samples. Two mono samples give 4 + 26 + 12 + 8 + 8 = 58, in a file of 66 bytes.
  u32(wav, 4 + 26 + 12 + 8 + data_bytes);
  wav += "WAVEfmt ";
  u32(wav, 18);
  u16(wav, 3);  // IEEE float
  u16(wav, static_cast<std::uint16_t>(channels));
  u32(wav, static_cast<std::uint32_t>(sample_rate));
  u32(wav, static_cast<std::uint32_t>(sample_rate * channels * 4));
  u16(wav, static_cast<std::uint16_t>(channels * 4));
  u16(wav, 32);
  u16(wav, 0);
  wav += "fact";
  u32(wav, 4);
  // Counts frames, not floats: 6 floats in 2 channels are 3 frames. channels must not be 0.
  u32(wav, static_cast<std::uint32_t>(interleaved.size() / static_cast<std::size_t>(channels)));
  wav += "data";
  u32(wav, data_bytes);
  wav.append(reinterpret_cast<const char*>(interleaved.data()), interleaved.size_bytes());
  write_file(file, wav);
}

fs::path write_script(const fs::path& file, std::string_view body) {
  write_file(file, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  return file;
}

fs::path fake_decoder(const fs::path& dir, std::string_view body) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The script sets a system PATH because the caller's may hold nothing but this bin folder.
  // REAL_FFMPEG names the decoder found earlier, so running it does not depend on PATH. Both
  // values sit in single quotes, so neither path may contain one.
  const std::string prelude = "PATH=/usr/local/bin:/usr/bin:/bin\nexport PATH\nREAL_FFMPEG='" + real_ffmpeg() + "'\nARGS_FILE='" + (bin / "args.txt").string() + "'\n";
  write_script(bin / "ffmpeg", prelude + std::string(body));
  return bin;
}

// exec replaces the shell, so the real decoder keeps the script's pid and its exit status reaches
// the caller. path_ is declared after dir_ and is destroyed first, so PATH is restored before the
// folder goes.
DecoderRunCounter::DecoderRunCounter() {
  const fs::path bin = fake_decoder(dir_.path(), "echo run >> \"$ARGS_FILE.runs\"\nexec \"$REAL_FFMPEG\" \"$@\"\n");
  path_.emplace("PATH", bin.string() + ":" + textfmt::env("PATH").value_or(""));
}

int DecoderRunCounter::runs() const {
  // Before the first run this file is missing, the loop reads nothing and the count is 0.
  std::ifstream in(dir_.path() / "bin" / "args.txt.runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

fs::path FakeDecoderOnPath::install(std::string_view body) {
  const fs::path bin = fake_decoder(dir_.path(), body);
  // Ends the earlier override first, so the new one saves the test's own PATH and not the previous
  // bin folder.
  path_.reset();
  path_.emplace("PATH", bin.string());
  return bin;
}

std::vector<std::string> recorded_arguments(const fs::path& bin_dir) {
  std::ifstream in(bin_dir / "args.txt");
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

// The script's own path ($0) is written first, so the arguments start at index 1 of
// recorded_arguments. The single > keeps only the latest run.
std::string recording_passthrough_body() {
  return "printf '%s\\n' \"$0\" \"$@\" > \"$ARGS_FILE\"\nexec \"$REAL_FFMPEG\" \"$@\"";
}

// ---- Processes ----

namespace {

int live_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last one is
    // taken: "42 (a) b) S 1 40" leaves "S 1 40", giving group 40.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

}  // namespace

bool process_group_alive(pid_t pgid, int grace_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (true) {
    // Checked before the deadline, so a grace of 0 still looks once.
    if (live_members(pgid) == 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = -1;
  // Text that is not a number would set pid to 0, which kill() takes as the caller's own group.
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

}  // namespace audio_fixtures
