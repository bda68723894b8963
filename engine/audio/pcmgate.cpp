/*
 * Turns audio files into float samples through ffmpeg child processes, and measures leading
 * silence. A mono decode finds ffmpeg on PATH, checks the file, builds an argument list, runs the
 * child and validates the raw bytes before handing them out. Failures become PcmgateError kinds,
 * which classify_decode_error maps to broader classes. A thread-local pointer links mono and
 * stereo loads: inside a ScopedSharedDecode, a mono load can fill the state that a later stereo
 * load of the same file empties. The time-out and the stream-length reader are process-wide
 * settings swapped by scope objects, which must end in reverse order of creation.
 */
#include "audio/pcmgate.hpp"

#include "core/hugepages.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <sys/mman.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "tags/tag_reader.hpp"
#include "tempo/zelto_rhythm.hpp"

namespace pcmgate {

// Decoder bytes are copied straight into float storage with no byte swapping, so a big-endian
// build would yield garbage samples.
static_assert(std::endian::native == std::endian::little, "decoder output is read as native little-endian floats");
// EnergyAudio reports FFMPEG_SAMPLE_RATE whatever the stereo loader used, so differing rates would
// mislabel its samples.
static_assert(zelto_energy_v5::SAMPLE_RATE == FFMPEG_SAMPLE_RATE, "the stereo loader must decode at this rate");

namespace {

using std::chrono::milliseconds;

// Largest output buffer reserved ahead of a decode (the longest decode of
// this module is 901 s of stereo, 158,936,400 bytes).
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 28;

// Lower-cases with ICU's root locale, so the result does not depend on the user's language
// settings (Turkish rules, for instance, map "I" to a dotless i and would break the term search).
// Malformed UTF-8 becomes replacement characters instead of failing.
std::string lower_full(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view term) { return text.find(term) != std::string_view::npos; });
}

// The kind table goes first because kind texts are spelled with underscores:
// "ffmpeg_decode_failed" does not contain the search term "decode failed" and would end as
// "generic". For other texts the order of the tests decides: a message holding both "backend" and
// "corrupt" is "unsupported".
std::string classify_text(std::string_view text, const PcmgateError* as_pcmgate) {
  if (as_pcmgate) {
    if (auto cls = decode_error_class(as_pcmgate->what()); cls && !cls->empty()) return std::string(*cls);
  }
  const std::string message = lower_full(text);
  if (message.find("timeout") != std::string::npos || message.find("timed out") != std::string::npos) {
    return "timeout";
  }
  if (contains_any(message, UNSUPPORTED_TERMS)) return "unsupported";
  if (contains_any(message, CORRUPT_MEDIA_TERMS)) return "corrupt_media";
  return "generic";
}

// ---- PATH search ----

bool is_absolute_entry(std::string_view entry, bool windows) {
  if (!windows) return !entry.empty() && entry.front() == '/';
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // "C:\..." (drive and root) or "\\server\share\..." (UNC).
  if (entry.size() >= 3 && std::isalpha(static_cast<unsigned char>(entry[0])) && entry[1] == ':' && sep(entry[2])) {
    return true;
  }
  // A drive without a root ("C:tools") or a single leading separator ("\tools") still depends on
  // the current drive or folder, so both count as relative.
  return entry.size() >= 2 && sep(entry[0]) && sep(entry[1]);
}

