/*
 * Turns a command line into one run of a sub-command and an exit status. program_entry prepares
 * the process (environment, connectors, signal handlers, analysis facade) or branches off into a
 * worker, then main parses the arguments against a static sub-command table, looks the name up in
 * a separate handler map and lets the table's Run value decide how the result becomes the status.
 * Handlers write JSON lines through a shared descriptor guarded by one lock. A second lock guards
 * the temporary paths and abandoned-thread checks used by the fast exit. Failures are mapped on
 * the way to short codes with user messages, from either live exceptions or their JSON
 * descriptors.
 */
#include "cli/zelto_cli.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <typeinfo>
#include <unistd.h>

#include "analysis/analyze.hpp"
#include "analysis/keyhub.hpp"
#include "connectors/connector_patch_loader.hpp"
#include "connectors/deckshelf_queries.hpp"
#include "audio/pcmgate.hpp"
#include "cli/connector_commands.hpp"
#include "cli/event_output.hpp"
#include "cli/set_commands.hpp"
#include "cli/prepared_commands.hpp"
#include "cli/prepared_runner.hpp"
#include "cli/track_commands.hpp"
#include "cli/worker_pool.hpp"
#include "core/platform.hpp"
#include "core/processors.hpp"
#include "core/resources.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "writers/rekordbox_listwright.hpp"

