/*
 * Keeps one process-wide set of functions through which the AI tools reach the application. The
 * defaults pack their parameters into the JSON each command expects and run its body through
 * `call`, except the export, which is called directly. `current` hands out copies and
 * `ScopedCollaborators` changes the shared set for a while, both under `g_mu`.
 */
#include "ai/tool_collaborators.hpp"

#include <mutex>
#include <stdexcept>

#include "core/json_input.hpp"
#include "engine_process/set_commands.hpp"
#include "shell/dispatcher.hpp"

namespace tool_collaborators {

using Json = nlohmann::json;

namespace {

// Runs the command table's body of `name` with `args`; its answer as text.
Json call(App& app, std::string_view name, const Json& args) {
  const auto body = dispatcher::bindings().get(name);
  if (!body) throw std::runtime_error(dispatcher::not_available_text(name));
  return body(app, args);
}

// A string answer is passed on bare, without JSON quotes; anything else is serialised.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : tool_error::compact(v); }

Collaborators defaults() {
  Collaborators c;
  c.prepare_analysis = [](App& app, const Json& args) { return text_of(call(app, "prepare_analysis", args)); };
  c.execute_prepared_analysis = [](App& app, std::uint64_t job, const std::string& session, const Json& consent) {
    // "aiJobId" is read by the analysis orchestration only when the AI tools
    // call it; the front end's invocations never carry it.
    return text_of(call(app, "execute_prepared_analysis", {{"sessionId", session}, {"consent", consent}, {"aiJobId", job}}));
  };
  c.discard_prepared_analysis = [](App& app, const std::string& session) {
    call(app, "discard_prepared_analysis", {{"sessionId", session}});
  };
  c.compute_danceability = [](App& app, const std::vector<std::string>& paths) {
    // The command answers the map as JSON text, as the front end reads it.
    const Json answer = call(app, "compute_danceability", {{"paths", paths}});
    return answer.is_string() ? json_input::parse_with_bytes(answer.get<std::string>()) : answer;
  };
  c.list_dj_playlists = [](App& app, const std::vector<std::string>& brands) {
    return text_of(call(app, "list_dj_playlists", {{"brands", brands}}));
  };
  c.analyze_catalog = [](App& app, const std::string& tracks) {
    return text_of(call(app, "analyze_catalog", {{"tracksJson", tracks}}));
  };
  c.preview_set = [](App& app, const std::string& tracks, const std::string& mode, const Json& config) {
    return text_of(call(app, "preview_set", {{"tracksJson", tracks}, {"mode", mode}, {"config", config}}));
  };
  c.set_preview_result = [](App& app, const std::string& preview_id) {
    return text_of(call(app, "get_set_preview_result", {{"previewId", preview_id}}));
  };
  c.export_set = [](App& app, const std::string& tracks, const std::string& format, const std::string& name,
                    const own_folders::Reached& destination) {
    return set_commands::export_set(app, tracks, format, name, destination);
  };
  return c;
}

std::mutex g_mu;
Collaborators& slot() {
  // Built on first use; every access goes through a caller that holds `g_mu`.
  static Collaborators c = defaults();
  return c;
}

}  // namespace

// Returns a copy, so no lock is held while a command runs, and a later replacement does not reach
// a caller already holding its copy.
Collaborators current() {
  std::lock_guard lock(g_mu);
  return slot();
}

// `current()` has released the mutex before the body takes it again; std::mutex is not recursive.
// For the same reason `change` must not call `current()`.
ScopedCollaborators::ScopedCollaborators(const std::function<void(Collaborators&)>& change) : previous_(current()) {
  std::lock_guard lock(g_mu);
  change(slot());
}

// Puts the whole set back, so nested scopes must end in reverse order.
ScopedCollaborators::~ScopedCollaborators() {
  std::lock_guard lock(g_mu);
  slot() = previous_;
}

}  // namespace tool_collaborators
