/*
 * Looks a command up in a fixed table, checks its JSON arguments against the declared types, runs
 * the body registered under its name and hands the value or error text to a reply callback.
 * read_invocation turns raw text into the name, arguments and repeated members this path takes,
 * and call wraps the path in a blocking wait. Bodies sit in one process-wide list behind a mutex,
 * where ScopedBinding can swap them. Commands marked Sync reply on the caller's thread; the others
 * reply from a detached thread, counted so that wait_idle can tell when none is left.
 */
#include "shell/dispatcher.hpp"

#include <condition_variable>
#include <future>
#include <thread>

#include "ai/dj_folders.hpp"
#include "analysis/analysis_commands.hpp"
#include "core/json_input.hpp"
#include "core/path_input.hpp"
#include "core/textfmt.hpp"

namespace dispatcher {

using Json = nlohmann::json;

namespace {

// Shorthands that keep the table rows short: `{"points", u, opt}` declares an optional unsigned
// argument. A Record argument adds a fourth part, the struct name quoted in its type error.
constexpr ArgType t = ArgType::Text;
constexpr ArgType b = ArgType::Bool;
constexpr ArgType u = ArgType::Unsigned;
constexpr ArgType tl = ArgType::TextList;
constexpr ArgType path = ArgType::Path;
constexpr ArgType pl = ArgType::PathList;
constexpr ArgType j = ArgType::Any;
constexpr ArgType rec = ArgType::Record;
constexpr bool req = true;
constexpr bool opt = false;

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built on first use and const from then on, so pointers to its elements stay valid;
  // find_command and the running tasks hold such pointers. The order of arguments within a row
  // matters, because bind_args checks them in that order and reports the first that fails.
  static const std::vector<CommandSpec> table = {
      {"scan_folder", {{"folder", path, req}, {"recursive", b, opt}}, Runs::Worker},
      {"probe_dj_connectors", {{"folder", path, opt}, {"recursive", b, opt}, {"paths", pl, opt}, {"brands", tl, req}}, Runs::Async},
      {"get_connector_policy", {}, Runs::Async},
      {"list_dj_playlists", {{"brands", tl, req}}, Runs::Async},
      {"prepare_analysis",
       {{"folder", path, req}, {"recursive", b, opt}, {"paths", pl, opt}, {"playlistIdentity", rec, opt, "PlaylistIdentity"},
        {"trustTags", b, opt}, {"bpmSource", t, opt}, {"keySource", t, opt}, {"energySource", t, opt},
        {"forceReanalyze", b, opt}, {"audioEngine", t, opt}, {"modelDirectory", path, opt}},
       Runs::Async},
      {"execute_prepared_analysis", {{"sessionId", t, req}, {"consent", rec, req, "AnalysisConsent"}}, Runs::Async},
      {"discard_prepared_analysis", {{"sessionId", t, req}}, Runs::Sync},
      {"cancel_analysis", {}, Runs::Sync},
      {"analyze_catalog", {{"tracksJson", t, req}}, Runs::Async},
      {"compute_danceability", {{"paths", pl, req}}, Runs::Async},
      {"get_waveform", {{"audioPath", path, req}, {"points", u, opt}}, Runs::Async},
      {"prepare_audio_asset", {{"audioPath", path, req}}, Runs::Async},
      {"preview_set", {{"tracksJson", t, req}, {"mode", t, req}, {"config", rec, opt, "VexloModeConfig"}}, Runs::Async},
      {"get_set_preview_result", {{"previewId", t, req}}, Runs::Sync},
      {"export_set", {{"tracksJson", t, req}, {"format", t, req}, {"name", t, req}, {"folder", path, req}}, Runs::Async},
      {"export_analysis_results", {{"folder", path, req}, {"name", t, req}, {"csv", t, req}}, Runs::Worker},
      {"get_ai_job", {}, Runs::Sync},
      {"get_ai_job_result", {{"id", u, req}}, Runs::Sync},
      {"get_ai_job_retry", {{"id", u, req}}, Runs::Sync},
      {"dismiss_ai_job", {{"id", u, req}}, Runs::Sync},
      {"connect_ai_client", {{"client", t, req}}, Runs::Worker},
      {"ai_clients_connected", {}, Runs::Worker},
      {"ai_other_app_setup", {}, Runs::Worker},
      {"get_cli_path", {}, Runs::Sync},
      {"is_app_ready", {}, Runs::Sync},
      {"signal_app_ready", {}, Runs::Sync},
      {"show_main_window", {}, Runs::Sync},
      {"get_distribution_channel", {}, Runs::Sync},
      {"find_web_install", {}, Runs::Sync},
      {"get_web_storage_status", {}, Runs::Sync},
      {"get_ai_bridge_status", {}, Runs::Sync},
      {"remove_web_install", {}, Runs::Async},
      {"get_connector_patch_status", {}, Runs::Sync},
      {"write_diagnostic_event", {{"category", t, req}, {"event", t, req}, {"details", j, opt}}, Runs::Sync},
      {"export_diagnostics", {{"targetFolder", path, opt}}, Runs::Async},
      {"get_diagnostics_info", {}, Runs::Sync},
      {"last_failed_job_code", {{"kind", t, req}}, Runs::Sync},
      {"feedback_preview", {{"attachSystemReport", b, req}}, Runs::Async},
      {"send_feedback", {{"feedbackType", t, req}, {"message", t, req}, {"attachSystemReport", b, opt}}, Runs::Async},
      {"get_telemetry_consent", {}, Runs::Sync},
      {"set_telemetry_consent", {{"enabled", b, req}}, Runs::Sync},
      {"get_diagnostics_consent", {}, Runs::Sync},
      {"set_diagnostics_consent", {{"enabled", b, req}}, Runs::Sync},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // Candidates by length first, then whole names byte for byte.
  static const std::map<std::size_t, std::vector<const CommandSpec*>> by_length = [] {
    std::map<std::size_t, std::vector<const CommandSpec*>> m;
    // scan_folder and preview_set both have 11 characters and so share one list; an 11-character
    // name is compared with the names in that list alone.
    for (const auto& c : command_table()) m[c.name.size()].push_back(&c);
    return m;
  }();
  auto it = by_length.find(name.size());
  // No command has this length, which also covers the empty name.
  if (it == by_length.end()) return nullptr;
  for (const CommandSpec* c : it->second)
    if (c->name == name) return c;
  return nullptr;
}

namespace {

// How a value that does not fit is described in the reason.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + textfmt::format_double(v.get<double>()) + "`";
    // The replace handler puts the replacement character in place of invalid UTF-8. Under dump's
    // default strict handler, a string with broken bytes would throw here while the error text is
    // being built.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_reason(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// A path the system would cut short at a NUL byte.
std::optional<std::string> path_reason(const Json& v) {
  // get_ref throws on anything but a string, so both callers test is_string first.
  if (!path_input::holds_nul(v.get_ref<const std::string&>())) return std::nullopt;
  return "invalid value: string " + v.dump(-1, ' ', false, Json::error_handler_t::replace) +
         ", expected a path without NUL characters";
}

// Checks one value against its type; the decoder's reason when it does not fit.
std::optional<std::string> check_type(const ArgSpec& entry, const Json& v) {
  switch (entry.type) {
    case ArgType::Text:
      if (!v.is_string()) return type_reason(v, "a string");
      return std::nullopt;
    case ArgType::Bool:
      if (!v.is_boolean()) return type_reason(v, "a boolean");
      return std::nullopt;
    case ArgType::Unsigned:
      if (v.is_number_unsigned()) return std::nullopt;
      // The library keeps signed and unsigned integers apart: a 0 built from a C++ int is stored
      // as signed, yet it is a valid u64 and has to pass.
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::nullopt;
      // Only negative integers are left here. -1 has the right kind but the wrong range, hence
      // "invalid value", while 1.5 falls through to "invalid type".
      if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected u64";
      return type_reason(v, "u64");
    case ArgType::TextList:
      if (!v.is_array()) return type_reason(v, "a sequence");
      // The reason describes the first element that does not fit, not the list or the position:
      // ["/a", 3] gives "invalid type: integer `3`, expected a string". An empty list passes.
      for (const auto& item : v)
        if (!item.is_string()) return type_reason(item, "a string");
      return std::nullopt;
    case ArgType::Path:
      if (!v.is_string()) return type_reason(v, "a string");
      return path_reason(v);
    case ArgType::PathList:
      if (!v.is_array()) return type_reason(v, "a sequence");
      for (const auto& item : v) {
        if (!item.is_string()) return type_reason(item, "a string");
        if (auto reason = path_reason(item)) return reason;
      }
      return std::nullopt;
    case ArgType::Any:
      return std::nullopt;
    case ArgType::Record:
      // A record comes as an object or as the array of its members in order;
      // the record's own reader checks the members.
      if (!v.is_object() && !v.is_array()) return type_reason(v, "struct " + std::string(entry.record));
      return std::nullopt;
  }
  // Each enumerator returns inside the switch; this line serves the compiler and values outside
  // the enumeration.
  return std::nullopt;
}

}  // namespace

namespace {

// The name of the first member given twice that makes argument `a`
// ambiguous: the argument itself, or a member anywhere in a record (the
// record's reader would otherwise see only the last). Inside a value of
// any other type the type check speaks.
std::optional<std::string> given_twice(const Repeats& repeated, const ArgSpec& a) {
  // The path {"config"} means the argument itself came twice and counts for any type. {"config",
  // "x", "y"} counts only when config is a Record, and the name reported is the innermost one, y.
  for (const auto& path : repeated)
    if (!path.empty() && path.front() == a.key && (path.size() == 1 || a.type == ArgType::Record)) return path.back();
  return std::nullopt;
}

}  // namespace

Json bind_args(const CommandSpec& entry, const Json& args, const Repeats& repeated) {
  Json bound = Json::object();
  for (const ArgSpec& a : entry.args) {
    const std::string key(a.key);
    // Asked before presence and type, so a repeated argument is reported as a duplicate even when
    // the value that was kept would fit.
    if (const auto twice = given_twice(repeated, a))
      throw BindError("invalid args `" + key + "` for command `" + std::string(entry.name) + "`: duplicate field `" +
                      *twice + "`");
    const Json* v = nullptr;
    // Arguments that are not an object count as holding nothing: required keys are then reported
    // missing, and a command without required keys binds to an empty object.
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) v = &*it;
    }
    // Null means "not given" only for an optional argument. A required one that is null goes on to
    // check_type, so {"folder": null} says "invalid type: null, expected a string" and not
    // "missing required key".
    if (!v || (v->is_null() && !a.required)) {
      if (a.required)
        throw BindError("command " + std::string(entry.name) + " missing required key " + key);
      continue;
    }
    if (auto reason = check_type(a, *v))
      throw BindError("invalid args `" + key + "` for command `" + std::string(entry.name) + "`: " + *reason);
    // Copied under the declared key only, which is how undeclared keys drop out. A body can
    // therefore test for presence alone to know whether an optional argument was given.
    bound[key] = *v;
  }
  return bound;
}

