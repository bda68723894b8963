#include "analysis/analysis_commands.hpp"

#include "analysis/analysis_consent.hpp"
#include "analysis/execute_task.hpp"
#include "analysis/prepare_task.hpp"
#include "sources/connector_jobs.hpp"

namespace analysis_commands {

using Json = nlohmann::json;
using app_handle::AppHandle;

void register_analysis_commands(dispatcher::Bindings& b) {
  b.set("prepare_analysis", [](AppHandle& app, const Json& a) -> Json {
    return prepare_task::run_prepare_analysis(app, prepare_task::args_from_json(a));
  });
  b.set("execute_prepared_analysis", [](AppHandle& app, const Json& a) -> Json {
    const auto consent = analysis_consent::read_consent(a.at("consent"));
    return execute_task::run_execute_prepared_analysis(std::nullopt, app, a.at("sessionId").get<std::string>(), consent);
  });
  b.set("probe_dj_connectors",
        [](AppHandle& app, const Json& a) -> Json { return connector_jobs::probe_dj_connectors(app, a); });
  b.set("list_dj_playlists", [](AppHandle& app, const Json& a) -> Json {
    return connector_jobs::run_list_dj_playlists(app, a.at("brands").get<std::vector<std::string>>());
  });
}

}  // namespace analysis_commands
