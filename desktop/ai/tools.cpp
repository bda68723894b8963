/*
 * Matches the tool name exactly and hands the call on to the analysis or set functions; only the
 * status reply is built here, around the version text.
 */
#include "ai/tools.hpp"

#include "ai/analysis_tools.hpp"
#include "ai/set_tools.hpp"
#include "ai/tool_error.hpp"
#include "context/app_config.hpp"

namespace tools {

using Json = nlohmann::json;

std::string app_version() {
  try {
    return app_config::embedded().version;
  } catch (const std::exception&) {
    // A std::exception while reading the embedded configuration does not fail the status call:
    // this fixed text is reported instead.
    return "2.6.0";
  }
}

namespace {

Json zelto_status() {
  const std::string v = app_version();
  return Json{{"app", "Zelto Key"},
              {"connected", true},
              {"version", v},
              {"say", "Conectado a Zelto Key, versión " + v + ". ¿Qué tipo de set haremos? ¿Tienes algo en mente?"}};
}

}  // namespace

Json handle_tool_call(app_handle::AppHandle& app, const std::string& tool, const Json& arguments,
                      const std::string& who) {
  // The arguments are ignored here, so even an array such as [1] gets the normal reply.
  if (tool == "zelto_status") return zelto_status();
  // One function serves both names, so it needs the tool name to tell them apart.
  if (tool == "analyze_folder" || tool == "read_dj_playlist")
    return analysis_tools::analysis_tool(app, tool, arguments, who);
  if (tool == "list_dj_playlists") return analysis_tools::list_dj_playlists_tool(app, arguments);
  if (tool == "build_set") return set_tools::build_set_tool(app, arguments, who);
  if (tool == "export_set") return set_tools::export_set_tool(app, arguments, who);
  // This throws, so no return follows; "Analyze_folder" or a name with a trailing space ends here
  // too.
  tool_error::fail("unknown_tool", "Herramienta desconocida.");
}

}  // namespace tools
