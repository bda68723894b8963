/*
 * Turns an audio file into a JSON result by running a trained model over samples decoded by
 * ffmpeg. The model folder is first checked against its manifest and hashed, and the loaded model
 * is kept in a process-wide cache of one entry behind a mutex. Decoding runs ffmpeg as a child
 * that writes raw floats to a temporary file; this is mapped, verified and handed to a callback,
 * and the folder and mapping are gone once decoding returns. One progress reporter passes through
 * the stages so that the reported fraction does not fall. Cancellation is polled between steps and
 * leaves as an Interrupted exception.
 */
#include "categorical/zelto_categorical_runtime.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/resources.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"

namespace zelto_categorical_runtime {

namespace fs = std::filesystem;
using categorical_common::Interrupted;
using categorical_common::InvalidArgument;
using zelto_categorical_features::FEATURE_SPEC;
using zelto_categorical_model::CategoricalModelError;

// ---- Progress and cancellation ---------------------------------------------------------

void _check_cancelled(const Cancelled& cancelled) {
  // An unset callback means the work cannot be cancelled; it is tested first so that an empty
  // callable is not invoked.
  if (cancelled && cancelled()) throw Interrupted("categorical_analysis_cancelled");
}

// Reports a stage with the highest fraction seen so far. Without a fraction the last one is
// repeated, and details are written last, so a detail named "stage" or "fraction" would replace
// the standard entry. A non-finite fraction is refused even when no callback is set.
void ProgressReporter::emit(std::string_view stage, std::optional<double> fraction, const Json& details) {
  if (fraction) {
    if (!std::isfinite(*fraction)) throw InvalidArgument("invalid_categorical_progress");
    // Clamping comes before the maximum: 1.2 counts as 1.0, and 0.3 after 0.5 leaves 0.5.
    fraction_ = std::max(fraction_, std::clamp(*fraction, 0.0, 1.0));
  }
  if (!callback_) return;
  Json report = Json::object();
  report["stage"] = std::string(stage);
  report["fraction"] = fraction_;
  for (const auto& [key, value] : details.items()) report[key] = value;
  callback_(report);
}

// ---- Model identity and the shared session ------------------------------------------------

std::string _sha256_file(const fs::path& path, const Cancelled& cancelled) {
  // The check is handed in as a hook, so hashing a large model can end through the exception it
  // throws.
  return digest::sha256_file(path, [&cancelled] { _check_cancelled(cancelled); });
}

namespace {

bool regular_file(const fs::path& p) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Resolves links and dots so that different spellings of one folder lead to the same cache key. If
// that fails, the path is normalised as text alone.
fs::path resolved_folder(const fs::path& directory) {
  std::error_code ec;
  fs::path absolute = fs::absolute(directory, ec);
  if (ec) absolute = directory;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

// Checks the folder's manifest against the features this program computes and against the model's
// hash, then returns the resolved folder with the identity. The manifest checks come before the
// hash, so a mismatch is found without reading the whole model.
std::pair<fs::path, Json> _model_identity(const fs::path& directory, const Cancelled& cancelled) {
  const fs::path folder = resolved_folder(directory);
  const fs::path manifest_path = folder / "manifest.json";
  const fs::path model_path = folder / "model.onnx";
  if (!regular_file(manifest_path) || !regular_file(model_path)) {
    throw CategoricalModelError("zelto_categorical_model_missing");
  }
  std::string bytes;
  Json manifest;
  try {
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable");
    std::ostringstream text;
    text << in.rdbuf();
    // The raw bytes are kept because the manifest hash below must cover exactly what was parsed,
    // not a second read of the file.
    bytes = text.str();
    manifest = Json::parse(bytes);
  } catch (const std::exception&) {
    throw CategoricalModelError("zelto_categorical_manifest_invalid");
  }
  zelto_categorical_model::check_trained_fields(manifest);
  const auto feature_fail = [] { throw CategoricalModelError("zelto_categorical_model_feature_mismatch"); };
  using zelto_categorical_model::number_equals;
  // Yields null for an absent key. The contains test comes first because operator[] on a missing
  // key would add it to the manifest.
  const auto field = [&manifest](const char* key) { return manifest.contains(key) ? manifest[key] : Json(); };
  if (!number_equals(field("feature_revision"), FEATURE_REVISION)) feature_fail();
  if (!number_equals(field("sample_rate"), static_cast<double>(FEATURE_SPEC.sample_rate))) feature_fail();
  if (!number_equals(field("fft_window"), static_cast<double>(FEATURE_SPEC.window_size))) feature_fail();
  if (!number_equals(field("hop"), static_cast<double>(FEATURE_SPEC.hop_size))) feature_fail();
  const Json inputs = field("inputs");
  if (!inputs.is_object()) feature_fail();
  const Json audio = inputs.contains("audio") ? inputs["audio"] : Json();
  // The model's audio input must be one batch entry of bins by frames, in that order.
  const double expected_shape[] = {1.0, static_cast<double>(FEATURE_SPEC.bin_count()),
                                   static_cast<double>(FEATURE_SPEC.frame_count)};
  if (!audio.is_array() || audio.size() != 3) feature_fail();
  for (std::size_t i = 0; i < 3; ++i) {
    if (!number_equals(audio[i], expected_shape[i])) feature_fail();
  }
  std::string model_sha;
  try {
    model_sha = _sha256_file(model_path, cancelled);
  } catch (const Interrupted&) {
    // A cancellation passes through unchanged, while other standard exceptions become an
    // unavailable model.
    throw;
  } catch (const std::exception&) {
    throw CategoricalModelError("zelto_categorical_model_unavailable");
  }
  const Json declared = field("model_sha256");
  // The comparison is by exact text, so the manifest must write the hash in the same letter case
  // as the digest code.
  if (!declared.is_string() || declared.get<std::string>() != model_sha) {
    throw CategoricalModelError("zelto_categorical_model_identity_mismatch");
  }
  Json identity = Json::object();
  identity["architecture"] = manifest["name"];
  identity["model_sha256"] = model_sha;
  identity["manifest_sha256"] = digest::sha256_hex(bytes);
  identity["origin"] = "trained-own";
  identity["trained"] = true;
  identity["initialization"] = manifest["initialization"];
  identity["weights_origin"] = manifest["weights_origin"];
  identity["feature_revision"] = manifest["feature_revision"];
  for (const char* key : {"export_scope", "source_sha256", "checkpoint_kind", "checkpoint_sha256",
                          "training_report_sha256", "selected_epoch"}) {
    // Optional fields are copied when present, so an absent one does not appear as null in the
    // identity.
    if (manifest.contains(key)) identity[key] = manifest[key];
  }
  return {folder, identity};
}

namespace {

using CacheKey = std::tuple<std::string, std::string, std::string>;

// Holds the last model loaded. Replacing the entry releases the cache's share alone; callers still
// using the earlier model keep it alive through their own pointer.
struct ModelCache {
  std::mutex lock;
  std::optional<CacheKey> key;
  SharedModel model;
};

ModelCache& model_cache() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static ModelCache cache;
  return cache;
}

}  // namespace

// Returns the cached model or loads it. The files are hashed on every call, before the lock is
// taken, so a cache hit also proves that the folder still holds the same content.
std::pair<SharedModel, Json> get_categorical_model(const fs::path& directory, const Cancelled& cancelled) {
  _check_cancelled(cancelled);
  auto [folder, identity] = _model_identity(directory, cancelled);
  CacheKey key{folder.string(), identity["model_sha256"].get<std::string>(),
               identity["manifest_sha256"].get<std::string>()};
  ModelCache& cache = model_cache();
  // The lock is held through the load, so two callers wanting the same model load it once: the
  // second waits and finds the entry.
  std::lock_guard guard(cache.lock);
  if (cache.key == key) return {cache.model, identity};
  _check_cancelled(cancelled);
  auto model = std::make_shared<const zelto_categorical_model::CategoricalModel>(folder);
  _check_cancelled(cancelled);
  // The files are identified again after the load. If they were swapped between hashing and
  // loading, the cache would otherwise file one model under another's key.
  const auto second = _model_identity(folder, cancelled).second;
  if (second != identity) throw CategoricalModelError("zelto_categorical_model_changed_during_load");
  // The entry is written after all checks, so a failed or cancelled load leaves the earlier one in
  // place.
  cache.key = key;
  cache.model = model;
  return {model, identity};
}

// ---- Decoding ----------------------------------------------------------------------------------

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr double kObservationSeconds = 1.0;
// Granted twice when stopping the child, once after SIGTERM and once after SIGKILL, so about 4 s
// at worst.
constexpr double kStopGraceSeconds = 2.0;
// 1,323,000 samples, or 30 s of audio, are verified between two cancellation checks.
constexpr std::size_t kVerificationSlice = 30 * 44100;

double seconds_since(std::chrono::steady_clock::time_point start) {
  // The steady clock is used because changes to the system time must not shorten or stretch a
  // timeout.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits up to `seconds` for the child to end; true when it did (not reaped).
bool wait_exited(pid_t pid, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  // The child is tested before the deadline, so one that has already ended gives true even with a
  // wait of zero.
  while (!subprocess::has_exited(pid)) {
    if (seconds_since(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Collects the child's exit status, retrying when a signal interrupts the wait. Both ways a child
// ends here come through this function, so its group registration is dropped in either case.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  subprocess::unregister_group(pid);
  return status;
}

Json decode_details(double seconds) {
  Json d = Json::object();
  d["decoded_seconds"] = seconds;
  d["sample_rate"] = FEATURE_SPEC.sample_rate;
  return d;
}

// Owns what one decoding scope made: the folder, its two files, the child
// and the mapping.
struct DecodeScope {
  // Stays empty until the folder exists; an empty path tells the clean-up that there is nothing to
  // remove.
  fs::path folder;
  int audio_fd = -1;
  int log_fd = -1;
  pid_t pid = -1;
  // Guards against signalling the pid after it was waited for, when the system may have given it
  // to another process.
  bool reaped = false;
  void* map = nullptr;
  std::size_t map_size = 0;

  // Resetting to -1 makes a second call harmless. Without it, the clean-up could close a
  // descriptor number that had been reused meanwhile.
  void close_files() {
    if (log_fd >= 0) ::close(log_fd);
    if (audio_fd >= 0) ::close(audio_fd);
    log_fd = audio_fd = -1;
  }

  // Stops the child, closes the mapping, removes the folder; the first
  // failure is thrown after everything was tried.
  void clean_up() {
    close_files();
    std::exception_ptr failure;
    // The child is stopped before the folder goes, so that it no longer writes there during the
    // removal.
    if (pid > 0 && !reaped) {
      try {
        _stop_process(pid);
      } catch (...) {
        failure = std::current_exception();
      }
      reaped = true;
    }
    if (map) {
      ::munmap(map, map_size);
      map = nullptr;
    }
    if (!folder.empty()) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      folder.clear();
      // A failed removal is recorded when nothing failed before it, which keeps the earlier cause
      // visible.
      if (ec && !failure) failure = std::make_exception_ptr(fs::filesystem_error("cannot remove folder", ec));
    }
    if (failure) std::rethrow_exception(failure);
  }
};

int open_output(const fs::path& path) {
  // Mode 0600 limits the decoded audio to the owner. O_CLOEXEC keeps this descriptor out of
  // executed programs; the decoder gets its outputs through the pairs passed to spawn.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot create", path, std::error_code(errno, std::generic_category()));
  return fd;
}

}  // namespace

// An explicit path is binding: if it is not a regular file the call fails instead of trying
// others. Without one, the shipped binary is preferred over one found on the system.
std::string _ffmpeg_executable(const std::optional<fs::path>& ffmpeg_path) {
  std::error_code ec;
  if (ffmpeg_path) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(*ffmpeg_path, ec), ec);
    if (!ec && regular_file(resolved)) return resolved.string();
    throw pcmgate::PcmgateError("ffmpeg_unavailable");
  }
  const fs::path shipped = resources::resource_dir() / "tools" / "ffmpeg" / "ffmpeg";
  const fs::path resolved = fs::weakly_canonical(shipped, ec);
  if (!ec && regular_file(resolved)) return resolved.string();
  if (auto found = pcmgate::find_ffmpeg()) return *found;
  throw pcmgate::PcmgateError("ffmpeg_unavailable");
}

// Ends the decoder and its helpers, politely first, then by force, and reaps it. The negative pid
// addresses a process group, so the child must lead its own group. A child that outlives both
// waits is reported by an exception and not reaped.
void _stop_process(pid_t pid) {
  if (!subprocess::has_exited(pid)) {
    // ESRCH means that the group is already gone, which is the wanted outcome.
    if (::kill(-pid, SIGTERM) != 0 && errno != ESRCH && !subprocess::has_exited(pid)) {
      throw std::system_error(errno, std::generic_category(), "cannot terminate the decoder");
    }
  }
  if (!wait_exited(pid, kStopGraceSeconds)) {
    ::kill(-pid, SIGKILL);
    if (!wait_exited(pid, kStopGraceSeconds)) {
      throw std::system_error(ETIMEDOUT, std::generic_category(), "the decoder did not end");
    }
  }
  reap(pid);
}

void decoded_categorical_file(const fs::path& file_path, const DecodeOptions& options,
                              const std::function<void(std::span<const float>, std::int64_t)>& user) {
  // NaN fails every ordered comparison, so <= 0 alone would accept it; an infinite timeout is
  // refused as well.
  if (!std::isfinite(options.timeout_seconds) || options.timeout_seconds <= 0.0) {
    throw InvalidArgument("invalid_categorical_decode_timeout");
  }
  _check_cancelled(options.cancelled);
  std::error_code ec;
  // Unlike weakly_canonical, canonical needs the file to exist, so a missing input shows up in ec.
  const fs::path input = fs::canonical(fs::absolute(file_path, ec), ec);
  if (ec || !regular_file(input)) throw CategoricalAudioMissing();
  const std::string executable = _ffmpeg_executable(options.ffmpeg_path);
  ProgressReporter own(options.progress);
  // The caller's reporter is preferred because it carries the fraction reached in earlier stages.
  ProgressReporter& reporter = options.reporter ? *options.reporter : own;
  // No fraction is given while decoding, as the total length is not known yet; just the decoded
  // seconds move.
  reporter.emit("decode", std::nullopt, decode_details(0.0));

  const std::string rate = std::to_string(FEATURE_SPEC.sample_rate);
  std::vector<std::string> argv{executable, "-v", "error", "-nostdin"};
  for (auto& a : pcmgate::decoder_input_arguments(input)) argv.push_back(std::move(a));
  // Selects the first audio stream, drops video and mixes to one channel.
  for (const char* a : {"-map", "0:a:0", "-vn", "-ac", "1", "-ar"}) argv.emplace_back(a);
  argv.push_back(rate);
  // Headerless 32-bit floats on standard output, so the file size divided by 4 is the sample
  // count.
  for (const char* a : {"-f", "f32le", "pipe:1"}) argv.emplace_back(a);

  // The scope has no destructor to do its work: clean_up may throw, so it is called explicitly in
  // the catch block and after the try.
  DecodeScope scope;
  try {
    const fs::path base = options.temp_directory ? *options.temp_directory : fs::temp_directory_path();
    std::string pattern = (base / "zelto-categorical-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // the folder is read back from it.
    if (!::mkdtemp(pattern.data())) {
      throw fs::filesystem_error("cannot create a temporary folder", base,
                                 std::error_code(errno, std::generic_category()));
    }
    scope.folder = pattern;
    const fs::path audio_path = scope.folder / "audio.f32";
    scope.audio_fd = open_output(audio_path);
    scope.log_fd = open_output(scope.folder / "decoder.log");
    try {
      // Standard output goes to the audio file and errors to the log. With files instead of pipes
      // the child cannot stall on a full pipe, and this loop need not drain anything.
      scope.pid = subprocess::spawn({argv, {{1, scope.audio_fd}, {2, scope.log_fd}}, true});
    } catch (const subprocess::SpawnError&) {
      throw pcmgate::PcmgateError("ffmpeg_unavailable");
    }
    subprocess::register_group(scope.pid);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_observation;
    // Throwing from this loop is how a timeout or cancellation stops the child: the catch block's
    // clean-up terminates it.
    while (!subprocess::has_exited(scope.pid)) {
      _check_cancelled(options.cancelled);
      const auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration<double>(now - started).count() >= options.timeout_seconds) {
        throw pcmgate::PcmgateError("ffmpeg_timeout");
      }
      if (!last_observation || std::chrono::duration<double>(now - *last_observation).count() >= kObservationSeconds) {
        const auto size = fs::file_size(audio_path, ec);
        // One second is 4 * 44100 = 176,400 bytes, so 1,764,000 bytes read as 10 s. A size that
        // cannot be read counts as 0.
        reporter.emit("decode", std::nullopt, decode_details(ec ? 0.0 : static_cast<double>(size) / (4.0 * 44100.0)));
        last_observation = now;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    // Catches a cancellation that arrived during the last sleep, after which the loop ended on its
    // own.
    _check_cancelled(options.cancelled);
    const int status = reap(scope.pid);
    // Must follow the reaping directly, ahead of the throw below, or the clean-up would signal a
    // pid that is no longer ours.
    scope.reaped = true;
    // A child killed by a signal has no exit code, so WIFEXITED is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw pcmgate::PcmgateError("ffmpeg_decode_failed");
    scope.close_files();
    const auto size = fs::file_size(audio_path);
    // An empty file cannot be mapped, and a remainder means that the last sample was cut off.
    if (size == 0 || size % 4 != 0) throw pcmgate::PcmgateError("ffmpeg_empty_audio");
    const int fd = ::open(audio_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot open", audio_path, std::error_code(errno, std::generic_category()));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map the samples");
    // The scope takes the mapping before verification starts, so a bad sample still leads to
    // munmap.
    scope.map = map;
    scope.map_size = size;
    // The decoder writes little-endian floats, the byte order of this machine.
    const std::span<const float> samples(static_cast<const float*>(map), size / 4);
    // The whole file is verified before the callback runs, so the analysis does not start on audio
    // with a NaN or infinity near its end.
    for (std::size_t start = 0; start < samples.size(); start += kVerificationSlice) {
      _check_cancelled(options.cancelled);
      const std::size_t end = std::min(samples.size(), start + kVerificationSlice);
      for (std::size_t i = start; i < end; ++i) {
        if (!std::isfinite(samples[i])) throw pcmgate::PcmgateError("ffmpeg_invalid_audio");
      }
    }
    reporter.emit("decode_complete", 0.05, decode_details(static_cast<double>(samples.size()) / 44100.0));
    // The span points into the mapping, which ends with this scope; a callback that needs samples
    // later must copy them.
    user(samples, FEATURE_SPEC.sample_rate);
  } catch (...) {
    // The clean-up's own failure, if any, takes the place of the pending one.
    scope.clean_up();
    throw;
  }
  // On success a failed clean-up still throws, and the caller then gets that error although the
  // callback has finished.
  scope.clean_up();
}

// ---- Result format ---------------------------------------------------------------------------------

Json _json_value(const Json& value) {
  // Refuses NaN and infinity at any depth, since JSON has no notation for them. The recursive
  // calls matter for their exception alone; their copies are discarded.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw InvalidArgument("invalid_categorical_result_payload");
  }
  if (value.is_structured()) {
    for (const auto& item : value) _json_value(item);
  }
  return value;
}

Json serialize_categorical_result(const zelto_categorical_audio::CategoricalAudioResult& result,
                                  const Json& model_identity) {
  Json out = Json::object();
  out["schema"] = std::string(RESULT_SCHEMA);
  out["version"] = 1;
  out["source"] = "audio";
  out["complete"] = true;
  Json engine = Json::object();
  engine["name"] = std::string(ENGINE_NAME);
  engine["runtime_revision"] = RUNTIME_REVISION;
  engine["model"] = _json_value(model_identity);
  out["engine"] = std::move(engine);
  out["sample_rate"] = FEATURE_SPEC.sample_rate;
  // Tells a reader how to place indices and times in the original file. A transient frame index
  // divided by frames_per_second gives seconds, and the casts keep that rate from becoming an
  // integer division.
  Json context = Json::object();
  context["beats_seconds"] = {{"clock", "original_file_seconds"}, {"minimum", 0.0}};
  context["tempo_fit"] = {{"beat_indices_address", "result.tempo_fit_beats_seconds"},
                          {"clock", "original_file_seconds"},
                          {"leading_negative_context_allowed", true}};
  context["transient_energy"] = {
      {"clock", "original_file_seconds"},
      {"origin_seconds", 0.0},
      {"frames_per_second", static_cast<double>(FEATURE_SPEC.sample_rate) / static_cast<double>(FEATURE_SPEC.hop_size)}};
  out["index_context"] = std::move(context);
  out["result"] = result.to_json();
  return out;
}

// ---- File analysis -----------------------------------------------------------------------------------

Json analyze_categorical_file(const fs::path& file_path, const AnalyzeOptions& options) {
  // The same reporter serves every stage: the model at 0, decoding up to 0.05, analysis up to
  // 0.95, then 1.
  ProgressReporter reporter(options.progress);
  reporter.emit("model", 0.0);
  // Named variables rather than a structured binding: the lambdas below
  // capture them, which older clang releases refuse for bindings.
  const auto loaded = get_categorical_model(options.model_directory, options.cancelled);
  const SharedModel& model = loaded.first;
  const Json& identity = loaded.second;
  _check_cancelled(options.cancelled);
  Json payload;
  // The timeout is not set here, so the default of DecodeOptions applies.
  DecodeOptions decode;
  decode.ffmpeg_path = options.ffmpeg_path;
  decode.cancelled = options.cancelled;
  decode.reporter = &reporter;
  decode.temp_directory = options.temp_directory;
  // The callback runs inside this call, so its references stay valid and the payload is filled
  // before the samples are unmapped.
  decoded_categorical_file(file_path, decode, [&](std::span<const float> samples, std::int64_t sample_rate) {
    const Cancelled& cancelled = options.cancelled;
    const categorical_common::Progress analysis_progress = [&cancelled, &reporter](double value) {
      _check_cancelled(cancelled);
      // Maps the analysis's own 0 to 1 onto 0.05 to 0.95: halfway gives 0.05 + 0.45 = 0.5.
      reporter.emit("analyze", 0.05 + 0.9 * value);
    };
    const auto infer = [&model](const zelto_categorical_features::FeatureWindow& features) {
      return model->infer(features);
    };
    const auto result = zelto_categorical_audio::analyze_categorical_audio(
        samples, infer, static_cast<double>(sample_rate), options.cancelled, analysis_progress);
    _check_cancelled(options.cancelled);
    reporter.emit("serialize", 0.95);
    payload = serialize_categorical_result(result, identity);
  });
  // A cancellation at this point still discards the finished payload, so "complete" is not
  // reported for cancelled work.
  _check_cancelled(options.cancelled);
  reporter.emit("complete", 1.0);
  return payload;
}

}  // namespace zelto_categorical_runtime