std::string describe_value(const Json& value) { return unexpected(value); }

Invocation read_invocation(std::string_view text) {
  static constexpr std::string_view kExpected = "a map with `cmd` and `args`";
  // The depth is measured on the raw text, before the parser builds anything from it.
  if (!json_input::within_depth(text))
    throw BindError("nesting deeper than " + std::to_string(json_input::MAX_DEPTH) + " arrays and objects");
  Json msg;
  Repeats repeated;
  try {
    msg = json_input::parse_with_bytes(text, repeated);
  } catch (const Json::parse_error& e) {
    // A byte of 0 is taken as "position unknown" and left out of the text.
    const std::string at = e.byte > 0 ? " at byte " + std::to_string(e.byte) : std::string();
    throw BindError("text that is not JSON" + at + ", expected " + std::string(kExpected));
  }
  if (!msg.is_object()) throw BindError(type_reason(msg, kExpected));
  Invocation inv;
  // Paths start at the top of the message, while bind_args expects the argument's key first, so
  // {"args", "folder"} is passed on as {"folder"}. A repeated cmd or args is refused at once;
  // repeats under other top-level keys are ignored like the keys themselves.
  for (auto& path : repeated) {
    if (path.size() == 1 && (path[0] == "cmd" || path[0] == "args")) throw BindError("duplicate field `" + path[0] + "`");
    if (path.size() >= 2 && path[0] == "args") inv.repeated.emplace_back(path.begin() + 1, path.end());
  }
  const auto cmd = msg.find("cmd");
  if (cmd == msg.end()) throw BindError("missing required key cmd");
  if (!cmd->is_string()) throw BindError("invalid `cmd`: " + type_reason(*cmd, "a string"));
  inv.cmd = cmd->get<std::string>();
  // Absent and null both leave inv.args at its default, an empty object, so later steps can rely
  // on getting an object.
  if (const auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_object()) throw BindError("invalid `args`: " + type_reason(*args, "a map"));
    inv.args = std::move(*args);
  }
  return inv;
}