bool is_executable_file(const std::string& candidate) {
  struct stat st {};
  // Folders usually carry the execute bit too, so the regular-file test is what keeps a folder
  // named ffmpeg from being chosen. stat follows links, so a link to an executable is accepted.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

// ---- decoder timeout and stream-length reader overrides ----

std::atomic<long long> g_timeout_override_ms{-1};

// Guards g_reader, which may be swapped on one thread while another looks up a length.
std::mutex g_reader_mutex;
StreamLengthReader g_reader;  // empty: TagLib

// ---- decoder runs ----

std::string seconds_text(int seconds) { return std::to_string(seconds); }
std::string seconds_text(double seconds) { return textfmt::format_double(seconds); }

// One sample at 22,050 Hz lasts about 45 microseconds, so six decimals are fine enough to tell
// neighbouring samples apart: start 661,501 gives "30.000045".
std::string six_decimals(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", seconds);
  return buf;
}

// Position matters to ffmpeg: options before "-i" apply to the input, those after it to the next
// output. So before_input can carry a seek, while "-t" here limits what is written. The result is
// headerless f32le on standard output, which is why callers can check it only by byte count and
// sample values.
std::vector<std::string> mono_arguments(const std::string& ffmpeg_path, const std::filesystem::path& file,
                                        const std::vector<std::string>& before_input, const std::string& limit_text) {
  std::vector<std::string> argv{ffmpeg_path, "-v", "error", "-nostdin"};
  argv.insert(argv.end(), before_input.begin(), before_input.end());
  for (auto& a : decoder_input_arguments(file)) argv.push_back(std::move(a));
  for (const char* a : {"-t"}) argv.emplace_back(a);
  argv.push_back(limit_text);
  for (const char* a : {"-ac", "1", "-ar"}) argv.emplace_back(a);
  argv.push_back(std::to_string(FFMPEG_SAMPLE_RATE));
  for (const char* a : {"-f", "f32le", "pipe:1"}) argv.emplace_back(a);
  return argv;
}

std::size_t reserve_for(double seconds, int channels) {
  // Rounds up with at least a second to spare so that a full-length decode need not grow its
  // buffer: 90 s mono gives 91 x 22,050 x 4 = 8,026,200 bytes, against 7,938,000 really needed.
  const double bytes = std::ceil(seconds + 1.0) * FFMPEG_SAMPLE_RATE * 4.0 * channels;
  // Written as a negation so that NaN is caught as well as zero and negative sizes; converting
  // either NaN or a negative number to size_t would be undefined.
  if (!(bytes > 0)) return 0;
  return static_cast<std::size_t>(std::min(bytes, static_cast<double>(kMaxReserveBytes)));
}

// One decoder child with this module's time-out. A failed start is
// "ffmpeg_unavailable", a time-out "ffmpeg_timeout", a non-zero exit status
// (or a death by signal) "ffmpeg_decode_failed". The error output is never
// looked at and goes no further.
std::string run_decoder(const std::vector<std::string>& argv, std::size_t reserve) {
  subprocess::Options options;
  options.timeout = decoder_timeout(std::chrono::seconds(FFMPEG_PROCESS_TIMEOUT_SECONDS));
  options.stdout_reserve = reserve;
  subprocess::Result result;
  try {
    result = subprocess::run(argv, options);
  } catch (const subprocess::SpawnError&) {
    throw PcmgateError(kFfmpegUnavailable);
  }
  // Tested before the exit status, so that a timed-out child is reported as a time-out whatever
  // status it ended with.
  if (result.timed_out) throw PcmgateError(kFfmpegTimeout);
  if (result.exit_code != 0) throw PcmgateError(kFfmpegDecodeFailed);
  return std::move(result.out);
}

bool all_finite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

// Key for comparing paths as text: "/music/a/../b.flac" and "/music/b.flac" match. Links are not
// resolved, so a link and its target count as two files and simply get separate decodes. If the
// absolute path can't be formed, the path as given is used.
std::string same_file_key(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  return (ec ? file : abs).lexically_normal().string();
}

}  // namespace

// What one ScopedSharedDecode holds: its file, whether its shared run was
// tried, and the stereo decode (or the error kind it gives) until taken.
struct ScopedSharedDecode::State {
  std::string file;
  bool tried = false;
  // At most one of stereo and stereo_error is set. Both are empty before the shared run, after a
  // failed one and once the result has been taken.
  std::optional<EnergyAudio> stereo = std::nullopt;
  std::optional<std::string> stereo_error = std::nullopt;
};

