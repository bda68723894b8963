#include "ai/tools.hpp"

#include "ai/tool_error.hpp"
#include "context/app_config.hpp"

namespace tools {

using Json = nlohmann::json;

std::string app_version() {
  try {
    return app_config::embedded().version;
  } catch (const std::exception&) {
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
  (void)app;
  (void)arguments;
  (void)who;
  if (tool == "zelto_status") return zelto_status();
  tool_error::fail("unknown_tool", "Herramienta desconocida.");
}

}  // namespace tools
