/*
 * Carries out the track commands of the command line, turning parsed arguments into JSON lines of
 * output. Tracks come from a folder listing, a paths file or a list of paths; the listing and the
 * paths-file reader are shared, so commands agree on what counts as an audio file and on what
 * makes a paths file invalid. Commands that work through many tracks emit progress events on the
 * way and close with one summarising line. A handled failure is told in a JSON line too, while the
 * command still returns no value, so a caller learns of it from the output. Analysis is the
 * longest path: tags first, then audio for the fields still missing, then a summary built from
 * results kept by file index.
 */
#include "cli/track_commands.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "audio/pcmgate.hpp"
#include "cli/engine_options.hpp"
#include "cli/facade_calls.hpp"
#include "cli/prepared_heartbeats.hpp"
#include "cli/worker_pool.hpp"
#include "core/transient_memory.hpp"
#include "core/input_file.hpp"
#include "core/json_input.hpp"
#include "core/path_input.hpp"
#include "core/processors.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_danceability.hpp"

namespace track_commands {

namespace fs = std::filesystem;
using zelto_cli::Args;
using zelto_cli::emit_line;

// ---- Folder listing --------------------------------------------------------------

std::string lower_extension(const std::string& name) {
  // Leading dots belong to the name, not to an extension: ".mp3" has its only dot at 0 and start
  // at 1, so it yields nothing, while "..a.MP3" yields ".mp3".
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) {
    // Only ASCII letters are folded, independent of the locale; bytes of multi-byte UTF-8
    // characters pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// An empty folder gives the bare name, not "/name", which would point at the root.
std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

namespace {

bool is_audio_extension(const std::string& ext) {
  return std::find(zelto_cli::AUDIO_EXTENSIONS.begin(), zelto_cli::AUDIO_EXTENSIONS.end(), ext) !=
         zelto_cli::AUDIO_EXTENSIONS.end();
}

bool is_regular_file(const std::string& path) {
  // stat follows links, so a link to a regular file passes; a dangling link or a failed stat
  // counts as no regular file.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A FIFO, a socket or a device (links followed): opening one for a track may
// block the decoder or the tag reader, so a listing never offers it. Every
// other entry with an audio name is listed, a folder included: analysing it
// fails at once as a track that cannot be decoded.
bool blocks_a_reader(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
                                            S_ISBLK(st.st_mode));
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Throws a filesystem error when the folder cannot be iterated, so the commands test is_directory
// first. Entries keep the name's original case, but their extension is lower-cased.
std::vector<FolderEntry> list_audio_files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  std::vector<FolderEntry> out;
  for (const auto& name : names) {
    std::string ext = lower_extension(name);
    if (!is_audio_extension(ext)) continue;
    std::string path = join_path(folder, name);
    // Tested after the extension, so stat is called only for names that could be listed.
    if (blocks_a_reader(path)) continue;
    out.push_back({name, path, ext});
  }
  return out;
}

namespace {

// The base name of a path text (after its last separator).
std::string base_name(const std::string& path) { return worker_pool::file_name(path); }

// Reads a paths file: the array's texts, or no value when it is not an
// array of paths (a text holding a NUL names no file). A file that cannot be
// read or parsed throws.
std::optional<std::vector<std::string>> read_paths_file(const std::string& file) {
  std::string text;
  try {
    text = input_file::read(file);
  } catch (const std::system_error& e) {
    // Keeps the original error code while adding the file name, so handlers that look at the code
    // still can.
    throw std::system_error(e.code(), "cannot open paths file " + file);
  } catch (const input_file::Refused& e) {
    throw std::runtime_error("paths file " + std::string(e.what()));
  }
  json value = json_input::parse_ordered_with_bytes(text);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& v : value) {
    // The is_string test has to come first, because get_ref throws on a value of another type. One
    // bad element rejects the whole array instead of being skipped; an empty array is valid and
    // gives an empty list.
    if (!v.is_string() || path_input::holds_nul(v.get_ref<const std::string&>())) return std::nullopt;
    paths.push_back(v.get<std::string>());
  }
  return paths;
}

}  // namespace

// ---- scan --------------------------------------------------------------------------

std::optional<int> cmd_scan(const Args& args) {
  const std::string folder = args.text("folder").value_or("");
  if (!is_directory(folder)) {
    emit_line(json{{"error", "Carpeta no encontrada: " + folder}}, true);
    return std::nullopt;
  }
  json files = json::array();
  for (const auto& e : list_audio_files(folder)) {
    files.push_back(json{{"path", e.path}, {"filename", e.name}, {"ext", e.ext}});
  }
  json result = json::object();
  result["folder"] = folder;
  result["folder_name"] = base_name(folder);
  // The count is read before the array is moved into the result on the next step; afterwards files
  // no longer holds the entries.
  result["count"] = files.size();
  result["files"] = std::move(files);
  emit_line(result, true);
  return std::nullopt;
}

// ---- waveform ----------------------------------------------------------------------

std::vector<double> waveform_peaks(const std::vector<float>& samples, int points) {
  // points must be at least 1: it is the divisor below, and a negative value would turn into a
  // huge size. extract_waveform_peaks clamps it before calling.
  std::vector<double> peaks(static_cast<std::size_t>(points), 0.0);
  if (samples.empty()) return peaks;
  const std::size_t n = samples.size();
  // Rounds up so that the windows cover the last sample: 10 samples in 4 points give (10 + 3) / 4
  // = 3, hence windows 0-2, 3-5, 6-8 and 9 alone.
  const std::size_t window = (n + static_cast<std::size_t>(points) - 1) / static_cast<std::size_t>(points);
  double loudest = 0.0;
  for (std::size_t w = 0; w < peaks.size(); ++w) {
    const std::size_t begin = w * window;
    // With few samples, late windows start past the end: 10 samples in 8 points give windows of 2,
    // so window 6 begins at 12 and ends at 10. The inner loop then does not run and the peak stays
    // 0.
    const std::size_t end = std::min(n, begin + window);
    float peak = 0.0f;
    // The argument order matters for a NaN sample: std::max returns its first argument when the
    // comparison is false, so the running peak is kept.
    for (std::size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(samples[i]));
    peaks[w] = peak;
    loudest = std::max(loudest, peaks[w]);
  }
  // Without this test, faint noise would be scaled up until its loudest window read 1 and looked
  // like music.
  if (loudest <= WAVEFORM_SILENCE_PEAK) return std::vector<double>(peaks.size(), 0.0);
  // Peaks of 0.2 and 0.5 become 0.4 and 1.0.
  for (double& p : peaks) p = textfmt::round_to(p / loudest, 4);
  return peaks;
}

json extract_waveform_peaks(const std::string& path, long long points) {
  // Clamps while the value is still a long long; narrowing to int first could wrap a large request
  // into a negative or small one. Zero and negative requests become 1.
  const int count = static_cast<int>(std::max(1LL, std::min(points, static_cast<long long>(MAX_WAVEFORM_POINTS))));
  std::error_code ec;
  // With the error code overload a failed lookup does not throw but counts as absent, so it gets
  // this message too.
  if (!fs::exists(path, ec)) throw std::runtime_error("Audio no encontrado: " + path);
  pcmgate::MonoAudio audio = pcmgate::load_audio(path);
  std::vector<double> peaks = waveform_peaks(audio.samples, count);
  double duration = 0.0;
  if (!audio.samples.empty()) {
    // Keeps a rate of 0 or less out of the division. The duration then equals the number of
    // samples, and the record shows a rate of 0.
    const double rate = audio.sample_rate > 0 ? audio.sample_rate : 1.0;
    duration = static_cast<double>(audio.samples.size()) / rate;
  }
  struct stat st{};
  // The file can vanish between decoding and this call, so the earlier existence test does not
  // make this one redundant.
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "[Errno " + std::to_string(errno) + "] " + path);
  }
  json record = json::object();
  record["path"] = path;
  record["duration"] = textfmt::round_to(duration, 3);
  record["sample_rate"] = audio.sample_rate > 0 ? audio.sample_rate : 0;
  record["points"] = count;
  // Widened before multiplying, so milliseconds fit even where time_t is 32 bits. The nanoseconds
  // are cut, not rounded: 5 s and 123,999,999 ns give 5123.
  record["mtime_ms"] = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  record["size"] = static_cast<long long>(st.st_size);
  json list = json::array();
  for (double p : peaks) list.push_back(p);
  record["peaks"] = std::move(list);
  return record;
}