namespace zelto_cli {

namespace fs = std::filesystem;

// ---- Process settings ------------------------------------------------------

void limit_math_library_threads(std::string_view platform, Environment& environ) {
  // The platform and environment are parameters here, so the rule can be exercised on a plain map
  // without touching the real process environment.
  if (platform != "darwin") return;
  // try_emplace leaves an existing entry alone, so a thread count already chosen by the user wins
  // over "1".
  environ.try_emplace("OPENBLAS_NUM_THREADS", "1");
}

void limit_math_library_threads() {
  // Same rule on the real environment: overwrite=0 keeps a value that is already set. It has to
  // run before the math library reads the variable, which is why program_entry calls it first.
  if (platform::current() != "darwin") return;
  ::setenv("OPENBLAS_NUM_THREADS", "1", /*overwrite=*/0);
}

std::string resolve_zelto_dir() { return resources::core_dir().string(); }

// An unset variable is parsed as "300"; text that is not a number gives the default constant
// instead; a number at or below the minimum, such as a negative one, is raised to the minimum.
double resolve_track_timeout() {
  std::string text = textfmt::env("ZELTO_TRACK_TIMEOUT_SECONDS").value_or("300");
  auto value = textfmt::parse_double(text);
  if (!value) return DEFAULT_TRACK_TIMEOUT_SECONDS;
  // NaN compares false, so it gives the minimum.
  return *value > MIN_TRACK_TIMEOUT_SECONDS ? *value : MIN_TRACK_TIMEOUT_SECONDS;
}

namespace {

// The override in ZELTO_ANALYZE_WORKERS when it is a base-10 integer.
std::optional<long long> worker_override() {
  // Stripping first makes a variable holding only blanks count as unset.
  std::string text(textfmt::strip(textfmt::env("ZELTO_ANALYZE_WORKERS").value_or("")));
  if (text.empty()) return std::nullopt;
  // Text that is not an integer yields no override, so the callers fall back to their computed
  // worker count rather than fail.
  return textfmt::parse_int(text);
}

// Needs lo <= hi; the callers pass 1 as the lower bound, so a forced 0 or -3 becomes one worker.
long long clamp_ll(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// The override is tested before anything else, so it also applies to lists of one or two tracks
// and is limited by MAX_ANALYZE_WORKERS, not by the number of tracks.
int resolve_analyze_workers(long total, std::optional<long> cpus) {
  if (auto forced = worker_override()) return static_cast<int>(clamp_ll(*forced, 1, MAX_ANALYZE_WORKERS));
  // One or two tracks run with a single worker whatever the machine has.
  if (total <= 2) return 1;
  long n = cpus.value_or(4);
  // A count of zero or less is treated like an unknown one: four processors.
  if (n <= 0) n = 4;
  // One processor is left free, and there are no more workers than tracks. With 4 processors and 3
  // tracks the candidates are 3, the default cap and 3; with 1 processor the first candidate is 0,
  // which the next line lifts to 1.
  long best = std::min({n - 1, static_cast<long>(MAX_DEFAULT_ANALYZE_WORKERS), total});
  return static_cast<int>(std::max(1L, best));
}

int resolve_analyze_workers(long total) { return resolve_analyze_workers(total, processors::usable()); }

int resolve_categorical_workers(long total, std::optional<long> cpus) {
  // The same environment variable forces both kinds of pool, but each clamps it to its own
  // maximum.
  if (auto forced = worker_override()) return static_cast<int>(clamp_ll(*forced, 1, MAX_CATEGORICAL_WORKERS));
  long n = cpus.value_or(4);
  if (n <= 0) n = 4;
  // This pool takes half of the processors instead of all but one. With 8 processors and 3 tracks
  // the candidates are the default cap, 4 and 3; with 1 processor, 1 / 2 is 0 and the result is
  // raised to 1.
  long best = std::min({static_cast<long>(MAX_DEFAULT_CATEGORICAL_WORKERS), n / 2, total});
  return static_cast<int>(std::max(1L, best));
}

int resolve_categorical_workers(long total) { return resolve_categorical_workers(total, processors::usable()); }

// ---- Failed-track classification --------------------------------------------

namespace {

// Matched at the start of a message and with its case kept. by_text uses them to cut out a code
// and failure_message to recognise that code again, so both must share this list.
constexpr std::array<std::string_view, 3> kAnalyzerPrefixes{"zelto_categorical_", "categorical_",
                                                            "invalid_categorical_"};
// The token lists are compared with text that lower_ascii has already lowered, so an entry with a
// capital letter would not match.
constexpr std::array<std::string_view, 3> kPermissionTokens{"permission", "access is denied", "acceso denegado"};
constexpr std::array<std::string_view, 3> kMissingTokens{"no such file", "not found", "no encontrado"};
constexpr std::array<std::string_view, 8> kUnsupportedTokens{
    "unsupported", "decode", "decoder", "soundfile", "audioread", "format not recognised", "nobackenderror",
    "libsndfileerror"};

// Changes ASCII letters alone, independent of the locale, so the bytes of accented UTF-8
// characters pass through untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& tokens) {
  // Plain substring search: a token also matches inside a longer word, as "permission" does in
  // "permissionerror".
  for (auto t : tokens) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

// Codes here are matched exactly. Analyzer codes are open-ended and are handled by prefix in
// failure_message instead.
constexpr std::pair<std::string_view, std::string_view> kCodeMessages[] = {
    {"timeout", MSG_TIMEOUT},         {"decoder_missing", MSG_DECODER_MISSING}, {"corrupt_media", MSG_CORRUPT_MEDIA},
    {"missing", MSG_MISSING},         {"unsupported", MSG_UNSUPPORTED},         {"permission", MSG_PERMISSION},
    {"generic", MSG_GENERIC},
};

Classified by_decode_class(const std::string& decode_class) {
  // A decode class without a message of its own keeps its code and gets the generic message, so
  // the caller still sees the precise class.
  return {decode_class, std::string(failure_message(decode_class).value_or(MSG_GENERIC))};
}

// Steps after the decode class: analyzer code, then the token tests.
Classified by_text(const std::string& kind, const std::string& message) {
  for (auto prefix : kAnalyzerPrefixes) {
    // rfind with position 0 tests only the start of the message, so a prefix mentioned later in a
    // sentence does not turn it into an analyzer code.
    if (message.rfind(prefix, 0) == 0) {
      // The code is the part before the first colon: "categorical_x: detail" gives
      // "categorical_x". Without a colon, find returns npos and substr keeps the whole message.
      return {message.substr(0, message.find(':')), std::string(MSG_ANALYZER)};
    }
  }
  // The kind is joined in, so an error type can decide the class too: type "PermissionError" with
  // an unrelated message still contains "permission".
  const std::string text = lower_ascii(kind + " " + message);
  // The order settles texts that match several lists: a message with both "permission" and "not
  // found" is reported as a permission problem.
  if (contains_any(text, kPermissionTokens)) return {"permission", std::string(MSG_PERMISSION)};
  if (contains_any(text, kMissingTokens)) return {"missing", std::string(MSG_MISSING)};
  // An error that has a kind but a blank message counts as unsupported. With both blank, as for a
  // null record, neither half of the test holds and the result is generic.
  if ((textfmt::strip(message).empty() && !kind.empty()) || contains_any(text, kUnsupportedTokens)) {
    return {"unsupported", std::string(MSG_UNSUPPORTED)};
  }
  return {"generic", std::string(MSG_GENERIC)};
}

// The text form of a record entry: a text as is, null or missing as empty,
// anything else in its JSON form.
std::string entry_text(const json& record, const char* key) {
  // The end and null tests come before any conversion, so a missing key and an explicit null look
  // the same to the classifier.
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return textfmt::dump_json(*it);
}

}  // namespace

// Looks for an exact code first, then for an analyzer prefix. An unknown code gives no value, and
// the caller picks the fallback, as by_decode_class does with the generic message.
std::optional<std::string_view> failure_message(std::string_view code) {
  for (const auto& [known, message] : kCodeMessages)
    if (code == known) return message;
  for (auto prefix : kAnalyzerPrefixes)
    if (code.rfind(prefix, 0) == 0) return MSG_ANALYZER;
  return std::nullopt;
}

Classified classify_analysis_error(const json& error, bool timed_out) {
  // The timeout flag overrides whatever the error says, since the text of an interrupted track may
  // describe a side effect of the stop.
  if (timed_out) return {"timeout", std::string(MSG_TIMEOUT)};
  if (error.is_object()) {
    // A non-empty decode class decides alone; type and message are read only when it is missing,
    // null or empty. For example {"decode_class": "corrupt_media", "message": "not found"} is
    // corrupt media, not missing.
    std::string decode_class = entry_text(error, "decode_class");
    if (!decode_class.empty()) return by_decode_class(decode_class);
    return by_text(entry_text(error, "type"), entry_text(error, "message"));
  }
  // No error details at all ends as generic, because both texts are empty.
  if (error.is_null()) return by_text("", "");
  if (error.is_string()) return by_text("", error.get<std::string>());
  // Numbers, booleans and arrays are searched in their JSON text, so an array holding "no such
  // file" still classifies as missing.
  return by_text("", textfmt::dump_json(error));
}

Classified classify_analysis_error(const std::exception& error, bool timed_out) {
  if (timed_out) return {"timeout", std::string(MSG_TIMEOUT)};
  // Only errors of this family carry a decode class. An empty class falls through to the text
  // tests like any other exception.
  if (dynamic_cast<const pcmgate::PcmgateError*>(&error) != nullptr) {
    std::string decode_class = pcmgate::classify_decode_error(error);
    if (!decode_class.empty()) return by_decode_class(decode_class);
  }
  // The type name is not empty, so an exception whose what() is blank ends as unsupported unless
  // its name matches an earlier list.
  return by_text(error_kind_name(error), error.what());
}

std::string error_kind_name(const std::exception& error) {
  // typeid on a reference to a polymorphic object gives the dynamic type, so a derived exception
  // caught as std::exception still reports its own name.
  const char* mangled = typeid(error).name();
  int status = 0;
  // The demangler returns a buffer from malloc, hence free as the deleter. Status 0 means success;
  // otherwise the mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  auto colon = name.rfind("::");
  // Drops the namespaces: "zelto_cli::UsageError" becomes "UsageError". A name without "::" is
  // returned whole.
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Writes the keys that the JSON overload of classify_analysis_error reads, so an error can be
// carried as data and classified later. Renaming a key here means changing it there.
json error_descriptor(const std::exception& error) {
  json d = json::object();
  if (dynamic_cast<const pcmgate::PcmgateError*>(&error) != nullptr) {
    // The name is fixed, so classes derived from PcmgateError are described under the base name.
    d["type"] = "PcmgateError";
    d["message"] = error.what();
    // The class is worked out now, while the exception object still exists; the JSON form cannot
    // be asked for it later.
    d["decode_class"] = pcmgate::classify_decode_error(error);
    return d;
  }
  d["type"] = error_kind_name(error);
  d["message"] = error.what();
  return d;
}

// ---- Output ------------------------------------------------------------------

namespace {

// Guards the output descriptor and keeps the lines of emit_line and emit_events whole when several
// threads report at once.
std::mutex g_emit_lock;
// Starts as standard output; set_output_fd can redirect it.
int g_output_fd = 1;

void write_all_locked(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may accept only part of the text. If 60 of 100 bytes go out, the next turn starts at
    // byte 60 with 40 left; stopping early would leave a cut JSON line.
    ssize_t n = ::write(g_output_fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so it is repeated with the same offset.
      if (errno == EINTR) continue;
      // A gone reader or a closed descriptor gets its own exception, which program_entry turns
      // into a quiet end with status 0. EPIPE can only arrive here because SIGPIPE is ignored
      // there; with the default action the process would die inside write.
      if (errno == EPIPE || errno == EBADF) throw OutputClosed();
      throw std::system_error(errno, std::generic_category(), "write to standard output");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Compact JSON; a number that is not finite is written as null, so that a
// strict reader accepts every line.
std::string line_text(const json& record, bool ensure_ascii) {
  std::string text;
  event_output::append_event(text, record, ensure_ascii);
  text.push_back('\n');
  return text;
}

}  // namespace

void emit_line(const json& record, bool ensure_ascii) {
  // The text is built before the lock is taken, so a large record does not hold up other threads
  // while it is serialised.
  std::string text = line_text(record, ensure_ascii);
  std::lock_guard lock(g_emit_lock);
  write_all_locked(text);
}

// Joins the whole batch into one buffer and writes it under one lock, so lines emitted by other
// threads under that lock cannot fall between its events. An empty batch writes nothing.
void emit_events(std::span<const json> events, bool ensure_ascii) {
  std::string text;
  for (const auto& e : events) {
    event_output::append_event(text, e, ensure_ascii);
    text.push_back('\n');
  }
  std::lock_guard lock(g_emit_lock);
  write_all_locked(text);
}

void emit_sidecar_error(const std::string& message) {
  json line = json::object();
  line["event"] = "error";
  line["index"] = -1;
  line["file"] = "sidecar";
  line["message"] = message;
  line["error"] = message;
  // Its own layout: a blank after every comma and colon; written without the
  // output lock.
  const std::string text = textfmt::dump_json(line, textfmt::JsonStyle{", ", ": ", false, false, -1}) + "\n";
  write_all_locked(text);
}

// Returns the earlier descriptor so that the caller can put it back. Neither descriptor is closed
// here; both stay the caller's to manage. The lock keeps a switch from landing in the middle of a
// locked write.
int set_output_fd(int fd) {
  std::lock_guard lock(g_emit_lock);
  int previous = g_output_fd;
  g_output_fd = fd;
  return previous;
}

// ---- Parsed arguments ------------------------------------------------------

std::optional<std::string> Args::text(const std::string& dest) const {
  // The presence test must come first, since values.at throws for an unknown name.
  if (!has(dest)) return std::nullopt;
  const auto& v = values.at(dest);
  if (v.is_string()) return v.get<std::string>();
  // A value the parser stored with another type is given as JSON text, so the integer 1024 comes
  // back as "1024".
  return textfmt::dump_json(v);
}

bool Args::flag(const std::string& dest) const {
  if (!has(dest)) return false;
  const auto& v = values.at(dest);
  // A present value that is not a boolean counts as set.
  return v.is_boolean() ? v.get<bool>() : true;
}

std::optional<long long> Args::integer(const std::string& dest) const {
  // The type is checked before the conversion, so text or a real number gives no value instead of
  // being converted or throwing.
  if (!has(dest) || !values.at(dest).is_number_integer()) return std::nullopt;
  return values.at(dest).get<long long>();
}

std::vector<std::string> Args::list(const std::string& dest) const {
  std::vector<std::string> out;
  if (!has(dest)) return out;
  // Each element must be a string, or get throws; the parser puts nothing else into a list.
  for (const auto& v : values.at(dest)) out.push_back(v.get<std::string>());
  return out;
}

// ---- The sub-command table -----------------------------------------------------

namespace {

// Decides how many tokens an option consumes, how its text is converted and how it appears in the
// usage line. A new kind must be considered in parse_subcommand, convert_value and option_usage.
enum class Kind { text, integer, real, choice, store_true, store_false, list };

// One row of an option table. The rows are written as positional braces, so the order of these
// fields is part of every table entry.
struct Option {
  std::string flag;
  std::string dest;
  Kind kind = Kind::text;
  // Stored under dest before parsing starts, which is how a handler sees an option that was not
  // given; null marks one without a default.
  json default_value = nullptr;
  // Checked for each option by itself. Group members leave this false, because exactly one of them
  // is needed and that is tested separately.
  bool required = false;
  bool in_group = false;  // member of the sub-command's required, exclusive group
  std::string help;
  std::vector<std::string> choices;
};

// How the entry runs a command and what becomes the exit status.
enum class Run { status_zero, contract, own_status, contract_then_abandoned };

// One row of the command table, read by the parser, the help texts and main. The name must be the
// same as the key in command_handlers, since that is how main finds the code to run.
struct Subcommand {
  std::string name;
  std::string help;
  Run run = Run::status_zero;
  std::vector<Option> options;
};

const std::vector<std::string> kSourceTokens{"serato", "rekordbox", "virtualdj", "djay", "mixedinkey", "audio"};

// Shared by three commands. default_engine is "auto" for analyze and null for the prepared
// commands, where an omitted engine therefore stays distinguishable from a typed one.
void add_audio_engine_arguments(std::vector<Option>& opts, const json& default_engine, bool include_cancel) {
  opts.push_back({"--audio-engine", "audio_engine", Kind::choice, default_engine, false, false,
                  "Motor para los campos de audio; categorical requiere un modelo propio explícito; wendra usa la "
                  "política Wendra y KeyNet incluidos",
                  {"auto", "categorical", "wendra"}});
  opts.push_back({"--model-directory", "model_directory", Kind::text, nullptr, false, false,
                  "Directorio del ONNX y manifest propios del motor categorical", {}});
  opts.push_back({"--model-sha256", "model_sha256", Kind::text, nullptr, false, false,
                  "Identidad SHA256 esperada del ONNX seleccionado", {}});
  opts.push_back({"--manifest-sha256", "manifest_sha256", Kind::text, nullptr, false, false,
                  "Identidad SHA256 esperada de su manifest", {}});
  opts.push_back({"--runtime-revision", "runtime_revision", Kind::integer, nullptr, false, false,
                  "Revisión esperada del procesador categorical", {}});
  // prepare-analysis passes false, so there --cancel-file is refused as an unrecognised argument.
  if (include_cancel) {
    opts.push_back({"--cancel-file", "cancel_file", Kind::text, nullptr, false, false,
                    "Archivo de sesión cuya aparición cancela cooperativamente el análisis", {}});
  }
}

std::vector<Option> track_list_options(bool with_help) {
  // Both variants accept the same flags; without help the descriptions are blank, and sub_help
  // then leaves out their line.
  auto h = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
  // The first three form the exclusive group: exactly one way of naming the tracks must be given.
  // --trust-tags is outside it and can accompany any of them.
  return {
      {"--folder", "folder", Kind::text, nullptr, false, true, h("Carpeta a escanear (modo legacy)"), {}},
      {"--paths", "paths", Kind::list, nullptr, false, true, h("Lista explícita de paths a analizar"), {}},
      {"--paths-file", "paths_file", Kind::text, nullptr, false, true,
       h("JSON con lista explícita de paths a analizar"), {}},
      {"--trust-tags", "trust_tags", Kind::store_true, false, false, false,
       h("Confiar en metadata DJ: BPM desde ID3, Key desde nombre/comentario, Energy desde comentario/tag"), {}},
  };
}

std::vector<Option> source_options(bool with_help) {
  auto h = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
  // Each of the three falls back to "audio", and they share one list of accepted values.
  return {
      {"--bpm-source", "bpm_source", Kind::choice, "audio", false, false, h("Fuente preferida para BPM"),
       kSourceTokens},
      {"--key-source", "key_source", Kind::choice, "audio", false, false, h("Fuente preferida para tonalidad/Camelot"),
       kSourceTokens},
      {"--energy-source", "energy_source", Kind::choice, "audio", false, false, h("Fuente preferida para energía"),
       kSourceTokens},
  };
}

const std::vector<Subcommand>& subcommands() {
  // Built once on first use and not changed afterwards, so pointers handed out by find_subcommand
  // stay valid for the whole run. The order here is also the order in the help and in
  // subcommand_names.
  static const std::vector<Subcommand> table = [] {
    std::vector<Subcommand> t;
    t.push_back({"scan", "Escanear carpeta", Run::status_zero,
                 {{"--folder", "folder", Kind::text, nullptr, true, false, "", {}}}});
    // The default is a JSON integer, so Args::integer reads an omitted --points just like a typed
    // one.
    t.push_back({"waveform", "Extraer waveform real de un audio", Run::status_zero,
                 {{"--path", "path", Kind::text, nullptr, true, false, "", {}},
                  {"--points", "points", Kind::integer, 1024, false, false, "", {}}}});
    {
      // A pool that had to run tracks in this process may leave a track thread
      // past its deadline: the process then ends at once after the summary.
      Subcommand analyze{"analyze", "Analizar tracks", Run::contract_then_abandoned, track_list_options(true)};
      add_audio_engine_arguments(analyze.options, "auto", true);
      for (auto& o : source_options(true)) analyze.options.push_back(o);
      // The destination is the positive name: audio_bpm starts true and the flag turns it false.
      // The next two options work the same way.
      analyze.options.push_back({"--no-audio-bpm", "audio_bpm", Kind::store_false, true, false, false,
                                 "Descartar archivos sin BPM de destino (no usar Zelto)", {}});
      analyze.options.push_back({"--no-audio-key", "audio_key", Kind::store_false, true, false, false,
                                 "Descartar archivos sin Key de destino (no usar Zelto)", {}});
      analyze.options.push_back({"--no-audio-energy", "audio_energy", Kind::store_false, true, false, false,
                                 "Descartar archivos sin Energía de destino (no usar Zelto)", {}});
      t.push_back(std::move(analyze));
    }
    {
      // Takes the same track list and source options as analyze but no engine options, so
      // --audio-engine is refused here.
      Subcommand holes{"holes", "Contar agujeros de destino sin decodificar", Run::status_zero,
                       track_list_options(false)};
      for (auto& o : source_options(false)) holes.options.push_back(o);
      t.push_back(std::move(holes));
    }
    // Several options default to null although their help text names a default. The parser leaves
    // them null when omitted, so the handler must deal with the absence.
    t.push_back({"build", "Construir set armónico", Run::status_zero,
                 {{"--data", "data", Kind::text, nullptr, true, false, "JSON file o - para stdin", {}},
                  {"--mode", "mode", Kind::choice, "full", false, false, "",
                   {"warmup", "full", "peak", "closing", "libre"}},
                  {"--zone-limit", "zone_limit", Kind::integer, nullptr, false, false,
                   "Tracks en misma zona antes de forzar modulación (default 6)", {}},
                  {"--bpm-tolerance", "bpm_tolerance", Kind::choice, nullptr, false, false,
                   "Rigidez en match de BPM (default normal)", {"strict", "normal", "flexible"}},
                  {"--modulation-type", "modulation_type", Kind::choice, nullptr, false, false,
                   "Tipo de cambio cuando se cambia zona (default drastic)", {"soft", "moderate", "drastic"}},
                  {"--max-energy-drop", "max_energy_drop", Kind::real, nullptr, false, false,
                   "Caída máxima de energía permitida (default 3.5)", {}},
                  {"--exclude-outliers", "exclude_outliers", Kind::store_true, false, false, false,
                   "Filtrar tracks con BPM fuera de media±2*stdev", {}},
                  {"--order-signal", "order_signal", Kind::choice, "energy", false, false,
                   "Qué guía la curva del set: energía, energía + bailabilidad o solo bailabilidad",
                   {"energy", "energy_dance", "dance"}},
                  {"--use-crowd-psychology", "use_crowd_psychology", Kind::store_true, false, false, false,
                   "Activar scoring de psicología de pista", {}}}});
    // One definition serves two commands, so both read --data in the same way.
    const Option data_option{"--data", "data", Kind::text, nullptr, true, false,
                             "Archivo JSON con tracks o \"-\" para stdin", {}};
    t.push_back({"analyze-catalog", "Analiza estadísticas del catálogo de tracks", Run::status_zero, {data_option}});
    t.push_back({"dedup", "Deduplica una lista de tracks", Run::status_zero, {data_option}});
    // --folder-identity and --folder-fd are plain text to the parser: it passes them on without
    // checking their form, even for the numeric descriptor.
    t.push_back({"export", "Exportar set", Run::status_zero,
                 {{"--data", "data", Kind::text, nullptr, true, false, "", {}},
                  {"--format", "format", Kind::choice, nullptr, true, false, "",
                   {"rekordbox", "m3u8", "virtualdj", "serato", "djay", "djay-playlist", "rekordbox-playlist"}},
                  {"--name", "name", Kind::text, nullptr, true, false, "", {}},
                  {"--folder", "folder", Kind::text, nullptr, true, false, "", {}},
                  {"--folder-identity", "folder_identity", Kind::text, nullptr, false, false,
                   "Dispositivo e inodo (DISPOSITIVO:INODO, o absent) de la carpeta que comprobó quien pide la "
                   "exportación: otra carpeta en su lugar no se escribe",
                   {}},
                  {"--folder-fd", "folder_fd", Kind::text, nullptr, false, false,
                   "Descriptor abierto de la carpeta que alcanzó quien pide la exportación: se escribe en esa "
                   "misma carpeta, a la que --folder debe seguir llevando",
                   {}}}});
    const Option request_option{"--request-file", "request_file", Kind::text, nullptr, true, false, "", {}};
    t.push_back({"connector-status", "", Run::contract, {request_option}});
    t.push_back({"dj-playlists", "Lista las playlists de Rekordbox, VirtualDJ, Serato y djay Pro", Run::contract,
                 {request_option}});
    // Run::own_status makes the number returned by the handler the exit status, which is how a
    // failed self-check can reach the caller.
    t.push_back({"selfcheck-deps", "Comprueba que cargan los imports del conector Rekordbox", Run::own_status, {}});
    t.push_back({"selfcheck-connectors", "Comprueba que cargan los conectores (y el parche activo, si hay)",
                 Run::own_status, {}});
    {
      Subcommand prepare{"prepare-analysis", "", Run::contract,
                         {request_option, {"--output-file", "output_file", Kind::text, nullptr, true, false, "", {}}}};
      // No default engine and no cancel file: this command accepts the engine options, but leaves
      // them null when they are not typed.
      add_audio_engine_arguments(prepare.options, nullptr, false);
      t.push_back(std::move(prepare));
    }
    t.push_back({"danceability", "Bailabilidad 1–10 por track", Run::status_zero,
                 {{"--paths-file", "paths_file", Kind::text, nullptr, true, false, "", {}}}});
    {
      // Both files are required. The run mode is the same as for analyze, since track threads may
      // outlive their deadline here as well.
      Subcommand prepared{"analyze-prepared", "", Run::contract_then_abandoned,
                          {{"--prepared-file", "prepared_file", Kind::text, nullptr, true, false, "", {}},
                           {"--consent-file", "consent_file", Kind::text, nullptr, true, false, "", {}}}};
      add_audio_engine_arguments(prepared.options, nullptr, true);
      t.push_back(std::move(prepared));
    }
    return t;
  }();
  return table;
}

// The command line's writer as the contract commands take it.
void emit_batch(std::span<const json> events) { emit_events(events); }

// A set command, run so that a --data it refuses is answered.
std::optional<int> set_command(void (*command)(const Args&), const Args& args) {
  // The set commands return nothing, so the wrapper reports no status of its own and main ends
  // with 0 unless an exception leaves this call.
  set_commands::run_command(command, args);
  return std::nullopt;
}

// The handlers of this build, one line each. A sub-command without a line
// here must be listed in kUnavailable below.
const std::map<std::string, CommandFn>& command_handlers() {
  // Built once, like the command table. Handlers whose functions have another signature are
  // wrapped in small lambdas so that they all fit CommandFn.
  static const std::map<std::string, CommandFn> handlers{
      {"scan", track_commands::cmd_scan},
      {"waveform", track_commands::cmd_waveform},
      {"analyze", track_commands::cmd_analyze},
      {"holes", track_commands::cmd_holes},
      {"danceability", track_commands::cmd_danceability},
      {"connector-status",
       [](const Args& a) -> std::optional<int> {
         // The fallback to an empty string is a formality on the parsed path: --request-file is
         // required, so the parser has already refused a command line without it.
         connector_commands::cmd_connector_status(a.text("request_file").value_or(""), emit_batch);
         return std::nullopt;
       }},
      {"dj-playlists",
       [](const Args& a) -> std::optional<int> {
         connector_commands::cmd_dj_playlists(a.text("request_file").value_or(""), emit_batch);
         return std::nullopt;
       }},
      {"selfcheck-deps", [](const Args&) -> std::optional<int> { return connector_commands::cmd_selfcheck_deps(emit_batch); }},
      {"selfcheck-connectors",
       [](const Args&) -> std::optional<int> { return connector_commands::cmd_selfcheck_connectors(emit_batch); }},
      {"build", [](const Args& a) -> std::optional<int> { return set_command(set_commands::cmd_build, a); }},
      {"export", [](const Args& a) -> std::optional<int> { return set_command(set_commands::cmd_export, a); }},
      {"dedup", [](const Args& a) -> std::optional<int> { return set_command(set_commands::cmd_dedup, a); }},
      {"analyze-catalog",
       [](const Args& a) -> std::optional<int> { return set_command(set_commands::cmd_analyze_catalog, a); }},
      {"prepare-analysis",
       [](const Args& a) -> std::optional<int> {
         prepared_commands::cmd_prepare_analysis(a, emit_batch);
         return std::nullopt;
       }},
      {"analyze-prepared",
       [](const Args& a) -> std::optional<int> {
         prepared_commands::cmd_analyze_prepared(a, emit_batch);
         return std::nullopt;
       }},
  };
  return handlers;
}

// The one list of sub-commands that are parsed but not yet run by this build.
const std::vector<std::string_view> kUnavailable{
};

// ---- Parser ------------------------------------------------------------------

const std::string kProgram = "zelto_cli";

std::string option_usage(const Option& o) {
  std::string meta = o.dest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : meta) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A choice shows its accepted values instead of the upper-case name, as in "--mode
  // {warmup,full,peak,closing,libre}".
  if (o.kind == Kind::choice) {
    meta = "{";
    for (std::size_t i = 0; i < o.choices.size(); ++i) meta += (i ? "," : "") + o.choices[i];
    meta += "}";
  }
  switch (o.kind) {
    case Kind::store_true:
    case Kind::store_false:
      // Switches take no value, so the flag stands alone.
      return o.flag;
    case Kind::list:
      // A list needs at least one value, hence the first name outside the brackets: "--paths PATHS
      // [PATHS ...]".
      return o.flag + " " + meta + " [" + meta + " ...]";
    default:
      return o.flag + " " + meta;
  }
}

std::string sub_usage(const Subcommand& sc) {
  std::string u = "usage: " + kProgram + " " + sc.name + " [-h]";
  std::string group;
  for (const auto& o : sc.options) {
    // Group members are collected apart and shown once at the end, for example "(--folder FOLDER |
    // --paths PATHS [PATHS ...] | --paths-file PATHS_FILE)", whatever their place in the table.
    if (o.in_group) {
      group += (group.empty() ? "" : " | ") + option_usage(o);
      continue;
    }
    // Optional arguments go in brackets, required ones without.
    u += o.required ? " " + option_usage(o) : " [" + option_usage(o) + "]";
  }
  if (!group.empty()) u += " (" + group + ")";
  return u + "\n";
}

std::string main_usage() {
  std::string names;
  for (const auto& sc : subcommands()) names += (names.empty() ? "" : ",") + sc.name;
  return "usage: " + kProgram + " [-h] {" + names + "} ...\n";
}

std::string main_help() {
  std::string h = main_usage() + "\nZelto Key CLI\n\npositional arguments:\n";
  for (const auto& sc : subcommands()) {
    h += "    " + sc.name;
    // Pads the name to 22 characters so the descriptions line up: "scan" gets 18 blanks. A name of
    // 22 or more gets a single blank, which also keeps the unsigned subtraction from wrapping
    // round.
    if (!sc.help.empty()) h += std::string(sc.name.size() < 22 ? 22 - sc.name.size() : 1, ' ') + sc.help;
    h += "\n";
  }
  h += "\noptions:\n  -h, --help            show this help message and exit\n";
  return h;
}

std::string sub_help(const Subcommand& sc) {
  std::string h = sub_usage(sc) + "\noptions:\n  -h, --help            show this help message and exit\n";
  for (const auto& o : sc.options) {
    h += "  " + option_usage(o) + "\n";
    if (!o.help.empty()) h += "                        " + o.help + "\n";
  }
  return h;
}

// A token that the parser reads as an option rather than a value: it starts
// with '-', is not "-" alone and is not a negative number.
bool looks_like_option(const std::string& token) {
  // A lone "-" is a value, because --data uses it for standard input.
  if (token.size() < 2 || token[0] != '-') return false;
  std::string_view rest(token);
  rest.remove_prefix(1);
  bool digits = !rest.empty();
  bool dot = false;
  for (char c : rest) {
    // One decimal point is allowed, so "-3.5" is a value. A second point falls through to the
    // digit test and makes "-1.2.3" an option, as does the letter in "-1e5".
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') digits = false;
  }
  return !digits;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Gives the raw text the JSON type its kind calls for, so the Args readers need no parsing. Bad
// text throws UsageError with the usage of this sub-command.
json convert_value(const Subcommand& sc, const Option& o, const std::string& raw) {
  switch (o.kind) {
    case Kind::integer: {
      auto v = textfmt::parse_int(raw);
      if (!v) throw UsageError(sub_usage(sc), "argument " + o.flag + ": invalid int value: " + quote(raw));
      return *v;
    }
    case Kind::real: {
      auto v = textfmt::parse_double(raw);
      if (!v) throw UsageError(sub_usage(sc), "argument " + o.flag + ": invalid float value: " + quote(raw));
      return *v;
    }
    case Kind::choice: {
      for (const auto& c : o.choices) {
        // The comparison is exact, so "Full" is not accepted for "full".
        if (c == raw) return raw;
      }
      std::string list;
      for (const auto& c : o.choices) list += (list.empty() ? "" : ", ") + quote(c);
      throw UsageError(sub_usage(sc),
                       "argument " + o.flag + ": invalid choice: " + quote(raw) + " (choose from " + list + ")");
    }
    default:
      return raw;
  }
}

// Stores the defaults, then reads the tokens from left to right, and checks required options and
// the group only at the end. Every failure leaves as UsageError, so a returned Args has passed all
// checks.
std::variant<Args, HelpRequested> parse_subcommand(const Subcommand& sc, const std::vector<std::string>& argv,
                                                   std::size_t start) {
  Args args;
  args.command = sc.name;
  // Gives every option of the sub-command an entry, so a handler finds the key whether or not the
  // flag was typed.
  for (const auto& o : sc.options) args.values[o.dest] = o.default_value;
  // Records what was really typed; the stored values cannot show that, since a default and a typed
  // value may be equal.
  std::vector<std::string> seen;
  const Option* group_member = nullptr;

  for (std::size_t i = start; i < argv.size(); ++i) {
    const std::string& token = argv[i];
    // Help returns at once, before the required checks, so "scan --help" works without --folder. A
    // bad token further left has already thrown by then.
    if (token == "-h" || token == "--help") return HelpRequested{sub_help(sc)};
    // Options must start with two dashes. Stray values and short options other than -h stop the
    // parse here, because no sub-command takes positional arguments.
    if (!looks_like_option(token) || token.rfind("--", 0) != 0) {
      throw UsageError(main_usage(), "unrecognized arguments: " + token);
    }
    std::string name = token;
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--name=a=b" gives the value "a=b". This form also lets a value
    // begin with a dash, as in "--name=-x", which the separate form would read as an option.
    if (auto eq = token.find('='); eq != std::string::npos) {
      name = token.substr(0, eq);
      inline_value = token.substr(eq + 1);
    }
    const Option* opt = nullptr;
    for (const auto& o : sc.options) {
      // Flags must match in full; an abbreviation such as "--fold" is not recognised.
      if (o.flag == name) opt = &o;
    }
    if (opt == nullptr) throw UsageError(main_usage(), "unrecognized arguments: " + token);
    if (opt->in_group) {
      // Pointers into the table identify the member, so repeating the same flag is accepted while
      // a different one from the group is refused.
      if (group_member != nullptr && group_member != opt) {
        throw UsageError(sub_usage(sc),
                         "argument " + opt->flag + ": not allowed with argument " + group_member->flag);
      }
      group_member = opt;
    }
    seen.push_back(opt->dest);

    if (opt->kind == Kind::store_true || opt->kind == Kind::store_false) {
      // A switch has no use for a value, so "--trust-tags=no" is an error instead of silently
      // turning the switch on.
      if (inline_value) {
        throw UsageError(sub_usage(sc), "argument " + opt->flag + ": ignored explicit argument " + quote(*inline_value));
      }
      args.values[opt->dest] = opt->kind == Kind::store_true;
      continue;
    }
    if (opt->kind == Kind::list) {
      // Starts empty each time, so a repeated --paths replaces the earlier list. The '=' form adds
      // exactly one element; the separate form takes tokens until one looks like an option.
      json values = json::array();
      if (inline_value) {
        values.push_back(*inline_value);
      } else {
        while (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) values.push_back(argv[++i]);
      }
      if (values.empty()) throw UsageError(sub_usage(sc), "argument " + opt->flag + ": expected at least one argument");
      args.values[opt->dest] = values;
      continue;
    }
    std::string raw;
    if (inline_value) {
      raw = *inline_value;
    } else {
      // The following token is refused as a value when it looks like an option, so a forgotten
      // value does not swallow the next flag. "--data -" and "--max-energy-drop -1" still pass.
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1])) {
        throw UsageError(sub_usage(sc), "argument " + opt->flag + ": expected one argument");
      }
      // Advancing i consumes the value; otherwise the loop would meet it next and reject it as
      // unrecognised.
      raw = argv[++i];
    }
    // A repeated option overwrites the earlier value, so the last one counts.
    args.values[opt->dest] = convert_value(sc, *opt, raw);
  }

  std::string missing;
  bool has_group = false;
  for (const auto& o : sc.options) {
    has_group = has_group || o.in_group;
    if (o.required && std::find(seen.begin(), seen.end(), o.dest) == seen.end()) {
      // Collects each missing flag first, so one message names them together.
      missing += (missing.empty() ? "" : ", ") + o.flag;
    }
  }
  if (!missing.empty()) throw UsageError(sub_usage(sc), "the following arguments are required: " + missing);
  // Required only for sub-commands that have a group; the others skip this test.
  if (has_group && group_member == nullptr) {
    std::string names;
    for (const auto& o : sc.options) {
      if (o.in_group) names += (names.empty() ? "" : " ") + o.flag;
    }
    throw UsageError(sub_usage(sc), "one of the arguments " + names + " is required");
  }
  return args;
}

// Returns a pointer into the static table, or null for an unknown name. The caller does not own
// it.
const Subcommand* find_subcommand(const std::string& name) {
  for (const auto& sc : subcommands()) {
    if (sc.name == name) return &sc;
  }
  return nullptr;
}

// ---- Fast exit ---------------------------------------------------------------

std::mutex g_exit_lock;
// Callers must hold g_exit_lock while they use the returned list; the same applies to
// abandoned_threads.
std::vector<std::string>& temp_paths() {
  static std::vector<std::string> paths;
  return paths;
}
// Each entry is a question rather than a thread: it returns true while its thread still runs.
std::vector<std::function<bool()>>& abandoned_threads() {
  static std::vector<std::function<bool()>> threads;
  return threads;
}

// A termination signal ends every worker group and child first, then the
// process with the signal's default action.
extern "C" void on_termination_signal(int sig) {
  // Children go first because nothing of this process runs after the default action. Restoring
  // that action before raise keeps this handler from being entered again, and the parent then sees
  // a death by signal instead of an ordinary exit status.
  subprocess::kill_registered(SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::variant<Args, HelpRequested> parse_arguments(const std::vector<std::string>& argv) {
  // No arguments at all counts as a request for help, so it ends with status 0 and not as a usage
  // error.
  if (argv.empty()) return HelpRequested{main_help()};
  const std::string& first = argv[0];
  if (first == "-h" || first == "--help") return HelpRequested{main_help()};
  // Options before the sub-command are refused, apart from the two help flags handled above.
  if (first.rfind("-", 0) == 0) throw UsageError(main_usage(), "unrecognized arguments: " + first);
  const Subcommand* sc = find_subcommand(first);
  if (sc == nullptr) {
    std::string list;
    for (const auto& s : subcommands()) list += (list.empty() ? "" : ", ") + quote(s.name);
    throw UsageError(main_usage(), "argument command: invalid choice: " + quote(first) + " (choose from " + list + ")");
  }
  // Parsing starts at index 1, past the sub-command name.
  return parse_subcommand(*sc, argv, 1);
}

std::vector<std::string> subcommand_names() {
  std::vector<std::string> names;
  for (const auto& sc : subcommands()) names.push_back(sc.name);
  return names;
}

const std::vector<std::string_view>& unavailable_commands() { return kUnavailable; }

// Asks the handler map, not the command table: a name that parses but has no handler gives false.
bool command_runs(std::string_view name) { return command_handlers().count(std::string(name)) != 0; }

// ---- Contract runner and exits -------------------------------------------------

namespace {

// Writes straight to descriptor 2, past the stream buffers, so the text is out even if the process
// ends right afterwards.
void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed error message is dropped, since there is nowhere left to report it. Throwing here
    // would hide the error being reported.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

json runner_event(const char* event, const std::string& code) {
  json line = json::object();
  line["event"] = event;
  line["code"] = code;
  // The code also serves as the message, so these events carry a fixed text that a reader can
  // match.
  line["message"] = code;
  return line;
}

}  // namespace

// Turns the expected exceptions of a contract command into an event and a status: 2 for a broken
// contract, 130 for a cancelled run, 3 for a track timeout. Other exceptions pass through to
// program_entry. Without an exception the handler's own number counts, or 0 if it gave none.
int run_contract_command(const CommandFn& command, const Args& args) {
  try {
    return command(args).value_or(0);
  } catch (const PreparedContractError& e) {
    // One known text passes through as its own code and every other message becomes the general
    // one, so the details of the exception do not reach the output.
    const std::string code =
        std::string(e.what()) == "connector_fallback_required" ? "connector_fallback_required" : "prepared_contract_invalid";
    emit_event(runner_event("error", code));
    write_stderr(code + "\n");
    return 2;
  } catch (const InterruptedError&) {
    emit_event(runner_event("cancelled", "analysis_cancelled"));
    // 130 follows the shell convention of 128 plus the signal number, here 2 for SIGINT.
    return 130;
  } catch (const analyze::AnalysisInterrupted&) {
    emit_event(runner_event("cancelled", "analysis_cancelled"));
    return 130;
  } catch (const AnalysisTracksTimeout&) {
    emit_event(runner_event("error", "analysis_tracks_timeout"));
    write_stderr("analysis_tracks_timeout\n");
    return 3;
  }
}

// Only fast_exit reads this list. On an ordinary return the caller has to remove the path itself
// and then unregister it.
void register_temp_path(const std::string& path) {
  std::lock_guard lock(g_exit_lock);
  temp_paths().push_back(path);
}

void unregister_temp_path(const std::string& path) {
  std::lock_guard lock(g_exit_lock);
  auto& paths = temp_paths();
  // Erases every equal entry, so a path registered twice is gone after one call. An unknown path
  // changes nothing.
  paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

void fast_exit(int code) {
  // _exit skips the stream flush, destructors and exit handlers of a normal end, so buffered text
  // would be lost without these two calls.
  std::cout.flush();
  std::cerr.flush();
  // Children are killed before the files are removed, so that they stop writing into directories
  // about to be deleted.
  subprocess::kill_registered(SIGKILL);
  {
    std::lock_guard lock(g_exit_lock);
    for (const auto& p : temp_paths()) {
      std::error_code ec;
      // The error_code form does not throw on a failed removal, so one stubborn path cannot keep
      // the others or the exit itself from being reached.
      fs::remove_all(p, ec);
    }
  }
  ::_exit(code);
}

// The function is later called while g_exit_lock is held, so it must not register paths or threads
// itself: the mutex is not recursive and the call would deadlock.
void add_abandoned_thread(std::function<bool()> alive) {
  std::lock_guard lock(g_exit_lock);
  abandoned_threads().push_back(std::move(alive));
}

int exit_past_abandoned_tracks(int code) {
  bool any_alive = false;
  {
    // The lock lives in its own block because fast_exit takes the same mutex. Calling it while
    // still holding the lock would hang the process.
    std::lock_guard lock(g_exit_lock);
    for (const auto& alive : abandoned_threads()) {
      if (alive()) {
        any_alive = true;
        break;
      }
    }
  }
  // A track thread still running could touch objects that a normal exit is destroying, so the
  // process leaves through _exit. If no thread is alive, or none was registered, the code is
  // simply returned.
  if (any_alive) fast_exit(code);
  return code;
}

// ---- Entry -------------------------------------------------------------------

int main(const std::vector<std::string>& argv) {
  std::variant<Args, HelpRequested> parsed;
  try {
    parsed = parse_arguments(argv);
  } catch (const UsageError& e) {
    // Usage mistakes go to standard error with status 2, leaving standard output free for JSON
    // lines.
    write_stderr(e.usage() + kProgram + ": error: " + e.what() + "\n");
    return 2;
  }
  if (auto* help = std::get_if<HelpRequested>(&parsed)) {
    std::cout << help->text << std::flush;
    return 0;
  }
  // A reference into parsed, which lives until this function returns and so outlasts the handler
  // call.
  const Args& args = std::get<Args>(parsed);
  // Cannot be null here: the parser sets the command only after finding it in the same table.
  const Subcommand* sc = find_subcommand(*args.command);
  auto handler = command_handlers().find(sc->name);
  if (handler == command_handlers().end()) {
    write_stderr(kProgram + ": error: the sub-command '" + sc->name + "' is not available in this build\n");
    return 1;
  }
  switch (sc->run) {
    case Run::status_zero:
      // The handler's return value is ignored; such a command can signal failure in the exit
      // status only by throwing.
      handler->second(args);
      return 0;
    case Run::own_status:
      return handler->second(args).value_or(0);
    case Run::contract:
      return run_contract_command(handler->second, args);
    case Run::contract_then_abandoned:
      // The contract status is worked out first and then kept on both ways out: a track timeout
      // gives 3 whether or not a thread is still running.
      return exit_past_abandoned_tracks(run_contract_command(handler->second, args));
  }
  return 0;
}

int program_entry(int argc, char** argv) {
  limit_math_library_threads();
  // The DJ library readers bind themselves into the connector layer's reader
  // table; binding them here also keeps them in the statically linked program.
  deckshelf::install_connector_readers();
  // A connector patch named by ZELTO_CONNECTOR_PATCH_DIR is checked and bound
  // over the built-in connector modules before any command runs.
  connector_patch_loader::activate_from_environment();
  // A worker leaves here, before the signal handlers, the snapshot sweep and the facade check, but
  // after the thread limit and the connector setup, which it therefore shares with the main
  // process.
  if (argc >= 2 && std::string_view(argv[1]) == WORKER_ARGUMENT) {
    // One target name has its own entry function; other worker calls go to the pool with the table
    // of production targets.
    if (argc >= 3 && std::string_view(argv[2]) == prepared_runner::PREPARED_WORKER_TARGET) {
      return prepared_runner::prepared_worker_main();
    }
    return worker_pool::worker_main(argc, argv, worker_pool::production_targets());
  }
  // A reader that goes away makes writes fail with EPIPE, which ends the run
  // cleanly instead of killing the process mid-way.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  // All three ways of being asked to stop share one handler, so registered children are killed in
  // each case.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // Library snapshots of rekordbox writes that were killed before they could
  // remove them (full copies of a DJ's library) go at start.
  {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    // Skipped without a message if the temporary directory cannot be determined; the clean-up is
    // not a condition for running the command.
    if (!ec) rekordbox_listwright::sweep_snapshots(temp);
  }

  // The analysis facade is checked before any command: an entry that is not
  // bound stops the engine, whatever the command.
  try {
    // This comes before the arguments are parsed, so a failed load gives status 1 even for --help.
    keyhub::load();
  } catch (const std::exception& e) {
    write_stderr(kProgram + ": " + errors::describe(e) + "\n");
    return 1;
  }
  // Processes that a stopped worker left behind become this process's
  // children, so that the pool can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Drops the program name, because parse_arguments expects the sub-command at index 0.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return main(args);
  } catch (const OutputClosed&) {
    // A reader that has gone away is a normal end: registered children are killed, nothing is
    // printed and the status is 0.
    subprocess::kill_registered(SIGKILL);
    return 0;
  } catch (const std::exception& e) {
    // Last stop for whatever the command did not handle itself: the short type name and the
    // description go to standard error, with status 1.
    write_stderr(kProgram + ": " + error_kind_name(e) + ": " + errors::describe(e) + "\n");
    return 1;
  }
}

}  // namespace zelto_cli
