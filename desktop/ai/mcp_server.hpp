// `zelto-key --mcp`: the MCP server that AI clients start as their own child
// process. It speaks JSON-RPC 2.0 on standard input/output, one message a
// line, answers `initialize`, `ping` and `tools/list` itself and hands every
// `tools/call` to the relay, which passes it to the running application over
// the loopback bridge and starts the application in the background when
// none answers. It opens no window and runs no analysis itself. Every
// object it writes lists its members in ascending byte order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/bridge.hpp"
#include "ai/tool_error.hpp"

namespace mcp_server {

inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kWebsiteUrl = "https://zeltokey.example";
inline constexpr std::string_view kAppUnavailableMessage = "No se pudo abrir Zelto Key. Ábrela y vuelve a intentarlo.";
// The window is open and its bridge cannot be reached: the window's own
// words for why, or these when its bridge did not answer where it said.
inline constexpr std::string_view kAppUnreachableCode = "app_unreachable";
inline constexpr std::string_view kBridgeSilentMessage =
    "Zelto Key está abierta, pero su conexión para los clientes de IA no respondió. Cierra Zelto Key y vuelve a "
    "abrirla.";
// How long the running window is given to say where its bridge listens.
inline constexpr auto kAskWindowLimit = std::chrono::milliseconds(2'000);
inline constexpr auto kProbeInterval = std::chrono::milliseconds(250);

// The six tools (name, description, inputSchema), in their fixed order.
const nlohmann::json& tool_catalogue();
// "rekordbox", "serato", "virtualDj", "djay", "mixedInKey", "audio".
nlohmann::json analysis_source_tokens();
// The text of the `initialize` result's "instructions".
const std::string& server_instructions();

struct McpHostState;
using Relay = std::function<nlohmann::json(McpHostState&, const std::string& tool, const nlohmann::json& arguments)>;

struct McpHostState {
  std::filesystem::path app_data_folder;
  // The runtime folders where the running window's instance socket may be,
  // asked where its bridge listens when the bridge file does not lead there.
  std::vector<std::filesystem::path> runtime_folders;
  std::optional<std::string> client_name;
  std::chrono::milliseconds app_start_wait{30'000};
  bridge::Limits limits;
  // How the application is started when no bridge answers: program and
  // arguments; empty means "work it out from this executable".
  std::vector<std::string> start_command;
  Relay relay;  // empty: relay_tool_call
};

nlohmann::json jsonrpc_error_reply(const nlohmann::json& id, int code, const std::string& message);
nlohmann::json jsonrpc_result_reply(const nlohmann::json& id, const nlohmann::json& result);

// The message loop; returns at end of input, on unreadable input (a read
// error or a line that is not UTF-8) and when a reply cannot be written.
void serve_mcp_lines(std::istream& in, std::ostream& out, McpHostState& state);

// The program entry of the mode: 0 after the loop, 1 without a data folder.
int run_mcp_stdio_server();

// The start command for an executable path: "/usr/bin/open -g <bundle>
// --args --minimized" inside an application bundle, else the executable
// itself with "--minimized".
std::vector<std::string> start_command_for(const std::filesystem::path& executable);

// The "text" of an error result: the message's JSON object with "code"
// added, indented, or "<code>: <message>".
std::string tool_error_text(const tool_error::ToolError& e);

// Passes one call to the application, starting it when needed; always a
// tool result object ({"content":[…]} and, for failures, "isError": true).
// The application is found through its bridge file, else through what the
// running window says over its instance socket: where its bridge listens
// (the file could not be written), that it is still starting (waited for,
// not started again), or why it cannot be reached ("app_unreachable", at
// once).
nlohmann::json relay_tool_call(McpHostState& state, const std::string& tool, const nlohmann::json& arguments);

}  // namespace mcp_server