std::optional<int> cmd_waveform(const Args& args) {
  const std::string path = args.text("path").value_or("");
  json line;
  try {
    line = extract_waveform_peaks(path, args.integer("points").value_or(DEFAULT_WAVEFORM_POINTS));
  } catch (const zelto_cli::OutputClosed&) {
    throw;
  } catch (const std::exception& e) {
    line = json{{"error", e.what()}};
  }
  // Outside the try block, so a failure to write is not mistaken for a failure to read the track.
  emit_line(line, false);
  return std::nullopt;
}

// ---- danceability ----------------------------------------------------------------------

int danceability_threads(std::optional<long> cpus) {
  const long n = cpus.value_or(2);
  return static_cast<int>(std::max(1L, std::min(n - 1, static_cast<long>(MAX_DANCEABILITY_THREADS))));
}

// Gives a level, or a reason why the file failed, or neither when the audio was decoded but yields
// no finite level. Standard exceptions are turned into a reason here because this runs on pool
// threads, where one that escaped would terminate the process.
DanceOutcome danceability_one(const std::string& path) {
  try {
    // Checked before decoding, so the decoder is not handed a FIFO or device on which it could
    // block. Something that exists but is no regular file is "unsupported", not "missing".
    if (!is_regular_file(path)) {
      std::error_code ec;
      return {std::nullopt, fs::exists(path, ec) ? "unsupported" : "missing"};
    }
    pcmgate::MonoAudio audio = pcmgate::load_audio(path);
    auto raw = zelto_danceability::dfa_raw(std::span<const float>(audio.samples), audio.sample_rate);
    if (!raw) return {};
    auto level = zelto_danceability::dance_level(raw->raw);
    if (!level || !std::isfinite(*level)) return {};
    return {level, std::nullopt};
  } catch (const std::exception& e) {
    return {std::nullopt, zelto_cli::classify_analysis_error(e).code};
  }
}

