// What the AI tools take from the rest of the application: the same
// commands the front end calls (analysis preparation and execution,
// danceability, DJ playlists, catalogue statistics, set preview, set
// export). By default each goes through the command table's body of that
// name (the export through the body's own function); a command whose
// subsystem is not part of the build fails with the table's "not available
// in this build" text. Tests replace them for the
// length of a test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/own_folders.hpp"

namespace tool_collaborators {

using App = app_handle::AppHandle;

// Each returns the command's answer as text, or throws with its failure text.
struct Collaborators {
  std::function<std::string(App&, const nlohmann::json& prepare_args)> prepare_analysis;
  std::function<std::string(App&, std::uint64_t ai_job, const std::string& session_id, const nlohmann::json& consent)>
      execute_prepared_analysis;
  std::function<void(App&, const std::string& session_id)> discard_prepared_analysis;
  // Path -> danceability (a number) or null.
  std::function<nlohmann::json(App&, const std::vector<std::string>& paths)> compute_danceability;
  std::function<std::string(App&, const std::vector<std::string>& brands)> list_dj_playlists;
  std::function<std::string(App&, const std::string& tracks_json)> analyze_catalog;
  // The preview reply: counts and statistics under a `preview_id`, no track list.
  std::function<std::string(App&, const std::string& tracks_json, const std::string& mode, const nlohmann::json& config)>
      preview_set;
  // The complete build result kept under a preview id, as the text {"result": ...}.
  std::function<std::string(App&, const std::string& preview_id)> set_preview_result;
  // The export into the destination as the tool reached it (held open
  // when it exists), straight into the export command's own body: a held
  // folder cannot travel as the command's JSON arguments.
  std::function<std::string(App&, const std::string& tracks_json, const std::string& format, const std::string& name,
                            const own_folders::Reached& destination)>
      export_set;
};

Collaborators current();

class ScopedCollaborators {
 public:
  explicit ScopedCollaborators(const std::function<void(Collaborators&)>& change);
  ~ScopedCollaborators();
  ScopedCollaborators(const ScopedCollaborators&) = delete;
  ScopedCollaborators& operator=(const ScopedCollaborators&) = delete;

 private:
  Collaborators previous_;
};

}  // namespace tool_collaborators