namespace {

// The innermost live scope of this thread, or null. It does not own the state: ScopedSharedDecode
// allocates and deletes it, so a scope must end on the thread that created it.
thread_local ScopedSharedDecode::State* t_shared = nullptr;

// Raw f32le bytes written straight into float storage as the decoder's
// pipe delivers them (a piece may end inside a sample), so a shared run
// keeps one copy of each decode instead of a byte buffer and a copy of it.
class MonoCollector {
 public:
  explicit MonoCollector(std::size_t reserve_bytes) {
    samples_.reserve(reserve_bytes / sizeof(float));
    hugepages::prefer(samples_.data(), samples_.capacity() * sizeof(float));
  }
  void add(std::string_view piece) {
    const std::size_t end = bytes_ + piece.size();
    // Rounds up to whole floats so that a split sample has room. A first piece of 6 bytes makes 2
    // floats; a next piece of 2 bytes keeps 2 and fills the last half. The cast below goes through
    // char because bytes_ may point inside a float.
    samples_.resize((end + sizeof(float) - 1) / sizeof(float));
    std::memcpy(reinterpret_cast<char*>(samples_.data()) + bytes_, piece.data(), piece.size());
    bytes_ = end;
  }
  std::size_t bytes() const { return bytes_; }
  std::vector<float> take() { return std::move(samples_); }

 private:
  std::vector<float> samples_;
  std::size_t bytes_ = 0;
};

// The stereo output: the first `limit_rows` frames are kept in the matrix
// the energy analysis reads; the rest is only counted.
class StereoCollector {
 public:
  explicit StereoCollector(std::size_t limit_rows) : samples_(static_cast<Eigen::Index>(limit_rows), 2) {
    hugepages::prefer(samples_.data(), room());
  }
  void add(std::string_view piece) {
    // Once the matrix is full, nothing more is copied, but bytes_ keeps growing below. keep_stereo
    // needs that full count to see that the track ran past the limit and whether the output ended
    // on a whole frame.
    const std::size_t take = bytes_ < room() ? std::min(room() - bytes_, piece.size()) : 0;
    if (take > 0) std::memcpy(reinterpret_cast<char*>(samples_.data()) + bytes_, piece.data(), take);
    bytes_ += piece.size();
  }
  std::size_t bytes() const { return bytes_; }
  zelto_energy_v5::StereoMatrix& samples() { return samples_; }