// Pool threads claim files by index and store outcomes in any order; the calling thread alone
// reads them in file order and writes the output. Progress therefore counts steadily from 1 to
// total, even when a later file finishes first.
std::optional<int> cmd_danceability(const Args& args) {
  auto paths = read_paths_file(args.text("paths_file").value_or(""));
  if (!paths) {
    emit_line(json{{"event", "error"}, {"message", zelto_cli::PATHS_FILE_NOT_ARRAY}}, false);
    return std::nullopt;
  }
  const std::size_t total = paths->size();
  // Sized once before the threads start and never resized, so the slots stay in place while
  // threads fill them. An empty slot means not finished yet.
  std::vector<std::optional<DanceOutcome>> outcomes(total);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // No more threads than files. The floor of 1 only keeps the minimum positive; with no files the
  // loop below starts none.
  const int threads = std::min<int>(danceability_threads(processors::usable()),
                                    static_cast<int>(std::max<std::size_t>(total, 1)));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads && total > 0; ++t) {
    pool.emplace_back([&] {
      while (!stop) {
        // The atomic increment hands each index to one thread. The counter runs past total as
        // threads find no work left, and the next test ends them.
        std::size_t i = next++;
        if (i >= total) return;
        DanceOutcome o = danceability_one((*paths)[i]);
        // Taken only after the analysis, so tracks are analysed in parallel and the lock covers
        // just the store and the wake-up.
        std::lock_guard lock(m);
        outcomes[i] = std::move(o);
        cv.notify_all();
      }
    });
  }
  // Joins the pool on each way out once it is constructed, including an exception from writing
  // output; destroying a thread that is still joinable would terminate the process. Declared after
  // the mutex, the condition variable and the outcomes, it is destroyed before them, so no thread
  // touches them once they are gone. Setting stop lets a thread finish its current track but claim
  // no other.
  struct JoinAll {
    std::vector<std::thread>& pool;
    std::atomic<bool>& stop;
    ~JoinAll() {
      stop = true;
      for (auto& t : pool) t.join();
    }
  } join_all{pool, stop};

  // Last occurrence wins, in order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, DanceOutcome> by_path;
  for (std::size_t i = 0; i < total; ++i) {
    DanceOutcome o;
    {
      std::unique_lock lock(m);
      // The predicate covers both a spurious wake-up and an outcome stored before the wait began,
      // whose notification is already past.
      cv.wait(lock, [&] { return outcomes[i].has_value(); });
      o = *outcomes[i];
    }
    const std::string& p = (*paths)[i];
    // Has to run before by_path is assigned below, or no path would ever look new. For a, b, a the
    // order is a, b, and the value of a comes from the third outcome.
    if (!by_path.count(p)) order.push_back(p);
    if (o.level) o.level = textfmt::round_to(*o.level, 2);
    by_path[p] = o;
    emit_line(json{{"event", "progress"}, {"current", i + 1}, {"total", total}}, false);
  }
  // A file that could not be read, decoded or analysed has no level: null,
  // like a track too short or silent to measure.
  json values = json::object();
  for (const auto& p : order) {
    const DanceOutcome& o = by_path[p];
    values[p] = o.level ? json(*o.level) : json(nullptr);
  }
  json done = json::object();
  done["event"] = "done";
  done["version"] = zelto_danceability::DANCE_FIELD_VERSION;
  done["values"] = std::move(values);
  emit_line(done, false);
  return std::nullopt;
}

