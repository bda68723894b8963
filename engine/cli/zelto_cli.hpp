// The engine program's entry: reads one sub-command with its options, runs
// it and writes JSON lines on standard output. This module holds what every
// command shares: process settings (worker counts, time-outs, the core
// folder), the classification of failed tracks into a code and a Spanish
// message, the line writer (one lock, whole lines, a reader that goes away
// ends the run cleanly), the contract runner's exit codes, the argument
// parser with the table of all fifteen sub-commands, and `main`.
//
// Rule: nothing but the commands writes on standard output, and every line
// goes through `emit_line` (workers write to their result pipe only).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace zelto_cli {

using json = nlohmann::ordered_json;

// ---- Constants -------------------------------------------------------------

// File-name extensions (lower case, with the dot) treated as audio files.
inline constexpr std::array<std::string_view, 10> AUDIO_EXTENSIONS{".mp3", ".wav", ".flac", ".m4a", ".aiff",
                                                                   ".aif", ".ogg", ".wma", ".aac", ".mp4"};

// Hidden first argument that makes the program a pool worker; checked before
// any other parsing. Followed by the worker target's name.
inline constexpr std::string_view WORKER_ARGUMENT = "--zelto-pool-worker";

inline constexpr double DEFAULT_TRACK_TIMEOUT_SECONDS = 300.0;  // s, per track in the pool
inline constexpr double MIN_TRACK_TIMEOUT_SECONDS = 5.0;        // s
inline constexpr int MAX_ANALYZE_WORKERS = 16;
inline constexpr int MAX_DEFAULT_ANALYZE_WORKERS = 6;
inline constexpr int MAX_CATEGORICAL_WORKERS = 8;          // override clamp
inline constexpr int MAX_DEFAULT_CATEGORICAL_WORKERS = 3;  // without override

// Messages of the failed-track codes.
inline constexpr std::string_view MSG_TIMEOUT =
    "El análisis superó el tiempo límite. Prueba a convertir una copia a WAV o MP3.";
inline constexpr std::string_view MSG_DECODER_MISSING =
    "No se encontró el decodificador de audio (ffmpeg). Reinstalá la app o verificá el PATH.";
inline constexpr std::string_view MSG_CORRUPT_MEDIA = "El archivo de audio parece estar corrupto. Prueba con otra copia.";
inline constexpr std::string_view MSG_UNSUPPORTED =
    "No se pudo decodificar este formato. Prueba a convertir una copia a WAV o MP3.";
inline constexpr std::string_view MSG_ANALYZER = "No se pudo ejecutar el analizador de audio seleccionado.";
inline constexpr std::string_view MSG_PERMISSION = "No se pudo leer el archivo por falta de permisos.";
inline constexpr std::string_view MSG_MISSING = "El archivo ya no está disponible en esa ubicación.";
inline constexpr std::string_view MSG_GENERIC = "No se pudo analizar este archivo. Puedes continuar con los demás.";

inline constexpr std::string_view PATHS_FILE_NOT_ARRAY = "--paths-file debe contener un JSON array de rutas";

// ---- Errors ----------------------------------------------------------------

// A contract file or request is invalid; the message is the contract code
// ("prepared_contract_invalid" or "connector_fallback_required").
class PreparedContractError : public errors::Error {
 public:
  explicit PreparedContractError(const std::string& code) : errors::Error(code) {}
};

// Every analysis slot is stuck: the run stops with a run-level error.
class AnalysisTracksTimeout : public errors::Error {
 public:
  AnalysisTracksTimeout() : errors::Error("analysis_tracks_timeout") {}
};

// The run was cancelled (a cancel file appeared, or a cancellation came up
// from an analysis).
class InterruptedError : public errors::Error {
 public:
  explicit InterruptedError(const std::string& message = "analysis_cancelled")
      : errors::Error("analysis_cancelled", message) {}
};

// Standard output was closed by its reader; the run ends cleanly.
class OutputClosed : public errors::Error {
 public:
  OutputClosed() : errors::Error("output_closed", "standard output closed") {}
};

// ---- Process settings ------------------------------------------------------

using Environment = std::map<std::string, std::string>;

// On macOS ("darwin") the numeric library gets one thread unless the user set
// OPENBLAS_NUM_THREADS (any value, the empty text included). No effect elsewhere.
void limit_math_library_threads(std::string_view platform, Environment& environ);
// The same on the process environment with the current platform.
void limit_math_library_threads();

// The engine's core folder (`zelto_key_core` beside the program, or the
// source tree's in a development build).
std::string resolve_zelto_dir();

// ZELTO_TRACK_TIMEOUT_SECONDS: 300 when absent or unreadable, at least 5,
// infinity for no limit. Read at every call.
double resolve_track_timeout();

// Worker processes for `total` tracks: ZELTO_ANALYZE_WORKERS clamped to 1..16
// when it is an integer; else 1 for two tracks or fewer, else
// min(cpus - 1, 6, total), at least 1 (4 processors when unknown). Without
// `cpus`, the processors this process may use (processors::usable).
int resolve_analyze_workers(long total, std::optional<long> cpus);
int resolve_analyze_workers(long total);

