/*
 * Runs the engine program for three commands: building a set preview, exporting a set and
 * analysing a catalogue. Each checks its arguments first, writes the tracks JSON to a request
 * file, starts the engine with that file's path and turns the exit state and output into a reply
 * or a CommandError. The preview parses the engine's output and hands it to the preview store; the
 * other two return the output as text. Preview and export also send usage events and mark a
 * running operation, which has to be ended on failure as well.
 */
#include "set_commands.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/json_input.hpp"
#include "core/path_input.hpp"
#include "shell/own_folders.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "engine_process/job_records.hpp"
#include "engine_process/preview_store.hpp"
#include "shell/dispatcher.hpp"
#include "support/diagnostics_log.hpp"
#include "support/secure_random.hpp"
#include "support/support_errors.hpp"
#include "support/telemetry_state.hpp"
#include "support/unitext.hpp"

namespace set_commands {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Does not return, so the code after a failed type check may take the value as valid.
[[noreturn]] void bad_config(const std::string& reason) {
  throw CommandError("invalid_args", "invalid args `config` for command `preview_set`: " + reason);
}

std::string type_name(const Json& v) { return dispatcher::describe_value(v); }

// The request file of a job; a file that cannot be written fails the
// command with the class of the system error.
void write_request(std::optional<engine_jobs::RequestFile>& slot, std::string_view prefix, std::string_view bytes) {
  try {
    slot.emplace(prefix, bytes);
  } catch (const engine_jobs::RequestFileError& e) {
    throw CommandError(e.code());
  }
}

// The engine's command; a location failure is the command's error, after
// `on_failure` has seen its text.
engine_launch::EngineCommand located_command(app_handle::AppHandle& app,
                                             const std::function<void(const std::string&)>& on_failure = {}) {
  try {
    return engine_launch::engine_command(app, std::nullopt);
  } catch (const engine_location::LocationError& e) {
    if (on_failure) on_failure(e.what());
    throw CommandError(e.what());
  }
}

std::string trim(std::string_view text) {
  const std::u32string t = unitext::decode(text);
  return unitext::encode(unitext::trim(t));
}

void usage(const fs::path& dir, std::string_view kind, std::string_view name, const Json& props) {
  // Usage counting must not decide a command's outcome: its exceptions end here and its result is
  // dropped.
  try {
    (void)telemetry_state::record_usage_event(dir, kind, name, props);
  } catch (const std::exception&) {
  }
}

std::string upper(std::u32string_view text) {
  const std::string utf8 = unitext::encode(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_reserved_device_name(std::u32string_view name) {
  // Windows reserves these names with an extension too, so just the part before the first dot
  // counts, without its ending blanks: `con .tar.gz` gives `CON`. A name without a dot is taken
  // whole, as `find` then gives npos.
  std::u32string_view stem = name.substr(0, std::min(name.size(), name.find(U'.')));
  while (!stem.empty() && stem.back() == U' ') stem.remove_suffix(1);
  if (stem.empty()) return false;
  const std::string up = upper(stem);
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (up == r) return true;
  const std::u32string u = unitext::decode(up);
  // COM or LPT and one more character: a digit from 1 to 9 or a superscript 1, 2 or 3. `com1` is
  // reserved, `com0` and `com10` are not.
  if (u.size() != 4) return false;
  if (u.compare(0, 3, U"COM") != 0 && u.compare(0, 3, U"LPT") != 0) return false;
  const char32_t last = u[3];
  return (last >= U'1' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
}

bool is_export_format(std::string_view f) {
  for (const char* k : {"m3u8", "rekordbox", "virtualdj", "serato", "djay", "djay-playlist", "rekordbox-playlist"})
    if (f == k) return true;
  return false;
}

}  // namespace

// ---- The set configuration -------------------------------------------------------

VexloModeConfig parse_config(const Json& value) {
  // The order is part of the format: a configuration may also come as an array, whose position i
  // stands for kFields[i]. The calls below use the same numbers, so a new field changes this list,
  // the length check and the calls together.
  static const char* const kFields[] = {"zoneLimit",       "bpmTolerance",       "modulationType", "maxEnergyDrop",
                                        "excludeOutliers", "useCrowdPsychology", "orderSignal"};
  // Points into `value`, or null when the field is absent. It is used after the two shape checks:
  // on a string or number `find` gives the end, and the seven fields would pass as absent. Unknown
  // names in an object are ignored.
  auto field = [&](int i) -> const Json* {
    if (value.is_array()) return static_cast<std::size_t>(i) < value.size() ? &value[i] : nullptr;
    const auto it = value.find(kFields[i]);
    return it == value.end() ? nullptr : &*it;
  };
  if (value.is_array() && value.size() != 7) bad_config("invalid length " + std::to_string(value.size()) + ", expected struct VexloModeConfig with 7 elements");
  if (!value.is_array() && !value.is_object()) bad_config("invalid type: " + type_name(value) + ", expected struct VexloModeConfig");
  VexloModeConfig c;
  // Absent and null both leave the option unset; another type is refused, never converted.
  auto text = [&](int i, std::optional<std::string>& out) {
    const Json* v = field(i);
    if (!v || v->is_null()) return;
    if (!v->is_string()) bad_config("invalid type: " + type_name(*v) + ", expected a string");
    out = v->get<std::string>();
  };
  auto flag = [&](int i, std::optional<bool>& out) {
    const Json* v = field(i);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) bad_config("invalid type: " + type_name(*v) + ", expected a boolean");
    out = v->get<bool>();
  };
  // The parser gives non-negative integers as unsigned; the signed branch takes values built in
  // code from a signed int. So 4294967295 is accepted, 4294967296 and -1 are an invalid value, and
  // 2.5 is an invalid type.
  if (const Json* v = field(0); v && !v->is_null()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
      c.zoneLimit = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFFll)
      c.zoneLimit = static_cast<std::uint32_t>(v->get<std::int64_t>());
    else if (v->is_number_integer())
      bad_config("invalid value: integer `" + v->dump() + "`, expected u32");
    else
      bad_config("invalid type: " + type_name(*v) + ", expected u32");
  }
  text(1, c.bpmTolerance);
  text(2, c.modulationType);
  if (const Json* v = field(3); v && !v->is_null()) {
    if (!v->is_number()) bad_config("invalid type: " + type_name(*v) + ", expected f32");
    c.maxEnergyDrop = static_cast<float>(v->get<double>());
  }
  flag(4, c.excludeOutliers);
  flag(5, c.useCrowdPsychology);
  text(6, c.orderSignal);
  return c;
}

std::string float_text(float value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::vector<std::string> config_arguments(const VexloModeConfig& c) {
  std::vector<std::string> a;
  // An unknown order signal is left out without an error, unlike the other text options, which are
  // passed on as they are and so depend on check_set_choices having run.
  if (c.orderSignal && (*c.orderSignal == "energy" || *c.orderSignal == "energy_dance" || *c.orderSignal == "dance")) {
    a.push_back("--order-signal");
    a.push_back(*c.orderSignal);
  }
  if (c.zoneLimit) {
    a.push_back("--zone-limit");
    a.push_back(std::to_string(*c.zoneLimit));
  }
  if (c.bpmTolerance) {
    a.push_back("--bpm-tolerance");
    a.push_back(*c.bpmTolerance);
  }
  if (c.modulationType) {
    a.push_back("--modulation-type");
    a.push_back(*c.modulationType);
  }
  if (c.maxEnergyDrop) {
    a.push_back("--max-energy-drop");
    a.push_back(float_text(*c.maxEnergyDrop));
  }
  // These two options have no value: false and unset both add nothing. A zone limit of 3 with
  // outliers excluded gives `--zone-limit 3 --exclude-outliers`.
  if (c.excludeOutliers.value_or(false)) a.push_back("--exclude-outliers");
  if (c.useCrowdPsychology.value_or(false)) a.push_back("--use-crowd-psychology");
  return a;
}

Json read_tracks_json(std::string_view command, std::string_view tracks_json) {
  auto refuse = [&](const std::string& reason) -> CommandError {
    return CommandError("invalid_args", "invalid args `tracksJson` for command `" + std::string(command) + "`: " + reason);
  };
  Json doc;
  try {
    doc = json_input::parse_with_bytes(tracks_json);
  } catch (const Json::parse_error& e) {
    throw refuse(std::string("invalid value: text that is not JSON (") + e.what() + "), expected the tracks as JSON");
  }
  if (!doc.is_array() && !doc.is_object())
    throw refuse("invalid type: " + type_name(doc) + ", expected the tracks as a JSON array or object");
  // The document itself and its `tracks` and `ordered` members are searched for paths with a NUL,
  // which would end the path early where it is used as a C string. The pointers lead into `doc`,
  // which must stay unchanged until the loop is done.
  std::vector<const Json*> lists{&doc};
  if (doc.is_object())
    for (const char* key : {"tracks", "ordered"})
      if (const auto it = doc.find(key); it != doc.end()) lists.push_back(&*it);
  for (const Json* list : lists) {
    if (const auto i = path_input::first_nul_member(*list, "path"))
      throw refuse("invalid value: the path of track " + std::to_string(*i + 1) +
                   " holds a NUL character, expected paths without NUL characters");
  }
  return doc;
}

namespace {

template <std::size_t N>
void check_choice(std::string_view command, std::string_view argument, std::string_view value,
                  const std::string_view (&choices)[N]) {
  std::string allowed;
  for (std::string_view c : choices) {
    if (c == value) return;
    allowed += (allowed.empty() ? "`" : ", `") + std::string(c) + "`";
  }
  throw CommandError("invalid_args", "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
                                         "`: unknown variant `" + std::string(value) + "`, expected one of " + allowed);
}

}  // namespace

// The mode is checked even without a configuration. An unset option passes, and orderSignal is not
// looked at here.
void check_set_choices(std::string_view command, std::string_view mode, const std::optional<VexloModeConfig>& config) {
  check_choice(command, "mode", mode, kSetModes);
  if (!config) return;
  if (config->bpmTolerance) check_choice(command, "config.bpmTolerance", *config->bpmTolerance, kBpmTolerances);
  if (config->modulationType) check_choice(command, "config.modulationType", *config->modulationType, kModulationTypes);
}

// The count goes into the job record, so doubtful input gives no count, not an error. `[{},{}]`
// counts 2 and `{"tracks":[{}]}` counts 1; text that is nested too deep or does not parse has
// none.
std::optional<std::uint64_t> count_tracks(std::string_view tracks_json) {
  if (!json_input::within_depth(tracks_json)) return std::nullopt;
  // A `tracks` member given twice at the top level leaves the count unknown.
  int tracks_keys = 0;
  const Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object come at depth 1. The parsed value keeps a single `tracks`
    // member whatever the text held, so a repeat can be seen just during parsing.
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "tracks") ++tracks_keys;
    return true;
  };
  Json v;
  try {
    v = json_input::parse_with_bytes(tracks_json, cb);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (v.is_array()) return v.size();
  if (!v.is_object() || tracks_keys != 1) return std::nullopt;
  const auto it = v.find("tracks");
  if (it == v.end() || !it->is_array()) return std::nullopt;
  return it->size();
}

// ---- preview_set ---------------------------------------------------------------------

std::string preview_set(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& mode,
                        const std::optional<VexloModeConfig>& config) {
  (void)read_tracks_json("preview_set", tracks_json);
  // Both checks come before the operation begins, so a refused argument leaves no usage event or
  // job record.
  check_set_choices("preview_set", mode, config);
  const auto started = SteadyClock::now();
  const auto tracks = count_tracks(tracks_json);
  const fs::path dir = engine_jobs::data_dir_or_empty(app);
  const std::uint64_t op = engine_jobs::begin_operation(engine_jobs::OperationKind::Set);
  const Json props = {{"mode", mode}};
  usage(dir, "usage", "generate_started", props);

  std::optional<std::string> error;
  std::string reply;
  // A CommandError from here on is held in `error`, so that the job is recorded and the operation
  // ended before it goes to the caller. A bare return inside would skip both.
  try {
    std::optional<engine_jobs::RequestFile> data;
    write_request(data, "zelto_temp_build", tracks_json);
    engine_launch::EngineCommand cmd = located_command(app, [&](const std::string& why) {
      support_errors::record_support_error(dir, "set", "engine start failed: " + why);
    });
    cmd.arg("build").arg("--data").arg(data->path().string()).arg("--mode").arg(mode);
    if (config)
      for (auto& a : config_arguments(*config)) cmd.arg(std::move(a));
    engine_jobs::Captured out;
    try {
      out = engine_jobs::run_engine_captured(cmd);
    } catch (const subprocess::SpawnError& e) {
      data->remove();
      support_errors::record_support_error(dir, "set",
                                           std::string("engine start failed: ") + std::strerror(e.sys_errno()));
      throw CommandError("spawn_failed");
    }
    data->remove();
    if (!out.success()) {
      usage(dir, "error", "generate_failed", props);
      throw CommandError(engine_jobs::engine_failure_from_output(dir, "set", std::nullopt, out));
    }
    // Completed means that the engine exited well. Its output can still be refused below, and then
    // the job record holds the error.
    usage(dir, "usage", "generate_completed", props);
    Json result;
    try {
      result = json_input::parse_with_bytes(engine_launch::lossy_text(out.out));
    } catch (const std::exception&) {
      throw CommandError("invalid_generation_result");
    }
    try {
      reply = textfmt::dump_json(preview_store::store_set_preview(std::move(result)), textfmt::kCompactStyle);
    } catch (const preview_store::PreviewError& e) {
      throw CommandError(e.what());
    }
  } catch (const CommandError& e) {
    error = e.what();
  }
  job_records::store_recent_job(dir, job_records::new_recent_job("set", mode, tracks, SteadyClock::now() - started, error));
  engine_jobs::end_operation(op);
  if (error) throw CommandError(*error);
  return reply;
}

// ---- export_set ------------------------------------------------------------------------

std::optional<std::string> validate_export_name(std::string_view name, std::string_view format) {
  if (!is_export_format(format)) return std::string(kUnsupportedFormat);
  const std::u32string n = unitext::decode(name);
  // Compares lengths to find blanks at either end: a name with an ending blank is refused, not
  // trimmed. Bytes and characters have separate limits because a character takes up to 4 bytes in
  // UTF-8.
  bool invalid = n.empty() || unitext::trim(n).size() != n.size() || name.size() > kMaxNameBytes ||
                 n.size() > kMaxNameChars || name == "." || name == ".." || (!n.empty() && n.back() == U'.');
  for (char32_t c : n) invalid = invalid || job_records::is_forbidden_name_char(c);
  if (invalid || is_reserved_device_name(n)) return std::string(kInvalidName);
  return std::nullopt;
}

namespace {

// The export run into `folder`; `reached`: the destination as its caller
// reached it (an AI client's), else the path is checked here.
std::string export_into(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& format,
                        const std::string& name, const std::string& folder, const own_folders::Reached* reached) {
  // Made before the first check, because the failure records for refused input need its operation
  // id and start time too.
  job_records::ExportContext ctx{engine_jobs::data_dir_or_empty(app), format, SteadyClock::now(),
                                 secure_random::uuid_v4()};
  if (auto message = validate_export_name(name, format))
    throw CommandError(job_records::record_failed_export(ctx, *message, "invalid_input"));
  if (job_records::is_file_export_format(format) && (folder.empty() || folder.front() != '/'))
    throw CommandError(job_records::record_failed_export(ctx, std::string(kNeedsAbsoluteFolder), "invalid_input"));
  // The folder checked here is the one the engine may write into: it gets
  // the folder's identity and refuses any other found at that path.
  // A destination reached through handles goes to the engine open: the
  // folder judged is the one written into, whatever its path leads to later.
  std::optional<folder_identity::Checked> checked;
  // At most one of `checked` and `handed` is set. An open folder is handed over by descriptor, a
  // plain path is pinned by its identity, and a reached destination without an open folder gets an
  // empty identity. Formats that is_file_export_format turns down leave both unset.
  int handed = -1;
  if (job_records::is_file_export_format(format) && reached) {
    if (auto refusal = own_folders::reached_refusal(*reached, own_folders::program_folders(ctx.app_data_dir)))
      throw CommandError(job_records::record_failed_export(ctx, *refusal, "invalid_input"));
    if (reached->folder)
      handed = reached->folder->fd();
    else
      checked = folder_identity::Checked{};
  } else if (job_records::is_file_export_format(format)) {
    auto check = own_folders::check_destination(folder, ctx.app_data_dir);
    if (check.refusal) throw CommandError(job_records::record_failed_export(ctx, *check.refusal, "invalid_input"));
    checked = check.identity;
  }
  try {
    (void)read_tracks_json("export_set", tracks_json);
  } catch (const CommandError& e) {
    throw CommandError(e.code(), job_records::record_failed_export(ctx, e.what(), "invalid_input"));
  }

  const std::uint64_t op = engine_jobs::begin_operation(engine_jobs::OperationKind::Export);
  // Ends the operation on each way out below, return or throw. It starts after the input checks,
  // so a refused input never opens one.
  struct EndOperation {
    std::uint64_t id;
    ~EndOperation() { engine_jobs::end_operation(id); }
  } end_operation{op};

  std::optional<engine_jobs::RequestFile> data;
  try {
    data.emplace("zelto_temp_export", tracks_json);
  } catch (const engine_jobs::RequestFileError& e) {
    throw CommandError(job_records::record_failed_export(ctx, e.code(), e.code()));
  }
  // The size of the payload is logged, not its titles or paths.
  const Json started = {{"operation_id", ctx.operation_id},
                        {"format", format},
                        {"track_payload_bytes", tracks_json.size()}};
  (void)diagnostics_log::record_diagnostic_event(ctx.app_data_dir, "export", "export_set_started", &started);
  usage(ctx.app_data_dir, "usage", "export_started", {{"export_format", format}});

  // Logs `reason` as the detail, then builds the result from `error`; the two differ for a failed
  // spawn, where the caller's error comes from `spawn_failed` and the logs get the system's text.
  // Returned, not thrown, so the call sites show the throw.
  auto start_failed = [&](const std::string& reason, const std::string& error) -> CommandError {
    const std::string detail = "engine start failed: " + reason;
    support_errors::record_support_error(ctx.app_data_dir, "export", detail);
    engine_jobs::record_engine_failure(ctx.app_data_dir, ctx.operation_id, detail);
    return CommandError(job_records::export_failure_class(ctx, error));
  };
  engine_launch::EngineCommand cmd;
  try {
    cmd = engine_launch::engine_command(app, std::nullopt);
  } catch (const engine_location::LocationError& e) {
    data->remove();
    throw start_failed(e.what(), e.what());
  }
  cmd.arg("export").arg("--data").arg(data->path().string()).arg("--format").arg(format);
  // Name and option form one argument, so a name that begins with a dash, such as `-set`, cannot
  // be taken for an option.
  cmd.arg("--name=" + name).arg("--folder").arg(folder);
  if (checked) cmd.arg("--folder-identity").arg(folder_identity::to_text(*checked));
  if (handed >= 0) {
    cmd.arg("--folder-fd").arg(std::to_string(kHandedFolderFd));
    // Pairs the number the engine sees with our own descriptor. The descriptor belongs to the
    // caller's Reached and is not closed here; it must stay open until the engine has run.
    cmd.handed_fds.emplace_back(kHandedFolderFd, handed);
  }
  engine_jobs::Captured out;
  try {
    out = engine_jobs::run_engine_captured(cmd);
  } catch (const subprocess::SpawnError& e) {
    data->remove();
    throw start_failed(std::strerror(e.sys_errno()), "spawn_failed");
  }
  data->remove();
  if (!out.success()) {
    const std::string cls = engine_jobs::engine_failure_from_output(ctx.app_data_dir, "export", ctx.operation_id, out);
    throw CommandError(job_records::export_failure_class(ctx, cls));
  }
  // An exit with success does not settle it: the engine can report an error in its output, so that
  // is looked at before completion is logged.
  if (auto engine_error = engine_jobs::engine_output_error(out.out)) {
    engine_jobs::record_engine_failure(ctx.app_data_dir, ctx.operation_id, *engine_error);
    throw CommandError(job_records::export_failure_class(ctx, *engine_error));
  }
  const Json completed = {{"operation_id", ctx.operation_id}, {"format", format}, {"stdout_bytes", out.out.size()}};
  (void)diagnostics_log::record_diagnostic_event(ctx.app_data_dir, "export", "export_set_completed", &completed);
  usage(ctx.app_data_dir, "usage", "export_completed", {{"export_format", format}});
  return engine_launch::lossy_text(out.out);
}

}  // namespace

std::string export_set(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& format,
                       const std::string& name, const std::string& folder) {
  return export_into(app, tracks_json, format, name, folder, nullptr);
}

std::string export_set(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& format,
                       const std::string& name, const own_folders::Reached& destination) {
  return export_into(app, tracks_json, format, name, destination.path.string(), &destination);
}

// ---- analyze_catalog -----------------------------------------------------------------

std::string analyze_catalog(app_handle::AppHandle& app, const std::string& tracks_json) {
  (void)read_tracks_json("analyze_catalog", tracks_json);
  // Unlike the other two commands, this one begins no operation and leaves no usage event or job
  // record.
  std::optional<engine_jobs::RequestFile> data;
  write_request(data, "zelto_temp_catalog", tracks_json);
  engine_launch::EngineCommand cmd = located_command(app);
  cmd.arg("analyze-catalog").arg("--data").arg(data->path().string());
  engine_jobs::Captured out;
  try {
    out = engine_jobs::run_engine_captured(cmd);
  } catch (const subprocess::SpawnError&) {
    throw CommandError("spawn_failed");
  }
  data->remove();
  // The error class comes from the end of the engine's error output; its normal output is not read
  // on failure.
  if (!out.success()) throw CommandError(engine_jobs::classify_engine_error(engine_jobs::stderr_tail(out.err)));
  return trim(engine_launch::lossy_text(out.out));
}

}  // namespace set_commands
