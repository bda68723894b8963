// The tool call dispatcher inside the running application: every tool call
// that the bridge admits ends here, is routed to one of the six tools, and
// returns the tool's reply or throws tool_error::ToolFailure.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace tools {

// The program's version text, as the status tool reports it.
std::string app_version();

nlohmann::json handle_tool_call(app_handle::AppHandle& app, const std::string& tool, const nlohmann::json& arguments,
                                const std::string& who);

}  // namespace tools