// ---- holes --------------------------------------------------------------------------------

std::optional<int> cmd_holes(const Args& args) {
  // Sources are tried in turn: a non-empty paths file name, then listed paths, then the folder. An
  // empty paths file name counts as not given.
  std::vector<std::string> files;
  if (args.has("paths_file") && !args.text("paths_file")->empty()) {
    auto paths = read_paths_file(*args.text("paths_file"));
    if (!paths) {
      zelto_cli::emit_sidecar_error(std::string(zelto_cli::PATHS_FILE_NOT_ARRAY));
      return std::nullopt;
    }
    files = *paths;
  } else if (!args.list("paths").empty()) {
    files = args.list("paths");
  } else {
    const std::string folder = args.text("folder").value_or("");
    if (!is_directory(folder)) {
      zelto_cli::emit_sidecar_error("Carpeta no encontrada");
      return std::nullopt;
    }
    for (const auto& e : list_audio_files(folder)) files.push_back(e.path);
  }
  try {
    facade_calls::load();
  } catch (const std::exception& e) {
    zelto_cli::emit_sidecar_error(std::string("Error cargando módulo: ") + e.what());
    return std::nullopt;
  }
  const bool trust = args.flag("trust_tags");
  json options = json::object();
  options["trust_tags"] = trust;
  options["analysis_policy"] = trust ? "smart" : "audio";
  options["bpm_source"] = args.text("bpm_source").value_or("audio");
  options["key_source"] = args.text("key_source").value_or("audio");
  options["energy_source"] = args.text("energy_source").value_or("audio");
  json counts = facade_calls::count_destination_holes(
      files, options, [](std::size_t current, std::size_t total, const std::string& path) {
        emit_line(json{{"event", "holes_progress"}, {"current", current}, {"total", total}, {"file", base_name(path)}},
                  true);
      });
  json line = json::object({{"event", "holes"}});
  // Copies the counts beside the event name at the top level; a count named "event" would replace
  // it.
  for (const auto& [k, v] : counts.items()) line[k] = v;
  emit_line(line, true);
  return std::nullopt;
}

// ---- analyze --------------------------------------------------------------------------------

namespace {

const std::map<std::string, std::string> kFieldDisplay{{"bpm", "BPM"}, {"key", "Key"}, {"energy", "Energía"}};

// A field without a display name is shown under its own name.
std::string display_field(const std::string& f) {
  auto it = kFieldDisplay.find(f);
  return it == kFieldDisplay.end() ? f : it->second;
}

// State of one analysis run, shared by the tag phase and both audio routes. Results are keyed by
// the first index of their path, so a repeated path has one entry, and a later success overwrites
// an earlier one.
struct AnalyzeRun {
  std::vector<std::string> files;
  std::vector<std::size_t> first_index;  // per position: where its path first occurs
  std::size_t total = 0;
  std::map<std::size_t, json> results_by_index;
  std::size_t emitted = 0;

