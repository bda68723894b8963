// The command dispatcher: every call of the web front end arrives as one
// invocation (a command name, its arguments as one JSON object, a channel
// for exactly one reply). `handle_command` recognises the 40 command names,
// binds each command's arguments by their camelCase keys, runs the command
// at once (synchronous), as a task on the asynchronous runtime, or, for the
// commands that walk, read or write the DJ's files (`scan_folder`,
// `export_analysis_results`, and the AI clients' configurations:
// `connect_ai_client`, `ai_clients_connected`, `ai_other_app_setup`), on a
// worker thread, so that nothing a disk or a file does holds up the window,
// and sends back the command's value or its error text.
//
// The bodies live with the subsystems that serve them and are entered into
// one list (`bindings()`); a command whose subsystem is not part of this
// build binds its arguments as usual and then answers
// "not_available: <command> is not available in this build".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/json_input.hpp"
#include "shell/app_handle.hpp"

namespace dispatcher {

enum class ArgType {
  Text,      // t
  Bool,      // b
  Unsigned,  // u: unsigned 64-bit integer
  TextList,  // [t]
  Path,      // t that names a file or folder: refused when it holds a NUL
  PathList,  // [t] of such paths
  Any,       // J: any JSON value
  Record,    // a record decoded from a JSON object
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the front end writes it
  ArgType type;
  bool required;
  std::string_view record = {};  // the record's name, for Record
};

enum class Runs {
  Sync,    // inside the dispatch, on the event loop's thread
  Async,   // a task of the asynchronous runtime
  Worker,  // a worker thread: the work would otherwise hold up the window
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
};

// The 40 commands, in the order the command layer documents them.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive look-up; names of another length are rejected
// without comparison. Nothing for an unknown name.
const CommandSpec* find_command(std::string_view name);

// A binding failure: the shell's texts "command X missing required key K"
// and "invalid args `K` for command `X`: <reason>".
class BindError : public errors::Error {
 public:
  explicit BindError(const std::string& text) : errors::Error("invalid_args", text) {}
};

// Members given twice in the arguments, as json_input notes them (the
// argument's key first).
using Repeats = std::vector<json_input::MemberPath>;

// The arguments after binding: an object holding every declared argument
// that is present and not null, checked against its type; keys nobody
// declares are dropped. An argument given twice, or holding a member given
// twice, does not bind ("duplicate field `K`"). Throws BindError for the
// first failing argument.
nlohmann::json bind_args(const CommandSpec& entry, const nlohmann::json& args, const Repeats& repeated = {});

// How a value that does not fit its type is named in an argument error
// ("integer `-1`", "string \"x\"", "sequence", ...).
std::string describe_value(const nlohmann::json& value);

// One invocation as JSON text from outside the dispatcher (a `--dispatch`
// line, a message of the window): {"cmd": name, "args": {...}}.
struct Invocation {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  Repeats repeated;  // members given twice in `args`, for the binding
};
// Reads one invocation: within the one nesting limit, a map whose `cmd` is
// a string and whose `args` is a map (absent or null: no arguments), each
// given once; other keys are ignored. Throws BindError whose text names what is wrong in the
// binding's words ("missing required key cmd", "invalid `cmd`: invalid
// type: integer `5`, expected a string", ...).
Invocation read_invocation(std::string_view text);

// The error text of a command whose subsystem is not part of this build.
std::string not_available_text(std::string_view name);

// One reply: a JSON value, or an error text.
struct Reply {
  bool ok = true;
  nlohmann::json value;  // ok
  std::string error;     // !ok
};
using ReplyFn = std::function<void(Reply)>;

// A command body: gets the application and the bound arguments, returns the
// reply value (a text, a boolean, null, or any JSON value) or throws; the
// exception's text becomes the error reply.
using Body = std::function<nlohmann::json(app_handle::AppHandle&, const nlohmann::json&)>;

// The one list of command bodies that the serving subsystems fill.
class Bindings {
 public:
  void set(std::string_view name, Body body);
  void clear(std::string_view name);
  Body get(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Body, std::less<>> bodies_;
};
Bindings& bindings();

// Replaces one body for the lifetime of the guard (tests).
class ScopedBinding {
 public:
  ScopedBinding(std::string_view name, Body body);
  ~ScopedBinding();
  ScopedBinding(const ScopedBinding&) = delete;
  ScopedBinding& operator=(const ScopedBinding&) = delete;

 private:
  std::string name_;
  Body previous_;
};

// Runs a body and converts its outcome into a reply.
Reply run_body(const Body& body, app_handle::AppHandle& app, const nlohmann::json& bound);

// Handles one invocation. Unknown name: returns false and drops it (the
// shell answers with its own unknown-command text). Known name: returns true
// after replying (Sync) or after starting the task that will reply. `app`
// must outlive every task started here.
// `repeated`: the members given twice in `args` (Invocation::repeated).
bool handle_command(app_handle::AppHandle& app, std::string_view name, nlohmann::json args, ReplyFn reply,
                    Repeats repeated = {});

// Dispatches one command and waits for its reply; nothing when no command
// has that name.
std::optional<Reply> call(app_handle::AppHandle& app, std::string_view name, nlohmann::json args,
                          Repeats repeated = {});

// Waits until every task started by handle_command has replied (exit
// handling and tests).
void wait_idle();

}  // namespace dispatcher