std::string not_available_text(std::string_view name) {
  return "not_available: " + std::string(name) + " is not available in this build";
}

// Replaces whatever body the name had. A call that has already fetched the old body finishes with
// it.
void Bindings::set(std::string_view name, Body body) {
  std::lock_guard lock(mu_);
  bodies_[std::string(name)] = std::move(body);
}

void Bindings::clear(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(name);
  if (it != bodies_.end()) bodies_.erase(it);
}

// Returns a copy, so the lock is released before the body runs: a slow body does not block other
// look-ups, and a body may itself use the list. An empty Body means nothing is bound.
Body Bindings::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(name);
  return it == bodies_.end() ? Body{} : it->second;
}

// The registration runs once and gets the list as a parameter. Calling bindings() from inside it
// would re-enter the initialisation of analysis_bound, which C++ leaves undefined.
Bindings& bindings() {
  // Never destroyed: the program's threads may still reach it once its
  // exit has begun destroying static objects.
  static Bindings& b = *new Bindings;
  // The analysis and its sources are part of every build.
  static const bool analysis_bound = (analysis_commands::register_analysis_commands(b), true);
  (void)analysis_bound;
  return b;
}

// The earlier body is saved before the new one goes in. Guards for the same name must end in
// reverse order of creation, or an outdated body is put back.
ScopedBinding::ScopedBinding(std::string_view name, Body body) : name_(name), previous_(bindings().get(name)) {
  bindings().set(name, std::move(body));
}