  // Reports one outcome: an error line if error is set, otherwise a stored result and a progress
  // line. The track's non-empty logs go first, in the same emit_events call as the outcome they
  // belong to.
  void emit_result(std::size_t idx, const std::string& filepath, const json& track,
                   const std::vector<std::string>& logs, const std::optional<std::string>& error,
                   const std::optional<std::string>& reason) {
    std::vector<json> lines;
    for (const auto& log : logs) {
      if (log.empty()) continue;
      lines.push_back(json{{"event", "log"}, {"track_index", idx}, {"message", log}});
    }
    if (error) {
      json line = json::object();
      line["event"] = "error";
      line["index"] = idx;
      line["file"] = base_name(filepath);
      line["message"] = *error;
      line["reason"] = reason && !reason->empty() ? *reason : "generic";
      // A failed track is attached only if it holds a categorical part, so a partial analysis
      // still reaches the reader. The is_object test comes first because callers may pass null as
      // the track.
      if (track.is_object() && track.contains("categorical") && !track.at("categorical").is_null()) {
        line["track"] = facade_calls::serialize_track(track, filepath);
      }
      lines.push_back(std::move(line));
    } else {
      json payload = facade_calls::serialize_track(track, filepath);
      results_by_index[idx] = payload;
      // The index here is the number of successes so far, not the file's position: if file 0 fails
      // and file 1 succeeds, the error line has index 0 and this line has index 0 too.
      lines.push_back(json{{"event", "progress"}, {"index", emitted}, {"total", total}, {"track", payload}});
      ++emitted;
    }
    zelto_cli::emit_events(lines, true);
  }
};

}  // namespace