 private:
  std::size_t room() const { return static_cast<std::size_t>(samples_.size()) * sizeof(float); }
  zelto_energy_v5::StereoMatrix samples_;
  std::size_t bytes_ = 0;
};

// The stereo half of a shared run, checked as load_energy_audio checks the
// stereo loader's output.
void keep_stereo(ScopedSharedDecode::State& state, StereoCollector& stereo) {
  constexpr std::size_t frame_bytes = 2 * sizeof(float);
  if (stereo.bytes() == 0 || stereo.bytes() % frame_bytes != 0) {
    state.stereo_error = std::string(kFfmpegDecodeFailed);
    return;
  }
  const std::size_t decoded = stereo.bytes() / frame_bytes;
  const auto limit = static_cast<std::size_t>(stereo.samples().rows());
  // A short track fills only the first rows and the remainder of the matrix was never written, so
  // the check and the resize below must stay within this count. With 19,845,000 rows of room, 901
  // s decodes to 19,867,050 frames: all rows are kept and truncated becomes true.
  const std::size_t rows = std::min(decoded, limit);
  if (!all_finite(std::span<const float>(stereo.samples().data(), rows * 2))) {
    state.stereo_error = std::string(kFfmpegInvalidAudio);
    return;
  }
  EnergyAudio audio;
  // Fewer rows of a row-major matrix keep its first frames in place.
  stereo.samples().conservativeResize(static_cast<Eigen::Index>(rows), 2);
  audio.samples = std::move(stereo.samples());
  audio.truncated = decoded > limit;
  state.stereo = std::move(audio);
}

// The mono decode with the stereo decode as the run's second output (on
// descriptor 3). No value when the run fails in any way or its mono output
// is unusable: the caller then decodes as usual and reports what that gives.
std::optional<MonoAudio> shared_run(ScopedSharedDecode::State& state, const std::filesystem::path& file_path,
                                    const std::string& ffmpeg_path, double limit, const std::string& limit_text) {
  // The mono decode's own list, then the stereo loader's output options and
  // its output on descriptor 3.
  std::vector<std::string> argv = mono_arguments(ffmpeg_path, file_path, {}, limit_text);
  // One second beyond the limit, so that a longer track delivers more frames than the collector
  // holds and can be recognised as truncated.
  const int stereo_seconds = zelto_energy_v5::DEFAULT_MAX_SECONDS + 1;
  for (std::string a : {std::string("-t"), std::to_string(stereo_seconds), std::string("-ac"), std::string("2"),
                        std::string("-ar"), std::to_string(zelto_energy_v5::SAMPLE_RATE), std::string("-f"),
                        std::string("f32le"), std::string("pipe:3")}) {
    argv.push_back(std::move(a));
  }
  // The sinks below hold references to both collectors, so these must outlive the run.
  MonoCollector mono(reserve_for(limit, 1));
  StereoCollector stereo(static_cast<std::size_t>(zelto_energy_v5::DEFAULT_MAX_SECONDS) *
                         zelto_energy_v5::SAMPLE_RATE);
  subprocess::Options options;
  // The longer of the two runs' time-outs: this run does the work of both.
  options.timeout = decoder_timeout(std::chrono::seconds(zelto_energy_v5::LOADER_TIMEOUT_SECONDS));
  options.stdout_reserve = reserve_for(limit, 1);
  options.extra_output_fd = 3;
  options.extra_reserve = reserve_for(stereo_seconds, 2);
  options.out_sink = [&mono](std::string_view piece) { mono.add(piece); };
  options.extra_sink = [&stereo](std::string_view piece) { stereo.add(piece); };
  subprocess::Result result;
  try {
    result = subprocess::run(argv, options);
  } catch (const subprocess::SpawnError&) {
    return std::nullopt;
  }
  // Nothing has been written to the state yet, so returning here leaves the later stereo load to
  // start its own decoder.
  if (!result.ok() || mono.bytes() == 0 || mono.bytes() % sizeof(float) != 0) return std::nullopt;
  MonoAudio audio;
  audio.samples = mono.take();
  if (audio.samples.empty() || !all_finite(audio.samples)) return std::nullopt;
  // Reached only with a usable mono decode. A bad stereo half does not spoil it: the error kind is
  // stored and thrown by the next load_energy_audio of this file.
  keep_stereo(state, stereo);
  return audio;
}

MonoAudio load_mono(const std::filesystem::path& file_path, const std::string& ffmpeg_path, double limit,
                    const std::string& limit_text) {
  if (const auto why = undecodable_reason(file_path)) throw PcmgateError(*why);
  if (ScopedSharedDecode::State* state = t_shared; state && !state->tried && state->file == same_file_key(file_path)) {
    // Set before the run, so that a failed shared run is not repeated by later mono decodes in the
    // same scope.
    state->tried = true;
    if (auto audio = shared_run(*state, file_path, ffmpeg_path, limit, limit_text)) return std::move(*audio);
  }
  std::string out = run_decoder(mono_arguments(ffmpeg_path, file_path, {}, limit_text), reserve_for(limit, 1));
  // Size is checked before conversion because f32le_samples drops a trailing partial sample, which
  // would hide a cut-off stream.
  if (out.empty() || out.size() % 4 != 0) throw PcmgateError(kFfmpegEmptyAudio);
  MonoAudio audio;
  audio.samples = f32le_samples(out);
  // Frees the byte buffer now, before the scan for non-finite values, since the samples are a
  // second copy of the same size.
  out = std::string();
  if (audio.samples.empty() || !all_finite(audio.samples)) throw PcmgateError(kFfmpegInvalidAudio);
  return audio;
}

std::string require_ffmpeg() {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) throw PcmgateError(kFfmpegUnavailable);
  return *ffmpeg;
}

}  // namespace