ScopedBinding::~ScopedBinding() {
  if (previous_)
    bindings().set(name_, previous_);
  else
    bindings().clear(name_);
}

// Turns exceptions of any type into an error reply, so a throwing body still gets its answer out.
// Only a std::exception has a text to pass on; anything else becomes "internal_error".
Reply run_body(const Body& body, app_handle::AppHandle& app, const Json& bound) {
  Reply r;
  try {
    r.value = body(app, bound);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  } catch (...) {
    r.ok = false;
    r.error = "internal_error";
  }
  return r;
}

namespace {

// Tasks in flight, so that exit handling and tests can wait for them.
std::mutex g_tasks_mu;
std::condition_variable g_tasks_cv;
// Guarded by g_tasks_mu; counts the started tasks that have not finished replying.
std::size_t g_tasks = 0;

Reply bind_and_run(app_handle::AppHandle& app, const CommandSpec& entry, const Json& args, const Repeats& repeated) {
  Json bound;
  try {
    bound = bind_args(entry, args, repeated);
  } catch (const BindError& e) {
    return Reply{false, nullptr, e.what()};
  }
  // Looked up only after binding has succeeded, so wrong arguments are reported as such even for a
  // command that has no body.
  const Body body = bindings().get(entry.name);
  if (!body) return Reply{false, nullptr, not_available_text(entry.name)};
  return run_body(body, app, bound);
}

}  // namespace

// The arguments go to dj_folders unbound, as the caller gave them and on the caller's thread,
// before it is known whether they bind or the body succeeds.
bool handle_command(app_handle::AppHandle& app, std::string_view name, Json args, ReplyFn reply, Repeats repeated) {
  const CommandSpec* entry = find_command(name);
  // The reply callback is not called on this path; the caller has to answer.
  if (!entry) return false;
  // Folders the DJ names in the window are the only ones AI tools may write to.
  dj_folders::note_front_end_command(entry->name, args);
  // Async and Worker take the same route below, a detached thread per call.
  if (entry->runs == Runs::Sync) {
    reply(bind_and_run(app, *entry, args, repeated));
    return true;
  }
  {
    // Counted before the thread exists. If the thread counted itself, a wait_idle right after this
    // call could see 0 and return too early.
    std::lock_guard lock(g_tasks_mu);
    ++g_tasks;
  }
  // The task owns the invocation until it has replied.
  std::thread([&app, entry, args = std::move(args), reply = std::move(reply), repeated = std::move(repeated)]() mutable {
    reply(bind_and_run(app, *entry, args, repeated));
    // The count drops only after reply has returned, so when wait_idle wakes, the callbacks have
    // run to their end.
    std::lock_guard lock(g_tasks_mu);
    --g_tasks;
    g_tasks_cv.notify_all();
  }).detach();
  return true;
}

std::optional<Reply> call(app_handle::AppHandle& app, std::string_view name, Json args, Repeats repeated) {
  // ReplyFn is a std::function and needs a copyable callable, which a promise is not; the shared
  // pointer makes the lambda copyable.
  auto done = std::make_shared<std::promise<Reply>>();
  auto fut = done->get_future();
  if (!handle_command(app, name, std::move(args), [done](Reply r) { done->set_value(std::move(r)); },
                      std::move(repeated)))
    return std::nullopt;
  // For a Sync command the value is already set by now; for the others this blocks until the task
  // replies.
  return fut.get();
}

// The predicate covers a count that is already 0 and spurious wake-ups. Commands started by other
// threads meanwhile extend the wait.
void wait_idle() {
  std::unique_lock lock(g_tasks_mu);
  g_tasks_cv.wait(lock, [] { return g_tasks == 0; });
}

}  // namespace dispatcher