// Checks the input, loads the facade, settles what it can from tags, sends the remaining files to
// audio analysis and summarises. Input errors are reported before the load, so a wrong folder
// costs no loading.
std::optional<int> cmd_analyze(const Args& args) {
  AnalyzeRun run;
  const bool folder_mode = !args.has("paths_file") && args.list("paths").empty();
  std::vector<std::string> given;
  if (args.has("paths_file")) {
    auto paths = read_paths_file(*args.text("paths_file"));
    if (!paths) {
      zelto_cli::emit_sidecar_error(std::string(zelto_cli::PATHS_FILE_NOT_ARRAY));
      return std::nullopt;
    }
    given = *paths;
  } else if (!folder_mode) {
    given = args.list("paths");
  } else if (!is_directory(args.text("folder").value_or(""))) {
    zelto_cli::emit_sidecar_error("Carpeta no encontrada");
    return std::nullopt;
  }
  try {
    facade_calls::load();
  } catch (const std::exception& e) {
    zelto_cli::emit_sidecar_error(std::string("Error cargando módulo: ") + e.what());
    return std::nullopt;
  }
  if (!facade_calls::has_analyze_track()) {
    zelto_cli::emit_sidecar_error("No se encontró analyze_track en keyhub");
    return std::nullopt;
  }
  if (folder_mode) {
    // The folder text is present here: a missing one became an empty text above, which
    // is_directory refuses.
    for (const auto& e : list_audio_files(*args.text("folder"))) given.push_back(e.path);
  }
  // A path given twice is analysed twice; both outcomes are reported under
  // the index of its first occurrence, so the summary lists it once and
  // counts the other occurrence as omitted.
  run.files = given;
  run.total = run.files.size();
  std::map<std::string, std::size_t> first_seen;
  // emplace leaves an existing entry alone and returns it, so each position gets the index of the
  // first equal path: a, b, a gives 0, 1, 0.
  for (std::size_t i = 0; i < run.total; ++i) run.first_index.push_back(first_seen.emplace(run.files[i], i).first->second);
  if (folder_mode) emit_line(json{{"event", "start"}, {"total", run.total}}, true);

  const bool trust = args.flag("trust_tags");
  const engine_options::EngineArgs engine_args = engine_options::engine_args(args);
  json engine = engine_options::_engine_options_from_args(engine_args);
  auto cancelled = engine_options::_cancelled_from_args(engine_args);
  json options = json::object();
  options["trust_tags"] = trust;
  options["analysis_policy"] = trust ? "smart" : "audio";
  options["audio_engine"] = engine.at("audio_engine");
  options["bpm_source"] = args.text("bpm_source").value_or("audio");
  options["key_source"] = args.text("key_source").value_or("audio");
  options["energy_source"] = args.text("energy_source").value_or("audio");
  json allowed = json::array();
  for (const char* f : {"bpm", "key", "energy"}) {
    const std::string dest = std::string("audio_") + f;
    // An option that was not given allows the field; only one given as false withholds audio
    // analysis of it.
    if (!args.has(dest) || args.flag(dest)) allowed.push_back(f);
  }
  options["allowed_audio"] = allowed;
  // Copied last, so an engine option replaces an entry of the same name set above.
  for (const auto& [k, v] : engine.items()) options[k] = v;

  // Starts with all files, which is what the "audio" policy needs as it skips the tag phase; that
  // phase replaces the list with the files still lacking something.
  std::vector<std::size_t> pending;  // indexes into run.files
  for (std::size_t i = 0; i < run.total; ++i) pending.push_back(i);

  // Phase A: what tags, names and libraries settle without decoding.
  if (options["analysis_policy"] != "audio" && facade_calls::has_phase_a_track()) {
    // Complete tracks are held back so that the phase_a event, with the whole sketch, goes out
    // before their individual results. Discards are not held back and precede that event.
    std::vector<json> sketched;
    std::vector<std::pair<std::size_t, json>> need_audio;
    json holes_out = json::array();
    for (std::size_t i = 0; i < run.total; ++i) {
      const std::string& path = run.files[i];
      emit_line(json{{"event", "phase_a_progress"}, {"current", i + 1}, {"total", run.total}, {"file", base_name(path)}},
                true);
      json record;
      try {
        record = facade_calls::phase_a_track(path, trust, options["analysis_policy"], options["bpm_source"],
                                             options["key_source"], options["energy_source"]);
      } catch (const zelto_cli::OutputClosed&) {
        throw;
      } catch (const std::exception&) {
        // A failure on tags is not final: the track is treated as missing all three fields and
        // goes on to audio analysis if those are allowed.
        record = json{{"path", path}, {"complete", false}, {"holes", {"bpm", "key", "energy"}}, {"payload", nullptr}};
      }
      const bool complete = record.contains("complete") && record["complete"].is_boolean() && record["complete"].get<bool>();
      const bool has_payload = record.contains("payload") && !record["payload"].is_null() && !record["payload"].empty();
      if (complete && has_payload) {
        sketched.push_back(json{{"idx", i}, {"payload", record["payload"]}});
        continue;
      }
      std::vector<std::string> holes, ok, blocked;
      if (record.contains("holes") && record["holes"].is_array()) {
        for (const auto& h : record["holes"]) holes.push_back(h.get<std::string>());
      }
      for (const auto& h : holes) {
        (std::find(allowed.begin(), allowed.end(), h) != allowed.end() ? ok : blocked).push_back(h);
      }
      // One withheld field discards the whole track, even if audio could supply the others: with
      // bpm and key missing and audio_key false, the message is "Sin Key. Descartado." and bpm is
      // not analysed. A track that is not complete but names no missing field is discarded too.
      if (!blocked.empty() || ok.empty()) {
        std::string names;
        for (const auto& h : blocked.empty() ? holes : blocked) names += (names.empty() ? "" : ", ") + display_field(h);
        run.emit_result(run.first_index[i], path, nullptr, {}, "Sin " + names + ". Descartado.", "consent_discard");
        continue;
      }
      json missing = json::array();
      for (const auto& h : ok) missing.push_back(h);
      need_audio.push_back({i, missing});
      holes_out.push_back(json{{"path", path}, {"missing", missing}});
    }
    json sketch = json::array();
    for (const auto& s : sketched) sketch.push_back(s["payload"]);
    emit_line(json{{"event", "phase_a"}, {"total", run.total}, {"sketch", sketch}, {"holes", holes_out}}, true);
    for (const auto& s : sketched) {
      const std::size_t idx = s["idx"].get<std::size_t>();
      run.emit_result(run.first_index[idx], run.files[idx], s["payload"], {}, std::nullopt, std::nullopt);
    }
    pending.clear();
    json needed_by_path = json::object();
    for (const auto& [idx, missing] : need_audio) {
      pending.push_back(idx);
      needed_by_path[run.files[idx]] = missing;
    }
    // Has to be set before the options are passed to the workers below. It is keyed by path, so
    // repeated paths share one entry.
    options["needed_by_path"] = needed_by_path;
  }

  if (!pending.empty()) {
    // The categorical engine runs in this process, one track at a time; other engines go through
    // the supervised parallel workers.
    if (options["audio_engine"] == "categorical") {
      worker_pool::enter_categorical_process();
      for (std::size_t idx : pending) {
        // The function may be empty, hence the first test. Throwing here skips the summary, so a
        // cancelled run has no "done" event.
        if (cancelled && cancelled()) throw zelto_cli::InterruptedError("categorical_analysis_cancelled");
        worker_pool::WorkResult r;
        {
          prepared_runner::CategoricalActivity activity(
              static_cast<long long>(idx), static_cast<long long>(run.total),
              [](const json& beat) { zelto_cli::emit_event(beat); });
          worker_pool::pool_init(options);
          // The callback refers to activity, which dies at the end of this block. It is therefore
          // removed on both the normal and the throwing path before that, or a later report would
          // reach a destroyed object.
          worker_pool::set_categorical_callbacks([&activity](const json& p) { activity.report(p); }, cancelled);
          try {
            r = worker_pool::pool_analyze_one({idx, run.files[idx]});
          } catch (...) {
            worker_pool::set_categorical_callbacks(nullptr, nullptr);
            throw;
          }
          worker_pool::set_categorical_callbacks(nullptr, nullptr);
        }
        std::optional<std::string> message, reason;
        if (!r.error.is_null() && !r.error.empty()) {
          auto c = zelto_cli::classify_analysis_error(r.error);
          message = c.message;
          reason = c.code;
        }
        run.emit_result(run.first_index[idx], run.files[idx], r.track, r.logs, message, reason);
        // Drops the track and logs first, so that their memory is already free when release()
        // runs.
        r = worker_pool::WorkResult{};
        transient_memory::release();
      }
    } else {
      std::vector<std::string> pending_paths;
      for (std::size_t idx : pending) pending_paths.push_back(run.files[idx]);
      const int workers = zelto_cli::resolve_analyze_workers(static_cast<long>(pending_paths.size()));
      worker_pool::run_supervised_parallel(
          pending_paths, options, workers,
          [&](std::size_t pos, const std::string&, const json& track, const std::vector<std::string>& logs,
              const std::optional<std::string>& message, const std::optional<std::string>& category) {
            // pos counts within the pending files, not the whole run. With pending files 1 and 4,
            // pos 1 means file 4, whose first index is then looked up for the report.
            const std::size_t idx = pending[pos];
            run.emit_result(run.first_index[idx], run.files[idx], track, logs, message, category);
          });
    }
  }

  // Summary.
  std::vector<json> analysed;
  // Walking the indexes restores the input order, whatever order the results arrived in; failed
  // files and repeats have no entry and are passed over.
  for (std::size_t i = 0; i < run.total; ++i) {
    auto it = run.results_by_index.find(i);
    if (it != run.results_by_index.end()) analysed.push_back(it->second);
  }
  // Taken before duplicates are removed, since "analyzed" and "omitted" count analysis outcomes
  // and "removed" is reported apart.
  const std::size_t analysed_count = analysed.size();
  std::size_t removed = 0;
  json groups = json::array();
  // Only a folder run is deduplicated; files named one by one are all kept.
  if (folder_mode && facade_calls::has_deduplicate()) {
    auto d = facade_calls::deduplicate(analysed);
    analysed = std::move(d.tracks);
    groups = std::move(d.groups);
    removed = analysed_count - analysed.size();
    if (removed != 0) {
      // Index -1 marks a message that belongs to no single track.
      emit_line(json{{"event", "log"}, {"track_index", -1}, {"message", std::to_string(removed) + " duplicados eliminados"}},
                true);
    }
  }
  json tracks = json::array();
  for (auto& t : analysed) tracks.push_back(std::move(t));
  json done = json::object();
  done["event"] = "done";
  done["tracks"] = std::move(tracks);
  done["total"] = run.total;
  done["analyzed"] = analysed_count;
  // Of 10 files with one failure and one repeated path, 8 are analysed and 2 omitted; if
  // deduplication then removes 3, the list holds 5 tracks while "analyzed" stays 8.
  done["omitted"] = run.total - analysed_count;
  done["removed"] = removed;
  done["dedup_groups"] = std::move(groups);
  emit_line(done, true);
  return std::nullopt;
}

}  // namespace track_commands