// ---- Errors ----

std::optional<std::string_view> decode_error_class(std::string_view kind) {
  for (const auto& entry : DECODE_ERROR_CLASSES) {
    if (entry.kind == kind) return entry.decode_class;
  }
  return std::nullopt;
}

std::string classify_decode_error(const std::exception& error, std::optional<std::string_view>) {
  return classify_text(error.what(), dynamic_cast<const PcmgateError*>(&error));
}

// Rethrowing is the way to look inside an exception_ptr. Catching by reference keeps the dynamic
// type, so the overload above can still recognise a PcmgateError.
std::string classify_decode_error(const std::exception_ptr& error, std::optional<std::string_view> extension) {
  if (!error) return classify_text("", nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return classify_decode_error(e, extension);
  } catch (...) {
    return classify_text("", nullptr);
  }
}

// ---- Decoder location ----

std::vector<std::string> ffmpeg_candidates(std::string_view path_value, bool windows) {
  const char list_sep = windows ? ';' : ':';
  const std::string_view name = windows ? "ffmpeg.exe" : "ffmpeg";
  std::vector<std::string> out;
  std::size_t start = 0;
  // Uses <= so that an empty last entry is visited too. At the last entry end equals the size, so
  // start becomes size + 1 and the loop stops.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(list_sep, start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || !is_absolute_entry(entry, windows)) continue;
    std::string candidate(entry);
    const char last = entry.back();
    const bool ends_with_sep = windows ? (last == '\\' || last == '/') : last == '/';
    if (!ends_with_sep) candidate.push_back(windows ? '\\' : '/');
    candidate.append(name);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<std::string> find_ffmpeg() {
  const std::string path_value = textfmt::env("PATH").value_or("");
  for (auto& candidate : ffmpeg_candidates(path_value, platform::is_windows())) {
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- Decoder runs ----

std::vector<std::string> decoder_input_arguments(const std::filesystem::path& file) {
  return {"-threads", "1", "-format_whitelist", std::string(DECODER_FORMAT_WHITELIST), "-protocol_whitelist", "file,pipe",
          "-i", std::filesystem::absolute(file).string()};
}

bool decodable_file(const std::filesystem::path& file) { return !undecodable_reason(file); }

std::optional<std::string_view> undecodable_reason(const std::filesystem::path& file) {
  // Opened without waiting (a pipe put in place after a check would block
  // an ordinary open) and checked on the open file itself.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // errno must be read right after open, before another call can change it. A file that exists but
  // can't be opened, for example for lack of permission, counts as a decode failure, not as
  // missing.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kAudioFileMissing : kFfmpegDecodeFailed;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // Every format we read has a signature or frame headers at its start.
    std::string head(DECODABLE_HEAD_BYTES, '\0');
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    // An empty file or a failed read gives n <= 0 and is refused. Only the n bytes read are
    // examined, since the rest of head is still the zeros it was filled with.
    ok = n > 0 && std::any_of(head.begin(), head.begin() + n, [](char c) { return c != '\0'; });
  }
  ::close(fd);
  if (!ok) return kFfmpegDecodeFailed;
  return std::nullopt;
}

std::chrono::milliseconds decoder_timeout(std::chrono::milliseconds standard) {
  const long long ms = g_timeout_override_ms.load();
  return ms >= 0 ? std::chrono::milliseconds(ms) : standard;
}

// The negative range means "no override", so a negative time-out is raised to 0 instead of
// switching the override off. The exchange installs the new value and saves the old one in a
// single step.
ScopedDecoderTimeout::ScopedDecoderTimeout(std::chrono::milliseconds timeout)
    : previous_ms_(g_timeout_override_ms.exchange(std::max<long long>(0, timeout.count()))) {}

ScopedDecoderTimeout::~ScopedDecoderTimeout() { g_timeout_override_ms.store(previous_ms_); }

std::vector<float> f32le_samples(std::string_view bytes) {
  const std::size_t n = bytes.size() / 4;
  const auto* first = reinterpret_cast<const float*>(bytes.data());
  std::vector<float> out;
  // Reserve, hint, then copy: the storage is written once, not zeroed first.
  out.reserve(n);
  hugepages::prefer(out.data(), n * sizeof(float));
  out.insert(out.end(), first, first + n);
  return out;
}

// ---- Decodes ----

MonoAudio _load_with_ffmpeg(const std::filesystem::path& file_path, const std::string& ffmpeg_path,
                            int limit_seconds) {
  return load_mono(file_path, ffmpeg_path, limit_seconds, seconds_text(limit_seconds));
}

MonoAudio _load_with_ffmpeg(const std::filesystem::path& file_path, const std::string& ffmpeg_path,
                            double limit_seconds) {
  return load_mono(file_path, ffmpeg_path, limit_seconds, seconds_text(limit_seconds));
}

MonoAudio load_audio(const std::filesystem::path& file_path) {
  const std::string ffmpeg = require_ffmpeg();
  return _load_with_ffmpeg(file_path, ffmpeg, FFMPEG_AUDIO_LIMIT_SECONDS);
}

RhythmAudio load_rhythm_audio(const std::filesystem::path& file_path) {
  const double max_seconds = zelto_rhythm::MAX_SECONDS;
  const std::string ffmpeg = require_ffmpeg();
  // The extra 0.1 s, 2,205 samples, tells a track of exactly the maximum length from a longer one:
  // with 900 s the limit is 19,845,000 samples, and anything above it clears complete and is cut
  // off.
  MonoAudio decoded = _load_with_ffmpeg(file_path, ffmpeg, max_seconds + 0.1);
  const auto limit = static_cast<std::size_t>(textfmt::round_half_even(max_seconds * decoded.sample_rate));
  RhythmAudio out;
  out.sample_rate = decoded.sample_rate;
  out.complete = decoded.samples.size() <= limit;
  out.samples = std::move(decoded.samples);
  if (!out.complete) {
    out.samples.resize(limit);
    out.samples.shrink_to_fit();
  }
  return out;
}

ScopedSharedDecode::ScopedSharedDecode(const std::filesystem::path& file)
    : state_(new State{same_file_key(file)}), previous_(t_shared) {
  t_shared = state_;
}

ScopedSharedDecode::~ScopedSharedDecode() {
  t_shared = previous_;
  delete state_;
}

EnergyAudio load_energy_audio(const std::filesystem::path& file_path) {
  if (ScopedSharedDecode::State* state = t_shared;
      state && (state->stereo || state->stereo_error) && state->file == same_file_key(file_path)) {
    // Taken once: a second call decodes anew, as it would without the scope.
    if (state->stereo_error) {
      // Moved out first, because the resets below destroy the stored text before it is thrown.
      const std::string error = std::move(*state->stereo_error);
      state->stereo.reset();
      state->stereo_error.reset();
      throw PcmgateError(error);
    }
    EnergyAudio out = std::move(*state->stereo);
    state->stereo.reset();
    return out;
  }
  zelto_energy_v5::StereoAudio stereo;
  try {
    stereo = zelto_energy_v5::load_audio_stereo(file_path);
  } catch (const zelto_energy_v5::LoaderTimeout&) {
    throw PcmgateError(kFfmpegTimeout);
  } catch (const subprocess::SpawnError&) {
    // A decoder that cannot be started is a missing decoder, as on the mono path.
    throw PcmgateError(kFfmpegUnavailable);
  } catch (const zelto_energy_v5::LoaderError& e) {
    // A loader message that is already a known kind is passed on unchanged. Other text is replaced
    // by the general decode failure, so that free-form messages don't leak into PcmgateError.
    throw PcmgateError(decode_error_class(e.what()) ? std::string_view(e.what()) : kFfmpegDecodeFailed);
  } catch (const std::system_error& e) {
    throw PcmgateError(decode_error_class(e.what()) ? std::string_view(e.what()) : kFfmpegDecodeFailed);
  }
  const float* data = stereo.samples.data();
  if (!all_finite(std::span<const float>(data, static_cast<std::size_t>(stereo.samples.size())))) {
    throw PcmgateError(kFfmpegInvalidAudio);
  }
  EnergyAudio out;
  out.samples = std::move(stereo.samples);
  out.sample_rate = FFMPEG_SAMPLE_RATE;
  out.truncated = stereo.truncated;
  return out;
}

// ---- Key excerpts ----

std::optional<KeySegments> load_key_segments(const std::filesystem::path& file_path,
                                             const KeySegmentOptions& options) {
  const double segment_seconds = options.segment_seconds;
  std::optional<double> duration;
  // The length only decides whether excerpts are possible, so an unreadable one means "no
  // excerpts" and not an error. Running out of memory says nothing about the file and is passed
  // on.
  try {
    duration = stream_length_seconds(file_path);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    duration = std::nullopt;
  }
  if (!duration || !std::isfinite(*duration)) return std::nullopt;
  // The negated comparison also turns away a NaN segment length.
  if (!(segment_seconds >= KEY_MIN_SEGMENT_SECONDS) || segment_seconds > *duration ||
      *duration > KEY_MAX_DURATION_SECONDS) {
    return std::nullopt;
  }
  const std::string ffmpeg = require_ffmpeg();
  if (const auto why = undecodable_reason(file_path)) throw PcmgateError(*why);

  const int sr = FFMPEG_SAMPLE_RATE;
  const double seg_len = textfmt::round_half_even(segment_seconds * sr);
  const double total_len = textfmt::round_half_even(*duration * sr);
  std::vector<long long> starts;
  for (double f : options.position_fractions) {
    // Works in whole samples. For a 200 s track and 20 s excerpts, seg_len is 441,000 and
    // total_len 4,410,000; fraction 0.2 gives 882,000 - 220,500 = 661,500, a start at 30 s.
    const double centred = textfmt::round_half_even(f * total_len - seg_len / 2.0);
    // Keeps the excerpt inside the track. At 22 s with 20 s excerpts, the default fractions start
    // at 0, 1 and 2 s instead of running over either end.
    const double start = std::max(0.0, std::min(centred, total_len - seg_len));
    starts.push_back(static_cast<long long>(start));
  }
  std::sort(starts.begin(), starts.end());
  // Clamping can make starts coincide: when the track is as long as the excerpt, all become 0 and
  // one decoder run is enough. unique drops only neighbouring duplicates, hence the sort first.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  const auto keep = static_cast<std::size_t>(seg_len);
  const auto min_samples = static_cast<std::size_t>(KEY_MIN_SEGMENT_SECONDS * sr);
  const std::string length_text = seconds_text(segment_seconds);
  KeySegments out;
  out.sample_rate = sr;
  for (long long start : starts) {
    const std::vector<std::string> seek{"-ss", six_decimals(static_cast<double>(start) / sr)};
    std::string bytes = run_decoder(mono_arguments(ffmpeg, file_path, seek, length_text), reserve_for(segment_seconds, 1));
    if (bytes.empty() || bytes.size() % 4 != 0) throw PcmgateError(kFfmpegDecodeFailed);
    std::vector<float> samples = f32le_samples(bytes);
    // Extra samples are cut so that no excerpt exceeds the requested length. A shorter one, as
    // when the real audio ends before the stated length, is accepted down to 8 s, 176,400 samples.
    if (samples.size() > keep) samples.resize(keep);
    if (samples.size() < min_samples || !all_finite(samples)) throw PcmgateError(kFfmpegInvalidAudio);
    samples.shrink_to_fit();
    out.segments.push_back(std::move(samples));
  }
  return out;
}

// ---- Stream length ----

std::optional<double> taglib_stream_length_seconds(const std::filesystem::path& file) {
  // Through the tag reader: it opens regular files only and reads a file
  // named ".mp3" that holds no MPEG frames near its ends without a length.
  try {
    const auto tags = tagreader::read_file(file, {.read_length = true});
    return tags ? tags->length_seconds : std::nullopt;
  } catch (const tagreader::TagReadError&) {
    return std::nullopt;
  }
}

std::optional<double> stream_length_seconds(const std::filesystem::path& file) {
  // Copies the reader under the lock and calls it outside, so a slow file read does not block
  // other threads, and a swap meanwhile can't destroy the function being run.
  StreamLengthReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    reader = g_reader;
  }
  return reader ? reader(file) : taglib_stream_length_seconds(file);
}

ScopedStreamLengthReader::ScopedStreamLengthReader(StreamLengthReader reader) {
  std::lock_guard lock(g_reader_mutex);
  previous_ = std::exchange(g_reader, std::move(reader));
}

ScopedStreamLengthReader::~ScopedStreamLengthReader() {
  std::lock_guard lock(g_reader_mutex);
  g_reader = std::move(previous_);
}

// ---- Leading silence ----

double silence_trim_start(const audio::SampleView& y, double sr, double top_db, double min_keep_seconds) {
  constexpr std::size_t kFrame = 2048;
  constexpr std::size_t kHop = 512;
  constexpr std::size_t kBlocksPerFrame = kFrame / kHop;
  // Contiguous mono floats are read where they are; anything else is copied flat.
  std::vector<float> copy;
  const float* data = y.contiguous_f32();
  if (!data) {
    copy = y.flat_f32();
    data = copy.data();
  }
  const std::span<const float> x(data, data ? y.size() : 0);
  const std::size_t n = x.size();
  // The length test must precede the next line, where n - kFrame is unsigned and would wrap around
  // for a shorter input.
  if (n == 0 || !(sr > 0.0) || n < kFrame) return 0.0;
  // Counts full frames only. 4,096 samples give 1 + 2,048 / 512 = 5 frames and 5 + 3 = 8 blocks,
  // which end exactly at sample 4,096, so the block loop never reads past the input.
  const std::size_t frames = 1 + (n - kFrame) / kHop;

  // Frames overlap by three quarters: sum the squares per hop-sized block
  // once, then each frame is four consecutive blocks.
  const std::size_t blocks = frames + kBlocksPerFrame - 1;
  std::vector<double> block_sum(blocks, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    double s = 0.0;
    const float* p = x.data() + b * kHop;
    for (std::size_t i = 0; i < kHop; ++i) {
      const double v = static_cast<double>(p[i]);
      s += v * v;
    }
    block_sum[b] = s;
  }
  std::vector<double> rms(frames);
  double peak = -std::numeric_limits<double>::infinity();
  bool nan = false;
  for (std::size_t f = 0; f < frames; ++f) {
    const double sum = (block_sum[f] + block_sum[f + 1]) + (block_sum[f + 2] + block_sum[f + 3]);
    rms[f] = std::sqrt(sum / static_cast<double>(kFrame));
    // std::max keeps the old peak when the new value is NaN, so NaN would go unnoticed without
    // this flag.
    if (std::isnan(rms[f])) nan = true;
    peak = std::max(peak, rms[f]);
  }
  if (nan || !(peak > 0.0)) return 0.0;
  // Decibels of amplitude: top_db 20 gives a factor of 0.1, so a peak RMS of 0.5 sets the
  // threshold at 0.05.
  const double threshold = peak * std::pow(10.0, top_db / -20.0);
  std::size_t first = frames;
  for (std::size_t f = 0; f < frames; ++f) {
    if (rms[f] >= threshold) {
      first = f;
      break;
    }
  }
  // The loudest frame normally meets its own threshold; a negative top_db lifts the threshold
  // above the peak, and then no frame qualifies.
  if (first == frames) return 0.0;
  const std::size_t start = first * kHop;
  // Trimming is all or nothing. At 22,050 Hz, frame 40 starts at sample 20,480, about 0.93 s; if
  // less than min_keep_seconds would remain after it, the track is kept from its beginning.
  if (static_cast<double>(n - start) / sr < min_keep_seconds) return 0.0;
  return static_cast<double>(start) / sr;
}

}  // namespace pcmgate