// Concurrent categorical tracks: the override clamped to 1..8, else
// min(3, cpus / 2, total), at least 1 (4 processors when unknown).
int resolve_categorical_workers(long total, std::optional<long> cpus);
int resolve_categorical_workers(long total);

// ---- Failed-track classification --------------------------------------------

struct Classified {
  std::string code;
  std::string message;
  bool operator==(const Classified&) const = default;
};

// `error` is an error descriptor record ({type, message, decode_class}) or
// any record, a text, or null. `timed_out` wins over everything.
Classified classify_analysis_error(const json& error, bool timed_out = false);
// An error raised in this process (a PcmgateError is classified through its
// decode class).
Classified classify_analysis_error(const std::exception& error, bool timed_out = false);

// The message of a code `classify_analysis_error` answers (an analyzer's
// code by its prefix); none for any other text.
std::optional<std::string_view> failure_message(std::string_view code);

// The name of an error's kind as reported in descriptors: "PcmgateError",
// or the class name without namespaces ("filesystem_error", "runtime_error").
std::string error_kind_name(const std::exception& error);

// The descriptor a worker sends for a failed track: type, message and, for
// decoding failures, decode_class.
json error_descriptor(const std::exception& error);

// ---- Output ------------------------------------------------------------------

// Writes one JSON line (compact separators) whole on standard output under
// the output lock and flushes it. `ensure_ascii` escapes non-ASCII text.
// Throws OutputClosed when the reader has gone away.
void emit_line(const json& record, bool ensure_ascii = false);
// Several lines under one hold of the lock.
void emit_events(std::span<const json> events, bool ensure_ascii = false);
inline void emit_events(const std::vector<json>& events, bool ensure_ascii = false) {
  emit_events(std::span<const json>(events), ensure_ascii);
}
inline void emit_event(const json& event, bool ensure_ascii = false) {
  emit_events(std::span<const json>(&event, 1), ensure_ascii);
}
// {"event":"error","index":-1,"file":"sidecar","message":m,"error":m}
void emit_sidecar_error(const std::string& message);

// Replaces the output descriptor (tests); returns the previous one.
int set_output_fd(int fd);

// ---- Parsed arguments ------------------------------------------------------

struct Args {
  std::optional<std::string> command;
  json values = json::object();  // one entry per option of the chosen sub-command (null when none)

  bool has(const std::string& dest) const { return values.contains(dest) && !values.at(dest).is_null(); }
  std::optional<std::string> text(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<long long> integer(const std::string& dest) const;
  std::vector<std::string> list(const std::string& dest) const;
};

// The command line was rejected: usage and message go to standard error,
// exit status 2.
class UsageError : public errors::Error {
 public:
  UsageError(std::string usage, const std::string& message)
      : errors::Error("usage_error", message), usage_(std::move(usage)) {}
  const std::string& usage() const { return usage_; }

 private:
  std::string usage_;
};

// `-h` / `--help`: the text to print on standard output, exit status 0.
struct HelpRequested {
  std::string text;
};

// Parses the arguments (without the program name). Throws UsageError;
// returns HelpRequested for a help option or no sub-command.
std::variant<Args, HelpRequested> parse_arguments(const std::vector<std::string>& argv);

// Names of the fifteen sub-commands in registration order.
std::vector<std::string> subcommand_names();

// ---- Commands and exit codes ---------------------------------------------------

using CommandFn = std::function<std::optional<int>(const Args&)>;

// Runs a contract-driven command: PreparedContractError -> "error" event and
// 2; InterruptedError -> "cancelled" and 130; AnalysisTracksTimeout ->
// "error" and 3. Anything else passes through.
int run_contract_command(const CommandFn& command, const Args& args);

// Sub-commands that the parser knows but this build does not run yet: each
// exits with "not available in this build". Emptied as their handlers land.
const std::vector<std::string_view>& unavailable_commands();

// True when this build has a handler for the sub-command.
bool command_runs(std::string_view name);

// Ends the process at once (no clean-up handlers, no waiting for threads)
// after ending every recorded child process group and removing the recorded
// temporary paths, and flushing both streams.
[[noreturn]] void fast_exit(int code);
// Records a temporary path that a fast exit removes.
void register_temp_path(const std::string& path);
void unregister_temp_path(const std::string& path);

// Track threads given up after their deadline that may still run.
void add_abandoned_thread(std::function<bool()> alive);
// Returns `code` when no abandoned thread is alive; otherwise ends the
// process at once with it.
int exit_past_abandoned_tracks(int code);

// The engine's `main`: returns the exit status.
int main(const std::vector<std::string>& argv);

// The program entry: a worker process (first argument WORKER_ARGUMENT) runs
// its worker loop; otherwise set-up and `main`.
int program_entry(int argc, char** argv);

}  // namespace zelto_cli
